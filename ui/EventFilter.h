// Installed on the application object and on the main view:
// - while the own user steers a participant's shared application, every
//   key goes to the sharer instead of the user interface (the Meta key,
//   which X11 names Super,
//   only on release, as the sharer's system would open its start menu on
//   a press);
// - closing the view hides it to the tray when the client was started
//   minimized (and the manager can hide it), else quits;
// - activating the window resets the space reserved for a share;
// - file-open requests of the platform are logged and signalled
//   (fileOpenRequested); the host hands them to the call-link handler.
//
// It reaches the controller and the user-interface host through their
// properties and slots by name: the controller's "isAppCtrl" and
// "appSpace" properties and its "slot_sendAppShareKey(int,QString,bool)",
// the host's "hasAppShareCtrlAreaFocus" property and "hideWindow()".
#pragma once

#include <QObject>
#include <QPointer>

class QUrl;
class QWindow;

class EventFilter : public QObject {
    Q_OBJECT
public:
    EventFilter(QObject *manager, QWindow *view, QObject *parent = nullptr);

    // The conference controller, or null while none exists.
    void setController(QObject *controller);

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void fileOpenRequested(const QUrl &url);

private:
    bool remoteKey(QEvent *event);

    QPointer<QObject> manager;
    QPointer<QWindow> view;
    QPointer<QObject> controller;
};
