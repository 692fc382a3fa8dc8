// The media clock, the frame semaphores and the tile registry: the seams
// the audio engine, the video threads, sharing and the recorder meet at.
#include "FrameSemaphores.h"
#include "VideoSink.h"
#include "countingsemaphore.h"
#include "mediaclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(MediaClock, FakeClockMovesOnlyWhenTold)
{
    // The start value lies 16 ms before the 32-bit wrap, so the step of 0x20 crosses it:
    // 0xFFFFFFF0 + 0x20 is 0x100000010, of which 0x10 remains.
    mediaClockUseFake(true, 0xFFFFFFF0u);
    EXPECT_EQ(timeGetTime(), 0xFFFFFFF0u);
    mediaClockAdvance(0x20);
    // Wraps as a 32-bit millisecond counter does.
    EXPECT_EQ(timeGetTime(), 0x10u);
    mediaClockSet(5);
    EXPECT_EQ(timeGetTime(), 5u);
    mediaClockUseFake(false);
    const uint32_t a = timeGetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The unsigned difference read as signed holds even if the real counter wraps between the two
    // readings; 15 instead of 20 leaves room for a coarse clock.
    EXPECT_GE(static_cast<int32_t>(timeGetTime() - a), 15);
}

TEST(CountingSemaphore, CeilingAndClose)
{
    CountingSemaphore s(0, 32);
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(s.release()) << i;
    EXPECT_FALSE(s.release()) << "a release at the ceiling fails";
    EXPECT_EQ(s.count(), 32);
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(s.tryWait());
    EXPECT_FALSE(s.tryWait());
    EXPECT_FALSE(s.wait(10)) << "time-out";

    // The count is back at 0 here, so an unlimited wait() can end only through close().
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (!s.wait())
                ++failed;
        });
    // Gives the three threads time to block, so that close() meets real waiters.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s.close();
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(failed.load(), 3) << "close wakes every waiter with failure";
    EXPECT_FALSE(s.release());
    EXPECT_FALSE(s.wait(0));
}

TEST(FrameSemaphores, EachEngineInstallsAFreshPair)
{
    installFrameSemaphores();
    // These handles are kept past the second install, so that the replaced pair can still be asked
    // whether it was closed.
    FrameSemaphore audio = audioFrameSemaphore();
    FrameSemaphore record = recordFrameSemaphore();
    ASSERT_TRUE(audio && record);
    releaseFrameSemaphores();
    EXPECT_EQ(audio->count(), 1);
    EXPECT_EQ(record->count(), 1);
    installFrameSemaphores();
    EXPECT_TRUE(audio->isClosed()) << "the old pair is closed for its waiters";
    EXPECT_NE(audioFrameSemaphore(), audio);
    closeFrameSemaphores();
    // Closing leaves the pair installed: the accessor still hands out a semaphore, but a closed
    // one.
    EXPECT_TRUE(audioFrameSemaphore()->isClosed());
    EXPECT_FALSE(audioFrameSemaphore()->wait(0));
}

namespace {
struct CountingSink : VideoSink {
    std::atomic<int> pushes{0};
    void pushYuvData(const uint8_t *, int, int, bool) override
    {
        // The pause comes before the count, so that an unregister is likely to find a push still
        // inside the sink.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++pushes;
    }
};
} // namespace

TEST(VideoSinkRegistry, UnregisterWaitsForRunningPushes)
{
    auto *sink = new CountingSink;
    registerVideoItem(3, sink);
    EXPECT_TRUE(hasVideoItem(3));
    EXPECT_FALSE(hasVideoItem(18));
    EXPECT_FALSE(pushToVideoItem(-1, nullptr, 0, 0, true));
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int i = 0; i < 3; ++i)
        producers.emplace_back([&] {
            // A 4 x 4 picture in I420: 16 bytes of Y and 4 each of U and V.
            uint8_t frame[24] = {};
            while (!stop)
                pushToVideoItem(3, frame, 4, 4, true);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The producers are still pushing to item 3. Once this returns no push may be inside the sink,
    // otherwise the count read next could still change and the delete would pull the object from
    // under a producer.
    unregisterVideoSink(sink);
    const int seen = sink->pushes.load();
    delete sink; // ASan catches a push into it after this point
    // The producers run on after the delete, so a late push would have time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto &t : producers)
        t.join();
    EXPECT_GT(seen, 0);
    EXPECT_FALSE(hasVideoItem(3));
}
