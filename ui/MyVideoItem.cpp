/*
 * Takes pictures from any thread and shows them on the GUI thread. pushYuvData checks and locks,
 * presentLocked copies the picture into a padded pool buffer and queues doUpdate, and doUpdate
 * starts the surface if needed and presents. The last kept picture is replayed when a new surface
 * is set and dropped when the video ends. Producers see only the surfaceSet flag, not the surface
 * itself. Caption and cursor setters take a separate path, through callOwnThread to p_ slots that
 * emit on change.
 */
#include "MyVideoItem.h"

#include <QAbstractVideoSurface>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSurfaceFormat>

#include <cstring>
#include <memory>

namespace {

// One switch for all items, atomic because producers read it without a lock.
std::atomic<bool> accepting{false};

int lumaStride(int width) { return (width + 3) & ~3; }

// A picture whose padded buffer would not fit the int sizes of Qt's video
// frames is refused instead of overflowing them.
bool plausibleSize(int width, int height)
{
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16))
        return false;
    // Computed in 64 bits: 65536 x 65536 needs (65536 + 32768) * 65536 bytes, about three times
    // the int limit, and is refused.
    const long long luma = (static_cast<long long>(width) + 3) & ~3LL;
    const long long chroma = ((luma / 2) + 3) & ~3LL;
    return (luma + chroma) * height <= 0x7fffffffLL;
}
int chromaStride(int luma) { return ((luma / 2) + 3) & ~3; }

// Owns a filled buffer on its way to the GUI thread. When the queued call
// never runs (the item is destroyed first), the buffer still goes back to
// its pool or deletes itself.
struct PendingBuffer {
    VideoBufferPool::VideoBuffer *buffer;
    explicit PendingBuffer(VideoBufferPool::VideoBuffer *b) : buffer(b) { }
    ~PendingBuffer()
    {
        if (buffer)
            buffer->release();
    }
    VideoBufferPool::VideoBuffer *take()
    {
        // Emptying the holder passes the buffer on, so the destructor does not release it a second
        // time.
        VideoBufferPool::VideoBuffer *b = buffer;
        buffer = nullptr;
        return b;
    }
};

} // namespace

void setVideoItemsAccepting(bool on) { accepting.store(on); }
bool videoItemsAccepting() { return accepting.load(); }

MyVideoItem *videoItem(int index) { return dynamic_cast<MyVideoItem *>(videoItemAt(index)); }

MyVideoItem *appShareVideoItem() { return dynamic_cast<MyVideoItem *>(appShareVideoItemSink()); }

MyVideoItem::MyVideoItem(QQuickItem *parent) : QQuickItem(parent), pool(QSharedPointer<VideoBufferPool>::create())
{
    p_setCursorImage(QImage(QStringLiteral(":/icons/cursor-hand.png")));
    p_setCursorOffs(QPointF(9, 1));
    connect(this, &MyVideoItem::videoSurfaceChanged, this, &MyVideoItem::replayLastYuvData);
    connect(this, &MyVideoItem::hasVideoChanged, this, &MyVideoItem::resetLastYuvData);
}

MyVideoItem::~MyVideoItem()
{
    // Leaving the registry first waits for any push into this item to end;
    // no producer reaches it afterwards.
    unregisterVideoSink(this);
    QMutexLocker lock(&lastFrameMutex);
    lastWidth = 0;
    lastHeight = 0;
    // Buffers still held by frames delete themselves when released.
    pool.reset();
    lastFrame = QByteArray();
}

void MyVideoItem::setVidID(int id)
{
    if (id == m_vidID)
        return;
    // Only a place this item still holds is given up; another item may have registered for the
    // same index since.
    if (m_vidID >= 0 && m_vidID < kVideoItemCount && videoItemAt(m_vidID) == this) {
        // The registry removes a sink from every place it holds; the share
        // tile keeps its place.
        const bool isShare = appShareVideoItemSink() == this;
        unregisterVideoSink(this);
        if (isShare)
            registerAppShareVideoItem(this);
    }
    m_vidID = id;
    if (id >= 0 && id < kVideoItemCount)
        registerVideoItem(id, this);
    emit vidIDChanged(id);
}

void MyVideoItem::setRole(const QString &newRole)
{
    // The share place is taken only while no vidID is set; an item that already has an index just
    // stores the role text.
    if (newRole == QLatin1String("APP") && m_vidID == -1)
        registerAppShareVideoItem(this);
    m_role = newRole;
    emit roleChanged(m_role);
}

void MyVideoItem::setVideoSurface(QAbstractVideoSurface *surface)
{
    if (surface == m_videoSurface.data())
        return;
    m_videoSurface = surface;
    surfaceSet.store(surface != nullptr);
    emit videoSurfaceChanged(surface);
}

void MyVideoItem::pushYuvData(const uint8_t *data, int width, int height, bool noKeep)
{
    if (!accepting.load() || !surfaceSet.load() || !data || !plausibleSize(width, height))
        return;
    QMutexLocker lock(&lastFrameMutex);
    if (!pool)
        return;
    presentLocked(data, width, height);
    // An earlier kept picture stays as it was, and that one is replayed on the next surface.
    if (noKeep)
        return;
    const int bytes = width * height * 3 / 2;
    lastWidth = width;
    lastHeight = height;
    // The array only grows here: after 1280 x 720 (1382400 bytes) a 640 x 360 picture fills just
    // the first 345600, and lastWidth and lastHeight tell how much counts.
    if (lastFrame.size() < bytes)
        lastFrame.resize(bytes);
    if (lastFrame.size() < bytes) {
        lastWidth = 0;
        lastHeight = 0;
        return;
    }
    std::memcpy(lastFrame.data(), data, size_t(bytes));
}

void MyVideoItem::presentLocked(const uint8_t *data, int width, int height)
{
    const QSize size(width, height);
    // pushedSize is the producers' own copy of the size, so a run of equal pictures queues a
    // single update and m_vidSize stays with the GUI thread. Both start at 15 x 9.
    if (size != pushedSize) {
        pushedSize = size;
        QMetaObject::invokeMethod(
            this, [this, size] { setVidSize(size); }, Qt::QueuedConnection);
    }

    // Example for 6 x 4: L is 8, C is 4 and total is 8 * 4 + 4 * 4 = 48 bytes, while the packed
    // input has 36. total fits an int because pushYuvData refuses larger sizes.
    const int L = lumaStride(width);
    const int C = chromaStride(L);
    const int total = L * height + C * height;

    VideoBufferPool::VideoBuffer *buffer = nullptr;
    // Buffers of another layout are deleted as they come up, so after a size change the pool sheds
    // its old ones. The loop ends at a match or when the pool is empty.
    while (VideoBufferPool::VideoBuffer *candidate = pool->take()) {
        if (candidate->width() == width && candidate->height() == height && candidate->lineBytes() == L &&
            candidate->byteCount() == total) {
            buffer = candidate;
            break;
        }
        delete candidate;
    }
    if (!buffer)
        buffer = new VideoBufferPool::VideoBuffer(QByteArray(total, '\0'), size, L, pool.toWeakRef());

    int mappedBytes = 0;
    int mappedStride = 0;
    uchar *dst = buffer->map(QAbstractVideoBuffer::WriteOnly, &mappedBytes, &mappedStride);
    // The copy below relies on exactly this layout. A buffer that maps otherwise is deleted, not
    // released, so it does not return to the pool.
    if (!dst || mappedBytes != total || mappedStride != L) {
        if (buffer->mapMode() != QAbstractVideoBuffer::NotMapped)
            buffer->unmap();
        delete buffer;
        return;
    }

    // Input and buffer agree without padding only when the width is a multiple of 8: 640 gives L
    // 640 and C 320, but 12 gives C 8 against input rows of 6, so it is copied row by row.
    if (width == L && C == width / 2) {
        std::memcpy(dst, data, size_t(width) * height * 3 / 2);
    } else {
        for (int y = 0; y < height; ++y)
            std::memcpy(dst + size_t(y) * L, data + size_t(y) * width, size_t(width));
        const uint8_t *srcU = data + size_t(width) * height;
        const uint8_t *srcV = data + size_t(width) * height * 5 / 4;
        uchar *dstU = dst + size_t(L) * height;
        uchar *dstV = dst + size_t(L) * height + size_t(C) * height / 2;
        const int half = width / 2;
        for (int r = 0; r < height / 2; ++r) {
            const size_t srcOffset = size_t(r) * width / 2;
            std::memcpy(dstU + size_t(r) * C, srcU + srcOffset, size_t(half));
            std::memcpy(dstV + size_t(r) * C, srcV + srcOffset, size_t(half));
        }
    }
    buffer->unmap();

    // Always queued, also from the GUI thread: presentation happens in the
    // item's event loop, never inside a producer's call.
    auto pending = std::make_shared<PendingBuffer>(buffer);
    QMetaObject::invokeMethod(
        this, [this, pending] { doUpdate(pending->take()); }, Qt::QueuedConnection);
}

void MyVideoItem::doUpdate(void *raw)
{
    auto *buffer = static_cast<VideoBufferPool::VideoBuffer *>(raw);
    if (!buffer)
        return;
    QAbstractVideoSurface *surface = m_videoSurface.data();
    // The surface may have gone while the call was queued. Each early return from here on has to
    // release the buffer, since no frame owns it yet.
    if (!surface) {
        buffer->release();
        return;
    }
    // A surface takes frames only in the format it was started with, so a new picture size, such
    // as 1280 x 720 after 640 x 360, needs a stop and a start.
    const QVideoSurfaceFormat current = surface->surfaceFormat();
    if (!current.isValid() || current.pixelFormat() != QVideoFrame::Format_YUV420P ||
        current.frameSize() != buffer->size()) {
        if (surface->isActive())
            surface->stop();
        const QVideoSurfaceFormat format(buffer->size(), QVideoFrame::Format_YUV420P, QAbstractVideoBuffer::NoHandle);
        if (!surface->start(format)) {
            buffer->release();
            return;
        }
    }
    if (!surface->isActive()) {
        buffer->release();
        return;
    }
    // The frame owns the buffer from here on.
    QVideoFrame frame(buffer, buffer->size(), QVideoFrame::Format_YUV420P);
    surface->present(frame);
}

void MyVideoItem::setVidSize(QSize size)
{
    if (size == m_vidSize)
        return;
    m_vidSize = size;
    emit vidSizeChanged(size);
}

void MyVideoItem::replayLastYuvData(QAbstractVideoSurface *surface)
{
    if (!surface || !accepting.load())
        return;
    // Calls presentLocked directly, since pushYuvData would lock the same non-recursive mutex
    // again and hang.
    QMutexLocker lock(&lastFrameMutex);
    if (pool && !lastFrame.isEmpty() && lastWidth != 0 && lastHeight != 0)
        presentLocked(reinterpret_cast<const uint8_t *>(lastFrame.constData()), lastWidth, lastHeight);
}

void MyVideoItem::resetLastYuvData(bool videoActivated)
{
    // Only the end of the video clears the picture, so that a later surface does not begin with a
    // stale one.
    if (videoActivated)
        return;
    QMutexLocker lock(&lastFrameMutex);
    lastFrame = QByteArray();
    lastWidth = 0;
    lastHeight = 0;
}

template<typename T> void MyVideoItem::callOwnThread(const char *slot, const char *typeName, const T &value)
{
    // The slot is found by name at run time, so typeName must match its parameter. A queued call
    // copies the value through the meta-type system, so the reference need not outlive this call.
    const Qt::ConnectionType type = QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection;
    QMetaObject::invokeMethod(this, slot, type, QGenericArgument(typeName, &value));
}

void MyVideoItem::setQuality(int value) { callOwnThread("p_setQuality", "int", value); }
void MyVideoItem::setVoiceActivity(bool value) { callOwnThread("p_setVoiceActivity", "bool", value); }
void MyVideoItem::setHasVideo(bool value) { callOwnThread("p_setHasVideo", "bool", value); }
void MyVideoItem::setName(const QString &value) { callOwnThread("p_setName", "QString", value); }
void MyVideoItem::setNum(int value) { callOwnThread("p_setNum", "int", value); }
void MyVideoItem::setCursorImage(const QImage &value) { callOwnThread("p_setCursorImage", "QImage", value); }
void MyVideoItem::setCursorPos(const QPointF &value) { callOwnThread("p_setCursorPos", "QPointF", value); }
void MyVideoItem::setCursorOffs(const QPointF &value) { callOwnThread("p_setCursorOffs", "QPointF", value); }

// Like the other p_ slots, expects to run on the item's thread; comparing first keeps a repeated
// value from emitting.
void MyVideoItem::p_setQuality(int value)
{
    if (value == m_quality)
        return;
    m_quality = value;
    emit qualityChanged(value);
}

void MyVideoItem::p_setVoiceActivity(bool value)
{
    if (value == m_voiceActivity)
        return;
    m_voiceActivity = value;
    emit voiceActivityChanged(value);
}

void MyVideoItem::p_setHasVideo(bool value)
{
    if (value == m_hasVideo)
        return;
    m_hasVideo = value;
    emit hasVideoChanged(value);
}

void MyVideoItem::p_setName(const QString &value)
{
    if (value == m_name)
        return;
    m_name = value;
    emit nameChanged(value);
}

void MyVideoItem::p_setNum(int value)
{
    if (value == m_num)
        return;
    m_num = value;
    emit numChanged(value);
}

// QImage compares by content, so an equal picture in a new object emits nothing, at the price of
// comparing pixels.
void MyVideoItem::p_setCursorImage(const QImage &value)
{
    if (value == m_cursorImage)
        return;
    m_cursorImage = value;
    emit cursorImageChanged(value);
}

void MyVideoItem::p_setCursorPos(const QPointF &value)
{
    if (value == m_cursorPos)
        return;
    m_cursorPos = value;
    emit cursorPosChanged(value);
}

void MyVideoItem::p_setCursorOffs(const QPointF &value)
{
    if (value == m_cursorOffs)
        return;
    m_cursorOffs = value;
    emit cursorOffsChanged(value);
}
