// StreamClock: where a stream's samples sit on the media clock, from the
// times its blocking calls returned. The earliest return over the window is
// the truth (a call never returns before its samples are there); stalls only
// make single returns later, an underrun moves the stream for good, and the
// millisecond clock and the sample positions both wrap.
#include "SoundEngine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// A stream of 10 ms blocks (160 samples) whose sample 0 is at media time
// startMs; each call returns `late[i]` ms after its block is complete.
struct Blocks {
    uint32_t startMs;
    std::vector<uint32_t> late;
};

void feed(StreamClock &clock, const Blocks &b, int64_t firstBlock = 0)
{
    for (size_t i = 0; i < b.late.size(); ++i) {
        const int64_t done = (firstBlock + int64_t(i) + 1) * 160;
        clock.note(b.startMs + uint32_t(done / 16) + b.late[i], done);
    }
}

TEST(StreamClock, UnknownUntilTheFirstCall)
{
    StreamClock clock;
    EXPECT_FALSE(clock.known());
    clock.note(5000, 160);
    EXPECT_TRUE(clock.known());
    // Sample 160 was there at 5000 ms: sample 0 at 4990 ms.
    EXPECT_EQ(4990u * 16, clock.positionOf(0));
    EXPECT_EQ(4990u * 16 + 320, clock.positionOf(320));
}

TEST(StreamClock, TheEarliestReturnOverTheWindowWins)
{
    struct Case {
        const char *name;
        Blocks blocks;
        uint32_t expectedStartMs;
    };
    const Case cases[] = {
        {"on time", {1000, std::vector<uint32_t>(20, 0)}, 1000},
        // Every call a little late, one on time: the on-time one places the stream.
        {"jittery, one on time", {1000, {3, 7, 2, 9, 0, 4, 6, 3, 8, 5}}, 1000},
        // A 200 ms stall delays the calls that waited for it, not the stream.
        {"one stall", {1000, {0, 0, 200, 190, 180, 170, 0, 0}}, 1000},
        // Never on time: the smallest lateness is all it can know.
        {"always late", {1000, {12, 15, 11, 14, 13}}, 1011},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamClock clock;
        feed(clock, c.blocks);
        EXPECT_EQ(c.expectedStartMs * 16, clock.positionOf(0));
        EXPECT_EQ(c.expectedStartMs * 16 + 16000, clock.positionOf(16000));
    }
}

// An underrun or a clock that drifts: once the early returns have left the
// window (100 calls), the new, later placement holds.
TEST(StreamClock, AMovedStreamIsFollowedWhenTheWindowHasPassed)
{
    StreamClock clock;
    feed(clock, {1000, std::vector<uint32_t>(100, 0)});
    EXPECT_EQ(1000u * 16, clock.positionOf(0));
    // From block 100 on the stream is 80 ms later than before.
    feed(clock, {1080, std::vector<uint32_t>(99, 0)}, 100);
    EXPECT_EQ(1000u * 16, clock.positionOf(0)) << "one early return is still in the window";
    feed(clock, {1080, std::vector<uint32_t>(1, 0)}, 199);
    EXPECT_EQ(1080u * 16, clock.positionOf(0));
}

// The media clock wraps after 2^32 ms and positions (ms x 16) modulo 2^32:
// the answer stays right modulo 2^32 across both.
TEST(StreamClock, BothWrapsKeepTheAnswerModulo32Bits)
{
    for (const uint32_t startMs : {0xFFFFFF00u, 0x0FFFFF00u, 0x10000000u - 5u}) {
        SCOPED_TRACE(startMs);
        StreamClock clock;
        std::vector<uint32_t> late(60, 0);
        for (size_t i = 0; i < late.size(); i += 3)
            late[i] = 25; // every third call late
        feed(clock, {startMs, late});
        for (const int64_t index : {int64_t(0), int64_t(160) * 30, int64_t(160) * 59})
            EXPECT_EQ(uint32_t(uint64_t(startMs) * 16 + uint64_t(index)), clock.positionOf(index)) << index;
    }
}

} // namespace
