// P slices that select the third context set (cabac_init_idc 1). libx264
// writes them at fixed QPs from 1 to 51, so every (m, n) pair is exercised
// where m * QP moves the initial state most; TROV's decode must equal
// libavcodec's (one thread) frame by frame. The streams mix the tools
// whose contexts the set covers: every partition and several references
// (mb_type, sub_mb_type, ref_idx, mvd), intra blocks in P pictures (intra
// refresh), several slices, and content with much residual (luma and
// chroma noise) and with little (flat), so both ends of the coefficient
// contexts are used. Streams with the 8x8 transform (High profile's
// default) add the contexts 399..435 of transform_size_8x8_flag and the
// 8x8 residual blocks, in inter and intra macroblocks of P pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cabac_tables.h"
#include "conformance_harness.h"

namespace conformance {
namespace {

enum class Look { Flat, Shapes, Noise, FastPan, ChromaNoise };

struct Idc1Case {
    const char *name;
    int width, height, frames;
    Look look;
    int qp;
    bool transform8x8;
    bool allPartitions;
    int refs;
    bool intraRefresh;
    int slices;
};

// Nearly flat pictures: a smooth, slowly sliding ramp with a faint moving
// patch, so most blocks carry no residual and skips dominate.
std::vector<Picture> flatSequence(int w, int h, int frames)
{
    std::vector<Picture> seq(static_cast<size_t>(frames));
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int t = 0; t < frames; ++t) {
        Picture &p = seq[static_cast<size_t>(t)];
        p.width = w;
        p.height = h;
        p.planes.assign(i420Bytes(w, h), 128);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v = 96 + (x + t) / 8 + y / 16;
                if (x >= 8 + 2 * t && x < 24 + 2 * t && y >= 8 && y < 20)
                    v += 6;
                p.planes[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
            }
        uint8_t *cb = p.planes.data() + static_cast<size_t>(w) * h;
        for (int i = 0; i < cw * ch; ++i) {
            cb[i] = 120;
            cb[cw * ch + i] = 134;
        }
    }
    return seq;
}

// The gradient sequence with fresh noise over both chroma planes, so chroma
// AC blocks carry coefficients up to their last positions.
std::vector<Picture> chromaNoiseSequence(int w, int h, int frames)
{
    std::vector<Picture> seq = makeSequence(w, h, frames, Content::Gradient);
    uint32_t r = 12345;
    for (Picture &p : seq) {
        const size_t luma = static_cast<size_t>(w) * h;
        for (size_t i = luma; i < p.planes.size(); ++i) {
            r = r * 1103515245u + 12345u;
            p.planes[i] = static_cast<uint8_t>(64 + ((r >> 16) % 128));
        }
    }
    return seq;
}

std::vector<Picture> sequenceOf(const Idc1Case &c)
{
    switch (c.look) {
    case Look::Flat: return flatSequence(c.width, c.height, c.frames);
    case Look::Shapes: return makeSequence(c.width, c.height, c.frames, Content::Shapes);
    case Look::Noise: return makeSequence(c.width, c.height, c.frames, Content::Noise);
    case Look::FastPan: return makeSequence(c.width, c.height, c.frames, Content::FastPan);
    case Look::ChromaNoise: return chromaNoiseSequence(c.width, c.height, c.frames);
    }
    return {};
}

// libx264 at a constant QP with cabac_init_idc 1, one thread, no B
// pictures and no weighted prediction.
Stream encodeIdc1(const std::vector<Picture> &seq, const Idc1Case &c)
{
    X264Options o;
    o.profile = "high";
    o.cabac = true;
    o.cabacInitIdc = 1;
    o.qp = c.qp;
    o.transform8x8 = c.transform8x8;
    // Without the 8x8 transform libx264 would write a Main profile SPS,
    // which the decoder refuses; the JVT matrices keep it High.
    o.jvtMatrices = !c.transform8x8;
    o.allPartitions = c.allPartitions;
    o.refs = c.refs;
    o.intraRefresh = c.intraRefresh;
    o.keyint = c.intraRefresh ? 4 : 250;
    o.sliceCount = c.slices;
    Stream s = encodeX264(seq, o);
    s.name = c.name;
    return s;
}

// Sizes stay small (the suite runs under the sanitizers); QPs walk the whole
// range in steps, each look and tool mix at low, middle and high QPs.
const Idc1Case kCases[] = {
    // name                    w    h   fr  look         qp 8x8   parts refs refresh slices
    {"noise_qp1_refs2", 96, 64, 5, Look::Noise, 1, false, true, 2, false, 0},
    {"noise_qp3_refresh", 96, 64, 6, Look::Noise, 3, false, true, 1, true, 0},
    {"noise_qp6", 80, 48, 5, Look::Noise, 6, false, true, 1, false, 0},
    {"flat_qp9", 64, 48, 5, Look::Flat, 9, false, false, 1, false, 0},
    {"noise_qp12_refs3", 112, 64, 6, Look::Noise, 12, false, true, 3, false, 0},
    {"shapes_qp17_refs2", 96, 80, 6, Look::Shapes, 17, false, true, 2, false, 0},
    {"fastpan_qp22_refs3", 128, 96, 6, Look::FastPan, 22, false, true, 3, false, 0},
    {"noise_qp26_slices2", 112, 80, 5, Look::Noise, 26, false, false, 1, false, 2},
    {"shapes_qp30_refresh", 128, 96, 8, Look::Shapes, 30, false, true, 2, true, 0},
    {"flat_qp33", 96, 64, 6, Look::Flat, 33, false, false, 1, false, 0},
    {"fastpan_qp36_refs4", 112, 96, 6, Look::FastPan, 36, false, true, 4, false, 0},
    {"flat_qp40_refs2", 96, 64, 6, Look::Flat, 40, false, true, 2, false, 0},
    {"shapes_qp44_refresh", 112, 80, 8, Look::Shapes, 44, false, true, 1, true, 0},
    {"noise_qp48_refs2", 80, 64, 5, Look::Noise, 48, false, true, 2, false, 0},
    {"flat_qp51", 96, 48, 5, Look::Flat, 51, false, true, 1, false, 0},
    {"fastpan_qp51_slices3", 96, 96, 5, Look::FastPan, 51, false, true, 2, false, 3},
    {"chromanoise_qp2", 64, 48, 4, Look::ChromaNoise, 2, false, true, 1, false, 0},
    {"chromanoise_qp14_refs2", 80, 64, 4, Look::ChromaNoise, 14, false, true, 2, false, 0},
    // The 8x8 transform: transform_size_8x8_flag, 8x8 significance, last
    // and level contexts, from nearly lossless to the coarsest QP.
    {"noise_qp2_8x8", 80, 64, 4, Look::Noise, 2, true, true, 1, false, 0},
    {"chromanoise_qp8_8x8_refs2", 96, 64, 5, Look::ChromaNoise, 8, true, true, 2, false, 0},
    {"shapes_qp16_8x8_refresh", 112, 80, 8, Look::Shapes, 16, true, true, 2, true, 0},
    {"noise_qp20_8x8", 96, 64, 5, Look::Noise, 20, true, true, 1, false, 0},
    {"fastpan_qp27_8x8_refs3", 128, 96, 6, Look::FastPan, 27, true, true, 3, false, 0},
    {"noise_qp32_8x8_slices2", 112, 80, 5, Look::Noise, 32, true, false, 1, false, 2},
    {"flat_qp40_8x8", 64, 48, 5, Look::Flat, 40, true, false, 1, false, 0},
    {"shapes_qp46_8x8_refresh", 96, 80, 8, Look::Shapes, 46, true, true, 1, true, 0},
    {"fastpan_qp51_8x8", 96, 64, 5, Look::FastPan, 51, true, true, 2, false, 0},
};

class CabacInitIdc1 : public ::testing::TestWithParam<Idc1Case> { };

TEST_P(CabacInitIdc1, DecodesAsLibavcodecFrameByFrame)
{
    const Idc1Case &c = GetParam();
    const Stream s = encodeIdc1(sequenceOf(c), c);
    ASSERT_TRUE(s.error.empty()) << s.error;
    const Decoded ref = decodeLibav(s);
    ASSERT_TRUE(ref.errors.empty()) << "libavcodec: " << ref.errors[0];
    ASSERT_EQ(ref.pictures.size(), s.accessUnits.size());
    const Decoded got = decodeTrov(s);
    EXPECT_TRUE(got.errors.empty()) << "TROV: " << (got.errors.empty() ? "" : got.errors[0]);
    ASSERT_EQ(got.pictures.size(), ref.pictures.size());
    for (size_t f = 0; f < ref.pictures.size(); ++f)
        EXPECT_EQ(md5Hex(got.pictures[f]), md5Hex(ref.pictures[f])) << "frame " << f;
    EXPECT_EQ(comparePictures(ref.pictures, got.pictures), "");
}

INSTANTIATE_TEST_SUITE_P(X264, CabacInitIdc1, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Idc1Case> &i) { return std::string(i.param.name); });

// Each of the three idcs selects a set; anything else is refused.
TEST(CabacInitTable, HasThreePSetsAndRefusesOtherIdcs)
{
    EXPECT_NE(trovCabacInitTable(0, 0), nullptr);
    EXPECT_NE(trovCabacInitTable(0, 1), nullptr);
    EXPECT_NE(trovCabacInitTable(0, 2), nullptr);
    EXPECT_EQ(trovCabacInitTable(0, 3), nullptr);
    EXPECT_EQ(trovCabacInitTable(0, -1), nullptr);
}

} // namespace
} // namespace conformance
