// One X display connection per user of the X11 layers (grabber, window
// system, event thread, injector), opened the same way everywhere. Xlib's
// default error handler ends the process, and a window that vanishes
// between two requests is normal on a desktop, so every connection runs
// under a handler that only notes the last error; a request that must know
// whether it failed brackets itself with an X11ErrorTrap.
#pragma once

#include <X11/Xlib.h>

// Opens the display named by $DISPLAY; null when there is none.
Display *openX11Display();

// Notes X protocol errors of one connection between construction and
// failed(); failed() syncs first so the server has answered.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display *display);
    ~X11ErrorTrap();
    bool failed();
    int errorCode() const { return m_code; }

private:
    Display *m_display;
    int m_code = 0;
};
