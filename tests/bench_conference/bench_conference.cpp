// A conference of headless clients (16 by default) through the test relay
// on loopback, every member sending its camera and its microphone to all
// the others, held for 30 s after the tiles are up:
//  - the camera is the synthetic one at 640x480 (a moving picture that
//    carries its own number), at the client's default bit rate (320
//    kbit/s, 15 pictures a second). A busier picture (ffmpeg's testsrc2
//    through the file camera) does not fit that rate even at the highest
//    quantiser the sender allows, and its pacing then skips two camera
//    pictures in three: that measures the rate, not the conference;
//  - the microphone is the fake sound server's, playing pink noise in
//    500 ms bursts, so that voice activity and discontinuous transmission
//    work as in speech.
// Printed per client: its camera's bit rate and rate setting, the pictures
// its encoder made a second (its own tile, which shows each one), the
// camera messages the relay forwarded a second to each other member, the
// pictures a second of its slowest and of its median remote tile, its CPU
// in % of one core (user and system time from /proc over the held stretch)
// in all and per remote member, its resident memory and what the conference
// added to it per remote member (against the same client alone with its
// camera and microphone running). Then the relay's CPU and the time it
// waited for a core, the machine's load average (when the tiles are up and
// at the end), and the clients' threads summed by name, which shows where a
// client's time goes (the video decoder threads, the encoder, the network
// thread, the sound threads), with the time they waited for a core while
// they could run: on a machine others load, that is where pictures go.
//
// Usage: bench_conference [--members N] [--seconds S]
// Exits non-zero, naming the member and the tile, when any member's tile
// got fewer than 14 pictures a second, or when the conference did not come
// up.
#include "bench_call.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kMinPicturesPerSecond = 14.0;

const QString kKey = QStringLiteral("0123456789abcdef0123456789abcdef");

double steadyMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A field of /proc/PID/status in kB (VmRSS, say); -1 when unreadable.
double statusKb(qint64 pid, const char *field)
{
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toDouble();
    return -1;
}

// A process's CPU time so far in ms: the sum over its threads (none of
// which ends while the conference is held).
double cpuMs(qint64 pid)
{
    double ms = 0;
    for (const auto &t : threadUse(pid))
        ms += t.second.ms;
    return ms;
}

// What the threads of a process spent so far waiting for a core while they
// could run (the scheduler's run-queue time), in ms, summed by thread name.
std::map<QString, double> runQueueMs(qint64 pid)
{
    std::map<QString, double> waited;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + "/" + tid + "/comm"), stat(tasks + "/" + tid + "/schedstat");
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = stat.readAll().trimmed().split(' ');
        if (fields.size() >= 2)
            waited[QString::fromUtf8(comm.readAll().trimmed())] += fields[1].toDouble() / 1e6;
    }
    return waited;
}

// The machine's load averages (1, 5 and 15 minutes), as /proc gives them:
// 17 processes share the cores with whatever else runs, and the figures
// mean little without it.
QString loadAverage()
{
    QFile f("/proc/loadavg");
    if (!f.open(QIODevice::ReadOnly))
        return "?";
    const QList<QByteArray> fields = f.readAll().split(' ');
    return QString::fromUtf8(fields.mid(0, 3).join(' '));
}

// What all threads of a process waited for a core so far, in ms.
double waitedMs(qint64 pid)
{
    double ms = 0;
    for (const auto &w : runQueueMs(pid))
        ms += w.second;
    return ms;
}

int fail(const QString &why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "bench_conference: %s\n", qPrintable(why));
    return 1;
}

// Runs ffmpeg to make one of the inputs; an empty string when it worked,
// else what it said.
QString ffmpeg(const QStringList &args)
{
    QByteArray output;
    const int rc = runProgram("ffmpeg", QStringList{"-v", "error", "-y"} + args, &output,
                              QProcessEnvironment::systemEnvironment(), 120000);
    if (rc == 0)
        return QString();
    return QString("ffmpeg %1 failed (exit %2): %3").arg(args.join(' ')).arg(rc).arg(QString::fromLocal8Bit(output));
}

struct Member {
    QString name;
    std::unique_ptr<ChildProcess> proc;
    std::map<QString, int> tileOf; // remote member -> tile of its camera
    double aloneKb = 0;
    // At the start of the held stretch.
    std::vector<int> pictures0;
    double cpu0 = 0, t0 = 0;
    std::map<QString, ThreadUse> threads0;
    std::map<QString, double> waited0;
};

// The pictures each tile got so far, by tile; empty when the client did not
// answer.
std::vector<int> pictureCounts(ChildProcess &p)
{
    p.send("pictures");
    const QString line = p.expect("^PICTURES ", 10000);
    std::vector<int> counts;
    for (const QString &n : line.split(' ', Qt::SkipEmptyParts).mid(1))
        counts.push_back(n.toInt());
    return counts;
}

// Reads what the programs print for ms, so that no pipe fills and no
// child waits on its output.
void readFor(ChildProcess &relay, std::vector<Member> &members, int ms)
{
    const double end = steadyMs() + ms;
    do {
        relay.expect("^NEVER", 20);
        for (Member &m : members)
            m.proc->expect("^NEVER", 1);
    } while (steadyMs() < end);
}

// The camera messages the relay forwarded so far (it logs each one it hands
// on), by sender: where pictures go missing, before the relay or after it.
std::map<QString, int> relayedVideo(ChildProcess &relay)
{
    std::map<QString, int> sent;
    const QRegularExpression video("^RELAYED (\\S+) \\S+ (40|47|48) 2$");
    for (const QString &line : relay.lines("^RELAYED ")) {
        const auto m = video.match(line);
        if (m.hasMatch())
            ++sent[m.captured(1)];
    }
    return sent;
}

bool positiveOption(const QStringList &args, const QString &name, int &value)
{
    const int i = args.indexOf(name);
    if (i < 0)
        return true;
    bool ok = false;
    value = i + 1 < args.size() ? args[i + 1].toInt(&ok) : 0;
    return ok && value > 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int count = 16, seconds = 30;
    for (int i = 1; i < args.size(); i += 2)
        if (args[i] != "--members" && args[i] != "--seconds")
            return fail("unknown option " + args[i] + "; usage: bench_conference [--members N] [--seconds S]");
    if (!positiveOption(args, "--members", count) || count < 2 || count > 64)
        return fail("--members takes a count from 2 to 64");
    if (!positiveOption(args, "--seconds", seconds))
        return fail("--seconds takes a positive count of seconds");

    const QString dir = QDir::tempPath() + "/korvalin-bench-conference-" + QString::number(app.applicationPid());
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    struct Cleanup {
        QString dir;
        ~Cleanup() { QDir(dir).removeRecursively(); }
    } cleanup{dir};

    // Microphone bursts for longer than the run.
    const QString mic = dir + "/mic.wav";
    const QString error =
        ffmpeg({"-f", "lavfi", "-i",
                QString("anoisesrc=colour=pink:amplitude=0.3:sample_rate=16000:duration=%1").arg(seconds + 120), "-af",
                "volume='if(lt(mod(t,1),0.5),1,0.02)':eval=frame", "-ac", "1", "-c:a", "pcm_s16le", mic});
    if (!error.isEmpty())
        return fail(error);

    ChildProcess relay("relay", binaryPath("tests/relay/korvalin_test_relay"),
                       QStringList{"--key", kKey, "--udp-port", "0", "--tcp-port", "0"});
    const auto ports = QRegularExpression("udp=(\\d+) tcp=(\\d+)").match(relay.expect("^READY ", 5000));
    if (!ports.hasMatch())
        return fail("the test relay did not start: " + relay.log());

    std::vector<Member> members(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Member &m = members[size_t(i)];
        m.name = QString("member%1").arg(i + 1, 2, 10, QChar('0'));
        const QString recordDir = dir + "/" + m.name;
        QDir().mkpath(recordDir);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KORVALIN_RELAY_PORT", ports.captured(1));
        env.insert("KORVALIN_RELAY_TCP_PORT", ports.captured(2));
        env.insert("KORVALIN_AUDIO", "fake");
        m.proc = std::make_unique<ChildProcess>(
            m.name, binaryPath("tests/engine/korvalin_test_client"),
            QStringList{"--name", m.name, "--base-port", QString::number(freeClientBasePort()), "--key", kKey,
                        "--relay-host", "127.0.0.1", "--p2p", "0", "--camera", "synthetic", "--fake-mic", mic,
                        "--record-dir", recordDir, "--record-counters"},
            env);
    }
    for (Member &m : members)
        if (m.proc->expect("^EVENT server_connection [1-9]", 30000).isEmpty())
            return fail(m.name + " did not register at the test relay: " + m.proc->log());

    // Each member alone with its camera and microphone running: what the
    // conference adds to its memory is measured against this.
    for (Member &m : members) {
        m.proc->send("video " + QString::number(kWidth) + " " + QString::number(kHeight));
        m.proc->send("audiostart - -");
    }
    for (Member &m : members)
        if (m.proc->expect("^VIDEO ", 20000) != "VIDEO 0" ||
            !m.proc->expect("^AUDIOSTARTED ", 20000).startsWith("AUDIOSTARTED 1"))
            return fail(m.name + " did not start its camera and microphone: " + m.proc->log());
    readFor(relay, members, 3000);
    for (Member &m : members)
        m.aloneKb = statusKb(m.proc->pid(), "VmRSS:");

    // Everybody joins everybody; then every member waits for a tile of each
    // other member's camera.
    for (Member &m : members)
        for (const Member &other : members)
            if (&other != &m)
                m.proc->send("add " + other.name);
    const QRegularExpression window("^EVENT video_window (\\S+) \\d+x\\d+ (\\d+)$");
    const double upBy = steadyMs() + 120000;
    for (;;) {
        readFor(relay, members, 500);
        bool allUp = true;
        for (Member &m : members) {
            for (const QString &line : m.proc->lines("^EVENT video_window ")) {
                const auto w = window.match(line);
                if (w.hasMatch())
                    m.tileOf[w.captured(1)] = w.captured(2).toInt();
            }
            allUp = allUp && int(m.tileOf.size()) >= count - 1;
        }
        if (allUp)
            break;
        if (steadyMs() > upBy) {
            QStringList missing;
            for (Member &m : members)
                if (int(m.tileOf.size()) < count - 1)
                    missing << QString("%1 (%2 of %3 tiles)").arg(m.name).arg(m.tileOf.size()).arg(count - 1);
            return fail("the conference's tiles did not all come up within 120 s: " + missing.join(", "));
        }
    }
    std::printf("%d members, camera %dx%d, microphone bursts; every tile up; held for %d s; load average %s\n", count,
                kWidth, kHeight, seconds, qPrintable(loadAverage()));
    readFor(relay, members, 5000);

    const std::map<QString, int> relayed0 = relayedVideo(relay);
    const double relayCpu0 = cpuMs(relay.pid()), relayWait0 = waitedMs(relay.pid()), relayT0 = steadyMs();
    for (Member &m : members) {
        m.pictures0 = pictureCounts(*m.proc);
        m.cpu0 = cpuMs(m.proc->pid());
        m.threads0 = threadUse(m.proc->pid());
        m.waited0 = runQueueMs(m.proc->pid());
        m.t0 = steadyMs();
    }
    readFor(relay, members, seconds * 1000);
    const double relaySpan = steadyMs() - relayT0;
    const double relayPct = 100.0 * (cpuMs(relay.pid()) - relayCpu0) / relaySpan;
    const double relayWaitPct = 100.0 * (waitedMs(relay.pid()) - relayWait0) / relaySpan;
    std::map<QString, int> relayed = relayedVideo(relay);

    // The tiles below the bar, with their rates.
    std::vector<std::pair<double, QString>> below;
    int tiles = 0;
    std::map<QString, ThreadUse> threadsBefore, threadsAfter;
    std::map<QString, double> waited;
    double cpuSum = 0;
    std::printf("%-9s %12s %10s %12s %14s %14s %12s %16s %10s %16s\n", "member", "sends", "encoded", "relayed",
                "slowest tile", "median tile", "CPU", "CPU/remote", "RSS", "RSS/remote");
    for (Member &m : members) {
        const std::vector<int> pictures = pictureCounts(*m.proc);
        const double cpu = cpuMs(m.proc->pid());
        const std::map<QString, ThreadUse> threads = threadUse(m.proc->pid());
        for (const auto &w : runQueueMs(m.proc->pid()))
            waited[w.first] += w.second - (m.waited0.count(w.first) ? m.waited0.at(w.first) : 0.0);
        const double span = steadyMs() - m.t0;
        const double rssKb = statusKb(m.proc->pid(), "VmRSS:");
        m.proc->send("videorate");
        const QStringList rate = m.proc->expect("^VIDEORATE ", 10000).split(' ');
        std::vector<double> rates;
        for (const auto &tile : m.tileOf) {
            const size_t t = size_t(tile.second);
            const int got = t < pictures.size() && t < m.pictures0.size() ? pictures[t] - m.pictures0[t] : 0;
            const double perSecond = 1000.0 * got / span;
            rates.push_back(perSecond);
            ++tiles;
            if (perSecond < kMinPicturesPerSecond)
                below.emplace_back(perSecond,
                                   QString("%1's tile of %2 (%3/s)").arg(m.name, tile.first).arg(perSecond, 0, 'f', 1));
        }
        const double pct = 100.0 * (cpu - m.cpu0) / span;
        cpuSum += pct;
        std::printf("%-9s %4s kb %3s/s %6.1f /s %8.1f /s %11.1f /s %11.1f /s "
                    "%10.1f %% %14.2f %% %6.0f MiB %12.2f MiB\n",
                    qPrintable(m.name), qPrintable(rate.value(1, "?")), qPrintable(rate.value(2, "?")),
                    pictures.empty() || m.pictures0.empty() ? 0.0 : 1000.0 * (pictures[0] - m.pictures0[0]) / span,
                    1000.0 * (relayed[m.name] - (relayed0.count(m.name) ? relayed0.at(m.name) : 0)) / relaySpan /
                        (count - 1),
                    *std::min_element(rates.begin(), rates.end()), percentile(rates, 0.5), pct, pct / (count - 1),
                    rssKb / 1024, (rssKb - m.aloneKb) / 1024 / (count - 1));
        for (const auto &t : m.threads0) {
            threadsBefore[t.first].ms += t.second.ms;
            threadsBefore[t.first].wakes += t.second.wakes;
        }
        for (const auto &t : threads) {
            threadsAfter[t.first].ms += t.second.ms;
            threadsAfter[t.first].wakes += t.second.wakes;
        }
    }
    const double span = 1000.0 * seconds;
    std::printf("all members: %.1f %% of one core (%.2f %% per member per remote member)\n", cpuSum,
                cpuSum / count / (count - 1));
    std::printf("members by thread, summed: %s\n", qPrintable(threadShares(threadsBefore, threadsAfter, span)));
    std::vector<std::pair<double, QString>> byWait;
    for (const auto &w : waited)
        if (w.second >= span / 1000)
            byWait.emplace_back(w.second, w.first);
    std::sort(byWait.rbegin(), byWait.rend());
    QStringList waits;
    for (const auto &w : byWait)
        waits << QString("%1 %2 %").arg(w.second).arg(100.0 * w.first / span, 0, 'f', 1);
    std::printf("members by thread, summed, waiting for a core while runnable (%% of one thread's time): %s\n",
                qPrintable(waits.join(", ")));
    // A relay that waits for a core answers late: its acknowledgements lag
    // and every member's video then waits for its link to drain.
    std::printf("relay: %.1f %% of one core, waiting for a core while runnable %.1f %% of the time\n", relayPct,
                relayWaitPct);
    std::printf("load average at the end: %s\n", qPrintable(loadAverage()));

    for (Member &m : members) {
        m.proc->send("videostop");
        m.proc->send("audiostop");
    }
    for (Member &m : members)
        m.proc->finish();
    relay.finish();
    if (!below.empty()) {
        std::sort(below.begin(), below.end());
        QStringList slowest;
        for (size_t i = 0; i < below.size() && i < 8; ++i)
            slowest << below[i].second;
        return fail(QString("%1 of %2 tiles got fewer than %3 pictures a second; the slowest: %4")
                        .arg(below.size())
                        .arg(tiles)
                        .arg(kMinPicturesPerSecond)
                        .arg(slowest.join(", ")));
    }
    return 0;
}
