// Shared pieces of the application-sharing tests: waiting for what the
// capture threads bring about, the messages the share sender hands to the
// transport, a share tile that keeps what it is shown, and message builders
// for the receiver and the remote control.
#pragma once

// The codec before any Qt header (see ShareStream.h).
#include "trov.h"

#include "ShareStream.h"
#include "VideoSink.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Waits (generously: the tests run under the sanitizers on a loaded
// machine) until done holds; whether it does.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

struct SentMessage {
    std::vector<uint8_t> bytes;
    int channel = 0;
    bool wait = false;
    uint32_t word() const
    {
        return uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24;
    }
    uint32_t length() const
    {
        return uint32_t(bytes[8]) | uint32_t(bytes[9]) << 8 | uint32_t(bytes[10]) << 16 | uint32_t(bytes[11]) << 24;
    }
};

// The messages the sharer sends; with toViewer, each is also handed to the
// receiver as the viewer's machine would get it from member 1.
class CapturedTransport {
public:
    explicit CapturedTransport(bool toViewer = false)
    {
        setAppShareTransport([this, toViewer](const uint8_t *m, size_t n, int channel, bool wait) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                messages.push_back({std::vector<uint8_t>(m, m + n), channel, wait});
            }
            if (toViewer)
                receiveShareMessage(1, m, int(n));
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
    // Control packets of the given kind among the messages so far.
    int controls(int kind)
    {
        int n = 0;
        for (const SentMessage &m : peek())
            if (m.word() == shareControlWord(kShareControlValue, kind, 0))
                ++n;
        return n;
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

// A remote-control message (type 11) of a viewer: the event kind, its value
// (a key or an x) and its second value (the text or a y).
inline std::vector<uint8_t> rcMessage(int kind, int value, int second)
{
    std::vector<uint8_t> m(12, 0);
    m[0] = 11;
    for (int i = 0; i < 4; ++i)
        m[4 + i] = uint8_t(uint32_t(value) >> (8 * i));
    m[8] = uint8_t(kind);
    m[10] = uint8_t(second);
    m[11] = uint8_t(uint32_t(second) >> 8);
    return m;
}
