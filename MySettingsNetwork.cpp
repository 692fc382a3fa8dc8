// The network set-up at start-up: which proxy the client's web requests use,
// and the default TLS configuration every TLS connection starts from.
#include "MySettings.h"

#include "globals.h"

#include <QDebug>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QUrl>

QString queryValue(const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

namespace {

const int maxStageBytes = 8192;

// One TLS item in its stored form: base64 of a payload frame that, deciphered
// three times, gives base64 text (up to its first zero byte) of the PEM text.
// Every stage is bounded; a stage that fails gives an empty result.
QByteArray storedItemToPem(const MySettings &s, const QByteArray &stored, const char *what)
{
    auto fail = [what](const char *why) {
        qWarning("setupNetwork: the TLS item \"%s\" cannot be read (%s); it is installed empty", what, why);
        return QByteArray();
    };
    if (stored.size() > maxStageBytes * 2)
        return fail("too long");
    QByteArray stage = QByteArray::fromBase64(stored, QByteArray::AbortOnBase64DecodingErrors);
    if (stage.isEmpty() || stage.size() > maxStageBytes)
        return fail("not base64 or too long");
    for (int pass = 0; pass < 3; ++pass) {
        stage = s.unseal(stage);
        if (stage.isEmpty() || stage.size() > maxStageBytes)
            return fail("not deciphered");
    }
    const int zero = stage.indexOf('\0');
    if (zero >= 0)
        stage.truncate(zero);
    const QByteArray pem = QByteArray::fromBase64(stage, QByteArray::AbortOnBase64DecodingErrors);
    if (pem.isEmpty() || pem.size() > maxStageBytes)
        return fail("inner text not base64");
    return pem;
}

void setupProxy(MySettings &s)
{
    if (s.useIEProxy.load()) {
        const QUrl target(s.databaseURL + QStringLiteral("data_login.php"));
        const QList<QNetworkProxy> found = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(target));
        // The platform answers "no proxy" with one NoProxy entry, which
        // counts as no answer.
        if (found.isEmpty() || found.first().type() == QNetworkProxy::NoProxy) {
            s.setProxyAddr(QString());
            s.setProxyPort(0);
            networkProxy.setHostName(QString());
            networkProxy.setPort(0);
        } else {
            networkProxy = found.first();
            s.setProxyAddr(networkProxy.hostName());
            s.setProxyPort(networkProxy.port());
        }
    } else {
        networkProxy.setType(QNetworkProxy::HttpProxy);
        networkProxy.setHostName(s.proxyAddr());
        networkProxy.setPort(quint16(s.proxyPort.load()));
    }
    networkProxy.setUser(s.proxyUser());
    networkProxy.setPassword(s.proxyPasswd());
}

void setupTls(MySettings &s)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QSettings *store = s.store;
    if (store && store->contains(QStringLiteral("TLS CA Certificates"))) {
        const QByteArray pem = storedItemToPem(s, store->value(QStringLiteral("TLS CA Certificates")).toByteArray(),
                                               "TLS CA Certificates");
        config.setCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
    }
    if (store && store->contains(QStringLiteral("TLS Local Certificate"))) {
        const QByteArray pem = storedItemToPem(s, store->value(QStringLiteral("TLS Local Certificate")).toByteArray(),
                                               "TLS Local Certificate");
        config.setLocalCertificate(QSslCertificate(pem, QSsl::Pem));
    }
    if (store && store->contains(QStringLiteral("TLS Private Key"))) {
        const QByteArray pem =
            storedItemToPem(s, store->value(QStringLiteral("TLS Private Key")).toByteArray(), "TLS Private Key");
        config.setPrivateKey(QSslKey(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray()));
    }
    config.setProtocol(QSsl::SecureProtocols);
    QSslConfiguration::setDefaultConfiguration(config);
}

} // namespace

void setupNetwork()
{
    if (!settings)
        return;
    setupProxy(*settings);
    setupTls(*settings);
}
