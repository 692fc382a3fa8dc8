// Shared pieces of the application-sharing tests: the messages the share
// sender hands to the transport, a share tile that keeps what it is shown,
// and message builders for the receiver.
#pragma once

// The codec before any Qt header (see ShareStream.h).
#include "comp_lib/trov.h"

#include "ShareStream.h"
#include "VideoSink.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

struct SentMessage {
    std::vector<uint8_t> bytes;
    int channel = 0;
    bool wait = false;
    uint32_t word() const { return uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24; }
    uint32_t length() const { return uint32_t(bytes[8]) | uint32_t(bytes[9]) << 8 | uint32_t(bytes[10]) << 16 | uint32_t(bytes[11]) << 24; }
};

class CapturedTransport {
public:
    CapturedTransport()
    {
        setAppShareTransport([this](const uint8_t *m, size_t n, int channel, bool wait) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back({std::vector<uint8_t>(m, m + n), channel, wait});
        });
    }
    ~CapturedTransport() { setAppShareTransport(nullptr); }
    std::vector<SentMessage> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SentMessage> out;
        out.swap(messages);
        return out;
    }
    std::vector<SentMessage> peek()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

private:
    std::mutex mutex;
    std::vector<SentMessage> messages;
};

class RecordingTile : public VideoSink {
public:
    RecordingTile() { registerAppShareVideoItem(this); }
    ~RecordingTile() override { unregisterVideoSink(this); }
    void pushYuvData(const uint8_t *picture, int width, int height, bool) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Picture p;
        p.width = width;
        p.height = height;
        p.planes.assign(picture, picture + size_t(width) * height * 3 / 2);
        pictures.push_back(std::move(p));
    }
    struct Picture {
        int width = 0, height = 0;
        std::vector<uint8_t> planes;
    };
    std::vector<Picture> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Picture> out;
        out.swap(pictures);
        return out;
    }

private:
    std::mutex mutex;
    std::vector<Picture> pictures;
};

inline std::vector<uint8_t> shareMessage(uint32_t word, const std::vector<uint8_t> &payload, int lengthDelta = 0)
{
    std::vector<uint8_t> m(12 + payload.size(), 0);
    m[0] = 10;
    for (int i = 0; i < 4; ++i) {
        m[4 + i] = uint8_t(word >> (8 * i));
        m[8 + i] = uint8_t((uint32_t(int(payload.size()) + lengthDelta)) >> (8 * i));
    }
    std::memcpy(m.data() + 12, payload.data(), payload.size());
    return m;
}
