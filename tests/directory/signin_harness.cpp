#include "signin_harness.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

const char kTestPayloadKey[] = "0123456789abcdefghijklmnopqrstuv";

void GuardedProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

Child::Child(const QString &name, const QString &program, const QStringList &args, const QProcessEnvironment &env)
    : m_name(name)
{
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program, args);
    m_started = m_process.waitForStarted(10000);
}

Child::~Child()
{
    finish(false, 3000);
}

void Child::pump(int waitMs)
{
    if (m_process.state() != QProcess::NotRunning)
        m_process.waitForReadyRead(waitMs);
    m_partial += m_process.readAll();
    int nl;
    while ((nl = m_partial.indexOf('\n')) >= 0) {
        m_all << QString::fromUtf8(m_partial.left(nl));
        m_partial.remove(0, nl + 1);
    }
}

QString Child::expect(const QString &pattern, int timeoutMs)
{
    const QRegularExpression re(pattern);
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        while (m_consumed < m_all.size()) {
            const QString line = m_all[m_consumed++];
            if (re.match(line).hasMatch())
                return line;
        }
        if (deadline.hasExpired())
            return QString();
        if (m_process.state() == QProcess::NotRunning) {
            pump(0);
            if (m_consumed >= m_all.size())
                return QString();
            continue;
        }
        pump(int(qMin<qint64>(deadline.remainingTime(), 100)));
    }
}

QStringList Child::lines(const QString &pattern)
{
    pump(0);
    const QRegularExpression re(pattern);
    QStringList found;
    for (const QString &l : m_all)
        if (re.match(l).hasMatch())
            found << l;
    return found;
}

bool Child::waitFor(const QString &pattern, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (lines(pattern).isEmpty()) {
        if (deadline.hasExpired())
            return false;
        pump(100);
        if (m_process.state() == QProcess::NotRunning && lines(pattern).isEmpty())
            return false;
    }
    return true;
}

void Child::send(const QString &line)
{
    m_process.write((line + QLatin1Char('\n')).toUtf8());
    m_process.waitForBytesWritten(1000);
}

void Child::finish(bool sendQuit, int waitMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    if (sendQuit)
        send(QStringLiteral("quit"));
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(waitMs)) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    pump(0);
}

bool Child::terminate(int waitMs)
{
    m_process.terminate();
    const bool ended = m_process.waitForFinished(waitMs);
    pump(0);
    return ended;
}

QString Child::log()
{
    pump(0);
    return m_all.join(QLatin1Char('\n'));
}

int runProgram(const QString &program, const QStringList &args, QByteArray *output, const QProcessEnvironment &env,
               int timeoutMs)
{
    GuardedProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool Certificates::make(const QString &dir)
{
    auto path = [&](const char *name) { return dir + QLatin1Char('/') + QLatin1String(name); };
    QFile ext(path("ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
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

QString buildPath(const char *relative)
{
    return QStringLiteral(KORVALIN_BINARY_DIR "/") + QLatin1String(relative);
}

int freeUdpPort()
{
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        ::close(fd);
        const int port = ntohs(sa.sin_port);
        if (port > 1100 && port < 60000)
            return port;
    }
    return 0;
}

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QString Directory::url() const
{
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
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("READY port=(\\d+)")).match(d.proc->expect(QStringLiteral("^READY "), 20000));
    if (m.hasMatch())
        d.port = m.captured(1).toInt();
    return d;
}

Relay startRelay()
{
    Relay r;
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

ClientHome::ClientHome()
{
    // Kept short: the instance socket's path is limited to 107 bytes.
    for (const char *d : {"home", "config/Korvalin", "run", "bin"})
        QDir(root.path()).mkpath(QLatin1String(d));
    QFile::setPermissions(root.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString ClientHome::configFile() const
{
    return root.filePath(QStringLiteral("config/Korvalin/Korvalin.conf"));
}

QString ClientHome::binDir() const
{
    return root.filePath(QStringLiteral("bin"));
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
    env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("home/.local/share")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("home/.cache")));
    env.insert(QStringLiteral("KORVALIN_RELAY_PORT"), QString::number(relay.udpPort));
    env.insert(QStringLiteral("KORVALIN_RELAY_TCP_PORT"), QString::number(relay.tcpPort));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:abort_on_error=1:strict_string_checks=0"));
    for (const char *v : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "no_proxy",
                          "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"})
        env.remove(QLatin1String(v));
    return env;
}

std::unique_ptr<Child> startClient(const ClientHome &home, const Relay &relay, const QStringList &args)
{
    return std::make_unique<Child>(QStringLiteral("client"), buildPath("korvalin"), args, home.environment(relay));
}
