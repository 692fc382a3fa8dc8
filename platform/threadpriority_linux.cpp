#include "threadpriority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool raiseCurrentThreadPriority(ThreadPriority priority)
{
    const char *mode = std::getenv("KORVALIN_THREAD_PRIORITY");
    if (mode && std::strcmp(mode, "normal") == 0)
        return false;
    // Low real-time priorities: above every normal thread, below the
    // system's own (and a sound server's, which asks for 5 or more only on
    // its device threads; a client's threads wait on it anyway). Round
    // robin, so that two threads of one level share. The threads block on
    // their devices or their wake-ups between 40 ms frames.
    sched_param param{};
    param.sched_priority = priority == ThreadPriority::Highest ? 4 : 2;
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0)
        return true;
    // Nice values are per thread on Linux.
    const int nice = priority == ThreadPriority::Highest ? -10 : -5;
    return setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), nice) == 0;
}

void nameCurrentThread(const char *name)
{
    char shortName[16];
    std::strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = 0;
    pthread_setname_np(pthread_self(), shortName);
}
