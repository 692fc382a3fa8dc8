// Per-member audio receiver. This stand-in queues nothing yet: it counts what
// the dispatcher hands it, so the engine can be driven before the audio
// pipeline exists.
#pragma once

#include <atomic>
#include <cstdint>

class Costrel;

class AudioDec {
public:
    AudioDec(Costrel *engine, int slot);
    ~AudioDec();

    void putSpeexPacket(const uint8_t *payload, int length, uint16_t sequenceMs);
    void putG722Packet(const uint8_t *payload, int length, uint16_t sequenceMs);

    // The play-out buffering delay of this member's audio in ms; video is
    // held back by it (at most 264 ms) to stay in step.
    int averageDelay();

    int slot() const { return m_slot; }
    int speexPackets() const { return m_speex.load(); }
    int g722Packets() const { return m_g722.load(); }
    uint16_t lastSequence() const { return m_lastSequence.load(); }

private:
    Costrel *m_engine;
    int m_slot;
    std::atomic<int> m_speex{0};
    std::atomic<int> m_g722{0};
    std::atomic<uint16_t> m_lastSequence{0};
};
