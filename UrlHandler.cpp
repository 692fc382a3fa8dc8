#include "UrlHandler.h"

#include "MyApp.h"
#include "globals.h"

#include <QDebug>

UrlHandler::UrlHandler(QObject *parent) : QObject(parent) {}

void UrlHandler::process(const QUrl &url)
{
    if (!url.isValid()) {
        qWarning() << "UrlHandler::process: not a valid link";
        return;
    }
    qDebug().noquote() << "UrlHandler::process:" << url.toDisplayString(QUrl::RemoveUserInfo);
    pending = url;
}

void UrlHandler::connectedToServer()
{
    pending.clear();
}

void UrlHandler::popUpRejected()
{
    if (application)
        application->restartArguments.clear();
}
