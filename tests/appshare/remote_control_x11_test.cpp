// Remote control against a real X server: an Xvfb of its own with openbox,
// a test window program of another process shared, and type-11 events of a
// granted member replayed through XTest. The window must see the click at
// the point the viewer's picture showed, the keys a, Left and é as their
// keysyms and a wheel step down as button 5; after withdrawal, and from a
// member never granted, nothing; withdrawn mid-drag, no button or key stays
// down. Every child is ended by its pid on every exit path, and every wait
// has a time-out.
#include "../platform/x11_fixture.h"

#include "CaptureEngine.h"
#include "ParticipantTable.h"
#include "RemoteControl.h"
#include "windowsystem.h"

#include <Qt>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> rc(int kind, int value, int second)
{
    std::vector<uint8_t> m(12, 0);
    m[0] = 11;
    for (int i = 0; i < 4; ++i)
        m[4 + i] = uint8_t(uint32_t(value) >> (8 * i));
    m[8] = uint8_t(kind);
    m[10] = uint8_t(second);
    m[11] = uint8_t(uint32_t(second) >> 8);
    return m;
}

// The lines a child writes into a pipe, read with time-outs.
class LineReader {
public:
    ~LineReader()
    {
        if (readFd >= 0)
            close(readFd);
        if (writeFd >= 0)
            close(writeFd);
    }
    bool open()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        readFd = fds[0];
        writeFd = fds[1];
        return true;
    }
    // After the child started: only the child writes.
    void closeWriteEnd()
    {
        close(writeFd);
        writeFd = -1;
    }
    // The next line starting with prefix, or "" after timeoutMs.
    std::string expect(const std::string &prefix, int timeoutMs = 10000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (consumed < lines.size()) {
                const std::string &l = lines[consumed++];
                if (l.compare(0, prefix.size(), prefix) == 0)
                    return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(int(left.count())))
                return std::string();
        }
    }
    // The lines not yet consumed, after waiting waitMs for more.
    std::vector<std::string> rest(int waitMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(int(left.count())))
                break;
        }
        std::vector<std::string> out(lines.begin() + long(consumed), lines.end());
        consumed = lines.size();
        return out;
    }
    int readFd = -1, writeFd = -1;

private:
    bool pump(int waitMs)
    {
        pollfd p{readFd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return true; // time-out: the caller decides
        char buf[4096];
        const ssize_t n = read(readFd, buf, sizeof buf);
        if (n <= 0)
            return false;
        partial.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        return true;
    }
    std::vector<std::string> lines;
    size_t consumed = 0;
    std::string partial;
};

class RemoteControlX11 : public ::testing::Test {
protected:
    // One server and window manager for the suite: the injector and this
    // thread's window-system connection are opened once per process.
    static void SetUpTestSuite()
    {
        unsetenv("KORVALIN_SCREEN");
        server = new XvfbServer;
        wm = new ChildPid;
        if (!server->start({"0 1024x768x24"}))
            return;
        server->makeCurrent();
        if (!wm->start({"openbox", "--sm-disable"}, {"DISPLAY=" + server->display()}))
            return;
        display = XOpenDisplay(server->display().c_str());
        if (display && !waitFor([] { return wmRunning(); }, 15000)) {
            XCloseDisplay(display);
            display = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        if (display)
            XCloseDisplay(display);
        display = nullptr;
        // The injector's and the window system's connections are closed at
        // exit, after the server is gone; Xlib's answer to that is exit()
        // inside exit. End at once instead, with the suite's result.
        XSetIOErrorHandler([](Display *) -> int {
            std::fflush(stdout);
            _exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
        });
        delete wm;
        delete server;
    }
    void SetUp() override
    {
        if (!display)
            GTEST_SKIP() << "no Xvfb with openbox";
        static int windows = 0;
        title = "Share Target " + std::to_string(++windows);
        ASSERT_TRUE(out.open());
        ASSERT_TRUE(program.start({std::string(KORVALIN_BINARY_DIR) + "/tests/appshare/korvalin_share_test_window",
                                   "--title", title, "--x", "120", "--y", "90"},
                                  {"DISPLAY=" + server->display()}, out.writeFd));
        out.closeWriteEnd();
        const std::string ready = out.expect("READY ", 15000);
        ASSERT_FALSE(ready.empty()) << "the test window did not come up";
        client = Window(std::stoul(ready.substr(6)));

        ws = threadWindowSystem();
        ASSERT_NE(ws, nullptr);
        ASSERT_TRUE(waitFor([&] { return !findShared().isNull(); }, 10000)) << "the window is not listed";
        target = findShared();
        resetParticipants("me");
        alice = addParticipant("alice");
        carol = addParticipant("carol");
        clearRemoteControlGrants();
        ASSERT_EQ(addSharedWindow(target), 0);
        ws->raise(target);
        ASSERT_TRUE(waitFor([&] { return ws->activeWindow() == target; }, 10000)) << "the window has no focus";
        setRemoteControlGrant(participantId(alice), true);
    }
    void TearDown() override
    {
        if (!target.isNull()) {
            releaseRemoteInput();
            removeSharedWindow(target, false);
        }
        clearRemoteControlGrants();
        program.stop();
    }
    static bool wmRunning()
    {
        Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
        if (check == None)
            return false;
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char *data = nullptr;
        const bool ok = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType,
                                           &type, &format, &n, &after, &data) == Success &&
                        n == 1;
        if (data)
            XFree(data);
        return ok;
    }
    template <typename F>
    static bool waitFor(F condition, int timeoutMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }
    WsWindow findShared()
    {
        for (const WsTopLevel &t : ws->topLevels())
            if (t.title == title && t.viewable)
                return t.window;
        return WsWindow();
    }
    // The picture point (offset from the outer rectangle) that shows the
    // window point (x, y).
    void picturePoint(int x, int y, int &px, int &py)
    {
        WsRect outer;
        ASSERT_TRUE(ws->windowRect(target, outer));
        int rootX = 0, rootY = 0;
        Window child;
        XTranslateCoordinates(display, client, DefaultRootWindow(display), 0, 0, &rootX, &rootY, &child);
        px = rootX - outer.left + x;
        py = rootY - outer.top + y;
    }
    void send(int sender, int kind, int value, int second)
    {
        const std::vector<uint8_t> m = rc(kind, value, second);
        handleRemoteControlMessage(sender, m.data(), int(m.size()));
    }
    unsigned pointerButtons()
    {
        Window root, child;
        int rx, ry, wx, wy;
        unsigned mask = 0;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    }
    int keysDown()
    {
        char keys[32];
        XQueryKeymap(display, keys);
        int n = 0;
        for (char k : keys)
            n += __builtin_popcount(unsigned(uint8_t(k)));
        return n;
    }

    static XvfbServer *server;
    static ChildPid *wm;
    static Display *display;
    ChildPid program;
    LineReader out;
    std::string title;
    Window client = 0;
    WindowSystem *ws = nullptr;
    WsWindow target;
    int alice = -1, carol = -1;
};

XvfbServer *RemoteControlX11::server = nullptr;
ChildPid *RemoteControlX11::wm = nullptr;
Display *RemoteControlX11::display = nullptr;

TEST_F(RemoteControlX11, GrantedEventsReachTheWindowAndNothingElseDoes)
{
    int px = 0, py = 0;
    picturePoint(100, 120, px, py);
    send(alice, RC_LEFT_DOWN, px, py);
    EXPECT_EQ(out.expect("BUTTON press"), "BUTTON press 1 100 120");
    send(alice, RC_LEFT_UP, px, py);
    EXPECT_EQ(out.expect("BUTTON release"), "BUTTON release 1 100 120");

    send(alice, RC_KEY_DOWN, Qt::Key_A, 'a');
    EXPECT_EQ(out.expect("KEY press"), "KEY press 0x61");
    send(alice, RC_KEY_UP, Qt::Key_A, 'a');
    EXPECT_EQ(out.expect("KEY release"), "KEY release 0x61");
    send(alice, RC_KEY_DOWN, Qt::Key_Left, 0);
    EXPECT_EQ(out.expect("KEY press"), "KEY press 0xff51");
    send(alice, RC_KEY_UP, Qt::Key_Left, 0);
    EXPECT_EQ(out.expect("KEY release"), "KEY release 0xff51");
    send(alice, RC_KEY_DOWN, Qt::Key_Eacute, 0xE9);
    EXPECT_EQ(out.expect("KEY press"), "KEY press 0xe9");
    send(alice, RC_KEY_UP, Qt::Key_Eacute, 0xE9);
    EXPECT_FALSE(out.expect("KEY release").empty());

    // One wheel step down, with the pointer over the window.
    send(alice, RC_MOVE, px, py);
    send(alice, RC_WHEEL, 0, uint16_t(-1));
    EXPECT_EQ(out.expect("BUTTON press"), "BUTTON press 5 100 120");

    // A member never granted, then alice after withdrawal: nothing.
    send(carol, RC_LEFT_DOWN, px, py);
    send(carol, RC_KEY_DOWN, Qt::Key_A, 'a');
    setRemoteControlGrant(participantId(alice), false);
    send(alice, RC_LEFT_DOWN, px, py);
    send(alice, RC_KEY_DOWN, Qt::Key_A, 'a');
    // The wheel's own release may still come; nothing pressed may.
    for (const std::string &l : out.rest(1500)) {
        EXPECT_NE(l.rfind("BUTTON press", 0), 0u) << l;
        EXPECT_NE(l.rfind("KEY press", 0), 0u) << l;
    }
    EXPECT_EQ(pointerButtons(), 0u);
}

TEST_F(RemoteControlX11, WithdrawnMidDragNothingStaysDown)
{
    int px = 0, py = 0;
    picturePoint(100, 120, px, py);
    send(alice, RC_LEFT_DOWN, px, py);
    ASSERT_EQ(out.expect("BUTTON press"), "BUTTON press 1 100 120");
    send(alice, RC_KEY_DOWN, Qt::Key_Shift, 0);
    ASSERT_FALSE(out.expect("KEY press").empty());
    send(alice, RC_MOVE, px + 40, py + 30);
    XSync(display, False);
    EXPECT_NE(pointerButtons(), 0u) << "the drag holds the button";

    setRemoteControlGrant(participantId(alice), false);
    EXPECT_TRUE(waitFor([&] { return pointerButtons() == 0 && keysDown() == 0; }, 5000))
        << "buttons " << pointerButtons() << ", keys " << keysDown();
    EXPECT_FALSE(out.expect("BUTTON release").empty());
}

} // namespace
