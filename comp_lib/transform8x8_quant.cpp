// The 8x8 luma forward transform and quantisation.
#include "transform8x8_quant.h"

// Raster position (8 * row + column) of each scan position k, so entry 2 is 8, the first sample of
// row 1. Coefficients, factors, scales and offsets are row-major and are all indexed through it.
const uint8_t kTrovZigZag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Cost of a level of magnitude 1 by the zeros before it in its list: runs 0..3 cost 3, 4..11 cost
// 2, 12..23 cost 1, longer ones nothing.
const int kTrovRunCost8x8[64] = {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

const TrovQuantize8x8Fn kTrovQuantize8x8ByEntropyMode[2] = {trovQuantize8x8Cavlc, trovQuantize8x8};

namespace {

void forward8(int32_t *p, int step)
{
    // All eight inputs are loaded before the first store, which lets the transform run in place;
    // step is 1 for a row and 8 for a column.
    int32_t p0 = p[0], p1 = p[step], p2 = p[2 * step], p3 = p[3 * step];
    int32_t p4 = p[4 * step], p5 = p[5 * step], p6 = p[6 * step], p7 = p[7 * step];
    int32_t a0 = p0 + p7, a1 = p1 + p6, a2 = p2 + p5, a3 = p3 + p4;
    int32_t a4 = p0 - p7, a5 = p1 - p6, a6 = p2 - p5, a7 = p3 - p4;
    int32_t b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
    int32_t b4 = a5 + a6 + ((a4 >> 1) + a4);
    int32_t b5 = a4 - a7 - ((a6 >> 1) + a6);
    int32_t b6 = a4 + a7 - ((a5 >> 1) + a5);
    int32_t b7 = a5 - a6 + ((a7 >> 1) + a7);
    p[0] = b0 + b1;
    p[step] = b4 + (b7 >> 2);
    p[2 * step] = b2 + (b3 >> 1);
    p[3 * step] = b5 + (b6 >> 2);
    p[4 * step] = b0 - b1;
    p[5 * step] = b6 - (b5 >> 2);
    p[6 * step] = (b2 >> 1) - b3;
    p[7 * step] = (b4 >> 2) - b7;
}

// The quantisation walk shared by both variants; lists = 1 or 4.
int quantize8x8(int32_t *coeffs, const int32_t *factors, const int16_t *scales, const int32_t *offsets, int s,
                int qbits, int16_t *const *levels, int16_t *const *runs, int *cost, int lists)
{
    int count[4] = {0, 0, 0, 0};
    int run[4] = {0, 0, 0, 0};
    int any = 0;
    int64_t total = 0;
    for (int k = 0; k < 64; ++k) {
        const int pos = kTrovZigZag8x8[k];
        // With four lists, each run counts only zeros of its own list: a lone level at k = 5 goes
        // to list 1 with run 1, for the zero at k = 1.
        const int list = lists == 4 ? k % 4 : 0;
        const int64_t c = coeffs[pos];
        int64_t m = 0;
        // A zero coefficient skips the quantiser, so the offset alone can never produce a level.
        // Others are quantised by magnitude and get their sign back afterwards, which rounds both
        // signs alike: c = -100, factor 13107, offset 21845, qbits 16 gives 1332545 >> 16 = 20,
        // hence level -20.
        if (c != 0)
            m = ((c < 0 ? -c : c) * factors[pos] + offsets[pos]) >> qbits;
        if (m == 0) {
            coeffs[pos] = 0;
            ++run[list];
            continue;
        }
        const int64_t level = c < 0 ? -m : m;
        levels[list][count[list]] = static_cast<int16_t>(level);
        runs[list][count[list]] = static_cast<int16_t>(run[list]);
        ++count[list];
        // The run must be read here, before its reset below. The sum is 64-bit because 22 big
        // levels already exceed the int range; the stored cost is capped at 0x7fffffff.
        total += m == 1 ? kTrovRunCost8x8[run[list]] : TROV_COST_BIG_LEVEL_8x8;
        // The coefficient is replaced by its dequantised value, rounded by 32 before the shift:
        // level -20, scale 320, s = 0 gives -6368 >> 6 = -100. Multiplying by a power of two
        // avoids left-shifting a negative number.
        coeffs[pos] = static_cast<int32_t>(((level * scales[pos]) * (int64_t(1) << s) + 32) >> 6);
        run[list] = 0;
        any = 1;
    }
    // Only levels get a terminator and a count; run entries past the count are left unwritten.
    for (int l = 0; l < lists; ++l) {
        levels[l][count[l]] = 0;
        levels[l][lists == 4 ? 18 : 65] = static_cast<int16_t>(count[l]);
    }
    *cost = total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
    return any;
}

} // namespace

void trovForwardTransform8x8(int32_t *coeffs)
{
    // Rows go first, then columns on the row results. The shifts inside forward8 round, so
    // swapping the passes could change low bits.
    for (int i = 0; i < 8; ++i)
        forward8(coeffs + 8 * i, 1);
    for (int j = 0; j < 8; ++j)
        forward8(coeffs + j, 8);
}

int trovQuantize8x8(int32_t *coeffs, const int32_t *factors, const int16_t *scales, const int32_t *offsets, int s,
                    int qbits, int16_t *const *levels, int16_t *const *runs, int *cost)
{
    return quantize8x8(coeffs, factors, scales, offsets, s, qbits, levels, runs, cost, 1);
}

int trovQuantize8x8Cavlc(int32_t *coeffs, const int32_t *factors, const int16_t *scales, const int32_t *offsets, int s,
                         int qbits, int16_t *const *levels, int16_t *const *runs, int *cost)
{
    return quantize8x8(coeffs, factors, scales, offsets, s, qbits, levels, runs, cost, 4);
}
