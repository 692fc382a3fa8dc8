// The audio object and the sound engine on the fake sound server: devices,
// running state, volumes, the capture path's packets (decoded by libavcodec's
// own speex decoder), the own voice activity and rate text, and the echo
// canceller against an echo path.
#include "AudioDec.h"
#include "AudioFrameSink.h"
#include "CAudioIO.h"
#include "FrameSemaphores.h"
#include "SoundEngine.h"
#include "audiobackend_fake.h"
#include "frame_recorder.h"
#include "lavc_audio.h"
#include "media_engine.h"
#include "mediaclock.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <speex/speex.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace testsig;

namespace {

FakeBackend &fake() { return static_cast<FakeBackend &>(audioBackend()); }

// Turns the event loop until cond holds or timeoutMs passed.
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

// The meter's level back to the peak it came from.
double peakOfLevel(double level) { return (std::pow(10.0, level) - 1.0) / 9.0 * 32768.0; }

class EngineWithMember : public MediaEngine {
public:
    void addReceiver(int slot) { createReceivers(slot); }
};

// The media clock (and with it the fake microphone) moves only when the
// test advances it.
struct FakeClock {
    FakeClock() { mediaClockUseFake(true, 1000); }
    ~FakeClock() { mediaClockUseFake(false); }
};

class FakeAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake().setDevices({"Mic A", "Mic B", "Mic A"}, {"Speaker A", "Speaker B"});
        fake().setCaptureSource({});
        fake().setEchoPath(0, 0);
    }
};

} // namespace

TEST_F(FakeAudio, DevicesAreChosenByExactNameAndTheOutputNeedsTheInput)
{
    EngineWithMember engine;
    CAudioIO &io = *engine.audioIO();
    QSignalSpy inRun(&io, &CAudioIO::isInRunningChanged), outRun(&io, &CAudioIO::isOutRunningChanged);
    EXPECT_EQ(QStringList({"Mic A", "Mic B", "Mic A"}), io.inDevices());

    // Without an input the output cannot start, and volumes read 0 and refuse.
    EXPECT_FALSE(io.startAudioOut());
    EXPECT_FALSE(io.setOutVolume(0.5));
    EXPECT_EQ(0.0, io.outVolume());
    // No device chosen yet: the input does not start.
    EXPECT_FALSE(io.startAudioIn());

    struct {
        const char *name;
        bool ok;
        const char *current;
    } rows[] = {
        {"", true, "Mic A"}, // empty: the first listed
        {"mic b", false, "Mic A"}, // case matters
        {"Mic B", true, "Mic B"},
        {"Mic", false, "Mic B"}, // whole names only
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.ok, io.setCurrentInDevice(r.name));
        EXPECT_EQ(QString(r.current), io.currentInDevice());
    }
    ASSERT_TRUE(io.setCurrentOutDevice(""));
    EXPECT_EQ(QString("Speaker A"), io.currentOutDevice());

    ASSERT_TRUE(io.startAudioIn());
    ASSERT_TRUE(io.startAudioOut());
    EXPECT_EQ(1, inRun.count());
    EXPECT_EQ(1, outRun.count());
    // An unknown name is refused before anything stops.
    EXPECT_FALSE(io.setCurrentInDevice("Mic C"));
    EXPECT_TRUE(io.isInRunning());
    // The same name again: nothing restarts.
    EXPECT_TRUE(io.setCurrentInDevice("Mic B"));
    EXPECT_EQ(1, inRun.count());
    // Switching the output restarts the input on the new pair.
    EXPECT_TRUE(io.setCurrentOutDevice("Speaker B"));
    EXPECT_TRUE(io.isInRunning());
    EXPECT_TRUE(io.isOutRunning());
    EXPECT_EQ(3, inRun.count()); // off, on

    // Own volume changes do not come back; changes made elsewhere do.
    QSignalSpy newOut(&io, &CAudioIO::newOutVolumeChanged);
    EXPECT_TRUE(io.setOutVolume(0.25));
    EXPECT_DOUBLE_EQ(0.25, io.outVolume());
    fake().externalVolumeChange(false, "Speaker B", 0.75);
    fake().externalVolumeChange(false, "Speaker A", 0.1); // not ours
    ASSERT_TRUE(waitFor([&] { return newOut.count() >= 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(1, newOut.count());
    EXPECT_DOUBLE_EQ(0.75, newOut.first().first().toDouble());

    // The loudspeaker goes away while playing: the output stops by itself.
    fake().removeDevice("Speaker B");
    ASSERT_TRUE(waitFor([&] { return !io.isOutRunning(); }));
    EXPECT_EQ(QList<QVariant>({false}), outRun.last());
    // Then the microphone.
    fake().removeDevice("Mic B");
    ASSERT_TRUE(waitFor([&] { return !io.isInRunning(); }));
    EXPECT_EQ(QList<QVariant>({false}), inRun.last());
    {
        std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
        EXPECT_EQ(nullptr, soundEngine);
    }
    // A device gone before opening fails the start.
    EXPECT_FALSE(io.startAudioIn());
}

TEST_F(FakeAudio, FramesTickTheClocksAndTheEngineEndClosesThem)
{
    EngineWithMember engine;
    CAudioIO &io = *engine.audioIO();
    ASSERT_TRUE(io.setCurrentInDevice("Mic A"));
    ASSERT_TRUE(io.startAudioIn());
    FrameSemaphore audio = audioFrameSemaphore(), record = recordFrameSemaphore();
    ASSERT_TRUE(audio && record);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(audio->wait(5000));
    EXPECT_TRUE(record->wait(5000));
    io.stopAudioIn();
    // The engine's end closes its clocks: a waiter sees a failure, not a tick.
    EXPECT_TRUE(audio->isClosed());
    while (audio->tryWait()) {
    }
    EXPECT_FALSE(audio->wait(10));
}

// The engine takes a frame only while more than a frame waits in its ring;
// a frame still leaves with its own last block, not one block later (a
// sound server that hands a whole frame over at once would otherwise hold
// every frame back by a fragment). The microphone moves with the fake clock.
TEST_F(FakeAudio, AFrameLeavesWithItsLastBlock)
{
    FakeClock clock;
    EngineWithMember engine;
    CAudioIO &io = *engine.audioIO();
    ASSERT_TRUE(io.setCurrentInDevice("Mic A"));
    ASSERT_TRUE(io.startAudioIn());
    FrameSemaphore frames = audioFrameSemaphore();
    ASSERT_TRUE(frames);
    for (int f = 0; f < 3; ++f) {
        mediaClockAdvance(30);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(frames->tryWait()) << "frame " << f << " left before its last block was read";
        mediaClockAdvance(10);
        EXPECT_TRUE(frames->wait(10000)) << "frame " << f << " did not leave with its last block";
    }
    io.stopAudioIn();
}

// A microphone opened 200 ms before the engine starts has those 200 ms
// ready at once when the engine first reads. They do not leave as a clump
// of stale frames: only the newest frame taken before the start leaves,
// once the stream has to wait for the microphone, and the frames after it
// follow the microphone without a gap. Sample i of the source is i + 1.
TEST_F(FakeAudio, SoundTakenBeforeTheStartDoesNotLeaveAsAClump)
{
    FakeClock clock;
    std::vector<int16_t> ramp(16000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = int16_t(i + 1);
    fake().setCaptureSource(ramp);
    FrameRecorder log;
    LinuxSoundEngine engine(&log, nullptr);
    ASSERT_EQ(0, engine.init("Mic A", ""));
    engine.setAec(false); // the frames are then the samples as captured
    mediaClockAdvance(200);
    ASSERT_EQ(0, engine.start());
    // The microphone goes on in 10 ms steps until a few frames left, each
    // step only while the pull thread waits for it: a step taken while it
    // reads what the stream held would make that read look like a wait.
    QElapsedTimer waited;
    waited.start();
    while (log.samples.size() < 4 * 640 && waited.elapsed() < 20000) {
        if (fake().captureWaits())
            mediaClockAdvance(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine.stop();
    const std::vector<int16_t> got = log.copy();
    ASSERT_GE(got.size(), size_t(4 * 640));
    // The newest frame taken before the start began at most 80 ms before it.
    const int first = got[1] - 2;
    EXPECT_GE(first, 200 * 16 - 2 * 640) << "the first frame left holds sound from " << (200 - first / 16)
                                         << " ms before the start";
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[1] + int(i) - 1, got[i]) << "a gap at sample " << i;
}

TEST_F(FakeAudio, SentPayloadsDecodeInLibavcodecAtTheInputLevel)
{
    // Bursts of 1 kHz at -12 dBFS, 500 ms on and off: a steady tone would be
    // learnt as noise by the preprocessor and taken down by 30 dB.
    EngineWithMember engine;
    CAudioIO &io = *engine.audioIO();
    io.setQuality(8);
    LavcSpeexDecoder lavc;
    ASSERT_TRUE(lavc.ok());
    const double amp = 32768.0 * std::pow(10.0, -12.0 / 20.0);
    const std::vector<int16_t> burst = tone(640 * 100, 1000.0, amp);
    std::vector<double> inLevel, outLevel;
    uint8_t payload[CAudioIO::kMaxPayload];
    for (int f = 0; f < 100; ++f) {
        const bool on = (f / 12) % 2 == 0 && f % 12 >= 4; // inside a burst, past its onset
        std::vector<int16_t> frame(640, 0);
        if ((f / 12) % 2 == 0)
            std::copy(burst.begin() + 640 * f, burst.begin() + 640 * (f + 1), frame.begin());
        const int n = io.encodeFrame(frame.data(), payload, sizeof payload);
        ASSERT_GT(n, 0);
        const std::vector<int16_t> out = lavc.decode(payload, n);
        ASSERT_EQ(640u, out.size()) << "frame " << f;
        if (on && f > 24) {
            inLevel.push_back(rms(frame.data(), 640));
            outLevel.push_back(rms(out.data(), 640));
        }
    }
    ASSERT_FALSE(inLevel.empty());
    double in = 0, out = 0;
    for (size_t i = 0; i < inLevel.size(); ++i) {
        in += inLevel[i];
        out += outLevel[i];
    }
    EXPECT_NEAR(0.0, 20 * std::log10(out / in), 1.0);
}

TEST_F(FakeAudio, OwnVoiceActivityRateTextAndMeter)
{
    mediaClockUseFake(true, 5000);
    EngineWithMember engine;
    CAudioIO &io = *engine.audioIO();
    io.setQuality(8);
    const std::vector<int16_t> loud = tone(640 * 80, 440, 12000);
    io.setSending(true);
    for (int f = 0; f < 61; ++f) {
        io.captureCallback(loud.data() + 640 * (f % 80), 640);
        mediaClockAdvance(40);
    }
    ASSERT_FALSE(engine.voice().empty());
    EXPECT_EQ(std::make_pair(0, true), engine.voice().front());
    // 60 packets after the first one's time stamp: one text "%3.1fkbit/s".
    ASSERT_EQ(1u, engine.audioInfo().size());
    EXPECT_TRUE(engine.audioInfo()[0].endsWith("kbit/s"));
    EXPECT_GT(engine.audioInfo()[0].leftRef(engine.audioInfo()[0].size() - 6).toDouble(), 5.0);
    // Sending off while speaking: one report of the end, at once.
    io.setSending(false);
    io.captureCallback(loud.data(), 640);
    EXPECT_EQ(std::make_pair(0, false), engine.voice().back());
    const size_t reports = engine.voice().size();
    io.captureCallback(loud.data(), 640);
    EXPECT_EQ(reports, engine.voice().size());
    // A frame of negative samples only meters 0.
    const std::vector<int16_t> negative(640, -20000);
    EXPECT_EQ(0, CAudioIO::peakLevel(negative.data()));
    QCoreApplication::processEvents();
    EXPECT_GT(io.inPower(), 0.5);
    mediaClockUseFake(false);
}

TEST_F(FakeAudio, PlayoutMixSaturatesAndIsSilentWithoutMembers)
{
    EngineWithMember engine;
    CAudioIO &io = *engine.audioIO();
    int16_t out[640];
    io.playbackCallback(out);
    EXPECT_EQ(std::vector<int16_t>(640, 0), std::vector<int16_t>(out, out + 640));
    // Two members with the same loud square: the sum clips, never wraps.
    engine.addReceiver(1);
    engine.addReceiver(2);
    void *enc = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    SpeexBits bits;
    speex_bits_init(&bits);
    const std::vector<int16_t> sq = square(640 * 10, 40);
    // A third receiver fed alike gives each member's frame on its own.
    AudioDec reference(&engine, 3);
    bool clipped = false;
    for (int f = 0; f < 10; ++f) {
        speex_bits_reset(&bits);
        speex_encode_int(enc, const_cast<int16_t *>(sq.data() + 640 * f), &bits);
        speex_encode_int(enc, const_cast<int16_t *>(sq.data() + 640 * f + 320), &bits);
        char b[2000];
        const int n = speex_bits_write(&bits, b, sizeof b);
        for (int s : {1, 2})
            engine.audioDec(s)->putSpeexPacket(reinterpret_cast<uint8_t *>(b), n, uint16_t(40 * f));
        reference.putSpeexPacket(reinterpret_cast<uint8_t *>(b), n, uint16_t(40 * f));
        io.playbackCallback(out);
        const int16_t *one = reference.getFrame();
        for (int i = 0; i < 640; ++i) {
            ASSERT_EQ(std::clamp(2 * int(one[i]), -32768, 32767), int(out[i])) << "frame " << f << " sample " << i;
            clipped |= out[i] == 32767 || out[i] == -32768;
        }
    }
    EXPECT_TRUE(clipped);
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
}

namespace {

// A member's noise-like speech as 200 speex packets of 40 ms.
std::vector<std::vector<uint8_t>> farEndPackets()
{
    std::vector<int16_t> far = chirpNoise(640 * 300, 3000, 6000, 11);
    void *enc = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    int q = 10;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<uint8_t>> packets;
    for (int f = 0; f < 200; ++f) {
        speex_bits_reset(&bits);
        speex_encode_int(enc, far.data() + 640 * f, &bits);
        speex_encode_int(enc, far.data() + 640 * f + 320, &bits);
        char b[2000];
        const int n = speex_bits_write(&bits, b, sizeof b);
        packets.emplace_back(b, b + n);
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return packets;
}

// The loudspeaker plays the member's packets; the microphone hears only
// their echo, 50 ms later and 8 dB down (set by the caller). What the input
// meter shows from 5 s on, against the echo the microphone got over the
// same span metered alike: the mean of the positive peaks of 160 ms windows
// of what the loudspeaker played (its silences included), 8 dB down. In dB.
// holdUps: (packet, ms) the play-out writer is held up once when that
// packet goes to the member.
double echoLeftDb(const std::vector<std::vector<uint8_t>> &packets, bool aec,
                  const std::vector<std::pair<int, int>> &holdUps = {})
{
    EngineWithMember engine;
    CAudioIO &io = *engine.audioIO();
    engine.addReceiver(1);
    AudioDec *dec = engine.audioDec(1);
    EXPECT_TRUE(io.setCurrentInDevice("Mic A"));
    EXPECT_TRUE(io.setCurrentOutDevice("Speaker A"));
    EXPECT_TRUE(io.startAudioIn());
    {
        std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
        soundEngine->setAec(aec);
    }
    EXPECT_TRUE(io.startAudioOut());
    std::vector<double> levels;
    QObject::connect(&io, &CAudioIO::inPowerChanged, [&](double v) { levels.push_back(v); });
    // Fed in real time, three packets ahead of play-out.
    const int count = int(packets.size());
    QElapsedTimer t;
    t.start();
    int sent = 0;
    size_t mark = 0;
    while (sent < count) {
        while (sent < count && sent * 40 <= t.elapsed() + 120) {
            dec->putSpeexPacket(packets[size_t(sent)].data(), int(packets[size_t(sent)].size()), uint16_t(40 * sent));
            for (const auto &[at, ms] : holdUps)
                if (at == sent)
                    fake().holdUpPlaybackOnce(ms);
            ++sent;
        }
        if (sent == 125 && mark == 0)
            mark = levels.size(); // 5 s in: measure from here
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io.stopAudioOut();
    io.stopAudioIn();
    QCoreApplication::processEvents();
    double residual = 0;
    int n = 0;
    for (size_t i = mark; i < levels.size(); ++i, ++n)
        residual += peakOfLevel(levels[i]);
    const std::vector<int16_t> played = fake().played();
    double peaks = 0;
    int windows = 0;
    for (size_t w = 5 * 16000; w + 2560 <= played.size(); w += 2560, ++windows)
        peaks += std::max(0, int(*std::max_element(played.begin() + long(w), played.begin() + long(w + 2560))));
    const double echoPeak = peaks / std::max(windows, 1) * std::pow(10.0, -8.0 / 20.0);
    EXPECT_GT(n, 5);
    return 20 * std::log10(std::max(residual / std::max(n, 1), 1.0) / echoPeak);
}

// Runs of at least `least` silent samples the loudspeaker played from 5 s on.
int silencesPlayed(int least)
{
    const std::vector<int16_t> played = fake().played();
    int runs = 0, run = 0;
    for (size_t i = 5 * 16000; i < played.size(); ++i) {
        run = played[i] == 0 ? run + 1 : 0;
        runs += run == least;
    }
    return runs;
}

} // namespace

TEST_F(FakeAudio, EchoCancellerTakesTheEchoPathDown)
{
    fake().setEchoPath(50, std::pow(10.0, -8.0 / 20.0));
    const std::vector<std::vector<uint8_t>> packets = farEndPackets();
    const double off = echoLeftDb(packets, false);
    const double on = echoLeftDb(packets, true);
    std::printf("echo left: %.1f dB with the canceller off, %.1f dB on\n", off, on);
    EXPECT_GT(off, -3.0);
    EXPECT_LT(on, -20.0);
    fake().setEchoPath(0, 0);
}

TEST_F(FakeAudio, EchoStaysDownWhenTheLoudspeakerRunsDry)
{
    // The play-out is held up twice past the 20 ms the loudspeaker still
    // had: each time it plays some milliseconds of silence, and everything
    // after comes that much later, its echo too. A reference that ran on
    // without those silences would be some milliseconds early against
    // every later echo, and the canceller would have to learn the echo
    // path anew each time.
    fake().setEchoPath(50, std::pow(10.0, -8.0 / 20.0));
    const std::vector<std::vector<uint8_t>> packets = farEndPackets();
    const double on = echoLeftDb(packets, true, {{140, 26}, {170, 35}});
    std::printf("echo left: %.1f dB with the canceller on over two underruns\n", on);
    EXPECT_GE(silencesPlayed(80), 2) << "the loudspeaker did not run dry";
    EXPECT_LT(on, -20.0);
    fake().setEchoPath(0, 0);
}

int main(int argc, char **argv)
{
    // The fake sound server for this whole process, before anything asks.
    setenv("KORVALIN_AUDIO", "fake", 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
