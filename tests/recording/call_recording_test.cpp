// Two real clients in a call through the test relay, signed in at the test
// directory, their sound through a private PulseAudio server where each has
// its own microphone with its own tone. A records 20 s of the call through
// its test socket; B sees the recording state; the file A wrote, clocked by
// A's sound engine, is read back with ffprobe and ffmpeg: its format, its
// length against the recorded time in the log, and both members' tones.
#include "media_tools.h"
#include "pulse_server.h"
#include "signin_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

namespace {

Certificates *certs = nullptr;
QTemporaryDir *certDir = nullptr;

QString md5OfText(const QByteArray &text)
{
    QFile f(certDir->filePath(QStringLiteral("digest-input")));
    f.open(QIODevice::WriteOnly);
    f.write(text);
    f.close();
    QByteArray out;
    runProgram(QStringLiteral("openssl"), {"dgst", "-md5", "-r", f.fileName()}, &out);
    return QString::fromLatin1(out.left(32));
}

bool waitUntil(const std::function<bool()> &cond, int ms)
{
    for (int waited = 0; !cond(); waited += 100) {
        if (waited > ms)
            return false;
        QThread::msleep(100);
    }
    return true;
}

// One request line on a client's test socket; the reply without "ok ", or
// an empty string on an error.
QString hook(const QString &socketPath, const QString &request)
{
    QLocalSocket s;
    s.connectToServer(socketPath);
    if (!s.waitForConnected(5000))
        return QString();
    s.write(request.toUtf8() + '\n');
    s.waitForBytesWritten(5000);
    QByteArray reply;
    while (!reply.endsWith('\n') && s.waitForReadyRead(20000))
        reply += s.readAll();
    reply = reply.trimmed();
    return reply.startsWith("ok ") ? QString::fromUtf8(reply.mid(3)) : QString();
}

QString firstFile(const QString &root, const QString &name)
{
    QDirIterator it(root, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

struct Caller {
    ClientHome home;
    std::unique_ptr<Child> proc;
    QString socket() const { return home.root.filePath(QStringLiteral("hooks/ui.sock")); }
    QString get(const QString &property) const { return hook(socket(), "get MyOstrel " + property); }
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

    Directory d = startDirectory(*certs);
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    const QString a = QStringLiteral("ann@example.org"), b = QStringLiteral("bob@example.org");
    const QString digestA = md5OfText("pw-a"), digestB = md5OfText("pw-b");
    d.proc->send(QStringLiteral("account %1 %2 Ann").arg(a, digestA));
    d.proc->send(QStringLiteral("account %1 %2 Bob").arg(b, digestB));
    d.proc->send(QStringLiteral("buddy %1 %2").arg(a, b));
    ASSERT_FALSE(d.proc->expect("^OK buddy").isEmpty());

    Caller ann, bob;
    auto settingsFor = [&](const QString &login, const QString &digest, const QString &mic, bool autoAccept) {
        QList<QPair<QString, QVariant>> s{{"Email", login},
                                          {"Password", digest},
                                          {"Database Url", d.url()},
                                          {"Payload Key", QString::fromLatin1(kTestPayloadKey)},
                                          {"IP Port", freeUdpPort()},
                                          {"use P2P", 0},
                                          {"use IE ProxySettings", 0},
                                          {"Proxy Address", QString()},
                                          {"Audio Record", mic},
                                          {"Audio Play", QStringLiteral("Speaker")}};
        if (autoAccept)
            s.append({"Auto Accept Calls", 1});
        return s;
    };
    ann.home.writeSettings(settingsFor(a, digestA, QStringLiteral("MicrophoneA"), false));
    bob.home.writeSettings(settingsFor(b, digestB, QStringLiteral("MicrophoneB"), true));
    for (Caller *c : {&ann, &bob}) {
        ASSERT_EQ(0, runProgram(buildPath("tools/tls_settings/korvalin_tls_settings"),
                                {"--config", c->home.configFile(), "--ca", certs->ca}));
        QProcessEnvironment env = c->home.environment(relay);
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.environment().value(QStringLiteral("PULSE_SERVER")));
        env.insert(QStringLiteral("KORVALIN_TEST_HOOKS"), c->socket());
        c->proc = std::make_unique<Child>(c == &ann ? "ann" : "bob", buildPath("korvalin"), QStringList(), env);
    }
    auto logs = [&] { return (ann.proc->log() + bob.proc->log()).toStdString(); };
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org"), 90000)) << logs();
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Bob/bob@example.org"), 90000)) << logs();
    ASSERT_TRUE(ann.proc->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 60000));
    ASSERT_TRUE(bob.proc->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 60000));
    // Each client runs its sound on its own microphone.
    ASSERT_TRUE(ann.proc->waitFor(QStringLiteral("^ in: MicrophoneA"), 60000)) << logs();
    ASSERT_TRUE(bob.proc->waitFor(QStringLiteral("^ in: MicrophoneB"), 60000)) << logs();

    // A calls B, who answers by itself.
    ASSERT_FALSE(hook(ann.socket(), "call MyOstrel slot_start_call [\"Bob/bob@example.org\"]").isNull());
    ASSERT_TRUE(waitUntil([&] { return ann.get("inCall") == "true" && bob.get("inCall") == "true"; }, 60000))
        << logs();

    // B joined without the word; A, the moderator, gives it, and B's sound
    // goes out (its send rate is reported after 60 frames).
    ASSERT_FALSE(hook(ann.socket(), "call MyOstrel slot_remoteAudio [1, true]").isNull());
    ASSERT_TRUE(waitUntil([&] { return bob.get("sendAudioInfo").contains("kbit/s"); }, 60000)) << logs();

    // A records 20 s; B learns it from A.
    ASSERT_FALSE(hook(ann.socket(), "call MyOstrel slot_record [true]").isNull());
    EXPECT_EQ("true", ann.get("isRecorded"));
    EXPECT_TRUE(waitUntil([&] { return bob.get("isRecorded") == "true"; }, 20000)) << logs();
    QThread::msleep(20000);
    ASSERT_FALSE(hook(ann.socket(), "call MyOstrel slot_record [false]").isNull());
    EXPECT_EQ("false", ann.get("isRecorded"));
    EXPECT_TRUE(waitUntil([&] { return bob.get("isRecorded") == "false"; }, 20000));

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

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // A feeder writing into the pipe of a server that went gets an error,
    // not the signal.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Certificates made;
    if (!made.make(dir.path())) {
        std::fprintf(stderr, "cannot make the test certificates: %s\n", made.error.toLocal8Bit().constData());
        return 1;
    }
    certs = &made;
    certDir = &dir;
    return RUN_ALL_TESTS();
}
