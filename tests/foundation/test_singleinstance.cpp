/*
 * Drives the channel by which a second start of the program finds the first and hands over its
 * text, both over real local sockets and through a fake. In the LocalChannel fixture one channel
 * listens and collects what arrives, while a second channel or a raw QLocalSocket sends to it. On
 * the wire a text is a 4-byte big-endian length followed by its bytes. The listener depends on the
 * event loop of the main thread, so spinUntil() keeps that loop turning while a helper thread
 * sends. isRunning() comes before any exchange, as that call makes the first channel listen.
 */
#include "singleinstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Gives each test an id of its own, so a socket left by one test cannot be taken for the listener
// of another.
int idCounter = 0;

QString freshId() { return QStringLiteral("KorvalinTest%1").arg(++idCounter); }

// Runs the event loop until the condition holds, and returns false once ms milliseconds have
// passed. The condition is tested before the time, so one that already holds succeeds even with a
// limit of 0.
template<typename Pred> bool spinUntil(Pred done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Sends from another thread, since the listener needs this thread's loop.
bool sendFromThread(SingleInstanceChannel &sender, const QString &text, int timeoutMs)
{
    // -1 means the sender is still at work, 0 that it failed and 1 that the text was accepted.
    std::atomic<int> result{-1};
    std::thread t([&] { result = sender.sendMessage(text, timeoutMs) ? 1 : 0; });
    // Waits 5 seconds longer than the sender's own timeout, so the sender normally gives up first.
    // The join() must follow in either case: the thread refers to locals of this function, and
    // destroying a joinable std::thread ends the process.
    spinUntil([&] { return result.load() >= 0; }, timeoutMs + 5000);
    t.join();
    return result == 1;
}

class LocalChannel : public testing::Test {
protected:
    void SetUp() override
    {
        id = freshId();
        first = createLocalInstanceChannel(id);
        // The handler is in place before isRunning() starts the listening, so no text can arrive
        // without a receiver.
        first->setMessageHandler([this](const QString &t) { received << t; });
        ASSERT_FALSE(first->isRunning()) << "the first start listens";
    }

    QString id;
    std::unique_ptr<SingleInstanceChannel> first;
    QStringList received;
};

TEST_F(LocalChannel, SecondStartFindsTheFirstAndForwardsItsText)
{
    auto second = createLocalInstanceChannel(id);
    EXPECT_TRUE(second->isRunning());
    const QString text = QStringLiteral("-c ,;, korvalin:b\xc3\xb6 ,;, -e ,;, a@b.c");
    EXPECT_TRUE(sendFromThread(*second, text, 10000));
    ASSERT_TRUE(spinUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{text});
    // The first one asking again is still the listener, not a second start.
    EXPECT_FALSE(first->isRunning());
}

// The wait looks at the number of list entries, so an empty text still counts as one arrival.
TEST_F(LocalChannel, EmptyTextIsForwardedToo)
{
    auto second = createLocalInstanceChannel(id);
    ASSERT_TRUE(second->isRunning());
    EXPECT_TRUE(sendFromThread(*second, QString(), 10000));
    ASSERT_TRUE(spinUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{QString()});
}

TEST_F(LocalChannel, SocketIsReachableByItsUserOnly)
{
    const QString path = localInstanceSocketPath(id);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    // The directory is checked as well as the socket. The mask 077 picks the bits for group and
    // others, so a mode of 0700 passes and 0750 does not.
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

struct HostileCase {
    const char *what;
    QByteArray bytes;
};

TEST_F(LocalChannel, HostileFramesAreRefusedWithoutHarm)
{
    // The four frames break the length rule in different ways: a length of 0xFFFFFFFF with no
    // body, 2 announced but 6 bytes sent, 100 announced but 3 sent, and 2 bytes where the length
    // alone takes 4.
    QByteArray huge(4, '\0');
    qToBigEndian<quint32>(0xFFFFFFFFu, huge.data());
    QByteArray trailing(4, '\0');
    qToBigEndian<quint32>(2u, trailing.data());
    trailing += "abcdef";
    QByteArray partial(4, '\0');
    qToBigEndian<quint32>(100u, partial.data());
    partial += "abc";
    const HostileCase cases[] = {{"length over the bound", huge},
                                 {"trailing bytes", trailing},
                                 {"cut short", partial},
                                 {"two bytes", QByteArray("\x00\x01", 2)}};
    for (const HostileCase &c : cases) {
        QLocalSocket s;
        s.connectToServer(localInstanceSocketPath(id));
        ASSERT_TRUE(s.waitForConnected(5000)) << c.what;
        s.write(c.bytes);
        s.flush();
        // The listener shares this thread, so the waits go through the event loop to let it read
        // while the client writes.
        spinUntil([&] { return s.bytesToWrite() == 0; }, 2000);
        s.disconnectFromServer();
        spinUntil([&] { return s.state() == QLocalSocket::UnconnectedState; }, 5000);
        // Gives a wrongly accepted text a last chance to arrive before the list is checked for
        // being empty.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_TRUE(received.isEmpty()) << c.what;
    }
    // The listener still serves well-formed texts afterwards.
    auto second = createLocalInstanceChannel(id);
    ASSERT_TRUE(second->isRunning());
    EXPECT_TRUE(sendFromThread(*second, QStringLiteral("ok"), 10000));
    ASSERT_TRUE(spinUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{QStringLiteral("ok")});
}

// The bound on a forwarded text: exactly 1 MiB is taken, one byte more is not.
TEST_F(LocalChannel, FrameBoundIsOneMebibyte)
{
    const struct {
        int bytes;
        bool taken;
    } cases[] = {{1 << 20, true}, {(1 << 20) + 1, false}};
    for (const auto &c : cases) {
        received.clear();
        QByteArray frame(4, '\0');
        qToBigEndian<quint32>(quint32(c.bytes), frame.data());
        // The bound covers the text alone. The largest accepted frame is 4 + 1048576 bytes.
        frame += QByteArray(c.bytes, 'a');
        QLocalSocket s;
        s.connectToServer(localInstanceSocketPath(id));
        ASSERT_TRUE(s.waitForConnected(5000)) << c.bytes;
        s.write(frame);
        // The listener may hang up on the longer frame before it is fully written, so a lost
        // connection ends the wait as well.
        spinUntil([&] { return s.bytesToWrite() == 0 || s.state() != QLocalSocket::ConnectedState; }, 20000);
        if (c.taken) {
            ASSERT_TRUE(spinUntil([&] { return !received.isEmpty(); }, 20000)) << c.bytes;
            // The text is all "a", one byte per character, so its length in characters equals the
            // byte count.
            EXPECT_EQ(received.first().size(), c.bytes);
        } else {
            spinUntil([&] { return s.state() == QLocalSocket::UnconnectedState; }, 10000);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            EXPECT_TRUE(received.isEmpty()) << c.bytes;
        }
        s.abort();
    }
}

// A plain file stands at the socket path, as if left over from an earlier run. isRunning() on the
// first channel must replace it and not take it for a live listener.
TEST(LocalChannelAlone, StaleSocketFileDoesNotBlockTheFirstStart)
{
    const QString id = freshId();
    const QString path = localInstanceSocketPath(id);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto first = createLocalInstanceChannel(id);
    EXPECT_FALSE(first->isRunning());
    auto second = createLocalInstanceChannel(id);
    EXPECT_TRUE(second->isRunning()) << "the first start replaced the stale file and listens";
}

// The mute server accepts connections but never reads or replies, so isRunning() reports a first
// start while sendMessage() must fail: it needs an answer, not just a connection. The 5-second
// limit leaves ample room above the 500 ms timeout.
TEST(LocalChannelAlone, ListenerThatNeverAnswersTimesOut)
{
    const QString id = freshId();
    const QString path = localInstanceSocketPath(id);
    QLocalServer mute;
    QLocalServer::removeServer(path);
    ASSERT_TRUE(mute.listen(path));
    auto second = createLocalInstanceChannel(id);
    ASSERT_TRUE(second->isRunning());
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(sendFromThread(*second, QStringLiteral("lost"), 500));
    EXPECT_LT(t.elapsed(), 5000);
}

// With the fake, sendMessage() is called on this thread and the handler has run by the time it
// returns, so no event loop is needed. Destroying the listener frees the name, and the third
// channel becomes the first start again.
TEST(FakeChannel, ActsLikeTheLocalOne)
{
    auto first = createFakeInstanceChannel(QStringLiteral("fake"));
    QStringList got;
    first->setMessageHandler([&](const QString &t) { got << t; });
    EXPECT_FALSE(first->isRunning());
    auto second = createFakeInstanceChannel(QStringLiteral("fake"));
    EXPECT_TRUE(second->isRunning());
    EXPECT_TRUE(second->sendMessage(QStringLiteral("a ,;, b"), 100));
    EXPECT_EQ(got, QStringList{QStringLiteral("a ,;, b")});
    first.reset();
    auto third = createFakeInstanceChannel(QStringLiteral("fake"));
    EXPECT_FALSE(third->isRunning()) << "the listener is gone";
}

} // namespace

int main(int argc, char **argv)
{
    // A runtime directory of this test's own, with a short path: socket
    // paths are limited to 107 bytes.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Set before any channel exists, so socket paths formed later fall under this directory. It is
    // removed when main() returns, after the tests have run.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
