#include "MySettings.h"

#include <QAuthenticator>
#include <QNetworkProxy>

// Stand-ins until the login and account requests and the proxy
// authentication arrive: the login is not started yet, and a proxy that asks
// for credentials gets the stored ones.

void MySettings::startLogin() {}

void MySettings::slot_loginChanged() {}

void MySettings::slot_loginCreated(QString name)
{
    Q_UNUSED(name);
}

void MySettings::proxyAuthentication(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    Q_UNUSED(proxy);
    if (!authenticator)
        return;
    authenticator->setUser(proxyUser());
    authenticator->setPassword(proxyPasswd());
}
