// Waiting for a window manager on a test's own X server until it really
// frames windows.
#pragma once

#include <string>

// True once a window manager runs on display and has framed a probe window
// of ours; false after timeoutMs. Naming its check window on the root is
// not enough: openbox does that early in its start, and a window mapped
// before its start has ended is often never managed nor shown.
bool waitForWindowManager(const std::string &display, int timeoutMs);
