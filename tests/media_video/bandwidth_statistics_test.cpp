// The receive-rate estimator on the fake media clock: steps of one second
// on the local clock in which the sender's clock moves by another span, so
// every step's two rates are known numbers.
#include "BandwidthStatistics.h"
#include "mediaclock.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct FakeStream : BandwidthLimitedStream {
    std::vector<unsigned> sent;
    bool accept = true;
    bool sendBandwidthLimit(unsigned kbps) override
    {
        if (!accept)
            return false;
        sent.push_back(kbps);
        return true;
    }
};

class Estimator : public ::testing::Test {
protected:
    void SetUp() override { mediaClockUseFake(true, 1000000); }
    void TearDown() override
    {
        for (FakeStream *s : streams)
            stats().unregisterSession(s);
        mediaClockUseFake(false);
    }
    static BandwidthStatistics &stats() { return BandwidthStatistics::instance(); }

    // Registers a stream and takes its first step (rates of about 0, so
    // its slot stays empty).
    FakeStream *open(FakeStream &s)
    {
        streams.push_back(&s);
        stats().registerSession(&s);
        senderMs[&s] = 1000000;
        stats().addBytes(&s, 1000);
        stats().evaluate(&s, senderMs[&s], true);
        return &s;
    }
    // One second of arrival carrying `arrivalKbps`, sent over the span that
    // gives `senderKbps`. The estimator's answer.
    unsigned step(FakeStream &s, int arrivalKbps, int senderKbps)
    {
        mediaClockAdvance(1000);
        const uint32_t bytes = uint32_t(arrivalKbps) * 128;
        senderMs[&s] += uint32_t(1000.0 * arrivalKbps / senderKbps);
        stats().addBytes(&s, bytes);
        return stats().evaluate(&s, senderMs[&s], true);
    }

    std::vector<FakeStream *> streams;
    std::map<FakeStream *, uint32_t> senderMs;
};

TEST_F(Estimator, AgreeingRatesNeverLimit)
{
    FakeStream s;
    open(s);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(step(s, 5000, 5000), 0u);
    EXPECT_TRUE(s.sent.empty());
}

TEST_F(Estimator, TwoCongestedSlotsLimitToTheArrivalRateRoundedDown)
{
    FakeStream s;
    open(s);
    step(s, 300, 400);
    EXPECT_TRUE(s.sent.empty()) << "one valid slot is no congestion";
    step(s, 300, 400);
    ASSERT_EQ(s.sent, std::vector<unsigned>{256});
    BandwidthStatistics::StreamRecord r;
    ASSERT_TRUE(stats().record(&s, r));
    EXPECT_EQ(r.limitKbps, 256u);
    EXPECT_EQ(r.limitTimeMs, timeGetTime());
}

TEST_F(Estimator, SharesAreRoundedToTheSteps)
{
    struct Row {
        int arrival, expected;
    } rows[] = {{40, 64}, {100, 96}, {200, 192}, {300, 256}, {700, 640}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.arrival);
        FakeStream s;
        open(s);
        step(s, row.arrival, row.arrival * 2);
        step(s, row.arrival, row.arrival * 2);
        EXPECT_EQ(s.sent, std::vector<unsigned>{unsigned(row.expected)});
        stats().unregisterSession(&s);
        streams.clear();
    }
}

TEST_F(Estimator, TenSlotsNeedEightCongested)
{
    FakeStream s;
    open(s);
    step(s, 300, 300);
    for (int i = 0; i < 7; ++i)
        step(s, 300, 400);
    step(s, 300, 300);
    step(s, 300, 300); // ten valid slots, seven congested
    EXPECT_TRUE(s.sent.empty());
    step(s, 300, 400); // replaces the first agreeing slot: eight
    EXPECT_EQ(s.sent.size(), 1u);
}

TEST_F(Estimator, ARefusedSendIsNotRecorded)
{
    FakeStream s;
    s.accept = false;
    open(s);
    step(s, 300, 400);
    step(s, 300, 400);
    BandwidthStatistics::StreamRecord r;
    ASSERT_TRUE(stats().record(&s, r));
    EXPECT_EQ(r.limitKbps, 0u);
    EXPECT_EQ(r.limitTimeMs, 0u);
}

TEST_F(Estimator, IdleStreamsAreClearedByAnotherStreamsPass)
{
    FakeStream quiet, busy;
    open(quiet);
    step(quiet, 200, 200);
    mediaClockAdvance(11000);
    open(busy);
    ::testing::internal::CaptureStdout();
    step(busy, 300, 400);
    step(busy, 300, 400);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("source idle. resetting\n"), std::string::npos);
    BandwidthStatistics::StreamRecord r;
    ASSERT_TRUE(stats().record(&quiet, r));
    EXPECT_EQ(r.totalBytes, 0u);
    EXPECT_EQ(r.meanSenderRate, 0.0f);
    EXPECT_EQ(busy.sent, std::vector<unsigned>{256});
}

// After a limit of 256 the stream runs at its limit: 20 s later the limit
// rises by one step, and by another every 5 s.
TEST_F(Estimator, RecoveryStepsFollowAfterTwentySeconds)
{
    FakeStream s;
    open(s);
    step(s, 300, 400);
    step(s, 300, 400);
    ASSERT_EQ(s.sent, std::vector<unsigned>{256});
    const uint32_t limitAt = timeGetTime();
    std::vector<std::pair<uint32_t, unsigned>> raised;
    int rate = 256;
    while (raised.size() < 3 && int32_t(timeGetTime() - limitAt) < 60000) {
        const unsigned r = step(s, rate, rate);
        if (r) {
            raised.push_back({timeGetTime() - limitAt, r});
            rate = int(r);
        }
    }
    ASSERT_EQ(raised.size(), 3u);
    EXPECT_EQ(raised[0].first, 20000u);
    EXPECT_EQ(raised[0].second, 288u);
    EXPECT_EQ(raised[1].first, 25000u);
    EXPECT_EQ(raised[1].second, 320u);
    EXPECT_EQ(raised[2].second, 352u);
}

TEST_F(Estimator, SmallLimitsRecoverWhileTheSenderUsesLess)
{
    FakeStream s;
    open(s);
    step(s, 100, 200);
    step(s, 100, 200);
    ASSERT_EQ(s.sent, std::vector<unsigned>{96});
    unsigned raised = 0;
    for (int i = 0; i < 40 && !raised; ++i)
        raised = step(s, 50, 50);
    EXPECT_EQ(raised, 104u); // 96 + 8, though the sender uses 50
}

TEST_F(Estimator, NoRecoveryWhileASlotIsEmpty)
{
    FakeStream s;
    open(s);
    step(s, 300, 400);
    step(s, 300, 400);
    ASSERT_EQ(s.sent.size(), 1u);
    // Jump past the 20 s wait with only a few steps: the ring is not full.
    mediaClockAdvance(25000);
    EXPECT_EQ(step(s, 256, 256), 0u);
    EXPECT_EQ(step(s, 256, 256), 0u);
}

TEST_F(Estimator, UnregisteredStreamsAreIgnored)
{
    FakeStream s;
    stats().addBytes(&s, 1000);
    EXPECT_EQ(stats().evaluate(&s, 5, true), 0u);
    BandwidthStatistics::StreamRecord r;
    EXPECT_FALSE(stats().record(&s, r));
}

} // namespace

// Over the relay a sender is allowed three times the limit it is told. Its
// recovery then starts from what it really sends (the current rate is the
// larger of the limit and the sender rate), so the limit catches up with
// the allowance at once; and it stops where a sender whose pictures need
// no more (200 kbit/s here) uses less than 90 % of a limit above 128: the
// rule, not a stuck limit.
TEST_F(Estimator, RecoveryStartsFromWhatARelayedSenderSendsAndStopsWhereItNeedsNoMore)
{
    FakeStream s;
    open(s);
    step(s, 60, 100);
    step(s, 60, 100);
    ASSERT_EQ(s.sent, std::vector<unsigned>{64});
    // The congestion is over: the sender uses its allowance of 3 x 64 and
    // the path keeps up.
    unsigned first = 0;
    for (int i = 0; i < 40 && !first; ++i)
        first = step(s, 192, 192);
    EXPECT_EQ(first, 208u); // 192 + 16, not 64 + 8
    // Now allowed 624, it sends what its pictures need.
    std::vector<unsigned> later;
    for (int i = 0; i < 60; ++i)
        if (const unsigned r = step(s, 200, 200))
            later.push_back(r);
    EXPECT_EQ(later, std::vector<unsigned>{224}); // 208 + 16; then 200 < 0.9 x 224
}
