/*
 * Sums the blocks of many sources into a shared ring and hands them out one at a time, with one
 * mutex over the slots and all indices.
 */
#include "AudioMixRing.h"

#include <algorithm>
#include <cstring>

AudioMixRing::AudioMixRing()
{
    for (auto &block : m_slots)
        std::fill(std::begin(block), std::end(block), int16_t(1));
}

void AudioMixRing::add(const int16_t *samples, int count, int source)
{
    if (source < 0 || source >= kSources || (!samples && count > 0))
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    const int w = m_writeIndex[source];
    const int n = std::clamp(count, 0, kBlockSamples);
    for (int i = 0; i < n; ++i)
        m_slots[w][i] = int16_t(std::clamp(int(m_slots[w][i]) + int(samples[i]), -32768, 32767));
    // Even a short or empty block moves the source on by one whole slot, so its later blocks keep
    // their timing.
    m_writeIndex[source] = w + 1 == kBlocks ? 0 : w + 1;
}

void AudioMixRing::read(int16_t *out)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const int r = m_readIndex;
    std::memcpy(out, m_slots[r], sizeof m_slots[r]);
    std::fill(std::begin(m_slots[r]), std::end(m_slots[r]), int16_t(1));
    m_readIndex = r + 1 == kBlocks ? 0 : r + 1;
    // Sources still at the slot just read step past it; those ahead keep their lead.
    for (int &w : m_writeIndex)
        if (w == r)
            w = m_readIndex;
}
