// The desktop's windows as application sharing needs them: the top-level
// windows with title, owner process, visibility and outer rectangle, their
// stacking order, the screens, and the few requests a sharer makes of a
// window (restore, raise, focus, place). A second interface reports what
// changes on the desktop (damage, moves, mapping, focus, cursor) for the
// capture engine's event thread. Each user opens its own instance (on X11
// its own display connection); an instance is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Rectangles as the sharing rules use them: right and bottom are one past
// the last pixel, so width = right - left.
struct WsRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool isEmpty() const { return right <= left || bottom <= top; }
    bool operator==(const WsRect &o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const WsRect &o) const { return !(*this == o); }
};

// What can be shared: a top-level window, the whole desktop (the root of
// the default screen), the primary monitor of a desktop of several
// monitors, or one X screen of several.
enum WsKind : int { WS_WINDOW = 0, WS_DESKTOP = 1, WS_PRIMARY_MONITOR = 2, WS_SCREEN = 3 };

struct WsWindow {
    int kind = WS_WINDOW;
    uint64_t xid = 0; // 0: no window
    int screen = 0;
    bool isNull() const { return xid == 0; }
    bool isWholeScreen() const { return kind != WS_WINDOW; }
    bool operator==(const WsWindow &o) const { return kind == o.kind && xid == o.xid && screen == o.screen; }
    bool operator!=(const WsWindow &o) const { return !(*this == o); }
};

struct WsTopLevel {
    WsWindow window;
    std::string title; // UTF-8
    bool viewable = false;
    bool minimised = false;
    WsRect rect; // outer (frame) rectangle on the virtual desktop
    int64_t pid = 0; // owner process, 0 when unknown
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The window manager's top-level windows, bottom of the stack first.
    virtual std::vector<WsTopLevel> topLevels() = 0;
    // Number of X screens, and the monitors of the default screen (RandR);
    // the primary monitor first.
    virtual int screenCount() = 0;
    virtual std::vector<WsRect> monitors() = 0;
    // The root window of a screen (the whole-screen entries' window).
    virtual WsWindow screenWindow(int kind, int screen) = 0;
    // Outer rectangle (whole-screen entries: their screen or monitor); false
    // when the window is gone.
    virtual bool windowRect(const WsWindow &w, WsRect &rect) = 0;
    virtual bool isViewable(const WsWindow &w) = 0;
    virtual bool isMinimised(const WsWindow &w) = 0;
    virtual std::string title(const WsWindow &w) = 0;
    virtual int64_t ownerPid(const WsWindow &w) = 0;
    // The viewable top-level windows above w, nearest first: what covers
    // it in topLevels()' stacking order (above a whole-screen entry, every
    // window). One rule for every window system.
    std::vector<WsTopLevel> windowsAbove(const WsWindow &w);
    // The window that has the input focus (its top-level), null when none.
    virtual WsWindow activeWindow() = 0;
    virtual void restore(const WsWindow &w) = 0;
    virtual void raise(const WsWindow &w) = 0;
    // Moves the window's outer rectangle to (x, y) with the given size.
    virtual void place(const WsWindow &w, int x, int y, int width, int height) = 0;
    virtual bool cursorPosition(int &x, int &y) = 0;
};

// What the event thread hears about the desktop.
struct WsEvent {
    enum Type : int {
        NONE = 0,
        DAMAGE, // rect changed on the screen (desktop coordinates)
        CONFIGURE, // window moved, resized or restacked
        MAP, // window became viewable (also: restored)
        UNMAP, // window hidden or minimised
        DESTROY, // window gone
        FOCUS, // the active window changed
        CURSOR, // the cursor shape changed
        CREATE, // a new top-level window of the process pid
        WAKE, // wake() was called
    };
    int type = NONE;
    WsWindow window;
    WsRect rect;
    int64_t pid = 0;
};

class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    // Reports about w (its moves, mapping and destruction) from now on.
    virtual void watch(const WsWindow &w) = 0;
    virtual void unwatch(const WsWindow &w) = 0;
    // The next report, waiting up to timeoutMs; false on time-out.
    virtual bool next(WsEvent &event, int timeoutMs) = 0;
    // Makes a waiting next() return a WAKE report (any thread).
    virtual void wake() = 0;
};

// X11 on $DISPLAY, or the fakes when KORVALIN_SCREEN=fake; null without a display.
std::unique_ptr<WindowSystem> createWindowSystem();
std::unique_ptr<WindowEvents> createWindowEvents();
