/*
 * Lets one process per user and id listen on a local socket and take texts from later starts.
 * isRunning() probes the socket and, under a lock file, starts listening if nobody answers. A
 * sender writes one length-prefixed frame and waits for a one-byte acknowledgement; the listener
 * collects the frame from its event loop, acknowledges it and passes the text to the handler. The
 * listening side therefore needs a running event loop, while the sending side blocks within its
 * time limit.
 */
#include "singleinstance.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>

#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

namespace {

// A forwarded command line: a 4-byte big-endian length, then UTF-8. Anything
// longer than this is refused.
constexpr quint32 maxMessageBytes = 1u << 20;
constexpr char ackByte = '\x06';

// Creates the directory if needed and narrows it to mode 0700. The outcome of these calls is not
// looked at here; isRunning() tests the directory itself through ownedPrivateDirectory().
QString runtimeDirectory()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath() + QStringLiteral("/korvalin-") + QString::number(getuid());
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

bool ownedPrivateDirectory(const QString &dir)
{
    struct stat st;
    // lstat() does not follow a symbolic link, so a link at this path fails the S_ISDIR test even
    // when it points to a directory. The mask refuses any right of group or others: 0700 passes,
    // 0750 does not.
    const QByteArray path = QFile::encodeName(dir);
    if (::lstat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// The kernel supplies these credentials, so they do not depend on anything the client sends.
bool peerIsSameUser(qintptr fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid();
}

class LocalInstanceChannel : public SingleInstanceChannel {
public:
    explicit LocalInstanceChannel(const QString &appId)
        : socketPath(localInstanceSocketPath(appId)), lockFile(socketPath + QStringLiteral(".lock"))
    { }

    ~LocalInstanceChannel() override
    {
        if (server) {
            server->close();
            delete server;
        }
    }

    bool isRunning() override
    {
        // Once this object listens, a probe would reach its own socket and report another
        // instance.
        if (server)
            return false;
        if (!ownedPrivateDirectory(QFileInfo(socketPath).absolutePath())) {
            std::fprintf(stderr, "SingleInstance: runtime directory %s is not private; not listening\n",
                         qPrintable(QFileInfo(socketPath).absolutePath()));
            return false;
        }
        // Two starts at the same moment: the lock decides which one listens.
        if (!lockFile.tryLock(5000))
            return probe();
        // Probe and listen share one hold of the lock. Otherwise two starts could both find
        // nobody, and the second would remove the socket the first had just opened.
        const bool running = probe();
        if (!running)
            listen();
        lockFile.unlock();
        return running;
    }

    bool sendMessage(const QString &text, int timeoutMs) override
    {
        QElapsedTimer clock;
        clock.start();
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(timeoutMs))
            return false;
        const QByteArray payload = text.toUtf8();
        QByteArray frame(4, '\0');
        // The text "hi" travels as 00 00 00 02 68 69.
        qToBigEndian<quint32>(quint32(payload.size()), frame.data());
        frame += payload;
        socket.write(frame);
        while (socket.bytesToWrite() > 0) {
            if (!socket.waitForBytesWritten(remaining(clock, timeoutMs)))
                return false;
        }
        // Connecting and writing can succeed while the listener's event loop is stuck, so only the
        // acknowledgement shows that the text was read. It is sent before the handler runs and
        // says nothing about the handler's result.
        if (!socket.waitForReadyRead(remaining(clock, timeoutMs)))
            return false;
        char ack = 0;
        const bool ok = socket.read(&ack, 1) == 1 && ack == ackByte;
        socket.disconnectFromServer();
        return ok;
    }

    void setMessageHandler(MessageHandler h) override { handler = std::move(h); }

private:
    // The steps after connecting share one time budget: of 1000 ms with 300 spent, the next wait
    // gets 700. The result stays at 1 or more because Qt takes -1 as waiting without limit.
    static int remaining(const QElapsedTimer &clock, int timeoutMs)
    {
        const qint64 left = timeoutMs - clock.elapsed();
        return left > 0 ? int(left) : 1;
    }

    bool probe()
    {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        const bool connected = socket.waitForConnected(1000);
        socket.abort();
        return connected;
    }

    void listen()
    {
        server = new QLocalServer();
        server->setSocketOptions(QLocalServer::UserAccessOption);
        // A listener that crashed leaves its socket file behind, and listen() would then fail with
        // the address in use. Removing it relies on the probe having found no listener.
        QLocalServer::removeServer(socketPath);
        if (!server->listen(socketPath)) {
            std::fprintf(stderr, "SingleInstance: cannot listen on %s: %s\n", qPrintable(socketPath),
                         qPrintable(server->errorString()));
            return;
        }
        QObject::connect(server, &QLocalServer::newConnection, server, [this] { accept(); });
    }

    void accept()
    {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            if (!peerIsSameUser(socket->socketDescriptor())) {
                std::fprintf(stderr, "SingleInstance: refused a connection of another user\n");
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // A frame may arrive in pieces, so the bytes gather here across readyRead signals. The
            // lambda holds the buffer, which lives as long as the connection to the socket.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                if (buffer->size() < 4)
                    return;
                const quint32 length = qFromBigEndian<quint32>(buffer->constData());
                // Tested before 4 + length is computed, so that the 32-bit sum cannot wrap.
                if (length > maxMessageBytes) {
                    std::fprintf(stderr, "SingleInstance: refused a message of %u bytes\n", length);
                    socket->abort();
                    return;
                }
                if (quint32(buffer->size()) < 4 + length)
                    return;
                if (quint32(buffer->size()) > 4 + length) {
                    std::fprintf(stderr, "SingleInstance: refused a message with trailing bytes\n");
                    socket->abort();
                    return;
                }
                const QString text = QString::fromUtf8(buffer->constData() + 4, int(length));
                buffer->clear();
                // Acknowledged before the handler is called, so a slow handler does not make the
                // sender time out.
                socket->write(&ackByte, 1);
                socket->flush();
                socket->disconnectFromServer();
                if (handler)
                    handler(text);
            });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // A client that connects and then sends nothing is dropped.
            QPointer<QLocalSocket> guard(socket);
            QTimer::singleShot(10000, socket, [guard] {
                if (guard && guard->state() == QLocalSocket::ConnectedState)
                    guard->abort();
            });
            // Bytes that were buffered before the slot was connected may raise no further signal,
            // so it is emitted by hand.
            if (socket->bytesAvailable() > 0)
                emit socket->readyRead();
        }
    }

    QString socketPath;
    // Must stay declared after socketPath: members initialise in declaration order, and the lock's
    // name is built from that path.
    QLockFile lockFile;
    QLocalServer *server = nullptr;
    MessageHandler handler;
};

} // namespace

// For the id "demo" the path ends in /demo.instance. Asking for it also creates the runtime
// directory, as a side effect of runtimeDirectory().
QString localInstanceSocketPath(const QString &appId)
{
    return runtimeDirectory() + QLatin1Char('/') + appId + QStringLiteral(".instance");
}

std::unique_ptr<SingleInstanceChannel> createLocalInstanceChannel(const QString &appId)
{
    return std::make_unique<LocalInstanceChannel>(appId);
}
