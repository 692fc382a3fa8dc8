// The audio half of a call's cost, each step against its codec library
// alone, timed in the same run on the same samples:
//  - a captured frame through the audio object (preprocess, two speex
//    encodings, level, voice activity, send) against libspeex's preprocess
//    and two encodings;
//  - a member's play-out frame (jitter buffer, two speex decodings, voice
//    activity) against libspeex's two decodings and libavcodec's speex;
//  - G.722 both ways against libavcodec's adpcm_g722.
// Each line gives microseconds per 40 ms frame, the share of the frame's
// 40 ms on one core, and our time over the peer's.
//
// Then a call of two headless clients over the test relay on a private
// PulseAudio server (skipped without one), in three stretches:
//  - idle (connected, no media): CPU of A and B;
//  - audio, 30 s of 1 kHz bursts written to A's pipe source: the time from
//    each burst's onset being taken (it enters the pipe with the rest of
//    its capture fragment) to its onset in B's monitor, a gap of less
//    than 100 ms within a burst (a packet played as silence) bridged and
//    counted apart (median, 95th percentile; aims: median at most 130 ms, 95th
//    percentile at most 180 ms) with the budget of the median per stage
//    (the capture and play-out streams' buffers as the server counts them,
//    the engine frame, and the rest: jitter buffer, relay, threads), and
//    the CPU of A and B (aim: at most 3 % each);
//  - audio and A's synthetic camera at 640x480 at the client's default bit
//    rate (320 kbit/s, 15 pictures a second): camera to B's tile per
//    picture on the clock both processes share (median, 95th percentile),
//    and the CPU of A and B (aims: A at most 15 %, B at most 5 %).
// CPU is the process's user and system time from /proc/<pid>/stat over
// the stretch, in % of one core, and below it each thread's share by name
// with its wake-ups per second (from /proc/<pid>/task: the sound threads,
// the video encoder and decoder threads are named, libpulse's loop is
// threaded-ml, the network thread);
// with video also the pictures taken and shown per second (the camera's rate
// follows the bit rate: 30 a second above 320 kbit/s) and the encoder's and
// decoder's CPU per picture. The monitor is read by parec in 10 ms
// fragments; its own delay is taken out by placing its samples with the
// earliest "read time minus duration" over the run (a read never returns
// before its samples were played).
// Exits non-zero when a step or the call fails; the aims only print.
#include "AudioDec.h"
#include "CAudioIO.h"
#include "g722.h"
#include "lavc_audio.h"
#include "media_engine.h"
#include "signals.h"

#include "bench_call.h"
#include "pulse_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <speex/speex.h>
#include <speex/speex_preprocess.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kFrames = 1500; // 60 s of audio
constexpr int kFrame = 640;

double microsPerFrame(int frames, const std::function<void(int)> &step)
{
    // One warm-up pass over a tenth, then the timed pass.
    for (int f = 0; f < frames / 10; ++f)
        step(f);
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f)
        step(f);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / frames;
}

void report(const char *what, double ours, const char *peerName, double peer)
{
    std::printf("%-34s %8.1f us/frame %6.2f %% of 40 ms   %-30s %8.1f us/frame   ratio %.2f\n", what, ours,
                ours / 400.0, peerName, peer, ours / peer);
}

// Speech-like input: the chirp and noise of the audio tests in 500 ms bursts.
std::vector<int16_t> speechLike()
{
    std::vector<int16_t> v = testsig::chirpNoise(kFrame * kFrames, 6000, 2000, 7);
    for (size_t i = 0; i < v.size(); ++i)
        if ((i / 8000) % 2 == 1)
            v[i] = int16_t(v[i] / 64);
    return v;
}


// ---- the call ----

int g_failures = 0;

void fail(const char *what)
{
    std::fprintf(stderr, "bench_media_call: %s\n", what);
    ++g_failures;
}

double steadyMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User and system time of a process so far, in ms; -1 when unreadable.
double cpuMsOf(qint64 pid)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The name in parentheses may hold blanks; the fields after it start
    // with the state (field 3): utime and stime are fields 14 and 15.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / ticks;
}

// The CPU of the call's two clients over one stretch, in % of one core,
// and what each of their threads took of it.
struct CpuSpan {
    qint64 a, b;
    double a0, b0, t0;
    std::map<QString, ThreadUse> aThreads, bThreads;
    CpuSpan(qint64 pa, qint64 pb)
        : a(pa), b(pb), a0(cpuMsOf(pa)), b0(cpuMsOf(pb)), t0(steadyMs()), aThreads(threadUse(pa)),
          bThreads(threadUse(pb))
    { }
    void print(const char *what, double aimA, double aimB) const
    {
        const double span = steadyMs() - t0;
        const QString byThreadA = threadShares(aThreads, threadUse(a), span);
        const QString byThreadB = threadShares(bThreads, threadUse(b), span);
        const double pa = 100.0 * (cpuMsOf(a) - a0) / span, pb = 100.0 * (cpuMsOf(b) - b0) / span;
        std::printf("%-34s CPU of one core: A %5.1f %%", what, pa);
        if (aimA > 0)
            std::printf(" (aim <= %.0f%s)", aimA, pa <= aimA ? "" : ", MISSED");
        std::printf(", B %5.1f %%", pb);
        if (aimB > 0)
            std::printf(" (aim <= %.0f%s)", aimB, pb <= aimB ? "" : ", MISSED");
        std::printf("\n%-34s   A by thread: %s\n%-34s   B by thread: %s\n", "", qPrintable(byThreadA), "",
                    qPrintable(byThreadB));
    }
    // What the pictures came to: taken and shown of them over the stretch
    // per second, and the CPU time of the named thread of A and of B per
    // picture, so that a share of a core can be read against the camera's
    // rate.
    void printPictures(int taken, int shown, const char *threadA, const char *threadB) const
    {
        const double span = steadyMs() - t0;
        const auto perPicture = [](const std::map<QString, ThreadUse> &before,
                                   const std::map<QString, ThreadUse> &after, const char *name, int pictures) {
            const auto b = before.find(name), e = after.find(name);
            if (pictures <= 0 || e == after.end())
                return 0.0;
            return (e->second.ms - (b == before.end() ? 0.0 : b->second.ms)) / pictures;
        };
        std::printf("%-34s   %.1f pictures/s taken, %.1f shown; %s %.2f ms, %s %.2f ms of CPU per picture\n", "",
                    1000.0 * taken / span, 1000.0 * shown / span, threadA,
                    perPicture(aThreads, threadUse(a), threadA, taken), threadB,
                    perPicture(bThreads, threadUse(b), threadB, shown));
    }
};

// Records a monitor through parec's standard output, with the time each
// read returned.
class TimedMonitor {
public:
    TimedMonitor(const PulseServer &pulse, const QString &source)
    {
        const QString cmd = QString("PULSE_SERVER='%1' HOME='%2' XDG_RUNTIME_DIR='%2/run' exec parec -d '%3' "
                                    "--format=s16le --rate=16000 --channels=1 --raw --latency-msec=10")
                                .arg(pulse.environment().value("PULSE_SERVER"), pulse.dir(), source);
        m_pipe = popen(cmd.toLocal8Bit().constData(), "r");
        if (m_pipe)
            m_thread = std::thread([this] { run(); });
    }
    ~TimedMonitor() { stop(); }
    bool ok() const { return m_pipe != nullptr; }
    // After the server went away: parec ends and the reader sees the end
    // of the pipe.
    void stop()
    {
        if (!m_pipe)
            return;
        if (m_thread.joinable())
            m_thread.join();
        pclose(m_pipe);
        m_pipe = nullptr;
    }
    // After stop: everything read.
    const std::vector<int16_t> &samples() const { return m_samples; }
    // Steady-clock ms at which sample 0 was played: the earliest return of
    // a read minus the duration of everything read by then.
    double startMs() const { return m_start; }

private:
    void run()
    {
        int16_t buf[160];
        size_t have = 0;
        for (;;) {
            const size_t n = std::fread(reinterpret_cast<char *>(buf) + have, 1, sizeof buf - have, m_pipe);
            if (n == 0)
                break;
            have += n;
            if (have < sizeof buf)
                continue;
            const double now = steadyMs();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_samples.insert(m_samples.end(), buf, buf + 160);
            m_start = std::min(m_start, now - double(m_samples.size()) / 16.0);
            have = 0;
        }
    }
    FILE *m_pipe = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int16_t> m_samples;
    double m_start = 1e300;
};

constexpr int kRate = 16000;

// 1 kHz bursts at -12 dBFS: 500 ms on, 500 ms off, after one second of silence.
std::vector<int16_t> bursts(int count)
{
    std::vector<int16_t> v(size_t(kRate) * (1 + count), 0);
    const double amplitude = 32768.0 * std::pow(10.0, -12.0 / 20.0);
    for (int b = 0; b < count; ++b)
        for (int i = 0; i < kRate / 2; ++i)
            v[size_t(kRate * (1 + b) + i)] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * i / kRate)));
    return v;
}

// Runs of loud 10 ms blocks lasting 200 ms or more: their onsets (sample
// indexes) and how many a quiet stretch of less than 100 ms broke within
// their first 200 ms. Such a gap is a lost or late packet the loudspeaker
// played as silence, not a later onset: it is bridged, so that a burst
// whose first part was cut off from the rest still counts from where it
// began, and counted on its own.
struct Onsets {
    std::vector<int> at;
    int gapped = 0;
};

Onsets onsets(const std::vector<int16_t> &s)
{
    Onsets found;
    const int block = kRate / 100;
    int runStart = -1, runEnd = -1, lastEnd = -1;
    bool gapped = false;
    const auto close = [&] {
        if (runStart >= 0 && runEnd - runStart >= kRate / 5) {
            found.at.push_back(runStart);
            found.gapped += gapped ? 1 : 0;
        }
    };
    for (int at = 0; at + block <= int(s.size()); at += block) {
        double e = 0;
        for (int i = 0; i < block; ++i)
            e += double(s[size_t(at + i)]) * s[size_t(at + i)];
        if (std::sqrt(e / block) <= 1036.0)
            continue;
        if (lastEnd < 0 || at - lastEnd >= kRate / 10) {
            close();
            runStart = at;
            gapped = false;
        } else if (at != lastEnd && at - runStart < kRate / 5) {
            gapped = true;
        }
        lastEnd = runEnd = at + block;
    }
    close();
    return found;
}

void printLatency(const char *what, const std::vector<double> &ms, double aimMedian)
{
    const double median = percentile(ms, 0.5);
    std::printf("%-34s median %5.0f ms, 95th percentile %5.0f ms over %zu", what, median, percentile(ms, 0.95),
                ms.size());
    if (aimMedian > 0)
        std::printf(" (aim: median <= %.0f%s)", aimMedian, median <= aimMedian ? "" : ", MISSED");
    std::printf("\n");
}

// The server's own count of what the clients' streams hold: for each
// stream of that media name, its buffer and its device's latency in ms,
// averaged over the readings taken.
class StreamLatency {
public:
    StreamLatency(const char *kind, const char *mediaName) : m_kind(kind), m_name(mediaName) { }
    void sample(PulseServer &pulse)
    {
        const QString out = pulse.pactl({"list", m_kind});
        for (const QString &block : out.split(QRegularExpression("\\n(?=\\S)"))) {
            if (!block.contains(QString("media.name = \"%1\"").arg(m_name)))
                continue;
            const auto buffer = QRegularExpression("Buffer Latency: (\\d+) usec").match(block);
            const auto device = QRegularExpression("(?:Sink|Source) Latency: (\\d+) usec").match(block);
            if (buffer.hasMatch() && device.hasMatch()) {
                m_ms += (buffer.captured(1).toDouble() + device.captured(1).toDouble()) / 1000.0;
                ++m_count;
            }
        }
    }
    double ms() const { return m_count ? m_ms / m_count : -1; }

private:
    QString m_kind, m_name;
    double m_ms = 0;
    int m_count = 0;
};

void benchCall()
{
    auto server = std::make_unique<PulseServer>();
    PulseServer &pulse = *server;
    if (!pulse.start()) {
        std::printf("call over PulseAudio: skipped (%s)\n", qPrintable(pulse.error()));
        return;
    }
    for (const char *c : {"a", "b"})
        if (pulse.loadPipeSource(QString("mic_") + c, QString("Mic") + c) < 0 ||
            pulse.loadNullSink(QString("spk_") + c, QString("Speaker") + c) < 0)
            return fail("the private sound server did not load its devices");
    auto micA = pulse.feeder("mic_a"), micB = pulse.feeder("mic_b");
    TimedMonitor monitor(pulse, "spk_b.monitor");
    if (!micA->ok() || !micB->ok() || !monitor.ok())
        return fail("the pipe sources or the monitor did not open");

    BenchCall call(QDir::tempPath() + "/korvalin-bench-media-call-" +
                       QString::number(QCoreApplication::applicationPid()),
                   pulse.environment());
    if (const char *failed = call.start())
        return fail(failed);
    ChildProcess *a = call.a.get(), *b = call.b.get();
    call.readFor(1000);

    {
        const CpuSpan idle(a->pid(), b->pid());
        call.readFor(10000);
        idle.print("idle call (connected, no media)", 3, 3);
    }

    b->send("audiostart Micb Speakerb");
    a->send("audiostart Mica Speakera");
    if (!b->expect("^AUDIOSTARTED ", 10000).startsWith("AUDIOSTARTED 1") ||
        !a->expect("^AUDIOSTARTED ", 10000).startsWith("AUDIOSTARTED 1"))
        return fail("the audio did not start");
    call.readFor(1000);
    constexpr int kBursts = 30;
    micA->feed(bursts(kBursts));
    StreamLatency capture("source-outputs", "Korvalin microphone"), playout("sink-inputs", "Korvalin playback");
    {
        const CpuSpan audio(a->pid(), b->pid());
        // The streams' buffers read once a second meanwhile.
        for (int s = 0; s < 1 + kBursts + 1; ++s) {
            capture.sample(pulse);
            playout.sample(pulse);
            call.readFor(1000);
        }
        audio.print("audio call (30 s of bursts)", 3, 3);
    }
    const double fedAt = micA->fedAtMs();

    if (!call.startVideo())
        return fail("the call's video did not start");
    call.readFor(3000);
    {
        const int taken = call.picturesTaken(), shown = call.picturesShown();
        const CpuSpan video(a->pid(), b->pid());
        call.readFor(15000);
        video.print("audio and video call (640x480, 320 kbit/s)", 15, 5);
        video.printPictures(call.picturesTaken() - taken, call.picturesShown() - shown, "video encoder",
                            "video decoder");
    }
    call.finish();
    micA.reset();
    micB.reset();
    server.reset(); // parec ends with its server
    monitor.stop();

    // Mouth to ear: each burst heard in the monitor against when its onset
    // entered A's pipe.
    std::vector<double> audioMs;
    const Onsets heardOnsets = onsets(monitor.samples());
    for (const int at : heardOnsets.at) {
        const double heard = monitor.startMs() + at / 16.0;
        const double k = std::floor((heard - fedAt - 1000.0) / 1000.0);
        if (k < 0 || k >= kBursts)
            continue;
        audioMs.push_back(heard - (fedAt + 1000.0 + 1000.0 * k));
    }
    if (fedAt <= 0 || audioMs.size() < kBursts * 9 / 10)
        fail("too few bursts reached B's monitor");
    else {
        printLatency("burst onset, A's source to B's monitor", audioMs, 130);
        // Where the median went: what the server held in the capture and
        // play-out streams (its own count, averaged over the readings), the
        // engine frame (a sample waits for the rest of its 40 ms frame, 20 ms
        // on average) and what is left: B's jitter buffer, the relay and the
        // threads' turns.
        const double frame = 20, median = percentile(audioMs, 0.5);
        std::printf("%-34s capture buffer %.0f ms, encoder frame %.0f ms, play-out buffer %.0f ms, "
                    "jitter buffer and the rest %.0f ms\n",
                    "  delay budget (median)", capture.ms(), frame, playout.ms(),
                    median - capture.ms() - frame - playout.ms());
        const double p95 = percentile(audioMs, 0.95);
        std::printf(
            "%-34s (aim: 95th percentile <= 180%s); %d bursts broken by a gap under 100 ms in their first 200 ms\n", "",
            p95 <= 180 ? "" : ", MISSED", heardOnsets.gapped);
    }

    const std::vector<double> videoMs = call.cameraToTileMs();
    if (videoMs.size() < 50)
        fail("the call showed too few pictures");
    else
        printLatency("picture, A's camera to B's tile", videoMs, 0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::vector<int16_t> pcm = speechLike();
    MediaEngine engine;
    CAudioIO &io = *engine.audioIO();
    io.setQuality(8);
    io.setSending(true);

    // ---- capture frame ----
    const double capture =
        microsPerFrame(kFrames, [&](int f) { io.captureCallback(pcm.data() + kFrame * (f % kFrames), kFrame); });
    void *enc = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    int on = 1, rate = 16000, q = 8;
    speex_encoder_ctl(enc, SPEEX_SET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(enc, SPEEX_SET_VAD, &on);
    speex_encoder_ctl(enc, SPEEX_SET_DTX, &on);
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    SpeexPreprocessState *pre = speex_preprocess_state_init(kFrame, 16000);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_VAD, &on);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<char>> packets(kFrames);
    std::vector<int16_t> work(kFrame);
    const double rawEncode = microsPerFrame(kFrames, [&](int f) {
        std::copy(pcm.begin() + kFrame * f, pcm.begin() + kFrame * (f + 1), work.begin());
        speex_preprocess_run(pre, work.data());
        speex_bits_reset(&bits);
        speex_encode_int(enc, work.data(), &bits);
        speex_encode_int(enc, work.data() + 320, &bits);
        char out[2000];
        const int n = speex_bits_write(&bits, out, sizeof out);
        packets[size_t(f)].assign(out, out + n);
    });
    report("capture frame (CAudioIO)", capture, "libspeex preprocess+encode", rawEncode);

    // ---- a member's play-out frame ----
    AudioDec dec(&engine, 1);
    const double getFrame = microsPerFrame(kFrames, [&](int f) {
        const std::vector<char> &p = packets[size_t(f % kFrames)];
        dec.putSpeexPacket(reinterpret_cast<const uint8_t *>(p.data()), int(p.size()), uint16_t(40 * f));
        dec.getFrame();
    });
    void *spxDec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    speex_decoder_ctl(spxDec, SPEEX_SET_ENH, &on);
    SpeexBits decBits;
    speex_bits_init(&decBits);
    const double rawDecode = microsPerFrame(kFrames, [&](int f) {
        const std::vector<char> &p = packets[size_t(f % kFrames)];
        speex_bits_read_from(&decBits, const_cast<char *>(p.data()), int(p.size()));
        speex_decode_int(spxDec, &decBits, work.data());
        speex_decode_int(spxDec, &decBits, work.data() + 320);
    });
    LavcSpeexDecoder lavc;
    const double lavcDecode =
        lavc.ok() ? microsPerFrame(kFrames,
                                   [&](int f) {
                                       const std::vector<char> &p = packets[size_t(f % kFrames)];
                                       lavc.decode(reinterpret_cast<const uint8_t *>(p.data()), int(p.size()));
                                   })
                  : 0.0;
    report("member frame (AudioDec::getFrame)", getFrame, "libspeex decode", rawDecode);
    if (lavc.ok())
        report("member frame (AudioDec::getFrame)", getFrame, "libavcodec speex decode", lavcDecode);

    // ---- G.722, the played file's sound ----
    G722State state;
    g722EncoderReset(&state);
    std::vector<uint8_t> g722(size_t(kFrame / 2) * kFrames);
    const double ourEncode = microsPerFrame(
        kFrames, [&](int f) { g722Encode(pcm.data() + kFrame * f, g722.data() + kFrame / 2 * f, kFrame, &state); });
    g722DecoderReset(&state);
    std::vector<int16_t> back(pcm.size());
    const double ourDecode = microsPerFrame(kFrames, [&](int f) {
        g722Decode(g722.data() + kFrame / 2 * f, back.data() + kFrame * f, 1, kFrame / 2, &state);
    });
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<uint8_t> lavcBytes = lavcG722Encode(pcm);
    auto t1 = std::chrono::steady_clock::now();
    lavcG722Decode(lavcBytes);
    auto t2 = std::chrono::steady_clock::now();
    const double lavcEncode = std::chrono::duration<double, std::micro>(t1 - t0).count() / kFrames;
    const double lavcDecodeG722 = std::chrono::duration<double, std::micro>(t2 - t1).count() / kFrames;
    report("G.722 encode (g722Encode)", ourEncode, "libavcodec adpcm_g722 encode", lavcEncode);
    report("G.722 decode (g722Decode)", ourDecode, "libavcodec adpcm_g722 decode", lavcDecodeG722);

    speex_bits_destroy(&decBits);
    speex_decoder_destroy(spxDec);
    speex_bits_destroy(&bits);
    speex_preprocess_state_destroy(pre);
    speex_encoder_destroy(enc);

    benchCall();
    return g_failures == 0 ? 0 : 1;
}
