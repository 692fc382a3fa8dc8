// The player's decoded sound waiting to be resampled: a ring of 40,960
// bytes. A block that does not fit is dropped whole (and marked); a read of
// more than is buffered gives silence and consumes nothing.
#pragma once

#include <QMutex>
#include <cstddef>
#include <cstdint>

class PcmRing {
public:
    static constexpr size_t kSize = 40960;
    void write(const uint8_t *data, size_t n);
    void read(uint8_t *dst, size_t n);
    size_t fill() const;
    bool overflow() const;
    void clear();

private:
    mutable QMutex m_mutex;
    uint8_t m_data[kSize] = {};
    size_t m_read = 0;
    size_t m_write = 0;
    size_t m_fill = 0;
    bool m_overflow = false;
};
