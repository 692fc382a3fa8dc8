#include "CMyOstrelRecord.h"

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

QString recordingFolderText() { return QString::fromStdString(recordingFolder()); }

} // namespace

QString CMyOstrelRecord::tr(const char *text) { return CMyOstrel::tr(text); }

CMyOstrelRecord::~CMyOstrelRecord()
{
    QMutexLocker lock(&videoFilePlayerMutex);
    delete videoFilePlayer;
    videoFilePlayer = nullptr;
}

// ---- Recording ---------------------------------------------------------

void CMyOstrelRecord::record(bool status)
{
    m_c.setIsRecorded(status);
    // Announces the state to the members and starts or ends the recorder;
    // the own recording leaves no system message.
    m_c.setRecording(status, nullptr);
}

void CMyOstrelRecord::recordChanged(const QString &participant, int status)
{
    m_c.setIsRecorded(status != 0);
    playSoundFile(QStringLiteral("hand.wav"));
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addSystemMessage(participant, status ? tr("Recording started by %1") : tr("Recording stopped by %1"),
                              false);
}

// Both open with the user's programs; before the first recording there is
// nothing to open, which, like a missing player for WMV files, is not
// reported.
void CMyOstrelRecord::playRecord()
{
    const QString folder = recordingFolderText();
    if (!folder.isEmpty())
        desktopServices().openUrl(QUrl::fromLocalFile(folder + QStringLiteral("all-in-one.wmv")));
}

void CMyOstrelRecord::openRecord()
{
    const QString folder = recordingFolderText();
    if (!folder.isEmpty())
        desktopServices().openUrl(QUrl::fromLocalFile(folder));
}

// ---- Video-file play -----------------------------------------------------

void CMyOstrelRecord::sendVideo(const QUrl &fileUrl)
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
    emit m_c.videoplayDurationChanged(durationMs());
    // Stream 1 encodes the file's pictures; the share tile shows them.
    m_c.start_preview_video(width, height, path, true);
    if (MyVideoItem *tile = appShareVideoItem())
        tile->setName(tr("Video ") + path + QLatin1Char('/')); // the slash: no e-mail part
    if (m_c.hasParticipants())
        m_c.enableEncoder(1);
}

void CMyOstrelRecord::pause(bool paused)
{
    QMutexLocker lock(&videoFilePlayerMutex);
    if (videoFilePlayer)
        videoFilePlayer->setPaused(paused);
}

void CMyOstrelRecord::fileEnded()
{
    const bool played = durationMs() > 0.0;
    endVideoFile();
    // The view's player controls go with the file.
    if (played)
        emit m_c.videoplayDurationChanged(0.0);
}

void CMyOstrelRecord::endVideoFile()
{
    m_c.stopEncoderSession(1);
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

void CMyOstrelRecord::resetAppShareTile()
{
    if (MyVideoItem *tile = appShareVideoItem()) {
        tile->setHasVideo(false);
        tile->setName(QString());
        tile->setNum(-1);
    }
}

double CMyOstrelRecord::durationMs() const
{
    QMutexLocker lock(&videoFilePlayerMutex);
    return videoFilePlayer ? videoFilePlayer->durationMs() : 0.0;
}

double CMyOstrelRecord::positionMs() const
{
    QMutexLocker lock(&videoFilePlayerMutex);
    return videoFilePlayer ? videoFilePlayer->positionMs() : 0.0;
}

void CMyOstrelRecord::seek(double ms)
{
    QMutexLocker lock(&videoFilePlayerMutex);
    if (videoFilePlayer)
        videoFilePlayer->seekMs(ms);
}
