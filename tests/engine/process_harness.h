// Runs the relay, headless clients and tinyproxy as child processes and
// reads their output line by line.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <memory>
#include <string>

class ChildProcess {
public:
    ChildProcess(const QString &name, const QString &program, const QStringList &args,
                 const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    ~ChildProcess();

    bool started() const { return m_started; }
    // Waits for a line matching the pattern among lines not yet consumed;
    // returns the line, or an empty string after timeoutMs.
    QString expect(const QString &pattern, int timeoutMs = 10000);
    // Counts every line so far (consumed or not) that matches.
    int count(const QString &pattern);
    void send(const QString &line);
    // Sends "quit" (when asked) and waits for the end; kills after waitMs.
    void finish(bool sendQuit = true, int waitMs = 5000);
    QString log() const { return m_all.join('\n'); }

private:
    void pump(int waitMs);

    QString m_name;
    QProcess m_process;
    bool m_started = false;
    QStringList m_all;
    int m_consumed = 0;
    QByteArray m_partial;
};

// A port on 127.0.0.1 that is free for UDP (and TCP when asked) right now.
// A wait as long as the network allows: on the lossy loopback every lost
// datagram costs a retransmission, so waits grow with the loss rate.
int lossScaledMs(int ms);
int freePort(bool alsoTcp = false);
// A base port whose client UDP port (base + 4 on loopback) is free.
int freeClientBasePort();
QString binaryPath(const char *relative);
QString testTempDir();
