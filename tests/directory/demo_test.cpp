// The first-start demo of `make run`: the client opens its login filled in
// with the demo account, one click signs in, the online buddy answers a
// first call, and every process the demo started ends with it, whether it
// is stopped or killed.
#include "signin_harness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonValue>
#include <QRect>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>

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
    return pollUntil([&] { return std::none_of(pids.begin(), pids.end(), alive); }, timeoutMs);
}

QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool waitFileText(const QString &path, const QString &text, int timeoutMs)
{
    return pollUntil([&] { return readFile(path).contains(text); }, timeoutMs);
}

// Short: the client's instance socket lies below it (at most 107 bytes).
QString demoDir()
{
    static QTemporaryDir root(QDir::tempPath() + QStringLiteral("/kvdemo-XXXXXX"));
    static int n = 0;
    return root.path() + QStringLiteral("/d%1").arg(++n);
}

// The client among the processes the demo started (its window is the one
// the user sees).
qint64 clientOf(const QList<qint64> &started)
{
    const QString client = QFileInfo(buildPath("korvalin")).canonicalFilePath();
    for (qint64 pid : started)
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() == client)
            return pid;
    return 0;
}

// How much the grey of a rectangle varies: drawn text varies, a plain
// background does not.
double greySpread(const QImage &image, const QRect &r)
{
    double sum = 0, squares = 0;
    int n = 0;
    const QRect in = r.intersected(image.rect());
    for (int y = in.top(); y <= in.bottom(); ++y)
        for (int x = in.left(); x <= in.right(); ++x, ++n) {
            const double g = qGray(image.pixel(x, y));
            sum += g;
            squares += g * g;
        }
    return n ? std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n))) : 0;
}

// The newcomer's path: make run's demo on a desktop of its own. The login
// view opens filled in, one click on Apply signs in, the contact list shows
// the buddy online, a double click calls it and the call is reported to the
// directory; Ctrl+C then ends every process the demo started.
TEST(Demo, OneClickSignsInTheContactListShowsTheBuddyOnlineAndAFirstCallWorks)
{
    TestDesktop desktop;
    ASSERT_TRUE(desktop.start()) << (desktop.xvfb ? desktop.xvfb->log().toStdString() : std::string());
    const QString dir = demoDir();
    QProcessEnvironment env = desktop.environment();
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               QStringLiteral("detect_leaks=0:abort_on_error=1:verify_asan_link_order=0"));
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent"));
    // In a process group of its own, as in a terminal, where Ctrl+C reaches
    // every process of the group.
    ChildProcess demo(QStringLiteral("demo"), QStringLiteral("setsid"),
                      {buildPath("tests/directory/korvalin_demo"), "--dir", dir}, env);
    const QString clientLog = dir + QStringLiteral("/client.log");
    auto logs = [&] {
        return demo.log().toStdString() + "\n--- client\n" + readFile(clientLog).right(8000).toStdString();
    };
    const QString running = demo.expect(QStringLiteral("Korvalin runs on a scratch home"), 120000);
    ASSERT_FALSE(running.isEmpty()) << logs();
    const QList<qint64> started = childrenOf(demo.pid());
    EXPECT_GE(started.size(), 4) << "relay, directory, buddy and client";
    ASSERT_FALSE(demo.expect(QStringLiteral("click Apply to sign in"), 120000).isEmpty()) << logs();

    // The login view, filled in with the demo account; nothing signed in yet.
    TestSocket hooks;
    ASSERT_TRUE(
        hooks.connect(running.mid(running.indexOf(QLatin1String("test socket: ")) + 13).chopped(1), demo, 60000))
        << logs();
    EXPECT_EQ(hooks.get("loginMailInput", "text"), QJsonValue("demo@korvalin.test"));
    EXPECT_EQ(hooks.get("loginPasswordInput", "text"), QJsonValue("demo"));
    EXPECT_TRUE(hooks.get("loginUrlInput", "text").toString().startsWith(QLatin1String("https://127.0.0.1:")));
    EXPECT_EQ(hooks.get("loginApply", "enabled"), QJsonValue(true));
    EXPECT_FALSE(readFile(dir + QStringLiteral("/services.log")).contains(QStringLiteral("LOGIN demo@korvalin.test")))
        << "signed in before the click";
    ASSERT_TRUE(hooks.waitFor("popUpLogin", "opacity", QJsonValue(1))) << logs();

    const QString window = desktop.findWindow(clientOf(started), QStringLiteral("Korvalin"));
    ASSERT_FALSE(window.isEmpty()) << "the client's window did not appear";
    desktop.xdotool({"windowactivate", "--sync", window});
    QThread::msleep(500);
    desktop.grab(QStringLiteral("demo-1-login"), desktop.windowArea(window));

    // One click on Apply (window coordinates: the button within its row
    // within the dialog, which the view container holds at the origin).
    auto offset = [&](const char *name) {
        return QPointF(hooks.get(name, "x").toDouble(), hooks.get(name, "y").toDouble());
    };
    const QPointF apply =
        offset("loginApply") + offset("loginButtons") + offset("popUpLogin") +
        QPointF(hooks.get("loginApply", "width").toDouble() / 2, hooks.get("loginApply", "height").toDouble() / 2);
    auto clickAt = [&](const QPoint &p, int count) {
        desktop.xdotool({"windowactivate", "--sync", window});
        desktop.xdotool({"mousemove", "--window", window, "--sync", QString::number(p.x()), QString::number(p.y())});
        QThread::msleep(150);
        desktop.xdotool({"click", "--repeat", QString::number(count), "--delay", "120", "1"});
    };
    clickAt(apply.toPoint(), 1);
    ASSERT_TRUE(waitFileText(dir + QStringLiteral("/services.log"), QStringLiteral("LOGIN demo@korvalin.test"), 60000))
        << logs();

    // Signed in: the main view; the contact list shows the buddy online.
    ASSERT_TRUE(pollUntil([&] { return !hooks.rect("mainView").isEmpty(); }, 90000)) << logs();
    ASSERT_TRUE(pollUntil(
        [&] {
            return hooks.get("contactList", "onlineContacts")
                .toArray()
                .contains(QJsonValue("Demo-Buddy/buddy@korvalin.test"));
        },
        60000))
        << logs();
    clickAt(hooks.rect("contactsButton").center(), 1);
    const QString row = QStringLiteral("contact_buddy@korvalin.test");
    ASSERT_TRUE(pollUntil([&] { return hooks.rect(row).height() == 41; }, 20000)) << logs();
    EXPECT_EQ(hooks.get(row, "online"), QJsonValue(1));
    EXPECT_EQ(hooks.get("statusIcon", "show"), QJsonValue(true)) << "the online icon";
    EXPECT_TRUE(hooks.get("contactName", "text").toString().contains(QLatin1String("Demo-Buddy")));
    QThread::msleep(800);
    const QImage contacts = desktop.grab(QStringLiteral("demo-2-contacts"), desktop.windowArea(window));
    ASSERT_FALSE(contacts.isNull()) << "no grab";
    const QRect name = hooks.rect("contactName");
    EXPECT_FALSE(name.isEmpty());
    EXPECT_GT(greySpread(contacts, name), 10.0) << "the buddy's name is drawn";

    // A first call: a double click on the buddy, who answers.
    clickAt(hooks.rect(row).center(), 2);
    EXPECT_FALSE(demo.expect(QStringLiteral("Demo-Buddy answered the call"), 60000).isEmpty()) << logs();
    EXPECT_TRUE(hooks.waitFor("MyOstrel", "inCall", QJsonValue(true))) << logs();
    EXPECT_TRUE(waitFileText(dir + QStringLiteral("/services.log"),
                             QStringLiteral("PRESENCE demo@korvalin.test inKonf=1"), 60000))
        << readFile(dir + QStringLiteral("/services.log")).toStdString();
    desktop.grab(QStringLiteral("demo-3-call"), desktop.windowArea(window));

    // Ctrl+C quits the client, which hangs up and logs out, and ends every
    // other process.
    ASSERT_EQ(::getpgid(pid_t(demo.pid())), pid_t(demo.pid()));
    ::kill(-pid_t(demo.pid()), SIGINT);
    ASSERT_TRUE(demo.process().waitForFinished(60000)) << logs();
    EXPECT_EQ(demo.process().exitCode(), 0) << logs();
    EXPECT_TRUE(allEnded(started, 10000));
    const QString services = readFile(dir + QStringLiteral("/services.log"));
    EXPECT_TRUE(services.contains(QStringLiteral("REGISTERED Demo/demo@korvalin.test"))) << services.toStdString();
    EXPECT_TRUE(services.contains(QStringLiteral("EVENT new_participant Demo/demo@korvalin.test")))
        << services.toStdString();
    EXPECT_TRUE(services.contains(QStringLiteral("LOGOUT demo@korvalin.test"))) << services.toStdString();
}

TEST(Demo, AKilledDemoTakesEveryProcessItStartedAlong)
{
    const QString dir = demoDir();
    ChildProcess demo(QStringLiteral("demo"), buildPath("tests/directory/korvalin_demo"),
                      {"--dir", dir, "--client", "/bin/sleep", "--", "600"});
    ASSERT_FALSE(demo.expect(QStringLiteral("Korvalin runs on a scratch home"), 120000).isEmpty())
        << demo.log().toStdString();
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
