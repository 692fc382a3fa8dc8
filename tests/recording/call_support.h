// What the call tests of the recorder and the player share besides the
// sign-in fixture: the headless client (tests/engine/test_client.cpp) as a
// member of a call of real clients, on the test relay with its payload key
// and on the fake sound server.
#pragma once

#include "signin_harness.h"

inline std::unique_ptr<Child> startHeadlessMember(const Relay &relay, const QString &name, const QStringList &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORVALIN_RELAY_PORT"), QString::number(relay.udpPort));
    env.insert(QStringLiteral("KORVALIN_RELAY_TCP_PORT"), QString::number(relay.tcpPort));
    env.insert(QStringLiteral("KORVALIN_AUDIO"), QStringLiteral("fake"));
    const QStringList args{"--name",       name,
                           "--base-port",  QString::number(freeClientBasePort()),
                           "--key",        QString::fromLatin1(kTestPayloadKey),
                           "--relay-host", "127.0.0.1",
                           "--p2p",        "0"};
    return std::make_unique<Child>(QStringLiteral("headless"), buildPath("tests/engine/korvalin_test_client"),
                                   args + extra, env);
}

// A real client of the account login (made here at the directory with the
// display name), its sound on the fake sound server, with its test socket;
// null when the directory refused the account.
inline std::unique_ptr<Child> startRealMember(const Directory &d, const Relay &relay, ClientHome &home,
                                              const QString &login, const QString &displayName)
{
    const QString digest = opensslMd5(login.toUtf8());
    d.proc->send(QStringLiteral("account %1 %2 %3").arg(login, digest, displayName));
    if (d.proc->expect(QStringLiteral("^OK account")).isEmpty())
        return nullptr;
    home.writeSettings(clientSettings(d, login, digest));
    if (!trustTestCa(home))
        return nullptr;
    ClientOptions options;
    options.testSocket = true;
    options.name = displayName;
    options.env = {{QStringLiteral("KORVALIN_AUDIO"), QStringLiteral("fake")}};
    return startClientWith(home, relay, options);
}
