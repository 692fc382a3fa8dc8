// Hadamard costs of the encoder's mode decisions: the 4x4 Hadamard sum of a
// residual, the Intra 16x16 cost with its early stop and the mode choice built
// on it, the 8x8 Hadamard sums of inter partitions, and three distortion
// kernels whose slots the set-up fills.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// (coding context, block A, stride A, block B, stride B) -> partition cost.
typedef int32_t (*TrovPartitionSatdFn)(TrovCodingContext *cc, const uint8_t *a, int strideA, const uint8_t *b,
                                       int strideB);
// By the encoder's partition type 0..8.
extern const TrovPartitionSatdFn TrovPartitionSatdTable[9];

enum : int32_t { TROV_INTRA16x16_NO_MODE_COST = 99999999 };

int32_t trovHadamard4x4(const int16_t *residual);
int32_t trovSumAbs4x4(const int16_t *values);
int32_t trovIntra16x16Cost(const uint8_t *src, int srcStride, uint8_t *const *predRows, int32_t limit);
int32_t trovDecideIntra16x16Mode(TrovMacroblock *mb, TrovCodingContext *cc, TrovKernelTable *kt, void *unused,
                                 int *modeOut);
int32_t trovSatd8x8Hadamard(const int16_t *residual);

int32_t trovSatdPart16x16(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb);
int32_t trovSatdPart16x8(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb);
int32_t trovSatdPart8x16(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb);
int32_t trovSatdPart8x8(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb);
int32_t trovSatdPartUnsupported(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb);

// The 8x8 Hadamard metric of A - B that the slot satd8x8Pred holds for a
// feature word (SSSE3, else SSE2 when the SIMD set is chosen, else portable).
TrovBlockMetricFn trovSelectSatd8x8Pred(TrovCpuFeatures features);

int32_t trovResidualSsd16x16(const uint8_t *src, const uint8_t *pred, int srcStride, int16_t *out);

// --- SIMD twins ---
// Equal to trovHadamard4x4 for residuals of 8-bit samples (|value| <= 255).
int32_t trovHadamard4x4Mmx(const int16_t *residual);
// The AVX2 form, for the same residuals.
int32_t trovHadamard4x4Avx2(const int16_t *residual);
// Reads the prediction as one block of stride 16 from predRows[0].
int32_t trovIntra16x16CostSimd(const uint8_t *src, int srcStride, uint8_t *const *predRows, int32_t limit);
// The AVX2 form: four blocks at a time.
int32_t trovIntra16x16CostAvx2(const uint8_t *src, int srcStride, uint8_t *const *predRows, int32_t limit);
// Both sum the magnitudes in 32 bits: equal to the portable metric for every 8-bit input.
int32_t trovSatd8x8OfPredictionSse2(const uint8_t *a, int sa, const uint8_t *b, int sb);
int32_t trovSatd8x8OfPredictionSsse3(const uint8_t *a, int sa, const uint8_t *b, int sb);
int32_t trovResidualSsd16x16Mmx(const uint8_t *src, const uint8_t *pred, int srcStride, int16_t *out);
int32_t trovChromaSsd8x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
