// The controller: the conference engine as the QML user interface sees it.
// It derives from the engine base, implements every engine callback by
// re-posting its arguments to a private slot on the GUI thread, and offers
// the view properties, signals and slots for calls, presence and media.
// The work behind the slots lives in one owned object per concern: calls,
// invitations and presence (CMyOstrelCalls), participants, tiles, media
// state and chat (CMyOstrelMedia), file transfer (CMyOstrelFiles),
// application sharing (CMyOstrelShare), recording and file play
// (CMyOstrelRecord). This class keeps the properties and forwards.
#pragma once

#include "Costrel.h"

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class CallTCP;
class CMyOstrelCalls;
class CMyOstrelFiles;
class CMyOstrelMedia;
class CMyOstrelRecord;
class CMyOstrelShare;
class MyVideoItem;
class ParticipantListModel;
class QSemaphore;

class CMyOstrel : public Costrel {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ getIsConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(QString nameMail READ nameMail NOTIFY nameMailChanged)
    Q_PROPERTY(bool isLocked READ getIsLocked WRITE setIsLocked NOTIFY isLockedChanged)
    Q_PROPERTY(AVState ownAudioState READ getOwnAudioState WRITE setAudioState NOTIFY ownAudioStateChanged)
    Q_PROPERTY(AVState ownVideoState READ getOwnVideoState WRITE setVideoState NOTIFY ownVideoStateChanged)
    Q_PROPERTY(bool inCall READ getInCall WRITE setInCall NOTIFY inCallStateChanged)
    Q_PROPERTY(bool isSip READ getIsSip WRITE setIsSip NOTIFY isSipStateChanged)
    Q_PROPERTY(bool isShare READ getIsShare WRITE setIsShare NOTIFY isShareStateChanged)
    Q_PROPERTY(bool isAppCtrl READ getIsAppCtrl WRITE setIsAppCtrl NOTIFY isAppCtrlChanged)
    Q_PROPERTY(int appSpace READ getAppSpace WRITE setAppSpace NOTIFY appSpaceChanged)
    Q_PROPERTY(bool isRecorded READ getIsRecorded WRITE setIsRecorded NOTIFY isRecordedChanged)
    Q_PROPERTY(QString info READ getInfo WRITE setInfo NOTIFY infoChanged)
    Q_PROPERTY(QString qualityInfo READ getQualityInfo WRITE setQualityInfo NOTIFY qualityInfoChanged)
    Q_PROPERTY(QString sendVideoInfo READ getSendVideoInfo WRITE setVideoInfo NOTIFY videoInfoChanged)
    Q_PROPERTY(QString sendAudioInfo READ getSendAudioInfo WRITE setAudioInfo NOTIFY audioInfoChanged)
    Q_PROPERTY(bool allowAppShare READ getAllowAppShare NOTIFY allowAppShareChanged)
    Q_PROPERTY(QString allowedLightTarget READ getAllowedLightTarget NOTIFY allowedLightTargetChanged)
    Q_PROPERTY(double videoplayDuration READ getVideoplayDuration NOTIFY videoplayDurationChanged)
    Q_PROPERTY(double videoplayTime READ getVideoplayTime WRITE setVideoplayTime NOTIFY videoplayTimeChanged)

public:
    enum AVState { AV_STATE_MUTE = 0, AV_STATE_HAND = 1, AV_STATE_SEND = 2 };
    Q_ENUM(AVState)

    CMyOstrel(const char *ownName, void *mainWindow);
    ~CMyOstrel() override;

    // Engine callbacks, in slot order; each re-posts to its p_ slot.
    void get_invitation_acception(const char *caller) override;
    void get_sip_invitation_acception(const char *caller) override;
    void event_new_participant(const char *name, int mode, int slot, bool isNew) override;
    void event_new_sip_participant(const char *name, int slot) override;
    void event_call_failed(const char *name, int code, const char *text) override;
    void event_leave_conference(const char *name, int slot) override;
    void event_hangup() override;
    // Answered on the calling thread.
    int get_video_window(const char *name, int width, int height, int stream) override;
    void event_close_video_window(const char *name, int stream) override;
    void event_file_start(int slot, const char *fileName, int fileLength) override;
    void event_file(int slot, const char *data, int length) override;
    void event_file_stop(int slot) override;
    void event_new_datagram(int slot, const char *data, int all) override;
    void event_new_chat_message(const char *from, const char *to, const char *text, bool direct) override;
    void event_server_connection(int connectionId) override;
    void event_refreshAppShare() override;
    void event_recvAppShare(bool on) override;
    void event_ctrlAppShare(bool on) override;
    void event_handraise(const char *name, int status) override;
    void event_AV(int status) override;
    void event_moderator(const char *name, int status) override;
    void event_record(const char *name, int status) override;
    void event_voice_activity(int slot, bool active) override;
    void event_videofile_ended() override;
    void event_conn_quality(int slot, int quality) override;
    void event_notification(const char *text, const char *caption) override;
    void event_lock(bool locked) override;
    void event_contact_list_update() override;
    void event_database_update() override;
    void event_callto(const char *name) override;
    virtual void event_resize(int width, int height);

    // What the engine asks of its controller.
    bool isSip() const override { return m_isSip; }
    int accountLevel() const override;
    bool isShare() const override { return m_isShare; }
    void playDtmfTone(int key) override;

    QString nameMail() const { return QString::fromUtf8(ownName()); }
    bool getIsConnected() const { return m_isConnected; }
    bool getIsLocked() const { return m_isLocked; }
    AVState getOwnAudioState() const { return m_ownAudioState; }
    AVState getOwnVideoState() const { return m_ownVideoState; }
    bool getInCall() const { return m_inCall; }
    bool getIsSip() const { return m_isSip; }
    bool getIsShare() const { return m_isShare; }
    bool getIsAppCtrl() const { return m_isAppCtrl; }
    int getAppSpace() const { return m_appSpace; }
    bool closing() const { return m_isClosing; }
    bool getIsRecorded() const { return m_isRecorded; }
    QString getInfo() const { return m_info; }
    QString getQualityInfo() const { return m_qualityInfo; }
    QString getSendVideoInfo() const { return m_sendVideoInfo; }
    QString getSendAudioInfo() const { return m_sendAudioInfo; }
    bool getAllowAppShare() const { return m_allowAppShare; }
    QString getAllowedLightTarget() const { return m_allowedLightTarget; }
    double getVideoplayDuration() const { return videoFileDurationMs(); }
    double getVideoplayTime() const { return videoFilePositionMs(); }
    ParticipantListModel *participants() const { return participantModel; }
    CallTCP *currentCallObject() const;

    // Selects the configured audio devices and starts input, then output;
    // a start that fails is reported as a pop-up.
    void applyAudioDevices(const QString &inDevice, const QString &outDevice);
    // Tiles. Index 0 is the own camera, index i + 1 shows video window i;
    // kShareTile names the share tile. Callable from any thread.
    static constexpr int kShareTile = -1;
    // Clears hasVideo on tiles 1 to 5 while no participant stream is shown.
    void resetVideoItems();
    // A flat picture of the size (light grey luma, neutral-ish chroma) that
    // the tile keeps until real pictures arrive; the tile shows video.
    void showBlankFrame(int tile, int width, int height);
    // The placeholder pictures of an empty conference view.
    void applyWideCameraLayout();
    // GUI thread: every member tile whose stream no longer has its video
    // window loses its picture, quality and voice mark; this covers the
    // windows the engine freed itself (a hang-up frees all of them before
    // the controller hears of it).
    void clearDepartedTiles();
    // The blank picture's bytes: I420, planes packed.
    static QByteArray blankFrame(int width, int height);

    // Connection quality 0..4 from the reliable queue and the round-trip
    // variance of the link that counts.
    static int qualityFromFigures(int queue, int jitterMs);
    // The own link's quality text; over the TCP fallback a warning instead.
    static QString qualityTextFor(float loss, int roundTripMs, bool tcpFallback);

    // A chat text as the log shows it: escaped, in a span that keeps white
    // space, the first web link (when markLinks) as the only markup.
    static QString chatRichText(const QString &text, bool markLinks);

    // Incoming files. The folder is "My Korvalin Received Files" in the
    // documents folder; the name is the announced one's last component, or
    // empty when it is no usable file name.
    static QString receivedFilesFolder();
    static QString receivedFileName(const QString &announced);
    // The bytes of one sending pass at a total rate of kbps.
    static int fileChunkBytes(float kbps);

    // Waits up to ms while the GUI's events run; with a semaphore, true as
    // soon as one count could be taken.
    static bool waitWithEvents(int ms, QSemaphore *semaphore);

    // The presence value sent as "inKonf".
    int presenceState() const;
    // The process-wide presence counters (they outlive a controller).
    static QPoint lastCursorPos;
    static int idleCountdown;
    static int presenceTickCount;
    // Directory requests of the presence tick happen at most this often.
    static int presenceRequestMinMs;

signals:
    void isConnectedChanged(bool state);
    void nameMailChanged(QString name_mail);
    void infoChanged(QString info);
    void qualityInfoChanged(QString info);
    void videoInfoChanged(QString info);
    void audioInfoChanged(QString info);
    void callCreated(QString callee);
    void callCreationEnded();
    void callFailed(QString participant_name, CMyOstrel::REJECT_REASONS reason, QString err_text);
    void invited(QString caller);
    void messagePopup(QString text, QString caption);
    void doContactListUpdate();
    void isLockedChanged(bool locked);
    void ownAudioStateChanged(AVState state);
    void ownVideoStateChanged(AVState state);
    void inCallStateChanged(bool state);
    void isSipStateChanged(bool state);
    void isShareStateChanged(bool state);
    void isAppCtrlChanged(bool state);
    void appSpaceChanged(int space);
    void isClosingChanged(bool state);
    void isRecordedChanged(bool state);
    void allowAppShareChanged(bool state);
    void allowedLightTargetChanged(QString target);
    void videoplayDurationChanged(double time);
    void videoplayTimeChanged(double time);

public slots:
    virtual void slot_start_call(QString target);
    virtual void slot_start_sipcall(QString target);
    virtual void slot_cancel_call(QString target);
    virtual void slot_hangup();
    virtual void slot_lock();
    virtual void slot_accept_call(QString caller);
    virtual void slot_reject_call(QString caller, int reason = 0);
    virtual void slot_sendRefresh(QString target, bool update);
    virtual void slot_emailInvite(bool sendEmail);
    virtual void slot_kickoff(int num);
    virtual void slot_shareApp(QString target);
    virtual void slot_unshareApp(QString target);
    virtual void slot_enableAppCtrl(int num);
    virtual void slot_disableAppCtrl(int num);
    virtual void slot_sendAppShareKey(int key, QString text, bool isUp);
    virtual void slot_sendAppShareMouseMoved(int button, int modifiers, int x, int y);
    virtual void slot_sendAppShareMousePressed(int button, int modifiers, int x, int y);
    virtual void slot_sendAppShareMouseReleased(int button, int modifiers, int x, int y);
    virtual void slot_sendAppShareMouseWheel(int button, int modifiers, int x, int y);
    virtual void slot_sendAudio(bool status);
    virtual void slot_sendVideo(bool status);
    virtual void slot_remoteAudio(int num, bool status);
    virtual void slot_remoteVideo(int num, bool status);
    virtual void slot_record(bool status);
    virtual void slot_playRecord();
    virtual void slot_openRecord();
    virtual void slot_open_file();
    virtual void slot_send_file(QString participant_addresse, QUrl fileUrl);
    virtual void slot_send_video(QUrl fileUrl);
    virtual void slot_resume_videoplay();
    virtual void slot_pause_videoplay();
    virtual void slot_stop_videoplay();
    virtual void slot_playSound(QString wav, bool beep = false);
    virtual void slot_sendDtmf(int key);
    virtual void slot_sendUpdate(bool now = false, bool doListUpdate = true);
    virtual void slot_sendUpdateNow();
    virtual void slot_listUpdate();
    virtual void slot_checkAppShare();
    virtual void slot_checkQuality();
    virtual void slot_cleanup();

    void stop_preview_video(bool second);
    void start_preview_video(int width, int height, QString device_name, bool second);
    void bitrateSettingsChanged(int kbps);
    void send_chat_message(QString to, QString text);
    void create_call(QString to, bool retry = false);
    void ostrelViewCreated();

private slots:
    void p_get_invitation_acception(QString anrufer);
    void p_get_sip_invitation_acception(QString anrufer);
    void p_event_new_participant(QString participant_name, int reason, int num, bool neu);
    void p_event_new_sip_participant(QString participant_name, int num);
    void p_event_leave_conference(QString participant_name, int num);
    void p_event_close_video_window(QString participant_name, int second);
    void p_event_new_datagram(int num, QByteArray buffer, int all);
    void p_event_new_chat_message(QString from, QString to, QString text, bool is_direct);
    void p_event_call_failed(QString participant_name, int err, QString err_text);
    void p_event_hangup();
    void p_event_callto(QString participant_name);
    void p_event_file_start(int num, QString filename, int file_length);
    void p_event_file(int num, QByteArray buffer, int buffer_length);
    void p_event_file_stop(int num);
    void p_event_handraise(QString participant_name, int status);
    void p_event_AV(int status);
    void p_event_moderator(QString participant_name, int status);
    void p_event_record(QString participant_name, int status);
    void p_event_voice_activity(int num, bool active);
    void p_event_videofile_ended();
    void p_event_conn_quality(int num, int quality);
    void p_event_notification(QString text, QString caption);
    void p_event_lock(bool status);
    void p_event_contact_list_update();
    void p_event_database_update();
    void p_event_server_connection(int id);
    void p_event_refreshAppShare();
    void p_event_ctrlAppShare(bool state);
    void p_event_recvAppShare(bool state);
    void p_event_resize(int width, int height);

public:
    Q_INVOKABLE void setIsConnected(bool value);
    Q_INVOKABLE void setAudioState(CMyOstrel::AVState value);
    Q_INVOKABLE void setVideoState(CMyOstrel::AVState value);
    Q_INVOKABLE void setIsLocked(bool value);
    Q_INVOKABLE void setInCall(bool value);
    Q_INVOKABLE void setIsSip(bool value);
    Q_INVOKABLE void setIsShare(bool value);
    Q_INVOKABLE void setIsAppCtrl(bool value);
    Q_INVOKABLE void setAppSpace(int value) override;
    Q_INVOKABLE void setIsClosing(bool value);
    Q_INVOKABLE void setIsRecorded(bool value);
    Q_INVOKABLE void setInfo(QString value);
    Q_INVOKABLE void setQualityInfo(QString value);
    Q_INVOKABLE void setVideoInfo(const QString &value) override;
    Q_INVOKABLE void setAudioInfo(const QString &value) override;
    Q_INVOKABLE void setAllowAppShare(bool value);
    Q_INVOKABLE void setAllowedLightTarget(QString value);
    Q_INVOKABLE void setVideoplayDuration(double time);
    Q_INVOKABLE void setVideoplayTime(double time);

private:
    friend class CMyOstrelCalls;
    friend class CMyOstrelFiles;
    friend class CMyOstrelMedia;
    friend class CMyOstrelRecord;
    friend class CMyOstrelShare;

    void stopCallbackThreads();

    bool m_isConnected = false;
    AVState m_ownAudioState = AV_STATE_HAND;
    AVState m_ownVideoState = AV_STATE_HAND;
    bool m_isLocked = false;
    bool m_inCall = false;
    bool m_isSip = false;
    bool m_isShare = false;
    bool m_isAppCtrl = false;
    int m_appSpace = 0;
    bool m_isClosing = false;
    bool m_isRecorded = false;
    QString m_info;
    QString m_qualityInfo;
    QString m_sendVideoInfo;
    QString m_sendAudioInfo;
    bool m_allowAppShare = false;
    QString m_allowedLightTarget;
    ParticipantListModel *participantModel = nullptr;

public:
    // The played file for the view's time line, in milliseconds; 0 while
    // no file plays. The property accessors and setVideoplayTime go
    // through these.
    double videoFileDurationMs() const;
    double videoFilePositionMs() const;
    void seekVideoFile(double ms);
    // Emits videoplayTimeChanged with the position; the play-out thread
    // calls it once per mix while a file plays.
    void updateVideoplayTime() override;

private:
    // The concerns, in the order they are set up; the recording part goes
    // first so that a file still playing is closed after the others.
    std::unique_ptr<CMyOstrelRecord> m_record;
    std::unique_ptr<CMyOstrelMedia> m_media;
    std::unique_ptr<CMyOstrelFiles> m_files;
    std::unique_ptr<CMyOstrelCalls> m_calls;
    std::unique_ptr<CMyOstrelShare> m_share;
};

// The one controller; null until the directory login succeeded.
extern CMyOstrel *myOstrel;

// The reliable-UDP layer's report of one link's last loss interval, on the
// network thread with the network mutex held: the text goes to the
// controller's qualityInfo.
void qualityText(float loss, int roundTripMs, int queueLength);
