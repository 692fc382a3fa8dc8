// What the sound engine delivers, kept for a test to read: samples that one
// real-time thread appends and the test's thread reads without a lock.
#pragma once

#include "AudioFrameSink.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

// Samples appended by one real-time thread and read by the test's own
// thread without a lock: a lock the test's thread held when the machine
// preempted it would hold the sound thread up too, and the stall (an
// overflowing capture ring, a starved play-out) would be the test's doing.
class SampleLog {
public:
    SampleLog() : m_samples(16000 * 60) { }
    void append(const int16_t *s, int count)
    {
        const size_t n = m_count.load(std::memory_order_relaxed);
        if (n + size_t(count) > m_samples.size())
            return; // a minute is more than any case here records
        std::copy(s, s + count, m_samples.begin() + long(n));
        m_count.store(n + size_t(count), std::memory_order_release);
    }
    size_t size() const { return m_count.load(std::memory_order_acquire); }
    std::vector<int16_t> copy() const
    {
        return std::vector<int16_t>(m_samples.begin(), m_samples.begin() + long(size()));
    }

private:
    std::vector<int16_t> m_samples;
    std::atomic<size_t> m_count{0};
};

// Keeps every delivered frame.
class FrameRecorder : public AudioFrameSink {
public:
    void captureCallback(const int16_t *frame, int count) override { samples.append(frame, count); }
    void setEchoState(SpeexEchoState_ *) override { }
    bool playbackCallback(int16_t *out) override
    {
        std::fill(out, out + 640, 0);
        return true;
    }
    void inputDied() override { died = true; }
    void outputDied() override { }
    void newInVolume(double) override { }
    void newOutVolume(double) override { }
    std::vector<int16_t> copy() const { return samples.copy(); }
    SampleLog samples;
    std::atomic<bool> died{false};
};
