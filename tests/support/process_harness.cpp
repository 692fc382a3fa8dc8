/*
 * Starts programs, collects their output as lines and finds UDP and TCP ports for them. Output
 * takes one path: pump reads what the child wrote, keeps an unfinished line in m_partial and
 * appends whole lines to m_all. expect walks that list once through m_consumed, while the counting
 * and log calls look at all of it and leave m_consumed alone. Waiting happens inside blocking
 * QProcess calls, so no event loop has to run.
 */
#include "process_harness.h"

#include "test_folders.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QDir>
#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

// Runs in the child between fork and exec. The kernel ties this signal to the thread that forked,
// so a child started from a helper thread dies when that thread ends.
void GuardedProcess::setupChildProcess() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

ChildProcess::ChildProcess(const QString &name, const QString &program, const QStringList &args,
                           const QProcessEnvironment &env)
    : m_name(name)
{
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program, args);
    m_started = m_process.waitForStarted(10000);
}

// No quit is sent: the child gets 100 ms after its input closes, then up to 2 s each after SIGTERM
// and SIGKILL.
ChildProcess::~ChildProcess() { finish(false, 100); }

void ChildProcess::pump(int waitMs)
{
    if (m_process.state() != QProcess::NotRunning)
        m_process.waitForReadyRead(waitMs);
    // Bytes are decoded only as whole lines, so a UTF-8 character split between two reads stays
    // intact. From "ab\ncd\nef" two lines are taken, start ends at 6 and "ef" stays for the next
    // read.
    m_partial += m_process.readAll();
    // Lines are cut off by position and the rest moved once: a program that
    // logs a line per forwarded message hands over thousands of lines at a
    // time, and moving the rest after each of them took a core.
    int start = 0, nl;
    while ((nl = m_partial.indexOf('\n', start)) >= 0) {
        m_all << QString::fromUtf8(m_partial.constData() + start, nl - start);
        start = nl + 1;
    }
    m_partial.remove(0, start);
}

int lossScaledMs(int ms)
{
    // Integer division makes steps of 5 percent: 20 turns 10000 ms into 50000, while 4 changes
    // nothing. Unset counts as 0.
    const int percent = qEnvironmentVariableIntValue("LOSSY_PERCENT");
    return percent > 0 ? ms * (1 + percent / 5) : ms;
}

// Lines passed over without a match are consumed too, so a later call cannot find them. The
// deadline is checked after the scan, so lines already collected are looked at even when no time
// is left.
QString ChildProcess::expect(const QString &pattern, int timeoutMs)
{
    const QRegularExpression re(pattern);
    QDeadlineTimer deadline(lossScaledMs(timeoutMs));
    for (;;) {
        while (m_consumed < m_all.size()) {
            const QString line = m_all[m_consumed++];
            if (re.match(line).hasMatch())
                return line;
        }
        if (deadline.hasExpired())
            return QString();
        // The child may have written more just before it ended; give up only when a last read
        // brings no new line.
        if (m_process.state() == QProcess::NotRunning) {
            pump(0);
            if (m_consumed >= m_all.size())
                return QString();
            continue;
        }
        pump(int(qMin<qint64>(deadline.remainingTime(), 100)));
    }
}

QStringList ChildProcess::lines(const QString &pattern)
{
    pump(0);
    const QRegularExpression re(pattern);
    QStringList found;
    for (const QString &l : m_all)
        if (re.match(l).hasMatch())
            found << l;
    return found;
}

int ChildProcess::count(const QString &pattern) { return lines(pattern).size(); }

bool ChildProcess::waitFor(const QString &pattern, int timeoutMs) { return waitCount(pattern, 1, timeoutMs); }

bool ChildProcess::waitCount(const QString &pattern, int n, int timeoutMs)
{
    QDeadlineTimer deadline(lossScaledMs(timeoutMs));
    while (count(pattern) < n) {
        if (deadline.hasExpired())
            return false;
        // Counted again, since the child may have written its last lines after the count above.
        if (m_process.state() == QProcess::NotRunning)
            return count(pattern) >= n;
        pump(100);
    }
    return true;
}

// Asks at least once. When time runs out the last answer is returned although it does not match,
// so the caller must check it.
QString ChildProcess::askUntil(const QString &query, const QString &answer, const QRegularExpression &want,
                               int timeoutMs)
{
    QDeadlineTimer deadline(lossScaledMs(timeoutMs));
    QString line;
    do {
        send(query);
        line = expect(answer, 5000);
        if (want.match(line).hasMatch() || m_process.state() == QProcess::NotRunning)
            return line;
        // A pause between questions, so that a program that is still
        // starting is not asked hundreds of times.
        QThread::msleep(200);
    } while (!deadline.hasExpired());
    return line;
}

void ChildProcess::send(const QString &line)
{
    m_process.write((line + QLatin1Char('\n')).toUtf8());
    m_process.waitForBytesWritten(1000);
}

void ChildProcess::finish(bool sendQuit, int waitMs)
{
    if (m_process.state() == QProcess::NotRunning) {
        pump(0);
        return;
    }
    if (sendQuit)
        send(QStringLiteral("quit"));
    // A child that reads its input to the end sees end of file here, even when no quit was sent.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(waitMs)) {
        m_process.terminate();
        if (!m_process.waitForFinished(2000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    pump(0);
}

// Never kills: when this returns false the child still runs, and its input is still open.
bool ChildProcess::terminate(int waitMs)
{
    m_process.terminate();
    const bool ended = m_process.waitForFinished(waitMs);
    pump(0);
    return ended;
}

QString ChildProcess::log()
{
    pump(0);
    return m_all.join(QLatin1Char('\n'));
}

QString ChildProcess::dumpLog()
{
    pump(0);
    constexpr int kShown = 200;
    QStringList lines;
    lines.reserve(m_all.size());
    for (const QString &l : m_all)
        lines << (l.size() > kShown + 40
                      ? l.left(kShown) + QStringLiteral(" [... %1 more characters]").arg(l.size() - kShown)
                      : l);
    return lines.join(QLatin1Char('\n'));
}

// The output is left untouched when the program did not start or ran too long; after a crash it is
// filled although the result is -1.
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

namespace {

bool bindable(int type, int port)
{
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    // Bound on all addresses, so a port in use on just one interface counts as taken.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname tells which. The socket is
// closed again, so nothing reserves the port. On failure the port stays 0, which the callers'
// lower limits refuse.
int kernelPort(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

} // namespace

int freePort(bool alsoTcp)
{
    for (int i = 0; i < 200; ++i) {
        int p = kernelPort(SOCK_DGRAM);
        if (p > 1024 && (!alsoTcp || bindable(SOCK_STREAM, p)))
            return p;
    }
    return 0;
}

int freeClientBasePort()
{
    for (int i = 0; i < 200; ++i) {
        int p = kernelPort(SOCK_DGRAM);
        // The port found is the client's, four above the base: 40004 gives 40000.
        if (p > 1030 && bindable(SOCK_DGRAM, p))
            return p - 4;
    }
    return 0;
}

QString binaryPath(const char *relative) { return QString(KORVALIN_BINARY_DIR) + "/" + relative; }

// The name is new on each call; keep the result to use the same folder again.
QString testTempDir() { return freshTestFolder(QUuid::createUuid().toString(QUuid::WithoutBraces)); }
