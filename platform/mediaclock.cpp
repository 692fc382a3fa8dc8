#include "mediaclock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<bool> fakeOn{false};
std::atomic<uint32_t> fakeNow{0};
} // namespace

uint32_t timeGetTime()
{
    if (fakeOn.load(std::memory_order_acquire))
        return fakeNow.load(std::memory_order_acquire);
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // Truncation to 32 bits is the wrap every user of this clock expects.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

uint32_t mediaClockSamplePosition()
{
    if (fakeOn.load(std::memory_order_acquire))
        return fakeNow.load(std::memory_order_acquire) * 16u;
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    // ms x 16 + (us % 1000) x 16 / 1000: the whole milliseconds as
    // timeGetTime counts them, so that position / 16 is its reading.
    return static_cast<uint32_t>(us / 1000) * 16u + static_cast<uint32_t>(us % 1000 * 16 / 1000);
}

void mediaClockUseFake(bool on, uint32_t startMs)
{
    fakeNow.store(startMs, std::memory_order_release);
    fakeOn.store(on, std::memory_order_release);
}

bool mediaClockIsFake() { return fakeOn.load(std::memory_order_acquire); }

void mediaClockSet(uint32_t ms) { fakeNow.store(ms, std::memory_order_release); }

void mediaClockAdvance(uint32_t ms) { fakeNow.fetch_add(ms, std::memory_order_acq_rel); }
