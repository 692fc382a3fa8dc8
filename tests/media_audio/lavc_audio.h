// libavcodec's G.722 and speex codecs, looked up by codec id, as the
// independent reference the audio tests compare against.
#pragma once

#include <cstdint>
#include <vector>

// G.722 at 64 kbit/s from a fresh codec context each call (reset state).
std::vector<uint8_t> lavcG722Encode(const std::vector<int16_t> &pcm);
std::vector<int16_t> lavcG722Decode(const std::vector<uint8_t> &bytes);

// A speex wideband decoder that keeps its state across packets.
class LavcSpeexDecoder {
public:
    LavcSpeexDecoder();
    ~LavcSpeexDecoder();
    bool ok() const { return m_ctx != nullptr; }
    // Decodes one packet; the samples it yields (empty on error).
    std::vector<int16_t> decode(const uint8_t *data, int size);

private:
    struct AVCodecContext *m_ctx = nullptr;
};
