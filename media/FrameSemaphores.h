// The two 40 ms frame clocks of the process. Every captured audio frame
// releases audioFrameSemaphore (application sharing paces its sends on it)
// and then recordFrameSemaphore (the recorder's tick). Each sound engine
// installs a fresh pair when it is made and closes it when it goes, so a
// waiter holds the pair it took and sees a failed wait when its engine stops.
#pragma once

#include "countingsemaphore.h"

#include <memory>

using FrameSemaphore = std::shared_ptr<CountingSemaphore>;

// The current pair; null until the first sound engine exists.
FrameSemaphore audioFrameSemaphore();
FrameSemaphore recordFrameSemaphore();

// A sound engine's construction: closes any earlier pair and installs a new
// one (initial count 0, ceiling 32).
void installFrameSemaphores();
// A sound engine's destruction: closes the current pair (waiters wake with
// failure); the slots keep the closed pair until the next install.
void closeFrameSemaphores();
// After a frame was handed on: audio first, then record. A release at the
// ceiling fails quietly (the count stays at 32).
void releaseFrameSemaphores();
