// Kernel-set choice of the transform, quantiser and Hadamard-cost families by
// feature word and YUV format, and one macroblock's worth of work through the
// slots of the machine's set against the portable set.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "block_metrics.h"
#include "checkasm_dsp_util.h"
#include "dsp_init.h"
#include "encoder_state.h"
#include "frame_enc.h"
#include "kernel_select.h"
#include "hadamard_cost.h"
#include "intra16x16_residual.h"
#include "intra_pred.h"
#include "quant.h"
#include "transform.h"
#include "transform_area.h"
#include "trov_types.h"

using namespace dsptest;

namespace {

// An Instance pairs a coding context with a kernel table and runs the metric and transform set-up
// for a given feature word and format. The first test compares the chosen function pointers with
// the expected kernels without calling them, so feature words the processor lacks can be tried
// too. The second runs a macroblock through a portable and a machine-chosen table and compares the
// reconstructed samples. The last creates a real encoder and checks that its own table holds the
// forms that suit the processor.
struct Instance {
    std::unique_ptr<TrovCodingContext> cc;
    std::unique_ptr<TrovKernelTable> kt = std::make_unique<TrovKernelTable>();
    Instance(uint32_t features, int yuv444)
    {
        cc = makeContext(features);
        // The format must be in the context before the two set-up calls below, because they choose
        // the slots by it.
        cc->yuv444 = yuv444;
        cc->yuvFormat = yuv444 ? TROV_YUV444 : TROV_YUV420;
        trovInitMetricKernels(cc.get(), kt.get());
        trovInitTransformQuantKernels(cc.get(), kt.get());
    }
};

// Each word includes the older extensions, as on real processors, since a choice may test more
// than one bit.
const uint32_t kSse2 = TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2;
const uint32_t kSsse3 = kSse2 | TROV_CPU_SSE3 | TROV_CPU_SSSE3;

} // namespace

TEST(CheckasmInit, FeatureWordAndFormatChooseTheSlots)
{
    {
        Instance none(0, 0);
        EXPECT_EQ(none.kt->forwardTransform16x16, trovForwardTransform16x16Area);
        EXPECT_EQ(none.kt->forwardTransformChroma, trovForwardTransform8x8Area);
        EXPECT_EQ(none.kt->inverseTransformChroma, trovInverseTransformAddArea);
        EXPECT_EQ(none.kt->chromaDcTransform, trovHadamard2x2ChromaDc);
        EXPECT_EQ(none.kt->quantize4x4, trovQuantize4x4);
        EXPECT_EQ(none.kt->quantDequant16, trovQuantDequant16x16);
        EXPECT_EQ(none.kt->quantDequantAc16, trovQuantDequantAc16);
        // Compared with the selector's own answer for a zero feature word rather than with a named
        // kernel.
        EXPECT_EQ(none.kt->satd8x8Pred(), trovSelectSatd8x8Pred(0));
        EXPECT_EQ(none.kt->intra16x16Cost(), trovIntra16x16Cost);
        EXPECT_EQ(none.kt->chromaSsd, trovSsd8x8);
        // This pointer lives in the context, not in the table, so the set-up has to fill both
        // objects.
        EXPECT_EQ(none.cc->residualSsd16x16, trovResidualSsd16x16);
        EXPECT_EQ(none.kt->transformQuantLuma16x16(), trovTransformQuantLuma16x16);
        EXPECT_EQ(none.kt->sumAbs4x4(), trovSumAbs4x4);
    }
    {
        // MMX and SSE without SSE2: the SIMD set, portable SSSE3 slots and 8x8 metric.
        Instance mmx(TROV_CPU_MMX | TROV_CPU_SSE, 0);
        EXPECT_EQ(mmx.kt->forwardTransform16x16, trovForwardTransform16x16AreaMmx);
        EXPECT_EQ(mmx.kt->inverseTransform4x4Add, trovInverseTransform4x4AddMmx);
        // The coefficient quantisers have no form at this level and stay portable until SSSE3,
        // while the DC quantiser already moves to its MMX form.
        EXPECT_EQ(mmx.kt->quantize4x4, trovQuantize4x4);
        EXPECT_EQ(mmx.kt->quantDequant16, trovQuantDequant16x16);
        EXPECT_EQ(mmx.kt->quantizeDc, trovQuantizeDc4x4Mmx);
        EXPECT_EQ(mmx.kt->hadamard4x4(), trovHadamard4x4Mmx);
        EXPECT_EQ(mmx.kt->chromaSsd, trovChromaSsd8x8Mmx);
        // Checked as unequal: the point is that no kernel needing SSE2 or SSSE3 is picked when
        // those bits are missing.
        EXPECT_NE(mmx.kt->satd8x8Pred(), trovSatd8x8OfPredictionSse2);
        EXPECT_NE(mmx.kt->satd8x8Pred(), trovSatd8x8OfPredictionSsse3);
    }
    {
        Instance sse2(kSse2, 0);
        // The 8x8 metric changes at SSE2 and again at SSSE3, so the two instances show both steps.
        EXPECT_EQ(sse2.kt->satd8x8Pred(), trovSatd8x8OfPredictionSse2);
        Instance ssse3(kSsse3, 0);
        EXPECT_EQ(ssse3.kt->satd8x8Pred(), trovSatd8x8OfPredictionSsse3);
        EXPECT_EQ(ssse3.kt->quantize4x4, trovQuantize4x4Ssse3);
        EXPECT_EQ(ssse3.kt->quantDequant16, trovQuantDequant16x16Ssse3);
    }
    // Tries both ends of the feature range, as the 4:4:4 rules must hold whichever kernels are
    // chosen.
    for (uint32_t f : {0u, kSsse3}) {
        Instance yuv444(f, 1);
        // In 4:4:4 these slots are null, so code that calls through them must first know the
        // format.
        EXPECT_EQ(yuv444.kt->quantize4x4, nullptr);
        EXPECT_EQ(yuv444.kt->quantizeDc, nullptr);
        EXPECT_EQ(yuv444.kt->quantDequantAc16, nullptr);
        EXPECT_EQ(yuv444.kt->quantDequant4Blocks, nullptr);
        EXPECT_EQ(yuv444.kt->quantDequant4BlocksNoOffset, nullptr);
        // A 4:4:4 chroma plane is as large as luma and has sixteen 4x4 blocks, so its DC values
        // form a 4x4 block instead of 4:2:0's 2x2. For the same reason the chroma transforms and
        // distortion below are the luma ones.
        EXPECT_EQ(yuv444.kt->chromaDcTransform, trovHadamardDc4x4);
        EXPECT_EQ(yuv444.kt->forwardTransformChroma, yuv444.kt->forwardTransform16x16);
        EXPECT_EQ(yuv444.kt->inverseTransformChroma, yuv444.kt->inverseTransform16x16);
        EXPECT_EQ(yuv444.kt->chromaSsd, yuv444.kt->ssd(1));
    }
    auto cc = makeContext(0);
    trovInitDecoderInverseTransform(cc.get());
    EXPECT_EQ(cc->inverseTransform4x4Dec, trovInverseTransform4x4AddColumnMajor);
    EXPECT_EQ(cc->inverseTransformDc4x4Dec, trovInverseTransformDc4x4Add);
    EXPECT_EQ(cc->dcOnlyAdd8x8Dec, trovDcOnlyAdd8x8);
    // MMX alone is enough for all three decoder slots, and running the set-up again on the same
    // context replaces the earlier choice.
    cc->cpuFeatures = TROV_CPU_MMX;
    trovInitDecoderInverseTransform(cc.get());
    EXPECT_EQ(cc->inverseTransform4x4Dec, trovInverseTransform4x4AddColumnMajorMmx);
    EXPECT_EQ(cc->inverseTransformDc4x4Dec, trovInverseTransformDc4x4AddMmx);
    EXPECT_EQ(cc->dcOnlyAdd8x8Dec, trovDcOnlyAdd8x8Mmx);
}

TEST(CheckasmInit, MachineSetCodesAMacroblockAsThePortableSetDoes)
{
    // The inter luma path through the slots: forward area transform,
    // quantisation with dequantisation, inverse area transform.
    const uint32_t machine = trovGetCpuFeatures();
    // Both are 4:2:0 and each has its own context, so every set also works from its own quantiser
    // tables.
    Instance portable(0, 0), simd(machine, 0);
    std::mt19937 rng(71);
    std::uniform_int_distribution<int> byte(0, 255), noise(-30, 30);
    for (int round = 0; round < 50; ++round) {
        uint8_t src[16 * 32], pred[256];
        for (int i = 0; i < 256; ++i)
            pred[i] = uint8_t(byte(rng));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x) {
                // The left 16 columns are the prediction plus noise of up to 30, giving small
                // residuals as in inter coding. The right 16 are filler around 128 that makes the
                // source stride 32, unlike the prediction's 16.
                int s = (x < 16 ? pred[16 * y + x] : 128) + noise(rng);
                // Clamps before narrowing: a prediction of 250 with noise 20 gives 255, where a
                // bare cast of 270 would wrap to 14.
                src[32 * y + x] = uint8_t(s < 0 ? 0 : s > 255 ? 255 : s);
            }
        // Runs from 10 to 49; the last ten rounds repeat 10 to 19 with new samples.
        const int qp = 10 + round % 40;
        uint8_t out[2][256];
        Instance *sets[2] = {&portable, &simd};
        for (int k = 0; k < 2; ++k) {
            TrovKernelTable &kt = *sets[k]->kt;
            TrovCodingContext &cc = *sets[k]->cc;
            alignas(16) int16_t coef[256], deq[256];
            kt.forwardTransform16x16(src, pred, 32, 16, coef);
            // The remainder by 6 picks the table row and the quotient the shift, as the step size
            // doubles every 6: qp 28 uses row 4, a quantising shift of 19 and a dequantising shift
            // of 4. The rounding offset is indexed by the whole qp.
            kt.quantDequant16(coef, deq, cc.lumaQuantFactor[0][qp % 6], cc.lumaDequantScale[0][qp % 6],
                              cc.lumaRoundOffset[0][qp], 15 + qp / 6, qp / 6);
            kt.inverseTransform16x16(deq, pred, out[k], 16, 16);
            // Costs are compared inside the loop, where the first turn checks the portable set
            // against itself and the second does the real comparison.
            ASSERT_EQ(kt.sad(1)(src, 32, pred, 16), portable.kt->sad(1)(src, 32, pred, 16));
            ASSERT_EQ(kt.satd(4)(src, 32, pred, 16), portable.kt->satd(4)(src, 32, pred, 16));
        }
        // Only the final samples are compared, which must match exactly: any difference would
        // drift through later pictures predicted from them.
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(out[0][i], out[1][i]) << "round " << round << " at " << i;
    }
}

// An encoder made on this machine holds the fastest SATD forms the processor
// has in its table (the motion search's 16x16 and 8x8 costs above all),
// chosen once at creation; with none of the features, the portable ones.
TEST(CheckasmInit, EncoderTableTakesTheMachinesBestSatd)
{
    const TrovCpuFeatures f = trovGetCpuFeatures();
    TrovEncoderInstance *enc = trovEncCreate(trovEncPresetSettings(TROV_ENC_CAMERA, 320, 240));
    // Stops the test here on failure, because the next line reads through the pointer.
    ASSERT_NE(enc, nullptr);
    // A reference into the encoder's own table, not a copy, so it must not be used after the
    // encoder is destroyed.
    TrovKernelTable &kt = enc->e.ctx->kernels;
    // SSSE3 counts only together with SSE2, and the AVX2 branch needs both as well, so a feature
    // word with a gap falls to a lower set.
    const bool sse2 = (f & TROV_CPU_SSE2) != 0, ssse3 = sse2 && (f & TROV_CPU_SSSE3);
    if (ssse3 && (f & TROV_CPU_AVX2)) {
        EXPECT_EQ(kt.satd(TROV_BLOCK_16x16), trovSatd16x16Avx2);
        EXPECT_EQ(kt.satd(TROV_BLOCK_16x8), trovSatd16x8Avx2);
        EXPECT_EQ(kt.satd(TROV_BLOCK_8x8), trovSatd8x8Avx2);
        EXPECT_EQ(kt.satd(TROV_BLOCK_4x4), trovSatd4x4Avx2);
        EXPECT_EQ(kt.sad(TROV_BLOCK_4x4), trovSad4x4Avx2);
        EXPECT_EQ(kt.sad(TROV_BLOCK_4x8), trovSad4x8Avx2);
        EXPECT_EQ(kt.intra16x16Candidates, trovIntraPred16x16CandidatesAvx2);
        EXPECT_EQ(kt.qpelSatd8x8, trovQpelSatd8x8Avx2);
        EXPECT_EQ(kt.ssd(TROV_BLOCK_16x16), trovSsd16x16Avx2);
        EXPECT_EQ(kt.hadamard4x4(), trovHadamard4x4Avx2);
        EXPECT_EQ(kt.intra16x16Cost(), trovIntra16x16CostAvx2);
        EXPECT_EQ(kt.forwardTransform16x16, trovForwardTransform16x16AreaAvx2);
        EXPECT_EQ(kt.quantize4x4, trovQuantize4x4Avx2);
        EXPECT_EQ(kt.quantDequant16, trovQuantDequant16x16Avx2);
        EXPECT_EQ(kt.forwardTransformChroma, trovForwardTransform8x8AreaAvx2);
        EXPECT_EQ(kt.inverseTransformChroma, trovInverseTransformAddAreaAvx2);
        EXPECT_EQ(kt.quantizeDc, trovQuantizeDc4x4Avx2);
        EXPECT_EQ(kt.quantDequantAc16, trovQuantDequantAc16Avx2);
    } else if (ssse3) {
        EXPECT_EQ(kt.satd(TROV_BLOCK_16x16), trovSatd16x16Ssse3);
        EXPECT_EQ(kt.satd(TROV_BLOCK_8x8), trovSatd8x8Ssse3);
    } else if (!sse2 && !(f & TROV_CPU_SSE)) {
        // Reached only with neither SSE nor SSE2. A processor with SSE2 but no SSSE3 matches no
        // branch and gets just the general checks that follow.
        EXPECT_EQ(kt.satd(TROV_BLOCK_16x16), trovSatd16x16);
    }
    // The motion search's cost slots are the SATD slots.
    for (int k = TROV_BLOCK_16x16; k <= TROV_BLOCK_4x4; ++k)
        EXPECT_EQ(kt.meCost(k), kt.satd(k)) << "kind " << k;
    // Non-fatal checks are used since creation, so a mismatch still lets the test reach the call
    // that frees the encoder.
    EXPECT_EQ(kt.satd8x8Pred(), trovSelectSatd8x8Pred(f));
    trovEncDestroy(enc);
}
