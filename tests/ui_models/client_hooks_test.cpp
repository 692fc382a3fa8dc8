// The test socket in the real client: a process test starts korvalin with
// KORVALIN_TEST_HOOKS, then reads the user-interface host and the models
// and calls a slot through the socket.
#include "test_socket.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// KORVALIN_BINARY_DIR has to be a string literal, since it is joined to the program name at
// compile time.
const QString clientPath = QStringLiteral(KORVALIN_BINARY_DIR "/korvalin");

// One client with a home and runtime directories of its own, ended on
// every exit path.
class Client {
public:
    // Declared before proc and so destroyed after it: the directories go away once the process
    // that uses them has ended.
    QTemporaryDir root;
    QProcess proc;

    // start() does not create the hooks directory, so the client has to make it; the test checks
    // the permissions it gets.
    QString socketPath() const { return root.filePath(QStringLiteral("hooks/ui.sock")); }

    void start(bool withHooks)
    {
        for (const char *d : {"home", "config", "run"})
            QDir(root.path()).mkpath(QString::fromLatin1(d));
        // A runtime directory must be private to its user (0700); mkpath alone leaves the mode to
        // the umask.
        QFile::setPermissions(root.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Keeps the client off the session bus of whoever runs the test.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // Removed first so that a value inherited from the caller cannot switch the hooks on when
        // withHooks is false.
        env.remove(QStringLiteral("KORVALIN_TEST_HOOKS"));
        if (withHooks)
            env.insert(QStringLiteral("KORVALIN_TEST_HOOKS"), socketPath());
        proc.setProcessEnvironment(env);
        proc.setProcessChannelMode(QProcess::ForwardedChannels);
        proc.start(clientPath, QStringList());
    }

    ~Client()
    {
        // Asks politely first, then kills after 15 seconds, so a hanging client cannot outlive the
        // test even when an ASSERT returns early.
        if (proc.state() != QProcess::NotRunning) {
            proc.terminate();
            if (!proc.waitForFinished(15000)) {
                proc.kill();
                proc.waitForFinished(5000);
            }
        }
    }
};

// A started client answers slowly under the sanitizers.
QString ask(TestSocket &socket, const QString &line)
{
    socket.post(line);
    return socket.reply(120000);
}

TEST(ClientHooks, ReadsAndDrivesARealClient)
{
    Client client;
    client.start(true);
    ASSERT_TRUE(client.proc.waitForStarted(20000));
    TestSocket socket;
    // A started process has not yet opened its socket, hence the long wait; the condition ties the
    // wait to the process being alive.
    ASSERT_TRUE(socket.connectWhile(
        client.socketPath(), [&] { return client.proc.state() != QProcess::NotRunning; }, 60000))
        << "the client did not open its test socket";

    EXPECT_EQ(ask(socket, "get QMLManager isLight"), QStringLiteral("ok false"));
    EXPECT_EQ(ask(socket, "rows MessageLogModel"), QStringLiteral("ok []"));
    EXPECT_EQ(ask(socket, "get MessageLogModel unreadMessages"), QStringLiteral("ok 0"));
    EXPECT_EQ(ask(socket, "rows AppListModel"), QStringLiteral("ok []"));
    EXPECT_EQ(ask(socket, "call QMLManager showStatus [\"from the test\"]"), QStringLiteral("ok null"));
    EXPECT_EQ(ask(socket, "get nobody x"), QStringLiteral("error no object nobody"));
    // The read and execute bits of group and others must all be clear: 0700 leaves nothing under
    // this mask, while 0750 would leave ReadGroup and ExeGroup.
    EXPECT_EQ(QFileInfo(QFileInfo(client.socketPath()).absolutePath()).permissions() &
                  (QFileDevice::ReadOther | QFileDevice::ReadGroup | QFileDevice::ExeOther | QFileDevice::ExeGroup),
              QFileDevice::Permissions());
}

} // namespace
