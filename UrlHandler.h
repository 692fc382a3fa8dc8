#pragma once

#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Call links: the call schemes ("callto", "confto", "callme", "korvalin")
// name the callee directly; a web link to "call.php" carries a token the
// directory resolves into the callee. A call that arrives before the
// controller is connected is kept until it is.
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

private:
    void showPopUp(const QString &title, const QString &body);

    QNetworkAccessManager *manager = nullptr;
    QString pendingCall;
    bool pendingBypass = false;
};
