// The portable Hadamard and residual cost kernels that have SIMD twins
// (hadamard_cost_simd.cpp): the scalar references the twins are checked and
// timed against, built without auto-vectorisation.
#include <cstdlib>

#include "block_metrics.h"
#include "hadamard_cost.h"
#include "transform_core.h"
#include "trov_types.h"

namespace {

// Computes the reference values of the Hadamard costs in plain integer arithmetic. The 4x4 sum
// runs a four-point transform down the columns and along the rows, the 8x8 sum uses in-place
// butterflies, and the Intra 16x16 cost relies on a halving transform and stops once it is over
// budget. The selector hands out the 8x8 metric or one of its twins.
inline void hadamard4(int &a, int &b, int &c, int &d)
{
    // The arguments are references, so all four results are formed before the first is stored.
    // Inputs 1, 2, 3, 4 give 10, -4, 0, -2.
    int h0 = a + b + c + d, h1 = (a - d) + (b - c), h2 = (a + d) - (b + c), h3 = (a - d) - (b - c);
    a = h0;
    b = h1;
    c = h2;
    d = h3;
}

// The portable form of the 8x8 metric: the residual, then its Hadamard sum.
int32_t satd8x8OfPrediction(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    int16_t r[64];
    trovResidual8x8(a, sa, b, sb, r, 8);
    return trovSatd8x8Hadamard(r);
}

} // namespace

int32_t trovHadamard4x4(const int16_t *residual)
{
    int v[16];
    for (int i = 0; i < 16; ++i)
        v[i] = residual[i];
    for (int j = 0; j < 4; ++j)
        hadamard4(v[j], v[4 + j], v[8 + j], v[12 + j]);
    int sum = 0;
    for (int i = 0; i < 4; ++i) {
        hadamard4(v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]);
        sum += std::abs(v[4 * i]) + std::abs(v[4 * i + 1]) + std::abs(v[4 * i + 2]) + std::abs(v[4 * i + 3]);
    }
    return sum;
}

int32_t trovIntra16x16Cost(const uint8_t *src, int srcStride, uint8_t *const *predRows, int32_t limit)
{
    // The cost is 32 * sum, so the sum is held against limit / 32: 99999999 gives a budget of
    // 3124999, and the largest cost let through is 99999968.
    const int32_t budget = limit >> 5;
    int32_t sum = 0;
    int16_t dc[16];
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            int16_t d[16];
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    d[4 * i + j] = static_cast<int16_t>(src[(4 * by + i) * srcStride + 4 * bx + j] -
                                                        predRows[4 * by + i][4 * bx + j]);
            int16_t t[16];
            trovHadamard4x4HalvedBlock(d, t);
            for (int i = 1; i < 16; ++i)
                sum += std::abs(t[i]);
            // The DC stays out of the sum above and is halved again for the second transform. A
            // flat difference of 1 gives t[0] = 8 and dc = 4 in each block, then 64 >> 1 = 32,
            // hence a cost of 32 * 32 = 1024.
            dc[4 * by + bx] = static_cast<int16_t>(t[0] >> 1);
            if (sum > budget)
                return limit;
        }
    int16_t t[16];
    trovHadamard4x4HalvedBlock(dc, t);
    for (int i = 0; i < 16; ++i)
        sum += std::abs(t[i]);
    return sum > budget ? limit : 32 * sum;
}

int32_t trovSatd8x8Hadamard(const int16_t *residual)
{
    int v[64];
    for (int i = 0; i < 64; ++i)
        v[i] = residual[i];
    for (int pass = 0; pass < 2; ++pass) {
        const int step = pass == 0 ? 1 : 8; // along rows, then down columns
        const int line = pass == 0 ? 8 : 1;
        for (int l = 0; l < 8; ++l) {
            int *p = v + l * line;
            // Partners lie 4, 2, then 1 apart, and a clear dist bit marks the lower one: at
            // distance 2 the pairs are 0-2, 1-3, 4-6 and 5-7.
            for (int dist = 4; dist >= 1; dist /= 2)
                for (int i = 0; i < 8; ++i)
                    if ((i & dist) == 0) {
                        int x = p[i * step], y = p[(i + dist) * step];
                        p[i * step] = x + y;
                        p[(i + dist) * step] = x - y;
                    }
        }
    }
    int sum = 0;
    for (int i = 0; i < 64; ++i)
        sum += std::abs(v[i]);
    return sum;
}

TrovBlockMetricFn trovSelectSatd8x8Pred(TrovCpuFeatures features)
{
    // Without TROV_CPU_MMX the portable form is chosen even when the SSE2 or SSSE3 bit is set.
    if (features & TROV_CPU_MMX) {
        if (features & TROV_CPU_SSSE3)
            return trovSatd8x8OfPredictionSsse3;
        if (features & TROV_CPU_SSE2)
            return trovSatd8x8OfPredictionSse2;
    }
    return satd8x8OfPrediction;
}

int32_t trovResidualSsd16x16(const uint8_t *src, const uint8_t *pred, int srcStride, int16_t *out)
{
    int32_t sum = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // The 256 squares of at most 255 * 255 total 16646400, well inside 32 bits.
            int d = src[y * srcStride + x] - pred[16 * y + x];
            out[16 * y + x] = static_cast<int16_t>(d);
            sum += d * d;
        }
    return sum;
}
