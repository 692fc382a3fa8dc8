// The capture engine: the table of shared windows, the event thread that
// keeps it up to date from the desktop's reports (damage, moves, mapping,
// focus), and the capture thread that turns the table's first entry into
// share pictures, its cursor shape and position and its state packets.
#pragma once

#include "windowsystem.h"

#include <QString>

#include <cstdint>

constexpr int kCaptureEntries = 128;
// A picture of more pixels than 2560 x 1920 is refused.
constexpr int64_t kMaxSharePixels = 4915200;

// What sharing must tell the user (a window too large to share) goes to
// standard output and, translated, to this handler, on the capture thread;
// the user-interface host sets it and shows the warning on its own thread.
// Null: only the output.
using ShareWarningHandler = void (*)(const QString &text, const QString &caption);
void setShareWarningHandler(ShareWarningHandler handler);

// The event thread runs from engine start to shutdown.
void startCaptureEvents();
void stopCaptureEvents();
// The capture thread runs from the first member's join to hang-up.
void startScreenCapture();
void stopScreenCapture();

// Table operations (any thread).
int addSharedWindow(const WsWindow &window);
int removeSharedWindow(const WsWindow &window, bool notify);
int findSharedWindow(const WsWindow &window);
WsWindow capturedWindow(int index);
int64_t capturedWindowPid(int index);
void markWindowDirty(int index, const WsWindow &window, bool onlyWhenVisible);
bool isRectVisible(int index, const WsRect &rect);
bool foregroundAllowed();

// This thread's window system connection (created on first use).
WindowSystem *threadWindowSystem();
