// The codec headers come before Qt's, whose keyword macros they would meet.
#include "trov.h"

#include "DecoderSession.h"

#include "AudioDec.h"
#include "EngineServices.h"
#include "MessageFormat.h"
#include "ParticipantTable.h"
#include "VideoSink.h"
#include "globals.h"
#include "mediaclock.h"
#include "rtp_h264.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

DecoderSession::DecoderSession(EngineServices *engine, int stream, int slot, int *error)
    : m_engine(engine), m_stream(stream), m_slot(slot)
{
    setObjectName(QStringLiteral("video decoder"));
    m_decoder = trovDecoderCreate(0);
    if (error)
        *error = m_decoder ? 0 : 1;
    // A running recording notes who joined (nothing when no log is open).
    // The name is kept: when the call ends the table is emptied before the
    // receivers go, and the line of the leave still names the member.
    m_memberName = QString::fromStdString(participantName(m_slot));
    if (m_engine)
        m_engine->logMemberJoined(m_memberName);
}

DecoderSession::~DecoderSession()
{
    if (m_engine)
        m_engine->logMemberLeft(m_memberName, m_slot);
    finish();
    reset();
    if (m_decoder)
        trovDecoderDestroy(m_decoder);
}

void DecoderSession::requestKeyFrame()
{
    ++m_keyRequests;
    if (!m_engine)
        return;
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgKeyFrameRequest, participantId(0), participantId(m_slot)).write(msg);
    m_engine->sendToParticipant(msg, sizeof msg, m_slot, CHANNEL_CONTROL, false);
}

bool DecoderSession::sendBandwidthLimit(unsigned kbps)
{
    const uint32_t now = timeGetTime();
    if (m_limitSentOnce && int32_t(now - (m_lastLimitSent.load() + 5000)) < 0)
        return false;
    const uint32_t sender = participantId(m_slot);
    std::fprintf(stdout, "%u  %u  0\n", sender, kbps);
    if (m_engine) {
        uint8_t msg[kHeaderSize + 12];
        MessageHeader(MsgBandwidthLimit, participantId(0), 12).write(msg);
        writeLe32(msg + kHeaderSize, sender);
        writeLe32(msg + kHeaderSize + 4, kbps);
        writeLe32(msg + kHeaderSize + 8, 0);
        m_engine->sendToParticipant(msg, sizeof msg, m_slot, CHANNEL_CONTROL, false);
    }
    m_lastLimitSent = now;
    m_limitSentOnce = true;
    return true;
}

void DecoderSession::detectLoss(int type, const uint8_t *payload, int length, int counter)
{
    if (m_stream == 0) {
        if (type != MsgVideoData)
            return;
        if (counter == 0 && m_lastCounter == 0)
            return;
    } else if (rtpH264NalPriority(payload, 3) != 0) {
        return;
    }
    ++m_lastCounter;
    if (((m_lastCounter ^ counter) & 15) == 0)
        return;
    // A packet that starts with an SPS begins a key frame anyway.
    if (length < 1 || (payload[0] & 0x1F) != 7)
        requestKeyFrame();
    m_lastCounter = uint8_t(counter);
}

void DecoderSession::advanceTimeLine(int sendTime)
{
    if (!m_timeLineStarted) {
        m_arrivalClock = int(timeGetTime());
        m_lastTimestamp = sendTime;
        m_timeLineStarted = true;
    }
    int delta = sendTime - m_lastTimestamp;
    if (sendTime + 8192 <= m_lastTimestamp)
        delta += 16384;
    m_arrivalClock += delta;
    m_lastTimestamp = sendTime;
}

int DecoderSession::audioDelayMs() const
{
    if (!m_engine)
        return 0;
    // The engine deletes a member's audio receiver under this lock, so the
    // receiver stays alive while its delay is read.
    std::lock_guard<PriorityInheritingMutex> lock(audioMixMutex);
    AudioDec *audio = m_engine->audioDec(m_slot);
    if (!audio)
        return 0;
    const int delay = audio->averageDelay();
    return delay < kMaxAudioDelayMs ? (delay > 0 ? delay : 0) : kMaxAudioDelayMs;
}

void DecoderSession::receivePacket(int file, const uint8_t *data, int payloadLength, int last, int sendTime,
                                   int counter)
{
    // Empty payloads carry nothing to decode or count.
    if (!data || payloadLength <= 0)
        return;
    ++m_packets;
    const uint8_t *payload = file ? data : data + kHeaderSize;
    const int type = file ? MsgFileVideoData : data[0];
    detectLoss(type, payload, payloadLength, counter);
    advanceTimeLine(sendTime);
    if (m_stream == 0) {
        BandwidthStatistics &statistics = BandwidthStatistics::instance();
        if (!m_registered) {
            statistics.registerSession(this);
            m_registered = true;
        }
        statistics.addBytes(this, uint32_t(payloadLength));
        const uint32_t limit = statistics.evaluate(this, uint32_t(m_arrivalClock), last != 0);
        if (limit > 0)
            sendBandwidthLimit(limit);
    }
    if (!m_depacketiser)
        m_depacketiser = rtpH264Create(0, 0, 0);
    if (!m_depacketiser)
        return;
    const uint8_t *unit = nullptr;
    size_t unitLength = 0;
    const int r = rtpH264Depacketize(m_depacketiser, payload, size_t(payloadLength), 0, 0, last, &unit, &unitLength);
    if (r < 0) {
        requestKeyFrame();
        return;
    }
    if (!unit || unitLength == 0)
        return;
    if (rtpH264AccessUnitDamaged(m_depacketiser))
        requestKeyFrame();
    queueAccessUnit(unit, unitLength);
}

void DecoderSession::queueAccessUnit(const uint8_t *unit, size_t length)
{
    // The network thread never waits for the decoder: with the queue full
    // the unit goes, and one key-frame request lets the stream recover.
    if (!m_freeSlots.tryAcquire(1)) {
        ++m_dropped;
        if (!m_overflowReported) {
            m_overflowReported = true;
            requestKeyFrame();
        }
        return;
    }
    m_overflowReported = false;
    uint8_t *copy = new (std::nothrow) uint8_t[length + 100];
    if (!copy) {
        m_freeSlots.release();
        return;
    }
    std::memcpy(copy, unit, length);
    std::memset(copy + length, 0, 100);
    const uint32_t due = timeGetTime() + uint32_t(audioDelayMs());
    bool first = false;
    {
        QMutexLocker lock(&m_ringMutex);
        first = m_ring[m_readIndex].empty;
        Entry &e = m_ring[m_writeIndex];
        e.data = copy;
        e.length = int(length);
        e.dueMs = due;
        e.empty = false;
        m_writeIndex = (m_writeIndex + 1) % kRingEntries;
    }
    // The loop waits for the unit in front to be due; only a unit that is
    // the front now has to end that wait.
    if (first)
        m_framesQueued.release();
}

void DecoderSession::decodeEntry(Entry &e)
{
    const uint8_t *picture = nullptr;
    int w = 0, h = 0, format = 0, sliceType = 0;
    int status = trovDecoderDecode(m_decoder, e.data, e.length, &picture, &w, &h, &format, &sliceType);
    if (status != TROV_DECODE_ERROR && w != 0 && h != 0 && m_engine) {
        if (m_window == 0) {
            m_window = m_engine->get_video_window(participantName(m_slot).c_str(), w, h, m_stream);
            m_shownWidth = w;
            m_shownHeight = h;
        } else if (m_window > 0 && (w != m_shownWidth || h != m_shownHeight)) {
            m_engine->get_video_window(participantName(m_slot).c_str(), w, h, m_stream);
            m_shownWidth = w;
            m_shownHeight = h;
        }
    }
    m_width = w;
    m_height = h;
    if (status > 0 && (status & TROV_DECODE_PICTURE)) {
        if (m_window > 0 && findVideoWindow(m_slot, m_stream) >= 0 && picture &&
            pushToVideoItem(m_window, picture, m_shownWidth, m_shownHeight, false))
            ++m_pictures;
        // The picture was completed by the next picture's data: decode
        // those again for the picture they belong to.
        status = trovDecoderDecode(m_decoder, e.data, e.length, &picture, &w, &h, &format, &sliceType);
    }
    if (status == TROV_DECODE_ERROR)
        requestKeyFrame();
}

void DecoderSession::process()
{
    setPriority(QThread::HighestPriority);
    // The wait ends with a unit queued into an empty ring, with a stop
    // (wakeLoop), or when the unit in front is due; it never polls an
    // empty queue, nor wakes for units queued behind the front (a pass
    // every 4 ms costs two threads per member several % of a core while
    // nothing comes).
    int waitMs = 0;
    while (true) {
        ThreadMessage m;
        if (getMessage(m) && m.code == THREAD_MSG_STOP)
            break;
        m_framesQueued.tryAcquire(1, waitMs);
        QMutexLocker lock(&m_ringMutex);
        Entry &e = m_ring[m_readIndex];
        if (e.empty) {
            waitMs = -1; // until a unit comes or the session ends
            continue;
        }
        const int32_t early = int32_t(e.dueMs - timeGetTime());
        if (early > 0) {
            waitMs = std::min<int32_t>(early, kIdleWaitMs);
            continue;
        }
        waitMs = 0;
        Entry taken = e;
        e = Entry();
        m_readIndex = (m_readIndex + 1) % kRingEntries;
        // The slot is free once the unit is taken; releasing it under the
        // ring's lock keeps reset's count of taken slots exact.
        m_freeSlots.release();
        const unsigned generation = m_generation;
        lock.unlock();
        // Decoding runs outside the ring's lock, so the network thread never
        // waits for a picture to be decoded; a reset in between (which
        // holds both locks) makes the taken unit stale.
        {
            QMutexLocker decoding(&m_decoderMutex);
            if (taken.data && m_decoder && generation == m_generation)
                decodeEntry(taken);
        }
        delete[] taken.data;
    }
}

void DecoderSession::clearQueue()
{
    for (Entry &e : m_ring) {
        delete[] e.data;
        e = Entry();
    }
    m_writeIndex = m_readIndex = 0;
    const int taken = kQueueLimit - m_freeSlots.available();
    if (taken > 0)
        m_freeSlots.release(taken);
    while (m_framesQueued.tryAcquire(1)) {
    }
}

void DecoderSession::reset()
{
    ++m_resets;
    QMutexLocker decoding(&m_decoderMutex);
    QMutexLocker lock(&m_ringMutex);
    ++m_generation;
    clearQueue();
    m_overflowReported = false;
    m_arrivalClock = 0;
    m_lastTimestamp = 0;
    m_timeLineStarted = false;
    m_window = 0;
    m_width = m_height = 0;
    m_lastCounter = 0;
    if (m_depacketiser)
        rtpH264Destroy(m_depacketiser);
    m_depacketiser = nullptr;
    if (m_decoder)
        trovDecoderDestroy(m_decoder);
    m_decoder = trovDecoderCreate(0);
    if (m_registered) {
        BandwidthStatistics::instance().unregisterSession(this);
        m_registered = false;
    }
}
