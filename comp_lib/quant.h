// Quantisation and dequantisation of 4x4 blocks, the zig-zag scan into
// run/level lists, the coefficient cost that lets the macroblock coder drop
// blocks of a few isolated +-1 levels, and the decoder's DC dequantisation.
#pragma once

#include <cstdint>

#include "kernel_table.h"

struct TrovLevelRunList;

// The 4x4 frame zig-zag scan as raster indices.
extern const uint8_t kTrovZigZag4x4[16];
// Coefficient cost of a level by the zero run before it.
extern const int kTrovRunCost4x4[16];
enum : int { TROV_COST_BIG_LEVEL = 999999 };
// The cost of one non-zero 4x4 level after `run` zeros: an isolated +-1 is
// cheap to drop, a larger level is never dropped.
inline int trovLevelCost4x4(int level, int run)
{
    return (level > 1 || level < -1) ? TROV_COST_BIG_LEVEL : kTrovRunCost4x4[run];
}

// The coefficient cost of zig-zag levels zz from scan position first on,
// nonZero holding bit k for each level zz[k] that is not 0: the sum of the
// levels' costs, and at the first level outside -1..1 the sum so far plus
// TROV_COST_BIG_LEVEL at once.
inline int trovCoeffCostZigzag(const int16_t *zz, uint32_t nonZero, int first)
{
    int cost = 0, previous = first - 1;
    for (uint32_t m = nonZero; m; m &= m - 1) {
        const int k = __builtin_ctz(m);
        const int c = trovLevelCost4x4(zz[k], k - previous - 1);
        cost += c;
        if (c == TROV_COST_BIG_LEVEL)
            return cost;
        previous = k;
    }
    return cost;
}

// The rounding offset of a quantiser of shift qbits when no offset file is
// in force: a third of a step in I slices, a sixth in P slices.
constexpr int32_t trovDefaultRoundingOffset(int qbits, bool intraSlice)
{
    return static_cast<int32_t>((int64_t(1) << qbits) / (intraSlice ? 3 : 6));
}

// Flat quantisation factors MF4(m, position) and dequantisation scales V4(m, position).
int trovFlatQuantFactor(int qpRem, int position);
int trovFlatDequantScale(int qpRem, int position);
// H.264 chroma QP (Table 8-15) of a luma QP, clamped to 0..51.
int trovChromaQp(int qp);

// |a| with the sign of b (b >= 0 counts as positive).
inline int trovApplySign(int a, int b)
{
    int m = a < 0 ? -a : a;
    return b < 0 ? -m : m;
}

// --- portable quantisers ---
void trovQuantize4x4(int16_t *coeffs, const int32_t *factors, const int32_t *offsets, int shift);
void trovQuantizeDc4x4(int16_t *coeffs, const int32_t *factors, int s);
void trovQuantDequant16x16(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales,
                           const int32_t *offsets, int shift, int dequantShift);
void trovQuantDequantDc16(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales, int s,
                          int dequantShift);
void trovQuantDequantLuma4x4(int16_t *block, int16_t *levels, const int32_t *factors, const int16_t *scales,
                             const int32_t *offsets, int shift, int dequantShift);
void trovQuantDequantAc16(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                          const int32_t *offsets, int shift, int dequantShift);
void trovQuantDequantBlock4x4(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                              int shift, int dequantShift, int32_t offset);
void trovQuantDequantBlock4x4Trunc(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                   int shift, int dequantShift);
void trovQuantDequant4Blocks(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales, int shift,
                             int dequantShift, int32_t offset);
void trovQuantDequant4BlocksTrunc(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                  int s, int dequantShift);
void trovTransformQuantDequant4x4(int16_t *block, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                  int shift, int dequantShift, int32_t offset);

// --- DC kernels ---
int trovQuantizeDcRunLevel(int16_t *dc, int16_t *levels, int16_t *runs, const int32_t *factors, const int16_t *scales,
                           const int32_t *offsets, int dequantShift, int shift, int n);
int trovAnyNonZeroAfterQuant(const int16_t *values, const int32_t *factors, int32_t rounding, int shift, int n);
// Decoder: Intra16x16 luma DC of the coefficient store, at the current QP.
void trovDequantLumaDcDec(TrovCodingContext *cc);
// Decoder: DC of one 4:4:4 chroma plane (first block 4 for the first plane, 8 for the second).
void trovDequantChromaDcDec444(TrovCodingContext *cc, int qpDiv6, int qpMod6, int firstBlock);

// --- scan, lists and costs ---
void trovScanRunLevel4x4(const int16_t *block, int16_t *levels, int16_t *runs, int *coded);
int trovCoeffCost4x4(const int16_t *block, int *coded);
int trovCoeffCostRunLevel(const int16_t *block, int16_t *levels, int16_t *runs, int start, int *coded);
int trovCoeffCostBlocks(const int16_t *blocks, TrovLevelRunList *lists, int *anyCoded, int *codedBits);
void trovClearAcCoefficients4Blocks(TrovCodingContext *cc, int16_t *blocks, int plane);

// --- SIMD twins (exact: each keeps the low 16 bits where its portable kernel does) ---
void trovQuantize4x4Ssse3(int16_t *coeffs, const int32_t *factors, const int32_t *offsets, int shift);
// The same two in AVX2, one block of sixteen a register.
void trovQuantize4x4Avx2(int16_t *coeffs, const int32_t *factors, const int32_t *offsets, int shift);
void trovQuantDequant16x16Avx2(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales,
                               const int32_t *offsets, int shift, int dequantShift);
void trovQuantDequantAc16Avx2(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                              const int32_t *offsets, int shift, int dequantShift);
void trovQuantizeDc4x4Mmx(int16_t *coeffs, const int32_t *factors, int s);
void trovQuantizeDc4x4Avx2(int16_t *coeffs, const int32_t *factors, int s);
void trovQuantDequant16x16Ssse3(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales,
                                const int32_t *offsets, int shift, int dequantShift);
void trovQuantDequantDc16Mmx(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales, int s,
                             int dequantShift);
void trovQuantDequant4BlocksMmx(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                int shift, int dequantShift, int32_t offset);
void trovQuantDequant4BlocksTruncMmx(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                     int s, int dequantShift);
void trovTransformQuantDequant4x4Mmx(int16_t *block, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                     int shift, int dequantShift, int32_t offset);
