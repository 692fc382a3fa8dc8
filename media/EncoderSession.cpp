// The codec headers come before Qt's, whose keyword macros they would meet.
#include "trov.h"

#include "EncoderSession.h"

#include "CVideoIn.h"
#include "EngineServices.h"
#include "MessageFormat.h"
#include "MySettings.h"
#include "ParticipantTable.h"
#include "VideoSink.h"
#include "globals.h"
#include "mediaclock.h"
#include "rate_control.h"
#include "rtp_h264.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kMaxPayload = 1338;
constexpr int kMinWidth = 128, kMinHeight = 96, kMaxWidth = 1920, kMaxHeight = 1088;

// The limits are inclusive. Both sides must be even because I420 halves the chroma planes in each
// direction: 1280x720 passes, 641x480 does not.
bool sendableSize(int w, int h)
{
    return w >= kMinWidth && h >= kMinHeight && w <= kMaxWidth && h <= kMaxHeight && !(w & 1) && !(h & 1);
}

int qualitySetting() { return settings ? settings->quality.load() : 30; }

} // namespace

EncoderSession::EncoderSession(EngineServices *engine, int stream, int width, int height, float targetKbps, float fps,
                               const QString &sourceName, int *error)
    : m_engine(engine), m_stream(stream), m_fps(fps), m_sourceName(sourceName), m_isFile(stream != 0),
      m_targetKbps(targetKbps)
{
    // The thread's name, so that its CPU can be told from the others'.
    setObjectName(QStringLiteral("video encoder"));
    m_width = width;
    m_height = height;
    if (!sendableSize(width, height)) {
        m_error = true;
    } else if (stream == 0) {
        // Only the camera stream opens the camera; there is one per process.
        m_videoIn = engine ? engine->videoIn() : nullptr;
        // Kept apart from m_error because the destructor, wakeLoop and cameraRate may touch the
        // shared camera only when this session opened it.
        m_cameraOpen = m_videoIn && m_videoIn->Init(width, height, fps, sourceName);
        m_error = !m_cameraOpen;
    }
    if (error)
        *error = m_error ? 1 : 0;
}

EncoderSession::~EncoderSession()
{
    // The thread must be joined first, since its loop uses the camera, encoder and packetiser
    // released below. Called from here, finish still reaches this class's wakeLoop; from the base
    // destructor the virtual call would not.
    finish();
    if (m_cameraOpen)
        m_videoIn->Exit();
    if (m_encoder)
        trovEncoderDestroy(m_encoder);
    if (m_packetiser)
        rtpH264Destroy(m_packetiser);
}

void EncoderSession::wakeLoop()
{
    // Runs on the stopping thread. Only a camera wait is ended here; the file stream has no
    // wake-up of its own.
    if (m_cameraOpen)
        m_videoIn->wakeFrameWait();
}

float EncoderSession::cameraRate() const { return m_cameraOpen ? m_videoIn->frameRate() : 30.0f; }

void EncoderSession::computeBudget()
{
    // At 512 kbit/s and 30 fps a picture gets 2133 bytes and slices are capped at 960; at 128
    // kbit/s both are 533. The rate control starts afresh with each new budget.
    m_bytesPerFrame = bytesPerFrameFor(m_targetKbps.load(), cameraRate());
    m_sliceBytes = std::min(960, m_bytesPerFrame);
    trovRateControlInit(m_bytesPerFrame, m_width, m_height);
}

void EncoderSession::createEncoder()
{
    // Called only from process, so no lock is needed against encodeAndSend. The new encoder has no
    // reference pictures, which is why the callers also set the IDR countdown.
    if (m_encoder)
        trovEncoderDestroy(m_encoder);
    m_encoder = nullptr;
    // The first picture is intra and coded before any size is known: a small
    // budget starts above the usual QP so that it is not many pictures' worth.
    m_qp = trovRateControlStartQp(m_bytesPerFrame, m_width, m_height);
    m_levels = (m_engine && m_engine->isSip() && m_stream == 0) ? 1 : 3;
    TrovEncoderParams params;
    std::memset(&params, 0, sizeof params);
    params.entropyMode = m_levels == 3 ? 1 : 0;
    const int ratios[2] = {1, 2};
    const float fps = cameraRate();
    // Two of the arguments shrink with the number of levels: at 30 fps they are 150 and 20 with
    // three levels, 450 and 60 with one.
    m_encoder = trovEncoderCreate(m_width, m_height, 1, 1, 4, 16, m_width > 800 ? 0 : 5, 9, 0, &params, 0, 1, 1,
                                  int(fps * 15.0f / float(m_levels)), m_levels, ratios, -1, 12, 60 / m_levels);
    if (m_encoder) {
        const int offsets[3] = {0, 0, 0};
        trovEncoderSetLayerQpOffsets(m_encoder, offsets);
    }
}

void EncoderSession::sendVideoStopped()
{
    if (!m_engine)
        return;
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgVideoStopped, participantId(0), uint32_t(m_stream)).write(msg);
    m_engine->sendToAll(msg, sizeof msg, CHANNEL_CONTROL, false, false);
}

void EncoderSession::preview(const uint8_t *picture)
{
    if (m_stream == 0)
        pushToVideoItem(0, picture, m_width, m_height, false);
    else
        pushToAppShareVideoItem(picture, m_width, m_height, false);
}

void EncoderSession::process()
{
    setPriority(QThread::LowPriority);
    computeBudget();
    while (true) {
        // Each pass takes at most one message and then one picture, so several queued messages are
        // spread over as many passes.
        ThreadMessage m;
        if (getMessage(m)) {
            if (m.code == THREAD_MSG_STOP)
                break;
            switch (m.code) {
            case THREAD_MSG_START_SENDING:
                m_sending = true;
                createEncoder();
                m_idrCountdown = -2;
                break;
            case THREAD_MSG_STOP_SENDING:
                m_sending = false;
                sendVideoStopped();
                break;
            case THREAD_MSG_SET_BITRATE:
                // The parameter is a whole number of kbit/s. The encoder and its references stay,
                // so no IDR is requested.
                m_targetKbps = float(uint32_t(m.param));
                computeBudget();
                break;
            case THREAD_MSG_RESTART_ENCODER:
                createEncoder();
                m_idrCountdown = -2;
                break;
            case THREAD_MSG_KEY_FRAME: m_idrCountdown = -2; break;
            default: break;
            }
        }
        uint8_t *frame = nullptr;
        // The file stream's pictures come from the media-file player, which
        // waits for the next one itself; the camera stream's from the camera.
        const int got = m_isFile       ? (m_engine ? m_engine->nextVideoFilePicture(&frame) : -1)
                        : m_cameraOpen ? m_videoIn->nextFrame(&frame)
                                       : -1;
        if (got != 0 || !frame) {
            // Without this pause a camera that delivers nothing at once would keep the thread
            // spinning. The file player does its own waiting, so that stream sleeps here only when
            // there is no engine.
            if (!m_isFile || !m_engine)
                msleep(4);
            continue;
        }
        if (!m_sending.load()) {
            preview(frame);
            continue;
        }
        encodeAndSend(frame);
    }
    // A stop can arrive while pictures are still being sent, without a stop-sending message before
    // it; the members are told here instead.
    if (m_sending.load())
        sendVideoStopped();
    if (m_encoder)
        trovEncoderDestroy(m_encoder);
    // Cleared so that the destructor does not destroy the encoder a second time.
    m_encoder = nullptr;
}

void EncoderSession::encodeAndSend(const uint8_t *frame)
{
    // Counted up before the test, so -2 forces two IDR pictures in a row (-1, then 0) and -1
    // forces one. After that the value is put back to 1 for each picture and never grows.
    ++m_idrCountdown;
    const bool forceIdr = m_idrCountdown <= 0;
    if (!forceIdr)
        m_idrCountdown = 1;
    if (!m_encoder)
        return;
    int isIntra = 0, total = 0;
    const int *nalSizes = nullptr;
    const uint8_t *recon = nullptr;
    if (trovEncoderEncode(m_encoder, frame, m_qp, forceIdr ? 1 : 0, &isIntra, 2, m_sliceBytes, 0, 0, m_bitstream.data(),
                          m_bitstream.size(), &nalSizes, &total, &recon) < 0) {
        // Nothing valid came out: the decoders need a fresh start.
        m_idrCountdown = -1;
        return;
    }
    // While sending, the preview shows the encoder's reconstruction, so the user sees the coded
    // quality and not the raw picture.
    if (recon)
        preview(recon);
    m_qp = trovRateControlUpdate(m_qp, total, isIntra);
    // The quality setting caps the QP and 22 is the floor, which wins: setting 30 turns a QP of 35
    // into 28, while setting 20 gives 22.
    m_qp = std::max(std::min(m_qp, qualitySetting() - 2), 22);
    // Read once, so all payloads of a picture carry the same send time.
    const uint32_t t = timeGetTime();
    if (!m_packetiser)
        m_packetiser = rtpH264Create(1350, 1, 0);
    const uint8_t *payloads = nullptr;
    const int *sizes = nullptr;
    if (!m_packetiser || total <= 0 ||
        rtpH264Packetize(m_packetiser, m_bitstream.data(), size_t(total), &payloads, &sizes) != 0 || !sizes ||
        sizes[0] == 0) {
        // The receivers lose this picture's references: the next is an IDR.
        m_idrCountdown = -1;
        return;
    }
    // Taken from the first payload and applied to the whole picture.
    const int priority = rtpH264NalPriority(payloads, size_t(m_levels));
    uint8_t type = priority == 1 ? MsgVideoDataA : priority == 2 ? MsgVideoDataB : MsgVideoData;
    if (m_isFile)
        type = MsgFileVideoData;
    const bool baseLayer = priority != 1 && priority != 2;
    int sentForPicture = 0;
    int count = 0;
    for (const int *n = sizes; *n; ++n, ++count) {
        const int length = std::min(*n, kMaxPayload);
        int counter = 0;
        // Only base-layer packets are numbered, matching the receiver's detectLoss, which skips
        // the other layers; a lost upper-layer packet therefore triggers no key-frame request. The
        // 8-bit counter wraps at a multiple of 16, so 15 is always followed by 0.
        if (baseLayer)
            counter = m_packetCounter++ & 15;
        // The size list ends with a zero, so n[1] can be read for every payload, and a zero there
        // marks the last one.
        const uint32_t flags = VideoPacketFlags::make(length, counter, n[1] == 0, t, isIntra != 0);
        MessageHeader(type, participantId(0), flags).write(m_packet.data());
        std::memcpy(m_packet.data() + kHeaderSize, payloads, size_t(length));
        payloads += *n;
        if (m_engine)
            m_engine->sendToAll(m_packet.data(), kHeaderSize + size_t(length), CHANNEL_VIDEO, true, false);
        sentForPicture += length;
        // Pacing: the rest of a large picture waits one camera interval,
        // and that camera picture is skipped.
        if (sentForPicture > m_bytesPerFrame && n[1] > m_sliceBytes / 4 && m_targetKbps.load() <= 1280) {
            sentForPicture = 0;
            uint8_t *skipped = nullptr;
            if (m_cameraOpen)
                m_videoIn->nextFrame(&skipped);
        }
    }
    countSentVideo(total + 24 * count);
}

void EncoderSession::countSentVideo(int bytes)
{
    m_statBytes += uint32_t(bytes);
    ++m_statCalls;
    const uint32_t now = timeGetTime();
    // The first call of a window adds no time, which leaves out the gap since the previous window.
    // Unsigned subtraction stays correct when the millisecond clock wraps.
    if (m_statCalls > 1)
        m_statElapsed += now - m_statLast;
    if (m_statCalls == 40) {
        // The elapsed time is a divisor, so it must not be zero. Bits per millisecond equal
        // kbit/s: 100000 bytes in 1600 ms show as 25 fps and 500 kbit/s.
        if (m_statElapsed > 0 && m_stream == 0 && m_engine) {
            const double fps = 40000.0 / m_statElapsed;
            const double kbps = double(m_statBytes) * 8.0 / m_statElapsed;
            m_engine->setVideoInfo(QString::asprintf("%2.1ffps %3.1fkbit/s", fps, kbps));
        }
        m_statBytes = 0;
        m_statCalls = 0;
        m_statElapsed = 0;
    }
    m_statLast = now;
}
