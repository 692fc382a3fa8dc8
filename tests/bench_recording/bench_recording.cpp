// Prints what recording and file play cost on this machine:
//  - the recorder on a 1280 x 720 window of the fake screen, every picture
//    different, clocked in real time (a release every 40 ms, as the sound
//    engine does): the processor time of the recorder's threads (grab,
//    cursor, scale, convert, encode, sound, mux) over the wall time, as a
//    share of one core, the median of several recordings (aim: at most 20 %);
//  - VideoFilePlayer::process on a 1280 x 720 H.264 / AAC file made by
//    ffmpeg: milliseconds per 40 ms call, mean and worst (aim: at most 10 ms).
// Needs ffmpeg on the path for the file; exits non-zero when a step fails.
#include "FrameSemaphores.h"
#include "VideoFilePlayer.h"
#include "colorconv.h"
#include "data_collector.h"
#include "screengrab_fake.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

int64_t cpuNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The processor time of every thread but this one (the bench's own, which
// paints the fake screen and drives the clock): the recorder's thread and
// whatever threads its encoders run, also those that ended meanwhile.
int64_t otherThreadsCpuNs() { return cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpuNs(CLOCK_THREAD_CPUTIME_ID); }

struct RecorderRun {
    double share = 0; // processor time of the recorder over wall time
    double msPerStep = 0; // processor time per 80 ms picture step
};

// One recording of `ticks` ticks clocked in real time; false when it fails.
bool recordOnce(QWindow &window, int ticks, RecorderRun &run)
{
    if (openLog() != 1) {
        std::fprintf(stderr, "bench_recording: cannot open the recording log\n");
        return false;
    }
    installFrameSemaphores();
    bool ok = true;
    {
        data_collector recorder(false, &window);
        if (recorder.recordWidth() != 1280) {
            std::fprintf(stderr, "bench_recording: recording size %d, not 1280\n", recorder.recordWidth());
            ok = false;
        }
        FrameSemaphore clock = recordFrameSemaphore();
        for (int i = 0; ok && i < 32; ++i)
            clock->release();
        QElapsedTimer wait;
        wait.start();
        while (ok && !recorder.isRunning() && wait.elapsed() < 60000)
            QThread::msleep(1);
        ok = ok && recorder.isRunning();
        std::vector<int16_t> tone(640);
        QElapsedTimer wall;
        int64_t cpuStart = 0;
        for (int i = 0; ok && i < ticks; ++i) {
            if (i % 2 == 0) {
                // A moving block on a changing ground, so every picture has
                // something to encode.
                fakeScreenFill(0, 0, 1280, 720, 0xFF204060u + uint32_t(i % 7) * 0x00010101u);
                fakeScreenFill((i * 16) % 1100, 200, 180, 180, 0xFFE0E0E0u);
            }
            // The microphone's block, as the capture thread adds it.
            for (int k = 0; k < 640; ++k)
                tone[size_t(k)] = int16_t(6000 * std::sin(2 * M_PI * 440 * (i * 640 + k) / 16000.0));
            data_collector::mixAudio(tone.data(), 640, 0);
            if (i == 0) {
                wall.start();
                cpuStart = otherThreadsCpuNs();
            }
            clock->release();
            // The next frame of the sound engine's clock.
            const int64_t due = int64_t(i + 1) * 40000000;
            const int64_t left = due - wall.nsecsElapsed();
            if (left > 0)
                QThread::usleep(static_cast<unsigned long>(left / 1000));
        }
        wait.restart();
        while (ok && recorder.ticks() < ticks && wait.elapsed() < 60000)
            QThread::msleep(1);
        if (ok && recorder.ticks() < ticks) {
            std::fprintf(stderr, "bench_recording: the recorder stopped ticking\n");
            ok = false;
        }
        const double wallNs = double(wall.nsecsElapsed());
        const double cpu = double(otherThreadsCpuNs() - cpuStart);
        run.share = cpu / wallNs;
        run.msPerStep = cpu / 1e6 / (ticks / 2.0);
    }
    const QString file = QString::fromStdString(recordingFolder()) + "all-in-one.wmv";
    closeLog();
    closeFrameSemaphores();
    if (ok && QFileInfo(file).size() < 100000) {
        std::fprintf(stderr, "bench_recording: no recording was written (%s)\n", qPrintable(file));
        ok = false;
    }
    return ok;
}

int benchRecorder()
{
    fakeScreenReset(1920, 1080);
    QWindow window;
    window.setGeometry(0, 0, 1280, 720);
    window.show();
    const int runs = 5;
    const int ticks = 150; // 6 s each
    std::vector<RecorderRun> results;
    for (int r = 0; r < runs; ++r) {
        RecorderRun run;
        if (!recordOnce(window, ticks, run))
            return 1;
        std::printf("  recording %d: %.1f %% of one core, %.2f ms per picture step\n", r + 1, 100.0 * run.share,
                    run.msPerStep);
        results.push_back(run);
    }
    std::sort(results.begin(), results.end(),
              [](const RecorderRun &a, const RecorderRun &b) { return a.share < b.share; });
    const RecorderRun &median = results[results.size() / 2];
    std::printf(
        "recorder 1280x720: %.1f %% of one core, %.2f ms per 80 ms picture step, median of %d (aim <= 20 %%: %s)\n",
        100.0 * median.share, median.msPerStep, runs, median.share <= 0.20 ? "met" : "missed");
    return 0;
}

int benchPlayer(const QString &tmp)
{
    const QString file = tmp + "/bench_720p.mp4";
    if (!QFile::exists(file)) {
        QProcess ff;
        ff.start("ffmpeg", {"-v",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc2=s=1280x720:r=25",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=f=1000:r=44100",
                            "-t",
                            "10",
                            "-c:v",
                            "libx264",
                            "-preset",
                            "veryfast",
                            "-b:v",
                            "2M",
                            "-pix_fmt",
                            "yuv420p",
                            "-c:a",
                            "aac",
                            "-ac",
                            "2",
                            file});
        if (!ff.waitForFinished(300000) || ff.exitCode() != 0) {
            std::fprintf(stderr, "bench_recording: ffmpeg could not make %s\n", qPrintable(file));
            return 1;
        }
    }
    VideoFilePlayer player;
    int w = 0, h = 0;
    if (!player.open(file.toUtf8().constData(), w, h)) {
        std::fprintf(stderr, "bench_recording: the player cannot open %s\n", qPrintable(file));
        return 1;
    }
    double total = 0, worst = 0;
    int calls = 0;
    for (;;) {
        int32_t sums[640] = {};
        QElapsedTimer t;
        t.start();
        const bool more = player.process(sums);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        if (!more)
            break;
        total += ms;
        worst = std::max(worst, ms);
        ++calls;
    }
    if (calls == 0) {
        std::fprintf(stderr, "bench_recording: the file played no step\n");
        return 1;
    }
    std::printf("player 1280x720: process() %.2f ms mean, %.2f ms worst per 40 ms call over %d calls (aim <= 10 ms)\n",
                total / calls, worst, calls);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QString tmp = QDir::tempPath() + "/korvalin-bench-recording";
    QDir().mkpath(tmp + "/home");
    // Recordings of the benchmark go to a scratch home, never to the user's.
    qputenv("HOME", QFile::encodeName(tmp + "/home"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp + "/home/.config"));
    qputenv("KORVALIN_SCREEN", "fake");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    initColorTables(); // as the client's main does
    QGuiApplication app(argc, argv);
    if (int rc = benchRecorder())
        return rc;
    return benchPlayer(tmp);
}
