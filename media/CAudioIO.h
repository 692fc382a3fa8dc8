// The audio object: the microphone's capture path (preprocess, speex, send
// to every member, level and own voice activity), the loudspeaker's play-out
// mix (every member's frame summed with saturation, level), the device
// lists, the two volumes and whether input and output run. The engine
// creates one; the user interface sees it as "AudioIO".
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <speex/speex_bits.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "AudioFrameSink.h"
#include "VoiceActivity.h"

class EngineServices;
class LinuxAudioIn;
class LinuxAudioOut;
struct SpeexPreprocessState_;
struct SpeexEchoState_;

// The media-file player's step of the play-out mix, through the engine:
// adds the file's sound into sums, sends its G.722 messages to every
// member, moves the view's time line and reports the end once. False when
// no file plays or it has ended.
bool playVideoFileIntoMix(int32_t *sums, EngineServices *engine);

// Sends the file's 40 ms of 16 kHz sound to all as G.722 (two messages of
// 320 samples, sequence +20 each), set by the audio code, which owns the
// G.722 encoder and the send; firstOfFile asks it to reset the encoder
// state and the sequence (the first block after an open). The media-file
// player calls it while it mixes; null: the sound only reaches the local mix.
extern void (*videoFileAudioSend)(const int16_t *samples, int count, bool firstOfFile);

class CAudioIO : public QObject, public AudioFrameSink {
    Q_OBJECT
    Q_PROPERTY(QStringList inDevices READ inDevices NOTIFY inDevicesChanged)
    Q_PROPERTY(QString currentInDevice READ currentInDevice WRITE setCurrentInDevice NOTIFY currInDeviceChanged)
    Q_PROPERTY(QStringList outDevices READ outDevices NOTIFY outDevicesChanged)
    Q_PROPERTY(QString currentOutDevice READ currentOutDevice WRITE setCurrentOutDevice NOTIFY currOutDeviceChanged)
    Q_PROPERTY(double inVolume READ inVolume WRITE setInVolume NOTIFY inVolumeChanged)
    Q_PROPERTY(double outVolume READ outVolume WRITE setOutVolume NOTIFY outVolumeChanged)
    Q_PROPERTY(double inPower READ inPower WRITE setInPower NOTIFY inPowerChanged)
    Q_PROPERTY(double outPower READ outPower WRITE setOutPower NOTIFY outPowerChanged)
    Q_PROPERTY(bool isInRunning READ isInRunning NOTIFY isInRunningChanged)
    Q_PROPERTY(bool isOutRunning READ isOutRunning NOTIFY isOutRunningChanged)
public:
    static constexpr int kFrameSamples = 640;
    static constexpr int kMaxPayload = 1988;

    CAudioIO(QObject *parent, EngineServices *engine);
    ~CAudioIO() override;

    QStringList inDevices();
    QStringList outDevices();
    QString currentInDevice() const;
    QString currentOutDevice() const;
    bool setCurrentInDevice(const QString &name);
    bool setCurrentOutDevice(const QString &name);
    double inVolume();
    double outVolume();
    bool setInVolume(double v);
    bool setOutVolume(double v);
    double inPower() const { return m_inPower.load(); }
    double outPower() const { return m_outPower.load(); }
    bool isInRunning() const { return m_inRunning.load(); }
    bool isOutRunning() const { return m_outRunning.load(); }
    int quality() const { return m_quality.load(); }
    bool sending() const { return m_sending.load(); }

    // Capture path, on the sound engine's thread.
    void captureCallback(const int16_t *frame, int count) override;
    int encodeFrame(const int16_t *frame, uint8_t *out, int capacity);
    void countSentAudio(int bytes);
    // The engine's echo canceller for the preprocessor (null: none).
    void setEchoState(SpeexEchoState_ *echo) override;
    // Play-out mix, on the play-out thread; always true.
    bool playbackCallback(int16_t *out) override;
    static int peakLevel(const int16_t *samples);

    // A stream died under the engine or the play-out thread: the running
    // flag goes and its signal follows, on this object's thread.
    void inputDied() override;
    void outputDied() override;

    EngineServices *engine() const { return m_engine; }

public slots:
    bool startAudioIn();
    bool stopAudioIn();
    bool startAudioOut();
    bool stopAudioOut();
    void rescanInDevices();
    void rescanOutDevices();
    void setQuality(int q);
    void setSending(bool on);
    void newInVolume(double v) override;
    void newOutVolume(double v) override;

public:
    Q_INVOKABLE void setInPower(double v);
    Q_INVOKABLE void setOutPower(double v);

signals:
    void inDevicesChanged(QStringList devices);
    void currInDeviceChanged(QString device);
    void outDevicesChanged(QStringList devices);
    void currOutDeviceChanged(QString device);
    void inVolumeChanged(double v);
    void outVolumeChanged(double v);
    void newInVolumeChanged(double v);
    void newOutVolumeChanged(double v);
    void inPowerChanged(double v);
    void outPowerChanged(double v);
    void isInRunningChanged(bool running);
    void isOutRunningChanged(bool running);

private:
    Q_INVOKABLE void p_newInVolume(double v);
    Q_INVOKABLE void p_newOutVolume(double v);
    Q_INVOKABLE void p_inputDied();
    Q_INVOKABLE void p_outputDied();
    Q_INVOKABLE void p_serverReturned();
    void initEncoder();
    void exitEncoder();
    void setRunning(std::atomic<bool> &flag, bool on, bool input);
    // On the engine or play-out thread: a meter's level of the last 160 ms.
    void meterLevel(bool input, double level);
    // On this object's thread: the meter's signal, once per new level.
    void announceLevel(bool input, double level);
    void invokeHere(const char *method, double v);

    std::atomic<double> m_inPower{0}, m_outPower{0};
    double m_inAnnounced = 0, m_outAnnounced = 0; // the levels the signals gave last
    std::atomic<double> m_inVolume{0}, m_outVolume{0};
    QString m_currentInDeviceName, m_currentOutDeviceName;
    EngineServices *m_engine;

    // Speech encoder record.
    SpeexBits m_bits;
    int m_frameSize = 0;
    int m_lastPacketSize = 0;
    void *m_encoder = nullptr;
    SpeexPreprocessState_ *m_preprocess = nullptr;
    std::atomic<int> m_quality{0};
    std::atomic<bool> m_qualityChanged{false};
    std::atomic<bool> m_sending{false};

    std::unique_ptr<LinuxAudioIn> m_audioIn;
    std::unique_ptr<LinuxAudioOut> m_audioOut;
    std::atomic<bool> m_inRunning{false}, m_outRunning{false};
    // On this object's thread: the sides whose streams died while running,
    // opened again when the sound server comes back.
    bool m_inLost = false, m_outLost = false;
    VoiceActivityState m_speaking;

    // Engine-thread state of the send path.
    int m_inPeak = 0, m_inFrames = 0;
    int m_rateBytes = 0, m_ratePackets = 0;
    uint32_t m_rateMs = 0, m_ratePrevious = 0;
    int16_t m_work[kFrameSamples] = {};
    uint8_t m_message[12 + kMaxPayload] = {};
    // Play-out thread state of the mix.
    int32_t m_sums[kFrameSamples] = {};
    int m_outPeak = 0, m_outFrames = 0;
};
