// The call both call benchmarks measure: two headless clients over the test
// relay, alice sending her synthetic camera and logging when she took each
// picture, bob logging when each one reached his tile (both on the clock the
// two processes share). Its files live in a folder of their own, removed
// with the call.
#pragma once

#include "process_harness.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

class BenchCall {
public:
    // base: the clients' environment (the system's, or a sound server's);
    // kbps: alice's bit rate setting, by default the client's own default
    // (320 kbit/s in all, which the rate ladder sends at 15 pictures a
    // second; above 320 it sends 30).
    BenchCall(const QString &dir, const QProcessEnvironment &base, int kbps = 320)
        : m_dir(dir), m_base(base), m_kbps(kbps)
    {
        QDir(m_dir).removeRecursively();
        QDir().mkpath(m_dir + "/b");
    }
    ~BenchCall() { QDir(m_dir).removeRecursively(); }

    // Starts the relay and the two clients and puts each in the other's
    // call; what failed, or nullptr.
    const char *start()
    {
        relay = std::make_unique<ChildProcess>("relay", binaryPath("tests/relay/korvalin_test_relay"),
                                               QStringList{"--key", key(), "--udp-port", "0", "--tcp-port", "0"});
        const auto ports = QRegularExpression("udp=(\\d+) tcp=(\\d+)").match(relay->expect("^READY ", 5000));
        if (!ports.hasMatch())
            return "the test relay did not start";
        auto client = [&](const QString &name, const QStringList &extra, const QString &cameraLog) {
            QProcessEnvironment env = m_base;
            env.insert("KORVALIN_RELAY_PORT", ports.captured(1));
            env.insert("KORVALIN_RELAY_TCP_PORT", ports.captured(2));
            if (!cameraLog.isEmpty())
                env.insert("KORVALIN_CAMERA_LOG", cameraLog);
            const QStringList args{"--name", name,  "--base-port",  QString::number(freeClientBasePort()),
                                   "--key",  key(), "--relay-host", "127.0.0.1",
                                   "--p2p",  "0"};
            return std::make_unique<ChildProcess>(name, binaryPath("tests/engine/korvalin_test_client"), args + extra,
                                                  env);
        };
        a = client("alice", {"--camera", "synthetic", "--bitrate", QString::number(m_kbps)}, m_dir + "/camera.txt");
        // Bob's recorder notes only each picture's counter and time: hashing
        // and keeping pictures would count against the call's CPU.
        b = client("bob", {"--record-dir", m_dir + "/b", "--record-counters"}, QString());
        if (a->expect("^EVENT server_connection [1-9]", 10000).isEmpty() ||
            b->expect("^EVENT server_connection [1-9]", 10000).isEmpty())
            return "a client did not register at the test relay";
        a->send("add bob");
        b->send("add alice");
        return nullptr;
    }

    // Lets the call run for ms, reading what the three programs print.
    void readFor(int ms)
    {
        for (int waited = 0; waited < ms; waited += 500) {
            a->expect("^NEVER", 250);
            b->expect("^NEVER", 250);
            relay->expect("^NEVER", 1);
        }
    }

    // Alice's camera at 640x480 until bob has its tile.
    bool startVideo()
    {
        a->send("video 640 480");
        return a->expect("^VIDEO ", 10000) == "VIDEO 0" && !b->expect("^EVENT video_window alice", 20000).isEmpty();
    }

    // Stops the camera and ends the three programs.
    void finish()
    {
        a->send("videostop");
        a->expect("^VIDEOSTOPPED", 10000);
        a->finish();
        b->finish();
        relay->finish();
    }

    // The pictures alice's camera took and bob's tile showed so far (the
    // lines of their logs).
    int picturesTaken() const { return lineCount(m_dir + "/camera.txt"); }
    int picturesShown() const { return lineCount(m_dir + "/b/pictures-1.txt"); }

    // After finish: for every picture bob showed, the ms from alice's
    // camera to his tile.
    std::vector<double> cameraToTileMs() const
    {
        std::map<int, double> captured;
        QFile cam(m_dir + "/camera.txt");
        if (cam.open(QIODevice::ReadOnly))
            for (const QByteArray &line : cam.readAll().split('\n')) {
                const QList<QByteArray> f = line.split(' ');
                if (f.size() == 2)
                    captured[f[0].toInt() & 0xFFFF] = f[1].toDouble();
            }
        std::vector<double> ms;
        QFile shown(m_dir + "/b/pictures-1.txt");
        if (shown.open(QIODevice::ReadOnly))
            for (const QByteArray &line : shown.readAll().split('\n')) {
                const QList<QByteArray> f = line.split(' ');
                if (f.size() < 4)
                    continue;
                const auto it = captured.find(f[3].toInt());
                if (it != captured.end())
                    ms.push_back(f[2].toDouble() - it->second);
            }
        return ms;
    }

    std::unique_ptr<ChildProcess> relay, a, b;

private:
    static QString key() { return QStringLiteral("0123456789abcdef0123456789abcdef"); }
    static int lineCount(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    }

    QString m_dir;
    QProcessEnvironment m_base;
    int m_kbps;
};

// What each thread of a process has used so far, summed over the threads of
// one name: CPU time (user and system) in ms, and the times it went to sleep
// of its own accord, which on a call are its wake-ups.
struct ThreadUse {
    double ms = 0;
    double wakes = 0;
};

inline std::map<QString, ThreadUse> threadUse(qint64 pid)
{
    std::map<QString, ThreadUse> use;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    const double ticks = double(sysconf(_SC_CLK_TCK));
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks + "/" + tid + "/stat");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        // The name is in parentheses and may hold blanks; utime and stime
        // are the 12th and 13th fields after it.
        const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (open < 0 || close < open || fields.size() < 13)
            continue;
        ThreadUse &u = use[QString::fromUtf8(stat.mid(open + 1, close - open - 1))];
        u.ms += (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / ticks;
        QFile status(tasks + "/" + tid + "/status");
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("voluntary_ctxt_switches:"))
                    u.wakes += line.mid(line.indexOf(':') + 1).trimmed().toDouble();
    }
    return use;
}

// What each thread name took between two threadUse readings span ms apart,
// in % of one core with its wake-ups per second, largest first, those of
// 0.1 % and more.
inline QString threadShares(const std::map<QString, ThreadUse> &before, const std::map<QString, ThreadUse> &after,
                            double spanMs)
{
    std::vector<std::pair<double, QString>> shares;
    for (const auto &t : after) {
        const auto it = before.find(t.first);
        const ThreadUse was = it == before.end() ? ThreadUse{} : it->second;
        const double pct = 100.0 * (t.second.ms - was.ms) / spanMs;
        if (pct >= 0.1)
            shares.emplace_back(pct, QString("%1 %2 % (%3/s)")
                                         .arg(t.first)
                                         .arg(pct, 0, 'f', 1)
                                         .arg(1000.0 * (t.second.wakes - was.wakes) / spanMs, 0, 'f', 0));
    }
    std::sort(shares.rbegin(), shares.rend());
    QStringList text;
    for (const auto &s : shares)
        text << s.second;
    return text.join(", ");
}

// The value below which the share p of the values lies.
inline double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}
