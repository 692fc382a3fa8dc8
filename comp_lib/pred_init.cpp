// Kernel selection of the prediction families.
#include "pred_init.h"

#include "intra_pred.h"
#include "mc_chroma.h"
#include "mc_luma.h"
#include "trov_types.h"

namespace {

// The 4:2:0 chroma block kernels' AVX2 forms, shared by both slots.
bool chromaAvx2(TrovCpuFeatures f) { return (f & TROV_CPU_SSE2) && (f & TROV_CPU_AVX2); }

} // namespace

// Slots are first given a baseline kernel, and some are then overwritten by stronger ones, so the
// order of the assignments decides which kernel wins. The picture format and CPU flags in cc must
// be set before the call.
void trovInitPredictionKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    const TrovCpuFeatures f = cc->cpuFeatures;
    const bool simd = (f & TROV_CPU_MMX) != 0;
    // The SIMD fetch averages with pavgb, an SSE integer instruction: a
    // processor with MMX alone keeps the portable fetch.
    const bool simdFetch = simd && (f & TROV_CPU_SSE);
    const bool yuv444 = cc->yuv444 != 0;
    kt->fetchLumaRef = simdFetch ? trovFetchLumaQpelRefSimd : trovFetchLumaQpelRef;
    kt->fetchLumaCopy = simdFetch ? trovFetchLumaQpelCopySimd : trovFetchLumaQpelCopy;
    kt->copyMb16x16 = simd ? trovCopyBlock16x16Mmx : trovCopyBlock16x16C;
    kt->copyBlock8x8 = simd ? trovCopyBlock8x8Mmx : trovCopyBlock8x8C;
    // Reads two slots filled just above, so it must stay below them. In 4:4:4 a chroma block is as
    // large as the luma one, 16x16; otherwise it is 8x8.
    kt->copyChromaBlock = yuv444 ? kt->copyMb16x16 : kt->copyBlock8x8;
    kt->intra4x4Candidates = simd ? trovIntraPred4x4CandidatesSimd : trovIntraPred4x4Candidates;
    kt->intra16x16Candidates = simd ? trovIntraPred16x16CandidatesSimd : trovIntraPred16x16Candidates;
    if (simd && (f & TROV_CPU_SSSE3))
        kt->intra4x4Candidates = trovIntraPred4x4CandidatesSsse3;
    // This must follow the SSSE3 choice, which it replaces. The 16x16 slot has no SSSE3 step, so a
    // processor without AVX2 keeps the form chosen earlier.
    if (simd && (f & TROV_CPU_SSSE3) && (f & TROV_CPU_AVX2)) {
        kt->intra4x4Candidates = trovIntraPred4x4CandidatesAvx2;
        kt->intra16x16Candidates = trovIntraPred16x16CandidatesAvx2;
    }
    // The 4:4:4 test comes first because the AVX2 kernels handle 4:2:0 blocks only.
    kt->predictChromaEnc() = yuv444          ? trovPredictChromaBlock444Enc
                             : chromaAvx2(f) ? trovPredictChromaBlockEncAvx2
                                             : trovPredictChromaBlockEnc;
}

void trovInitDecoderPredictionKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    const bool yuv444 = cc->yuv444 != 0;
    kt->predictChromaDec() = yuv444                        ? trovPredictChromaBlock444Dec
                             : chromaAvx2(cc->cpuFeatures) ? trovPredictChromaBlockDecAvx2
                                                           : trovPredictChromaBlockDec;
    kt->intra4x4Predict = trovIntra4x4Predict;
    // Replaces the portable default only when both flags are set; unlike the encoder's selection,
    // no MMX flag is asked for.
    if ((cc->cpuFeatures & TROV_CPU_SSE2) && (cc->cpuFeatures & TROV_CPU_SSSE3))
        kt->intra4x4Predict = trovIntra4x4PredictSsse3;
}
