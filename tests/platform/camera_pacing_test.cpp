// The cameras that make their own pictures (synthetic, file) sleep until
// the next picture is due: a picture comes once per interval of the media
// clock, a wait gives up at its time limit, and a wake or a stop from
// another thread ends a wait that would otherwise sleep for seconds.
#include "camera.h"
#include "mediaclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<CameraDevice> startedSynthetic(float fps)
{
    std::unique_ptr<CameraDevice> camera = makeSyntheticCameraSystem()->open("");
    CameraMode delivered;
    EXPECT_TRUE(camera->tryMode({CameraPixel::I420, 320, 240}, delivered));
    camera->setFrameRate(fps);
    EXPECT_TRUE(camera->start());
    return camera;
}

// Runs one wait on its own thread, so the test can move the clock or wake
// it; notes the media clock when the wait returned.
struct PendingWait {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(320 * 240 * 2);
    std::atomic<long> result{-2};
    std::atomic<uint32_t> returnedAt{0};
    std::thread thread;
    PendingWait(CameraDevice &camera, int timeoutMs)
        : thread([this, &camera, timeoutMs] {
              const long r = camera.wait(buffer.data(), buffer.size(), timeoutMs);
              returnedAt = timeGetTime();
              result = r;
          })
    { }
    long finish()
    {
        thread.join();
        return result.load();
    }
};

} // namespace

TEST(CameraPacing, OnePictureAnIntervalOnTheMediaClock)
{
    mediaClockUseFake(true, 1000);
    std::unique_ptr<CameraDevice> camera = startedSynthetic(10); // every 100 ms
    std::vector<uint8_t> buffer(320 * 240 * 2);
    EXPECT_EQ(camera->wait(buffer.data(), buffer.size(), 500), 320 * 240 * 3 / 2) << "the first is due at the start";

    // The clock runs on in 5 ms steps while the second wait sleeps.
    PendingWait next(*camera, 100000);
    for (int step = 0; step < 2000 && next.result.load() == -2; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        mediaClockAdvance(5);
    }
    EXPECT_EQ(next.finish(), 320 * 240 * 3 / 2);
    EXPECT_GE(next.returnedAt.load(), 1100u) << "the next picture is not due before one interval has passed";

    camera->stop();
    EXPECT_EQ(camera->wait(buffer.data(), buffer.size(), 500), -1);
    mediaClockUseFake(false);
}

TEST(CameraPacing, WakeAndStopEndALongSleep)
{
    for (const bool stop : {false, true}) {
        std::unique_ptr<CameraDevice> camera = startedSynthetic(0.2f); // every 5 s
        std::vector<uint8_t> buffer(320 * 240 * 2);
        ASSERT_GT(camera->wait(buffer.data(), buffer.size(), 1000), 0);
        const auto t0 = std::chrono::steady_clock::now();
        PendingWait sleeping(*camera, 20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stop)
            camera->stop();
        else
            camera->wake();
        EXPECT_EQ(sleeping.finish(), stop ? -1 : 0) << (stop ? "stop" : "wake");
        // Far below the 5 s the wait would otherwise sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000)) << (stop ? "stop" : "wake");
    }
}
