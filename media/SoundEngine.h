// The sound engine owns the microphone while the audio input runs. A pull
// thread reads the capture stream in 10 ms blocks into a 4096-byte ring; the
// engine thread takes whole 40 ms frames out of it in capture order, cancels
// the loudspeaker's echo, and delivers each frame to the audio object's
// capture path. Each delivered frame is also the process's 40 ms clock: it
// forwards at most one coalesced remote-control pointer event of
// application sharing to the members and releases the two frame semaphores.
#pragma once

#include "prioritymutex.h"

#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class AudioCaptureStream;
class AudioFrameSink;
class EngineServices;

class ISoundEngine {
public:
    static constexpr int kFrameSamples = 640;

    ISoundEngine(AudioFrameSink *audioIO, EngineServices *engine);
    // Stops the engine and closes both frame semaphores.
    virtual ~ISoundEngine();

    // Opens the device pair; 0 when open. An open engine stays as it is.
    virtual int init(const QString &captureDevice, const QString &playbackDevice) = 0;
    // Ends the threads and releases the devices; 0.
    virtual int stop() = 0;
    // Starts the threads; 1 when not open.
    virtual int start() = 0;
    virtual bool isOpen() const = 0;
    virtual int aecState(bool &present, bool &enabled) = 0;
    // 1 when there is no echo canceller.
    virtual int setAec(bool on) = 0;
    virtual int setNoiseSuppression(bool on) = 0;
    virtual int setOutVolume(double v) = 0;
    virtual int setInVolume(double v) = 0;
    virtual double outVolume() = 0;
    virtual double inVolume() = 0;
    // The play-out thread hands over every mix it wrote and when its first
    // sample leaves for the device, as a media-clock sample position
    // (ms x 16): the far end the echo canceller subtracts. afterSilence: the
    // loudspeaker ran dry before it, and heardAt comes from a count taken
    // since.
    virtual void playedFrame(const int16_t *frame, uint32_t heardAt, bool afterSilence) = 0;

protected:
    // On the engine thread with the frame buffer filled.
    void deliverFrame();

    int16_t m_frame[kFrameSamples] = {};
    AudioFrameSink *m_audioIO;
    EngineServices *m_engine;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_wakeFlag = false;
};

// When the samples of a stream meet the media clock, from the times its
// blocking reads or writes return. A call returns at the earliest when its
// samples are there (capture) or when the server has room for them
// (play-out), never before, so the smallest "return time minus the samples'
// duration" over the last stretch is the stream's start on the clock; a
// stall only makes single values larger. The window lets the estimate
// follow an underrun or a clock that drifts.
class StreamClock {
public:
    // After a call returned at nowMs with `position` samples done (for
    // play-out: the samples the server has certainly played by then).
    void note(uint32_t nowMs, int64_t position);
    bool known() const { return m_count > 0; }
    // Media-clock sample position (ms x 16) of sample `index` of the stream.
    uint32_t positionOf(int64_t index) const;

private:
    static constexpr int kWindow = 100;
    int64_t m_offsets[kWindow] = {}; // (now x 16 - position), in samples
    int m_count = 0, m_next = 0;
    int64_t m_base = 0;
};

// The Linux engine on the sound-server layer, with speexdsp's echo canceller.
class LinuxSoundEngine : public ISoundEngine {
public:
    LinuxSoundEngine(AudioFrameSink *audioIO, EngineServices *engine);
    ~LinuxSoundEngine() override;

    int init(const QString &captureDevice, const QString &playbackDevice) override;
    int stop() override;
    int start() override;
    bool isOpen() const override { return m_open; }
    int aecState(bool &present, bool &enabled) override;
    int setAec(bool on) override;
    int setNoiseSuppression(bool on) override;
    int setOutVolume(double v) override;
    int setInVolume(double v) override;
    double outVolume() override;
    double inVolume() override;
    void playedFrame(const int16_t *frame, uint32_t heardAt, bool afterSilence) override;

    // Whether the capture stream died (server gone, device removed).
    bool captureDied() const { return m_died.load(); }
    // How far the reference runs ahead of the captured frame: for a sample
    // captured at T the canceller is handed what left for the device at T
    // plus this, and models the echo from there back over its tail. No
    // echo comes before its sound left, but it may come within a few ms of
    // it (a sink's monitor has it 0 to 8 ms after the clocks place it); an
    // echo that comes before its reference is not cancelled at all, so 8 ms
    // of the 256 ms tail are given up to keep every echo behind its
    // reference. The lead is also how long a frame may wait for the mix it
    // needs (see waitForFar), which adds to the delay from mouth to ear, so
    // it is no longer than that.
    static constexpr int kFarAheadSamples = 8 * 16;

private:
    void pullThread();
    void engineThread();
    // captured: the frame; index: the capture stream's index of its first sample.
    void processFrame(const int16_t *captured, int64_t index);
    // With m_farMutex held, which it lets go meanwhile: while the play-out
    // has not yet written the frame's reference, until that is due to be
    // heard.
    void waitForFar(std::unique_lock<PriorityInheritingMutex> &lock);
    void copyIntoRing(const uint8_t *bytes, int n);
    void copyOutOfRing(uint8_t *bytes, int n);
    void appendFar(const int16_t *samples, int n);

    bool m_open = false;
    QString m_captureName, m_playbackName;
    std::unique_ptr<AudioCaptureStream> m_capture;
    std::thread m_pull, m_worker;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_died{false};

    // The 4096-byte ring (128 ms) between the pull thread and the engine thread.
    static constexpr int kRingBytes = 4096;
    // A frame leaves only while more than a frame waits. The ring starts
    // with one sample of silence ahead of the microphone's first, so that
    // a frame leaves as soon as its own last sample is in: when the server
    // hands over a whole frame at once, it leaves on its arrival instead of
    // waiting a fragment for the next one, whatever sizes arrive.
    static constexpr int kRingLeadBytes = 2;
    // A read that returned this many media-clock ms after it was asked had
    // to wait for the microphone: the stream's start is over. A read of
    // what the stream already holds takes microseconds.
    static constexpr int kWaitedMs = 2;
    // A stream that never has to wait is not a microphone in real time;
    // its start is over after this.
    static constexpr int kStartBoundMs = 500;
    PriorityInheritingMutex m_ringMutex;
    uint8_t m_ring[kRingBytes] = {};
    int m_readPos = 0, m_writePos = kRingLeadBytes, m_fill = kRingLeadBytes;
    // Capture index just past the newest sample in the ring, and when the
    // capture stream's samples were taken.
    int64_t m_ringEnd = 0;
    StreamClock m_captureClock;

    // Echo cancellation, on the engine thread.
    struct SpeexEchoState_ *m_echo = nullptr;
    std::atomic<bool> m_aecOn{true};
    bool m_aecAttached = false;
    // The far end as one stream of samples, placed by when they are heard
    // (sample positions: media-clock milliseconds x 16, modulo 2^32).
    PriorityInheritingMutex m_farMutex;
    // A ring of the last 16 frames (640 ms): m_farCount samples from ring
    // index m_farStart on, the first of them at position m_farBase.
    static constexpr int kFarSamples = 16 * kFrameSamples;
    int16_t m_far[kFarSamples] = {};
    int m_farStart = 0, m_farCount = 0;
    uint32_t m_farBase = 0;
    uint32_t m_farCursor = 0; // the next far sample the canceller takes
    bool m_farCursorSet = false;
};

// The process's engine while the audio input runs; null otherwise. Read and
// set under soundEngineMutex.
extern PriorityInheritingMutex soundEngineMutex;
extern ISoundEngine *soundEngine;
