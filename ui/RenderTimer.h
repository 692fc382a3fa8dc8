// Measures the scene graph of the window the item is in: the average time
// a frame takes to render (between the window's beforeRendering and
// afterRendering) and the frames drawn per second, each over the last 100
// frames. Measured on the render thread, published on the item's thread.
// QML type "RenderTimer" 1.0.
#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QQuickItem>

#include <memory>

class RenderTimer : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(double averageRenderTime READ averageRenderTime NOTIFY averageRenderTimeChanged)
    Q_PROPERTY(double averageFPS READ averageFPS NOTIFY averageFPSChanged)

public:
    static constexpr int kFrames = 100;

    explicit RenderTimer(QQuickItem *parent = nullptr);
    ~RenderTimer() override;

    double averageRenderTime() const { return m_averageRenderTime; }
    double averageFPS() const { return m_averageFPS; }
    void setAverageRenderTime(double ms);
    void setAverageFPS(double fps);

    // One measured interval between frame starts, and one render duration,
    // in milliseconds (any thread). Every 100th of each publishes the new
    // average; a sum of 0 ms gives an infinite frame rate.
    void addFrameInterval(int ms);
    void addRenderTime(int ms);

signals:
    void averageRenderTimeChanged(double averageRenderTime);
    void averageFPSChanged(double averageFPS);

public slots:
    void renderingStarted();
    void renderingFinished();
    void updateConnections(QQuickWindow *window);

private:
    void publish(void (RenderTimer::*setter)(double), double value);

    double m_averageRenderTime = 0;
    double m_averageFPS = 0;

    // The rings belong to the render thread; the mutex covers a move to a
    // window with a render thread of its own.
    QMutex ringMutex;
    QElapsedTimer timer;
    int renderTimes[kFrames] = {};
    int renderIndex = 0;
    int frameIntervals[kFrames] = {};
    int frameIndex = 0;
    bool first = true;

    // The window's render thread calls in through this, not through the
    // item: the item may go on the GUI thread while a frame is rendering,
    // and a slot called on an item in destruction would run on a half
    // destroyed object. The destructor clears the owner under the mutex, so
    // a call either finished before or finds no owner.
    struct RenderThreadGate {
        QMutex mutex;
        RenderTimer *owner;
    };
    std::shared_ptr<RenderThreadGate> gate;
    QMetaObject::Connection beforeConnection, afterConnection;
};
