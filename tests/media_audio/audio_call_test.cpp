// Two headless clients in a call over the test relay (direct links off),
// each with its own microphone and loudspeaker, on fake sound servers and
// on a private PulseAudio server: 1 kHz bursts (500 ms on, 500 ms off,
// -12 dBFS) go into A's microphone, and B's loudspeaker must play them at
// 1 kHz within 2 Hz, within 3 dB of the input level, each burst as long as
// it was and all of them equally late; B reports A's voice activity on with
// the first burst and off within 1.5 s after the last. Bursts, because the
// preprocessor learns a steady tone as noise and takes it down by 30 dB.
#include "process_harness.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

const QString kKey = "0123456789abcdef0123456789abcdef";
constexpr int kRate = 16000;
constexpr int kBursts = 5;
constexpr int kFirstOnsetMs = 1000; // after a second of silence
const double kAmplitude = 32768.0 * std::pow(10.0, -12.0 / 20.0);

// pulse: the private server's environment; null: the fake sound server.
std::unique_ptr<ChildProcess> client(const QString &name, int udp, int tcp, const QStringList &extra,
                                     const PulseServer *pulse)
{
    QProcessEnvironment env = pulse ? pulse->environment() : QProcessEnvironment::systemEnvironment();
    env.insert("KORVALIN_RELAY_PORT", QString::number(udp));
    env.insert("KORVALIN_RELAY_TCP_PORT", QString::number(tcp));
    if (!pulse)
        env.insert("KORVALIN_AUDIO", "fake");
    QStringList args{"--name", name, "--base-port",  QString::number(freeClientBasePort()),
                     "--key",  kKey, "--relay-host", "127.0.0.1",
                     "--p2p",  "0"};
    return std::make_unique<ChildProcess>(name, binaryPath("tests/engine/korvalin_test_client"), args + extra, env);
}

void writeWav(const QString &path, const std::vector<int16_t> &samples)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    auto le32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto le16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t bytes = uint32_t(samples.size() * 2);
    f.write("RIFF");
    le32(36 + bytes);
    f.write("WAVEfmt ");
    le32(16);
    le16(1);
    le16(1);
    le32(kRate);
    le32(kRate * 2);
    le16(2);
    le16(16);
    f.write("data");
    le32(bytes);
    f.write(reinterpret_cast<const char *>(samples.data()), bytes);
}

// The bursts: silence, then count times 500 ms of 1 kHz and 500 ms of silence.
std::vector<int16_t> bursts(int count = kBursts)
{
    std::vector<int16_t> v(size_t(kRate) * (kFirstOnsetMs + 1000 * count) / 1000, 0);
    for (int b = 0; b < count; ++b) {
        const int start = (kFirstOnsetMs + 1000 * b) * kRate / 1000;
        for (int i = 0; i < kRate / 2; ++i)
            v[size_t(start + i)] = int16_t(std::lround(kAmplitude * std::sin(2 * M_PI * 1000.0 * i / kRate)));
    }
    return v;
}

double rms(const int16_t *s, int n)
{
    double e = 0;
    for (int i = 0; i < n; ++i)
        e += double(s[i]) * s[i];
    return std::sqrt(e / n);
}

// The frequency of the strongest component near 1 kHz (Goertzel in
// quarter-hertz steps over the window).
double toneFrequency(const int16_t *s, int n)
{
    double best = 0, bestPower = -1;
    for (double f = 980.0; f <= 1020.0; f += 0.25) {
        const double w = 2 * M_PI * f / kRate, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (int i = 0; i < n; ++i) {
            const double s0 = s[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

struct Burst {
    int onset = 0, end = 0; // sample indexes of the 10 ms blocks above the threshold
};

// Runs of 10 ms blocks above -30 dBFS that last at least 200 ms; a gap
// of less than 100 ms (a packet the jitter buffer gave up on) does not end
// a run.
std::vector<Burst> findBursts(const std::vector<int16_t> &s)
{
    std::vector<Burst> runs;
    const int block = kRate / 100;
    int runStart = -1;
    for (int at = 0; at + block <= int(s.size()); at += block) {
        const bool loud = rms(s.data() + at, block) > 1036.0;
        if (loud && runStart < 0)
            runStart = at;
        if (!loud && runStart >= 0) {
            if (!runs.empty() && runStart - runs.back().end < kRate / 10)
                runs.back().end = at;
            else
                runs.push_back({runStart, at});
            runStart = -1;
        }
    }
    std::vector<Burst> found;
    for (const Burst &b : runs)
        if (b.end - b.onset >= kRate / 5)
            found.push_back(b);
    return found;
}

uint32_t timeOf(const QString &line) { return QRegularExpression("t=(\\d+)").match(line).captured(1).toUInt(); }


uint32_t nowMs()
{
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct Relay {
    std::unique_ptr<ChildProcess> proc;
    int udp = 0, tcp = 0;
};

Relay startRelay()
{
    Relay r;
    r.proc = std::make_unique<ChildProcess>("relay", binaryPath("tests/relay/korvalin_test_relay"),
                                            QStringList{"--key", kKey, "--udp-port", "0", "--tcp-port", "0"});
    const auto m = QRegularExpression("udp=(\\d+) tcp=(\\d+)").match(r.proc->expect("^READY ", 5000));
    if (m.hasMatch()) {
        r.udp = m.captured(1).toInt();
        r.tcp = m.captured(2).toInt();
    }
    return r;
}

void connectBoth(ChildProcess &a, ChildProcess &b)
{
    ASSERT_FALSE(a.expect("^EVENT server_connection [1-9]", lossScaledMs(10000)).isEmpty()) << DUMP(a);
    ASSERT_FALSE(b.expect("^EVENT server_connection [1-9]", lossScaledMs(10000)).isEmpty()) << DUMP(b);
    a.send("add bob");
    b.send("add alice");
    ASSERT_TRUE(a.waitCount("^EVENT new_participant bob ")) << DUMP(a);
    ASSERT_TRUE(b.waitCount("^EVENT new_participant alice ")) << DUMP(b);
}

// Reads both outputs for the bursts and 2.5 s for the last one's voice
// activity to end.
void runBursts(ChildProcess &a, ChildProcess &b)
{
    const int runMs = kFirstOnsetMs + 1000 * kBursts + 2500;
    for (int waited = 0; waited < runMs; waited += 500) {
        a.expect("^NEVER", 250);
        b.expect("^NEVER", 250);
    }
}

// Every burst heard: as long as it was put in, at 1 kHz, at the input level.
void checkBursts(const std::vector<int16_t> &played, const std::vector<Burst> &heard)
{
    ASSERT_EQ(size_t(kBursts), heard.size()) << played.size() << " samples played";
    for (int k = 0; k < kBursts; ++k) {
        SCOPED_TRACE("burst " + std::to_string(k));
        const Burst &h = heard[size_t(k)];
        EXPECT_NEAR(kRate / 2, h.end - h.onset, kRate / 10);
        // Its middle 300 ms: the tone and its level.
        const int mid = (h.onset + h.end) / 2 - kRate * 3 / 20;
        EXPECT_NEAR(1000.0, toneFrequency(played.data() + mid, kRate * 3 / 10), 2.0);
        EXPECT_NEAR(0.0, 20 * std::log10(rms(played.data() + mid, kRate * 3 / 10) / (kAmplitude / std::sqrt(2.0))),
                    3.0);
    }
}

// B's reports of A's voice (B's slot of A): the first one turns it on, the
// last one off; their times.
void voiceReports(ChildProcess &b, uint32_t &on, uint32_t &off)
{
    QStringList voice;
    for (const QString &l : b.log().split('\n'))
        if (QRegularExpression("^EVENT voice [1-9]\\d* ").match(l).hasMatch())
            voice << l;
    ASSERT_FALSE(voice.isEmpty()) << DUMP(b);
    ASSERT_TRUE(voice.first().contains(" 1 t=")) << voice.first().toStdString();
    ASSERT_TRUE(voice.last().contains(" 0 t=")) << voice.last().toStdString();
    on = timeOf(voice.first());
    off = timeOf(voice.last());
}

TEST(AudioCall, ToneBurstsReachTheOtherLoudspeaker)
{
    const QString dir = testTempDir() + "/audio-call";
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    writeWav(dir + "/bursts.wav", bursts());
    Relay relay = startRelay();
    ASSERT_GT(relay.udp, 0) << DUMP(*relay.proc);
    auto a = client("alice", relay.udp, relay.tcp, {"--fake-mic", dir + "/bursts.wav"}, nullptr);
    auto b = client("bob", relay.udp, relay.tcp, {"--fake-played", dir + "/bob-played.raw"}, nullptr);
    connectBoth(*a, *b);
    // B listens first; A's microphone plays the bursts from its start on.
    b->send("audiostart - -");
    const QString bStarted = b->expect("^AUDIOSTARTED ", 10000);
    ASSERT_TRUE(bStarted.startsWith("AUDIOSTARTED 1")) << DUMP(*b);
    a->send("audiostart - -");
    const QString aStarted = a->expect("^AUDIOSTARTED ", 10000);
    ASSERT_TRUE(aStarted.startsWith("AUDIOSTARTED 1")) << DUMP(*a);
    const uint32_t micStart = timeOf(aStarted), speakerStart = timeOf(bStarted);
    runBursts(*a, *b);
    a->finish();
    b->finish();
    relay.proc->finish();

    QFile f(dir + "/bob-played.raw");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << DUMP(*b);
    const QByteArray bytes = f.readAll();
    std::vector<int16_t> played(size_t(bytes.size()) / 2);
    std::memcpy(played.data(), bytes.constData(), played.size() * 2);
    const std::vector<Burst> heard = findBursts(played);
    checkBursts(played, heard);
    if (heard.size() != size_t(kBursts))
        return;

    // Heard at (B's clock) minus put in at (A's clock; one machine, one clock).
    std::vector<double> latencies;
    for (int k = 0; k < kBursts; ++k)
        latencies.push_back(speakerStart + heard[size_t(k)].onset / 16.0 - (micStart + kFirstOnsetMs + 1000.0 * k));
    const auto [lo, hi] = std::minmax_element(latencies.begin(), latencies.end());
    std::printf("mouth-to-ear latency %.0f to %.0f ms\n", *lo, *hi);
    EXPECT_GT(*lo, 0.0);
    EXPECT_LT(*hi, 1000.0);
    EXPECT_LT(*hi - *lo, 100.0) << "the bursts arrive unevenly late";

    // On within the first burst, last off within 1.5 s after the last
    // burst ended. The mix runs ahead of the loudspeaker by the server's
    // buffer.
    uint32_t on = 0, off = 0;
    voiceReports(*b, on, off);
    const double firstOnset = speakerStart + heard.front().onset / 16.0;
    const double lastEnd = speakerStart + heard.back().end / 16.0;
    EXPECT_GT(double(on), firstOnset - 300.0);
    EXPECT_LT(double(on), firstOnset + 500.0);
    EXPECT_GT(double(off), lastEnd - 300.0);
    EXPECT_LT(double(off), lastEnd + 1500.0);
}

// The longest the client's main thread was held up since the last time it
// was asked, in ms.
int longestStall(ChildProcess &c)
{
    c.send("stall");
    const QString line = c.expect("^STALL ", 10000);
    EXPECT_FALSE(line.isEmpty()) << DUMP(c);
    return line.section(' ', 1, 1).toInt();
}

// Each client's microphone and loudspeaker on the private server: pipe
// sources mic_a and mic_b ("Mica", "Micb"), null sinks spk_a and spk_b.
bool loadCallDevices(PulseServer &pulse)
{
    for (const char *c : {"a", "b"})
        if (pulse.loadPipeSource(QString("mic_") + c, QString("Mic") + c) < 0 ||
            pulse.loadNullSink(QString("spk_") + c, QString("Speaker") + c) < 0)
            return false;
    return true;
}

// Reads both clients' outputs until done() holds or boundMs passed.
void pumpUntil(ChildProcess &a, ChildProcess &b, const std::function<bool()> &done, int boundMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < boundMs) {
        a.expect("^NEVER", 250);
        b.expect("^NEVER", 250);
    }
}

// A and B in a call, each on its own pipe source and null sink of the
// private server.
void callOnPulse(ChildProcess &a, ChildProcess &b)
{
    connectBoth(a, b);
    b.send("audiostart Micb Speakerb");
    ASSERT_TRUE(b.expect("^AUDIOSTARTED ", 10000).startsWith("AUDIOSTARTED 1")) << DUMP(b);
    a.send("audiostart Mica Speakera");
    ASSERT_TRUE(a.expect("^AUDIOSTARTED ", 10000).startsWith("AUDIOSTARTED 1")) << DUMP(a);
}

// The call of the tone tests on the private server: each microphone fed
// in real time (silence until the test feeds A's), B's monitor recorded,
// both clients in the call with their devices open.
struct PulseCall {
    PulseServer pulse;
    QString skipped; // why there is no call: no server here
    std::unique_ptr<PulseServer::Feeder> micA, micB;
    std::unique_ptr<PulseServer::Recorder> monitor;
    Relay relay;
    std::unique_ptr<ChildProcess> a, b;

    void start()
    {
        if (!pulse.start()) {
            skipped = pulse.error();
            return;
        }
        ASSERT_TRUE(loadCallDevices(pulse));
        micA = pulse.feeder("mic_a");
        micB = pulse.feeder("mic_b");
        ASSERT_TRUE(micA->ok() && micB->ok());
        monitor = pulse.record("spk_b.monitor");
        ASSERT_TRUE(monitor->waitStarted());
        relay = startRelay();
        ASSERT_GT(relay.udp, 0) << DUMP(*relay.proc);
        a = client("alice", relay.udp, relay.tcp, {}, &pulse);
        b = client("bob", relay.udp, relay.tcp, {}, &pulse);
        ASSERT_NO_FATAL_FAILURE(callOnPulse(*a, *b));
    }
};

// The same call on a private PulseAudio server: pipe sources fed in real
// time as the microphones, null sinks as the loudspeakers, B's monitor
// recorded. On a busy machine this holds because the clients' sound threads
// run above normal work, as the server's do (a mix that waits more than the
// server's 100 ms leaves a hole in the monitor and every later burst late).
// The clients start once the monitor records: a play-out held back at its
// start would fill B's jitter buffer, which then drops a block of speech,
// possibly a whole burst, to get its delay down again.
TEST(AudioCall, ToneBurstsThroughAPulseAudioServer)
{
    PulseCall call;
    ASSERT_NO_FATAL_FAILURE(call.start());
    if (!call.skipped.isEmpty())
        GTEST_SKIP() << call.skipped.toStdString();
    // Let both engines settle, then the bursts go into A's pipe.
    QThread::msleep(500);
    const uint32_t fed = nowMs();
    call.micA->feed(bursts());
    runBursts(*call.a, *call.b);
    const std::vector<int16_t> played = call.monitor->stop();
    call.a->finish();
    call.b->finish();
    call.relay.proc->finish();

    const std::vector<Burst> heard = findBursts(played);
    checkBursts(played, heard);
    // A cut burst is told apart by the clients' own reports (voice
    // activity, a jitter buffer's dropped backlog).
    if (::testing::Test::HasFailure())
        std::cout << DUMP(*call.a) << DUMP(*call.b);
    if (heard.size() != size_t(kBursts))
        return;
    // All about equally late: the onsets keep the input's one-second
    // spacing, within what the other test lets the latency vary (the jitter
    // buffer may shorten its delay by a few frames after a start on a busy
    // machine).
    std::vector<double> offsets;
    std::string listed;
    for (int k = 0; k < kBursts; ++k) {
        offsets.push_back(heard[size_t(k)].onset / 16.0 - 1000.0 * k);
        listed += " " + std::to_string(std::lround(offsets.back() - offsets.front()));
    }
    const auto [early, late] = std::minmax_element(offsets.begin(), offsets.end());
    EXPECT_LT(*late - *early, 100.0) << "the bursts arrive unevenly late; onsets against the first's, ms:" << listed;
    uint32_t on = 0, off = 0;
    voiceReports(*call.b, on, off);
    const double firstOnset = fed + kFirstOnsetMs, lastEnd = fed + kFirstOnsetMs + 1000.0 * (kBursts - 1) + 500;
    EXPECT_GT(double(on), firstOnset);
    EXPECT_LT(double(on), firstOnset + 1000.0);
    EXPECT_GT(double(off), lastEnd);
    EXPECT_LT(double(off), lastEnd + 2000.0); // 1.5 s after B heard it, which is later than A's input
}

// The median of a few values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A's microphone delivers unevenly for a while: twice it falls 200 ms
// behind and then hands over what it held back at once, as a device whose
// driver stalls does. Five seconds after the last stall the bursts reach
// B's loudspeaker no more than 30 ms later than they did before: the buffers
// along the way (A's capture ring, B's jitter buffer) may hold the late
// audio for a while, not for the rest of the call. Before and after are
// each the median of several bursts: on a busy machine a single packet may
// come late at any time and cost one burst a frame.
TEST(AudioCall, DelayComesBackAfterTheMicrophoneFallsBehind)
{
    PulseCall call;
    ASSERT_NO_FATAL_FAILURE(call.start());
    if (!call.skipped.isEmpty())
        GTEST_SKIP() << call.skipped.toStdString();

    // Bursts 3 to 6 give the delay before the stalls (bursts 0 to 2 let
    // the call settle: the jitter buffer may still shorten its delay after
    // a start on a busy machine), the stalls come in the silences after
    // bursts 6 and 7, and bursts 13 to 19 start more than 5 s after the last
    // one ended.
    constexpr int kCount = 20, kStallMs = 200, kFirstBefore = 3, kFirstAfter = 13;
    constexpr int kStallsAtMs[] = {kFirstOnsetMs + 6000 + 700, kFirstOnsetMs + 7000 + 700};
    static_assert(kFirstOnsetMs + 1000 * kFirstAfter >= kStallsAtMs[1] + kStallMs + 5000, "after the stalls");
    call.micA->feed(bursts(kCount));
    for (int at : kStallsAtMs)
        call.micA->stallAt(size_t(at) * kRate / 1000, kStallMs);
    pumpUntil(
        *call.a, *call.b, [&] { return findBursts(call.monitor->heard()).size() >= size_t(kCount); },
        kFirstOnsetMs + 1000 * kCount + 20000);
    const std::vector<int16_t> played = call.monitor->stop();
    call.a->finish();
    call.b->finish();
    call.relay.proc->finish();
    const std::vector<Burst> heard = findBursts(played);
    ASSERT_EQ(size_t(kCount), heard.size()) << DUMP(*call.b);

    // Each burst's delay against burst 1's: the monitor plays on without
    // gaps, so its sample count is B's clock.
    std::vector<double> late;
    std::string listed;
    for (int k = 0; k < kCount; ++k) {
        late.push_back((heard[size_t(k)].onset - heard[1].onset) / 16.0 - 1000.0 * (k - 1));
        listed += " " + std::to_string(std::lround(late.back()));
    }
    std::printf("burst delays against burst 1's, ms:%s\n", listed.c_str());
    const double before = median({late.begin() + kFirstBefore, late.begin() + kFirstBefore + 4});
    const double after = median({late.begin() + kFirstAfter, late.end()});
    // Lower is no backlog: the stalls may also have ended a delay the
    // start of the call left in B's buffer.
    EXPECT_LE(after, before + 30.0) << "bursts " << kFirstBefore << " to " << kFirstBefore + 3 << " against bursts "
                                    << kFirstAfter << " on:" << listed << DUMP(*call.b);
}

// Speech as espeak-ng says it, resampled by sox to the call's 16 kHz; empty
// (with the reason) when either is missing.
std::vector<int16_t> espeakSpeech(const QString &dir, QString &why)
{
    const QString wav = dir + "/speech.wav", raw = dir + "/speech.raw";
    QProcess say;
    say.start("espeak-ng", {"-v", "en", "-s", "150", "-w", wav,
                            "The quick brown fox jumps over the lazy dog. Seven silver swans swam silently "
                            "seaward. A large fawn jumped quickly over white zinc boxes."});
    if (!say.waitForFinished(30000) || say.exitStatus() != QProcess::NormalExit || say.exitCode() != 0) {
        why = "espeak-ng did not run";
        return {};
    }
    QProcess resample;
    resample.start("sox", {wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw});
    if (!resample.waitForFinished(30000) || resample.exitStatus() != QProcess::NormalExit || resample.exitCode() != 0) {
        why = "sox did not run";
        return {};
    }
    QFile f(raw);
    if (!f.open(QIODevice::ReadOnly)) {
        why = "sox wrote nothing";
        return {};
    }
    const QByteArray bytes = f.readAll();
    std::vector<int16_t> v(size_t(bytes.size()) / 2);
    std::memcpy(v.data(), bytes.constData(), v.size() * 2);
    return v;
}

double energy(const std::vector<int16_t> &s, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from; i < std::min(to, s.size()); ++i)
        e += double(s[i]) * s[i];
    return e;
}

// A speaks; B's loudspeaker is heard by B's microphone as it plays: the
// server itself hands B's sink monitor on as B's microphone, an echo path
// whose delay stays as it is, as a room's does (a process copying the
// monitor into a pipe source made a path that grew longer whenever the
// copy was held up, and a canceller has to learn each new one); B sends
// what its microphone took back to A. With B's echo
// canceller on, what A's loudspeaker gets back of A's own speech is at
// least 15 dB weaker than with it off in most seconds, and 8 dB over the
// whole pass. The canceller learns the echo path on a first pass of the
// speech; the second pass is measured.
TEST(AudioCall, EchoCancellerKeepsTheOwnSpeechFromComingBack)
{
    const QString dir = testTempDir() + "/audio-echo";
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    QString why;
    std::vector<int16_t> speech = espeakSpeech(dir, why);
    if (speech.empty())
        GTEST_SKIP() << why.toStdString();
    speech.insert(speech.end(), size_t(kRate), 0); // a second for the echo to come back
    PulseServer pulse;
    if (!pulse.start())
        GTEST_SKIP() << pulse.error().toStdString();
    ASSERT_GE(pulse.loadPipeSource("mic_a", "Mica"), 0);
    ASSERT_GE(pulse.loadNullSink("spk_a", "Speakera"), 0);
    ASSERT_GE(pulse.loadNullSink("spk_b", "Speakerb"), 0);
    ASSERT_GE(pulse.loadModule("module-remap-source", {"master=spk_b.monitor", "source_name=mic_b",
                                                       "source_properties=device.description=Micb"}),
              0);
    auto micA = pulse.feeder("mic_a");
    ASSERT_TRUE(micA->ok());
    auto heardByA = pulse.record("spk_a.monitor");
    ASSERT_TRUE(heardByA->waitStarted());
    Relay relay = startRelay();
    ASSERT_GT(relay.udp, 0) << DUMP(*relay.proc);
    auto a = client("alice", relay.udp, relay.tcp, {}, &pulse);
    auto b = client("bob", relay.udp, relay.tcp, {}, &pulse);
    ASSERT_NO_FATAL_FAILURE(callOnPulse(*a, *b));

    // One pass of the speech into A's microphone; the energy of what A's
    // loudspeaker played from then on, over the speech and its second of
    // silence, once the monitor has it all.
    // Also per second of the pass, where asked.
    auto pass = [&](std::vector<double> *seconds) {
        const size_t from = heardByA->heard().size();
        micA->feed(speech);
        const size_t to = from + speech.size();
        pumpUntil(
            *a, *b, [&] { return heardByA->heard().size() >= to; }, 60000);
        const std::vector<int16_t> heard = heardByA->heard();
        EXPECT_GE(heard.size(), to) << "A's monitor stopped";
        for (size_t s = from; seconds && s + kRate <= to; s += kRate)
            seconds->push_back(energy(heard, s, s + kRate));
        return energy(heard, from, to);
    };
    std::vector<double> offSeconds, onSeconds;
    b->send("aec 0");
    ASSERT_EQ("AEC 0", b->expect("^AEC ", 10000)) << DUMP(*b);
    const double off = pass(&offSeconds);
    b->send("aec 1");
    ASSERT_EQ("AEC 0", b->expect("^AEC ", 10000)) << DUMP(*b);
    pass(nullptr); // the canceller learns the path
    const double on = pass(&onSeconds);
    a->finish();
    b->finish();
    relay.proc->finish();

    const double spoken = energy(speech, 0, speech.size());
    const double total = 10 * std::log10(off / std::max(on, 1.0));
    // How much weaker each second of speech came back, the same second of
    // the speech with the canceller off and on. On a busy machine the
    // loudspeaker may run dry for a moment: the sound after it is placed
    // again to within a fraction of a millisecond, but that little move (or
    // the server starting the sound again at a moment of its own) makes the
    // canceller learn the path anew for a second or two. The canceller is
    // judged by the seconds it is in step (the median), and the whole pass
    // must still show it at work.
    std::vector<double> gains;
    std::string listed;
    for (size_t k = 0; k < std::min(offSeconds.size(), onSeconds.size()); ++k)
        if (offSeconds[k] > spoken / 1000) {
            gains.push_back(10 * std::log10(offSeconds[k] / std::max(onSeconds[k], 1.0)));
            listed += " " + std::to_string(std::lround(gains.back()));
        }
    std::printf("A's own speech back at A: %.1f dB with B's canceller off, %.1f dB on; per second, dB less:%s\n",
                10 * std::log10(std::max(off, 1.0) / spoken), 10 * std::log10(std::max(on, 1.0) / spoken),
                listed.c_str());
    // The way back carries the speech at all (two coders, two denoisers).
    ASSERT_GT(off, spoken / 100) << "too little of A's speech came back with the canceller off";
    ASSERT_GE(gains.size(), 5u);
    std::sort(gains.begin(), gains.end());
    EXPECT_GE(gains[gains.size() / 2], 15.0) << "per second:" << listed;
    EXPECT_GE(total, 8.0);
}

// The sound server dies in the middle of a call and comes back with the
// same devices: both clients reopen their microphone and loudspeaker by
// themselves and hear each other again, without a new call; while it is
// gone their main threads keep answering.
TEST(AudioCall, SoundComesBackWhenTheServerRestarts)
{
    PulseServer pulse;
    if (!pulse.start())
        GTEST_SKIP() << pulse.error().toStdString();
    ASSERT_TRUE(loadCallDevices(pulse));
    // A minute of tone into each microphone; each loudspeaker's monitor
    // recorded.
    std::vector<int16_t> tone(size_t(kRate) * 60);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(std::lround(kAmplitude * std::sin(2 * M_PI * 1000.0 * double(i) / kRate)));
    std::unique_ptr<PulseServer::Feeder> micA, micB;
    std::unique_ptr<PulseServer::Recorder> heardByA, heardByB;
    auto startDevices = [&] {
        micA = pulse.feeder("mic_a");
        micB = pulse.feeder("mic_b");
        heardByA = pulse.record("spk_a.monitor");
        heardByB = pulse.record("spk_b.monitor");
        ASSERT_TRUE(micA->ok() && micB->ok());
        ASSERT_TRUE(heardByA->waitStarted() && heardByB->waitStarted());
        micA->feed(tone);
        micB->feed(tone);
    };
    // Until the last 200 ms of both monitors carry the tone.
    auto waitBothHear = [&](int boundMs) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < boundMs) {
            const std::vector<int16_t> a = heardByA->heard(), b = heardByB->heard();
            const int n = kRate / 5;
            if (a.size() > size_t(n) && b.size() > size_t(n) && rms(a.data() + a.size() - n, n) > kAmplitude / 8 &&
                rms(b.data() + b.size() - n, n) > kAmplitude / 8)
                return t.elapsed();
            QThread::msleep(50);
        }
        return qint64(-1);
    };
    startDevices();
    Relay relay = startRelay();
    ASSERT_GT(relay.udp, 0) << DUMP(*relay.proc);
    auto a = client("alice", relay.udp, relay.tcp, {}, &pulse);
    auto b = client("bob", relay.udp, relay.tcp, {}, &pulse);
    ASSERT_NO_FATAL_FAILURE(callOnPulse(*a, *b));
    ASSERT_GE(waitBothHear(20000), 0) << "no tone before the server went away";

    // What the main threads' stalls were so far does not count.
    for (ChildProcess *c : {a.get(), b.get()})
        ASSERT_NO_FATAL_FAILURE(longestStall(*c));
    micA.reset();
    micB.reset();
    heardByA.reset();
    heardByB.reset();
    pulse.kill();
    // Gone for 30 s: the clients try again after 0.5, 1, 2 and 4 s, then
    // every 5 s. Their main threads answer a question all that time, and
    // are never held up for longer than the user would notice.
    QElapsedTimer gone;
    gone.start();
    qint64 slowest = 0;
    while (gone.elapsed() < 30000) {
        for (ChildProcess *c : {a.get(), b.get()}) {
            QElapsedTimer asked;
            asked.start();
            c->send("cpu");
            ASSERT_FALSE(c->expect("^CPU ", 10000).isEmpty()) << DUMP(*c);
            slowest = std::max(slowest, asked.elapsed());
        }
        QThread::msleep(100);
    }
    std::printf("with the server gone the clients answered within %lld ms\n", static_cast<long long>(slowest));
    EXPECT_LT(slowest, 2000) << "a client's main thread stalled while the server was gone";
    for (ChildProcess *c : {a.get(), b.get()}) {
        int stall = 0;
        ASSERT_NO_FATAL_FAILURE(stall = longestStall(*c));
        std::printf("%s's main thread was held up at most %d ms while the server was gone\n",
                    c == a.get() ? "alice" : "bob", stall);
        EXPECT_LE(stall, 100) << DUMP(*c);
    }

    QStringList devices;
    for (const char *c : {"a", "b"})
        devices << pulse.pipeSourceLine(QString("mic_") + c, QString("Mic") + c)
                << pulse.nullSinkLine(QString("spk_") + c, QString("Speaker") + c);
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(pulse.start(devices)) << pulse.error().toStdString();
    startDevices();
    const qint64 heardAgain = waitBothHear(30000);
    const qint64 total = heardAgain < 0 ? -1 : back.elapsed();
    std::printf("both clients heard each other again %lld ms after the server started\n",
                static_cast<long long>(total));
    EXPECT_GE(heardAgain, 0) << "no tone after the server came back" << DUMP(*a) << DUMP(*b);
    heardByA.reset();
    heardByB.reset();
    micA.reset();
    micB.reset();
    a->finish();
    b->finish();
    relay.proc->finish();
}

} // namespace
