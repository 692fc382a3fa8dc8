// Kernel selection of the transform, quantiser and Hadamard-cost families.
#include "dsp_init.h"

#include "block_metrics.h"
#include "hadamard_cost.h"
#include "intra16x16_residual.h"
#include "quant.h"
#include "transform.h"
#include "transform_area.h"
#include "trov_types.h"

namespace {

// Picks, from the processor feature word and the chroma format, which implementation goes into
// each kernel slot, so that later code calls through the table without testing features. The three
// predicates are nested: avx2 requires ssse3, which requires the MMX bit, so a word with the AVX2
// bit but no MMX bit still gets portable kernels from them. The 8x8 inverse transform and the
// decoder's set-up test the word directly and do not follow that nesting. The encoder's entry
// point runs three initialisers that write separate slots, but the cost family also reads SSD
// slots that must already be filled.
inline bool simdSet(const TrovCodingContext *cc) { return (cc->cpuFeatures & TROV_CPU_MMX) != 0; }
inline bool ssse3(const TrovCodingContext *cc) { return simdSet(cc) && (cc->cpuFeatures & TROV_CPU_SSSE3); }
inline bool avx2(const TrovCodingContext *cc) { return ssse3(cc) && (cc->cpuFeatures & TROV_CPU_AVX2); }

} // namespace

void trovInitInverseTransform8x8Kernel(TrovCodingContext *cc, TrovKernelTable *kt)
{
    // Tests the SSE2 bit alone, without simdSet, so a word with SSE2 set and MMX clear still takes
    // the SIMD form here while its neighbours in the table stay portable.
    kt->inverseTransform8x8Add =
        (cc->cpuFeatures & TROV_CPU_SSE2) ? trovInverseTransform8x8AddSse2 : trovInverseTransform8x8Add;
}

void trovInitTransformKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    const bool simd = simdSet(cc), yuv444 = cc->yuv444 != 0;
    kt->forwardTransform16x16 = avx2(cc) ? trovForwardTransform16x16AreaAvx2
                                : simd   ? trovForwardTransform16x16AreaMmx
                                         : trovForwardTransform16x16Area;
    kt->inverseTransform16x16 = simd ? trovInverseTransformAddArea444Mmx : trovInverseTransformAddArea444;
    if (yuv444) {
        // In 4:4:4 a chroma macroblock is 16x16 like luma, so chroma reuses the luma pointers;
        // both luma slots must therefore be assigned first. Its sixteen 4x4 blocks give a 4x4 set
        // of DC values, against 2x2 in 4:2:0.
        kt->forwardTransformChroma = kt->forwardTransform16x16;
        kt->inverseTransformChroma = kt->inverseTransform16x16;
        kt->chromaDcTransform = trovHadamardDc4x4;
    } else {
        kt->forwardTransformChroma = avx2(cc) ? trovForwardTransform8x8AreaAvx2
                                     : simd   ? trovForwardTransform8x8AreaMmx
                                              : trovForwardTransform8x8Area;
        kt->inverseTransformChroma = avx2(cc) ? trovInverseTransformAddAreaAvx2
                                     : simd   ? trovInverseTransformAddAreaMmx
                                              : trovInverseTransformAddArea;
        kt->chromaDcTransform = trovHadamard2x2ChromaDc;
    }
    kt->subtract4x4ToBytes = simd ? trovSubtract4x4ToBytesMmx : trovSubtract4x4ToBytes;
    kt->inverseTransform4x4Add = simd ? trovInverseTransform4x4AddMmx : trovInverseTransform4x4Add;
    if (avx2(cc))
        kt->inverseTransform4x4Add = trovInverseTransform4x4AddAvx2;
    kt->copyFromMbBuffer() = simd ? trovCopyBlock16x16FromBufferMmx : trovCopyBlock16x16FromBuffer;
    trovInitInverseTransform8x8Kernel(cc, kt);
}

void trovInitQuantKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    const bool simd = simdSet(cc), yuv444 = cc->yuv444 != 0;
    kt->quantDequant16 = avx2(cc)    ? trovQuantDequant16x16Avx2
                         : ssse3(cc) ? trovQuantDequant16x16Ssse3
                                     : trovQuantDequant16x16;
    kt->quantDequantNoOffset16 = simd ? trovQuantDequantDc16Mmx : trovQuantDequantDc16;
    kt->transformQuantDequant4x4 = simd ? trovTransformQuantDequant4x4Mmx : trovTransformQuantDequant4x4;
    if (yuv444) {
        // Cleared for 4:4:4 so that no earlier pointer survives in the table. Code that can run
        // for 4:4:4 must not call through these five slots.
        kt->quantize4x4 = nullptr;
        kt->quantizeDc = nullptr;
        kt->quantDequant4Blocks = nullptr;
        kt->quantDequant4BlocksNoOffset = nullptr;
        kt->quantDequantAc16 = nullptr;
    } else {
        kt->quantize4x4 = avx2(cc) ? trovQuantize4x4Avx2 : ssse3(cc) ? trovQuantize4x4Ssse3 : trovQuantize4x4;
        kt->quantizeDc = avx2(cc) ? trovQuantizeDc4x4Avx2 : simd ? trovQuantizeDc4x4Mmx : trovQuantizeDc4x4;
        kt->quantDequant4Blocks = simd ? trovQuantDequant4BlocksMmx : trovQuantDequant4Blocks;
        kt->quantDequant4BlocksNoOffset = simd ? trovQuantDequant4BlocksTruncMmx : trovQuantDequant4BlocksTrunc;
        // No MMX or SSSE3 step exists for this slot: without AVX2 it falls straight back to the
        // portable kernel.
        kt->quantDequantAc16 = avx2(cc) ? trovQuantDequantAc16Avx2 : trovQuantDequantAc16;
    }
}

void trovInitHadamardCostKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    const bool simd = simdSet(cc);
    kt->satd8x8Pred() = trovSelectSatd8x8Pred(cc->cpuFeatures);
    kt->intra16x16Cost() = avx2(cc) ? trovIntra16x16CostAvx2 : simd ? trovIntra16x16CostSimd : trovIntra16x16Cost;
    kt->hadamard4x4() = avx2(cc) ? trovHadamard4x4Avx2 : simd ? trovHadamard4x4Mmx : trovHadamard4x4;
    kt->sumAbs4x4() = trovSumAbs4x4;
    kt->sumSquares4x4 = simd ? trovSumSquares4x4Mmx : trovSumSquares4x4;
    // Copies the pointer as the SSD slot holds it now, so a later change to that slot does not
    // reach chromaSsd. 4:4:4 compares 16x16 chroma blocks, 4:2:0 compares 8x8.
    if (cc->yuv444)
        kt->chromaSsd = kt->ssd(TROV_BLOCK_16x16);
    else
        kt->chromaSsd = simd ? trovChromaSsd8x8Mmx : kt->ssd(TROV_BLOCK_8x8);
    cc->residualSsd16x16 = simd ? trovResidualSsd16x16Mmx : trovResidualSsd16x16;
    kt->transformQuantLuma16x16() = trovTransformQuantLuma16x16;
}

void trovInitTransformQuantKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    trovInitTransformKernels(cc, kt);
    trovInitQuantKernels(cc, kt);
    trovInitHadamardCostKernels(cc, kt);
}

void trovInitDecoderInverseTransform(TrovCodingContext *cc)
{
    // Any non-zero feature word selects the MMX forms here, even one whose MMX bit is clear,
    // unlike the encoder's choice through simdSet.
    cc->inverseTransform4x4Dec =
        cc->cpuFeatures != 0 ? trovInverseTransform4x4AddColumnMajorMmx : trovInverseTransform4x4AddColumnMajor;
    cc->inverseTransformDc4x4Dec =
        cc->cpuFeatures != 0 ? trovInverseTransformDc4x4AddMmx : trovInverseTransformDc4x4Add;
    cc->dcOnlyAdd8x8Dec = cc->cpuFeatures != 0 ? trovDcOnlyAdd8x8Mmx : trovDcOnlyAdd8x8;
}
