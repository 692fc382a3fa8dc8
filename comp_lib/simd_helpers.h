// Small SSE2 building blocks shared by the SIMD kernels of the codec: loads
// that never read beyond a block's width, the 4x4 transposition of 16-bit
// values and the transform butterflies.
#pragma once

#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

// Marks a kernel compiled for AVX2, chosen only where the processor has it.
#define TROV_TARGET_AVX2 __attribute__((target("avx2")))

namespace trov_simd {

inline __m128i load4(const void *p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline void store4(void *p, __m128i v)
{
    int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}

inline __m128i load8(const void *p) { return _mm_loadl_epi64(static_cast<const __m128i *>(p)); }
inline void store8(void *p, __m128i v) { _mm_storel_epi64(static_cast<__m128i *>(p), v); }
inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
inline void store16(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

inline int hsum32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// The sum of the eight 32-bit lanes of a 256-bit register (AVX2).
TROV_TARGET_AVX2 inline int hsum32x8(__m256i v)
{
    return hsum32(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// Transposes an 8x8 block of 16-bit values held one row a register.
inline void transpose8x8(__m128i *r)
{
    __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Transposes the two 4x4 blocks of 16-bit values held side by side in r0..r3
// (block A in lanes 0-3, block B in lanes 4-7 of each row register).
inline void transpose4x4Pair(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
    __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpackhi_epi16(r0, r1);
    __m128i t2 = _mm_unpacklo_epi16(r2, r3), t3 = _mm_unpackhi_epi16(r2, r3);
    __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    r0 = _mm_unpacklo_epi64(u0, u2);
    r1 = _mm_unpackhi_epi64(u0, u2);
    r2 = _mm_unpacklo_epi64(u1, u3);
    r3 = _mm_unpackhi_epi64(u1, u3);
}

// Inverse core transform butterfly across four registers (wrapping 16-bit).
inline void inverseButterfly(__m128i &c0, __m128i &c1, __m128i &c2, __m128i &c3)
{
    __m128i e0 = _mm_add_epi16(c0, c2), e1 = _mm_sub_epi16(c0, c2);
    __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(c1, 1), c3);
    __m128i e3 = _mm_add_epi16(c1, _mm_srai_epi16(c3, 1));
    c0 = _mm_add_epi16(e0, e3);
    c1 = _mm_add_epi16(e1, e2);
    c2 = _mm_sub_epi16(e1, e2);
    c3 = _mm_sub_epi16(e0, e3);
}

// Forward core transform butterfly across four registers.
inline void forwardButterfly(__m128i &a0, __m128i &a1, __m128i &a2, __m128i &a3)
{
    __m128i s = _mm_add_epi16(a0, a3), d = _mm_sub_epi16(a0, a3);
    __m128i t = _mm_add_epi16(a1, a2), e = _mm_sub_epi16(a1, a2);
    a0 = _mm_add_epi16(s, t);
    a1 = _mm_add_epi16(_mm_add_epi16(d, d), e);
    a2 = _mm_sub_epi16(s, t);
    a3 = _mm_sub_epi16(d, _mm_add_epi16(e, e));
}

// Forward core transform of source minus prediction, four rows of 16-bit
// lanes into r (one block in lanes 0-3, a second beside it in lanes 4-7 when
// `load` reads 8 bytes). Vertical pass first: with 8-bit samples nothing
// leaves 16 bits, so the order of the passes does not change the result.
template<typename Load>
inline void forwardResidual(const uint8_t *s, const uint8_t *p, int ss, int ps, Load load, __m128i r[4])
{
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i)
        r[i] = _mm_sub_epi16(_mm_unpacklo_epi8(load(s + i * ss), zero), _mm_unpacklo_epi8(load(p + i * ps), zero));
    forwardButterfly(r[0], r[1], r[2], r[3]);
    transpose4x4Pair(r[0], r[1], r[2], r[3]);
    forwardButterfly(r[0], r[1], r[2], r[3]);
    transpose4x4Pair(r[0], r[1], r[2], r[3]);
}

// (r + 32) >> 6 added to the widened prediction and saturated to bytes.  The
// saturating +32 changes (r + 32) >> 6 only for r > 32735, where the sample
// clips to 255 either way, so this equals clip((r + 64 p + 32) >> 6) for
// every 16-bit r: nothing wraps.
inline __m128i reconstruct(__m128i r, __m128i pred8)
{
    __m128i d = _mm_srai_epi16(_mm_adds_epi16(r, _mm_set1_epi16(32)), 6);
    __m128i p = _mm_unpacklo_epi8(pred8, _mm_setzero_si128());
    return _mm_packus_epi16(_mm_add_epi16(d, p), _mm_setzero_si128());
}

// The 32-bit lanes of four rows transposed within each 128-bit lane (AVX2):
// t[k] holds the k-th 32-bit element of each row.
__attribute__((target("avx2"))) inline void transposeBands(__m256i r0, __m256i r1, __m256i r2, __m256i r3, __m256i t[4])
{
    const __m256i a = _mm256_unpacklo_epi32(r0, r1), b = _mm256_unpackhi_epi32(r0, r1);
    const __m256i c = _mm256_unpacklo_epi32(r2, r3), d = _mm256_unpackhi_epi32(r2, r3);
    t[0] = _mm256_unpacklo_epi64(a, c);
    t[1] = _mm256_unpackhi_epi64(a, c);
    t[2] = _mm256_unpacklo_epi64(b, d);
    t[3] = _mm256_unpackhi_epi64(b, d);
}

// Each 128-bit lane's two 4x4 blocks (words 0-3 and 4-7 of four rows)
// transposed in place: word pairs of rows 0 and 1 and of rows 2 and 3
// interleaved, then their 32-bit lanes transposed.
__attribute__((target("avx2"))) inline void transpose4x4Quad(__m256i r[4])
{
    const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
    transposeBands(t0, t2, t1, t3, r);
}

// The differences of a 16-sample row of two areas as words (AVX2): row s0
// against p0 in the low lane, s1 against p1 in the high one; columns 0-7 in
// left, 8-15 in right. The bytes interleaved with the prediction's and
// multiplied by (+1, -1) subtract exactly, with no widening shuffle.
__attribute__((target("avx2"))) inline void rowDifferencesAvx2(const uint8_t *s0, const uint8_t *s1, const uint8_t *p0,
                                                               const uint8_t *p1, __m256i &left, __m256i &right)
{
    const __m256i plusMinus = _mm256_set1_epi16(static_cast<short>(0xFF01)); // bytes +1, -1
    const __m256i s = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(s0)), load16(s1), 1);
    const __m256i p = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(p0)), load16(p1), 1);
    left = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(s, p), plusMinus);
    right = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(s, p), plusMinus);
}

// The forward core transform's butterflies down four registers (AVX2), each
// 16-bit lane its own column, as forwardButterfly.
__attribute__((target("avx2"))) inline void forwardButterfly256(__m256i r[4])
{
    const __m256i s = _mm256_add_epi16(r[0], r[3]), d = _mm256_sub_epi16(r[0], r[3]);
    const __m256i t = _mm256_add_epi16(r[1], r[2]), e = _mm256_sub_epi16(r[1], r[2]);
    r[0] = _mm256_add_epi16(s, t);
    r[1] = _mm256_add_epi16(_mm256_add_epi16(d, d), e);
    r[2] = _mm256_sub_epi16(s, t);
    r[3] = _mm256_sub_epi16(d, _mm256_add_epi16(e, e));
}

// The inverse core transform's butterflies down four registers (AVX2), as
// inverseButterfly.
__attribute__((target("avx2"))) inline void inverseButterfly256(__m256i r[4])
{
    const __m256i e0 = _mm256_add_epi16(r[0], r[2]), e1 = _mm256_sub_epi16(r[0], r[2]);
    const __m256i e2 = _mm256_sub_epi16(_mm256_srai_epi16(r[1], 1), r[3]);
    const __m256i e3 = _mm256_add_epi16(r[1], _mm256_srai_epi16(r[3], 1));
    r[0] = _mm256_add_epi16(e0, e3);
    r[1] = _mm256_add_epi16(e1, e2);
    r[2] = _mm256_sub_epi16(e1, e2);
    r[3] = _mm256_sub_epi16(e0, e3);
}

} // namespace trov_simd
