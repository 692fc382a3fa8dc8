// The sending side of one outgoing video stream (0 the own camera, 1 a
// media file): its own thread takes pictures from the camera object,
// previews them, encodes them with TROV, cuts the stream into RTP payloads
// and sends them to every member as video messages on channel 2. The
// engine steers it with thread messages (start and stop sending, bit rate,
// encoder restart, key frame).
//
// Video message: 12-byte header (type 40 camera base layer, 47 middle, 48
// top, 19 file stream; word 1 the sender's id; word 2 the flags below),
// then one H.264 NAL unit of at most 1338 bytes. Flags: bits 0-11 payload
// length, 12-15 packet counter, 16 last payload of a picture, 17-30 send
// time in ms modulo 16384, 31 IDR picture.
#pragma once

#include "CodecSession.h"

struct TrovHandleBlock;

#include <QString>

#include <atomic>
#include <cstdint>

class EngineServices;
class CVideoIn;
struct RtpH264Context;

struct VideoPacketFlags {
    static uint32_t make(int length, int counter, bool last, uint32_t timeMs, bool intra)
    {
        return uint32_t(length & 0xFFF) | uint32_t(counter & 15) << 12 | uint32_t(last) << 16 |
               (timeMs & 0x3FFF) << 17 | uint32_t(intra) << 31;
    }
};

class EncoderSession : public CodecSession {
public:
    // Opens the camera for stream 0 (sourceName: the camera's name); the
    // file stream takes pictures from the media-file player. *error 1: the
    // size is odd or outside 128x96..1920x1088, or the camera did not open;
    // the engine then discards the session.
    EncoderSession(EngineServices *engine, int stream, int width, int height, float targetKbps, float fps,
                   const QString &sourceName, int *error);
    ~EncoderSession() override;

    int stream() const { return m_stream; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    float videoKbps() const { return m_targetKbps.load(); }
    float fps() const { return m_fps; }
    QString source() const { return m_sourceName; }
    bool error() const { return m_error; }
    // True while pictures are encoded and sent (after 1125, until 1126).
    bool sending() const { return m_sending.load(); }

    // The budget of one picture for a rate and a camera rate.
    static int bytesPerFrameFor(float kbps, float fps) { return int(kbps * 1000 * 0.125 / fps); }

protected:
    void process() override;
    void wakeLoop() override;

private:
    void computeBudget();
    void createEncoder();
    void sendVideoStopped();
    void preview(const uint8_t *picture);
    void encodeAndSend(const uint8_t *picture);
    float cameraRate() const;
    void countSentVideo(int bytes);

    EngineServices *m_engine;
    int m_stream;
    float m_fps;
    QString m_sourceName;
    bool m_error = false;
    bool m_isFile;
    bool m_cameraOpen = false;
    CVideoIn *m_videoIn = nullptr;
    TrovHandleBlock *m_encoder = nullptr;
    std::atomic<float> m_targetKbps;
    std::atomic<bool> m_sending{false};
    int m_qp = 34;
    int m_idrCountdown = -2;
    int m_levels = 3;
    int m_bytesPerFrame = 0;
    int m_sliceBytes = 0;
    RtpH264Context *m_packetiser = nullptr;
    uint8_t m_packetCounter = 0;
    // countSentVideo's accumulator of this stream.
    uint32_t m_statBytes = 0;
    int m_statCalls = 0;
    uint32_t m_statElapsed = 0;
    uint32_t m_statLast = 0;
};
