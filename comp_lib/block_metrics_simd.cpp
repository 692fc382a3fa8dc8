// SIMD twins of the block metrics and residuals.  The kernel set called MMX
// works on 64-bit lanes; here its arithmetic runs on SSE2 registers (the
// x86-64 baseline), which gives the same bits and leaves no MMX state behind.
// All accumulations are wide enough that nothing wraps or saturates.
#include "block_metrics.h"

#include "mc_luma.h"
#include "simd_helpers.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include <cstring>

namespace {

inline __m128i load4(const uint8_t *p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

inline int hsum32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// Two rows of 8 samples (or four of 4) in one register, so psadbw sees 16 bytes.
template<int W> inline __m128i loadRows(const uint8_t *p, int s)
{
    if (W == 16)
        return load16(p);
    if (W == 8)
        return _mm_unpacklo_epi64(load8(p), load8(p + s));
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(p), load4(p + s)),
                              _mm_unpacklo_epi32(load4(p + 2 * s), load4(p + 3 * s)));
}

template<int W, int H> inline int sadT(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    constexpr int rowsPerLoad = W == 16 ? 1 : W == 8 ? 2 : 4;
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += rowsPerLoad)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(loadRows<W>(a + y * sa, sa), loadRows<W>(b + y * sb, sb)));
    // The two sums are at most 65280 each: added in one 32-bit lane.
    return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc)));
}

inline __m128i ssdAcc(__m128i acc, __m128i a, __m128i b)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(dl, dl));
    return _mm_add_epi32(acc, _mm_madd_epi16(dh, dh));
}

template<int W, int H> inline int ssdT(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    constexpr int rowsPerLoad = W == 16 ? 1 : W == 8 ? 2 : 4;
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += rowsPerLoad)
        acc = ssdAcc(acc, loadRows<W>(a + y * sa, sa), loadRows<W>(b + y * sb, sb));
    return hsum32(acc);
}

inline void butterfly4(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
    __m128i u0 = _mm_add_epi16(r0, r1), u1 = _mm_sub_epi16(r1, r0);
    __m128i u2 = _mm_add_epi16(r2, r3), u3 = _mm_sub_epi16(r3, r2);
    r0 = _mm_add_epi16(u0, u2);
    r1 = _mm_add_epi16(u1, u3);
    r2 = _mm_sub_epi16(u2, u0);
    r3 = _mm_sub_epi16(u3, u1);
}

// The Hadamard transform of the two 4x4 blocks side by side whose four rows
// of differences are d0..d3 (8 lanes: block A in lanes 0-3, B in 4-7), all
// but its last butterfly stage; the half-sum of the absolute coefficients
// is then the sum of max(|p|, |q|) over the pairs (p, q) that stage would
// combine, since |p + q| + |p - q| = 2 max(|p|, |q|). Adds those maxima to
// 16-bit lanes: each is at most 2040, so the sixteen a lane gathers over a
// 16x16 block stay below 32768.
inline __m128i satdPair(__m128i acc, __m128i d0, __m128i d1, __m128i d2, __m128i d3)
{
    butterfly4(d0, d1, d2, d3);
    // Transpose each 4x4 half so the second pass runs across the columns.
    __m128i t0 = _mm_unpacklo_epi16(d0, d1), t1 = _mm_unpackhi_epi16(d0, d1);
    __m128i t2 = _mm_unpacklo_epi16(d2, d3), t3 = _mm_unpackhi_epi16(d2, d3);
    __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    __m128i x0 = _mm_unpacklo_epi64(u0, u2), x1 = _mm_unpackhi_epi64(u0, u2);
    __m128i x2 = _mm_unpacklo_epi64(u1, u3), x3 = _mm_unpackhi_epi64(u1, u3);
    const __m128i zero = _mm_setzero_si128();
    const __m128i s01 = _mm_add_epi16(x0, x1), d01 = _mm_sub_epi16(x1, x0);
    const __m128i s23 = _mm_add_epi16(x2, x3), d23 = _mm_sub_epi16(x3, x2);
    auto absv = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    acc = _mm_add_epi16(acc, _mm_max_epi16(absv(s01), absv(s23)));
    return _mm_add_epi16(acc, _mm_max_epi16(absv(d01), absv(d23)));
}

template<int W> inline __m128i diffRow(const uint8_t *a, const uint8_t *b)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i va = W == 4 ? load4(a) : load8(a);
    __m128i vb = W == 4 ? load4(b) : load8(b);
    return _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
}

template<int W, int H> inline int satdT(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    static_assert(W * H <= 256, "the 16-bit sums hold at most a 16x16 block");
    constexpr int step = W == 4 ? 4 : 8;
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += 4) {
        const uint8_t *pa = a + y * sa;
        const uint8_t *pb = b + y * sb;
        for (int x = 0; x < W; x += step) {
            acc = satdPair(acc, diffRow<step>(pa + x, pb + x), diffRow<step>(pa + sa + x, pb + sb + x),
                           diffRow<step>(pa + 2 * sa + x, pb + 2 * sb + x),
                           diffRow<step>(pa + 3 * sa + x, pb + 3 * sb + x));
        }
    }
    // Widen the 16-bit sums (a 4-wide block leaves zeros in lanes 4-7).
    const __m128i zero = _mm_setzero_si128();
    return hsum32(_mm_add_epi32(_mm_unpacklo_epi16(acc, zero), _mm_unpackhi_epi16(acc, zero)));
}

template<int W, int H>
inline void residualT(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os)
{
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < H; ++y, src += ss, pred += ps, out += os) {
        if (W == 4) {
            __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(load4(src), zero), _mm_unpacklo_epi8(load4(pred), zero));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), d);
            continue;
        }
        for (int x = 0; x < W; x += 8) {
            __m128i d =
                _mm_sub_epi16(_mm_unpacklo_epi8(load8(src + x), zero), _mm_unpacklo_epi8(load8(pred + x), zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), d);
        }
    }
}

} // namespace

#define TROV_METRIC_TWINS(W, H)                                                                                        \
    int trovSad##W##x##H##Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb) { return sadT<W, H>(a, sa, b, sb); } \
    int trovSsd##W##x##H##Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb) { return ssdT<W, H>(a, sa, b, sb); } \
    int trovSatd##W##x##H##Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb) { return satdT<W, H>(a, sa, b, sb); }

TROV_METRIC_TWINS(16, 16)
TROV_METRIC_TWINS(16, 8)
TROV_METRIC_TWINS(8, 16)
TROV_METRIC_TWINS(8, 8)
TROV_METRIC_TWINS(8, 4)
TROV_METRIC_TWINS(4, 8)
TROV_METRIC_TWINS(4, 4)

#define TROV_RESIDUAL_TWINS(W, H)                                                                            \
    void trovResidual##W##x##H##Mmx(const uint8_t *s, int ss, const uint8_t *p, int ps, int16_t *o, int os)  \
    {                                                                                                        \
        residualT<W, H>(s, ss, p, ps, o, os);                                                                \
    }                                                                                                        \
    void trovResidual##W##x##H##Sse2(const uint8_t *s, int ss, const uint8_t *p, int ps, int16_t *o, int os) \
    {                                                                                                        \
        residualT<W, H>(s, ss, p, ps, o, os);                                                                \
    }

TROV_RESIDUAL_TWINS(16, 16)
TROV_RESIDUAL_TWINS(16, 8)
TROV_RESIDUAL_TWINS(8, 16)
TROV_RESIDUAL_TWINS(8, 8)
TROV_RESIDUAL_TWINS(8, 4)

void trovResidual4x8Simd(const uint8_t *s, int ss, const uint8_t *p, int ps, int16_t *o, int os)
{
    residualT<4, 8>(s, ss, p, ps, o, os);
}

void trovResidual4x4Simd(const uint8_t *s, int ss, const uint8_t *p, int ps, int16_t *o, int os)
{
    residualT<4, 4>(s, ss, p, ps, o, os);
}

namespace {

// Row i of the upper band in the low lane, row i of the lower band in the high one.
__attribute__((target("avx2"))) inline __m256i bandRows(const uint8_t *upper, const uint8_t *lower)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(upper)), load16(lower), 1);
}

} // namespace

// A band of four rows holds four 4x4 blocks side by side. psadbw sums the
// differences of each 8-byte half of a row: with the bytes of blocks 1 and
// 3 masked off in both source and prediction (their differences become 0),
// the halves are the row's parts of blocks 0 and 2, and the other way round
// for blocks 1 and 3.
void trovSad4x4Blocks16x16Sse2(const uint8_t *src, int ss, const uint8_t *pred, int32_t out[16])
{
    const __m128i even = _mm_set_epi32(0, -1, 0, -1);
    for (int band = 0; band < 4; ++band, src += 4 * ss, pred += 64) {
        __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
        for (int i = 0; i < 4; ++i) {
            const __m128i s = load16(src + i * ss), p = load16(pred + 16 * i);
            a = _mm_add_epi64(a, _mm_sad_epu8(_mm_and_si128(s, even), _mm_and_si128(p, even)));
            b = _mm_add_epi64(b, _mm_sad_epu8(_mm_andnot_si128(even, s), _mm_andnot_si128(even, p)));
        }
        out[4 * band] = _mm_cvtsi128_si32(a);
        out[4 * band + 1] = _mm_cvtsi128_si32(b);
        out[4 * band + 2] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(a, a));
        out[4 * band + 3] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(b, b));
    }
}

// Two bands at once, one in each 128-bit lane: the same transposition per
// lane, and the four psadbw results of both bands folded into one register
// of eight sums, stored whole.
__attribute__((target("avx2"))) void trovSad4x4Blocks16x16Avx2(const uint8_t *src, int ss, const uint8_t *pred,
                                                               int32_t out[16])
{
    for (int pair = 0; pair < 2; ++pair, src += 8 * ss, pred += 128) {
        __m256i s[4], p[4];
        trov_simd::transposeBands(bandRows(src, src + 4 * ss), bandRows(src + ss, src + 5 * ss),
                                  bandRows(src + 2 * ss, src + 6 * ss), bandRows(src + 3 * ss, src + 7 * ss), s);
        trov_simd::transposeBands(bandRows(pred, pred + 64), bandRows(pred + 16, pred + 80),
                                  bandRows(pred + 32, pred + 96), bandRows(pred + 48, pred + 112), p);
        // Block k's two halves in the low dwords of its qwords: blocks 0 and
        // 1 interleaved in a, 2 and 3 in b, then the halves added.
        const __m256i a =
            _mm256_add_epi32(_mm256_sad_epu8(s[0], p[0]), _mm256_slli_epi64(_mm256_sad_epu8(s[1], p[1]), 32));
        const __m256i b =
            _mm256_add_epi32(_mm256_sad_epu8(s[2], p[2]), _mm256_slli_epi64(_mm256_sad_epu8(s[3], p[3]), 32));
        const __m256i sums = _mm256_add_epi32(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 8 * pair), sums);
    }
}

int32_t trovSumSquares4x4Mmx(const int16_t *v)
{
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 8));
    return hsum32(_mm_add_epi32(_mm_madd_epi16(a, a), _mm_madd_epi16(b, b)));
}

// ---- SSSE3 SATD -----------------------------------------------------------
// pmaddubsw with (+1, +1) and (+1, -1) byte pairs does the first horizontal
// butterfly of four 4x4 Hadamards on 16 samples at once (source and
// prediction separately; the transform is linear, so their difference is
// the transform of the residual). The vertical butterflies follow in 16-bit
// lanes, and the last horizontal stage is folded into the sum: for the pair
// (p, q) it would combine, |p + q| + |p - q| = 2 max(|p|, |q|), so the
// halved sum of the portable kernel is the sum of those maxima. Every
// intermediate is at most 2040 in magnitude; nothing saturates or wraps.
namespace {

#define TROV_TARGET_SSSE3 __attribute__((target("ssse3")))

// The first horizontal stage of one 16-sample row of A - B: pair sums and
// pair differences, one lane per pair.
TROV_TARGET_SSSE3 inline void satdRowPairs(__m128i a, __m128i b, __m128i &sum, __m128i &diff)
{
    const __m128i plusPlus = _mm_set1_epi8(1);
    const __m128i plusMinus = _mm_set1_epi16(static_cast<short>(0xFF01)); // bytes +1, -1
    sum = _mm_sub_epi16(_mm_maddubs_epi16(a, plusPlus), _mm_maddubs_epi16(b, plusPlus));
    diff = _mm_sub_epi16(_mm_maddubs_epi16(a, plusMinus), _mm_maddubs_epi16(b, plusMinus));
}

// Vertical 4-point Hadamard of four row registers, then the maxima of the
// lane pairs (low word of each 32-bit lane; the high word is left over).
TROV_TARGET_SSSE3 inline __m128i satdColumnsMax(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    const __m128i u0 = _mm_add_epi16(x0, x1), u1 = _mm_sub_epi16(x0, x1);
    const __m128i u2 = _mm_add_epi16(x2, x3), u3 = _mm_sub_epi16(x2, x3);
    const __m128i y0 = _mm_abs_epi16(_mm_add_epi16(u0, u2)), y1 = _mm_abs_epi16(_mm_sub_epi16(u0, u2));
    const __m128i y2 = _mm_abs_epi16(_mm_add_epi16(u1, u3)), y3 = _mm_abs_epi16(_mm_sub_epi16(u1, u3));
    __m128i m = _mm_add_epi16(_mm_max_epi16(y0, _mm_srli_epi32(y0, 16)), _mm_max_epi16(y1, _mm_srli_epi32(y1, 16)));
    m = _mm_add_epi16(m, _mm_max_epi16(y2, _mm_srli_epi32(y2, 16)));
    return _mm_add_epi16(m, _mm_max_epi16(y3, _mm_srli_epi32(y3, 16)));
}

// One register of 16 samples for row r of a 4-row band: a 16-wide block's
// row, or rows r and r + 4 of an 8-wide block (r alone for an 8x4 block).
template<int W, int H> TROV_TARGET_SSSE3 inline __m128i satdLoad(const uint8_t *p, int s, int r)
{
    if (W == 16)
        return load16(p + r * s);
    if (H == 4)
        return load8(p + r * s);
    return _mm_unpacklo_epi64(load8(p + r * s), load8(p + (r + 4) * s));
}

template<int W, int H> TROV_TARGET_SSSE3 inline int satdSsse3T(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    static_assert(W == 16 || W == 8, "16 samples per register");
    constexpr int band = W == 16 || H == 4 ? 4 : 8; // rows one pass covers
    const __m128i lowWords = _mm_set1_epi32(0xFFFF);
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += band) {
        const uint8_t *pa = a + y * sa, *pb = b + y * sb;
        __m128i s0, d0, s1, d1, s2, d2, s3, d3;
        satdRowPairs(satdLoad<W, H>(pa, sa, 0), satdLoad<W, H>(pb, sb, 0), s0, d0);
        satdRowPairs(satdLoad<W, H>(pa, sa, 1), satdLoad<W, H>(pb, sb, 1), s1, d1);
        satdRowPairs(satdLoad<W, H>(pa, sa, 2), satdLoad<W, H>(pb, sb, 2), s2, d2);
        satdRowPairs(satdLoad<W, H>(pa, sa, 3), satdLoad<W, H>(pb, sb, 3), s3, d3);
        // At most 8 x 2040 per lane here: 16 bits hold it; widen per band.
        const __m128i m = _mm_add_epi16(satdColumnsMax(s0, s1, s2, s3), satdColumnsMax(d0, d1, d2, d3));
        acc = _mm_add_epi32(acc, _mm_and_si128(m, lowWords));
    }
    return hsum32(acc);
}

} // namespace

#define TROV_SATD_SSSE3_TWIN(W, H)                                                                     \
    TROV_TARGET_SSSE3 int trovSatd##W##x##H##Ssse3(const uint8_t *a, int sa, const uint8_t *b, int sb) \
    {                                                                                                  \
        return satdSsse3T<W, H>(a, sa, b, sb);                                                         \
    }

TROV_SATD_SSSE3_TWIN(16, 16)
TROV_SATD_SSSE3_TWIN(16, 8)
TROV_SATD_SSSE3_TWIN(8, 16)
TROV_SATD_SSSE3_TWIN(8, 8)
TROV_SATD_SSSE3_TWIN(8, 4)

// The 4x4 SATD (the Intra 4x4 decision's metric, asked for every
// candidate): the whole block in one register, four bytes per row, so the
// first horizontal stage gives each row's two pair sums (and differences)
// in one 32-bit lane. The vertical stages then pair the 32-bit lanes by
// shuffles, with psignw giving the minus halves; the last horizontal stage
// is the maximum fold of the wider kernels.
namespace {

TROV_TARGET_SSSE3 inline __m128i satd4x4Columns(__m128i x)
{
    const __m128i plusMinus = _mm_set_epi16(-1, -1, 1, 1, -1, -1, 1, 1); // 32-bit lanes +, -, +, -
    const __m128i plusPlusMinus = _mm_set_epi16(-1, -1, -1, -1, 1, 1, 1, 1); // +, +, -, -
    // Rows r0..r3 in the 32-bit lanes: (r0 + r1, r0 - r1, r2 + r3, r2 - r3).
    const __m128i u = _mm_add_epi16(_mm_shuffle_epi32(x, _MM_SHUFFLE(2, 2, 0, 0)),
                                    _mm_sign_epi16(_mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 1, 1)), plusMinus));
    // (u0 + u2, u1 + u3, u0 - u2, u1 - u3).
    const __m128i y =
        _mm_abs_epi16(_mm_add_epi16(_mm_shuffle_epi32(u, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm_sign_epi16(_mm_shuffle_epi32(u, _MM_SHUFFLE(3, 2, 3, 2)), plusPlusMinus)));
    return _mm_max_epi16(y, _mm_srli_epi32(y, 16));
}

} // namespace

TROV_TARGET_SSSE3 int trovSatd4x4Ssse3(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    __m128i s, d;
    satdRowPairs(loadRows<4>(a, sa), loadRows<4>(b, sb), s, d);
    const __m128i m = _mm_and_si128(_mm_add_epi16(satd4x4Columns(s), satd4x4Columns(d)), _mm_set1_epi32(0xFFFF));
    return hsum32(m);
}

// ---- AVX2 SATD of 16-wide blocks ---------------------------------
// The SATD is the SSSE3 one with the two 128-bit lanes holding two 4-row
// bands at once (rows r and r + 4). (An AVX2 SAD of two rows per register
// measured no faster than the SSE2 one: the row loads dominate.)
namespace {


TROV_TARGET_AVX2 inline __m256i loadTwo(const uint8_t *lo, const uint8_t *hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(lo)), load16(hi), 1);
}


TROV_TARGET_AVX2 inline void satdRowPairsAvx2(__m256i a, __m256i b, __m256i &sum, __m256i &diff)
{
    const __m256i plusPlus = _mm256_set1_epi8(1);
    const __m256i plusMinus = _mm256_set1_epi16(static_cast<short>(0xFF01)); // bytes +1, -1
    sum = _mm256_sub_epi16(_mm256_maddubs_epi16(a, plusPlus), _mm256_maddubs_epi16(b, plusPlus));
    diff = _mm256_sub_epi16(_mm256_maddubs_epi16(a, plusMinus), _mm256_maddubs_epi16(b, plusMinus));
}

TROV_TARGET_AVX2 inline __m256i satdColumnsMaxAvx2(__m256i x0, __m256i x1, __m256i x2, __m256i x3)
{
    const __m256i u0 = _mm256_add_epi16(x0, x1), u1 = _mm256_sub_epi16(x0, x1);
    const __m256i u2 = _mm256_add_epi16(x2, x3), u3 = _mm256_sub_epi16(x2, x3);
    const __m256i y0 = _mm256_abs_epi16(_mm256_add_epi16(u0, u2)), y1 = _mm256_abs_epi16(_mm256_sub_epi16(u0, u2));
    const __m256i y2 = _mm256_abs_epi16(_mm256_add_epi16(u1, u3)), y3 = _mm256_abs_epi16(_mm256_sub_epi16(u1, u3));
    __m256i m = _mm256_add_epi16(_mm256_max_epi16(y0, _mm256_srli_epi32(y0, 16)),
                                 _mm256_max_epi16(y1, _mm256_srli_epi32(y1, 16)));
    m = _mm256_add_epi16(m, _mm256_max_epi16(y2, _mm256_srli_epi32(y2, 16)));
    return _mm256_add_epi16(m, _mm256_max_epi16(y3, _mm256_srli_epi32(y3, 16)));
}

template<int H> TROV_TARGET_AVX2 inline int satdAvx2T(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    static_assert(H % 8 == 0, "two 4-row bands per pass");
    const __m256i lowWords = _mm256_set1_epi32(0xFFFF);
    __m256i acc = _mm256_setzero_si256();
    // Rows r and r + 4 of a pass from the pass's first and fifth rows, with
    // the strides and three times them in registers: every load is a
    // base-plus-scaled-stride address.
    const ptrdiff_t sa3 = 3 * static_cast<ptrdiff_t>(sa), sb3 = 3 * static_cast<ptrdiff_t>(sb);
    auto row = [](const uint8_t *p, ptrdiff_t s, ptrdiff_t s3, int r) {
        return r == 0 ? p : r == 1 ? p + s : r == 2 ? p + 2 * s : p + s3;
    };
    for (int y = 0; y < H; y += 8) {
        const uint8_t *pa = a + y * static_cast<ptrdiff_t>(sa), *pb = b + y * static_cast<ptrdiff_t>(sb);
        const uint8_t *pa4 = pa + 4 * static_cast<ptrdiff_t>(sa), *pb4 = pb + 4 * static_cast<ptrdiff_t>(sb);
        __m256i s[4], d[4];
        for (int r = 0; r < 4; ++r) {
            const __m256i vb = loadTwo(row(pb, sb, sb3, r), row(pb4, sb, sb3, r));
            satdRowPairsAvx2(loadTwo(row(pa, sa, sa3, r), row(pa4, sa, sa3, r)), vb, s[r], d[r]);
        }
        // Per lane as in the SSSE3 form: at most 8 x 2040, widened per pass.
        const __m256i m =
            _mm256_add_epi16(satdColumnsMaxAvx2(s[0], s[1], s[2], s[3]), satdColumnsMaxAvx2(d[0], d[1], d[2], d[3]));
        acc = _mm256_add_epi32(acc, _mm256_and_si256(m, lowWords));
    }
    return trov_simd::hsum32x8(acc);
}

} // namespace

TROV_TARGET_AVX2 int trovSatd16x16Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return satdAvx2T<16>(a, sa, b, sb);
}
TROV_TARGET_AVX2 int trovSatd16x8Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return satdAvx2T<8>(a, sa, b, sb);
}

// The 8x8 SATD (the search's metric for 8x8 blocks): the SSSE3 form's four
// row registers (rows r and r + 4 side by side) in two 256-bit registers,
// rows 0 and 1 in the low lanes and rows 2 and 3 in the high ones; the
// second vertical stage pairs the lanes after a permute.
namespace {

TROV_TARGET_AVX2 inline __m256i satd8x8Rows(const uint8_t *p, int s, int r)
{
    const __m128i lo = _mm_unpacklo_epi64(load8(p + r * s), load8(p + (r + 4) * s));
    const __m128i hi = _mm_unpacklo_epi64(load8(p + (r + 2) * s), load8(p + (r + 6) * s));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// x01 holds (x0 | x2), x13 holds (x1 | x3) of the four-row Hadamard.
TROV_TARGET_AVX2 inline __m256i satd8x8ColumnsMax(__m256i x02, __m256i x13)
{
    const __m256i p = _mm256_add_epi16(x02, x13), m = _mm256_sub_epi16(x02, x13); // (u0 | u2), (u1 | u3)
    const __m256i x = _mm256_permute2x128_si256(p, m, 0x20), y = _mm256_permute2x128_si256(p, m, 0x31);
    const __m256i s = _mm256_abs_epi16(_mm256_add_epi16(x, y)), d = _mm256_abs_epi16(_mm256_sub_epi16(x, y));
    return _mm256_add_epi16(_mm256_max_epi16(s, _mm256_srli_epi32(s, 16)),
                            _mm256_max_epi16(d, _mm256_srli_epi32(d, 16)));
}

} // namespace

namespace {

// The 8x8 SATD of a against b.
TROV_TARGET_AVX2 inline int satd8x8Avx2T(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    __m256i s0, d0, s1, d1;
    satdRowPairsAvx2(satd8x8Rows(a, sa, 0), satd8x8Rows(b, sb, 0), s0, d0);
    satdRowPairsAvx2(satd8x8Rows(a, sa, 1), satd8x8Rows(b, sb, 1), s1, d1);
    // Per lane at most 4 x 2 x 2040: 16 bits hold it.
    const __m256i m = _mm256_add_epi16(satd8x8ColumnsMax(s0, s1), satd8x8ColumnsMax(d0, d1));
    return trov_simd::hsum32x8(_mm256_and_si256(m, _mm256_set1_epi32(0xFFFF)));
}

} // namespace

TROV_TARGET_AVX2 int trovSatd8x8Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return satd8x8Avx2T(a, sa, b, sb);
}

// ---- AVX2 SSD of the blocks 16 and 8 samples wide --------------------------
// 32 samples of each operand in one register (two rows of 16, or four of
// 8); the operands interleaved byte by byte and multiplied by (+1, -1) give
// the differences as words in one instruction per 16 samples (fewer
// instructions than absolute differences split by mask and shift), each
// squared and added in pairs. The low and the high halves keep accumulators
// of their own. A lane sums at most 8 pairs of squares, 8 x 130050, far from
// wrapping.
namespace {

template<int W> TROV_TARGET_AVX2 inline __m256i loadRowsAvx2(const uint8_t *p, int s)
{
    if (W == 16)
        return loadTwo(p, p + s);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(loadRows<8>(p, s)), loadRows<8>(p + 2 * s, s), 1);
}

template<int W, int H> TROV_TARGET_AVX2 inline int ssdAvx2T(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    constexpr int rowsPerLoad = W == 16 ? 2 : 4;
    const __m256i plusMinus = _mm256_set1_epi16(static_cast<short>(0xFF01)); // bytes +1, -1
    __m256i acc[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int y = 0; y < H; y += rowsPerLoad) {
        const __m256i va = loadRowsAvx2<W>(a + y * sa, sa), vb = loadRowsAvx2<W>(b + y * sb, sb);
        const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(va, vb), plusMinus);
        const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(va, vb), plusMinus);
        acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(lo, lo));
        acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(hi, hi));
    }
    return trov_simd::hsum32x8(_mm256_add_epi32(acc[0], acc[1]));
}

} // namespace

#define TROV_SSD_AVX2_TWIN(W, H)                                                                    \
    TROV_TARGET_AVX2 int trovSsd##W##x##H##Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb) \
    {                                                                                               \
        return ssdAvx2T<W, H>(a, sa, b, sb);                                                        \
    }

TROV_SSD_AVX2_TWIN(16, 16)
TROV_SSD_AVX2_TWIN(16, 8)
TROV_SSD_AVX2_TWIN(8, 16)
TROV_SSD_AVX2_TWIN(8, 8)

// ---- AVX2 forms of the 4-wide SAD and of the 4x4 SATD ----------------------
// The SSE2 forms gather a 4x4 block's rows with unpacks, all of them on the
// one shuffle port, which for so small a block is most of the work. Here
// each row is broadcast straight from memory into every 32-bit lane (a
// plain load) and a blend, which any ALU port runs, keeps one lane of each.
namespace {

// One row of 4 samples in every 32-bit lane (vbroadcastss, a load alone;
// the set1 of a 32-bit value would be folded back into inserts).
TROV_TARGET_AVX2 inline __m128i row4Everywhere(const uint8_t *p)
{
    return _mm_castps_si128(_mm_broadcast_ss(reinterpret_cast<const float *>(p)));
}
TROV_TARGET_AVX2 inline __m256i row4Everywhere256(const uint8_t *p)
{
    return _mm256_castps_si256(_mm256_broadcast_ss(reinterpret_cast<const float *>(p)));
}

// Rows 0..3 of a 4-wide block in the 32-bit lanes 0..3 (of each 128-bit
// lane, for the 256-bit form).
TROV_TARGET_AVX2 inline __m256i rows4x4Avx2(const uint8_t *p, int s)
{
    __m256i v = row4Everywhere256(p);
    v = _mm256_blend_epi32(v, row4Everywhere256(p + s), 0x22);
    v = _mm256_blend_epi32(v, row4Everywhere256(p + 2 * s), 0x44);
    return _mm256_blend_epi32(v, row4Everywhere256(p + 3 * s), 0x88);
}

TROV_TARGET_AVX2 inline __m128i rows4x4(const uint8_t *p, int s)
{
    __m128i v = row4Everywhere(p);
    v = _mm_blend_epi32(v, row4Everywhere(p + s), 0x2);
    v = _mm_blend_epi32(v, row4Everywhere(p + 2 * s), 0x4);
    return _mm_blend_epi32(v, row4Everywhere(p + 3 * s), 0x8);
}

template<int H> TROV_TARGET_AVX2 inline int sad4Avx2T(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    __m128i acc = _mm_sad_epu8(rows4x4(a, sa), rows4x4(b, sb));
    if (H == 8)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(rows4x4(a + 4 * sa, sa), rows4x4(b + 4 * sb, sb)));
    return _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc)));
}

} // namespace

TROV_TARGET_AVX2 int trovSad4x4Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return sad4Avx2T<4>(a, sa, b, sb);
}
TROV_TARGET_AVX2 int trovSad4x8Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    return sad4Avx2T<8>(a, sa, b, sb);
}

// The 4x4 SATD as the SSSE3 form computes it, with the pair sums of the
// first horizontal stage in the low 128-bit lane and the pair differences in
// the high one (the block is loaded into both, and the multiply-add weights
// differ by lane), so the vertical stages and the maximum fold run once for
// both halves.
TROV_TARGET_AVX2 int trovSatd4x4Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    const short pp = 0x0101, pm = static_cast<short>(0xFF01); // bytes +1, +1 and +1, -1
    const __m256i weights = _mm256_setr_epi16(pp, pp, pp, pp, pp, pp, pp, pp, pm, pm, pm, pm, pm, pm, pm, pm);
    const __m256i x = _mm256_sub_epi16(_mm256_maddubs_epi16(rows4x4Avx2(a, sa), weights),
                                       _mm256_maddubs_epi16(rows4x4Avx2(b, sb), weights));
    const __m256i plusMinus = _mm256_set_epi16(-1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1);
    const __m256i plusPlusMinus = _mm256_set_epi16(-1, -1, -1, -1, 1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, 1);
    // Rows r0..r3 in the 32-bit lanes: (r0 + r1, r0 - r1, r2 + r3, r2 - r3).
    const __m256i u = _mm256_add_epi16(_mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 2, 0, 0)),
                                       _mm256_sign_epi16(_mm256_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 1, 1)), plusMinus));
    // (u0 + u2, u1 + u3, u0 - u2, u1 - u3).
    const __m256i y = _mm256_abs_epi16(
        _mm256_add_epi16(_mm256_shuffle_epi32(u, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm256_sign_epi16(_mm256_shuffle_epi32(u, _MM_SHUFFLE(3, 2, 3, 2)), plusPlusMinus)));
    // The low word of each 32-bit lane (at most 2 x 2040), widened by a
    // multiply-add with (1, 0).
    const __m256i m = _mm256_madd_epi16(_mm256_max_epi16(y, _mm256_srli_epi32(y, 16)), _mm256_set1_epi32(1));
    return hsum32(_mm_add_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1)));
}

// ---- SATD at a quarter-sample vector ---------------------------------------
// The fetch's choice of planes, then the SATD of the one plane block or of
// the average of the two (pavgb, the fetch's rounding): the SSE2 and SSSE3
// sets average into a buffer first, the AVX2 one as it loads the rows.
namespace {

// The 16x16 forms measure the four 8x8 quadrants (Satd is then the 8x8
// kernel) into quads and return their sum.
template<int N, int (*Satd)(const uint8_t *, int, const uint8_t *, int)>
inline int32_t qpelSatdT(const uint8_t *src, int ss, uint8_t *const *planes, int ps, int mvx, int mvy,
                         int32_t *quads = nullptr)
{
    auto measure = [&](const uint8_t *pred, int predStride) {
        if (N == 8)
            return Satd(src, ss, pred, predStride);
        for (int q = 0; q < 4; ++q)
            quads[q] = Satd(src + 8 * (q >> 1) * ss + 8 * (q & 1), ss, pred + 8 * (q >> 1) * predStride + 8 * (q & 1),
                            predStride);
        return quads[0] + quads[1] + quads[2] + quads[3];
    };
    const uint8_t *first, *second;
    trovLumaQpelPlanes(planes, ps, mvx, mvy, &first, &second);
    if (!second)
        return measure(first, ps);
    alignas(16) uint8_t buf[16 * N];
    for (int r = 0; r < N; ++r) {
        if (N == 16)
            _mm_store_si128(reinterpret_cast<__m128i *>(buf + 16 * r),
                            _mm_avg_epu8(load16(first + r * ps), load16(second + r * ps)));
        else
            _mm_storel_epi64(reinterpret_cast<__m128i *>(buf + 16 * r),
                             _mm_avg_epu8(load8(first + r * ps), load8(second + r * ps)));
    }
    return measure(buf, 16);
}

} // namespace

void trovQpelSatd16x16Sse2(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                           int32_t (*quads)[4])
{
    for (int i = 0; i < count; ++i)
        qpelSatdT<16, trovSatd8x8Mmx>(src, ss, planes, ps, mvs[i][0], mvs[i][1], quads[i]);
}
void trovQpelSatd8x8Sse2(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                         int32_t *out)
{
    for (int i = 0; i < count; ++i)
        out[i] = qpelSatdT<8, trovSatd8x8Mmx>(src, ss, planes, ps, mvs[i][0], mvs[i][1]);
}
void trovQpelSatd16x16Ssse3(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                            int32_t (*quads)[4])
{
    for (int i = 0; i < count; ++i)
        qpelSatdT<16, trovSatd8x8Ssse3>(src, ss, planes, ps, mvs[i][0], mvs[i][1], quads[i]);
}
void trovQpelSatd8x8Ssse3(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                          int32_t *out)
{
    for (int i = 0; i < count; ++i)
        out[i] = qpelSatdT<8, trovSatd8x8Ssse3>(src, ss, planes, ps, mvs[i][0], mvs[i][1]);
}

// The source's first horizontal stage (pair sums and differences of rows r
// and r + 4 of each 8-row pass, as the SATD above takes them) once, then per
// vector the prediction's stage subtracted from it: the same differences the
// single SATD forms.
namespace {

struct SatdSource16 {
    __m256i sum[2][4], diff[2][4];
};

template<bool Avg>
TROV_TARGET_AVX2 inline void satdPrepared16Avx2(const SatdSource16 &a, const uint8_t *b, int sb, const uint8_t *b2,
                                                int32_t quads[4])
{
    const __m256i plusPlus = _mm256_set1_epi8(1);
    const __m256i plusMinus = _mm256_set1_epi16(static_cast<short>(0xFF01)); // bytes +1, -1
    const __m256i lowWords = _mm256_set1_epi32(0xFFFF);
    const ptrdiff_t sb3 = 3 * static_cast<ptrdiff_t>(sb);
    auto row = [&](const uint8_t *p, int r) { return r == 0 ? p : r == 1 ? p + sb : r == 2 ? p + 2 * sb : p + sb3; };
    __m128i bands[2];
    for (int pass = 0; pass < 2; ++pass) {
        const uint8_t *pb = b + 8 * pass * static_cast<ptrdiff_t>(sb), *pb4 = pb + 4 * static_cast<ptrdiff_t>(sb);
        const uint8_t *pc = Avg ? b2 + 8 * pass * static_cast<ptrdiff_t>(sb) : nullptr;
        const uint8_t *pc4 = Avg ? pc + 4 * static_cast<ptrdiff_t>(sb) : nullptr;
        __m256i s[4], d[4];
        for (int r = 0; r < 4; ++r) {
            __m256i vb = loadTwo(row(pb, r), row(pb4, r));
            if (Avg)
                vb = _mm256_avg_epu8(vb, loadTwo(row(pc, r), row(pc4, r)));
            s[r] = _mm256_sub_epi16(a.sum[pass][r], _mm256_maddubs_epi16(vb, plusPlus));
            d[r] = _mm256_sub_epi16(a.diff[pass][r], _mm256_maddubs_epi16(vb, plusMinus));
        }
        const __m256i m = _mm256_and_si256(
            _mm256_add_epi16(satdColumnsMaxAvx2(s[0], s[1], s[2], s[3]), satdColumnsMaxAvx2(d[0], d[1], d[2], d[3])),
            lowWords);
        bands[pass] = _mm_add_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    }
    // Lanes 0 and 1 of a band are its left quadrant's blocks, 2 and 3 the right's.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(quads), _mm_hadd_epi32(bands[0], bands[1]));
}

} // namespace

TROV_TARGET_AVX2 void trovQpelSatd16x16Avx2(const uint8_t *src, int ss, uint8_t *const *planes, int ps,
                                            const int (*mvs)[2], int count, int32_t (*quads)[4])
{
    const __m256i plusPlus = _mm256_set1_epi8(1);
    const __m256i plusMinus = _mm256_set1_epi16(static_cast<short>(0xFF01));
    SatdSource16 a;
    for (int pass = 0; pass < 2; ++pass)
        for (int r = 0; r < 4; ++r) {
            const __m256i v = loadTwo(src + (8 * pass + r) * static_cast<ptrdiff_t>(ss),
                                      src + (8 * pass + r + 4) * static_cast<ptrdiff_t>(ss));
            a.sum[pass][r] = _mm256_maddubs_epi16(v, plusPlus);
            a.diff[pass][r] = _mm256_maddubs_epi16(v, plusMinus);
        }
    for (int i = 0; i < count; ++i) {
        const uint8_t *first, *second;
        trovLumaQpelPlanes(planes, ps, mvs[i][0], mvs[i][1], &first, &second);
        if (second)
            satdPrepared16Avx2<true>(a, first, ps, second, quads[i]);
        else
            satdPrepared16Avx2<false>(a, first, ps, nullptr, quads[i]);
    }
}

// The AVX-512 form: the four 128-bit lanes of a register hold rows r,
// r + 4, r + 8 and r + 12, so one pass measures the whole macroblock; the
// arithmetic per lane is the AVX2 form's.
namespace {

#define TROV_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

// Rows 0, 4, 8 and 12 from p (s4 and s12: four and twelve rows).
TROV_TARGET_AVX512 inline __m512i loadFour(const uint8_t *p, ptrdiff_t s4, ptrdiff_t s12)
{
    __m512i v = _mm512_zextsi128_si512(load16(p));
    v = _mm512_inserti32x4(v, load16(p + s4), 1);
    v = _mm512_inserti32x4(v, load16(p + 2 * s4), 2);
    return _mm512_inserti32x4(v, load16(p + s12), 3);
}

// Each dword's high word moved to its low one. (The zero-masked forms: the
// unmasked ones start from an undefined register, which gcc 12 warns of.)
TROV_TARGET_AVX512 inline __m512i shiftWords(__m512i y) { return _mm512_maskz_srli_epi32(0xFFFF, y, 16); }

TROV_TARGET_AVX512 inline __m512i satdColumnsMaxAvx512(__m512i x0, __m512i x1, __m512i x2, __m512i x3)
{
    const __m512i u0 = _mm512_add_epi16(x0, x1), u1 = _mm512_sub_epi16(x0, x1);
    const __m512i u2 = _mm512_add_epi16(x2, x3), u3 = _mm512_sub_epi16(x2, x3);
    const __m512i y0 = _mm512_abs_epi16(_mm512_add_epi16(u0, u2)), y1 = _mm512_abs_epi16(_mm512_sub_epi16(u0, u2));
    const __m512i y2 = _mm512_abs_epi16(_mm512_add_epi16(u1, u3)), y3 = _mm512_abs_epi16(_mm512_sub_epi16(u1, u3));
    __m512i m = _mm512_add_epi16(_mm512_max_epi16(y0, shiftWords(y0)), _mm512_max_epi16(y1, shiftWords(y1)));
    m = _mm512_add_epi16(m, _mm512_max_epi16(y2, shiftWords(y2)));
    return _mm512_add_epi16(m, _mm512_max_epi16(y3, shiftWords(y3)));
}

struct SatdSource16x4 {
    __m512i sum[4], diff[4];
};

// The prediction is the average of the rows of b and b2 (b2 == b for a
// whole or half position: the average of a row with itself is the row,
// and one path for every vector spares the processor a branch it would
// mispredict on the refinement's mixed positions).
TROV_TARGET_AVX512 inline void satdPrepared16Avx512(const SatdSource16x4 &a, const uint8_t *b, int sb,
                                                    const uint8_t *b2, int32_t quads[4])
{
    const __m512i plusPlus = _mm512_set1_epi8(1);
    const __m512i plusMinus = _mm512_set1_epi16(static_cast<short>(0xFF01)); // bytes +1, -1
    const ptrdiff_t s = sb, s4 = 4 * s, s12 = 12 * s;
    __m512i sums[4], diffs[4];
    for (int r = 0; r < 4; ++r, b += s, b2 += s) {
        const __m512i vb = _mm512_avg_epu8(loadFour(b, s4, s12), loadFour(b2, s4, s12));
        sums[r] = _mm512_sub_epi16(a.sum[r], _mm512_maddubs_epi16(vb, plusPlus));
        diffs[r] = _mm512_sub_epi16(a.diff[r], _mm512_maddubs_epi16(vb, plusMinus));
    }
    // Per lane as in the AVX2 form: at most 8 x 2040 in a word.
    const __m512i m = _mm512_and_si512(_mm512_add_epi16(satdColumnsMaxAvx512(sums[0], sums[1], sums[2], sums[3]),
                                                        satdColumnsMaxAvx512(diffs[0], diffs[1], diffs[2], diffs[3])),
                                       _mm512_set1_epi32(0xFFFF));
    // Lanes 0 and 1 are the top band's rows, 2 and 3 the bottom band's; in
    // a band, elements 0 and 1 are the left quadrant's blocks, 2 and 3 the
    // right's.
    const __m256i top = _mm512_maskz_extracti64x4_epi64(0xFF, m, 0),
                  bottom = _mm512_maskz_extracti64x4_epi64(0xFF, m, 1);
    const __m128i t = _mm_add_epi32(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
    const __m128i u = _mm_add_epi32(_mm256_castsi256_si128(bottom), _mm256_extracti128_si256(bottom, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(quads), _mm_hadd_epi32(t, u));
}

} // namespace

TROV_TARGET_AVX512 void trovQpelSatd16x16Avx512(const uint8_t *src, int ss, uint8_t *const *planes, int ps,
                                                const int (*mvs)[2], int count, int32_t (*quads)[4])
{
    const __m512i plusPlus = _mm512_set1_epi8(1);
    const __m512i plusMinus = _mm512_set1_epi16(static_cast<short>(0xFF01));
    SatdSource16x4 a;
    for (int r = 0; r < 4; ++r) {
        const __m512i v = loadFour(src + r * static_cast<ptrdiff_t>(ss), 4 * static_cast<ptrdiff_t>(ss),
                                   12 * static_cast<ptrdiff_t>(ss));
        a.sum[r] = _mm512_maddubs_epi16(v, plusPlus);
        a.diff[r] = _mm512_maddubs_epi16(v, plusMinus);
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t *first, *second;
        trovLumaQpelPlanes(planes, ps, mvs[i][0], mvs[i][1], &first, &second);
        satdPrepared16Avx512(a, first, ps, second ? second : first, quads[i]);
    }
}

// The 8x8 form takes the source's horizontal stage once too.
namespace {

struct SatdSource8 {
    __m256i sum0, diff0, sum1, diff1;
};

TROV_TARGET_AVX2 inline int32_t satdPrepared8Avx2(const SatdSource8 &a, const uint8_t *b, int sb)
{
    const __m256i plusPlus = _mm256_set1_epi8(1);
    const __m256i plusMinus = _mm256_set1_epi16(static_cast<short>(0xFF01)); // bytes +1, -1
    const __m256i b0 = satd8x8Rows(b, sb, 0), b1 = satd8x8Rows(b, sb, 1);
    const __m256i s0 = _mm256_sub_epi16(a.sum0, _mm256_maddubs_epi16(b0, plusPlus));
    const __m256i d0 = _mm256_sub_epi16(a.diff0, _mm256_maddubs_epi16(b0, plusMinus));
    const __m256i s1 = _mm256_sub_epi16(a.sum1, _mm256_maddubs_epi16(b1, plusPlus));
    const __m256i d1 = _mm256_sub_epi16(a.diff1, _mm256_maddubs_epi16(b1, plusMinus));
    // Per lane at most 4 x 2 x 2040: 16 bits hold it.
    const __m256i m = _mm256_add_epi16(satd8x8ColumnsMax(s0, s1), satd8x8ColumnsMax(d0, d1));
    return trov_simd::hsum32x8(_mm256_and_si256(m, _mm256_set1_epi32(0xFFFF)));
}

} // namespace

TROV_TARGET_AVX2 void trovQpelSatd8x8Avx2(const uint8_t *src, int ss, uint8_t *const *planes, int ps,
                                          const int (*mvs)[2], int count, int32_t *out)
{
    const __m256i plusPlus = _mm256_set1_epi8(1);
    const __m256i plusMinus = _mm256_set1_epi16(static_cast<short>(0xFF01));
    const __m256i a0 = satd8x8Rows(src, ss, 0), a1 = satd8x8Rows(src, ss, 1);
    const SatdSource8 a = {_mm256_maddubs_epi16(a0, plusPlus), _mm256_maddubs_epi16(a0, plusMinus),
                           _mm256_maddubs_epi16(a1, plusPlus), _mm256_maddubs_epi16(a1, plusMinus)};
    for (int i = 0; i < count; ++i) {
        const uint8_t *first, *second;
        trovLumaQpelPlanes(planes, ps, mvs[i][0], mvs[i][1], &first, &second);
        if (!second) {
            out[i] = satdPrepared8Avx2(a, first, ps);
            continue;
        }
        // Eight-byte rows: averaged into a buffer first, which keeps fewer
        // row addresses live than averaging as the rows are gathered.
        alignas(16) uint8_t buf[8 * 8];
        for (int r = 0; r < 8; ++r)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(buf + 8 * r),
                             _mm_avg_epu8(load8(first + r * ps), load8(second + r * ps)));
        out[i] = satdPrepared8Avx2(a, buf, 8);
    }
}

// ---- 16x16 and 8x8 SADs of several positions --------------------------------
// psadbw sums each 8-byte half of a row apart, into the two 64-bit lanes.
// The SSE2 16x16 form takes a row per register, the AVX2 one two rows, with
// the source's rows loaded once for all positions.
void trovSad16x16RefsSse2(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count, int32_t *sads)
{
    for (int i = 0; i < count; ++i) {
        const uint8_t *a = src, *b = refs[i];
        __m128i acc = _mm_setzero_si128();
        for (int y = 0; y < 16; ++y, a += ss, b += rs)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(a), load16(b)));
        // Each lane's sum is at most 16 x 8 x 255: the low 32 bits hold it.
        sads[i] = _mm_cvtsi128_si32(_mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc)));
    }
}

// The 8x8 block's SADs the same way: two rows per register, the source's
// four registers loaded once for all the positions.
void trovSad8x8RefsSse2(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count, int32_t *sads)
{
    const ptrdiff_t s = ss, r = rs;
    const __m128i a0 = loadRows<8>(src, ss), a1 = loadRows<8>(src + 2 * s, ss), a2 = loadRows<8>(src + 4 * s, ss),
                  a3 = loadRows<8>(src + 6 * s, ss);
    for (int i = 0; i < count; ++i) {
        const uint8_t *b = refs[i];
        const __m128i t0 =
            _mm_add_epi64(_mm_sad_epu8(a0, loadRows<8>(b, rs)), _mm_sad_epu8(a1, loadRows<8>(b + 2 * r, rs)));
        const __m128i t1 =
            _mm_add_epi64(_mm_sad_epu8(a2, loadRows<8>(b + 4 * r, rs)), _mm_sad_epu8(a3, loadRows<8>(b + 6 * r, rs)));
        const __m128i t = _mm_add_epi64(t0, t1);
        // Each lane's sum is at most 4 x 8 x 255: the low 32 bits hold it.
        sads[i] = _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_unpackhi_epi64(t, t)));
    }
}

TROV_TARGET_AVX2 void trovSad16x16RefsAvx2(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count,
                                           int32_t *sads)
{
    __m256i a[8];
    for (int k = 0; k < 8; ++k)
        a[k] = loadTwo(src + 2 * k * ss, src + (2 * k + 1) * ss);
    // Four rows per step from one running row pointer, so that every load
    // is a base-plus-scaled-stride address.
    const ptrdiff_t s1 = rs, s3 = 3 * static_cast<ptrdiff_t>(rs);
    for (int i = 0; i < count; ++i) {
        const uint8_t *b = refs[i];
        __m256i acc[2];
        for (int half = 0; half < 2; ++half) {
            const __m256i *ah = a + 4 * half;
            __m256i t0 = _mm256_sad_epu8(ah[0], loadTwo(b, b + s1));
            __m256i t1 = _mm256_sad_epu8(ah[1], loadTwo(b + 2 * s1, b + s3));
            b += 4 * s1;
            t0 = _mm256_add_epi64(t0, _mm256_sad_epu8(ah[2], loadTwo(b, b + s1)));
            t1 = _mm256_add_epi64(t1, _mm256_sad_epu8(ah[3], loadTwo(b + 2 * s1, b + s3)));
            b += 4 * s1;
            acc[half] = _mm256_add_epi64(t0, t1);
        }
        // Each 64-bit lane's sum is at most 16 x 8 x 255: the low 32 bits hold it.
        const __m256i v = _mm256_add_epi64(acc[0], acc[1]);
        const __m128i t = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        sads[i] = _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_unpackhi_epi64(t, t)));
    }
}
