/*
 * Measures how fast each registered stream is sent and how fast it arrives, asks senders to slow
 * down when data arrives more slowly than it was sent, and later raises the limits again. addBytes
 * counts the bytes; evaluate turns them into rate samples, divides the arriving rate among the
 * streams under congestion and then lets evaluateStream consider a recovery for the calling
 * stream. Reductions go out through sendBandwidthLimit, while a recovery is handed back as
 * evaluate's return value. evaluate holds m_mutex throughout, the sends included, and its helpers
 * rely on that.
 */
#include "BandwidthStatistics.h"

#include "mediaclock.h"

#include <QMutexLocker>

#include <atomic>
#include <cmath>
#include <cstdio>

namespace {

std::atomic<bool> instanceExists{false};

// The rate of a byte count over a span: kbit/s in double, 0 for an empty
// span (the slot stays invalid then).
int32_t rateOf(uint32_t bytes, uint32_t spanMs)
{
    if (spanMs == 0)
        return 0;
    // A kbit is 1024 bits here: 64000 bytes in 500 ms give 1000.
    return int32_t(double(bytes) * 8.0 / 1024.0 / (double(spanMs) / 1000.0));
}

// Down to the steps a sender can be told: at least 64, then multiples of
// 16, 32 and 64 as the rate grows.
uint32_t roundLimit(uint32_t n)
{
    if (n < 64)
        return 64;
    // Rounding is downwards: 100 becomes 96, 200 becomes 192 and 300 becomes 256.
    if (n < 128)
        return n & ~15u;
    if (n < 256)
        return n & ~31u;
    return n & ~63u;
}

// One recovery step up from a rate: 100 gives 108, 300 gives 332.
int steppedRate(int x)
{
    if (x < 128)
        return x + 8;
    if (x < 256)
        return x + 16;
    return x + 32;
}

} // namespace

void BandwidthStatistics::StreamRecord::init(BandwidthLimitedStream *s)
{
    *this = StreamRecord();
    session = s;
}

// Drops the samples of an idle stream but keeps its limit and the limit's times, so that recovery
// can go on from there when data flows again.
void BandwidthStatistics::StreamRecord::clear()
{
    BandwidthLimitedStream *s = session;
    const uint32_t limit = limitKbps, limitTime = limitTimeMs, recovery = lastRecoveryMs;
    *this = StreamRecord();
    session = s;
    limitKbps = limit;
    limitTimeMs = limitTime;
    lastRecoveryMs = recovery;
}

// A stream sending below its limit still counts with the whole limit.
int BandwidthStatistics::StreamRecord::currentRate() const { return int(std::max(float(limitKbps), meanSenderRate)); }

BandwidthStatistics &BandwidthStatistics::instance()
{
    // Never destroyed: decoder sessions owned by objects of static storage
    // unregister from it during exit, after function statics are gone.
    static BandwidthStatistics *statistics = new BandwidthStatistics;
    return *statistics;
}

BandwidthStatistics::BandwidthStatistics()
{
    if (instanceExists.exchange(true))
        throw "BandwidthStatistics instance already exists";
}

BandwidthStatistics::~BandwidthStatistics() { instanceExists.store(false); }

void BandwidthStatistics::registerSession(BandwidthLimitedStream *session)
{
    QMutexLocker lock(&m_mutex);
    auto r = std::make_unique<StreamRecord>();
    r->init(session);
    // Registering a session again replaces its record and starts its statistics afresh.
    m_records[session] = std::move(r);
}

void BandwidthStatistics::unregisterSession(BandwidthLimitedStream *session)
{
    QMutexLocker lock(&m_mutex);
    m_records.erase(session);
}

void BandwidthStatistics::addBytes(BandwidthLimitedStream *session, uint32_t bytes)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_records.find(session);
    if (it != m_records.end())
        it->second->totalBytes += bytes;
}

bool BandwidthStatistics::record(BandwidthLimitedStream *session, StreamRecord &out) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_records.find(session);
    if (it == m_records.end())
        return false;
    out = *it->second;
    return true;
}

void BandwidthStatistics::updateRates(StreamRecord &r, uint32_t now, uint32_t senderMs)
{
    const uint32_t bytes = r.totalBytes - r.bytesAtLastStep;
    r.arrivalRates[r.ringIndex] = rateOf(bytes, now - r.lastArrivalMs);
    r.senderRates[r.ringIndex] = rateOf(bytes, senderMs - r.lastSenderMs);
    r.ringIndex = (r.ringIndex + 1) % 10;
    r.lastArrivalMs = now;
    r.lastSenderMs = senderMs;
    r.bytesAtLastStep = r.totalBytes;
    double arrival = 0, sender = 0;
    int valid = 0;
    for (int i = 0; i < 10; ++i) {
        if (!r.slotValid(i))
            continue;
        arrival += r.arrivalRates[i];
        sender += r.senderRates[i];
        ++valid;
    }
    r.meanArrivalRate = valid ? float(arrival / valid) : 0.0f;
    r.meanSenderRate = valid ? float(sender / valid) : 0.0f;
}

bool BandwidthStatistics::idle(const StreamRecord &r, uint32_t now) const
{
    // The signed difference stays right when the millisecond clock wraps.
    return int32_t(now - (r.lastArrivalMs + 10000)) > 0;
}

uint32_t BandwidthStatistics::evaluate(BandwidthLimitedStream *session, uint32_t senderMs, bool lastOfFrame)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_records.find(session);
    if (it == m_records.end())
        return 0;
    StreamRecord &rec = *it->second;
    const uint32_t now = timeGetTime();
    // A step needs the end of a frame and more than 500 ms since the last step; until then the
    // bytes add up for the next sample.
    if (int32_t(now - rec.lastArrivalMs) <= 500 || !lastOfFrame)
        return 0;
    updateRates(rec, now, senderMs);

    int valid = 0, congested = 0;
    for (int i = 0; i < 10; ++i) {
        if (!rec.slotValid(i))
            continue;
        ++valid;
        const double arrival = rec.arrivalRates[i];
        // A sample is congested when the sender is over 10% faster than the arrival: 1120 against
        // 1000 counts, 1080 does not. Testing for zero first avoids the division.
        if (arrival == 0 || (rec.senderRates[i] - arrival) / arrival > 0.1)
            ++congested;
    }
    // Until the ring is full, at least two samples are needed and all must be congested; with ten,
    // eight are enough.
    const bool congestion = (valid >= 2 && valid <= 9 && congested == valid) || (valid == 10 && congested >= 8);
    if (congestion) {
        double arrivalSum = 0, rootSum = 0;
        for (auto &entry : m_records) {
            StreamRecord &r = *entry.second;
            if (r.meanSenderRate == 0)
                continue;
            // The old arrival rate of an idle stream would inflate the total to be shared.
            if (idle(r, now)) {
                r.clear();
                std::fprintf(stdout, "source idle. resetting\n");
                continue;
            }
            arrivalSum += r.meanArrivalRate;
            rootSum += std::sqrt(double(r.meanSenderRate));
        }
        // Nothing to share among when no stream has a rate.
        if (rootSum > 0) {
            for (auto &entry : m_records) {
                StreamRecord &r = *entry.second;
                if (r.meanSenderRate == 0)
                    continue;
                // Square roots favour the slower streams: sender rates of 900 and 400 with 1000
                // arriving give shares of 600 and 400, rounded to 576 and 384.
                const uint32_t share = uint32_t(std::sqrt(double(r.meanSenderRate)) / rootSum * arrivalSum);
                const uint32_t n = roundLimit(share);
                // The limit is recorded only when the send reports success, so a failed one can be
                // tried again at a later congested step.
                if (int64_t(n) < r.currentRate() && r.session && r.session->sendBandwidthLimit(n)) {
                    r.limitTimeMs = now;
                    r.limitKbps = n;
                }
            }
        }
    }
    return evaluateStream(rec, now);
}

uint32_t BandwidthStatistics::evaluateStream(StreamRecord &rec, uint32_t now)
{
    // Recovery waits 20 s after the last reduction and 5 s after the last recovery; a limit time
    // of 0 means there is no reduction to recover from.
    if (rec.limitTimeMs == 0 || int32_t(now - (rec.limitTimeMs + 20000)) < 0 ||
        int32_t(now - (rec.lastRecoveryMs + 5000)) < 0)
        return 0;
    if (rec.meanSenderRate > 1.02f * rec.meanArrivalRate)
        return 0;
    // With a limit of 200, a sender averaging under 180 is not held back by it. Limits up to 128
    // skip this test, so they can rise even when little used.
    if (rec.meanSenderRate < 0.9f * float(rec.limitKbps) && rec.limitKbps > 128)
        return 0;
    for (int i = 0; i < 10; ++i)
        if (!rec.slotValid(i))
            return 0;
    double rootSum = 0, steppedSum = 0;
    for (auto &entry : m_records) {
        StreamRecord &r = *entry.second;
        if (r.meanSenderRate == 0)
            continue;
        if (idle(r, now)) {
            r.clear();
            std::fprintf(stdout, "source idle. resetting\n");
            continue;
        }
        const int x = r.currentRate();
        rootSum += std::sqrt(double(x));
        steppedSum += steppedRate(x);
    }
    if (rootSum <= 0)
        return 0;
    const int x = rec.currentRate();
    const double factor = std::sqrt(double(x)) / rootSum;
    std::fprintf(stdout, "tot:%g limit:%d factor:%g ", steppedSum, x, factor);
    // With current rates of 100 and 400 the stepped sum is 108 + 432 = 540; the first stream gets
    // a third, 180, and rises, while the second gets 360 and keeps its 400.
    const uint32_t next = uint32_t(factor * steppedSum);
    if (next > rec.limitKbps) {
        std::fprintf(stdout, "Recovery %u->%u\n", rec.limitKbps, next);
        // limitTimeMs stays as it was, so the next recovery waits only 5 s, not another 20.
        rec.lastRecoveryMs = now;
        rec.limitKbps = next;
        return next;
    }
    std::fprintf(stdout, "new limit too small -> ignoring (%u/%u)\n", next, rec.limitKbps);
    return 0;
}
