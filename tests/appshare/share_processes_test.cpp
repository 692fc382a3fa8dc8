// Two clients with the real controller over the test relay: alice shares a
// window of her (in-memory) desktop through the controller's share slots,
// bob's share tile shows exactly what alice's encoder reconstructed, close
// to the window's known picture; bob steers the window once alice grants
// him control, and not before or after.
#include "process_harness.h"
#include "window_manager_probe.h"
#include "x11_fixture.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <QFile>

#include <cstring>
#include <memory>
#include <vector>

// Last: Xlib's macros would rewrite names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

const QString kKey = "k3y-for-share-process-tests-32ch";

// Where a top-level client window sits inside its frame, once the window
// manager has framed it: the frame extents (left, right, top, bottom).
struct FrameInfo {
    bool found = false;
    long left = 0, right = 0, top = 0, bottom = 0;
    Window client = 0;
};

// Windows come and go while the window manager starts (a window of the
// client list can be gone by the time it is read): such an error is an
// answer to wait on, where Xlib's own handler would end the test program.
int ignoreXError(Display *, XErrorEvent *) { return 0; }

FrameInfo frameOf(const std::string &display, const std::string &title)
{
    FrameInfo info;
    Display *d = XOpenDisplay(display.c_str());
    if (!d)
        return info;
    const auto previousHandler = XSetErrorHandler(ignoreXError);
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
                info = {true, extents[0], extents[1], extents[2], extents[3], Window(c)};
                break;
            }
        }
    }
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(previousHandler);
    return info;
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

// The sharer's cursor over the shared window: a shape of our own (an L in
// red on blue, hot spot (3, 5)) set on the client window, and the pointer
// moved to (x, y) on the root; what XFixes reports for it then, composed
// on a 32 x 32 canvas at the top left with straight alpha, and its hot spot.
struct XfixesCursor {
    bool ok = false;
    int hotX = 0, hotY = 0;
    std::vector<uint32_t> rgba; // 32 x 32, bytes R G B A in memory order
};

XfixesCursor setCursorAndPoint(Display *d, Window client, int x, int y)
{
    XfixesCursor out;
    int eventBase = 0, errorBase = 0;
    if (XFixesQueryExtension(d, &eventBase, &errorBase)) {
        const int w = 16, h = 16;
        char source[2 * 16] = {}, mask[2 * 16] = {};
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) {
                const bool inMask = col < 12 && row < 14;
                const bool inL = inMask && (col < 3 || row >= 11);
                if (inMask)
                    mask[row * 2 + col / 8] = char(mask[row * 2 + col / 8] | (1 << (col % 8)));
                if (inL)
                    source[row * 2 + col / 8] = char(source[row * 2 + col / 8] | (1 << (col % 8)));
            }
        const Window root = DefaultRootWindow(d);
        const Pixmap s = XCreateBitmapFromData(d, root, source, w, h);
        const Pixmap m = XCreateBitmapFromData(d, root, mask, w, h);
        XColor red = {}, blue = {};
        red.red = 0xFFFF;
        blue.blue = 0xFFFF;
        const Cursor cursor = XCreatePixmapCursor(d, s, m, &red, &blue, 3, 5);
        XDefineCursor(d, client, cursor);
        XWarpPointer(d, None, root, 0, 0, 0, 0, x, y);
        XSync(d, False);
        if (XFixesCursorImage *image = XFixesGetCursorImage(d)) {
            out.ok = image->width <= 32 && image->height <= 32;
            out.hotX = image->xhot;
            out.hotY = image->yhot;
            out.rgba.assign(32 * 32, 0);
            for (int row = 0; out.ok && row < image->height; ++row)
                for (int col = 0; col < image->width; ++col) {
                    const uint32_t p = uint32_t(image->pixels[size_t(row) * image->width + size_t(col)]);
                    const uint32_t a = p >> 24;
                    uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                    if (a && a < 255) {
                        r = r * 255 / a;
                        g = g * 255 / a;
                        b = b * 255 / a;
                    }
                    out.rgba[size_t(row) * 32 + size_t(col)] = a ? (a << 24 | b << 16 | g << 8 | r) : 0;
                }
            XFree(image);
        }
        XFreePixmap(d, s);
        XFreePixmap(d, m);
    }
    return out;
}

// A PNG decoded by FFmpeg into 32 x 32 RGBA; empty when it is not that.
std::vector<uint32_t> ffmpegRgba(const QString &png)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    ffmpeg.waitForFinished(30000);
    const QByteArray bytes = ffmpeg.readAllStandardOutput();
    std::vector<uint32_t> out;
    if (bytes.size() != 32 * 32 * 4)
        return out;
    out.resize(32 * 32);
    std::memcpy(out.data(), bytes.constData(), size_t(bytes.size()));
    return out;
}

double tilePsnr(const QString &line) { return line.section(' ', 3, 3).toDouble(); }

struct ShareProcesses : ::testing::Test {
    void SetUp() override
    {
        relay = std::make_unique<ChildProcess>("relay", binaryPath("tests/relay/korvalin_test_relay"),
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
            ASSERT_TRUE(p->waitCount("^EVENT connected 1$")) << DUMP(*p);
    }
    void callBob()
    {
        a->send("call bob");
        const QRegularExpression oneMember("^MEMBERS 1 ");
        ASSERT_TRUE(oneMember.match(a->askUntil("members", "^MEMBERS ", oneMember)).hasMatch()) << DUMP(*a);
        ASSERT_TRUE(oneMember.match(b->askUntil("members", "^MEMBERS ", oneMember)).hasMatch()) << DUMP(*b);
    }
    // Every picture bob showed is one alice's encoder reconstructed, in order.
    void expectBobShowsAlicesReconstructions()
    {
        // bob's first: alice keeps sending, and she notes a picture only
        // after its last piece went out, so hers are read a moment later.
        const QStringList seen = pictureDigests(*b);
        QThread::msleep(1000);
        const QStringList sent = pictureDigests(*a);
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
    ASSERT_TRUE(a->waitCount("^EVENT isShare 1$")) << DUMP(*a);
    a->send("check");
    EXPECT_TRUE(a->expect("^APPS ").contains("Pattern:1"));
    // bob's own share button is blocked while alice shares.
    ASSERT_TRUE(b->waitCount("^EVENT allowAppShare 0$")) << DUMP(*b);
    ASSERT_TRUE(b->waitCount("^PICTURE [0-9a-f]+ 640x480$", 1, 30000)) << DUMP(*b);

    // Pictures keep coming as the share refines; after a while the tile is
    // close to the window's picture through our converter.
    const QRegularExpression good("^TILE \\d+ 640x480 (3[5-9]|[4-9]\\d)\\.");
    const QString tile = b->askUntil("tile", "^TILE ", good, 30000);
    EXPECT_TRUE(good.match(tile).hasMatch()) << tile.toStdString();

    // A change in the window (its block repainted) reaches bob.
    a->send("block FF10E020");
    const QRegularExpression painted("^TILE \\d+ 640x480 (3[5-9]|[4-9]\\d)\\.");
    const QString after = b->askUntil("tile FF10E020", "^TILE ", painted, 30000);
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
    ASSERT_TRUE(b->waitCount("^EVENT isAppCtrl 1$")) << DUMP(*b);
    for (const char *c :
         {"press 1 100 120", "release 1 100 120", "key 0x41 61 down", "key 0x41 61 up", "key 0x01000012 0 down",
          "key 0x01000012 0 up", "key 0xc9 e9 down", "key 0xc9 e9 up", "wheel 0 -1"})
        b->send(c);
    const QRegularExpression all("button 5");
    const QString injected = a->askUntil("injected", "^INJECTED", all, 20000);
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
    ASSERT_TRUE(b->waitCount("^EVENT isAppCtrl 0$")) << DUMP(*b);
    a->send("injected");
    const QString before = a->expect("^INJECTED");
    b->send("press 1 100 120");
    b->send("key 0x41 61 down");
    QThread::msleep(1500);
    a->send("injected");
    EXPECT_EQ(a->expect("^INJECTED"), before);

    // The share ends: alice says so, bob may share again.
    a->send("unshare Pattern");
    ASSERT_TRUE(a->waitCount("^EVENT isShare 0$", 1, 20000)) << DUMP(*a);
    ASSERT_TRUE(b->waitCount("^EVENT allowAppShare 1$", 2, 20000)) << DUMP(*b);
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
    ASSERT_TRUE(waitForWindowManager(xvfb.display(), 60000)) << "openbox did not start";
    ASSERT_TRUE(
        window.start({std::string(KORVALIN_BINARY_DIR) + "/tests/appshare/korvalin_share_test_window", "--title",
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
    ASSERT_TRUE(a->waitCount("^EVENT isShare 1$")) << DUMP(*a);

    // The picture is the outer rectangle, rounded down to even sizes.
    const int outerW = int(400 + frame.left + frame.right) & ~1, outerH = int(300 + frame.top + frame.bottom) & ~1;
    const QString size = QString("%1x%2").arg(outerW).arg(outerH);
    ASSERT_TRUE(b->waitCount("^PICTURE [0-9a-f]+ " + size + "$", 1, 30000)) << DUMP(*b) << DUMP(*a);
    const QString region = QString(" %1 %2 400 300").arg(frame.left).arg(frame.top);
    const QRegularExpression good("^TILE \\d+ " + size + " (3[5-9]|[4-9]\\d)\\.");
    const QString tile = b->askUntil("tile 0" + region, "^TILE ", good, 30000);
    EXPECT_TRUE(good.match(tile).hasMatch()) << tile.toStdString();

    // The sharer's cursor: bob's tile shows XFixes' image of it composed on
    // 32 x 32 with the same hot spot, placed at the sharer's pointer minus
    // the picture's origin (the frame's top-left).
    {
        Display *d = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(d, nullptr);
        int clientX = 0, clientY = 0;
        Window child;
        XTranslateCoordinates(d, frame.client, DefaultRootWindow(d), 0, 0, &clientX, &clientY, &child);
        const int pointerX = clientX + 123, pointerY = clientY + 77;
        // The connection stays until bob showed the shape: the cursor is its.
        const XfixesCursor shape = setCursorAndPoint(d, frame.client, pointerX, pointerY);
        ASSERT_TRUE(shape.ok) << "XFixes gave no cursor image";
        EXPECT_EQ(shape.hotX, 3);
        EXPECT_EQ(shape.hotY, 5);
        const QString png = testFolder() + "/bob-cursor.png";
        const int atX = pointerX - (clientX - int(frame.left)), atY = pointerY - (clientY - int(frame.top));
        const QRegularExpression placed(
            QString("^CURSOR %1 %2 %3 %4 32x32$").arg(shape.hotX).arg(shape.hotY).arg(atX).arg(atY));
        const QString cursor = b->askUntil("cursor " + png, "^CURSOR ", placed, 30000);
        EXPECT_TRUE(placed.match(cursor).hasMatch())
            << cursor.toStdString() << " wanted " << placed.pattern().toStdString();
        const std::vector<uint32_t> seen = ffmpegRgba(png);
        ASSERT_EQ(seen.size(), shape.rgba.size()) << "ffmpeg could not decode " << png.toStdString();
        int differing = 0;
        for (size_t i = 0; i < seen.size(); ++i) {
            // Fully transparent pixels carry no colour.
            const bool same = (seen[i] >> 24) == 0 ? (shape.rgba[i] >> 24) == 0 : seen[i] == shape.rgba[i];
            differing += !same;
        }
        EXPECT_EQ(differing, 0);
        XCloseDisplay(d);
    }

    // bob, granted, types a key: the window repaints its block (the first
    // colour of the program's sequence) and bob's tile shows it.
    a->send("grant bob");
    ASSERT_TRUE(b->waitCount("^EVENT isAppCtrl 1$")) << DUMP(*b);
    b->send("key 0x41 61 down");
    b->send("key 0x41 61 up");
    const uint32_t firstBlock = 0xFF000000u | (0x9E3779u & 0xFFFFFFu);
    const QString painted =
        b->askUntil(QString("tile %1").arg(firstBlock, 8, 16, QChar('0')) + region, "^TILE ", good, 30000);
    EXPECT_TRUE(good.match(painted).hasMatch()) << painted.toStdString() << DUMP(*a);
    b->send("tile 0" + region);
    const QString unpainted = b->expect("^TILE ");
    EXPECT_LT(tilePsnr(unpainted), 32.0) << unpainted.toStdString();

    expectBobShowsAlicesReconstructions();
    a->send("unshare Share Target");
    EXPECT_TRUE(a->waitCount("^EVENT isShare 0$", 1, 20000)) << DUMP(*a);
    // The clients end (TearDown) before the server they draw from.
    for (auto *p : {&a, &b})
        if (*p) {
            (*p)->finish(true, 10000);
            p->reset();
        }
}
