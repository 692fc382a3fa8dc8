// Priorities of the media threads. Sound must keep flowing while the
// machine is busy: the capture pull and the play-out threads are the
// highest of the process, the sound engine's frame thread and the network
// thread that carries the members' sound just above normal.
// Linux gives a thread real-time scheduling only where the process may
// have it (root, CAP_SYS_NICE or an RLIMIT_RTPRIO); elsewhere a lower nice
// value where that is allowed; elsewhere the thread stays as it is.
#pragma once

enum class ThreadPriority {
    AboveNormal, // the sound engine's frame thread, the network thread
    Highest, // capture pull, play-out, the sound server link
};

// Raises the calling thread; false when the system allowed neither.
// KORVALIN_THREAD_PRIORITY=normal leaves every thread as it is.
bool raiseCurrentThreadPriority(ThreadPriority priority);

// Names the calling thread as ps, top, perf and /proc/<pid>/task show it
// (the system keeps the first 15 characters).
void nameCurrentThread(const char *name);
