/*
 * Simulates a desktop in memory. One shared FakeDesktop holds windows, monitors, focus, cursor,
 * queued events and a log of requests. The fakeWs functions play the part of the user and the
 * window manager: they change that state and mostly post a matching event, which next() hands out.
 * FakeWindowSystem reads the same state and logs what callers ask of a window. Each entry point
 * takes the desktop's mutex once, so the test and the code under test may run on different
 * threads.
 */
#include "windowsystem_fake.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// Screen 2 has root 0x102. Windows count up from 0x1000, so the two ranges stay apart for up to
// 3840 screens.
constexpr uint64_t kRootBase = 0x100; // root of screen s is kRootBase + s

struct FakeDesktop {
    std::mutex mutex;
    std::condition_variable changed;
    int screens = 1;
    std::vector<WsRect> monitors{{0, 0, 1280, 720}};
    std::vector<WsTopLevel> windows; // bottom first
    // Keeps counting across fakeWsReset(), so an id kept from before a reset does not name a later
    // window.
    uint64_t nextId = 0x1000;
    uint64_t active = 0;
    int cursorX = 0, cursorY = 0;
    std::deque<WsEvent> events;
    // A flag rather than a queued event: several wake() calls before the next next() give a single
    // WAKE report.
    bool woken = false;
    std::vector<std::string> requests;

    // The caller must hold the mutex, and may use the pointer only while it does: adding, removing
    // or restacking windows can invalidate it.
    WsTopLevel *find(uint64_t xid)
    {
        for (WsTopLevel &t : windows)
            if (t.window.xid == xid)
                return &t;
        return nullptr;
    }
    // Called with the mutex held. It must not lock by itself, since std::mutex is not recursive.
    void post(int type, uint64_t xid, const WsRect &rect = {})
    {
        WsEvent e;
        e.type = type;
        e.window.xid = xid;
        e.rect = rect;
        events.push_back(e);
        changed.notify_all();
    }
};

// Built on first use, which C++ makes thread-safe, and shared by every fake instance in the
// process.
FakeDesktop &desktop()
{
    static FakeDesktop d;
    return d;
}

class FakeWindowSystem : public WindowSystem {
public:
    std::vector<WsTopLevel> topLevels() override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        return d.windows;
    }
    int screenCount() override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        return d.screens;
    }
    std::vector<WsRect> monitors() override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        return d.monitors;
    }
    WsWindow screenWindow(int kind, int screen) override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        WsWindow w;
        w.kind = kind;
        // Only WS_SCREEN looks at the screen argument; other kinds use screen 0, so (WS_DESKTOP,
        // 3) gives root 0x100. A screen out of range yields the null window.
        w.screen = kind == WS_SCREEN ? screen : 0;
        if (w.screen < 0 || w.screen >= d.screens)
            return WsWindow();
        w.xid = kRootBase + uint64_t(w.screen);
        return w;
    }
    bool windowRect(const WsWindow &w, WsRect &rect) override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        if (w.kind == WS_PRIMARY_MONITOR) {
            // front() is valid because the list starts with one monitor and fakeWsReset() replaces
            // an empty list with the default one.
            rect = d.monitors.front();
            return true;
        }
        if (w.kind != WS_WINDOW) {
            rect = {0, 0, 0, 0};
            // The area runs from the origin to the furthest right and bottom edges: monitors
            // {0,0,1280,720} and {1280,0,3200,1080} give {0,0,3200,1080}. Every screen gets this
            // same area.
            for (const WsRect &m : d.monitors) {
                rect.right = std::max(rect.right, m.right);
                rect.bottom = std::max(rect.bottom, m.bottom);
            }
            return !w.isNull();
        }
        const WsTopLevel *t = d.find(w.xid);
        if (!t)
            return false;
        rect = t->rect;
        return true;
    }
    bool isViewable(const WsWindow &w) override
    {
        // Roots are not in the window list, so find() would miss them; a non-null id is enough
        // here.
        if (w.isWholeScreen())
            return !w.isNull();
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        const WsTopLevel *t = d.find(w.xid);
        return t && t->viewable;
    }
    bool isMinimised(const WsWindow &w) override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        const WsTopLevel *t = d.find(w.xid);
        return t && t->minimised;
    }
    std::string title(const WsWindow &w) override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        const WsTopLevel *t = d.find(w.xid);
        return t ? t->title : std::string();
    }
    int64_t ownerPid(const WsWindow &w) override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        const WsTopLevel *t = d.find(w.xid);
        return t ? t->pid : 0;
    }
    WsWindow activeWindow() override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        // The kind stays WS_WINDOW, and with no active window the id is 0, which isNull() reports.
        WsWindow w;
        w.xid = d.active;
        return w;
    }
    // Only logged, as is raise(): the window does not change and no event follows. A test plays
    // the outcome with fakeWsSetMinimised() or fakeWsRaiseToTop().
    void restore(const WsWindow &w) override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.requests.push_back("restore " + std::to_string(w.xid));
    }
    void raise(const WsWindow &w) override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.requests.push_back("raise " + std::to_string(w.xid));
    }
    void place(const WsWindow &w, int x, int y, int width, int height) override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        // Logged even for an unknown id. Placing window 4096 at 10, 20 with size 300 by 200 logs
        // "place 4096 10 20 300 200" and sets the rectangle to {10,20,310,220}.
        d.requests.push_back("place " + std::to_string(w.xid) + " " + std::to_string(x) + " " + std::to_string(y) +
                             " " + std::to_string(width) + " " + std::to_string(height));
        if (WsTopLevel *t = d.find(w.xid)) {
            t->rect = {x, y, x + width, y + height};
            d.post(WsEvent::CONFIGURE, w.xid, t->rect);
        }
    }
    bool cursorPosition(int &x, int &y) override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        x = d.cursorX;
        y = d.cursorY;
        return true;
    }
};

// Events are not filtered by watch(), so next() reports those of every window. All instances take
// from one queue, so an event reaches just one of them.
class FakeWindowEvents : public WindowEvents {
public:
    void watch(const WsWindow &) override { }
    void unwatch(const WsWindow &) override { }
    bool next(WsEvent &event, int timeoutMs) override
    {
        FakeDesktop &d = desktop();
        std::unique_lock<std::mutex> lock(d.mutex);
        // The condition is tested before sleeping, so an event posted earlier returns at once. A
        // negative time-out counts as 0 and merely polls.
        d.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                           [&] { return !d.events.empty() || d.woken; });
        // A wake-up overtakes queued events, which stay in place for later calls.
        if (d.woken) {
            d.woken = false;
            event = WsEvent();
            event.type = WsEvent::WAKE;
            return true;
        }
        if (d.events.empty())
            return false;
        event = d.events.front();
        d.events.pop_front();
        return true;
    }
    void wake() override
    {
        FakeDesktop &d = desktop();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.woken = true;
        d.changed.notify_all();
    }
};

} // namespace

// Fewer than one screen becomes one, and an empty monitor list becomes a single 1280 by 720
// monitor. The cursor position and the id counter carry over.
void fakeWsReset(int screens, const std::vector<WsRect> &monitors)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.screens = screens < 1 ? 1 : screens;
    d.monitors = monitors.empty() ? std::vector<WsRect>{{0, 0, 1280, 720}} : monitors;
    d.windows.clear();
    d.active = 0;
    d.events.clear();
    d.woken = false;
    d.requests.clear();
}

uint64_t fakeWsAddWindow(const std::string &title, const WsRect &rect, int64_t pid, bool viewable)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    WsTopLevel t;
    t.window.xid = d.nextId++;
    t.title = title;
    t.rect = rect;
    t.pid = pid;
    t.viewable = viewable;
    // The end of the list is the top of the stack, so a new window covers the earlier ones.
    d.windows.push_back(t);
    d.post(WsEvent::MAP, t.window.xid, rect);
    return t.window.xid;
}

void fakeWsSetRect(uint64_t xid, const WsRect &rect)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (WsTopLevel *t = d.find(xid)) {
        t->rect = rect;
        d.post(WsEvent::CONFIGURE, xid, rect);
    }
}

void fakeWsSetMinimised(uint64_t xid, bool minimised)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (WsTopLevel *t = d.find(xid)) {
        t->minimised = minimised;
        // Both flags move together here, whereas fakeWsSetViewable() leaves minimised as it was.
        t->viewable = !minimised;
        d.post(minimised ? WsEvent::UNMAP : WsEvent::MAP, xid, t->rect);
    }
}

void fakeWsSetViewable(uint64_t xid, bool viewable)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (WsTopLevel *t = d.find(xid)) {
        t->viewable = viewable;
        d.post(viewable ? WsEvent::MAP : WsEvent::UNMAP, xid, t->rect);
    }
}

void fakeWsRemove(uint64_t xid)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.windows.erase(
        std::remove_if(d.windows.begin(), d.windows.end(), [&](const WsTopLevel &t) { return t.window.xid == xid; }),
        d.windows.end());
    // Posted for an unknown id too.
    d.post(WsEvent::DESTROY, xid);
}

void fakeWsRaiseToTop(uint64_t xid)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it =
        std::find_if(d.windows.begin(), d.windows.end(), [&](const WsTopLevel &t) { return t.window.xid == xid; });
    if (it == d.windows.end())
        return;
    // Copied first, because erase() destroys the element and invalidates the iterator.
    WsTopLevel t = *it;
    d.windows.erase(it);
    d.windows.push_back(t);
    d.post(WsEvent::CONFIGURE, xid, t.rect);
}

void fakeWsSetActive(uint64_t xid)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    // The id is not looked up; 0 means that no window is active.
    d.active = xid;
    d.post(WsEvent::FOCUS, xid);
}

void fakeWsDamage(const WsRect &rect)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Damage belongs to an area of the desktop, so the event carries window id 0.
    d.post(WsEvent::DAMAGE, 0, rect);
}

// Posts no event; callers see the new position when they ask cursorPosition().
void fakeWsSetCursor(int x, int y)
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.cursorX = x;
    d.cursorY = y;
}

std::vector<std::string> fakeWsRequests()
{
    FakeDesktop &d = desktop();
    std::lock_guard<std::mutex> lock(d.mutex);
    // A copy in call order since the last reset; reading does not empty the log.
    return d.requests;
}

std::unique_ptr<WindowSystem> createFakeWindowSystem() { return std::make_unique<FakeWindowSystem>(); }
std::unique_ptr<WindowEvents> createFakeWindowEvents() { return std::make_unique<FakeWindowEvents>(); }
