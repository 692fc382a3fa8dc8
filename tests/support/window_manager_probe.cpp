#include "window_manager_probe.h"

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace {

bool namesCheckWindow(Display *d)
{
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char *data = nullptr;
    const bool named = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0,
                                          1, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
                       n == 1;
    if (data)
        XFree(data);
    return named;
}

} // namespace

bool waitForWindowManager(const std::string &display, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    Display *d = nullptr;
    while (!(d = XOpenDisplay(display.c_str()))) {
        if (Clock::now() >= until)
            return false;
        pause();
    }
    // Only a map the manager redirects proves that its event loop runs:
    // the probe is mapped once the check window is named, and mapped again
    // each second in case the manager lost the request while it started.
    while (!namesCheckWindow(d) && Clock::now() < until)
        pause();
    const Window root = DefaultRootWindow(d);
    const Window probe = XCreateSimpleWindow(d, root, 0, 0, 16, 16, 0, 0, 0);
    XSelectInput(d, probe, StructureNotifyMask);
    bool framed = false;
    auto nextMap = Clock::now();
    while (!framed && Clock::now() < until) {
        if (Clock::now() >= nextMap) {
            XMapWindow(d, probe);
            XFlush(d);
            nextMap = Clock::now() + std::chrono::seconds(1);
        }
        while (!framed && XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            framed = ev.type == ReparentNotify && ev.xreparent.window == probe && ev.xreparent.parent != root;
        }
        if (!framed)
            pause();
    }
    XDestroyWindow(d, probe);
    XCloseDisplay(d);
    return framed;
}
