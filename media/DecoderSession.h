// The receiving side of one video stream of one member (stream 0 camera,
// stream 1 media file). The network thread hands it every video message:
// it detects lost packets (and asks the sender for a key frame), feeds the
// receive-rate estimator, reassembles access units and queues each with a
// play-out time that keeps lip sync with the member's audio. Its own
// thread decodes the access units when they are due and shows the pictures
// in the member's tile.
//
// Key-frame request: type 42, 12 bytes on channel 4, word 1 our id, word 2
// the asked sender's id. Bandwidth limit: type 54, 24 bytes on channel 4,
// word 1 our id, word 2 the payload length 12, then the limited sender's
// id, the limit in kbit/s and 0.
#pragma once

#include "BandwidthStatistics.h"
#include "CodecSession.h"

struct TrovHandleBlock;

#include <QMutex>
#include <QSemaphore>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

class EngineServices;
struct RtpH264Context;

class DecoderSession : public CodecSession, public BandwidthLimitedStream {
public:
    static constexpr int kRingEntries = 128;
    static constexpr int kQueueLimit = 64;
    // Lip sync never holds video back longer than this.
    static constexpr int kMaxAudioDelayMs = 264;

    DecoderSession(EngineServices *engine, int stream, int slot, int *error);
    ~DecoderSession() override;

    // On the network thread, for every video message of this stream. file
    // 1: data is the payload; 0: data is the whole message with its header.
    // Never blocks: with a full queue the access unit is dropped.
    void receivePacket(int file, const uint8_t *data, int payloadLength, int last, int sendTime, int counter);
    // Drops everything queued and restarts the decoder (the sender's video
    // stopped, or the session goes).
    void reset();
    // Sends a type-54 limit unless one went out less than 5000 ms ago.
    bool sendBandwidthLimit(unsigned kbps) override;

    int stream() const { return m_stream; }
    int slot() const { return m_slot; }
    // Counts of what the session did, for the call status.
    int packets() const { return m_packets.load(); }
    int resets() const { return m_resets.load(); }
    int pictures() const { return m_pictures.load(); }
    int keyFrameRequests() const { return m_keyRequests.load(); }
    int dropped() const { return m_dropped.load(); }

protected:
    void process() override;
    void wakeLoop() override { m_framesQueued.release(); }

private:
    // The longest wait for a queued unit that is not due yet. An empty ring
    // is waited on without a limit: queuing into it and stopping both end
    // the wait (a stop whose wake-up a reset took is repeated by finish),
    // so an idle stream (every member has two) never wakes its thread.
    static constexpr int kIdleWaitMs = 1000;
    struct Entry {
        uint8_t *data = nullptr;
        int length = 0;
        uint32_t dueMs = 0;
        bool empty = true;
    };

    void requestKeyFrame();
    void detectLoss(int type, const uint8_t *payload, int length, int counter);
    void advanceTimeLine(int sendTime);
    int audioDelayMs() const;
    void queueAccessUnit(const uint8_t *unit, size_t length);
    void decodeEntry(Entry &e);
    void clearQueue();

    EngineServices *m_engine;
    int m_stream;
    int m_slot;
    QString m_memberName;
    TrovHandleBlock *m_decoder = nullptr;
    RtpH264Context *m_depacketiser = nullptr;
    Entry m_ring[kRingEntries];
    int m_writeIndex = 0;
    int m_readIndex = 0;
    QMutex m_ringMutex;
    // Held while a unit is decoded and by reset (before m_ringMutex): the
    // decoder and the tile state belong to whoever holds it.
    QMutex m_decoderMutex;
    // Counts the resets; a unit taken before one is not decoded after it.
    unsigned m_generation = 0;
    QSemaphore m_framesQueued{0};
    QSemaphore m_freeSlots{kQueueLimit};
    bool m_overflowReported = false;
    int m_window = 0;
    int m_shownWidth = 0;
    int m_shownHeight = 0;
    int m_arrivalClock = 0;
    bool m_timeLineStarted = false;
    int m_lastTimestamp = 0;
    uint8_t m_lastCounter = 0;
    std::atomic<uint32_t> m_lastLimitSent{0};
    bool m_limitSentOnce = false;
    bool m_registered = false;
    std::atomic<int> m_packets{0};
    std::atomic<int> m_resets{0};
    std::atomic<int> m_pictures{0};
    std::atomic<int> m_keyRequests{0};
    std::atomic<int> m_dropped{0};
};
