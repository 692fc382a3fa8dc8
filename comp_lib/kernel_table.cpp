// Kernel selection: fills an instance's kernel table once from the
// processor feature word and the YUV format. Each family fills its own
// slots, portable first, then whatever each SIMD level allows.
#include "kernel_select.h"

#include "codec_context.h"
#include "deblock.h"
#include "dsp_init.h"
#include "frame_enc.h"
#include "mb_write_coef.h"
#include "mc_luma.h"
#include "pred_init.h"

void trovInitEncoderDspTable(TrovCodingContext *cc, TrovKernelTable *kt)
{
    trovInitPredictionKernels(cc, kt);
    trovInitTransformQuantKernels(cc, kt);
    trovInitCavlcWriterKernels(cc, kt);
    kt->codeChroma() = cc->yuv444 ? trovCodeChromaMb444 : trovCodeChromaMb420;
}

void trovInitEncoderKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    trovInitEncoderDspTable(cc, kt);
    trovInitMcKernels(cc, kt);
}

void trovInitDecoderFormatFunctions(TrovCodingContext *cc, TrovKernelTable *kt)
{
    trovInitDecoderPredictionKernels(cc, kt);
    trovInitDecoderInverseTransform(cc);
    trovInitInverseTransform8x8Kernel(cc, kt);
}

void trovSetCodingFeatures(TrovCodingContext *cc, TrovCpuFeatures features)
{
    cc->cpuFeatures = features;
    cc->simdLevel = trovSimdLevel(features);
    trovInitMcBlockKernels(cc);
    trovInitDeblockKernels(cc);
}

void trovSelectEncoderKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    cc->kernels = kt;
    // Metrics first: the cost kernels copy some of their slots.
    trovInitMetricKernels(cc, kt);
    // The motion search's cost metric is the SATD of each block kind.
    for (int k = 0; k <= TROV_BLOCK_4x4; ++k)
        kt->slots[TROV_SLOT_ME_COST + k] = kt->slots[TROV_SLOT_SATD + k];
    trovInitEncoderKernels(cc, kt);
}

void trovSelectDecoderKernels(TrovCodingContext *cc, TrovKernelTable *kt) { trovInitDecoderFormatFunctions(cc, kt); }
