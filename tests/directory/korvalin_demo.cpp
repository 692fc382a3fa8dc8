// The first-start demo behind `make run`: a test directory service and a
// test relay on loopback, a demo account with a buddy that is online (the
// headless client, which answers every call and sends a synthetic camera
// picture), and the client started on a scratch home whose settings point
// at that service. The client opens its login view with the demo account
// filled in, so that one click on Apply signs in: the settings hold the
// login but no password (a stored password would sign in at once), and the
// demo types the password in through the client's test socket once the
// view is up. Nothing of the user's own settings is read or written.
// When the client ends, everything the demo started ends with it; a demo
// that is killed takes its children along (they die with their parent).
//
// Usage: korvalin_demo [--dir DIR] [--client PROGRAM] [-- CLIENT ARGUMENTS]
//   --dir     the scratch folder, emptied at each start (default: "demo"
//             in the build folder); it keeps the logs of the last run
//   --client  the client program (default: the build's korvalin)
#include "signin_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <csignal>
#include <cstdio>

namespace {

const char kDemoLogin[] = "demo@korvalin.test";
const char kDemoPassword[] = "demo";
const char kDemoName[] = "Demo";
const char kBuddyLogin[] = "buddy@korvalin.test";
const char kBuddyPassword[] = "buddy";
const char kBuddyName[] = "Demo-Buddy";

volatile std::sig_atomic_t stopRequested = 0;

void say(const QString &text)
{
    std::fprintf(stdout, "korvalin_demo: %s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

int fail(const QString &text)
{
    std::fprintf(stderr, "korvalin_demo: %s\n", text.toLocal8Bit().constData());
    return 1;
}

// One directory request as the buddy's own client would send it; true when
// the service answered without an error element.
bool directoryRequest(const Directory &d, const QString &ca, const QString &relative)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(d.url() + relative));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(ca));
    request.setSslConfiguration(tls);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->isFinished() ? reply->readAll() : QByteArray();
    const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError && !body.contains("<error>");
    delete reply;
    return ok;
}

QString query(const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

// Puts the demo password into the client's login view as soon as the view
// is shown: the settings' password is what the view's password line shows,
// and Apply then stores and signs in with it as if the user had typed it.
// Set any earlier, the start-up would sign in without the view. Each step
// waits briefly, so the demo keeps serving its children meanwhile.
class LoginFiller {
public:
    explicit LoginFiller(const QString &socketPath) : m_path(socketPath) { }

    enum State { Waiting, Filled, Failed };
    State step()
    {
        if (m_state != Waiting)
            return m_state;
        if (m_socket.state() != QLocalSocket::ConnectedState) {
            m_socket.connectToServer(m_path);
            if (!m_socket.waitForConnected(100))
                return m_state;
        }
        if (!ask(QStringLiteral("get popUpLogin opacity")).startsWith(QLatin1String("ok ")))
            return m_state;
        const QString password = QString::fromLatin1(kDemoPassword);
        ask(QStringLiteral("call Settings setPassword [\"%1\"]").arg(password));
        m_state = ask(QStringLiteral("get loginPasswordInput text")) == QStringLiteral("ok \"%1\"").arg(password)
                      ? Filled
                      : Failed;
        m_socket.disconnectFromServer();
        return m_state;
    }

private:
    QString ask(const QString &line)
    {
        m_socket.write(line.toUtf8() + '\n');
        m_socket.waitForBytesWritten(5000);
        while (!m_socket.canReadLine())
            if (!m_socket.waitForReadyRead(5000))
                return QString();
        return QString::fromUtf8(m_socket.readLine()).trimmed();
    }

    QString m_path;
    QLocalSocket m_socket;
    State m_state = Waiting;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QStringList clientArgs;
    const int dashes = args.indexOf(QStringLiteral("--"));
    if (dashes >= 0) {
        clientArgs = args.mid(dashes + 1);
        args = args.mid(0, dashes);
    }
    QString dir = buildPath("demo");
    QString clientProgram = buildPath("korvalin");
    for (int i = 0; i < args.size(); ++i) {
        if ((args[i] == QLatin1String("--dir") || args[i] == QLatin1String("--client")) && i + 1 < args.size()) {
            (args[i] == QLatin1String("--dir") ? dir : clientProgram) = args[i + 1];
            ++i;
        } else {
            return fail(QStringLiteral("unknown argument \"%1\"\nusage: korvalin_demo [--dir DIR] [--client PROGRAM]"
                                       " [-- CLIENT ARGUMENTS]")
                            .arg(args[i]));
        }
    }
    for (const QString &program :
         {clientProgram, buildPath("tests/directory/korvalin_test_directory"),
          buildPath("tests/relay/korvalin_test_relay"), buildPath("tests/engine/korvalin_test_client"),
          buildPath("tools/tls_settings/korvalin_tls_settings")})
        if (!QFileInfo(program).isExecutable())
            return fail(
                QStringLiteral("%1 is missing: build it first (make run builds everything it needs)").arg(program));
    // The scratch folder is the demo's alone: refuse anything that looks
    // like someone's own folder.
    dir = QDir(dir).absolutePath();
    if (QFileInfo::exists(dir) && !QFileInfo::exists(dir + QStringLiteral("/.korvalin-demo")) && !QDir(dir).isEmpty())
        return fail(QStringLiteral("%1 exists and is not a demo folder; pass another --dir").arg(dir));
    QDir(dir).removeRecursively();
    if (!QDir().mkpath(dir + QStringLiteral("/certs")))
        return fail(QStringLiteral("cannot create %1").arg(dir));
    QFile marker(dir + QStringLiteral("/.korvalin-demo"));
    marker.open(QIODevice::WriteOnly);
    marker.close();

    // A session end stops the demo like quitting the client. Ctrl+C reaches
    // every process of the terminal's group: the services started below
    // inherit "ignore" for it, so that they outlive the client's logout and
    // end only when the demo ends them.
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, SIG_IGN);

    say(QStringLiteral("making a test CA and certificates in %1/certs").arg(dir));
    Certificates certs;
    if (!certs.make(dir + QStringLiteral("/certs")))
        return fail(QStringLiteral("the openssl command failed:\n") + certs.error);

    Relay relay = startRelay();
    if (relay.udpPort <= 0)
        return fail(QStringLiteral("the test relay did not start:\n") + relay.proc->log());
    Directory directory = startDirectory(certs);
    if (directory.port <= 0)
        return fail(QStringLiteral("the test directory service did not start:\n") + directory.proc->log());
    say(QStringLiteral("test relay on 127.0.0.1 udp %1 tcp %2, test directory service at %3")
            .arg(relay.udpPort)
            .arg(relay.tcpPort)
            .arg(directory.url()));

    const QString demoDigest = md5Hex(kDemoPassword);
    const QString buddyDigest = md5Hex(kBuddyPassword);
    directory.proc->send(QStringLiteral("account %1 %2 %3").arg(kDemoLogin, demoDigest, kDemoName));
    directory.proc->send(QStringLiteral("account %1 %2 %3").arg(kBuddyLogin, buddyDigest, kBuddyName));
    directory.proc->send(QStringLiteral("buddy %1 %2").arg(kDemoLogin, kBuddyLogin));
    if (directory.proc->expect(QStringLiteral("^OK buddy")).isEmpty())
        return fail(QStringLiteral("the test directory service did not take the demo accounts"));

    // The buddy: the headless client, registered at the relay under the
    // name the directory gives it, and signed in at the directory.
    QProcessEnvironment buddyEnv = QProcessEnvironment::systemEnvironment();
    buddyEnv.insert(QStringLiteral("KORVALIN_RELAY_PORT"), QString::number(relay.udpPort));
    buddyEnv.insert(QStringLiteral("KORVALIN_RELAY_TCP_PORT"), QString::number(relay.tcpPort));
    buddyEnv.insert(QStringLiteral("KORVALIN_CAMERA"), QStringLiteral("synthetic"));
    const QString buddyNameMail = QStringLiteral("%1/%2").arg(kBuddyName, kBuddyLogin);
    ChildProcess buddy(QStringLiteral("buddy"), buildPath("tests/engine/korvalin_test_client"),
                       {"--name", buddyNameMail, "--base-port", QString::number(freeClientBasePort()), "--key",
                        QString::fromLatin1(kTestPayloadKey), "--relay-host", "127.0.0.1", "--p2p", "0", "--camera",
                        "synthetic"},
                       buddyEnv);
    if (buddy.expect(QStringLiteral("^EVENT server_connection [1-9]"), 30000).isEmpty())
        return fail(QStringLiteral("the demo buddy did not register at the test relay:\n") + buddy.log());
    if (!directoryRequest(directory, certs.ca,
                          QStringLiteral("data_login.php?login_mail=%1&login_pass=%2&time_zone=0")
                              .arg(query(kBuddyLogin), buddyDigest)) ||
        !directoryRequest(directory, certs.ca,
                          QStringLiteral("data_update.php?login_mail=%1&login_pass=%2&inKonf=0&time_zone=0")
                              .arg(query(kBuddyLogin), buddyDigest)))
        return fail(QStringLiteral("the demo buddy could not sign in at the test directory service:\n") +
                    directory.proc->log());

    // The client's scratch home: settings that point at the demo service,
    // trust its CA, and hold the demo login without its password.
    ClientHome home(dir);
    home.writeSettings(clientSettings(directory, QString::fromLatin1(kDemoLogin), QString()));
    QByteArray toolOutput;
    if (runProgram(buildPath("tools/tls_settings/korvalin_tls_settings"),
                   {"--config", home.configFile(), "--ca", certs.ca}, &toolOutput) != 0)
        return fail(QStringLiteral("korvalin_tls_settings failed: ") + QString::fromLocal8Bit(toolOutput));

    QProcessEnvironment clientEnv = home.environment(relay);
    // The scratch runtime folder hides the user's sound server: name it.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/pulse/native")) &&
        !clientEnv.contains(QStringLiteral("PULSE_SERVER")))
        clientEnv.insert(QStringLiteral("PULSE_SERVER"),
                         QStringLiteral("unix:") + runtime + QStringLiteral("/pulse/native"));
    const QString cookie = QDir::homePath() + QStringLiteral("/.config/pulse/cookie");
    if (QFileInfo::exists(cookie) && !clientEnv.contains(QStringLiteral("PULSE_COOKIE")))
        clientEnv.insert(QStringLiteral("PULSE_COOKIE"), cookie);
    if (!qEnvironmentVariableIsSet("DISPLAY"))
        return fail(QStringLiteral("no X display (DISPLAY is not set); make run starts one with xvfb-run"));

    // The client's instance socket must fit in 107 bytes: a deep build
    // folder gets a short runtime folder of its own.
    QTemporaryDir shortRuntime(QDir::tempPath() + QStringLiteral("/kvdemo-XXXXXX"));
    if (home.filePath("run").size() > 60 && shortRuntime.isValid()) {
        QFile::setPermissions(shortRuntime.path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        clientEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), shortRuntime.path());
    }
    // The test socket lives in a folder only this user may enter.
    const QString hooksPath =
        (home.filePath("hooks").size() > 60 && shortRuntime.isValid() ? shortRuntime.path() + QStringLiteral("/hooks")
                                                                      : home.filePath("hooks")) +
        QStringLiteral("/ui.sock");
    QDir().mkpath(QFileInfo(hooksPath).path());
    QFile::setPermissions(QFileInfo(hooksPath).path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    clientEnv.insert(QStringLiteral("KORVALIN_TEST_HOOKS"), hooksPath);

    // The client quits on Ctrl+C by itself (its own handler); the demo then
    // follows.
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    GuardedProcess client;
    client.setProcessEnvironment(clientEnv);
    client.setStandardInputFile(QProcess::nullDevice());
    client.setStandardOutputFile(dir + QStringLiteral("/client.log"));
    client.setStandardErrorFile(dir + QStringLiteral("/client.log"), QIODevice::Append);
    client.start(clientProgram, clientArgs);
    if (!client.waitForStarted(10000))
        return fail(QStringLiteral("%1 did not start: %2").arg(clientProgram, client.errorString()));
    say(QStringLiteral("Korvalin runs on a scratch home in %1 (its log: %1/client.log, its test socket: %2)")
            .arg(dir, hooksPath));
    say(QStringLiteral("quit Korvalin (tray menu Quit, or Ctrl+C here) to end the demo"));
    LoginFiller filler(hooksPath);
    QElapsedTimer fillClock;
    fillClock.start();
    bool fillReported = false;

    // The services' logs of this run so far, for a look while it runs.
    int loggedLines = -1;
    auto writeLogs = [&] {
        const int lines = directory.proc->count(QStringLiteral("^")) + relay.proc->count(QStringLiteral("^")) +
                          buddy.count(QStringLiteral("^"));
        if (lines == loggedLines)
            return;
        loggedLines = lines;
        QFile logs(dir + QStringLiteral("/services.log"));
        if (logs.open(QIODevice::WriteOnly))
            logs.write((QStringLiteral("== directory\n") + directory.proc->log() + QStringLiteral("\n== relay\n") +
                        relay.proc->log() + QStringLiteral("\n== buddy\n") + buddy.log() + QLatin1Char('\n'))
                           .toUtf8());
    };

    // The buddy answers every call and sends its synthetic camera while a
    // call lasts; the service and relay logs stay readable for a failure.
    bool stopping = false;
    QElapsedTimer stopClock;
    while (client.state() != QProcess::NotRunning) {
        if (stopRequested && !stopping) {
            stopping = true;
            stopClock.start();
            say(QStringLiteral("stopping"));
            client.terminate();
        }
        if (stopping && stopClock.elapsed() > 20000)
            client.kill();
        if (!fillReported) {
            const LoginFiller::State filled = filler.step();
            if (filled == LoginFiller::Filled) {
                fillReported = true;
                say(QStringLiteral("the login view holds %1 (password \"%2\"): click Apply to sign in; %3 is online "
                                   "and answers calls")
                        .arg(kDemoLogin, kDemoPassword, kBuddyName));
            } else if (filled == LoginFiller::Failed || fillClock.elapsed() > 120000) {
                fillReported = true;
                say(QStringLiteral("could not fill in the login view: sign in as %1 with the password \"%2\"")
                        .arg(kDemoLogin, kDemoPassword));
            }
        }
        const QString event = buddy.expect(QStringLiteral("^EVENT (invitation|new_participant|hangup)"), 200);
        if (event.startsWith(QLatin1String("EVENT invitation"))) {
            buddy.send(QStringLiteral("accept"));
        } else if (event.startsWith(QLatin1String("EVENT new_participant"))) {
            say(QStringLiteral("%1 answered the call").arg(kBuddyName));
            buddy.send(QStringLiteral("video 320 240"));
            buddy.send(QStringLiteral("say Hello from the demo buddy!"));
        } else if (event.startsWith(QLatin1String("EVENT hangup"))) {
            buddy.send(QStringLiteral("videostop"));
        }
        writeLogs();
        client.waitForFinished(0);
    }
    const int rc = client.exitStatus() == QProcess::NormalExit ? client.exitCode() : 1;
    say(QStringLiteral("Korvalin ended (exit code %1); stopping the demo services").arg(rc));
    buddy.finish();
    directory.proc->finish();
    relay.proc->finish();
    writeLogs();
    return rc;
}
