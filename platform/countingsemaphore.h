// A counting semaphore with a ceiling, in the manner of the frame clocks the
// audio engine ticks: a release at the ceiling fails and the count stays
// there, and closing wakes every waiter with a failure, so a waiter can
// tell "a frame came" from "the clock is gone".
#pragma once

#include <condition_variable>
#include <mutex>

class CountingSemaphore {
public:
    explicit CountingSemaphore(int initial = 0, int maximum = 32);
    CountingSemaphore(const CountingSemaphore &) = delete;
    CountingSemaphore &operator=(const CountingSemaphore &) = delete;

    // Adds one to the count; false at the ceiling or once closed.
    bool release();
    // Takes one, waiting up to timeoutMs (negative: without a limit);
    // false on time-out or when the semaphore is or becomes closed.
    bool wait(int timeoutMs = -1);
    // Takes one only when it can do so at once.
    bool tryWait();
    // Wakes all waiters with failure; later waits and releases fail.
    void close();
    bool isClosed() const;
    int count() const;
    int maximum() const { return m_maximum; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count;
    const int m_maximum;
    bool m_closed = false;
};
