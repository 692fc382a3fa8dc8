/*
 * A mutex-guarded byte ring in which the fill count, not the two positions, tells full from empty,
 * as both positions are equal in either case.
 */
#include "PcmRing.h"

#include <algorithm>
#include <cstring>

void PcmRing::write(const uint8_t *data, size_t n)
{
    QMutexLocker locker(&m_mutex);
    if (m_fill + n > kSize) {
        m_overflow = true;
        return;
    }
    // Splits the copy at the buffer's end: 4,096 bytes at position 40,000 put 960 there and 3,136
    // at the start.
    const size_t first = std::min(n, kSize - m_write);
    std::memcpy(m_data + m_write, data, first);
    std::memcpy(m_data, data + first, n - first);
    m_write = (m_write + n) % kSize;
    m_fill += n;
}

void PcmRing::read(uint8_t *dst, size_t n)
{
    QMutexLocker locker(&m_mutex);
    // This early return leaves the overflow mark set; a full read or clear removes it.
    if (m_fill < n) {
        std::memset(dst, 0, n);
        return;
    }
    const size_t first = std::min(n, kSize - m_read);
    std::memcpy(dst, m_data + m_read, first);
    std::memcpy(dst + first, m_data, n - first);
    m_read = (m_read + n) % kSize;
    m_fill -= n;
    m_overflow = false;
}

size_t PcmRing::fill() const
{
    QMutexLocker locker(&m_mutex);
    return m_fill;
}

bool PcmRing::overflow() const
{
    QMutexLocker locker(&m_mutex);
    return m_overflow;
}

void PcmRing::clear()
{
    QMutexLocker locker(&m_mutex);
    m_read = m_write = m_fill = 0;
    m_overflow = false;
}
