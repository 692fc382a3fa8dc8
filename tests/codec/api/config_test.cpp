// Encoder configuration: temporal patterns, refresh windows, geometry,
// profile and level.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec_context.h"
#include "encoder_config.h"
#include "trov.h"

namespace {

// One row holds the builder's inputs (levels, ratios, firstNonRef, refs) and the pattern expected
// from them. The three vectors after refs have one entry per position in coding order and must be
// equally long, because the test checks only the length of layers before it indexes all three.
struct PatternCase {
    const char *name;
    int levels;
    // One entry per layer above the base, so levels - 1 entries. In these rows the pattern length
    // is the product of (ratio + 1): {1, 2} gives 2 * 3 = 6 positions, {3} gives 4, and an empty
    // list gives 1.
    std::vector<int> ratios;
    // With -1 no layer is forced out of reference use, although a position may still get idc 0.
    // With 2, as in the last row, layer 2 loses all its references and idc becomes {3, 0, 0, 2, 0,
    // 0}.
    int firstNonRef;
    int refs;
    std::vector<int> layers;
    std::vector<int> idc;
    // After position 0, each entry in these rows equals the number of earlier positions that have
    // a non-zero idc and a layer no higher than its own. In "camera", position 3 (layer 1) sees
    // only position 0, hence 1, while position 5 (layer 2) sees 0, 1, 3 and 4, hence 4.
    std::vector<int> active;
    // In each row this is the largest entry of active.
    int refsNeeded;
};

} // namespace

TEST(TemporalPattern, Table)
{
    const PatternCase cases[] = {
        {"camera", 3, {1, 2}, -1, 1, {0, 2, 2, 1, 2, 2}, {3, 1, 0, 2, 1, 0}, {1, 1, 2, 1, 3, 4}, 4},
        {"one_level", 1, {}, -1, 3, {0}, {3}, {1}, 1},
        {"two_levels_3", 2, {3}, -1, 1, {0, 1, 1, 1}, {3, 2, 2, 0}, {1, 1, 2, 3}, 3},
        {"top_layer_not_ref", 3, {1, 2}, 2, 1, {0, 2, 2, 1, 2, 2}, {3, 0, 0, 2, 0, 0}, {1, 1, 1, 1, 2, 2}, 2},
    };
    for (const PatternCase &c : cases) {
        SCOPED_TRACE(c.name);
        TrovTemporalPattern p;
        ASSERT_EQ(
            trovBuildTemporalPattern(&p, c.levels, c.ratios.empty() ? nullptr : c.ratios.data(), c.firstNonRef, c.refs),
            0);
        // Must be an assertion: the loop below indexes the expected vectors up to p.length.
        ASSERT_EQ(p.length, static_cast<int>(c.layers.size()));
        for (int i = 0; i < p.length; ++i) {
            EXPECT_EQ(p.layer[i], c.layers[i]) << i;
            EXPECT_EQ(p.nalRefIdc[i], c.idc[i]) << i;
            EXPECT_EQ(p.activeRefs[i], c.active[i]) << i;
        }
        EXPECT_EQ(p.refsNeeded, c.refsNeeded);
    }
    TrovTemporalPattern p;
    ASSERT_EQ(trovBuildTemporalPattern(&p, 3, std::vector<int>{1, 2}.data(), -1, 1), 0);
    // The step halves with each layer up, 4, 2, 1 for three levels.
    EXPECT_EQ(p.refStep[0], 4);
    EXPECT_EQ(p.refStep[1], 2);
    EXPECT_EQ(p.refStep[2], 1);
    EXPECT_EQ(p.qpOffset[0], 0);
    EXPECT_EQ(p.qpOffset[2], 5);
}

TEST(TemporalPattern, LimitsAreRefused)
{
    TrovTemporalPattern p;
    EXPECT_EQ(trovBuildTemporalPattern(&p, 6, nullptr, -1, 1), -1);
    const int long4[4] = {4, 4, 4, 4}; // 125 positions
    EXPECT_EQ(trovBuildTemporalPattern(&p, 5, long4, -1, 1), -1);
    // The last position would see the 20 before it as references, above the 16 frames H.264
    // allows.
    const int manyRefs[1] = {20}; // 21 positions, 20 references
    EXPECT_EQ(trovBuildTemporalPattern(&p, 2, manyRefs, -1, 1), -1);
    const int zero[2] = {0, 2};
    EXPECT_EQ(trovBuildTemporalPattern(&p, 3, zero, -1, 1), -1);
}

TEST(Geometry, CodedSizeAndLimits)
{
    TrovGeometry g;
    // 100x60 rounds up to whole macroblocks, 7 * 16 = 112 by 4 * 16 = 64, and the difference turns
    // cropping on. The luma stride adds 32 samples of border on each side: 112 + 64 = 176.
    ASSERT_TRUE(trovDeriveGeometry(&g, 100, 60, 0));
    EXPECT_EQ(g.codedWidth, 112);
    EXPECT_EQ(g.codedHeight, 64);
    EXPECT_EQ(g.cropping, 1);
    EXPECT_EQ(g.lumaStride, 176);
    EXPECT_EQ(g.chromaStride, 56 + 64);
    // 256 * 144 macroblocks is the largest frame accepted here; the 2320-line case below adds one
    // macroblock row (37120) and is refused.
    ASSERT_TRUE(trovDeriveGeometry(&g, 4096, 2304, 0));
    EXPECT_EQ(g.mbCount, 36864);
    // One sample past 543 macroblocks needs a 544th column, so width alone is refused even at a
    // height of one macroblock.
    EXPECT_FALSE(trovDeriveGeometry(&g, 543 * 16 + 1, 16, 0));
    EXPECT_FALSE(trovDeriveGeometry(&g, 4096, 2320, 0));
    EXPECT_FALSE(trovDeriveGeometry(&g, 0, 16, 0));
    EXPECT_FALSE(trovDeriveGeometry(&g, 16, 16, 2));
}

namespace {

// Returns null when initialisation fails, so callers assert on the pointer. On success a caller
// passes the context to trovReleaseEncoder before the unique_ptr destroys it.
std::unique_ptr<TrovContext> initEncoder(int w, int h, int entropy, int intraRefresh, int skipRefresh,
                                         int transform8x8 = 0)
{
    auto ctx = std::make_unique<TrovContext>();
    TrovEncoderParams params{};
    params.entropyMode = entropy;
    params.transform8x8Intra = transform8x8;
    const int ratios[2] = {1, 2};
    const int rc = trovInitEncoder(ctx.get(), w, h, 1, 1, 4, 16, 5, 9, 0, &params, intraRefresh, 1, 1, 0, 3, ratios, -1,
                                   12, skipRefresh);
    if (rc != 0)
        return nullptr;
    return ctx;
}

} // namespace

TEST(EncoderConfig, ProfileLevelAndParameterSets)
{
    // CAVLC without the 8x8 transform stays in Baseline (66). Either CABAC or the 8x8 transform
    // alone, as in the next two cases, raises the profile to High (100).
    auto cavlc = initEncoder(640, 480, 0, 0, 0);
    ASSERT_TRUE(cavlc);
    EXPECT_EQ(cavlc->config.profileIdc, 66);
    EXPECT_EQ(cavlc->config.levelIdc, 31);
    EXPECT_EQ(cavlc->config.refCount, 4); // the pattern's need
    // One store more than the reference count: 4 + 1.
    EXPECT_EQ(cavlc->frameStoreCount, 5);
    EXPECT_EQ(cavlc->encSps.num_ref_frames, 4);
    EXPECT_EQ(cavlc->encPps.num_ref_idx_l0_active_minus1, 0);
    EXPECT_EQ(cavlc->encSps.gaps_in_frame_num_value_allowed_flag, 1);
    EXPECT_EQ(cavlc->kernels.profileIdc, 66);
    trovReleaseEncoder(cavlc.get());
    auto cabac = initEncoder(640, 480, 1, 0, 0);
    ASSERT_TRUE(cabac);
    EXPECT_EQ(cabac->config.profileIdc, 100);
    EXPECT_EQ(cabac->config.levelIdc, 40);
    EXPECT_EQ(cabac->encPps.entropy_coding_mode_flag, 1);
    trovReleaseEncoder(cabac.get());
    auto t8 = initEncoder(640, 480, 0, 0, 0, 1);
    ASSERT_TRUE(t8);
    EXPECT_EQ(t8->config.profileIdc, 100);
    EXPECT_EQ(t8->encPps.transform_8x8_mode_flag, 1);
    trovReleaseEncoder(t8.get());
}

TEST(EncoderConfig, RefreshWindows)
{
    // 11 * 9 = 99 macroblocks. A rate from 1 to 99 gives a window of 99 / rate, rounded down: rate
    // 3 gives 33 and rate 4 gives 24. A rate of 0, below 0 or above 99 leaves size 0 and both
    // bounds at -99999999. At rate 1 the two windows differ: the intra one ends at 99, the skip
    // one at 0.
    const int mbs = (176 / 16) * (144 / 16);
    struct Row {
        int intraRate, skipRate;
        int intraSize, intraStart, intraEnd, skipSize, skipStart, skipEnd;
    };
    const Row rows[] = {
        {0, 0, 0, -99999999, -99999999, 0, -99999999, -99999999},
        {mbs, 0, 1, 0, 1, 0, -99999999, -99999999},
        {1, 1, mbs, 0, mbs, mbs, 0, 0},
        {mbs + 1, -1, 0, -99999999, -99999999, 0, -99999999, -99999999},
        {3, 4, mbs / 3, 0, mbs / 3, mbs / 4, 0, mbs / 4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.intraRate) + "/" + std::to_string(r.skipRate));
        auto ctx = initEncoder(176, 144, 0, r.intraRate, r.skipRate);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->intraRefresh.size, r.intraSize);
        EXPECT_EQ(ctx->intraRefresh.start, r.intraStart);
        EXPECT_EQ(ctx->intraRefresh.end, r.intraEnd);
        EXPECT_EQ(ctx->skipRefresh.size, r.skipSize);
        EXPECT_EQ(ctx->skipRefresh.start, r.skipStart);
        EXPECT_EQ(ctx->skipRefresh.end, r.skipEnd);
        EXPECT_EQ(ctx->skipRefresh.countdown, 9);
        trovReleaseEncoder(ctx.get());
    }
}

TEST(EncoderConfig, LambdaTable)
{
    auto ctx = initEncoder(176, 144, 0, 0, 0);
    ASSERT_TRUE(ctx);
    // The table is fixed point with 32 as one. The checked entries match 2^((index - 12) / 6)
    // rounded to an integer, then scaled: index 26 gives 5.04, so 5 * 32 = 160, and index 51 gives
    // 90.5, so 91 * 32 = 2912.
    EXPECT_EQ(ctx->lambda32[15], 32);
    EXPECT_EQ(ctx->lambda32[26], 5 * 32);
    EXPECT_EQ(ctx->lambda32[42], 32 * 32);
    EXPECT_EQ(ctx->lambda32[51], 91 * 32);
    trovReleaseEncoder(ctx.get());
}
