// The TROV encoder against libavcodec: every stream decodes without error to
// exactly the pictures the encoder reconstructed (MD5 of the planes, frame
// by frame), for the client's configurations, sizes, refresh windows and
// slice budgets; temporal layers can be dropped; slices keep their budget;
// and the rate control follows its worked cases and holds a bit rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "encoder_state.h"
#include "frame_enc.h"
#include "kernel_select.h"
#include "mc_luma.h"
#include "rate_control.h"
#include "synthetic_frame.h"
#include "trov.h"

namespace {

// Moving synthetic content: a textured background that pans, a bright box
// that moves against it, and slowly changing chroma.
std::vector<uint8_t> makeFrame(int w, int h, int t, bool still = false)
{
    if (still)
        t = 0;
    std::vector<uint8_t> f = makeI420Frame(w, h);
    uint8_t *y = f.data();
    std::vector<double> su(w), cv(h);
    for (int i = 0; i < w; ++i)
        su[i] = std::sin((i + 2 * t) * 0.11);
    for (int j = 0; j < h; ++j)
        cv[j] = std::cos((j + t) * 0.07);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int u = i + 2 * t, v = j + t;
            int s = 128 + static_cast<int>(60 * su[i] * cv[j]) + ((u * 7 + v * 13) % 23);
            const int bx = (w / 4 + 5 * t) % w, by = (h / 3 + 3 * t) % h;
            if (i >= bx && i < bx + w / 6 && j >= by && j < by + h / 5)
                s = 230 - ((i - bx) ^ (j - by)) % 40;
            y[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(std::min(255, std::max(0, s)));
        }
    fillMovingChroma(f, w, h, t);
    return f;
}

struct EncodedFrame {
    std::vector<uint8_t> bytes;
    std::vector<int> unitSizes;
    std::vector<uint8_t> recon;
    int layer = 0;
    int nalRefIdc = 0;
    int intra = 0;
    int paramSets = 0;
};

struct Case {
    const char *name;
    int preset;
    int width, height, frames, qp;
    int sliceMode, sliceArg;
    int intraRefresh = 0; // IntraRefreshRate override (0 keeps the preset)
    int skipRefresh = -1; // SkipRefreshRate override (-1 keeps the preset)
    bool still = false;
};

class EncoderRun {
public:
    explicit EncoderRun(const TrovEncSettings &s) : enc_(trovEncCreate(s)), settings_(s) { }
    ~EncoderRun() { trovEncDestroy(enc_); }
    TrovEncoderInstance *get() { return enc_; }

    bool encode(const std::vector<uint8_t> &pic, int qp, int forceIntra, int sliceMode, int sliceArg, int deblock,
                EncodedFrame *out)
    {
        const size_t cap = static_cast<size_t>(settings_.width) * settings_.height * 3 + 65536;
        std::vector<uint8_t> buffer(cap);
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        const int r = trovEncodeFrame(enc_, pic.data(), qp, forceIntra, &intra, sliceMode, sliceArg, deblock, 0,
                                      buffer.data(), cap, &sizes, &total, &recon);
        if (r < 0)
            return false;
        out->bytes.assign(buffer.begin(), buffer.begin() + total);
        out->unitSizes.clear();
        for (const int *s = sizes; *s; ++s)
            out->unitSizes.push_back(*s);
        out->recon.assign(recon, recon + pic.size());
        out->layer = trovEncLastLayer(enc_);
        out->nalRefIdc = trovEncLastNalRefIdc(enc_);
        out->intra = intra;
        out->paramSets = r;
        return true;
    }

private:
    TrovEncoderInstance *enc_;
    TrovEncSettings settings_;
};

std::vector<EncodedFrame> encodeCase(const Case &c)
{
    TrovEncSettings s = trovEncPresetSettings(c.preset, c.width, c.height);
    if (c.intraRefresh)
        s.intraRefreshRate = c.intraRefresh;
    if (c.skipRefresh >= 0)
        s.skipRefreshRate = c.skipRefresh;
    EncoderRun run(s);
    EXPECT_NE(run.get(), nullptr);
    std::vector<EncodedFrame> frames;
    if (!run.get())
        return frames;
    for (int t = 0; t < c.frames; ++t) {
        EncodedFrame f;
        EXPECT_TRUE(run.encode(makeFrame(c.width, c.height, t, c.still), c.qp, 0, c.sliceMode, c.sliceArg, 0, &f))
            << "frame " << t;
        frames.push_back(std::move(f));
    }
    return frames;
}

// Slice units: the unit sizes and the first macroblock of each slice.
struct SliceUnit {
    int size;
    int type;
    int firstMb;
};

int readUe(const uint8_t *p, size_t n, size_t *bit)
{
    int zeros = 0;
    auto get = [&](size_t b) { return b / 8 < n ? (p[b / 8] >> (7 - b % 8)) & 1 : 1; };
    while (get(*bit) == 0 && zeros < 32) {
        ++zeros;
        ++*bit;
    }
    ++*bit;
    int v = 0;
    for (int i = 0; i < zeros; ++i)
        v = (v << 1) | get((*bit)++);
    return (1 << zeros) - 1 + v;
}

std::vector<SliceUnit> unitsOf(const EncodedFrame &f)
{
    std::vector<SliceUnit> units;
    size_t off = 0;
    for (int size : f.unitSizes) {
        const uint8_t *u = f.bytes.data() + off;
        SliceUnit s{size, u[4] & 31, -1};
        if (s.type == 1 || s.type == 5) {
            size_t bit = 0;
            s.firstMb = readUe(u + 5, static_cast<size_t>(size - 5), &bit);
        }
        units.push_back(s);
        off += static_cast<size_t>(size);
    }
    return units;
}

void expectDecodesToReconstruction(const std::vector<EncodedFrame> &frames, int width, int height)
{
    TestH264Decoder dec;
    for (const EncodedFrame &f : frames)
        dec.feed(f.bytes.data(), f.bytes.size());
    dec.finish();
    EXPECT_EQ(dec.errors, 0);
    ASSERT_EQ(dec.pictures.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const DecodedPicture &p = dec.pictures[i];
        ASSERT_EQ(p.width, width);
        ASSERT_EQ(p.height, height);
        ASSERT_EQ(p.planes.size(), frames[i].recon.size());
        const size_t ly = static_cast<size_t>(width) * height;
        const size_t lc = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
        const size_t starts[3] = {0, ly, ly + lc}, lens[3] = {ly, lc, lc};
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(md5Of(p.planes.data() + starts[c], lens[c]), md5Of(frames[i].recon.data() + starts[c], lens[c]))
                << "frame " << i << " plane " << c;
    }
}

const Case kCases[] = {
    {"camera_320x192", TROV_ENC_CAMERA, 320, 192, 14, 28, 2, 960},
    {"camera_640x480", TROV_ENC_CAMERA, 640, 480, 8, 30, 2, 960},
    {"camera_1280x720", TROV_ENC_CAMERA, 1280, 720, 4, 32, 2, 960},
    {"camera_1920x1080", TROV_ENC_CAMERA, 1920, 1080, 3, 34, 2, 960},
    {"sip_320x192", TROV_ENC_SIP, 320, 192, 10, 26, 2, 960},
    {"sip_640x480_one_slice", TROV_ENC_SIP, 640, 480, 6, 30, 0, 0},
    {"sip_1280x720", TROV_ENC_SIP, 1280, 720, 3, 30, 2, 960},
    {"share_320x192", TROV_ENC_SHARE, 320, 192, 8, 34, 2, 960},
    {"share_still_skip_refresh", TROV_ENC_SHARE, 320, 192, 8, 40, 2, 960, 0, 1, true},
    {"camera_still_skip_refresh", TROV_ENC_CAMERA, 320, 192, 16, 36, 2, 960, 0, 2, true},
    {"sip_intra_refresh", TROV_ENC_SIP, 320, 192, 8, 30, 2, 960, 4},
    {"camera_200x124_uncropped_size", TROV_ENC_CAMERA, 200, 124, 8, 30, 2, 960},
    {"sip_90x50", TROV_ENC_SIP, 90, 50, 6, 24, 0, 0},
    {"sip_16x16", TROV_ENC_SIP, 16, 16, 4, 20, 2, 960},
    {"sip_slices_of_7_mbs", TROV_ENC_SIP, 176, 144, 5, 28, 1, 7},
    {"sip_budget_300_bytes", TROV_ENC_SIP, 320, 192, 6, 24, 2, 300},
    {"camera_low_qp_budget", TROV_ENC_CAMERA, 320, 192, 6, 20, 2, 960},
    // CABAC slices cut by a tight budget (re-coding restores the coder),
    // by a macroblock count, or not at all; intra refresh under CABAC.
    {"camera_budget_300_bytes", TROV_ENC_CAMERA, 320, 192, 8, 22, 2, 300},
    {"camera_slices_of_7_mbs", TROV_ENC_CAMERA, 176, 144, 6, 28, 1, 7},
    {"camera_640x480_one_slice", TROV_ENC_CAMERA, 640, 480, 6, 26, 0, 0},
    {"camera_intra_refresh", TROV_ENC_CAMERA, 320, 192, 9, 30, 2, 960, 4},
    {"camera_90x50", TROV_ENC_CAMERA, 90, 50, 7, 24, 2, 960},
    {"camera_16x16", TROV_ENC_CAMERA, 16, 16, 5, 18, 2, 960},
    {"share_budget_400_bytes", TROV_ENC_SHARE, 320, 192, 6, 26, 2, 400},
};

class EncoderStreams : public ::testing::TestWithParam<Case> { };

TEST_P(EncoderStreams, DecodesToTheReconstruction)
{
    const Case &c = GetParam();
    const std::vector<EncodedFrame> frames = encodeCase(c);
    ASSERT_EQ(frames.size(), static_cast<size_t>(c.frames));
    EXPECT_EQ(frames[0].paramSets, 1);
    EXPECT_EQ(frames[0].intra, 1);
    for (const EncodedFrame &f : frames) {
        size_t sum = 0;
        for (int s : f.unitSizes)
            sum += static_cast<size_t>(s);
        EXPECT_EQ(sum, f.bytes.size());
    }
    expectDecodesToReconstruction(frames, c.width, c.height);
}

TEST_P(EncoderStreams, SlicesKeepTheirBudget)
{
    const Case &c = GetParam();
    if (c.sliceMode != 2)
        GTEST_SKIP() << "no byte budget";
    const std::vector<EncodedFrame> frames = encodeCase(c);
    const int mbCount = ((c.width + 15) / 16) * ((c.height + 15) / 16);
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<SliceUnit> units = unitsOf(frames[i]);
        std::vector<SliceUnit> slices;
        for (const SliceUnit &u : units)
            if (u.firstMb >= 0)
                slices.push_back(u);
        ASSERT_FALSE(slices.empty());
        EXPECT_EQ(slices[0].firstMb, 0);
        for (size_t k = 0; k < slices.size(); ++k) {
            const int next = k + 1 < slices.size() ? slices[k + 1].firstMb : mbCount;
            const int mbs = next - slices[k].firstMb;
            EXPECT_GT(mbs, 0);
            // The unit with its start code stays in the budget unless the
            // slice is one macroblock that alone is larger.
            if (mbs > 1) {
                EXPECT_LE(slices[k].size, c.sliceArg) << "frame " << i << " slice " << k;
            }
            // As an RTP payload the unit goes without its start code.
            EXPECT_LE(slices[k].size - 4, 1338) << "frame " << i << " slice " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, EncoderStreams, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(EncoderTemporalLayers, PatternOfTheCamera)
{
    TrovEncoderInstance *enc = trovEncCreate(trovEncPresetSettings(TROV_ENC_CAMERA, 320, 192));
    ASSERT_NE(enc, nullptr);
    const int layers[6] = {0, 2, 2, 1, 2, 2}, idc[6] = {3, 1, 0, 2, 1, 0}, refs[6] = {1, 1, 2, 1, 3, 4};
    ASSERT_EQ(trovEncPatternLength(enc), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(trovEncPatternLayer(enc, i), layers[i]) << i;
        EXPECT_EQ(trovEncPatternNalRefIdc(enc, i), idc[i]) << i;
        EXPECT_EQ(trovEncPatternActiveRefs(enc, i), refs[i]) << i;
    }
    trovEncDestroy(enc);
}

TEST(EncoderTemporalLayers, PatternOfTwoLayersWithRatioThree)
{
    TrovEncSettings s = trovEncPresetSettings(TROV_ENC_CAMERA, 64, 64);
    s.temporalLevels = 2;
    s.layerRatios[0] = 3;
    TrovEncoderInstance *enc = trovEncCreate(s);
    ASSERT_NE(enc, nullptr);
    const int layers[4] = {0, 1, 1, 1}, idc[4] = {3, 2, 2, 0};
    ASSERT_EQ(trovEncPatternLength(enc), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(trovEncPatternLayer(enc, i), layers[i]) << i;
        EXPECT_EQ(trovEncPatternNalRefIdc(enc, i), idc[i]) << i;
    }
    trovEncDestroy(enc);
}

// profile_idc of the sequence set and entropy_coding_mode_flag of the
// picture set in the first picture's units.
struct ParameterSetFlags {
    int profile = -1;
    int entropy = -1;
};

ParameterSetFlags parameterSetFlagsOf(const EncodedFrame &f)
{
    ParameterSetFlags r;
    size_t off = 0;
    for (int size : f.unitSizes) {
        const uint8_t *u = f.bytes.data() + off;
        const int type = u[4] & 31;
        if (type == 7 && size > 5)
            r.profile = u[5];
        if (type == 8 && size > 5) {
            size_t bit = 0;
            readUe(u + 5, static_cast<size_t>(size - 5), &bit); // pic_parameter_set_id
            readUe(u + 5, static_cast<size_t>(size - 5), &bit); // seq_parameter_set_id
            r.entropy = (u[5 + bit / 8] >> (7 - bit % 8)) & 1;
        }
        off += static_cast<size_t>(size);
    }
    return r;
}

TEST(EncoderEntropy, ParameterSetsNameTheEntropyCoderOfEachConfiguration)
{
    struct Expect {
        int preset, profile, entropy;
    };
    for (const Expect &x :
         {Expect{TROV_ENC_CAMERA, 100, 1}, Expect{TROV_ENC_SHARE, 100, 1}, Expect{TROV_ENC_SIP, 66, 0}}) {
        const Case c{"c", x.preset, 64, 48, 1, 30, 2, 960};
        const std::vector<EncodedFrame> frames = encodeCase(c);
        ASSERT_EQ(frames.size(), 1u);
        const ParameterSetFlags f = parameterSetFlagsOf(frames[0]);
        EXPECT_EQ(f.profile, x.profile) << "preset " << x.preset;
        EXPECT_EQ(f.entropy, x.entropy) << "preset " << x.preset;
    }
}

TEST(EncoderTemporalLayers, DroppingUpperLayersLeavesADecodableStream)
{
    const Case c{"camera", TROV_ENC_CAMERA, 320, 192, 25, 30, 2, 960};
    const std::vector<EncodedFrame> frames = encodeCase(c);
    for (int keepBelow : {2, 1}) {
        std::vector<EncodedFrame> kept;
        for (const EncodedFrame &f : frames)
            if (f.layer < keepBelow)
                kept.push_back(f);
        ASSERT_LT(kept.size(), frames.size());
        // What is left is decoded exactly as the encoder reconstructed it.
        expectDecodesToReconstruction(kept, c.width, c.height);
    }
}

TEST(EncoderFrameControl, ForcedIntraOnALayerPositionIsAnIdr)
{
    EncoderRun run(trovEncPresetSettings(TROV_ENC_CAMERA, 160, 96));
    std::vector<EncodedFrame> frames(5);
    for (int t = 0; t < 4; ++t)
        ASSERT_TRUE(run.encode(makeFrame(160, 96, t), 30, 0, 2, 960, 0, &frames[t]));
    ASSERT_TRUE(run.encode(makeFrame(160, 96, 4), 30, 1, 2, 960, 0, &frames[4]));
    EXPECT_EQ(frames[3].intra, 0);
    EXPECT_EQ(frames[4].intra, 1);
    EXPECT_EQ(frames[4].paramSets, 1);
    EXPECT_EQ(frames[4].layer, 0);
    expectDecodesToReconstruction(frames, 160, 96);
}

// Encoders of one thread share the deblocking's macroblock records, set up
// once for a grid of macroblocks: grids of the same count in other shapes
// (12 x 4, 4 x 12, then 12 x 4 again) are each filtered as a decoder does.
TEST(EncoderFrameControl, GridsOfOneMacroblockCountAreEachFilteredOnTheirOwn)
{
    const int sizes[][2] = {{192, 64}, {64, 192}, {192, 64}};
    for (const auto &size : sizes) {
        const int w = size[0], h = size[1];
        EncoderRun run(trovEncPresetSettings(TROV_ENC_CAMERA, w, h));
        std::vector<EncodedFrame> frames(4);
        for (int t = 0; t < 4; ++t)
            ASSERT_TRUE(run.encode(makeFrame(w, h, t), 34, 0, 2, 960, 0, &frames[t])) << w << "x" << h;
        expectDecodesToReconstruction(frames, w, h);
    }
}

TEST(EncoderFrameControl, RefusesBadInput)
{
    TrovEncSettings bad = trovEncPresetSettings(TROV_ENC_SIP, 0, 100);
    EXPECT_EQ(trovEncCreate(bad), nullptr);
    // An odd size cannot be cropped exactly in 4:2:0.
    EXPECT_EQ(trovEncCreate(trovEncPresetSettings(TROV_ENC_SIP, 101, 64)), nullptr);
    // 4:4:4 is coded with CAVLC alone: refused at creation with CABAC, made
    // with CAVLC (odd sizes too, which 4:4:4 crops in single samples); 4:2:0
    // is made in either entropy mode.
    struct Case {
        int width, height, yuvFormat, entropyMode;
        bool made;
    };
    for (const Case &c : {Case{64, 64, 1, 1, false}, Case{64, 64, 1, 0, true}, Case{99, 45, 1, 0, true},
                          Case{64, 64, 0, 0, true}, Case{64, 64, 0, 1, true}}) {
        TrovEncoderParams params{};
        params.entropyMode = c.entropyMode;
        TrovHandle h = trovEncoderCreate(c.width, c.height, 1, 1, 4, 16, 5, 9, c.yuvFormat, &params, 0, 1, 1, 0, 1,
                                         nullptr, -1, 12, 0);
        EXPECT_EQ(h != nullptr, c.made) << c.width << "x" << c.height << " format " << c.yuvFormat << " entropy mode "
                                        << c.entropyMode;
        trovEncoderDestroy(h);
    }
    EncoderRun run(trovEncPresetSettings(TROV_ENC_SIP, 64, 64));
    std::vector<uint8_t> pic = makeFrame(64, 64, 0);
    std::vector<uint8_t> tiny(16);
    const int *sizes = nullptr;
    int total = 0;
    const uint8_t *recon = nullptr;
    // An output buffer too small for the picture fails instead of
    // reporting success with nothing written.
    EXPECT_EQ(trovEncodeFrame(run.get(), pic.data(), 30, 0, nullptr, 0, 0, 0, 0, tiny.data(), tiny.size(), &sizes,
                              &total, &recon),
              -1);
    EXPECT_EQ(trovEncodeFrame(run.get(), nullptr, 30, 0, nullptr, 0, 0, 0, 0, tiny.data(), tiny.size(), &sizes, &total,
                              &recon),
              -1);
}

TEST(EncoderFrameControl, StillPictureIsRefinedInTheSkipRefreshWindow)
{
    // Application sharing on a still screen: macroblocks skipped for long are
    // coded again at lower QPs, and the stream still decodes exactly.
    TrovEncSettings s = trovEncPresetSettings(TROV_ENC_SHARE, 160, 96);
    EncoderRun run(s);
    const std::vector<uint8_t> pic = makeFrame(160, 96, 0);
    std::vector<EncodedFrame> frames(6);
    int refined = 0;
    for (int t = 0; t < 6; ++t) {
        ASSERT_TRUE(run.encode(pic, 44, 0, 2, 960, 0, &frames[t]));
        refined += trovEncLastRefinedCount(run.get());
    }
    EXPECT_GT(refined, 0);
    expectDecodesToReconstruction(frames, 160, 96);
}

// ---- half-sample planes --------------------------------------------------------

// The six-tap half samples b, h and j of a padded luma plane, written out
// as the interpolation rule reads: the reference of the encoder's builder.
struct HalfSampleReference {
    const trovenc::Plane &g;
    static int tap6(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }
    static int clip(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
    int p(int x, int y) const { return g.row(y)[x]; }
    int b1(int x, int y) const
    {
        return tap6(p(x - 2, y), p(x - 1, y), p(x, y), p(x + 1, y), p(x + 2, y), p(x + 3, y));
    }
    int h1(int x, int y) const
    {
        return tap6(p(x, y - 2), p(x, y - 1), p(x, y), p(x, y + 1), p(x, y + 2), p(x, y + 3));
    }
    int b(int x, int y) const { return clip((b1(x, y) + 16) >> 5); }
    int h(int x, int y) const { return clip((h1(x, y) + 16) >> 5); }
    int j(int x, int y) const
    {
        return clip((tap6(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3)) + 512) >> 10);
    }
};

TEST(EncoderHalfSamplePlanes, EveryKernelSetBuildsTheSixTapPlanes)
{
    // Every sample the filters can reach inside the padding, at each kernel
    // set the table may hold: widths whose span is not a whole number of
    // SIMD groups, and noise with runs of black and white so the filters
    // clip.
    const int sizes[][2] = {{16, 16}, {48, 32}, {176, 144}, {1280, 720}};
    const TrovCpuFeatures featureSets[] = {0u, TROV_CPU_MMX | TROV_CPU_SSE, trovGetMachineCpuFeatures()};
    uint32_t seed = 7;
    for (const auto &sz : sizes) {
        trovenc::RefPicture pic;
        pic.luma.allocate(sz[0], sz[1]);
        for (int y = 0; y < sz[1]; ++y)
            for (int x = 0; x < sz[0]; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int v = static_cast<int>(seed >> 24);
                pic.luma.row(y)[x] = static_cast<uint8_t>(v < 40 ? 0 : v > 215 ? 255 : v);
            }
        pic.luma.extendEdges();
        const HalfSampleReference ref{pic.luma};
        const int stride = pic.luma.stride;
        std::vector<int16_t> sums(static_cast<size_t>(stride) * (sz[1] + 22));
        auto ctx = std::make_unique<TrovContext>();
        ctx->coding.halfPelSums = sums.data() + 11 * static_cast<size_t>(stride) + trovenc::kBorder;
        ctx->coding.halfPelSumsStride = stride;
        for (TrovCpuFeatures f : featureSets) {
            ctx->coding.cpuFeatures = f;
            trovInitMcKernels(&ctx->coding, &ctx->kernels);
            trovenc::buildHalfSamplePlanes(ctx.get(), pic);
            // The six taps reach 2 samples back and 3 ahead.
            const int lo = -trovenc::kBorder + 2, hiX = sz[0] + trovenc::kBorder - 3,
                      hiY = sz[1] + trovenc::kBorder - 3;
            int bad = 0;
            for (int y = lo; y < hiY && bad < 5; ++y)
                for (int x = lo; x < hiX && bad < 5; ++x) {
                    const int got[3] = {pic.halfH.row(y)[x], pic.halfV.row(y)[x], pic.halfC.row(y)[x]};
                    const int want[3] = {ref.b(x, y), ref.h(x, y), ref.j(x, y)};
                    for (int k = 0; k < 3; ++k)
                        if (got[k] != want[k]) {
                            ADD_FAILURE() << "plane "
                                          << "bhj"[k] << " at " << x << "," << y << " of " << sz[0] << "x" << sz[1]
                                          << ", features " << f << ": " << got[k] << " not " << want[k];
                            ++bad;
                        }
                }
        }
    }
}

// ---- rate control ------------------------------------------------------------

struct RateStep {
    int bytes;
    int intra;
    int expectedQp;
};

void runRateSteps(int target, int startQp, const std::vector<RateStep> &steps)
{
    trovRateControlInit(target, 640, 480);
    int qp = startQp;
    for (size_t i = 0; i < steps.size(); ++i) {
        qp = trovRateControlUpdate(qp, steps[i].bytes, steps[i].intra);
        EXPECT_EQ(qp, steps[i].expectedQp) << "update " << i;
    }
}

TEST(EncoderRateControl, WorkedCases)
{
    // Frames twice the target: the average catches up over four updates.
    // (1250 -> +1, 1500 -> +2, 1750 -> +3, 2000 -> +5)
    runRateSteps(1000, 30, {{2000, 0, 31}, {2000, 0, 33}, {2000, 0, 36}, {2000, 0, 41}});
    // Frames of half the target: two updates of step 0, then down by one.
    runRateSteps(1000, 24,
                 {{500, 0, 24}, {500, 0, 24}, {500, 0, 23}, {500, 0, 22}, {500, 0, 21}, {500, 0, 20}, {500, 0, 20}});
    // An intra frame changes nothing and is not counted.
    runRateSteps(1000, 30, {{100000, 1, 30}, {1000, 0, 30}, {100000, 1, 30}});
    // A QP outside the range comes back clamped.
    runRateSteps(1000, 60, {{1000, 0, 50}});
    runRateSteps(1000, 5, {{1000, 0, 20}});
    // A zero target raises the QP to the top instead of dividing by zero.
    runRateSteps(0, 30, {{500, 0, 50}});
    // Frames exactly at the target: no change either way, also after the
    // QP has held long enough for the steady-state band.
    runRateSteps(1000, 30, std::vector<RateStep>(20, RateStep{1000, 0, 30}));
    // A large frame raises; a following frame exactly at the target does not
    // raise again although the window's mean is still over it...
    runRateSteps(1000, 30, {{2000, 0, 31}, {1000, 0, 31}, {1000, 0, 31}});
    // ...and after small frames, one exactly at the target does not lower
    // although the window's mean is still far under it.
    runRateSteps(1000, 24, {{500, 0, 24}, {500, 0, 24}, {500, 0, 23}, {1000, 0, 23}});
}

TEST(EncoderRateControl, AnswersOneLargeFrameOnce)
{
    // The large frame stays in the four-frame window for four updates; the
    // QP goes up when it arrives and not again for each update that still
    // sees it.
    runRateSteps(1000, 30,
                 {{1000, 0, 30},
                  {1000, 0, 30},
                  {1000, 0, 30},
                  {5000, 0, 35},
                  {1000, 0, 35},
                  {1000, 0, 35},
                  {1000, 0, 35},
                  {1000, 0, 35}});
    // Likewise a dip: one small frame lowers by one, not on every update.
    runRateSteps(1000, 30, {{1000, 0, 30}, {1000, 0, 30}, {1000, 0, 30}, {0, 0, 30}, {1000, 0, 30}});
}

TEST(EncoderRateControl, SteadyRateInsideTheOldBandStillMoves)
{
    // 15% under the target: the four-frame rule alone would never act. Once
    // the QP has held for twelve frames the mean moves it down by one.
    std::vector<RateStep> steps;
    for (int i = 0; i < 11; ++i)
        steps.push_back({850, 0, 30});
    steps.push_back({850, 0, 29});
    runRateSteps(1000, 30, steps);
    // 15% over, likewise up by one.
    steps.clear();
    for (int i = 0; i < 11; ++i)
        steps.push_back({1150, 0, 30});
    steps.push_back({1150, 0, 31});
    runRateSteps(1000, 30, steps);
}

// A model encoder: frame size halves every 6 QP, a base-layer frame every
// `period` frames is `baseScale` times the others, and an intra frame every
// `intraEvery` frames (0: none) is three times a base frame, and the first
// `quiet` frames are a still scene that needs a twentieth of the bytes. The
// mean frame size over the `frames` frames after the still scene under the
// rate control, against the target.
struct ModelCase {
    const char *name;
    int startQp;
    int period;
    double baseScale;
    int intraEvery;
    int quiet = 0;
};

double modelMeanOverTarget(const ModelCase &c, int frames)
{
    const int target = 2560;
    trovRateControlInit(target, 640, 480);
    int qp = c.startQp;
    double total = 0;
    for (int t = 0; t < c.quiet + frames; ++t) {
        const bool intra = c.intraEvery > 0 && t % c.intraEvery == 0;
        double bytes = 1800.0 * std::pow(2.0, (30 - qp) / 6.0);
        if (t % c.period == 0)
            bytes *= c.baseScale;
        if (intra)
            bytes *= 3.0;
        if (t < c.quiet)
            bytes *= 0.05;
        else
            total += bytes;
        qp = trovRateControlUpdate(qp, static_cast<int>(bytes), intra ? 1 : 0);
    }
    return total / frames / target;
}

TEST(EncoderRateControl, ModelEncoderSettlesOnTheTarget)
{
    const ModelCase cases[] = {
        {"one layer from a low QP", 24, 1, 1.0, 0},
        {"one layer from a high QP", 44, 1, 1.0, 0},
        {"six-frame layer pattern", 34, 6, 8.0, 0},
        {"four-frame layer pattern", 34, 4, 4.0, 0},
        {"intra every 5 s", 34, 6, 8.0, 126},
        // The still scene's unspent budget is not spent as a burst later.
        {"motion after 8 s of still scene", 30, 6, 8.0, 0, 200},
    };
    for (const ModelCase &c : cases)
        EXPECT_NEAR(modelMeanOverTarget(c, 250), 1.0, 0.05) << c.name;
}

// 512 kbit/s at 25 pictures per second over 10 s, as a session drives it:
// target bytes per frame, QP clamped to [22, 48]; the mean bit rate.
double meanKbitAtTarget(int preset, int kbps)
{
    const int w = 640, h = 480, rate = 25;
    EncoderRun run(trovEncPresetSettings(preset, w, h));
    trovRateControlInit(static_cast<int>(kbps * 1000.0 * 0.125 / rate), w, h);
    int qp = 34;
    long long bytes = 0;
    for (int t = 0; t < 10 * rate; ++t) {
        EncodedFrame f;
        if (!run.encode(makeFrame(w, h, t), qp, t < 2, 2, 960, 0, &f))
            return -1.0;
        bytes += static_cast<long long>(f.bytes.size());
        qp = std::min(48, std::max(22, trovRateControlUpdate(qp, static_cast<int>(f.bytes.size()), f.intra)));
    }
    return bytes * 8.0 / 1000.0 / 10.0;
}

// Every configuration: the camera's three temporal layers put a large
// base-layer frame among small ones, SIP codes CAVLC in one layer, sharing
// searches whole samples only.
class EncoderRateTarget : public ::testing::TestWithParam<int> { };

TEST_P(EncoderRateTarget, HoldsTheTargetOnMovingContent)
{
    EXPECT_NEAR(meanKbitAtTarget(GetParam(), 512), 512, 512 * 0.10);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, EncoderRateTarget, ::testing::Values(TROV_ENC_CAMERA, TROV_ENC_SIP, TROV_ENC_SHARE),
    [](const ::testing::TestParamInfo<int> &i) {
        return std::string(i.param == TROV_ENC_CAMERA ? "Camera" : i.param == TROV_ENC_SIP ? "Sip" : "Share");
    });

} // namespace
