// Kernel selection by processor features.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec_context.h"
#include "frame_enc.h"
#include "kernel_select.h"

namespace {

// A table selected as an encoder of the given format would select it.
std::unique_ptr<TrovContext> selectFor(TrovCpuFeatures features, int yuv444 = 0)
{
    // The selector is handed only the coding context and the table to fill, so the format fields
    // and the feature bits have to be stored in the context before it runs.
    auto ctx = std::make_unique<TrovContext>();
    TrovCodingContext &cc = ctx->coding;
    cc.yuvFormat = yuv444;
    cc.yuv444 = yuv444;
    // A macroblock's chroma block is 8 samples wide in 4:2:0, half the luma size (shift 1), and a
    // full 16 in 4:4:4 (shift 0).
    cc.chromaMbSize = yuv444 ? 16 : 8;
    cc.chromaShift = yuv444 ? 0 : 1;
    trovSetCodingFeatures(&cc, features);
    trovSelectEncoderKernels(&cc, &ctx->kernels);
    return ctx;
}

// The masks are cumulative: each contains all bits of the one before it, so a machine supports a
// level only when every bit of its mask is present.
const TrovCpuFeatures kMmx = TROV_CPU_MMX;
const TrovCpuFeatures kSse = TROV_CPU_MMX | TROV_CPU_SSE;
const TrovCpuFeatures kSse2 = kSse | TROV_CPU_SSE2;
const TrovCpuFeatures kSsse3 = kSse2 | TROV_CPU_SSE3 | TROV_CPU_SSSE3;

// The levels this machine can run.
std::vector<TrovCpuFeatures> supportedLevels()
{
    // Starts from level 0, the portable kernels, which need no feature bit. Tests that execute
    // kernels loop over this list, since calling one the processor lacks would stop the program
    // with an illegal instruction.
    const TrovCpuFeatures machine = trovGetMachineCpuFeatures();
    std::vector<TrovCpuFeatures> levels = {0};
    for (TrovCpuFeatures l : {kMmx, kSse, kSse2, kSsse3})
        if ((machine & l) == l)
            levels.push_back(l);
    return levels;
}

} // namespace

TEST(KernelSelection, SimdLevelCountsTheFirstThreeBits)
{
    EXPECT_EQ(trovSimdLevel(0), 0);
    EXPECT_EQ(trovSimdLevel(kMmx), 1);
    EXPECT_EQ(trovSimdLevel(kSse), 2);
    // SSE3, SSSE3 and SSE4.2 do not raise the count, so it stops at 3.
    EXPECT_EQ(trovSimdLevel(kSsse3 | TROV_CPU_SSE42), 3);
}

TEST(KernelSelection, MaskForcesEachSupportedLevel)
{
    const TrovCpuFeatures machine = trovGetMachineCpuFeatures();
    ASSERT_NE(machine & TROV_CPU_SSE2, 0u) << "x86-64 always has SSE2";
    // The list is built once, before the first mask is set, so masking does not change which
    // levels are visited.
    for (TrovCpuFeatures level : supportedLevels()) {
        trovSetCpuFeatureMask(level);
        // A mask of 0 is a real setting that forces the portable level; it does not mean "no
        // mask". Only trovClearCpuFeatureMask brings the machine's own features back.
        EXPECT_EQ(trovGetCpuFeatures(), level ? (machine & level) : 0u);
    }
    // Without MMX nothing else counts.
    trovSetCpuFeatureMask(TROV_CPU_SSE2);
    EXPECT_EQ(trovGetCpuFeatures(), 0u);
    // The mask belongs to no context and stays set until cleared. Left in place, it would make
    // later feature queries in this process return 0.
    trovClearCpuFeatureMask();
    EXPECT_EQ(trovGetCpuFeatures(), machine);
}

TEST(KernelSelection, EachLevelOverridesWhatItHas)
{
    const auto levels = supportedLevels();
    // The baseline for the pointer comparisons below: a slot that differs from it was overridden,
    // and one that equals it was inherited.
    auto portable = selectFor(0);
    TrovKernelTable &p = portable->kernels;
    // Every metric, residual and cost slot is filled at every level.
    for (TrovCpuFeatures level : levels) {
        SCOPED_TRACE(level);
        auto ctx = selectFor(level);
        TrovKernelTable &t = ctx->kernels;
        for (int k = 1; k <= 7; ++k) {
            EXPECT_NE(t.sad(k), nullptr) << k;
            EXPECT_NE(t.ssd(k), nullptr) << k;
            EXPECT_NE(t.satd(k), nullptr) << k;
            // The motion search cost starts out as the SATD kernel in every slot, so a level that
            // replaces satd must replace meCost with it.
            EXPECT_EQ(t.meCost(k), t.satd(k)) << k;
            EXPECT_NE(t.residual16(k), nullptr) << k;
            EXPECT_NE(t.residual32(k), nullptr) << k;
        }
        EXPECT_NE(t.satd8x8Pred(), nullptr);
        EXPECT_NE(t.lumaHalfHorz(), nullptr);
        EXPECT_NE(t.lumaHalfVert(), nullptr);
        EXPECT_NE(t.lumaCentre(), nullptr);
        EXPECT_NE(t.forwardTransform16x16, nullptr);
        EXPECT_NE(t.quantize4x4, nullptr);
        EXPECT_NE(t.fetchLumaRef, nullptr);
        EXPECT_NE(t.copyMb16x16, nullptr);
        EXPECT_NE(t.intra4x4Candidates, nullptr);
        EXPECT_NE(ctx->coding.residualSsd16x16, nullptr);
    }
    auto mmx = selectFor(kMmx);
    auto sse = selectFor(kSse);
    auto sse2 = selectFor(kSse2);
    // MMX replaces the portable interpolation and copies; the MMX metrics
    // use SSE integer instructions, so they need SSE as well.
    EXPECT_NE(mmx->kernels.lumaHalfHorz(), p.lumaHalfHorz());
    EXPECT_NE(mmx->kernels.copyMb16x16, p.copyMb16x16);
    EXPECT_EQ(mmx->kernels.sad(1), p.sad(1));
    // MMX and SSE without SSE2: MMX metrics and filters, portable 8x8 metric.
    EXPECT_NE(sse->kernels.sad(1), p.sad(1));
    EXPECT_EQ(sse->kernels.lumaHalfHorz(), mmx->kernels.lumaHalfHorz());
    EXPECT_EQ(sse->kernels.satd8x8Pred(), p.satd8x8Pred());
    // SSE2 brings its residual, interpolation and 8x8 metric.
    EXPECT_NE(sse2->kernels.residual16(1), sse->kernels.residual16(1));
    // SSE2 adds no SAD of its own for this slot; it keeps the one chosen at the SSE level.
    EXPECT_EQ(sse2->kernels.sad(1), sse->kernels.sad(1));
    EXPECT_NE(sse2->kernels.lumaHalfHorz(), mmx->kernels.lumaHalfHorz());
    EXPECT_NE(sse2->kernels.satd8x8Pred(), p.satd8x8Pred());
    // The quantiser is still the portable one at SSE2 and is replaced only by the SSSE3 level
    // below.
    EXPECT_EQ(sse2->kernels.quantize4x4, p.quantize4x4);
    if ((trovGetMachineCpuFeatures() & kSsse3) == kSsse3) {
        auto ssse3 = selectFor(kSsse3);
        EXPECT_NE(ssse3->kernels.quantize4x4, p.quantize4x4);
        EXPECT_NE(ssse3->kernels.quantDequant16, p.quantDequant16);
        EXPECT_NE(ssse3->kernels.satd8x8Pred(), sse2->kernels.satd8x8Pred());
    }
}

TEST(KernelSelection, EveryLevelComputesThePortableMetrics)
{
    // The fixed seed gives the same samples on each run, so a mismatch can be reproduced.
    std::mt19937 rng(5);
    std::vector<uint8_t> a(64 * 64), b(64 * 64);
    for (auto &v : a)
        v = static_cast<uint8_t>(rng());
    for (auto &v : b)
        v = static_cast<uint8_t>(rng());
    auto portable = selectFor(0);
    for (TrovCpuFeatures level : supportedLevels()) {
        SCOPED_TRACE(level);
        auto ctx = selectFor(level);
        for (int k = 1; k <= 7; ++k) {
            // Offsets 1, 7 and 65 put the first block at odd distances from the buffer start, 65
            // being one row down and one column right at stride 64. Kernels must therefore accept
            // unaligned input and still return exactly the portable value.
            for (int off : {0, 1, 7, 65}) {
                // SAD also gets its second block at an odd offset; the SSD and SATD calls below
                // keep theirs at the buffer start.
                EXPECT_EQ(ctx->kernels.sad(k)(a.data() + off, 64, b.data() + 3, 64),
                          portable->kernels.sad(k)(a.data() + off, 64, b.data() + 3, 64))
                    << k;
                EXPECT_EQ(ctx->kernels.ssd(k)(a.data() + off, 64, b.data(), 64),
                          portable->kernels.ssd(k)(a.data() + off, 64, b.data(), 64))
                    << k;
                EXPECT_EQ(ctx->kernels.satd(k)(a.data() + off, 64, b.data(), 64),
                          portable->kernels.satd(k)(a.data() + off, 64, b.data(), 64))
                    << k;
            }
        }
        EXPECT_EQ(ctx->kernels.satd8x8Pred()(a.data(), 64, b.data(), 64),
                  portable->kernels.satd8x8Pred()(a.data(), 64, b.data(), 64));
    }
}

TEST(KernelSelection, Yuv444LeavesThe420QuantisersEmpty)
{
    // Same features as the 4:2:0 table below, so the format alone accounts for the differences.
    // The four slots checked first stay null in 4:4:4, and code on that path must not call through
    // them.
    auto ctx = selectFor(trovGetMachineCpuFeatures(), 1);
    EXPECT_EQ(ctx->kernels.quantize4x4, nullptr);
    EXPECT_EQ(ctx->kernels.quantizeDc, nullptr);
    EXPECT_EQ(ctx->kernels.quantDequant4Blocks, nullptr);
    EXPECT_EQ(ctx->kernels.quantDequant4BlocksNoOffset, nullptr);
    // Filled in both formats, unlike the four slots above.
    EXPECT_NE(ctx->kernels.quantDequant16, nullptr);
    auto c420 = selectFor(trovGetMachineCpuFeatures(), 0);
    EXPECT_NE(c420->kernels.quantize4x4, nullptr);
    EXPECT_NE(c420->kernels.forwardTransformChroma, ctx->kernels.forwardTransformChroma);
    // Each format's chroma coder.
    EXPECT_EQ(ctx->kernels.codeChroma(), trovCodeChromaMb444);
    EXPECT_EQ(c420->kernels.codeChroma(), trovCodeChromaMb420);
}
