// The two small objects between the audio object and the sound server: the
// input owns the process's sound engine (one per start), the output is the
// play-out thread that writes one 40 ms mix per chunk into a stream paced by
// the server. Devices are named by their descriptions.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <thread>

class AudioPlaybackStream;
class CAudioIO;
class Costrel;

class IPlatformAudioIn {
public:
    virtual ~IPlatformAudioIn() = default;
    virtual QStringList devices() = 0;
    virtual QString currentDevice() = 0;
    virtual bool setDevice(const QString &name) = 0;
    virtual double volume() = 0;
    virtual bool setVolume(double v) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
};

class IPlatformAudioOut {
public:
    virtual ~IPlatformAudioOut() = default;
    virtual QStringList devices() = 0;
    virtual QString currentDevice() = 0;
    virtual bool setDevice(const QString &name) = 0;
    virtual double volume() = 0;
    virtual bool setVolume(double v) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
};

// The selected playback device; the input opens its engine on it.
extern QString playbackDeviceName;

class LinuxAudioIn : public IPlatformAudioIn {
public:
    LinuxAudioIn(CAudioIO *audioIO, Costrel *engine);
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
    CAudioIO *m_audioIO;
    Costrel *m_engine;
    QString m_deviceName;
    bool m_listening = false;
};

class LinuxAudioOut : public IPlatformAudioOut {
public:
    explicit LinuxAudioOut(CAudioIO *audioIO);
    ~LinuxAudioOut() override;
    QStringList devices() override;
    QString currentDevice() override { return playbackDeviceName; }
    bool setDevice(const QString &name) override;
    double volume() override;
    bool setVolume(double v) override;
    bool start() override;
    bool stop() override;
    bool running() const { return m_running.load(); }

private:
    void run();

    CAudioIO *m_audioIO;
    std::unique_ptr<AudioPlaybackStream> m_stream;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    QMutex m_mutex; // held while a chunk is mixed and written, and while the output is torn down
    int16_t m_frame[640] = {};
};
