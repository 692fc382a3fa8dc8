#include "RenderTimer.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QQuickWindow>
#include <QThread>

RenderTimer::RenderTimer(QQuickItem *parent) : QQuickItem(parent), gate(std::make_shared<RenderThreadGate>())
{
    gate->owner = this;
    if (window())
        updateConnections(window());
    connect(this, &QQuickItem::windowChanged, this, &RenderTimer::updateConnections);
}

RenderTimer::~RenderTimer()
{
    // The item's base leaves its window after this body and says so:
    // updateConnections must not run on what is left of the item then.
    disconnect(this, &QQuickItem::windowChanged, this, &RenderTimer::updateConnections);
    disconnect(beforeConnection);
    disconnect(afterConnection);
    // A frame that took its connection before the disconnect may still
    // call in: it waits here, or finds no owner.
    QMutexLocker lock(&gate->mutex);
    gate->owner = nullptr;
}

void RenderTimer::updateConnections(QQuickWindow *newWindow)
{
    // Frames of a window the item has left would mix into the averages.
    disconnect(beforeConnection);
    disconnect(afterConnection);
    if (!newWindow)
        return;
    // Direct: the signals come from the render thread, and the time must be
    // taken there, not when the GUI thread gets round to it.
    const std::shared_ptr<RenderThreadGate> g = gate;
    auto through = [g](void (RenderTimer::*slot)()) {
        return [g, slot] {
            QMutexLocker lock(&g->mutex);
            if (g->owner)
                (g->owner->*slot)();
        };
    };
    beforeConnection = connect(newWindow, &QQuickWindow::beforeRendering, newWindow,
                               through(&RenderTimer::renderingStarted), Qt::DirectConnection);
    afterConnection = connect(newWindow, &QQuickWindow::afterRendering, newWindow,
                              through(&RenderTimer::renderingFinished), Qt::DirectConnection);
}

void RenderTimer::renderingStarted()
{
    int elapsed;
    {
        QMutexLocker lock(&ringMutex);
        if (first) {
            first = false;
            timer.start();
            return;
        }
        elapsed = int(timer.restart());
    }
    addFrameInterval(elapsed);
}

void RenderTimer::renderingFinished()
{
    int elapsed;
    {
        QMutexLocker lock(&ringMutex);
        if (first)
            return;
        elapsed = int(timer.elapsed());
    }
    addRenderTime(elapsed);
}

void RenderTimer::addFrameInterval(int ms)
{
    double fps;
    {
        QMutexLocker lock(&ringMutex);
        frameIntervals[frameIndex] = ms;
        frameIndex = (frameIndex + 1) % kFrames;
        if (frameIndex != 0)
            return;
        long long sum = 0;
        for (int v : frameIntervals)
            sum += v;
        fps = 100000.0 / double(sum);
    }
    publish(&RenderTimer::setAverageFPS, fps);
}

void RenderTimer::addRenderTime(int ms)
{
    double average;
    {
        QMutexLocker lock(&ringMutex);
        renderTimes[renderIndex] = ms;
        renderIndex = (renderIndex + 1) % kFrames;
        if (renderIndex != 0)
            return;
        long long sum = 0;
        for (int v : renderTimes)
            sum += v;
        average = double(sum) / 100.0;
    }
    publish(&RenderTimer::setAverageRenderTime, average);
}

void RenderTimer::publish(void (RenderTimer::*setter)(double), double value)
{
    if (QThread::currentThread() == thread()) {
        (this->*setter)(value);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, setter, value] { (this->*setter)(value); }, Qt::QueuedConnection);
}

void RenderTimer::setAverageRenderTime(double ms)
{
    if (ms == m_averageRenderTime)
        return;
    m_averageRenderTime = ms;
    emit averageRenderTimeChanged(ms);
}

void RenderTimer::setAverageFPS(double fps)
{
    if (fps == m_averageFPS)
        return;
    m_averageFPS = fps;
    emit averageFPSChanged(fps);
}
