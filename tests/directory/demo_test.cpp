// The first-start demo of `make run`: the client signs in with the demo
// account on its own, reaches the online buddy with a first call, and every
// process the demo started ends with it, whether it is stopped or killed.
#include "signin_harness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <unistd.h>

namespace {

// The processes a process started, by its threads' child lists.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> found;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(task + QStringLiteral("/children")));
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &p : f.readAll().split(' '))
                if (p.trimmed().toLongLong() > 0)
                    found << p.trimmed().toLongLong();
    }
    return found;
}

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // A zombie has ended; only its parent has not collected it yet.
    const QByteArray s = stat.readAll();
    return !s.mid(s.lastIndexOf(')') + 2, 1).startsWith('Z');
}

bool allEnded(const QList<qint64> &pids, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        bool any = false;
        for (qint64 p : pids)
            any = any || alive(p);
        if (!any)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool waitForFileText(const QString &path, const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!readFile(path).contains(text)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(200);
    }
    return true;
}

// Short: the client's instance socket lies below it (at most 107 bytes).
QString demoDir()
{
    static QTemporaryDir root(QDir::tempPath() + QStringLiteral("/kvdemo-XXXXXX"));
    static int n = 0;
    return root.path() + QStringLiteral("/d%1").arg(++n);
}

TEST(Demo, TheClientSignsInCallsTheOnlineBuddyAndEverythingEndsWithTheDemo)
{
    const QString dir = demoDir();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:abort_on_error=1"));
    // In a process group of its own, as in a terminal, where Ctrl+C reaches
    // every process of the group.
    ChildProcess demo(QStringLiteral("demo"), QStringLiteral("setsid"),
                      {buildPath("tests/directory/korvalin_demo"), "--dir", dir}, env);
    ASSERT_FALSE(demo.expect(QStringLiteral("Korvalin runs on a scratch home"), 120000).isEmpty()) << demo.log().toStdString();
    const QList<qint64> started = childrenOf(demo.pid());
    EXPECT_GE(started.size(), 4) << "relay, directory, buddy and client";

    // Signed in without a click: the stored demo account logs in at once.
    const QString clientLog = dir + QStringLiteral("/client.log");
    ASSERT_TRUE(waitForFileText(clientLog, QStringLiteral("QMLManager::showView: main.qml"), 90000))
        << readFile(clientLog).toStdString();
    // A link to the buddy, as a second start on the demo's home, places the
    // first call; the buddy answers it.
    ClientHome home(dir);
    Relay noRelay;
    QProcessEnvironment clientEnv = home.environment(noRelay);
    QByteArray out;
    EXPECT_EQ(runProgram(buildPath("korvalin"), {"-c", "callto:Demo-Buddy/buddy@korvalin.test"}, &out, clientEnv), 0)
        << out.toStdString();
    EXPECT_TRUE(waitForFileText(clientLog, QStringLiteral("Demo-Buddy/buddy@korvalin.test"), 30000));

    // Ctrl+C quits the client, which logs out, and ends every other process.
    ASSERT_EQ(::getpgid(pid_t(demo.pid())), pid_t(demo.pid()));
    ::kill(-pid_t(demo.pid()), SIGINT);
    ASSERT_TRUE(demo.process().waitForFinished(60000)) << demo.log().toStdString();
    EXPECT_EQ(demo.process().exitCode(), 0) << demo.log().toStdString() << readFile(clientLog).toStdString();
    EXPECT_TRUE(allEnded(started, 10000));
    const QString services = readFile(dir + QStringLiteral("/services.log"));
    EXPECT_TRUE(services.contains(QStringLiteral("LOGIN demo@korvalin.test"))) << services.toStdString();
    EXPECT_TRUE(services.contains(QStringLiteral("PRESENCE buddy@korvalin.test inKonf=0"))) << services.toStdString();
    EXPECT_TRUE(services.contains(QStringLiteral("REGISTERED Demo/demo@korvalin.test"))) << services.toStdString();
    EXPECT_TRUE(services.contains(QStringLiteral("EVENT new_participant Demo/demo@korvalin.test")))
        << "the buddy answered the call:\n"
        << services.toStdString() << readFile(clientLog).toStdString();
    EXPECT_TRUE(services.contains(QStringLiteral("LOGOUT demo@korvalin.test"))) << services.toStdString();
}

TEST(Demo, AKilledDemoTakesEveryProcessItStartedAlong)
{
    const QString dir = demoDir();
    ChildProcess demo(QStringLiteral("demo"), buildPath("tests/directory/korvalin_demo"),
                      {"--dir", dir, "--client", "/bin/sleep", "--", "600"});
    ASSERT_FALSE(demo.expect(QStringLiteral("Korvalin runs on a scratch home"), 120000).isEmpty()) << demo.log().toStdString();
    const QList<qint64> started = childrenOf(demo.pid());
    ASSERT_GE(started.size(), 4);
    ::kill(pid_t(demo.pid()), SIGKILL);
    demo.process().waitForFinished(10000);
    EXPECT_TRUE(allEnded(started, 10000));
}

TEST(Demo, ItRefusesAFolderThatIsNotADemoFolderAndUnknownArguments)
{
    const QString dir = testTempDir();
    QFile keep(dir + QStringLiteral("/precious.txt"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    QByteArray out;
    EXPECT_EQ(runProgram(buildPath("tests/directory/korvalin_demo"), {"--dir", dir}, &out), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("not a demo folder")) << out.toStdString();
    EXPECT_TRUE(QFile::exists(keep.fileName()));
    EXPECT_EQ(runProgram(buildPath("tests/directory/korvalin_demo"), {"--frobnicate"}, &out), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("usage:")) << out.toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
