// The capture engine and the share list against a real X server: an Xvfb of
// its own with openbox, the test window program (another process) shared.
// What the sharer grabs equals what FFmpeg's x11grab reads of the window's
// rectangle as xwininfo gives it; minimising, restoring and closing the
// window send their control packets, and the viewer's tile (the receiver fed
// with what the sharer sent) loses its video on close; a region covered by
// another program's window is not sent; a member who joins gets key
// pictures, then re-sent ones; the share list holds what xwininfo shows but
// this program's own, narrow and untitled windows; "Desktop" streams the
// root; an Xvfb of two screens lists "Monitor 2", "Monitor 1", "Desktop".
// Every child is ended by its pid on every exit path; every wait has a
// generous time-out.
#include "share_support.h"

#include "AppSharing.h"
#include "CaptureEngine.h"
#include "Costrel.h"
#include "ParticipantTable.h"
#include "Rgb2bmp.h"
#include "colorconv.h"
#include "ShareTile.h"
#include "screengrab.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros would rewrite names in the headers above.
#include "share_x11_support.h"
#include "test_folder_path.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace {

std::string tempDir() { return testsupport::testFolderPath(); }

// Runs a program to its end (at most timeoutMs) with DISPLAY set; its
// standard output. The child is ended by its pid when it overstays.
std::string runToEnd(const std::vector<std::string> &argv, const std::string &display, int timeoutMs = 30000)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::string();
    ChildPid child;
    const bool started = child.start(argv, {"DISPLAY=" + display}, fds[1]);
    close(fds[1]);
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (started && std::chrono::steady_clock::now() < until) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
    }
    close(fds[0]);
    for (int i = 0; i < 500 && child.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return out;
}

// One top-level window as `xwininfo -root -tree` shows it: its title (that
// of the client inside the window manager's frame) and the rectangle of
// what lies directly below the root (the frame), top of the stack first.
struct TreeWindow {
    std::string title;
    WsRect rect;
    unsigned long client = 0;
};

std::vector<TreeWindow> xwininfoTopLevels(const std::string &display)
{
    const std::string text = runToEnd({"xwininfo", "-root", "-tree"}, display);
    // "     0x200261 (has no name): ()  402x325+150+100  +150+100"
    // "        0x400001 \"Share Target\": ()  400x300+1+20  +151+120"
    const std::regex line(
        R"re(^( *)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \(.*\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)$)re");
    std::vector<TreeWindow> out;
    std::istringstream in(text);
    std::string l;
    size_t topIndent = 0;
    bool topNamed = false;
    while (std::getline(in, l)) {
        std::smatch m;
        if (!std::regex_match(l, m, line))
            continue;
        const size_t indent = m[1].length();
        const bool named = m[3].matched;
        if (topIndent == 0 || indent == topIndent) {
            if (indent == 2) // the root itself
                continue;
            topIndent = indent;
            TreeWindow t;
            const int w = std::stoi(m[4]), h = std::stoi(m[5]), x = std::stoi(m[6]), y = std::stoi(m[7]);
            t.rect = {x, y, x + w, y + h};
            if (named) {
                t.title = m[3];
                t.client = std::stoul(m[2], nullptr, 16);
            }
            topNamed = named;
            out.push_back(t);
        } else if (indent == topIndent + 3 && !topNamed && out.back().client == 0) {
            // The client a frame holds: the frame's first child.
            out.back().title = named ? std::string(m[3]) : std::string();
            out.back().client = std::stoul(m[2], nullptr, 16);
        }
    }
    return out;
}

bool isPicturePiece(const SentMessage &m) { return (m.word() >> 20) != 4095; }

// The NAL unit types of the pictures among the messages, in order.
std::vector<int> nalTypes(const std::vector<SentMessage> &messages)
{
    std::vector<int> out;
    std::vector<uint8_t> unit;
    for (const SentMessage &m : messages) {
        if (!isPicturePiece(m))
            continue;
        unit.insert(unit.end(), m.bytes.begin() + 12, m.bytes.end());
        if (!(m.word() & 2u))
            continue;
        size_t at = 0;
        while (at + 3 < unit.size() && !(unit[at] == 0 && unit[at + 1] == 0 && unit[at + 2] == 1))
            ++at;
        if (at + 3 < unit.size())
            out.push_back(unit[at + 3] & 0x1F);
        unit.clear();
    }
    return out;
}

double meanLuma(const RecordingTile::Picture &p, const WsRect &r)
{
    double sum = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            sum += p.planes[size_t(y) * size_t(p.width) + size_t(x)];
    return sum / double(r.width() * r.height());
}

int lumaOf(uint32_t argb)
{
    const uint32_t pixels[4] = {argb, argb, argb, argb};
    uint8_t i420[6];
    argbToI420Rect(i420, 2, 2, 0, 0, pixels, 2, 2);
    return i420[0];
}

class CaptureX11 : public OpenboxSuite {
protected:
    static void SetUpTestSuite()
    {
        initColorTables();
        OpenboxSuite::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        stopScreenCapture();
        stopCaptureEvents();
        OpenboxSuite::TearDownTestSuite();
    }
    void SetUp() override
    {
        if (!display)
            GTEST_SKIP() << "no Xvfb with openbox";
        totalBitRate.store(2048);
        resetParticipants("me");
        addParticipant("viewer");
        ws = threadWindowSystem();
        ASSERT_NE(ws, nullptr);
    }
    void TearDown() override
    {
        stopScreenCapture();
        stopCaptureEvents();
        shareTileSetHasVideo(false);
    }
    // Starts a test window and waits until the window manager lists it.
    void open(TestWindow &w, const std::string &title, std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {"--title", title});
        ASSERT_TRUE(w.start(server->display(), options)) << title << " did not come up";
        ASSERT_TRUE(waitFor([&] { return !listed(title).isNull(); })) << title << " is not listed";
    }
    WsWindow listed(const std::string &title) { return OpenboxSuite::listed(ws, title); }
    // Shares w through the capture engine until its first picture arrives.
    void share(const WsWindow &w)
    {
        startCaptureEvents();
        startScreenCapture();
        ws->raise(w);
        ASSERT_EQ(addSharedWindow(w), 0);
        ASSERT_TRUE(waitFor([&] { return !tile.take().empty(); })) << "no picture";
    }
    // Lets what is under way arrive, then forgets it.
    void settle()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        transport.take();
        tile.take();
    }
    void sendKey(unsigned long client)
    {
        XEvent e = {};
        e.xkey.type = KeyPress;
        e.xkey.display = display;
        e.xkey.window = Window(client);
        e.xkey.root = DefaultRootWindow(display);
        e.xkey.keycode = XKeysymToKeycode(display, XK_a);
        e.xkey.same_screen = True;
        XSendEvent(display, Window(client), False, KeyPressMask, &e);
        XFlush(display);
    }
    WindowSystem *ws = nullptr;
    CapturedTransport transport{true};
    RecordingTile tile;
};

TEST_F(CaptureX11, GrabEqualsFfmpegX11GrabOfTheXwininfoRectangle)
{
    TestWindow window;
    open(window, "Grab Target", {"--x", "130", "--y", "90", "--width", "420", "--height", "310"});
    if (HasFatalFailure())
        return;
    TreeWindow shown;
    for (const TreeWindow &t : xwininfoTopLevels(server->display()))
        if (t.title == "Grab Target")
            shown = t;
    ASSERT_FALSE(shown.title.empty()) << "xwininfo does not show the window";
    // The rectangle the sharer captures is the frame's, as xwininfo has it.
    WsRect rect;
    ASSERT_TRUE(ws->windowRect(listed("Grab Target"), rect));
    EXPECT_EQ(rect, shown.rect) << rect.left << "," << rect.top << " " << rect.width() << "x" << rect.height();

    // The pointer sits inside the window: x11grab would draw it into its
    // picture (the server's own picture holds no cursor), so it is asked not to.
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, rect.left + 50, rect.top + 60);
    XSync(display, False);
    const std::string raw = tempDir() + "/x11grab.bgra";
    std::remove(raw.c_str());
    runToEnd({"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
              std::to_string(rect.width()) + "x" + std::to_string(rect.height()), "-i",
              server->display() + "+" + std::to_string(rect.left) + "," + std::to_string(rect.top), "-frames:v", "1",
              "-f", "rawvideo", "-pix_fmt", "bgra", "-y", raw},
             server->display());
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(theirs.size(), size_t(rect.width()) * size_t(rect.height()) * 4) << "ffmpeg did not grab";

    // Through shared memory and through XGetImage alike.
    for (const bool shm : {true, false}) {
        if (shm)
            unsetenv("KORVALIN_NO_SHM");
        else
            setenv("KORVALIN_NO_SHM", "1", 1);
        std::unique_ptr<ScreenGrabber> grabber = createScreenGrabber();
        unsetenv("KORVALIN_NO_SHM");
        ASSERT_TRUE(grabber);
        GrabbedImage ours;
        ASSERT_TRUE(grabber->grab(rect.left, rect.top, rect.width(), rect.height(), ours));
        int differing = 0, firstX = -1, firstY = -1;
        for (int y = 0; y < rect.height(); ++y)
            for (int x = 0; x < rect.width(); ++x) {
                const size_t i = size_t(y) * size_t(rect.width()) + size_t(x);
                const uint32_t t =
                    uint32_t(theirs[i * 4]) | uint32_t(theirs[i * 4 + 1]) << 8 | uint32_t(theirs[i * 4 + 2]) << 16;
                if ((ours.pixels[i] & 0xFFFFFFu) != t && differing++ == 0) {
                    firstX = x;
                    firstY = y;
                }
            }
        EXPECT_EQ(differing, 0) << (shm ? "shared memory" : "XGetImage") << ": first at " << firstX << "," << firstY;
    }
}

TEST_F(CaptureX11, MinimiseRestoreAndCloseSendTheirKindsAndTheTileLosesItsVideo)
{
    TestWindow window;
    open(window, "State Target", {"--x", "200", "--y", "150"});
    if (HasFatalFailure())
        return;
    const WsWindow target = listed("State Target");
    share(target);
    if (HasFatalFailure())
        return;
    // The receiver marks the tile just after it pushed the picture, on the
    // capture thread.
    EXPECT_TRUE(waitFor([] { return shareTileHasVideo(); }));

    XIconifyWindow(display, Window(window.window), DefaultScreen(display));
    XFlush(display);
    ASSERT_TRUE(waitFor([&] { return transport.controls(SHARE_MINIMISED) > 0; })) << "no minimised packet";
    EXPECT_EQ(transport.controls(SHARE_RESTORED), 0);

    // Restored as a task bar does it: the window is activated.
    ws->restore(target);
    ASSERT_TRUE(waitFor([&] { return transport.controls(SHARE_RESTORED) > 0; })) << "no restored packet";
    // Pictures resume.
    tile.take();
    ASSERT_TRUE(waitFor([&] { return !tile.take().empty(); })) << "no picture after the restore";
    EXPECT_TRUE(waitFor([] { return shareTileHasVideo(); }));

    // Closed by the user (the window manager's close request): the share
    // stops, the viewer's tile has no video, the window leaves the table.
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = Window(window.window);
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, Window(window.window), False, NoEventMask, &e);
    XFlush(display);
    ASSERT_TRUE(waitFor([&] { return transport.controls(SHARE_STOPPED) > 0; })) << "no stopped packet";
    EXPECT_TRUE(waitFor([&] { return !shareTileHasVideo(); }));
    EXPECT_EQ(findSharedWindow(target), -1);
    EXPECT_TRUE(waitFor([&] { return !window.running(); }));
}

TEST_F(CaptureX11, ACoveredRegionIsNotSent)
{
    TestWindow window, cover;
    open(window, "Covered Target", {"--x", "100", "--y", "100"});
    if (HasFatalFailure())
        return;
    const WsWindow target = listed("Covered Target");
    share(target);
    if (HasFatalFailure())
        return;
    WsRect outer;
    ASSERT_TRUE(ws->windowRect(target, outer));
    int cx = 0, cy = 0;
    clientOrigin(window.window, cx, cy);
    // The block a key repaints, in picture coordinates.
    const WsRect block{cx - outer.left + 16, cy - outer.top + 16, cx - outer.left + 80, cy - outer.top + 64};

    // The tile's block region before anything covers it.
    std::vector<RecordingTile::Picture> before;
    ASSERT_TRUE(waitFor([&] {
        before = tile.take();
        return !before.empty();
    })) << "no picture of the uncovered window";
    const double untouched = meanLuma(before.back(), block);

    // Another program's window, one colour, over the block.
    const uint32_t coverColour = 0xFFF0F0F0u;
    char fill[16];
    std::snprintf(fill, sizeof fill, "%08x", coverColour);
    open(cover, "Cover",
         {"--x", std::to_string(cx), "--y", std::to_string(cy), "--width", "120", "--height", "100", "--undecorated",
          "--fill", fill});
    if (HasFatalFailure())
        return;
    // The window manager may still move the cover after it is listed: the
    // block is covered once the screen shows the cover over all of it.
    ASSERT_TRUE(waitFor([&] {
        XImage *seen = XGetImage(display, DefaultRootWindow(display), cx + 16, cy + 16, 64, 48, AllPlanes, ZPixmap);
        if (!seen)
            return false;
        bool covered = true;
        for (int y = 0; y < 48 && covered; ++y)
            for (int x = 0; x < 64 && covered; ++x)
                covered = (XGetPixel(seen, x, y) & 0xFFFFFFu) == (coverColour & 0xFFFFFFu);
        XDestroyImage(seen);
        return covered;
    })) << "the cover is not over the block";
    settle();
    sendKey(window.window);
    const std::string painted = window.expect("BLOCK ");
    ASSERT_FALSE(painted.empty());
    const uint32_t colour = uint32_t(std::stoul(painted.substr(6), nullptr, 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The parts of the repaint that are seen may go out; the covered block
    // does not: neither the new block nor the cover reaches the tile there.
    for (const RecordingTile::Picture &p : tile.take()) {
        ASSERT_EQ(p.width, before.back().width);
        const double luma = meanLuma(p, block);
        EXPECT_LT(std::abs(luma - untouched), 4.0)
            << "covered block luma " << luma << ", new block " << lumaOf(colour) << ", cover " << lumaOf(coverColour);
    }

    // The cover goes: the window shows the new block, and so does the tile.
    cover.stop();
    double luma = -1;
    EXPECT_TRUE(waitFor([&] {
        for (const RecordingTile::Picture &p : tile.take())
            luma = meanLuma(p, block);
        return luma >= 0 && std::abs(luma - lumaOf(colour)) <= 4.0;
    })) << "tile block luma "
        << luma << ", the block's " << lumaOf(colour);
}

TEST_F(CaptureX11, AJoiningMemberGetsKeyPicturesThenResentOnes)
{
    TestWindow window;
    open(window, "Join Target", {"--x", "300", "--y", "200", "--width", "320", "--height", "240"});
    if (HasFatalFailure())
        return;
    share(listed("Join Target"));
    if (HasFatalFailure())
        return;
    settle();
    startScreenCapture(); // a member joined while the window is shared
    std::vector<SentMessage> sent;
    std::vector<int> types;
    ASSERT_TRUE(waitFor([&] {
        for (SentMessage &m : transport.take())
            sent.push_back(std::move(m));
        types = nalTypes(sent);
        const auto key = std::find(types.begin(), types.end(), 7);
        return std::count(key, types.end(), 1) >= 3;
    })) << "no re-sent pictures after the key";
    // From the first parameter set on (a picture under way when the member
    // joined may come before it): parameter sets and an IDR, then, once the
    // re-sent (predicted) pictures begin, no key picture again.
    types.erase(types.begin(), std::find(types.begin(), types.end(), 7));
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    EXPECT_EQ(types[2], 5);
    const auto firstP = std::find(types.begin(), types.end(), 1);
    EXPECT_EQ(std::count(firstP, types.end(), 5), 0);
    const long keys = std::count(types.begin(), firstP, 7);
    EXPECT_GE(keys, 1);
    EXPECT_LE(keys, 3);
}

TEST_F(CaptureX11, ANewCursorShapeIsSent)
{
    TestWindow window;
    open(window, "Cursor Target", {"--x", "200", "--y", "150"});
    if (HasFatalFailure())
        return;
    share(listed("Cursor Target"));
    if (HasFatalFailure())
        return;
    int cx = 0, cy = 0;
    clientOrigin(window.window, cx, cy);
    char bits[2 * 16];
    std::memset(bits, 0xFF, sizeof bits);
    const Pixmap p = XCreateBitmapFromData(display, DefaultRootWindow(display), bits, 16, 16);
    XColor red = {}, blue = {};
    red.red = 0xFFFF;
    blue.blue = 0xFFFF;
    const Cursor cursor = XCreatePixmapCursor(display, p, p, &red, &blue, 3, 5);
    XDefineCursor(display, Window(window.window), cursor);
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, cx + 40, cy + 30);
    XSync(display, False);
    EXPECT_TRUE(waitFor([&] {
        for (const SentMessage &m : transport.peek())
            if (m.word() == shareControlWord(4095, SHARE_CURSOR, 0) && m.bytes.size() > 14 && m.bytes[12] == 3 &&
                m.bytes[13] == 5)
                return true;
        return false;
    })) << "the window's cursor was not sent";
    XUndefineCursor(display, Window(window.window));
    XFreeCursor(display, cursor);
    XFreePixmap(display, p);
}

TEST_F(CaptureX11, ShareListMatchesXwininfoButOwnNarrowAndUntitledWindows)
{
    TestWindow shared, narrow, seven, untitled;
    open(shared, "Listed Target", {"--x", "60", "--y", "60", "--width", "300", "--height", "200"});
    // Without a frame, so their outer rectangles are 6 and 7 pixels wide.
    open(narrow, "narrow six", {"--x", "400", "--y", "60", "--width", "6", "--height", "80", "--undecorated"});
    open(seven, "seven wide", {"--x", "420", "--y", "60", "--width", "7", "--height", "80", "--undecorated"});
    ASSERT_TRUE(untitled.start(server->display(), {"--title", "", "--x", "450", "--y", "60"}));
    if (HasFatalFailure())
        return;
    // A window of this program itself.
    const Window own = XCreateSimpleWindow(display, DefaultRootWindow(display), 500, 300, 200, 150, 0, 0, 0);
    XStoreName(display, own, "Own Window");
    XMapWindow(display, own);
    XSync(display, False);
    ASSERT_TRUE(waitFor([&] { return !listed("Own Window").isNull(); }));
    ASSERT_TRUE(waitFor([&] {
        for (const WsTopLevel &t : ws->topLevels())
            if (t.window.xid == untitled.window && t.viewable)
                return true;
        return false;
    }));

    std::vector<std::string> expected;
    bool sawNarrow = false, sawUntitled = false;
    for (const TreeWindow &t : xwininfoTopLevels(server->display())) {
        sawNarrow = sawNarrow || (t.title == "narrow six" && t.rect.width() == 6);
        sawUntitled = sawUntitled || (t.client == untitled.window && t.title.empty());
        if (!t.title.empty() && t.title != "Own Window" && t.rect.width() >= 7)
            expected.push_back(t.title);
    }
    EXPECT_TRUE(sawNarrow) << "xwininfo shows no 6-pixel window";
    EXPECT_TRUE(sawUntitled) << "xwininfo shows no untitled window";
    expected.push_back("Desktop");
    appSharing.refreshWindowList();
    std::vector<std::string> titles;
    for (const WsWindow &w : appSharing.allWindows())
        titles.push_back(appSharing.windowTitle(w).toStdString());
    EXPECT_EQ(titles, expected);
    for (const char *absent : {"Own Window", "narrow six"})
        EXPECT_EQ(std::count(titles.begin(), titles.end(), absent), 0) << absent;
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "seven wide"), 1);
    XDestroyWindow(display, own);
    XSync(display, False);
}

TEST_F(CaptureX11, DesktopStreamsTheRoot)
{
    TestWindow window;
    open(window, "On The Desktop", {"--x", "250", "--y", "180"});
    if (HasFatalFailure())
        return;
    appSharing.refreshWindowList();
    WsWindow desktop;
    for (const WsWindow &w : appSharing.allWindows())
        if (appSharing.windowTitle(w) == QLatin1String("Desktop"))
            desktop = w;
    ASSERT_FALSE(desktop.isNull());
    EXPECT_EQ(desktop.xid, uint64_t(DefaultRootWindow(display)));
    share(desktop);
    if (HasFatalFailure())
        return;
    // The whole root at origin (0, 0), new size first.
    bool newSize = false;
    for (const SentMessage &m : transport.peek())
        if (isPicturePiece(m) && (m.word() & 1u)) {
            newSize = true;
            EXPECT_EQ(m.word() >> 20, 0u);
            EXPECT_EQ((m.word() >> 8) & 0xFFF, 0u);
        }
    EXPECT_TRUE(newSize);
    // The pictures converge on what x11grab reads of the whole screen.
    const std::string raw = tempDir() + "/x11grab-root.bgra";
    std::remove(raw.c_str());
    runToEnd({"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "1024x768", "-i",
              server->display() + "+0,0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-y", raw},
             server->display());
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), size_t(1024 * 768 * 4));
    std::vector<uint32_t> argb(1024 * 768);
    for (size_t i = 0; i < argb.size(); ++i)
        argb[i] = 0xFF000000u | uint32_t(bytes[i * 4 + 2]) << 16 | uint32_t(bytes[i * 4 + 1]) << 8 | bytes[i * 4];
    std::vector<uint8_t> expected(1024 * 768 * 3 / 2);
    argbToI420Rect(expected.data(), 1024, 768, 0, 0, argb.data(), 1024, 768);
    double psnr = 0;
    EXPECT_TRUE(waitFor([&] {
        for (const RecordingTile::Picture &p : tile.take()) {
            if (p.width != 1024 || p.height != 768)
                continue;
            // The window's frame shows its focus; compare outside it.
            double sse = 0;
            int n = 0;
            for (int y = 0; y < 768; ++y)
                for (int x = 0; x < 1024; ++x) {
                    if (x >= 240 && x < 680 && y >= 170 && y < 520)
                        continue;
                    const double d =
                        double(p.planes[size_t(y) * 1024 + size_t(x)]) - expected[size_t(y) * 1024 + size_t(x)];
                    sse += d * d;
                    ++n;
                }
            psnr = sse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / sse);
        }
        return psnr >= 35.0;
    })) << psnr
        << " dB";
}

// Two X screens (no window manager): one entry per screen, the last first,
// then the whole desktop, each for that screen's root; "Monitor 2" streams
// the second screen, as x11grab reads it.
TEST(ShareListX11, TwoXScreensListMonitorsLastFirstThenTheDesktop)
{
    XvfbServer twoScreens;
    if (!twoScreens.start({"0 640x480x24", "1 800x600x24"}))
        GTEST_SKIP() << "Xvfb did not start";
    // Something to see on the second screen.
    TestWindow onSecond;
    ASSERT_TRUE(onSecond.start(twoScreens.display() + ".1", {"--title", "Second", "--x", "100", "--y", "80"}));
    // A thread of its own opens its window-system connection on the
    // server named now.
    const char *before = std::getenv("DISPLAY");
    const std::string previous = before ? before : "";
    twoScreens.makeCurrent();
    std::vector<std::string> titles;
    std::vector<WsWindow> windows;
    std::vector<uint64_t> roots;
    WsRect second;
    CapturedTransport transport(true);
    RecordingTile tile;
    std::thread lister([&] {
        appSharing.refreshWindowList();
        for (const WsWindow &w : appSharing.allWindows()) {
            titles.push_back(appSharing.windowTitle(w).toStdString());
            windows.push_back(w);
        }
        if (WindowSystem *ws = threadWindowSystem()) {
            for (int s = 0; s < ws->screenCount(); ++s)
                roots.push_back(ws->screenWindow(WS_SCREEN, s).xid);
            ws->windowRect(windows.empty() ? WsWindow() : windows.front(), second);
        }
        // The capture threads, started now, read this server too.
        if (!windows.empty()) {
            startCaptureEvents();
            startScreenCapture();
            addSharedWindow(windows.front());
        }
    });
    lister.join();
    const std::string raw = tempDir() + "/x11grab-screen1.bgra";
    std::remove(raw.c_str());
    runToEnd({"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "800x600", "-i",
              twoScreens.display() + ".1+0,0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-y", raw},
             twoScreens.display());
    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double psnr = 0;
    int width = 0, height = 0;
    if (bytes.size() == size_t(800 * 600 * 4)) {
        std::vector<uint32_t> argb(800 * 600);
        for (size_t i = 0; i < argb.size(); ++i)
            argb[i] = 0xFF000000u | uint32_t(bytes[i * 4 + 2]) << 16 | uint32_t(bytes[i * 4 + 1]) << 8 | bytes[i * 4];
        std::vector<uint8_t> expected(800 * 600 * 3 / 2);
        argbToI420Rect(expected.data(), 800, 600, 0, 0, argb.data(), 800, 600);
        waitFor([&] {
            for (const RecordingTile::Picture &p : tile.take()) {
                width = p.width;
                height = p.height;
                if (p.width != 800 || p.height != 600)
                    continue;
                double sse = 0;
                for (size_t i = 0; i < size_t(800 * 600); ++i) {
                    const double d = double(p.planes[i]) - expected[i];
                    sse += d * d;
                }
                psnr = sse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * 800 * 600 / sse);
            }
            return psnr >= 35.0;
        });
    }
    stopScreenCapture();
    stopCaptureEvents();
    onSecond.stop();
    if (previous.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", previous.c_str(), 1);
    EXPECT_EQ(titles, (std::vector<std::string>{"Monitor 2", "Monitor 1", "Desktop"}));
    ASSERT_EQ(windows.size(), 3u);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(windows[0].kind, WS_SCREEN);
    EXPECT_EQ(windows[0].screen, 1);
    EXPECT_EQ(windows[0].xid, roots[1]);
    EXPECT_EQ(windows[1].xid, roots[0]);
    EXPECT_EQ(windows[2].kind, WS_DESKTOP);
    EXPECT_EQ(windows[2].xid, roots[0]);
    EXPECT_EQ(second, (WsRect{0, 0, 800, 600}));
    ASSERT_EQ(bytes.size(), size_t(800 * 600 * 4)) << "ffmpeg did not grab the second screen";
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    EXPECT_GE(psnr, 35.0) << "the share of Monitor 2 is not the second screen";
    // The next tests' lists come from their own servers again.
    twoScreens.stop();
}

} // namespace
