#include "UrlHandler.h"

#include "CMyOstrel.h"
#include "MyApp.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "QMLManager.h"
#include "globals.h"

#include <QDebug>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTimer>
#include <QUrlQuery>

int UrlHandler::lookupTimeoutMs = 30000;

namespace {

QString decoded(const QString &text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

} // namespace

UrlHandler::UrlHandler(QObject *parent) : QObject(parent)
{
    for (const char *scheme : {"callme", "callto", "confto", "korvalin", "korvalin-http", "korvalin-https"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "process");
}

UrlHandler::~UrlHandler()
{
    for (const char *scheme : {"callme", "callto", "confto", "korvalin", "korvalin-http", "korvalin-https"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    delete manager;
}

void UrlHandler::showPopUp(const QString &title, const QString &body)
{
    if (qmlManager)
        qmlManager->showPopUp(body, QString(), title, QVariantMap());
}

void UrlHandler::process(QUrl url)
{
    if (url.scheme() == QLatin1String("file")) {
        QString t = url.toString(QUrl::RemoveScheme);
        if (t.contains(QLatin1String(":/")) && !t.contains(QLatin1String("://")))
            t.replace(QLatin1String(":/"), QLatin1String("://"));
        url = QUrl(decoded(t), QUrl::TolerantMode);
    }
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("korvalin-http") ||
        scheme == QLatin1String("korvalin-https")) {
        const QString query = url.query(QUrl::FullyEncoded);
        if (!url.path(QUrl::FullyDecoded).contains(QLatin1String("/call.php")) || !url.hasQuery() || query.size() <= 10) {
            qWarning() << "UrlHandler::process" << "()" << " WARNING: Unknown http(s)-URL. Ignoring.";
            return;
        }
        const QString token = query.mid(2);
        QUrl withoutQuery = url;
        withoutQuery.setQuery(QString());
        QString baseText = withoutQuery.toString();
        baseText.remove(QStringLiteral("call.php"));
        QUrl base(baseText + QStringLiteral("/korvalin/"), QUrl::TolerantMode);
        if (base.scheme().startsWith(QLatin1String("korvalin-")))
            base.setScheme(base.scheme().mid(9));
        resolveEncrypted(token, url, base, query.startsWith(QLatin1String("p=")));
        return;
    }
    if (scheme == QLatin1String("callto") || scheme == QLatin1String("confto") || scheme == QLatin1String("callme") ||
        scheme == QLatin1String("korvalin")) {
        const QString target = url.hasQuery() && !url.query().isEmpty() ? url.query(QUrl::FullyDecoded)
                                                                        : url.toString(QUrl::RemoveScheme);
        startCallTo(target, false);
    }
}

void UrlHandler::resolveEncrypted(const QString &token, const QUrl &link, const QUrl &base, bool info)
{
    if (!manager) {
        manager = new QNetworkAccessManager();
        if (!networkProxy.hostName().isEmpty())
            manager->setProxy(networkProxy);
        connect(manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(resolveEncryptedFinished(QNetworkReply *)));
        connect(manager, SIGNAL(sslErrors(QNetworkReply *, QList<QSslError>)), this,
                SLOT(handleSslErrors(QNetworkReply *, QList<QSslError>)));
        if (settings)
            connect(manager, SIGNAL(proxyAuthenticationRequired(const QNetworkProxy &, QAuthenticator *)), settings,
                    SLOT(proxyAuthentication(const QNetworkProxy &, QAuthenticator *)));
    }
    QUrl request;
    if (base.isEmpty()) {
        request = QUrl((settings ? settings->databaseURL : QString()) + QStringLiteral("users/api/getusersession.php"));
    } else {
        request = base;
        request.setPath(base.path() + (info ? QStringLiteral("users/api/getusersessioninfo.php")
                                            : QStringLiteral("users/api/getusersession.php")));
        if (request.host() == QUrl(QString::fromLatin1(MySettings::defaultDatabaseUrl())).host() &&
            QSslSocket::supportsSsl())
            request.setScheme(QStringLiteral("https"));
    }
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("email"), token);
    request.setQuery(q);
    if (!myOstrel && qmlManager)
        qmlManager->setIsLight(true);
    if (qmlManager)
        qmlManager->showStatus(QObject::tr("resolving URL..."));
    QNetworkRequest r(request);
    r.setAttribute(QNetworkRequest::Attribute(QNetworkRequest::User + 1), link);
    r.setAttribute(QNetworkRequest::Attribute(QNetworkRequest::User + 2), info);
    QNetworkReply *reply = manager->get(r);
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    timer->start(lookupTimeoutMs);
}

void UrlHandler::resolveEncryptedFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    QString error;
    const bool info = reply->request().attribute(QNetworkRequest::Attribute(QNetworkRequest::User + 2)).toBool();
    QString email, name, usl;
    int inkonf = 0;
    bool answered = false; // a known "error" value, already shown
    [&] {
        if (reply->error() != QNetworkReply::NoError) {
            error = QStringLiteral("Network error: ") + reply->errorString();
            return;
        }
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll(), &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            error = QStringLiteral("JSON-Error: ") + parseError.errorString();
            return;
        }
        const QVariantMap map = doc.object().toVariantMap();
        if (map.contains(QStringLiteral("error"))) {
            const QString e = map.value(QStringLiteral("error")).toString();
            if (info && e == QLatin1String("NO_SESSION"))
                showPopUp(tr("User not online"),
                          tr("The user whom this link belongs to is currently not online.\nPlease try again later."));
            else if (e == QLatin1String("NO_SESSION"))
                showPopUp(tr("ERROR: User not found"), tr("The user whom this link belongs to could not be found."));
            else if (e == QLatin1String("BAD_SQL"))
                showPopUp(tr("ERROR: Invalid link"), tr("The opened link is invalid."));
            else
                error = e.isEmpty() ? QStringLiteral("empty error") : e;
            answered = error.isEmpty();
            return;
        }
        if (info) {
            const QVariantList data = map.value(QStringLiteral("data")).toList();
            if (data.size() != 5) {
                error = QStringLiteral("Data-Error: missing field");
                return;
            }
            email = decoded(data[0].toString());
            name = decoded(data[1].toString());
            inkonf = data[3].toInt();
            usl = data[4].toString();
        } else {
            email = decoded(map.value(QStringLiteral("email")).toString());
            name = decoded(map.value(QStringLiteral("name")).toString());
            inkonf = map.value(QStringLiteral("inkonf")).toInt();
            usl = map.value(QStringLiteral("usl")).toString();
        }
    }();
    if (!error.isEmpty()) {
        qWarning().noquote() << "UrlHandler::resolveEncryptedFinished" << "()" << error;
        switch (reply->error()) {
        case QNetworkReply::NoError:
            showPopUp(tr("ERROR: Database error"), tr("Received an invalid reply from the database."));
            break;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:
            showPopUp(tr("ERROR: Database timeout"),
                      tr("Database lookup timed out.") + QLatin1Char('\n') + tr("Are you connected to the internet?"));
            break;
        case QNetworkReply::SslHandshakeFailedError:
            break;
        default:
            showPopUp(tr("ERROR: Database communication failed"),
                      tr("Database communication failed:") + QLatin1Char('\n') + reply->errorString() +
                          QStringLiteral("\n\n") + tr("Are you connected to the internet?"));
            break;
        }
        return;
    }
    if (answered)
        return;
    if ((inkonf % 100) / 10 != 0) {
        showPopUp(tr("Conference locked"), tr("%1 is currently in a locked conference.\nPlease try again later.").arg(name));
        return;
    }
    const QByteArray relay = usl.toUtf8();
    if (!relay.isEmpty() && relay.toStdString() != relayHost()) {
        if (myOstrel) {
            if (application)
                application->restartArguments
                    << reply->request().attribute(QNetworkRequest::Attribute(QNetworkRequest::User + 1)).toUrl().toString();
            QVariantMap parameters{{QStringLiteral("allowCancel"), true},
                                   {QStringLiteral("buttonText1"), tr("Restart")},
                                   {QStringLiteral("buttonText2"), tr("Cancel")},
                                   {QStringLiteral("callbackObject"), QVariant::fromValue<QObject *>(this)}};
            if (qmlManager)
                qmlManager->showPopUp(
                    tr("Korvalin needs to be restarted because\n%1 is connected to a different server.").arg(name),
                    QString(), tr("Restart Required"), parameters);
        } else {
            setRelayHost(relay.toStdString());
            pendingCall = name + QLatin1Char('/') + email;
            pendingBypass = true;
            if (qmlManager && settings)
                qmlManager->connectToServer(settings->nameMail());
        }
        return;
    }
    startCallTo(name + QLatin1Char('/') + email, true);
}

void UrlHandler::handleSslErrors(QNetworkReply *, QList<QSslError> errors)
{
    QString list;
    for (const QSslError &e : errors)
        list += QStringLiteral("\n- ") + e.errorString();
    qWarning().noquote() << "UrlHandler::handleSslErrors" << "()" << list;
    showPopUp(tr("ERROR: SSL-Communication failed"),
              tr("Encrypted communication to the database failed:") + QLatin1Char('\n') + list);
}

void UrlHandler::startCallTo(QString nameMail, bool bypassContactList)
{
    if (nameMail.isEmpty())
        return;
    qDebug().noquote() << "CALLTO: \"" + nameMail + "\"" << (bypassContactList ? "true" : "false");
    if (settings && nameMail == settings->nameMail()) {
        showPopUp(tr("Can't call myself"), tr("Call to %1 not possible.\nCan't call myself :)").arg(nameMail));
        return;
    }
    if (qmlManager)
        qmlManager->restoreWindow(QSystemTrayIcon::DoubleClick);
    if (myOstrel) {
        myOstrel->setAllowedLightTarget(nameMail);
        myOstrel->create_call(nameMail, true);
    } else {
        pendingCall = nameMail;
        pendingBypass = bypassContactList;
    }
}

void UrlHandler::connectedToServer()
{
    if (pendingCall.isEmpty())
        return;
    const QString target = pendingCall;
    const bool bypass = pendingBypass;
    pendingCall.clear();
    pendingBypass = false;
    startCallTo(target, bypass);
}

void UrlHandler::popUpAccepted()
{
    if (application)
        application->restartOnQuit = true;
    QCoreApplication::quit();
}

void UrlHandler::popUpRejected()
{
    if (application)
        application->restartArguments.clear();
}
