// The client end of a client's test socket (see TestHooks.h), for every
// test that drives a client through it, in process or in a child process.
#pragma once

#include "process_harness.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QLocalSocket>
#include <QRect>
#include <QString>

#include <functional>

// Polls cond every 100 ms until it holds (true) or ms have passed (false),
// calling pump before each look, e.g. to read the children's output so
// that none blocks on a full pipe.
bool pollUntil(const std::function<bool()> &cond, int ms, const std::function<void()> &pump = {});

// The client end of a client's test socket (see TestHooks.h): one request
// line, one reply line.
class TestSocket {
public:
    // Tries until the client listens; false when it ended first or after
    // timeoutMs. The client's output is read meanwhile (and pump called).
    bool connect(const QString &path, ChildProcess &client, int timeoutMs = 120000,
                 const std::function<void()> &pump = {});
    // The same for a client this test runs otherwise: tries while alive()
    // holds (a server in this process: always).
    bool connectWhile(const QString &path, const std::function<bool()> &alive, int timeoutMs = 120000,
                      const std::function<void()> &pump = {});
    // A request, and its reply in two steps (a slot that sends a file
    // replies when the file is sent).
    void post(const QString &line);
    bool replied(int waitMs);
    // The reply line, "<no reply>" after waitMs.
    QString reply(int waitMs = 30000);
    QString ask(const QString &line);
    // The JSON value of an "ok" reply; null otherwise, with the reply in
    // lastError.
    QJsonValue value(const QString &line);
    QJsonValue get(const QString &object, const QString &property);
    QJsonArray rows(const QString &model);
    // An item's rectangle in its window; empty while it is not visible.
    QRect rect(const QString &item);
    // Polls get(object, property) until it equals value.
    bool waitFor(const QString &object, const QString &property, const QJsonValue &value, int timeoutMs = 60000,
                 const std::function<void()> &pump = {});

    QLocalSocket socket;
    QString lastError;
};
