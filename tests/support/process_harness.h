// The one fixture for tests that run real programs: a child process whose
// output is read line by line, which ends with the test on every exit path
// (also when the test process itself crashes), and a few helpers around it.
// Used by the engine, video and sign-in process tests.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <memory>
#include <string>

// A QProcess whose child the kernel kills when the test process ends, so
// that nothing it started keeps running or keeps ctest's pipe open.
class GuardedProcess : public QProcess {
protected:
    void setupChildProcess() override;
};

class ChildProcess {
public:
    ChildProcess(const QString &name, const QString &program, const QStringList &args,
                 const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    // Ends the child if it still runs: terminate, then kill.
    ~ChildProcess();

    bool started() const { return m_started; }
    // Waits for a line matching the pattern among lines not yet consumed;
    // returns the line, or an empty string after timeoutMs (scaled by the
    // loss rate of a lossy loopback) or when the child ended without it.
    QString expect(const QString &pattern, int timeoutMs = 10000);
    // Every line so far (consumed or not) that matches, and their number.
    QStringList lines(const QString &pattern);
    int count(const QString &pattern);
    // Whether such a line came (consumed or not) within timeoutMs.
    bool waitFor(const QString &pattern, int timeoutMs = 30000);
    // Whether at least n such lines came (consumed or not) within timeoutMs.
    bool waitCount(const QString &pattern, int n = 1, int timeoutMs = 20000);
    // Sends the query until its answer (the next line matching `answer`)
    // matches `want` or timeoutMs is up; the last answer. For states a
    // program reports only when asked, as a member list or a tile.
    QString askUntil(const QString &query, const QString &answer, const QRegularExpression &want,
                     int timeoutMs = 20000);
    void send(const QString &line);
    // Sends "quit" (when asked), closes standard input and waits; then
    // terminates, then kills.
    void finish(bool sendQuit = true, int waitMs = 5000);
    // SIGTERM, as a session end does; waits for the exit.
    bool terminate(int waitMs = 60000);
    QString log();
    // The log for a failure message: a line longer than a screen (a long
    // chat text, say) is cut, so the lines around it stay readable.
    QString dumpLog();
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

private:
    void pump(int waitMs);

    QString m_name;
    GuardedProcess m_process;
    bool m_started = false;
    QStringList m_all;
    int m_consumed = 0;
    QByteArray m_partial;
};

// Runs a program to its end with standard input closed; its exit code (-1
// when it did not start, crashed or ran longer than timeoutMs).
int runProgram(const QString &program, const QStringList &args, QByteArray *output = nullptr,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(), int timeoutMs = 60000);

// A wait as long as the network allows: on the lossy loopback every lost
// datagram costs a retransmission, so waits grow with the loss rate.
int lossScaledMs(int ms);
// A port on 127.0.0.1 that is free for UDP (and TCP when asked) right now.
int freePort(bool alsoTcp = false);
// A base port whose client UDP port (base + 4 on loopback) is free.
int freeClientBasePort();
// A program or file of the build tree, by its path below the build folder.
QString binaryPath(const char *relative);
QString testTempDir();

// What a failing assertion prints of a child process.
#define DUMP(proc) "---- " #proc " ----\n" << (proc).dumpLog().toStdString()
