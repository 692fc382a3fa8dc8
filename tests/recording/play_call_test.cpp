// A real client plays an MP4 file made by ffmpeg (libx264 and AAC: pictures
// that carry their own frame number, a 1 kHz tone) into a call with a
// headless client, through the test relay. At the headless side: stream 1's
// pictures, matched by frame number, against ffmpeg's own decode of the
// file; what its loudspeaker played at 1 kHz and at the file's level; the
// file's end closes stream 1 and A's play.
#include "camera.h"
#include "media_tools.h"
#include "signin_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace {

Certificates *certs = nullptr;
QTemporaryDir *certDir = nullptr;

constexpr int kWidth = 320, kHeight = 240, kFrames = 400;  // 16 s at 25 pictures a second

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

// One request line on the client's test socket; the reply without "ok ",
// or a null string on an error.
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

// The file: every picture carries its frame number in the synthetic
// camera's counter blocks; the sound is lavfi's 1 kHz tone (amplitude 1/8)
// in both channels.
QString makeMovie(const QString &dir)
{
    const QString raw = dir + "/pictures.yuv", movie = dir + "/movie.mp4";
    QFile f(raw);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 3 / 2);
    for (int i = 0; i < kFrames; ++i) {
        syntheticPicture(uint32_t(i), kWidth, kHeight, picture.data());
        f.write(reinterpret_cast<const char *>(picture.data()), qint64(picture.size()));
    }
    f.close();
    ToolResult r = runTool("ffmpeg", {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                                      QStringLiteral("%1x%2").arg(kWidth).arg(kHeight), "-r", "25", "-i", raw,
                                      "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=16",
                                      "-filter:a", "pan=stereo|c0=c0|c1=c0", "-c:v", "libx264",
                                      "-preset", "veryfast", "-crf", "18", "-g", "50", "-bf", "0", "-pix_fmt",
                                      "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest", movie});
    return r.exitCode == 0 ? movie : QString();
}

std::vector<int16_t> readRaw16(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray d = f.readAll();
    std::vector<int16_t> s(size_t(d.size()) / 2);
    std::memcpy(s.data(), d.constData(), s.size() * 2);
    return s;
}

// The strongest frequency near 1 kHz in a stretch (Goertzel on a 1 Hz grid).
double peakNear1k(const int16_t *s, int n)
{
    double best = 0, bestHz = 0;
    for (double hz = 960; hz <= 1040; hz += 1) {
        const double a = toneAmplitude(s, n, hz, 16000);
        if (a > best) {
            best = a;
            bestHz = hz;
        }
    }
    return bestHz;
}

TEST(FilePlayCall, StreamOnePicturesAndTheToneReachTheOtherMemberAndTheEndClears)
{
    QTemporaryDir work;
    const QString movie = makeMovie(work.path());
    ASSERT_FALSE(movie.isEmpty()) << "ffmpeg could not make the file";
    // ffmpeg's own pictures of the file, in display order: index = frame number.
    const std::vector<DecodedPicture> reference = decodeLuma(movie, kWidth, kHeight);
    ASSERT_EQ(size_t(kFrames), reference.size());

    Directory d = startDirectory(*certs);
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    const QString a = QStringLiteral("ann@example.org");
    const QString digestA = md5OfText("pw-a");
    d.proc->send(QStringLiteral("account %1 %2 Ann").arg(a, digestA));
    ASSERT_FALSE(d.proc->expect("^OK account").isEmpty());

    // A: the real client, its sound on the fake sound server.
    ClientHome home;
    home.writeSettings({{"Email", a},
                        {"Password", digestA},
                        {"Database Url", d.url()},
                        {"Payload Key", QString::fromLatin1(kTestPayloadKey)},
                        {"IP Port", freeUdpPort()},
                        {"use P2P", 0},
                        {"use IE ProxySettings", 0},
                        {"Proxy Address", QString()}});
    ASSERT_EQ(0, runProgram(buildPath("tools/tls_settings/korvalin_tls_settings"),
                            {"--config", home.configFile(), "--ca", certs->ca}));
    const QString socket = home.root.filePath(QStringLiteral("hooks/ui.sock"));
    QProcessEnvironment envA = home.environment(relay);
    envA.insert(QStringLiteral("KORVALIN_AUDIO"), QStringLiteral("fake"));
    envA.insert(QStringLiteral("KORVALIN_TEST_HOOKS"), socket);
    auto ann = std::make_unique<Child>("ann", buildPath("korvalin"), QStringList(), envA);

    // B: the headless client, recording its tiles and what it played.
    QTemporaryDir bDir;
    QProcessEnvironment envB = QProcessEnvironment::systemEnvironment();
    envB.insert("KORVALIN_RELAY_PORT", QString::number(relay.udpPort));
    envB.insert("KORVALIN_RELAY_TCP_PORT", QString::number(relay.tcpPort));
    envB.insert("KORVALIN_AUDIO", "fake");
    const QString played = bDir.filePath("played.raw");
    auto bob = std::make_unique<Child>(
        "bob", buildPath("tests/engine/korvalin_test_client"),
        QStringList{"--name", "Bob/bob@example.org", "--base-port", QString::number(freeUdpPort()), "--key",
                    QString::fromLatin1(kTestPayloadKey), "--relay-host", "127.0.0.1", "--p2p", "0",
                    "--record-dir", bDir.path(), "--record-every", "5", "--fake-played", played},
        envB);
    auto logs = [&] { return (ann->log() + bob->log()).toStdString(); };
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org"), 90000)) << logs();
    ASSERT_FALSE(bob->expect("^EVENT server_connection [1-9]", 60000).isEmpty()) << logs();
    ASSERT_TRUE(ann->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 60000)) << logs();

    // A calls B, who answers and starts its sound.
    ASSERT_FALSE(hook(socket, "call MyOstrel slot_start_call [\"Bob/bob@example.org\"]").isNull());
    ASSERT_FALSE(bob->expect("^EVENT invitation", 60000).isEmpty()) << logs();
    bob->send("accept");
    ASSERT_TRUE(waitUntil([&] { return hook(socket, "get MyOstrel inCall") == "true"; }, 60000)) << logs();
    bob->send("audiostart - -");
    const QString started = bob->expect("^AUDIOSTARTED ", 30000);
    ASSERT_TRUE(started.startsWith("AUDIOSTARTED 1")) << logs();

    // A plays the file.
    ASSERT_FALSE(hook(socket, "call MyOstrel slot_send_video [\"" + QUrl::fromLocalFile(movie).toString() + "\"]")
                     .isNull());
    const QString window = bob->expect("^EVENT video_window Ann\\S* 320x240 ", 60000);
    ASSERT_FALSE(window.isEmpty()) << logs();
    const int tile = window.section(' ', -1).toInt();

    // The end closes stream 1 at B, and A closes its player.
    EXPECT_FALSE(bob->expect("^EVENT close_video Ann\\S* 1", 90000).isEmpty()) << logs();
    EXPECT_TRUE(waitUntil([&] { return hook(socket, "get MyOstrel videoplayDuration").toDouble() == 0; }, 30000));

    bob->send("quit");
    EXPECT_FALSE(bob->expect("^BYE", 60000).isEmpty());
    EXPECT_TRUE(ann->terminate());

    // Stream 1's pictures at B, matched by the frame number they carry.
    QFile list(bDir.filePath(QStringLiteral("pictures-%1.txt").arg(tile)));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly)) << list.fileName().toStdString();
    QFile rawFile(bDir.filePath(QStringLiteral("tile-%1.yuv").arg(tile)));
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    const QByteArray raw = rawFile.readAll();
    const size_t frameBytes = size_t(kWidth) * kHeight * 3 / 2;
    const QList<QByteArray> lines = list.readAll().split('\n');
    double sum = 0;
    int compared = 0, numbered = 0;
    for (int k = 0; k < lines.size(); ++k) {
        const QList<QByteArray> f = lines[k].split(' ');
        if (f.size() < 4)
            continue;
        const int counter = f[3].toInt();
        if (counter >= 0 && counter < kFrames)
            ++numbered;
        if (k % 5 != 0 || counter < 0 || counter >= kFrames || f[1] != "320x240")
            continue;
        const size_t at = size_t(k / 5) * frameBytes;
        if (at + frameBytes > size_t(raw.size()))
            break;
        sum += psnr(reinterpret_cast<const uint8_t *>(raw.constData() + at), reference[size_t(counter)].luma.data(),
                    size_t(kWidth) * kHeight);
        ++compared;
    }
    ASSERT_GT(compared, 10) << numbered << " numbered pictures of " << lines.size();
    EXPECT_GE(sum / compared, 30.0) << compared << " pictures compared";
    EXPECT_GT(numbered, kFrames / 4);

    // What B played: the tone at 1 kHz (within 1 %) at the file's level
    // (within 3 dB).
    const std::vector<int16_t> sound = readRaw16(played);
    ASSERT_GT(sound.size(), size_t(16000 * 6)) << logs();
    // The loudest second is the play. The level is taken at the tone's own
    // frequency over a quarter second: the two clocks drift a little apart.
    int bestSecond = 0;
    double bestLevel = 0;
    for (size_t s = 0; s + 16000 <= sound.size(); s += 16000) {
        const double level = toneAmplitude(sound.data() + s, 16000, 1000, 16000);
        if (level > bestLevel) {
            bestLevel = level;
            bestSecond = int(s / 16000);
        }
    }
    const int16_t *second = sound.data() + size_t(bestSecond) * 16000;
    const double hz = peakNear1k(second, 16000);
    EXPECT_NEAR(1000.0, hz, 10.0);
    // The player sums the file's two channels.
    const double expected = 2 * 32768 / 8.0;
    const double level = toneAmplitude(second + 4000, 4000, hz, 16000);
    EXPECT_NEAR(0.0, 20 * std::log10(level / expected), 3.0) << level << " at " << hz << " Hz";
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
