// What the sign-in tests share: child processes that end with the test
// process whatever happens to it, certificates made with the openssl CLI,
// the test directory service, the test relay and isolated client homes.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A child that the kernel ends when the test process ends, also when it
// crashes, so that nothing it started keeps running or keeps a pipe open.
class GuardedProcess : public QProcess {
protected:
    void setupChildProcess() override;
};

class Child {
public:
    Child(const QString &name, const QString &program, const QStringList &args,
          const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    ~Child();

    bool started() const { return m_started; }
    // The first line not yet consumed that matches; empty after timeoutMs.
    QString expect(const QString &pattern, int timeoutMs = 30000);
    // Lines so far (consumed or not) that match.
    QStringList lines(const QString &pattern);
    bool waitFor(const QString &pattern, int timeoutMs = 30000);
    void send(const QString &line);
    // Closes standard input (or sends "quit"), waits, then terminates, then kills.
    void finish(bool sendQuit = true, int waitMs = 10000);
    // SIGTERM, as a session end does; waits for the exit.
    bool terminate(int waitMs = 60000);
    QString log();
    qint64 pid() const { return m_process.processId(); }
    GuardedProcess &process() { return m_process; }

private:
    void pump(int waitMs);

    QString m_name;
    GuardedProcess m_process;
    bool m_started = false;
    QStringList m_all;
    int m_consumed = 0;
    QByteArray m_partial;
};

// A CA with a server certificate for 127.0.0.1 and 127.0.0.2, a client
// certificate ("korvalin-client"), and a second CA with its own server
// certificate that the client does not trust.
struct Certificates {
    bool make(const QString &dir);
    QString ca, serverCert, serverKey, clientCert, clientKey, otherCa, otherServerCert, otherServerKey;
    QString error;
};

// Runs a program to its end; its exit code (-1 when it did not start or end).
int runProgram(const QString &program, const QStringList &args, QByteArray *output = nullptr,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(), int timeoutMs = 60000);

QString buildPath(const char *relative);
int freeUdpPort();
QString md5Hex(const QByteArray &bytes);

struct Directory {
    std::unique_ptr<Child> proc;
    int port = 0;
    QString url() const;
};
Directory startDirectory(const Certificates &certs, const QStringList &extra = {},
                         const QString &bindAddress = QStringLiteral("127.0.0.1"));

struct Relay {
    std::unique_ptr<Child> proc;
    int udpPort = 0;
    int tcpPort = 0;
};
extern const char kTestPayloadKey[];
Relay startRelay();

// One user of the client: home, configuration and runtime directories, and
// the settings file the client reads.
class ClientHome {
public:
    ClientHome();
    QString configFile() const;
    // Writes settings before the client starts (keys as the client stores them).
    void writeSettings(const QList<QPair<QString, QVariant>> &values);
    QVariant setting(const QString &key) const;
    QProcessEnvironment environment(const Relay &relay) const;

    QTemporaryDir root;
    QString binDir() const;
};

std::unique_ptr<Child> startClient(const ClientHome &home, const Relay &relay, const QStringList &args);
