// Test controls of the fake screen (KORVALIN_SCREEN=fake): a desktop held
// in memory that tests paint, a cursor they set, and a record of what was
// grabbed, so capture rules can be checked without an X server.
#pragma once

#include "screengrab.h"

#include <cstdint>

// A fresh black desktop of width x height, the built-in cursor absent
// (cursor() fails) and readable.
void fakeScreenReset(int width, int height);
void fakeScreenFill(int x, int y, int width, int height, uint32_t argb);
uint32_t fakeScreenPixel(int x, int y);
// The cursor the fake reports; its serial is taken as given.
void fakeScreenSetCursor(const CursorShape &shape);
void fakeScreenClearCursor();
// An unreadable screen makes grab() fail.
void fakeScreenSetReadable(bool readable);
// The rectangles grabbed since the last reset, in order.
struct FakeGrab {
    int x, y, width, height;
};
int fakeScreenGrabCount();
FakeGrab fakeScreenGrabAt(int index);

// The fake grabber itself (what createScreenGrabber returns in fake mode).
std::unique_ptr<ScreenGrabber> createFakeScreenGrabber();
