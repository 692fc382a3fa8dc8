/*
 * Builds the surroundings of a real client under test: certificates, a directory service, a relay,
 * an isolated home and, when wanted, a private X display. The helper services are child processes
 * whose ports are read from the READY line they print, and those ports then flow into the client's
 * settings and environment. A client start therefore comes last, after the services are up and the
 * home's settings file is written. The certificate set and the payload key are shared by the whole
 * program, while homes, services and desktops belong to the test that creates them. Most helpers
 * report failure through a return value or a field left at zero, but failing to make certificates
 * ends the program.
 */
#include "signin_harness.h"

#include "test_folders.h"
#include "window_manager_probe.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QThread>

#include <cstdio>
#include <cstdlib>

// One 32-character key goes to the relay, the headless client and the client settings. They all
// take it from here, so they cannot end up with different keys.
const char kTestPayloadKey[] = "0123456789abcdefghijklmnopqrstuv";

// Fills in the paths first and then runs openssl step by step, so after a false return the path
// members may name files that do not exist.
bool Certificates::make(const QString &dir)
{
    this->dir = dir;
    auto path = [&](const char *name) { return dir + QLatin1Char('/') + QLatin1String(name); };
    QFile ext(path("ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // Both loopback addresses are listed as IP entries because TLS clients check an address
    // against these, not against a DNS name. The same extension file serves the untrusted server
    // certificate, so that one differs in its issuer and not in its address.
    ext.write("subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n");
    ext.close();
    QFile clientExt(path("client.cnf"));
    clientExt.open(QIODevice::WriteOnly);
    clientExt.write("extendedKeyUsage=clientAuth\n");
    clientExt.close();
    ca = path("ca.pem");
    serverCert = path("server.pem");
    serverKey = path("server.key");
    clientCert = path("client.pem");
    clientKey = path("client.key");
    otherCa = path("other-ca.pem");
    otherServerCert = path("other-server.pem");
    otherServerKey = path("other-server.key");
    // The order matters: a CA must exist before it signs, and each request before the x509 step
    // that reads it. The -nodes option leaves the keys without a passphrase, so no step stops to
    // ask for one.
    const QList<QStringList> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out", ca, "-days", "2", "-subj",
         "/CN=Korvalin Test CA"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", serverKey, "-out", path("server.csr"), "-subj",
         "/CN=127.0.0.1"},
        {"x509", "-req", "-in", path("server.csr"), "-CA", ca, "-CAkey", path("ca.key"), "-CAcreateserial", "-out",
         serverCert, "-days", "2", "-extfile", path("ext.cnf")},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", clientKey, "-out", path("client.csr"), "-subj",
         "/CN=korvalin-client"},
        {"x509", "-req", "-in", path("client.csr"), "-CA", ca, "-CAkey", path("ca.key"), "-CAcreateserial", "-out",
         clientCert, "-days", "2", "-extfile", path("client.cnf")},
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("other-ca.key"), "-out", otherCa, "-days",
         "2", "-subj", "/CN=Another CA"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", otherServerKey, "-out", path("other.csr"), "-subj",
         "/CN=127.0.0.1"},
        {"x509", "-req", "-in", path("other.csr"), "-CA", otherCa, "-CAkey", path("other-ca.key"), "-CAcreateserial",
         "-out", otherServerCert, "-days", "2", "-extfile", path("ext.cnf")},
    };
    for (const QStringList &step : steps) {
        QByteArray out;
        if (runProgram(QStringLiteral("openssl"), step, &out) != 0) {
            // Keeps the failing command together with its output. The first failure ends the run,
            // as later steps may need the files of earlier ones.
            error = QStringLiteral("openssl ") + step.join(' ') + QLatin1Char('\n') + QString::fromUtf8(out);
            return false;
        }
    }
    return true;
}

const Certificates &testCertificates()
{
    static QTemporaryDir folder;
    static Certificates made;
    // The initialiser of a function-local static runs once, even when threads make the first call
    // together. The folder is declared before it, so it exists when make() writes there and is
    // removed at program exit.
    static const bool ok = [] {
        if (!made.make(folder.path())) {
            std::fprintf(stderr, "cannot make the test certificates: %s\n", made.error.toLocal8Bit().constData());
            std::exit(1);
        }
        return true;
    }();
    (void)ok;
    return made;
}

// Returns an empty string when the input file cannot be written. Each call overwrites the same
// digest-input file in the certificate folder.
QString opensslMd5(const QByteArray &text)
{
    const QString file = QDir(testCertificates().dir).filePath(QStringLiteral("digest-input"));
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(text);
    f.close();
    QByteArray out;
    runProgram(QStringLiteral("openssl"), {"dgst", "-md5", "-r", file}, &out);
    // With -r the line starts with the digest, and an MD5 in hex is 32 characters, so the file
    // name after it is cut off.
    return QString::fromLatin1(out.left(32));
}

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QString Directory::url() const { return QStringLiteral("https://127.0.0.1:%1/korvalin/").arg(port); }

Directory startDirectory(const Certificates &certs, const QStringList &extra, const QString &bindAddress)
{
    Directory d;
    QStringList args{"--cert",
                     certs.serverCert,
                     "--key",
                     certs.serverKey,
                     "--ca",
                     certs.ca,
                     "--bind",
                     bindAddress,
                     "--untrusted-cert",
                     certs.otherServerCert,
                     "--untrusted-key",
                     certs.otherServerKey};
    args << extra;
    d.proc = std::make_unique<Child>(QStringLiteral("directory"), buildPath("tests/directory/korvalin_test_directory"),
                                     args);
    // "READY port=40123" gives port 40123. If the line does not come within 20 s the match fails
    // and the port stays 0, which is how a caller can tell that the service is not up.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("READY port=(\\d+)")).match(d.proc->expect(QStringLiteral("^READY "), 20000));
    if (m.hasMatch())
        d.port = m.captured(1).toInt();
    return d;
}

Relay startRelay()
{
    Relay r;
    // Both ports are requested as 0 and the real ones are taken from the READY line, so relays of
    // parallel tests need no agreed numbers. Without that line both stay 0.
    r.proc = std::make_unique<Child>(QStringLiteral("relay"), buildPath("tests/relay/korvalin_test_relay"),
                                     QStringList{"--key", kTestPayloadKey, "--udp-port", "0", "--tcp-port", "0"});
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("udp=(\\d+) tcp=(\\d+)"))
                                          .match(r.proc->expect(QStringLiteral("^READY "), 20000));
    if (m.hasMatch()) {
        r.udpPort = m.captured(1).toInt();
        r.tcpPort = m.captured(2).toInt();
    }
    return r;
}

ClientHome::ClientHome() : ClientHome(QString()) { }

// This initialiser relies on root being declared before m_root in the class: its path must exist
// when m_root copies it. With a fixed root the temporary folder is still made, but the paths do
// not use it, and the given folder stays after the object is gone.
ClientHome::ClientHome(const QString &fixedRoot) : m_root(fixedRoot.isEmpty() ? root.path() : fixedRoot)
{
    // Kept short: the instance socket's path is limited to 107 bytes.
    for (const char *d : {"home", "config/Korvalin", "run", "bin"})
        QDir(m_root).mkpath(QLatin1String(d));
    // Owner-only access is what the XDG rules demand of a runtime directory, and programs may
    // refuse one that is open to others.
    QFile::setPermissions(filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString ClientHome::filePath(const char *relative) const { return m_root + QLatin1Char('/') + QLatin1String(relative); }

QString ClientHome::configFile() const { return filePath("config/Korvalin/Korvalin.conf"); }

QString ClientHome::binDir() const { return filePath("bin"); }

// Values are set in list order, so the later of two equal keys stays. The sync puts them on disk
// before a client is started on the file.
void ClientHome::writeSettings(const QList<QPair<QString, QVariant>> &values)
{
    QSettings s(configFile(), QSettings::IniFormat);
    for (const auto &v : values)
        s.setValue(v.first, v.second);
    s.sync();
}

// Opens the settings file by its path, as the client does, so a test can look at what the client
// stored. An absent key gives an invalid QVariant.
QVariant ClientHome::setting(const QString &key) const
{
    QSettings s(configFile(), QSettings::IniFormat);
    return s.value(key);
}

// Starts from the system environment so that the programs' search path and the suite's display
// carry over, then redirects the per-user folders into this home.
QProcessEnvironment ClientHome::environment(const Relay &relay) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), filePath("home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), filePath("config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), filePath("run"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), filePath("home/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), filePath("home/.cache"));
    env.insert(QStringLiteral("KORVALIN_RELAY_PORT"), QString::number(relay.udpPort));
    env.insert(QStringLiteral("KORVALIN_RELAY_TCP_PORT"), QString::number(relay.tcpPort));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // With abort_on_error a memory error ends the client by a signal, which QProcess reports as a
    // crash and expectCleanQuit() as a failure. Leak detection is off.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               QStringLiteral("detect_leaks=0:abort_on_error=1:strict_string_checks=0:verify_asan_link_order=0"));
    // Proxy variables could send the loopback connections elsewhere, and the session bus and
    // Wayland display would tie the client to the desktop the tests run on.
    for (const char *v : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "no_proxy",
                          "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"})
        env.remove(QLatin1String(v));
    return env;
}

std::unique_ptr<Child> startClient(const ClientHome &home, const Relay &relay, const QStringList &args)
{
    ClientOptions options;
    options.args = args;
    return startClientWith(home, relay, options);
}

QString ClientHome::testSocketPath() const { return filePath("hk/ui.sock"); }

// The "Password" entry takes the digest, not the plain password. A base port is picked on each
// call, so two clients should each get their own list.
QList<QPair<QString, QVariant>> clientSettings(const Directory &d, const QString &login, const QString &digest)
{
    return {{"Email", login},
            {"Password", digest},
            {"Database Url", d.url()},
            {"Payload Key", QString::fromLatin1(kTestPayloadKey)},
            {"IP Port", freeClientBasePort()},
            {"use P2P", 0},
            {"use IE ProxySettings", 0},
            {"Proxy Address", QString()}};
}

// The tool works on the same file as writeSettings() and must have run before the client starts.
// True means that it exited with 0.
bool trustTestCa(const ClientHome &home, bool withClientCertificate)
{
    const Certificates &certs = testCertificates();
    QStringList args{"--config", home.configFile(), "--ca", certs.ca};
    if (withClientCertificate)
        args << "--cert" << certs.clientCert << "--key" << certs.clientKey;
    return runProgram(buildPath("tools/tls_settings/korvalin_tls_settings"), args) == 0;
}

std::unique_ptr<Child> startClientWith(const ClientHome &home, const Relay &relay, const ClientOptions &options)
{
    QProcessEnvironment env = home.environment(relay);
    if (options.testSocket)
        env.insert(QStringLiteral("KORVALIN_TEST_HOOKS"), home.testSocketPath());
    if (!options.display.isEmpty()) {
        env.insert(QStringLiteral("DISPLAY"), options.display);
        // The test's own X server has no cookie.
        env.remove(QStringLiteral("XAUTHORITY"));
    }
    // Applied last, so these entries override the ones set above, DISPLAY included. A null
    // QString() removes a variable, while an empty but non-null string sets it to nothing.
    for (const auto &e : options.env) {
        if (e.second.isNull())
            env.remove(e.first);
        else
            env.insert(e.first, e.second);
    }
    return std::make_unique<Child>(options.name, buildPath("korvalin"), options.args, env);
}

// ---- The test's own X server ---------------------------------------------------

TestDesktop::~TestDesktop()
{
    // The window manager is a client of the X server, so it ends first; the other way round it
    // would lose its display while running. Either pointer can be null when start() gave up early
    // or was not called.
    if (windowManager)
        windowManager->finish(false, 2000);
    if (xvfb)
        xvfb->finish(false, 2000);
}

bool TestDesktop::start()
{
    // With -displayfd 1 the server picks a free display number itself and prints it on standard
    // output, which avoids clashes between parallel tests. The -noreset option keeps it from
    // resetting when its last client leaves.
    xvfb = std::make_unique<Child>(
        QStringLiteral("xvfb"), QStringLiteral("Xvfb"),
        QStringList{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
    const QString number = xvfb->expect(QStringLiteral("^\\d+$"), 30000);
    if (number.isEmpty())
        return false;
    // A printed "99" becomes ":99". This must be set before the window manager starts, because
    // environment() reads it.
    display = QLatin1Char(':') + number.trimmed();
    windowManager = std::make_unique<Child>(QStringLiteral("openbox"), QStringLiteral("openbox"),
                                            QStringList{"--sm-disable"}, environment());
    return waitForWindowManager(display.toStdString(), 60000);
}

QProcessEnvironment TestDesktop::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.remove(QStringLiteral("XAUTHORITY"));
    return env;
}

int TestDesktop::xdotool(const QStringList &args, QByteArray *output) const
{
    return runProgram(QStringLiteral("xdotool"), args, output, environment(), 30000);
}

QString TestDesktop::findWindow(qint64 pid, const QString &name, int timeoutMs, const std::function<void()> &pump) const
{
    QString window;
    pollUntil(
        [&] {
            QByteArray out;
            // The --all option makes xdotool require the process and the name together; by default
            // a window matching either one would do.
            QStringList args{"search", "--all", "--onlyvisible", "--pid", QString::number(pid)};
            if (!name.isEmpty())
                args << "--name" << name;
            // The exit code is ignored on purpose: while no window matches, the output is empty
            // and the poll tries again.
            xdotool(args, &out);
            // There is one window id per line, and the first is taken: "4194311\n4194320\n" gives
            // "4194311". Empty output gives an empty string through value(0).
            window = QString::fromLatin1(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0).trimmed();
            return !window.isEmpty();
        },
        timeoutMs, pump);
    return window;
}

QRect TestDesktop::windowArea(const QString &window) const
{
    // xwininfo's absolute position is that of the client area itself; the
    // position xdotool reports for a reparented window counts the frame.
    QByteArray info;
    runProgram(QStringLiteral("xwininfo"), {"-id", window}, &info, environment(), 10000);
    // Finds the line that starts with the label and converts the rest, so "Width:  640" gives 640.
    // A label that is not found gives 0, so a failed xwininfo call yields an empty rectangle,
    // which grab() would take as the whole screen.
    auto field = [&](const char *label) {
        for (const QByteArray &line : info.split('\n'))
            if (line.trimmed().startsWith(label))
                return line.trimmed().mid(int(qstrlen(label))).trimmed().toInt();
        return 0;
    };
    return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:"));
}

QImage TestDesktop::grab(const QString &name, const QRect &area) const
{
    const QString dir = testFolder();
    QDir().mkpath(dir);
    const QString file = QDir(dir).filePath(name + QStringLiteral(".png"));
    // An older picture of that name must go first, or a failed grab would load it and look like a
    // success.
    QFile::remove(file);
    // The fallback size equals the Xvfb screen made in start(); the two have to change together,
    // as x11grab fails on an area beyond the screen.
    const QRect r = area.isEmpty() ? QRect(0, 0, 1280, 1024) : area;
    QByteArray out;
    runProgram(QStringLiteral("ffmpeg"),
               {"-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                QStringLiteral("%1x%2").arg(r.width()).arg(r.height()), "-i",
                QStringLiteral("%1+%2,%3").arg(display).arg(r.x()).arg(r.y()), "-frames:v", "1", file},
               &out, environment(), 60000);
    // Success is judged by whether the file loads, not by ffmpeg's exit code. A null image stays
    // null through the conversion, and a good one has a fixed pixel format for tests that compare
    // colours.
    QImage image(file);
    if (image.isNull())
        std::fprintf(stderr, "no grab of %s: %s\n", qPrintable(name), out.constData());
    return image.convertToFormat(QImage::Format_RGB32);
}
