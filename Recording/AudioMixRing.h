// The conference sound as the recorder hears it: every source (the own
// microphone as source 0, each participant by its slot) adds its 40 ms
// blocks into a ring of 255 blocks, and the recorder reads one summed block
// per tick. A source adds its next block into the block read next, or into
// a later one when it is ahead; a source that falls behind is moved on so it
// never adds into a block already read. Blocks nobody added to read as 1s.
#pragma once

#include <cstdint>
#include <mutex>

class AudioMixRing {
public:
    static constexpr int kBlocks = 255;
    static constexpr int kBlockSamples = 640;
    static constexpr int kSources = 255;

    AudioMixRing();
    // Adds min(count, 640) samples into the source's next block, saturating.
    // A source outside 0..254 is ignored.
    void add(const int16_t *samples, int count, int source);
    // Takes the next block (640 samples) and leaves 1s in its place.
    void read(int16_t *out);

private:
    std::mutex m_lock;
    int16_t m_slots[kBlocks][kBlockSamples];
    int m_readIndex = 0;
    int m_writeIndex[kSources] = {};
};
