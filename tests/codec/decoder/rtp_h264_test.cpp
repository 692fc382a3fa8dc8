// H.264 RTP payload: packetiser limits and layouts, depacketiser framing,
// loss and hostile payloads, and round trips of libx264 streams; the SDP
// parameter sets are checked against what ffmpeg writes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "rtp_h264.h"
#include "stream_fixture.h"

using namespace testing_streams;

namespace {

struct CtxDeleter {
    void operator()(RtpH264Context *c) const { rtpH264Destroy(c); }
};
using Ctx = std::unique_ptr<RtpH264Context, CtxDeleter>;

std::vector<uint8_t> unit(int header, size_t size, uint8_t fill = 0x5a)
{
    std::vector<uint8_t> u(size, fill);
    u[0] = static_cast<uint8_t>(header);
    for (size_t i = 1; i < size; ++i)
        u[i] = static_cast<uint8_t>(i * 7 + 1) | 0x10; // never two zero bytes
    return u;
}

std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>> &units)
{
    std::vector<uint8_t> out;
    for (const auto &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

std::vector<std::vector<uint8_t>> packetize(RtpH264Context *ctx, const std::vector<uint8_t> &au, int *rc)
{
    const uint8_t *payloads = nullptr;
    const int *sizes = nullptr;
    *rc = rtpH264Packetize(ctx, au.data(), au.size(), &payloads, &sizes);
    std::vector<std::vector<uint8_t>> out;
    if (*rc != 0)
        return out;
    for (const int *s = sizes; *s; ++s) {
        out.emplace_back(payloads, payloads + *s);
        payloads += *s;
    }
    return out;
}

// Feeds payloads in order, the marker on the last; returns the access unit.
std::vector<uint8_t> depacketize(RtpH264Context *ctx, const std::vector<std::vector<uint8_t>> &payloads)
{
    std::vector<uint8_t> au;
    for (size_t i = 0; i < payloads.size(); ++i) {
        const uint8_t *out = nullptr;
        size_t len = 0;
        EXPECT_EQ(0, rtpH264Depacketize(ctx, payloads[i].data(), payloads[i].size(), 0, 0, i + 1 == payloads.size(),
                                        &out, &len));
        if (i + 1 < payloads.size())
            EXPECT_EQ(nullptr, out);
        else if (out)
            au.assign(out, out + len);
    }
    return au;
}

TEST(RtpPacketize, SingleNalModeHoldsUnitsToTheLimit)
{
    Ctx ctx(rtpH264Create(1350, 1, 0));
    ASSERT_TRUE(ctx);
    int rc = 0;
    auto p = packetize(ctx.get(), annexB({unit(0x65, 1338)}), &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ(1338u, p[0].size());
    EXPECT_EQ(0x65, p[0][0]);

    const uint8_t *payloads = reinterpret_cast<const uint8_t *>(1);
    const int *sizes = reinterpret_cast<const int *>(1);
    auto big = annexB({unit(0x65, 1339)});
    EXPECT_EQ(-1, rtpH264Packetize(ctx.get(), big.data(), big.size(), &payloads, &sizes));
    EXPECT_EQ(nullptr, payloads);
    EXPECT_EQ(nullptr, sizes);
}

TEST(RtpPacketize, RefusesBadModesAndInput)
{
    EXPECT_EQ(nullptr, rtpH264Create(1350, 1, 2));
    Ctx ctx(rtpH264Create(0, 1, 1));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(1500, ctx->maxPayload);
    int rc = 0;
    std::vector<uint8_t> noStartCode = {1, 2, 3, 4, 5, 6};
    packetize(ctx.get(), noStartCode, &rc);
    EXPECT_EQ(-1, rc);
}

TEST(RtpPacketize, FuAFragmentsCarryTheUnitWithoutItsHeader)
{
    Ctx ctx(rtpH264Create(1350, 1, 1));
    ASSERT_TRUE(ctx);
    auto u = unit(0x65, 3000);
    int rc = 0;
    auto p = packetize(ctx.get(), annexB({u}), &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(3u, p.size());
    EXPECT_EQ(1336u, p[0].size());
    EXPECT_EQ(1336u, p[1].size());
    EXPECT_EQ(333u, p[2].size());
    for (const auto &f : p)
        EXPECT_EQ(0x60 | 28, f[0]); // NRI kept, type FU-A
    EXPECT_EQ(0x80 | 5, p[0][1]);
    EXPECT_EQ(5, p[1][1]);
    EXPECT_EQ(0x40 | 5, p[2][1]);
    std::vector<uint8_t> body;
    for (const auto &f : p)
        body.insert(body.end(), f.begin() + 2, f.end());
    EXPECT_EQ(std::vector<uint8_t>(u.begin() + 1, u.end()), body);

    Ctx dec(rtpH264Create(0, 0, 0));
    EXPECT_EQ(annexB({u}), depacketize(dec.get(), p));
    EXPECT_EQ(0, rtpH264AccessUnitDamaged(dec.get()));
}

TEST(RtpPacketize, FuASplitAtThePayloadLimit)
{
    // 1350 bytes of payload leave 1338 for the unit (the RTP header
    // reserve): a unit of 1338 bytes goes whole, one more byte fragments;
    // a fragment holds 1334 bytes and a last one up to 1336, so its payload
    // (with the two FU bytes) is exactly the limit, and one byte more needs
    // a further fragment.
    const struct {
        size_t unitSize;
        std::vector<size_t> payloads;
    } cases[] = {
        {1338, {1338}}, {1339, {1336, 6}}, {2671, {1336, 1338}}, {2672, {1336, 1336, 5}}, {4005, {1336, 1336, 1338}},
    };
    for (const auto &c : cases) {
        Ctx ctx(rtpH264Create(1350, 1, 1));
        ASSERT_TRUE(ctx);
        const auto u = unit(0x41, c.unitSize);
        int rc = 0;
        const auto p = packetize(ctx.get(), annexB({u}), &rc);
        ASSERT_EQ(0, rc) << c.unitSize;
        std::vector<size_t> sizes;
        for (const auto &f : p)
            sizes.push_back(f.size());
        EXPECT_EQ(c.payloads, sizes) << "unit of " << c.unitSize;
        if (p.size() > 1) {
            EXPECT_EQ(0x80 | 1, p.front()[1]) << c.unitSize; // start bit on the first only
            EXPECT_EQ(0x40 | 1, p.back()[1]) << c.unitSize; // end bit on the last only
        }
        Ctx dec(rtpH264Create(0, 0, 0));
        EXPECT_EQ(annexB({u}), depacketize(dec.get(), p)) << c.unitSize;
        EXPECT_EQ(0, rtpH264AccessUnitDamaged(dec.get()));
    }
}

TEST(RtpPacketize, ParameterSetsGoInOneStapA)
{
    Ctx ctx(rtpH264Create(1350, 1, 1));
    auto sps = unit(0x67, 12), pps = unit(0x68, 5), idr = unit(0x65, 200);
    int rc = 0;
    auto p = packetize(ctx.get(), annexB({sps, pps, idr}), &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(2u, p.size());
    std::vector<uint8_t> stap = {0x60 | 24, 0, 12};
    stap.insert(stap.end(), sps.begin(), sps.end());
    stap.insert(stap.end(), {0, 5});
    stap.insert(stap.end(), pps.begin(), pps.end());
    EXPECT_EQ(stap, p[0]);
    EXPECT_EQ(idr, p[1]);

    // Parameter sets in the middle of an access unit are not sent.
    p = packetize(ctx.get(), annexB({idr, sps, pps}), &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(1u, p.size());

    // Parameter sets that do not fit one payload travel on their own, so no
    // payload ever exceeds the limit.
    auto bigSps = unit(0x67, 1000), bigPps = unit(0x68, 900);
    p = packetize(ctx.get(), annexB({bigSps, bigPps, idr}), &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(3u, p.size());
    for (const auto &x : p)
        EXPECT_LE(x.size(), 1338u);
    Ctx dec(rtpH264Create(0, 0, 0));
    EXPECT_EQ(annexB({bigSps, bigPps, idr}), depacketize(dec.get(), p));
}

TEST(RtpDepacketize, ReturnsTheAccessUnitAtTheMarker)
{
    Ctx dec(rtpH264Create(0, 0, 0));
    ASSERT_TRUE(dec);
    auto a = unit(0x41, 20), b = unit(0x41, 30), c = unit(0x01, 3);
    EXPECT_EQ(annexB({a, b, c}), depacketize(dec.get(), {a, b, c}));
    // The next access unit starts empty.
    EXPECT_EQ(annexB({c}), depacketize(dec.get(), {c}));
}

TEST(RtpDepacketize, KeysDelimitAccessUnitsWithoutMarker)
{
    Ctx dec(rtpH264Create(0, 0, 0));
    auto a = unit(0x41, 20), b = unit(0x41, 30);
    const uint8_t *out = nullptr;
    size_t len = 0;
    EXPECT_EQ(0, rtpH264Depacketize(dec.get(), a.data(), a.size(), 7, 9, 0, &out, &len));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, rtpH264Depacketize(dec.get(), a.data(), a.size(), 7, 9, 0, &out, &len));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, rtpH264Depacketize(dec.get(), b.data(), b.size(), 8, 9, 0, &out, &len));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(annexB({a, a, b}), std::vector<uint8_t>(out, out + len));
}

// Damaged and hostile payloads: the access unit keeps only whole units and
// says it lost data.
TEST(RtpDepacketize, LossAndHostilePayloadsAreDetected)
{
    Ctx pk(rtpH264Create(1350, 1, 1));
    auto u = unit(0x65, 5000), v = unit(0x41, 100);
    int rc = 0;
    auto p = packetize(pk.get(), annexB({v, u, v}), &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(6u, p.size()); // v, four fragments of u, v

    struct Case {
        const char *name;
        std::vector<int> order; // payload indexes fed, in this order
    };
    const Case cases[] = {
        {"first fragment lost", {0, 2, 3, 4, 5}},
        {"last fragment lost", {0, 1, 2, 3, 5}},
        {"end before start", {0, 4, 1, 2, 3, 5}},
        {"access unit ends inside a unit", {0, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ctx dec(rtpH264Create(0, 0, 0));
        std::vector<std::vector<uint8_t>> fed;
        for (int i : c.order)
            fed.push_back(p[static_cast<size_t>(i)]);
        auto au = depacketize(dec.get(), fed);
        EXPECT_EQ(1, rtpH264AccessUnitDamaged(dec.get()));
        // The broken unit is dropped whole; the units around it survive.
        auto units = splitAnnexB(au);
        for (const auto &x : units)
            EXPECT_EQ(0x41, au[x.offset]);
        // The next access unit is clean again.
        EXPECT_EQ(annexB({v}), depacketize(dec.get(), {v}));
        EXPECT_EQ(0, rtpH264AccessUnitDamaged(dec.get()));
    }

    struct Hostile {
        const char *name;
        std::vector<uint8_t> payload;
    };
    const Hostile hostile[] = {
        {"STAP-A size beyond payload", {24, 0, 40, 0x41, 1, 2}},
        {"STAP-A odd trailing byte", {24, 0, 2, 0x41, 1, 7}},
        {"STAP-A zero size", {24, 0, 0}},
        {"STAP-B without DON", {25, 1}},
        {"FU-A header only", {28}},
        {"FU-B start without DON", {29, 0x85, 1}},
    };
    for (const Hostile &h : hostile) {
        SCOPED_TRACE(h.name);
        Ctx dec(rtpH264Create(0, 0, 0));
        auto au = depacketize(dec.get(), {h.payload});
        EXPECT_EQ(1, rtpH264AccessUnitDamaged(dec.get()));
        EXPECT_LE(au.size(), h.payload.size() + 4);
    }
}

TEST(RtpDepacketize, OversizedAccessUnitIsDroppedAndReset)
{
    Ctx dec(rtpH264Create(0, 0, 0));
    dec->maxAccessUnit = 1000;
    auto u = unit(0x41, 600);
    const uint8_t *out = nullptr;
    size_t len = 0;
    EXPECT_EQ(0, rtpH264Depacketize(dec.get(), u.data(), u.size(), 0, 0, 0, &out, &len));
    EXPECT_EQ(-1, rtpH264Depacketize(dec.get(), u.data(), u.size(), 0, 0, 0, &out, &len));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(annexB({u}), depacketize(dec.get(), {u}));
    EXPECT_EQ(0, rtpH264AccessUnitDamaged(dec.get()));
}

TEST(RtpPriority, ClassesByNriAndLength)
{
    struct Row {
        std::vector<uint8_t> payload;
        int priority;
    };
    const Row rows[] = {
        {{0x65}, 0},    {{0x65, 1}, 0},    {{0x45, 1}, 1},       {{0x25, 1}, 2},
        {{0x01, 1}, 1}, {{0x01, 1, 2}, 2}, {{0x01, 1, 2, 3}, 2}, {{0x06, 1, 2, 3, 4, 5}, 2},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.priority, rtpH264NalPriority(r.payload.data(), r.payload.size()));
    EXPECT_EQ(0, rtpH264NalPriority(nullptr, 0));
}

TEST(RtpSdp, SpropParserStopsAtTheEndOfItsValue)
{
    Ctx dec(rtpH264Create(0, 0, 0));
    const uint8_t *out = nullptr;
    size_t len = 0;
    ASSERT_EQ(0, rtpH264ParseSprop(dec.get(),
                                   "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LA,aMuDyyA=; "
                                   "profile-level-id=42C00B",
                                   &out, &len));
    const std::vector<uint8_t> expect = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0, 0, 0, 1, 0x68, 0xcb, 0x83, 0xcb, 0x20};
    EXPECT_EQ(expect, std::vector<uint8_t>(out, out + len));
    EXPECT_EQ(-1, rtpH264ParseSprop(dec.get(), "packetization-mode=1", &out, &len));
    EXPECT_EQ(nullptr, out);
}

// ---- libx264 streams ----------------------------------------------------

class RtpX264 : public ::testing::Test { };

TEST_F(RtpX264, EveryAccessUnitRoundTripsInBothModes)
{
    // Large slices for FU-A, several slices per picture, several references.
    auto s = makeX264Stream("rtp_roundtrip", 352, 288, 12,
                            "-profile:v high -x264-params bframes=0:weightp=0:slices=3:ref=3:keyint=6");
    ASSERT_FALSE(s.empty());
    auto aus = splitAccessUnits(s);
    ASSERT_GE(aus.size(), 12u);
    for (int mode = 0; mode <= 1; ++mode) {
        SCOPED_TRACE(mode);
        // Single NAL unit mode needs room for the largest unit.
        Ctx pk(rtpH264Create(mode == 0 ? 65000 : 1350, 1, mode));
        Ctx dec(rtpH264Create(0, 0, 0));
        bool sawFu = false, sawStap = false;
        for (const auto &au : aus) {
            auto in = joinUnits(s, au);
            int rc = 0;
            auto p = packetize(pk.get(), in, &rc);
            ASSERT_EQ(0, rc);
            for (const auto &x : p) {
                if (mode == 1)
                    EXPECT_LE(x.size(), 1338u);
                sawFu = sawFu || (x[0] & 0x1f) == 28;
                sawStap = sawStap || (x[0] & 0x1f) == 24;
            }
            // Mode 1 sends parameter sets only at the start of a unit.
            const bool psFirst = (s[au[0].offset] & 0x1f) == 7;
            auto expect = mode == 0 || psFirst ? in : joinUnits(s, au, false);
            EXPECT_EQ(expect, depacketize(dec.get(), p));
            EXPECT_EQ(0, rtpH264AccessUnitDamaged(dec.get()));
        }
        if (mode == 1) {
            EXPECT_TRUE(sawFu);
            EXPECT_TRUE(sawStap);
        }
    }
}

// The SDP libavformat's RTP muxer writes for the raw H.264 file at `path`,
// as `ffmpeg -i <path> -c copy -f rtp -sdp_file` writes it: the raw reader
// finds the parameter sets, the muxer's SDP writer codes them. Empty when
// libavformat refuses.
static std::string libavformatSdp(const std::string &path)
{
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        return std::string();
    std::string sdp;
    AVFormatContext *out = nullptr;
    if (avformat_find_stream_info(in, nullptr) >= 0 && in->nb_streams == 1 &&
        avformat_alloc_output_context2(&out, nullptr, "rtp", "rtp://127.0.0.1:5004") >= 0) {
        AVStream *st = avformat_new_stream(out, nullptr);
        char text[4096] = {};
        if (st && avcodec_parameters_copy(st->codecpar, in->streams[0]->codecpar) >= 0 &&
            av_sdp_create(&out, 1, text, sizeof text) == 0)
            sdp = text;
    }
    avformat_free_context(out);
    avformat_close_input(&in);
    return sdp;
}

TEST_F(RtpX264, SpropAgreesWithFfmpegSdp)
{
    auto s = makeX264Stream("rtp_sdp", 320, 240, 2, "-profile:v baseline");
    ASSERT_FALSE(s.empty());
    const std::string text = libavformatSdp(tempDir() + "/rtp_sdp.h264");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("sprop-parameter-sets=([^;\\s]+)"))) << text;
    const std::string ffmpegSprop = m[1];

    Ctx pk(rtpH264Create(1350, 1, 1));
    auto aus = splitAccessUnits(s);
    auto first = joinUnits(s, aus[0]);
    const char *fmtp = nullptr;
    ASSERT_EQ(0, rtpH264BuildFmtp(pk.get(), first.data(), first.size(), &fmtp));
    const std::string ours(fmtp);
    ASSERT_TRUE(std::regex_search(ours, m, std::regex("sprop-parameter-sets=([^;\\s]+)"))) << ours;
    EXPECT_EQ(ffmpegSprop, std::string(m[1]));
    EXPECT_EQ(0u, ours.find("profile-level-id="));

    // Parsing ffmpeg's SDP gives back the stream's own parameter sets.
    Ctx dec(rtpH264Create(0, 0, 0));
    const uint8_t *ps = nullptr;
    size_t len = 0;
    ASSERT_EQ(0, rtpH264ParseSprop(dec.get(), text.c_str(), &ps, &len));
    std::vector<Unit> sets;
    for (const Unit &u : aus[0])
        if ((s[u.offset] & 0x1f) == 7 || (s[u.offset] & 0x1f) == 8)
            sets.push_back(u);
    EXPECT_EQ(joinUnits(s, sets), std::vector<uint8_t>(ps, ps + len));
}

} // namespace
