// SIMD twins of the Hadamard costs (SSE2 registers, 16-bit lanes for the
// transforms, 32-bit sums of the magnitudes).
#include <immintrin.h>
#include <tmmintrin.h>

#include "block_metrics.h"
#include "hadamard_cost.h"
#include "simd_helpers.h"
#include "transform.h"

using namespace trov_simd;

namespace {

inline void hadamardButterfly(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
    __m128i s0 = _mm_add_epi16(a, d), d0 = _mm_sub_epi16(a, d);
    __m128i s1 = _mm_add_epi16(b, c), d1 = _mm_sub_epi16(b, c);
    a = _mm_add_epi16(s0, s1);
    b = _mm_add_epi16(d0, d1);
    c = _mm_sub_epi16(s0, s1);
    d = _mm_sub_epi16(d0, d1);
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
inline __m128i sumPairs(__m128i v) { return _mm_madd_epi16(v, _mm_set1_epi16(1)); }

inline __m128i diff8(const uint8_t *a, const uint8_t *b)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(load8(a), zero), _mm_unpacklo_epi8(load8(b), zero));
}

inline void butterfly8(__m128i *r, int dist)
{
    for (int i = 0; i < 8; ++i)
        if ((i & dist) == 0) {
            __m128i x = r[i], y = r[i + dist];
            r[i] = _mm_add_epi16(x, y);
            r[i + dist] = _mm_sub_epi16(x, y);
        }
}

// The 64 coefficients of the 8x8 Hadamard transform of A - B, in r[0..7].
inline void hadamard8x8(__m128i *r, const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    for (int i = 0; i < 8; ++i)
        r[i] = diff8(a + i * sa, b + i * sb);
    butterfly8(r, 4);
    butterfly8(r, 2);
    butterfly8(r, 1);
    transpose8x8(r);
    butterfly8(r, 4);
    butterfly8(r, 2);
    butterfly8(r, 1);
}

} // namespace

int32_t trovHadamard4x4Mmx(const int16_t *residual)
{
    __m128i r0 = load8(residual), r1 = load8(residual + 4), r2 = load8(residual + 8), r3 = load8(residual + 12);
    hadamardButterfly(r0, r1, r2, r3);
    transpose4x4Pair(r0, r1, r2, r3);
    hadamardButterfly(r0, r1, r2, r3);
    __m128i s = _mm_add_epi32(_mm_add_epi32(sumPairs(abs16(r0)), sumPairs(abs16(r1))),
                              _mm_add_epi32(sumPairs(abs16(r2)), sumPairs(abs16(r3))));
    return hsum32(s);
}

namespace {

// The first three butterfly stages of a 4x4 Hadamard held whole in one
// 256-bit register, rows 0 and 1 in the low lane and rows 2 and 3 in the
// high one, so no transpose is needed: each stage pairs the lanes, the
// 64-bit halves or the adjacent words, adds and subtracts, and blends the
// two results. Every stage puts a + b in the place of the lower-index
// element a and a - b in that of b, so no output is left negated. The
// fourth stage (columns two apart) is left to the caller.
TROV_TARGET_AVX2 inline __m256i hadamardThreeStagesAvx2(__m256i v)
{
    // Rows 0 and 2, 1 and 3: sums in the low lane, differences in the high.
    const __m256i w = _mm256_permute2x128_si256(v, v, 0x01);
    const __m256i x = _mm256_blend_epi32(_mm256_add_epi16(v, w), _mm256_sub_epi16(w, v), 0xF0);
    // The two rows of each lane: sums in the low halves, differences high.
    const __m256i xs = _mm256_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2));
    const __m256i y = _mm256_blend_epi32(_mm256_add_epi16(x, xs), _mm256_sub_epi16(xs, x), 0xCC);
    // Adjacent columns: sums in the even words, differences in the odd.
    const __m256i ys =
        _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(y, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    return _mm256_blend_epi16(_mm256_add_epi16(y, ys), _mm256_sub_epi16(ys, y), 0xAA);
}

} // namespace

// The last stage's pairs (a, b) add |a + b| + |a - b| = 2 max(|a|, |b|), and
// each position holds the larger magnitude of its pair, so the sum of all
// sixteen is the sum of the sixteen coefficients' magnitudes. With
// residuals of 8-bit samples no coefficient leaves 16 bits (16 x 255).
__attribute__((target("avx2"))) int32_t trovHadamard4x4Avx2(const int16_t *residual)
{
    // Two 16-byte loads: the callers write their residuals 16 bytes at a
    // time, and a 32-byte load over two such stores would wait for both to
    // reach the cache.
    const __m256i v =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(residual))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(residual + 8)), 1);
    const __m256i z = hadamardThreeStagesAvx2(v);
    // Columns two apart: the larger magnitude of each pair, in both places.
    const __m256i m = _mm256_abs_epi16(z);
    const __m256i top = _mm256_max_epi16(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m256i sums = _mm256_madd_epi16(top, _mm256_set1_epi16(1));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(t);
}

namespace {

// The Intra 16x16 cost's last step: the halved Hadamard of the sixteen DC
// values added to the sum of the AC magnitudes, against the budget.
int32_t finishIntra16x16Cost(const int16_t dc[16], int32_t sum, int32_t budget, int32_t limit)
{
    int16_t t[16];
    trovHadamard4x4Halved(dc, t);
    for (int i = 0; i < 16; ++i)
        sum += t[i] < 0 ? -t[i] : t[i];
    return sum > budget ? limit : 32 * sum;
}

} // namespace

int32_t trovIntra16x16CostSimd(const uint8_t *src, int srcStride, uint8_t *const *predRows, int32_t limit)
{
    const int32_t budget = limit >> 5;
    const uint8_t *pred = predRows[0];
    int32_t sum = 0;
    int16_t dc[16];
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; bx += 2) {
            const uint8_t *s = src + 4 * by * srcStride + 4 * bx;
            const uint8_t *p = pred + 64 * by + 4 * bx;
            __m128i r0 = diff8(s, p), r1 = diff8(s + srcStride, p + 16);
            __m128i r2 = diff8(s + 2 * srcStride, p + 32), r3 = diff8(s + 3 * srcStride, p + 48);
            // Halving Hadamard of both blocks: rows without a shift, then columns halved.
            transpose4x4Pair(r0, r1, r2, r3);
            hadamardButterfly(r0, r1, r2, r3);
            transpose4x4Pair(r0, r1, r2, r3);
            hadamardButterfly(r0, r1, r2, r3);
            r0 = _mm_srai_epi16(r0, 1);
            r1 = _mm_srai_epi16(r1, 1);
            r2 = _mm_srai_epi16(r2, 1);
            r3 = _mm_srai_epi16(r3, 1);
            const int dcA = static_cast<int16_t>(_mm_extract_epi16(r0, 0));
            const int dcB = static_cast<int16_t>(_mm_extract_epi16(r0, 4));
            __m128i t = _mm_add_epi32(_mm_add_epi32(sumPairs(abs16(r0)), sumPairs(abs16(r1))),
                                      _mm_add_epi32(sumPairs(abs16(r2)), sumPairs(abs16(r3))));
            sum += hsum32(t) - (dcA < 0 ? -dcA : dcA) - (dcB < 0 ? -dcB : dcB);
            dc[4 * by + bx] = static_cast<int16_t>(dcA >> 1);
            dc[4 * by + bx + 1] = static_cast<int16_t>(dcB >> 1);
            // The sum only grows, so testing after each pair of blocks decides
            // exactly as testing after each block would.
            if (sum > budget)
                return limit;
        }
    return finishIntra16x16Cost(dc, sum, budget, limit);
}

namespace {


// The four-point Hadamard down four registers, each lane its own columns.
TROV_TARGET_AVX2 inline void hadamardButterfly256(__m256i r[4])
{
    const __m256i s0 = _mm256_add_epi16(r[0], r[3]), d0 = _mm256_sub_epi16(r[0], r[3]);
    const __m256i s1 = _mm256_add_epi16(r[1], r[2]), d1 = _mm256_sub_epi16(r[1], r[2]);
    r[0] = _mm256_add_epi16(s0, s1);
    r[1] = _mm256_add_epi16(d0, d1);
    r[2] = _mm256_sub_epi16(s0, s1);
    r[3] = _mm256_sub_epi16(d0, d1);
}

// The halving 4x4 Hadamard of the Intra 16x16 DC block, held as in
// hadamardThreeStagesAvx2 (two rows a lane), and the sum of its magnitudes.
// The fourth stage too puts a + b and a - b, so the sixteen results are
// exactly the portable coefficients (in another order) before the halving
// shift: the shift of a negated odd value would round the other way, so no
// sign may be left flipped here. The DCs are at most
// 1020 in magnitude, their transform at most 16320: 16 bits hold it.
TROV_TARGET_AVX2 inline __m256i halvedHadamardSums(__m256i v)
{
    const __m256i z = hadamardThreeStagesAvx2(v);
    const __m256i zs = _mm256_shuffle_epi32(z, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256i h = _mm256_blend_epi32(_mm256_add_epi16(z, zs), _mm256_sub_epi16(zs, z), 0xAA);
    return _mm256_madd_epi16(_mm256_abs_epi16(_mm256_srai_epi16(h, 1)), _mm256_set1_epi16(1));
}

// Two rows of blocks, one in each 128-bit lane: row i of the upper row of
// blocks and row i of the lower one give their differences as words,
// columns 0-7 (blocks 0 and 1) in one register and 8-15 (blocks 2 and 3) in
// another. The transform runs down the columns first and along the rows
// after one transpose, so the coefficients come out transposed: neither
// their magnitudes nor the DC's place (word 0 of each block) feels that.
// Returns the AC magnitudes as eight 32-bit sums, and in dcRows each lane's
// row of four halved DCs in its low 64 bits, in the column order 0, 2, 1, 3.
TROV_TARGET_AVX2 inline __m256i acSumsAvx2(const uint8_t *s, ptrdiff_t ss, const uint8_t *p, __m256i &dcRows)
{
    const __m256i acMask = _mm256_setr_epi16(0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1);
    __m256i left[4], right[4];
    for (int i = 0; i < 4; ++i)
        rowDifferencesAvx2(s + i * ss, s + (4 + i) * ss, p + 16 * i, p + 64 + 16 * i, left[i], right[i]);
    // The AC magnitudes add up in 16-bit lanes, the DC words masked off: a
    // lane gathers eight halved coefficients of at most 2040 here.
    __m256i acc = _mm256_setzero_si256();
    __m256i *const halves[2] = {left, right};
    for (__m256i *r : halves) {
        hadamardButterfly256(r);
        transpose4x4Quad(r);
        hadamardButterfly256(r);
        for (int i = 0; i < 4; ++i) {
            r[i] = _mm256_srai_epi16(r[i], 1);
            acc = _mm256_add_epi16(acc, _mm256_abs_epi16(i == 0 ? _mm256_and_si256(r[i], acMask) : r[i]));
        }
    }
    // The halved DCs, word 0 of each block: blocks 0 and 1 in the left
    // register, 2 and 3 in the right one, gathered into words 0, 1, 4, 5.
    const __m256i dcs =
        _mm256_blend_epi16(_mm256_srai_epi16(left[0], 1), _mm256_slli_epi32(_mm256_srai_epi16(right[0], 1), 16), 0x22);
    dcRows = _mm256_shuffle_epi32(dcs, _MM_SHUFFLE(3, 3, 2, 0));
    return _mm256_madd_epi16(acc, _mm256_set1_epi16(1));
}

} // namespace

// The upper two rows of blocks, then the lower two. Testing the budget
// after the upper ones decides as after each block, since the sum only
// grows. The DC block gathers the two halves' rows as rows 0, 2 | 1, 3,
// with the columns in the order 0, 2, 1, 3: the Hadamard takes both orders
// (its second and fourth outputs swap places), so its magnitudes are the
// portable ones.
TROV_TARGET_AVX2 int32_t trovIntra16x16CostAvx2(const uint8_t *src, int srcStride, uint8_t *const *predRows,
                                                int32_t limit)
{
    const int32_t budget = limit >> 5;
    const uint8_t *pred = predRows[0];
    const ptrdiff_t ss = srcStride;
    __m256i upperDcs, lowerDcs;
    int32_t sum = hsum32x8(acSumsAvx2(src, ss, pred, upperDcs));
    if (sum > budget)
        return limit;
    const __m256i lower = acSumsAvx2(src + 8 * ss, ss, pred + 128, lowerDcs);
    sum += hsum32x8(_mm256_add_epi32(lower, halvedHadamardSums(_mm256_unpacklo_epi64(upperDcs, lowerDcs))));
    return sum > budget ? limit : 32 * sum;
}

int32_t trovSatd8x8OfPredictionSse2(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    __m128i r[8];
    hadamard8x8(r, a, sa, b, sb);
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i)
        acc = _mm_add_epi32(acc, sumPairs(abs16(r[i])));
    return hsum32(acc);
}

__attribute__((target("ssse3"))) int32_t trovSatd8x8OfPredictionSsse3(const uint8_t *a, int sa, const uint8_t *b,
                                                                      int sb)
{
    __m128i r[8];
    hadamard8x8(r, a, sa, b, sb);
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i)
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_abs_epi16(r[i]), _mm_set1_epi16(1)));
    return hsum32(acc);
}

int32_t trovResidualSsd16x16Mmx(const uint8_t *src, const uint8_t *pred, int srcStride, int16_t *out)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int y = 0; y < 16; ++y) {
        __m128i s = load16(src + y * srcStride), p = load16(pred + 16 * y);
        __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero));
        __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero));
        store16(out + 16 * y, lo);
        store16(out + 16 * y + 8, hi);
        acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    return hsum32(acc);
}

int32_t trovChromaSsd8x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb) { return trovSsd8x8Mmx(a, sa, b, sb); }
