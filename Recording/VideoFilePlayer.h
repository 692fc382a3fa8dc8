// Plays an MP4 file (H.264 and AAC) into the call as a second source. It has
// no clock of its own: the play-out thread calls process() once per 40 ms
// mix, and every call turns 40 ms of the file's sound into 16 kHz mono
// (FAAD2 on ADTS frames we build, the speexdsp resampler), sends it to all,
// adds it to the local mix, and feeds one H.264 unit to libavcodec. Decoded
// pictures wait, one at a time, for the file stream's encoder thread, which
// takes them with nextVideoFrame().
#pragma once

#include "Adts.h"
#include "PcmRing.h"

#include <QMutex>
#include <QRecursiveMutex>
#include <cstdint>
#include <memory>
#include <vector>

class CountingSemaphore;
class Mp4Source;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SpeexResamplerState_;

class VideoFilePlayer {
public:
    // The largest picture handed over: 2560 x 1920 in I420.
    static constexpr int kMaxWidth = 2560;
    static constexpr int kMaxHeight = 1920;
    static constexpr size_t kPictureBytes = size_t(kMaxWidth) * kMaxHeight * 3 / 2;
    // An AAC frame must fit an ADTS frame (13-bit length).
    static constexpr size_t kMaxAudioSample = 8184;
    // nextVideoFrame's result when no picture came within its wait.
    static constexpr int kWaitTimeout = 258;

    VideoFilePlayer();
    ~VideoFilePlayer();
    VideoFilePlayer(const VideoFilePlayer &) = delete;
    VideoFilePlayer &operator=(const VideoFilePlayer &) = delete;

    // Opens the file (UTF-8 path), its AAC and H.264 tracks and decoders;
    // width and height are the video track's. False (and closed) without a
    // usable audio track or an 8-bit 4:2:0 video track of a size from 1 x 1
    // to 2560 x 1920.
    bool open(const char *fileName, int &width, int &height);
    void close();

    // The play-out thread's 40 ms step: adds the file's 640 samples into
    // sums (the caller saturates). False when the file ended or failed; the
    // caller then reports the end (Costrel::event_videofile_ended). Paused,
    // or after the sound ended: true and nothing done.
    bool process(int32_t *sums);

    // The encoder thread of stream 1: waits up to 100 ms for a decoded
    // picture; on one, copies it (I420, planes packed) into the player's
    // buffer, sets *picture to it and returns 0. The buffer stays valid
    // until the next call. kWaitTimeout otherwise.
    int nextVideoFrame(uint8_t **picture);

    double durationMs() const;
    double positionMs();
    // Audio and video move to the last picture at or before ms where
    // decoding can start (an IDR picture or a recovery point) and go on
    // from there.
    void seekMs(double ms);
    void setPaused(bool paused);
    bool paused() const;

private:
    bool playBlock(int32_t *sums, bool &played);
    bool openAudio();
    bool openVideo();
    bool readAdtsFrame(uint32_t sample, std::vector<uint8_t> &frame);
    bool decodeAudioFrame();
    bool readVideoNal(const uint8_t *&data, size_t &length);
    bool decodeNal(const uint8_t *data, size_t length);
    bool decodeAccessUnit(const uint8_t *data, int size);
    void closeLocked();

    mutable QMutex m_mutex;
    std::unique_ptr<Mp4Source> m_file;
    int m_videoTrack = 0;
    int m_audioTrack = 0;
    uint32_t m_nextAudioSample = 1;
    uint32_t m_nextVideoSample = 1;
    double m_durationMs = 0;
    bool m_paused = false;
    int m_width = 0;
    int m_height = 0;

    std::vector<uint8_t> m_videoSample;
    size_t m_videoReadPos = 0;
    int m_nalLengthSize = 4;

    void *m_aacDecoder = nullptr; // FAAD2 handle
    AdtsParameters m_adts;
    int m_channels = 0;
    int m_sampleRate = 0;
    SpeexResamplerState_ *m_resampler = nullptr;
    std::vector<uint8_t> m_pcmIn;
    std::vector<int16_t> m_work;
    PcmRing m_pcmRing;
    bool m_firstBlock = true;

    std::shared_ptr<CountingSemaphore> m_frameReady;
    AVCodecContext *m_codec = nullptr;
    AVCodecParserContext *m_parser = nullptr;
    AVFrame *m_decoded = nullptr;
    AVFrame *m_picture = nullptr; // the newest picture of the announced size
    AVPacket *m_packet = nullptr;
    bool m_codecOpen = false;
    bool m_havePicture = false;
    bool m_waitingForIdr = true;
    bool m_seeked = false;
    uint64_t m_pictureSerial = 0;
    uint64_t m_handedSerial = 0;
    std::vector<uint8_t> m_i420;
};

// The one player while a file plays, null otherwise. Whoever swaps or
// deletes it (the controller), calls process() on it (the play-out thread)
// or reads its position for the time line holds videoFilePlayerMutex.
extern VideoFilePlayer *videoFilePlayer;
extern QRecursiveMutex videoFilePlayerMutex;

// The play-out mix's step of the player, under videoFilePlayerMutex: adds
// the file's 40 ms into sums, its sound messages going to the audio code's
// videoFileAudioSend. -1 when no file is open; else 1 while it plays, 0
// once it ended, with *moved set when its position moved.
int mixVideoFile(int32_t *sums, bool *moved);

// The file stream's (stream 1's) source of pictures, for its encoder
// thread: the playing file's next picture as nextVideoFrame() gives it, or
// kWaitTimeout when none came or no file plays. The controller stops
// stream 1 before it closes or replaces the player, so the picture stays
// valid until the next call.
int videoFileNextPicture(uint8_t **picture);
