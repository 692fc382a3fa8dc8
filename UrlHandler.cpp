/*
 * Turns a call link into a call. A link that names its target goes straight to startLinkCall; one
 * that carries a token is first looked up over the network, and resolveEncryptedFinished makes the
 * target from the reply. A host other than the directory's is asked only after the user agreed, so
 * a call is confirmed either before the lookup or before dialling. While myOstrel is null, the
 * pending fields hold one call until connectedToServer replays it. Pop-up answers arrive at this
 * object for a restart and at a LinkConfirmation for a call.
 */
#include "UrlHandler.h"

#include "BoundedReply.h"
#include "CMyOstrel.h"
#include "MyApp.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "ParticipantTable.h"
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
#include <QUrlQuery>

// Milliseconds, so 30 seconds; lookUp reads it anew for each request, and a change counts from the
// next lookup on.
int UrlHandler::lookupTimeoutMs = 30000;

namespace {

// Undoes percent-encoding on bytes before reading them as UTF-8, so that "%C3%A4" becomes one
// letter and not two. A "+" stays a plus sign.
QString decoded(const QString &text) { return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8())); }

} // namespace

// QDesktopServices calls the handler by method name, so process must stay a slot of that name.
// Plain http and https are not claimed here; process meets them when a file link unwraps to one or
// a caller passes one.
UrlHandler::UrlHandler(QObject *parent) : QObject(parent)
{
    for (const char *scheme : {"callme", "callto", "confto", "korvalin", "korvalin-http", "korvalin-https"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "process");
}

UrlHandler::~UrlHandler()
{
    // Must list the same schemes as the constructor, or one of them stays registered.
    for (const char *scheme : {"callme", "callto", "confto", "korvalin", "korvalin-http", "korvalin-https"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    // The manager is created without a parent, so nothing else deletes it; it is still null when
    // no lookup ever ran.
    delete manager;
}

// The manager takes the body first and the title third, the reverse of the order here. Without a
// manager the message is dropped.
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
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
        scheme == QLatin1String("korvalin-http") || scheme == QLatin1String("korvalin-https")) {
        // The query stays encoded here, and its size includes the two-character prefix that mid(2)
        // cuts off: "p=" with 8 characters is 10 and refused, with 9 it passes.
        const QString query = url.query(QUrl::FullyEncoded);
        if (!url.path(QUrl::FullyDecoded).contains(QLatin1String("/call.php")) || !url.hasQuery() ||
            query.size() <= 10) {
            qWarning() << "UrlHandler::process"
                       << "()"
                       << " WARNING: Unknown http(s)-URL. Ignoring.";
            return;
        }
        const QString token = query.mid(2);
        QUrl withoutQuery = url;
        withoutQuery.setQuery(QString());
        QString baseText = withoutQuery.toString();
        baseText.remove(QStringLiteral("call.php"));
        QUrl base(baseText + QStringLiteral("/korvalin/"), QUrl::TolerantMode);
        // "korvalin-" is nine characters, so "korvalin-https" becomes "https".
        if (base.scheme().startsWith(QLatin1String("korvalin-")))
            base.setScheme(base.scheme().mid(9));
        // The prefix "p=" selects the info lookup, whose reply has a different layout; any other
        // prefix gets the plain session lookup.
        resolveEncrypted(token, url, base, query.startsWith(QLatin1String("p=")));
        return;
    }
    if (scheme == QLatin1String("callto") || scheme == QLatin1String("confto") || scheme == QLatin1String("callme") ||
        scheme == QLatin1String("korvalin")) {
        // The target may stand in the query or directly after the scheme: "callto:?abc" and
        // "callto:abc" both give "abc". An empty query counts as none.
        const QString target =
            url.hasQuery() && !url.query().isEmpty() ? url.query(QUrl::FullyDecoded) : url.toString(QUrl::RemoveScheme);
        startCallTo(target, false);
    }
}

bool UrlHandler::isDirectoryHost(const QUrl &url)
{
    const QString configured = settings ? settings->databaseURL : QString();
    for (const QString &directory : {configured, QString::fromLatin1(MySettings::defaultDatabaseUrl())}) {
        const QUrl d(directory, QUrl::TolerantMode);
        if (!d.host().isEmpty() && url.host().compare(d.host(), Qt::CaseInsensitive) == 0 &&
            url.port(443) == d.port(443))
            return true;
    }
    return false;
}

void UrlHandler::resolveEncrypted(const QString &token, const QUrl &link, const QUrl &base, bool info)
{
    QUrl request;
    // An empty base stands for the configured directory, and info is then not considered.
    if (base.isEmpty()) {
        request = QUrl((settings ? settings->databaseURL : QString()) + QStringLiteral("users/api/getusersession.php"));
    } else {
        request = base;
        request.setPath(base.path() + (info ? QStringLiteral("users/api/getusersessioninfo.php")
                                            : QStringLiteral("users/api/getusersession.php")));
    }
    // A lookup travels only over TLS, whatever scheme the link names.
    request.setScheme(QStringLiteral("https"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("email"), token);
    request.setQuery(q);
    // The answer decides more than the question to the user: it travels with the request as
    // directoryHost, and only a reply marked with it may change the relay server.
    if (isDirectoryHost(request)) {
        lookUp(token, link, request, info, true);
        return;
    }
    const QString host = request.host();
    qWarning().noquote() << "UrlHandler::resolveEncrypted"
                         << "()"
                         << "a link names the host" << host << "; it is asked only once the user agreed";
    confirm(host, decoded(token), [this, token, link, request, info] { lookUp(token, link, request, info, false); });
}

void UrlHandler::lookUp(const QString &, const QUrl &link, QUrl request, bool info, bool directoryHost)
{
    // One manager serves all lookups. The proxy and the signal connections are set only when it is
    // created, so a later change of networkProxy does not reach it.
    if (!manager) {
        manager = new BoundedNetworkAccessManager();
        if (!networkProxy.hostName().isEmpty())
            manager->setProxy(networkProxy);
        connect(manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(resolveEncryptedFinished(QNetworkReply *)));
        connect(manager, SIGNAL(sslErrors(QNetworkReply *, QList<QSslError>)), this,
                SLOT(handleSslErrors(QNetworkReply *, QList<QSslError>)));
        if (settings)
            connect(manager, SIGNAL(proxyAuthenticationRequired(const QNetworkProxy &, QAuthenticator *)), settings,
                    SLOT(proxyAuthentication(const QNetworkProxy &, QAuthenticator *)));
    }
    if (!myOstrel && qmlManager)
        qmlManager->setIsLight(true);
    if (qmlManager)
        qmlManager->showStatus(QObject::tr("resolving URL..."));
    QNetworkRequest r(request);
    // All replies end in the same slot and several lookups may be under way, so each request
    // carries its own link, info and directoryHost instead of leaving them in members. The numbers
    // must match those read in resolveEncryptedFinished.
    r.setAttribute(QNetworkRequest::Attribute(QNetworkRequest::User + 1), link);
    r.setAttribute(QNetworkRequest::Attribute(QNetworkRequest::User + 2), info);
    r.setAttribute(QNetworkRequest::Attribute(QNetworkRequest::User + 3), directoryHost);
    manager->setTimeLimit(lookupTimeoutMs);
    manager->get(r);
}

// Fills either error, for a reply that can't be used, or knownError, for the two answers that have
// their own pop-up; when both stay empty, the remaining fields hold the result.
UrlHandler::LookupReply UrlHandler::readLookupReply(const QByteArray &body, bool info)
{
    LookupReply r;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        r.error = QStringLiteral("JSON-Error: ") + parseError.errorString();
        return r;
    }
    const QJsonObject map = doc.object();
    if (map.contains(QStringLiteral("error"))) {
        const QString e = map.value(QStringLiteral("error")).toVariant().toString();
        // An empty error text is replaced because the caller takes an empty r.error for success.
        if (e == QLatin1String("NO_SESSION") || e == QLatin1String("BAD_SQL"))
            r.knownError = e;
        else
            r.error = e.isEmpty() ? QStringLiteral("empty error") : e;
        return r;
    }
    if (info) {
        const QJsonArray data = map.value(QStringLiteral("data")).toArray();
        // The info reply is an array read by position, so its length is checked before indexing. A
        // missing or non-array "data" gives size 0 and ends here too; element 2 is not used.
        if (data.size() != 5) {
            r.error = QStringLiteral("Data-Error: missing field");
            return r;
        }
        r.email = decoded(data[0].toVariant().toString());
        r.name = decoded(data[1].toVariant().toString());
        r.inkonf = data[3].toVariant().toInt();
        r.usl = data[4].toVariant().toString();
    } else {
        r.email = decoded(map.value(QStringLiteral("email")).toVariant().toString());
        r.name = decoded(map.value(QStringLiteral("name")).toVariant().toString());
        r.inkonf = map.value(QStringLiteral("inkonf")).toVariant().toInt();
        r.usl = map.value(QStringLiteral("usl")).toVariant().toString();
    }
    return r;
}

void UrlHandler::resolveEncryptedFinished(QNetworkReply *reply)
{
    // Deletion is deferred to the event loop, so the reply can still be read throughout this slot.
    reply->deleteLater();
    const bool info = reply->request().attribute(QNetworkRequest::Attribute(QNetworkRequest::User + 2)).toBool();
    const bool directoryHost =
        reply->request().attribute(QNetworkRequest::Attribute(QNetworkRequest::User + 3)).toBool();
    const QString origin = reply->url().host();
    QString error;
    LookupReply r;
    if (reply->error() != QNetworkReply::NoError) {
        error = QStringLiteral("Network error: ") + reply->errorString();
    } else {
        r = readLookupReply(reply->readAll(), info);
        error = r.error;
    }
    const QString email = r.email, name = r.name, usl = r.usl;
    const int inkonf = r.inkonf;
    if (r.knownError == QLatin1String("NO_SESSION") && info)
        showPopUp(tr("User not online"),
                  tr("The user whom this link belongs to is currently not online.\nPlease try again later."));
    else if (r.knownError == QLatin1String("NO_SESSION"))
        showPopUp(tr("ERROR: User not found"), tr("The user whom this link belongs to could not be found."));
    else if (r.knownError == QLatin1String("BAD_SQL"))
        showPopUp(tr("ERROR: Invalid link"), tr("The opened link is invalid."));
    // A known error has shown its pop-up above; this flag ends the method after the error block,
    // before the empty fields could be used for a call.
    const bool answered = !r.knownError.isEmpty();
    if (!error.isEmpty()) {
        qWarning().noquote() << "UrlHandler::resolveEncryptedFinished"
                             << "()" << error;
        // With NoError the transfer itself worked and readLookupReply refused the body. A
        // cancelled request is reported like a timeout. A failed handshake stays silent because
        // handleSslErrors has already shown a pop-up.
        switch (reply->error()) {
        case QNetworkReply::NoError:
            showPopUp(tr("ERROR: Database error"), tr("Received an invalid reply from the database."));
            break;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:
            showPopUp(tr("ERROR: Database timeout"),
                      tr("Database lookup timed out.") + QLatin1Char('\n') + tr("Are you connected to the internet?"));
            break;
        case QNetworkReply::SslHandshakeFailedError: break;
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
    // The tens digit of inkonf tells whether the conference is locked: 12 gives 1 and stops here,
    // 105 gives 0 and goes on.
    if ((inkonf % 100) / 10 != 0) {
        showPopUp(tr("Conference locked"),
                  tr("%1 is currently in a locked conference.\nPlease try again later.").arg(name));
        return;
    }
    const QByteArray relay = usl.toUtf8();
    if (!directoryHost) {
        // Only the directory names relay servers; the user agreed to this
        // host's call already.
        if (!relay.isEmpty() && relay.toStdString() != relayHost())
            qWarning().noquote() << "UrlHandler::resolveEncryptedFinished"
                                 << "()"
                                 << "the relay server named by" << origin << "is not taken";
        startLinkCall(name + QLatin1Char('/') + email, true, origin, true);
        return;
    }
    if (!relay.isEmpty() && relay.toStdString() != relayHost()) {
        // With myOstrel present the relay is not switched in place. The link is added to the
        // restart arguments before the question is shown; popUpAccepted then quits for a restart,
        // and popUpRejected clears the arguments again.
        if (myOstrel) {
            if (application)
                application->restartArguments << reply->request()
                                                     .attribute(QNetworkRequest::Attribute(QNetworkRequest::User + 1))
                                                     .toUrl()
                                                     .toString();
            QVariantMap parameters{{QStringLiteral("allowCancel"), true},
                                   {QStringLiteral("buttonText1"), tr("Restart")},
                                   {QStringLiteral("buttonText2"), tr("Cancel")},
                                   {QStringLiteral("callbackObject"), QVariant::fromValue<QObject *>(this)}};
            if (qmlManager)
                qmlManager->showPopUp(
                    tr("Korvalin needs to be restarted because\n%1 is connected to a different server.").arg(name),
                    QString(), tr("Restart Required"), parameters);
        } else {
            // The host must be set before connectToServer. The call waits in the pending fields,
            // marked unconfirmed, so the user is still asked when connectedToServer replays it.
            setRelayHost(relay.toStdString());
            pendingCall = name + QLatin1Char('/') + email;
            pendingBypass = true;
            pendingOrigin = origin;
            pendingConfirmed = false;
            if (qmlManager && settings)
                qmlManager->connectToServer(settings->nameMail());
        }
        return;
    }
    startLinkCall(name + QLatin1Char('/') + email, true, origin, false);
}

// The errors are only reported, not ignored, so Qt refuses the connection and the reply then
// finishes with an error.
void UrlHandler::handleSslErrors(QNetworkReply *, QList<QSslError> errors)
{
    QString list;
    for (const QSslError &e : errors)
        list += QStringLiteral("\n- ") + e.errorString();
    qWarning().noquote() << "UrlHandler::handleSslErrors"
                         << "()" << list;
    showPopUp(tr("ERROR: SSL-Communication failed"),
              tr("Encrypted communication to the database failed:") + QLatin1Char('\n') + list);
}

void UrlHandler::startCallTo(QString nameMail, bool bypassContactList)
{
    startLinkCall(nameMail, bypassContactList, QString(), false);
}

// Common end of all link paths. Empty, unacceptable and own names are dropped before the window is
// restored, so such a link does not bring it to the front.
void UrlHandler::startLinkCall(const QString &nameMail, bool bypassContactList, const QString &origin, bool confirmed)
{
    if (nameMail.isEmpty())
        return;
    qDebug().noquote() << "CALLTO: \"" + nameMail + "\"" << (bypassContactList ? "true" : "false");
    if (!peerNameAcceptable(nameMail.toUtf8().toStdString(), "UrlHandler: call link"))
        return;
    if (settings && nameMail == settings->nameMail()) {
        showPopUp(tr("Can't call myself"), tr("Call to %1 not possible.\nCan't call myself :)").arg(nameMail));
        return;
    }
    if (qmlManager)
        qmlManager->restoreWindow(QSystemTrayIcon::DoubleClick);
    // Only one call can wait: a second link arriving before the connection overwrites the first.
    if (!myOstrel) {
        pendingCall = nameMail;
        pendingBypass = bypassContactList;
        pendingOrigin = origin;
        pendingConfirmed = confirmed;
        return;
    }
    // The name is captured by value and myOstrel tested again, because the user may answer long
    // after this method returned, when the object may be gone.
    auto call = [nameMail] {
        if (!myOstrel)
            return;
        myOstrel->setAllowedLightTarget(nameMail);
        myOstrel->create_call(nameMail, true);
    };
    if (confirmed)
        call();
    else
        confirm(origin, nameMail, call);
}

// Returns at once; then runs later, from the LinkConfirmation, if the user accepts. Without a
// qmlManager nobody can be asked, so then is never run. An empty origin means that the link itself
// named the callee, and the text leaves the host out.
void UrlHandler::confirm(const QString &origin, const QString &callee, std::function<void()> then)
{
    auto *answer = new LinkConfirmation(std::move(then), this);
    if (!qmlManager)
        return;
    const QString body =
        origin.isEmpty() ? tr("Link: call %1?").arg(callee) : tr("Link from %1: call %2?").arg(origin, callee);
    const QVariantMap parameters{{QStringLiteral("objectName"), QStringLiteral("callLinkConfirmation")},
                                 {QStringLiteral("allowCancel"), true},
                                 {QStringLiteral("buttonText1"), tr("Call")},
                                 {QStringLiteral("buttonText2"), tr("Cancel")},
                                 {QStringLiteral("callbackObject"), QVariant::fromValue<QObject *>(answer)}};
    qmlManager->showPopUp(body, QString(), tr("Call link"), parameters);
}

void UrlHandler::connectedToServer()
{
    if (pendingCall.isEmpty())
        return;
    // The fields are copied and cleared before the call because startLinkCall may fill them again
    // when myOstrel is still null; clearing afterwards would lose that call. It also keeps a later
    // reconnect from repeating the call.
    const QString target = pendingCall;
    const bool bypass = pendingBypass;
    const QString origin = pendingOrigin;
    const bool confirmed = pendingConfirmed;
    pendingCall.clear();
    pendingBypass = false;
    pendingOrigin.clear();
    pendingConfirmed = false;
    startLinkCall(target, bypass, origin, confirmed);
}

// Answer to the restart question only; restartOnQuit has to be set before quit is requested.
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

void LinkConfirmation::popUpAccepted()
{
    // The action is moved out first, so a second answer finds nothing to run, and the local copy
    // keeps the captured values alive while it runs, whatever happens to this object.
    const std::function<void()> then = std::move(action);
    action = nullptr;
    deleteLater();
    if (then)
        then();
}

void LinkConfirmation::popUpRejected()
{
    qDebug() << "UrlHandler: the user did not take up the call link";
    // Dropping the action frees what it captured and makes sure that a late acceptance does
    // nothing.
    action = nullptr;
    deleteLater();
}
