// What the sign-in tests share on top of the process fixture: certificates
// made with the openssl CLI, the test directory service, the test relay and
// isolated client homes.
#pragma once

#include "process_harness.h"

#include <QTemporaryDir>
#include <QVariant>

#include <memory>

// The sign-in tests' children are the shared fixture's; the old names stay.
using Child = ChildProcess;

// A CA with a server certificate for 127.0.0.1 and 127.0.0.2, a client
// certificate ("korvalin-client"), and a second CA with its own server
// certificate that the client does not trust.
struct Certificates {
    bool make(const QString &dir);
    QString ca, serverCert, serverKey, clientCert, clientKey, otherCa, otherServerCert, otherServerKey;
    QString error;
};

inline QString buildPath(const char *relative) { return binaryPath(relative); }
inline int freeUdpPort() { return freePort(); }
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
    // In a temporary folder that goes with the object, or in a given one.
    ClientHome();
    explicit ClientHome(const QString &fixedRoot);
    QString filePath(const char *relative) const;
    QString configFile() const;
    // Writes settings before the client starts (keys as the client stores them).
    void writeSettings(const QList<QPair<QString, QVariant>> &values);
    QVariant setting(const QString &key) const;
    QProcessEnvironment environment(const Relay &relay) const;

    QTemporaryDir root;
    QString binDir() const;

private:
    QString m_root;
};

std::unique_ptr<Child> startClient(const ClientHome &home, const Relay &relay, const QStringList &args);
