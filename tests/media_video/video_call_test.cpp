// Two headless clients in a call over the test relay (direct links off):
// A sends its synthetic camera at 640x480, B records what its tile gets.
// B's pictures must be A's previews (the encoder's reconstructions), in
// order, nearly all of them; and against the synthetic source of each
// picture's own counter, ffmpeg's psnr filter must find them close.
// Then A's camera is a file: an MJPEG stream that ffmpeg writes at
// 1280x720, sent at 640x384; B's pictures are compared with libavcodec's
// own decode of the same file, cropped and scaled by libswscale as the
// camera object fits a 16:9 picture into the 5:3 send size.
#include "camera.h"
#include "video_call_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>
#include <limits>
#include <vector>

namespace {

using namespace videocall;

TEST(VideoCall, PicturesArriveInOrderAndClose)
{
    const QString dir = testTempDir() + "/video-call";
    QDir(dir).removeRecursively();
    QDir().mkpath(dir + "/a");
    QDir().mkpath(dir + "/b");
    RelayPorts ports;
    auto relay = startRelay(ports);
    ASSERT_GT(ports.udp, 0) << DUMP(*relay);
    auto a = client("alice", ports, {"--camera", "synthetic", "--record-dir", dir + "/a", "--bitrate", "1000"});
    auto b = client("bob", ports, {"--record-dir", dir + "/b", "--record-every", "10"});
    ASSERT_FALSE(a->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*a);
    ASSERT_FALSE(b->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*b);
    a->send("add bob");
    b->send("add alice");
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob ")) << DUMP(*a);
    ASSERT_TRUE(b->waitCount("^EVENT new_participant alice ")) << DUMP(*b);
    a->send("video 640 480");
    ASSERT_EQ(a->expect("^VIDEO ", 10000), "VIDEO 0") << DUMP(*a);
    EXPECT_FALSE(b->expect("^EVENT video_window alice 640x480 1$", 20000).isEmpty()) << DUMP(*b);
    // 30 s of video; both outputs are read meanwhile.
    keepReading(*a, *b, 30000);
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
    QString text;
    const double psnr = ffmpegPsnrY(dir + "/b/tile-1.yuv", dir + "/sources.yuv", 640, 480, "yuv420p", &text);
    ASSERT_GE(psnr, 0) << text.toStdString();
    EXPECT_GE(psnr, 30.0) << text.toStdString();
    std::printf("received %d of %d pictures sent in that span, mean PSNR-Y %.2f dB over %d pictures\n",
                int(received.size()), last - first + 1, psnr, frames);
}


bool runFfmpeg(const QStringList &args, QString *log)
{
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start("ffmpeg", QStringList{"-hide_banner", "-nostats", "-loglevel", "error", "-y"} + args);
    const bool ended = ffmpeg.waitForFinished(120000);
    if (!ended) {
        ffmpeg.kill();
        ffmpeg.waitForFinished(5000);
    }
    *log = QString::fromUtf8(ffmpeg.readAll());
    return ended && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

double lumaMse(const uint8_t *a, const uint8_t *b, int pixels)
{
    double sum = 0;
    for (int i = 0; i < pixels; ++i) {
        const int d = int(a[i]) - int(b[i]);
        sum += d * d;
    }
    return sum / pixels;
}

// A's file camera plays an MJPEG stream made from a source of the given
// pixel format; B shows A's pictures, close to libavcodec's decode.
void fileCameraCall(const QString &pixelFormat)
{
    const QString dir = testTempDir() + "/video-file-call-" + pixelFormat;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir + "/a");
    QDir().mkpath(dir + "/b");
    // 3 s of a moving test picture, every frame different, as one JPEG
    // image after the other.
    const QString mjpeg = dir + "/camera.mjpeg";
    QString log;
    ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=15", "-frames:v", "45", "-pix_fmt",
                           pixelFormat, "-q:v", "3", "-f", "mjpeg", mjpeg},
                          &log))
        << log.toStdString();
    // libavcodec's decode, scaled to 682x384 by area and the middle 640
    // columns kept; full range stays full range.
    const QString reference = dir + "/reference.yuv";
    ASSERT_TRUE(runFfmpeg({"-f", "mjpeg", "-i", mjpeg, "-vf",
                           "scale=682:384:flags=area+accurate_rnd+full_chroma_int,crop=640:384:21:0:exact=1,"
                           "format=yuvj420p",
                           "-f", "rawvideo", reference},
                          &log))
        << log.toStdString();
    QFile refFile(reference);
    ASSERT_TRUE(refFile.open(QIODevice::ReadOnly));
    const QByteArray refs = refFile.readAll();
    const int w = 640, h = 384, frameBytes = w * h * 3 / 2;
    ASSERT_EQ(refs.size(), 45 * frameBytes);

    RelayPorts ports;
    auto relay = startRelay(ports);
    ASSERT_GT(ports.udp, 0) << DUMP(*relay);
    auto a = client("alice", ports, {"--camera", "file:" + mjpeg, "--bitrate", "1000", "--record-dir", dir + "/a"});
    auto b = client("bob", ports, {"--record-dir", dir + "/b", "--record-every", "5"});
    ASSERT_FALSE(a->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*a);
    ASSERT_FALSE(b->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*b);
    a->send("add bob");
    b->send("add alice");
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob ")) << DUMP(*a);
    ASSERT_TRUE(b->waitCount("^EVENT new_participant alice ")) << DUMP(*b);
    a->send("video 640 384");
    ASSERT_EQ(a->expect("^VIDEO ", 10000), "VIDEO 0") << DUMP(*a);
    EXPECT_FALSE(b->expect("^EVENT video_window alice 640x384 1$", 20000).isEmpty()) << DUMP(*b);
    keepReading(*a, *b, 12000);
    a->send("videostop");
    a->expect("^VIDEOSTOPPED", 10000);
    QThread::msleep(500);
    a->finish();
    b->finish();
    relay->finish();

    // What B shows is what A's encoder reconstructed, in order.
    const QStringList previews = digests(dir + "/a/pictures-0.txt");
    const QStringList received = digests(dir + "/b/pictures-1.txt");
    ASSERT_GT(received.size(), 20) << DUMP(*b);
    int at = 0, mismatched = 0;
    for (const QString &d : received) {
        const int i = previews.indexOf(d, at);
        if (i < 0)
            ++mismatched;
        else
            at = i + 1;
    }
    EXPECT_EQ(mismatched, 0) << "of " << received.size() << " received pictures";

    // Each received picture against the reference frame it is closest to
    // (the file loops, B sees a sample of it); those pairs go to ffmpeg.
    QFile raw(dir + "/b/tile-1.yuv");
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray got = raw.readAll();
    const int pictures = got.size() / frameBytes;
    ASSERT_GT(pictures, 5) << DUMP(*b);
    QFile matched(dir + "/matched.yuv");
    ASSERT_TRUE(matched.open(QIODevice::WriteOnly));
    for (int k = 0; k < pictures; ++k) {
        const auto *p = reinterpret_cast<const uint8_t *>(got.constData() + k * frameBytes);
        int best = 0;
        double bestMse = std::numeric_limits<double>::max();
        for (int r = 0; r < 45; ++r) {
            const double mse = lumaMse(p, reinterpret_cast<const uint8_t *>(refs.constData() + r * frameBytes), w * h);
            if (mse < bestMse) {
                bestMse = mse;
                best = r;
            }
        }
        matched.write(refs.constData() + best * frameBytes, frameBytes);
    }
    matched.close();
    raw.close();
    QString text;
    const double psnr = ffmpegPsnrY(dir + "/b/tile-1.yuv", dir + "/matched.yuv", w, h, "yuvj420p", &text);
    ASSERT_GE(psnr, 0) << text.toStdString();
    EXPECT_GE(psnr, 30.0) << text.toStdString();
    std::printf("file camera (%s): mean PSNR-Y %.2f dB against libavcodec's decode over %d pictures\n",
                qPrintable(pixelFormat), psnr, pictures);
}

// ffmpeg writes 4:2:0 as luma 2x2 with chroma 1x1, and 4:2:2 as luma 2x2
// with chroma 1x2.
TEST(VideoCall, FileCameraPicturesMatchLibavcodecsDecode)
{
    for (const char *format : {"yuvj420p", "yuvj422p"}) {
        SCOPED_TRACE(format);
        fileCameraCall(format);
    }
}

} // namespace
