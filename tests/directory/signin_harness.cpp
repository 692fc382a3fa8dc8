/*
 * Prepares what a sign-in test needs around it and starts the child programs: the directory
 * service, the relay and the client. Certificates come first, because startDirectory hands their
 * paths to the service. Each service reports its ports in a READY line, and a port left at 0 means
 * that no such line was matched. startClient passes the relay's ports on through the environment
 * built by ClientHome, so a relay that is to be used has to be started before the client. A
 * ClientHome with a temporary folder must outlive its clients, as the folder goes with it.
 */
#include "signin_harness.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>

// 32 characters, the length the settings tool asks for. The extern declaration in the header gives
// this const array external linkage; without it the tests could not link to it.
const char kTestPayloadKey[] = "0123456789abcdefghijklmnopqrstuv";

// Runs the openssl commands in list order, since each signing step reads a CA and a request
// written by earlier steps. The member paths are set before the list is built, because the list
// copies them. The first non-zero exit stops the run and leaves the command with its output in
// error.
bool Certificates::make(const QString &dir)
{
    auto path = [&](const char *name) { return dir + QLatin1Char('/') + QLatin1String(name); };
    QFile ext(path("ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // Both server certificates are signed with this file, so they are valid for the same addresses
    // and a refusal of the second one comes from its CA, not from its name.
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
    // -nodes leaves the keys without a passphrase, so no step and no child program stops to ask
    // for one.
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
            error = QStringLiteral("openssl ") + step.join(' ') + QLatin1Char('\n') + QString::fromUtf8(out);
            return false;
        }
    }
    return true;
}

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QString Directory::url() const
{
    // Ends in a slash, so that page names can be appended directly. The host is fixed: a service
    // bound to another address needs its URL built by the test.
    return QStringLiteral("https://127.0.0.1:%1/korvalin/").arg(port);
}

Directory startDirectory(const Certificates &certs, const QStringList &extra, const QString &bindAddress)
{
    Directory d;
    QStringList args{"--cert", certs.serverCert, "--key", certs.serverKey, "--ca", certs.ca, "--bind", bindAddress,
                     "--untrusted-cert", certs.otherServerCert, "--untrusted-key", certs.otherServerKey};
    args << extra;
    d.proc = std::make_unique<Child>(QStringLiteral("directory"), buildPath("tests/directory/korvalin_test_directory"),
                                     args);
    // "READY port=40123" gives port 40123.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("READY port=(\\d+)")).match(d.proc->expect(QStringLiteral("^READY "), 20000));
    if (m.hasMatch())
        d.port = m.captured(1).toInt();
    return d;
}

Relay startRelay()
{
    Relay r;
    // Port 0 lets the system pick free ports; the numbers really in use are read back from the
    // READY line.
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

ClientHome::ClientHome() : ClientHome(QString()) {}

// m_root can use root.path() because root is declared before it and so is constructed first.
// Swapping the two members would read an object that does not exist yet.
ClientHome::ClientHome(const QString &fixedRoot) : m_root(fixedRoot.isEmpty() ? root.path() : fixedRoot)
{
    // Kept short: the instance socket's path is limited to 107 bytes.
    for (const char *d : {"home", "config/Korvalin", "run", "bin"})
        QDir(m_root).mkpath(QLatin1String(d));
    // The XDG rules want the runtime directory to be accessible to its owner alone.
    QFile::setPermissions(filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString ClientHome::filePath(const char *relative) const
{
    return m_root + QLatin1Char('/') + QLatin1String(relative);
}

QString ClientHome::configFile() const
{
    return filePath("config/Korvalin/Korvalin.conf");
}

QString ClientHome::binDir() const
{
    return filePath("bin");
}

void ClientHome::writeSettings(const QList<QPair<QString, QVariant>> &values)
{
    QSettings s(configFile(), QSettings::IniFormat);
    for (const auto &v : values)
        s.setValue(v.first, v.second);
    s.sync();
}

QVariant ClientHome::setting(const QString &key) const
{
    QSettings s(configFile(), QSettings::IniFormat);
    return s.value(key);
}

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
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:abort_on_error=1:strict_string_checks=0"));
    // Proxies would divert the loopback requests, and the session variables would tie the client
    // to the developer's own desktop.
    for (const char *v : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "no_proxy",
                          "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"})
        env.remove(QLatin1String(v));
    return env;
}

std::unique_ptr<Child> startClient(const ClientHome &home, const Relay &relay, const QStringList &args)
{
    return std::make_unique<Child>(QStringLiteral("client"), buildPath("korvalin"), args, home.environment(relay));
}
