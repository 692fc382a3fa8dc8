// The sound engine and the audio object on a private PulseAudio server:
// what a pipe source is fed arrives bit-exact in the frames, a sink's
// monitor carries exactly the mixes the play-out wrote, volume changes
// made with pactl are reported once and our own not at all (not even where
// a change notice crossed our setting), a play-out that wrote nothing for a
// while is told the loudspeaker ran dry, and a sink
// unloaded while playing or a source unloaded while its reader waits stops
// the output or the input without a hang.
#include "AudioFrameSink.h"
#include "CAudioIO.h"
#include "PlatformAudio.h"
#include "SoundEngine.h"
#include "audiobackend.h"
#include "frame_recorder.h"
#include "media_engine.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

PulseServer *server = nullptr;

template<class F> bool waitFor(F cond, int timeoutMs = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<int16_t> prbs(int n)
{
    std::vector<int16_t> v(n);
    uint32_t x = 0xACE1u;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = int16_t(x >> 12);
    }
    return v;
}

// Plays a running pseudo-random sequence as its mix and keeps what it
// produced: the monitor of the sink must carry exactly that.
class MixProducer : public FrameRecorder {
public:
    bool playbackCallback(int16_t *out) override
    {
        for (int i = 0; i < 640; ++i) {
            x = x * 1103515245u + 12345u;
            out[i] = int16_t(x >> 12);
        }
        produced.append(out, 640);
        return true;
    }
    std::vector<int16_t> mixes() const { return produced.copy(); }
    void outputDied() override { outDied = true; }
    uint32_t x = 0x1234u;
    SampleLog produced;
    std::atomic<bool> outDied{false};
};

// Where `what` first occurs in [from, end), or end.
template<class It> It findRun(It from, It end, const int16_t *what, size_t n)
{
    return std::search(from, end, what, what + n);
}

#define NEED_SERVER() \
    if (!server)      \
    GTEST_SKIP() << "no private PulseAudio server"

} // namespace

TEST(PulseDevices, WhatAPipeSourceIsFedArrivesBitExact)
{
    NEED_SERVER();
    ASSERT_GE(server->loadPipeSource("mic_prbs", "MicPrbs"), 0);
    auto feed = server->feeder("mic_prbs");
    ASSERT_TRUE(feed->ok());
    FrameRecorder rec;
    LinuxAudioIn in(&rec, nullptr);
    ASSERT_TRUE(in.setDevice("MicPrbs"));
    ASSERT_TRUE(in.start());
    {
        std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
        ASSERT_NE(nullptr, soundEngine);
        soundEngine->setAec(false); // the frames are then the samples as captured
    }
    ASSERT_TRUE(waitFor([&] { return rec.samples.size() >= 640 * 5; }));
    const std::vector<int16_t> sent = prbs(16000 * 3);
    feed->feed(sent);
    ASSERT_TRUE(waitFor([&] {
        const auto got = rec.copy();
        return std::search(got.begin(), got.end(), sent.end() - 64, sent.end()) != got.end();
    }));
    in.stop();
    const auto got = rec.copy();
    auto at = std::search(got.begin(), got.end(), sent.begin(), sent.begin() + 64);
    ASSERT_NE(got.end(), at);
    ASSERT_GE(got.end() - at, long(sent.size()));
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), at));
    EXPECT_FALSE(rec.died.load());
}

TEST(PulseDevices, TheMonitorCarriesWhatTheMixProduced)
{
    NEED_SERVER();
    ASSERT_GE(server->loadPipeSource("mic_mon", "MicMon"), 0);
    auto feed = server->feeder("mic_mon");
    ASSERT_GE(server->loadNullSink("spk_mon", "SpeakerMon"), 0);
    auto monitor = server->record("spk_mon.monitor");
    ASSERT_TRUE(monitor->waitStarted());
    MixProducer mix;
    LinuxAudioIn in(&mix, nullptr);
    LinuxAudioOut out(&mix, nullptr);
    ASSERT_TRUE(in.setDevice("MicMon"));
    ASSERT_TRUE(out.setDevice("SpeakerMon"));
    ASSERT_TRUE(in.start());
    ASSERT_TRUE(out.start());
    // 3 s of mixes, paced by the server.
    ASSERT_TRUE(waitFor([&] { return mix.produced.size() >= 640 * 75; }));
    // The mixes made so far, once the end of the last of them is in the
    // monitor (on a busy machine it plays out well after it was made).
    const std::vector<int16_t> produced = mix.mixes();
    const size_t mixes = produced.size() / 640;
    const bool reached = waitFor([&] {
        const std::vector<int16_t> now = monitor->heard();
        return mix.outDied.load() ||
               findRun(now.begin(), now.end(), &produced[produced.size() - 320], 320) != now.end();
    });
    const size_t madeSince = mix.produced.size() / 640 - mixes;
    out.stop();
    in.stop();
    const std::vector<int16_t> heard = monitor->stop();
    ASSERT_FALSE(mix.outDied.load()) << "the play-out stream ended";
    ASSERT_TRUE(reached) << "the end of the last mix made did not reach the monitor: " << heard.size()
                         << " samples heard, " << madeSince << " mixes made while waiting, its first half "
                         << (findRun(heard.begin(), heard.end(), &produced[produced.size() - 640], 320) != heard.end()
                                 ? "was"
                                 : "was not")
                         << " heard";

    // A stream's first 20 ms may be faded in: from the second mix on, every
    // mix is in the monitor bit-exact and in order; between two mixes only
    // silence (the server plays it where a writer came late).
    // Where the server found the stream empty, it also lets the silence it
    // played run on into the late mix: the start of that mix is then lost
    // (a few milliseconds). A rare thing with a writer in real time, so a
    // few such places are let through: silence, then the rest of the mix,
    // at least its second half. A mix lost, altered or out of order is not.
    ASSERT_GE(mixes, 75u);
    const auto silent = [](std::vector<int16_t>::const_iterator from, std::vector<int16_t>::const_iterator to) {
        return std::all_of(from, to, [](int16_t v) { return v == 0; });
    };
    int cutMixes = 0;
    auto cursor = heard.cbegin();
    for (size_t k = 1; k < mixes; ++k) {
        const int16_t *first = &produced[640 * k];
        auto at = findRun(cursor, heard.cend(), first, 640);
        if (at != heard.cend() && (k == 1 || silent(cursor, at))) {
            cursor = at + 640;
            continue;
        }
        const auto tail = findRun(cursor, heard.cend(), first + 320, 320);
        ASSERT_NE(heard.cend(), tail) << "mix " << k << " of " << mixes << " is not in the monitor";
        auto start = tail;
        int kept = 320; // how much of the mix is there, ending where it ends
        while (kept < 640 && start > cursor && *(start - 1) == first[640 - kept - 1]) {
            --start;
            ++kept;
        }
        ASSERT_TRUE(kept < 640 && silent(cursor, start)) << "before mix " << k << " of " << mixes;
        ++cutMixes;
        cursor = tail + 320;
    }
    EXPECT_LE(cutMixes, 3) << cutMixes << " mixes came after an underrun with their start lost";
}

// Half a second for late notices, then the volumes reported so far.
static std::string settledVolumes(const QSignalSpy &notices)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QStringList heard;
    for (const QList<QVariant> &n : notices)
        heard << QString::number(n.first().toDouble(), 'f', 6);
    return heard.join(", ").toStdString();
}

TEST(PulseDevices, VolumeNoticesAndAnUnloadedSink)
{
    NEED_SERVER();
    ASSERT_GE(server->loadPipeSource("mic_b", "MicB"), 0);
    auto feed = server->feeder("mic_b");
    const int sinkModule = server->loadNullSink("spk_b", "SpeakerB");
    ASSERT_GE(sinkModule, 0);
    MediaEngine engine;
    CAudioIO &io = *engine.audioIO();
    ASSERT_TRUE(io.setCurrentInDevice("MicB"));
    ASSERT_TRUE(io.setCurrentOutDevice("SpeakerB"));
    ASSERT_TRUE(io.startAudioIn());
    ASSERT_TRUE(io.startAudioOut());
    QSignalSpy notices(&io, &CAudioIO::newOutVolumeChanged), outRun(&io, &CAudioIO::isOutRunningChanged);

    ASSERT_TRUE(io.setOutVolume(0.5));
    EXPECT_NEAR(0.5, io.outVolume(), 0.01);
    ASSERT_FALSE(server->pactl({"set-sink-volume", "spk_b", "30%"}).isNull());
    ASSERT_TRUE(waitFor([&] { return notices.count() >= 1; }));
    // Settle: the server's other change notices must not add reports.
    const std::string heard = settledVolumes(notices);
    ASSERT_EQ(1, notices.count()) << heard;
    EXPECT_NEAR(0.3, notices.first().first().toDouble(), 0.01);

    ASSERT_FALSE(server->pactl({"unload-module", QString::number(sinkModule)}).isNull());
    ASSERT_TRUE(waitFor([&] { return !io.isOutRunning(); }));
    EXPECT_EQ(QList<QVariant>({false}), outRun.last());
    EXPECT_TRUE(io.stopAudioIn());
}

// Our own volume settings while something else keeps changing the same
// sink (its mute here, which moves no volume): the server's change notices
// that crossed a setting of ours, answered with the volume from before it,
// are no change made elsewhere, and nothing is reported.
TEST(PulseDevices, OwnSettingsCrossingOtherChangesAreNotReported)
{
    NEED_SERVER();
    ASSERT_GE(server->loadPipeSource("mic_c", "MicC"), 0);
    auto feed = server->feeder("mic_c");
    ASSERT_GE(server->loadNullSink("spk_c", "SpeakerC"), 0);
    MediaEngine engine;
    CAudioIO &io = *engine.audioIO();
    ASSERT_TRUE(io.setCurrentInDevice("MicC"));
    ASSERT_TRUE(io.setCurrentOutDevice("SpeakerC"));
    ASSERT_TRUE(io.startAudioIn());
    ASSERT_TRUE(io.startAudioOut());
    QSignalSpy notices(&io, &CAudioIO::newOutVolumeChanged);
    for (int i = 0; i < 40; ++i) {
        // The other change starts on its own connection, and our setting
        // follows while its notice may be on the way.
        QProcess other;
        other.setProcessEnvironment(server->environment());
        other.start("pactl", {"set-sink-mute", "spk_c", i % 2 ? "0" : "1"});
        ASSERT_TRUE(other.waitForStarted(5000));
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 8)));
        ASSERT_TRUE(io.setOutVolume(0.2 + 0.01 * i));
        ASSERT_TRUE(other.waitForFinished(10000));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const std::string heard = settledVolumes(notices);
    EXPECT_EQ(0, notices.count()) << heard;
    EXPECT_NEAR(0.59, io.outVolume(), 0.01);
    EXPECT_TRUE(io.stopAudioIn());
}

// The microphone taken away while its reader waits in the server's
// connection for a fragment that will not come: the input ends and says
// so, and stopping it does not hang.
TEST(PulseDevices, AnUnloadedSourceEndsTheInput)
{
    NEED_SERVER();
    const int sourceModule = server->loadPipeSource("mic_gone", "MicGone");
    ASSERT_GE(sourceModule, 0);
    ASSERT_GE(server->loadNullSink("spk_gone", "SpeakerGone"), 0);
    MediaEngine engine;
    CAudioIO &io = *engine.audioIO();
    ASSERT_TRUE(io.setCurrentInDevice("MicGone"));
    ASSERT_TRUE(io.setCurrentOutDevice("SpeakerGone"));
    {
        // Fed for a while, then silent: the pull thread is left blocked.
        auto feed = server->feeder("mic_gone");
        ASSERT_TRUE(io.startAudioIn());
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(io.isInRunning());
    QSignalSpy inRun(&io, &CAudioIO::isInRunningChanged);
    ASSERT_FALSE(server->pactl({"unload-module", QString::number(sourceModule)}).isNull());
    ASSERT_TRUE(waitFor([&] { return !io.isInRunning(); }));
    EXPECT_EQ(QList<QVariant>({false}), inRun.last());
    EXPECT_TRUE(io.stopAudioIn());
}

// Keeps every frame and when it was delivered (steady clock, µs), written
// on the engine thread without a lock.
class TimedFrameRecorder : public FrameRecorder {
public:
    TimedFrameRecorder() : m_at(16000) { }
    void captureCallback(const int16_t *frame, int count) override
    {
        const size_t n = m_count.load(std::memory_order_relaxed);
        if (n < m_at.size())
            m_at[n] = micros();
        FrameRecorder::captureCallback(frame, count);
        m_count.store(n + 1, std::memory_order_release);
    }
    std::vector<int64_t> times() const
    {
        const size_t n = std::min(m_count.load(std::memory_order_acquire), m_at.size());
        return std::vector<int64_t>(m_at.begin(), m_at.begin() + long(n));
    }
    static int64_t micros()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    std::vector<int64_t> m_at;
    std::atomic<size_t> m_count{0};
};

// Sound taken before the engine ran (a second that waited in the pipe while
// nobody recorded, then what the stream recorded between its opening and
// the engine's start) does not leave as a clump: by any frame's delivery
// no more frames left than the blocks fed since the start hold, plus the
// newest frame taken before it and the part of a frame that came with it
// (one fed block per 40 ms, the first of them possibly right after the
// start). What does leave is the source's sound as it was fed, without a
// gap.
TEST(PulseDevices, SoundTakenBeforeTheStartDoesNotLeaveAsAClump)
{
    NEED_SERVER();
    ASSERT_GE(server->loadPipeSource("mic_early", "MicEarly"), 0);
    auto feed = server->feeder("mic_early");
    ASSERT_TRUE(feed->ok());
    const std::vector<int16_t> sent = prbs(16000 * 30);
    feed->feed(sent);
    ASSERT_TRUE(waitFor([&] { return feed->written() >= 16000; }));
    TimedFrameRecorder rec;
    LinuxSoundEngine engine(&rec, nullptr);
    ASSERT_EQ(0, engine.init("MicEarly", ""));
    engine.setAec(false); // the frames are then the samples as captured
    QElapsedTimer opened;
    opened.start();
    ASSERT_TRUE(waitFor([&] { return opened.elapsed() >= 200; }));
    // The start falls 10 ms after a block went into the pipe, so that the
    // block before it is sure to be with the stream by then and the next
    // comes after it: the bound below counts every fed block after the
    // start as new sound.
    const size_t before = feed->written();
    ASSERT_TRUE(waitFor([&] { return feed->written() > before; }));
    QElapsedTimer fed;
    fed.start();
    ASSERT_TRUE(waitFor([&] { return fed.elapsed() >= 10; }));
    const int64_t startedAt = TimedFrameRecorder::micros();
    ASSERT_EQ(0, engine.start());
    ASSERT_TRUE(waitFor([&] { return rec.times().size() >= 25; }));
    engine.stop();
    const std::vector<int64_t> at = rec.times();
    const auto early = std::find_if(at.begin(), at.end(), [&](const int64_t &t) {
        return int64_t(&t - at.data()) + 1 > 2 + (t - startedAt) / 40000;
    });
    EXPECT_EQ(at.end(), early) << "frame " << (early - at.begin()) << " left "
                               << (early == at.end() ? 0 : (*early - startedAt) / 1000) << " ms after the start";
    // The first frame may start with the ring's lead sample: the source's
    // sound is looked for from its second sample on.
    const auto got = rec.copy();
    ASSERT_GE(got.size(), size_t(640 * 25));
    const auto from = findRun(sent.begin(), sent.end(), got.data() + 1, 64);
    ASSERT_NE(sent.end(), from);
    ASSERT_GE(sent.end() - from, long(got.size() - 1));
    EXPECT_TRUE(std::equal(got.begin() + 1, got.end(), from));
    EXPECT_FALSE(rec.died.load());
}

TEST(PulseDevices, APlayOutLeftWithoutSoundIsToldItRanDry)
{
    // The echo canceller puts the silence a dry loudspeaker played into its
    // reference only when the stream says it ran dry.
    NEED_SERVER();
    ASSERT_GE(server->loadNullSink("spk_dry", "SpeakerDry"), 0);
    std::unique_ptr<AudioPlaybackStream> stream = audioBackend().openPlayback("SpeakerDry");
    ASSERT_TRUE(stream);
    const std::vector<int16_t> chunk(640, 1000);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(stream->write(chunk.data(), 640));
    const uint32_t before = stream->underruns();
    // Nothing written for five times what the server holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QElapsedTimer t;
    t.start();
    while (stream->underruns() == before && t.elapsed() < 10000)
        ASSERT_TRUE(stream->write(chunk.data(), 640));
    EXPECT_NE(before, stream->underruns());
    stream->close();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    PulseServer pulse;
    if (pulse.start()) {
        // Our own client goes to this server only, before anything connects.
        setenv("PULSE_SERVER", pulse.environment().value("PULSE_SERVER").toLocal8Bit().constData(), 1);
        setenv("HOME", pulse.dir().toLocal8Bit().constData(), 1);
        server = &pulse;
    } else {
        std::printf("skipping: %s\n", pulse.error().toUtf8().constData());
    }
    const int rc = RUN_ALL_TESTS();
    server = nullptr;
    return rc;
}
