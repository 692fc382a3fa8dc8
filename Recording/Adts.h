// ADTS framing of the AAC samples of an MP4 track, so the AAC decoder can
// take them as a stream: a 7-byte header (ISO/IEC 13818-7 / 14496-3, no CRC)
// before each raw frame, its fields taken from the track's
// AudioSpecificConfig.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Writes fields most significant bit first; refuses to write past its
// buffer, more than 32 bits at once, or a value wider than its field.
class AdtsBitWriter {
public:
    AdtsBitWriter(uint8_t *buffer, size_t size) : m_buffer(buffer), m_size(size) { }
    bool write(uint32_t value, int bits);

private:
    uint8_t *m_buffer;
    size_t m_size;
    size_t m_bit = 0;
};

// The first index of the standard's rate table that holds rate; 15 when none.
int adtsSamplingRateIndex(int rate);
// Sampling rate and channel configuration of an AudioSpecificConfig; -1
// when the config is too short for what it announces (an explicit rate,
// index 15, needs 5 bytes).
int aacConfigSamplingRate(const uint8_t *config, size_t size);
int aacConfigChannels(const uint8_t *config, size_t size);

// What every ADTS header of a track carries. MP4 tracks here are MPEG-4
// audio: ID 0, profile = audio object type - 1.
struct AdtsParameters {
    int version = 0;
    int profile = 0;
    int sampleRate = 0;
    int channels = 0;
};
// From the track's AudioSpecificConfig; false for configs the player cannot
// frame or play: fewer than 2 bytes, an object type outside AAC Main, LC,
// SSR and LTP, a rate outside 7,350-96,000 Hz or not in the ADTS table, a
// channel configuration outside 1-8 (0 would need a program config element).
bool adtsParametersFromConfig(const std::vector<uint8_t> &config, AdtsParameters &out);

// header + payload; false when the frame does not fit the header's 13-bit
// length (a payload above 8,184 bytes).
bool makeAdtsFrame(const uint8_t *payload, size_t length, const AdtsParameters &p, std::vector<uint8_t> &out);
