// Test controls of the fake window system (KORVALIN_SCREEN=fake): a desktop
// of windows held in memory, in stacking order, whose changes are reported
// to the fake event source as the X11 one would report them, and a record
// of the requests made of it.
#pragma once

#include "windowsystem.h"

#include <string>
#include <vector>

// An empty desktop of `screens` X screens of 1280 x 720 whose default
// screen has the given monitors (the first the primary one).
void fakeWsReset(int screens = 1, const std::vector<WsRect> &monitors = {{0, 0, 1280, 720}});
// A new top-level window at the top of the stack; its id.
uint64_t fakeWsAddWindow(const std::string &title, const WsRect &rect, int64_t pid, bool viewable = true);
void fakeWsSetRect(uint64_t xid, const WsRect &rect);
void fakeWsSetMinimised(uint64_t xid, bool minimised);
void fakeWsSetViewable(uint64_t xid, bool viewable);
void fakeWsRemove(uint64_t xid);
void fakeWsRaiseToTop(uint64_t xid);
void fakeWsSetActive(uint64_t xid);
void fakeWsDamage(const WsRect &rect);
void fakeWsSetCursor(int x, int y);
// "raise <id>", "restore <id>", "place <id> x y w h", in order.
std::vector<std::string> fakeWsRequests();

std::unique_ptr<WindowSystem> createFakeWindowSystem();
std::unique_ptr<WindowEvents> createFakeWindowEvents();
