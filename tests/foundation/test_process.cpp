// Runs the real client: the main window shows and is not blank, a later start
// forwards its command line and ends with 0, and a lone "-m" starts hidden
// when a system tray exists. Each client gets its own home, configuration and
// runtime directories, so the user's own settings are never touched.

#include "test_folders.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

const QString clientPath = QStringLiteral(KORVALIN_BINARY_DIR "/korvalin");

// An X server of this test's own.
class PrivateXvfb {
public:
    bool start()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        pid = ::fork();
        if (pid == 0) {
            // The server ends with this test process, also when it crashes,
            // so that it never keeps ctest's pipe open.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            // -noreset: by default the server starts over whenever its last
            // client leaves, as at the end of each test here, and closes the
            // connections that arrive meanwhile: the next test's first look
            // at the server would fail while its client, a moment later,
            // gets in.
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     "-noreset", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty())
            return false;
        display = QStringLiteral(":") + QString::fromStdString(number);
        return true;
    }

    ~PrivateXvfb()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    QString display;

private:
    pid_t pid = -1;
};

PrivateXvfb *xserver = nullptr;

// The client's windows come and go while the test looks at them: a window
// listed by XQueryTree may be gone when its attributes are read. Xlib's
// default handler ends the process on such an error (leaving the client and
// the server running); here the error only makes that look fail, and the
// waits try again.
int ignoreXError(Display *, XErrorEvent *) { return 0; }

Display *openDisplay()
{
    XSetErrorHandler(ignoreXError);
    return XOpenDisplay(xserver->display.toLatin1().constData());
}

// A client process that the kernel ends when this test process ends.
class GuardedProcess : public QProcess {
protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};

// Owns the tray selection the way a desktop's notification area does.
class FakeTray {
public:
    FakeTray()
    {
        dpy = openDisplay();
        if (!dpy)
            return;
        const Window root = DefaultRootWindow(dpy);
        win = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(dpy, selection, win, CurrentTime);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = root;
        ev.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = CurrentTime;
        ev.xclient.data.l[1] = long(selection);
        ev.xclient.data.l[2] = long(win);
        XSendEvent(dpy, root, False, StructureNotifyMask, &ev);
        XSync(dpy, False);
        owned = XGetSelectionOwner(dpy, selection) == win;
    }
    // The tray is gone once this returns: the server has dropped the
    // selection, so a client started next finds no tray.
    ~FakeTray()
    {
        if (!dpy)
            return;
        if (win) {
            XDestroyWindow(dpy, win);
            XSync(dpy, False);
        }
        XCloseDisplay(dpy);
    }
    bool owned = false;

private:
    Display *dpy = nullptr;
    Window win = 0;
};

struct Grab {
    QImage image;
    int distinctColours = 0;
    double dominantShare = 1.0;
};

class XView {
public:
    XView() : dpy(openDisplay()) { }
    bool isOpen() const { return dpy != nullptr; }
    ~XView()
    {
        if (dpy)
            XCloseDisplay(dpy);
    }

    // The client's main view: a viewable top-level named "Korvalin" of at
    // least 400 pixels in width (the tray icon's window is small).
    Window mainWindow()
    {
        if (!dpy)
            return 0;
        Window rootRet, parent, *children = nullptr;
        unsigned int n = 0;
        Window found = 0;
        if (!XQueryTree(dpy, DefaultRootWindow(dpy), &rootRet, &parent, &children, &n))
            return 0;
        for (unsigned int i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.width < 400)
                continue;
            char *name = nullptr;
            if (XFetchName(dpy, children[i], &name) && name) {
                if (QString::fromLatin1(name) == QLatin1String("Korvalin"))
                    found = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
        return found;
    }

    Grab grab(Window w)
    {
        Grab g;
        if (!dpy)
            return g;
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, w, &a))
            return g;
        XImage *img = XGetImage(dpy, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!img)
            return g;
        g.image = QImage(a.width, a.height, QImage::Format_RGB32);
        QHash<quint32, int> counts;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const quint32 px = quint32(XGetPixel(img, x, y)) & 0xFFFFFFu;
                g.image.setPixel(x, y, px | 0xFF000000u);
                ++counts[px];
            }
        XDestroyImage(img);
        int top = 0;
        for (int c : counts)
            top = std::max(top, c);
        g.distinctColours = counts.size();
        g.dominantShare = double(top) / (double(a.width) * a.height);
        return g;
    }

private:
    Display *dpy;
};

template<typename Pred> bool waitFor(Pred done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(100);
    }
    return true;
}

// One isolated user: home, configuration and runtime directories.
class ClientUser {
public:
    ClientUser()
    {
        // Kept short: the instance socket's path is limited to 107 bytes.
        QDir(root.path()).mkpath(QStringLiteral("home"));
        QDir(root.path()).mkpath(QStringLiteral("config"));
        QDir(root.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(root.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("DISPLAY"), xserver->display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }

    QString configFile() const { return root.filePath(QStringLiteral("config/Korvalin/Korvalin.conf")); }
    QString socketPath() const { return root.filePath(QStringLiteral("run/Korvalin.instance")); }

    QTemporaryDir root;
    QProcessEnvironment env;
};

class Client {
public:
    Client(const ClientUser &user, const QStringList &args)
    {
        proc.setProcessEnvironment(user.env);
        proc.setProcessChannelMode(QProcess::MergedChannels);
        proc.start(clientPath, args);
    }
    ~Client()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(10000)) {
                proc.kill();
                proc.waitForFinished(5000);
            }
        }
    }

    // What the client wrote so far. Its pipe is read here: no event loop
    // reads it while a test waits.
    QString log()
    {
        while (proc.waitForReadyRead(0)) {
        }
        output += QString::fromUtf8(proc.readAll());
        return output;
    }

    bool logContains(const QString &text, int ms)
    {
        return waitFor(
            [&] {
                proc.waitForReadyRead(50);
                return log().contains(text);
            },
            ms);
    }

    GuardedProcess proc;

private:
    QString output;
};

// A later start: forwards and ends at once with 0.
void expectForwarded(const ClientUser &user, const QStringList &args)
{
    Client later(user, args);
    ASSERT_TRUE(later.proc.waitForFinished(60000)) << later.log().toStdString();
    EXPECT_EQ(later.proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(later.proc.exitCode(), 0) << later.log().toStdString();
}

bool saveShot(const Grab &g, const char *name)
{
    return g.image.save(testFolder() + QLatin1Char('/') + QLatin1String(name));
}

TEST(ClientProcess, ShowsTheMainWindowAndTakesLaterStartsCommandLines)
{
    ClientUser user;
    Client first(user, {});
    ASSERT_TRUE(first.proc.waitForStarted(10000));
    XView x;
    ASSERT_TRUE(x.isOpen());
    Window w = 0;
    Grab shot;
    // Shown, and drawn: several colours, no single one covering the window.
    const bool drawn = waitFor(
        [&] {
            w = x.mainWindow();
            if (!w)
                return false;
            shot = x.grab(w);
            return shot.distinctColours >= 8 && shot.dominantShare < 0.95;
        },
        90000);
    saveShot(shot, "main-window.png");
    ASSERT_TRUE(drawn) << "colours " << shot.distinctColours << ", dominant " << shot.dominantShare << "\n"
                       << first.log().toStdString();

    expectForwarded(user, {"a", "b"});
    EXPECT_TRUE(first.logContains(QStringLiteral("QMLManager::handleMessage: a ,;, b"), 20000))
        << first.log().toStdString();

    expectForwarded(user, {"-m", "x"});
    EXPECT_TRUE(first.logContains(QStringLiteral("QMLManager::handleMessage: -m ,;, x"), 20000));

    // The password given on a command line never reaches a log.
    expectForwarded(user, {"-e", "ann@example.org", "-p", "s3cr3t-word"});
    EXPECT_TRUE(first.logContains(QStringLiteral("-e ,;, ann@example.org ,;, -p ,;, ***"), 20000));
    EXPECT_FALSE(first.log().contains(QStringLiteral("s3cr3t-word")));

    // Only the first process owns a settings file; it is the user's alone.
    ASSERT_TRUE(QFile::exists(user.configFile()));
    EXPECT_EQ(QFile::permissions(user.configFile()) &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    EXPECT_EQ(first.proc.state(), QProcess::Running);

    // Ending the session quits like the tray's Quit: settings saved, exit 0.
    first.proc.terminate();
    ASSERT_TRUE(first.proc.waitForFinished(60000));
    EXPECT_EQ(first.proc.exitStatus(), QProcess::NormalExit) << first.log().toStdString();
    EXPECT_EQ(first.proc.exitCode(), 0) << first.log().toStdString();
    QFile conf(user.configFile());
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    const QByteArray saved = conf.readAll();
    EXPECT_TRUE(saved.contains("Video%20Size=480x288")) << saved.toStdString();
    EXPECT_TRUE(saved.contains("Custom%20Video%20Size=0x0"));
    EXPECT_EQ(QFile::permissions(user.configFile()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

TEST(ClientProcess, ForwardingStartCreatesNoSettingsAndNoWindow)
{
    ClientUser user;
    Client first(user, {});
    ASSERT_TRUE(waitFor([&] { return QFile::exists(user.socketPath()); }, 60000)) << first.log().toStdString();
    // The later start shares the runtime directory but has a configuration
    // folder of its own: it must leave that empty.
    ClientUser other;
    other.env.insert(QStringLiteral("XDG_RUNTIME_DIR"), user.env.value(QStringLiteral("XDG_RUNTIME_DIR")));
    expectForwarded(other, {"only-forwarded"});
    EXPECT_TRUE(first.logContains(QStringLiteral("QMLManager::handleMessage: only-forwarded"), 30000));
    EXPECT_FALSE(QFile::exists(other.configFile()));
    EXPECT_TRUE(QDir(other.root.filePath(QStringLiteral("config"))).isEmpty());
}

TEST(ClientProcess, TwoStartsAtTheSameMomentLeaveOneInstance)
{
    ClientUser user;
    Client a(user, {"first"});
    Client b(user, {"second"});
    // One of the two forwards and ends with 0; the other keeps running. Each
    // child is waited on in turn, so that its exit (and its output) is taken
    // in while no event loop turns here.
    Client *ended = nullptr;
    QElapsedTimer t;
    t.start();
    while (!ended && t.elapsed() < 90000) {
        for (Client *c : {&a, &b}) {
            c->proc.waitForFinished(100);
            if (c->proc.state() == QProcess::NotRunning) {
                ended = c;
                break;
            }
        }
    }
    ASSERT_NE(ended, nullptr) << a.log().toStdString() << "\n----\n" << b.log().toStdString();
    Client &running = ended == &a ? b : a;
    EXPECT_EQ(ended->proc.exitStatus(), QProcess::NormalExit) << ended->log().toStdString();
    EXPECT_EQ(ended->proc.exitCode(), 0) << ended->log().toStdString();
    const QString forwarded = ended == &a ? QStringLiteral("first") : QStringLiteral("second");
    EXPECT_TRUE(running.logContains(QStringLiteral("QMLManager::handleMessage: ") + forwarded, 30000))
        << running.log().toStdString();
    QThread::msleep(300);
    EXPECT_EQ(running.proc.state(), QProcess::Running) << running.log().toStdString();
}

TEST(ClientProcess, LoneDashMStartsHiddenInTheTray)
{
    FakeTray tray;
    ASSERT_TRUE(tray.owned);
    ClientUser user;
    Client first(user, {"-m"});
    ASSERT_TRUE(waitFor([&] { return QFile::exists(user.socketPath()); }, 60000)) << first.log().toStdString();
    // Once a forwarded text is handled, start-up is complete.
    expectForwarded(user, {"probe"});
    ASSERT_TRUE(first.logContains(QStringLiteral("QMLManager::handleMessage: probe"), 60000))
        << first.log().toStdString();
    XView x;
    ASSERT_TRUE(x.isOpen());
    QThread::msleep(500);
    EXPECT_EQ(x.mainWindow(), Window(0)) << "hidden in the tray";

    // A start without arguments brings the window to the front.
    expectForwarded(user, {});
    EXPECT_TRUE(waitFor([&] { return x.mainWindow() != 0; }, 30000)) << first.log().toStdString();
}

TEST(ClientProcess, DashMWithoutATrayStillShowsTheWindow)
{
    ClientUser user;
    Client first(user, {"-m"});
    XView x;
    ASSERT_TRUE(x.isOpen());
    EXPECT_TRUE(waitFor([&] { return x.mainWindow() != 0; }, 90000)) << first.log().toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    PrivateXvfb server;
    if (!server.start()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    xserver = &server;
    const int rc = RUN_ALL_TESTS();
    xserver = nullptr;
    return rc;
}
