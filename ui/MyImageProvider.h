// Image provider "myimageprovider": serves the remote mouse cursor of a
// received share as "cursor.png" (the share tile's cursor image).
#pragma once

#include <QQuickImageProvider>

class MyImageProvider : public QQuickImageProvider {
public:
    MyImageProvider();
    // The share tile's cursor for id "cursor.png"; a null image for any
    // other id or without a share tile. The requested size is ignored.
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};
