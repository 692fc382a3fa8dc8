// Two headless clients in a call over the test relay (direct links off):
// A sends its synthetic camera at 640x480, B records what its tile gets.
// B's pictures must be A's previews (the encoder's reconstructions), in
// order, nearly all of them; and against the synthetic source of each
// picture's own counter, ffmpeg's psnr filter must find them close.
#include "camera.h"
#include "process_harness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>
#include <vector>

namespace {

const QString kKey = "0123456789abcdef0123456789abcdef";

std::unique_ptr<ChildProcess> client(const QString &name, int udp, int tcp, const QStringList &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORVALIN_RELAY_PORT", QString::number(udp));
    env.insert("KORVALIN_RELAY_TCP_PORT", QString::number(tcp));
    QStringList args{"--name", name, "--base-port", QString::number(freeClientBasePort()), "--key", kKey,
                     "--relay-host", "127.0.0.1", "--p2p", "0"};
    return std::make_unique<ChildProcess>(name, binaryPath("tests/engine/korvalin_test_client"), args + extra, env);
}

QStringList digests(const QString &path)
{
    QFile f(path);
    QStringList out;
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out << QString::fromLatin1(line.split(' ').first());
    return out;
}

#define DUMP(proc) "---- " #proc " ----\n" << (proc).log().toStdString()

TEST(VideoCall, PicturesArriveInOrderAndClose)
{
    const QString dir = testTempDir() + "/video-call";
    QDir(dir).removeRecursively();
    QDir().mkpath(dir + "/a");
    QDir().mkpath(dir + "/b");
    auto relay = std::make_unique<ChildProcess>("relay", binaryPath("tests/relay/korvalin_test_relay"),
                                                QStringList{"--key", kKey, "--udp-port", "0", "--tcp-port", "0"});
    const QString ready = relay->expect("^READY ", 5000);
    const auto m = QRegularExpression("udp=(\\d+) tcp=(\\d+)").match(ready);
    ASSERT_TRUE(m.hasMatch()) << DUMP(*relay);
    const int udp = m.captured(1).toInt(), tcp = m.captured(2).toInt();
    auto a = client("alice", udp, tcp, {"--camera", "synthetic", "--record-dir", dir + "/a", "--bitrate", "1000"});
    auto b = client("bob", udp, tcp, {"--record-dir", dir + "/b", "--record-every", "10"});
    ASSERT_FALSE(a->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*a);
    ASSERT_FALSE(b->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*b);
    a->send("add bob");
    b->send("add alice");
    QThread::msleep(500);
    a->send("video 640 480");
    ASSERT_EQ(a->expect("^VIDEO ", 10000), "VIDEO 0") << DUMP(*a);
    EXPECT_FALSE(b->expect("^EVENT video_window alice 640x480 1$", 20000).isEmpty()) << DUMP(*b);
    // 30 s of video; both outputs are read meanwhile.
    for (int i = 0; i < 30; ++i) {
        a->expect("^NEVER", 500);
        b->expect("^NEVER", 500);
    }
    a->send("videostop");
    a->expect("^VIDEOSTOPPED", 10000);
    QThread::msleep(1000);
    a->finish();
    b->finish();
    relay->finish();

    const QStringList previews = digests(dir + "/a/pictures-0.txt");
    const QStringList received = digests(dir + "/b/pictures-1.txt");
    ASSERT_GT(received.size(), 50) << DUMP(*b);
    // In order, and each one a preview of A.
    int at = 0, first = -1, last = -1;
    for (const QString &d : received) {
        const int i = previews.indexOf(d, at);
        ASSERT_GE(i, 0) << "a received picture is no preview of A, or out of order";
        if (first < 0)
            first = i;
        last = i;
        at = i + 1;
    }
    EXPECT_GE(received.size(), 0.95 * (last - first + 1)) << received.size() << " of " << (last - first + 1);

    // PSNR-Y of every tenth received picture against its source.
    QFile raw(dir + "/b/tile-1.yuv");
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray all = raw.readAll();
    const int frameBytes = 640 * 480 * 3 / 2;
    QFile sources(dir + "/sources.yuv");
    ASSERT_TRUE(sources.open(QIODevice::WriteOnly));
    std::vector<uint8_t> source(frameBytes);
    int frames = 0;
    for (int off = 0; off + frameBytes <= all.size(); off += frameBytes, ++frames) {
        const int counter = syntheticCounterOf(reinterpret_cast<const uint8_t *>(all.constData() + off), 640, 480);
        ASSERT_GE(counter, 0) << "frame " << frames;
        syntheticPicture(uint32_t(counter), 640, 480, source.data());
        sources.write(reinterpret_cast<const char *>(source.data()), frameBytes);
    }
    sources.close();
    ASSERT_GT(frames, 3);
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList yuv{"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "640x480", "-i"};
    ffmpeg.start("ffmpeg", QStringList{"-hide_banner", "-nostats"} + yuv + QStringList{dir + "/b/tile-1.yuv"} + yuv +
                               QStringList{dir + "/sources.yuv", "-lavfi", "psnr", "-f", "null", "-"});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    const QString text = QString::fromUtf8(ffmpeg.readAll());
    const auto p = QRegularExpression("PSNR y:([0-9.]+|inf)").match(text);
    ASSERT_TRUE(p.hasMatch()) << text.toStdString();
    const double psnr = p.captured(1) == "inf" ? 99.0 : p.captured(1).toDouble();
    EXPECT_GE(psnr, 30.0) << text.toStdString();
    std::printf("received %d of %d pictures sent in that span, mean PSNR-Y %.2f dB over %d pictures\n",
                int(received.size()), last - first + 1, psnr, frames);
}

} // namespace
