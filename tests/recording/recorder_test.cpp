// The conference recorder: its sound mix, its grab area, and whole
// recordings of a window on the fake screen clocked by hand, read back with
// FFmpeg.
#include "AudioMixRing.h"
#include "media_tools.h"
#include "recording_support.h"
#include "screengrab_fake.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QWindow>
#include <cmath>
#include <map>
#include <gtest/gtest.h>
#include <memory>

namespace {

std::vector<int16_t> block(int16_t value) { return std::vector<int16_t>(640, value); }

std::vector<int16_t> readBlock(AudioMixRing &ring)
{
    std::vector<int16_t> out(640);
    ring.read(out.data());
    return out;
}

// A recording of `ticks` ticks of a window at `geometry` (hidden: sound
// only), with `eachTick` run before every release; it may move or resize
// the window.
struct Recording {
    QString file;
    int width = 0;
    int height = 0;
};

Recording record(QRect geometry, bool shown, int ticks, const std::function<void(int, QWindow &)> &eachTick = {})
{
    Recording result;
    installFrameSemaphores();
    QWindow window;
    window.setGeometry(geometry);
    if (shown)
        window.show();
    EXPECT_EQ(1, openLog());
    {
        data_collector recorder(false, &window);
        result.width = recorder.recordWidth();
        result.height = recorder.recordHeight();
        releaseTicks(32);
        QElapsedTimer t;
        t.start();
        while (!recorder.isRunning() && t.elapsed() < 20000)
            QThread::msleep(1);
        for (int i = 0; i < ticks; ++i) {
            if (eachTick)
                eachTick(i, window);
            releaseTicks(1);
            // One tick at a time, so the test's picture and sound for a
            // tick are the ones it records.
            EXPECT_TRUE(waitForTicks(recorder, i + 1));
        }
    }
    result.file = QString::fromStdString(recordingFolder()) + "all-in-one.wmv";
    closeLog();
    closeFrameSemaphores();
    return result;
}

QJsonObject streamOf(const QJsonObject &probed, const QString &type)
{
    for (const QJsonValue &v : probed["streams"].toArray())
        if (v.toObject()["codec_type"].toString() == type)
            return v.toObject();
    return {};
}

// Limited-range BT.601 luma of a 0xRRGGBB colour.
uint8_t lumaOf(uint32_t rgb)
{
    const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    // Full-range BT.601, the client's one rule for RGB pictures.
    return uint8_t(std::lround(0.299 * r + 0.587 * g + 0.114 * b));
}

} // namespace

TEST(AudioMixRing, SourcesAddIntoTheBlockReadNext)
{
    AudioMixRing ring;
    // Nothing added: every sample reads 1.
    EXPECT_EQ(block(1), readBlock(ring));

    // Two sources into one block: their sum on top of the 1s, saturated.
    ring.add(block(1000).data(), 640, 0);
    ring.add(block(2000).data(), 640, 7);
    EXPECT_EQ(block(3001), readBlock(ring));
    ring.add(block(30000).data(), 640, 0);
    ring.add(block(30000).data(), 640, 1);
    EXPECT_EQ(block(32767), readBlock(ring));
    ring.add(block(-30000).data(), 640, 0);
    ring.add(block(-30000).data(), 640, 1);
    EXPECT_EQ(block(-32768), readBlock(ring));

    // Three blocks in one tick put a source three blocks ahead.
    for (int16_t v : {10, 20, 30})
        ring.add(block(v).data(), 640, 2);
    EXPECT_EQ(block(11), readBlock(ring));
    EXPECT_EQ(block(21), readBlock(ring));
    EXPECT_EQ(block(31), readBlock(ring));
    EXPECT_EQ(block(1), readBlock(ring));
}

TEST(AudioMixRing, ALateSourceMovesOnAndCountsAreBounded)
{
    AudioMixRing ring;
    // Source 3 never adds while the reader moves on: its next block is
    // always the one read next, never one already read.
    for (int i = 0; i < 300; ++i)
        readBlock(ring);
    ring.add(block(5).data(), 640, 3);
    EXPECT_EQ(block(6), readBlock(ring));

    // More than a block is cut at 640 samples; a short block adds only its
    // samples; a zero count still moves the source on.
    std::vector<int16_t> big(1280, 100);
    ring.add(big.data(), 1280, 0);
    std::vector<int16_t> expected = block(101);
    EXPECT_EQ(expected, readBlock(ring));
    ring.add(block(50).data(), 10, 0);
    std::vector<int16_t> shortBlock = block(1);
    std::fill(shortBlock.begin(), shortBlock.begin() + 10, int16_t(51));
    EXPECT_EQ(shortBlock, readBlock(ring));
    ring.add(nullptr, 0, 4);
    ring.add(block(9).data(), 640, 4);
    EXPECT_EQ(block(1), readBlock(ring));
    EXPECT_EQ(block(10), readBlock(ring));

    // Sources outside the table are ignored rather than written past it.
    ring.add(block(500).data(), 640, -1);
    ring.add(block(500).data(), 640, 255);
    EXPECT_EQ(block(1), readBlock(ring));
}

TEST(Recorder, GrabAreaOnEvenEdgesClippedToTheDesktop)
{
    const RecordedDesktop desktop{0, 0, 1280, 1024};
    struct Case {
        const char *name;
        QRect window; // inclusive edges as QRect keeps them
        bool ok;
        QRect area;
    } cases[] = {
        {"odd corner", QRect(QPoint(101, 51), QPoint(740, 530)), true, QRect(100, 50, 640, 480)},
        {"left of the desktop", QRect(QPoint(-37, 10), QPoint(300, 209)), true, QRect(0, 10, 300, 200)},
        {"past the right and bottom", QRect(QPoint(1000, 900), QPoint(1400, 1100)), true, QRect(1000, 900, 280, 124)},
        {"larger than 2560 x 1920", QRect(0, 0, 3000, 2000), true, QRect(0, 0, 1280, 1024)},
        {"empty", QRect(10, 10, 0, 0), false, QRect()},
        {"entirely off the desktop", QRect(2000, 10, 100, 100), false, QRect()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QRect area;
        EXPECT_EQ(c.ok, data_collector::grabArea(c.window, desktop, area));
        if (c.ok) {
            EXPECT_EQ(c.area, area);
        }
    }
    // On a desktop large enough, 3000 x 2000 is above the limit.
    QRect area;
    EXPECT_FALSE(data_collector::grabArea(QRect(0, 0, 3000, 2000), RecordedDesktop{0, 0, 4000, 4000}, area));
    // A desktop to the left of the origin clips to its own edge, on 8s.
    EXPECT_TRUE(
        data_collector::grabArea(QRect(QPoint(-2000, 0), QPoint(99, 99)), RecordedDesktop{-1283, 0, 2563, 1024}, area));
    EXPECT_EQ(-1288, area.left());
}

TEST(Recorder, RecordsTheWindowWithItsCursorAndTheMixedSound)
{
    fakeScreenReset(1280, 720);
    // The window's content on the desktop: four colour quadrants.
    const QRect g(200, 100, 320, 240);
    const uint32_t colours[4] = {0xFFC03020, 0xFF20A040, 0xFF3050D0, 0xFFE0E0E0};
    fakeScreenFill(g.x(), g.y(), 160, 120, colours[0]);
    fakeScreenFill(g.x() + 160, g.y(), 160, 120, colours[1]);
    fakeScreenFill(g.x(), g.y() + 120, 160, 120, colours[2]);
    fakeScreenFill(g.x() + 160, g.y() + 120, 160, 120, colours[3]);
    fakeScreenFill(0, 0, 100, 100, 0xFFFFFFFF); // outside the window: never recorded
    // A 16 x 16 black cursor with its hot spot in the middle, over the
    // white quadrant.
    CursorShape cursor;
    cursor.width = cursor.height = 16;
    cursor.hotX = cursor.hotY = 8;
    cursor.x = g.x() + 240;
    cursor.y = g.y() + 180;
    cursor.serial = 77;
    cursor.pixels.assign(256, 0xFF000000u);
    fakeScreenSetCursor(cursor);

    const int ticks = 50;
    const Recording r = record(g, true, ticks, [](int i, QWindow &) {
        // The own microphone at 500 Hz, one participant at 1500 Hz.
        std::vector<int16_t> a = sine(500, 640, 4000, int64_t(i) * 640);
        std::vector<int16_t> b = sine(1500, 640, 4000, int64_t(i) * 640);
        data_collector::mixAudio(a.data(), 640, 0);
        data_collector::mixAudio(b.data(), 640, 1);
    });
    fakeScreenClearCursor();
    ASSERT_EQ(320, r.width);
    ASSERT_EQ(240, r.height);

    const QJsonObject probed = probe(r.file);
    const QJsonObject v = streamOf(probed, "video");
    EXPECT_EQ("wmv2", v["codec_name"].toString());
    EXPECT_EQ(320, v["width"].toInt());
    EXPECT_EQ(240, v["height"].toInt());
    EXPECT_NEAR(ticks * 0.040, probed["format"].toObject()["duration"].toString().toDouble(), 0.1);

    // The last picture against the expected one.
    std::vector<DecodedPicture> pictures = decodeLuma(r.file, 320, 240);
    ASSERT_GE(pictures.size(), size_t(ticks / 2 - 1));
    std::vector<uint8_t> expected(320 * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            expected[size_t(y) * 320 + x] = lumaOf(colours[(y >= 120) * 2 + (x >= 160)] & 0xFFFFFF);
    for (int y = 172; y < 188; ++y)
        for (int x = 232; x < 248; ++x)
            expected[size_t(y) * 320 + x] = 0;
    EXPECT_GE(psnr(pictures.back().luma.data(), expected.data(), expected.size()), 30.0);
    // The cursor itself is dark in the white quadrant.
    EXPECT_LT(pictures.back().luma[size_t(180) * 320 + 240], 60);

    // Both sources in the recorded sound.
    const std::vector<int16_t> sound = decodeAudio16k(r.file);
    ASSERT_GT(sound.size(), size_t(16000));
    const int from = 8000, n = 8000;
    EXPECT_NEAR(4000, toneAmplitude(sound.data() + from, n, 500, 16000), 800);
    EXPECT_NEAR(4000, toneAmplitude(sound.data() + from, n, 1500, 16000), 800);
}

// Each picture is a bar on a plain ground that moves down from picture to
// picture, so most rows stay as they were and a few change: every recorded
// picture must show the bar where it was grabbed and the ground where it
// had been. With the window grown to twice the recording size, the picture
// is scaled into the recording size first.
struct MovingBarCase {
    const char *name;
    int scale; // window size over the recording size
};

class MovingBar : public testing::TestWithParam<MovingBarCase> { };

TEST_P(MovingBar, EveryPictureShowsTheBarWhereItWasGrabbed)
{
    const int s = GetParam().scale;
    const uint32_t ground = 0xFF406080u, bar = 0xFFE0E0E0u;
    const int barRows = 16;
    fakeScreenReset(1280, 720);
    const int settle = 6; // ticks for the window's new size to reach the recorder
    const int ticks = settle + 24;
    std::map<int, int> barAt; // tick of a picture -> first row of its bar
    int grabsBefore = 0;
    const Recording r = record(QRect(0, 0, 320, 240), true, ticks, [&](int i, QWindow &window) {
        if (i == 0) {
            window.setGeometry(0, 0, 320 * s, 240 * s);
            grabsBefore = fakeScreenGrabCount();
        }
        fakeScreenFill(0, 0, 320 * s, 240 * s, ground);
        const int y = (i * 6) % (240 - barRows) & ~1;
        fakeScreenFill(0, y * s, 320 * s, barRows * s, bar);
        // Checked once the recorder grabs the window at its new size.
        const int grabs = fakeScreenGrabCount();
        if (i >= settle && i % 2 == 0 && grabs > grabsBefore && fakeScreenGrabAt(grabs - 1).width == 320 * s)
            barAt[i] = y;
    });
    ASSERT_EQ(320, r.width);
    ASSERT_EQ(240, r.height);
    ASSERT_GE(barAt.size(), size_t(8));

    const std::vector<DecodedPicture> pictures = decodeLuma(r.file, 320, 240);
    int checked = 0;
    for (const DecodedPicture &p : pictures) {
        const auto it = barAt.find(int(std::lround(p.ms / 40.0)));
        if (it == barAt.end())
            continue;
        std::vector<uint8_t> expected(320 * 240, lumaOf(ground & 0xFFFFFF));
        std::fill(expected.begin() + it->second * 320, expected.begin() + (it->second + barRows) * 320,
                  lumaOf(bar & 0xFFFFFF));
        EXPECT_GE(psnr(p.luma.data(), expected.data(), expected.size()), 30.0)
            << "picture at " << p.ms << " ms, bar at row " << it->second;
        ++checked;
    }
    EXPECT_GE(checked, 8);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MovingBar,
                         testing::Values(MovingBarCase{"AtTheRecordingSize", 1}, MovingBarCase{"ScaledDown", 2}),
                         [](const testing::TestParamInfo<MovingBarCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(Recorder, AMinimisedStartRecordsSoundOnly)
{
    fakeScreenReset(1280, 720);
    const Recording r = record(QRect(100, 100, 320, 240), false, 25);
    EXPECT_EQ(-1, r.width);
    EXPECT_EQ(-1, r.height);
    const QJsonObject probed = probe(r.file);
    EXPECT_EQ(1, probed["streams"].toArray().size());
    EXPECT_EQ("wmav2", streamOf(probed, "audio")["codec_name"].toString());
    EXPECT_NEAR(1.0, probed["format"].toObject()["duration"].toString().toDouble(), 0.1);
}

TEST(Recorder, StartUpDrainsThirtyTwoFramesAndCatchUpTicksEveryRelease)
{
    fakeScreenReset(640, 480);
    installFrameSemaphores();
    QWindow window;
    window.setGeometry(0, 0, 320, 240);
    window.show();
    ASSERT_EQ(1, openLog());
    {
        data_collector recorder(false, &window);
        // Started together with the sound engine: the first 32 frames are
        // not recorded.
        releaseTicks(31);
        ASSERT_TRUE(waitForIdleClock());
        EXPECT_FALSE(recorder.isRunning());
        releaseTicks(1);
        QElapsedTimer t;
        t.start();
        while (!recorder.isRunning() && t.elapsed() < 20000)
            QThread::msleep(1);
        EXPECT_EQ(0, recorder.ticks());
        // Five pending releases are five ticks.
        FrameSemaphore clock = recordFrameSemaphore();
        for (int i = 0; i < 5; ++i)
            clock->release();
        EXPECT_TRUE(waitForTicks(recorder, 5));
        // After a sound-engine restart the recorder follows the new clock.
        closeFrameSemaphores();
        installFrameSemaphores();
        releaseTicks(3);
        EXPECT_TRUE(waitForTicks(recorder, 8));
        // Stopping while no more frames come (the engine stalled): the
        // destructor still ends the thread.
    }
    closeLog();
    closeFrameSemaphores();

    // A recorder whose engine is gone altogether also stops.
    ASSERT_EQ(1, openLog());
    {
        data_collector recorder(false, nullptr);
    }
    closeLog();
}
