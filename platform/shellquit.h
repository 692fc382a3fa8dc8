#pragma once

#include <functional>

// Runs onTerminate on the calling thread's event loop when the process gets
// SIGTERM, SIGINT or SIGHUP (a session ending, a kill, Ctrl+C), so the client
// can end the way its own Quit does. Call once, from the GUI thread, after
// the application object exists.
void installTerminationHandler(std::function<void()> onTerminate);
