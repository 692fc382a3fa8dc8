#include "CAudioIO.h"

#include "AudioDec.h"
#include "EngineServices.h"
#include "MessageFormat.h"
#include "ParticipantTable.h"
#include "g722.h"
#include "PlatformAudio.h"
#include "SoundEngine.h"
#include "audiobackend.h"
#include "globals.h"
#include "mediaclock.h"

#include <QMetaMethod>
#include <QMetaObject>
#include <QThread>

#include <speex/speex.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

void (*videoFileAudioSend)(const int16_t *samples, int count, bool firstOfFile) = nullptr;

namespace {

// Sequence of sent speex packets in milliseconds; +40 a packet, never reset.
uint16_t audioSendSequence = 0;

inline int16_t saturate(int32_t v) { return int16_t(std::clamp(v, -32768, 32767)); }

// The meter: log10(peak / 32768 x 9 + 1), 0 for silence and 1 at full scale.
double levelOf(int peak) { return std::log10(double(peak) / 32768.0 * 9.0 + 1.0); }

// The played file's sound goes out as G.722: one encoder state and one
// sequence per opened file, both touched only by the play-out thread while
// it runs the player.
G722State fileEncoder;
uint16_t fileSequence = 0;

// What the player handed over in this mix: two messages of 320 samples
// (160 bytes, 20 ms), sequence +20 each. They leave after the player's lock
// is released: a send takes the network mutex, under which the network
// thread may wait for the mix's locks when a member leaves.
struct FileAudioMessages {
    uint8_t bytes[2][kHeaderSize + AudioDec::kG722Payload];
    int lengths[2] = {};
    int count = 0;
};
thread_local FileAudioMessages *fileAudioOut = nullptr;

// The player's send hook, on the play-out thread inside process().
void sendFileAudio(const int16_t *samples, int count, bool firstOfFile)
{
    if (firstOfFile) {
        g722EncoderReset(&fileEncoder);
        fileSequence = 0;
    }
    for (int at = 0; at + 2 * AudioDec::kG722Payload <= count; at += 2 * AudioDec::kG722Payload) {
        FileAudioMessages *out = fileAudioOut;
        uint8_t scratch[kHeaderSize + AudioDec::kG722Payload];
        uint8_t *m = out && out->count < 2 ? out->bytes[out->count] : scratch;
        const int n = g722Encode(samples + at, m + kHeaderSize, 2 * AudioDec::kG722Payload, &fileEncoder);
        if (m != scratch) {
            // The sender's id goes in when the message leaves.
            MessageHeader(MsgAudioG722, 0, uint32_t(n) + (uint32_t(fileSequence) << 16)).write(m);
            out->lengths[out->count++] = n + kHeaderSize;
        }
        fileSequence = uint16_t(fileSequence + 20);
    }
}

} // namespace

// The media-file player goes first in the mix: it adds its sound into the
// sums, hands its G.722 messages over and feeds its picture decoder. The
// controller swaps and deletes the player under its mutex.
bool playVideoFileIntoMix(int32_t *sums, EngineServices *engine)
{
    if (!engine)
        return false;
    FileAudioMessages messages;
    bool moved = false;
    fileAudioOut = &messages;
    const int state = engine->mixVideoFile(sums, &moved);
    fileAudioOut = nullptr;
    if (state < 0)
        return false;
    const bool playing = state > 0;
    for (int i = 0; i < messages.count; ++i) {
        uint8_t *m = messages.bytes[i];
        MessageHeader header = MessageHeader::read(m);
        header.word1 = engine->ownId();
        header.write(m);
        engine->sendToAll(m, size_t(messages.lengths[i]), CHANNEL_AUDIO, false, false);
    }
    if (moved)
        engine->updateVideoplayTime();
    else if (!playing)
        engine->event_videofile_ended();
    return playing;
}

CAudioIO::CAudioIO(QObject *parent, EngineServices *engine) : QObject(parent), m_engine(engine)
{
    initEncoder();
    videoFileAudioSend = &sendFileAudio;
    m_audioIn = std::make_unique<LinuxAudioIn>(this, engine);
    m_audioOut = std::make_unique<LinuxAudioOut>(this, engine);
    audioBackend().setServerReturnListener(
        [this] { QMetaObject::invokeMethod(this, "p_serverReturned", Qt::QueuedConnection); });
}

CAudioIO::~CAudioIO()
{
    audioBackend().setServerReturnListener(nullptr);
    stopAudioOut();
    stopAudioIn();
    m_audioOut.reset();
    m_audioIn.reset();
    exitEncoder();
}

// ---- encoder ----

void CAudioIO::initEncoder()
{
    m_encoder = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    int rate = 16000, on = 1;
    speex_encoder_ctl(m_encoder, SPEEX_SET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(m_encoder, SPEEX_SET_VAD, &on);
    speex_encoder_ctl(m_encoder, SPEEX_SET_DTX, &on);
    speex_encoder_ctl(m_encoder, SPEEX_GET_FRAME_SIZE, &m_frameSize);
    m_preprocess = speex_preprocess_state_init(kFrameSamples, 16000);
    int noise = -30, echo = -40, echoActive = -40;
    speex_preprocess_ctl(m_preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(m_preprocess, SPEEX_PREPROCESS_SET_VAD, &on);
    speex_preprocess_ctl(m_preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
    speex_preprocess_ctl(m_preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echo);
    speex_preprocess_ctl(m_preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &echoActive);
    m_frameSize *= 2; // one engine frame: two speex frames
    speex_bits_init(&m_bits);
}

void CAudioIO::exitEncoder()
{
    speex_bits_destroy(&m_bits);
    speex_encoder_destroy(m_encoder);
    speex_preprocess_state_destroy(m_preprocess);
}

void CAudioIO::setQuality(int q)
{
    // Applied by the engine thread between two frames.
    m_quality = q;
    m_qualityChanged = true;
}

void CAudioIO::setSending(bool on) { m_sending = on; }

void CAudioIO::setEchoState(SpeexEchoState_ *echo)
{
    speex_preprocess_ctl(m_preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
}

int CAudioIO::encodeFrame(const int16_t *frame, uint8_t *out, int capacity)
{
    if (m_qualityChanged.exchange(false)) {
        int q = m_quality.load();
        speex_encoder_ctl(m_encoder, SPEEX_SET_QUALITY, &q);
    }
    std::memcpy(m_work, frame, sizeof m_work); // the caller's frame stays unprocessed
    speex_preprocess_run(m_preprocess, m_work);
    speex_bits_reset(&m_bits);
    speex_encode_int(m_encoder, m_work, &m_bits);
    speex_encode_int(m_encoder, m_work + kFrameSamples / 2, &m_bits);
    m_lastPacketSize = speex_bits_write(&m_bits, reinterpret_cast<char *>(out), capacity);
    return m_lastPacketSize;
}

int CAudioIO::peakLevel(const int16_t *samples)
{
    int peak = 0; // negative excursions do not count
    for (int i = 0; i < kFrameSamples; ++i)
        peak = std::max(peak, int(samples[i]));
    return peak;
}

void CAudioIO::captureCallback(const int16_t *frame, int count)
{
    if (count != kFrameSamples)
        return;
    const int n = encodeFrame(frame, m_message + kHeaderSize, kMaxPayload);
    const bool sending = m_sending.load();

    {
        // Alone in a conference the own voice is recorded whether or not it is sent.
        std::lock_guard<PriorityInheritingMutex> lock(audioMixMutex);
        if (m_engine && (!m_engine->hasParticipants() || sending))
            m_engine->recordAudio(frame, 640, 0);
    }

    m_inPeak = std::max(m_inPeak, peakLevel(frame));
    if (++m_inFrames == 4) {
        meterLevel(true, levelOf(m_inPeak));
        m_inPeak = 0;
        m_inFrames = 0;
    }

    if (sending) {
        if (voiceActivityStep(m_speaking, timeGetTime(), 0, calcPower(frame, 320), n) && m_engine)
            m_engine->event_voice_activity(0, m_speaking.speaking != 0);
        if (m_engine) {
            MessageHeader(MsgAudioSpeex, m_engine->ownId(), uint32_t(n) + (uint32_t(audioSendSequence) << 16))
                .write(m_message);
            m_engine->sendToAll(m_message, size_t(n) + kHeaderSize, CHANNEL_AUDIO, false, false);
        }
        countSentAudio(n);
        audioSendSequence = uint16_t(audioSendSequence + 40);
    } else if (m_speaking.speaking) {
        m_speaking.speaking = 0;
        if (m_engine)
            m_engine->event_voice_activity(0, false);
    }
}

void CAudioIO::countSentAudio(int bytes)
{
    m_rateBytes += bytes;
    ++m_ratePackets;
    const uint32_t now = timeGetTime();
    if (m_ratePrevious != 0) {
        m_rateMs += now - m_ratePrevious;
        if (m_ratePackets >= 60) {
            if (m_rateMs > 0 && m_engine) {
                char text[32];
                std::snprintf(text, sizeof text, "%3.1fkbit/s", double(float(m_rateBytes) * 8.0f / float(m_rateMs)));
                m_engine->setAudioInfo(QString::fromLatin1(text));
            }
            m_rateBytes = 0;
            m_ratePackets = 0;
            m_rateMs = 0;
        }
    }
    m_ratePrevious = now;
}

// ---- play-out ----

bool CAudioIO::playbackCallback(int16_t *out)
{
    std::fill(std::begin(m_sums), std::end(m_sums), 0);
    playVideoFileIntoMix(m_sums, m_engine);
    {
        // The engine clears member receivers and the recorder under this
        // lock before deleting them.
        std::lock_guard<PriorityInheritingMutex> lock(audioMixMutex);
        if (m_engine)
            for (int s = 1; s < kParticipantSlots; ++s)
                if (AudioDec *dec = m_engine->audioDec(s)) {
                    const int16_t *f = dec->getFrame();
                    for (int i = 0; i < kFrameSamples; ++i)
                        m_sums[i] += f[i];
                }
    }
    for (int i = 0; i < kFrameSamples; ++i)
        out[i] = saturate(m_sums[i]);
    m_outPeak = std::max(m_outPeak, peakLevel(out));
    if (++m_outFrames == 4) {
        meterLevel(false, levelOf(m_outPeak));
        m_outPeak = 0;
        m_outFrames = 0;
    }
    return true;
}

// ---- running state ----

void CAudioIO::setRunning(std::atomic<bool> &flag, bool on, bool input)
{
    if (flag.exchange(on) == on)
        return;
    if (input)
        emit isInRunningChanged(on);
    else
        emit isOutRunningChanged(on);
}

bool CAudioIO::startAudioIn()
{
    m_inLost = false;
    if (m_inRunning.load())
        return true;
    if (m_audioIn->start())
        setRunning(m_inRunning, true, true);
    return m_inRunning.load();
}

bool CAudioIO::stopAudioIn()
{
    m_inLost = false;
    if (!m_inRunning.load())
        return true;
    if (m_audioIn->stop())
        setRunning(m_inRunning, false, true);
    return !m_inRunning.load();
}

bool CAudioIO::startAudioOut()
{
    m_outLost = false;
    if (m_outRunning.load())
        return true;
    if (m_audioOut->start())
        setRunning(m_outRunning, true, false);
    return m_outRunning.load();
}

bool CAudioIO::stopAudioOut()
{
    m_outLost = false;
    if (!m_outRunning.load())
        return true;
    if (m_audioOut->stop())
        setRunning(m_outRunning, false, false);
    return !m_outRunning.load();
}

void CAudioIO::inputDied() { QMetaObject::invokeMethod(this, "p_inputDied", Qt::QueuedConnection); }
void CAudioIO::outputDied() { QMetaObject::invokeMethod(this, "p_outputDied", Qt::QueuedConnection); }

void CAudioIO::p_inputDied()
{
    m_inLost = m_inLost || m_inRunning.load();
    m_audioIn->stop();
    setRunning(m_inRunning, false, true);
}

void CAudioIO::p_outputDied()
{
    m_outLost = m_outLost || m_outRunning.load();
    m_audioOut->stop();
    setRunning(m_outRunning, false, false);
}

// The sound server is back: what its loss stopped runs again, on the
// devices chosen before, or on the first ones when those are gone; the call
// goes on as it was. The input first: the output needs its engine.
void CAudioIO::p_serverReturned()
{
    const bool in = m_inLost, out = m_outLost;
    if (!in && !out)
        return;
    std::fprintf(stdout, "CAudioIO: the sound server is back; reopening%s%s\n", in ? " capture" : "",
                 out ? " play-out" : "");
    if (in) {
        if (!m_audioIn->devices().contains(m_audioIn->currentDevice()))
            setCurrentInDevice(QString());
        if (!startAudioIn())
            std::fprintf(stdout, "CAudioIO: capture did not reopen\n");
    }
    if (out) {
        if (!m_audioOut->devices().contains(m_audioOut->currentDevice()))
            setCurrentOutDevice(QString());
        if (!startAudioOut())
            std::fprintf(stdout, "CAudioIO: play-out did not reopen\n");
    }
    std::fflush(stdout);
}

// ---- devices ----

QStringList CAudioIO::inDevices() { return m_audioIn->devices(); }
QStringList CAudioIO::outDevices() { return m_audioOut->devices(); }
QString CAudioIO::currentInDevice() const { return m_audioIn->currentDevice(); }
QString CAudioIO::currentOutDevice() const { return m_audioOut->currentDevice(); }

bool CAudioIO::setCurrentInDevice(const QString &name)
{
    const bool wasRunning = m_inRunning.load();
    const bool ok = m_audioIn->setDevice(name);
    // A switch whose restart failed leaves the input stopped.
    if (wasRunning && !m_audioIn->hasEngine())
        setRunning(m_inRunning, false, true);
    if (!ok)
        return false;
    m_currentInDeviceName = m_audioIn->currentDevice();
    emit currInDeviceChanged(m_currentInDeviceName);
    return true;
}

bool CAudioIO::setCurrentOutDevice(const QString &name)
{
    const bool wasRunning = m_outRunning.load();
    if (!m_audioOut->setDevice(name))
        return false;
    if (m_audioOut->restartNeeded()) {
        // The engine reopens on the new pair, started whether or not it ran.
        stopAudioIn();
        startAudioIn();
        newOutVolume(m_audioOut->volume());
        if (!m_audioOut->start())
            setRunning(m_outRunning, false, false);
    } else if (wasRunning && !m_audioOut->running()) {
        setRunning(m_outRunning, false, false);
    }
    m_currentOutDeviceName = m_audioOut->currentDevice();
    emit currOutDeviceChanged(m_currentOutDeviceName);
    return true;
}

void CAudioIO::rescanInDevices() { emit inDevicesChanged(m_audioIn->devices()); }
void CAudioIO::rescanOutDevices() { emit outDevicesChanged(m_audioOut->devices()); }

// ---- volumes and levels ----

double CAudioIO::inVolume() { return m_audioIn->volume(); }
double CAudioIO::outVolume() { return m_audioOut->volume(); }

bool CAudioIO::setInVolume(double v)
{
    if (!m_audioIn->setVolume(v))
        return false;
    m_inVolume = v;
    emit inVolumeChanged(v);
    return true;
}

bool CAudioIO::setOutVolume(double v)
{
    if (!m_audioOut->setVolume(v))
        return false;
    m_outVolume = v;
    emit outVolumeChanged(v);
    return true;
}

void CAudioIO::setInPower(double v)
{
    m_inPower = v;
    announceLevel(true, v);
}

void CAudioIO::setOutPower(double v)
{
    m_outPower = v;
    announceLevel(false, v);
}

// The level is there at once for whoever reads the property. This object's
// thread is woken to announce it only while something listens (the
// settings' meters, while they are shown): in a call nobody watches, the
// user interface's thread would otherwise wake six times a second per meter.
void CAudioIO::meterLevel(bool input, double level)
{
    if ((input ? m_inPower : m_outPower).exchange(level) == level)
        return;
    static const QMetaMethod inChanged = QMetaMethod::fromSignal(&CAudioIO::inPowerChanged);
    static const QMetaMethod outChanged = QMetaMethod::fromSignal(&CAudioIO::outPowerChanged);
    if (isSignalConnected(input ? inChanged : outChanged))
        QMetaObject::invokeMethod(
            this, [this, input, level] { announceLevel(input, level); }, Qt::QueuedConnection);
}

void CAudioIO::announceLevel(bool input, double level)
{
    double &announced = input ? m_inAnnounced : m_outAnnounced;
    if (level == announced)
        return;
    announced = level;
    if (input)
        emit inPowerChanged(level);
    else
        emit outPowerChanged(level);
}

void CAudioIO::invokeHere(const char *method, double v)
{
    if (QThread::currentThread() == thread())
        QMetaObject::invokeMethod(this, method, Qt::DirectConnection, Q_ARG(double, v));
    else
        QMetaObject::invokeMethod(this, method, Qt::QueuedConnection, Q_ARG(double, v));
}

void CAudioIO::newInVolume(double v)
{
    if (v != m_inVolume.load())
        invokeHere("p_newInVolume", v);
}

void CAudioIO::newOutVolume(double v)
{
    if (v != m_outVolume.load())
        invokeHere("p_newOutVolume", v);
}

void CAudioIO::p_newInVolume(double v)
{
    m_inVolume = v;
    emit newInVolumeChanged(v);
}

void CAudioIO::p_newOutVolume(double v)
{
    m_outVolume = v;
    emit newOutVolumeChanged(v);
}
