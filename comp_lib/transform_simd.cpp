// SIMD twins of the block transforms (SSE2 registers, 16-bit lanes).
#include "simd_helpers.h"
#include "transform.h"

using namespace trov_simd;

namespace {

// Column pass, reconstruction and store, from the row-pass results h
// (register i = row i).
inline void finishInverse4x4(__m128i h0, __m128i h1, __m128i h2, __m128i h3, const uint8_t *pred, int ps,
                             uint8_t *out, int os)
{
    inverseButterfly(h0, h1, h2, h3);
    store4(out, reconstruct(h0, load4(pred)));
    store4(out + os, reconstruct(h1, load4(pred + ps)));
    store4(out + 2 * os, reconstruct(h2, load4(pred + 2 * ps)));
    store4(out + 3 * os, reconstruct(h3, load4(pred + 3 * ps)));
}

}  // namespace

void trovInverseTransform4x4AddMmx(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                   int outStride)
{
    __m128i c0 = load8(coef), c1 = load8(coef + 4), c2 = load8(coef + 8), c3 = load8(coef + 12);
    transpose4x4Pair(c0, c1, c2, c3);  // register j: column j
    inverseButterfly(c0, c1, c2, c3);  // register k: h(., k)
    transpose4x4Pair(c0, c1, c2, c3);  // register i: row i
    finishInverse4x4(c0, c1, c2, c3, pred, predStride, out, outStride);
}

void trovInverseTransform4x4AddColumnMajorMmx(const int16_t coef[16], const uint8_t *pred, int predStride,
                                              uint8_t *out, int outStride)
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

void trovCopyBlock16x16FromBufferMmx(uint8_t *picture, const uint8_t *buffer, int pictureStride)
{
    for (int y = 0; y < 16; ++y)
        store16(picture + y * pictureStride, load16(buffer + 16 * y));
}

void trovSubtract4x4ToBytesMmx(const uint8_t *samples, uint8_t *out, const int16_t *residual, int stride,
                               int stride3)
{
    const __m128i zero = _mm_setzero_si128();
    const uint8_t *rows[4] = {samples, samples + stride, samples + 2 * stride, samples + stride3};
    for (int i = 0; i < 4; ++i) {
        __m128i s = _mm_unpacklo_epi8(load4(rows[i]), zero);
        __m128i d = _mm_sub_epi16(s, load8(residual + 4 * i));
        store4(out + 16 * i, _mm_packus_epi16(d, zero));
    }
}

void trovForwardTransform4x4StridedSse2(int16_t *block, int rowStep)
{
    // Columns first, then rows: in wrapping 16-bit arithmetic the order of
    // the two linear passes does not change a bit, so this equals the
    // portable kernel's 16-bit results for every input.
    __m128i r0 = load8(block), r1 = load8(block + rowStep), r2 = load8(block + 2 * rowStep),
            r3 = load8(block + 3 * rowStep);
    forwardButterfly(r0, r1, r2, r3);
    transpose4x4Pair(r0, r1, r2, r3);
    forwardButterfly(r0, r1, r2, r3);
    transpose4x4Pair(r0, r1, r2, r3);
    store8(block, r0);
    store8(block + rowStep, r1);
    store8(block + 2 * rowStep, r2);
    store8(block + 3 * rowStep, r3);
}
