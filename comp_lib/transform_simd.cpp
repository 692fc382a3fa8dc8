// SIMD twins of the block transforms (SSE2 registers, 16-bit lanes).
#include "simd_helpers.h"
#include "transform.h"

using namespace trov_simd;

namespace {

// Column pass, reconstruction and store, from the row-pass results h
// (register i = row i).
inline void finishInverse4x4(__m128i h0, __m128i h1, __m128i h2, __m128i h3, const uint8_t *pred, int ps, uint8_t *out,
                             int os)
{
    inverseButterfly(h0, h1, h2, h3);
    store4(out, reconstruct(h0, load4(pred)));
    store4(out + os, reconstruct(h1, load4(pred + ps)));
    store4(out + 2 * os, reconstruct(h2, load4(pred + 2 * ps)));
    store4(out + 3 * os, reconstruct(h3, load4(pred + 3 * ps)));
}

} // namespace

namespace {

// The steps of the SSE2 twins below, for each instruction set that runs
// them: their AVX2 twins are the same instructions in the three-operand AVX
// forms, which need no register copies.
__attribute__((always_inline)) inline void inverse4x4Add(const int16_t coef[16], const uint8_t *pred, int predStride,
                                                         uint8_t *out, int outStride)
{
    __m128i c0 = load8(coef), c1 = load8(coef + 4), c2 = load8(coef + 8), c3 = load8(coef + 12);
    transpose4x4Pair(c0, c1, c2, c3); // register j: column j
    inverseButterfly(c0, c1, c2, c3); // register k: h(., k)
    transpose4x4Pair(c0, c1, c2, c3); // register i: row i
    finishInverse4x4(c0, c1, c2, c3, pred, predStride, out, outStride);
}

__attribute__((always_inline)) inline void dcOnlyAdd8x8(const int16_t dc[4], const uint8_t *pred, int predStride,
                                                        uint8_t *out, int outStride)
{
    // The DC-only twin's residual per half row: the two upper blocks' in
    // rows 0 .. 3, the two lower ones' in rows 4 .. 7.
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(32);
    for (int half = 0; half < 2; ++half) {
        const __m128i r = _mm_set_epi16(dc[2 * half + 1], dc[2 * half + 1], dc[2 * half + 1], dc[2 * half + 1],
                                        dc[2 * half], dc[2 * half], dc[2 * half], dc[2 * half]);
        const __m128i d = _mm_srai_epi16(_mm_adds_epi16(r, round), 6);
        for (int i = 4 * half; i < 4 * half + 4; ++i) {
            const __m128i p = _mm_unpacklo_epi8(load8(pred + i * predStride), zero);
            store8(out + i * outStride, _mm_packus_epi16(_mm_add_epi16(d, p), zero));
        }
    }
}

} // namespace

void trovInverseTransform4x4AddMmx(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                   int outStride)
{
    inverse4x4Add(coef, pred, predStride, out, outStride);
}

__attribute__((target("avx2"))) void trovInverseTransform4x4AddAvx2(const int16_t coef[16], const uint8_t *pred,
                                                                    int predStride, uint8_t *out, int outStride)
{
    inverse4x4Add(coef, pred, predStride, out, outStride);
}

void trovInverseTransform4x4AddColumnMajorMmx(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                              int outStride)
{
    __m128i c0 = load8(coef), c1 = load8(coef + 4), c2 = load8(coef + 8), c3 = load8(coef + 12);
    inverseButterfly(c0, c1, c2, c3);
    transpose4x4Pair(c0, c1, c2, c3);
    finishInverse4x4(c0, c1, c2, c3, pred, predStride, out, outStride);
}

void trovInverseTransformDc4x4AddMmx(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                     int outStride)
{
    // The full twin's reconstruction of r = coef[0] at every position.
    const __m128i r = _mm_set1_epi16(coef[0]);
    for (int i = 0; i < 4; ++i)
        store4(out + i * outStride, reconstruct(r, load4(pred + i * predStride)));
}

void trovDcOnlyAdd8x8Mmx(const int16_t dc[4], const uint8_t *pred, int predStride, uint8_t *out, int outStride)
{
    dcOnlyAdd8x8(dc, pred, predStride, out, outStride);
}

void trovCopyBlock16x16FromBufferMmx(uint8_t *picture, const uint8_t *buffer, int pictureStride)
{
    for (int y = 0; y < 16; ++y)
        store16(picture + y * pictureStride, load16(buffer + 16 * y));
}

void trovSubtract4x4ToBytesMmx(const uint8_t *samples, uint8_t *out, const int16_t *residual, int stride, int stride3)
{
    const __m128i zero = _mm_setzero_si128();
    const uint8_t *rows[4] = {samples, samples + stride, samples + 2 * stride, samples + stride3};
    for (int i = 0; i < 4; ++i) {
        __m128i s = _mm_unpacklo_epi8(load4(rows[i]), zero);
        __m128i d = _mm_sub_epi16(s, load8(residual + 4 * i));
        store4(out + 16 * i, _mm_packus_epi16(d, zero));
    }
}

namespace {

// The 8-point inverse butterflies of the portable kernel across the eight
// registers (each lane one transform).
inline void inverse8Lanes(__m128i d[8])
{
    const __m128i e0 = _mm_add_epi16(d[0], d[4]), e2 = _mm_sub_epi16(d[0], d[4]);
    const __m128i e4 = _mm_sub_epi16(_mm_srai_epi16(d[2], 1), d[6]);
    const __m128i e6 = _mm_add_epi16(d[2], _mm_srai_epi16(d[6], 1));
    const __m128i e1 = _mm_sub_epi16(_mm_sub_epi16(d[5], d[3]), _mm_add_epi16(d[7], _mm_srai_epi16(d[7], 1)));
    const __m128i e3 = _mm_sub_epi16(_mm_add_epi16(d[1], d[7]), _mm_add_epi16(d[3], _mm_srai_epi16(d[3], 1)));
    const __m128i e5 = _mm_add_epi16(_mm_sub_epi16(d[7], d[1]), _mm_add_epi16(d[5], _mm_srai_epi16(d[5], 1)));
    const __m128i e7 = _mm_add_epi16(_mm_add_epi16(d[3], d[5]), _mm_add_epi16(d[1], _mm_srai_epi16(d[1], 1)));
    const __m128i f0 = _mm_add_epi16(e0, e6), f2 = _mm_add_epi16(e2, e4);
    const __m128i f4 = _mm_sub_epi16(e2, e4), f6 = _mm_sub_epi16(e0, e6);
    const __m128i f1 = _mm_add_epi16(e1, _mm_srai_epi16(e7, 2)), f7 = _mm_sub_epi16(e7, _mm_srai_epi16(e1, 2));
    const __m128i f3 = _mm_add_epi16(e3, _mm_srai_epi16(e5, 2)), f5 = _mm_sub_epi16(_mm_srai_epi16(e3, 2), e5);
    d[0] = _mm_add_epi16(f0, f7);
    d[1] = _mm_add_epi16(f2, f5);
    d[2] = _mm_add_epi16(f4, f3);
    d[3] = _mm_add_epi16(f6, f1);
    d[4] = _mm_sub_epi16(f6, f1);
    d[5] = _mm_sub_epi16(f4, f3);
    d[6] = _mm_sub_epi16(f2, f5);
    d[7] = _mm_sub_epi16(f0, f7);
}

} // namespace

void trovInverseTransform8x8AddSse2(const int32_t block[64], const uint8_t *pred, int predStride, uint8_t *out,
                                    int outStride)
{
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm_packs_epi32(load16(block + 8 * i), load16(block + 8 * i + 4));
    transpose8x8(r); // register j: column j
    inverse8Lanes(r); // the row transforms, register j: their output j
    transpose8x8(r); // register i: row i
    inverse8Lanes(r); // the column transforms
    // (r + 32) >> 6 saturates where r + 32 passes 32767, which the clip to
    // 255 hides; the prediction is added after the shift, as 64 p adds
    // nothing below bit 6.
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(32);
    for (int i = 0; i < 8; ++i) {
        const __m128i res = _mm_srai_epi16(_mm_adds_epi16(r[i], round), 6);
        const __m128i p = _mm_unpacklo_epi8(load8(pred + static_cast<long>(i) * predStride), zero);
        const __m128i s = _mm_add_epi16(res, p);
        store8(out + static_cast<long>(i) * outStride, _mm_packus_epi16(s, s));
    }
}
