/*
 * Keeps one process-wide share tile state behind a single mutex. A setter writes under the lock
 * and then calls the listener; readers get a copy, so nothing outside holds a reference into the
 * shared state.
 */
#include "ShareTile.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex tileMutex;
ShareTileView &tile()
{
    static ShareTileView view;
    return view;
}
std::function<void()> &listener()
{
    static std::function<void()> l;
    return l;
}

void changed()
{
    // The listener is copied under the lock and called after its release: a listener that calls
    // shareTileView() would otherwise block on the mutex its own thread holds.
    std::function<void()> l;
    {
        QMutexLocker lock(&tileMutex);
        l = listener();
    }
    if (l)
        l();
}

} // namespace

ShareTileView shareTileView()
{
    QMutexLocker lock(&tileMutex);
    return tile();
}

void shareTileSetHasVideo(bool on)
{
    {
        QMutexLocker lock(&tileMutex);
        if (tile().hasVideo == on)
            return;
        tile().hasVideo = on;
    }
    changed();
}

bool shareTileHasVideo()
{
    QMutexLocker lock(&tileMutex);
    return tile().hasVideo;
}

void shareTileSetCursor(const QImage &image, int hotX, int hotY)
{
    {
        QMutexLocker lock(&tileMutex);
        // Image and hot spot change under one lock, so no reader pairs a new image with an old
        // offset.
        tile().cursor = image;
        tile().hotX = hotX;
        tile().hotY = hotY;
    }
    changed();
}

void shareTileSetCursorPos(double x, double y)
{
    {
        QMutexLocker lock(&tileMutex);
        if (tile().cursorX == x && tile().cursorY == y)
            return;
        tile().cursorX = x;
        tile().cursorY = y;
    }
    changed();
}

void shareTileSetName(const QString &name)
{
    {
        QMutexLocker lock(&tileMutex);
        if (tile().name == name)
            return;
        tile().name = name;
    }
    changed();
}

void setShareTileListener(std::function<void()> l)
{
    QMutexLocker lock(&tileMutex);
    listener() = std::move(l);
}
