#pragma once

// Objects that live for the whole process: the mutexes shared between
// threads (they exist before any thread starts) and the pointers that main
// fills once on the GUI thread before the event loop runs.

#include "prioritymutex.h"

#include <QMutex>
#include <QNetworkProxy>
#include <QString>
#include <QtGlobal>

class MyApp;
class MySettings;
class QMLManager;
class UrlHandler;
class QSystemTrayIcon;

// The sharer's cursor tracking.
extern QMutex cursorMutex;
// The controller's answer to the engine's video-window request.
extern QMutex videoWindowRequestMutex;
// The incoming payload cipher.
extern QMutex decryptMutex;
// The locks below are taken by the sound threads too (their frames go out
// through the tables, the cipher and the network), so they inherit
// priority: see prioritymutex.h.
// The capture and playback callbacks of the audio engine.
extern PriorityInheritingMutex audioMixMutex;
// The outgoing payload cipher.
extern PriorityInheritingMutex encryptMutex;
// The participant and video-window tables.
extern PriorityInheritingMutex participantMutex;
// Every ENet call and every write to the TCP fallback socket.
extern PriorityInheritingMutex networkMutex;

extern MyApp *application;
extern QtMessageHandler previousMessageHandler;
extern MySettings *settings;
extern bool startMinimized;
// Null when the tray cannot show balloon messages.
extern QSystemTrayIcon *trayIcon;
extern QMLManager *qmlManager;
extern UrlHandler *urlHandler;

// The proxy the client's own web requests go through (directory requests,
// call-link lookups, the QML's requests); it is not installed application
// wide. A host name that is empty means no proxy.
extern QNetworkProxy networkProxy;

// Plays the resource sound ":/sounds/" + name once, without waiting.
void playSoundFile(const QString &name);
