/*
 * Paces pictures against a due time on the media clock. start() makes the first one due at once,
 * and wait() moves the due time on with each Due it returns. wake() and stop() set flags that
 * wait() tests before the clock, so they win over a due picture.
 */
#include "framepacer.h"

#include "mediaclock.h"

#include <algorithm>
#include <chrono>

void FramePacer::start(float fps)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interval = uint32_t(1000.0f / (fps > 0 ? fps : 30.0f));
    m_nextDue = timeGetTime();
    m_woken = false;
    m_stopped = false;
}

FramePacer::Result FramePacer::wait(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint32_t begin = timeGetTime();
    for (;;) {
        if (m_stopped)
            return Stopped;
        if (m_woken) {
            m_woken = false;
            return Woken;
        }
        const uint32_t now = timeGetTime();
        // The signed difference survives the clock's 32-bit wrap: due 5 and now 4294967291 give 10
        // ms early.
        const int32_t early = int32_t(m_nextDue - now);
        if (early <= 0)
            break;
        const int32_t left = timeoutMs - int32_t(now - begin);
        if (left <= 0)
            return TimedOut;
        // A test's clock moves only when the test moves it: look again
        // soon instead of sleeping the gap on the real clock.
        const int32_t sleepMs = mediaClockIsFake() ? 1 : std::min(early, left);
        m_changed.wait_for(lock, std::chrono::milliseconds(sleepMs));
    }
    const uint32_t now = timeGetTime();
    m_nextDue += m_interval;
    // With interval 33, due 100 and now 180, the step to 133 is still 47 late, so the next is 213.
    if (int32_t(now - m_nextDue) > int32_t(m_interval))
        m_nextDue = now + m_interval;
    return Due;
}

void FramePacer::wake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
    m_changed.notify_all();
}

void FramePacer::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_changed.notify_all();
}
