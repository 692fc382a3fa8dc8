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
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QSettings>
#include <QThread>

#include <algorithm>

namespace {


// The query as Python's urllib.parse reads it: key -> first value.
QMap<QString, QString> parseQuery(const QString &query)
{
    QByteArray out;
    runProgram(
        QStringLiteral("python3"),
        {"-c",
         "import sys,json,urllib.parse;"
         "print(json.dumps({k: v[0] for k, v in urllib.parse.parse_qs(sys.argv[1], keep_blank_values=True).items()}))",
         query},
        &out);
    QMap<QString, QString> map;
    // Output that is not a JSON object gives an empty map. Lookups then return empty strings, so
    // the comparisons in the tests fail instead of passing by accident.
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    for (auto it = o.begin(); it != o.end(); ++it)
        map.insert(it.key(), it.value().toString());
    return map;
}

// Cuts the raw, still encoded query out of a REQUEST line: " query=a=1&b=2 cert=x" gives
// "a=1&b=2". The match cannot run past a blank. A line without the two markers gives an empty
// string, just as an empty query does.
QString queryOf(const QString &requestLine)
{
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral(" query=(\\S*) cert=")).match(requestLine);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Whole hours, cut towards zero: an offset of 19800 seconds (+5:30) gives 5 and one of -12600
// (-3:30) gives -3. Daylight saving time is included, because the offset is that of the current
// moment.
int localUtcOffsetHours() { return QDateTime::currentDateTime().offsetFromUtc() / 3600; }

// Checks the test service itself with independent tools, so that a failing client test can be
// blamed on the client. One instance shows that trust in the CA decides whether a connection
// succeeds, the second that a client certificate can be demanded.
TEST(TestDirectoryService, AnswersOnlyClientsThatTrustItsCaAndCanRequireTheirCertificate)
{
    Directory d = startDirectory(testCertificates());
    ASSERT_GT(d.port, 0) << d.proc->log().toStdString();
    const QString url = d.url() + QStringLiteral("data_login.php?login_mail=nobody%40example.org&login_pass=x");
    QByteArray body;
    EXPECT_EQ(runProgram("curl", {"-sS", "--cacert", testCertificates().ca, url}, &body), 0) << body.toStdString();
    // An error answer is enough here: it shows that the request got through TLS to the service and
    // was answered for an unknown account.
    EXPECT_TRUE(body.contains("<error>5</error>")) << body.toStdString();
    // 60 is curl's exit code for a server certificate it cannot verify. Asking for just this code
    // tells a refused certificate from a service that is not reachable at all.
    EXPECT_EQ(runProgram("curl", {"-sS", "--cacert", testCertificates().otherCa, url}, &body), 60)
        << body.toStdString();

    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(d.port);
    QByteArray out;
    // By default s_client reports a failed verification and carries on. With -verify_return_error
    // it ends the handshake instead, which is what makes the exit code in the second run
    // meaningful.
    runProgram("openssl",
               {"s_client", "-connect", hostPort, "-CAfile", testCertificates().ca, "-verify_return_error", "-brief"},
               &out);
    EXPECT_TRUE(out.contains("Verification: OK")) << out.toStdString();
    EXPECT_NE(runProgram("openssl",
                         {"s_client", "-connect", hostPort, "-CAfile", testCertificates().otherCa,
                          "-verify_return_error", "-brief"},
                         &out),
              0)
        << out.toStdString();

    // A second service with its own port; the first one keeps running and still takes clients
    // without a certificate.
    Directory strict = startDirectory(testCertificates(), {"--require-client-cert"});
    ASSERT_GT(strict.port, 0);
    const QString strictUrl = strict.url() + QStringLiteral("data_update.php?login_mail=a");
    // Just a non-zero code is asked for, because it depends on when the refusal arrives: under TLS
    // 1.3 curl can finish its side of the handshake before the service turns it down.
    EXPECT_NE(runProgram("curl", {"-sS", "--cacert", testCertificates().ca, strictUrl}, &body), 0)
        << body.toStdString();
    EXPECT_EQ(runProgram("curl",
                         {"-sS", "--cacert", testCertificates().ca, "--cert", testCertificates().clientCert, "--key",
                          testCertificates().clientKey, strictUrl},
                         &body),
              0)
        << body.toStdString();
    // The log line shows that the service saw the certificate and read the common name from it,
    // which curl's success alone would not prove.
    EXPECT_TRUE(strict.proc->waitFor(QStringLiteral("REQUEST path=/korvalin/data_update.php .* cert=korvalin-client")))
        << strict.proc->log().toStdString();
}

// Follows one sign-in from end to end: the client logs in at the directory, registers at the relay
// under the name from the account, reports its presence, shows its main view and logs out when it
// quits. Each stage is read from the log of the process that sees it.
TEST(SignIn, AClientSignsInWithTheDigestRegistersAtTheRelayAndReportsPresence)
{
    Directory d = startDirectory(testCertificates(), {"--require-client-cert"});
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ASSERT_GT(relay.udpPort, 0) << relay.proc->log().toStdString();
    // A password with blanks: its digest is that of the password without them.
    const QByteArray typed = "s3cret pass&+%=#";
    const QString digest = opensslMd5("s3cretpass&+%=#");
    // The plus sign is deliberate: sent unencoded, it would be read as a blank by the query
    // parser, and the comparison of login_mail below would fail.
    const QString login = QStringLiteral("ann+test@example.org");
    d.proc->send(QStringLiteral("account %1 %2 Ann").arg(login, digest));
    // The account has to be confirmed before the client starts, or the login could reach the
    // service before there is an account to match.
    ASSERT_FALSE(d.proc->expect("^OK account").isEmpty());

    ClientHome home;
    home.writeSettings(clientSettings(d, login, digest));
    // true goes with the service's demand for a client certificate. The tests that call this for a
    // service without that demand pass false.
    ASSERT_TRUE(trustTestCa(home, true));
    auto client = startClient(home, relay, {});
    ASSERT_TRUE(client->started());

    // An empty result means that no such line came in time. The line is kept, as the checks below
    // read both its query and its certificate name.
    const QString request = d.proc->expect(QStringLiteral("REQUEST path=/korvalin/data_login.php "), 90000);
    ASSERT_FALSE(request.isEmpty()) << d.proc->log().toStdString() << "\n" << client->log().toStdString();
    EXPECT_TRUE(request.endsWith(QStringLiteral("cert=korvalin-client"))) << request.toStdString();
    const auto q = parseQuery(queryOf(request));
    EXPECT_EQ(q.value("login_mail"), login);
    EXPECT_EQ(q.value("login_pass"), digest);
    EXPECT_EQ(q.value("time_zone"), QString::number(localUtcOffsetHours()));
    // The login is escaped because it holds a plus and dots, which have a meaning of their own in
    // a pattern; an unescaped plus would not match itself.
    EXPECT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/") + QRegularExpression::escape(login), 60000))
        << relay.proc->log().toStdString() << client->log().toStdString();
    EXPECT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE ") + QRegularExpression::escape(login) + " inKonf=0", 60000))
        << d.proc->log().toStdString();
    EXPECT_TRUE(client->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 30000))
        << client->log().toStdString();

    // Quitting logs out and ends cleanly.
    ASSERT_TRUE(client->terminate());
    EXPECT_EQ(client->process().exitStatus(), QProcess::NormalExit) << client->log().toStdString();
    EXPECT_EQ(client->process().exitCode(), 0) << client->log().toStdString();
    EXPECT_TRUE(d.proc->waitFor(QStringLiteral("^LOGOUT ") + QRegularExpression::escape(login), 20000))
        << d.proc->log().toStdString();
    // The digest is what the service accepts as login_pass, so in a log it would be worth as much
    // as the password.
    EXPECT_FALSE(client->log().contains(digest)) << "no request with the password is logged";
    Q_UNUSED(typed);
}

// The login and the password come from the command line, and the login is a plain name without
// "@". Here login_pass has to be the password itself, where the mail login above sends a digest.
TEST(SignIn, ANameLoginFromTheCommandLineSendsTheClearPasswordAndHidesIt)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    const QString login = QStringLiteral("annuser");
    // Each special character tests a step on the way: &, +, = and # have a meaning in a URL, %s
    // would be changed by a printf-style format, and the umlaut takes two bytes in UTF-8.
    const QString password = QString::fromUtf8("p&a+s%s=w#örd");
    // One arg() call with both values fills the markers in a single pass, so text in the login or
    // the password is not itself searched for markers.
    d.proc->send(QStringLiteral("account %1 %2 Ann").arg(login, password));
    ASSERT_FALSE(d.proc->expect("^OK account").isEmpty());
    ClientHome home;
    // No login is stored, so the values in the request can come only from the command line.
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
    // Read while the client runs, since the entry in /proc goes with the process, and after the
    // login request, by which time the client has handled its arguments.
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    EXPECT_FALSE(cmdline.readAll().contains(password.toUtf8()));
    EXPECT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/annuser"), 60000)) << client->log().toStdString();
    ASSERT_TRUE(client->terminate());
    EXPECT_EQ(client->process().exitCode(), 0) << client->log().toStdString();
    // Checked after the exit, so the log lines written while quitting are covered too.
    EXPECT_FALSE(client->log().contains(password)) << client->log().toStdString();
}

TEST(CallLinks, AnEncodedSeparatorInALinkChangesNoSettingAndReachesNoOtherService)
{
    Directory d = startDirectory(testCertificates());
    // The server certificate covers this address as well and the client trusts its CA, so a client
    // that followed the link would get through and be seen. Silence in this service's log is
    // therefore not the result of a failed handshake.
    Directory elsewhere = startDirectory(testCertificates(), {}, QStringLiteral("127.0.0.2"));
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ASSERT_GT(elsewhere.port, 0) << elsewhere.proc->log().toStdString();
    const QString digest = opensslMd5("pw");
    d.proc->send(QStringLiteral("account bob@example.org %1 Bob").arg(digest));
    ClientHome home;
    home.writeSettings(clientSettings(d, QStringLiteral("bob@example.org"), digest));
    ASSERT_TRUE(trustTestCa(home, false));
    // arg() takes "%20" for a marker too, but fills just the lowest number present, here %1. A
    // second arg() call on this text would overwrite the encoded blanks.
    const QString link = QStringLiteral("korvalin:x%20,;,%20-d%20,;,%20https://127.0.0.2:%1/").arg(elsewhere.port);
    auto client = startClient(home, relay, {link});
    // The login arriving at the first service shows that the client started normally with the link
    // and still used its own directory.
    ASSERT_FALSE(d.proc->expect(QStringLiteral("REQUEST path=/korvalin/data_login.php "), 90000).isEmpty())
        << client->log().toStdString();
    EXPECT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Bob/"), 60000)) << client->log().toStdString();
    // The client is ended before the checks, so that it can neither write a setting nor open a
    // connection after they are made.
    ASSERT_TRUE(client->terminate());
    EXPECT_EQ(home.setting(QStringLiteral("Database Url")).toString(), d.url());
    EXPECT_TRUE(elsewhere.proc->lines(QStringLiteral("^REQUEST")).isEmpty()) << elsewhere.proc->log().toStdString();
    EXPECT_TRUE(elsewhere.proc->lines(QStringLiteral("^TLS")).isEmpty()) << elsewhere.proc->log().toStdString();
}

// Two clients sign in and see each other as online, then a link given to a second start of the
// first client leads to a call, and quitting the first client ends it. The directory's PRESENCE
// lines serve as the outside view: inKonf turns to 1 for both during the call and back to 0 for
// the one that stays.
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
    // Just the answer to the last command is awaited, which relies on the service taking its
    // commands in the order sent.
    ASSERT_FALSE(d.proc->expect("^OK buddy").isEmpty());

    ClientHome homeA, homeB;
    homeA.writeSettings(clientSettings(d, a, digestA));
    auto settingsB = clientSettings(d, b, digestB);
    // Nobody operates the second client, so it has to take the call by itself.
    settingsB.append({"Auto Accept Calls", 1});
    homeB.writeSettings(settingsB);
    ASSERT_TRUE(trustTestCa(homeA, false));
    ASSERT_TRUE(trustTestCa(homeB, false));
    auto clientB = startClient(homeB, relay, {});
    ClientOptions optionsA;
    // The first client alone needs the socket, as its question about the link has to be read and
    // answered.
    optionsA.testSocket = true;
    auto clientA = startClientWith(homeA, relay, optionsA);
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org"), 90000))
        << clientA->log().toStdString();
    ASSERT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Bob/bob@example.org"), 90000))
        << clientB->log().toStdString();
    ASSERT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE ann@example.org inKonf=0"), 60000));
    ASSERT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE bob@example.org inKonf=0"), 60000));
    // Asked after both presence reports have been seen; earlier, a buddy could still be listed as
    // offline.
    d.proc->send(QStringLiteral("buddies ") + a);
    EXPECT_EQ(d.proc->expect("^BUDDIES " + QRegularExpression::escape(a)),
              QStringLiteral("BUDDIES %1 %2:1:0").arg(a, b));
    d.proc->send(QStringLiteral("buddies ") + b);
    EXPECT_EQ(d.proc->expect("^BUDDIES " + QRegularExpression::escape(b)),
              QStringLiteral("BUDDIES %1 %2:1:0").arg(b, a));
    ASSERT_TRUE(clientA->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 30000));

    // A second start of A with a call link is forwarded to the running A,
    // which asks before it calls: nothing rings before the user says Call.
    TestSocket hooks;
    ASSERT_TRUE(hooks.connect(homeA.testSocketPath(), *clientA)) << clientA->log().toStdString();
    // The same home means the same runtime directory, which is how the second start finds the
    // running client. It has to exit by itself with code 0, while the first client goes on.
    auto second = startClient(homeA, relay, {"-c", "callto:Bob/bob@example.org"});
    ASSERT_TRUE(second->process().waitForFinished(60000)) << second->log().toStdString();
    EXPECT_EQ(second->process().exitCode(), 0) << second->log().toStdString();
    ASSERT_TRUE(clientA->waitFor(QStringLiteral("QMLManager::showView: PopUp.qml Call link"), 30000))
        << clientA->log().toStdString();
    // This check and the next must stay before acceptCallLink. They show that the link alone
    // neither opened the calling view nor brought the other client into a call.
    EXPECT_EQ(clientA->count(QStringLiteral("PopUpCalling.qml")), 0) << clientA->log().toStdString();
    EXPECT_EQ(d.proc->count(QStringLiteral("^PRESENCE bob@example.org inKonf=1")), 0);
    // The question has to name the callee, so that the user can see whom the link would call.
    EXPECT_TRUE(hooks.waitFor(QStringLiteral("callLinkConfirmation"), QStringLiteral("body"),
                              QJsonValue(QStringLiteral("Link: call Bob/bob@example.org?"))))
        << hooks.lastError.toStdString();
    // From here on the call may start: the calling view opens, and then both sides report that
    // they are in a call.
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
    // Polls up to 300 times at 100 ms, about 30 seconds. Looking for a 0 alone would prove
    // nothing, since the report from the sign-in is already in the log.
    for (int i = 0; i < 300 && !backToZero; ++i) {
        const QStringList states = d.proc->lines(QStringLiteral("^PRESENCE bob@example.org inKonf="));
        // Finds the last report of 1, compared as a whole line, and asks for a later one that ends
        // in 0. Reports 0, 1 give index 1 of 2, so nothing follows yet; 0, 1, 0 give index 1 of 3
        // with a final 0, which passes. Without a 1 the index is -1 and the loop goes on.
        const int inCall = states.lastIndexOf(QStringLiteral("PRESENCE bob@example.org inKonf=1"));
        backToZero = inCall >= 0 && inCall < states.size() - 1 && states.last().endsWith(QLatin1String("=0"));
        if (!backToZero)
            QThread::msleep(100);
    }
    EXPECT_TRUE(backToZero) << d.proc->log().toStdString() << clientB->log().toStdString();
    ASSERT_TRUE(clientB->terminate());
    EXPECT_EQ(clientB->process().exitCode(), 0) << clientB->log().toStdString();
}

// The caller is a headless program whose events can be read line by line, the callee a real
// client. Quitting the callee has to give the caller a definite refusal instead of leaving it to
// wait for an answer.
TEST(Quit, QuittingWhileRingingRefusesTheCallerWithReasonZero)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ClientHome home;
    auto ann =
        signedInClient(d, relay, home, QStringLiteral("ann@example.org"), QStringLiteral("Ann"), opensslMd5("a"));
    auto bob = startHeadless(relay, QStringLiteral("Bob/bob@example.org"));
    bob->send(QStringLiteral("call Ann/ann@example.org"));
    ASSERT_FALSE(bob->expect(QStringLiteral("^CALLING "), 20000).isEmpty()) << bob->log().toStdString();
    // The ring sound in the log is the sign that the call has reached the client. Quitting earlier
    // would test an idle client, not a ringing one.
    ASSERT_TRUE(ann->waitFor(QStringLiteral("playSoundFile: ring.wav"), 30000)) << ann->log().toStdString();

    expectCleanQuit(*ann);
    // The number after the callee's name is the reason; the blank behind the 0 is part of the
    // comparison, so that the whole number is matched.
    const QString failed = bob->expect(QStringLiteral("^EVENT call_failed "), 30000);
    EXPECT_TRUE(failed.startsWith(QStringLiteral("EVENT call_failed Ann/ann@example.org 0 ")))
        << bob->log().toStdString();
    EXPECT_TRUE(d.proc->waitFor(QStringLiteral("^LOGOUT ann@example.org"), 20000)) << d.proc->log().toStdString();
}

// The project's install rules run into the test home's ~/.local, with the
// home's XDG folders, as `make install PREFIX=$HOME/.local` does for a user;
// env is then the environment in which only the test home's desktop entries
// and defaults count, not the machine's. The installed entry must be valid,
// start the installed program, and be the default handler of every call-link
// scheme without anything else done.
void installDesktop(const ClientHome &home, const Relay &relay, QProcessEnvironment &env)
{
    // The assertions below leave just this function, not the test that calls it. That is why
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    env = home.environment(relay);
    // ClientHome does not create this folder, so a search through the system directories finds no
    // entry of the machine, and a result can come only from the test home.
    env.insert(QStringLiteral("XDG_DATA_DIRS"), home.filePath("none"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), home.filePath("none"));
    const QString prefix = home.filePath("home/.local");
    QByteArray out;
    // --prefix overrides the install prefix set when the build was configured, and env is passed
    // so that whatever the install step writes for the user lands in the test home.
    ASSERT_EQ(runProgram(QStringLiteral("cmake"), {"--install", buildPath(""), "--prefix", prefix}, &out, env, 120000),
              0)
        << out.toStdString();
    const QString entry = prefix + QStringLiteral("/share/applications/korvalin.desktop");
    ASSERT_TRUE(QFile::exists(entry));
    ASSERT_EQ(runProgram(QStringLiteral("desktop-file-validate"), {entry}, &out), 0) << out.toStdString();
    EXPECT_TRUE(out.trimmed().isEmpty()) << "no warnings either: " << out.toStdString();
    QFile text(entry);
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    // The line breaks on both sides make this a check of the whole line: the absolute path of the
    // installed program, then %u, through which the desktop hands over one URL. arg() leaves %u
    // alone, as it is not a numbered marker.
    EXPECT_TRUE(text.readAll().contains(QStringLiteral("\nExec=%1/bin/korvalin %u\n").arg(prefix).toUtf8()));
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/bin/korvalin")).isExecutable());
    EXPECT_TRUE(QFile::exists(prefix + QStringLiteral("/share/icons/hicolor/48x48/apps/korvalin.png")));
    // Made the user's default, not only one handler among others.
    const QSettings defaults(home.filePath("config/mimeapps.list"), QSettings::IniFormat);
    for (const char *scheme : {"callto", "confto", "callme", "korvalin", "korvalin-http", "korvalin-https"}) {
        EXPECT_EQ(defaults.value(QStringLiteral("Default Applications/x-scheme-handler/") + QLatin1String(scheme)),
                  QVariant(QStringLiteral("korvalin.desktop")))
            << scheme;
        // The same question put to the desktop's own tool. It needs env, or it would answer for
        // the user who runs the tests.
        ASSERT_EQ(runProgram(QStringLiteral("xdg-mime"),
                             {"query", "default", QStringLiteral("x-scheme-handler/") + QLatin1String(scheme)}, &out,
                             env),
                  0)
            << scheme;
        EXPECT_EQ(out.trimmed(), QByteArray("korvalin.desktop")) << scheme << ": " << out.toStdString();
    }
    ASSERT_TRUE(env.contains(QStringLiteral("DISPLAY"))) << "xdg-open looks handlers up only with a display";
}

// Covers the whole way of a link: xdg-open finds the installed entry, the entry starts the
// installed program, and that hands the link to the client already running. The client then quits
// while the callee rings.
TEST(CallLinks, AnInstalledEntryHandsAnXdgOpenedLinkToTheRunningClientAndQuittingCancelsTheCall)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ClientHome home;
    QProcessEnvironment env;
    // The entry is installed before the client starts, and env is kept for xdg-open, which has to
    // find the same entry and the same runtime directory.
    ASSERT_NO_FATAL_FAILURE(installDesktop(home, relay, env));
    QByteArray out;

    auto ann =
        signedInClient(d, relay, home, QStringLiteral("ann@example.org"), QStringLiteral("Ann"), opensslMd5("a"), true);
    TestSocket hooks;
    ASSERT_TRUE(hooks.connect(home.testSocketPath(), *ann)) << ann->log().toStdString();
    auto bob = startHeadless(relay, QStringLiteral("Bob/bob@example.org"));
    // A zero exit shows that a handler was found and started; that the link arrived is shown by
    // the question answered next.
    EXPECT_EQ(runProgram(QStringLiteral("xdg-open"), {"callto:Bob/bob@example.org"}, &out, env, 60000), 0)
        << out.toStdString();
    ASSERT_TRUE(acceptCallLink(*ann, hooks));
    // The invitation has to reach the callee before the client quits, otherwise there would be no
    // pending call to cancel.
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
    // Asked after the leave event; before it the callee could still count the cancelled call.
    bob->send(QStringLiteral("members"));
    EXPECT_EQ(bob->expect(QStringLiteral("^MEMBERS ")), QStringLiteral("MEMBERS 0 state=0"));
}

// A client with its test socket open that stands at its login view (no
// login data stored), so that no controller exists.
std::unique_ptr<Child> clientAtLogin(const ClientHome &home, const Relay &relay, TestSocket &hooks)
{
    ClientOptions options;
    options.testSocket = true;
    auto client = startClientWith(home, relay, options);
    // The socket is connected first and the view awaited second, and a failure of either ends the
    // same way. Assertions that return cannot be used in a function with a result, so the failure
    // is recorded here and callers must check for a null pointer.
    if (!hooks.connect(home.testSocketPath(), *client) ||
        !client->waitFor(QStringLiteral("QMLManager::showView: PopUpLogin.qml"), 60000)) {
        ADD_FAILURE() << "the client does not stand at its login view:\n" << client->log().toStdString();
        return nullptr;
    }
    return client;
}

// A client that stands at its login view holds a link that xdg-open hands
// to it through the installed entry (a second start of the installed
// program): nothing is called before the user signed in.
TEST(CallLinks, AnXdgOpenedLinkReachesARunningClientThroughTheInstalledEntryAndIsHeld)
{
    ClientHome home;
    // Has no process and both ports at 0; the client is not meant to get as far as a relay.
    const Relay noRelay;
    QProcessEnvironment env;
    ASSERT_NO_FATAL_FAILURE(installDesktop(home, noRelay, env));
    // No login is stored, and the URL names a port where this test runs no service.
    home.writeSettings({{"Database Url", QStringLiteral("https://127.0.0.1:1/korvalin/")},
                        {"IP Port", freeClientBasePort()},
                        {"use P2P", 0},
                        {"use IE ProxySettings", 0},
                        {"Proxy Address", QString()}});
    TestSocket hooks;
    auto client = clientAtLogin(home, noRelay, hooks);
    ASSERT_TRUE(client);
    // An empty JSON string, not null: the handler exists and holds no call yet. Checked before the
    // link is opened, so that the value awaited below must come from the link.
    EXPECT_EQ(hooks.get(QStringLiteral("UrlHandler"), QStringLiteral("pendingCall")), QJsonValue(QString()))
        << hooks.lastError.toStdString();

    QByteArray out;
    EXPECT_EQ(runProgram(QStringLiteral("xdg-open"), {"callto:Bob/bob@korvalin.test"}, &out, env, 60000), 0)
        << out.toStdString();
    EXPECT_TRUE(hooks.waitFor(QStringLiteral("UrlHandler"), QStringLiteral("pendingCall"),
                              QJsonValue(QStringLiteral("Bob/bob@korvalin.test")), 30000, [&] { client->log(); }))
        << hooks.lastError.toStdString() << client->log().toStdString() << out.toStdString();
    // A default QJsonValue is null, which is what the socket is expected to report for an object
    // that does not exist.
    EXPECT_EQ(hooks.get(QStringLiteral("MyOstrel"), QStringLiteral("objectName")), QJsonValue())
        << "no controller, so nothing was called";
    expectCleanQuit(*client);
}

// Works on its own copy of the list and returns it without the entries of that name, the others in
// their old order. A list that has no such entry comes back unchanged.
QList<QPair<QString, QVariant>> withoutPayloadKey(QList<QPair<QString, QVariant>> settings)
{
    settings.erase(
        std::remove_if(settings.begin(), settings.end(),
                       [](const QPair<QString, QVariant> &s) { return s.first == QLatin1String("Payload Key"); }),
        settings.end());
    return settings;
}

// The relay server takes only clients that encipher with the key it shares
// with them. A client without it, or with a key of another length, says so
// once in its log and in its status line when it would connect, instead of
// waiting for the relay, and never shows the key; the key written by the
// project's tool lets the client sign in and register.
TEST(PayloadKey, AClientWithoutTheRelaysKeySaysSoAndTheToolsKeyLetsItRegister)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ASSERT_GT(relay.udpPort, 0) << relay.proc->log().toStdString();
    const QString text = QStringLiteral("no payload key configured");
    const QString shortKey = QStringLiteral("0123456789abcdef");
    // A null string stands for no entry at all, hence isNull() and not isEmpty() below. The second
    // round stores a key that is present but half as long as the relay's.
    for (const QString &key : {QString(), shortKey}) {
        SCOPED_TRACE(key.isNull() ? "no key" : "a key of 16 characters");
        ClientHome home;
        // The key is taken out in both rounds, so that the short key appended next is the only one
        // in the file.
        auto settings = withoutPayloadKey(clientSettings(d, QString(), QString()));
        if (!key.isNull())
            settings.append({"Payload Key", key});
        home.writeSettings(settings);
        TestSocket hooks;
        auto client = clientAtLogin(home, relay, hooks);
        ASSERT_TRUE(client);
        // What the account pop-up does when a user joins by a link without
        // an account of their own: connect to the relay under a name.
        EXPECT_EQ(hooks.ask(QStringLiteral("call QMLManager connectToServer [\"Ann/ann@example.org\"]")),
                  QStringLiteral("ok null"));
        EXPECT_TRUE(hooks.waitFor(QStringLiteral("statusText"), QStringLiteral("text"), QJsonValue(text), 30000,
                                  [&] { client->log(); }))
            << hooks.lastError.toStdString() << client->log().toStdString();
        EXPECT_TRUE(client->waitFor(QStringLiteral("no payload key configured"), 30000)) << client->log().toStdString();
        EXPECT_EQ(hooks.get(QStringLiteral("MyOstrel"), QStringLiteral("objectName")), QJsonValue())
            << "no controller waits for the relay";
        expectCleanQuit(*client);
        // Counted after the client has quit, so that a repeat during shutdown would be noticed as
        // well.
        EXPECT_EQ(client->count(QStringLiteral("no payload key configured")), 1) << client->log().toStdString();
        EXPECT_FALSE(client->log().contains(shortKey)) << client->log().toStdString();
    }
    // No registration from either round, so the one awaited at the end belongs to the client with
    // the tool's key.
    EXPECT_EQ(relay.proc->count(QStringLiteral("^REGISTERED ")), 0) << relay.proc->log().toStdString();

    // The tool writes the key from a file, beside the trust in the test CA.
    const QString digest = opensslMd5("pw");
    d.proc->send(QStringLiteral("account ann@example.org %1 Ann").arg(digest));
    ASSERT_FALSE(d.proc->expect("^OK account").isEmpty());
    ClientHome home;
    home.writeSettings(withoutPayloadKey(clientSettings(d, QStringLiteral("ann@example.org"), digest)));
    // Makes sure that the key found later was put there by the tool and not by the settings
    // written above.
    ASSERT_FALSE(home.setting(QStringLiteral("Payload Key")).isValid());
    QFile keyFile(home.filePath("relay.key"));
    // The permissions are narrowed before the key is written, so its text is not in the file while
    // others could read it. The line break at the end is not part of the key: the value stored by
    // the tool is later compared without it.
    auto writeKeyFile = [&](const QByteArray &line) {
        ASSERT_TRUE(keyFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        keyFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        keyFile.write(line + '\n');
        keyFile.close();
    };
    QByteArray out;
    // A key of another length is refused, and nothing is stored.
    writeKeyFile(shortKey.toLatin1());
    // The refusal has to name the length it wants and must not repeat the key it was given.
    EXPECT_EQ(runProgram(buildPath("tools/tls_settings/korvalin_tls_settings"),
                         {"--config", home.configFile(), "--payload-key-file", keyFile.fileName()}, &out),
              2);
    EXPECT_TRUE(out.contains("32 characters")) << out.toStdString();
    EXPECT_FALSE(out.contains(shortKey.toLatin1())) << out.toStdString();
    EXPECT_FALSE(home.setting(QStringLiteral("Payload Key")).isValid());
    writeKeyFile(kTestPayloadKey);
    // One run stores both the key and the trust in the CA, so this home needs no call of
    // trustTestCa.
    ASSERT_EQ(runProgram(buildPath("tools/tls_settings/korvalin_tls_settings"),
                         {"--config", home.configFile(), "--payload-key-file", keyFile.fileName(), "--ca",
                          testCertificates().ca},
                         &out),
              0)
        << out.toStdString();
    EXPECT_FALSE(out.contains(kTestPayloadKey));
    EXPECT_EQ(home.setting(QStringLiteral("Payload Key")).toString(), QString::fromLatin1(kTestPayloadKey));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // The mask holds the group and other bits, and none may remain: 0600 passes, while 0640 leaves
    // ReadGroup set and fails.
    EXPECT_FALSE(QFile::permissions(home.configFile()) & others) << "a file with the key is its owner's only";
    auto client = startClient(home, relay, {});
    // The registration proves that the stored key is the one the relay uses, not merely that it
    // has the right length.
    EXPECT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org"), 90000))
        << relay.proc->log().toStdString() << client->log().toStdString();
    expectCleanQuit(*client);
    EXPECT_EQ(client->count(QStringLiteral("no payload key configured")), 0) << client->log().toStdString();
    EXPECT_FALSE(client->log().contains(kTestPayloadKey)) << "the key is never logged";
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
        // Also decides two checks below: one login request or none, and whether the client reports
        // light mode.
        bool signsIn;
        // Both names lead to this machine and so to the same test relay, but as text "localhost"
        // differs from the usual host. The client can thus be sent to another relay without a
        // second one being started.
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
        // Waits for the answer to whichever command was sent last: the session if the case has
        // one, otherwise the account.
        ASSERT_FALSE(d.proc->expect(c.session.isEmpty() ? QStringLiteral("^OK account") : QStringLiteral("^OK session"))
                         .isEmpty());
        auto bob = startHeadless(relay, QStringLiteral("Bob/bob@example.org"));

        // A client that signed in before: its identity is stored.
        ClientHome home;
        auto settings = clientSettings(d, QStringLiteral("ann@example.org"), digest);
        // In the web link case there is no login to supply a name, so the client has to register
        // under this stored identity.
        settings.append({"ID", QStringLiteral("Ann/ann@example.org")});
        home.writeSettings(settings);
        ASSERT_TRUE(trustTestCa(home, false));
        ClientOptions options;
        // The web link gets the directory's port here. The callto link has no marker, so arg()
        // returns it unchanged and merely prints a Qt warning.
        options.args = QStringList{c.link.arg(d.port)};
        options.testSocket = true;
        auto ann = startClientWith(home, relay, options);
        TestSocket hooks;
        ASSERT_TRUE(hooks.connect(home.testSocketPath(), *ann)) << ann->log().toStdString();
        // Once connected the client asks before it calls.
        ASSERT_TRUE(acceptCallLink(*ann, hooks));

        // The callee sees the caller under the same name in both cases, whether it came from a
        // login or from the stored identity.
        EXPECT_FALSE(bob->expect(QStringLiteral("^EVENT invitation Ann/ann@example.org$"), 120000).isEmpty())
            << bob->log().toStdString() << ann->log().toStdString() << d.proc->log().toStdString();
        EXPECT_TRUE(relay.proc->waitFor(QStringLiteral("^REGISTERED Ann/ann@example.org "), 10000))
            << relay.proc->log().toStdString();
        // An exact count taken after the call went out: one login in the first case, and in the
        // second none, not even a failed one.
        EXPECT_EQ(d.proc->count(QStringLiteral("^REQUEST path=\\S*/data_login\\.php ")), c.signsIn ? 1 : 0)
            << d.proc->log().toStdString();
        if (!c.session.isEmpty()) {
            // The token is the p parameter of the link. The blank behind it in the pattern means
            // that the query ends there, and the count that the link was resolved once.
            EXPECT_EQ(d.proc->count(QStringLiteral("^REQUEST path=\\S*/users/api/getusersessioninfo\\.php "
                                                   "query=email=tokbob00001 ")),
                      1)
                << d.proc->log().toStdString();
        }
        EXPECT_EQ(hooks.get(QStringLiteral("QMLManager"), QStringLiteral("isLight")), QJsonValue(!c.signsIn))
            << hooks.lastError.toStdString();
        // The first line of info names the relay in use. The line break in the comparison ends the
        // host name, so that a longer name with the same beginning does not pass; a missing
        // controller gives an empty string and fails.
        const QString info = hooks.get(QStringLiteral("MyOstrel"), QStringLiteral("info")).toString();
        EXPECT_TRUE(info.startsWith(QStringLiteral("My USL: ") + c.relayHost + QLatin1Char('\n')))
            << info.toStdString() << hooks.lastError.toStdString();
        expectCleanQuit(*ann);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // GoogleTest goes first and takes its own options out of argv, so that Qt sees just the rest.
    // The application object stays alive for the whole run, as Qt's process and socket classes
    // expect one.
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
