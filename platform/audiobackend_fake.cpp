#include "audiobackend_fake.h"

#include "mediaclock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>

struct FakeBackend::Shared {
    std::mutex mutex;
    std::vector<std::string> capture{"Fake Microphone"};
    std::vector<std::string> playback{"Fake Speaker"};
    std::set<std::string> removed; // devices gone since their streams opened
    std::vector<int16_t> source;
    bool loop = false;
    int echoDelayMs = 0;
    double echoGain = 0.0;
    std::vector<int16_t> played;
    uint32_t playbackStartMs = 0;
    bool playbackOpen = false;
    uint32_t underruns = 0;
    int holdUpMs = 0; // the play-out writer's next hold-up
    bool captureWaits = false; // a capture read waits for its samples to be due
    std::map<std::pair<bool, std::string>, double> volumes;
    AudioBackend::VolumeListener listener;
    // Signalled when a stream closes or a device goes: the waits below
    // sleep until their samples are due and must not miss either.
    std::condition_variable changed;
};

namespace {

// Under the shared mutex (held by `lock`): sleeps until `ms` of the media
// clock have passed or the shared state changed. A test's clock moves only
// when the test moves it, so then the wait looks again every millisecond.
void sleepFor(std::unique_lock<std::mutex> &lock, FakeBackend::Shared &s, int32_t ms)
{
    s.changed.wait_for(lock, std::chrono::milliseconds(mediaClockIsFake() ? 1 : std::max<int32_t>(ms, 1)));
}

class FakeCapture : public AudioCaptureStream {
public:
    FakeCapture(std::shared_ptr<FakeBackend::Shared> s, std::string device)
        : m_s(std::move(s)), m_device(std::move(device)), m_startMs(timeGetTime())
    { }
    bool read(int16_t *out, int count) override
    {
        const uint32_t due = m_startMs + uint32_t((m_pos + count) / 16);
        std::unique_lock<std::mutex> lock(m_s->mutex);
        for (;;) {
            if (m_closed || m_s->removed.count(m_device))
                return false;
            const int32_t early = int32_t(due - timeGetTime());
            m_s->captureWaits = early > 0;
            if (early <= 0) {
                produce(out, count);
                return true;
            }
            sleepFor(lock, *m_s, early);
        }
    }
    void close() override
    {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        m_closed = true;
        m_s->changed.notify_all();
    }

private:
    // Under the shared mutex: the source plus what the loudspeaker played
    // the echo delay earlier.
    void produce(int16_t *out, int count)
    {
        const Shared &s = *m_s;
        for (int i = 0; i < count; ++i) {
            const int64_t k = m_pos + i;
            double v = 0;
            if (!s.source.empty()) {
                if (k < int64_t(s.source.size()))
                    v = s.source[size_t(k)];
                else if (s.loop)
                    v = s.source[size_t(k % int64_t(s.source.size()))];
            }
            if (s.echoGain != 0.0 && s.playbackOpen) {
                const int64_t j = int64_t(int32_t(m_startMs - s.playbackStartMs)) * 16 + k - s.echoDelayMs * 16;
                if (j >= 0 && j < int64_t(s.played.size()))
                    v += s.echoGain * s.played[size_t(j)];
            }
            out[i] = int16_t(std::clamp(std::lround(v), -32768L, 32767L));
        }
        m_pos += count;
    }
    using Shared = FakeBackend::Shared;
    std::shared_ptr<Shared> m_s;
    std::string m_device;
    uint32_t m_startMs;
    int64_t m_pos = 0;
    bool m_closed = false; // under the shared mutex
};

class FakePlayback : public AudioPlaybackStream {
public:
    FakePlayback(std::shared_ptr<FakeBackend::Shared> s, std::string device)
        : m_s(std::move(s)), m_device(std::move(device))
    {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        m_s->played.clear();
        m_s->playbackStartMs = timeGetTime();
        m_s->playbackOpen = true;
        m_s->underruns = 0;
    }
    ~FakePlayback() override
    {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        m_s->playbackOpen = false;
    }
    bool waitRoom(int count) override
    {
        std::unique_lock<std::mutex> lock(m_s->mutex);
        return waitRoomLocked(lock, count);
    }
    bool write(const int16_t *samples, int count) override
    {
        std::unique_lock<std::mutex> lock(m_s->mutex);
        if (!waitRoomLocked(lock, count))
            return false;
        m_s->played.insert(m_s->played.end(), samples, samples + count);
        return true;
    }
    int queuedSamples(uint32_t &countedAt) override
    {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        const uint32_t now = timeGetTime();
        countedAt = now * 16u; // what this loudspeaker heard is counted in whole milliseconds
        const int64_t heard = int64_t(int32_t(now - m_s->playbackStartMs)) * 16;
        return int(std::max<int64_t>(0, int64_t(m_s->played.size()) - heard));
    }
    uint32_t underruns() override
    {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        return m_s->underruns;
    }
    void close() override
    {
        std::lock_guard<std::mutex> lock(m_s->mutex);
        m_closed = true;
        m_s->changed.notify_all();
    }

private:
    // Under the shared mutex: until the loudspeaker has room for count
    // more samples; false when the stream closed or its device went.
    bool waitRoomLocked(std::unique_lock<std::mutex> &lock, int count)
    {
        for (;;) {
            if (m_closed || m_s->removed.count(m_device))
                return false;
            const int64_t heard = int64_t(int32_t(timeGetTime() - m_s->playbackStartMs)) * 16;
            // A writer that came late left the loudspeaker silent
            // meanwhile: the kept samples stay in step with the time they
            // were heard.
            if (int64_t(m_s->played.size()) < heard) {
                if (!m_s->played.empty())
                    ++m_s->underruns;
                m_s->played.resize(size_t(heard), 0);
            }
            const int64_t over = int64_t(m_s->played.size()) + count - (heard + AudioBackend::kPlaybackBuffer);
            if (over <= 0 && m_s->holdUpMs > 0) {
                // The writer returns that much after its room came.
                const uint32_t until = timeGetTime() + uint32_t(std::exchange(m_s->holdUpMs, 0));
                while (!m_closed && int32_t(until - timeGetTime()) > 0)
                    sleepFor(lock, *m_s, int32_t(until - timeGetTime()));
                continue;
            }
            if (over <= 0)
                return true;
            sleepFor(lock, *m_s, int32_t((over + 15) / 16));
        }
    }

    std::shared_ptr<FakeBackend::Shared> m_s;
    std::string m_device;
    bool m_closed = false; // under the shared mutex
};

bool listed(const std::vector<std::string> &v, const std::string &d)
{
    return std::find(v.begin(), v.end(), d) != v.end();
}

} // namespace

FakeBackend::FakeBackend() : m_shared(std::make_shared<Shared>()) { }

std::vector<std::string> FakeBackend::captureDevices()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->capture;
}

std::vector<std::string> FakeBackend::playbackDevices()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->playback;
}

std::unique_ptr<AudioCaptureStream> FakeBackend::openCapture(const std::string &device)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (!listed(m_shared->capture, device))
            return nullptr;
    }
    return std::make_unique<FakeCapture>(m_shared, device);
}

std::unique_ptr<AudioPlaybackStream> FakeBackend::openPlayback(const std::string &device)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (!listed(m_shared->playback, device))
            return nullptr;
    }
    return std::make_unique<FakePlayback>(m_shared, device);
}

bool FakeBackend::volume(bool input, const std::string &device, double &value)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (!listed(input ? m_shared->capture : m_shared->playback, device))
        return false;
    auto it = m_shared->volumes.find({input, device});
    value = it == m_shared->volumes.end() ? 1.0 : it->second;
    return true;
}

bool FakeBackend::setVolume(bool input, const std::string &device, double value)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (!listed(input ? m_shared->capture : m_shared->playback, device))
        return false;
    m_shared->volumes[{input, device}] = std::clamp(value, 0.0, 1.0);
    return true;
}

void FakeBackend::setVolumeListener(VolumeListener listener)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->listener = std::move(listener);
}

void FakeBackend::setDevices(std::vector<std::string> capture, std::vector<std::string> playback)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->capture = std::move(capture);
    m_shared->playback = std::move(playback);
    m_shared->removed.clear();
}

void FakeBackend::setCaptureSource(std::vector<int16_t> samples, bool loop)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->source = std::move(samples);
    m_shared->loop = loop;
}

bool FakeBackend::loadCaptureWav(const std::string &path)
{
    // A canonical 16 kHz mono 16-bit WAV: the data chunk's samples.
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        std::fprintf(stdout, "FakeBackend::loadCaptureWav: %s is not a WAV file\n", path.c_str());
        return false;
    }
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
            const size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
            std::vector<int16_t> s(n);
            std::memcpy(s.data(), bytes.data() + pos + 8, n * 2);
            setCaptureSource(std::move(s));
            return true;
        }
        pos += 8 + size + (size & 1);
    }
    std::fprintf(stdout, "FakeBackend::loadCaptureWav: %s has no data chunk\n", path.c_str());
    return false;
}

void FakeBackend::setEchoPath(int delayMs, double gain)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->echoDelayMs = delayMs;
    m_shared->echoGain = gain;
}

std::vector<int16_t> FakeBackend::played() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->played;
}

void FakeBackend::externalVolumeChange(bool input, const std::string &device, double value)
{
    VolumeListener l;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        auto it = m_shared->volumes.find({input, device});
        if ((it == m_shared->volumes.end() ? 1.0 : it->second) == value)
            return;
        m_shared->volumes[{input, device}] = value;
        l = m_shared->listener;
    }
    if (l)
        l(input, device, value);
}

bool FakeBackend::captureWaits() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->captureWaits;
}

void FakeBackend::holdUpPlaybackOnce(int ms)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->holdUpMs = ms;
}

void FakeBackend::removeDevice(const std::string &device)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->removed.insert(device);
    m_shared->changed.notify_all();
    auto drop = [&](std::vector<std::string> &v) { v.erase(std::remove(v.begin(), v.end(), device), v.end()); };
    drop(m_shared->capture);
    drop(m_shared->playback);
}
