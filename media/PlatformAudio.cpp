#include "PlatformAudio.h"

#include "AudioFrameSink.h"
#include "EngineServices.h"
#include "SoundEngine.h"
#include "audiobackend.h"
#include "mediaclock.h"
#include "threadpriority.h"


#include <cstdio>
#include <utility>

QString playbackDeviceName;

namespace {

QStringList toList(const std::vector<std::string> &v)
{
    QStringList l;
    for (const std::string &s : v)
        l << QString::fromStdString(s);
    return l;
}

// Exact, first match; the empty name picks the first device. False for an
// empty list or a name that is not there.
bool pickDevice(const QStringList &list, const QString &name, QString &picked)
{
    if (list.isEmpty())
        return false;
    if (name.isEmpty()) {
        picked = list.first();
        return true;
    }
    if (!list.contains(name))
        return false;
    picked = name;
    return true;
}

} // namespace

// ---- input ----

LinuxAudioIn::LinuxAudioIn(AudioFrameSink *audioIO, EngineServices *engine) : m_audioIO(audioIO), m_engine(engine) { }

LinuxAudioIn::~LinuxAudioIn()
{
    stop();
    if (m_listening)
        audioBackend().setVolumeListener(nullptr);
}

QStringList LinuxAudioIn::devices() { return toList(audioBackend().captureDevices()); }

bool LinuxAudioIn::hasEngine() const
{
    std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
    return soundEngine != nullptr;
}

bool LinuxAudioIn::setDevice(const QString &name)
{
    if (!name.isEmpty() && name == m_deviceName)
        return true;
    QString picked;
    // Refused before anything stops.
    if (!pickDevice(devices(), name, picked))
        return false;
    const bool wasRunning = hasEngine();
    if (wasRunning)
        stop();
    m_deviceName = picked;
    return wasRunning ? start() : true;
}

double LinuxAudioIn::volume()
{
    std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
    return soundEngine ? soundEngine->inVolume() : 0.0;
}

bool LinuxAudioIn::setVolume(double v)
{
    std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
    if (!soundEngine)
        return false;
    soundEngine->setInVolume(v);
    return true;
}

bool LinuxAudioIn::start()
{
    if (hasEngine())
        return true;
    if (m_deviceName.isEmpty())
        return false;
    auto *engine = new LinuxSoundEngine(m_audioIO, m_engine);
    if (engine->init(m_deviceName, playbackDeviceName) != 0 || engine->start() != 0) {
        std::fprintf(stdout, "LinuxAudioIn::start: \"%s\" did not start\n", m_deviceName.toUtf8().constData());
        delete engine;
        return false;
    }
    {
        std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
        soundEngine = engine;
    }
    // Volume changes made elsewhere on the devices in use reach the audio
    // object; the backend leaves out the ones we make.
    if (!m_listening) {
        m_listening = true;
        AudioFrameSink *io = m_audioIO;
        audioBackend().setVolumeListener([io, this](bool input, const std::string &device, double v) {
            const QString d = QString::fromStdString(device);
            if (input && d == m_deviceName)
                io->newInVolume(v);
            else if (!input && d == playbackDeviceName)
                io->newOutVolume(v);
        });
    }
    m_audioIO->newInVolume(volume());
    engine->setAec(true);
    engine->setNoiseSuppression(true);
    return true;
}

bool LinuxAudioIn::stop()
{
    ISoundEngine *engine;
    {
        std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
        engine = soundEngine;
        soundEngine = nullptr;
    }
    if (engine) {
        engine->stop();
        delete engine;
    }
    return true;
}

// ---- output ----

LinuxAudioOut::LinuxAudioOut(AudioFrameSink *audioIO, EngineServices *engine) : m_audioIO(audioIO), m_engine(engine) { }

LinuxAudioOut::~LinuxAudioOut() { stop(); }

QStringList LinuxAudioOut::devices() { return toList(audioBackend().playbackDevices()); }

bool LinuxAudioOut::setDevice(const QString &name)
{
    m_restartNeeded = false;
    if (!name.isEmpty() && name == playbackDeviceName)
        return true;
    QString picked;
    if (!pickDevice(devices(), name, picked))
        return false;
    const bool wasRunning = m_running.load();
    if (wasRunning)
        stop();
    playbackDeviceName = picked;
    m_restartNeeded = wasRunning;
    return true;
}

double LinuxAudioOut::volume()
{
    std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
    return soundEngine ? soundEngine->outVolume() : 0.0;
}

bool LinuxAudioOut::setVolume(double v)
{
    std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
    if (!soundEngine)
        return false;
    soundEngine->setOutVolume(v);
    return true;
}

bool LinuxAudioOut::start()
{
    if (m_running.load())
        return true;
    {
        // The output needs a started input.
        std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
        if (!soundEngine)
            return false;
    }
    m_stream = audioBackend().openPlayback(playbackDeviceName.toStdString());
    if (!m_stream) {
        if (EngineServices *e = m_engine)
            e->event_notification(
                ("failed to init sound out: \"" + playbackDeviceName + "\" did not open").toUtf8().constData(),
                "Korvalin 3");
        return false;
    }
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

bool LinuxAudioOut::stop()
{
    m_running = false;
    if (m_stream)
        m_stream->close(); // a write waiting for room returns at once
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<PriorityInheritingMutex> lock(m_mutex);
    m_stream.reset();
    return true;
}

void LinuxAudioOut::run()
{
    // The server holds 60 ms: a mix that waits longer than 20 ms behind
    // other work leaves the loudspeaker silent and every later sound late.
    nameCurrentThread("sound play-out");
    raiseCurrentThreadPriority(ThreadPriority::Highest);
    StreamClock clock;
    int64_t written = 0;
    // When the server last counted: heard position less stream index.
    bool counted = false;
    uint32_t countedOffset = 0;
    // The loudspeaker ran dry and no count has placed the sound since.
    uint32_t underruns = 0;
    bool dry = false;
    while (m_running.load()) {
        // The server's room paces the mix at 40 ms. Waiting for it before
        // mixing, not in the write after it, keeps the members' frames in
        // their jitter buffers until the last moment: a mix made before the
        // wait would reach the loudspeaker up to a chunk later.
        bool ok = m_stream->waitRoom(640);
        if (ok) {
            std::lock_guard<PriorityInheritingMutex> lock(m_mutex);
            m_audioIO->playbackCallback(m_frame);
            ok = m_stream->write(m_frame, 640);
        }
        if (!ok) {
            if (m_running.exchange(false))
                m_audioIO->outputDied();
            break;
        }
        // What was written is the far end of the echo canceller, placed by
        // when the device takes it: the server's own count of what the
        // stream still holds, else the bound its buffer sets (when a write
        // returns, the server holds at most that buffer, so everything
        // before has gone). A count the writer could not tie to a moment
        // (it was held up meanwhile) leaves the stream where the last count
        // put it: the mixes follow each other without a gap, and a guess
        // from a late clock reading would move the reference behind its
        // echo. After the loudspeaker ran dry, the first count that follows
        // says how much later the sound goes on.
        written += 640;
        const uint32_t now = timeGetTime();
        const uint32_t ranDry = m_stream->underruns();
        dry |= ranDry != underruns;
        underruns = ranDry;
        uint32_t countedAt = now * 16u;
        const int queued = m_stream->queuedSamples(countedAt);
        clock.note(now, written - AudioBackend::kPlaybackBuffer);
        bool afterSilence = false;
        if (queued >= 0) {
            countedOffset = countedAt + uint32_t(queued) - uint32_t(written);
            counted = true;
            afterSilence = std::exchange(dry, false);
        }
        const uint32_t heardAt = counted ? countedOffset + uint32_t(written) - 640u : clock.positionOf(written - 640);
        std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
        if (soundEngine)
            soundEngine->playedFrame(m_frame, heardAt, afterSilence);
    }
}
