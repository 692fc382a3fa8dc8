// 4x4 quantisation into zig-zag levels. The SSE2 twin forms |c| mf exactly
// in 32 bits from the low and high halves of the unsigned 16-bit products
// (|c| at most 32768, mf below 65536: the product, below 2^31, and the offset,
// below 2^24, stay below 2^32 and are shifted as unsigned), and its signed pack saturates a level
// at 32767 as the portable kernel does.
#include "quant_zigzag.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstdlib>

#include "quant.h"
#include "simd_helpers.h"
#include "transform.h"

using namespace trov_simd;

// Built as written, without auto-vectorisation: the scalar reference the
// twin is checked and timed against.
__attribute__((optimize("no-tree-vectorize", "no-tree-slp-vectorize"))) uint32_t trovQuantZigzag4x4(
    const int16_t *coef, int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits, int first)
{
    uint32_t nonZero = 0;
    for (int k = 0; k < 16; ++k) {
        const int pos = kTrovZigZag4x4[k];
        const int c = coef[pos];
        const int l = static_cast<int>(
            std::min<int64_t>((static_cast<int64_t>(std::abs(c)) * mf[pos] + offset[pos]) >> bits, 32767));
        zz[k] = k < first ? 0 : static_cast<int16_t>(c < 0 ? -l : l);
        nonZero |= static_cast<uint32_t>(zz[k] != 0) << k;
    }
    return nonZero;
}

// The same from source and prediction: the residual, the forward transform
// and the quantisation with first 0, composed of the portable kernels.
uint32_t trovResidualQuantZigzag4x4(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride, int16_t *zz,
                                    const uint16_t *mf, const int32_t *offset, int bits)
{
    int16_t coef[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            coef[4 * i + j] = static_cast<int16_t>(src[i * srcStride + j] - pred[i * predStride + j]);
    trovForwardTransform4x4Strided(coef, 4);
    return trovQuantZigzag4x4(coef, zz, mf, offset, bits, 0);
}

namespace {

// Levels of eight coefficients: sign(c) ((|c| mf + offset) >> bits), the
// offsets of the eight positions in two vectors.
inline __m128i quantize8(__m128i c, __m128i mf, const int32_t *offset, __m128i shift)
{
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i mag = _mm_sub_epi16(_mm_xor_si128(c, sign), sign); // -32768 reads as unsigned 32768
    const __m128i lo = _mm_mullo_epi16(mag, mf), hi = _mm_mulhi_epu16(mag, mf);
    const __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(offset));
    const __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(offset + 4));
    const __m128i p0 = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), o0), shift);
    const __m128i p1 = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), o1), shift);
    const __m128i level = _mm_packs_epi32(p0, p1); // below 2^17: saturates at 32767
    return _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
}

// The raster coefficients of source minus prediction, rows 0-1 in lo and
// 2-3 in hi (the residual never leaves the registers).
inline void transformResidual(const uint8_t *src, int ss, const uint8_t *pred, int ps, __m128i &lo, __m128i &hi)
{
    __m128i r[4];
    forwardResidual(
        src, pred, ss, ps, [](const uint8_t *q) { return load4(q); }, r);
    lo = _mm_unpacklo_epi64(r[0], r[1]);
    hi = _mm_unpacklo_epi64(r[2], r[3]);
}

// Bit k set for each level k of zig-zag levels 0..7 (z0) and 8..15 (z1)
// that is not 0.
inline uint32_t nonZeroBits(__m128i z0, __m128i z1)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i isZero = _mm_packs_epi16(_mm_cmpeq_epi16(z0, zero), _mm_cmpeq_epi16(z1, zero));
    return ~static_cast<uint32_t>(_mm_movemask_epi8(isZero)) & 0xFFFFu;
}

// Raster levels 0..7 (lo) and 8..15 (hi) stored in zig-zag order; bit k of
// the result set for each level k that is not 0.
__attribute__((target("ssse3"))) inline uint32_t storeZigzagSsse3(__m128i lo, __m128i hi, int16_t *zz)
{
    // Zig-zag 0..7 is raster 0 1 4 8 5 2 3 6 (8 from the upper half), 8..15
    // is raster 9 12 13 10 7 11 14 15 (7 from the lower half).
    const __m128i firstHalf = _mm_setr_epi8(0, 1, 2, 3, 8, 9, -1, -1, 10, 11, 4, 5, 6, 7, 12, 13);
    const __m128i secondHalf = _mm_setr_epi8(2, 3, 8, 9, 10, 11, 4, 5, -1, -1, 6, 7, 12, 13, 14, 15);
    __m128i z0 = _mm_shuffle_epi8(lo, firstHalf);
    __m128i z1 = _mm_shuffle_epi8(hi, secondHalf);
    z0 = _mm_insert_epi16(z0, _mm_extract_epi16(hi, 0), 3);
    z1 = _mm_insert_epi16(z1, _mm_extract_epi16(lo, 7), 4);
    store16(zz, z0);
    store16(zz + 8, z1);
    return nonZeroBits(z0, z1);
}

} // namespace

uint32_t trovResidualQuantZigzag4x4Sse2(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride,
                                        int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits)
{
    const __m128i shift = _mm_cvtsi32_si128(bits);
    __m128i lo, hi;
    transformResidual(src, srcStride, pred, predStride, lo, hi);
    alignas(16) int16_t raster[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(raster), quantize8(lo, load16(mf), offset, shift));
    _mm_store_si128(reinterpret_cast<__m128i *>(raster + 8), quantize8(hi, load16(mf + 8), offset + 8, shift));
    for (int k = 0; k < 16; ++k)
        zz[k] = raster[kTrovZigZag4x4[k]];
    return nonZeroBits(load16(zz), load16(zz + 8));
}

namespace {

// The residual, transform and quantisation of the SSSE3 twin, for each
// instruction set that runs it.
__attribute__((target("ssse3"), always_inline)) inline uint32_t residualQuantZigzag(const uint8_t *src, int srcStride,
                                                                                    const uint8_t *pred, int predStride,
                                                                                    int16_t *zz, const uint16_t *mf,
                                                                                    const int32_t *offset, int bits)
{
    const __m128i shift = _mm_cvtsi32_si128(bits);
    __m128i lo, hi;
    transformResidual(src, srcStride, pred, predStride, lo, hi);
    return storeZigzagSsse3(quantize8(lo, load16(mf), offset, shift), quantize8(hi, load16(mf + 8), offset + 8, shift),
                            zz);
}

} // namespace

__attribute__((target("ssse3"))) uint32_t trovResidualQuantZigzag4x4Ssse3(const uint8_t *src, int srcStride,
                                                                          const uint8_t *pred, int predStride,
                                                                          int16_t *zz, const uint16_t *mf,
                                                                          const int32_t *offset, int bits)
{
    return residualQuantZigzag(src, srcStride, pred, predStride, zz, mf, offset, bits);
}

// The same steps in the three-operand AVX forms of the same instructions,
// which need no register copies.
__attribute__((target("avx2"))) uint32_t trovResidualQuantZigzag4x4Avx2(const uint8_t *src, int srcStride,
                                                                        const uint8_t *pred, int predStride,
                                                                        int16_t *zz, const uint16_t *mf,
                                                                        const int32_t *offset, int bits)
{
    return residualQuantZigzag(src, srcStride, pred, predStride, zz, mf, offset, bits);
}
