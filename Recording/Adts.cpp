/*
 * Reads the sampling rate and channel count from an AAC decoder configuration and puts a
 * seven-byte ADTS header before each AAC payload. adtsParametersFromConfig checks the
 * configuration and fills the parameters, which makeAdtsFrame then writes through the bit writer.
 */
#include "Adts.h"

#include <cstring>

namespace {
const int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                        16000, 12000, 11025, 8000,  7350,  0,     0,     0};
} // namespace

bool AdtsBitWriter::write(uint32_t value, int bits)
{
    // Both checks come before the first bit is written, so a refused write changes neither the
    // buffer nor the position.
    if (bits < 1 || bits > 32 || m_bit + size_t(bits) > m_size * 8)
        return false;
    // A value too wide for its field is refused, not cut. The test for 32 avoids an undefined
    // shift by the full width.
    if (bits < 32 && value >> bits)
        return false;
    for (int i = bits - 1; i >= 0; --i, ++m_bit) {
        const uint8_t mask = uint8_t(0x80 >> (m_bit % 8));
        if ((value >> i) & 1)
            m_buffer[m_bit / 8] |= mask;
        else
            m_buffer[m_bit / 8] &= uint8_t(~mask);
    }
    return true;
}

int adtsSamplingRateIndex(int rate)
{
    for (int i = 0; i < 16; ++i)
        if (kRates[i] == rate)
            return i;
    return 15;
}

int aacConfigSamplingRate(const uint8_t *c, size_t size)
{
    if (size < 2)
        return -1;
    // The index straddles two bytes: 0x12 0x10 gives 4, so 44100 Hz, and the next four bits give 2
    // channels. Index 15 means that an explicit 24-bit rate follows, which moves the channels to
    // byte 4.
    const int index = ((c[0] << 1) & 0x0F) | (c[1] >> 7);
    if (index != 15)
        return kRates[index];
    if (size < 5)
        return -1;
    return ((c[1] & 0x7F) << 17) | (c[2] << 9) | (c[3] << 1) | (c[4] >> 7);
}

int aacConfigChannels(const uint8_t *c, size_t size)
{
    if (size < 2)
        return -1;
    const int index = ((c[0] << 1) & 0x0F) | (c[1] >> 7);
    if (index != 15)
        return (c[1] >> 3) & 0x0F;
    if (size < 5)
        return -1;
    return (c[4] >> 3) & 0x0F;
}

bool adtsParametersFromConfig(const std::vector<uint8_t> &config, AdtsParameters &out)
{
    if (config.size() < 2)
        return false;
    const int objectType = config[0] >> 3;
    // ADTS has two bits of profile: object types 1-4.
    if (objectType < 1 || objectType > 4)
        return false;
    const int rate = aacConfigSamplingRate(config.data(), config.size());
    const int channels = aacConfigChannels(config.data(), config.size());
    if (rate < 7350 || rate > 96000 || adtsSamplingRateIndex(rate) == 15 || channels < 1 || channels > 8)
        return false;
    out.version = 0;
    out.profile = objectType - 1;
    out.sampleRate = rate;
    out.channels = channels;
    return true;
}

bool makeAdtsFrame(const uint8_t *payload, size_t length, const AdtsParameters &p, std::vector<uint8_t> &out)
{
    out.assign(length + 7, 0);
    AdtsBitWriter w(out.data(), 7);
    // The length field counts the header too and has 13 bits: a payload of 8185 bytes gives 8192,
    // so the write fails and out is cleared.
    const uint32_t frameLength = uint32_t(length % 65536) + 7;
    const bool ok = w.write(0xFFF, 12) && w.write(uint32_t(p.version), 1) && w.write(0, 2) && w.write(1, 1) &&
                    w.write(uint32_t(p.profile) & 3, 2) && w.write(uint32_t(adtsSamplingRateIndex(p.sampleRate)), 4) &&
                    w.write(0, 1) && w.write(uint32_t(p.channels) & 7, 3) && w.write(0, 4) &&
                    w.write(frameLength, 13) && w.write(0x7FF, 11) && w.write(0, 2);
    if (!ok) {
        out.clear();
        return false;
    }
    if (length)
        std::memcpy(out.data() + 7, payload, length);
    return true;
}
