// 4x4 quantisation into zig-zag levels. The SSE2 twin forms |c| mf exactly
// in 32 bits from the low and high halves of the 16-bit products (|c| at
// most 32768, mf below 32768: the product and the offset stay below 2^31),
// so it gives the same levels as the portable kernel's 64-bit arithmetic.
#include "quant_zigzag.h"

#include <emmintrin.h>

#include <cstdlib>

#include "quant.h"
#include "simd_helpers.h"

using namespace trov_simd;

// Built as written, without auto-vectorisation: the scalar reference the
// twin is checked and timed against.
__attribute__((optimize("no-tree-vectorize", "no-tree-slp-vectorize"))) void trovQuantZigzag4x4(
    const int16_t* coef, int16_t* zz, const int16_t* mf, int offset, int bits, int first)
{
    for (int k = 0; k < 16; ++k) {
        const int pos = kTrovZigZag4x4[k];
        const int c = coef[pos];
        const int l = static_cast<int>((static_cast<int64_t>(std::abs(c)) * mf[pos] + offset) >> bits);
        zz[k] = k < first ? 0 : static_cast<int16_t>(c < 0 ? -l : l);
    }
}

namespace {

// Levels of eight coefficients: sign(c) ((|c| mf + offset) >> bits).
inline __m128i quantize8(__m128i c, __m128i mf, __m128i offset, __m128i shift)
{
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i mag = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);  // -32768 reads as unsigned 32768
    const __m128i lo = _mm_mullo_epi16(mag, mf), hi = _mm_mulhi_epu16(mag, mf);
    const __m128i p0 = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), offset), shift);
    const __m128i p1 = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), offset), shift);
    const __m128i level = _mm_packs_epi32(p0, p1);  // at most 2^31 >> 15: no saturation
    return _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
}

}  // namespace

void trovQuantZigzag4x4Sse2(const int16_t* coef, int16_t* zz, const int16_t* mf, int offset, int bits, int first)
{
    const __m128i off = _mm_set1_epi32(offset), shift = _mm_cvtsi32_si128(bits);
    alignas(16) int16_t raster[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(raster), quantize8(load16(coef), load16(mf), off, shift));
    _mm_store_si128(reinterpret_cast<__m128i*>(raster + 8), quantize8(load16(coef + 8), load16(mf + 8), off, shift));
    for (int k = 0; k < 16; ++k)
        zz[k] = raster[kTrovZigZag4x4[k]];
    for (int k = 0; k < first && k < 16; ++k)
        zz[k] = 0;
}
