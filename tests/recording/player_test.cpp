// The media-file player against MP4 files made by ffmpeg (libx264 with
// B-frames and two slices a picture, FAAD2-decoded AAC), with FFmpeg's own
// tools as the reference, and against broken files.
#include "Adts.h"
#include "VideoFilePlayer.h"
#include "media_tools.h"
#include "mp4source.h"
#include "test_folders.h"

#include <neaacdec.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <functional>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace {

QString dir() { return testSubfolder("player"); }

struct Fixture {
    const char *name;
    int rate;
    int channels;
    QStringList extra; // more ffmpeg output options
};

// A 2 s file: testsrc2 with its frame number burnt in, IDR every second,
// and lavfi's 1 kHz tone (amplitude 1/8) in every channel.
QString makeFixture(const Fixture &f)
{
    const QString path = dir() + "/" + f.name + ".mp4";
    if (QFile::exists(path))
        return path;
    const QString layout = f.channels == 1 ? "mono|c0=c0" : "stereo|c0=c0|c1=c0";
    QStringList args{"-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc2=s=320x240:r=25",
                     "-f",
                     "lavfi",
                     "-i",
                     QString("sine=f=1000:r=%1").arg(f.rate),
                     "-t",
                     "2",
                     "-filter_complex",
                     "[0:v]drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='%{frame_num}':"
                     "fontsize=40:x=10:y=10:fontcolor=white[v];[1:a]pan=" +
                         layout + "[a]",
                     "-map",
                     "[v]",
                     "-map",
                     "[a]",
                     "-c:v",
                     "libx264",
                     "-bf",
                     "2",
                     "-g",
                     "25",
                     "-x264-params",
                     "slices=2",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "128k"};
    args << f.extra << path;
    ToolResult r = runTool("ffmpeg", args);
    EXPECT_EQ(0, r.exitCode) << r.err.constData();
    return path;
}

// A file as ffmpeg makes it with libx264's defaults (or the given video
// options): 320x240 at 25 pictures a second with a 1 kHz tone at 44.1 kHz.
QString makeX264File(const QString &name, double seconds, const QStringList &videoOptions = {})
{
    const QString path = dir() + "/" + name + ".mp4";
    if (QFile::exists(path))
        return path;
    QStringList args{"-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc2=s=320x240:r=25",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=f=1000:r=44100",
                     "-t",
                     QString::number(seconds),
                     "-c:v",
                     "libx264"};
    args << videoOptions << "-c:a"
         << "aac" << path;
    ToolResult r = runTool("ffmpeg", args);
    EXPECT_EQ(0, r.exitCode) << r.err.constData();
    return path;
}

const Fixture kStereo{"stereo44k", 44100, 2, {}};
const Fixture kMono{"mono22k", 22050, 1, {}};

QJsonObject streamOf(const QJsonObject &probed, const QString &type)
{
    for (const QJsonValue &v : probed["streams"].toArray())
        if (v.toObject()["codec_type"].toString() == type)
            return v.toObject();
    return {};
}

// The file's pictures as ffmpeg decodes them, I420 packed, display order.
std::vector<QByteArray> referencePictures(const QString &file, int w, int h)
{
    ToolResult r = runTool("ffmpeg", {"-v", "error", "-i", file, "-an", "-vsync", "passthrough", "-f", "rawvideo",
                                      "-pix_fmt", "yuv420p", "-"});
    std::vector<QByteArray> out;
    const int n = w * h * 3 / 2;
    for (int at = 0; at + n <= r.out.size(); at += n)
        out.push_back(r.out.mid(at, n));
    return out;
}

// Plays `calls` steps, collecting the sound and (on a thread standing in
// for the encoder of stream 1) every picture handed over.
struct Played {
    std::vector<int16_t> sound;
    std::vector<QByteArray> pictures;
    int steps = 0; // calls that returned true
    bool ended = false;
};

Played play(VideoFilePlayer &player, int w, int h, int calls)
{
    Played p;
    std::atomic<bool> done{false};
    std::vector<QByteArray> pictures;
    std::thread encoder([&] {
        while (!done) {
            uint8_t *pic = nullptr;
            if (player.nextVideoFrame(&pic) == 0)
                pictures.emplace_back(reinterpret_cast<const char *>(pic), w * h * 3 / 2);
        }
    });
    for (int i = 0; i < calls; ++i) {
        int32_t sums[640] = {};
        if (!player.process(sums)) {
            p.ended = true;
            break;
        }
        ++p.steps;
        for (int32_t s : sums)
            p.sound.push_back(int16_t(std::clamp(s, -32768, 32767)));
        // Let the stand-in encoder take each picture before the next comes,
        // as the real one keeps up with 25 pictures a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    done = true;
    encoder.join();
    p.pictures = std::move(pictures);
    return p;
}

// The strongest frequency near 1 kHz, by scanning in 1 Hz steps.
double peakNear1k(const std::vector<int16_t> &s, size_t from, int n)
{
    double best = 0, bestHz = 0;
    for (double hz = 900; hz <= 1100; hz += 1) {
        const double a = toneAmplitude(s.data() + from, n, hz, 16000);
        if (a > best) {
            best = a;
            bestHz = hz;
        }
    }
    return bestHz;
}

} // namespace

TEST(Mp4Source, IndexSizesAndParameterSetsAsFfprobeSeesThem)
{
    const QString file = makeFixture(kStereo);
    auto src = openMp4Source(file.toStdString());
    ASSERT_TRUE(src);
    ToolResult r = runTool("ffprobe", {"-v", "error", "-ignore_editlist", "1", "-of", "json", "-show_streams", file});
    const QJsonObject probed = QJsonDocument::fromJson(r.out).object();
    int audio = 0, video = 0;
    for (int t = 1; t <= src->trackCount(); ++t) {
        if (src->trackType(t) == Mp4TrackType::Audio)
            audio = t;
        if (src->trackType(t) == Mp4TrackType::Video)
            video = t;
    }
    ASSERT_NE(0, audio);
    ASSERT_NE(0, video);
    EXPECT_EQ(320, src->videoWidth(video));
    EXPECT_EQ(240, src->videoHeight(video));
    EXPECT_NEAR(streamOf(probed, "audio")["duration"].toString().toDouble() * 1000.0, src->trackDurationMs(audio), 1.0);
    EXPECT_EQ(4, src->h264LengthSize(video));
    std::vector<std::vector<uint8_t>> sps, pps;
    ASSERT_TRUE(src->h264ParameterSets(video, sps, pps));
    EXPECT_EQ(0x67, sps[0][0] & 0x7F);
    EXPECT_EQ(0x68, pps[0][0] & 0x7F);
    EXPECT_EQ(uint32_t(50), src->sampleCount(video));
    EXPECT_EQ(1u, src->sampleAtTimeMs(video, -5));
    EXPECT_EQ(26u, src->sampleAtTimeMs(video, 1000));
    EXPECT_EQ(50u, src->sampleAtTimeMs(video, 99999));
    // The places to start decoding are the packets ffprobe calls key.
    r = runTool("ffprobe",
                {"-v", "error", "-select_streams", "v", "-show_entries", "packet=flags", "-of", "csv=p=0", file});
    const QList<QByteArray> flags = r.out.trimmed().split('\n');
    ASSERT_EQ(50, flags.size());
    for (int i = 0; i < flags.size(); ++i)
        EXPECT_EQ(flags[i].startsWith('K'), src->isSyncSample(video, uint32_t(i + 1))) << i;
    EXPECT_FALSE(src->isSyncSample(video, 51));
    std::vector<uint8_t> data;
    EXPECT_FALSE(src->readSample(video, 51, data, 1 << 20));
    EXPECT_FALSE(src->readSample(video, 0, data, 1 << 20));
    EXPECT_FALSE(openMp4Source(dir().toStdString() + "/none.mp4"));
}

TEST(Adts, FramesAreByteIdenticalToFfmpegsAdtsMuxer)
{
    for (const Fixture &f : {kStereo, kMono}) {
        SCOPED_TRACE(f.name);
        const QString file = makeFixture(f);
        auto src = openMp4Source(file.toStdString());
        ASSERT_TRUE(src);
        int audio = 0;
        for (int t = 1; t <= src->trackCount(); ++t)
            if (src->trackType(t) == Mp4TrackType::Audio)
                audio = t;
        AdtsParameters p;
        ASSERT_TRUE(adtsParametersFromConfig(src->esConfiguration(audio), p));
        EXPECT_EQ(f.rate, p.sampleRate);
        EXPECT_EQ(f.channels, p.channels);
        EXPECT_EQ(1, p.profile); // LC
        QByteArray ours;
        for (uint32_t s = 1; s <= src->sampleCount(audio); ++s) {
            std::vector<uint8_t> raw, frame;
            ASSERT_TRUE(src->readSample(audio, s, raw, VideoFilePlayer::kMaxAudioSample));
            ASSERT_TRUE(makeAdtsFrame(raw.data(), raw.size(), p, frame));
            ours.append(reinterpret_cast<const char *>(frame.data()), int(frame.size()));
        }
        ToolResult ref = runTool(
            "ffmpeg", {"-v", "error", "-ignore_editlist", "1", "-i", file, "-vn", "-c", "copy", "-f", "adts", "-"});
        ASSERT_EQ(0, ref.exitCode);
        EXPECT_EQ(ref.out.size(), ours.size());
        EXPECT_TRUE(ref.out == ours);
    }
}

TEST(Adts, ConfigsAndFieldBounds)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> config;
        bool ok;
        int rate;
        int channels;
    } cases[] = {
        {"LC 44.1 kHz stereo", {0x12, 0x10}, true, 44100, 2},
        {"LC 22.05 kHz mono", {0x13, 0x88}, true, 22050, 1},
        {"LC 7350 Hz", {0x16, 0x08}, true, 7350, 1},
        {"explicit 48 kHz in 5 bytes", {0x17, 0x80, 0x5D, 0xC0, 0x10}, true, 48000, 2},
        {"index 15 in 2 bytes", {0x17, 0x90}, false, 0, 0},
        {"reserved index 13", {0x16, 0x88}, false, 0, 0},
        {"channel configuration 0", {0x12, 0x00}, false, 0, 0},
        {"channel configuration 9", {0x12, 0x48}, false, 0, 0},
        {"HE-AAC object type 5", {0x2B, 0x90}, false, 0, 0},
        {"one byte", {0x12}, false, 0, 0},
        {"explicit 100 kHz", {0x17, 0x80, 0xC3, 0x50, 0x10}, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AdtsParameters p;
        EXPECT_EQ(c.ok, adtsParametersFromConfig(c.config, p));
        if (c.ok) {
            EXPECT_EQ(c.rate, p.sampleRate);
            EXPECT_EQ(c.channels, p.channels);
        }
    }
    EXPECT_EQ(4, adtsSamplingRateIndex(44100));
    EXPECT_EQ(15, adtsSamplingRateIndex(44000));

    // 8,184 bytes of payload is the largest frame; one more is refused.
    AdtsParameters p{0, 1, 44100, 2};
    std::vector<uint8_t> payload(8185, 0xAA), frame;
    EXPECT_TRUE(makeAdtsFrame(payload.data(), 8184, p, frame));
    EXPECT_EQ(8191u, frame.size());
    EXPECT_EQ(0xFF, frame[0]);
    EXPECT_EQ(0xF1, frame[1]);
    EXPECT_FALSE(makeAdtsFrame(payload.data(), 8185, p, frame));

    uint8_t buf[2] = {};
    AdtsBitWriter w(buf, 2);
    EXPECT_FALSE(w.write(0, 33));
    EXPECT_FALSE(w.write(4, 2)); // wider than its field
    EXPECT_TRUE(w.write(0xABC, 12));
    EXPECT_FALSE(w.write(0x1F, 5)); // past the buffer
    EXPECT_TRUE(w.write(0xD, 4));
    EXPECT_EQ(0xAB, buf[0]);
    EXPECT_EQ(0xCD, buf[1]);
}

TEST(VideoFilePlayer, PlaysPicturesAsFfmpegDecodesThemAndTheToneAtItsLevel)
{
    struct Case {
        Fixture fixture;
        double amplitude; // expected 1 kHz amplitude at 16 kHz
    } cases[] = {
        {kStereo, 2 * 32768 / 8.0}, // both channels summed
        {kMono, 32768 / 8.0}, // mono at its own level
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        const QString file = makeFixture(c.fixture);
        VideoFilePlayer player;
        int w = 0, h = 0;
        ASSERT_TRUE(player.open(file.toUtf8().constData(), w, h));
        EXPECT_EQ(320, w);
        EXPECT_EQ(240, h);
        const Played p = play(player, w, h, 200);
        // One unit a call and two slices a picture: the video runs at half
        // speed, so the sound (2 s, 50 calls) ends first.
        EXPECT_TRUE(p.ended);
        EXPECT_NEAR(player.durationMs() / 40.0, double(p.steps), 2.0);

        // Every picture handed over is one of ffmpeg's, in order.
        const std::vector<QByteArray> ref = referencePictures(file, w, h);
        ASSERT_FALSE(p.pictures.empty());
        size_t next = 0;
        double psnrSum = 0;
        for (const QByteArray &pic : p.pictures) {
            size_t found = ref.size();
            for (size_t k = next; k < ref.size(); ++k)
                if (ref[k] == pic) {
                    found = k;
                    break;
                }
            ASSERT_LT(found, ref.size()) << "a picture that is none of ffmpeg's";
            psnrSum += psnr(reinterpret_cast<const uint8_t *>(pic.constData()),
                            reinterpret_cast<const uint8_t *>(ref[found].constData()), size_t(w * h));
            next = found + 1;
        }
        EXPECT_GE(p.pictures.size(), size_t(5));
        EXPECT_GE(psnrSum / double(p.pictures.size()), 30.0);

        // 1 kHz within 1 %, level within 3 dB.
        ASSERT_GT(p.sound.size(), size_t(16000));
        const size_t from = 4000;
        EXPECT_NEAR(1000.0, peakNear1k(p.sound, from, 8000), 10.0);
        const double level = toneAmplitude(p.sound.data() + from, 8000, peakNear1k(p.sound, from, 8000), 16000);
        EXPECT_NEAR(0.0, 20 * std::log10(level / c.amplitude), 3.0);
        player.close();
    }
}

TEST(VideoFilePlayer, PauseHoldsAndSeekResumesAtAnIdr)
{
    const QString file = makeFixture(kStereo);
    VideoFilePlayer player;
    int w = 0, h = 0;
    ASSERT_TRUE(player.open(file.toUtf8().constData(), w, h));
    EXPECT_NEAR(2023.0, player.durationMs(), 2.0);
    for (int i = 0; i < 10; ++i) {
        int32_t sums[640] = {};
        ASSERT_TRUE(player.process(sums));
    }
    const double position = player.positionMs();
    EXPECT_GT(position, 300.0);
    player.setPaused(true);
    for (int i = 0; i < 5; ++i) {
        int32_t sums[640] = {};
        EXPECT_TRUE(player.process(sums));
        EXPECT_TRUE(std::all_of(std::begin(sums), std::end(sums), [](int32_t s) { return s == 0; }));
    }
    EXPECT_EQ(position, player.positionMs());
    player.setPaused(false);

    // To 1.5 s: pictures and sound go on from the IDR picture before it,
    // number 25 (1 s), as the first picture after the seek.
    player.seekMs(1500);
    EXPECT_NEAR(1000.0, player.positionMs(), 30.0);
    const Played p = play(player, w, h, 60);
    const std::vector<QByteArray> ref = referencePictures(file, w, h);
    ASSERT_FALSE(p.pictures.empty());
    size_t first = ref.size();
    for (size_t k = 0; k < ref.size(); ++k)
        if (ref[k] == p.pictures.front()) {
            first = k;
            break;
        }
    EXPECT_EQ(size_t(25), first);
}

// Intra refresh: one IDR picture at the start, then recovery points once a
// second (25 pictures). A seek goes to the recovery point before the
// target, and moving pictures, each of them as ffmpeg decodes the whole
// file, follow from where the stream says they are whole again: after one
// refresh period without B-pictures; with them, x264's recovery count is
// in reference pictures, about half of all, so up to two periods.
TEST(VideoFilePlayer, SeekIntoAnIntraRefreshFileShowsMovingPictures)
{
    struct Case {
        const char *name;
        QStringList options;
        int withinPictures;
    } cases[] = {
        {"intrarefresh_nob", {"-bf", "0"}, 25},
        {"intrarefresh", {}, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file =
            makeX264File(c.name, 6, QStringList{"-g", "25", "-x264-params", "intra-refresh=1"} + c.options);
        VideoFilePlayer player;
        int w = 0, h = 0;
        ASSERT_TRUE(player.open(file.toUtf8().constData(), w, h));
        for (int i = 0; i < 20; ++i) {
            int32_t sums[640] = {};
            ASSERT_TRUE(player.process(sums));
        }
        player.seekMs(3300);
        const double landed = player.positionMs();
        EXPECT_LE(landed, 3300.0);
        EXPECT_GE(landed, 3300.0 - 1000.0 - 40.0);
        // The player feeds one unit a call; x264 writes one or two (an SEI
        // and the slice) a picture.
        const Played p = play(player, w, h, 2 * c.withinPictures + 20);
        const std::vector<QByteArray> ref = referencePictures(file, w, h);
        ASSERT_GE(p.pictures.size(), size_t(2));
        std::vector<size_t> indices;
        for (const QByteArray &pic : p.pictures) {
            const auto at = std::find(ref.begin(), ref.end(), pic);
            ASSERT_NE(ref.end(), at) << "a picture that is none of ffmpeg's";
            indices.push_back(size_t(at - ref.begin()));
        }
        EXPECT_GE(double(indices.front()) * 40.0, landed - 40.0);
        EXPECT_LE(double(indices.front()) * 40.0, landed + 40.0 * (c.withinPictures + 2));
        EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
        EXPECT_GT(indices.back(), indices.front());
    }
}

// The hand-over takes 8-bit 4:2:0 pictures: files that decode into another
// form are refused at open, as an unreadable file is.
TEST(VideoFilePlayer, VideoOfAnotherBitDepthOrChromaFormatIsRefusedAtOpen)
{
    struct Case {
        const char *pixelFormat;
        bool opens;
    } cases[] = {
        {"yuv420p10le", false}, // High 10
        {"yuv422p", false}, // High 4:2:2
        {"yuv444p", false}, // High 4:4:4 Predictive
        {"yuv420p", true}, // High
        {"gray", true}, // High, monochrome: decoded as 4:2:0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pixelFormat);
        const QString file = makeX264File(QString("format_%1").arg(c.pixelFormat), 1, {"-pix_fmt", c.pixelFormat});
        VideoFilePlayer player;
        int w = 0, h = 0;
        EXPECT_EQ(c.opens, player.open(file.toUtf8().constData(), w, h));
        if (c.opens) {
            const Played p = play(player, w, h, 20);
            EXPECT_FALSE(p.pictures.empty());
        }
    }
}

namespace {

// MP4 boxes: finds every box of a type by walking the containers.
void findBoxes(const QByteArray &d, int from, int to, const QByteArray &type, QList<int> &out)
{
    static const QList<QByteArray> containers{"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf"};
    int at = from;
    while (at + 8 <= to) {
        const quint32 size = quint32(uchar(d[at])) << 24 | quint32(uchar(d[at + 1])) << 16 |
                             quint32(uchar(d[at + 2])) << 8 | quint32(uchar(d[at + 3]));
        const QByteArray t = d.mid(at + 4, 4);
        if (size < 8 || at + int(size) > to)
            return;
        if (t == type)
            out << at;
        if (containers.contains(t))
            findBoxes(d, at + 8, at + int(size), type, out);
        if (t == "stsd") // version, flags, count, then the sample entries
            findBoxes(d, at + 16, at + int(size), type, out);
        at += int(size);
    }
}

void put16(QByteArray &d, int at, int v)
{
    d[at] = char(v >> 8);
    d[at + 1] = char(v);
}

void put32(QByteArray &d, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        d[at + i] = char(v >> (24 - 8 * i));
}

QString patched(const QString &from, const QString &name, const std::function<bool(QByteArray &)> &patch)
{
    QFile in(from);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray d = in.readAll();
    EXPECT_TRUE(patch(d)) << name.toStdString();
    const QString path = dir() + "/" + name + ".mp4";
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(d);
    return path;
}

bool setVideoSize(QByteArray &d, int w, int h)
{
    QList<int> avc1;
    findBoxes(d, 0, d.size(), "avc1", avc1);
    if (avc1.isEmpty())
        return false;
    put16(d, avc1[0] + 8 + 24, w);
    put16(d, avc1[0] + 8 + 26, h);
    return true;
}

} // namespace

TEST(VideoFilePlayer, BrokenFilesFailToOpenOrEndThePlay)
{
    const QString good = makeFixture(kStereo);
    const QString fast = makeFixture(Fixture{"faststart", 44100, 2, {"-movflags", "+faststart"}});
    const QString ordinary = makeX264File("ordinary", 2, {"-movflags", "+faststart"});
    const QString noAudio = dir() + "/noaudio.mp4";
    ASSERT_EQ(0, runTool("ffmpeg", {"-v", "error", "-y", "-i", good, "-an", "-c", "copy", noAudio}).exitCode);
    const QString textOnly = dir() + "/notmp4.mp4";
    {
        QFile f(textOnly);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("this is not a film\n");
    }

    struct Case {
        const char *name;
        QString file;
        bool opens;
    } cases[] = {
        {"no audio track", noAudio, false},
        {"not an MP4", textOnly, false},
        {"missing file", dir() + "/missing.mp4", false},
        {"truncated before its index",
         patched(good, "truncated",
                 [](QByteArray &d) {
                     d.truncate(d.size() / 2);
                     return true;
                 }),
         false},
        {"truncated samples",
         patched(fast, "truncated_samples",
                 [](QByteArray &d) {
                     d.truncate(d.size() * 6 / 10);
                     return true;
                 }),
         true},
        {"ordinary, ending inside a sample",
         patched(ordinary, "ordinary_cut",
                 [](QByteArray &d) {
                     d.truncate(d.size() * 7 / 10 + 13);
                     return true;
                 }),
         true},
        {"zero-size video", patched(good, "zerosize", [](QByteArray &d) { return setVideoSize(d, 0, 0); }), false},
        {"4096x2160 header", patched(good, "uhd", [](QByteArray &d) { return setVideoSize(d, 4096, 2160); }), false},
        {"2-byte config with rate index 15",
         patched(good, "asc15",
                 [](QByteArray &d) {
                     // The decoder config descriptor (tag 5) cut to 2 bytes that
                     // announce an explicit rate.
                     const int at = d.indexOf(QByteArray("\x05\x80\x80\x80\x05\x12\x10", 7));
                     if (at < 0)
                         return false;
                     d[at + 4] = char(2);
                     d[at + 5] = char(0x17);
                     d[at + 6] = char(0x90);
                     return true;
                 }),
         false},
        {"a 9,000-byte sound sample",
         patched(good, "bigsample",
                 [](QByteArray &d) {
                     // The sound track's size table: its third sample said to be 9,000 bytes.
                     QList<int> tables;
                     findBoxes(d, 0, d.size(), "stsz", tables);
                     QList<int> sound;
                     findBoxes(d, 0, d.size(), "mp4a", sound);
                     if (tables.size() != 2 || sound.isEmpty())
                         return false;
                     // The tracks' order: the table after the mp4a entry is the sound's.
                     const int stsz = tables[0] > sound[0] ? tables[0] : tables[1];
                     put32(d, stsz + 20 + 2 * 4, 9000);
                     return true;
                 }),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VideoFilePlayer player;
        int w = -1, h = -1;
        const bool opened = player.open(c.file.toUtf8().constData(), w, h);
        EXPECT_EQ(c.opens, opened);
        if (!opened) {
            int32_t sums[640] = {};
            EXPECT_TRUE(player.process(sums)); // a closed player does nothing
            uint8_t *pic = nullptr;
            EXPECT_EQ(VideoFilePlayer::kWaitTimeout, player.nextVideoFrame(&pic));
            continue;
        }
        // It plays until the break, then reports the end.
        const Played p = play(player, w, h, 200);
        EXPECT_TRUE(p.ended);
        EXPECT_LT(p.steps, 200);
    }
}

namespace {

// Every AAC frame of the file through FAAD2, fed the ADTS frames the player
// builds: the first channel of what comes out, at the file's rate. FAAD2
// would double a rate of 24 kHz or less (room for implicit SBR, which the
// player keeps); that is kept off here, so the AAC core compares as it is.
std::vector<int16_t> faadDecodeFirstChannel(const QString &file, int &rate)
{
    std::vector<int16_t> out;
    std::unique_ptr<Mp4Source> src = openMp4Source(file.toStdString());
    if (!src)
        return out;
    int track = 0;
    for (int t = 1; t <= src->trackCount(); ++t)
        if (src->trackType(t) == Mp4TrackType::Audio)
            track = t;
    AdtsParameters adts;
    if (!track || !adtsParametersFromConfig(src->esConfiguration(track), adts))
        return out;
    NeAACDecHandle dec = NeAACDecOpen();
    NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(dec);
    config->defObjectType = 0;
    config->outputFormat = FAAD_FMT_16BIT;
    config->downMatrix = 0;
    config->dontUpSampleImplicitSBR = 1;
    NeAACDecSetConfiguration(dec, config);
    bool initialised = false;
    for (uint32_t n = 1; n <= src->sampleCount(track); ++n) {
        std::vector<uint8_t> raw, frame;
        if (!src->readSample(track, n, raw, VideoFilePlayer::kMaxAudioSample) ||
            !makeAdtsFrame(raw.data(), raw.size(), adts, frame))
            break;
        if (!initialised) {
            unsigned long r = 0;
            unsigned char ch = 0;
            if (NeAACDecInit(dec, frame.data(), frame.size(), &r, &ch) < 0)
                break;
            rate = int(r);
            initialised = true;
        }
        NeAACDecFrameInfo info;
        auto *pcm = static_cast<const int16_t *>(NeAACDecDecode(dec, &info, frame.data(), frame.size()));
        if (info.error)
            break;
        const int ch = std::max<int>(1, info.channels);
        for (unsigned long i = 0; pcm && i + size_t(ch) <= info.samples; i += size_t(ch))
            out.push_back(pcm[i]);
    }
    NeAACDecClose(dec);
    return out;
}

// Signal to noise of `test` against `ref` at the lag (test later than ref
// by lag samples, |lag| <= 2048) where they agree best, over 16,000 samples
// of ref from sample 4096 on.
double bestSnrDb(const std::vector<int16_t> &ref, const std::vector<int16_t> &test, int &bestLag)
{
    constexpr long kFrom = 4096, kCount = 16000, kMaxLag = 2048;
    double best = -1e9;
    if (long(ref.size()) < kFrom + kCount || long(test.size()) < kFrom + kCount + kMaxLag)
        return best;
    for (long lag = -kMaxLag; lag <= kMaxLag; ++lag) {
        double signal = 0, noise = 0;
        for (long i = kFrom; i < kFrom + kCount; ++i) {
            const double r = ref[size_t(i)], d = r - test[size_t(i + lag)];
            signal += r * r;
            noise += d * d;
        }
        const double snr = noise > 0 ? 10 * std::log10(signal / noise) : 200.0;
        if (snr > best) {
            best = snr;
            bestLag = int(lag);
        }
    }
    return best;
}

} // namespace

// The AAC the player decodes with FAAD2, from the ADTS frames it builds,
// equals libavcodec's decoding of the same track (the file's own index,
// edit list ignored) to within the rounding of two 16-bit outputs.
TEST(VideoFilePlayer, FaadDecodingOfTheBuiltAdtsMatchesLibavcodec)
{
    for (const Fixture &f : {kStereo, kMono}) {
        SCOPED_TRACE(f.name);
        const QString file = makeFixture(f);
        int rate = 0;
        const std::vector<int16_t> faad = faadDecodeFirstChannel(file, rate);
        EXPECT_EQ(f.rate, rate);
        ToolResult ref = runTool("ffmpeg", {"-v", "error", "-ignore_editlist", "1", "-i", file, "-map", "0:a", "-f",
                                            "s16le", "-acodec", "pcm_s16le", "-"});
        ASSERT_EQ(0, ref.exitCode) << ref.err.constData();
        std::vector<int16_t> lavc;
        const auto *s = reinterpret_cast<const int16_t *>(ref.out.constData());
        const size_t frames = size_t(ref.out.size()) / 2 / size_t(f.channels);
        for (size_t i = 0; i < frames; ++i)
            lavc.push_back(s[i * size_t(f.channels)]);
        ASSERT_GT(faad.size(), size_t(f.rate));
        ASSERT_GT(lavc.size(), size_t(f.rate));
        // Both decoders see every frame of the track: same length, no lag.
        EXPECT_NEAR(double(lavc.size()), double(faad.size()), 1024 * 2);
        int lag = 0;
        EXPECT_GE(bestSnrDb(lavc, faad, lag), 60.0) << "lag " << lag;
        EXPECT_LE(std::abs(lag), 1024) << "lag " << lag;
    }
}
