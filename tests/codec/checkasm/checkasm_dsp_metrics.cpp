// Block metrics and residuals: every SIMD twin against its portable kernel on
// random and extreme blocks with positive and negative strides, the known
// values of the extreme blocks, and the kernel-set choice by feature word.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "block_metrics.h"
#include "checkasm_dsp_util.h"
#include "hadamard_cost.h"
#include "kernel_select.h"
#include "trov_types.h"

using namespace dsptest;

namespace {

// A twin runs only where the processor has the features it needs; block
// kinds without a twin of that set are null.
struct MetricTwins {
    // Both arrays are indexed by block kind, 1 for 16x16 down to 7 for 4x4; slot 0 belongs to no
    // kind and stays null.
    const char *name;
    TrovBlockMetricFn portable[8];
    TrovBlockMetricFn simd[8];
    // With the default 0 the mask test in runs() holds on every machine, so such a row is limited
    // only by its null entries.
    TrovCpuFeatures needs = 0;
};

// The order matters: ExtremeBlocksGiveTheirKnownValues picks rows 0 to 3 by number, so new rows
// belong at the end. Initialiser lists shorter than eight leave the remaining kinds null, as for
// kinds 5 to 7 of "ssd avx2".
const MetricTwins kMetrics[] = {
    {"sad",
     {nullptr, trovSad16x16, trovSad16x8, trovSad8x16, trovSad8x8, trovSad8x4, trovSad4x8, trovSad4x4},
     {nullptr, trovSad16x16Mmx, trovSad16x8Mmx, trovSad8x16Mmx, trovSad8x8Mmx, trovSad8x4Mmx, trovSad4x8Mmx,
      trovSad4x4Mmx}},
    {"ssd",
     {nullptr, trovSsd16x16, trovSsd16x8, trovSsd8x16, trovSsd8x8, trovSsd8x4, trovSsd4x8, trovSsd4x4},
     {nullptr, trovSsd16x16Mmx, trovSsd16x8Mmx, trovSsd8x16Mmx, trovSsd8x8Mmx, trovSsd8x4Mmx, trovSsd4x8Mmx,
      trovSsd4x4Mmx}},
    {"satd",
     {nullptr, trovSatd16x16, trovSatd16x8, trovSatd8x16, trovSatd8x8, trovSatd8x4, trovSatd4x8, trovSatd4x4},
     {nullptr, trovSatd16x16Mmx, trovSatd16x8Mmx, trovSatd8x16Mmx, trovSatd8x8Mmx, trovSatd8x4Mmx, trovSatd4x8Mmx,
      trovSatd4x4Mmx}},
    {"ssd avx2",
     {nullptr, trovSsd16x16, trovSsd16x8, trovSsd8x16, trovSsd8x8, trovSsd8x4, trovSsd4x8, trovSsd4x4},
     {nullptr, trovSsd16x16Avx2, trovSsd16x8Avx2, trovSsd8x16Avx2, trovSsd8x8Avx2},
     TROV_CPU_AVX2},
    {"sad avx2",
     {nullptr, trovSad16x16, trovSad16x8, trovSad8x16, trovSad8x8, trovSad8x4, trovSad4x8, trovSad4x4},
     {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, trovSad4x8Avx2, trovSad4x4Avx2},
     TROV_CPU_AVX2},
    {"satd avx2",
     {nullptr, trovSatd16x16, trovSatd16x8, trovSatd8x16, trovSatd8x8, trovSatd8x4, trovSatd4x8, trovSatd4x4},
     {nullptr, trovSatd16x16Avx2, trovSatd16x8Avx2, nullptr, trovSatd8x8Avx2, nullptr, nullptr, trovSatd4x4Avx2},
     TROV_CPU_AVX2},
};

// Whether this machine runs the twin of kind k.
bool runs(const MetricTwins &m, int k) { return m.simd[k] && (trovGetMachineCpuFeatures() & m.needs) == m.needs; }

// Residual kernels under the same kind numbers as the metrics. Unlike the metric rows these tables
// carry no feature word, and the test below calls every entry from 1 to 7 without asking runs().
const TrovResidualFn kResidualC[8] = {nullptr,         trovResidual16x16, trovResidual16x8, trovResidual8x16,
                                      trovResidual8x8, trovResidual8x4,   trovResidual4x8,  trovResidual4x4};
const TrovResidualFn kResidualMmx[8] = {nullptr,
                                        trovResidual16x16Mmx,
                                        trovResidual16x8Mmx,
                                        trovResidual8x16Mmx,
                                        trovResidual8x8Mmx,
                                        trovResidual8x4Mmx,
                                        trovResidual4x8Simd,
                                        trovResidual4x4Simd};
// Kinds 6 and 7, the blocks four samples wide, use the same functions here as in the MMX table.
const TrovResidualFn kResidualSse2[8] = {nullptr,
                                         trovResidual16x16Sse2,
                                         trovResidual16x8Sse2,
                                         trovResidual8x16Sse2,
                                         trovResidual8x8Sse2,
                                         trovResidual8x4Sse2,
                                         trovResidual4x8Simd,
                                         trovResidual4x4Simd};

const Pattern kPatterns[] = {Pattern::Random, Pattern::Extremes, Pattern::AllZero, Pattern::AllMax, Pattern::MaxSatd};

} // namespace

TEST(CheckasmMetrics, TwinsEqualPortableOnEveryPatternAndStride)
{
    std::mt19937 rng(1234);
    // A negative sign makes the rows run backwards through memory, which catches a twin that
    // treats the stride as unsigned. The random patterns get 40 rounds; the fixed ones give the
    // same blocks each time, so one is enough.
    for (int sign : {1, -1})
        for (Pattern p : kPatterns)
            for (int round = 0; round < (p == Pattern::Random || p == Pattern::Extremes ? 40 : 1); ++round) {
                // 16x16 is the largest kind, so one pair of planes serves all seven; smaller kinds
                // read its corner at the origin.
                Plane a(16, 16, sign), b(16, 16, sign);
                // The last argument says which operand of the pair is being filled. It matters for
                // the fixed patterns: the AllMax pair, for instance, differs by 255 in every
                // sample.
                fill(a, p, rng, false);
                fill(b, p, rng, true);
                for (const MetricTwins &m : kMetrics)
                    for (int k = 1; k <= 7; ++k)
                        if (runs(m, k)) {
                            // Both kernels get the same origins and strides, and the portable
                            // result is the reference.
                            ASSERT_EQ(m.simd[k](a.origin(), a.stride, b.origin(), b.stride),
                                      m.portable[k](a.origin(), a.stride, b.origin(), b.stride))
                                << m.name << " kind " << k << " " << patternName(p) << " stride sign " << sign;
                        }
            }
}

TEST(CheckasmMetrics, ResidualTwinsWriteExactlyTheBlock)
{
    std::mt19937 rng(99);
    for (int sign : {1, -1})
        for (Pattern p : kPatterns) {
            Plane a(16, 16, sign), b(16, 16, sign);
            fill(a, p, rng, false);
            fill(b, p, rng, true);
            for (int k = 1; k <= 7; ++k) {
                // Wider than the widest block, so at least eight elements of every row lie outside
                // it.
                const int outStride = 24;
                int16_t ref[16 * 24], mmx[16 * 24], sse2[16 * 24];
                // 0x5a5a is 23130, far outside the residual range of -255 to 255, so no correct
                // residual can be mistaken for an untouched element.
                for (int i = 0; i < 16 * 24; ++i)
                    ref[i] = mmx[i] = sse2[i] = int16_t(0x5a5a);
                kResidualC[k](a.origin(), a.stride, b.origin(), b.stride, ref, outStride);
                kResidualMmx[k](a.origin(), a.stride, b.origin(), b.stride, mmx, outStride);
                kResidualSse2[k](a.origin(), a.stride, b.origin(), b.stride, sse2, outStride);
                // The whole buffer is compared, not only the block, so a twin that stores past the
                // block's width or height fails here too.
                for (int i = 0; i < 16 * 24; ++i) {
                    ASSERT_EQ(mmx[i], ref[i]) << "kind " << k << " element " << i << " " << patternName(p);
                    ASSERT_EQ(sse2[i], ref[i]) << "kind " << k << " element " << i << " " << patternName(p);
                }
                // The twins are now known to equal the portable result, so checking that one
                // against plain subtraction covers all three. For kind 5, an 8x4 block, elements
                // with x >= 8 or y >= 4 must still hold the mark.
                const int w = trovBlockWidth(k), h = trovBlockHeight(k);
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < outStride; ++x) {
                        const int16_t v = ref[y * outStride + x];
                        if (x < w && y < h)
                            EXPECT_EQ(v, a.origin()[y * a.stride + x] - b.origin()[y * b.stride + x]);
                        else
                            EXPECT_EQ(v, int16_t(0x5a5a)) << "written outside the block";
                    }
            }
        }
}

TEST(CheckasmMetrics, ExtremeBlocksGiveTheirKnownValues)
{
    std::mt19937 rng(5);
    Plane a(16, 16, 1), b(16, 16, 1);
    fill(a, Pattern::AllMax, rng, false);
    fill(b, Pattern::AllMax, rng, true);
    for (int simd = 0; simd < 2; ++simd) {
        const int i = simd;
        // Chooses the twin without asking runs(), so it may be used only with rows whose `needs`
        // is 0, such as 0 to 2 here; the AVX2 row is tested separately below.
        auto pick = [&](const MetricTwins &m, int k) { return i ? m.simd[k] : m.portable[k]; };
        // 256 samples that each differ by 255: 256 * 255 = 65280.
        EXPECT_EQ(pick(kMetrics[0], 1)(a.origin(), a.stride, b.origin(), b.stride), 65280);
        // 256 * 255 * 255 = 16646400, which needs more than 16 bits per sum.
        EXPECT_EQ(pick(kMetrics[1], 1)(a.origin(), a.stride, b.origin(), b.stride), 16646400);
        // Sixteen 4x4 blocks of 8 * 255 = 2040 each.
        EXPECT_EQ(pick(kMetrics[2], 1)(a.origin(), a.stride, b.origin(), b.stride), 32640);
        // Constant difference over a 4x4 block: SATD 8 |d|.
        EXPECT_EQ(pick(kMetrics[2], 7)(a.origin(), a.stride, b.origin(), b.stride), 8 * 255);
    }
    // On a machine without AVX2 this check is skipped, not failed.
    if (runs(kMetrics[3], 1)) {
        EXPECT_EQ(kMetrics[3].simd[1](a.origin(), a.stride, b.origin(), b.stride), 16646400);
    }
    Plane c(16, 16, 1), d(16, 16, 1);
    fill(c, Pattern::MaxSatd, rng, false);
    fill(d, Pattern::MaxSatd, rng, true);
    // Expected SATD by kind. In a 4x4 block of this pattern all sixteen Hadamard coefficients have
    // magnitude 4 * 255 = 1020, and half their sum is 8160, the most a 4x4 block can give. Larger
    // kinds scale with the number of 4x4 blocks: 16x16 gives 16 * 8160 = 130560, which no longer
    // fits in 16 bits.
    struct Row {
        int kind;
        int satd;
    } rows[] = {{1, 130560}, {2, 65280}, {3, 65280}, {4, 32640}, {5, 16320}, {6, 16320}, {7, 8160}};
    for (const Row &r : rows) {
        EXPECT_EQ(kMetrics[2].portable[r.kind](c.origin(), c.stride, d.origin(), d.stride), r.satd) << r.kind;
        EXPECT_EQ(kMetrics[2].simd[r.kind](c.origin(), c.stride, d.origin(), d.stride), r.satd) << r.kind;
        // Symmetric in its operands.
        EXPECT_EQ(kMetrics[2].simd[r.kind](d.origin(), d.stride, c.origin(), c.stride), r.satd) << r.kind;
    }
    // Identical blocks: every metric 0.
    for (const MetricTwins &m : kMetrics)
        for (int k = 1; k <= 7; ++k) {
            EXPECT_EQ(m.portable[k](c.origin(), c.stride, c.origin(), c.stride), 0);
            // The guard also keeps null entries from being called.
            if (runs(m, k)) {
                EXPECT_EQ(m.simd[k](c.origin(), c.stride, c.origin(), c.stride), 0);
            }
        }
}

TEST(CheckasmMetrics, SumSquaresTwinEqualsPortable)
{
    std::mt19937 rng(8);
    // Odd rounds draw from the full 16-bit range, even ones from the range of a sample difference.
    std::uniform_int_distribution<int> any(-32768, 32767), residual(-255, 255);
    for (int round = 0; round < 200; ++round) {
        int16_t v[16];
        for (int16_t &x : v)
            x = int16_t(round % 2 ? any(rng) : residual(rng));
        ASSERT_EQ(trovSumSquares4x4Mmx(v), trovSumSquares4x4(v));
    }
    // The extreme case: each square is 2^30 and the sixteen add up to 2^34, beyond 32 bits. The
    // check asks only that both kernels agree, not for a particular value.
    int16_t minus[16];
    for (int16_t &x : minus)
        x = -32768;
    EXPECT_EQ(trovSumSquares4x4Mmx(minus), trovSumSquares4x4(minus));
}

TEST(CheckasmMetrics, FeatureWordChoosesTheKernelSet)
{
    // Features given to the context and the kernels they must select. MMX alone still selects the
    // portable kernels; SSE has to be there as well. With SSE2 the 16x16 residual moves to its
    // SSE2 form while SAD keeps the MMX one.
    struct Case {
        const char *name;
        uint32_t features;
        TrovBlockMetricFn sad1;
        TrovResidualFn residual1;
    } cases[] = {
        {"none", 0, trovSad16x16, trovResidual16x16},
        {"mmx without sse", TROV_CPU_MMX, trovSad16x16, trovResidual16x16},
        {"mmx+sse", TROV_CPU_MMX | TROV_CPU_SSE, trovSad16x16Mmx, trovResidual16x16Mmx},
        {"sse2", TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2, trovSad16x16Mmx, trovResidual16x16Sse2},
    };
    for (const Case &c : cases) {
        // The feature word comes from the case, not from the machine. The chosen kernels are
        // compared as pointers and not called, so the test does not need those features.
        auto cc = makeContext(c.features);
        auto kt = std::make_unique<TrovKernelTable>();
        trovInitMetricKernels(cc.get(), kt.get());
        EXPECT_EQ(kt->sad(1), c.sad1) << c.name;
        EXPECT_EQ(kt->residual16(1), c.residual1) << c.name;
        // The 32-bit 8x8 residual is the same function in every case.
        EXPECT_EQ(kt->residual32(4), trovResidualInt8x8) << c.name;
        // These raw slots must stay null whatever the features are.
        EXPECT_EQ(kt->slots[0].raw, nullptr);
        EXPECT_EQ(kt->slots[8].raw, nullptr);
        EXPECT_EQ(kt->slots[16].raw, nullptr);
        EXPECT_EQ(kt->slots[36].raw, nullptr);
        EXPECT_EQ(kt->slots[44].raw, nullptr);
        for (int k = 1; k <= 7; ++k) {
            EXPECT_NE(kt->ssd(k), nullptr);
            EXPECT_NE(kt->satd(k), nullptr);
            EXPECT_NE(kt->residual16(k), nullptr);
        }
    }
}

TEST(CheckasmMetrics, WideResidualKeepsSignAndLeavesTheGapAlone)
{
    uint8_t src[16 * 16], pred[16 * 16];
    for (int i = 0; i < 256; ++i) {
        // Every third sample gives 0 - 255 = -255, the others 200 - 17 = 183. A kernel that lost
        // the sign in 8-bit arithmetic would store 1 in place of -255.
        src[i] = uint8_t(i % 3 == 0 ? 0 : 200);
        pred[i] = uint8_t(i % 3 == 0 ? 255 : 17);
    }
    // Rows of ten for a block eight wide, and sixteen rows for a block eight high: the two spare
    // columns and the lower rows show stray writes.
    int32_t out[16 * 10];
    // 777 lies outside the residual range, so it cannot be mistaken for a result.
    for (int32_t &v : out)
        v = 777;
    trovResidualInt8x8(src, 16, pred, 16, out, 10);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 10; ++x) {
            if (y < 8 && x < 8)
                EXPECT_EQ(out[10 * y + x], src[16 * y + x] - pred[16 * y + x]);
            else
                EXPECT_EQ(out[10 * y + x], 777);
        }
    EXPECT_EQ(out[0], -255);
}
