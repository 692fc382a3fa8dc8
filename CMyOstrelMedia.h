// The controller's side of what a call carries: who is in it and which tile
// shows whom, the own microphone and camera with everybody's media state
// and link quality, and the chat log.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class CMyOstrel;
class MyVideoItem;

class CMyOstrelMedia {
public:
    explicit CMyOstrelMedia(CMyOstrel &controller);
    ~CMyOstrelMedia();

    // Tiles (see CMyOstrel): index 0 the own camera, i + 1 video window i.
    void onTile(int index, std::function<void(MyVideoItem *)> fn);
    static QByteArray blankFrame(int width, int height);
    void showBlankFrame(int tile, int width, int height);
    void resetVideoItems();
    void applyWideCameraLayout();
    void clearDepartedTiles();
    int videoWindow(const char *name, int width, int height, int stream);

    void participantJoined(const QString &name, int reason, int num, bool isNew);
    void sipParticipantJoined(const QString &name, int num);
    void participantLeft(const QString &name, int num);
    void closeVideoWindow(const QString &name, int stream);

    void startPreview(int width, int height, const QString &device, bool second);
    void stopPreview(bool second);
    void sendAudio(bool status);
    void sendVideo(bool status);
    void remoteAudio(int num, bool status);
    void remoteVideo(int num, bool status);
    void avSwitched(int status);
    void handRaise(const QString &name, int status);
    void voiceActivity(int num, bool active);
    void connQuality(int num, int quality);
    // After a call a user without moderation rights asks again to send.
    void resumeOwnMediaAfterCall();

    static int qualityFromFigures(int queue, int jitterMs);
    void checkQuality();
    static QString qualityTextFor(float loss, int roundTripMs, bool tcpFallback);
    // Starts or stops taking the reliable-UDP layer's quality reports.
    void takeQualityTexts(bool on);
    void applyAudioDevices(const QString &inDevice, const QString &outDevice);

    static QString chatRichText(const QString &text, bool markLinks);
    void sendChat(const QString &to, const QString &text);
    void chatMessage(const QString &from, const QString &to, const QString &text, bool direct);
    void datagram(int num, const QByteArray &buffer, int all);

private:
    static QString tr(const char *text);
    // A member is in the call: the list, the call state and presence.
    void admit(const QString &name, int num);
    // Asks a member of the own media state after a join.
    void announceOwnMedia(bool video);

    CMyOstrel &m_c;
    bool m_audioPermitted = false;
    bool m_videoPermitted = false;
};
