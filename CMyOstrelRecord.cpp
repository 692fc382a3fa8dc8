// The controller's recording and video-file play slots and events. The
// recorder and its log belong to the engine (Costrel::setRecording); the
// controller switches them, opens the results with the user's programs and
// logs what other members do. A played MP4 file feeds the second video
// stream (stream 1) and the conference sound through the one
// VideoFilePlayer, which the controller alone creates, seeks and closes.
#include "CMyOstrel.h"

#include "MessageLogModel.h"
#include "MyVideoItem.h"
#include "QMLManager.h"
#include "RecordingLog.h"
#include "RecordingNotice.h"
#include "VideoFilePlayer.h"
#include "desktop.h"
#include "globals.h"

#include <QMutexLocker>

#include <memory>

namespace {

QString recordingFolderText()
{
    return QString::fromStdString(recordingFolder());
}

} // namespace

// ---- Recording ---------------------------------------------------------

void CMyOstrel::slot_record(bool status)
{
    setIsRecorded(status);
    // Announces the state to the members and starts or ends the recorder;
    // the own recording leaves no system message.
    setRecording(status, nullptr);
}

void CMyOstrel::p_event_record(QString participant_name, int status)
{
    setIsRecorded(status != 0);
    playSoundFile(QStringLiteral("hand.wav"));
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addSystemMessage(participant_name,
                              status ? tr("Recording started by %1") : tr("Recording stopped by %1"), false);
}

// Both open with the user's programs; before the first recording there is
// nothing to open, which, like a missing player for WMV files, is not
// reported.
void CMyOstrel::slot_playRecord()
{
    const QString folder = recordingFolderText();
    if (!folder.isEmpty())
        desktopServices().openUrl(QUrl::fromLocalFile(folder + QStringLiteral("all-in-one.wmv")));
}

void CMyOstrel::slot_openRecord()
{
    const QString folder = recordingFolderText();
    if (!folder.isEmpty())
        desktopServices().openUrl(QUrl::fromLocalFile(folder));
}

// ---- Video-file play -----------------------------------------------------

void CMyOstrel::slot_send_video(QUrl fileUrl)
{
    // A new file replaces a playing one at once.
    endVideoFile();
    if (fileUrl.isEmpty())
        return;

    const QString path = fileUrl.toLocalFile();
    auto player = std::make_unique<VideoFilePlayer>();
    int width = 0, height = 0;
    if (path.isEmpty() || !player->open(path.toUtf8().constData(), width, height)) {
        player->close();
        showRecordingNotice(tr("%1 wrong mp4 format").arg(path), QStringLiteral("Korvalin"));
        return;
    }
    {
        QMutexLocker lock(&videoFilePlayerMutex);
        videoFilePlayer = player.release();
    }
    emit videoplayDurationChanged(videoFileDurationMs());
    // Stream 1 encodes the file's pictures; the share tile shows them.
    start_preview_video(width, height, path, true);
    if (MyVideoItem *tile = appShareVideoItem())
        tile->setName(tr("Video ") + path + QLatin1Char('/'));  // the slash: no e-mail part
    if (hasParticipants())
        enableEncoder(1);
}

void CMyOstrel::slot_pause_videoplay()
{
    QMutexLocker lock(&videoFilePlayerMutex);
    if (videoFilePlayer)
        videoFilePlayer->setPaused(true);
}

void CMyOstrel::slot_resume_videoplay()
{
    QMutexLocker lock(&videoFilePlayerMutex);
    if (videoFilePlayer)
        videoFilePlayer->setPaused(false);
}

// A stop takes the road of the file's own end.
void CMyOstrel::slot_stop_videoplay()
{
    event_videofile_ended();
}

void CMyOstrel::p_event_videofile_ended()
{
    const bool played = videoFileDurationMs() > 0.0;
    endVideoFile();
    // The view's player controls go with the file.
    if (played)
        emit videoplayDurationChanged(0.0);
}

void CMyOstrel::endVideoFile()
{
    stopEncoderSession(1);
    VideoFilePlayer *player;
    {
        QMutexLocker lock(&videoFilePlayerMutex);
        player = videoFilePlayer;
        videoFilePlayer = nullptr;
    }
    if (player) {
        player->close();
        delete player;
    }
    resetAppShareTile();
}

void CMyOstrel::resetAppShareTile()
{
    if (MyVideoItem *tile = appShareVideoItem()) {
        tile->setHasVideo(false);
        tile->setName(QString());
        tile->setNum(-1);
    }
}

double CMyOstrel::videoFileDurationMs() const
{
    QMutexLocker lock(&videoFilePlayerMutex);
    return videoFilePlayer ? videoFilePlayer->durationMs() : 0.0;
}

double CMyOstrel::videoFilePositionMs() const
{
    QMutexLocker lock(&videoFilePlayerMutex);
    return videoFilePlayer ? videoFilePlayer->positionMs() : 0.0;
}

void CMyOstrel::seekVideoFile(double ms)
{
    QMutexLocker lock(&videoFilePlayerMutex);
    if (videoFilePlayer)
        videoFilePlayer->seekMs(ms);
}

void CMyOstrel::updateVideoplayTime()
{
    emit videoplayTimeChanged(videoFilePositionMs());
}

CMyOstrel::VideoFileOwner::~VideoFileOwner()
{
    QMutexLocker lock(&videoFilePlayerMutex);
    delete videoFilePlayer;
    videoFilePlayer = nullptr;
}
