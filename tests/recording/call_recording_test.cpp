// Two real clients in a call through the test relay, signed in at the test
// directory, their sound through a private PulseAudio server whose
// microphone plays a 1 kHz tone. A records the call through its test
// socket; B sees the recording state; the file A wrote is read back with
// ffprobe and ffmpeg.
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

TEST(CallRecording, ARecordsACallWithBAndTheFileHoldsPicturesAndSound)
{
    PulseServer pulse;
    if (!pulse.start())
        GTEST_SKIP() << pulse.error().toStdString();
    ASSERT_GE(pulse.loadNullSink("speaker", "Speaker"), 0);
    ASSERT_GE(pulse.loadPipeSource("mic", "Microphone"), 0);
    ASSERT_FALSE(pulse.pactl({"set-default-sink", "speaker"}).isNull());
    ASSERT_FALSE(pulse.pactl({"set-default-source", "mic"}).isNull());
    std::unique_ptr<PulseServer::Feeder> mic = pulse.feeder("mic");
    ASSERT_TRUE(mic && mic->ok());
    std::vector<int16_t> tone(16000 * 120);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(std::lround(6000 * std::sin(2 * M_PI * 1000 * double(i) / 16000)));
    mic->feed(tone);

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
    auto settingsFor = [&](const QString &login, const QString &digest, bool autoAccept) {
        QList<QPair<QString, QVariant>> s{{"Email", login},
                                          {"Password", digest},
                                          {"Database Url", d.url()},
                                          {"Payload Key", QString::fromLatin1(kTestPayloadKey)},
                                          {"IP Port", freeUdpPort()},
                                          {"use P2P", 0},
                                          {"use IE ProxySettings", 0},
                                          {"Proxy Address", QString()}};
        if (autoAccept)
            s.append({"Auto Accept Calls", 1});
        return s;
    };
    ann.home.writeSettings(settingsFor(a, digestA, false));
    bob.home.writeSettings(settingsFor(b, digestB, true));
    for (Caller *c : {&ann, &bob}) {
        ASSERT_EQ(0, runProgram(buildPath("tools/tls_settings/korvalin_tls_settings"),
                                {"--config", c->home.configFile(), "--ca", certs->ca}));
        QProcessEnvironment env = c->home.environment(relay);
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.environment().value(QStringLiteral("PULSE_SERVER")));
        env.insert(QStringLiteral("KORVALIN_TEST_HOOKS"), c->socket());
        c->proc = std::make_unique<Child>(c == &ann ? "ann" : "bob", buildPath("korvalin"), QStringList(), env);
    }
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org"), 90000))
        << ann.proc->log().toStdString();
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Bob/bob@example.org"), 90000))
        << bob.proc->log().toStdString();
    ASSERT_TRUE(ann.proc->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 60000));
    ASSERT_TRUE(bob.proc->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 60000));

    // A calls B, who answers by itself.
    ASSERT_FALSE(hook(ann.socket(), "call MyOstrel slot_start_call [\"Bob/bob@example.org\"]").isNull());
    ASSERT_TRUE(waitUntil([&] { return ann.get("inCall") == "true" && bob.get("inCall") == "true"; }, 60000))
        << ann.proc->log().toStdString() << bob.proc->log().toStdString();

    // A records; B learns it from A.
    ASSERT_FALSE(hook(ann.socket(), "call MyOstrel slot_record [true]").isNull());
    EXPECT_EQ("true", ann.get("isRecorded"));
    EXPECT_TRUE(waitUntil([&] { return bob.get("isRecorded") == "true"; }, 20000)) << bob.proc->log().toStdString();
    QThread::msleep(10000);
    ASSERT_FALSE(hook(ann.socket(), "call MyOstrel slot_record [false]").isNull());
    EXPECT_EQ("false", ann.get("isRecorded"));
    EXPECT_TRUE(waitUntil([&] { return bob.get("isRecorded") == "false"; }, 20000));

    const QString file = firstFile(ann.home.root.filePath("home/Documents/My Korvalin Recordings"), "all-in-one.wmv");
    ASSERT_FALSE(file.isEmpty()) << ann.proc->log().toStdString();
    EXPECT_FALSE(firstFile(ann.home.root.filePath("home/Documents/My Korvalin Recordings"), "log.txt").isEmpty());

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
    EXPECT_GT(video["width"].toInt(), 0);
    EXPECT_EQ("wmav2", audio["codec_name"].toString());
    EXPECT_EQ("16000", audio["sample_rate"].toString());
    EXPECT_EQ(1, audio["channels"].toInt());
    // About the 10 s recorded (the test socket's round trips add a little).
    const double seconds = probed["format"].toObject()["duration"].toString().toDouble();
    ASSERT_GT(seconds, 8.0) << ann.proc->log().toStdString();
    EXPECT_LT(seconds, 20.0);

    // A picture every 80 ms of the recording.
    const std::vector<DecodedPicture> pictures = decodeLuma(file, video["width"].toInt(), video["height"].toInt());
    EXPECT_GT(double(pictures.size()), seconds * 12.5 * 0.8);
    EXPECT_LT(double(pictures.size()), seconds * 12.5 * 1.2 + 2);

    // The tone both microphones hear is in the recorded sound.
    const std::vector<int16_t> sound = decodeAudio16k(file);
    ASSERT_GT(sound.size(), size_t(16000 * 6));
    const int from = 16000 * 3, n = 16000 * 2;
    EXPECT_GT(rms(sound.data() + from, n), 300.0);
    EXPECT_GT(toneAmplitude(sound.data() + from, n, 1000, 16000), 1000.0);

    EXPECT_TRUE(ann.proc->terminate());
    EXPECT_TRUE(bob.proc->terminate());
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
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
