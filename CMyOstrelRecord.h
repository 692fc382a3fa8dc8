// The controller's recording and video-file play. The recorder and its log
// belong to the engine (Costrel::setRecording); the controller switches
// them, opens the results with the user's programs and logs what other
// members do. A played MP4 file feeds the second video stream (stream 1)
// and the conference sound through the one VideoFilePlayer, which the
// controller alone creates, seeks and closes.
#pragma once

#include <QString>
#include <QUrl>

class CMyOstrel;

class CMyOstrelRecord {
public:
    explicit CMyOstrelRecord(CMyOstrel &controller) : m_c(controller) { }
    // A file still playing when the controller goes (after its threads and
    // the sound have stopped) is closed with it.
    ~CMyOstrelRecord();

    void record(bool status);
    void recordChanged(const QString &participant, int status);
    void playRecord();
    void openRecord();

    void sendVideo(const QUrl &fileUrl);
    void pause(bool paused);
    void fileEnded();
    double durationMs() const;
    double positionMs() const;
    void seek(double ms);

private:
    static QString tr(const char *text);
    // Stream 1 ends first, then the player: its encoder thread takes the
    // player's pictures without the global lock.
    void endVideoFile();
    void resetAppShareTile();

    CMyOstrel &m_c;
};
