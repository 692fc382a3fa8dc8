// Portable quantisation, dequantisation, scan and coefficient costs.
//
// Magnitudes and products are formed in unsigned 32-bit arithmetic: for the
// codec's own coefficients nothing comes near the limit, and for anything
// else the result wraps exactly as the SIMD twins' 32-bit lanes do.
//
// The quantisers that have SIMD twins are in quant_scalar.cpp.
#include "quant.h"

#include <algorithm>
#include <cstring>

#include "deblock.h"
#include "q_matrix.h"
#include "quant_arith.h"
#include "transform.h"
#include "transform_core.h"
#include "trov_types.h"

const uint8_t kTrovZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const int kTrovRunCost4x4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

int trovFlatQuantFactor(int qpRem, int position) { return trovQuantCoef4x4[qpRem][trovPositionClass4x4(position)]; }
int trovFlatDequantScale(int qpRem, int position) { return trovDequantCoef4x4[qpRem][trovPositionClass4x4(position)]; }
// One chroma QP mapping (Table 8-15) for quantisers, readers and the
// deblocking filter: the filter's table.
int trovChromaQp(int qp) { return trovDeblockChromaQpTable[qp < 0 ? 0 : qp > 51 ? 51 : qp]; }

// Not inlined: compiled on its own, its loop is vector code, which the
// Intra 4x4 coder's larger body would turn back into scalar code.
__attribute__((noinline)) void trovQuantDequantLuma4x4(int16_t *block, int16_t *levels, const int32_t *factors,
                                                       const int16_t *scales, const int32_t *offsets, int shift,
                                                       int dequantShift)
{
    trovForwardTransform4x4Strided(block, 4);
    // One straight loop into arrays of its own (which the compiler turns
    // into vector code: the outputs cannot overlap its inputs).
    int16_t level[16], value[16];
    for (int i = 0; i < 16; ++i) {
        const uint32_t q =
            (magnitude(block[i]) * static_cast<uint32_t>(factors[i]) + static_cast<uint32_t>(offsets[i])) >> shift;
        level[i] = signedLevel(q, block[i]);
        value[i] = dequantAc(level[i], scales[i], dequantShift);
    }
    std::memcpy(levels, level, sizeof level);
    std::memcpy(block, value, sizeof value);
}

void trovQuantDequantAc16(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                          const int32_t *offsets, int shift, int dequantShift)
{
    // A block whose largest AC magnitude times the largest factor, plus the
    // largest offset, stays below one step has only zero levels (most
    // chroma blocks): it is settled without the per-position products.
    uint32_t maxFactor = 0, maxOffset = 0;
    for (int i = 1; i < 16; ++i) {
        maxFactor = std::max(maxFactor, static_cast<uint32_t>(factors[i]));
        maxOffset = std::max(maxOffset, static_cast<uint32_t>(offsets[i]));
    }
    for (int b = 0; b < 4; ++b) {
        int16_t *c = coeffs + 16 * b;
        uint32_t top = 0;
        for (int i = 1; i < 16; ++i)
            top = std::max(top, magnitude(c[i]));
        if (shift < 32 && static_cast<uint64_t>(top) * maxFactor + maxOffset < (uint64_t(1) << shift)) {
            std::memset(levels + 16 * b + 1, 0, 15 * sizeof levels[0]);
            // A zero level dequantises to (8 >> 4) = 0.
            std::memset(c + 1, 0, 15 * sizeof c[0]);
            continue;
        }
        // All sixteen positions in one straight loop (which the compiler
        // turns into vector code), the DC's results then left out.
        int16_t level[16], value[16];
        for (int i = 0; i < 16; ++i) {
            const uint32_t q =
                (magnitude(c[i]) * static_cast<uint32_t>(factors[i]) + static_cast<uint32_t>(offsets[i])) >> shift;
            level[i] = signedLevel(q, c[i]);
            value[i] = dequantAc(level[i], scales[i], dequantShift);
        }
        std::memcpy(levels + 16 * b + 1, level + 1, 15 * sizeof level[0]);
        std::memcpy(c + 1, value + 1, 15 * sizeof value[0]);
    }
}

int trovQuantizeDcRunLevel(int16_t *dc, int16_t *levels, int16_t *runs, const int32_t *factors, const int16_t *scales,
                           const int32_t *offsets, int dequantShift, int shift, int n)
{
    int count = 0, run = 0, any = 0;
    const uint32_t rounding = 2u * static_cast<uint32_t>(offsets[0]);
    for (int k = 0; k < n; ++k) {
        int c = dc[k];
        uint32_t q = (magnitude(c) * static_cast<uint32_t>(factors[0]) + rounding) >> shift;
        int16_t level = signedLevel(q, c);
        dc[k] = level;
        if (level != 0) {
            levels[count] = level;
            runs[count] = static_cast<int16_t>(run);
            ++count;
            run = 0;
            any = 1;
        } else {
            ++run;
        }
    }
    levels[count] = 0;
    levels[TROV_RUN_LEVEL_COUNT_AT] = static_cast<int16_t>(count);
    if (n == 4) {
        const int c0 = dc[0], c1 = dc[1], c2 = dc[2], c3 = dc[3];
        const int f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
        for (int k = 0; k < 4; ++k) {
            uint32_t v = (static_cast<uint32_t>(f[k]) * static_cast<uint32_t>(scales[0])) << dequantShift;
            dc[k] = static_cast<int16_t>(static_cast<int32_t>(v) >> 5);
        }
    }
    return any;
}

int trovAnyNonZeroAfterQuant(const int16_t *values, const int32_t *factors, int32_t rounding, int shift, int n)
{
    const uint32_t r2 = 2u * static_cast<uint32_t>(rounding);
    for (int k = 0; k < n; ++k)
        if (((magnitude(values[k]) * static_cast<uint32_t>(factors[0]) + r2) >> shift) != 0)
            return 1;
    return 0;
}

namespace {

// Inverse 4x4 Hadamard (no shift) of the DC matrix, then
// (((f x scale) << qpDiv6) + 32) >> 6, in 64 bits so that no stream can
// overflow it; stored to 16 bits.
void dequantDcMatrix(int16_t *const dcs[16], int scale, int qpDiv6)
{
    int64_t v[16];
    for (int i = 0; i < 16; ++i)
        v[i] = *dcs[i];
    trovHadamardHalvedPass(v, 0);
    for (int i = 0; i < 16; ++i) {
        int64_t f = ((v[i] * scale) * (int64_t(1) << qpDiv6) + 32) >> 6;
        *dcs[i] = static_cast<int16_t>(f < -32768 ? -32768 : f > 32767 ? 32767 : f);
    }
}

// The decoder's dequantisation table (built from the active parameter sets)
// holds LevelScale4x4 x 64 by zig-zag position; its intra 4x4 slots are
// 0 (Y), 4 (Cb) and 6 (Cr).  Entry 0 is position (0, 0).
enum { kDecIntraY = 0, kDecIntraCb = 4, kDecIntraCr = 6 };
inline int levelScale00(const TrovCodingContext *cc, int slot, int qpMod6)
{
    return cc->decDequant[slot][qpMod6][0] >> 6;
}

} // namespace

void trovDequantLumaDcDec(TrovCodingContext *cc)
{
    const int qp = cc->qp < 0 ? 0 : cc->qp > 51 ? 51 : cc->qp;
    const int qpDiv6 = qp / 6, qpMod6 = qp % 6;
    int16_t *dcs[16];
    // DC matrix element (row by, column bx) is the DC of luma block (bx, by);
    // the store keeps block column bx, block row by at coeffStore[bx][by].
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            dcs[4 * by + bx] = &cc->coeffStore[bx][by][0];
    dequantDcMatrix(dcs, levelScale00(cc, kDecIntraY, qpMod6), qpDiv6);
}

void trovDequantChromaDcDec444(TrovCodingContext *cc, int qpDiv6, int qpMod6, int firstBlock)
{
    if (qpMod6 < 0 || qpMod6 > 5 || qpDiv6 < 0 || qpDiv6 > 8 || (firstBlock != 4 && firstBlock != 8))
        return;
    int16_t *dcs[16];
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            dcs[4 * by + bx] = &cc->coeffStore[bx][firstBlock + by][0];
    const int slot = firstBlock == 4 ? kDecIntraCb : kDecIntraCr;
    dequantDcMatrix(dcs, levelScale00(cc, slot, qpMod6), qpDiv6);
}

void trovScanRunLevel4x4(const int16_t *block, int16_t *levels, int16_t *runs, int *coded)
{
    trovCoeffCostRunLevel(block, levels, runs, 0, coded);
}

namespace {

// Whether the 16 values of a block from position start (0 or 1) on are all
// 0: most quantised blocks are, and they need no scan.
inline bool zeroFrom(const int16_t *block, int start)
{
    uint64_t w[4];
    std::memcpy(w, block, sizeof w);
    const uint64_t first = start ? w[0] & ~uint64_t(0xFFFF) : w[0];
    return (first | w[1] | w[2] | w[3]) == 0;
}

} // namespace

int trovCoeffCost4x4(const int16_t *block, int *coded)
{
    if (zeroFrom(block, 0)) {
        *coded = 0;
        return 0;
    }
    int16_t zz[16];
    uint32_t nonZero = 0;
    for (int k = 0; k < 16; ++k) {
        zz[k] = block[kTrovZigZag4x4[k]];
        nonZero |= static_cast<uint32_t>(zz[k] != 0) << k;
    }
    *coded = nonZero != 0;
    return trovCoeffCostZigzag(zz, nonZero, 0);
}

int trovCoeffCostRunLevel(const int16_t *block, int16_t *levels, int16_t *runs, int start, int *coded)
{
    if (zeroFrom(block, start)) {
        levels[0] = 0;
        levels[TROV_RUN_LEVEL_COUNT_AT] = 0;
        *coded = 0;
        return 0;
    }
    int cost = 0, run = -1, count = 0;
    for (int k = start; k < 16; ++k) {
        ++run;
        int v = block[kTrovZigZag4x4[k]];
        if (v == 0)
            continue;
        levels[count] = static_cast<int16_t>(v);
        runs[count] = static_cast<int16_t>(run);
        ++count;
        cost += trovLevelCost4x4(v, run);
        run = -1;
    }
    levels[count] = 0;
    levels[TROV_RUN_LEVEL_COUNT_AT] = static_cast<int16_t>(count);
    *coded = count > 0;
    return cost;
}

int trovCoeffCostBlocks(const int16_t *blocks, TrovLevelRunList *lists, int *anyCoded, int *codedBits)
{
    static const int kBits[4] = {1, 2, 16, 32};
    int cost = 0, any = 0, bits = 0;
    for (int b = 0; b < 4; ++b) {
        int coded = 0;
        cost += trovCoeffCostRunLevel(blocks + 16 * b, lists[b].levels, lists[b].runs, 0, &coded);
        if (coded) {
            bits |= kBits[b];
            any = 1;
        }
    }
    *anyCoded = any;
    *codedBits = bits;
    return cost;
}

void trovClearAcCoefficients4Blocks(TrovCodingContext *cc, int16_t *blocks, int plane)
{
    for (int b = 0; b < 4; ++b)
        for (int i = 1; i < 16; ++i)
            blocks[16 * b + i] = 0;
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) {
            TrovLevelRunList &list = cc->chromaAcLists[4 * plane + row][col];
            for (int i = 0; i < 19; ++i)
                list.levels[i] = 0;
        }
}
