// Shared steps of the recorder tests: the recorder's clock driven by hand.
#pragma once

#include "FrameSemaphores.h"
#include "data_collector.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

// Releases the current record clock n times, one by one; a release at the
// ceiling waits until the recorder has taken some.
inline void releaseTicks(int n)
{
    FrameSemaphore clock = recordFrameSemaphore();
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        while (!clock->release() && t.elapsed() < 20000)
            QThread::msleep(1);
    }
}

// Waits (generously) until the recorder has done `ticks` ticks.
inline bool waitForTicks(const data_collector &r, int ticks)
{
    QElapsedTimer t;
    t.start();
    while (r.ticks() < ticks && t.elapsed() < 60000) {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    return r.ticks() == ticks;
}

// Waits until the clock has nothing pending (the recorder took every release).
inline bool waitForIdleClock()
{
    QElapsedTimer t;
    t.start();
    while (recordFrameSemaphore()->count() > 0 && t.elapsed() < 60000)
        QThread::msleep(2);
    return recordFrameSemaphore()->count() == 0;
}
