// A private PulseAudio server for the device tests: its own home, runtime
// directory and socket, null sinks and pipe sources loaded per test, pipe
// sources fed in real time by a thread of ours, monitors recorded by parec.
// Every child ends with the server object.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    // False (with the reason in error()) when there is no pulseaudio here or it did not come up.
    // modules: devices the server loads before it takes clients, each as
    // moduleLine() gives it.
    bool start(const QStringList &modules = {});
    // Kills the server, as a crash would; start() brings it up again on the
    // same socket (its modules are loaded again by the caller).
    void kill();
    QString error() const { return m_error; }
    QString dir() const { return m_dir.path(); }

    // pactl with the server's environment; its standard output, or null on failure.
    QString pactl(const QStringList &args);
    // Loads a module and returns its index (-1 on failure).
    int loadModule(const QString &name, const QStringList &args);
    int loadNullSink(const QString &name, const QString &description);
    int loadPipeSource(const QString &name, const QString &description);
    // The module lines of the same devices, for start().
    QString nullSinkLine(const QString &name, const QString &description) const;
    QString pipeSourceLine(const QString &name, const QString &description) const;

    // Feeds a pipe source at 16 kHz in real time, in the clients' capture
    // fragments: the samples queued with feed() first, zeros when none wait.
    class Feeder {
    public:
        explicit Feeder(const QString &fifo);
        ~Feeder();
        void feed(const std::vector<int16_t> &samples);
        // A microphone that falls behind: once the feeding reaches sample
        // `at` of the last feed(), nothing goes into the pipe for ms, then
        // the held-back blocks go in at once and the feeding is on time
        // again. Stalls are taken in the order they were asked for.
        void stallAt(size_t at, int ms);
        bool ok() const { return m_fd >= 0; }
        // When the first sample of the last feed() was taken (steady
        // clock, ms): its block went into the pipe once the block's last
        // sample was due, this much later; 0 until it did.
        double fedAtMs() const { return m_fedAtMs.load(); }
        // Samples in the pipe so far (a block counts once it went in whole).
        size_t written() const { return m_written.load(); }

    private:
        void run();
        int m_fd = -1;
        std::atomic<bool> m_stop{false};
        std::mutex m_mutex;
        std::vector<int16_t> m_queue;
        size_t m_pos = 0;
        size_t m_feedStart = 0;
        bool m_feedPending = false;
        std::deque<std::pair<size_t, int>> m_stalls; // (sample, ms)
        std::atomic<double> m_fedAtMs{0};
        std::atomic<size_t> m_written{0};
        std::thread m_thread;
    };
    std::unique_ptr<Feeder> feeder(const QString &sourceName);

    // Records a source (a monitor) as raw 16 kHz mono s16le until stopped,
    // into a file: a pipe nobody reads while a test runs would stall it.
    class Recorder {
    public:
        Recorder(const QProcessEnvironment &env, const QString &source, const QString &file);
        ~Recorder();
        // Until the monitor's samples reach the file: a null sink nobody
        // asked for a short latency renders up to 2 s ahead of the clock,
        // and once a reader asks for less it hands nothing over, neither to
        // the monitor nor from a stream that starts playing meanwhile,
        // until the clock has caught up. A client started before that
        // would have its first second of play-out held back.
        bool waitStarted();
        // What reached the file so far, while it goes on recording.
        std::vector<int16_t> heard() const;
        std::vector<int16_t> stop();

    private:
        QProcess m_process;
        QString m_file;
    };
    std::unique_ptr<Recorder> record(const QString &source);

    QProcessEnvironment environment() const { return m_env; }

private:
    QStringList pipeSourceArgs(const QString &name, const QString &description) const;
    void raiseThreads();
    QTemporaryDir m_dir;
    QProcess m_server;
    QProcessEnvironment m_env;
    QString m_error;
};
