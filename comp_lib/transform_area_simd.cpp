// SIMD twins of the macroblock-area transforms: two horizontally adjacent
// 4x4 blocks per pass, in 16-bit lanes of SSE2 registers, or four in AVX2
// registers.
#include <immintrin.h>

#include <cstddef>

#include "simd_helpers.h"
#include "transform_area.h"

using namespace trov_simd;

namespace {

// Forward transform of the two blocks at (s, p), written to blocks a and b.
inline void forwardPair(const uint8_t *s, const uint8_t *p, int ss, int ps, int16_t *a, int16_t *b)
{
    __m128i r[4];
    forwardResidual(
        s, p, ss, ps, [](const uint8_t *q) { return load8(q); }, r);
    for (int i = 0; i < 4; ++i) {
        store8(a + 4 * i, r[i]);
        store8(b + 4 * i, _mm_unpackhi_epi64(r[i], r[i]));
    }
}

inline void inversePair(const int16_t *a, const int16_t *b, const uint8_t *p, uint8_t *d, int ps, int ds)
{
    __m128i r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = _mm_unpacklo_epi64(load8(a + 4 * i), load8(b + 4 * i));
    transpose4x4Pair(r[0], r[1], r[2], r[3]);
    inverseButterfly(r[0], r[1], r[2], r[3]);
    transpose4x4Pair(r[0], r[1], r[2], r[3]);
    inverseButterfly(r[0], r[1], r[2], r[3]);
    for (int i = 0; i < 4; ++i) {
        __m128i x = _mm_adds_epi16(r[i], _mm_set1_epi16(32));
        __m128i v = _mm_add_epi16(_mm_srai_epi16(x, 6), _mm_unpacklo_epi8(load8(p + i * ps), _mm_setzero_si128()));
        store8(d + i * ds, _mm_packus_epi16(v, v));
    }
}

// The forward transform of four rows of differences holding two blocks in
// each 128-bit lane, each block's sixteen coefficients stored in order at
// out[0 .. 3]: the low lane's two blocks, then the high lane's. The second
// transpose stops before its 64-bit stage: its 32-bit unpacks leave rows 0
// and 1 of a lane's first block in a, rows 2 and 3 in b (c and d for the
// second block), and each 128-bit half goes to its block by a 16-byte store,
// without the shuffles that would gather whole blocks into registers.
__attribute__((target("avx2"))) inline void forwardBlocksAvx2(__m256i x[4], int16_t *const out[4])
{
    forwardButterfly256(x);
    transpose4x4Quad(x);
    forwardButterfly256(x);
    const __m256i t0 = _mm256_unpacklo_epi16(x[0], x[1]), t1 = _mm256_unpackhi_epi16(x[0], x[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(x[2], x[3]), t3 = _mm256_unpackhi_epi16(x[2], x[3]);
    const __m256i a = _mm256_unpacklo_epi32(t0, t2), b = _mm256_unpackhi_epi32(t0, t2);
    const __m256i c = _mm256_unpacklo_epi32(t1, t3), d = _mm256_unpackhi_epi32(t1, t3);
    store16(out[0], _mm256_castsi256_si128(a));
    store16(out[0] + 8, _mm256_castsi256_si128(b));
    store16(out[1], _mm256_castsi256_si128(c));
    store16(out[1] + 8, _mm256_castsi256_si128(d));
    store16(out[2], _mm256_extracti128_si256(a, 1));
    store16(out[2] + 8, _mm256_extracti128_si256(b, 1));
    store16(out[3], _mm256_extracti128_si256(c, 1));
    store16(out[3] + 8, _mm256_extracti128_si256(d, 1));
}

// Eight rows of a 16-wide area: its two rows of blocks, whose left four
// blocks and right four blocks are each consecutive in the area's order.
__attribute__((target("avx2"), always_inline)) inline void forwardEightRowsAvx2(const uint8_t *s, const uint8_t *p,
                                                                                ptrdiff_t ss, ptrdiff_t ps,
                                                                                int16_t *out)
{
    __m256i left[4], right[4];
    for (int i = 0; i < 4; ++i)
        rowDifferencesAvx2(s + i * ss, s + (4 + i) * ss, p + i * ps, p + (4 + i) * ps, left[i], right[i]);
    int16_t *const outLeft[4] = {out, out + 16, out + 32, out + 48};
    int16_t *const outRight[4] = {out + 64, out + 80, out + 96, out + 112};
    forwardBlocksAvx2(left, outLeft);
    forwardBlocksAvx2(right, outRight);
}

} // namespace

void trovForwardTransform16x16AreaMmx(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                      int16_t *coef)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; c += 2)
            forwardPair(src + 4 * r * srcStride + 4 * c, pred + 4 * r * predStride + 4 * c, srcStride, predStride,
                        coef + 16 * trovAreaBlockIndex(r, c), coef + 16 * trovAreaBlockIndex(r, c + 1));
}

// Two rows of blocks at a time, one in each 128-bit lane: blocks 0 and 1 of
// both in one set of four row registers, 2 and 3 in another, so each pass
// covers four blocks. In the area's block order the four left blocks of two
// rows of blocks are consecutive, and so are the four right ones: every
// store goes to a fixed offset of the coefficient area, with no block index
// worked out at run time.
__attribute__((target("avx2"))) void trovForwardTransform16x16AreaAvx2(const uint8_t *src, const uint8_t *pred,
                                                                       int srcStride, int predStride, int16_t *coef)
{
    const ptrdiff_t ss = srcStride, ps = predStride;
    forwardEightRowsAvx2(src, pred, ss, ps, coef);
    forwardEightRowsAvx2(src + 8 * ss, pred + 8 * ps, ss, ps, coef + 128);
}

// Rows i and 4 + i of the area in one register (blocks 0 and 1 in the low
// lane, 2 and 3 in the high one), so one pass covers the four blocks, which
// regroup as in the 16x16 form.
__attribute__((target("avx2"))) void trovForwardTransform8x8AreaAvx2(const uint8_t *src, const uint8_t *pred,
                                                                     int srcStride, int predStride, int16_t *coef)
{
    __m256i x[4];
    for (int i = 0; i < 4; ++i) {
        const __m128i s = _mm_unpacklo_epi64(load8(src + i * srcStride), load8(src + (4 + i) * srcStride));
        const __m128i p = _mm_unpacklo_epi64(load8(pred + i * predStride), load8(pred + (4 + i) * predStride));
        x[i] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(s), _mm256_cvtepu8_epi16(p));
    }
    int16_t *const out[4] = {coef, coef + 16, coef + 32, coef + 48};
    forwardBlocksAvx2(x, out);
}

void trovForwardTransform8x8AreaMmx(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                    int16_t *coef)
{
    forwardPair(src, pred, srcStride, predStride, coef, coef + 16);
    forwardPair(src + 4 * srcStride, pred + 4 * predStride, srcStride, predStride, coef + 32, coef + 48);
}

void trovInverseTransformAddArea444Mmx(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride,
                                       int dstStride)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; c += 2)
            inversePair(coef + 16 * trovAreaBlockIndex(r, c), coef + 16 * trovAreaBlockIndex(r, c + 1),
                        pred + 4 * r * predStride + 4 * c, dst + 4 * r * dstStride + 4 * c, predStride, dstStride);
}

void trovInverseTransformAddAreaMmx(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride,
                                    int dstStride)
{
    inversePair(coef, coef + 16, pred, dst, predStride, dstStride);
    inversePair(coef + 32, coef + 48, pred + 4 * predStride, dst + 4 * dstStride, predStride, dstStride);
}

// Row i of blocks 0 and 1 in the low lane, of blocks 2 and 3 in the high
// one: the four blocks in one pass, rows i and 4 + i of the area written
// from each register.
__attribute__((target("avx2"))) void trovInverseTransformAddAreaAvx2(const int16_t *coef, const uint8_t *pred,
                                                                     uint8_t *dst, int predStride, int dstStride)
{
    __m256i r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_unpacklo_epi64(load8(coef + 4 * i), load8(coef + 16 + 4 * i))),
            _mm_unpacklo_epi64(load8(coef + 32 + 4 * i), load8(coef + 48 + 4 * i)), 1);
    transpose4x4Quad(r);
    inverseButterfly256(r);
    transpose4x4Quad(r);
    inverseButterfly256(r);
    for (int i = 0; i < 4; ++i) {
        const __m128i p = _mm_unpacklo_epi64(load8(pred + i * predStride), load8(pred + (4 + i) * predStride));
        const __m256i x = _mm256_srai_epi16(_mm256_adds_epi16(r[i], _mm256_set1_epi16(32)), 6);
        const __m256i v = _mm256_add_epi16(x, _mm256_cvtepu8_epi16(p));
        const __m256i b = _mm256_packus_epi16(v, v);
        store8(dst + i * dstStride, _mm256_castsi256_si128(b));
        store8(dst + (4 + i) * dstStride, _mm256_extracti128_si256(b, 1));
    }
}
