// SIMD twins of the quantisers, eight coefficients per step in SSE2
// registers.  Products, offsets and shifts are done in 32-bit lanes exactly as
// the portable kernels do them, and levels and dequantised values keep their
// low 16 bits, so every twin equals its portable kernel for every input.
#include "quant.h"

#include "simd_helpers.h"
#include "transform.h"

using namespace trov_simd;

namespace {

// Low 32 bits of the lane-wise product of two vectors of 32-bit values.
inline __m128i mullo32(__m128i a, __m128i b)
{
    __m128i even = _mm_mul_epu32(a, b);
    __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Low 16 bits of each 32-bit lane of a and b, packed into eight 16-bit lanes.
inline __m128i packLow16(__m128i a, __m128i b)
{
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    return _mm_packs_epi32(a, b);
}

// (|c| x factor + offset) >> shift for eight coefficients; the magnitudes of
// c are returned in mag (unsigned 16-bit lanes) and the sign mask in sign.
struct Quant8 {
    __m128i q; // eight 16-bit magnitudes (low 16 bits)
    __m128i sign; // 0xffff where c < 0
};

inline __m128i loadFactors(const int32_t *f) { return load16(f); }

inline Quant8 quant8(__m128i c, const int32_t *factors, __m128i offLo, __m128i offHi, __m128i shift)
{
    const __m128i zero = _mm_setzero_si128();
    Quant8 r;
    r.sign = _mm_srai_epi16(c, 15);
    __m128i mag = _mm_sub_epi16(_mm_xor_si128(c, r.sign), r.sign); // -32768 becomes 32768 (unsigned)
    __m128i lo = _mm_add_epi32(mullo32(_mm_unpacklo_epi16(mag, zero), loadFactors(factors)), offLo);
    __m128i hi = _mm_add_epi32(mullo32(_mm_unpackhi_epi16(mag, zero), loadFactors(factors + 4)), offHi);
    r.q = packLow16(_mm_srl_epi32(lo, shift), _mm_srl_epi32(hi, shift));
    return r;
}

inline __m128i applySign(__m128i v, __m128i sign) { return _mm_sub_epi16(_mm_xor_si128(v, sign), sign); }

// (((level x scale) << shift) + 8) >> 4, low 16 bits.
inline __m128i dequantAc8(__m128i level, const int16_t *scales, __m128i shift)
{
    __m128i s = load16(scales);
    __m128i pl = _mm_mullo_epi16(level, s), ph = _mm_mulhi_epi16(level, s);
    __m128i lo = _mm_unpacklo_epi16(pl, ph), hi = _mm_unpackhi_epi16(pl, ph);
    const __m128i eight = _mm_set1_epi32(8);
    lo = _mm_srai_epi32(_mm_add_epi32(_mm_sll_epi32(lo, shift), eight), 4);
    hi = _mm_srai_epi32(_mm_add_epi32(_mm_sll_epi32(hi, shift), eight), 4);
    return packLow16(lo, hi);
}

// One block of the four-block quantiser: magnitude (offset + |c| x factor) >>
// shift (0 for a zero coefficient), dequantised sign x ((m x scale) << dq).
inline void block4x4(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales, __m128i offset,
                     __m128i shift, __m128i dqShift)
{
    const __m128i zero = _mm_setzero_si128();
    for (int h = 0; h < 16; h += 8) {
        __m128i c = load16(coeffs + h);
        Quant8 r = quant8(c, factors + h, offset, offset, shift);
        r.q = _mm_andnot_si128(_mm_cmpeq_epi16(c, zero), r.q);
        store16(levels + h, applySign(r.q, r.sign));
        __m128i d = _mm_sll_epi16(_mm_mullo_epi16(r.q, load16(scales + h)), dqShift);
        store16(coeffs + h, applySign(d, r.sign));
    }
}

} // namespace

void trovQuantize4x4Ssse3(int16_t *coeffs, const int32_t *factors, const int32_t *offsets, int shift)
{
    const __m128i sh = _mm_cvtsi32_si128(shift);
    for (int h = 0; h < 16; h += 8) {
        Quant8 r = quant8(load16(coeffs + h), factors + h, load16(offsets + h), load16(offsets + h + 4), sh);
        store16(coeffs + h, applySign(r.q, r.sign));
    }
}

void trovQuantizeDc4x4Mmx(int16_t *coeffs, const int32_t *factors, int s)
{
    const __m128i sh = _mm_cvtsi32_si128(s + 16);
    const __m128i zero = _mm_setzero_si128();
    for (int h = 0; h < 16; h += 8) {
        Quant8 r = quant8(load16(coeffs + h), factors + h, zero, zero, sh);
        store16(coeffs + h, applySign(r.q, r.sign));
    }
}

void trovQuantDequant16x16Ssse3(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales,
                                const int32_t *offsets, int shift, int dequantShift)
{
    const __m128i sh = _mm_cvtsi32_si128(shift);
    const __m128i dq = _mm_cvtsi32_si128(dequantShift);
    const __m128i off[4] = {load16(offsets), load16(offsets + 4), load16(offsets + 8), load16(offsets + 12)};
    for (int b = 0; b < 16; ++b)
        for (int h = 0; h < 2; ++h) {
            int16_t *c = coeffs + 16 * b + 8 * h;
            Quant8 r = quant8(load16(c), factors + 8 * h, off[2 * h], off[2 * h + 1], sh);
            __m128i level = applySign(r.q, r.sign);
            store16(c, level);
            store16(dequant + 16 * b + 8 * h, dequantAc8(level, scales + 8 * h, dq));
        }
}

void trovQuantDequantDc16Mmx(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales, int s,
                             int dequantShift)
{
    const __m128i sh = _mm_cvtsi32_si128(s + 16);
    const __m128i dq = _mm_cvtsi32_si128(dequantShift);
    const __m128i zero = _mm_setzero_si128();
    for (int b = 0; b < 16; ++b)
        for (int h = 0; h < 16; h += 8) {
            int16_t *c = coeffs + 16 * b + h;
            Quant8 r = quant8(load16(c), factors + h, zero, zero, sh);
            __m128i level = applySign(r.q, r.sign);
            store16(c, level);
            store16(dequant + 16 * b + h, _mm_sll_epi16(_mm_mullo_epi16(level, load16(scales + h)), dq));
        }
}

void trovQuantDequant4BlocksMmx(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                int shift, int dequantShift, int32_t offset)
{
    const __m128i off = _mm_set1_epi32(offset);
    const __m128i sh = _mm_cvtsi32_si128(shift);
    const __m128i dq = _mm_cvtsi32_si128(dequantShift);
    for (int b = 0; b < 4; ++b)
        block4x4(coeffs + 16 * b, levels + 16 * b, factors, scales, off, sh, dq);
}

void trovQuantDequant4BlocksTruncMmx(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                     int s, int dequantShift)
{
    const __m128i sh = _mm_cvtsi32_si128(s + 16);
    const __m128i dq = _mm_cvtsi32_si128(dequantShift);
    for (int b = 0; b < 4; ++b)
        block4x4(coeffs + 16 * b, levels + 16 * b, factors, scales, _mm_setzero_si128(), sh, dq);
}

void trovTransformQuantDequant4x4Mmx(int16_t *block, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                     int shift, int dequantShift, int32_t offset)
{
    // Forward transform in 16-bit lanes (rows 0..3 in the low halves).
    __m128i r0 = load8(block), r1 = load8(block + 4), r2 = load8(block + 8), r3 = load8(block + 12);
    forwardButterfly(r0, r1, r2, r3);
    transpose4x4Pair(r0, r1, r2, r3);
    forwardButterfly(r0, r1, r2, r3);
    transpose4x4Pair(r0, r1, r2, r3);
    store8(block, r0);
    store8(block + 4, r1);
    store8(block + 8, r2);
    store8(block + 12, r3);
    block4x4(block, levels, factors, scales, _mm_set1_epi32(offset), _mm_cvtsi32_si128(shift),
             _mm_cvtsi32_si128(dequantShift));
}

// AVX2 twins of quantize4x4, quantizeDc, quantDequant16 and the chroma AC
// quantiser trovQuantDequantAc16: a whole block of sixteen
// coefficients a register, the products in two registers of eight 32-bit
// lanes (one multiply each), the same arithmetic as the portable kernels.
namespace {

// Low 16 bits of the sixteen 32-bit lanes of lo (positions 0..7) and hi
// (8..15), in position order.
__attribute__((target("avx2"))) inline __m256i packLow16Avx2(__m256i lo, __m256i hi)
{
    lo = _mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16);
    hi = _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16);
    // The pack works within each 128-bit half: put the quarters in order.
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
}

// sign(c) x ((|c| x factor + offset) >> shift) of sixteen coefficients.
__attribute__((target("avx2"))) inline __m256i quant16Avx2(__m256i c, const __m256i f[2], const __m256i off[2],
                                                           __m128i shift)
{
    const __m256i sign = _mm256_srai_epi16(c, 15);
    const __m256i mag = _mm256_sub_epi16(_mm256_xor_si256(c, sign), sign); // -32768 stays 32768 unsigned
    const __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(mag));
    const __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(mag, 1));
    const __m256i qlo = _mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lo, f[0]), off[0]), shift);
    const __m256i qhi = _mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(hi, f[1]), off[1]), shift);
    return _mm256_sub_epi16(_mm256_xor_si256(packLow16Avx2(qlo, qhi), sign), sign);
}

// Levels of one block of sixteen coefficients in place.
__attribute__((target("avx2"))) inline void quantizeBlockAvx2(int16_t *coeffs, const int32_t *factors,
                                                              const __m256i off[2], int shift)
{
    const __m256i f[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(factors)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(factors + 8))};
    __m256i *c = reinterpret_cast<__m256i *>(coeffs);
    _mm256_storeu_si256(c, quant16Avx2(_mm256_loadu_si256(c), f, off, _mm_cvtsi32_si128(shift)));
}

} // namespace

__attribute__((target("avx2"))) void trovQuantize4x4Avx2(int16_t *coeffs, const int32_t *factors,
                                                         const int32_t *offsets, int shift)
{
    const __m256i off[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(offsets)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(offsets + 8))};
    quantizeBlockAvx2(coeffs, factors, off, shift);
}

// quantizeDc: no offset, shift s + 16.
__attribute__((target("avx2"))) void trovQuantizeDc4x4Avx2(int16_t *coeffs, const int32_t *factors, int s)
{
    const __m256i off[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    quantizeBlockAvx2(coeffs, factors, off, s + 16);
}

namespace {

// The AVX2 quantiser's constants: factors, offsets and scales of the
// sixteen positions, the shifts.
struct QuantDequantAvx2 {
    __m256i f[2], off[2], ls[2];
    __m128i sh, dq;
};

__attribute__((target("avx2"))) inline QuantDequantAvx2 quantDequantSetupAvx2(const int32_t *factors,
                                                                              const int16_t *scales,
                                                                              const int32_t *offsets, int shift,
                                                                              int dequantShift)
{
    QuantDequantAvx2 q;
    q.f[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(factors));
    q.f[1] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(factors + 8));
    q.off[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(offsets));
    q.off[1] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(offsets + 8));
    q.ls[0] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(scales)));
    q.ls[1] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(scales + 8)));
    q.sh = _mm_cvtsi32_si128(shift);
    q.dq = _mm_cvtsi32_si128(dequantShift);
    return q;
}

// Levels of one block of sixteen coefficients, and in *value their
// (((level x scale) << dequant shift) + 8) >> 4, low 16 bits.
__attribute__((target("avx2"))) inline __m256i quantDequantBlockAvx2(__m256i c, const QuantDequantAvx2 &q,
                                                                     __m256i *value)
{
    const __m256i level = quant16Avx2(c, q.f, q.off, q.sh);
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i lo = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(level)), q.ls[0]);
    __m256i hi = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(level, 1)), q.ls[1]);
    lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sll_epi32(lo, q.dq), eight), 4);
    hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sll_epi32(hi, q.dq), eight), 4);
    *value = packLow16Avx2(lo, hi);
    return level;
}

} // namespace

__attribute__((target("avx2"))) void trovQuantDequant16x16Avx2(int16_t *coeffs, int16_t *dequant,
                                                               const int32_t *factors, const int16_t *scales,
                                                               const int32_t *offsets, int shift, int dequantShift)
{
    const QuantDequantAvx2 q = quantDequantSetupAvx2(factors, scales, offsets, shift, dequantShift);
    for (int b = 0; b < 16; ++b) {
        __m256i *c = reinterpret_cast<__m256i *>(coeffs + 16 * b);
        __m256i value;
        _mm256_storeu_si256(c, quantDequantBlockAvx2(_mm256_loadu_si256(c), q, &value));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dequant + 16 * b), value);
    }
}

// The chroma AC quantiser: the same block arithmetic, the DC positions of
// the coefficients and of the levels kept as they were.
__attribute__((target("avx2"))) void trovQuantDequantAc16Avx2(int16_t *coeffs, int16_t *levels, const int32_t *factors,
                                                              const int16_t *scales, const int32_t *offsets, int shift,
                                                              int dequantShift)
{
    const QuantDequantAvx2 q = quantDequantSetupAvx2(factors, scales, offsets, shift, dequantShift);
    const __m256i dcLane = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (int b = 0; b < 4; ++b) {
        __m256i *c = reinterpret_cast<__m256i *>(coeffs + 16 * b);
        __m256i *l = reinterpret_cast<__m256i *>(levels + 16 * b);
        const __m256i in = _mm256_loadu_si256(c);
        __m256i value;
        const __m256i level = quantDequantBlockAvx2(in, q, &value);
        _mm256_storeu_si256(l, _mm256_blendv_epi8(level, _mm256_loadu_si256(l), dcLane));
        _mm256_storeu_si256(c, _mm256_blendv_epi8(value, in, dcLane));
    }
}
