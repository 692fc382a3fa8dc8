// A lock for data that the raised media threads (capture pull, play-out,
// the sound engine's frame thread, the network thread) share with threads
// of lower priority. Those threads run at real-time priorities where the
// system allows it; a normal thread holding a plain lock could then be kept
// off the processor by any other real-time thread, this process's or
// another's, for as long as that one runs, while the sound thread waits on
// the lock and the loudspeaker runs dry. With priority inheritance the
// holder runs at its highest waiter's priority until it lets go.
//
// Use it with std::lock_guard and std::unique_lock.
#pragma once

#include <mutex>

#include <pthread.h>

class PriorityInheritingMutex {
public:
    PriorityInheritingMutex();
    ~PriorityInheritingMutex();
    PriorityInheritingMutex(const PriorityInheritingMutex &) = delete;
    PriorityInheritingMutex &operator=(const PriorityInheritingMutex &) = delete;

    void lock();
    void unlock();

    // Whether the system gave this lock priority inheritance (it falls back
    // to a plain lock where the kernel has no PI futexes).
    bool inheritsPriority() const { return m_inherits; }

private:
    pthread_mutex_t m_mutex;
    bool m_inherits = false;
};
