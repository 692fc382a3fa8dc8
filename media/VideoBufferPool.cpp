/*
 * Buffers circulate between a mutex-guarded free list and their users: take() removes from the
 * front, and release() appends at the back through giveBack(). Each buffer holds its pool weakly,
 * so release() can tell whether there is still a list to return to.
 */
#include "VideoBufferPool.h"

VideoBufferPool::VideoBuffer::VideoBuffer(const QByteArray &bytesIn, QSize size, int bytesPerLine,
                                          const QWeakPointer<VideoBufferPool> &owner)
    : QAbstractVideoBuffer(NoHandle), data(bytesIn), bytes(bytesIn.size()), stride(bytesPerLine), frameSize(size),
      pool(owner)
{ }

VideoBufferPool::VideoBuffer::~VideoBuffer() = default;

uchar *VideoBufferPool::VideoBuffer::map(MapMode requested, int *numBytes, int *bytesPerLine)
{
    // One mapping at a time, as Qt's own memory buffer does.
    if (mode != NotMapped || requested == NotMapped || data.isEmpty())
        return nullptr;
    mode = requested;
    if (numBytes)
        *numBytes = data.size();
    if (bytesPerLine)
        *bytesPerLine = stride;
    // The non-const data() detaches, so bytes still shared with another QByteArray are copied here
    // and writes stay in this buffer.
    return reinterpret_cast<uchar *>(data.data());
}

void VideoBufferPool::VideoBuffer::release()
{
    // A buffer returned while still mapped would refuse every later map().
    mode = NotMapped;
    // The strong reference keeps the pool alive until giveBack() has finished.
    if (QSharedPointer<VideoBufferPool> owner = pool.toStrongRef())
        owner->giveBack(this);
    else
        delete this;
}

VideoBufferPool::~VideoBufferPool() { clear(); }

VideoBufferPool::VideoBuffer *VideoBufferPool::take()
{
    QMutexLocker lock(&mutex);
    return freeList.isEmpty() ? nullptr : freeList.takeFirst();
}

void VideoBufferPool::clear()
{
    QMutexLocker lock(&mutex);
    qDeleteAll(freeList);
    freeList.clear();
}

void VideoBufferPool::giveBack(VideoBuffer *buffer)
{
    QMutexLocker lock(&mutex);
    freeList.append(buffer);
}
