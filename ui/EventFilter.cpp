/*
 * Decides for each event whether it stops here: true swallows it, while the base filter's false
 * lets it travel on to its receiver. Key events pass through remoteKey first, which may send them
 * to the controller instead. The manager, view and controller are held as QPointers, which turn
 * null when their object is destroyed, so a late event finds null and not a dangling pointer.
 */
#include "EventFilter.h"

#include "globals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileOpenEvent>
#include <QKeyEvent>
#include <QMetaObject>
#include <QWindow>

EventFilter::EventFilter(QObject *managerIn, QWindow *viewIn, QObject *parent)
    : QObject(parent), manager(managerIn), view(viewIn)
{ }

void EventFilter::setController(QObject *c) { controller = c; }

bool EventFilter::remoteKey(QEvent *event)
{
    if (!controller || !controller->property("isAppCtrl").toBool())
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    const bool isUp = event->type() == QEvent::KeyRelease;
    // X11 reports the Windows key as Super.
    const int code = key->key();
    // Tested before the focus check below, so this key goes out even while the share area lacks
    // focus. All three codes are sent as Qt::Key_Meta with empty text; a press returns false and
    // stays with the local receivers.
    if (code == Qt::Key_Meta || code == Qt::Key_Super_L || code == Qt::Key_Super_R) {
        if (!isUp)
            return false;
        QMetaObject::invokeMethod(controller, "slot_sendAppShareKey", Q_ARG(int, Qt::Key_Meta),
                                  Q_ARG(QString, QString()), Q_ARG(bool, true));
        return true;
    }
    if (!manager || !manager->property("hasAppShareCtrlAreaFocus").toBool())
        return false;
    QMetaObject::invokeMethod(controller, "slot_sendAppShareKey", Q_ARG(int, key->key()), Q_ARG(QString, key->text()),
                              Q_ARG(bool, isUp));
    return true;
}

bool EventFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (remoteKey(event))
            return true;
        break;
    case QEvent::Close:
        if (watched == view.data()) {
            // Stays false when hideWindow cannot be called, so the close then quits the client.
            bool hidden = false;
            if (startMinimized && manager)
                QMetaObject::invokeMethod(manager, "hideWindow", Q_RETURN_ARG(bool, hidden));
            if (hidden) {
                event->ignore();
                return true;
            }
            QCoreApplication::quit();
        }
        break;
    case QEvent::WindowActivate:
        if (controller && controller->property("appSpace").toInt() != 0)
            controller->setProperty("appSpace", 0);
        break;
    case QEvent::FileOpen: {
        const QUrl url = static_cast<QFileOpenEvent *>(event)->url();
        qDebug() << "EventFilter: file open" << url;
        emit fileOpenRequested(url);
        break;
    }
    default: break;
    }
    return QObject::eventFilter(watched, event);
}
