#include "pulse_server.h"

#include "audiobackend.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

PulseServer::PulseServer() : m_dir(QDir::tempPath() + "/korvalin-pulse-XXXXXX") { }

PulseServer::~PulseServer()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

void PulseServer::kill()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.kill();
    m_server.waitForFinished(10000);
    // A killed server leaves its pipe sources' pipes, which the next one
    // would refuse to make.
    for (const QString &f : QDir(dir()).entryList({"*.fifo"}, QDir::System | QDir::Files))
        QFile::remove(dir() + "/" + f);
}

bool PulseServer::start(const QStringList &modules)
{
    const QString exe = QStandardPaths::findExecutable("pulseaudio");
    if (exe.isEmpty() || QStandardPaths::findExecutable("pactl").isEmpty()) {
        m_error = "pulseaudio or pactl is not installed";
        return false;
    }
    const QString d = m_dir.path();
    QDir().mkpath(d + "/run");
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert("HOME", d);
    m_env.insert("XDG_RUNTIME_DIR", d + "/run");
    m_env.insert("XDG_CONFIG_HOME", d + "/config");
    m_env.insert("PULSE_SERVER", "unix:" + d + "/native");
    m_env.remove("DISPLAY");
    m_server.setProcessEnvironment(m_env);
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.setWorkingDirectory(d);
    // The devices first: the socket takes clients once it is there.
    QStringList loadArgs;
    for (const QString &m : modules)
        loadArgs << "-L" << m;
    loadArgs << "-L"
             << "module-native-protocol-unix auth-anonymous=1 socket=" + d + "/native";
    m_server.start(exe, QStringList{"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                                    "--use-pid-file=no", "--system=no", "--log-target=stderr", "--log-level=error",
                                    // Real time where the system allows it: a server starved by
                                    // the machine's load stalls every stream it serves at once
                                    // (capture gaps, play-out underruns, a monitor with holes),
                                    // which is not what the tests look at.
                                    "--realtime=yes", "--high-priority=yes"} +
                            loadArgs);
    if (!m_server.waitForStarted(10000)) {
        m_error = "pulseaudio did not start";
        return false;
    }

    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        if (QFileInfo::exists(d + "/native") && !pactl({"info"}).isNull()) {
            raiseThreads();
            return true;
        }
        if (m_server.state() == QProcess::NotRunning)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_error = "pulseaudio did not answer on its socket";
    return false;
}

QString PulseServer::pactl(const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start("pactl", args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
        return QString();
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString();
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    return out.isNull() ? QString("") : out; // success, even without output
}

// The server asks real time only for its sinks' threads; its main thread
// (which carries every client's stream data: no shared memory here) and the
// pipe sources' threads run at the machine's mercy. On a loaded machine they
// stall for a few hundred milliseconds now and then, which starves every
// stream at once: capture gaps, play-out underruns and a monitor with holes,
// none of them the clients' doing. So every thread the server has gets real
// time, where the system allows it (silently nothing where it does not).
static void raiseProcessThreads(qint64 pid)
{
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        sched_param param{};
        param.sched_priority = 5;
        sched_setscheduler(pid_t(tid.toInt()), SCHED_RR, &param);
    }
}

void PulseServer::raiseThreads() { raiseProcessThreads(m_server.processId()); }

int PulseServer::loadModule(const QString &name, const QStringList &args)
{
    const QString out = pactl(QStringList{"load-module", name} + args);
    bool ok = false;
    const int index = out.trimmed().toInt(&ok);
    raiseThreads(); // the module's own thread is new
    return ok ? index : -1;
}

namespace {
QStringList nullSinkArgs(const QString &name, const QString &description)
{
    return {"sink_name=" + name, "rate=16000", "channels=1", "format=s16le",
            "sink_properties=device.description=" + description};
}
} // namespace

QStringList PulseServer::pipeSourceArgs(const QString &name, const QString &description) const
{
    return {"source_name=" + name, "file=" + dir() + "/" + name + ".fifo",
            "format=s16le",        "rate=16000",
            "channels=1",          "source_properties=device.description=" + description};
}

int PulseServer::loadNullSink(const QString &name, const QString &description)
{
    return loadModule("module-null-sink", nullSinkArgs(name, description));
}

int PulseServer::loadPipeSource(const QString &name, const QString &description)
{
    return loadModule("module-pipe-source", pipeSourceArgs(name, description));
}

QString PulseServer::nullSinkLine(const QString &name, const QString &description) const
{
    return "module-null-sink " + nullSinkArgs(name, description).join(' ');
}

QString PulseServer::pipeSourceLine(const QString &name, const QString &description) const
{
    return "module-pipe-source " + pipeSourceArgs(name, description).join(' ');
}

std::unique_ptr<PulseServer::Feeder> PulseServer::feeder(const QString &sourceName)
{
    return std::make_unique<Feeder>(dir() + "/" + sourceName + ".fifo");
}

PulseServer::Feeder::Feeder(const QString &fifo)
{
    // The server holds the pipe open for reading, so this does not block.
    // Writes stay non-blocking: a source that stops reading (no stream
    // records from it) fills the pipe, and a blocked write would keep the
    // feeding thread, and so the test's end, waiting for ever.
    m_fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
    if (m_fd >= 0)
        m_thread = std::thread([this] { run(); });
}

PulseServer::Feeder::~Feeder()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void PulseServer::Feeder::feed(const std::vector<int16_t> &samples)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_feedStart = m_queue.size();
    m_feedPending = true;
    m_fedAtMs = 0;
    m_queue.insert(m_queue.end(), samples.begin(), samples.end());
}

void PulseServer::Feeder::stallAt(size_t at, int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stalls.emplace_back(m_feedStart + at, ms);
}

void PulseServer::Feeder::run()
{
    // A sound card's source hands a stream the fragments it asked for, each
    // once its last sample was taken; a pipe source passes on whatever was
    // written at once. So blocks of the clients' capture fragment go in,
    // each when its end is due, on absolute deadlines: a late wake-up
    // catches up, so the amount written follows the wall clock.
    // A microphone does not stall when the machine is busy; the feeding
    // thread asks for real time too (silently kept off where not allowed).
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    using clock = std::chrono::steady_clock;
    constexpr int kBlock = AudioBackend::kCaptureFragment;
    std::vector<int16_t> block(size_t(kBlock), 0);
    const auto blockTime = std::chrono::microseconds(int64_t(kBlock) * 1000000 / AudioBackend::kRate);
    auto due = clock::now() + blockTime;
    while (!m_stop.load()) {
        std::this_thread::sleep_until(due);
        int stallMs = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_stalls.empty() && m_pos >= m_stalls.front().first) {
                stallMs = m_stalls.front().second;
                m_stalls.pop_front();
            }
        }
        // The deadlines stay as they were: the blocks due meanwhile follow
        // each other at once afterwards.
        if (stallMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        int marked = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_feedPending && m_pos <= m_feedStart && m_feedStart < m_pos + size_t(kBlock)) {
                marked = int(m_feedStart - m_pos);
                m_feedPending = false;
            }
            for (int16_t &v : block)
                v = m_pos < m_queue.size() ? m_queue[m_pos++] : 0;
        }
        const char *p = reinterpret_cast<const char *>(block.data());
        size_t left = block.size() * 2;
        while (left > 0 && !m_stop.load()) {
            const ssize_t n = ::write(m_fd, p, left);
            if (n > 0) {
                p += n;
                left -= size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            pollfd pfd{m_fd, POLLOUT, 0};
            ::poll(&pfd, 1, 50);
        }
        if (left == 0)
            m_written += size_t(kBlock);
        if (marked >= 0)
            m_fedAtMs = std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count() -
                        double(kBlock - marked) / 16.0;
        due += blockTime;
    }
}

std::unique_ptr<PulseServer::Recorder> PulseServer::record(const QString &source)
{
    return std::make_unique<Recorder>(m_env, source, dir() + "/" + source + ".raw");
}

PulseServer::Recorder::Recorder(const QProcessEnvironment &env, const QString &source, const QString &file)
    : m_file(file)
{
    QFile::remove(file);
    m_process.setProcessEnvironment(env);
    m_process.start(
        "parec", {"-d", source, "--format=s16le", "--rate=16000", "--channels=1", "--raw", "--latency-msec=20", file});
}

PulseServer::Recorder::~Recorder()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool PulseServer::Recorder::waitStarted()
{
    if (!m_process.waitForStarted(10000))
        return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        if (QFileInfo(m_file).size() > 0) {
            // A recorder that falls behind on a loaded machine is not what
            // the tests look at either.
            raiseProcessThreads(m_process.processId());
            return true;
        }
        if (m_process.state() == QProcess::NotRunning)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<int16_t> PulseServer::Recorder::stop()
{
    // Let what it holds reach the file, then end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_process.terminate();
    m_process.waitForFinished(5000);
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    return heard();
}

std::vector<int16_t> PulseServer::Recorder::heard() const
{
    QFile f(m_file);
    QByteArray bytes;
    if (f.open(QIODevice::ReadOnly))
        bytes = f.readAll();
    std::vector<int16_t> s(size_t(bytes.size()) / 2);
    if (!s.empty())
        std::memcpy(s.data(), bytes.constData(), s.size() * 2);
    return s;
}
