// Remote control: the viewer's sending side, the coalescing of pointer
// events on the sound engine's frame clock, the grant check on the sharer,
// and the replay of granted events into the shared window through the
// input injector. Replay runs on the network thread; the injector and the
// replay state are under one mutex because a withdrawal, the end of a share
// and hang-up release held input from other threads.
#include "RemoteControl.h"

#include "AppShareReceiver.h"
#include "CaptureEngine.h"
#include "EngineServices.h"
#include "FrameSemaphores.h"
#include "MessageFormat.h"
#include "ParticipantTable.h"
#include "RecordingLog.h"
#include "ShareStream.h"
#include "ShareTile.h"
#include "inputinjector.h"
#include "mediaclock.h"

#include <Qt>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

namespace {

constexpr uint8_t kMsgRemoteControl = 11;
constexpr int kControlChannel = 4;
// More clicks than this from one wheel event are not replayed.
constexpr int kMaxWheelClicks = 100;
// The recording log gets the sharer's cursor at most this often.
constexpr uint32_t kMouseLogIntervalMs = 120;
std::atomic<uint32_t> lastMouseLogTime{0};

// A viewer's record of where the sharer's cursor was: the entry and the
// position packed as ((index << 12) | x) << 12 | y.
void logRemoteCursor(int index, int x, int y)
{
    const uint32_t now = timeGetTime();
    if (now - lastMouseLogTime.load() <= kMouseLogIntervalMs)
        return;
    const uint32_t packed = ((uint32_t(index) << 12 | uint32_t(x)) << 12) | uint32_t(y);
    logMouseEvent(int(packed));
    lastMouseLogTime.store(timeGetTime());
}

void sendEventNow(int32_t value, uint32_t lParam)
{
    uint8_t m[12] = {};
    m[0] = kMsgRemoteControl;
    writeLe32(m + 4, uint32_t(value));
    writeLe32(m + 8, lParam);
    if (EngineServices *engine = appShareEngine())
        engine->sendToAll(m, sizeof m, kControlChannel, false, false);
}

// The pointer event waiting for the next audio frame, and the last sent.
std::mutex pendingMutex;
bool pendingSet = false;
int32_t pendingValue = 0;
uint32_t pendingLParam = 0;
bool sentAny = false;
int32_t sentValue = 0;
uint32_t sentLParam = 0;

bool soundEngineRuns()
{
    FrameSemaphore clock = audioFrameSemaphore();
    return clock && !clock->isClosed();
}

// ---- the sharer's state ----

std::mutex grantMutex;
std::set<uint32_t> grants; // participant ids

std::mutex replayMutex;
std::unique_ptr<InputInjector> injector;
bool injectorTried = false;
bool buttonHeld = false;
int lastVk = 0;
bool altDown = false;
std::atomic<int> refusedEvents{0};

InputInjector *injectorUnlocked()
{
    if (!injectorTried) {
        injectorTried = true;
        injector = createInputInjector();
        if (!injector)
            std::fprintf(stdout, "injectRemoteControlEvent: no input injection on this desktop\n");
    }
    return injector.get();
}

// Whether the member may steer: granted and still a member. Over the relay
// the sender is not named; then only a single standing grant can be meant.
bool senderGranted(int sender)
{
    std::lock_guard<std::mutex> lock(grantMutex);
    if (sender >= 1)
        return participantId(sender) != 0 && grants.count(participantId(sender)) != 0;
    int standing = 0;
    for (uint32_t id : grants)
        if (findParticipantById(id) >= 1)
            ++standing;
    return standing == 1;
}

const int *keyTable()
{
    static int table[256];
    static std::once_flag filled;
    std::call_once(filled, [] {
        for (int &k : table)
            k = Qt::Key_unknown;
        auto put = [](int vk, int key) { table[vk] = key; };
        put(3, Qt::Key_Cancel);
        put(8, Qt::Key_Backspace);
        put(9, Qt::Key_Tab);
        put(12, Qt::Key_Clear);
        put(13, Qt::Key_Return);
        put(16, Qt::Key_Shift);
        put(17, Qt::Key_Control);
        put(18, Qt::Key_Alt);
        put(19, Qt::Key_Pause);
        put(20, Qt::Key_CapsLock);
        put(27, Qt::Key_Escape);
        put(31, Qt::Key_Mode_switch);
        put(32, Qt::Key_Space);
        const int nav[] = {Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_End,   Qt::Key_Home,
                           Qt::Key_Left,   Qt::Key_Up,       Qt::Key_Right, Qt::Key_Down};
        for (int i = 0; i < 8; ++i)
            put(33 + i, nav[i]);
        const int edit[] = {Qt::Key_Select, Qt::Key_Printer, Qt::Key_Execute, Qt::Key_Print,
                            Qt::Key_Insert, Qt::Key_Delete,  Qt::Key_Help};
        for (int i = 0; i < 7; ++i)
            put(41 + i, edit[i]);
        for (int i = 0; i < 10; ++i) {
            put(48 + i, Qt::Key_0 + i);
            put(96 + i, Qt::Key_0 + i);
        }
        put(64, Qt::Key_At);
        for (int i = 0; i < 26; ++i)
            put(65 + i, Qt::Key_A + i);
        put(91, Qt::Key_Meta);
        put(92, Qt::Key_Meta);
        put(93, Qt::Key_Menu);
        put(95, Qt::Key_Sleep);
        const int pad[] = {Qt::Key_Asterisk, Qt::Key_Plus, Qt::Key_Comma, Qt::Key_Minus, Qt::Key_Period, Qt::Key_Slash};
        for (int i = 0; i < 6; ++i)
            put(106 + i, pad[i]);
        for (int i = 0; i < 24; ++i)
            put(112 + i, Qt::Key_F1 + i);
        put(144, Qt::Key_NumLock);
        put(145, Qt::Key_ScrollLock);
        put(146, 0);
        put(147, Qt::Key_Massyo);
        put(148, Qt::Key_Touroku);
        put(149, 0);
        put(150, 0);
        put(160, Qt::Key_Shift);
        put(161, Qt::Key_Shift);
        put(162, Qt::Key_Control);
        put(163, Qt::Key_Control);
        put(164, Qt::Key_Alt);
        put(165, Qt::Key_Alt);
        const int browser[] = {Qt::Key_Back,   Qt::Key_Forward,   Qt::Key_Refresh, Qt::Key_Stop,
                               Qt::Key_Search, Qt::Key_Favorites, Qt::Key_HomePage};
        for (int i = 0; i < 7; ++i)
            put(166 + i, browser[i]);
        put(173, Qt::Key_VolumeMute);
        put(174, Qt::Key_VolumeDown);
        put(175, Qt::Key_VolumeUp);
        put(176, Qt::Key_MediaNext);
        put(177, Qt::Key_MediaPrevious);
        put(178, Qt::Key_MediaStop);
        put(179, Qt::Key_MediaPlay);
        put(180, Qt::Key_LaunchMail);
        put(181, Qt::Key_LaunchMedia);
        put(182, Qt::Key_Launch0);
        put(183, Qt::Key_Launch1);
        for (int vk = 186; vk <= 192; ++vk)
            put(vk, 0);
        for (int vk = 219; vk <= 223; ++vk)
            put(vk, 0);
        put(250, Qt::Key_Play);
        put(251, Qt::Key_Zoom);
        put(254, Qt::Key_Clear);
        put(255, 0);
    });
    return table;
}

void releaseUnlocked()
{
    if (injector)
        injector->releaseAll();
    buttonHeld = false;
    altDown = false;
}

// Whether an event may reach the shared window: it must be viewable and
// not enclosed by another shared window, and a pointer event's point (rc.left
// + x, rc.top + y) not covered by another program's window. A key's value
// and second are its code and text, no point: keys follow the focus.
bool permitted(WindowSystem *ws, const WsWindow &window, int64_t pid, const WsRect &rc, bool atPoint, int64_t px,
               int64_t py)
{
    if (!ws->isViewable(window))
        return false;
    for (const WsTopLevel &t : ws->windowsAbove(window)) {
        if ((t.pid != 0 && t.pid == pid) || !t.viewable || t.rect.isEmpty())
            continue;
        const WsRect &r = t.rect;
        if (findSharedWindow(t.window) >= 0 && r.left < rc.left && r.top < rc.top && r.right > rc.right &&
            r.bottom > rc.bottom)
            return false;
        if (atPoint && r.left < px && px < r.right && r.top < py && py < r.bottom && !window.isWholeScreen())
            return false;
    }
    return true;
}

void replayMouse(InputInjector *in, WindowSystem *ws, int kind, int index, const WsWindow &window, const WsRect &rc,
                 int64_t px, int64_t py)
{
    const bool down = kind == RC_LEFT_DOWN || kind == RC_RIGHT_DOWN || kind == RC_MIDDLE_DOWN;
    const bool up = kind == RC_LEFT_UP || kind == RC_RIGHT_UP || kind == RC_MIDDLE_UP;
    const bool inside = px >= rc.left && px <= rc.right && py >= rc.top && py <= rc.bottom;
    if (!inside && (down || !buttonHeld))
        return;
    // A drag may leave the window, not the screen.
    WsRect screen{0, 0, 0, 0};
    ws->windowRect(ws->screenWindow(WS_DESKTOP, 0), screen);
    px = std::max<int64_t>(screen.left, std::min<int64_t>(px, screen.right - 1));
    py = std::max<int64_t>(screen.top, std::min<int64_t>(py, screen.bottom - 1));
    in->moveTo(int(px), int(py));
    if (kind != RC_MOVE) {
        const int button = (kind == RC_LEFT_DOWN || kind == RC_LEFT_UP)     ? 1
                           : (kind == RC_RIGHT_DOWN || kind == RC_RIGHT_UP) ? 3
                                                                            : 2;
        in->button(button, down);
    }
    if (kind != RC_MOVE || buttonHeld)
        markWindowDirty(index, window, false);
    if (down)
        buttonHeld = true;
    else if (up)
        buttonHeld = false;
}

void replayWheel(InputInjector *in, int value, int second)
{
    const int16_t horizontal = int16_t(value & 0xFFFF);
    const int16_t vertical = int16_t(second & 0xFFFF);
    const int steps = horizontal != 0 ? horizontal : vertical;
    // Wheel away from the user (positive) is button 4, towards is 5; left 6, right 7.
    int button;
    if (horizontal != 0)
        button = horizontal > 0 ? 7 : 6;
    else
        button = vertical > 0 ? 4 : 5;
    const int clicks = std::min(steps < 0 ? -steps : steps, kMaxWheelClicks);
    for (int i = 0; i < clicks; ++i) {
        in->button(button, true);
        in->button(button, false);
    }
}

void replayKey(InputInjector *in, int kind, int qtKey, uint16_t c)
{
    const bool down = kind == RC_KEY_DOWN;
    const bool text = c != 0 && c != 9 && c != 13 && c != 25 && c != 27 && c != 127;
    if (text) {
        // Typed text is never logged. Characters outside the Basic
        // Multilingual Plane arrive as lone surrogates and are dropped.
        if (c >= 0xD800 && c <= 0xDFFF)
            return;
        // A text without a character of its own (Control with a letter
        // gives a control code) goes by its key, under the held modifiers.
        if (down) {
            if (in->character(c, true))
                return;
        } else {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            if (altDown && !alnum) {
                in->key(18, false);
                in->character(c, true);
                altDown = false;
            }
            if (in->character(c, false))
                return;
        }
    }
    const int vk = virtualKeyForQtKey(qtKey == Qt::Key_Backtab ? Qt::Key_Tab : qtKey);
    if (vk <= 0) {
        lastVk = 0;
        return;
    }
    if (down) {
        in->key(vk, true);
        if (vk == 18 && lastVk != 17)
            altDown = true;
    } else {
        in->key(vk, false);
        if (vk == 18)
            altDown = false;
    }
    lastVk = vk;
}

} // namespace

int virtualKeyForQtKey(int qtKey)
{
    const int *table = keyTable();
    for (int vk = 0; vk < 256; ++vk)
        if (table[vk] == qtKey)
            return vk;
    return 0;
}

void sendRemoteControlEvent(int kind, int value, int second)
{
    const uint32_t lParam = uint32_t(uint16_t(second)) << 16 | uint32_t(kind & 0xFF);
    if (kind == RC_MOVE || kind == RC_CURSOR_POS || kind == RC_UNUSED_12) {
        if (!soundEngineRuns())
            return;
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingSet = true;
        pendingValue = value;
        pendingLParam = lParam;
        return;
    }
    sendEventNow(value, lParam);
}

void sendAppShareEventForFrame()
{
    int32_t value;
    uint32_t lParam;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (!pendingSet)
            return;
        pendingSet = false;
        if (sentAny && pendingValue == sentValue && pendingLParam == sentLParam)
            return;
        value = sentValue = pendingValue;
        lParam = sentLParam = pendingLParam;
        sentAny = true;
    }
    sendEventNow(value, lParam);
}

void handleRemoteControlMessage(int sender, const uint8_t *message, int length)
{
    if (!message || length < 12)
        return;
    const int kind = message[8];
    const int value = int(readLe32(message + 4));
    const int second = int(uint16_t(message[10] | message[11] << 8));
    if (!capturedWindow(0).isNull() && !senderGranted(sender)) {
        if (refusedEvents.fetch_add(1) == 0)
            std::fprintf(stdout, "onRemoteControlMessage: event from a member without control dropped\n");
        return;
    }
    injectRemoteControlEvent(kind, 0, value, second);
}

void injectRemoteControlEvent(int kind, int index, int value, int second)
{
    const WsWindow window = capturedWindow(index);
    if (window.isNull()) {
        // Viewer: the sharer's cursor position, placed over the picture.
        if (kind == RC_CURSOR_POS) {
            logRemoteCursor(index, value, second);
            int ox = 0, oy = 0;
            lastShareOrigin(ox, oy);
            shareTileSetCursorPos(double(value - ox), double(second - oy));
        }
        return;
    }
    WindowSystem *ws = threadWindowSystem();
    if (!ws)
        return;
    const int64_t pid = capturedWindowPid(index);
    if (kind == RC_RESTORE) {
        if (ws->isMinimised(window))
            ws->restore(window);
        return;
    }
    if (kind == RC_TO_FRONT) {
        const WsWindow active = ws->activeWindow();
        if (foregroundAllowed() && (active.isNull() || ws->ownerPid(active) != pid))
            ws->raise(window);
        return;
    }
    const bool mouse = kind >= RC_MOVE && kind <= RC_MIDDLE_UP;
    const bool keys = kind == RC_KEY_UP || kind == RC_KEY_DOWN;
    if (!mouse && !keys && kind != RC_WHEEL)
        return;
    WsRect rc;
    if (!ws->windowRect(window, rc))
        return;
    const int64_t px = int64_t(rc.left) + int64_t(value);
    const int64_t py = int64_t(rc.top) + int64_t(second);
    if (!permitted(ws, window, pid, rc, !keys, px, py))
        return;
    if (keys && !window.isWholeScreen()) {
        // Keys go where the focus is: only into the shared program.
        const WsWindow active = ws->activeWindow();
        if (active.isNull() || ws->ownerPid(active) != pid)
            return;
    }
    std::lock_guard<std::mutex> lock(replayMutex);
    InputInjector *in = injectorUnlocked();
    if (!in)
        return;
    if (mouse) {
        replayMouse(in, ws, kind, index, window, rc, px, py);
        return;
    }
    if (kind == RC_WHEEL)
        replayWheel(in, value, second);
    else
        replayKey(in, kind, value, uint16_t(second));
    markWindowDirty(index, window, false);
}

void setRemoteControlGrant(uint32_t participantId, bool granted)
{
    if (!participantId)
        return;
    {
        std::lock_guard<std::mutex> lock(grantMutex);
        if (granted)
            grants.insert(participantId);
        else
            grants.erase(participantId);
    }
    if (!granted)
        releaseRemoteInput();
}

void clearRemoteControlGrants()
{
    std::lock_guard<std::mutex> lock(grantMutex);
    grants.clear();
}

void pruneRemoteControlGrants()
{
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(grantMutex);
        for (auto it = grants.begin(); it != grants.end();) {
            if (findParticipantById(*it) < 1) {
                it = grants.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
    }
    if (dropped)
        releaseRemoteInput();
}

void releaseRemoteInput()
{
    std::lock_guard<std::mutex> lock(replayMutex);
    releaseUnlocked();
}
