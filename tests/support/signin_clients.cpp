// The clients of the process tests that GoogleTest programs share: the
// headless other party, a signed-in client, and the clean end of a client.
#include "signin_harness.h"

#include <gtest/gtest.h>

// The ports travel in the environment and the rest as arguments. A connection value starting with
// 0 does not match the pattern, so the wait goes on. A client that stays unregistered for 30 s
// marks the test failed but is still returned, so the caller keeps running with a live object.
std::unique_ptr<Child> startHeadless(const Relay &relay, const QString &nameMail)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORVALIN_RELAY_PORT"), QString::number(relay.udpPort));
    env.insert(QStringLiteral("KORVALIN_RELAY_TCP_PORT"), QString::number(relay.tcpPort));
    auto peer =
        std::make_unique<Child>(QStringLiteral("headless"), buildPath("tests/engine/korvalin_test_client"),
                                QStringList{"--name", nameMail, "--base-port", QString::number(freeClientBasePort()),
                                            "--key", QString::fromLatin1(kTestPayloadKey), "--p2p", "0"},
                                env);
    if (peer->expect(QStringLiteral("^EVENT server_connection [1-9]"), 30000).isEmpty())
        ADD_FAILURE() << "the headless client did not register:\n" << peer->log().toStdString();
    return peer;
}

std::unique_ptr<Child> signedInClient(const Directory &d, const Relay &relay, ClientHome &home, const QString &login,
                                      const QString &name, const QString &digest, bool testSocket,
                                      const QList<QPair<QString, QVariant>> &extraSettings)
{
    // The account is sent to the directory and the settings file is filled before the client
    // starts, because the client signs in from them by itself.
    d.proc->send(QStringLiteral("account %1 %2 %3").arg(login, digest, name));
    // Extra settings are written last, so one that repeats a default key wins: {"use P2P", 1}
    // replaces the 0 from clientSettings().
    home.writeSettings(clientSettings(d, login, digest) + extraSettings);
    EXPECT_TRUE(trustTestCa(home, false));
    ClientOptions options;
    options.testSocket = testSocket;
    auto client = startClientWith(home, relay, options);
    EXPECT_TRUE(client->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 90000))
        << client->log().toStdString();
    return client;
}

void expectCleanQuit(Child &client)
{
    // A fatal check: it leaves the function here, since the exit status and code below mean
    // nothing while the process still runs.
    ASSERT_TRUE(client.terminate()) << client.log().toStdString();
    EXPECT_EQ(client.process().exitStatus(), QProcess::NormalExit) << client.log().toStdString();
    EXPECT_EQ(client.process().exitCode(), 0) << client.log().toStdString();
    // The log is searched as well because an undefined-behaviour report can be printed without
    // changing the exit code.
    EXPECT_TRUE(client.lines(QStringLiteral("AddressSanitizer|runtime error:|LeakSanitizer")).isEmpty())
        << client.log().toStdString();
}

bool acceptCallLink(Child &client, TestSocket &hooks)
{
    if (!client.waitFor(QStringLiteral("QMLManager::showView: PopUp.qml Call link"), 60000)) {
        ADD_FAILURE() << "no call-link question:\n" << client.log().toStdString();
        return false;
    }
    // The pop-up takes its name as it is made, a moment after it is asked for.
    QString reply;
    // The click is repeated until the reply starts with "ok ". The last reply is kept outside the
    // lambda so that a timeout can show it.
    const bool found = pollUntil(
        [&] {
            reply = hooks.ask(QStringLiteral("call callLinkConfirmation clickButton [1]"));
            return reply.startsWith(QLatin1String("ok "));
        },
        30000, [&] { client.log(); });
    if (!found)
        ADD_FAILURE() << "the question could not be answered: " << reply.toStdString();
    return found;
}
