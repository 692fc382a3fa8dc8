// A real client plays an MP4 file made by ffmpeg (libx264 and AAC: pictures
// that carry their own frame number, a 1 kHz tone) into a call with a
// headless client, through the test relay, and pauses, resumes and seeks it
// through its test socket. At the headless side: stream 1's pictures,
// matched by frame number, against ffmpeg's own decode of the file; what its
// loudspeaker played at 1 kHz and at the file's level; a pause holds the
// pictures, the sound and the position; a seek goes back to the key
// picture before its target and resumes there with nothing broken before
// it; the file's end closes stream 1
// and A's play and empties A's share tile.
#include "call_support.h"
#include "camera.h"
#include "media_tools.h"
#include "mediaclock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

constexpr int kWidth = 320, kHeight = 240, kFrames = 600; // 24 s at 25 pictures a second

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
    ToolResult r = runTool("ffmpeg", {"-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "rawvideo",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-s",
                                      QStringLiteral("%1x%2").arg(kWidth).arg(kHeight),
                                      "-r",
                                      "25",
                                      "-i",
                                      raw,
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=1000:sample_rate=44100:duration=24",
                                      "-filter:a",
                                      "pan=stereo|c0=c0|c1=c0",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "veryfast",
                                      "-crf",
                                      "18",
                                      "-g",
                                      "50",
                                      "-bf",
                                      "0",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-c:a",
                                      "aac",
                                      "-b:a",
                                      "128k",
                                      "-shortest",
                                      movie});
    return r.exitCode == 0 ? movie : QString();
}

// The frame numbers of the file's key pictures, as ffprobe reads them.
std::vector<int> keyFrames(const QString &movie)
{
    ToolResult r = runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
                                       "-of", "csv=p=0", movie});
    std::vector<int> keys;
    int n = 0;
    for (const QByteArray &line : r.out.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        if (line.trimmed() == "1")
            keys.push_back(n);
        ++n;
    }
    return keys;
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

// One picture the headless client showed in a tile: when (its media
// clock, which is this process's too), the frame number it carries (-1
// when it carries none), and where its raw copy is.
struct ShownPicture {
    uint32_t ms = 0;
    int counter = -1;
    bool fullSize = false;
    qint64 rawOffset = -1;
};

std::vector<ShownPicture> shownPictures(const QString &dir, int tile)
{
    std::vector<ShownPicture> shown;
    QFile list(QDir(dir).filePath(QStringLiteral("pictures-%1.txt").arg(tile)));
    if (!list.open(QIODevice::ReadOnly))
        return shown;
    qint64 offset = 0;
    for (const QByteArray &line : list.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 4)
            continue;
        ShownPicture p;
        const int w = f[1].split('x').value(0).toInt(), h = f[1].split('x').value(1).toInt();
        p.ms = f[2].toUInt();
        p.counter = f[3].toInt();
        p.fullSize = w == kWidth && h == kHeight;
        p.rawOffset = offset;
        offset += qint64(w) * h * 3 / 2;
        shown.push_back(p);
    }
    return shown;
}

// Milliseconds from b to a on the media clock.
int32_t since(uint32_t a, uint32_t b) { return int32_t(a - b); }

// The largest frame number shown in (from, to] of the media clock; -1 for none.
int largestShown(const std::vector<ShownPicture> &shown, uint32_t from, uint32_t to)
{
    int largest = -1;
    for (const ShownPicture &p : shown)
        if (since(p.ms, from) > 0 && since(p.ms, to) <= 0)
            largest = std::max(largest, p.counter);
    return largest;
}

TEST(FilePlayCall, TheOtherMemberSeesAndHearsThePlayItsPauseSeekAndEnd)
{
    const uint32_t begun = timeGetTime();
    QTemporaryDir work;
    const QString movie = makeMovie(work.path());
    ASSERT_FALSE(movie.isEmpty()) << "ffmpeg could not make the file";
    // ffmpeg's own pictures of the file, in display order: index = frame number.
    const std::vector<DecodedPicture> reference = decodeLuma(movie, kWidth, kHeight);
    ASSERT_EQ(size_t(kFrames), reference.size());
    const std::vector<int> keys = keyFrames(movie);
    ASSERT_FALSE(keys.empty());

    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    // A: the real client, its sound on the fake sound server.
    ClientHome home;
    auto ann = startRealMember(d, relay, home, QStringLiteral("ann@example.org"), QStringLiteral("Ann"));
    ASSERT_TRUE(ann);

    // B: the headless client, recording its tiles and what it played.
    QTemporaryDir bDir;
    const QString played = bDir.filePath("played.raw");
    auto bob = startHeadlessMember(relay, QStringLiteral("Bob/bob@example.org"),
                                   {"--record-dir", bDir.path(), "--fake-played", played});
    auto logs = [&] { return (ann->log() + bob->log()).toStdString(); };
    // Both children's output is read while the test waits.
    auto pump = [&] {
        ann->log();
        bob->log();
    };
    auto waitMs = [&](int ms) { pollUntil([] { return false; }, ms, pump); };
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org"), 90000)) << logs();
    ASSERT_FALSE(bob->expect("^EVENT server_connection [1-9]", 60000).isEmpty()) << logs();
    ASSERT_TRUE(ann->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 60000)) << logs();
    TestSocket hooks;
    ASSERT_TRUE(hooks.connect(home.testSocketPath(), *ann)) << logs();
    auto call = [&](const QString &method, const QString &args = QStringLiteral("[]")) {
        return hooks.ask(QStringLiteral("call MyOstrel %1 %2").arg(method, args)).startsWith("ok ");
    };
    auto position = [&] { return hooks.get("MyOstrel", "videoplayTime").toDouble(-1); };

    // A calls B, who answers and starts its sound.
    ASSERT_TRUE(call("slot_start_call", "[\"Bob/bob@example.org\"]")) << hooks.lastError.toStdString();
    ASSERT_FALSE(bob->expect("^EVENT invitation", 60000).isEmpty()) << logs();
    bob->send("accept");
    ASSERT_TRUE(hooks.waitFor("MyOstrel", "inCall", true, 60000, pump)) << logs();
    bob->send("audiostart - -");
    const QString started = bob->expect("^AUDIOSTARTED ", 30000);
    ASSERT_TRUE(started.startsWith("AUDIOSTARTED 1")) << logs();
    // What B played starts when its loudspeaker opened.
    const uint32_t playedFrom = started.section("t=", 1).toUInt();

    // A plays the file.
    ASSERT_TRUE(call("slot_send_video", "[\"" + QUrl::fromLocalFile(movie).toString() + "\"]"));
    const QString window = bob->expect("^EVENT video_window Ann\\S* 320x240 ", 60000);
    ASSERT_FALSE(window.isEmpty()) << logs();
    const int tile = window.section(' ', -1).toInt();
    // The play runs at B for two seconds of the file.
    const QString bDirPath = bDir.path();
    ASSERT_TRUE(pollUntil([&] { return largestShown(shownPictures(bDirPath, tile), begun, timeGetTime() + 1) >= 50; },
                          60000, pump))
        << logs();

    // A pause holds the position; B's stream 1 stops advancing and its
    // sound goes quiet meanwhile. (The times are taken when A has answered:
    // a loaded machine can keep its user interface busy for seconds.)
    const uint32_t pauseAsked = timeGetTime();
    ASSERT_TRUE(call("slot_pause_videoplay"));
    const uint32_t pausedAt = timeGetTime();
    const double heldAt = position();
    waitMs(5000);
    EXPECT_EQ(heldAt, position());
    const uint32_t resumedAt = timeGetTime();
    ASSERT_TRUE(call("slot_resume_videoplay"));
    EXPECT_TRUE(pollUntil([&] { return position() > heldAt; }, 20000, pump));
    waitMs(2000);

    // A seek into the middle of a group of pictures well ahead: the play
    // goes back to the group's key picture, and B's pictures go on from it.
    const int now = int(position() / 40);
    const auto key = std::lower_bound(keys.begin(), keys.end(), now + 125);
    ASSERT_NE(keys.end(), key);
    ASSERT_NE(keys.begin(), key);
    ASSERT_LT(*key + 50, kFrames) << "the play ran too far before the seek";
    const int targetFrame = *key - 20;
    const int landing = *(key - 1);
    ASSERT_GT(targetFrame, landing) << "the key pictures stand too close";
    const uint32_t seekAsked = timeGetTime();
    ASSERT_TRUE(call("setVideoplayTime", QStringLiteral("[%1]").arg(targetFrame * 40)));
    const uint32_t seekedAt = timeGetTime();
    // The play goes on from the target while the position is asked: on a
    // loaded machine the question and its answer take a while.
    const double seekedTo = position();
    const double asking = double(timeGetTime() - seekAsked);
    EXPECT_GE(seekedTo, landing * 40.0 - 100.0);
    EXPECT_LE(seekedTo, landing * 40.0 + asking + 100.0) << "the position was asked within " << asking << " ms";

    // The end closes stream 1 at B, and A closes its player and empties its
    // share tile.
    EXPECT_FALSE(bob->expect("^EVENT close_video Ann\\S* 1", 90000).isEmpty()) << logs();
    EXPECT_TRUE(hooks.waitFor("MyOstrel", "videoplayDuration", 0.0, 30000, pump));
    EXPECT_TRUE(pollUntil([&] { return hooks.get("shareTile", "show") == QJsonValue(false); }, 30000, pump));
    EXPECT_EQ(QJsonValue(-1), hooks.get("shareTile", "num"));
    EXPECT_EQ(QJsonValue(QString()), hooks.get("shareTile", "tileName"));

    bob->send("quit");
    EXPECT_FALSE(bob->expect("^BYE", 60000).isEmpty());
    EXPECT_TRUE(ann->terminate());

    // Stream 1's pictures at B, matched by the frame number they carry.
    const std::vector<ShownPicture> shown = shownPictures(bDirPath, tile);
    QFile rawFile(bDir.filePath(QStringLiteral("tile-%1.yuv").arg(tile)));
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    const QByteArray raw = rawFile.readAll();
    const size_t frameBytes = size_t(kWidth) * kHeight * 3 / 2;
    auto psnrOf = [&](const ShownPicture &p) {
        if (!p.fullSize || p.counter < 0 || p.counter >= kFrames ||
            size_t(p.rawOffset) + frameBytes > size_t(raw.size()))
            return -1.0;
        return psnr(reinterpret_cast<const uint8_t *>(raw.constData() + p.rawOffset),
                    reference[size_t(p.counter)].luma.data(), size_t(kWidth) * kHeight);
    };
    double sum = 0;
    int compared = 0, numbered = 0;
    for (const ShownPicture &p : shown) {
        const double q = psnrOf(p);
        if (q < 0)
            continue;
        ++numbered;
        sum += q;
        ++compared;
    }
    ASSERT_GT(compared, 10) << numbered << " numbered pictures of " << shown.size();
    EXPECT_GE(sum / compared, 30.0) << compared << " pictures compared";
    EXPECT_GT(numbered, kFrames / 4);

    // The pause: once what was on its way arrived, nothing newer came until
    // the resume, and the play went on from where it stood.
    const uint32_t settled = pausedAt + 1500;
    const int beforePause = largestShown(shown, begun, settled);
    ASSERT_GE(beforePause, 50);
    EXPECT_LE(largestShown(shown, settled, resumedAt), beforePause);
    int firstAfterResume = -1;
    for (const ShownPicture &p : shown)
        if (since(p.ms, resumedAt) > 0 && p.counter > beforePause) {
            firstAfterResume = p.counter;
            break;
        }
    EXPECT_GT(firstAfterResume, beforePause);
    EXPECT_LE(firstAfterResume, beforePause + 10) << "the pause moved the file on";

    // The seek: what B shows after it is what was on its way, then the key
    // picture before the target and what follows it; every picture carries
    // its number.
    const int beforeSeek = largestShown(shown, begun, seekedAt);
    ASSERT_LT(beforeSeek + 25, landing);
    bool reached = false;
    int afterSeek = 0;
    for (const ShownPicture &p : shown) {
        if (since(p.ms, seekedAt) <= 0)
            continue;
        ++afterSeek;
        SCOPED_TRACE(testing::Message() << "picture " << afterSeek << " after the seek, frame " << p.counter);
        EXPECT_GE(p.counter, 0) << "a picture without its number";
        if (!reached && p.counter >= landing) {
            reached = true;
            EXPECT_EQ(landing, p.counter) << "not the key picture before the target";
        } else if (!reached) {
            // Still on its way when A seeked: whole pictures of the old place.
            EXPECT_LE(p.counter, beforeSeek + 25) << "a picture between the old position and the target";
            EXPECT_GE(psnrOf(p), 28.0);
        } else {
            EXPECT_GE(p.counter, landing) << "an old picture after the seek";
        }
    }
    EXPECT_TRUE(reached) << afterSeek << " pictures after the seek";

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

    // The pause in B's sound: the tone before it, none during it (from a
    // second after the pause to the resume).
    auto levelBetween = [&](uint32_t from, uint32_t to) {
        const int64_t first = int64_t(since(from, playedFrom)) * 16, last = int64_t(since(to, playedFrom)) * 16;
        if (first < 0 || last > int64_t(sound.size()) || last <= first)
            return -1.0;
        return toneAmplitude(sound.data() + first, int(last - first), 1000, 16000);
    };
    // Playing: the second before the pause was asked for (the answer can
    // come seconds after the pause took effect).
    const double playing = levelBetween(pauseAsked - 1000, pauseAsked);
    const double paused = levelBetween(pausedAt + 1000, resumedAt);
    EXPECT_GT(playing, expected / 2);
    EXPECT_GE(paused, 0.0);
    EXPECT_LT(paused, expected / 30) << "playing " << playing;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
