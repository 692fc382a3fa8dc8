// The receive-rate estimator: on the receiving side, for the camera stream
// of every sender, the rate measured over local arrival time and over the
// sender's own clock. When a queue builds up on the path the first falls
// behind the second; the estimator then shares the measured capacity among
// the streams and tells the affected senders a lower limit (kbit/s, 1 kbit
// = 1024 bits), and later raises it again in small steps.
#pragma once

#include <QMutex>

#include <cstdint>
#include <map>
#include <memory>

// What the estimator needs of a receiving stream: a way to send its sender
// a limit. false when the stream sent one too recently.
class BandwidthLimitedStream {
public:
    virtual ~BandwidthLimitedStream() = default;
    virtual bool sendBandwidthLimit(unsigned kbps) = 0;
};

class BandwidthStatistics {
public:
    struct StreamRecord {
        uint32_t totalBytes = 0;
        uint32_t bytesAtLastStep = 0;
        uint32_t lastArrivalMs = 0;
        uint32_t lastSenderMs = 0;
        int32_t arrivalRates[10] = {};
        int32_t senderRates[10] = {};
        float meanArrivalRate = 0;
        float meanSenderRate = 0;
        uint32_t ringIndex = 0;
        BandwidthLimitedStream *session = nullptr;
        uint32_t limitKbps = 0;
        uint32_t limitTimeMs = 0;
        uint32_t lastRecoveryMs = 0;

        void init(BandwidthLimitedStream *s);
        void clear();
        bool slotValid(int i) const { return arrivalRates[i] != 0 || senderRates[i] != 0; }
        // limitKbps or meanSenderRate, whichever is larger.
        int currentRate() const;
    };

    // The process's estimator, made on first use. Throws the text
    // "BandwidthStatistics instance already exists" for a second one.
    static BandwidthStatistics &instance();
    BandwidthStatistics();
    ~BandwidthStatistics();

    void registerSession(BandwidthLimitedStream *session);
    void unregisterSession(BandwidthLimitedStream *session);
    void addBytes(BandwidthLimitedStream *session, uint32_t bytes);
    // senderMs: the packet's time on the sender's clock. A new limit for
    // the caller to send its own sender, or 0; may itself send limits to
    // other senders.
    uint32_t evaluate(BandwidthLimitedStream *session, uint32_t senderMs, bool lastOfFrame);

    // A copy of a stream's record (for the status of a call); false when
    // the stream has none.
    bool record(BandwidthLimitedStream *session, StreamRecord &out) const;

private:
    void updateRates(StreamRecord &r, uint32_t now, uint32_t senderMs);
    uint32_t evaluateStream(StreamRecord &r, uint32_t now);
    bool idle(const StreamRecord &r, uint32_t now) const;

    mutable QMutex m_mutex;
    std::map<BandwidthLimitedStream *, std::unique_ptr<StreamRecord>> m_records;
};
