#pragma once

#include <QMutex>
#include <QThread>

#include <cstdint>
#include <deque>

// Codes posted to a worker's queue. They follow the numbering of the
// platform's private window messages (1024 + 100 and up); 1128 to 1131 are
// free and 1132 belongs to the remote-control event of application sharing,
// which never goes through these queues.
enum ThreadMessageCode : int32_t {
    THREAD_MSG_STOP = 1124,
    THREAD_MSG_START_SENDING = 1125,
    THREAD_MSG_STOP_SENDING = 1126,
    THREAD_MSG_SET_BITRATE = 1127,
    THREAD_MSG_RESTART_ENCODER = 1133,
    THREAD_MSG_KEY_FRAME = 1134,
};

struct ThreadMessage {
    int32_t code = 0;
    int32_t param = 0;
};

// An unbounded first-in first-out queue of ThreadMessage records. Any thread
// may post; only the owning worker takes, once per turn of its loop, and
// taking never blocks.
class ThreadMessaging {
public:
    // Above this many waiting records every post prints a warning; the
    // record is queued all the same.
    static constexpr size_t warnAbove = 200;

    ThreadMessaging() = default;
    ThreadMessaging(const ThreadMessaging &) = delete;
    ThreadMessaging &operator=(const ThreadMessaging &) = delete;
    virtual ~ThreadMessaging() = default;

    void postMessage(int code, int param);
    void postMessage(int code);

    // Copies the oldest record into out and removes it; false (out
    // untouched) when nothing waits.
    bool getMessage(ThreadMessage &out);

    size_t pendingMessages() const;

private:
    mutable QMutex queueMutex;
    std::deque<ThreadMessage> queue;
};

// Base of every long-running worker: a QThread that carries its own queue.
// Subclasses override run() and poll the queue once per loop turn.
class Thread : public QThread, public ThreadMessaging {
public:
    Thread();
    ~Thread() override;
};
