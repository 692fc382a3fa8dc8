// The recorder's file writer: profiles in, ASF files out, as FFmpeg's tools,
// mediainfo and GStreamer read them.
#include "WmvProfile.h"
#include "WmvWriterWrapper.h"
#include "media_tools.h"
#include "test_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace {

QString tmpDir() { return testSubfolder("writer"); }

// Profiles of a case are written beside the program, where the writer
// looks for them, as UTF-16 with a byte order mark.
QString writeProfile(const QString &name, const QString &xml)
{
    // The folder sits under the program's own folder because the tests hand the writer paths such
    // as "/dco-cases/case0.prx", which despite the leading slash are looked up from there.
    const QString dir = QCoreApplication::applicationDirPath() + "/dco-cases";
    QDir().mkpath(dir);
    QFile f(dir + "/" + name);
    // A non-fatal check, since gtest's ASSERT macros return without a value and so cannot be used
    // in a function that returns a QString.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The length is given, so exactly the two mark bytes go in; FF FE announces little-endian
    // order, which the loop keeps by writing the low byte first: 'A' (U+0041) becomes 41 00.
    QByteArray bytes("\xff\xfe", 2);
    for (QChar c : xml) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    f.write(bytes);
    return "/dco-cases/" + name;
}

QString profileXml(const QString &streams)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<profile name=\"case\">\n" + streams + "</profile>\n";
}

const QString kAudio32 =
    "<stream type=\"audio\" number=\"1\" connection=\"Audio\" codec=\"0x161\" bitrate=\"32000\"/>\n";
// 1126 and 748 are the placeholders that loading replaces with the recording's size, so this
// stream fits whatever size a case opens with. A stream with other numbers keeps them.
const QString kVideoWmv2 = "<stream type=\"video\" number=\"2\" connection=\"Video\" codec=\"WMV2\" bitrate=\"800000\" "
                           "width=\"1126\" height=\"748\"/>\n";

// A picture of one grey level with a bright square that moves with the
// tick, so the encoder has motion to code.
std::vector<uint8_t> picture(int w, int h, int tick, uint8_t level)
{
    // I420 layout: w * h luma bytes, then two quarter-size colour planes, 460800 bytes for
    // 640x480. The colour bytes stay at 128, which is neutral, so only the luma carries a picture.
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2, 128);
    std::fill(p.begin(), p.begin() + size_t(w) * h, level);
    // The square moves 4 pixels a tick and wraps before it would cross the right edge: at width
    // 640 it is back at 0 on tick 152. The max keeps the divisor above zero for pictures 32 pixels
    // wide or less.
    const int x0 = (tick * 4) % std::max(1, w - 32);
    for (int y = 16; y < std::min(h, 48); ++y)
        for (int x = x0; x < x0 + 32 && x < w; ++x)
            p[size_t(y) * w + x] = 235;
    return p;
}

// What writeScripted feeds the writer, tick by tick. A tick is 40 ms, so the default 625 ticks
// make 25 s; a test replaces only the members it cares about.
struct Script {
    int width = 640;
    int height = 480;
    int ticks = 625;
    // A picture on this tick (the recorder's pictures come on even ticks).
    std::function<bool(int)> hasPicture = [](int t) { return t % 2 == 0; };
    std::function<uint8_t(int)> level = [](int) { return uint8_t(90); };
    // 640 samples at 16 kHz fill one 40 ms tick. The last argument counts the samples of the
    // blocks before, so the tone runs on from block to block instead of restarting at each one.
    std::function<std::vector<int16_t>(int)> block = [](int t) { return sine(440, 640, 3000, int64_t(t) * 640); };
};

// The ASSERTs in here leave only this function; the calling test goes on and then fails on the
// file it reads.
void writeScripted(const QString &file, const Script &s, const QString &profile = "/dco/wmenc.prx")
{
    // Removes what an earlier run or case left, so a writer that creates nothing cannot pass on an
    // old file.
    QFile::remove(file);
    WmvWriterWrapper writer(file, profile, s.width, s.height);
    ASSERT_TRUE(writer.audioOk());
    ASSERT_EQ(s.width > 0, writer.videoOk());
    // Neither write call is given a time. The order and number of the calls are all the writer
    // learns, so every tick must bring its sound block even when it has no picture.
    for (int t = 0; t < s.ticks; ++t) {
        if (s.width > 0 && s.hasPicture(t)) {
            std::vector<uint8_t> p = picture(s.width, s.height, t, s.level(t));
            writer.writeVideoSample(p.data(), int(p.size()));
        }
        std::vector<int16_t> a = s.block(t);
        // The size is in bytes, two for each sample: 1280 for a block of 640.
        writer.writeAudioSample(reinterpret_cast<const uint8_t *>(a.data()), int(a.size() * 2));
    }
    writer.endWriting();
}

// Gives the first stream of the type, or an empty object when there is none; its fields then read
// as "" or 0, so the caller's comparisons fail without a crash.
QJsonObject streamOf(const QJsonObject &probed, const QString &type)
{
    for (const QJsonValue &v : probed["streams"].toArray())
        if (v.toObject()["codec_type"].toString() == type)
            return v.toObject();
    return {};
}

} // namespace

TEST(WmvProfile, RecordingSizeReplacesOnlyQuotedPlaceholders)
{
    // Only a number that fills its quotes alone is replaced: "11260" and "1126 748" stay. The
    // quoted 748 in the element's text does change, so the rule goes by the quotes and not by
    // attribute names.
    const QString in = "<s width=\"1126\" height=\"748\" a=\"11260\" b=\"7480\" note=\"1126 748\">1126 \"748\"</s>";
    EXPECT_EQ(substituteRecordingSize(in, 640, 480),
              "<s width=\"640\" height=\"480\" a=\"11260\" b=\"7480\" note=\"1126 748\">1126 \"480\"</s>");
}

TEST(WmvProfile, InstalledProfilesCarryCodecsRatesAndTheRecordingSize)
{
    for (const char *name : {"/dco/wmenc.prx", "/dco/wmenc_self.prx"}) {
        SCOPED_TRACE(name);
        WmvProfile p;
        ASSERT_EQ(WMV_OK, loadWmvProfile(QCoreApplication::applicationDirPath() + name, 640, 480, p));
        // Fatal, because the lines below index both streams.
        ASSERT_EQ(2u, p.streams.size());
        EXPECT_EQ(WmvStreamType::Audio, p.streams[0].type);
        EXPECT_EQ("0x161", p.streams[0].codec);
        // The writer refuses sound below 24 kbit/s, as OpeningFollowsTheProfile checks, so an
        // installed profile under this rate could not record.
        EXPECT_GE(p.streams[0].bitrate, 24000);
        EXPECT_EQ(WmvStreamType::Video, p.streams[1].type);
        EXPECT_EQ("WMV2", p.streams[1].codec);
        EXPECT_EQ(640, p.streams[1].width);
        EXPECT_EQ(480, p.streams[1].height);
    }
}

TEST(WmvProfile, UnreadableProfilesFailWithTheirReason)
{
    const QString dir = tmpDir();
    QFile odd(dir + "/odd.prx");
    ASSERT_TRUE(odd.open(QIODevice::WriteOnly));
    // Three bytes cannot be whole UTF-16 units.
    odd.write("abc");
    odd.close();
    QFile plain(dir + "/latin1.prx");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    // With the newline this is 42 bytes, an even count, so the odd-length case above does not
    // cover it and it has to fail for its content.
    plain.write("<profile><stream type=\"audio\"/></profile>\n"); // 8-bit text, not UTF-16
    plain.close();
    struct Case {
        const char *name;
        QString path;
        WmvResult expected;
    } cases[] = {
        {"missing", dir + "/none.prx", WMV_E_FILE_NOT_FOUND},
        {"a folder", dir, WMV_E_INVALID_NAME},
        {"odd byte count", dir + "/odd.prx", WMV_E_INVALID_PROFILE},
        {"not UTF-16", dir + "/latin1.prx", WMV_E_INVALID_PROFILE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WmvProfile p;
        EXPECT_EQ(c.expected, loadWmvProfile(c.path, 640, 480, p));
    }
    WmvProfile p;
    // These two go straight to the parser with text already decoded, so a failure comes from the
    // profile's content: first a stream type that is neither audio nor video, then XML that breaks
    // off.
    EXPECT_EQ(WMV_E_INVALID_PROFILE,
              parseWmvProfile("<profile><stream type=\"text\" number=\"1\" connection=\"T\" codec=\"x\" "
                              "bitrate=\"1\"/></profile>",
                              p));
    EXPECT_EQ(WMV_E_INVALID_PROFILE, parseWmvProfile("<profile><stream type=\"audio\" number=\"1\"", p));
}

TEST(WmvWriter, OpeningFollowsTheProfile)
{
    // In the table one unusable stream turns off both sound and picture, while a missing video
    // stream or a width of -1 still leaves a recording with sound only.
    struct Case {
        const char *name;
        QString streams; // empty: no profile file at all
        int width;
        bool audioOk;
        bool videoOk;
        QStringList codecs; // of the written file, in stream order
    } cases[] = {
        {"conference profile", kAudio32 + kVideoWmv2, 640, true, true, {"wmav2", "wmv2"}},
        {"version 1 codecs",
         "<stream type=\"audio\" number=\"1\" connection=\"A\" codec=\"0x160\" bitrate=\"32000\"/>"
         "<stream type=\"video\" number=\"2\" connection=\"V\" codec=\"WMV1\" bitrate=\"500000\" width=\"1126\" "
         "height=\"748\"/>",
         640,
         true,
         true,
         {"wmav1", "wmv1"}},
        {"second video stream left out",
         kAudio32 + kVideoWmv2 +
             "<stream type=\"video\" number=\"3\" connection=\"Video2\" codec=\"WMV2\" bitrate=\"300000\"/>",
         640,
         true,
         true,
         {"wmav2", "wmv2"}},
        {"sound only when minimised", kAudio32 + kVideoWmv2, -1, true, false, {"wmav2"}},
        {"no video stream in the profile", kAudio32, 640, true, false, {"wmav2"}},
        {"audio below 24 kbit/s",
         "<stream type=\"audio\" number=\"1\" connection=\"A\" codec=\"0x161\" bitrate=\"16000\"/>" + kVideoWmv2,
         640,
         false,
         false,
         {}},
        {"unknown video codec",
         kAudio32 + "<stream type=\"video\" number=\"2\" connection=\"V\" codec=\"H264\" bitrate=\"800000\"/>",
         640,
         false,
         false,
         {}},
        {"unknown audio codec",
         "<stream type=\"audio\" number=\"1\" connection=\"A\" codec=\"0x162\" bitrate=\"32000\"/>" + kVideoWmv2,
         640,
         false,
         false,
         {}},
        {"fixed size that is not the recording's",
         kAudio32 + "<stream type=\"video\" number=\"2\" connection=\"V\" codec=\"WMV2\" bitrate=\"800000\" "
                    "width=\"320\" height=\"240\"/>",
         640,
         false,
         false,
         {}},
        {"no audio stream", kVideoWmv2, 640, false, false, {}},
        {"no profile file", QString(), 640, false, false, {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // n is raised only when the output file is named below, so case3.prx and open3.wmv belong
        // to the same case.
        const QString profile = c.streams.isEmpty() ? QString("/dco-cases/missing.prx")
                                                    : writeProfile(QString("case%1.prx").arg(n), profileXml(c.streams));
        const QString file = tmpDir() + QString("/open%1.wmv").arg(n++);
        QFile::remove(file);
        {
            // The inner block ends the writer's life before the file is looked at. None of these
            // cases calls endWriting, so the file has to be complete once the writer is destroyed.
            WmvWriterWrapper w(file, profile, c.width, 480);
            EXPECT_EQ(c.audioOk, w.audioOk());
            EXPECT_EQ(c.videoOk, w.videoOk());
            std::vector<uint8_t> p = picture(640, 480, 0, 100);
            std::vector<int16_t> a = sine(1000, 640, 1000);
            // Samples are offered even where the open failed or there is no video stream; such
            // calls must do no harm and must not create a file.
            for (int t = 0; t < 10; ++t) {
                w.writeVideoSample(p.data(), int(p.size()));
                w.writeAudioSample(reinterpret_cast<const uint8_t *>(a.data()), 1280);
            }
        }
        // A refused profile must leave no file behind, not even an empty one.
        EXPECT_EQ(!c.codecs.isEmpty(), QFile::exists(file));
        if (c.codecs.isEmpty())
            continue;
        QStringList got;
        for (const QJsonValue &v : probe(file)["streams"].toArray())
            got << v.toObject()["codec_name"].toString();
        EXPECT_EQ(c.codecs, got);
    }
}

TEST(WmvWriter, SoundTimesAdvanceFortyMillisecondsPerBlock)
{
    const QString file = tmpDir() + "/times.wmv";
    WmvWriterWrapper w(file, "/dco/wmenc.prx", -1, -1);
    std::vector<int16_t> a(640, 0);
    for (int t = 0; t < 25; ++t) {
        // Read before the write, this is the start time of the coming block. The unit is 100 ns,
        // so 400000 is 40 ms and 25 blocks make the 10000000 of one second checked at the end.
        EXPECT_EQ(int64_t(t) * 400000, w.audioTime());
        w.writeAudioSample(reinterpret_cast<const uint8_t *>(a.data()), 1280);
    }
    EXPECT_EQ(10000000, w.audioTime());
}

TEST(WmvWriter, SamplesAfterTheEndAndMisfitPicturesAreDropped)
{
    const QString file = tmpDir() + "/late.wmv";
    WmvWriterWrapper w(file, "/dco/wmenc.prx", 320, 240);
    // A 320x240 picture takes 320 * 240 * 3 / 2 = 115200 bytes, so 100 bytes cannot be one.
    std::vector<uint8_t> wrong(100, 0);
    w.writeVideoSample(wrong.data(), int(wrong.size())); // not 320x240 I420
    std::vector<int16_t> a(640, 0);
    for (int t = 0; t < 5; ++t)
        w.writeAudioSample(reinterpret_cast<const uint8_t *>(a.data()), 1280);
    w.endWriting();
    // The size is taken once the file is finished; neither the late sound block nor the second
    // endWriting may change it.
    const qint64 size = QFileInfo(file).size();
    w.writeAudioSample(reinterpret_cast<const uint8_t *>(a.data()), 1280);
    w.endWriting();
    EXPECT_EQ(size, QFileInfo(file).size());
    EXPECT_FALSE(w.audioOk());
    EXPECT_EQ(0, runTool("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"}).exitCode);
}

// The parameter is the recording's width and height.
class ScriptedFile : public ::testing::TestWithParam<std::pair<int, int>> { };

TEST_P(ScriptedFile, ReadsBackAsWmv2AndWma2AtTheRecordingSize)
{
    Script s;
    s.width = GetParam().first;
    s.height = GetParam().second;
    const QString file = tmpDir() + QString("/scripted_%1x%2.wmv").arg(s.width).arg(s.height);
    writeScripted(file, s);

    const QJsonObject probed = probe(file);
    EXPECT_TRUE(probed["format"].toObject()["format_name"].toString().contains("asf"));
    const QJsonObject v = streamOf(probed, "video");
    EXPECT_EQ("wmv2", v["codec_name"].toString());
    EXPECT_EQ(s.width, v["width"].toInt());
    EXPECT_EQ(s.height, v["height"].toInt());
    // Pictures come on every second tick, 80 ms apart, which is 12.5 a second.
    EXPECT_EQ("25/2", v["r_frame_rate"].toString());
    const QJsonObject a = streamOf(probed, "audio");
    EXPECT_EQ("wmav2", a["codec_name"].toString());
    EXPECT_EQ("16000", a["sample_rate"].toString());
    EXPECT_EQ(1, a["channels"].toInt());
    const double duration = probed["format"].toObject()["duration"].toString().toDouble();
    // 625 ticks of 40 ms give 25.0 s.
    EXPECT_NEAR(s.ticks * 0.040, duration, 0.1);

    // A clean decode prints nothing.
    ToolResult dec = runTool("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(0, dec.exitCode);
    EXPECT_TRUE(dec.err.trimmed().isEmpty()) << dec.err.constData();

    if (haveTool("mediainfo")) {
        ToolResult mi = runTool("mediainfo", {"--Output=General;%Format%|%Duration%\\n", file});
        EXPECT_TRUE(mi.out.startsWith("Windows Media")) << mi.out.constData();
        // The output reads as format|milliseconds. With no second field value(1) is empty and
        // becomes 0, which fails the check below.
        const double miMs = mi.out.split('|').value(1).trimmed().toDouble();
        EXPECT_NEAR(s.ticks * 40.0, miMs, 100.0);
        ToolResult miv = runTool("mediainfo", {"--Output=Video;%Width%x%Height%", file});
        EXPECT_EQ(QString("%1x%2").arg(s.width).arg(s.height), QString::fromUtf8(miv.out.trimmed()));
    } else {
        // A missing tool fails the test instead of skipping it, but not fatally, so the GStreamer
        // check still runs.
        ADD_FAILURE() << "mediainfo is not installed (tools/packages.txt)";
    }
    if (haveTool("gst-launch-1.0")) {
        // GStreamer's own demuxer, with FFmpeg's decoders behind it.
        ToolResult gst = runTool("gst-launch-1.0", {"-q",        "filesrc",   "location=" + file,
                                                    "!",         "asfdemux",  "name=d",
                                                    "d.audio_0", "!",         "queue",
                                                    "!",         "decodebin", "!",
                                                    "fakesink",  "d.video_0", "!",
                                                    "queue",     "!",         "decodebin",
                                                    "!",         "fakesink"});
        EXPECT_EQ(0, gst.exitCode) << gst.err.constData() << gst.out.constData();
    } else {
        ADD_FAILURE() << "gst-launch-1.0 is not installed (tools/packages.txt)";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScriptedFile, ::testing::Values(std::make_pair(640, 480), std::make_pair(1126, 748)),
                         [](const auto &info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // hence "640x480" with an x.
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

TEST(WmvWriter, AFlashAndABeepOfOneTickKeepTheirTime)
{
    struct Case {
        const char *name;
        bool skipPictures; // ticks 40..89 without pictures (2 s)
    } cases[] = {{"every picture", false}, {"after 2 s of skipped pictures", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Must be an even tick, since the script has pictures only on those.
        const int flashTick = 100;
        Script s;
        s.ticks = 160;
        // Leaves out the 25 pictures of ticks 40 to 88. Were picture times counted from the
        // pictures written, the flash would come 2 s early, at 2000 ms instead of 4000.
        s.hasPicture = [&c](int t) { return t % 2 == 0 && !(c.skipPictures && t >= 40 && t < 90); };
        s.level = [](int t) { return uint8_t(t == flashTick ? 235 : 60); };
        s.block = [](int t) { return t == flashTick ? sine(1000, 640, 12000) : std::vector<int16_t>(640, 0); };
        const QString file = tmpDir() + "/flash.wmv";
        writeScripted(file, s);

        // Stays -1 when no picture is bright enough, so the check below fails.
        double flashMs = -1;
        for (const DecodedPicture &p : decodeLuma(file, s.width, s.height)) {
            double sum = 0;
            for (uint8_t y : p.luma)
                sum += y;
            // The mean tells the pictures apart despite the moving square: its 1024 pixels lift a
            // 640x480 picture of level 60 by less than 1, while the flash is 235 all over.
            if (sum / double(p.luma.size()) > 180) {
                flashMs = p.ms;
                break;
            }
        }
        EXPECT_NEAR(flashTick * 40.0, flashMs, 40.0);

        const std::vector<int16_t> sound = decodeAudio16k(file);
        int64_t first = -1;
        for (size_t i = 0; i < sound.size(); ++i)
            if (std::abs(sound[i]) > 3000) {
                first = int64_t(i);
                break;
            }
        ASSERT_GE(first, 0);
        // 16 samples are one millisecond, so a beep starting at sample 64000 gives 4000 ms.
        EXPECT_NEAR(flashTick * 40.0, first / 16.0, 40.0);
        // Measures samples 64160 to 64479, the middle half of the beep's 64000 to 64639, so a
        // small shift or soft edges from the coding do not count. The 320 samples hold 20 whole
        // periods of 1000 Hz.
        const int at = flashTick * 640 + 160;
        ASSERT_LT(size_t(at + 320), sound.size());
        // Half of the 12000 that was written, which leaves room for coding loss but not for a beep
        // that is mostly gone.
        EXPECT_GT(toneAmplitude(sound.data() + at, 320, 1000, 16000), 6000.0);
    }
}
