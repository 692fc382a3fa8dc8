/*
 * Preloaded into a client of a sanitizer build by the memory tests: counts
 * the bytes the program holds from the allocator, as it asked for them, and
 * the most it held. The address sanitizer's resident memory also holds what
 * the sanitizer adds around the program's blocks (red zones, freed blocks
 * in quarantine, the shadow of every page ever used, per-thread caches), so
 * that it grows with every large buffer allocated and freed in turn whether
 * the program keeps it or not; these counts grow only with what it keeps.
 *
 * With KORVALIN_HEAP_COUNT_DIR set, each program keeps its counts in the
 * file of its process id there: two 64-bit numbers, shared with the test
 * that maps the file too: the bytes held now, and the most held since the
 * start (or since the test set it to the first).
 */
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void *p) __attribute__((weak));

static int64_t *counts; /* [0] held now, [1] the most held */

static void held(int64_t delta)
{
    const int64_t now = __atomic_add_fetch(&counts[0], delta, __ATOMIC_RELAXED);
    int64_t most = __atomic_load_n(&counts[1], __ATOMIC_RELAXED);
    while (now > most && !__atomic_compare_exchange_n(&counts[1], &most, now, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

static void onMalloc(const volatile void *p, size_t size)
{
    (void)p;
    held((int64_t)size);
}

/* Runs before the block is released, while its size is still known. */
static void onFree(const volatile void *p)
{
    if (p)
        held(-(int64_t)__sanitizer_get_allocated_size(p));
}

__attribute__((constructor)) static void startCounting(void)
{
    const char *dir = getenv("KORVALIN_HEAP_COUNT_DIR");
    if (!dir || !__sanitizer_install_malloc_and_free_hooks || !__sanitizer_get_allocated_size)
        return;
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%ld", dir, (long)getpid()) >= (int)sizeof path)
        return;
    const int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return;
    void *m = MAP_FAILED;
    if (ftruncate(fd, 2 * sizeof(int64_t)) == 0)
        m = mmap(NULL, 2 * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED)
        return;
    counts = (int64_t *)m;
    counts[0] = 0;
    counts[1] = 0;
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}
