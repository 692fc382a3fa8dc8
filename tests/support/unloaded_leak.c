/* Loads a library that leaves a block behind, drops its pointer and
 * unloads it. Run under the keep-modules preload, the leak report must
 * name the library and its function: only then can a suppression name a
 * library unloaded before the leak check. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: korvalin_test_unloaded_leak LIBRARY\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "korvalin_test_unloaded_leak: %s\n", dlerror());
        return 2;
    }
    void *(*leave)(void) = (void *(*)(void))dlsym(lib, "korvalin_leave_block");
    if (!leave) {
        fprintf(stderr, "korvalin_test_unloaded_leak: no korvalin_leave_block in %s\n", argv[1]);
        return 2;
    }
    volatile void *block = leave();
    block = 0;
    (void)block;
    dlclose(lib);
    return 0;
}
