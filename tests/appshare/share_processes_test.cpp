// Two clients with the real controller over the test relay: alice shares a
// window of her (in-memory) desktop through the controller's share slots,
// bob's share tile shows exactly what alice's encoder reconstructed, close
// to the window's known picture; bob steers the window once alice grants
// him control, and not before or after.
#include "../engine/process_harness.h"
#include "../platform/x11_fixture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <memory>

// Last: Xlib's macros would rewrite names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

const QString kKey = "k3y-for-share-process-tests-32ch";

// Where a top-level client window sits inside its frame, once the window
// manager has framed it: the frame extents (left, right, top, bottom).
struct FrameInfo {
    bool found = false;
    long left = 0, right = 0, top = 0, bottom = 0;
};

FrameInfo frameOf(const std::string &display, const std::string &title)
{
    FrameInfo info;
    Display *d = XOpenDisplay(display.c_str());
    if (!d)
        return info;
    auto longs = [&](Window w, const char *name, std::vector<long> &out) {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char *data = nullptr;
        out.clear();
        if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType, &type, &format, &n,
                               &after, &data) == Success &&
            data && format == 32)
            out.assign(reinterpret_cast<long *>(data), reinterpret_cast<long *>(data) + n);
        if (data)
            XFree(data);
    };
    std::vector<long> clients, extents;
    longs(DefaultRootWindow(d), "_NET_CLIENT_LIST", clients);
    for (long c : clients) {
        char *name = nullptr;
        if (XFetchName(d, Window(c), &name) && name) {
            const bool match = title == name;
            XFree(name);
            longs(Window(c), "_NET_FRAME_EXTENTS", extents);
            if (match && extents.size() == 4) {
                info = {true, extents[0], extents[1], extents[2], extents[3]};
                break;
            }
        }
    }
    XCloseDisplay(d);
    return info;
}

// Whether a window manager runs on the display (it names its check window).
bool windowManagerRuns(const std::string &display)
{
    Display *d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char *data = nullptr;
    const bool runs = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0,
                                         1, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
                      n == 1;
    if (data)
        XFree(data);
    XCloseDisplay(d);
    return runs;
}

#define DUMP(proc) "---- " #proc " ----\n" << (proc).log().toStdString()

bool waitCount(ChildProcess &c, const QString &pattern, int n = 1, int timeoutMs = 20000)
{
    for (int waited = 0; waited <= timeoutMs; waited += 50) {
        if (c.count(pattern) >= n)
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Sends a query until its answer matches `want`; the last answer.
QString askUntil(ChildProcess &c, const QString &command, const QString &answer, const QRegularExpression &want,
                 int timeoutMs = 20000)
{
    QString line;
    for (int waited = 0; waited <= timeoutMs; waited += 200) {
        c.send(command);
        line = c.expect(answer, 5000);
        if (want.match(line).hasMatch())
            return line;
        QThread::msleep(200);
    }
    return line;
}

QStringList pictureDigests(ChildProcess &c)
{
    c.count("^PICTURE "); // reads what the child wrote so far
    QStringList out;
    QRegularExpression re("^PICTURE ([0-9a-f]{32}) (\\d+x\\d+)$");
    for (const QString &l : c.log().split('\n')) {
        auto m = re.match(l);
        if (m.hasMatch())
            out << m.captured(1) + " " + m.captured(2);
    }
    return out;
}

double tilePsnr(const QString &line)
{
    return line.section(' ', 3, 3).toDouble();
}

struct ShareProcesses : ::testing::Test {
    void SetUp() override
    {
        relay = std::make_unique<ChildProcess>(
            "relay", binaryPath("tests/relay/korvalin_test_relay"),
            QStringList{"--key", kKey, "--udp-port", "0", "--tcp-port", "0"});
        auto m = QRegularExpression("udp=(\\d+) tcp=(\\d+)").match(relay->expect("^READY ", 10000));
        ASSERT_TRUE(m.hasMatch()) << DUMP(*relay);
        env = QProcessEnvironment::systemEnvironment();
        env.insert("KORVALIN_RELAY_PORT", m.captured(1));
        env.insert("KORVALIN_RELAY_TCP_PORT", m.captured(2));
        env.insert("KORVALIN_SCREEN", "fake");
        env.insert("KORVALIN_AUDIO", "fake");
        env.insert("KORVALIN_CAMERA", "synthetic");
    }
    // alice on the given desktop, bob on the in-memory one; both signed in.
    void startClients(const QProcessEnvironment &aliceEnv)
    {
        for (auto [who, name] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}}) {
            *who = std::make_unique<ChildProcess>(
                name, binaryPath("tests/appshare/korvalin_share_client"),
                QStringList{"--user", name, "--base-port", QString::number(freeClientBasePort()), "--key", kKey},
                who == &a ? aliceEnv : env);
        }
        for (ChildProcess *p : {a.get(), b.get()})
            ASSERT_TRUE(waitCount(*p, "^EVENT connected 1$")) << DUMP(*p);
    }
    void callBob()
    {
        a->send("call bob");
        const QRegularExpression oneMember("^MEMBERS 1 ");
        ASSERT_TRUE(oneMember.match(askUntil(*a, "members", "^MEMBERS ", oneMember)).hasMatch()) << DUMP(*a);
        ASSERT_TRUE(oneMember.match(askUntil(*b, "members", "^MEMBERS ", oneMember)).hasMatch()) << DUMP(*b);
    }
    // Every picture bob showed is one alice's encoder reconstructed, in order.
    void expectBobShowsAlicesReconstructions()
    {
        const QStringList sent = pictureDigests(*a), seen = pictureDigests(*b);
        ASSERT_FALSE(seen.isEmpty());
        int at = 0;
        for (const QString &d : seen) {
            const int found = sent.indexOf(d, at);
            ASSERT_GE(found, 0) << "bob showed a picture alice never made: " << d.toStdString() << " after alice's "
                                << at << " of " << sent.size();
            at = found;
        }
    }
    void TearDown() override
    {
        for (auto *p : {&a, &b})
            if (*p)
                (*p)->finish(true, 10000);
        if (relay) {
            relay->send("quit");
            relay->finish(false);
        }
    }
    QProcessEnvironment env;
    std::unique_ptr<ChildProcess> relay, a, b;
};

} // namespace

TEST_F(ShareProcesses, WindowSharedSeenExactlyAndSteeredOnlyWhileGranted)
{
    startClients(env);
    if (HasFatalFailure())
        return;
    a->send("window Pattern 200 150 640 480");
    ASSERT_FALSE(a->expect("^WINDOW ").isEmpty()) << DUMP(*a);
    callBob();
    if (HasFatalFailure())
        return;

    // The share list: the other program's window and the whole desktop.
    a->send("check");
    const QString apps = a->expect("^APPS ");
    EXPECT_TRUE(apps.contains("Pattern:0")) << apps.toStdString();
    EXPECT_TRUE(apps.contains("Desktop:0")) << apps.toStdString();

    a->send("share Pattern");
    ASSERT_TRUE(waitCount(*a, "^EVENT isShare 1$")) << DUMP(*a);
    a->send("check");
    EXPECT_TRUE(a->expect("^APPS ").contains("Pattern:1"));
    // bob's own share button is blocked while alice shares.
    ASSERT_TRUE(waitCount(*b, "^EVENT allowAppShare 0$")) << DUMP(*b);
    ASSERT_TRUE(waitCount(*b, "^PICTURE [0-9a-f]+ 640x480$", 1, 30000)) << DUMP(*b);

    // Pictures keep coming as the share refines; after a while the tile is
    // close to the window's picture through our converter.
    const QRegularExpression good("^TILE \\d+ 640x480 (3[5-9]|[4-9]\\d)\\.");
    const QString tile = askUntil(*b, "tile", "^TILE ", good, 30000);
    EXPECT_TRUE(good.match(tile).hasMatch()) << tile.toStdString();

    // A change in the window (its block repainted) reaches bob.
    a->send("block FF10E020");
    const QRegularExpression painted("^TILE \\d+ 640x480 (3[5-9]|[4-9]\\d)\\.");
    const QString after = askUntil(*b, "tile FF10E020", "^TILE ", painted, 30000);
    EXPECT_TRUE(painted.match(after).hasMatch()) << after.toStdString() << DUMP(*b);
    // ... and the comparison tells the pictures apart: without the block
    // the same tile is far off.
    b->send("tile");
    const QString unpainted = b->expect("^TILE ");
    EXPECT_LT(tilePsnr(unpainted), 32.0) << unpainted.toStdString();

    // bob's pictures are alice's reconstructions, in order.
    expectBobShowsAlicesReconstructions();

    // Without control bob's input goes nowhere.
    b->send("press 1 100 120");
    b->send("release 1 100 120");
    QThread::msleep(1500);
    a->send("injected");
    EXPECT_EQ(a->expect("^INJECTED").trimmed(), "INJECTED") << DUMP(*a);

    // Granted: a click at picture point (100, 120), keys a, Left and é, one
    // wheel step down reach the window.
    a->send("grant bob");
    ASSERT_TRUE(waitCount(*b, "^EVENT isAppCtrl 1$")) << DUMP(*b);
    for (const char *c : {"press 1 100 120", "release 1 100 120", "key 0x41 61 down", "key 0x41 61 up",
                          "key 0x01000012 0 down", "key 0x01000012 0 up", "key 0xc9 e9 down", "key 0xc9 e9 up",
                          "wheel 0 -1"})
        b->send(c);
    const QRegularExpression all("button 5");
    const QString injected = askUntil(*a, "injected", "^INJECTED", all, 20000);
    const QStringList events = injected.section(' ', 1).split(';');
    auto indexOf = [&](const QString &pattern) {
        for (int i = 0; i < events.size(); ++i)
            if (QRegularExpression(pattern).match(events[i]).hasMatch())
                return i;
        return -1;
    };
    const int moveTo = indexOf("^move 300 270$"), down = indexOf("^button 1 down$"), up = indexOf("^button 1 up$");
    EXPECT_GE(moveTo, 0) << injected.toStdString();
    EXPECT_GT(down, moveTo) << injected.toStdString();
    EXPECT_GT(up, down) << injected.toStdString();
    EXPECT_GE(indexOf("^(key|char) .*down$"), 0) << injected.toStdString();
    EXPECT_GE(indexOf("^char 233 down$"), 0) << injected.toStdString();
    EXPECT_GE(indexOf("^button 5"), 0) << injected.toStdString();

    // Withdrawn: nothing more, and nothing stays pressed.
    a->send("revoke bob");
    ASSERT_TRUE(waitCount(*b, "^EVENT isAppCtrl 0$")) << DUMP(*b);
    a->send("injected");
    const QString before = a->expect("^INJECTED");
    b->send("press 1 100 120");
    b->send("key 0x41 61 down");
    QThread::msleep(1500);
    a->send("injected");
    EXPECT_EQ(a->expect("^INJECTED"), before);

    // The share ends: alice says so, bob may share again.
    a->send("unshare Pattern");
    ASSERT_TRUE(waitCount(*a, "^EVENT isShare 0$", 1, 20000)) << DUMP(*a);
    ASSERT_TRUE(waitCount(*b, "^EVENT allowAppShare 1$", 2, 20000)) << DUMP(*b);
    a->send("status");
    EXPECT_EQ(a->expect("^STATUS "), "STATUS share=0 ctrl=0 allow=1 space=0");
}

// alice on a real X server of her own with openbox shares the test window
// program's window, frame and all: bob's pictures are her encoder's
// reconstructions and show the window's known picture in its client area;
// a key bob sends repaints the window's block, and bob sees the new block.
TEST_F(ShareProcesses, RealWindowOnXvfbSharedAndSteered)
{
    XvfbServer xvfb;
    if (!xvfb.start({"0 1024x768x24"}))
        GTEST_SKIP() << "Xvfb did not start";
    ChildPid wm, window;
    ASSERT_TRUE(wm.start({"openbox", "--sm-disable"}, {"DISPLAY=" + xvfb.display()}));
    for (int waited = 0; waited < 20000 && !windowManagerRuns(xvfb.display()); waited += 100)
        QThread::msleep(100);
    ASSERT_TRUE(windowManagerRuns(xvfb.display())) << "openbox did not start";
    ASSERT_TRUE(window.start({std::string(KORVALIN_BINARY_DIR) + "/tests/appshare/korvalin_share_test_window", "--title",
                              "Share Target", "--x", "150", "--y", "100", "--width", "400", "--height", "300"},
                             {"DISPLAY=" + xvfb.display()}));
    FrameInfo frame;
    for (int waited = 0; waited < 20000 && !frame.found; waited += 100) {
        frame = frameOf(xvfb.display(), "Share Target");
        if (!frame.found)
            QThread::msleep(100);
    }
    if (!frame.found) {
        QProcess tree;
        QProcessEnvironment xenv = QProcessEnvironment::systemEnvironment();
        xenv.insert("DISPLAY", QString::fromStdString(xvfb.display()));
        tree.setProcessEnvironment(xenv);
        tree.start("xwininfo", {"-root", "-tree"});
        tree.waitForFinished(5000);
        FAIL() << "openbox did not frame the test window on " << xvfb.display() << ":\n"
               << tree.readAll().toStdString() << " wm " << wm.running() << " window " << window.running();
    }

    QProcessEnvironment aliceEnv = env;
    aliceEnv.remove("KORVALIN_SCREEN");
    aliceEnv.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    aliceEnv.insert("QT_QPA_PLATFORM", "offscreen");
    startClients(aliceEnv);
    if (HasFatalFailure())
        return;
    callBob();
    if (HasFatalFailure())
        return;
    a->send("check");
    const QString apps = a->expect("^APPS ");
    ASSERT_TRUE(apps.contains("Share Target:0")) << apps.toStdString();
    EXPECT_TRUE(apps.contains("Desktop:0")) << apps.toStdString();
    a->send("share Share Target");
    ASSERT_TRUE(waitCount(*a, "^EVENT isShare 1$")) << DUMP(*a);

    // The picture is the outer rectangle, rounded down to even sizes.
    const int outerW = int(400 + frame.left + frame.right) & ~1, outerH = int(300 + frame.top + frame.bottom) & ~1;
    const QString size = QString("%1x%2").arg(outerW).arg(outerH);
    ASSERT_TRUE(waitCount(*b, "^PICTURE [0-9a-f]+ " + size + "$", 1, 30000)) << DUMP(*b) << DUMP(*a);
    const QString region = QString(" %1 %2 400 300").arg(frame.left).arg(frame.top);
    const QRegularExpression good("^TILE \\d+ " + size + " (3[5-9]|[4-9]\\d)\\.");
    const QString tile = askUntil(*b, "tile 0" + region, "^TILE ", good, 30000);
    EXPECT_TRUE(good.match(tile).hasMatch()) << tile.toStdString();

    // bob, granted, types a key: the window repaints its block (the first
    // colour of the program's sequence) and bob's tile shows it.
    a->send("grant bob");
    ASSERT_TRUE(waitCount(*b, "^EVENT isAppCtrl 1$")) << DUMP(*b);
    b->send("key 0x41 61 down");
    b->send("key 0x41 61 up");
    const uint32_t firstBlock = 0xFF000000u | (0x9E3779u & 0xFFFFFFu);
    const QString painted = askUntil(*b, QString("tile %1").arg(firstBlock, 8, 16, QChar('0')) + region, "^TILE ", good,
                                     30000);
    EXPECT_TRUE(good.match(painted).hasMatch()) << painted.toStdString() << DUMP(*a);
    b->send("tile 0" + region);
    const QString unpainted = b->expect("^TILE ");
    EXPECT_LT(tilePsnr(unpainted), 32.0) << unpainted.toStdString();

    expectBobShowsAlicesReconstructions();
    a->send("unshare Share Target");
    EXPECT_TRUE(waitCount(*a, "^EVENT isShare 0$", 1, 20000)) << DUMP(*a);
    // The clients end (TearDown) before the server they draw from.
    for (auto *p : {&a, &b})
        if (*p) {
            (*p)->finish(true, 10000);
            p->reset();
        }
}
