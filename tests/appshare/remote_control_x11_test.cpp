// Remote control against a real X server: an Xvfb of its own with openbox,
// a test window program of another process shared, and type-11 events of a
// granted member replayed through XTest. The window must see the click at
// the point the viewer's picture showed, the keys a, Left and é as their
// keysyms and a wheel step down as button 5; after withdrawal, and from a
// member never granted, nothing; withdrawn mid-drag, no button or key stays
// down. Every child is ended by its pid on every exit path, and every wait
// has a time-out.
#include "share_support.h"

#include "CaptureEngine.h"
#include "ParticipantTable.h"
#include "RemoteControl.h"

#include <Qt>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

// Last: Xlib's macros would rewrite names in the headers above.
#include "share_x11_support.h"

namespace {

// One server and window manager for the suite: the injector and this
// thread's window-system connection are opened once per process.
class RemoteControlX11 : public OpenboxSuite {
protected:
    void SetUp() override
    {
        if (!display)
            GTEST_SKIP() << "no Xvfb with openbox";
        static int windows = 0;
        title = "Share Target " + std::to_string(++windows);
        ASSERT_TRUE(out.start(server->display(), {"--title", title, "--x", "120", "--y", "90"}))
            << "the test window did not come up";
        client = Window(out.window);

        ws = threadWindowSystem();
        ASSERT_NE(ws, nullptr);
        ASSERT_TRUE(waitFor([&] { return !listed(ws, title).isNull(); }, 10000)) << "the window is not listed";
        target = listed(ws, title);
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
        out.stop();
    }
    // The picture point (offset from the outer rectangle) that shows the
    // window point (x, y).
    void picturePoint(int x, int y, int &px, int &py)
    {
        WsRect outer;
        ASSERT_TRUE(ws->windowRect(target, outer));
        int rootX = 0, rootY = 0;
        clientOrigin(client, rootX, rootY);
        px = rootX - outer.left + x;
        py = rootY - outer.top + y;
    }
    void send(int sender, int kind, int value, int second)
    {
        const std::vector<uint8_t> m = rcMessage(kind, value, second);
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

    TestWindow out;
    std::string title;
    Window client = 0;
    WindowSystem *ws = nullptr;
    WsWindow target;
    int alice = -1, carol = -1;
};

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

// The viewer's Shift arrives as a key of its own, then the text it made:
// each character is read by the window as it was typed, whichever level of
// which key types it here.
TEST_F(RemoteControlX11, TextArrivesAsTypedUnderTheViewersShift)
{
    struct Row {
        int qtKey;
        uint16_t text;
        const char *keysym;
    };
    const std::vector<Row> rows = {
        {Qt::Key_Less, '<', "0x3c"},       {Qt::Key_Greater, '>', "0x3e"},   {Qt::Key_C, 'C', "0x43"},
        {Qt::Key_Question, '?', "0x3f"},   {Qt::Key_BraceLeft, '{', "0x7b"}, {Qt::Key_Eacute, 0xC9, "0xc9"},
        {Qt::Key_BraceRight, '}', "0x7d"},
    };
    // The next key press other than a Shift (the held Shift is put back
    // after a character of the first level).
    auto nextTyped = [&] {
        for (;;) {
            const std::string l = out.expect("KEY press");
            if (l.empty() || l != "KEY press 0xffe1")
                return l;
        }
    };
    send(alice, RC_KEY_DOWN, Qt::Key_Shift, 0);
    ASSERT_EQ(out.expect("KEY press"), "KEY press 0xffe1");
    for (const Row &r : rows) {
        send(alice, RC_KEY_DOWN, r.qtKey, r.text);
        EXPECT_EQ(nextTyped(), std::string("KEY press ") + r.keysym) << r.keysym;
        send(alice, RC_KEY_UP, r.qtKey, r.text);
    }
    // A release whose text differs from its press (the viewer let go of
    // Shift first) leaves no key down to repeat.
    send(alice, RC_KEY_DOWN, Qt::Key_Greater, '>');
    EXPECT_EQ(nextTyped(), "KEY press 0x3e");
    send(alice, RC_KEY_UP, Qt::Key_Greater, '.');
    send(alice, RC_KEY_UP, Qt::Key_Shift, 0);
    // Without Shift: the first level stays the first level.
    for (const Row &r : std::vector<Row>{{Qt::Key_A, 'a', "0x61"}, {Qt::Key_Less, '<', "0x3c"}}) {
        send(alice, RC_KEY_DOWN, r.qtKey, r.text);
        EXPECT_EQ(nextTyped(), std::string("KEY press ") + r.keysym) << r.keysym;
        send(alice, RC_KEY_UP, r.qtKey, r.text);
    }
    EXPECT_TRUE(waitFor([&] { return keysDown() == 0; }, 5000)) << "keys " << keysDown();
}

// A program that reads its keyboard late (here: stopped while the keys
// come) still reads each character as typed when characters that no key
// types come quickly one after the other: the same one twice, two in turn,
// and more of them than a few spare keys would hold, each through the
// spare key bound to it, which no later character takes over.
TEST_F(RemoteControlX11, SpareKeyCharactersReachALateReaderAsTyped)
{
    // Latin-1 letters: the text is the keysym.
    const std::vector<uint16_t> typed = {0xE9, 0xE9, 0xE8, 0xE9, 0xE8, 0xEA, 0xEB, 0xE0, 0xE2,
                                         0xE4, 0xF6, 0xFC, 0xE7, 0xF1, 0xF5, 0xE9, 0xE8};
    // The window goes on whatever the test's end.
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{out.pid()};
    ASSERT_EQ(kill(out.pid(), SIGSTOP), 0);
    for (uint16_t c : typed) {
        send(alice, RC_KEY_DOWN, Qt::Key_unknown, c);
        send(alice, RC_KEY_UP, Qt::Key_unknown, c);
    }
    XSync(display, False);
    kill(out.pid(), SIGCONT);
    for (uint16_t c : typed) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "KEY press 0x%x", unsigned(c));
        EXPECT_EQ(out.expect("KEY press"), expected);
    }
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
