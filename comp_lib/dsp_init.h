// Set-up of the transform, quantiser and Hadamard-cost kernel families: each
// fills its slots of the kernel table with the portable kernels or, when the
// feature word has bit 0 (MMX), with the SIMD set, SSSE3 forms where bit 4
// allows them.  Called once per encoder instance (the decoder's inverse
// transform once per picture).
#pragma once

#include "kernel_table.h"

// inverseTransform8x8Add, the encoder's and the decoder's.
void trovInitInverseTransform8x8Kernel(TrovCodingContext *cc, TrovKernelTable *kt);
// forwardTransform16x16, forwardTransformChroma, inverseTransform16x16,
// inverseTransformChroma, chromaDcTransform, subtract4x4ToBytes,
// inverseTransform4x4Add, inverseTransform8x8Add, copyFromMbBuffer.
void trovInitTransformKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// quantize4x4, quantizeDc, quantDequant16, quantDequantNoOffset16,
// quantDequant4Blocks, quantDequant4BlocksNoOffset, quantDequantAc16 (the
// five 4:2:0-only ones stay empty for 4:4:4), transformQuantDequant4x4.
void trovInitQuantKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// satd8x8Pred, intra16x16Cost, hadamard4x4, sumAbs4x4, sumSquares4x4,
// chromaSsd (needs the ssd slots of trovInitMetricKernels), the coding
// context's residualSsd16x16, and transformQuantLuma16x16.
void trovInitHadamardCostKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// The three above, in that order.
void trovInitTransformQuantKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// The decoder's per-picture choice of inverseTransform4x4Dec,
// inverseTransformDc4x4Dec and dcOnlyAdd8x8Dec.
void trovInitDecoderInverseTransform(TrovCodingContext *cc);
