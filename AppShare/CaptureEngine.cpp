// The capture engine. Two threads share the capture table: the event
// thread listens to the desktop (its own display connection) and writes
// rectangles and flags; the capture thread takes them, grabs only the dirty
// part of the first entry's window from the screen, converts it into that
// entry's picture and sends the picture. The table is under one mutex; the
// picture state of an entry belongs to the capture thread alone. Both
// threads stop by a flag and a wake-up and are joined between iterations,
// never while they hold the lock or send.
#include "trov.h"

#include "CaptureEngine.h"

#include "AppShareReceiver.h"
#include "AppSharing.h"
#include "EngineServices.h"
#include "RemoteControl.h"
#include "Rgb2bmp.h"
#include "ShareStream.h"
#include "inputinjector.h"
#include "screengrab.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Inverted on purpose: left and top lie far beyond right and bottom, so an intersection with it
// stays empty. Any real rectangle also differs from it in corner and size, so the first marking of
// a new entry counts as both a move and a resize.
const WsRect kEmptyRect{0x8000, 0x8000, -0x8000, -0x8000};

// One slot of the table; a null window means the slot is free. The fields from window to unmapAt
// are read and written under tableMutex by both threads and by callers from outside.
struct CaptureEntry {
    WsWindow window;
    int64_t pid = 0;
    // Part of the window still to be grabbed, in desktop coordinates like windowRect and kept
    // inside it. producePicture empties it when it takes the work.
    WsRect dirtyRect = kEmptyRect;
    WsRect windowRect = kEmptyRect;
    // Flags from the desktop side that the capture thread consumes. minimized has three values: 0
    // for not minimised, 1 for noticed, 2 once the capture thread has picked it up; a value other
    // than 0 makes isRectVisible answer false.
    int moved = 0, resized = 0, minimized = 0, restored = 0, focusChanged = 0, removed = 0;
    bool unmapPending = false;
    // Time of the last unmap, meaningful only while unmapPending is true; settleUnmapped measures
    // its 500 ms from here.
    std::chrono::steady_clock::time_point unmapAt;
    // Picture state: the capture thread's.
    std::vector<uint8_t> picture;
    // Size and desktop corner of the picture as last built. They can lag behind windowRect until
    // producePicture has handled a move or resize.
    int width = 0, height = 0, originX = 0, originY = 0;
    // Made for one picture size, so a resize destroys it and the next send creates another.
    TrovHandle encoder = nullptr;
};

// An auto-reset event: set wakes one wait, which clears it.
class DirtyEvent {
public:
    // The flag stays up until a wait takes it, so a set that comes while the capture thread is
    // busy is not lost; several sets before one wait merge into a single wake-up. It may be called
    // with tableMutex held, because nothing in here takes that lock.
    void set()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        m_cv.notify_all();
    }
    // True when it was set (and clears it), false on time-out.
    bool wait(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate filters spurious wake-ups and returns at once when the flag was set before
        // the wait began.
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_set; });
        const bool was = m_set;
        m_set = false;
        return was;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

// Not recursive: markWindowDirty, isRectVisible, removeSharedWindow and the capturedWindow
// functions take it themselves and must be called without it. Where threadsMutex is needed too,
// that one is taken first.
std::mutex tableMutex;
CaptureEntry table[kCaptureEntries];
DirtyEvent dirtyEvent;
// Passes left in which the last picture is sent again for a new viewer; 0 means normal work.
// captureIteration lowers it by one per pass, whether or not that pass sent anything.
std::atomic<int> refreshCountdown{0};
// What foregroundAllowed reports: set to 1 by the start of the event thread and by focus reports,
// to 0 when a share ends.
std::atomic<int> foregroundOk{1};

std::mutex threadsMutex; // start and stop of both threads
std::thread eventThread;
std::atomic<bool> eventStop{false};
// Points at an object owned by the event thread's own stack frame, and is null before that thread
// has set it up and after its loop ends. Others use it only to wake the thread.
std::atomic<WindowEvents *> eventSource{nullptr};
std::thread captureThread;
std::atomic<bool> captureStop{false};
// Touched only with threadsMutex held, by the start and stop of screen capture.
std::unique_ptr<ScreenSaverControl> screenSaver;

// A process that ends without hang-up or engine shutdown still joins both
// threads before their objects go (a joinable std::thread ends the process).
// Made when a thread first starts, so it goes before everything the threads
// may use that existed by then (the window system, the grabber's state).
struct ThreadsAtExit {
    ~ThreadsAtExit()
    {
        // Both stop flags go up before the wake-ups, so that a thread that wakes finds its flag
        // already set and leaves its loop instead of waiting again.
        captureStop.store(true);
        eventStop.store(true);
        dirtyEvent.set();
        if (WindowEvents *e = eventSource.load())
            e->wake();
        if (captureThread.joinable())
            captureThread.join();
        if (eventThread.joinable())
            eventThread.join();
    }
};

// Rectangles that don't meet give an inverted result, not a zero one: (0,0)-(10,10) with
// (20,0)-(30,10) yields left 20 and right 10. Callers therefore test isEmpty before using the
// result.
WsRect intersect(const WsRect &a, const WsRect &b)
{
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// The bounding box of both, which may cover pixels that lie in neither: two small changes in
// opposite corners of a window make the whole window dirty.
WsRect unite(const WsRect &a, const WsRect &b)
{
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// The capture extent of a shared window: the virtual desktop, or for one X
// screen of several that screen (a desktop of its own).
WsRect captureExtent(WindowSystem *ws, const WsWindow &shared)
{
    // Stays all zero without a window system; intersections with it are then empty and nothing
    // gets marked.
    WsRect r{0, 0, 0, 0};
    if (ws)
        ws->windowRect(shared.kind == WS_SCREEN ? shared : ws->screenWindow(WS_DESKTOP, 0), r);
    return r;
}

// The X screen a shared window's pixels are read from (-1: the default).
int grabScreenOf(const WsWindow &shared) { return shared.kind == WS_SCREEN ? shared.screen : -1; }

void notifyWake()
{
    dirtyEvent.set();
    if (WindowEvents *e = eventSource.load())
        e->wake();
}

void joinThreadsAtExit()
{
    // A function-local static is built on the first call only and destroyed at process exit, so
    // both start functions can call this each time they launch a thread.
    static ThreadsAtExit joiner;
    (void)joiner;
}

// Needs tableMutex. The picture and encoder are left alone because the capture thread may be using
// them. The removed flag is not touched either, so a caller that wants the end of the share
// reported sets it after this call.
void clearEntryUnlocked(CaptureEntry &e)
{
    e.dirtyRect = kEmptyRect;
    e.windowRect = kEmptyRect;
    // The next window in this slot must start with a full picture of its own size and origin.
    e.moved = e.resized = 1;
    e.minimized = 0;
    e.window = WsWindow();
    e.pid = 0;
    e.unmapPending = false;
}

// ---- the event thread ----

// Acts on one report of the desktop for every entry it concerns.
void handleEvent(WindowSystem *ws, const WsEvent &ev)
{
    // Works from a copy of the table so that the window system is asked without holding the lock.
    // By the time a case runs the slot may hold another window, hence the comparisons with the
    // copied window further down.
    std::vector<std::pair<int, WsWindow>> owned;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        for (int i = 0; i < kCaptureEntries; ++i)
            if (!table[i].window.isNull())
                owned.push_back({i, table[i].window});
    }
    for (const auto &[index, window] : owned) {
        const bool own = !window.isWholeScreen() && ev.window.xid == window.xid;
        switch (ev.type) {
        case WsEvent::DAMAGE: {
            std::lock_guard<std::mutex> lock(tableMutex);
            CaptureEntry &e = table[index];
            if (e.window != window)
                break;
            // Damage outside the shared window is cut away; a report that misses it entirely
            // neither changes the entry nor wakes the capture thread.
            const WsRect part = intersect(ev.rect, e.windowRect);
            if (!part.isEmpty()) {
                e.dirtyRect = e.dirtyRect.isEmpty() ? part : unite(e.dirtyRect, part);
                dirtyEvent.set();
            }
            break;
        }
        case WsEvent::CONFIGURE: {
            // A frame moving reports the frame, not the client: every
            // configure re-reads the shared windows' rectangles.
            WsRect now;
            if (!ws->windowRect(window, now))
                break;
            bool changed;
            {
                std::lock_guard<std::mutex> lock(tableMutex);
                changed = intersect(now, captureExtent(ws, window)) != table[index].windowRect;
            }
            // Marks the whole window, which also works out whether it moved or changed size. For
            // the window's own configure this happens even when the rectangle is the same.
            if (changed || own)
                markWindowDirty(index, window, false);
            if (own) {
                const bool minimised = ws->isMinimised(window);
                std::lock_guard<std::mutex> lock(tableMutex);
                CaptureEntry &e = table[index];
                // Only 0 becomes 1, so a state the capture thread has already raised to 2 is not
                // reported as new.
                if (minimised && e.minimized == 0) {
                    e.minimized = 1;
                    dirtyEvent.set();
                } else if (!minimised && e.minimized != 0 && ws->isViewable(window)) {
                    e.restored = 1;
                    dirtyEvent.set();
                }
            }
            break;
        }
        case WsEvent::MAP:
            if (own) {
                std::lock_guard<std::mutex> lock(tableMutex);
                CaptureEntry &e = table[index];
                // The window came back within its grace period, so settleUnmapped must not judge
                // it by the earlier unmap.
                e.unmapPending = false;
                if (e.minimized != 0) {
                    e.restored = 1;
                    dirtyEvent.set();
                }
            } else if (!ev.window.isNull() && ws->ownerPid(ev.window) == capturedWindowPid(index)) {
                // A pop-up or menu of the shared program.
                markWindowDirty(index, ev.window, true);
            }
            break;
        case WsEvent::CREATE:
            if (!own && !ev.window.isNull() && ws->ownerPid(ev.window) == capturedWindowPid(index))
                markWindowDirty(index, ev.window, true);
            break;
        case WsEvent::UNMAP:
            if (own) {
                // Minimising sets WM_STATE around the unmap; it is read a
                // moment later (below) before the window counts as hidden.
                std::lock_guard<std::mutex> lock(tableMutex);
                table[index].unmapPending = true;
                table[index].unmapAt = std::chrono::steady_clock::now();
            }
            break;
        case WsEvent::DESTROY:
            if (own) {
                std::lock_guard<std::mutex> lock(tableMutex);
                CaptureEntry &e = table[index];
                if (e.window == window) {
                    // Clearing comes first and the flag second: the capture thread then finds a
                    // free slot with removed set and tells the viewers that the share stopped.
                    clearEntryUnlocked(e);
                    e.removed = 1;
                    dirtyEvent.set();
                }
            }
            break;
        case WsEvent::FOCUS: {
            std::lock_guard<std::mutex> lock(tableMutex);
            table[index].focusChanged = 1;
            foregroundOk.store(1);
            dirtyEvent.set();
            break;
        }
        default: break;
        }
    }
}

// Unmapped shared windows: minimised ones are reported as such, hidden ones
// leave the table once the window manager had its moment.
void settleUnmapped(WindowSystem *ws)
{
    std::vector<std::pair<int, WsWindow>> pending;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        for (int i = 0; i < kCaptureEntries; ++i)
            if (table[i].unmapPending)
                pending.push_back({i, table[i].window});
    }
    for (const auto &[index, window] : pending) {
        // Asked outside the lock, as these are calls to the window system; the entry is compared
        // again afterwards because it may have been given to another window meanwhile.
        const bool minimised = ws->isMinimised(window);
        const bool viewable = ws->isViewable(window);
        bool hidden = false;
        {
            std::lock_guard<std::mutex> lock(tableMutex);
            CaptureEntry &e = table[index];
            if (e.window != window)
                continue;
            if (minimised) {
                e.unmapPending = false;
                if (e.minimized == 0)
                    e.minimized = 1;
                dirtyEvent.set();
            } else if (viewable) {
                // Window systems may unmap and map a window in quick succession; one that is
                // viewable again simply stays shared.
                e.unmapPending = false;
            } else if (std::chrono::steady_clock::now() - e.unmapAt > std::chrono::milliseconds(500)) {
                // The event loop comes by about every 200 ms when the desktop is quiet, so a
                // window unmapped at 0 ms is left pending at 200 and 400 and taken out at around
                // 600.
                e.unmapPending = false;
                hidden = true;
            }
        }
        // Done after the lock is released, since removeSharedWindow takes the same mutex. Passing
        // true has the viewers told.
        if (hidden)
            removeSharedWindow(window, true);
    }
}

void eventThreadProc()
{
    // Both objects belong to this thread: the events are destroyed when the function returns, and
    // the window system is this thread's own instance.
    std::unique_ptr<WindowEvents> events = createWindowEvents();
    WindowSystem *ws = threadWindowSystem();
    if (!events || !ws) {
        std::fprintf(stdout, "startHookWindow: no window system; shares follow time-outs only\n");
        return;
    }
    eventSource.store(events.get());
    std::vector<WsWindow> watched;
    while (!eventStop.load()) {
        // Follow the table's windows with this connection.
        std::vector<WsWindow> now;
        {
            // Comparing the table with the watched list on each round means that adding or
            // removing a share needs no call into this thread; notifyWake merely cuts the wait
            // short.
            std::lock_guard<std::mutex> lock(tableMutex);
            for (const CaptureEntry &e : table)
                if (!e.window.isNull())
                    now.push_back(e.window);
        }
        for (const WsWindow &w : now)
            if (std::find(watched.begin(), watched.end(), w) == watched.end())
                events->watch(w);
        for (const WsWindow &w : watched)
            if (std::find(now.begin(), now.end(), w) == now.end())
                events->unwatch(w);
        watched = now;
        WsEvent ev;
        // The 200 ms limit lets the loop look at the stop flag, the table and pending unmaps even
        // when the desktop reports nothing. A WAKE carries no window report and only ends the
        // wait.
        if (events->next(ev, 200) && ev.type != WsEvent::WAKE)
            handleEvent(ws, ev);
        settleUnmapped(ws);
    }
    eventSource.store(nullptr);
}

// ---- the capture thread ----

struct CaptureState {
    std::unique_ptr<ScreenGrabber> grabber;
    int grabberScreen = -1;
    std::vector<uint32_t> scratch; // not used for pixels kept; see GrabbedImage
    GrabbedImage grabbed;
    // Refreshed after each normal grab pass, and used for a re-send only when its size still
    // equals that of the entry's picture.
    std::vector<uint8_t> lastPicture; // the copy modes 1 and 3 send again
    uint64_t lastCursorSerial = 0;
    bool cursorShapeSent = false;
    int lastCursorX = -1, lastCursorY = -1;
    // Process last reported as being in the foreground; -1 after a share ends, so that the next
    // share reports its own again.
    int64_t lastForegroundPid = -1;
};

// State changes travel as tiny 4 by 4 frames whose mode is 0 and whose origin fields carry
// kShareControlValue and the kind. The picture only supplies the bytes behind the frame, so an
// entry without at least 16 of them sends nothing.
void sendStateControl(const CaptureEntry &e, int kind, int slot)
{
    if (e.picture.size() < 16)
        return;
    sendAppShareFrame(nullptr, 4, 4, e.picture.data(), 0, kShareControlValue, kind, slot);
}

int clampOrigin(int v, int most) { return v < 0 ? 0 : v > most ? most : v; }

std::atomic<ShareWarningHandler> shareWarningHandler{nullptr};

void showTooLarge()
{
    const char *text = "the window is too large to be shared\ndecrease the windows size";
    std::fprintf(stdout, "prepareCapture: %s\n", text);
    // The handler runs on the capture thread, so one that shows a dialog has to pass the message
    // on to the GUI thread.
    if (ShareWarningHandler handler = shareWarningHandler.load())
        handler(QCoreApplication::translate("AppShare", text), QStringLiteral("Korvalin 3"));
}

void trackCaptureCursor(CaptureState &s, WindowSystem *ws)
{
    WsWindow window;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        window = table[0].window;
    }
    if (window.isNull() || !s.grabber)
        return;
    CursorShape shape;
    WsRect rect;
    if (!ws->windowRect(window, rect))
        return;
    // The grabber gives shape and position together. Without it the position comes from the window
    // system, and a null shape is sent in place of the missing one.
    const bool haveShape = s.grabber->cursor(shape);
    int x = shape.x, y = shape.y;
    if (!haveShape && !ws->cursorPosition(x, y))
        return;
    // The pointer is reported only over a shared window that nothing foreign covers, so its
    // movements over other programs are not sent.
    if (x < rect.left || x > rect.right || y < rect.top || y > rect.bottom || !isRectVisible(0, rect))
        return;
    // Sent once at first and then when the serial changes. producePicture clears cursorShapeSent
    // during a refresh so that a viewer who just joined gets the shape too.
    if (!s.cursorShapeSent || (haveShape && shape.serial != s.lastCursorSerial)) {
        s.lastCursorSerial = shape.serial;
        s.cursorShapeSent = true;
        sendCursorShape(haveShape ? &shape : nullptr, 0);
    }
    if (x != s.lastCursorX || y != s.lastCursorY) {
        s.lastCursorX = x;
        s.lastCursorY = y;
        sendRemoteControlEvent(RC_CURSOR_POS, clampOrigin(x, 4094), clampOrigin(y, 4095));
    }
}

// Takes the pending work of slot 0, brings the picture up to date and sends it whole. The lock is
// held only to take the work and for the last check; grabbing, converting and sending run without
// it.
void producePicture(CaptureState &s, WindowSystem *ws)
{
    WsRect dirty, windowRect;
    int moved, resized;
    WsWindow window;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        CaptureEntry &e = table[0];
        dirty = e.dirtyRect;
        moved = e.moved;
        resized = e.resized;
        windowRect = e.windowRect;
        window = e.window;
        // Copied and emptied under one lock: damage that arrives during the grab goes into a fresh
        // rectangle for the next pass and is not wiped by this one.
        e.dirtyRect = kEmptyRect;
        e.moved = e.resized = 0;
    }
    const int countdown = refreshCountdown.load();
    if (dirty.isEmpty() && countdown == 0)
        return;
    // Without a refresh, a covered dirty part is dropped here. Nothing needs to remember it,
    // because a time-out in captureIteration marks the whole window again.
    const bool visible = !dirty.isEmpty() && isRectVisible(0, dirty);
    if (!visible && !moved && !resized && countdown == 0)
        return;
    int mode;
    WsRect rect;
    const WsRect extent = captureExtent(ws, window);
    if (countdown > 0) {
        // From a start of 13, the values 13, 12 and 11 ask for key pictures and 10 down to 1 for
        // plain re-sends. The rectangle is the full window, as a new viewer has nothing to build
        // on.
        mode = countdown > 10 ? SHARE_MODE_KEY : SHARE_MODE_RESEND;
        rect = intersect(windowRect, extent);
        s.cursorShapeSent = false;
    } else {
        mode = SHARE_MODE_NORMAL;
        rect = dirty;
        if (rect.right < rect.left || rect.bottom < rect.top)
            return;
    }
    CaptureEntry &e = table[0]; // picture state: this thread's
    // prepareCapture: even sizes, the odd pixel given up on the right and bottom.
    if ((rect.right - rect.left) & 1)
        --rect.right;
    if ((rect.bottom - rect.top) & 1)
        --rect.bottom;
    if (resized) {
        // Widened to 64 bits before multiplying, so that the product of two large sides can't
        // overflow. On a resize the rectangle is the entire window, since markWindowDirty made all
        // of it dirty.
        const int64_t pixels = int64_t(rect.width()) * int64_t(rect.height());
        if (pixels > kMaxSharePixels) {
            showTooLarge();
            return;
        }
        if (rect.width() <= 0 || rect.height() <= 0)
            return;
        e.width = rect.width();
        e.height = rect.height();
        // One byte of brightness per pixel plus two quarter-size colour planes: 640 by 480 takes
        // 307200 * 3 / 2 = 460800 bytes, zeroed until the grab fills them.
        e.picture.assign(size_t(e.width) * size_t(e.height) * 3 / 2, 0);
        if (e.encoder)
            trovEncoderDestroy(e.encoder);
        e.encoder = nullptr;
        mode = SHARE_MODE_NEW_SIZE;
        // A new size also needs the origin read anew, even if the corner stayed where it was.
        moved = 1;
    }
    if (moved) {
        e.originX = rect.left;
        e.originY = rect.top;
    }
    if (e.width <= 0 || e.height <= 0)
        return;
    if (mode == SHARE_MODE_KEY || mode == SHARE_MODE_RESEND) {
        // A refresh sends the kept copy and reads nothing from the screen, so it works while the
        // window is covered. A copy of another size would not match the encoder and is passed
        // over.
        if (s.lastPicture.size() == e.picture.size())
            e.picture = s.lastPicture;
    } else {
        // Keep the grab on the picture's chroma grid: even offsets from the origin.
        WsRect g = intersect(rect, {e.originX, e.originY, e.originX + e.width, e.originY + e.height});
        // Offsets are rounded outwards to even numbers. With originX 101, a dirty span from 104 to
        // 110 has offsets 3 and 9, which become 2 and 10, so 103 to 111 is grabbed. The min on the
        // right and bottom edges keeps the result inside the picture.
        g.left = e.originX + ((g.left - e.originX) & ~1);
        g.top = e.originY + ((g.top - e.originY) & ~1);
        g.right = std::min(e.originX + e.width, e.originX + ((g.right - e.originX + 1) & ~1));
        g.bottom = std::min(e.originY + e.height, e.originY + ((g.bottom - e.originY + 1) & ~1));
        // A grabber reads one X screen, so a share on another screen needs its own; it is replaced
        // only when the screen number changes.
        if (grabScreenOf(window) != s.grabberScreen) {
            s.grabber = createScreenGrabber(grabScreenOf(window));
            s.grabberScreen = grabScreenOf(window);
        }
        const bool grabbed =
            !g.isEmpty() && s.grabber && s.grabber->grab(g.left, g.top, g.width(), g.height(), s.grabbed);
        // The screen holds whatever lies over the window: a grab of a rect
        // that is covered once it has been read holds another program's
        // pixels, and must not enter the picture, which later sends code
        // whole.
        if (countdown == 0 && !isRectVisible(0, rect))
            return;
        // A failed grab leaves the old pixels in place, and the picture is still sent as it
        // stands.
        if (grabbed)
            argbToI420Rect(e.picture.data(), e.width, e.height, g.left - e.originX, g.top - e.originY,
                           s.grabbed.pixels.data(), g.width(), g.height());
        s.lastPicture = e.picture;
    }
    if (!e.encoder)
        e.encoder = createShareEncoder(e.width, e.height);
    if (visible) {
        if (EngineServices *engine = appShareEngine())
            engine->setAppSpace(appSharing.sharedWindowWidth());
    }
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        // The window may have moved, changed size or left the slot during the grab. Origin and
        // size would then no longer fit what the viewers are told, so the picture is not sent.
        if (table[0].moved || table[0].resized || table[0].window != window)
            return;
    }
    sendAppShareFrame(e.encoder, e.width, e.height, e.picture.data(), mode, clampOrigin(e.originX, 4094),
                      clampOrigin(e.originY, 4095), 0);
}

// One round: housekeeping and cursor, a wait, then either a re-marking after a time-out or one
// report or picture after a signal, and last the countdown.
void captureIteration(CaptureState &s, WindowSystem *ws)
{
    pruneRemoteControlGrants();
    trackCaptureCursor(s, ws);
    // The wait also sets the polling pace: a total bit rate of up to 1280 gives 200 ms between
    // time-outs, a higher one 50 ms.
    const int waitMs = totalBitRate.load() <= 1280.0f ? 200 : 50;
    const bool signalled = dirtyEvent.wait(waitMs);
    if (captureStop.load())
        return;
    WsWindow window;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        window = table[0].window;
    }
    if (!signalled) {
        // A time-out sends nothing itself. It marks the window dirty, which sets the event, so the
        // next round goes straight to producePicture; shares keep updating this way even without
        // desktop events.
        if (!window.isNull())
            markWindowDirty(0, window, true);
        // Keeps a refresh going when the window can't be marked, for example because it isn't
        // viewable.
        if (refreshCountdown.load() > 0)
            dirtyEvent.set();
    } else {
        CaptureEntry &e = table[0];
        int minimized, restored, focusChanged, removed;
        {
            std::lock_guard<std::mutex> lock(tableMutex);
            minimized = e.minimized;
            restored = e.restored;
            focusChanged = e.focusChanged;
            removed = e.removed;
            // A restore report wins over the minimised state it ends;
            // otherwise a restored window would stay "minimised" for good.
            if (restored)
                e.restored = 0;
            else if (minimized)
                e.minimized = 2;
        }
        if (restored) {
            sendStateControl(e, SHARE_RESTORED, 0);
            // Gives the window time to draw itself. Until minimized goes back to 0 below,
            // isRectVisible refuses the window and no half-drawn content is grabbed.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::lock_guard<std::mutex> lock(tableMutex);
            e.minimized = 0;
        } else if (minimized) {
            sendStateControl(e, SHARE_MINIMISED, 0);
        } else {
            if (focusChanged) {
                {
                    std::lock_guard<std::mutex> lock(tableMutex);
                    e.focusChanged = 0;
                }
                const WsWindow active = ws->activeWindow();
                if (!window.isNull() && active == window) {
                    const int64_t pid = ws->ownerPid(active);
                    if (pid != s.lastForegroundPid) {
                        sendStateControl(e, SHARE_FOREGROUND, 0);
                        s.lastForegroundPid = pid;
                    }
                }
                foregroundOk.store(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            if (removed) {
                {
                    std::lock_guard<std::mutex> lock(tableMutex);
                    e.removed = 0;
                }
                // The slot is already empty here, so the report relies on the picture bytes that
                // clearing the entry leaves behind.
                foregroundOk.store(0);
                sendStateControl(e, SHARE_STOPPED, 0);
                s.lastForegroundPid = -1;
                releaseRemoteInput();
                // Runs on the capture thread, so whatever it triggers must not call
                // stopScreenCapture directly: that would have this thread join itself.
                if (EngineServices *engine = appShareEngine())
                    engine->event_refreshAppShare();
            } else if (!window.isNull()) {
                producePicture(s, ws);
            }
        }
    }
    int c = refreshCountdown.load();
    // A plain decrement could overwrite a 13 or 0 stored by another thread in between. On failure
    // c is reloaded, so a 3 that meanwhile became 13 goes on to 12, and a 0 ends the loop.
    while (c > 0 && !refreshCountdown.compare_exchange_weak(c, c - 1)) {
    }
}

void captureThreadProc()
{
    CaptureState s;
    s.grabber = createScreenGrabber();
    WindowSystem *ws = threadWindowSystem();
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        for (CaptureEntry &e : table) {
            // Pixels and sizes from an earlier run are dropped; the resized flag of a newly added
            // window then builds them again.
            e.picture.clear();
            e.width = e.height = e.originX = e.originY = 0;
        }
    }
    refreshCountdown.store(0);
    if (!ws) {
        std::fprintf(stdout, "startScreenCapture: no window system\n");
        return;
    }
    while (!captureStop.load())
        captureIteration(s, ws);
    // Encoders are destroyed by the thread that created and used them, after its last send.
    for (CaptureEntry &e : table) {
        if (e.encoder)
            trovEncoderDestroy(e.encoder);
        e.encoder = nullptr;
    }
}

} // namespace

void setShareWarningHandler(ShareWarningHandler handler) { shareWarningHandler.store(handler); }

WindowSystem *threadWindowSystem()
{
    // One instance per calling thread, made on first use and destroyed when that thread ends. The
    // pointer must not be kept or handed to another thread, and it is null when no window system
    // could be created.
    thread_local std::unique_ptr<WindowSystem> ws = createWindowSystem();
    return ws.get();
}

void startCaptureEvents()
{
    std::lock_guard<std::mutex> lock(threadsMutex);
    if (eventThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> tableLock(tableMutex);
        // Emptied before the thread exists, so it starts without windows or reports from an
        // earlier run. Windows must therefore be added after this call.
        for (CaptureEntry &e : table) {
            e.removed = e.focusChanged = e.restored = e.minimized = 0;
            e.pid = 0;
            e.window = WsWindow();
        }
    }
    foregroundOk.store(1);
    eventStop.store(false);
    joinThreadsAtExit();
    eventThread = std::thread(eventThreadProc);
}

void stopCaptureEvents()
{
    std::lock_guard<std::mutex> lock(threadsMutex);
    if (!eventThread.joinable())
        return;
    eventStop.store(true);
    if (WindowEvents *e = eventSource.load())
        e->wake();
    eventThread.join();
}

// The first call starts the capture thread; a call while it runs only asks for a refresh, and does
// nothing when no window is shared.
void startScreenCapture()
{
    std::lock_guard<std::mutex> lock(threadsMutex);
    if (!captureThread.joinable()) {
        prepareShareReceiver();
        captureStop.store(false);
        joinThreadsAtExit();
        captureThread = std::thread(captureThreadProc);
        // A blanked or powered-down screen would be sent as black.
        screenSaver = createScreenSaverControl();
        if (screenSaver)
            screenSaver->suspend();
        return;
    }
    bool sharing;
    {
        std::lock_guard<std::mutex> tableLock(tableMutex);
        sharing = !table[0].window.isNull();
    }
    if (sharing) {
        // A key picture and re-sent ones for the member who just joined.
        refreshCountdown.store(13);
        dirtyEvent.set();
    }
}

// Ends capture and all shares but leaves the event thread running; stopCaptureEvents ends that
// one. It joins the capture thread, so it must not be called from it.
void stopScreenCapture()
{
    refreshCountdown.store(0);
    releaseRemoteInput();
    clearRemoteControlGrants();
    forgetShareAnnouncements();
    std::lock_guard<std::mutex> lock(threadsMutex);
    // The capture thread ends first: it must not send while the table empties.
    if (captureThread.joinable()) {
        captureStop.store(true);
        dirtyEvent.set();
        captureThread.join();
    }
    for (int i = kCaptureEntries - 1; i >= 0; --i) {
        WsWindow w;
        {
            std::lock_guard<std::mutex> tableLock(tableMutex);
            w = table[i].window;
        }
        if (w.isNull())
            continue;
        // The capture thread is gone, so its picture can be read here without a race. Sixteen zero
        // bytes stand in when the entry has no picture yet.
        const uint8_t stopped[16] = {};
        sendAppShareFrame(nullptr, 4, 4, table[i].picture.size() >= 16 ? table[i].picture.data() : stopped, 0,
                          kShareControlValue, SHARE_STOPPED, i);
        // No notification: the stop was sent just above, and no capture thread is left to act on
        // the flag.
        removeSharedWindow(w, false);
    }
    // Catches windows the registry still counts as shared, and sets them back to registered so
    // that both lists agree.
    for (const WsWindow &w : appSharing.sharedWindows()) {
        const uint8_t stopped[16] = {};
        sendAppShareFrame(nullptr, 4, 4, stopped, 0, kShareControlValue, SHARE_STOPPED, appSharing.indexOfWindow(w));
        appSharing.setWindowState(w, 0);
    }
    foregroundOk.store(0);
    if (screenSaver) {
        screenSaver->resume();
        screenSaver.reset();
    }
}

// Returns the slot of the window: its present one if it is already shared, otherwise the first
// free one, or -1 for a null window or a full table. Sharing a window twice therefore takes no
// second slot and just marks it dirty again.
int addSharedWindow(const WsWindow &window)
{
    if (window.isNull())
        return -1;
    WindowSystem *ws = threadWindowSystem();
    // Looked up before the lock is taken, so the table isn't blocked during the call. The pid
    // later tells the program's own pop-ups from foreign windows.
    const int64_t pid = ws ? ws->ownerPid(window) : 0;
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        for (int i = 0; i < kCaptureEntries && index < 0; ++i)
            if (table[i].window == window)
                index = i;
        for (int i = 0; i < kCaptureEntries && index < 0; ++i) {
            if (table[i].window.isNull()) {
                CaptureEntry &e = table[i];
                e.window = window;
                e.pid = pid;
                e.dirtyRect = kEmptyRect;
                e.windowRect = kEmptyRect;
                e.moved = e.resized = 1;
                e.minimized = 0;
                e.unmapPending = false;
                index = i;
            }
        }
    }
    if (index >= 0) {
        markWindowDirty(index, window, false);
        // Wakes the event thread as well, so that it starts watching the new window now and not
        // after its wait runs out.
        notifyWake();
    }
    return index;
}

// Frees the slot and returns its index, or -1 when the window isn't in the table. With notify the
// capture thread sends the stop; without it the caller has to do so.
int removeSharedWindow(const WsWindow &window, bool notify)
{
    if (window.isNull())
        return -1;
    std::lock_guard<std::mutex> lock(tableMutex);
    for (int i = 0; i < kCaptureEntries; ++i) {
        if (table[i].window == window) {
            clearEntryUnlocked(table[i]);
            if (notify) {
                table[i].removed = 1;
                dirtyEvent.set();
            }
            return i;
        }
    }
    return -1;
}

int findSharedWindow(const WsWindow &window)
{
    // Free slots hold a null window, so a null argument would otherwise match the first of them.
    if (window.isNull())
        return -1;
    std::lock_guard<std::mutex> lock(tableMutex);
    for (int i = 0; i < kCaptureEntries; ++i)
        if (table[i].window == window)
            return i;
    return -1;
}

WsWindow capturedWindow(int index)
{
    if (index < 0 || index >= kCaptureEntries)
        return WsWindow();
    std::lock_guard<std::mutex> lock(tableMutex);
    return table[index].window;
}

int64_t capturedWindowPid(int index)
{
    if (index < 0 || index >= kCaptureEntries)
        return 0;
    std::lock_guard<std::mutex> lock(tableMutex);
    return table[index].pid;
}

bool foregroundAllowed() { return foregroundOk.load() != 0; }

// Handles two cases: the shared window itself, whose rectangle and flags are brought up to date,
// and another window of the program, of which only the part over the shared window becomes dirty.
// The lock must not be held by the caller.
void markWindowDirty(int index, const WsWindow &window, bool onlyWhenVisible)
{
    if (index < 0 || index >= kCaptureEntries || window.isNull())
        return;
    WindowSystem *ws = threadWindowSystem();
    if (!ws)
        return;
    if (onlyWhenVisible && !ws->isViewable(window))
        return;
    WsRect r;
    if (!ws->windowRect(window, r) || r.isEmpty())
        return;
    WsWindow shared;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        shared = table[index].window;
    }
    const WsRect extent = captureExtent(ws, shared);
    std::lock_guard<std::mutex> lock(tableMutex);
    CaptureEntry &e = table[index];
    // The extent was computed without the lock, for the window read before; if the slot has
    // changed hands since, it may be wrong for the new one.
    if (e.window.isNull() || e.window != shared)
        return;
    if (window == e.window) {
        const WsRect clipped = intersect(r, extent);
        if (clipped.isEmpty())
            return;
        // Compared after clipping to the desktop. A window going from (100,100)-(500,400) to
        // (120,100)-(520,400) has moved but kept its size, so only the origin is renewed and the
        // encoder stays.
        if (clipped.left != e.windowRect.left || clipped.top != e.windowRect.top)
            e.moved = 1;
        if (clipped.width() != e.windowRect.width() || clipped.height() != e.windowRect.height())
            e.resized = 1;
        // Replaces the pending rectangle without uniting, because the whole window already
        // includes it.
        e.dirtyRect = clipped;
        e.windowRect = clipped;
    } else {
        if (r.left == 0 && r.top == 0)
            return;
        // For a window at (100,100)-(500,400), a menu at (450,350)-(600,500) makes
        // (450,350)-(500,400) dirty.
        const WsRect part = intersect(r, e.windowRect);
        if (part.isEmpty())
            return;
        e.dirtyRect = e.dirtyRect.isEmpty() ? part : unite(e.dirtyRect, part);
    }
    dirtyEvent.set();
}

// True only if the entire rectangle can be read as the window's own pixels. A single covered pixel
// makes it false, as the grab reads the screen and not the window.
bool isRectVisible(int index, const WsRect &rect)
{
    if (index < 0 || index >= kCaptureEntries)
        return false;
    WsWindow window;
    WsRect windowRect;
    int64_t pid;
    int minimized;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        window = table[index].window;
        windowRect = table[index].windowRect;
        pid = table[index].pid;
        minimized = table[index].minimized;
    }
    WindowSystem *ws = threadWindowSystem();
    if (window.isNull() || !ws || minimized != 0 || !ws->isViewable(window))
        return false;
    // Checked against the last recorded rectangle, so a window that has moved on but is not yet
    // marked again can fail here until it is.
    if (rect.left < windowRect.left || rect.top < windowRect.top || rect.right > windowRect.right ||
        rect.bottom > windowRect.bottom)
        return false;
    // A whole screen shows whatever lies on it: nothing covers it.
    if (window.isWholeScreen())
        return true;
    const WsRect extent = captureExtent(ws, window);
    for (const WsTopLevel &t : ws->windowsAbove(window)) {
        // Windows of the shared program may lie on top, as its menus and dialogs belong to the
        // share. A pid of 0 means the owner is unknown, and such a window counts as foreign.
        if (t.pid != 0 && t.pid == pid)
            continue;
        // Clipped to the desktop first, so parts of a window beyond its edge don't count. For a
        // rectangle (100,100)-(300,300), a foreign window at (290,290)-(400,400) leaves a 10 by 10
        // overlap and the answer is false.
        const WsRect cover = intersect(intersect(t.rect, extent), rect);
        if (!cover.isEmpty())
            return false;
    }
    return true;
}
