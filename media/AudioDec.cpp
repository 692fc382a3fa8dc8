#include "AudioDec.h"

AudioDec::AudioDec(Costrel *engine, int slot) : m_engine(engine), m_slot(slot) {}

AudioDec::~AudioDec() = default;

void AudioDec::putSpeexPacket(const uint8_t *payload, int length, uint16_t sequenceMs)
{
    if (!payload || length <= 0)
        return;
    m_lastSequence = sequenceMs;
    ++m_speex;
}

void AudioDec::putG722Packet(const uint8_t *payload, int length, uint16_t sequenceMs)
{
    if (!payload || length <= 0)
        return;
    m_lastSequence = sequenceMs;
    ++m_g722;
}

int AudioDec::averageDelay()
{
    return 0;
}
