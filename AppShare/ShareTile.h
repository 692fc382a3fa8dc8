// What the share tile shows besides its pictures: whether a share is on,
// the sharer's cursor (image, hot spot, position over the picture) and the
// tile's caption. The pictures go through the tile registry
// (pushToAppShareVideoItem); this state is written by the share receiver,
// the local preview and remote control on their threads and read by the
// tile on the GUI thread, which subscribes to changes.
#pragma once

#include <QImage>
#include <QString>

#include <functional>

struct ShareTileView {
    bool hasVideo = false;
    QImage cursor; // ARGB32, at most 64 x 64; null before the first shape
    int hotX = 0, hotY = 0; // the cursor offset: image pixel that sits on the position
    double cursorX = 0, cursorY = 0;
    QString name;
};

ShareTileView shareTileView();
void shareTileSetHasVideo(bool on);
bool shareTileHasVideo();
void shareTileSetCursor(const QImage &image, int hotX, int hotY);
void shareTileSetCursorPos(double x, double y);
void shareTileSetName(const QString &name);
// Called after every change, on the changing thread (the tile re-posts to
// its own thread); an empty function removes the listener.
void setShareTileListener(std::function<void()> listener);
