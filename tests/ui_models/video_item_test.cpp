// The video tile's frame hand-over: strides and bytes of what reaches the
// surface, the buffer pool, the kept picture, registration in the tile
// registry, the thread-safe setters, and pushes from several producers
// while surfaces change and the tile is destroyed.
#include "MyImageProvider.h"
#include "MyVideoItem.h"
#include "VideoBufferPool.h"
#include "VideoSink.h"
#include "ui_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// Opens the global gate before each test and closes it afterwards. TearDown runs once the test
// body's locals are gone, so tiles declared there are destroyed while the gate still has the value
// the test left.
class VideoItemTest : public testing::Test {
protected:
    void SetUp() override { setVideoItemsAccepting(true); }
    void TearDown() override { setVideoItemsAccepting(false); }
};

// Rounds a luma row up to a multiple of 4: 320 stays 320, 322 becomes 325 & ~3 = 324.
int strideL(int w) { return (w + 3) & ~3; }
// Takes the luma stride, not the width, halves it and rounds up to 4 again: 324 gives 162, then
// 164. A width of 4 gives 2, then 4, so chroma rows can be padded where luma rows are not.
int strideC(int l) { return ((l / 2) + 3) & ~3; }

// ---- pool ----

using Buffer = VideoBufferPool::VideoBuffer;

TEST(VideoBufferPoolTest, EmptyPoolGivesNothing)
{
    VideoBufferPool pool;
    EXPECT_EQ(pool.take(), nullptr);
}

// The release order b, c, a differs from both the creation order and its reverse, so a pool that
// handed out buffers in any of those other orders would fail here.
TEST(VideoBufferPoolTest, ReleasedBuffersComeBackOldestFirst)
{
    auto pool = QSharedPointer<VideoBufferPool>::create();
    // 16 bytes fit a 4x2 picture with strides: luma 4 * 2 plus two chroma planes of 4 * 1 each.
    Buffer *a = new Buffer(QByteArray(16, 0), QSize(4, 2), 4, pool);
    Buffer *b = new Buffer(QByteArray(16, 0), QSize(4, 2), 4, pool);
    Buffer *c = new Buffer(QByteArray(16, 0), QSize(4, 2), 4, pool);
    b->release();
    c->release();
    a->release();
    EXPECT_EQ(pool->take(), b);
    EXPECT_EQ(pool->take(), c);
    EXPECT_EQ(pool->take(), a);
    EXPECT_EQ(pool->take(), nullptr);
    // A buffer that was taken belongs to the caller again, and the pool is empty by now, so the
    // test has to delete all three itself.
    delete a;
    delete b;
    delete c;
}

// LeakSanitizer checks that the three free buffers go with the pool, and
// that a buffer released after its pool deletes itself.
TEST(VideoBufferPoolTest, PoolDeletesFreeBuffersAndOrphansDeleteThemselves)
{
    auto pool = QSharedPointer<VideoBufferPool>::create();
    for (int i = 0; i < 3; ++i)
        (new Buffer(QByteArray(64, 0), QSize(8, 4), 8, pool))->release();
    // Unlike the three above, this one is not released yet, so the pool does not own it when it
    // goes.
    Buffer *orphan = new Buffer(QByteArray(64, 0), QSize(8, 4), 8, pool);
    {
        // A frame holds it, as the renderer would.
        QVideoFrame frame(orphan, QSize(8, 4), QVideoFrame::Format_YUV420P);
        // Drops the only strong reference while the frame still holds the buffer. The frame's
        // destructor at the closing brace then releases the buffer with no pool left to return to.
        pool.reset();
    }
    SUCCEED();
}

TEST(VideoBufferPoolTest, MapsInPlaceOnce)
{
    // Lives on the stack and has no pool, so it must never be released here: a buffer without a
    // pool deletes itself.
    Buffer buffer(QByteArray(48, 0), QSize(8, 4), 8, QWeakPointer<VideoBufferPool>());
    int bytes = 0, line = 0;
    uchar *p = buffer.map(QAbstractVideoBuffer::WriteOnly, &bytes, &line);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytes, 48);
    EXPECT_EQ(line, 8);
    EXPECT_EQ(buffer.mapMode(), QAbstractVideoBuffer::WriteOnly);
    // A buffer that is already mapped refuses a second map, even a read-only one, until unmap() is
    // called.
    EXPECT_EQ(buffer.map(QAbstractVideoBuffer::ReadOnly, &bytes, &line), nullptr);
    buffer.unmap();
    // Both out-pointers may be null, and the address is the same as before, so mapping hands out
    // the storage itself and not a copy.
    EXPECT_EQ(buffer.map(QAbstractVideoBuffer::ReadOnly, nullptr, nullptr), p);
    buffer.unmap();
}

// ---- presentation ----

struct SizeCase {
    int width, height;
    // True when neither luma nor chroma rows need padding, so the source and the presented buffer
    // have the same layout.
    bool oneBlock;
};

class PresentedLayout : public VideoItemTest, public testing::WithParamInterface<SizeCase> { };

// Pushes one packed picture and compares the presented buffer with it row by row, since padding
// can shift every row after the first. Padding bytes themselves are not compared.
TEST_P(PresentedLayout, StridesAndSourceBytes)
{
    const SizeCase c = GetParam();
    MyVideoItem item;
    RecordingSurface surface;
    // The surface has to be attached before the push, because a picture pushed to a tile without
    // one is dropped.
    item.setVideoSurface(&surface);
    const std::vector<uint8_t> picture = numberedPicture(c.width, c.height);
    item.pushYuvData(picture.data(), c.width, c.height, false);
    // The push only queues the frame; the surface sees it when the event loop turns.
    ASSERT_TRUE(waitFor([&] { return surface.frames.size() == 1; }));

    const PresentedFrame &f = surface.frames[0];
    const int L = strideL(c.width), C = strideC(L);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    ASSERT_EQ(f.planes, 3);
    EXPECT_EQ(f.bytesPerLine[0], L);
    EXPECT_EQ(f.bytesPerLine[1], C);
    EXPECT_EQ(f.bytesPerLine[2], C);
    // The two chroma planes have C * h / 2 bytes each, together C * h. For 322x180 that is 324 *
    // 180 + 164 * 180 = 87840 bytes, against 86940 in the packed source.
    EXPECT_EQ(f.mappedBytes, L * c.height + C * c.height);
    // Checks the table's flag against the stride formulas, so a wrongly labelled case is noticed.
    EXPECT_EQ(c.oneBlock, L == c.width && C == c.width / 2);
    EXPECT_EQ(surface.surfaceFormat().pixelFormat(), QVideoFrame::Format_YUV420P);
    EXPECT_EQ(surface.surfaceFormat().frameSize(), QSize(c.width, c.height));

    const int w = c.width, h = c.height;
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(&f.bytes[size_t(y) * L], &picture[size_t(y) * w], size_t(w)), 0) << "luma row " << y;
    // Plane offsets in the padded buffer. For 322x180, U starts at 58320 and V at 58320 + 164 * 90
    // = 73080, while in the packed source they start at 57960 and 72450.
    const size_t u = size_t(L) * h, v = u + size_t(C) * h / 2;
    for (int r = 0; r < h / 2; ++r) {
        ASSERT_EQ(std::memcmp(&f.bytes[u + size_t(r) * C], &picture[size_t(w) * h + size_t(r) * w / 2], size_t(w / 2)),
                  0)
            << "U row " << r;
        ASSERT_EQ(std::memcmp(&f.bytes[v + size_t(r) * C], &picture[size_t(w) * h * 5 / 4 + size_t(r) * w / 2],
                              size_t(w / 2)),
                  0)
            << "V row " << r;
    }
    // vidSize follows on the GUI thread.
    ASSERT_TRUE(waitFor([&] { return item.vidSize() == QSize(w, h); }));
}

// 322 pads luma and chroma rows, 324 and 4 pad chroma only, and the other widths need no padding.
INSTANTIATE_TEST_SUITE_P(Sizes, PresentedLayout,
                         testing::Values(SizeCase{320, 192, true}, SizeCase{322, 180, false}, SizeCase{324, 180, false},
                                         SizeCase{640, 384, true}, SizeCase{16, 2, true}, SizeCase{4, 2, false}),
                         [](const auto &info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// Waits for each frame before pushing the next, which gives the buffer time to return to the pool.
// Pushing without the wait could put several buffers in flight and break the address check.
TEST_F(VideoItemTest, SteadyStreamReusesItsBuffers)
{
    MyVideoItem item;
    RecordingSurface surface;
    item.setVideoSurface(&surface);
    std::vector<uint8_t> picture = numberedPicture(320, 192);
    for (int i = 0; i < 40; ++i) {
        // Marks each picture with its index, so a reused buffer still showing the previous picture
        // would be caught.
        picture[0] = uint8_t(i);
        item.pushYuvData(picture.data(), 320, 192, false);
        ASSERT_TRUE(waitFor([&] { return surface.frames.size() == size_t(i + 1); }));
        EXPECT_EQ(surface.frames.back().bytes[0], uint8_t(i));
    }
    // One frame at a time in flight: the same buffer comes back each time.
    for (const PresentedFrame &f : surface.frames)
        EXPECT_EQ(f.bufferAddress, surface.frames.front().bufferAddress);
    // An unchanged size must not restart the surface.
    EXPECT_EQ(surface.starts, 1);
}

// Fills the pool with small buffers, then pushes a larger picture that none of them can hold.
TEST_F(VideoItemTest, NewSizeReplacesPooledBuffersAndRestartsSurface)
{
    MyVideoItem item;
    RecordingSurface surface;
    item.setVideoSurface(&surface);
    const std::vector<uint8_t> small = numberedPicture(320, 192);
    // Hold three frames so the pool ends up with three small buffers.
    std::vector<QVideoFrame> held;
    // RecordingSurface lets each frame go when present() returns; this one also stores a copy of
    // the frame, which keeps its buffer out of the pool.
    struct Holder : RecordingSurface {
        // Points to the test's own vector, so the test decides when the buffers go back. It hides
        // the base class member of the same name.
        std::vector<QVideoFrame> *held;
        bool present(const QVideoFrame &f) override
        {
            held->push_back(f);
            return RecordingSurface::present(f);
        }
    } holder;
    holder.held = &held;
    item.setVideoSurface(&holder);
    // Three pushes without turning the event loop in between: each must arrive as a frame of its
    // own, not be replaced by the next. They are passed as not to be kept, so the tile has no kept
    // picture from them.
    for (int i = 0; i < 3; ++i)
        item.pushYuvData(small.data(), 320, 192, true);
    ASSERT_TRUE(waitFor([&] { return holder.frames.size() == 3; }));
    held.clear(); // three buffers back in the pool
    const std::vector<uint8_t> big = numberedPicture(640, 384, 5);
    item.pushYuvData(big.data(), 640, 384, true);
    ASSERT_TRUE(waitFor([&] { return holder.frames.size() == 4; }));
    const PresentedFrame &f = holder.frames.back();
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.bytesPerLine[0], 640);
    EXPECT_EQ(f.mappedBytes, 640 * 384 * 3 / 2);
    // 640 needs no padding in any plane, so the whole buffer can be compared at once.
    EXPECT_EQ(std::memcmp(f.bytes.data(), big.data(), big.size()), 0);
    // One start for 320x192 and one for 640x384.
    EXPECT_EQ(holder.starts, 2);
    held.clear();
}

// Each case spoils one condition for showing a picture and leaves the others good.
struct DropCase {
    const char *name;
    bool accepting;
    bool withSurface;
    bool surfaceAccepts;
    int width = 320;
    int height = 192;
};

class DroppedPictures : public VideoItemTest, public testing::WithParamInterface<DropCase> { };

// A refused format is noticed only at the surface, so the size check at the end leaves that case
// out, and negative_height too, as its width is 320.
TEST_P(DroppedPictures, NothingPresented)
{
    const DropCase c = GetParam();
    // Replaces the value SetUp has just set; TearDown closes the gate whatever the case chose.
    setVideoItemsAccepting(c.accepting);
    MyVideoItem item;
    RecordingSurface surface;
    surface.acceptFormat = c.surfaceAccepts;
    if (c.withSurface)
        item.setVideoSurface(&surface);
    // Only the first bytes of an absurd size could be read: none are.
    const std::vector<uint8_t> picture = numberedPicture(320, 192);
    item.pushYuvData(picture.data(), c.width, c.height, false);
    // There is no event to wait for when nothing should happen, so the queue is run dry before
    // looking.
    drainEvents();
    EXPECT_TRUE(surface.frames.empty());
    // The size is not even looked at.
    if (!c.accepting || !c.withSurface || c.width != 320)
        EXPECT_EQ(item.vidSize(), QSize(15, 9));
}

// In the last case the luma plane alone has 65536 * 32768 = 2147483648 bytes, one more than a
// 32-bit int can hold.
INSTANTIATE_TEST_SUITE_P(Cases, DroppedPictures,
                         testing::Values(DropCase{"not_accepting", false, true, true},
                                         DropCase{"no_surface", true, false, true},
                                         DropCase{"surface_refuses_format", true, true, false},
                                         DropCase{"zero_width", true, true, true, 0, 192},
                                         DropCase{"negative_height", true, true, true, 320, -2},
                                         DropCase{"buffer_beyond_int", true, true, true, 65536, 32768}),
                         [](const auto &info) { return std::string(info.param.name); });

// The last argument of pushYuvData decides whether a picture is kept: false keeps it, true only
// shows it.
TEST_F(VideoItemTest, KeptPictureShownOnNewSurfaceUntilVideoGoesOff)
{
    MyVideoItem item;
    RecordingSurface first, second, third;
    item.setVideoSurface(&first);
    item.setHasVideo(true);
    // Different seeds shift every byte by 13, so the two pictures cannot be mistaken for each
    // other.
    const std::vector<uint8_t> kept = numberedPicture(322, 180, 1);
    const std::vector<uint8_t> replay = numberedPicture(322, 180, 2);
    item.pushYuvData(kept.data(), 322, 180, false);
    // Presented but not kept.
    item.pushYuvData(replay.data(), 322, 180, true);
    // Both must have reached the first surface before the swap, or a late one could land on the
    // second.
    ASSERT_TRUE(waitFor([&] { return first.frames.size() == 2; }));

    // The pop-out case: another VideoOutput takes the tile and shows the
    // kept picture before the source sends its next one.
    item.setVideoSurface(&second);
    ASSERT_TRUE(waitFor([&] { return second.frames.size() == 1; }));
    const int L = strideL(322);
    for (int y = 0; y < 180; ++y)
        ASSERT_EQ(std::memcmp(&second.frames[0].bytes[size_t(y) * L], &kept[size_t(y) * 322], 322), 0);

    // Turning video off forgets the kept picture, so the third surface has nothing to show.
    item.setHasVideo(false);
    item.setVideoSurface(&third);
    drainEvents();
    EXPECT_TRUE(third.frames.empty());
    // The surfaces are declared after the item and so destroyed before it; this detaches the last
    // one first.
    item.setVideoSurface(nullptr);
    drainEvents();
}

// Covers who owns an entry when tiles share, change or give up a number, and that destruction
// clears what a tile had registered.
TEST_F(VideoItemTest, RegistryEntriesFollowVidIdAndRole)
{
    const std::vector<uint8_t> picture = numberedPicture(16, 2);
    {
        MyVideoItem a, b, share, notShare;
        a.setVidID(2);
        EXPECT_EQ(videoItem(2), &a);
        a.setVidID(25); // outside the table: entry 2 cleared, nothing set
        EXPECT_EQ(videoItem(2), nullptr);
        EXPECT_EQ(a.vidID(), 25);
        for (int i = 0; i < kVideoItemCount; ++i)
            EXPECT_NE(videoItem(i), &a);
        a.setVidID(4);
        b.setVidID(4); // takes the entry
        // A tile leaving a number may clear the entry only if it is still its own; otherwise b
        // would vanish from the table here.
        a.setVidID(5); // leaves entry 4 to b
        EXPECT_EQ(videoItem(4), &b);
        EXPECT_EQ(videoItem(5), &a);

        // With a number of its own, this tile is not taken as the share despite its role. The tile
        // named share below keeps the initial -1 and is.
        notShare.setVidID(3);
        QSignalSpy roles(&notShare, &MyVideoItem::roleChanged);
        notShare.setRole(QStringLiteral("APP"));
        EXPECT_EQ(appShareVideoItem(), nullptr);
        notShare.setRole(QStringLiteral("APP"));
        EXPECT_EQ(roles.count(), 2); // emitted also when unchanged
        // The role is compared with case, so lower case does not register.
        share.setRole(QStringLiteral("app"));
        EXPECT_EQ(appShareVideoItem(), nullptr);
        share.setRole(QStringLiteral("APP"));
        EXPECT_EQ(appShareVideoItem(), &share);

        RecordingSurface surface;
        b.setVideoSurface(&surface);
        EXPECT_TRUE(pushToVideoItem(4, picture.data(), 16, 2, false));
        EXPECT_TRUE(waitFor([&] { return surface.frames.size() == 1; }));
        b.setVideoSurface(nullptr);
    }
    // The inner scope has ended and all four tiles are gone, so a remaining entry would be a
    // dangling pointer.
    for (int i = 0; i < kVideoItemCount; ++i)
        EXPECT_EQ(videoItem(i), nullptr);
    EXPECT_EQ(appShareVideoItem(), nullptr);
    // The result tells whether a tile was found, so a producer learns that nobody took the
    // picture.
    EXPECT_FALSE(pushToVideoItem(4, picture.data(), 16, 2, false));
    EXPECT_FALSE(pushToAppShareVideoItem(picture.data(), 16, 2, false));
}

TEST_F(VideoItemTest, InitialValues)
{
    MyVideoItem item;
    EXPECT_EQ(item.quality(), -1);
    EXPECT_FALSE(item.voiceActivity());
    EXPECT_FALSE(item.hasVideo());
    EXPECT_TRUE(item.name().isEmpty());
    // Empty but not null, which are different states of a QString.
    EXPECT_FALSE(item.name().isNull());
    EXPECT_EQ(item.num(), -1);
    EXPECT_FALSE(item.cursorImage().isNull());
    EXPECT_EQ(item.cursorPos(), QPointF(0, 0));
    EXPECT_EQ(item.cursorOffs(), QPointF(9, 1));
    EXPECT_EQ(item.videoSurface(), nullptr);
    EXPECT_EQ(item.vidID(), -1);
    EXPECT_TRUE(item.role().isEmpty());
    // Other tests rely on this value to tell that no picture has changed the size.
    EXPECT_EQ(item.vidSize(), QSize(15, 9));
}

// Each setter: at once on the item's thread, queued from another; one
// signal per real change.
TEST_F(VideoItemTest, ThreadSafeSetters)
{
    MyVideoItem item;
    QSignalSpy quality(&item, &MyVideoItem::qualityChanged);
    QSignalSpy voice(&item, &MyVideoItem::voiceActivityChanged);
    QSignalSpy video(&item, &MyVideoItem::hasVideoChanged);
    QSignalSpy name(&item, &MyVideoItem::nameChanged);
    QSignalSpy num(&item, &MyVideoItem::numChanged);
    QSignalSpy image(&item, &MyVideoItem::cursorImageChanged);
    QSignalSpy pos(&item, &MyVideoItem::cursorPosChanged);
    QSignalSpy offs(&item, &MyVideoItem::cursorOffsChanged);

    item.setQuality(3);
    // The same value again must not emit, which the count of 1 below confirms.
    item.setQuality(3);
    EXPECT_EQ(item.quality(), 3);
    item.setNum(0);
    item.setName(QStringLiteral("Anna/anna@example.org"));
    item.setCursorPos(QPointF(10.5, 4));
    // A difference of 1e-13 counts as no change, because QPointF compares its coordinates fuzzily.
    item.setCursorPos(QPointF(10.5, 4 + 1e-13));
    EXPECT_EQ(quality.count(), 1);
    EXPECT_EQ(num.count(), 1);
    EXPECT_EQ(pos.count(), 1);

    QImage shape(12, 12, QImage::Format_ARGB32);
    shape.fill(Qt::red);
    std::thread worker([&] {
        item.setQuality(4);
        item.setVoiceActivity(true);
        item.setHasVideo(true);
        item.setName(QStringLiteral(" /"));
        item.setNum(7);
        item.setCursorImage(shape);
        item.setCursorPos(QPointF(1, 2));
        item.setCursorOffs(QPointF(0, 0));
    });
    // After the join all eight calls have been posted, but this thread has not turned its event
    // loop, so the old values must still be there.
    worker.join();
    EXPECT_EQ(item.quality(), 3); // not yet: queued
    drainEvents();
    EXPECT_EQ(item.quality(), 4);
    EXPECT_TRUE(item.voiceActivity());
    EXPECT_TRUE(item.hasVideo());
    EXPECT_EQ(item.name(), QStringLiteral(" /"));
    EXPECT_EQ(item.num(), 7);
    EXPECT_EQ(item.cursorImage(), shape);
    EXPECT_EQ(item.cursorPos(), QPointF(1, 2));
    EXPECT_EQ(item.cursorOffs(), QPointF(0, 0));
    // One change made directly and one from the worker. Properties that only the worker set count
    // 1.
    EXPECT_EQ(quality.count(), 2);
    EXPECT_EQ(voice.count(), 1);
    EXPECT_EQ(video.count(), 1);
    EXPECT_EQ(name.count(), 2);
    EXPECT_EQ(num.count(), 2);
    EXPECT_EQ(image.count(), 1);
    EXPECT_EQ(pos.count(), 2);
    EXPECT_EQ(offs.count(), 1);
}

TEST_F(VideoItemTest, ImageProviderServesShareCursor)
{
    MyImageProvider provider;
    QSize size(-1, -1);
    // No tile has registered as the share yet, so there is no cursor to serve.
    EXPECT_TRUE(provider.requestImage(QStringLiteral("cursor.png"), &size, QSize()).isNull());
    MyVideoItem share;
    share.setRole(QStringLiteral("APP"));
    QImage shape(20, 30, QImage::Format_ARGB32);
    shape.fill(Qt::blue);
    share.setCursorImage(shape);
    // The requested 5x5 is ignored: the image comes back unscaled and size reports its real 20x30.
    EXPECT_EQ(provider.requestImage(QStringLiteral("cursor.png"), &size, QSize(5, 5)), shape);
    EXPECT_EQ(size, QSize(20, 30));
    // The id is matched with case.
    EXPECT_TRUE(provider.requestImage(QStringLiteral("cursor.PNG"), &size, QSize()).isNull());
    EXPECT_TRUE(provider.requestImage(QStringLiteral("other.png"), &size, QSize()).isNull());
    // Asked from a loader thread, as an asynchronous image does.
    QImage fromThread;
    std::thread loader([&] { fromThread = provider.requestImage(QStringLiteral("cursor.png"), nullptr, QSize()); });
    ASSERT_TRUE(waitFor([&] { return !fromThread.isNull(); }));
    loader.join();
    EXPECT_EQ(fromThread, shape);
}

// Three producers push through the registry while the GUI thread swaps
// surfaces and finally destroys the tile; the sanitizers watch.
TEST_F(VideoItemTest, ProducersSurfaceChangesAndTileDeath)
{
    for (int round = 0; round < 3; ++round) {
        auto item = std::make_unique<MyVideoItem>();
        item->setVidID(6);
        RecordingSurface surfaces[3];
        // Presented frames are accepted without being mapped or stored, so thousands of pushes do
        // not fill memory.
        for (auto &s : surfaces)
            s.keepFrames = false;
        std::atomic<bool> stop{false};
        std::atomic<int> pushes{0};
        std::vector<std::thread> producers;
        // Mixed sizes make the tile change format and replace buffers all the time; 322 adds the
        // padded layout.
        const int sizes[3][2] = {{320, 192}, {322, 180}, {64, 48}};
        for (int p = 0; p < 3; ++p) {
            // p is copied because the loop changes it. All else is captured by reference, so the
            // threads must be joined before this round's locals go.
            producers.emplace_back([&, p] {
                const std::vector<uint8_t> picture = numberedPicture(sizes[p][0], sizes[p][1], p);
                while (!stop.load()) {
                    // Goes by number and not by pointer, so a producer never holds a tile that may
                    // be gone.
                    pushToVideoItem(6, picture.data(), sizes[p][0], sizes[p][1], p == 1);
                    ++pushes;
                    std::this_thread::yield();
                }
            });
        }
        for (int i = 0; i < 60; ++i) {
            // Gives surfaces 0, 1, 2, then none, then 1, 2, 0, then none, and so on.
            item->setVideoSurface(i % 4 == 3 ? nullptr : &surfaces[i % 3]);
            if (i % 10 == 0)
                item->setHasVideo(i % 20 == 0);
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(waitFor([&] { return pushes.load() > 100; }));
        // The loop's last step, i = 59, left the tile without a surface; it gets one again so that
        // it dies while presenting.
        item->setVideoSurface(&surfaces[0]);
        QCoreApplication::processEvents();
        item.reset(); // producers still pushing
        const int after = pushes.load();
        // At most three of these pushes can have begun before the reset, so more than ten show
        // that producers carry on with the entry empty.
        ASSERT_TRUE(waitFor([&] { return pushes.load() > after + 10; }));
        stop = true;
        for (auto &t : producers)
            t.join();
        drainEvents(); // pending hand-overs of the dead tile
    }
}

} // namespace
