#include "screengrab_x11conn.h"

#include <mutex>

namespace {

// The trap that is listening on this thread, if any. Each connection is
// used by one thread at a time, so per-thread bookkeeping is enough.
thread_local int *trapCode = nullptr;

int noteError(Display *, XErrorEvent *event)
{
    if (trapCode && *trapCode == 0)
        *trapCode = event->error_code;
    return 0;
}

} // namespace

Display *openX11Display()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        XInitThreads();
        XSetErrorHandler(noteError);
    });
    return XOpenDisplay(nullptr);
}

X11ErrorTrap::X11ErrorTrap(Display *display) : m_display(display)
{
    XSync(m_display, False);
    trapCode = &m_code;
}

X11ErrorTrap::~X11ErrorTrap()
{
    if (trapCode == &m_code)
        trapCode = nullptr;
}

bool X11ErrorTrap::failed()
{
    XSync(m_display, False);
    return m_code != 0;
}
