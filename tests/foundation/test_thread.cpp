/*
 * Checks the message queue that controls worker threads, first alone as ThreadMessaging and then
 * inside a Thread subclass. Messages are a code with a parameter, posted from any thread and taken
 * one by one in posting order. PollingWorker shows the intended use: run() polls once per turn and
 * returns on THREAD_MSG_STOP. The tests read what it recorded only after wait().
 */
#include "Thread.h"

#include <gtest/gtest.h>

#include <QSemaphore>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compared literally, "xxx" included, with what postMessage() prints to standard output.
const std::string fullWarning = "WARNING: The message queue in Thread xxx is full!\n";

// Counts matches that do not overlap. The text searched for must not be empty, since the search
// position would then never advance.
int countOf(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

TEST(ThreadMessaging, EmptyQueueLeavesRecordUntouched)
{
    ThreadMessaging q;
    // The odd start values make any write by a failed getMessage() visible.
    ThreadMessage out{7, 9};
    EXPECT_FALSE(q.getMessage(out));
    EXPECT_EQ(out.code, 7);
    EXPECT_EQ(out.param, 9);
}

TEST(ThreadMessaging, TakesInPostingOrderWithParameters)
{
    ThreadMessaging q;
    q.postMessage(THREAD_MSG_START_SENDING);
    q.postMessage(THREAD_MSG_SET_BITRATE, 512);
    q.postMessage(THREAD_MSG_KEY_FRAME);
    ThreadMessage m;
    ASSERT_TRUE(q.getMessage(m));
    EXPECT_EQ(m.code, 1125);
    ASSERT_TRUE(q.getMessage(m));
    EXPECT_EQ(m.code, 1127);
    EXPECT_EQ(m.param, 512);
    ASSERT_TRUE(q.getMessage(m));
    EXPECT_EQ(m.code, 1134);
    EXPECT_FALSE(q.getMessage(m));
}

// Spells the numbers out, so a constant inserted or moved in the enumeration is noticed. They are
// not contiguous: 1127 is followed here by 1133.
TEST(ThreadMessaging, CodesHaveTheirNumbers)
{
    EXPECT_EQ(THREAD_MSG_STOP, 1124);
    EXPECT_EQ(THREAD_MSG_START_SENDING, 1125);
    EXPECT_EQ(THREAD_MSG_STOP_SENDING, 1126);
    EXPECT_EQ(THREAD_MSG_SET_BITRATE, 1127);
    EXPECT_EQ(THREAD_MSG_RESTART_ENCODER, 1133);
    EXPECT_EQ(THREAD_MSG_KEY_FRAME, 1134);
}

// 200 waiting messages are silent, and posts 201 to 203 warn once each. Taking 4 leaves 199, so
// the next post makes 200 and is silent again. Parameters 4 to 203 then come out in order, which
// proves that nothing was dropped and leaves expected at 204.
TEST(ThreadMessaging, WarnsFromThe201stWaitingRecordAndDropsNothing)
{
    ThreadMessaging q;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 200; ++i)
        q.postMessage(THREAD_MSG_KEY_FRAME, i);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, fullWarning), 0) << "200 waiting records are no warning";

    testing::internal::CaptureStdout();
    q.postMessage(THREAD_MSG_KEY_FRAME, 200);
    q.postMessage(THREAD_MSG_KEY_FRAME, 201);
    q.postMessage(THREAD_MSG_KEY_FRAME, 202);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, fullWarning), 3) << "one warning per post above 200";

    // Draining below the bound silences the warning again.
    ThreadMessage m;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(q.getMessage(m));
    testing::internal::CaptureStdout();
    q.postMessage(THREAD_MSG_KEY_FRAME, 203);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, fullWarning), 0);

    int expected = 4;
    while (q.getMessage(m))
        EXPECT_EQ(m.param, expected++);
    EXPECT_EQ(expected, 204);
}

// A worker that polls its queue once per loop turn and stops on
// THREAD_MSG_STOP, like the codec sessions.
class PollingWorker : public Thread {
public:
    // Filled by the worker without a lock, so the test may read it only after wait() has
    // succeeded.
    std::vector<ThreadMessage> seen;
    // Released once, after the first poll, to tell the test that the loop is running.
    QSemaphore firstTurn;

protected:
    void run() override
    {
        bool first = true;
        for (;;) {
            ThreadMessage m;
            if (getMessage(m)) {
                seen.push_back(m);
                if (m.code == THREAD_MSG_STOP)
                    return;
            }
            if (first) {
                firstTurn.release();
                first = false;
            }
            QThread::msleep(1);
        }
    }
};

// A turn takes at most one message, so the second one may still be queued when STOP is posted. The
// order of the queue keeps STOP third all the same.
TEST(Thread, MessagesPostedBeforeStartAreTakenAtTheFirstPolls)
{
    PollingWorker worker;
    worker.postMessage(THREAD_MSG_RESTART_ENCODER);
    worker.postMessage(THREAD_MSG_SET_BITRATE, 256);
    worker.start();
    ASSERT_TRUE(worker.firstTurn.tryAcquire(1, 10000));
    worker.postMessage(THREAD_MSG_STOP);
    ASSERT_TRUE(worker.wait(10000));
    ASSERT_EQ(worker.seen.size(), 3u);
    EXPECT_EQ(worker.seen[0].code, THREAD_MSG_RESTART_ENCODER);
    EXPECT_EQ(worker.seen[1].code, THREAD_MSG_SET_BITRATE);
    EXPECT_EQ(worker.seen[1].param, 256);
    EXPECT_EQ(worker.seen[2].code, THREAD_MSG_STOP);
}

// The code names the poster and the parameter counts its posts, so 1002 with 7 is the eighth post
// of poster 2. Order is checked per poster only, as the posters may interleave freely.
TEST(Thread, ConcurrentPostersKeepEachPostersOrder)
{
    ThreadMessaging q;
    constexpr int posters = 4, perPoster = 50; // stays under the warning bound
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < perPoster; ++i)
                q.postMessage(1000 + p, i);
        });
    for (auto &t : threads)
        t.join();
    // The next parameter due from each poster, starting at 0. A lost, repeated or swapped message
    // breaks the count.
    int next[posters] = {};
    ThreadMessage m;
    int total = 0;
    while (q.getMessage(m)) {
        const int p = m.code - 1000;
        ASSERT_GE(p, 0);
        ASSERT_LT(p, posters);
        EXPECT_EQ(m.param, next[p]++);
        ++total;
    }
    EXPECT_EQ(total, posters * perPoster);
}

} // namespace
