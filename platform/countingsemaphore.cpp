/*
 * Each call changes the count or the closed flag under one mutex, and waiters sleep on a single
 * condition variable. The closed flag is tested before the count, so permits left over at closing
 * can no longer be taken.
 */
#include "countingsemaphore.h"

#include <chrono>

CountingSemaphore::CountingSemaphore(int initial, int maximum)
    : m_count(initial < 0 ? 0 : (initial > maximum ? maximum : initial)), m_maximum(maximum)
{ }

bool CountingSemaphore::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed || m_count >= m_maximum)
            return false;
        ++m_count;
    }
    // One permit can satisfy one waiter, so one is woken, after the inner block has let go of the
    // mutex it needs.
    m_changed.notify_one();
    return true;
}

bool CountingSemaphore::wait(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto ready = [this] { return m_closed || m_count > 0; };
    if (timeoutMs < 0)
        m_changed.wait(lock, ready);
    else if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return false;
    // The predicate also holds on closing, so waking does not prove that a permit is there.
    if (m_closed)
        return false;
    --m_count;
    return true;
}

bool CountingSemaphore::tryWait()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || m_count == 0)
        return false;
    --m_count;
    return true;
}

void CountingSemaphore::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

bool CountingSemaphore::isClosed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

int CountingSemaphore::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}
