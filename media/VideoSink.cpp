/*
 * Routes pictures and lookups to registered sinks through one read-write lock over all slots.
 * Pushes share the lock and can run side by side, while registration waits for them to finish. A
 * sink must therefore not register or unregister from inside pushYuvData(), because its thread
 * would wait for its own read lock.
 */
#include "VideoSink.h"

#include <QReadWriteLock>

namespace {
QReadWriteLock registryLock;
VideoSink *items[kVideoItemCount] = {};
VideoSink *shareItem = nullptr;

bool validIndex(int index) { return index >= 0 && index < kVideoItemCount; }
} // namespace

bool pushToVideoItem(int index, const uint8_t *picture, int width, int height, bool noKeep)
{
    if (!validIndex(index))
        return false;
    QReadLocker lock(&registryLock);
    VideoSink *sink = items[index];
    if (!sink)
        return false;
    sink->pushYuvData(picture, width, height, noKeep);
    return true;
}

bool pushToAppShareVideoItem(const uint8_t *picture, int width, int height, bool noKeep)
{
    QReadLocker lock(&registryLock);
    if (!shareItem)
        return false;
    shareItem->pushYuvData(picture, width, height, noKeep);
    return true;
}

bool hasVideoItem(int index)
{
    if (!validIndex(index))
        return false;
    QReadLocker lock(&registryLock);
    // The answer can be outdated once the lock is released; a push reports for itself whether it
    // found a tile.
    return items[index] != nullptr;
}

bool hasAppShareVideoItem()
{
    QReadLocker lock(&registryLock);
    return shareItem != nullptr;
}

void registerVideoItem(int index, VideoSink *sink)
{
    if (!validIndex(index))
        return;
    QWriteLocker lock(&registryLock);
    // A null sink empties the slot. The replaced sink is neither told nor deleted.
    items[index] = sink;
}

void registerAppShareVideoItem(VideoSink *sink)
{
    QWriteLocker lock(&registryLock);
    shareItem = sink;
}

void unregisterVideoSink(VideoSink *sink)
{
    QWriteLocker lock(&registryLock);
    // No early exit, since one sink may hold several slots.
    for (VideoSink *&item : items)
        if (item == sink)
            item = nullptr;
    if (shareItem == sink)
        shareItem = nullptr;
}

VideoSink *videoItemAt(int index)
{
    if (!validIndex(index))
        return nullptr;
    QReadLocker lock(&registryLock);
    // The lock covers only the lookup, so the caller must keep the sink alive while using it.
    return items[index];
}

VideoSink *appShareVideoItemSink()
{
    QReadLocker lock(&registryLock);
    return shareItem;
}
