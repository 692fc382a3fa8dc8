// What the media threads, application sharing and the recorder ask of the
// conference engine: send to the members, name the own user, report their
// state upward. The engine (Costrel) implements it; the layers below reach
// the engine through it alone, so none of them includes the engine.
#pragma once

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>

class AudioDec;
class CVideoIn;

class EngineServices {
public:
    // Message transport. Both return 0 (sendToParticipant -1 for a slot
    // without a member); the link level result is not retried.
    virtual int sendToAll(const uint8_t *message, size_t length, int channel, bool wait, bool forceRelay) = 0;
    virtual int sendToParticipant(const uint8_t *message, size_t length, int slot, int channel, bool wait) = 0;

    // The own user and the call.
    virtual uint32_t ownId() const = 0;
    virtual const char *ownName() const = 0;
    virtual bool hasParticipants() const = 0;
    virtual bool isSip() const = 0;
    virtual bool isShare() const = 0;

    // The media objects of the call (null when none).
    virtual AudioDec *audioDec(int slot) const = 0;
    virtual CVideoIn *videoIn() const = 0;
    // Adds 40 ms of sound of a source (0 the own microphone, else the
    // member's slot) to the running recording's mix; nothing when none runs.
    virtual void recordAudio(const int16_t *samples, int count, int source) = 0;
    // The running recording's log: a member's video receiver was made or
    // went (nothing when no log is open).
    virtual void logMemberJoined(const QString &name) = 0;
    virtual void logMemberLeft(const QString &name, int slot) = 0;
    // The media-file player, on the play-out thread: one 40 ms mix of the
    // playing file into sums (its sound messages go to videoFileAudioSend);
    // -1 when no file is open, else 1 while it plays and 0 once it ended,
    // with *moved set when its position moved.
    virtual int mixVideoFile(int32_t *sums, bool *moved) = 0;
    // The file stream's next picture, on its encoder thread; 0 with the
    // picture, non-zero when none came or no file plays.
    virtual int nextVideoFilePicture(uint8_t **picture) = 0;
    // The sound engine's capture clock, once per captured frame: sharing's
    // pointer events leave on it.
    virtual void captureFrameTick() = 0;

    // Reports, from the media threads; the controller moves them to its own
    // thread. Texts are zero-terminated UTF-8.
    virtual int get_video_window(const char *name, int width, int height, int stream) = 0;
    virtual void event_voice_activity(int slot, bool active) = 0;
    virtual void event_videofile_ended() = 0;
    virtual void event_notification(const char *text, const char *caption) = 0;
    virtual void event_refreshAppShare() = 0;
    virtual void setAudioInfo(const QString &text) = 0;
    virtual void setVideoInfo(const QString &text) = 0;
    virtual void updateVideoplayTime() = 0;
    virtual void setAppSpace(int space) = 0;

protected:
    // Never deleted through this interface: the engine's owner deletes it.
    ~EngineServices() = default;
};

// The total bit rate the engine last set (kbit/s); application sharing
// paces by it.
extern std::atomic<float> totalBitRate;
