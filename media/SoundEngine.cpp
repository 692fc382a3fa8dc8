#include "SoundEngine.h"

#include "AudioFrameSink.h"
#include "EngineServices.h"
#include "FrameSemaphores.h"
#include "audiobackend.h"
#include "mediaclock.h"
#include "threadpriority.h"


#include <algorithm>
#include <chrono>

#include <speex/speex_echo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

PriorityInheritingMutex soundEngineMutex;
ISoundEngine *soundEngine = nullptr;

namespace {
// The reference is placed afresh only when the clocks moved it by more
// than this (a stall of the capture side, a count far off the stream);
// small wobbles of the estimates must not shift the echo path under the
// canceller. An underrun is no wobble: its silence goes into the stream.
constexpr int32_t kFarReplaceSamples = 20 * 16;
// The clocks' estimate of when the microphone took its samples settles
// earlier over the first second (the earliest reading wins), which leaves a
// reference placed at the start later than the estimate. Every frame then
// waits for the play-out to write that much more of it (see waitForFar),
// and that wait is part of the delay from mouth to ear; so a reference that
// runs later than the clocks place it by more than this is placed afresh.
constexpr int32_t kFarLateSamples = 4 * 16;
// Echo canceller: 40 ms frames, a 256 ms tail. The frame is the
// preprocessor's, so that the preprocessor reads the canceller's residual
// echo on its own frequency bins.
constexpr int kEchoFrame = 640;
constexpr int kEchoTail = 4096;
} // namespace

// ---- StreamClock ----

void StreamClock::note(uint32_t nowMs, int64_t position)
{
    // Positions run in samples of 1/16 ms; the media clock wraps, so keep
    // the offset relative to the first one seen.
    const int64_t offset = int64_t(nowMs) * 16 - position;
    if (m_count == 0)
        m_base = offset;
    m_offsets[m_next] = offset - m_base;
    m_next = (m_next + 1) % kWindow;
    if (m_count < kWindow)
        ++m_count;
}

uint32_t StreamClock::positionOf(int64_t index) const
{
    int64_t lowest = m_offsets[0];
    for (int i = 1; i < m_count; ++i)
        lowest = std::min(lowest, m_offsets[i]);
    return uint32_t(m_base + lowest + index);
}

// ---- ISoundEngine ----

ISoundEngine::ISoundEngine(AudioFrameSink *audioIO, EngineServices *engine) : m_audioIO(audioIO), m_engine(engine)
{
    installFrameSemaphores();
}

ISoundEngine::~ISoundEngine() { closeFrameSemaphores(); }

void ISoundEngine::deliverFrame()
{
    // Application sharing's pointer events wait for this clock: at most one
    // leaves per frame, and only one that changed since the last.
    if (m_engine)
        m_engine->captureFrameTick();
    if (m_audioIO)
        m_audioIO->captureCallback(m_frame, kFrameSamples);
    releaseFrameSemaphores();
}

// ---- LinuxSoundEngine ----

LinuxSoundEngine::LinuxSoundEngine(AudioFrameSink *audioIO, EngineServices *engine) : ISoundEngine(audioIO, engine) { }

LinuxSoundEngine::~LinuxSoundEngine()
{
    stop();
    if (m_echo)
        speex_echo_state_destroy(m_echo);
}

int LinuxSoundEngine::init(const QString &captureDevice, const QString &playbackDevice)
{
    if (m_open)
        return 0;
    m_captureName = captureDevice;
    m_playbackName = playbackDevice;
    m_capture = audioBackend().openCapture(captureDevice.toStdString());
    if (!m_capture)
        return 1;
    if (!m_echo) {
        m_echo = speex_echo_state_init(kEchoFrame, kEchoTail);
        int rate = 16000;
        speex_echo_ctl(m_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    }
    m_open = true;
    return 0;
}

int LinuxSoundEngine::start()
{
    if (!m_open)
        return 1;
    if (m_running.exchange(true))
        return 0;
    m_pull = std::thread([this] { pullThread(); });
    m_worker = std::thread([this] { engineThread(); });
    return 0;
}

int LinuxSoundEngine::stop()
{
    if (!m_open)
        return 0;
    m_running = false;
    if (m_capture)
        m_capture->close();
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_wakeFlag = true;
        m_wake.notify_one();
    }
    if (m_pull.joinable())
        m_pull.join();
    if (m_worker.joinable())
        m_worker.join();
    m_capture.reset();
    m_open = false;
    return 0;
}

void LinuxSoundEngine::pullThread()
{
    // Above every normal thread: a pull that waits behind a busy machine
    // lets the capture stream overflow and the frames leave late.
    nameCurrentThread("sound pull");
    raiseCurrentThreadPriority(ThreadPriority::Highest);
    int16_t block[160];
    int64_t captured = 0;
    // What the stream held when the engine started (sound taken before it
    // ran: while the stream was open but not yet read, or what a source
    // kept back until someone recorded from it) comes at once, before the
    // first read that has to wait for the microphone. Passed on, it would
    // leave as a clump of stale frames, and every member's jitter buffer
    // would start that much deeper than the network needs and later cut
    // into speech to get its delay down. So until then nothing leaves, and
    // of what came only the newest frame is kept.
    bool starting = true;
    const uint32_t startedAt = timeGetTime();
    while (m_running.load()) {
        const uint32_t asked = starting ? timeGetTime() : 0;
        if (!m_capture->read(block, 160)) {
            if (m_running.load()) {
                m_died = true;
                std::fprintf(stdout, "LinuxSoundEngine: the capture stream of \"%s\" ended\n",
                             m_captureName.toUtf8().constData());
            }
            break;
        }
        const uint32_t now = timeGetTime();
        captured += 160;
        // The ring keeps room for the block, and at the start's end no more
        // than the newest frame of what the stream held.
        int keep = kRingBytes - int(sizeof block);
        if (starting && (int32_t(now - asked) >= kWaitedMs || int32_t(now - startedAt) >= kStartBoundMs)) {
            starting = false;
            keep = 2 * kFrameSamples * 2;
            const int64_t held = captured - 160;
            if (held > kFrameSamples * 2)
                std::fprintf(
                    stdout,
                    "LinuxSoundEngine: the capture stream held %d ms at its start; the newest frame of it leaves\n",
                    int(held / 16));
        }
        bool enough;
        {
            std::lock_guard<PriorityInheritingMutex> lock(m_ringMutex);
            m_captureClock.note(now, captured);
            // The engine thread stalled, or the microphone handed over a
            // backlog at once: the oldest whole frames go, so that the
            // newest sound is what leaves and every later frame still ends
            // where the stream's frames end (a block dropped instead would
            // make each of them wait for a part of the next fragment from
            // then on). The capture index of what stays (the ring's end
            // minus its fill) is still that of its samples.
            while (m_fill > keep) {
                m_readPos = (m_readPos + kFrameSamples * 2) % kRingBytes;
                m_fill -= kFrameSamples * 2;
            }
            copyIntoRing(reinterpret_cast<const uint8_t *>(block), int(sizeof block));
            m_fill += int(sizeof block);
            m_ringEnd = captured;
            // The engine thread takes frames while more than one waits:
            // waking it earlier only costs a context switch.
            enough = !starting && m_fill > kFrameSamples * 2;
        }
        if (enough) {
            {
                std::lock_guard<std::mutex> lock(m_wakeMutex);
                m_wakeFlag = true;
            }
            m_wake.notify_one();
        }
    }
    // Wake the engine thread so it sees the end.
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_wakeFlag = true;
    m_wake.notify_one();
}

void LinuxSoundEngine::engineThread()
{
    nameCurrentThread("sound engine");
    raiseCurrentThreadPriority(ThreadPriority::AboveNormal);
    uint8_t work[kFrameSamples * 2];
    while (m_running.load()) {
        {
            // Every end (stop, a dead stream) sets the flag too: a wait
            // without a time limit arms no timer each frame.
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            m_wake.wait(lock, [this] { return m_wakeFlag; });
            m_wakeFlag = false;
        }
        // Frames leave while more than one frame waits, oldest first.
        for (;;) {
            int64_t index;
            {
                std::lock_guard<PriorityInheritingMutex> lock(m_ringMutex);
                if (m_fill <= int(sizeof work))
                    break;
                index = m_ringEnd - m_fill / 2;
                copyOutOfRing(work, int(sizeof work));
                m_fill -= int(sizeof work);
            }
            if (!m_running.load())
                break;
            processFrame(reinterpret_cast<const int16_t *>(work), index);
        }
        if (m_died.load()) {
            if (m_audioIO)
                m_audioIO->inputDied();
            break;
        }
    }
    // The preprocessor must not keep a canceller that is about to go.
    if (m_aecAttached && m_audioIO)
        m_audioIO->setEchoState(nullptr);
    m_aecAttached = false;
}

// With the ring's lock held; the ring has room (write) or the bytes (read).
void LinuxSoundEngine::copyIntoRing(const uint8_t *bytes, int n)
{
    const int first = std::min(n, kRingBytes - m_writePos);
    std::memcpy(m_ring + m_writePos, bytes, size_t(first));
    std::memcpy(m_ring, bytes + first, size_t(n - first));
    m_writePos = (m_writePos + n) % kRingBytes;
}

void LinuxSoundEngine::copyOutOfRing(uint8_t *bytes, int n)
{
    const int first = std::min(n, kRingBytes - m_readPos);
    std::memcpy(bytes, m_ring + m_readPos, size_t(first));
    std::memcpy(bytes + first, m_ring, size_t(n - first));
    m_readPos = (m_readPos + n) % kRingBytes;
}

void LinuxSoundEngine::processFrame(const int16_t *captured, int64_t index)
{
    std::array<int16_t, kFrameSamples> far{}; // zeros where nothing was heard
    {
        uint32_t target;
        {
            std::lock_guard<PriorityInheritingMutex> lock(m_ringMutex);
            target = m_captureClock.positionOf(index) + uint32_t(kFarAheadSamples);
        }
        // The reference runs on sample by sample with the captured stream.
        const int32_t later = int32_t(m_farCursor - target);
        if (!m_farCursorSet || later > kFarLateSamples || later < -kFarReplaceSamples) {
            m_farCursor = target;
            m_farCursorSet = true;
        }
        std::unique_lock<PriorityInheritingMutex> lock(m_farMutex);
        waitForFar(lock);
        for (int i = 0; i < kFrameSamples; ++i) {
            const int32_t at = int32_t(m_farCursor + uint32_t(i) - m_farBase);
            if (at >= 0 && at < m_farCount)
                far[size_t(i)] = m_far[(m_farStart + at) % kFarSamples];
        }
        m_farCursor += kFrameSamples;
    }
    const bool on = m_aecOn.load();
    if (on != m_aecAttached) {
        // Switching on starts the canceller afresh; the preprocessor then
        // also suppresses what echo is left.
        if (on)
            speex_echo_state_reset(m_echo);
        if (m_audioIO)
            m_audioIO->setEchoState(on ? m_echo : nullptr);
        m_aecAttached = on;
    }
    if (on) {
        for (int h = 0; h < kFrameSamples; h += kEchoFrame)
            speex_echo_cancellation(m_echo, captured + h, far.data() + h, m_frame + h);
    } else {
        std::memcpy(m_frame, captured, sizeof m_frame);
    }
    deliverFrame();
}

void LinuxSoundEngine::waitForFar(std::unique_lock<PriorityInheritingMutex> &lock)
{
    // A frame is taken as soon as its last sample is in, while the mix that
    // is heard at its end plus the lead goes to the server only a few ms
    // before it is heard (the play-out writes each chunk as late as it
    // can). Cancelled at once, the frame would get silence as the reference
    // of its last part, whose echo then comes back whole, and the canceller
    // adapts to echo without a far end; in some phases of the two streams
    // that is every frame. So a frame whose reference is not all there
    // while the play-out runs (it has written sound not yet heard) waits
    // until the end of that reference is due to be heard: by then it has
    // been written, or it will not come (an underrun, a stalled play-out)
    // and the part still missing stays silence. It waits that whole time,
    // not just until the next mix arrives: a frame that left with the
    // play-out's writes would reach the peer in step with the peer's own
    // play-out (two clients on one sound server, or two sound cards on one
    // clock) and wait there a whole frame more. The wait is at most the
    // lead and the little a reference may run later than the clocks place
    // it (kFarLateSamples), and none when the play-out writes early enough.
    const uint32_t end = m_farCursor + uint32_t(kFrameSamples);
    const uint32_t now = timeGetTime() * 16u;
    const int32_t due = int32_t(end - now);
    if (m_farCount == 0 || due <= 0 || int32_t(m_farBase + uint32_t(m_farCount) - now) <= 0 ||
        int32_t(m_farBase + uint32_t(m_farCount) - end) >= 0)
        return;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(due) * 1000 / 16));
    lock.lock();
}

void LinuxSoundEngine::playedFrame(const int16_t *frame, uint32_t heardAt, bool afterSilence)
{
    std::lock_guard<PriorityInheritingMutex> lock(m_farMutex);
    // Mixes follow each other without gaps while the output runs, whatever
    // small wobbles the counts show. When the loudspeaker ran dry, the
    // silence it played goes in between, as long as the count says: the
    // echo of all that follows comes that much later, and the reference
    // not yet cancelled stays where it was heard. A start, or a count far
    // off the stream (a clock or a server that moved), places the stream
    // afresh.
    const int32_t gap = int32_t(heardAt - (m_farBase + uint32_t(m_farCount)));
    if (m_farCount == 0 || gap < -kFarReplaceSamples || (gap > kFarReplaceSamples && !afterSilence) ||
        gap > kFarSamples) {
        m_farStart = m_farCount = 0;
        m_farBase = heardAt;
    } else if (afterSilence && gap > 0) {
        appendFar(nullptr, gap);
    }
    appendFar(frame, kFrameSamples);
}

// With m_farMutex held: n samples (silence when null) after the newest, the
// oldest making room.
void LinuxSoundEngine::appendFar(const int16_t *samples, int n)
{
    const int dropped = std::max(0, m_farCount + n - kFarSamples);
    m_farStart = (m_farStart + dropped) % kFarSamples;
    m_farBase += uint32_t(dropped);
    m_farCount -= dropped;
    const int end = (m_farStart + m_farCount) % kFarSamples;
    const int first = std::min(n, kFarSamples - end);
    if (samples) {
        std::memcpy(m_far + end, samples, sizeof *samples * size_t(first));
        std::memcpy(m_far, samples + first, sizeof *samples * size_t(n - first));
    } else {
        std::memset(m_far + end, 0, sizeof *m_far * size_t(first));
        std::memset(m_far, 0, sizeof *m_far * size_t(n - first));
    }
    m_farCount += n;
}

int LinuxSoundEngine::aecState(bool &present, bool &enabled)
{
    present = m_open;
    enabled = m_open && m_aecOn.load();
    return 0;
}

int LinuxSoundEngine::setAec(bool on)
{
    if (!m_open)
        return 1;
    m_aecOn = on;
    return 0;
}

// The preprocessor of the capture path denoises every frame anyway; there is
// no separate suppressor to switch.
int LinuxSoundEngine::setNoiseSuppression(bool) { return 1; }

int LinuxSoundEngine::setOutVolume(double v)
{
    audioBackend().setVolume(false, m_playbackName.toStdString(), v);
    return 0;
}

int LinuxSoundEngine::setInVolume(double v)
{
    audioBackend().setVolume(true, m_captureName.toStdString(), v);
    return 0;
}

double LinuxSoundEngine::outVolume()
{
    double v = 0;
    return audioBackend().volume(false, m_playbackName.toStdString(), v) ? v : 0.0;
}

double LinuxSoundEngine::inVolume()
{
    double v = 0;
    return audioBackend().volume(true, m_captureName.toStdString(), v) ? v : 0.0;
}
