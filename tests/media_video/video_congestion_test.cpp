// Congestion between two headless clients: the test relay forwards A's
// video through a narrow link (64 kbit/s with a deep buffer), so that B
// receives it later and later. B's receive-rate estimator must see the
// queue and send A a type-54 limit; A's engine must take it and lower its
// encoder's rate. When the narrow link ends, B's recovery steps raise the
// limit again.
#include "video_call_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>

namespace {

using namespace videocall;

int videoRate(ChildProcess &c)
{
    c.send("videorate");
    const auto m = QRegularExpression("^VIDEORATE (-?\\d+)").match(c.expect("^VIDEORATE ", 10000));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST(VideoCongestion, ANarrowLinkLowersTheSendersRateAndRecoveryFollows)
{
    RelayPorts ports;
    auto relay = startRelay(ports);
    ASSERT_GT(ports.udp, 0) << DUMP(*relay);
    auto a = client("alice", ports, {"--camera", "synthetic", "--bitrate", "1000"});
    auto b = client("bob", ports, {});
    ASSERT_FALSE(a->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*a);
    ASSERT_FALSE(b->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*b);
    a->send("add bob");
    b->send("add alice");
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob ")) << DUMP(*a);
    ASSERT_TRUE(b->waitCount("^EVENT new_participant alice ")) << DUMP(*b);
    relay->send("slow alice 64");
    ASSERT_FALSE(relay->expect("^SLOW alice", 5000).isEmpty()) << DUMP(*relay);
    a->send("video 640 480");
    ASSERT_EQ(a->expect("^VIDEO ", 10000), "VIDEO 0") << DUMP(*a);
    const int before = videoRate(*a);
    ASSERT_GT(before, 300) << DUMP(*a);

    // B's decoder writes "<sender id>  <limit>  0" for every limit it sends.
    const QString limitLine = b->expect("^\\d+  \\d+  0$", 30000);
    ASSERT_FALSE(limitLine.isEmpty()) << DUMP(*b);
    const int limit = limitLine.section("  ", 1, 1).toInt();
    EXPECT_GE(limit, 64);
    EXPECT_LT(limit, 128) << "the share of a 64 kbit/s link";
    EXPECT_FALSE(relay->expect("^RELAYED bob alice 54 4$", 10000).isEmpty()) << DUMP(*relay);
    // A takes it (over the relay the engine allows three times the limit)
    // and its encoder gets the lower rate.
    const QString taken = a->expect("^NEW_MAX_BANDWIDTH \\d+kbps", 10000);
    ASSERT_FALSE(taken.isEmpty()) << DUMP(*a);
    EXPECT_FALSE(taken.contains("ignoring")) << taken.toStdString();
    const int newMax = QRegularExpression("(\\d+)kbps").match(taken).captured(1).toInt();
    EXPECT_LT(newMax, 1000);
    int after = -1;
    for (int i = 0; i < 50 && (after = videoRate(*a)) >= before; ++i)
        QThread::msleep(100);
    EXPECT_LT(after, before) << DUMP(*a);
    EXPECT_LT(after, newMax);

    // The link widens again: the queue drains, both rates agree, and from
    // 20 s after the last limit B raises it step by step.
    relay->send("slow alice off");
    ASSERT_FALSE(relay->expect("^SLOWOFF alice", 5000).isEmpty()) << DUMP(*relay);
    const QString recovery = b->expect("Recovery \\d+->\\d+$", 60000);
    ASSERT_FALSE(recovery.isEmpty()) << DUMP(*b);
    const auto r = QRegularExpression("Recovery (\\d+)->(\\d+)$").match(recovery);
    ASSERT_TRUE(r.hasMatch()) << recovery.toStdString();
    EXPECT_GT(r.captured(2).toInt(), r.captured(1).toInt());
    // A takes the raised limit (three times it, over the relay) and its
    // encoder's rate climbs back above where the congestion left it.
    const int recovered = r.captured(2).toInt();
    const QString retaken = a->expect(QString("^NEW_MAX_BANDWIDTH %1kbps").arg(3 * recovered), 20000);
    ASSERT_FALSE(retaken.isEmpty()) << DUMP(*a);
    EXPECT_FALSE(retaken.contains("ignoring")) << retaken.toStdString();
    int raised = -1;
    for (int i = 0; i < 50 && (raised = videoRate(*a)) <= after; ++i)
        QThread::msleep(100);
    EXPECT_GT(raised, after) << DUMP(*a);
    std::printf("limit %d kbit/s; A allowed %d, its video %d -> %d kbit/s; %s; A allowed %d, its video %d kbit/s\n",
                limit, newMax, before, after, qPrintable(r.captured(0)), 3 * recovered, raised);

    a->send("videostop");
    a->expect("^VIDEOSTOPPED", 10000);
    a->finish();
    b->finish();
    relay->finish();
}

// The bit rate setting's ladder row sets the camera's picture rate from the
// client's start, not only when the setting changes later on.
TEST(VideoCongestion, TheBitRateSettingGivesTheCameraItsRateFromTheStart)
{
    struct Case {
        const char *kbps;
        int video, fps;
    } cases[] = {{"320", 257, 15}, {"1000", 930, 30}, {"160", 111, 10}, {"64", 27, 5}};
    RelayPorts ports;
    auto relay = startRelay(ports);
    ASSERT_GT(ports.udp, 0) << DUMP(*relay);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kbps);
        auto a = client("alice", ports, {"--camera", "synthetic", "--bitrate", c.kbps});
        ASSERT_FALSE(a->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*a);
        a->send("video 320 240");
        ASSERT_EQ(a->expect("^VIDEO ", 10000), "VIDEO 0") << DUMP(*a);
        a->send("videorate");
        EXPECT_EQ(a->expect("^VIDEORATE ", 10000), QString("VIDEORATE %1 %2").arg(c.video).arg(c.fps)) << DUMP(*a);
        a->send("videostop");
        EXPECT_FALSE(a->expect("^VIDEOSTOPPED", 10000).isEmpty()) << DUMP(*a);
        a->finish();
    }
}

} // namespace
