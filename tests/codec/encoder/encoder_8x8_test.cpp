// The TROV encoder's 8x8 tools against libavcodec: Intra 8x8, the 8x8
// transform of inter macroblocks and the P 8x8 partitions of the motion
// methods, with CABAC and with CAVLC in High profile. Every stream decodes
// without an error to exactly the pictures the encoder reconstructed, and
// libavcodec reads High profile.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "encoder_state.h"
#include "frame_enc.h"
#include "stream_makers.h"
#include "synthetic_frame.h"
#include "trov.h"

namespace {

// Moving content with detail at several scales: a panning texture, a box
// moving against it, fine diagonal stripes (which favour the directional
// 8x8 modes) and slowly changing chroma.
std::vector<uint8_t> makeFrame(int w, int h, int t)
{
    std::vector<uint8_t> f = makeI420Frame(w, h);
    uint8_t *y = f.data();
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int u = i + 3 * t, v = j + t;
            int s = 128 + static_cast<int>(50 * std::sin(u * 0.13) * std::cos(v * 0.09)) + ((u * 7 + v * 13) % 19);
            if ((i + 2 * j) % 11 < 3 && i > w / 2)
                s += 40;
            const int bx = (w / 5 + 4 * t) % w, by = (h / 4 + 2 * t) % h;
            if (i >= bx && i < bx + w / 5 && j >= by && j < by + h / 4)
                s = 220 - ((i - bx) ^ (j - by)) % 50;
            y[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(std::min(255, std::max(0, s)));
        }
    fillMovingChroma(f, w, h, t);
    return f;
}

struct Config {
    const char *name;
    int preset; // camera: CABAC, three layers; SIP: CAVLC, one layer
    int width, height, frames, qp;
    bool intra8x8, inter8x8, partitions8x8;
    int motionMethod; // -1 keeps the preset's
    int refCount; // 0 keeps the preset's
    int deblockIdc;
    int sliceMode, sliceArg;
    int intraRefresh = 0; // IntraRefreshRate override (0 keeps the preset's)
    int skipRefresh = -1; // SkipRefreshRate override (-1 keeps the preset's)
    bool still = false; // the first picture repeated
};

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> recons;
    long long intra8x8 = 0, p8x8 = 0, inter8x8Transform = 0;
};

Stream encode(const Config &c)
{
    Stream out;
    TrovEncSettings s = trovEncPresetSettings(c.preset, c.width, c.height);
    if (c.motionMethod >= 0)
        s.motionMethod = c.motionMethod;
    if (c.refCount > 0)
        s.refCount = c.refCount;
    if (c.intraRefresh)
        s.intraRefreshRate = c.intraRefresh;
    if (c.skipRefresh >= 0)
        s.skipRefreshRate = c.skipRefresh;
    TrovEncoderInstance *enc = trovEncCreate(s);
    EXPECT_NE(enc, nullptr);
    if (!enc)
        return out;
    EXPECT_EQ(trovEncSetTools8x8(enc, c.intra8x8, c.inter8x8, c.partitions8x8), 0);
    const size_t cap = static_cast<size_t>(c.width) * c.height * 3 + 65536;
    std::vector<uint8_t> buffer(cap);
    for (int t = 0; t < c.frames; ++t) {
        const std::vector<uint8_t> pic = makeFrame(c.width, c.height, c.still ? 0 : t);
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        const int r = trovEncodeFrame(enc, pic.data(), c.qp, 0, &intra, c.sliceMode, c.sliceArg, c.deblockIdc, 0,
                                      buffer.data(), cap, &sizes, &total, &recon);
        EXPECT_GE(r, 0) << "frame " << t;
        if (r < 0)
            break;
        out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + total);
        out.recons.emplace_back(recon, recon + pic.size());
    }
    out.intra8x8 = trovEncMbCount(enc, TROV_MB_I8x8);
    out.p8x8 = trovEncMbCount(enc, TROV_MB_P8x8);
    out.inter8x8Transform = trovEncMbCount(enc, -1) - out.intra8x8;
    trovEncDestroy(enc);
    return out;
}

void expectDecodesToReconstruction(const Stream &st, int width, int height)
{
    TestH264Decoder dec;
    dec.feed(st.bytes.data(), st.bytes.size());
    dec.finish();
    EXPECT_EQ(dec.errors, 0);
    ASSERT_EQ(dec.pictures.size(), st.recons.size());
    const size_t ly = static_cast<size_t>(width) * height;
    const size_t lc = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    const size_t starts[3] = {0, ly, ly + lc}, lens[3] = {ly, lc, lc};
    for (size_t i = 0; i < st.recons.size(); ++i) {
        const DecodedPicture &p = dec.pictures[i];
        ASSERT_EQ(p.width, width);
        ASSERT_EQ(p.height, height);
        ASSERT_EQ(p.planes.size(), st.recons[i].size());
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(md5Of(p.planes.data() + starts[c], lens[c]), md5Of(st.recons[i].data() + starts[c], lens[c]))
                << "frame " << i << " plane " << c;
    }
}

// profile_idc of the stream's first SPS (its first byte after the header).
int firstSpsProfile(const std::vector<uint8_t> &b)
{
    for (size_t i = 0; i + 5 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 31) == 7)
            return b[i + 4];
    return -1;
}

class Encoder8x8 : public ::testing::TestWithParam<Config> { };

TEST_P(Encoder8x8, DecodesToReconstructionInHighProfile)
{
    const Config &c = GetParam();
    const Stream st = encode(c);
    ASSERT_FALSE(st.bytes.empty());
    EXPECT_EQ(firstSpsProfile(st.bytes), 100);
    // Each tool that is on is used, and none that is off.
    EXPECT_EQ(st.intra8x8 > 0, c.intra8x8) << st.intra8x8;
    EXPECT_EQ(st.inter8x8Transform > 0, c.inter8x8) << st.inter8x8Transform;
    EXPECT_EQ(st.p8x8 > 0, c.partitions8x8) << st.p8x8;
    expectDecodesToReconstruction(st, c.width, c.height);
}

constexpr int kCam = TROV_ENC_CAMERA, kSip = TROV_ENC_SIP;

// Deblocking off (idc 1): the macroblock layer and the reconstruction.
const Config kConfigs[] = {
    // name, preset, w, h, frames, qp, intra8x8, inter8x8, partitions, method, refs, idc, slice mode, arg
    {"cabac_intra_320x192", kCam, 320, 192, 4, 26, true, false, false, -1, 0, 1, 0, 0},
    {"cabac_inter_320x192", kCam, 320, 192, 6, 28, false, true, false, -1, 0, 1, 0, 0},
    {"cabac_both_640x480", kCam, 640, 480, 4, 30, true, true, false, -1, 0, 1, 2, 960},
    {"cabac_both_p8x8_320x192", kCam, 320, 192, 7, 28, true, true, true, 4, 0, 1, 0, 0},
    {"cabac_p8x8_only_200x124", kCam, 200, 124, 6, 30, false, false, true, 2, 0, 1, 0, 0},
    {"cabac_both_p8x8_90x50", kCam, 90, 50, 7, 24, true, true, true, 4, 0, 1, 0, 0},
    {"cabac_both_p8x8_200x124_refs", kCam, 200, 124, 7, 32, true, true, true, 4, 0, 1, 1, 20},
    {"cavlc_intra_320x192", kSip, 320, 192, 4, 26, true, false, false, -1, 0, 1, 0, 0},
    {"cavlc_inter_200x124", kSip, 200, 124, 6, 28, false, true, false, -1, 0, 1, 0, 0},
    {"cavlc_both_p8x8_640x480", kSip, 640, 480, 4, 30, true, true, true, 4, 0, 1, 2, 960},
    {"cavlc_both_p8x8_90x50", kSip, 90, 50, 7, 22, true, true, true, 4, 3, 1, 0, 0},
    {"cavlc_p8x8_method2_320x192", kSip, 320, 192, 5, 30, false, true, true, 2, 2, 1, 0, 0},
    // Intra refresh codes a moving window of macroblocks intra in P pictures.
    {"cabac_intra_refresh_320x192", kCam, 320, 192, 7, 28, true, true, true, 4, 0, 1, 0, 0, 6},
    {"cavlc_intra_refresh_200x124", kSip, 200, 124, 6, 28, true, true, true, 4, 0, 1, 2, 960, 4},
};

// A still picture: skipped macroblocks and their static refinement next to
// the 8x8 tools (only the first picture has anything to code 8x8 inter).
const Config kStillConfigs[] = {
    {"cabac_still_skip_refresh", kCam, 320, 192, 14, 36, true, false, false, 4, 0, 1, 0, 0, 0, 2, true},
    {"cavlc_still_skip_refresh", kSip, 200, 124, 14, 36, true, false, false, 4, 0, 1, 0, 0, 0, 1, true},
};

// With the in-loop filter on: the encoder's picture filter must see the
// 8x8-transform flag (no filtering of the inner 4x4 edges of an 8x8
// transform block) and the four vectors of a P 8x8 macroblock, or these
// streams decode to a different picture.
const Config kDeblockedConfigs[] = {
    {"cabac_both_p8x8_320x192", kCam, 320, 192, 7, 28, true, true, true, 4, 0, 0, 0, 0},
    {"cavlc_both_p8x8_200x124", kSip, 200, 124, 6, 30, true, true, true, 4, 0, 0, 0, 0},
    {"cabac_intra_90x50", kCam, 90, 50, 4, 26, true, false, false, -1, 0, 0, 0, 0},
    {"cavlc_inter_640x480", kSip, 640, 480, 3, 30, false, true, false, -1, 0, 0, 2, 960},
};

std::string nameOf(const ::testing::TestParamInfo<Config> &i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Configs, Encoder8x8, ::testing::ValuesIn(kConfigs), nameOf);
INSTANTIATE_TEST_SUITE_P(Still, Encoder8x8, ::testing::ValuesIn(kStillConfigs), nameOf);
INSTANTIATE_TEST_SUITE_P(Deblocked, Encoder8x8, ::testing::ValuesIn(kDeblockedConfigs), nameOf);

// libavcodec, a reader nobody here wrote, calls both entropy modes High.
TEST(Encoder8x8Profile, FfprobeReportsHigh)
{
    const Config cases[] = {
        {"probe_cabac", kCam, 320, 192, 2, 28, true, true, true, 4, 0, 1, 0, 0},
        {"probe_cavlc", kSip, 320, 192, 2, 28, true, true, true, 4, 0, 1, 0, 0},
    };
    for (const Config &c : cases) {
        const Stream st = encode(c);
        EXPECT_EQ(codec_streams::libavProfileName(st.bytes), "High") << c.name;
    }
}

// With the 8x8 tools off the stream stays what it was: Baseline for SIP,
// and no transform_size_8x8_flag anywhere (checked through the decoder).
TEST(Encoder8x8Profile, ToolsOffKeepBaselineForSip)
{
    const Config c{"sip_off", kSip, 320, 192, 3, 28, false, false, false, -1, 0, 1, 0, 0};
    const Stream st = encode(c);
    EXPECT_EQ(firstSpsProfile(st.bytes), 66);
    EXPECT_EQ(st.intra8x8 + st.p8x8 + st.inter8x8Transform, 0);
    expectDecodesToReconstruction(st, c.width, c.height);
}

// The tools are fixed with the parameter sets: once a picture is out, or
// without an instance, the switch is refused.
TEST(Encoder8x8Profile, ToolsAreSetBeforeTheFirstPicture)
{
    EXPECT_EQ(trovEncSetTools8x8(nullptr, 1, 1, 1), -1);
    TrovEncSettings s = trovEncPresetSettings(kCam, 64, 48);
    TrovEncoderInstance *enc = trovEncCreate(s);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(trovEncSetTools8x8(enc, 1, 0, 0), 0);
    const std::vector<uint8_t> pic = makeFrame(64, 48, 0);
    std::vector<uint8_t> buffer(64 * 48 * 3 + 65536);
    const int *sizes = nullptr;
    int total = 0, intra = 0;
    const uint8_t *recon = nullptr;
    ASSERT_GE(trovEncodeFrame(enc, pic.data(), 28, 0, &intra, 0, 0, 1, 0, buffer.data(), buffer.size(), &sizes, &total,
                              &recon),
              0);
    EXPECT_EQ(trovEncSetTools8x8(enc, 0, 0, 0), -1);
    EXPECT_GT(trovEncMbCount(enc, TROV_MB_I8x8), 0);
    trovEncDestroy(enc);
}

// The codec interface passes the caller's two 8x8 switches to the picture
// coder: with either on the stream is High profile (libavcodec says so) and
// libavcodec decodes it to the encoder's reconstruction; with both off a
// CAVLC stream stays Baseline.
TEST(Encoder8x8Profile, InterfaceSwitchesReachThePictureCoder)
{
    struct Case {
        const char *name;
        int entropyMode, intra8x8, inter8x8;
        const char *profile;
    } cases[] = {
        {"api_cabac_both", 1, 1, 1, "High"},
        {"api_cavlc_intra", 0, 1, 0, "High"},
        {"api_cavlc_inter", 0, 0, 1, "High"},
        {"api_cavlc_off", 0, 0, 0, "Baseline"},
    };
    const int w = 320, h = 192;
    for (const Case &c : cases) {
        TrovEncoderParams params{};
        params.entropyMode = c.entropyMode;
        params.transform8x8Intra = c.intra8x8;
        params.transform8x8Inter = c.inter8x8;
        TrovHandle enc = trovEncoderCreate(w, h, 1, 1, 4, 16, 5, 9, 0, &params, 0, 1, 1, 0, 1, nullptr, -1, 12, 0);
        ASSERT_NE(enc, nullptr) << c.name;
        Stream st;
        const size_t cap = static_cast<size_t>(w) * h * 3 + 65536;
        std::vector<uint8_t> buffer(cap);
        for (int t = 0; t < 5; ++t) {
            const std::vector<uint8_t> pic = makeFrame(w, h, t);
            const int *sizes = nullptr;
            int total = 0, intra = 0;
            const uint8_t *recon = nullptr;
            const int r = trovEncoderEncode(enc, pic.data(), 28, 0, &intra, 0, 0, 0, 0, buffer.data(), cap, &sizes,
                                            &total, &recon);
            ASSERT_GE(r, 0) << c.name << " frame " << t;
            st.bytes.insert(st.bytes.end(), buffer.begin(), buffer.begin() + total);
            st.recons.emplace_back(recon, recon + pic.size());
        }
        trovEncoderDestroy(enc);
        EXPECT_EQ(firstSpsProfile(st.bytes), c.intra8x8 || c.inter8x8 ? 100 : 66) << c.name;
        EXPECT_EQ(codec_streams::libavProfileName(st.bytes), c.profile) << c.name;
        expectDecodesToReconstruction(st, w, h);
    }
}

} // namespace
