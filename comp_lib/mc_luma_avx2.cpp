// AVX2 members of the decoder's luma interpolation at every fractional
// position (a, b, c; d, h, n; e, g, p, r; j, f, q; i, k).  Each block is one
// pass down its rows: the six-tap sums every output row needs (the
// horizontal sums of six rows for j, the vertical window for h) slide in
// registers, so no half-sample block is written out and read back.  Sixteen
// columns a step in 256-bit registers, eight in 128-bit ones; 4-wide blocks
// take the SSE2 members.  Every value is the portable kernel's: the six-tap
// sums are exact in 16 bits, the centre taps are taken in 32 bits, and the
// averages are (a + b + 1) >> 1 of the clamped samples.
#include <immintrin.h>

#include <cstddef>

#include "mc_luma.h"
#include "simd_helpers.h"

#define TROV_AVX2 inline __attribute__((always_inline, target("avx2")))
#define TROV_MC_CENTRE_TARGET TROV_TARGET_AVX2
#include "mc_luma_centre.h"

namespace {

// The word operations both column sets share, named by the intrinsics'
// prefix (_mm for 128-bit registers, _mm256 for 256-bit ones): the six-tap
// arithmetic and the centre taps' operations.
#define TROV_WORD_OPS(mm)                                                                                    \
    static TROV_AVX2 V add(V a, V b) { return mm##_add_epi16(a, b); }                                        \
    static TROV_AVX2 V sub(V a, V b) { return mm##_sub_epi16(a, b); }                                        \
    static TROV_AVX2 V times4(V a) { return mm##_slli_epi16(a, 2); }                                         \
    static TROV_AVX2 V round5(V a) { return mm##_srai_epi16(mm##_add_epi16(a, mm##_set1_epi16(16)), 5); }    \
    static TROV_AVX2 V unpackLo(V a, V b) { return mm##_unpacklo_epi16(a, b); }                              \
    static TROV_AVX2 V unpackHi(V a, V b) { return mm##_unpackhi_epi16(a, b); }                              \
    static TROV_AVX2 V madd(V a, V w) { return mm##_madd_epi16(a, w); }                                      \
    static TROV_AVX2 V add32(V a, V b) { return mm##_add_epi32(a, b); }                                      \
    static TROV_AVX2 V round10(V a) { return mm##_srai_epi32(mm##_add_epi32(a, mm##_set1_epi32(512)), 10); } \
    static TROV_AVX2 V packs(V lo, V hi) { return mm##_packs_epi32(lo, hi); }                                \
    static TROV_AVX2 V taps(int32_t pair) { return mm##_set1_epi32(pair); }

// Sixteen columns: 16-bit samples in a 256-bit register.
struct Cols16 {
    using V = __m256i;
    TROV_WORD_OPS(_mm256)
    static TROV_AVX2 V load(const uint8_t *p)
    {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    // Sixteen words clamped to bytes, in order.
    static TROV_AVX2 __m128i bytes(V words)
    {
        return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08));
    }
    static TROV_AVX2 void store(uint8_t *p, __m128i b) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), b); }
};

// Eight columns: 16-bit samples in a 128-bit register.
struct Cols8 {
    using V = __m128i;
    TROV_WORD_OPS(_mm)
    static TROV_AVX2 V load(const uint8_t *p)
    {
        return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
    }
    static TROV_AVX2 __m128i bytes(V words) { return _mm_packus_epi16(words, words); }
    static TROV_AVX2 void store(uint8_t *p, __m128i b) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), b); }
};
#undef TROV_WORD_OPS

// ((G + H) * 4 - F - I) * 5 + E + J
template<class C>
TROV_AVX2 typename C::V sixTap(typename C::V e, typename C::V f, typename C::V g, typename C::V h, typename C::V i,
                               typename C::V j)
{
    const typename C::V t = C::sub(C::times4(C::add(g, h)), C::add(f, i));
    return C::add(C::add(t, C::times4(t)), C::add(e, j));
}

template<class C> TROV_AVX2 typename C::V horzSum(const uint8_t *p)
{
    return sixTap<C>(C::load(p - 2), C::load(p - 1), C::load(p), C::load(p + 1), C::load(p + 2), C::load(p + 3));
}

// Six rows of one set of columns, sliding down a block a row at a time.
template<class C> struct Window {
    typename C::V r0, r1, r2, r3, r4;
    TROV_AVX2 void shift(typename C::V r5)
    {
        r0 = r1;
        r1 = r2;
        r2 = r3;
        r3 = r4;
        r4 = r5;
    }
};

// Rows -2 .. +2 of the vertical window whose row 0 is at p.
template<class C> TROV_AVX2 Window<C> vertWindow(const uint8_t *p, ptrdiff_t s)
{
    return {C::load(p - 2 * s), C::load(p - s), C::load(p), C::load(p + s), C::load(p + 2 * s)};
}

// b alone (AvgCol -1), or a / c: b averaged with the integer sample of
// column AvgCol (0 or +1).
template<class C, int AvgCol, int>
TROV_TARGET_AVX2 void horizontal(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int height)
{
    for (int r = 0; r < height; ++r) {
        const uint8_t *p = src + static_cast<ptrdiff_t>(r) * srcStride;
        __m128i b = C::bytes(C::round5(horzSum<C>(p)));
        if (AvgCol >= 0)
            b = _mm_avg_epu8(b, C::bytes(C::load(p + AvgCol)));
        C::store(dst + static_cast<ptrdiff_t>(r) * dstStride, b);
    }
}

// h alone (AvgRow -1), or d / n: h averaged with the integer sample of row
// AvgRow (0 or +1).
template<class C, int AvgRow, int>
TROV_TARGET_AVX2 void vertical(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int height)
{
    const ptrdiff_t s = srcStride;
    Window<C> w = vertWindow<C>(src, s);
    for (int r = 0; r < height; ++r) {
        const typename C::V r5 = C::load(src + (r + 3) * s);
        __m128i h = C::bytes(C::round5(sixTap<C>(w.r0, w.r1, w.r2, w.r3, w.r4, r5)));
        if (AvgRow >= 0)
            h = _mm_avg_epu8(h, C::bytes(AvgRow ? w.r3 : w.r2));
        C::store(dst + static_cast<ptrdiff_t>(r) * dstStride, h);
        w.shift(r5);
    }
}

// e, g, p, r: the horizontal half sample of row bRow (0 or +1) averaged with
// the vertical half sample of column hCol (0 or +1).
template<class C, int bRow, int hCol>
TROV_TARGET_AVX2 void diagonal(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int height)
{
    const ptrdiff_t s = srcStride;
    const uint8_t *v = src + hCol;
    const uint8_t *b = src + bRow * s;
    Window<C> w = vertWindow<C>(v, s);
    for (int r = 0; r < height; ++r) {
        const typename C::V r5 = C::load(v + (r + 3) * s);
        const __m128i h = C::bytes(C::round5(sixTap<C>(w.r0, w.r1, w.r2, w.r3, w.r4, r5)));
        const __m128i bh = C::bytes(C::round5(horzSum<C>(b + r * s)));
        C::store(dst + static_cast<ptrdiff_t>(r) * dstStride, _mm_avg_epu8(h, bh));
        w.shift(r5);
    }
}

// j, alone (WithRow -1) or averaged with the horizontal half sample of row
// WithRow (f: 0, q: +1); or j averaged with the vertical half sample of
// column VertCol (i: 0, k: +1; -1 for none).  The horizontal sums of rows
// r - 2 .. r + 3 slide in registers.
template<class C, int WithRow, int VertCol>
TROV_TARGET_AVX2 void centre(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int height)
{
    const ptrdiff_t s = srcStride;
    Window<C> sums{horzSum<C>(src - 2 * s), horzSum<C>(src - s), horzSum<C>(src), horzSum<C>(src + s),
                   horzSum<C>(src + 2 * s)};
    const uint8_t *v = src + (VertCol > 0 ? VertCol : 0);
    Window<C> vert{};
    if (VertCol >= 0)
        vert = vertWindow<C>(v, s);
    for (int r = 0; r < height; ++r) {
        const typename C::V s5 = horzSum<C>(src + (r + 3) * s);
        __m128i j = C::bytes(trovmc::centreTaps<C>(sums.r0, sums.r1, sums.r2, sums.r3, sums.r4, s5));
        if (WithRow >= 0)
            j = _mm_avg_epu8(j, C::bytes(C::round5(WithRow ? sums.r3 : sums.r2)));
        if (VertCol >= 0) {
            const typename C::V v5 = C::load(v + (r + 3) * s);
            j = _mm_avg_epu8(j, C::bytes(C::round5(sixTap<C>(vert.r0, vert.r1, vert.r2, vert.r3, vert.r4, v5))));
            vert.shift(v5);
        }
        C::store(dst + static_cast<ptrdiff_t>(r) * dstStride, j);
        sums.shift(s5);
    }
}

// The column steps of a block width-wide: 16-wide blocks in one, 8-wide in
// 128-bit registers.
template<class Step> TROV_TARGET_AVX2 void byWidth(int width, Step step)
{
    if (width == 16) {
        step(Cols16{}, 0);
    } else {
        for (int c = 0; c < width; c += 8)
            step(Cols8{}, c);
    }
}

} // namespace

// A member of the table: kernel<columns, a, b> over the block's column steps.
#define TROV_AVX2_MC(name, sse2, kernel, a, b)                                                               \
    TROV_TARGET_AVX2 void name(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, \
                               int width, int height)                                                        \
    {                                                                                                        \
        if (width & 7) {                                                                                     \
            sse2(dst, src, dstStride, srcStride, x, y, width, height);                                       \
            return;                                                                                          \
        }                                                                                                    \
        byWidth(width, [&](auto cols, int c) {                                                               \
            kernel<decltype(cols), a, b>(dst + c, src + c, dstStride, srcStride, height);                    \
        });                                                                                                  \
    }
TROV_AVX2_MC(trovLumaMcAAvx2, trovLumaMcASse2, horizontal, 0, 0)
TROV_AVX2_MC(trovLumaMcBAvx2, trovLumaMcBSse2, horizontal, -1, 0)
TROV_AVX2_MC(trovLumaMcCAvx2, trovLumaMcCSse2, horizontal, 1, 0)
TROV_AVX2_MC(trovLumaMcDAvx2, trovLumaMcDSse2, vertical, 0, 0)
TROV_AVX2_MC(trovLumaMcHAvx2, trovLumaMcHSse2, vertical, -1, 0)
TROV_AVX2_MC(trovLumaMcNAvx2, trovLumaMcNSse2, vertical, 1, 0)
TROV_AVX2_MC(trovLumaMcEAvx2, trovLumaMcESse2, diagonal, 0, 0)
TROV_AVX2_MC(trovLumaMcGAvx2, trovLumaMcGSse2, diagonal, 0, 1)
TROV_AVX2_MC(trovLumaMcPAvx2, trovLumaMcPSse2, diagonal, 1, 0)
TROV_AVX2_MC(trovLumaMcRAvx2, trovLumaMcRSse2, diagonal, 1, 1)
TROV_AVX2_MC(trovLumaMcJAvx2, trovLumaMcJSse2, centre, -1, -1)
TROV_AVX2_MC(trovLumaMcFAvx2, trovLumaMcFSse2, centre, 0, -1)
TROV_AVX2_MC(trovLumaMcQAvx2, trovLumaMcQSse2, centre, 1, -1)
#undef TROV_AVX2_MC

// i (x fraction 1) and k (x fraction 3), as the portable trovLumaMcIK.
TROV_TARGET_AVX2 void trovLumaMcIKAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y,
                                       int width, int height)
{
    if (width & 7) {
        trovLumaMcIKSse2(dst, src, dstStride, srcStride, x, y, width, height);
        return;
    }
    const bool k = (x & 2) != 0;
    byWidth(width, [&](auto cols, int c) {
        using C = decltype(cols);
        (k ? centre<C, -1, 1> : centre<C, -1, 0>)(dst + c, src + c, dstStride, srcStride, height);
    });
}
