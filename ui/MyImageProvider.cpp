#include "MyImageProvider.h"

#include "MyVideoItem.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

MyImageProvider::MyImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) { }

QImage MyImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    Q_UNUSED(requestedSize);
    if (id != QLatin1String("cursor.png"))
        return QImage();
    // The tiles live on the GUI thread; an asynchronous image load asks from
    // a loader thread and reads there.
    QImage image;
    auto read = [&image] {
        if (MyVideoItem *tile = appShareVideoItem())
            image = tile->cursorImage();
    };
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        read();
    else
        QMetaObject::invokeMethod(app, read, Qt::BlockingQueuedConnection);
    if (size && !image.isNull())
        *size = image.size();
    return image;
}
