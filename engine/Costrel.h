// The conference engine: owns the network thread and the per-member
// receivers, sends through the message transport and reports every engine
// event through its virtual callbacks, which the controller implements.
#pragma once

#include "EngineServices.h"
#include "MessageFormat.h"
#include "ParticipantTable.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <string>

struct _ENetPeer;
class BaseTCP;
class ListenTCP;
class AudioDec;
class DecoderSession;
class EncoderSession;
class CallTCP;
class CVideoIn;
class CAudioIO;
class data_collector;

// The engine implements the services the media, sharing and recording
// layers call (EngineServices); their declarations below override them.
class Costrel : public QObject, public EngineServices {
    Q_OBJECT
public:
    enum REJECT_REASONS {
        REJECT_REJECTED = 0,
        REJECT_BUSY = 2,
        REJECT_LOCKED = 3,
        REJECT_CANCELLED = 4,
        REJECT_NOT_FOUND = 5,
        // The names the user interface reads; 6 reports a call that could
        // not start (a lookup without an IPv4 address).
        REJECT_REASON_CALL_REJECTED = 0,
        REJECT_REASON_CALL_IN_PROGRESS = 2,
        REJECT_REASON_CONF_LOCKED = 3,
        REJECT_REASON_CALL_CANCELED = 4,
        REJECT_REASON_NOT_FOUND = 5,
        REJECT_REASON_FAILED = 6,
    };
    Q_ENUM(REJECT_REASONS)

    Costrel(const char *ownName, void *mainWindow);
    ~Costrel() override;

    // Starts the network thread on the given base port.
    virtual void start(uint16_t basePort);
    // Stops sending and leaves the server.
    virtual void shutdown();

    // Callbacks, in slot order. Texts are zero-terminated UTF-8.
    virtual void get_invitation_acception(const char *caller) = 0;
    virtual void get_sip_invitation_acception(const char *caller) = 0;
    virtual void event_new_participant(const char *name, int mode, int slot, bool isNew) = 0;
    virtual void event_new_sip_participant(const char *name, int slot) = 0;
    virtual void event_call_failed(const char *name, int code, const char *text) = 0;
    virtual void event_leave_conference(const char *name, int slot) = 0;
    virtual void event_hangup() = 0;
    int get_video_window(const char *name, int width, int height, int stream) override = 0;
    virtual void event_close_video_window(const char *name, int stream) = 0;
    virtual void event_file_start(int slot, const char *fileName, int fileLength) = 0;
    virtual void event_file(int slot, const char *data, int length) = 0;
    virtual void event_file_stop(int slot) = 0;
    virtual void event_new_datagram(int slot, const char *data, int all) = 0;
    virtual void event_new_chat_message(const char *from, const char *to, const char *text, bool direct) = 0;
    virtual void event_server_connection(int connectionId) { }
    void event_refreshAppShare() override { }
    virtual void event_recvAppShare(bool on) { }
    virtual void event_ctrlAppShare(bool on) { }
    virtual void event_handraise(const char *name, int status) = 0;
    virtual void event_AV(int status) = 0;
    virtual void event_moderator(const char *name, int status) = 0;
    virtual void event_record(const char *name, int status) = 0;
    void event_voice_activity(int slot, bool active) override = 0;
    void event_videofile_ended() override = 0;
    virtual void event_conn_quality(int slot, int quality) = 0;
    void event_notification(const char *text, const char *caption) override = 0;
    virtual void event_lock(bool locked) = 0;
    virtual void event_contact_list_update() = 0;
    virtual void event_database_update() = 0;
    virtual void event_callto(const char *name) = 0;

    // Message transport: engine level. All return 0 (sendToParticipant -1
    // for a slot without a member); the link level result is not retried.
    int sendToAll(const uint8_t *message, size_t length, int channel, bool wait, bool forceRelay) override;
    int sendToParticipant(const uint8_t *message, size_t length, int slot, int channel, bool wait) override;
    int sendToName(const uint8_t *message, size_t length, const char *name, int channel, bool wait);
    int sendControlToAll(const MessageHeader &header, int channel, bool wait, bool forceRelay);

    bool hasParticipants() const override;
    uint32_t ownId() const override;
    const char *ownName() const override { return m_ownName; }
    ListenTCP *network() const { return m_network; }
    // The object the engine sends through: the network thread's once the
    // engine is started; tools and tests may hand it another link object.
    BaseTCP *links() const { return m_links; }
    void useLinks(BaseTCP *links) { m_links = links; }

    // Sends the own public and LAN address to a member so it may connect directly.
    void announceAddresses(int slot);

    // Conference membership. These keep the table, the receivers and the
    // direct links consistent; the announcements that merge conferences are
    // layered on top of them.
    virtual void onParticipantJoined(const char *name, int mode);
    // A caller we accept is a member from before the acceptance goes out, as
    // the caller answers it at once and our network thread may dispatch that
    // answer before the join has run here. Its receivers exist and its
    // direct link starts afresh; nothing is sent and nothing reported. The
    // join that follows (onParticipantJoined) treats it as new; removing it
    // before then reports it as one who never came. Nothing happens for a
    // name that is a member already.
    void admitCaller(const char *name);
    virtual void removeParticipantSlot(const char *name);
    virtual void hangup();
    // A user sent us what only members get while we are in no call. It may
    // be joining us, its end of the join done before ours; or it still
    // counts us as a member after our leave (an announcement of us reached
    // it from a third member afterwards). When after a grace we are still in
    // no call, it is told that we left, as our own leave would have told
    // it, at most once a second per user. `now` is the steady clock's ms.
    void answerAsNonMember(uint32_t sender, int64_t now = steadyNowMs());
    // Sends the answers whose grace is over; the network thread calls it at
    // every service step.
    void sendDueNonMemberAnswers(int64_t now = steadyNowMs());
    static constexpr int64_t kNonMemberGraceMs = 3000;
    static int64_t steadyNowMs();
    virtual void onSipParticipantJoined(const char *name);

    // Asks a member to leave: 0 done, 4 not a member, 2 not sent.
    int kickParticipant(const char *name);

    // Call set-up. The returned call object belongs to the caller, who
    // deletes it when the call ends or is cancelled.
    CallTCP *startCall(const char *addressText, uint16_t port, const char *targetName);
    CallTCP *startSipCall(const char *sipTarget, const char *callName);
    void onCallFailed(const char *name, int code, const char *text);

    // Call set-up entry points of the dispatcher.
    virtual void onCallInvitation(const ReceivedMessage &message);
    virtual void onCallAccepted(const ReceivedMessage &message);
    virtual void onCallRefused(const ReceivedMessage &message);
    virtual void onSipCall(const ReceivedMessage &message);
    virtual void onSipCallFailed(const ReceivedMessage &message);
    // True while a call is being placed or answered.
    virtual bool callPending() const;
    // Participant id of the user a pending call goes to or comes from; 0 when none.
    virtual uint32_t pendingCallId() const;
    virtual std::string pendingCallName() const;
    // True while a call is pending or shortly after this client joined a
    // conference, when the members of that conference are announced to it.
    virtual bool joinInProgress() const;
    // The controller's SIP flag, account level and sharing state.
    bool isSip() const override { return false; }
    virtual int accountLevel() const { return 0; }
    bool isShare() const override { return false; }
    // Plays a DTMF key's sound locally; the controller owns the sound.
    virtual void playDtmfTone(int key) { }
    // Status the media threads report to the controller: the own send rate
    // of audio ("%3.1fkbit/s") and video ("%2.1ffps %3.1fkbit/s"), and the
    // space the shared window takes. Called from the audio, encoder and
    // capture threads; the controller moves them to its own thread.
    void setAudioInfo(const QString &text) override { }
    // The play-out thread, every 40 ms while a media file plays into the
    // call: the controller shows the player's position.
    void updateVideoplayTime() override { }
    void setVideoInfo(const QString &text) override { }
    void setAppSpace(int space) override { }

    // Chat, files and conference control. Any thread may call these.
    int sendChatText(const char *to, const char *text);
    int sendFileStart(const char *to, const char *fileName, uint32_t fileLength);
    int sendFileData(const char *to, const char *data, int length);
    int sendFileStop(const char *to);
    int broadcastHandRaise(bool raised, bool video);
    int broadcastAvState(const char *name, bool on, bool video);
    int enableAppCtrl(const char *name);
    int disableAppCtrl(const char *name);
    void sendDtmf(int key);
    void sendContactListUpdate(const char *const *names);

    // Media objects the engine owns and steers.
    int enableAudioSend();
    int disableAudioSend();
    void stopAudio();
    // source: the camera's name for stream 0, the file's path for stream 1.
    int startEncoderSession(int width, int height, const QString &source, int stream);
    int stopEncoderSession(int stream);
    int enableEncoder(int stream);
    int disableEncoder(int stream);
    bool sendingEnabled(int stream) const;
    void setRecording(bool on, const char *command);
    CVideoIn *videoIn() const override { return m_videoIn; }
    CAudioIO *audioIO() const { return m_audioIO; }
    data_collector *recorder() const { return m_recorder; }
    // The recording, the media-file player and sharing, as the media
    // threads reach them through the engine.
    void recordAudio(const int16_t *samples, int count, int source) override;
    void logMemberJoined(const QString &name) override;
    void logMemberLeft(const QString &name, int slot) override;
    int mixVideoFile(int32_t *sums, bool *moved) override;
    int nextVideoFilePicture(uint8_t **picture) override;
    void captureFrameTick() override;

    // Bit rate (kbit/s) and the limits peers impose on it.
    void setBitrate(float kbps, bool keep);
    void setVideoBitrate(float videoKbps, float fps, bool keep);
    void setMaxBandwidth(int limit, uint32_t value, uint32_t holder);
    float videoRate() const { return m_videoRate; }
    float frameRate() const { return m_frameRate; }
    int currentLimit() const { return m_limit; }
    static int speexQualityFor(float kbps);

    // Per-member receivers and the own encoder sessions (null when none).
    AudioDec *audioDec(int slot) const override;
    DecoderSession *decoderSession(int stream, int slot) const;
    EncoderSession *encoderSession(int stream) const;
    void setEncoderSession(int stream, EncoderSession *session);

protected:
    void createReceivers(int slot);
    void deleteReceivers(int slot);
    void dropPeerLink(int slot);

    QMutex m_engineMutex;

private:
    int sendFileMessage(const char *to, const std::vector<uint8_t> &message);
    int sendAppCtrl(const char *name, uint32_t value);
    void restartEncoders();
    // sendToAll, leaving out the member in exceptSlot (0: nobody).
    int sendToMembers(const uint8_t *message, size_t length, int channel, bool wait, bool forceRelay, int exceptSlot);
    int sendControlToParticipant(uint8_t type, int slot);
    // Out of the play-out mix's reach, for the caller to delete.
    AudioDec *takeAudioDec(int slot);
    data_collector *takeRecorder();

    bool m_sending[2] = {false, false};
    float m_frameRate = 30.0f;
    char m_ownName[2048];
    float m_videoRate = 0.0f;
    int m_limit = 0;
    uint32_t m_limitHolder = 0;
    void *m_mainWindow;
    ListenTCP *m_network = nullptr;
    BaseTCP *m_links = nullptr;
    std::atomic<AudioDec *> m_audioDec[kParticipantSlots] = {};
    std::atomic<DecoderSession *> m_decoder[2][kParticipantSlots] = {};
    std::atomic<EncoderSession *> m_encoder[2] = {};
    CVideoIn *m_videoIn = nullptr;
    CAudioIO *m_audioIO = nullptr;
    data_collector *m_recorder = nullptr;
    std::atomic<int64_t> m_joinedAtMs{0};
    // The slot of a caller admitted ahead of its join (admitCaller), until the
    // join or its removal; -1 when none. Under m_engineMutex.
    int m_admittedSlot = -1;
    // Whom answerAsNonMember told last and when, and whom it is to tell
    // once the grace is over (dueMs, 0 when nobody); under m_toldMutex.
    struct Told {
        uint32_t id = 0;
        int64_t atMs = 0;
        int64_t dueMs = 0;
    };
    QMutex m_toldMutex;
    Told m_told[8];
};
