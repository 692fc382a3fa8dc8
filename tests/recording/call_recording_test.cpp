// A real client records a call through its test socket; the file it wrote,
// clocked by its sound engine, is read back with ffprobe and ffmpeg.
// - With a second real client, signed in at the test directory, their sound
//   through a private PulseAudio server where each has its own microphone
//   with its own tone: B sees the recording state; the file's format, its
//   length against the recorded time in the log, and both members' tones.
// - With a headless client whose camera flashes while its microphone beeps:
//   in the recording, B's tile turns bright when B's beep starts.
#include "call_support.h"
#include "media_tools.h"
#include "pulse_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

QString firstFile(const QString &root, const QString &name)
{
    QDirIterator it(root, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

struct Caller {
    ClientHome home;
    std::unique_ptr<Child> proc;
    TestSocket hooks;
    QJsonValue get(const QString &property) { return hooks.get(QStringLiteral("MyOstrel"), property); }
    bool call(const QString &method, const QString &args)
    {
        return hooks.ask(QStringLiteral("call MyOstrel %1 %2").arg(method, args)).startsWith(QLatin1String("ok "));
    }
};

// The recording's log, read back: the size the recorder started at and the
// recorded time it stopped with (ticks x 40 ms).
struct LogFacts {
    int width = 0, height = 0, frameRate = 0;
    qint64 audioStreamMs = -1;
};

LogFacts readLog(const QString &path)
{
    LogFacts facts;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return facts;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split('\t');
        if (line.contains("startMIXsaving") && fields.size() >= 6) {
            facts.width = fields[fields.size() - 3].toInt();
            facts.height = fields[fields.size() - 2].toInt();
            facts.frameRate = fields[fields.size() - 1].toInt();
        } else if (line.contains("stopMIXEDsaving") && !fields.isEmpty()) {
            facts.audioStreamMs = fields.last().toLongLong();
        }
    }
    return facts;
}

constexpr double kToneA = 1000, kToneB = 625;

TEST(CallRecording, ARecordsACallWithBAndTheFileHoldsPicturesAndSound)
{
    // The feeders go after the server: a feeder whose pipe nobody reads any
    // more ends when the server goes.
    std::unique_ptr<PulseServer::Feeder> micA, micB;
    PulseServer pulse;
    if (!pulse.start())
        GTEST_SKIP() << pulse.error().toStdString();
    ASSERT_GE(pulse.loadNullSink("speaker", "Speaker"), 0);
    ASSERT_GE(pulse.loadPipeSource("mic_a", "MicrophoneA"), 0);
    ASSERT_GE(pulse.loadPipeSource("mic_b", "MicrophoneB"), 0);
    ASSERT_FALSE(pulse.pactl({"set-default-sink", "speaker"}).isNull());
    micA = pulse.feeder("mic_a");
    micB = pulse.feeder("mic_b");
    ASSERT_TRUE(micA && micA->ok() && micB && micB->ok());
    // Each member's microphone hears its own tone for the whole test. B's
    // sound goes through its noise suppression, which takes a steady tone for
    // noise: B's comes in 250 ms bursts, as speech comes in syllables.
    micA->feed(sine(kToneA, 16000 * 240, 6000));
    std::vector<int16_t> bursts = sine(kToneB, 16000 * 240, 6000);
    for (size_t i = 0; i < bursts.size(); ++i)
        if (i / 4000 % 2)
            bursts[i] = 0;
    micB->feed(bursts);

    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    const QString a = QStringLiteral("ann@example.org"), b = QStringLiteral("bob@example.org");
    const QString digestA = opensslMd5("pw-a"), digestB = opensslMd5("pw-b");
    d.proc->send(QStringLiteral("account %1 %2 Ann").arg(a, digestA));
    d.proc->send(QStringLiteral("account %1 %2 Bob").arg(b, digestB));
    d.proc->send(QStringLiteral("buddy %1 %2").arg(a, b));
    ASSERT_FALSE(d.proc->expect("^OK buddy").isEmpty());

    Caller ann, bob;
    auto settingsFor = [&](const QString &login, const QString &digest, const QString &mic, bool autoAccept) {
        QList<QPair<QString, QVariant>> s = clientSettings(d, login, digest);
        s << qMakePair(QStringLiteral("Audio Record"), QVariant(mic))
          << qMakePair(QStringLiteral("Audio Play"), QVariant(QStringLiteral("Speaker")));
        if (autoAccept)
            s << qMakePair(QStringLiteral("Auto Accept Calls"), QVariant(1));
        return s;
    };
    ann.home.writeSettings(settingsFor(a, digestA, QStringLiteral("MicrophoneA"), false));
    bob.home.writeSettings(settingsFor(b, digestB, QStringLiteral("MicrophoneB"), true));
    for (Caller *c : {&ann, &bob}) {
        ASSERT_TRUE(trustTestCa(c->home));
        ClientOptions options;
        options.testSocket = true;
        options.name = c == &ann ? QStringLiteral("ann") : QStringLiteral("bob");
        options.env = {{QStringLiteral("PULSE_SERVER"), pulse.environment().value(QStringLiteral("PULSE_SERVER"))}};
        c->proc = startClientWith(c->home, relay, options);
    }
    auto logs = [&] { return (ann.proc->log() + bob.proc->log()).toStdString(); };
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org"), 90000)) << logs();
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Bob/bob@example.org"), 90000)) << logs();
    ASSERT_TRUE(ann.proc->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 60000));
    ASSERT_TRUE(bob.proc->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 60000));
    // Each client runs its sound on its own microphone.
    ASSERT_TRUE(ann.proc->waitFor(QStringLiteral("^ in: MicrophoneA"), 60000)) << logs();
    ASSERT_TRUE(bob.proc->waitFor(QStringLiteral("^ in: MicrophoneB"), 60000)) << logs();
    auto pump = [&] {
        ann.proc->log();
        bob.proc->log();
    };
    for (Caller *c : {&ann, &bob})
        ASSERT_TRUE(c->hooks.connect(c->home.testSocketPath(), *c->proc, 120000, pump)) << logs();

    // A calls B, who answers by itself.
    ASSERT_TRUE(ann.call("slot_start_call", "[\"Bob/bob@example.org\"]")) << ann.hooks.lastError.toStdString();
    ASSERT_TRUE(pollUntil(
        [&] { return ann.get("inCall") == QJsonValue(true) && bob.get("inCall") == QJsonValue(true); }, 60000, pump))
        << logs();

    // B joined without the word; A, the moderator, gives it, and B's sound
    // goes out (its send rate is reported after 60 frames).
    ASSERT_TRUE(ann.call("slot_remoteAudio", "[1, true]"));
    ASSERT_TRUE(pollUntil([&] { return bob.get("sendAudioInfo").toString().contains("kbit/s"); }, 60000, pump))
        << logs();

    // A records 20 s; B learns it from A.
    ASSERT_TRUE(ann.call("slot_record", "[true]"));
    EXPECT_EQ(QJsonValue(true), ann.get("isRecorded"));
    EXPECT_TRUE(bob.hooks.waitFor("MyOstrel", "isRecorded", true, 20000, pump)) << logs();
    pollUntil([] { return false; }, 20000, pump);
    ASSERT_TRUE(ann.call("slot_record", "[false]"));
    EXPECT_EQ(QJsonValue(false), ann.get("isRecorded"));
    EXPECT_TRUE(bob.hooks.waitFor("MyOstrel", "isRecorded", false, 20000, pump));

    const QString folder = ann.home.root.filePath("home/Documents/My Korvalin Recordings");
    const QString file = firstFile(folder, "all-in-one.wmv");
    ASSERT_FALSE(file.isEmpty()) << logs();
    const LogFacts facts = readLog(firstFile(folder, "log.txt"));
    ASSERT_GT(facts.width, 0) << "the log names no recording size";
    EXPECT_EQ(12, facts.frameRate);
    // The sound engine clocked the recorder for about the 20 s (the test
    // socket's round trips and the start-up's 32 frames move it a little).
    ASSERT_GT(facts.audioStreamMs, 15000) << logs();
    EXPECT_LT(facts.audioStreamMs, 40000);

    ToolResult check = runTool("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(0, check.exitCode);
    EXPECT_TRUE(check.err.isEmpty()) << check.err.constData();
    const QJsonObject probed = probe(file);
    EXPECT_EQ("asf", probed["format"].toObject()["format_name"].toString());
    QJsonObject video, audio;
    for (const QJsonValue &v : probed["streams"].toArray()) {
        if (v.toObject()["codec_type"].toString() == "video")
            video = v.toObject();
        else if (v.toObject()["codec_type"].toString() == "audio")
            audio = v.toObject();
    }
    EXPECT_EQ("wmv2", video["codec_name"].toString());
    EXPECT_EQ(facts.width, video["width"].toInt());
    EXPECT_EQ(facts.height, video["height"].toInt());
    EXPECT_EQ("25/2", video["r_frame_rate"].toString());
    EXPECT_EQ("wmav2", audio["codec_name"].toString());
    EXPECT_EQ("16000", audio["sample_rate"].toString());
    EXPECT_EQ(1, audio["channels"].toInt());
    // The file lasts what the recorder ticked.
    const double seconds = probed["format"].toObject()["duration"].toString().toDouble();
    EXPECT_NEAR(double(facts.audioStreamMs) / 1000.0, seconds, 0.1);

    // A picture every 80 ms of the recording.
    const std::vector<DecodedPicture> pictures = decodeLuma(file, facts.width, facts.height);
    EXPECT_NEAR(double(pictures.size()), double(facts.audioStreamMs) / 80.0, 2.0);

    // Both members' tones are in the recorded sound: A's own microphone and
    // B's, which reached A through the call.
    const std::vector<int16_t> sound = decodeAudio16k(file);
    ASSERT_GT(sound.size(), size_t(16000 * 12));
    const int from = 16000 * 8, n = 16000 * 4;
    const double levelA = toneAmplitude(sound.data() + from, n, kToneA, 16000);
    const double levelB = toneAmplitude(sound.data() + from, n, kToneB, 16000);
    EXPECT_GT(levelA, 1000.0) << "B " << levelB;
    EXPECT_GT(levelB, 300.0) << "A " << levelA << logs();
    EXPECT_LT(toneAmplitude(sound.data() + from, n, 1600, 16000), 200.0);

    EXPECT_TRUE(ann.proc->terminate());
    EXPECT_TRUE(bob.proc->terminate());
}

// The flash and the beep of B in A's recording: when B's tile turns bright
// (frames of the recording's pictures) and when its beep starts (10 ms
// steps of the recording's sound).
struct Onsets {
    std::vector<double> flashes, beeps;
    size_t tilePixels = 0;
    QString tileMeans; // "ms:mean" of every picture, to tell a failure's cause
};

Onsets flashesAndBeeps(const std::vector<DecodedPicture> &pictures, const std::vector<int16_t> &sound)
{
    Onsets o;
    if (pictures.empty())
        return o;
    // B's tile: where the pictures swing from dark to white.
    const size_t n = pictures.front().luma.size();
    std::vector<uint8_t> lo(n, 255), hi(n, 0);
    for (const DecodedPicture &p : pictures)
        for (size_t i = 0; i < n && i < p.luma.size(); ++i) {
            lo[i] = std::min(lo[i], p.luma[i]);
            hi[i] = std::max(hi[i], p.luma[i]);
        }
    std::vector<size_t> tile;
    for (size_t i = 0; i < n; ++i)
        if (hi[i] - lo[i] >= 120)
            tile.push_back(i);
    o.tilePixels = tile.size();
    if (tile.empty())
        return o;
    std::vector<double> mean;
    for (const DecodedPicture &p : pictures) {
        double sum = 0;
        for (size_t i : tile)
            sum += i < p.luma.size() ? p.luma[i] : 0;
        mean.push_back(sum / double(tile.size()));
    }
    // The flash is lit 15 % of the time: the 5th and 95th percentiles are
    // the tile dark and lit, so that a single odd picture (the layout
    // changing as the recording starts) does not move the threshold.
    std::vector<double> sorted = mean;
    std::sort(sorted.begin(), sorted.end());
    const double bright = (sorted[sorted.size() / 20] + sorted[sorted.size() * 19 / 20]) / 2;
    for (size_t k = 1; k < mean.size(); ++k)
        if (mean[k] > bright && mean[k - 1] <= bright)
            o.flashes.push_back(pictures[k].ms);
    for (size_t k = 0; k < mean.size(); ++k)
        o.tileMeans += QString::asprintf("%.0f:%.0f ", pictures[k].ms, mean[k]);

    // The beep: 1 kHz in 10 ms steps, louder than a third of its loudest
    // after at least half a second below.
    std::vector<double> level;
    for (size_t s = 0; s + 160 <= sound.size(); s += 160)
        level.push_back(toneAmplitude(sound.data() + s, 160, 1000, 16000));
    if (level.empty())
        return o;
    const double loud = *std::max_element(level.begin(), level.end()) / 3;
    int quiet = 0;
    for (size_t k = 0; k < level.size(); ++k) {
        if (level[k] > loud && quiet >= 50)
            o.beeps.push_back(double(k) * 10);
        quiet = level[k] > loud ? 0 : quiet + 1;
    }
    return o;
}

TEST(CallRecording, AFlashAndABeepOfTheOtherMemberStayTogetherInTheRecording)
{
    // B flashes and beeps together for 300 ms every 2 s.
    constexpr int kPeriodMs = 2000, kFlashMs = 300;
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    // A: the real client that records, on the fake sound server (its own
    // microphone silent).
    Caller ann;
    ann.proc = startRealMember(d, relay, ann.home, QStringLiteral("ann@example.org"), QStringLiteral("Ann"));
    ASSERT_TRUE(ann.proc);
    auto bob = startHeadlessMember(relay, QStringLiteral("Bob/bob@example.org"),
                                   {"--flash", QStringLiteral("%1:%2").arg(kPeriodMs).arg(kFlashMs)});
    auto logs = [&] { return (ann.proc->log() + bob->log()).toStdString(); };
    auto pump = [&] {
        ann.proc->log();
        bob->log();
    };
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org"), 90000)) << logs();
    ASSERT_FALSE(bob->expect("^EVENT server_connection [1-9]", 60000).isEmpty()) << logs();
    ASSERT_TRUE(ann.proc->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 60000)) << logs();
    ASSERT_TRUE(ann.hooks.connect(ann.home.testSocketPath(), *ann.proc, 120000, pump)) << logs();

    // A calls B, who answers, gets the word, and sends its sound and camera.
    ASSERT_TRUE(ann.call("slot_start_call", "[\"Bob/bob@example.org\"]")) << ann.hooks.lastError.toStdString();
    ASSERT_FALSE(bob->expect("^EVENT invitation", 60000).isEmpty()) << logs();
    bob->send("accept");
    ASSERT_TRUE(ann.hooks.waitFor("MyOstrel", "inCall", true, 60000, pump)) << logs();
    ASSERT_TRUE(ann.call("slot_remoteAudio", "[1, true]"));
    bob->send("audiostart - -");
    ASSERT_TRUE(bob->expect("^AUDIOSTARTED ", 30000).startsWith("AUDIOSTARTED 1")) << logs();
    bob->send("video 320 240");
    ASSERT_FALSE(bob->expect("^VIDEO 0", 30000).isEmpty()) << logs();
    // A shows B's pictures (and plays B's sound) for a while first.
    pollUntil([] { return false; }, 8000, pump);

    // A records 14 s: seven flashes.
    ASSERT_TRUE(ann.call("slot_record", "[true]"));
    pollUntil([] { return false; }, 14000, pump);
    ASSERT_TRUE(ann.call("slot_record", "[false]"));
    bob->send("quit");
    EXPECT_FALSE(bob->expect("^BYE", 60000).isEmpty());

    const QString folder = ann.home.root.filePath("home/Documents/My Korvalin Recordings");
    const QString file = firstFile(folder, "all-in-one.wmv");
    ASSERT_FALSE(file.isEmpty()) << logs();
    const LogFacts facts = readLog(firstFile(folder, "log.txt"));
    ASSERT_GT(facts.width, 0) << "the log names no recording size";
    const Onsets o = flashesAndBeeps(decodeLuma(file, facts.width, facts.height), decodeAudio16k(file));
    // However small A's layout draws the tile, it is some hundred pixels.
    ASSERT_GT(o.tilePixels, size_t(100)) << "no tile flashes in the recording" << logs();
    ASSERT_GE(o.flashes.size(), size_t(4)) << o.tileMeans.toStdString() << logs();
    ASSERT_GE(o.beeps.size(), size_t(4)) << logs();
    // Each flash with its beep, the nearest one (they are 2 s apart). A
    // loaded machine shows some pictures late, so single flashes stray; the
    // lip sync is the middle of them.
    std::vector<double> offsets;
    for (double flash : o.flashes) {
        const auto nearest = std::min_element(o.beeps.begin(), o.beeps.end(), [&](double x, double y) {
            return std::abs(x - flash) < std::abs(y - flash);
        });
        if (std::abs(*nearest - flash) > kPeriodMs / 2)
            continue;
        std::printf("flash at %.0f ms, beep at %.0f ms of the recording: %+.0f ms\n", flash, *nearest,
                    flash - *nearest);
        offsets.push_back(flash - *nearest);
    }
    ASSERT_GE(offsets.size(), size_t(4));
    std::nth_element(offsets.begin(), offsets.begin() + long(offsets.size() / 2), offsets.end());
    EXPECT_LE(std::abs(offsets[offsets.size() / 2]), 200.0) << "the flashes stand that far from their beeps";
    EXPECT_TRUE(ann.proc->terminate());
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // A feeder writing into the pipe of a server that went gets an error,
    // not the signal.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
