#include "globals.h"

#include "desktop.h"

#include <QDebug>

QMutex cursorMutex;
QMutex videoWindowRequestMutex;
QMutex audioMixMutex;
QMutex encryptMutex;
QMutex decryptMutex;
QMutex participantMutex;
QMutex networkMutex;

MyApp *application = nullptr;
QtMessageHandler previousMessageHandler = nullptr;
MySettings *settings = nullptr;
bool startMinimized = false;
QSystemTrayIcon *trayIcon = nullptr;
QMLManager *qmlManager = nullptr;
UrlHandler *urlHandler = nullptr;

QNetworkProxy networkProxy(QNetworkProxy::DefaultProxy);

void playSoundFile(const QString &name)
{
    qDebug().noquote() << "playSoundFile:" << name;
    desktopServices().playSound(QStringLiteral(":/sounds/") + name);
}
