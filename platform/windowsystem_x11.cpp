// The window system on X11. Top-level windows are the window manager's
// clients (_NET_CLIENT_LIST_STACKING, bottom first); without a window
// manager, the mapped children of the root. A window's rectangle is that of
// its frame (the ancestor directly below the root), as the user sees it.
// The owner process comes from the X-Resource extension (the server knows
// the client's pid), else from _NET_WM_PID, which the program sets itself.
#include "screengrab_x11conn.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XRes.h>
#undef CursorShape

#include "windowsystem.h"
#include "windowsystem_fake.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Answers questions about an X11 desktop and reports its changes through two classes that share no
// state. X11WindowSystem sends a query for each call and caches no window data, so a window may
// vanish between two calls; X11WindowEvents selects events once and turns them into WsEvents in
// next(). Each object owns its own Display and closes it on destruction, so a blocked event wait
// does not hold up queries. The factories at the end open those connections, or hand over to the
// fake desktop when the environment variable reads exactly "fake".
bool fakeWanted()
{
    const char *which = std::getenv("KORVALIN_SCREEN");
    return which && std::strcmp(which, "fake") == 0;
}

// Interned once for each object, because every lookup is a round trip to the server. False creates
// a missing atom, so a later comparison or property read does not meet None just because no window
// manager has run yet.
struct Atoms {
    Atom clientListStacking, clientList, netWmName, utf8, wmState, netWmPid, activeWindow, moveResize;
    explicit Atoms(Display *d)
    {
        clientListStacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
        clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
        netWmName = XInternAtom(d, "_NET_WM_NAME", False);
        utf8 = XInternAtom(d, "UTF8_STRING", False);
        wmState = XInternAtom(d, "WM_STATE", False);
        netWmPid = XInternAtom(d, "_NET_WM_PID", False);
        activeWindow = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        moveResize = XInternAtom(d, "_NET_MOVERESIZE_WINDOW", False);
    }
};

// Reads a whole property; empty when absent or of another type.
std::vector<unsigned char> readProperty(Display *d, Window w, Atom property, Atom type, int &format,
                                        unsigned long &items)
{
    std::vector<unsigned char> data;
    Atom actual = None;
    unsigned long after = 0;
    unsigned char *value = nullptr;
    items = 0;
    format = 0;
    X11ErrorTrap trap(d);
    if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, type, &actual, &format, &items, &after, &value) !=
            Success ||
        trap.failed()) {
        return data;
    }
    if (value && actual != None) {
        // Xlib hands out format 32 items as C longs, whatever the size of a long: on a 64-bit
        // system three window ids fill 24 bytes, not 12. Formats 8 and 16 use 1 and 2 bytes an
        // item. A property of another type reports its own format but zero items, so callers must
        // check both.
        const size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
        data.assign(value, value + items * unit);
    }
    if (value)
        XFree(value);
    return data;
}

// Also empty when the property is missing, which lets callers treat "not supported by the window
// manager" and "no windows" alike and go on to their fallback.
std::vector<Window> readWindows(Display *d, Window w, Atom property)
{
    int format = 0;
    unsigned long items = 0;
    std::vector<unsigned char> data = readProperty(d, w, property, XA_WINDOW, format, items);
    std::vector<Window> out;
    if (format != 32)
        return out;
    const long *v = reinterpret_cast<const long *>(data.data());
    for (unsigned long i = 0; i < items; ++i)
        out.push_back(Window(v[i]));
    return out;
}

class X11WindowSystem : public WindowSystem {
public:
    explicit X11WindowSystem(Display *d) : m_d(d), m_atoms(d)
    {
        m_root = DefaultRootWindow(d);
        int major = 0, minor = 0, event = 0, error = 0;
        // Asking for a client's pid needs X-Resource 1.2, so 1.1 is refused while 1.2 and 2.0
        // pass. Without it pidOf goes straight to the window property.
        m_xres = XResQueryExtension(d, &event, &error) && XResQueryVersion(d, &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 2));
        m_randr = XRRQueryExtension(d, &event, &error);
    }
    ~X11WindowSystem() override { XCloseDisplay(m_d); }

    std::vector<WsTopLevel> topLevels() override
    {
        std::vector<Window> clients = readWindows(m_d, m_root, m_atoms.clientListStacking);
        // By the EWMH convention this list is in order of first mapping, not of stacking, so it is
        // only used when the stacking list gives nothing.
        if (clients.empty())
            clients = readWindows(m_d, m_root, m_atoms.clientList);
        if (clients.empty())
            clients = unmanagedTopLevels();
        std::vector<WsTopLevel> out;
        for (Window c : clients) {
            WsTopLevel t;
            t.window.xid = c;
            t.window.screen = DefaultScreen(m_d);
            XWindowAttributes a;
            X11ErrorTrap trap(m_d);
            // The list is a snapshot: a client may be destroyed before it is asked about. Such a
            // window is left out and the rest are still reported.
            if (!XGetWindowAttributes(m_d, c, &a) || trap.failed())
                continue;
            t.viewable = a.map_state == IsViewable;
            // A window without WM_STATE yields -1 here and so counts as not minimised.
            t.minimised = wmState(c) == IconicState;
            if (!frameRect(c, t.rect))
                continue;
            t.title = titleOf(c);
            t.pid = pidOf(c);
            out.push_back(std::move(t));
        }
        return out;
    }

    int screenCount() override { return ScreenCount(m_d); }

    // The primary monitor comes first and the list is never empty; windowRect relies on both when
    // it takes front(). Right and bottom are exclusive: a 1920 x 1080 monitor at x 1920 becomes
    // {1920, 0, 3840, 1080}.
    std::vector<WsRect> monitors() override
    {
        std::vector<WsRect> out;
        if (m_randr) {
            int n = 0;
            XRRMonitorInfo *info = XRRGetMonitors(m_d, m_root, True, &n);
            for (int i = 0; info && i < n; ++i) {
                WsRect r{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height};
                if (info[i].primary)
                    out.insert(out.begin(), r);
                else
                    out.push_back(r);
            }
            if (info)
                XRRFreeMonitors(info);
        }
        // Without RandR, or when it names no monitor, the whole default screen stands in as a
        // single one.
        if (out.empty()) {
            const int s = DefaultScreen(m_d);
            out.push_back({0, 0, DisplayWidth(m_d, s), DisplayHeight(m_d, s)});
        }
        return out;
    }

    // The screen argument only counts for WS_SCREEN; other kinds get the default screen. An index
    // out of range, such as 1 on a display with one screen, gives a default-constructed WsWindow.
    WsWindow screenWindow(int kind, int screen) override
    {
        WsWindow w;
        w.kind = kind;
        w.screen = kind == WS_SCREEN ? screen : DefaultScreen(m_d);
        if (w.screen < 0 || w.screen >= ScreenCount(m_d))
            return WsWindow();
        w.xid = RootWindow(m_d, w.screen);
        return w;
    }

    bool windowRect(const WsWindow &w, WsRect &rect) override
    {
        if (w.isNull())
            return false;
        if (w.kind == WS_PRIMARY_MONITOR) {
            rect = monitors().front();
            return true;
        }
        // Every X screen has its own root and coordinates, so a whole screen starts at 0, 0
        // whatever its number.
        if (w.kind != WS_WINDOW) {
            if (w.screen < 0 || w.screen >= ScreenCount(m_d))
                return false;
            rect = {0, 0, DisplayWidth(m_d, w.screen), DisplayHeight(m_d, w.screen)};
            return true;
        }
        return frameRect(Window(w.xid), rect);
    }

    // A whole screen has no map state to ask for and counts as viewable unless it is null. For a
    // window, IsViewable also requires all its ancestors to be mapped, so a client inside an
    // unmapped frame is not viewable.
    bool isViewable(const WsWindow &w) override
    {
        if (w.isWholeScreen())
            return !w.isNull();
        XWindowAttributes a;
        X11ErrorTrap trap(m_d);
        return XGetWindowAttributes(m_d, Window(w.xid), &a) && !trap.failed() && a.map_state == IsViewable;
    }

    bool isMinimised(const WsWindow &w) override
    {
        return !w.isWholeScreen() && !w.isNull() && wmState(Window(w.xid)) == IconicState;
    }

    std::string title(const WsWindow &w) override { return w.isNull() ? std::string() : titleOf(Window(w.xid)); }

    int64_t ownerPid(const WsWindow &w) override { return w.isNull() || w.isWholeScreen() ? 0 : pidOf(Window(w.xid)); }

    // The window manager's own answer comes first. Without one the input focus is used, which may
    // lie on a frame, hence the step through clientOf. Focus on nothing, or following the pointer,
    // names no window and gives a default-constructed WsWindow.
    WsWindow activeWindow() override
    {
        std::vector<Window> active = readWindows(m_d, m_root, m_atoms.activeWindow);
        WsWindow w;
        w.screen = DefaultScreen(m_d);
        if (!active.empty() && active.front() != 0) {
            w.xid = active.front();
            return w;
        }
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_d, &focus, &revert);
        if (focus == None || focus == PointerRoot)
            return WsWindow();
        w.xid = clientOf(focus);
        return w;
    }

    // Mapping an iconic window is the ICCCM way to ask for its normal state; the activation then
    // asks the window manager to focus it. The result of the trap is dropped, so a window that has
    // gone meanwhile is not reported to the caller.
    void restore(const WsWindow &w) override
    {
        if (w.isWholeScreen() || w.isNull())
            return;
        X11ErrorTrap trap(m_d);
        XMapRaised(m_d, Window(w.xid));
        activate(Window(w.xid));
        trap.failed();
    }

    void raise(const WsWindow &w) override
    {
        if (w.isWholeScreen() || w.isNull())
            return;
        X11ErrorTrap trap(m_d);
        activate(Window(w.xid));
        // Stacking only orders siblings, so the frame is raised: raising the client would merely
        // reorder it inside its frame. The direct calls also cover a desktop where no window
        // manager answers the activation request.
        XRaiseWindow(m_d, frameOf(Window(w.xid)));
        // The server refuses focus for a window that is not viewable with an error, which the trap
        // catches.
        XSetInputFocus(m_d, Window(w.xid), RevertToParent, CurrentTime);
        trap.failed();
    }

    // Width and height are those of the frame. With an outer size of 810 x 630 around a client of
    // 800 x 600, a request for 1000 x 800 asks for a client of 990 x 770. The lower bound of 1 is
    // needed because X rejects a zero size.
    void place(const WsWindow &w, int x, int y, int width, int height) override
    {
        if (w.isWholeScreen() || w.isNull())
            return;
        const Window c = Window(w.xid);
        WsRect outer;
        XWindowAttributes a;
        X11ErrorTrap trap(m_d);
        if (!frameRect(c, outer) || !XGetWindowAttributes(m_d, c, &a))
            return;
        // The request names the client's size; the frame adds its borders.
        const int clientW = std::max(1, width - (outer.width() - a.width));
        const int clientH = std::max(1, height - (outer.height() - a.height));
        // A window directly below the root has no frame and is moved by itself. A framed one must
        // go through the window manager, since moving the client directly would shift it within
        // its frame.
        if (frameOf(c) == c) {
            XMoveResizeWindow(m_d, c, x, y, unsigned(clientW), unsigned(clientH));
        } else {
            XEvent e = {};
            e.xclient.type = ClientMessage;
            e.xclient.window = c;
            e.xclient.message_type = m_atoms.moveResize;
            e.xclient.format = 32;
            // North-west gravity, x, y, width and height given, from a pager-like source.
            e.xclient.data.l[0] = 1 | (0xF << 8) | (2 << 12);
            e.xclient.data.l[1] = x;
            e.xclient.data.l[2] = y;
            e.xclient.data.l[3] = clientW;
            e.xclient.data.l[4] = clientH;
            XSendEvent(m_d, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        }
        trap.failed();
    }

    // Coordinates are relative to the root the pointer is on. The result is false when that is not
    // the default screen's root, although x and y are still filled in.
    bool cursorPosition(int &x, int &y) override
    {
        Window rootReturn, child;
        int wx, wy;
        unsigned int mask;
        return XQueryPointer(m_d, m_root, &rootReturn, &child, &x, &y, &wx, &wy, &mask);
    }

private:
    // Asks the window manager rather than acting itself: the message goes to the root with the two
    // substructure masks, which is where a window manager listens. The flush sends it at once
    // instead of leaving it in Xlib's buffer.
    void activate(Window c)
    {
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = c;
        e.xclient.message_type = m_atoms.activeWindow;
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2; // from a pager: window managers honour it
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_d, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(m_d);
    }

    // XQueryTree lists children bottom first, the same order as the stacking list.
    // Override-redirect windows such as menus and tooltips are passed over, as are input-only
    // windows, which have no pixels. Unmapped children stay in; topLevels marks them as not
    // viewable.
    std::vector<Window> unmanagedTopLevels()
    {
        std::vector<Window> out;
        Window rootReturn, parent, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(m_d, m_root, &rootReturn, &parent, &children, &n))
            return out;
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            X11ErrorTrap trap(m_d);
            if (XGetWindowAttributes(m_d, children[i], &a) && !trap.failed() && !a.override_redirect &&
                a.c_class == InputOutput)
                out.push_back(children[i]);
        }
        if (children)
            XFree(children);
        return out;
    }

    // The ancestor directly below the root: the frame a window manager put
    // around the client, or the client itself.
    Window frameOf(Window c)
    {
        Window w = c;
        // Climbs one parent at a time: for root, frame, client it asks the client, moves to the
        // frame, sees the root as parent and returns the frame. The bound keeps the walk finite if
        // windows are reparented meanwhile; on an error the last window reached is returned.
        for (int depth = 0; depth < 64; ++depth) {
            Window rootReturn, parent = 0, *children = nullptr;
            unsigned int n = 0;
            X11ErrorTrap trap(m_d);
            if (!XQueryTree(m_d, w, &rootReturn, &parent, &children, &n) || trap.failed())
                return w;
            if (children)
                XFree(children);
            if (parent == rootReturn || parent == 0)
                return w;
            w = parent;
        }
        return w;
    }

    // The client inside a frame (or the window itself), for focus reports.
    Window clientOf(Window w)
    {
        int format = 0;
        unsigned long items = 0;
        // Window managers put WM_STATE on the clients they manage, so its presence tells a client
        // from a frame. The window itself is tried first, then its direct children only; if none
        // has it, the window comes back unchanged.
        if (!readProperty(m_d, w, m_atoms.wmState, m_atoms.wmState, format, items).empty())
            return w;
        Window rootReturn, parent = 0, *children = nullptr;
        unsigned int n = 0;
        X11ErrorTrap trap(m_d);
        if (XQueryTree(m_d, w, &rootReturn, &parent, &children, &n) && !trap.failed()) {
            Window found = 0;
            for (unsigned int i = 0; i < n && !found; ++i)
                if (!readProperty(m_d, children[i], m_atoms.wmState, m_atoms.wmState, format, items).empty())
                    found = children[i];
            if (children)
                XFree(children);
            if (found)
                return found;
        }
        return w;
    }

    bool frameRect(Window c, WsRect &rect)
    {
        const Window f = frameOf(c);
        XWindowAttributes a;
        X11ErrorTrap trap(m_d);
        if (!XGetWindowAttributes(m_d, f, &a) || trap.failed())
            return false;
        // The frame's position is relative to its parent, the root, so it is already a desktop
        // position. X leaves the border out of width and height: x 10, width 300 and border 2 give
        // a right edge of 314.
        rect = {a.x, a.y, a.x + a.width + 2 * a.border_width, a.y + a.height + 2 * a.border_width};
        return true;
    }

    // The first item of WM_STATE is the state. -1 means absent or unreadable and cannot be
    // confused with a real state, as WithdrawnState is 0.
    long wmState(Window c)
    {
        int format = 0;
        unsigned long items = 0;
        std::vector<unsigned char> v = readProperty(m_d, c, m_atoms.wmState, m_atoms.wmState, format, items);
        if (format != 32 || items < 1)
            return -1;
        return reinterpret_cast<const long *>(v.data())[0];
    }

    std::string titleOf(Window c)
    {
        int format = 0;
        unsigned long items = 0;
        std::vector<unsigned char> v = readProperty(m_d, c, m_atoms.netWmName, m_atoms.utf8, format, items);
        if (format == 8 && items > 0)
            return std::string(v.begin(), v.end());
        // Older programs only set WM_NAME. Any type is accepted as long as it has 8-bit items, and
        // the bytes are returned without conversion.
        v = readProperty(m_d, c, XA_WM_NAME, AnyPropertyType, format, items);
        if (format == 8 && items > 0)
            return std::string(v.begin(), v.end());
        return std::string();
    }

    int64_t pidOf(Window c)
    {
        if (m_xres) {
            XResClientIdSpec spec;
            spec.client = c;
            spec.mask = XRES_CLIENT_ID_PID_MASK;
            long n = 0;
            XResClientIdValue *values = nullptr;
            X11ErrorTrap trap(m_d);
            if (XResQueryClientIds(m_d, 1, &spec, &n, &values) == Success && !trap.failed()) {
                int64_t pid = 0;
                // Takes the first positive pid, since an entry that holds none yields -1. The
                // values are freed before the result is judged, so both outcomes release them;
                // without a pid the property below is tried, and 0 means unknown.
                for (long i = 0; i < n && pid <= 0; ++i)
                    pid = XResGetClientPid(&values[i]);
                XResClientIdsDestroy(n, values);
                if (pid > 0)
                    return pid;
            }
        }
        int format = 0;
        unsigned long items = 0;
        std::vector<unsigned char> v = readProperty(m_d, c, m_atoms.netWmPid, XA_CARDINAL, format, items);
        if (format == 32 && items >= 1)
            return reinterpret_cast<const long *>(v.data())[0];
        return 0;
    }

    Display *m_d;
    Atoms m_atoms;
    Window m_root = 0;
    bool m_xres = false;
    bool m_randr = false;
};

class X11WindowEvents : public WindowEvents {
public:
    explicit X11WindowEvents(Display *d) : m_d(d), m_atoms(d)
    {
        m_root = DefaultRootWindow(d);
        if (pipe(m_wake) == 0) {
            // Both ends must not block: next() empties the pipe by reading until a read fails, and
            // wake() must return even when the pipe is full.
            fcntl(m_wake[0], F_SETFL, O_NONBLOCK);
            fcntl(m_wake[1], F_SETFL, O_NONBLOCK);
        }
        // On the root this reports creation, mapping, moves and destruction of its direct
        // children, plus changes of the root's own properties such as the active window.
        XSelectInput(d, m_root, SubstructureNotifyMask | PropertyChangeMask);
        int error = 0;
        if (XDamageQueryExtension(d, &m_damageBase, &error))
            m_damage = XDamageCreate(d, m_root, XDamageReportRawRectangles);
        if (XFixesQueryExtension(d, &m_fixesBase, &error)) {
            m_fixes = true;
            XFixesSelectCursorInput(d, m_root, XFixesDisplayCursorNotifyMask);
        }
        XFlush(d);
    }
    ~X11WindowEvents() override
    {
        // Needs the connection, so it comes before XCloseDisplay.
        if (m_damage)
            XDamageDestroy(m_d, m_damage);
        XCloseDisplay(m_d);
        close(m_wake[0]);
        close(m_wake[1]);
    }

    // XSelectInput replaces this connection's earlier mask for the window. The selection adds what
    // the root does not report: the client's own focus and properties, and its structure changes
    // inside a frame. A window directly below the root can therefore report one change twice.
    void watch(const WsWindow &w) override
    {
        if (w.isNull() || w.isWholeScreen())
            return;
        X11ErrorTrap trap(m_d);
        XSelectInput(m_d, Window(w.xid), StructureNotifyMask | PropertyChangeMask | FocusChangeMask);
        trap.failed();
    }

    void unwatch(const WsWindow &w) override
    {
        if (w.isNull() || w.isWholeScreen())
            return;
        X11ErrorTrap trap(m_d);
        XSelectInput(m_d, Window(w.xid), NoEventMask);
        trap.failed();
    }

    // Translated X events go out before a wake-up, because the pipe is only looked at once Xlib's
    // queue is empty. False can come before the time-out has passed: on a signal, on a lost
    // connection, or when the events that arrived were of no interest.
    bool next(WsEvent &out, int timeoutMs) override
    {
        for (;;) {
            // Xlib may already have read events into its own queue, where poll on the socket
            // cannot see them, so the queue is emptied before waiting.
            while (XPending(m_d)) {
                XEvent e;
                XNextEvent(m_d, &e);
                if (translate(e, out))
                    return true;
            }
            pollfd fds[2] = {{ConnectionNumber(m_d), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            const int n = poll(fds, 2, timeoutMs);
            if (n <= 0)
                return false;
            if (fds[1].revents) {
                char buf[64];
                // Takes everything in the pipe, so several wake() calls made before this point end
                // in one WAKE event.
                while (read(m_wake[0], buf, sizeof buf) > 0) {
                }
                out = WsEvent();
                out.type = WsEvent::WAKE;
                return true;
            }
            if (fds[0].revents & (POLLERR | POLLHUP))
                return false;
            timeoutMs = 0; // the events that woke us are read above; then report a time-out
            if (!XPending(m_d))
                return false;
        }
    }

    // Writes to the pipe only and leaves the X connection alone, so another thread can end a wait
    // in next().
    void wake() override
    {
        const char c = 1;
        if (write(m_wake[1], &c, 1) < 0) {
            // A full pipe already holds a wake-up.
        }
    }

private:
    // Returns false for events the caller need not see, and next() then reads on. Events selected
    // on the root name the root's direct children, so under a reparenting window manager the xid
    // may be a frame's and not the client's.
    bool translate(XEvent &e, WsEvent &out)
    {
        out = WsEvent();
        // The server assigns extension event numbers at run time, so they are compared with the
        // base and cannot be cases of the switch below.
        if (m_damage && e.type == m_damageBase + XDamageNotify) {
            const XDamageNotifyEvent &d = reinterpret_cast<const XDamageNotifyEvent &>(e);
            out.type = WsEvent::DAMAGE;
            // Damage is tracked on the root, so the area is in desktop coordinates: 30 x 40 at 10,
            // 20 becomes {10, 20, 40, 60}.
            out.rect = {d.area.x, d.area.y, d.area.x + d.area.width, d.area.y + d.area.height};
            return true;
        }
        if (m_fixes && e.type == m_fixesBase + XFixesCursorNotify) {
            out.type = WsEvent::CURSOR;
            return true;
        }
        switch (e.type) {
        case ConfigureNotify:
            out.type = WsEvent::CONFIGURE;
            out.window.xid = e.xconfigure.window;
            // Taken from the event as it stands: the border is not included, and for a client
            // inside a frame the position may be relative to that frame. windowRect gives the
            // frame's rectangle on the desktop.
            out.rect = {e.xconfigure.x, e.xconfigure.y, e.xconfigure.x + e.xconfigure.width,
                        e.xconfigure.y + e.xconfigure.height};
            return true;
        case MapNotify:
            out.type = WsEvent::MAP;
            out.window.xid = e.xmap.window;
            return true;
        case UnmapNotify:
            out.type = WsEvent::UNMAP;
            out.window.xid = e.xunmap.window;
            return true;
        case DestroyNotify:
            out.type = WsEvent::DESTROY;
            out.window.xid = e.xdestroywindow.window;
            return true;
        case FocusIn:
            out.type = WsEvent::FOCUS;
            out.window.xid = e.xfocus.window;
            return true;
        case PropertyNotify:
            if (e.xproperty.window == m_root && e.xproperty.atom == m_atoms.activeWindow) {
                // The event only says that the property changed, so no window id is set here,
                // unlike for FocusIn; activeWindow() tells which one it is.
                out.type = WsEvent::FOCUS;
                return true;
            }
            if (e.xproperty.atom == m_atoms.wmState) {
                // Minimising and restoring change WM_STATE before or after
                // the unmap; the capture side re-reads the state.
                out.type = WsEvent::CONFIGURE;
                out.window.xid = e.xproperty.window;
                return true;
            }
            return false;
        case CreateNotify:
            out.type = WsEvent::CREATE;
            out.window.xid = e.xcreatewindow.window;
            return true;
        default: return false;
        }
    }

    Display *m_d;
    Atoms m_atoms;
    Window m_root = 0;
    // The read end, polled by next(), then the write end, used by wake().
    int m_wake[2] = {-1, -1};
    int m_damageBase = 0;
    Damage m_damage = 0;
    int m_fixesBase = 0;
    // Kept apart from the base so that event numbers are not compared with a base that was never
    // filled in.
    bool m_fixes = false;
};

} // namespace

// Returns null when no display can be opened, so callers must check. The new object takes over the
// connection.
std::unique_ptr<WindowSystem> createWindowSystem()
{
    if (fakeWanted())
        return createFakeWindowSystem();
    Display *d = openX11Display();
    if (!d)
        return nullptr;
    return std::make_unique<X11WindowSystem>(d);
}

// Opens a second connection instead of sharing the one for queries: event selections and the event
// queue belong to a connection, and next() may block on this one.
std::unique_ptr<WindowEvents> createWindowEvents()
{
    if (fakeWanted())
        return createFakeWindowEvents();
    Display *d = openX11Display();
    if (!d)
        return nullptr;
    return std::make_unique<X11WindowEvents>(d);
}
