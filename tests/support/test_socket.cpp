/*
 * Sends text requests over a local socket and turns each reply line into a string, JSON value or
 * rectangle. The typed readers go through value() and ask(), which posts a line and then waits in
 * reply(). Replies are matched to requests by order alone, so each post() needs its reply read
 * before the next request.
 */
#include "test_socket.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cstdio>

// The condition is tested before the deadline, so it gets one look even with ms at 0; a slow
// condition can overrun ms.
bool pollUntil(const std::function<bool()> &cond, int ms, const std::function<void()> &pump)
{
    QDeadlineTimer deadline(ms);
    while (true) {
        if (pump)
            pump();
        if (cond())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

bool TestSocket::connect(const QString &path, ChildProcess &client, int timeoutMs, const std::function<void()> &pump)
{
    return connectWhile(
        path, [&client] { return client.process().state() != QProcess::NotRunning; }, timeoutMs,
        [&client, &pump] {
            client.log();
            if (pump)
                pump();
        });
}

bool TestSocket::connectWhile(const QString &path, const std::function<bool()> &alive, int timeoutMs,
                              const std::function<void()> &pump)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (pump)
            pump();
        if (!alive())
            return false;
        socket.connectToServer(path);
        if (socket.waitForConnected(500))
            return true;
        QThread::msleep(200);
    }
    return false;
}

void TestSocket::post(const QString &line)
{
    socket.write(line.toUtf8() + '\n');
    socket.waitForBytesWritten(20000);
}

// Leaves the line in the buffer for reply(). Part of a line also ends the wait, so false can come
// before waitMs has passed.
bool TestSocket::replied(int waitMs)
{
    if (socket.canReadLine())
        return true;
    socket.waitForReadyRead(waitMs);
    return socket.canReadLine();
}

QString TestSocket::reply(int waitMs)
{
    QElapsedTimer t;
    t.start();
    // Short waits let the loop recheck the time and the connection; a peer that hangs up ends it
    // early.
    while (!socket.canReadLine() && t.elapsed() < waitMs && socket.state() == QLocalSocket::ConnectedState)
        socket.waitForReadyRead(200);
    const QString line =
        socket.canReadLine() ? QString::fromUtf8(socket.readLine()).trimmed() : QStringLiteral("<no reply>");
    if (qEnvironmentVariableIsSet("KORVALIN_TEST_VERBOSE"))
        std::fprintf(stderr, "< %s\n", qPrintable(line.left(400)));
    return line;
}

QString TestSocket::ask(const QString &line)
{
    if (qEnvironmentVariableIsSet("KORVALIN_TEST_VERBOSE"))
        std::fprintf(stderr, "> %s\n", qPrintable(line));
    post(line);
    return reply();
}

QJsonValue TestSocket::value(const QString &line)
{
    const QString r = ask(line);
    if (!r.startsWith(QLatin1String("ok "))) {
        lastError = r + QStringLiteral(" (to ") + line + QLatin1Char(')');
        return QJsonValue();
    }
    // The brackets let a bare value parse as a JSON document: "ok 5" becomes "[5]", whose first
    // element is 5.
    return QJsonDocument::fromJson("[" + r.mid(3).toUtf8() + "]").array().at(0);
}

QJsonValue TestSocket::get(const QString &object, const QString &property)
{
    return value(QStringLiteral("get %1 %2").arg(object, property));
}

QJsonArray TestSocket::rows(const QString &model) { return value(QStringLiteral("rows ") + model).toArray(); }

QRect TestSocket::rect(const QString &item)
{
    const QJsonObject o = value(QStringLiteral("rect ") + item).toObject();
    return QRect(qRound(o.value("x").toDouble()), qRound(o.value("y").toDouble()), qRound(o.value("width").toDouble()),
                 qRound(o.value("height").toDouble()));
}

bool TestSocket::waitFor(const QString &object, const QString &property, const QJsonValue &value, int timeoutMs,
                         const std::function<void()> &pump)
{
    // A failed get yields null, so polling goes on for any other expected value.
    return pollUntil([&] { return get(object, property) == value; }, timeoutMs, pump);
}
