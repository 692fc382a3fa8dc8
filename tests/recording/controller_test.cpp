// The controller's recording and file-play slots on a real controller (no
// view, no network): recording state and what the members report, the
// recording opened with the user's programs, and an MP4 file made by ffmpeg
// played through the controller while this test stands in for the
// play-out thread (process) and the encoder thread of stream 1.
#include "CAudioIO.h"
#include "CMyOstrel.h"
#include "RecordingLog.h"
#include "VideoFilePlayer.h"
#include "colorconv.h"
#include "data_collector.h"
#include "desktop.h"
#include "globals.h"
#include "media_tools.h"
#include "test_folders.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace {

QString tmpDir() { return testFolder(); }

// 3 s of testsrc2 at 25 pictures a second with a 1 kHz tone, as users'
// files come: H.264 with B-frames, AAC-LC 44.1 kHz stereo.
QString makeMp4()
{
    const QString path = tmpDir() + "/play.mp4";
    if (QFile::exists(path))
        return path;
    ToolResult r = runTool("ffmpeg", {"-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=s=320x240:r=25",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=f=1000:r=44100",
                                      "-t",
                                      "3",
                                      "-ac",
                                      "2",
                                      "-c:v",
                                      "libx264",
                                      "-bf",
                                      "2",
                                      "-g",
                                      "25",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-c:a",
                                      "aac",
                                      "-b:a",
                                      "128k",
                                      path});
    EXPECT_EQ(0, r.exitCode) << r.err.constData();
    return path;
}

double ffprobeAudioMs(const QString &file)
{
    ToolResult r = runTool("ffprobe", {"-v", "error", "-ignore_editlist", "1", "-select_streams", "a:0",
                                       "-show_entries", "stream=duration", "-of", "csv=p=0", file});
    return r.out.trimmed().toDouble() * 1000.0;
}

VideoFilePlayer *currentPlayer()
{
    QMutexLocker lock(&videoFilePlayerMutex);
    return videoFilePlayer;
}

// The play-out thread's part: `steps` mixes, each under the global lock as
// the mix takes it; the position each time line report carried.
struct PlayOut {
    int played = 0;
    bool ended = false;
};

PlayOut playSteps(int steps)
{
    PlayOut out;
    std::thread playout([&] {
        for (int i = 0; i < steps; ++i) {
            int32_t sums[640] = {};
            {
                QMutexLocker lock(&videoFilePlayerMutex);
                if (!videoFilePlayer)
                    break;
            }
            // The play-out mix's own file step, with the controller as the
            // engine it reports to.
            if (!playVideoFileIntoMix(sums, myOstrel)) {
                out.ended = true;
                break;
            }
            ++out.played;
            // At the mix's own pace: stream 1 takes only the newest
            // picture, so a faster mix would leave a loaded machine's
            // encoder thread fewer pictures than the file has.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    playout.join();
    return out;
}

class RecordingController : public ::testing::Test {
protected:
    void SetUp() override
    {
        setDesktopServices(&desktop);
        controller = new CMyOstrel("Ann/ann@example.org", nullptr);
        myOstrel = controller;
    }
    void TearDown() override
    {
        delete controller;
        setDesktopServices(nullptr);
    }

    RecordingDesktop desktop;
    CMyOstrel *controller = nullptr;
};

TEST_F(RecordingController, OwnAndMembersRecordingSetTheStateAndTheRecordingOpens)
{
    QSignalSpy recorded(controller, SIGNAL(isRecordedChanged(bool)));
    controller->slot_record(true);
    EXPECT_TRUE(controller->getIsRecorded());
    EXPECT_TRUE(isLogOpen());
    ASSERT_NE(nullptr, controller->recorder());
    const QString folder = QString::fromStdString(recordingFolder());
    EXPECT_TRUE(folder.startsWith(QDir::homePath() + "/Documents/My Korvalin Recordings/")) << folder.toStdString();
    EXPECT_TRUE(folder.endsWith('/'));
    controller->slot_record(true); // no change, no signal
    EXPECT_EQ(1, recorded.count());
    controller->slot_record(false);
    EXPECT_FALSE(controller->getIsRecorded());
    EXPECT_FALSE(isLogOpen());
    EXPECT_EQ(nullptr, controller->recorder());
    EXPECT_EQ(2, recorded.count());
    // The own recording plays no sound.
    EXPECT_TRUE(desktop.calls.isEmpty()) << desktop.calls.join(", ").toStdString();

    // The finished recording and its folder open with the user's programs.
    controller->slot_playRecord();
    controller->slot_openRecord();
    ASSERT_EQ(2, desktop.calls.size());
    EXPECT_EQ("open " + QUrl::fromLocalFile(folder + "all-in-one.wmv").toString(QUrl::FullyEncoded), desktop.calls[0]);
    EXPECT_EQ("open " + QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded), desktop.calls[1]);
    EXPECT_TRUE(QFile::exists(folder + "all-in-one.wmv"));
    desktop.calls.clear();

    // A member's start and stop: the state follows, a sound each time.
    for (int status : {1, 0}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(QMetaObject::invokeMethod(controller, "p_event_record", Qt::DirectConnection,
                                              Q_ARG(QString, "Bob/bob@example.org"), Q_ARG(int, status)));
        EXPECT_EQ(status != 0, controller->getIsRecorded());
        EXPECT_EQ(QStringList{"sound :/sounds/hand.wav"}, desktop.calls);
        desktop.calls.clear();
    }
    EXPECT_EQ(4, recorded.count());
}

TEST_F(RecordingController, AFilePlaysPausesSeeksAndAStopEndsItAsItsOwnEndDoes)
{
    const QString file = makeMp4();
    QSignalSpy duration(controller, SIGNAL(videoplayDurationChanged(double)));
    QSignalSpy time(controller, SIGNAL(videoplayTimeChanged(double)));
    controller->slot_send_video(QUrl::fromLocalFile(file));
    VideoFilePlayer *first = currentPlayer();
    ASSERT_NE(nullptr, first);
    ASSERT_EQ(1, duration.count());
    const double ms = duration[0][0].toDouble();
    EXPECT_NEAR(ffprobeAudioMs(file), ms, 1.0);
    EXPECT_DOUBLE_EQ(ms, controller->videoFileDurationMs());
    // The first AAC frame went into the decoder's set-up.
    const double start = controller->videoFilePositionMs();
    EXPECT_NEAR(1024 * 1000.0 / 44100, start, 0.01);

    // Stream 1's encoder thread takes pictures while the mix plays 2 s.
    std::atomic<bool> done{false};
    std::atomic<int> pictures{0};
    std::thread encoder([&] {
        while (!done) {
            uint8_t *picture = nullptr;
            if (videoFileNextPicture(&picture) == 0 && picture)
                ++pictures;
        }
    });
    PlayOut played = playSteps(50);
    EXPECT_EQ(50, played.played);
    EXPECT_FALSE(played.ended);
    // Every played block moved the time line to the position.
    ASSERT_EQ(50, time.count());
    double last = 0;
    for (int i = 0; i < time.count(); ++i) {
        EXPECT_GE(time[i][0].toDouble(), last);
        last = time[i][0].toDouble();
    }
    EXPECT_NEAR(2000, last, 200);
    EXPECT_DOUBLE_EQ(last, controller->videoFilePositionMs());
    QTest::qWait(200);
    // Stream 1 ends before the player does, as the controller ends it.
    done = true;
    encoder.join();
    EXPECT_GT(pictures.load(), 20);

    // Paused: the position holds and the time line stays.
    controller->slot_pause_videoplay();
    EXPECT_TRUE(currentPlayer()->paused());
    time.clear();
    EXPECT_EQ(10, playSteps(10).played);
    EXPECT_EQ(0, time.count());
    EXPECT_DOUBLE_EQ(last, controller->videoFilePositionMs());
    controller->slot_resume_videoplay();
    EXPECT_FALSE(currentPlayer()->paused());

    // The time line's seek (what setVideoplayTime asks for) goes back to
    // the key picture before it (one a second).
    controller->seekVideoFile(1500);
    EXPECT_NEAR(1000, controller->videoFilePositionMs(), 40);

    // A second file replaces the first at once, from its start.
    controller->slot_send_video(QUrl::fromLocalFile(file));
    ASSERT_NE(nullptr, currentPlayer());
    EXPECT_EQ(2, duration.count());
    EXPECT_DOUBLE_EQ(start, controller->videoFilePositionMs());

    // A stop goes the way of the file's end: the player is gone.
    controller->slot_stop_videoplay();
    QTest::qWait(50);
    QCoreApplication::processEvents();
    EXPECT_EQ(nullptr, currentPlayer());
    EXPECT_DOUBLE_EQ(0.0, controller->videoFileDurationMs());
    EXPECT_DOUBLE_EQ(0.0, controller->videoFilePositionMs());
    // The view hears the duration go to nothing: its player controls go.
    ASSERT_EQ(3, duration.count());
    EXPECT_DOUBLE_EQ(0.0, duration.last()[0].toDouble());
    uint8_t *picture = nullptr;
    EXPECT_EQ(VideoFilePlayer::kWaitTimeout, videoFileNextPicture(&picture));
    time.clear();
    controller->updateVideoplayTime();
    ASSERT_EQ(1, time.count());
    EXPECT_DOUBLE_EQ(0.0, time[0][0].toDouble());
}

TEST_F(RecordingController, TheEndOfTheFileEndsThePlay)
{
    const QString file = makeMp4();
    controller->slot_send_video(QUrl::fromLocalFile(file));
    ASSERT_NE(nullptr, currentPlayer());
    // 3 s of file are 75 blocks; the end comes as a false from the mix,
    // which reports it through the engine callback.
    PlayOut played = playSteps(200);
    EXPECT_TRUE(played.ended);
    EXPECT_GE(played.played, 70);
    controller->event_videofile_ended();
    QTest::qWait(50);
    QCoreApplication::processEvents();
    EXPECT_EQ(nullptr, currentPlayer());
}

TEST_F(RecordingController, NoPlayerForAnEmptyUrlOrAFileThatIsNoMp4)
{
    QSignalSpy duration(controller, SIGNAL(videoplayDurationChanged(double)));
    const QString bad = tmpDir() + "/not-an.mp4";
    {
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    for (const QUrl &url : {QUrl(), QUrl::fromLocalFile(bad), QUrl::fromLocalFile(tmpDir() + "/missing.mp4"),
                            QUrl("http://127.0.0.1/x.mp4")}) {
        SCOPED_TRACE(url.toString().toStdString());
        controller->slot_send_video(url);
        EXPECT_EQ(nullptr, currentPlayer());
    }
    EXPECT_EQ(0, duration.count());
    // A seek without a file still moves nothing and does not fail.
    controller->seekVideoFile(1000);
    controller->slot_pause_videoplay();
    controller->slot_resume_videoplay();
    EXPECT_DOUBLE_EQ(0.0, controller->videoFilePositionMs());
}

} // namespace

int main(int argc, char **argv)
{
    // Recordings go to a home of the test's own.
    const QString home = tmpDir() + "/home";
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
    qputenv("KORVALIN_SCREEN", "fake");
    initColorTables();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
