// The media clock: 32-bit milliseconds that only move forward, as the time
// stamps on the wire and the pacing of audio, video, sharing and recording
// expect them. It wraps after about 49 days; compare times as
// (int32_t)(a - b), never with a plain less-than.
#pragma once

#include <cstdint>

// Milliseconds of the media clock (the system's monotonic clock unless a
// test installed the fake one).
uint32_t timeGetTime();

// The media clock in sample positions (1/16 ms), as fine as the clock
// reads: timeGetTime() x 16 plus the part of the current millisecond gone.
// Where a sound is placed by a single reading, a millisecond is too coarse:
// an echo canceller's reference that moves by a few samples must learn its
// echo path anew.
uint32_t mediaClockSamplePosition();

// Test hook: with the fake clock on, timeGetTime returns a value that moves
// only through mediaClockSet and mediaClockAdvance, so pacing and rate
// rules can be walked step by step. Off restores the monotonic clock.
void mediaClockUseFake(bool on, uint32_t startMs = 0);
bool mediaClockIsFake();
void mediaClockSet(uint32_t ms);
void mediaClockAdvance(uint32_t ms);
