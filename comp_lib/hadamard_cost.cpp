// Portable Hadamard costs, the Intra 16x16 mode choice and the partition costs.
// The cost kernels that have SIMD twins are in hadamard_cost_scalar.cpp.
#include "hadamard_cost.h"

#include <cstdlib>

#include "block_metrics.h"
#include "transform.h"
#include "trov_types.h"

namespace {

// Turns block differences into the costs that mode decisions compare. The partition functions tile
// their area with 8x8 blocks, take each block's Hadamard sum from the satd8x8Pred slot and add the
// results. The rounded quartering happens per block: four sums of 2 give 1 + 1 + 1 + 1 = 4, not (8
// + 2) >> 2 = 2. The Intra 16x16 choice runs its own kernel slot over predictions that must
// already stand in the coding context.
inline int32_t scaled8x8(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return (cc->kernels->satd8x8Pred()(a, sa, b, sb) + 2) >> 2;
}

} // namespace

int32_t trovSumAbs4x4(const int16_t *values)
{
    int sum = 0;
    for (int i = 0; i < 16; ++i)
        sum += std::abs(values[i]);
    return sum;
}

int32_t trovDecideIntra16x16Mode(TrovMacroblock *mb, TrovCodingContext *cc, TrovKernelTable *kt, void *, int *modeOut)
{
    const bool top = mb->availTop != 0, left = mb->availLeft != 0, topLeft = mb->availTopLeft != 0;
    const bool allowed[4] = {top, left, true, top && left && topLeft};
    // The start value equals the limit handed to the kernel, so a cost cut off there fails the
    // strict comparison. Mode 2, which needs no neighbour, then remains the answer; on a tie the
    // lower mode number wins.
    int32_t best = TROV_INTRA16x16_NO_MODE_COST;
    int bestMode = 2;
    for (int mode = 0; mode < 4; ++mode) {
        if (!allowed[mode])
            continue;
        int32_t cost = kt->intra16x16Cost()(cc->mbSrcLuma, cc->mbSrcLumaStride, cc->intra16x16PredRows[mode],
                                            TROV_INTRA16x16_NO_MODE_COST);
        if (cost < best) {
            best = cost;
            bestMode = mode;
        }
    }
    mb->intra16x16Mode = bestMode;
    if (modeOut)
        *modeOut = bestMode;
    return best;
}

int32_t trovSatdPart16x16(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return scaled8x8(cc, a, sa, b, sb) + scaled8x8(cc, a + 8, sa, b + 8, sb) +
           scaled8x8(cc, a + 8 * sa, sa, b + 8 * sb, sb) + scaled8x8(cc, a + 8 * sa + 8, sa, b + 8 * sb + 8, sb);
}

int32_t trovSatdPart16x8(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return scaled8x8(cc, a, sa, b, sb) + scaled8x8(cc, a + 8, sa, b + 8, sb);
}

int32_t trovSatdPart8x16(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return scaled8x8(cc, a, sa, b, sb) + scaled8x8(cc, a + 8 * sa, sa, b + 8 * sb, sb);
}

int32_t trovSatdPart8x8(TrovCodingContext *cc, const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return scaled8x8(cc, a, sa, b, sb);
}

// The largest int32_t loses to any smaller cost, but adding a positive term to it would overflow.
int32_t trovSatdPartUnsupported(TrovCodingContext *, const uint8_t *, int, const uint8_t *, int) { return 2147483647; }

const TrovPartitionSatdFn TrovPartitionSatdTable[9] = {
    trovSatdPart16x16,       trovSatdPart16x16,       trovSatdPart16x8,        trovSatdPart8x16, trovSatdPart8x8,
    trovSatdPartUnsupported, trovSatdPartUnsupported, trovSatdPartUnsupported, trovSatdPart8x8};
