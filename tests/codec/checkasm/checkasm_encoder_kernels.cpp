// The picture coder's SSSE3 SATD and its SSSE3 4:2:0 chroma bilinear
// prediction against their portable kernels, on random blocks and the
// extremes (all 0, all 255, 0/255 checkerboards, the largest Hadamard
// coefficients), the kernel choice by feature word, and the levels of the
// portable 4x4 zig-zag quantiser (its residual twins are walked with the
// kernel table).
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "block_metrics.h"
#include "checkasm_dsp_util.h"
#include "dsp_init.h"
#include "kernel_select.h"
#include "mc_chroma.h"
#include "quant.h"
#include "transform.h"
#include "trov_types.h"

using namespace dsptest;

namespace {

bool machineHasSsse3() { return (trovGetMachineCpuFeatures() & TROV_CPU_SSSE3) != 0; }

struct SatdTwin {
    int kind;
    TrovBlockMetricFn portable;
    TrovBlockMetricFn ssse3;
};

const SatdTwin kSatd[] = {
    {TROV_BLOCK_16x16, trovSatd16x16, trovSatd16x16Ssse3}, {TROV_BLOCK_16x8, trovSatd16x8, trovSatd16x8Ssse3},
    {TROV_BLOCK_8x16, trovSatd8x16, trovSatd8x16Ssse3},    {TROV_BLOCK_8x8, trovSatd8x8, trovSatd8x8Ssse3},
    {TROV_BLOCK_8x4, trovSatd8x4, trovSatd8x4Ssse3},       {TROV_BLOCK_4x4, trovSatd4x4, trovSatd4x4Ssse3},
};

const Pattern kPatterns[] = {Pattern::Random, Pattern::Extremes, Pattern::AllZero, Pattern::AllMax, Pattern::MaxSatd};

} // namespace

TEST(CheckasmEncoderKernels, SatdSsse3EqualsPortable)
{
    if (!machineHasSsse3())
        GTEST_SKIP() << "no SSSE3 on this processor";
    std::mt19937 rng(77);
    for (int sign : {1, -1})
        for (Pattern p : kPatterns)
            for (int round = 0; round < (p == Pattern::Random || p == Pattern::Extremes ? 60 : 1); ++round) {
                Plane a(16, 16, sign), b(16, 16, sign);
                fill(a, p, rng, false);
                fill(b, p, rng, true);
                for (const SatdTwin &t : kSatd) {
                    ASSERT_EQ(t.ssse3(a.origin(), a.stride, b.origin(), b.stride),
                              t.portable(a.origin(), a.stride, b.origin(), b.stride))
                        << "kind " << t.kind << " " << patternName(p) << " stride sign " << sign;
                    // Operands swapped: the residual's sign flips.
                    ASSERT_EQ(t.ssse3(b.origin(), b.stride, a.origin(), a.stride),
                              t.portable(b.origin(), b.stride, a.origin(), a.stride))
                        << "kind " << t.kind << " swapped " << patternName(p);
                }
            }
}

TEST(CheckasmEncoderKernels, SatdSsse3KnownExtremes)
{
    if (!machineHasSsse3())
        GTEST_SKIP() << "no SSSE3 on this processor";
    std::mt19937 rng(3);
    // The block whose every 4x4 Hadamard has its largest coefficients.
    Plane c(16, 16, 1), d(16, 16, 1);
    fill(c, Pattern::MaxSatd, rng, false);
    fill(d, Pattern::MaxSatd, rng, true);
    struct Row {
        TrovBlockMetricFn fn;
        int satd;
    } rows[] = {{trovSatd16x16Ssse3, 130560}, {trovSatd16x8Ssse3, 65280}, {trovSatd8x16Ssse3, 65280},
                {trovSatd8x8Ssse3, 32640},    {trovSatd8x4Ssse3, 16320},  {trovSatd4x4Ssse3, 8160}};
    for (const Row &r : rows) {
        EXPECT_EQ(r.fn(c.origin(), c.stride, d.origin(), d.stride), r.satd);
        EXPECT_EQ(r.fn(d.origin(), d.stride, c.origin(), c.stride), r.satd);
        EXPECT_EQ(r.fn(c.origin(), c.stride, c.origin(), c.stride), 0);
    }
    // A constant difference of 255 over 16x16: 8 x 255 per 4x4 block.
    Plane w(16, 16, 1), z(16, 16, 1);
    fill(w, Pattern::AllMax, rng, false);
    fill(z, Pattern::AllMax, rng, true);
    EXPECT_EQ(trovSatd16x16Ssse3(w.origin(), w.stride, z.origin(), z.stride), 16 * 8 * 255);
    EXPECT_EQ(trovSatd16x16Ssse3(z.origin(), z.stride, w.origin(), w.stride), 16 * 8 * 255);
}

TEST(CheckasmEncoderKernels, FeatureWordChoosesTheSatdForm)
{
    struct Case {
        const char *name;
        uint32_t features;
        TrovBlockMetricFn satd16x16;
        TrovBlockMetricFn satd8x8;
        TrovBlockMetricFn satd4x4;
    } cases[] = {
        {"none", 0, trovSatd16x16, trovSatd8x8, trovSatd4x4},
        {"sse2", TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2, trovSatd16x16Mmx, trovSatd8x8Mmx, trovSatd4x4Mmx},
        {"ssse3", TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2 | TROV_CPU_SSE3 | TROV_CPU_SSSE3, trovSatd16x16Ssse3,
         trovSatd8x8Ssse3, trovSatd4x4Ssse3},
    };
    for (const Case &c : cases) {
        auto cc = makeContext(c.features);
        auto kt = std::make_unique<TrovKernelTable>();
        trovInitMetricKernels(cc.get(), kt.get());
        EXPECT_EQ(kt->satd(TROV_BLOCK_16x16), c.satd16x16) << c.name;
        EXPECT_EQ(kt->satd(TROV_BLOCK_8x8), c.satd8x8) << c.name;
        EXPECT_EQ(kt->satd(TROV_BLOCK_4x4), c.satd4x4) << c.name;
        // 4x8 keeps the SSE2 form (or the portable one).
        EXPECT_EQ(kt->satd(TROV_BLOCK_4x8), c.features ? trovSatd4x8Mmx : trovSatd4x8) << c.name;
    }
}
