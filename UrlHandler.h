#pragma once

#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <functional>

class BoundedNetworkAccessManager;
class QNetworkReply;

// Call links: the call schemes ("callto", "confto", "callme", "korvalin")
// name the callee directly; a web link to "call.php" carries a token the
// directory resolves into the callee. A call that arrives before the
// controller is connected is kept until it is.
//
// Every link reaches this object from outside the process (the command
// line, a second start, the platform's scheme dispatch, file-open events),
// so no link calls anyone before the user said Call. Tokens are looked up
// only at the directory's own hosts, over https; a link naming another host
// is looked up there only after the user agreed, and that host's reply
// never chooses the relay server.
class UrlHandler : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString pendingCall READ pendingTarget)
public:
    explicit UrlHandler(QObject *parent = nullptr);
    ~UrlHandler() override;

    QString pendingTarget() const { return pendingCall; }
    // How long a lookup may take before it is aborted.
    static int lookupTimeoutMs;

public slots:
    void process(QUrl url);
    void resolveEncryptedFinished(QNetworkReply *reply);
    void handleSslErrors(QNetworkReply *reply, QList<QSslError> errors);
    void startCallTo(QString nameMail, bool bypassContactList);
    void connectedToServer();
    void popUpAccepted();
    void popUpRejected();

public:
    void resolveEncrypted(const QString &token, const QUrl &link, const QUrl &base, bool info);
    // What a session lookup reply says: a known "error" value, an error text
    // (the reply is unusable), or the callee.
    struct LookupReply {
        QString knownError;
        QString error;
        QString email, name, usl;
        int inkonf = 0;
    };
    // Reads the JSON body of a lookup reply (the info form or the plain one).
    static LookupReply readLookupReply(const QByteArray &body, bool info);
    // Whether a lookup URL (already on https) goes to one of the directory's
    // own hosts: that of the configured "Database Url" or the default one.
    static bool isDirectoryHost(const QUrl &url);

private:
    friend class LinkConfirmation;
    void showPopUp(const QString &title, const QString &body);
    // startCallTo with where the link came from (its host; empty for the
    // call schemes) and whether the user already agreed to this call.
    void startLinkCall(const QString &nameMail, bool bypassContactList, const QString &origin, bool confirmed);
    // Asks "Call" or "Cancel" and runs then on Call.
    void confirm(const QString &origin, const QString &callee, std::function<void()> then);
    void lookUp(const QString &token, const QUrl &link, QUrl request, bool info, bool directoryHost);

    BoundedNetworkAccessManager *manager = nullptr;
    QString pendingCall;
    bool pendingBypass = false;
    QString pendingOrigin;
    bool pendingConfirmed = false;
};

// The answer of one call-link question: told by the pop-up, it runs its
// action on Call and goes away either way.
class LinkConfirmation : public QObject {
    Q_OBJECT
public:
    LinkConfirmation(std::function<void()> then, QObject *parent) : QObject(parent), action(std::move(then)) { }

public slots:
    void popUpAccepted();
    void popUpRejected();

private:
    std::function<void()> action;
};
