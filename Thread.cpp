/*
 * Lets any thread hand work to a worker through a mutex-guarded queue, from which the worker takes
 * one record at a time without waiting.
 */
#include "Thread.h"

#include <QMutexLocker>

#include <cstdio>

void ThreadMessaging::postMessage(int code, int param)
{
    QMutexLocker lock(&queueMutex);
    queue.push_back(ThreadMessage{code, param});
    // The record just added counts: 200 waiting stay silent, 201 print the warning.
    if (queue.size() > warnAbove) {
        std::fputs("WARNING: The message queue in Thread xxx is full!\n", stdout);
        std::fflush(stdout);
    }
}

void ThreadMessaging::postMessage(int code) { postMessage(code, 0); }

bool ThreadMessaging::getMessage(ThreadMessage &out)
{
    QMutexLocker lock(&queueMutex);
    if (queue.empty())
        return false;
    out = queue.front();
    queue.pop_front();
    return true;
}

size_t ThreadMessaging::pendingMessages() const
{
    QMutexLocker lock(&queueMutex);
    return queue.size();
}

Thread::Thread() : QThread(nullptr) { }

Thread::~Thread() = default;
