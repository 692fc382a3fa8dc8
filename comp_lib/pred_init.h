// Kernel selection of the prediction families: the encoder's fetch, copy,
// intra-candidate and chroma-prediction slots, and the decoder's per-picture
// chroma prediction slot.  The encoder's table set-up calls
// trovInitPredictionKernels; the decoder's per-picture set-up calls
// trovInitDecoderPredictionKernels.  (trovInitMcKernels, in mc_luma.h,
// fills the half-sample slots.)
#pragma once

#include "kernel_table.h"

void trovInitPredictionKernels(TrovCodingContext *cc, TrovKernelTable *kt);
void trovInitDecoderPredictionKernels(TrovCodingContext *cc, TrovKernelTable *kt);
