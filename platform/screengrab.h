// The screen as application sharing and the recorder read it: rectangles of
// the virtual desktop as 32-bit pixels, and the mouse cursor's shape and
// position. Each user opens its own grabber (on X11 its own display
// connection), so a capture thread and the recorder never share one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// 0xAARRGGBB words, rows top-down, stride in pixels equal to the width.
struct GrabbedImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

// The cursor: its image at most 32 x 32 (ARGB, straight alpha), the hot
// spot inside it, the position of the hot spot on the virtual desktop and
// a serial that changes with the shape.
struct CursorShape {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    int x = 0;
    int y = 0;
    uint64_t serial = 0;
    std::vector<uint32_t> pixels;
};

class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // The virtual desktop's size (all screens).
    virtual bool desktopSize(int &width, int &height) = 0;
    // Copies the rectangle (x, y, width, height) of the virtual desktop;
    // the parts outside it are black. False when the screen cannot be read.
    virtual bool grab(int x, int y, int width, int height, GrabbedImage &out) = 0;
    // The current cursor; false when none can be read (the caller then draws
    // its built-in arrow).
    virtual bool cursor(CursorShape &out) = 0;
};

// A grabber of the screen in use: X11 on the display the process runs on,
// or the fake one when KORVALIN_SCREEN=fake; null when no display can be
// opened. screen: the X screen to read (-1 or one the display lacks: the
// default one); each X screen of several is a desktop of its own.
std::unique_ptr<ScreenGrabber> createScreenGrabber(int screen = -1);
