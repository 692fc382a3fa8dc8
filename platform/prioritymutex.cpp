#include "prioritymutex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A lock that cannot be taken or given back is a broken invariant (a
// double unlock, an unlock by another thread): going on would corrupt what
// it guards.
[[noreturn]] void lockFailed(const char *what, int error)
{
    std::fprintf(stderr, "PriorityInheritingMutex: %s failed: %s\n", what, std::strerror(error));
    std::abort();
}

} // namespace

PriorityInheritingMutex::PriorityInheritingMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    m_inherits = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0 &&
                 pthread_mutex_init(&m_mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!m_inherits) {
        const int error = pthread_mutex_init(&m_mutex, nullptr);
        if (error != 0)
            lockFailed("init", error);
    }
}

// Not destroyed: the process-wide locks are taken by threads that may
// still run while the process exits, and a destroyed lock refuses them. An
// unlocked lock holds nothing of the system's.
PriorityInheritingMutex::~PriorityInheritingMutex() = default;

void PriorityInheritingMutex::lock()
{
    const int error = pthread_mutex_lock(&m_mutex);
    if (error != 0)
        lockFailed("lock", error);
}

void PriorityInheritingMutex::unlock()
{
    const int error = pthread_mutex_unlock(&m_mutex);
    if (error != 0)
        lockFailed("unlock", error);
}
