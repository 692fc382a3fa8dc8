// Real processes on loopback: the test directory service checked with curl
// and openssl s_client, real clients signing in against it and the test
// relay, two clients calling each other, and call links that must not
// change what a client is set up to trust.
#include "signin_harness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QThread>

namespace {


// The query as Python's urllib.parse reads it: key -> first value.
QMap<QString, QString> parseQuery(const QString &query)
{
    QByteArray out;
    runProgram(QStringLiteral("python3"),
               {"-c", "import sys,json,urllib.parse;"
                      "print(json.dumps({k: v[0] for k, v in urllib.parse.parse_qs(sys.argv[1], keep_blank_values=True).items()}))",
                query},
               &out);
    QMap<QString, QString> map;
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    for (auto it = o.begin(); it != o.end(); ++it)
        map.insert(it.key(), it.value().toString());
    return map;
}

QString queryOf(const QString &requestLine)
{
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral(" query=(\\S*) cert=")).match(requestLine);
    return m.hasMatch() ? m.captured(1) : QString();
}

int localUtcOffsetHours()
{
    return QDateTime::currentDateTime().offsetFromUtc() / 3600;
}

TEST(TestDirectoryService, AnswersOnlyClientsThatTrustItsCaAndCanRequireTheirCertificate)
{
    Directory d = startDirectory(testCertificates());
    ASSERT_GT(d.port, 0) << d.proc->log().toStdString();
    const QString url = d.url() + QStringLiteral("data_login.php?login_mail=nobody%40example.org&login_pass=x");
    QByteArray body;
    EXPECT_EQ(runProgram("curl", {"-sS", "--cacert", testCertificates().ca, url}, &body), 0) << body.toStdString();
    EXPECT_TRUE(body.contains("<error>5</error>")) << body.toStdString();
    EXPECT_EQ(runProgram("curl", {"-sS", "--cacert", testCertificates().otherCa, url}, &body), 60) << body.toStdString();

    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(d.port);
    QByteArray out;
    runProgram("openssl", {"s_client", "-connect", hostPort, "-CAfile", testCertificates().ca, "-verify_return_error", "-brief"},
               &out);
    EXPECT_TRUE(out.contains("Verification: OK")) << out.toStdString();
    EXPECT_NE(runProgram("openssl", {"s_client", "-connect", hostPort, "-CAfile", testCertificates().otherCa,
                                     "-verify_return_error", "-brief"},
                         &out),
              0)
        << out.toStdString();

    Directory strict = startDirectory(testCertificates(), {"--require-client-cert"});
    ASSERT_GT(strict.port, 0);
    const QString strictUrl = strict.url() + QStringLiteral("data_update.php?login_mail=a");
    EXPECT_NE(runProgram("curl", {"-sS", "--cacert", testCertificates().ca, strictUrl}, &body), 0) << body.toStdString();
    EXPECT_EQ(runProgram("curl", {"-sS", "--cacert", testCertificates().ca, "--cert", testCertificates().clientCert, "--key", testCertificates().clientKey,
                                  strictUrl},
                         &body),
              0)
        << body.toStdString();
    EXPECT_TRUE(strict.proc->waitFor(QStringLiteral("REQUEST path=/korvalin/data_update.php .* cert=korvalin-client")))
        << strict.proc->log().toStdString();
}

TEST(SignIn, AClientSignsInWithTheDigestRegistersAtTheRelayAndReportsPresence)
{
    Directory d = startDirectory(testCertificates(), {"--require-client-cert"});
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ASSERT_GT(relay.udpPort, 0) << relay.proc->log().toStdString();
    // A password with blanks: its digest is that of the password without them.
    const QByteArray typed = "s3cret pass&+%=#";
    const QString digest = opensslMd5("s3cretpass&+%=#");
    const QString login = QStringLiteral("ann+test@example.org");
    d.proc->send(QStringLiteral("account %1 %2 Ann").arg(login, digest));
    ASSERT_FALSE(d.proc->expect("^OK account").isEmpty());

    ClientHome home;
    home.writeSettings(clientSettings(d, login, digest));
    ASSERT_TRUE(trustTestCa(home, true));
    auto client = startClient(home, relay, {});
    ASSERT_TRUE(client->started());

    const QString request = d.proc->expect(QStringLiteral("REQUEST path=/korvalin/data_login.php "), 90000);
    ASSERT_FALSE(request.isEmpty()) << d.proc->log().toStdString() << "\n" << client->log().toStdString();
    EXPECT_TRUE(request.endsWith(QStringLiteral("cert=korvalin-client"))) << request.toStdString();
    const auto q = parseQuery(queryOf(request));
    EXPECT_EQ(q.value("login_mail"), login);
    EXPECT_EQ(q.value("login_pass"), digest);
    EXPECT_EQ(q.value("time_zone"), QString::number(localUtcOffsetHours()));
    EXPECT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/") + QRegularExpression::escape(login), 60000))
        << relay.proc->log().toStdString() << client->log().toStdString();
    EXPECT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE ") + QRegularExpression::escape(login) + " inKonf=0", 60000))
        << d.proc->log().toStdString();
    EXPECT_TRUE(client->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 30000)) << client->log().toStdString();

    // Quitting logs out and ends cleanly.
    ASSERT_TRUE(client->terminate());
    EXPECT_EQ(client->process().exitStatus(), QProcess::NormalExit) << client->log().toStdString();
    EXPECT_EQ(client->process().exitCode(), 0) << client->log().toStdString();
    EXPECT_TRUE(d.proc->waitFor(QStringLiteral("^LOGOUT ") + QRegularExpression::escape(login), 20000))
        << d.proc->log().toStdString();
    EXPECT_FALSE(client->log().contains(digest)) << "no request with the password is logged";
    Q_UNUSED(typed);
}

TEST(SignIn, ANameLoginFromTheCommandLineSendsTheClearPasswordAndHidesIt)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    const QString login = QStringLiteral("annuser");
    const QString password = QString::fromUtf8("p&a+s%s=w#örd");
    d.proc->send(QStringLiteral("account %1 %2 Ann").arg(login, password));
    ASSERT_FALSE(d.proc->expect("^OK account").isEmpty());
    ClientHome home;
    auto settings = clientSettings(d, QString(), QString());
    home.writeSettings(settings);
    ASSERT_TRUE(trustTestCa(home, false));
    auto client = startClient(home, relay, {"-e", login, "-p", password});
    ASSERT_TRUE(client->started());
    const QString request = d.proc->expect(QStringLiteral("REQUEST path=/korvalin/data_login.php "), 90000);
    ASSERT_FALSE(request.isEmpty()) << client->log().toStdString();
    const auto q = parseQuery(queryOf(request));
    EXPECT_EQ(q.value("login_mail"), login);
    EXPECT_EQ(q.value("login_pass"), password);
    // Other users cannot read the password in the process's command line.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(client->pid()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    EXPECT_FALSE(cmdline.readAll().contains(password.toUtf8()));
    EXPECT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/annuser"), 60000)) << client->log().toStdString();
    ASSERT_TRUE(client->terminate());
    EXPECT_EQ(client->process().exitCode(), 0) << client->log().toStdString();
    EXPECT_FALSE(client->log().contains(password)) << client->log().toStdString();
}

TEST(CallLinks, AnEncodedSeparatorInALinkChangesNoSettingAndReachesNoOtherService)
{
    Directory d = startDirectory(testCertificates());
    Directory elsewhere = startDirectory(testCertificates(), {}, QStringLiteral("127.0.0.2"));
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ASSERT_GT(elsewhere.port, 0) << elsewhere.proc->log().toStdString();
    const QString digest = opensslMd5("pw");
    d.proc->send(QStringLiteral("account bob@example.org %1 Bob").arg(digest));
    ClientHome home;
    home.writeSettings(clientSettings(d, QStringLiteral("bob@example.org"), digest));
    ASSERT_TRUE(trustTestCa(home, false));
    const QString link = QStringLiteral("korvalin:x%20,;,%20-d%20,;,%20https://127.0.0.2:%1/").arg(elsewhere.port);
    auto client = startClient(home, relay, {link});
    ASSERT_FALSE(d.proc->expect(QStringLiteral("REQUEST path=/korvalin/data_login.php "), 90000).isEmpty())
        << client->log().toStdString();
    EXPECT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Bob/"), 60000)) << client->log().toStdString();
    ASSERT_TRUE(client->terminate());
    EXPECT_EQ(home.setting(QStringLiteral("Database Url")).toString(), d.url());
    EXPECT_TRUE(elsewhere.proc->lines(QStringLiteral("^REQUEST")).isEmpty()) << elsewhere.proc->log().toStdString();
    EXPECT_TRUE(elsewhere.proc->lines(QStringLiteral("^TLS")).isEmpty()) << elsewhere.proc->log().toStdString();
}

TEST(Calls, TwoClientsSeeEachOtherOnlineAndALinkFromASecondStartCallsTheOther)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    const QString a = QStringLiteral("ann@example.org"), b = QStringLiteral("bob@example.org");
    const QString digestA = opensslMd5("pw-a"), digestB = opensslMd5("pw-b");
    d.proc->send(QStringLiteral("account %1 %2 Ann").arg(a, digestA));
    d.proc->send(QStringLiteral("account %1 %2 Bob").arg(b, digestB));
    d.proc->send(QStringLiteral("buddy %1 %2").arg(a, b));
    ASSERT_FALSE(d.proc->expect("^OK buddy").isEmpty());

    ClientHome homeA, homeB;
    homeA.writeSettings(clientSettings(d, a, digestA));
    auto settingsB = clientSettings(d, b, digestB);
    settingsB.append({"Auto Accept Calls", 1});
    homeB.writeSettings(settingsB);
    ASSERT_TRUE(trustTestCa(homeA, false));
    ASSERT_TRUE(trustTestCa(homeB, false));
    auto clientB = startClient(homeB, relay, {});
    ClientOptions optionsA;
    optionsA.testSocket = true;
    auto clientA = startClientWith(homeA, relay, optionsA);
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org"), 90000))
        << clientA->log().toStdString();
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Bob/bob@example.org"), 90000))
        << clientB->log().toStdString();
    ASSERT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE ann@example.org inKonf=0"), 60000));
    ASSERT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE bob@example.org inKonf=0"), 60000));
    d.proc->send(QStringLiteral("buddies ") + a);
    EXPECT_EQ(d.proc->expect("^BUDDIES " + QRegularExpression::escape(a)), QStringLiteral("BUDDIES %1 %2:1:0").arg(a, b));
    d.proc->send(QStringLiteral("buddies ") + b);
    EXPECT_EQ(d.proc->expect("^BUDDIES " + QRegularExpression::escape(b)), QStringLiteral("BUDDIES %1 %2:1:0").arg(b, a));
    ASSERT_TRUE(clientA->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 30000));

    // A second start of A with a call link is forwarded to the running A,
    // which asks before it calls: nothing rings before the user says Call.
    TestSocket hooks;
    ASSERT_TRUE(hooks.connect(homeA.testSocketPath(), *clientA)) << clientA->log().toStdString();
    auto second = startClient(homeA, relay, {"-c", "callto:Bob/bob@example.org"});
    ASSERT_TRUE(second->process().waitForFinished(60000)) << second->log().toStdString();
    EXPECT_EQ(second->process().exitCode(), 0) << second->log().toStdString();
    ASSERT_TRUE(clientA->waitFor(QStringLiteral("QMLManager::showView: PopUp.qml Call link"), 30000))
        << clientA->log().toStdString();
    EXPECT_EQ(clientA->count(QStringLiteral("PopUpCalling.qml")), 0) << clientA->log().toStdString();
    EXPECT_EQ(d.proc->count(QStringLiteral("^PRESENCE bob@example.org inKonf=1")), 0);
    EXPECT_TRUE(hooks.waitFor(QStringLiteral("callLinkConfirmation"), QStringLiteral("body"),
              QJsonValue(QStringLiteral("Link: call Bob/bob@example.org?"))))
        << hooks.lastError.toStdString();
    ASSERT_TRUE(acceptCallLink(*clientA, hooks));
    EXPECT_TRUE(clientA->waitFor(QStringLiteral("QMLManager::showView: PopUpCalling.qml"), 30000))
        << clientA->log().toStdString();
    EXPECT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE ann@example.org inKonf=1"), 60000))
        << d.proc->log().toStdString() << clientA->log().toStdString() << clientB->log().toStdString();
    EXPECT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE bob@example.org inKonf=1"), 60000))
        << d.proc->log().toStdString() << clientB->log().toStdString();

    // Quitting A hangs up: B reports 0 again, A logs out.
    ASSERT_TRUE(clientA->terminate());
    EXPECT_EQ(clientA->process().exitCode(), 0) << clientA->log().toStdString();
    EXPECT_TRUE(d.proc->waitFor(QStringLiteral("^LOGOUT ann@example.org"), 30000));
    // B was in the call, and its last report after the hang-up is 0 again.
    bool backToZero = false;
    for (int i = 0; i < 300 && !backToZero; ++i) {
        const QStringList states = d.proc->lines(QStringLiteral("^PRESENCE bob@example.org inKonf="));
        const int inCall = states.lastIndexOf(QStringLiteral("PRESENCE bob@example.org inKonf=1"));
        backToZero = inCall >= 0 && inCall < states.size() - 1 && states.last().endsWith(QLatin1String("=0"));
        if (!backToZero)
            QThread::msleep(100);
    }
    EXPECT_TRUE(backToZero) << d.proc->log().toStdString() << clientB->log().toStdString();
    ASSERT_TRUE(clientB->terminate());
    EXPECT_EQ(clientB->process().exitCode(), 0) << clientB->log().toStdString();
}

TEST(Quit, QuittingWhileRingingRefusesTheCallerWithReasonZero)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ClientHome home;
    auto ann = signedInClient(d, relay, home, QStringLiteral("ann@example.org"), QStringLiteral("Ann"), opensslMd5("a"));
    auto bob = startHeadless(relay, QStringLiteral("Bob/bob@example.org"));
    bob->send(QStringLiteral("call Ann/ann@example.org"));
    ASSERT_FALSE(bob->expect(QStringLiteral("^CALLING "), 20000).isEmpty()) << bob->log().toStdString();
    ASSERT_TRUE(ann->waitFor(QStringLiteral("playSoundFile: ring.wav"), 30000)) << ann->log().toStdString();

    expectCleanQuit(*ann);
    const QString failed = bob->expect(QStringLiteral("^EVENT call_failed "), 30000);
    EXPECT_TRUE(failed.startsWith(QStringLiteral("EVENT call_failed Ann/ann@example.org 0 "))) << bob->log().toStdString();
    EXPECT_TRUE(d.proc->waitFor(QStringLiteral("^LOGOUT ann@example.org"), 20000)) << d.proc->log().toStdString();
}

TEST(CallLinks, AnInstalledEntryHandsAnXdgOpenedLinkToTheRunningClientAndQuittingCancelsTheCall)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ClientHome home;
    // Installed with the project's install rules into the test home.
    const QString prefix = home.filePath("home/.local");
    QByteArray out;
    ASSERT_EQ(runProgram(QStringLiteral("cmake"), {"--install", buildPath(""), "--prefix", prefix}, &out), 0)
        << out.toStdString();
    const QString entry = prefix + QStringLiteral("/share/applications/korvalin.desktop");
    ASSERT_TRUE(QFile::exists(entry));
    ASSERT_EQ(runProgram(QStringLiteral("desktop-file-validate"), {entry}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.trimmed().isEmpty()) << "no warnings either: " << out.toStdString();

    QProcessEnvironment env = home.environment(relay);
    env.insert(QStringLiteral("PATH"), prefix + QStringLiteral("/bin:") + env.value(QStringLiteral("PATH")));
    // Only the test home's entries count, not the machine's.
    env.insert(QStringLiteral("XDG_DATA_DIRS"), home.filePath("none"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), home.filePath("none"));
    ASSERT_EQ(runProgram(QStringLiteral("update-desktop-database"), {prefix + QStringLiteral("/share/applications")},
                         &out, env),
              0)
        << out.toStdString();
    for (const char *scheme : {"callto", "confto", "callme", "korvalin", "korvalin-http", "korvalin-https"}) {
        ASSERT_EQ(runProgram(QStringLiteral("xdg-mime"),
                             {"query", "default", QStringLiteral("x-scheme-handler/") + QLatin1String(scheme)}, &out,
                             env),
                  0)
            << scheme;
        EXPECT_EQ(out.trimmed(), QByteArray("korvalin.desktop")) << scheme << ": " << out.toStdString();
    }

    auto ann =
        signedInClient(d, relay, home, QStringLiteral("ann@example.org"), QStringLiteral("Ann"), opensslMd5("a"), true);
    TestSocket hooks;
    ASSERT_TRUE(hooks.connect(home.testSocketPath(), *ann)) << ann->log().toStdString();
    auto bob = startHeadless(relay, QStringLiteral("Bob/bob@example.org"));
    ASSERT_TRUE(env.contains(QStringLiteral("DISPLAY"))) << "xdg-open looks handlers up only with a display";
    EXPECT_EQ(runProgram(QStringLiteral("xdg-open"), {"callto:Bob/bob@example.org"}, &out, env, 60000), 0)
        << out.toStdString();
    ASSERT_TRUE(acceptCallLink(*ann, hooks));
    ASSERT_FALSE(bob->expect(QStringLiteral("^EVENT invitation Ann/ann@example.org$"), 30000).isEmpty())
        << bob->log().toStdString() << ann->log().toStdString();

    // Quitting while the callee rings cancels the call: the callee's engine
    // takes a refusal with reason 4, its ringing ends and it is idle again.
    expectCleanQuit(*ann);
    EXPECT_EQ(bob->expect(QStringLiteral("^Costrel::onCallRefused: reason "), 30000).toStdString(),
              "Costrel::onCallRefused: reason 4 from the pending call's user")
        << bob->log().toStdString();
    EXPECT_FALSE(bob->expect(QStringLiteral("^EVENT leave Ann/ann@example.org "), 30000).isEmpty())
        << bob->log().toStdString();
    bob->send(QStringLiteral("members"));
    EXPECT_EQ(bob->expect(QStringLiteral("^MEMBERS ")), QStringLiteral("MEMBERS 0 state=0"));
}

// A link that arrives with the start, before the client signed in: a call
// link is held until the main view stands and is then called; a web link
// is resolved first, and when its callee is on another relay the client
// connects to that relay under its stored identity, without a login at the
// directory (light mode), and calls from there.
TEST(CallLinks, ALinkOpenedBeforeSignInIsCalledOnceTheClientIsConnected)
{
    const struct {
        const char *what;
        // The directory's session for the link (empty: none).
        QString session;
        // %1: the directory's port.
        QString link;
        bool signsIn;
        QString relayHost;
    } cases[] = {
        {"a callto link is held until the client signed in", "", "callto:Bob/bob@example.org", true, "127.0.0.1"},
        {"a web link naming another relay connects there without signing in",
         "session tokbob00001 bob@example.org Bob 0 localhost", "https://127.0.0.1:%1/call.php?p=tokbob00001", false,
         "localhost"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Directory d = startDirectory(testCertificates());
        Relay relay = startRelay();
        ASSERT_GT(d.port, 0);
        const QString digest = opensslMd5("a");
        d.proc->send(QStringLiteral("account ann@example.org %1 Ann").arg(digest));
        if (!c.session.isEmpty())
            d.proc->send(c.session);
        ASSERT_FALSE(d.proc->expect(c.session.isEmpty() ? QStringLiteral("^OK account") : QStringLiteral("^OK session"))
                         .isEmpty());
        auto bob = startHeadless(relay, QStringLiteral("Bob/bob@example.org"));

        // A client that signed in before: its identity is stored.
        ClientHome home;
        auto settings = clientSettings(d, QStringLiteral("ann@example.org"), digest);
        settings.append({"ID", QStringLiteral("Ann/ann@example.org")});
        home.writeSettings(settings);
        ASSERT_TRUE(trustTestCa(home, false));
        ClientOptions options;
        options.args = QStringList{c.link.arg(d.port)};
        options.testSocket = true;
        auto ann = startClientWith(home, relay, options);
        TestSocket hooks;
        ASSERT_TRUE(hooks.connect(home.testSocketPath(), *ann)) << ann->log().toStdString();
        // Once connected the client asks before it calls.
        ASSERT_TRUE(acceptCallLink(*ann, hooks));

        EXPECT_FALSE(bob->expect(QStringLiteral("^EVENT invitation Ann/ann@example.org$"), 120000).isEmpty())
            << bob->log().toStdString() << ann->log().toStdString() << d.proc->log().toStdString();
        EXPECT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org "), 10000))
            << relay.proc->log().toStdString();
        EXPECT_EQ(d.proc->count(QStringLiteral("^REQUEST path=\\S*/data_login\\.php ")), c.signsIn ? 1 : 0)
            << d.proc->log().toStdString();
        if (!c.session.isEmpty()) {
            EXPECT_EQ(d.proc->count(QStringLiteral("^REQUEST path=\\S*/users/api/getusersessioninfo\\.php "
                                                   "query=email=tokbob00001 ")),
                      1)
                << d.proc->log().toStdString();
        }
        EXPECT_EQ(hooks.get(QStringLiteral("QMLManager"), QStringLiteral("isLight")), QJsonValue(!c.signsIn))
            << hooks.lastError.toStdString();
        const QString info = hooks.get(QStringLiteral("MyOstrel"), QStringLiteral("info")).toString();
        EXPECT_TRUE(info.startsWith(QStringLiteral("My USL: ") + c.relayHost + QLatin1Char('\n')))
            << info.toStdString() << hooks.lastError.toStdString();
        expectCleanQuit(*ann);
    }
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
