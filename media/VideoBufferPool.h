// Reusable frame memory for one video tile. Every picture a tile presents
// lives in a VideoBuffer; when Qt drops the last QVideoFrame over it, the
// buffer goes back to the free list of its pool, so a steady stream of one
// picture size allocates nothing. A buffer outliving its pool (the tile was
// destroyed while the renderer still held a frame) deletes itself instead.
#pragma once

#include <QAbstractVideoBuffer>
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QSize>
#include <QWeakPointer>

class VideoBufferPool {
public:
    // Plain memory for QVideoFrame (Qt's own memory buffer is private):
    // one byte array, mapped in place.
    class VideoBuffer : public QAbstractVideoBuffer {
    public:
        VideoBuffer(const QByteArray &data, QSize size, int bytesPerLine, const QWeakPointer<VideoBufferPool> &pool);
        ~VideoBuffer() override;

        // Called by Qt when the last frame using this buffer goes away, on
        // whichever thread drops it.
        void release() override;

        MapMode mapMode() const override { return mode; }
        uchar *map(MapMode mode, int *numBytes, int *bytesPerLine) override;
        void unmap() override { mode = NotMapped; }

        int byteCount() const { return bytes; }
        int lineBytes() const { return stride; }
        int width() const { return frameSize.width(); }
        int height() const { return frameSize.height(); }
        QSize size() const { return frameSize; }

    private:
        QByteArray data;
        MapMode mode = NotMapped;
        int bytes;
        int stride;
        QSize frameSize;
        QWeakPointer<VideoBufferPool> pool;
    };

    VideoBufferPool() = default;
    ~VideoBufferPool();
    VideoBufferPool(const VideoBufferPool &) = delete;
    VideoBufferPool &operator=(const VideoBufferPool &) = delete;

    // The oldest free buffer, or null when none is free. The caller owns it.
    VideoBuffer *take();
    // Deletes every free buffer.
    void clear();

private:
    friend class VideoBuffer;
    void giveBack(VideoBuffer *buffer);

    QMutex mutex;
    QList<VideoBuffer *> freeList;
};
