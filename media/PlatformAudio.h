// The two small objects between the audio object and the sound server: the
// input owns the process's sound engine (one per start), the output is the
// play-out thread that writes one 40 ms mix per chunk into a stream paced by
// the server. Devices are named by their descriptions.
#pragma once

#include "prioritymutex.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <thread>

class AudioPlaybackStream;
class AudioFrameSink;
class EngineServices;

// The microphone side and the loudspeaker side offer the same seven
// operations; each is its own type so that neither stands for the other.
class IPlatformAudioDevice {
public:
    virtual ~IPlatformAudioDevice() = default;
    virtual QStringList devices() = 0;
    virtual QString currentDevice() = 0;
    virtual bool setDevice(const QString &name) = 0;
    virtual double volume() = 0;
    virtual bool setVolume(double v) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
};

class IPlatformAudioIn : public IPlatformAudioDevice { };
class IPlatformAudioOut : public IPlatformAudioDevice { };

// The selected playback device; the input opens its engine on it.
extern QString playbackDeviceName;

class LinuxAudioIn : public IPlatformAudioIn {
public:
    LinuxAudioIn(AudioFrameSink *audioIO, EngineServices *engine);
    ~LinuxAudioIn() override;
    QStringList devices() override;
    QString currentDevice() override { return m_deviceName; }
    bool setDevice(const QString &name) override;
    double volume() override;
    bool setVolume(double v) override;
    bool start() override;
    bool stop() override;
    bool hasEngine() const;

private:
    AudioFrameSink *m_audioIO;
    EngineServices *m_engine;
    QString m_deviceName;
    bool m_listening = false;
};

class LinuxAudioOut : public IPlatformAudioOut {
public:
    // engine: where a failed start is reported (may be null).
    LinuxAudioOut(AudioFrameSink *audioIO, EngineServices *engine);
    ~LinuxAudioOut() override;
    QStringList devices() override;
    QString currentDevice() override { return playbackDeviceName; }
    // Switching while playing stops the output; the owner then reopens the
    // engine on the new pair and starts the output again (restartNeeded).
    bool setDevice(const QString &name) override;
    double volume() override;
    bool setVolume(double v) override;
    bool start() override;
    bool stop() override;
    bool running() const { return m_running.load(); }
    bool restartNeeded() const { return m_restartNeeded; }

private:
    void run();

    AudioFrameSink *m_audioIO;
    EngineServices *m_engine;
    bool m_restartNeeded = false;
    std::unique_ptr<AudioPlaybackStream> m_stream;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    PriorityInheritingMutex m_mutex; // held while a chunk is mixed and written, and while the output is torn down
    int16_t m_frame[640] = {};
};
