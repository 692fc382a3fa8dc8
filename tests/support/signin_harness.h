// What the process tests of real clients share on top of the process
// fixture: certificates made with the openssl CLI, the test directory
// service, the test relay, isolated client homes, the clients' test
// sockets, and an X server of a test's own with a window manager.
#pragma once

#include "process_harness.h"
#include "test_socket.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonValue>
#include <QRect>
#include <QTemporaryDir>
#include <QVariant>

#include <functional>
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
    // The folder they are in; tests may keep small files of their own there.
    QString dir;
};

// The certificates of this test program, made at the first call in a
// folder that lasts as long as the program. When openssl fails the program
// ends with openssl's message.
const Certificates &testCertificates();

inline QString buildPath(const char *relative) { return binaryPath(relative); }
inline int freeUdpPort() { return freePort(); }
QString md5Hex(const QByteArray &bytes);
// openssl's MD5 of a text (hex), as the directory must receive a digest:
// a reference computed by a program nobody here wrote.
QString opensslMd5(const QByteArray &text);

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
    // Where the client opens its test socket when started with one (short:
    // a socket path is limited to 107 bytes).
    QString testSocketPath() const;

private:
    QString m_root;
};

// What every signed-in test client is set to: the login, the test
// service, the relay's payload key, a base port whose UDP port is free, no
// P2P and no proxy. Callers append what their test needs; a client that
// must not sign in by itself gets an empty digest (no stored password).
QList<QPair<QString, QVariant>> clientSettings(const Directory &d, const QString &login, const QString &digest);
// The client trusts the test CA (and shows the client certificate when
// asked) through its stored TLS settings, made by the project's own tool.
bool trustTestCa(const ClientHome &home, bool withClientCertificate = false);

// How a client is started. Environment entries with a null value are
// removed from the client's environment.
struct ClientOptions {
    QStringList args;
    // Sets KORVALIN_TEST_HOOKS to the home's testSocketPath().
    bool testSocket = false;
    // An X display of the test's own (see TestDesktop); empty: the suite's.
    QString display;
    QList<QPair<QString, QString>> env;
    QString name = QStringLiteral("client");
};
std::unique_ptr<Child> startClient(const ClientHome &home, const Relay &relay, const QStringList &args);
std::unique_ptr<Child> startClientWith(const ClientHome &home, const Relay &relay, const ClientOptions &options);

// An X server (Xvfb, 1280x1024) and a window manager (openbox) of one
// test, so that placing, activating and typing into windows does not meet
// the windows of other tests. Both end with the object.
class TestDesktop {
public:
    ~TestDesktop();
    bool start();
    // The system environment on this display.
    QProcessEnvironment environment() const;
    // xdotool on this display; its exit code.
    int xdotool(const QStringList &args, QByteArray *output = nullptr) const;
    // The first visible window of the process whose name matches (any
    // name when empty), "" after timeoutMs.
    QString findWindow(qint64 pid, const QString &name, int timeoutMs = 60000,
                       const std::function<void()> &pump = {}) const;
    // The window's client area on the screen (without the manager's frame).
    QRect windowArea(const QString &window) const;
    // Grabs the screen (or the area of it) with ffmpeg, without the mouse
    // pointer (what the windows show); the picture stays as <name>.png in
    // the test's temporary folder. Null on failure.
    QImage grab(const QString &name, const QRect &area = QRect()) const;

    QString display;
    std::unique_ptr<Child> xvfb, windowManager;
};

// For GoogleTest programs (signin_clients.cpp), which report what fails:
// the headless client as the other party, registered at the relay under a
// name of its own; it answers nothing unless told.
std::unique_ptr<Child> startHeadless(const Relay &relay, const QString &nameMail);
// A client that signed in, reached the relay and shows its main view.
std::unique_ptr<Child> signedInClient(const Directory &d, const Relay &relay, ClientHome &home, const QString &login,
                                      const QString &name, const QString &digest, bool testSocket = false,
                                      const QList<QPair<QString, QVariant>> &extraSettings = {});
// Ended by SIGTERM, as a session end or the tray's Quit: exit code 0 and no
// sanitizer report on the way out.
void expectCleanQuit(Child &client);
// Waits for the client's call-link question and answers Call, as the user's
// click does.
bool acceptCallLink(Child &client, TestSocket &hooks);
