// The access units of the conformance streams through the H.264 RTP
// payload (packetiser, a receiver's reorder buffer, depacketiser) into the
// decoder, as the video sender and receiver chain them: without loss the
// pictures are bit-exact, with one lost packet the receiver learns of the
// damage (depacketiser or decode status) and asks for a key frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "conformance_cases.h"
#include "conformance_harness.h"
#include "rtp_h264.h"

namespace conformance {

namespace {

// The client's camera sender: 1350-byte payload limit less the RTP header.
constexpr int kMaxPayload = 1350;

struct Packet {
    uint32_t seq = 0;
    size_t accessUnit = 0;
    bool last = false;
    std::vector<uint8_t> payload;
};

// Every access unit cut into payloads; false when the packetiser refused
// one (single NAL mode with a unit over the limit).
bool packetise(const Stream &s, int mode, std::vector<Packet> *out)
{
    RtpH264Context *pk = rtpH264Create(kMaxPayload, 1, mode);
    if (!pk)
        return false;
    bool ok = true;
    uint32_t seq = 1000;
    for (size_t i = 0; i < s.accessUnits.size() && ok; ++i) {
        const uint8_t *payloads = nullptr;
        const int *sizes = nullptr;
        if (rtpH264Packetize(pk, s.accessUnits[i].data(), s.accessUnits[i].size(), &payloads, &sizes) != 0) {
            ok = false;
            break;
        }
        for (const int *n = sizes; *n; ++n) {
            Packet p;
            p.seq = seq++;
            p.accessUnit = i;
            p.last = n[1] == 0;
            p.payload.assign(payloads, payloads + *n);
            payloads += *n;
            out->push_back(std::move(p));
        }
    }
    rtpH264Destroy(pk);
    return ok;
}

// NAL units of an Annex-B buffer without start codes and trailing zeros.
std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t> &b)
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0, start = std::string::npos;
    auto close = [&](size_t end) {
        if (start == std::string::npos)
            return;
        while (end > start && b[end - 1] == 0)
            --end;
        units.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
    };
    while (i + 2 < b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            close(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    close(b.size());
    return units;
}

// The receiver: a small reorder buffer by sequence number in front of the
// depacketiser and the decoder. A key frame is asked for when the
// depacketiser reports damage or a decode call fails.
class Receiver {
public:
    explicit Receiver(size_t depth) : depth_(depth), dep_(rtpH264Create(0, 0, 0)) { }
    ~Receiver() { rtpH264Destroy(dep_); }

    void receive(const Packet &p)
    {
        // A packet behind one already given up on is too late.
        if (primed_ && p.seq < next_)
            return;
        held_[p.seq] = p;
        release(false);
    }
    void finish()
    {
        release(true);
        decoder.finish();
    }

    TrovDecoder decoder;
    std::vector<size_t> keyFrameRequests; // access unit of each request
    std::vector<std::vector<uint8_t>> accessUnits;
    int damagedUnits = 0; // reported by the depacketiser
    int decodeErrors = 0; // reported by the decode call

private:
    void release(bool all)
    {
        // The first packets wait until the buffer is full, so one that was
        // overtaken on the way still comes first.
        if (!primed_) {
            if (!all && held_.size() < depth_)
                return;
            primed_ = true;
            next_ = held_.begin()->first;
        }
        while (!held_.empty()) {
            auto it = held_.find(next_);
            if (it == held_.end()) {
                // A gap: wait until the buffer is full, then give it up.
                if (!all && held_.size() < depth_)
                    return;
                it = held_.begin();
            }
            deliver(it->second);
            next_ = it->first + 1;
            held_.erase(it);
        }
    }
    void deliver(const Packet &p)
    {
        const uint8_t *au = nullptr;
        size_t length = 0;
        const int rc = rtpH264Depacketize(dep_, p.payload.data(), p.payload.size(), 0, 0, p.last ? 1 : 0, &au, &length);
        if (rc != 0) {
            keyFrameRequests.push_back(p.accessUnit);
            return;
        }
        if (!au)
            return;
        accessUnits.emplace_back(au, au + length);
        const bool damaged = rtpH264AccessUnitDamaged(dep_) != 0;
        damagedUnits += damaged ? 1 : 0;
        const bool decoded = decoder.feed(au, length);
        decodeErrors += decoded ? 0 : 1;
        if (damaged || !decoded)
            keyFrameRequests.push_back(p.accessUnit);
    }

    size_t depth_;
    RtpH264Context *dep_;
    std::map<uint32_t, Packet> held_;
    uint32_t next_ = 0;
    bool primed_ = false;
};

bool anyUnitOver(const Stream &s, size_t limit)
{
    for (const auto &au : s.accessUnits)
        for (const auto &u : nalUnits(au))
            if (u.size() > limit)
                return true;
    return false;
}

class RtpRoundTrip : public ::testing::TestWithParam<Case> { };

// Both packetisation modes give back every NAL unit of every access unit,
// undamaged; single NAL mode refuses only units over the payload limit.
TEST_P(RtpRoundTrip, AccessUnitsRoundTripInBothModes)
{
    const Stream &s = streamOf(GetParam());
    ASSERT_TRUE(s.error.empty()) << s.error;
    for (int mode : {0, 1}) {
        SCOPED_TRACE("packetization-mode " + std::to_string(mode));
        std::vector<Packet> packets;
        if (!packetise(s, mode, &packets)) {
            EXPECT_EQ(mode, 0);
            EXPECT_TRUE(anyUnitOver(s, kMaxPayload - RTP_H264_HEADER_RESERVE)) << "refused without a long unit";
            continue;
        }
        for (const Packet &p : packets)
            EXPECT_LE(p.payload.size(), static_cast<size_t>(kMaxPayload - RTP_H264_HEADER_RESERVE));
        RtpH264Context *dep = rtpH264Create(0, 0, 0);
        ASSERT_NE(dep, nullptr);
        size_t next = 0;
        for (const Packet &p : packets) {
            const uint8_t *au = nullptr;
            size_t length = 0;
            ASSERT_EQ(rtpH264Depacketize(dep, p.payload.data(), p.payload.size(), 0, 0, p.last, &au, &length), 0);
            ASSERT_EQ(au != nullptr, p.last);
            if (!au)
                continue;
            ASSERT_LT(next, s.accessUnits.size());
            EXPECT_EQ(rtpH264AccessUnitDamaged(dep), 0);
            EXPECT_EQ(nalUnits(std::vector<uint8_t>(au, au + length)), nalUnits(s.accessUnits[next]))
                << "access unit " << next;
            ++next;
        }
        EXPECT_EQ(next, s.accessUnits.size());
        rtpH264Destroy(dep);
    }
}

INSTANTIATE_TEST_SUITE_P(All, RtpRoundTrip, ::testing::ValuesIn(allCases()),
                         [](const auto &i) { return std::string(i.param.name); });

class RtpChain : public ::testing::TestWithParam<Case> { };

// Packets reordered in flight (each moved up to three places) and put back
// in order by the receiver decode to exactly what libavcodec makes of the
// stream, with no key-frame request; in single NAL mode (the camera
// sender's) where every unit fits a payload, and with STAP-A and FU-A.
TEST_P(RtpChain, ReorderedPacketsDecodeBitExact)
{
    if (GetParam().missing)
        std::printf("pending: %s\n", GetParam().missing);
    const Stream &s = streamOf(GetParam());
    ASSERT_TRUE(s.error.empty()) << s.error;
    const Decoded ref = decodeLibav(s);
    ASSERT_TRUE(ref.errors.empty());
    for (int mode : {0, 1}) {
        SCOPED_TRACE("packetization-mode " + std::to_string(mode));
        std::vector<Packet> packets;
        if (!packetise(s, mode, &packets)) {
            ASSERT_EQ(mode, 0);
            continue;
        }
        std::mt19937 rng(7);
        std::vector<std::pair<size_t, Packet>> keyed;
        for (size_t i = 0; i < packets.size(); ++i)
            keyed.emplace_back(i + rng() % 4, packets[i]);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        size_t moved = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            moved += keyed[i].second.seq != packets[i].seq ? 1 : 0;
            packets[i] = keyed[i].second;
        }
        ASSERT_GT(moved, 0u);
        Receiver rx(8);
        for (const Packet &p : packets)
            rx.receive(p);
        rx.finish();
        EXPECT_TRUE(rx.keyFrameRequests.empty())
            << rx.keyFrameRequests.size() << " requests, first at access unit " << rx.keyFrameRequests[0];
        EXPECT_EQ(comparePictures(ref.pictures, rx.decoder.pictures), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Live, RtpChain, ::testing::ValuesIn(casesWhere(true)),
                         [](const auto &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(DISABLED_Pending, RtpChain, ::testing::ValuesIn(casesWhere(false)),
                         [](const auto &i) { return std::string(i.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RtpChain);

// The packet kinds whose loss the chain must notice on its own, without the
// receiver's sequence numbers.
enum class Lost { Nothing, FragmentStart, FragmentMiddle, FragmentEnd, ParameterSets };

struct LossCase {
    const char *name;
    Lost lost;
};

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

class RtpLoss : public ::testing::TestWithParam<LossCase> { };

// One packet of the second key picture is lost: the receiver asks for a
// key frame in that access unit, the decoder goes on without a crash, and
// from the next key picture on every picture is bit-exact again.
TEST_P(RtpLoss, OneLostPacketAsksForAKeyFrameAndTheNextKeyPictureHeals)
{
    // Key pictures every 6 pictures, large enough to be fragmented.
    static const Stream s = [] {
        X264Options o = x264Baseline();
        o.keyint = 6;
        o.crf = 18;
        return encodeX264(seqOf(320, 240, 16), o);
    }();
    ASSERT_TRUE(s.error.empty()) << s.error;
    std::vector<Packet> packets;
    ASSERT_TRUE(packetise(s, 1, &packets));
    const Decoded ref = decodeLibav(s);
    ASSERT_TRUE(ref.errors.empty());
    ASSERT_EQ(ref.pictures.size(), s.accessUnits.size());

    // The key pictures: access units that carry an IDR slice.
    std::vector<size_t> keys;
    for (size_t i = 0; i < s.accessUnits.size(); ++i)
        for (const auto &u : nalUnits(s.accessUnits[i]))
            if (!u.empty() && (u[0] & 0x1f) == 5) {
                keys.push_back(i);
                break;
            }
    ASSERT_GE(keys.size(), 3u);
    // The packets of the second key picture: a STAP-A with the parameter
    // sets, then FU-A fragments of the slice.
    const size_t target = keys[1], heal = keys[2];
    std::vector<size_t> fu;
    size_t stap = packets.size();
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].accessUnit != target)
            continue;
        const int type = packets[i].payload[0] & 0x1f;
        if (type == 24)
            stap = i;
        else if (type == 28)
            fu.push_back(i);
    }
    ASSERT_LT(stap, packets.size()) << "no STAP-A in the key picture";
    ASSERT_GE(fu.size(), 3u) << "the key picture's slice is not fragmented in three";
    size_t drop = packets.size();
    switch (GetParam().lost) {
    case Lost::Nothing: break;
    case Lost::FragmentStart: drop = fu.front(); break;
    case Lost::FragmentMiddle: drop = fu[fu.size() / 2]; break;
    case Lost::FragmentEnd: drop = fu.back(); break;
    case Lost::ParameterSets: drop = stap; break;
    }
    if (drop < packets.size())
        packets.erase(packets.begin() + static_cast<long>(drop));

    Receiver rx(4);
    for (const Packet &p : packets)
        rx.receive(p);
    rx.finish();
    const Lost lost = GetParam().lost;
    if (lost == Lost::Nothing || lost == Lost::ParameterSets) {
        // A lost repeat of unchanged parameter sets costs nothing.
        EXPECT_TRUE(rx.keyFrameRequests.empty());
        EXPECT_EQ(comparePictures(ref.pictures, rx.decoder.pictures), "");
        return;
    }
    ASSERT_FALSE(rx.keyFrameRequests.empty()) << "the loss went unnoticed";
    // Without its last packet the access unit has no marker: it is handed
    // over with the next one.
    EXPECT_EQ(rx.keyFrameRequests.front(), lost == Lost::FragmentEnd ? target + 1 : target);
    if (lost == Lost::FragmentMiddle) {
        // Start and end arrived: only the decoder can see the hole.
        EXPECT_EQ(rx.damagedUnits, 0);
        EXPECT_GT(rx.decodeErrors, 0);
    } else {
        EXPECT_GT(rx.damagedUnits, 0);
    }
    // The pictures before the loss are whole; those up to the next key
    // picture may be damaged or missing; from it on all are whole again.
    const size_t tail = s.accessUnits.size() - heal;
    ASSERT_GE(rx.decoder.pictures.size(), target + tail);
    const auto &got = rx.decoder.pictures;
    EXPECT_EQ(comparePictures({ref.pictures.begin(), ref.pictures.begin() + static_cast<long>(target)},
                              {got.begin(), got.begin() + static_cast<long>(target)}),
              "");
    EXPECT_EQ(comparePictures({ref.pictures.end() - static_cast<long>(tail), ref.pictures.end()},
                              {got.end() - static_cast<long>(tail), got.end()}),
              "");
}

INSTANTIATE_TEST_SUITE_P(Losses, RtpLoss,
                         ::testing::Values(LossCase{"nothing", Lost::Nothing},
                                           LossCase{"fragment_start", Lost::FragmentStart},
                                           LossCase{"fragment_middle", Lost::FragmentMiddle},
                                           LossCase{"fragment_end", Lost::FragmentEnd},
                                           LossCase{"parameter_sets", Lost::ParameterSets}),
                         [](const auto &i) { return std::string(i.param.name); });

// Without the receiver's reorder buffer, a fragment that arrives before
// its start is dropped and reported: reordering alone never yields a
// silently wrong access unit from the depacketiser.
TEST(RtpDepacketiser, FragmentsOutOfOrderAreReportedAsDamage)
{
    const Stream &s = streamOf(allCases().front());
    ASSERT_TRUE(s.error.empty()) << s.error;
    std::vector<Packet> packets;
    ASSERT_TRUE(packetise(s, 1, &packets));
    size_t first = packets.size();
    for (size_t i = 0; i + 1 < packets.size(); ++i)
        if ((packets[i].payload[0] & 0x1f) == 28 && (packets[i].payload[1] & 0x80)) {
            first = i;
            break;
        }
    ASSERT_LT(first, packets.size()) << "no fragmented unit";
    std::swap(packets[first], packets[first + 1]);
    RtpH264Context *dep = rtpH264Create(0, 0, 0);
    bool damaged = false;
    for (const Packet &p : packets) {
        const uint8_t *au = nullptr;
        size_t length = 0;
        rtpH264Depacketize(dep, p.payload.data(), p.payload.size(), 0, 0, p.last, &au, &length);
        if (au && p.accessUnit == packets[first].accessUnit)
            damaged = rtpH264AccessUnitDamaged(dep) != 0;
    }
    rtpH264Destroy(dep);
    EXPECT_TRUE(damaged);
}

} // namespace
} // namespace conformance
