// The capture engine on the fake desktop: a shared window becomes a
// picture of its even size at its origin, damage is grabbed alone, covered
// parts do not count as visible, minimising, restoring and closing send
// their control packets, and a joining member gets a key picture.
#include "share_support.h"

#include "AppSharing.h"
#include "CaptureEngine.h"
#include "Costrel.h"
#include "Rgb2bmp.h"
#include "ShareTile.h"
#include "screengrab_fake.h"
#include "windowsystem_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace {

double psnrY(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int w, int h)
{
    double sum = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * w * h / sum);
}

// The NAL type a share fragment starts, when it starts a picture's first
// slice or a parameter set; 0 for a fragment within a unit or a later slice.
// A unit's payload never holds a start code, so a fragment opening with one
// opens a unit.
int nalUnitStarting(const SentMessage &m)
{
    if (m.bytes.size() < 12 + 6)
        return 0;
    const uint8_t *p = m.bytes.data() + 12;
    int header;
    if (p[0] == 0 && p[1] == 0 && p[2] == 1)
        header = 3;
    else if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        header = 4;
    else
        return 0;
    const int type = p[header] & 0x1F;
    // first_mb_in_slice is ue(v): a leading 1 bit codes macroblock 0.
    if ((type == 1 || type == 5) && !(p[header + 1] & 0x80))
        return 0;
    return type;
}

class CaptureEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        totalBitRate.store(2048);
        fakeScreenReset(1280, 720);
        fakeWsReset();
        // A block pattern over the whole desktop.
        for (int y = 0; y < 720; y += 20)
            for (int x = 0; x < 1280; x += 20)
                fakeScreenFill(x, y, 20, 20, ((x + y) / 20) & 1 ? 0xFFE0E0E0u : 0xFF202060u);
        target.xid = fakeWsAddWindow("Target", {101, 100, 902, 501}, 4242); // 801 x 401
        startCaptureEvents();
        startScreenCapture();
        shareTileSetHasVideo(false);
    }
    void TearDown() override
    {
        stopScreenCapture();
        stopCaptureEvents();
    }
    CapturedTransport transport;
    RecordingTile tile;
    WsWindow target;
};

TEST_F(CaptureEngineTest, SharedWindowBecomesEvenSizedPictureAtItsOrigin)
{
    ASSERT_EQ(addSharedWindow(target), 0);
    std::vector<RecordingTile::Picture> pictures;
    ASSERT_TRUE(waitFor([&] {
        for (auto &p : tile.take())
            pictures.push_back(std::move(p));
        return !pictures.empty();
    }));
    EXPECT_EQ(pictures[0].width, 800);
    EXPECT_EQ(pictures[0].height, 400);
    // The first picture announces its new size and carries the origin.
    bool newSize = false;
    for (const SentMessage &m : transport.peek())
        if ((m.word() >> 20) != 4095 && (m.word() & 1u)) {
            newSize = true;
            EXPECT_EQ(m.word() >> 20, 101u);
            EXPECT_EQ((m.word() >> 8) & 0xFFF, 100u);
        }
    EXPECT_TRUE(newSize);
    // What the viewers get converges on the window's pixels through our
    // converter: the key picture is coarse, the pictures after it refine it.
    GrabbedImage expected;
    ASSERT_TRUE(createScreenGrabber()->grab(101, 100, 800, 400, expected));
    std::vector<uint8_t> i420(800 * 400 * 3 / 2);
    argbToI420Rect(i420.data(), 800, 400, 0, 0, expected.pixels.data(), 800, 400);
    double quality = 0;
    EXPECT_TRUE(waitFor([&] {
        for (const auto &p : tile.take())
            quality = psnrY(p.planes, i420, 800, 400);
        return quality >= 35.0;
    })) << quality
        << " dB";
}

TEST_F(CaptureEngineTest, DamageIsGrabbedAloneAndCoveredPartsAreNotVisible)
{
    ASSERT_EQ(addSharedWindow(target), 0);
    ASSERT_TRUE(waitFor([&] { return !tile.take().empty(); }));
    fakeScreenFill(301, 201, 30, 16, 0xFFFF0000u);
    // The grab covers the damage on the picture's chroma grid, nothing more
    // (a time-out in between may have merged it into a whole-window grab).
    ASSERT_TRUE(waitFor([&] {
        fakeWsDamage({301, 201, 331, 217});
        for (int i = 0; i < fakeScreenGrabCount(); ++i) {
            const FakeGrab g = fakeScreenGrabAt(i);
            if (g.x == 301 && g.y == 200 && g.width == 30 && g.height == 18)
                return true;
        }
        return false;
    }));
    // Another program's window over the right half.
    fakeWsAddWindow("Cover", {600, 50, 1000, 600}, 777);
    EXPECT_FALSE(isRectVisible(0, {650, 200, 700, 300}));
    EXPECT_FALSE(isRectVisible(0, {101, 100, 902, 501}));
    EXPECT_TRUE(isRectVisible(0, {200, 200, 300, 300}));
    EXPECT_FALSE(isRectVisible(0, {50, 200, 300, 300})); // outside the window
}

// The mean luma of a region of a picture's luma plane.
double meanLumaOf(const RecordingTile::Picture &p, int left, int top, int right, int bottom)
{
    double sum = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            sum += p.planes[size_t(y) * size_t(p.width) + size_t(x)];
    return sum / double((right - left) * (bottom - top));
}

TEST_F(CaptureEngineTest, AGrabOfACoveredWindowNeverReachesALaterPicture)
{
    ASSERT_EQ(addSharedWindow(target), 0);
    std::vector<RecordingTile::Picture> before;
    ASSERT_TRUE(waitFor([&] {
        before = tile.take();
        return !before.empty();
    }));
    // Another program's red window over the right part of the shared one.
    fakeWsAddWindow("Cover", {600, 50, 1000, 600}, 777);
    fakeScreenFill(600, 50, 400, 550, 0xFFFF0000u);
    // The shared window moves a little: the whole window is grabbed, then
    // found covered, and nothing is sent.
    const int grabsBefore = fakeScreenGrabCount();
    fakeWsSetRect(target.xid, {103, 100, 904, 501});
    ASSERT_TRUE(waitFor([&] {
        for (int i = grabsBefore; i < fakeScreenGrabCount(); ++i)
            if (fakeScreenGrabAt(i).x == 103 && fakeScreenGrabAt(i).width == 800)
                return true;
        return false;
    })) << "no grab of the moved window";
    // A visible part changes and goes out: the covered part keeps what the
    // viewers had, it does not show the cover.
    std::vector<RecordingTile::Picture> after;
    ASSERT_TRUE(waitFor([&] {
        fakeWsDamage({200, 200, 210, 210});
        for (auto &p : tile.take())
            after.push_back(std::move(p));
        return !after.empty();
    }));
    const double untouched = meanLumaOf(before.back(), 520, 20, 780, 380);
    for (const RecordingTile::Picture &p : after) {
        ASSERT_EQ(p.width, 800);
        EXPECT_NEAR(meanLumaOf(p, 520, 20, 780, 380), untouched, 4.0) << "the cover reached the picture";
    }
}

TEST_F(CaptureEngineTest, MinimiseRestoreAndCloseSendTheirKinds)
{
    ASSERT_EQ(addSharedWindow(target), 0);
    ASSERT_TRUE(waitFor([&] { return !tile.take().empty(); }));
    fakeWsSetMinimised(target.xid, true);
    ASSERT_TRUE(waitFor([&] { return transport.controls(SHARE_MINIMISED) > 0; }));
    fakeWsSetMinimised(target.xid, false);
    ASSERT_TRUE(waitFor([&] { return transport.controls(SHARE_RESTORED) > 0; }));
    tile.take();
    ASSERT_TRUE(waitFor([&] {
        fakeWsDamage({200, 200, 210, 210});
        return !tile.take().empty();
    }));
    fakeWsRemove(target.xid);
    ASSERT_TRUE(waitFor([&] { return transport.controls(SHARE_STOPPED) > 0; }));
    EXPECT_EQ(findSharedWindow(target), -1);
}

TEST_F(CaptureEngineTest, JoiningMemberGetsAKeyPictureThenResends)
{
    ASSERT_EQ(addSharedWindow(target), 0);
    ASSERT_TRUE(waitFor([&] { return !tile.take().empty(); }));
    transport.take();
    const int grabsBefore = fakeScreenGrabCount();
    startScreenCapture(); // a member joined
    // The next picture starts with the parameter sets of an IDR. The sender
    // paces its fragments, so the tail of a picture coded before the join
    // (at most that one picture) may still go out first.
    int picturesBeforeKey = 0;
    bool key = false;
    ASSERT_TRUE(waitFor([&] {
        for (const SentMessage &m : transport.take()) {
            if ((m.word() >> 20) == 4095 || key)
                continue;
            const int unit = nalUnitStarting(m);
            if (unit == 7)
                key = true;
            else if (unit == 1 || unit == 5)
                ++picturesBeforeKey;
        }
        return key;
    })) << "no key picture after the join";
    EXPECT_LE(picturesBeforeKey, 1);
    // Key and re-sent pictures reuse the last grab.
    ASSERT_TRUE(waitFor([&] { return tile.take().size() >= 1; }));
    EXPECT_LE(fakeScreenGrabCount() - grabsBefore, 1);
}

TEST_F(CaptureEngineTest, StoppingTellsTheViewersForEveryShare)
{
    ASSERT_EQ(addSharedWindow(target), 0);
    ASSERT_TRUE(waitFor([&] { return !tile.take().empty(); }));
    stopScreenCapture();
    EXPECT_EQ(transport.controls(SHARE_STOPPED), 1);
    EXPECT_EQ(findSharedWindow(target), -1);
}

// A process that ends while it shares never frees the sender's
// process-wide buffers under the capture thread that encodes into them,
// even when the sender was first used after the thread started (the engine
// sets its transport after the share list has started the desktop's event
// thread).
TEST(CaptureEngineExit, AnExitWhileSharingJoinsTheCaptureThreadBeforeTheSendersBuffersGo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            totalBitRate.store(2048);
            fakeScreenReset(640, 480);
            fakeWsReset();
            WsWindow target;
            target.xid = fakeWsAddWindow("Target", {0, 0, 320, 240}, 4242);
            startCaptureEvents();
            static std::atomic<int> sent{0};
            setAppShareTransport([](const uint8_t *, size_t, int, bool) { ++sent; });
            startScreenCapture();
            addSharedWindow(target);
            waitFor([] { return sent.load() > 0; });
            // Pictures still to encode as the process ends.
            for (int i = 0; i < 20; ++i) {
                fakeScreenFill(0, 0, 320, 240, i & 1 ? 0xFF102030u : 0xFFE0D0C0u);
                fakeWsDamage({0, 0, 320, 240});
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
