// The frame clock of the cameras that make their own pictures (synthetic,
// file): a picture is due every 1/fps on the media clock, and the capturing
// thread sleeps until then, or until another thread wakes or stops it. It
// sleeps the whole gap at once: a camera thread that looked every
// millisecond cost more than the picture it waited for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class FramePacer {
public:
    enum Result { Due, Woken, Stopped, TimedOut };

    // Pictures every 1000 / fps ms from now on.
    void start(float fps);
    // Waits up to timeoutMs for the next picture's time. Due moves the time
    // on by one interval (a reader more than an interval late gets the next
    // one an interval from now, not a backlog).
    Result wait(int timeoutMs);
    // A running wait returns Woken.
    void wake();
    // This wait and every later one return Stopped.
    void stop();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint32_t m_nextDue = 0;
    uint32_t m_interval = 33;
    bool m_woken = false;
    bool m_stopped = false;
};
