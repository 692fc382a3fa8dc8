// Shared helpers of the user-interface object tests: waiting on the event
// loop for a condition, a scene of the test's own loaded into a view, I420
// test pictures, and a video surface that keeps what was presented to it.
#pragma once

#include <QAbstractVideoSurface>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QQuickView>
#include <QThread>
#include <QUrl>

#include "test_folders.h"
#include <QVideoFrame>
#include <QVideoSurfaceFormat>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

// Turns the event loop until cond holds; generous, as the tests run under
// the sanitizers on a loaded machine.
inline bool waitFor(const std::function<bool()> &cond, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

// The folder for a test's files: the build's for this test, else the
// system's temporary one.
inline QString testTmpDir() { return testFolder(); }

// Writes the scene into that folder as fileName and loads it into view;
// whether it is ready.
inline bool loadScene(QQuickView &view, const QString &fileName, const QByteArray &qml)
{
    const QString path = testTmpDir() + QLatin1Char('/') + fileName;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(qml) != qml.size())
        return false;
    file.close();
    view.setSource(QUrl::fromLocalFile(path));
    return view.status() == QQuickView::Ready;
}

// Runs every event already posted (the tiles hand frames over queued).
inline void drainEvents()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// An I420 picture whose every byte tells its plane and position, so a
// misplaced row or plane shows.
inline std::vector<uint8_t> numberedPicture(int width, int height, int seed = 0)
{
    std::vector<uint8_t> data(size_t(width) * height * 3 / 2);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t((i * 7 + size_t(seed) * 13 + i / 251) & 0xff);
    return data;
}

// One presented frame, copied out while mapped.
struct PresentedFrame {
    int width = 0;
    int height = 0;
    int planes = 0;
    int bytesPerLine[3] = {};
    std::vector<uint8_t> bytes; // the whole mapped buffer
    int mappedBytes = 0;
    const void *bufferAddress = nullptr;
};

// A YUV 4:2:0 surface in the role of the VideoOutput's: records each frame
// it is shown and lets it go at once, so its buffer returns to the pool.
class RecordingSurface : public QAbstractVideoSurface {
public:
    bool acceptFormat = true;
    bool keepFrames = true;
    int starts = 0;
    std::vector<PresentedFrame> frames;
    std::vector<QVideoFrame> held; // frames kept alive on purpose

    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const override
    {
        if (type != QAbstractVideoBuffer::NoHandle)
            return {};
        return {QVideoFrame::Format_YUV420P};
    }

    bool start(const QVideoSurfaceFormat &format) override
    {
        if (!acceptFormat)
            return false;
        ++starts;
        return QAbstractVideoSurface::start(format);
    }

    bool present(const QVideoFrame &frame) override
    {
        if (!keepFrames)
            return true;
        QVideoFrame copy(frame);
        PresentedFrame out;
        out.width = copy.width();
        out.height = copy.height();
        out.bufferAddress = copy.buffer();
        if (copy.map(QAbstractVideoBuffer::ReadOnly)) {
            out.planes = copy.planeCount();
            for (int p = 0; p < 3 && p < out.planes; ++p)
                out.bytesPerLine[p] = copy.bytesPerLine(p);
            out.mappedBytes = copy.mappedBytes();
            out.bytes.assign(copy.bits(), copy.bits() + copy.mappedBytes());
            copy.unmap();
        }
        frames.push_back(std::move(out));
        return true;
    }
};
