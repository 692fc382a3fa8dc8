// The window a sharing test shares on a real X server: a known picture (the
// test pattern), a block repainted in a new colour on every key press, and
// every input event it receives printed on standard output:
//   READY <window id>
//   BUTTON press|release <button> <x> <y>      (window coordinates)
//   KEY press|release 0x<keysym>
//   BLOCK <argb>                                 (after a repaint)
// Options: --title T --x X --y Y --width W --height H [--undecorated] (no
// frame from the window manager: the outer rectangle is the window's own)
// [--fill ARGB] (one colour in place of the pattern, as a cover).
// Ends on SIGTERM, or when the window is closed.
#include "share_pattern.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

int intOption(int argc, char **argv, const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

const char *textOption(int argc, char **argv, const char *name, const char *fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *title = textOption(argc, argv, "--title", "Share Target");
    const int width = intOption(argc, argv, "--width", 400), height = intOption(argc, argv, "--height", 300);
    const int x = intOption(argc, argv, "--x", 50), y = intOption(argc, argv, "--y", 60);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "share_test_window: cannot open the display\n");
        return 2;
    }
    const int screen = DefaultScreen(display);
    Visual *visual = DefaultVisual(display, screen);
    if (DefaultDepth(display, screen) != 24) {
        std::fprintf(stderr, "share_test_window: needs a 24-bit screen\n");
        return 2;
    }
    const Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), x, y, unsigned(width), unsigned(height), 0, 0, 0);
    XStoreName(display, window, title);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, window, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char *>(title),
                    int(std::strlen(title)));
    const long pid = long(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pid), 1);
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(display, window, &hints);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--undecorated") == 0) {
            // Motif hints: the decorations field given, and empty.
            const long motif[5] = {2, 0, 0, 0, 0};
            const Atom hintsAtom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
            XChangeProperty(display, window, hintsAtom, hintsAtom, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(motif), 5);
        }
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, const_cast<Atom *>(&deleteWindow), 1);
    XSelectInput(display, window,
                 ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                     StructureNotifyMask);

    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    uint32_t block = 0;
    const char *fillText = textOption(argc, argv, "--fill", nullptr);
    const uint32_t fill = fillText ? uint32_t(std::strtoul(fillText, nullptr, 16)) : 0;
    auto render = [&] {
        if (fillText) {
            std::fill(pixels.begin(), pixels.end(), fill);
            return;
        }
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col)
                pixels[size_t(row) * size_t(width) + size_t(col)] = sharePatternPixel(col, row, block);
    };
    render();
    XImage *image = XCreateImage(display, visual, 24, ZPixmap, 0, reinterpret_cast<char *>(pixels.data()),
                                 unsigned(width), unsigned(height), 32, width * 4);
    const GC gc = XCreateGC(display, window, 0, nullptr);
    XMapWindow(display, window);
    XFlush(display);

    bool ready = false;
    for (;;) {
        XEvent ev;
        XNextEvent(display, &ev);
        switch (ev.type) {
        case Expose:
            XPutImage(display, window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
            if (!ready) {
                ready = true;
                XSync(display, False);
                std::printf("READY %lu\n", static_cast<unsigned long>(window));
            }
            break;
        case ButtonPress:
        case ButtonRelease:
            std::printf("BUTTON %s %u %d %d\n", ev.type == ButtonPress ? "press" : "release", ev.xbutton.button,
                        ev.xbutton.x, ev.xbutton.y);
            break;
        case KeyPress:
        case KeyRelease: {
            // The keysym as the keyboard maps this key with the event's
            // modifiers at the moment the event is read.
            char text[16];
            KeySym sym = NoSymbol;
            XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
            std::printf("KEY %s 0x%lx\n", ev.type == KeyPress ? "press" : "release", static_cast<unsigned long>(sym));
            if (ev.type == KeyPress) {
                block = 0xFF000000u | ((block * 2654435761u + 0x9E3779u) & 0xFFFFFFu);
                render();
                XPutImage(display, window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
                XSync(display, False);
                std::printf("BLOCK %08x\n", block);
            }
            break;
        }
        case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
        case ClientMessage:
            if (Atom(ev.xclient.data.l[0]) == deleteWindow) {
                image->data = nullptr;
                XDestroyImage(image);
                XCloseDisplay(display);
                return 0;
            }
            break;
        default: break;
        }
    }
}
