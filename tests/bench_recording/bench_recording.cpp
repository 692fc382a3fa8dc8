// Prints what recording and file play cost on this machine:
//  - the recorder on a 1280 x 720 window of the fake screen, every picture
//    different: milliseconds per 80 ms picture step (grab, cursor, scale,
//    convert, encode, sound), as a share of one core (aim: at most 20 %);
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
#include <cstdio>

namespace {

bool waitTicks(const data_collector &r, int n)
{
    QElapsedTimer t;
    t.start();
    while (r.ticks() < n) {
        if (t.elapsed() > 60000)
            return false;
        QThread::yieldCurrentThread();
    }
    return true;
}

int benchRecorder(const QString &tmp)
{
    fakeScreenReset(1920, 1080);
    installFrameSemaphores();
    QWindow window;
    window.setGeometry(0, 0, 1280, 720);
    window.show();
    if (openLog() != 1) {
        std::fprintf(stderr, "bench_recording: cannot open the recording log under %s\n", qPrintable(tmp));
        return 1;
    }
    const int ticks = 250;  // 10 s of recording
    double elapsedMs = 0;
    {
        data_collector recorder(false, &window);
        if (recorder.recordWidth() != 1280) {
            std::fprintf(stderr, "bench_recording: recording size %d, not 1280\n", recorder.recordWidth());
            return 1;
        }
        FrameSemaphore clock = recordFrameSemaphore();
        for (int i = 0; i < 32; ++i)
            clock->release();
        while (!recorder.isRunning())
            QThread::yieldCurrentThread();
        QElapsedTimer t;
        for (int i = 0; i < ticks; ++i) {
            // A moving block, so every picture has something to encode.
            fakeScreenFill(0, 0, 1280, 720, 0xFF204060u + uint32_t(i % 7) * 0x00010101u);
            fakeScreenFill((i * 16) % 1100, 200, 180, 180, 0xFFE0E0E0u);
            if (i == 0)
                t.start();
            clock->release();
            if (!waitTicks(recorder, i + 1)) {
                std::fprintf(stderr, "bench_recording: the recorder stopped ticking\n");
                return 1;
            }
        }
        elapsedMs = double(t.nsecsElapsed()) / 1e6;
    }
    const QString file = QString::fromStdString(recordingFolder()) + "all-in-one.wmv";
    closeLog();
    closeFrameSemaphores();
    if (QFileInfo(file).size() < 100000) {
        std::fprintf(stderr, "bench_recording: no recording was written (%s)\n", qPrintable(file));
        return 1;
    }
    const double perPicture = elapsedMs / (ticks / 2.0);
    std::printf("recorder 1280x720: %.2f ms per 80 ms picture step, %.1f %% of one core (aim <= 20 %%)\n",
                perPicture, 100.0 * perPicture / 80.0);
    return 0;
}

int benchPlayer(const QString &tmp)
{
    const QString file = tmp + "/bench_720p.mp4";
    if (!QFile::exists(file)) {
        QProcess ff;
        ff.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25", "-f", "lavfi",
                            "-i", "sine=f=1000:r=44100", "-t", "10", "-c:v", "libx264", "-preset", "veryfast", "-b:v",
                            "2M", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", file});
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
    initColorTables();  // as the client's main does
    QGuiApplication app(argc, argv);
    if (int rc = benchRecorder(tmp))
        return rc;
    return benchPlayer(tmp);
}
