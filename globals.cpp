/*
 * Gives the process-wide mutexes and pointers their storage and passes sound requests to the
 * desktop services by resource path.
 */
#include "globals.h"

#include "desktop.h"

#include <QDebug>

QMutex cursorMutex;
QMutex videoWindowRequestMutex;
PriorityInheritingMutex audioMixMutex;
PriorityInheritingMutex encryptMutex;
QMutex decryptMutex;
PriorityInheritingMutex participantMutex;
PriorityInheritingMutex networkMutex;

MyApp *application = nullptr;
QtMessageHandler previousMessageHandler = nullptr;
MySettings *settings = nullptr;
bool startMinimized = false;
QSystemTrayIcon *trayIcon = nullptr;
QMLManager *qmlManager = nullptr;
UrlHandler *urlHandler = nullptr;

// DefaultProxy leaves the choice to Qt's application-wide proxy setting until another proxy is
// assigned here.
QNetworkProxy networkProxy(QNetworkProxy::DefaultProxy);

void playSoundFile(const QString &name)
{
    qDebug().noquote() << "playSoundFile:" << name;
    desktopServices().playSound(QStringLiteral(":/sounds/") + name);
}
