// The sound engine owns the microphone while the audio input runs. A pull
// thread reads the capture stream in 10 ms blocks into a 4096-byte ring; the
// engine thread takes whole 40 ms frames out of it in capture order, cancels
// the loudspeaker's echo, and delivers each frame to the audio object's
// capture path. Each delivered frame is also the process's 40 ms clock: it
// releases the two frame semaphores and forwards at most one coalesced
// remote-control event of application sharing to the members.
#pragma once

#include <QMutex>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class AudioCaptureStream;
class AudioFrameSink;
class Costrel;

class ISoundEngine {
public:
    static constexpr int kFrameSamples = 640;

    ISoundEngine(AudioFrameSink *audioIO, Costrel *engine);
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
    // The play-out thread hands over every mix it wrote and when (media
    // clock) its first sample will be heard: the far end the echo canceller
    // subtracts.
    virtual void playedFrame(const int16_t *frame, uint32_t heardAtMs) = 0;

    // Application sharing posts its remote-control events here (thread
    // message 1132) from any thread; the engine thread keeps the latest.
    void postThreadMessage(int code, uint32_t wParam, uint32_t lParam);

protected:
    // On the engine thread with the frame buffer filled.
    void deliverFrame();
    // On the engine thread: takes every posted message.
    void takeMessages();

    int16_t m_frame[kFrameSamples] = {};
    AudioFrameSink *m_audioIO;
    Costrel *m_engine;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_wakeFlag = false;

private:
    uint32_t m_lastSentLParam = 0, m_pendingLParam = 0, m_lastSentWParam = 0, m_pendingWParam = 0;
    std::mutex m_messageMutex;
    std::deque<std::array<uint32_t, 3>> m_messages;
};

// The Linux engine on the sound-server layer, with speexdsp's echo canceller.
class LinuxSoundEngine : public ISoundEngine {
public:
    LinuxSoundEngine(AudioFrameSink *audioIO, Costrel *engine);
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
    void playedFrame(const int16_t *frame, uint32_t heardAtMs) override;

    // Whether the capture stream died (server gone, device removed).
    bool captureDied() const { return m_died.load(); }

private:
    void pullThread();
    void engineThread();
    void processFrame(const int16_t *captured);

    bool m_open = false;
    QString m_captureName, m_playbackName;
    std::unique_ptr<AudioCaptureStream> m_capture;
    std::thread m_pull, m_worker;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_died{false};

    // The 4096-byte ring (128 ms) between the pull thread and the engine thread.
    static constexpr int kRingBytes = 4096;
    std::mutex m_ringMutex;
    uint8_t m_ring[kRingBytes] = {};
    int m_readPos = 0, m_writePos = 0, m_fill = 0;
    bool m_overflow = false;

    // Echo cancellation, on the engine thread.
    struct SpeexEchoState_ *m_echo = nullptr;
    std::atomic<bool> m_aecOn{true};
    bool m_aecAttached = false;
    // The far end as one stream of samples, placed by when they are heard
    // (sample positions: media-clock milliseconds x 16, modulo 2^32).
    std::mutex m_farMutex;
    std::deque<int16_t> m_far;
    uint32_t m_farBase = 0;   // position of m_far.front()
    uint32_t m_farCursor = 0; // the next far sample the canceller takes
    bool m_farCursorSet = false;
};

// The process's engine while the audio input runs; null otherwise. Read and
// set under soundEngineMutex.
extern QMutex soundEngineMutex;
extern ISoundEngine *soundEngine;

// Application sharing's entry: posts a remote-control event to the engine
// thread; false (the event is dropped) when no engine exists.
bool postAppShareEvent(uint32_t wParam, uint32_t lParam);
