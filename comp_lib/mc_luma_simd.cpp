// SIMD members of the luma motion compensation.  The kernels named Mmx work on
// 64-bit lanes (four 16-bit samples, or eight bytes); on x86-64 they run on the
// low halves of SSE2 registers, so the x87 state is never touched.  The Sse2
// members work on eight 16-bit samples.  Six-tap sums of 8-bit samples stay in
// -2550 .. 10710 and fit 16-bit lanes; the centre filter widens to 32 bits.
#include "mc_luma.h"
#include "mc_luma_centre.h"
#include "simd_helpers.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>
#include <cstring>

namespace {

// Filters luma samples several columns at a time, with Lanes<N> supplying the N-column loads and
// stores that let one template serve both register fillings. The encoder's plane builders run in
// order: the horizontal pass writes half samples and unrounded sums, and the centre pass filters
// those sums vertically. The decoder members go straight from the integer plane to a block,
// parking intermediate rows in stack arrays of stride 16 when both directions are needed. Thin
// public functions pick the step from the block's width and hand widths they cannot step through
// to a narrower member. The fetches read the finished planes and average two of them where needed.
template<int N> struct Lanes;

// Four samples in the low 64 bits.
template<> struct Lanes<4> {
    // Reads exactly four bytes, so a 4-wide block never touches columns beyond its filter's reach;
    // the memcpy allows any alignment. Interleaving with zero turns the bytes into non-negative
    // words and leaves the upper four lanes zero.
    static __m128i loadBytes(const uint8_t *p)
    {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
    }
    // Keeps the samples as bytes because the averaging instruction works on bytes; the widened
    // form of loadBytes would only have to be packed again.
    static __m128i loadRawBytes(const uint8_t *p)
    {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    }
    static void storeBytes(uint8_t *p, __m128i packed)
    {
        const int32_t v = _mm_cvtsi128_si32(packed);
        std::memcpy(p, &v, 4);
    }
    static __m128i loadWords(const int16_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
    // Writes the low four words, eight bytes, so the sums of the next four columns are left alone.
    static void storeWords(int16_t *p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v); }
};

// Eight samples in a whole register.
template<> struct Lanes<8> {
    // Reads eight bytes and widens them to fill the register, so a step at column c covers c .. c
    // + 7 and no sample beyond.
    static __m128i loadBytes(const uint8_t *p)
    {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128());
    }
    static __m128i loadRawBytes(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
    static void storeBytes(uint8_t *p, __m128i packed) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), packed); }
    static __m128i loadWords(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void storeWords(int16_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
};

// ((G + H) * 4 - F - I) * 5 + E + J in 16-bit lanes.
inline __m128i sixTap16(__m128i e, __m128i f, __m128i g, __m128i h, __m128i i, __m128i j)
{
    // The taps 1, -5, 20, 20, -5, 1 are reached with shifts and adds: the first step gives 4(G +
    // H) - (F + I), the second multiplies it by 5. For bytes the first step lies in -510 .. 2040
    // and the second in -2550 .. 10200, so no intermediate leaves 16 bits either.
    __m128i t = _mm_sub_epi16(_mm_slli_epi16(_mm_add_epi16(g, h), 2), _mm_add_epi16(f, i));
    t = _mm_add_epi16(t, _mm_slli_epi16(t, 2));
    return _mm_add_epi16(t, _mm_add_epi16(e, j));
}

// The same taps in 32-bit lanes, for inputs that are already six-tap sums. With sums in -2550 ..
// 10710 the result lies in -214200 .. 475320, which a 16-bit lane could not hold.
inline __m128i sixTap32(__m128i e, __m128i f, __m128i g, __m128i h, __m128i i, __m128i j)
{
    __m128i t = _mm_sub_epi32(_mm_slli_epi32(_mm_add_epi32(g, h), 2), _mm_add_epi32(f, i));
    t = _mm_add_epi32(t, _mm_slli_epi32(t, 2));
    return _mm_add_epi32(t, _mm_add_epi32(e, j));
}

// Rounds a six-tap sum to a sample and clamps it. The shift must be arithmetic so that negative
// sums stay negative: -2550 gives -80, which the unsigned pack turns into 0, while 10710 gives 335
// and becomes 255. The register is packed with itself, so the samples sit in the low bytes, where
// storeBytes expects them.
inline __m128i roundHalf(__m128i sum)
{
    const __m128i r = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
    return _mm_packus_epi16(r, r);
}

// For N columns starting at p this reads columns -2 .. N+2, each load being the previous one moved
// by a sample. The source therefore needs two valid columns to the left of a block and three to
// the right.
template<int N> inline __m128i horzSum(const uint8_t *p)
{
    using L = Lanes<N>;
    return sixTap16(L::loadBytes(p - 2), L::loadBytes(p - 1), L::loadBytes(p), L::loadBytes(p + 1), L::loadBytes(p + 2),
                    L::loadBytes(p + 3));
}

// The vertical counterpart of horzSum: six loads a stride apart, covering rows -2 .. +3 around p.
template<int N> inline __m128i vertSum(const uint8_t *p, int s)
{
    using L = Lanes<N>;
    return sixTap16(L::loadBytes(p - 2 * s), L::loadBytes(p - s), L::loadBytes(p), L::loadBytes(p + s),
                    L::loadBytes(p + 2 * s), L::loadBytes(p + 3 * s));
}

// Sign-extends the low four words with SSE2 alone. Doubling a word puts a copy in the upper half
// of its 32-bit lane, and the arithmetic shift brings it down with its sign: -5 becomes 0xFFFBFFFB
// and then -5 again. Zero-extending would break the negative sums.
inline __m128i widen(__m128i words) { return _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16); }

// Centre samples of 2 (Mmx) or 4 (Sse2) columns from 16-bit sums rows -2 .. +3.
template<int N> inline void centreStep(uint8_t *dst, const int16_t *s, int stride);

// Loads two words a row and stores two bytes, so neither sums nor dst is touched beyond the two
// columns. This is the narrowest centre step and the one that serves widths that are even but not
// a multiple of four.
template<> inline void centreStep<2>(uint8_t *dst, const int16_t *s, int stride)
{
    auto ld = [&](int r) {
        int32_t v;
        std::memcpy(&v, s + r * stride, 4);
        return widen(_mm_cvtsi32_si128(v));
    };
    __m128i v = sixTap32(ld(-2), ld(-1), ld(0), ld(1), ld(2), ld(3));
    // 512 is half of 1024, the combined gain of the two passes. Rounding happens here once;
    // rounding the horizontal sums first would give different samples. On a flat area of 100 the
    // sums are 3200, v is 102400, and the result is 100.
    v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(512)), 10);
    v = _mm_packs_epi32(v, v);
    v = _mm_packus_epi16(v, v);
    const int32_t out = _mm_cvtsi128_si32(v);
    std::memcpy(dst, &out, 2);
}

// Four centre samples packed into the low four bytes.
inline __m128i centrePacked4(const int16_t *s, int stride)
{
    auto ld = [&](int r) { return widen(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + r * stride))); };
    __m128i v = sixTap32(ld(-2), ld(-1), ld(0), ld(1), ld(2), ld(3));
    v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(512)), 10);
    // After the shift the values lie in -209 .. 464, so this signed pack loses nothing; the clamp
    // to 0 .. 255 happens in the unsigned pack that follows.
    v = _mm_packs_epi32(v, v);
    return _mm_packus_epi16(v, v);
}

template<> inline void centreStep<4>(uint8_t *dst, const int16_t *s, int stride)
{
    const int32_t out = _mm_cvtsi128_si32(centrePacked4(s, stride));
    std::memcpy(dst, &out, 4);
}

// Vertical filters slide a window of six rows down each column strip, so
// every source row is loaded and widened once.
template<int N, typename Out> inline void vertStrip(const uint8_t *src, int srcStride, int height, Out out)
{
    using L = Lanes<N>;
    // The window starts with rows -2 .. +2, and the loop brings in row r + 3. Together they need
    // two rows above the block and three below it, down to row height+2.
    __m128i r0 = L::loadBytes(src - 2 * srcStride), r1 = L::loadBytes(src - srcStride), r2 = L::loadBytes(src),
            r3 = L::loadBytes(src + srcStride), r4 = L::loadBytes(src + 2 * srcStride);
    for (int r = 0; r < height; ++r) {
        const __m128i r5 = L::loadBytes(src + (r + 3) * srcStride);
        // The result is handed out before the registers move, while r2 still holds row r. Shifting
        // first would pair each output row with the window of the row below.
        out(r, r2, roundHalf(sixTap16(r0, r1, r2, r3, r4, r5)));
        r0 = r1;
        r1 = r2;
        r2 = r3;
        r3 = r4;
        r4 = r5;
    }
}

// Eight centre samples by multiply-add over interleaved row pairs: the taps
// (1, -5), (20, 20), (-5, 1) on rows (-2, -1), (0, 1), (2, 3).  Products of
// 16-bit sums stay far inside 32 bits.  Packed into the low eight bytes.
inline __m128i centrePacked8(const int16_t *s, int stride)
{
    // Unaligned loads are needed because s advances by columns and the plane sums may have any
    // stride. Each load takes eight words, so the caller must have eight filled columns at s in
    // rows -2 .. +3.
    auto ld = [&](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + r * stride)); };
    const __m128i w = trovmc::centreTaps<trovmc::Sse2CentreOps>(ld(-2), ld(-1), ld(0), ld(1), ld(2), ld(3));
    return _mm_packus_epi16(w, w);
}

// Loads and stores sixteen packed samples at any address; block positions follow the motion vector
// and need not be aligned.
inline __m128i loadRow16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void storeRow16(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// The 16-column form of vertStrip for 16-wide blocks: each row loaded once
// as sixteen bytes, both halves filtered, out(r, half samples) given the
// sixteen rounded half samples of row r packed.
template<typename Out> inline void vertStrip16(const uint8_t *src, int srcStride, int height, Out out)
{
    const __m128i z = _mm_setzero_si128();
    auto ld = [&](int r, __m128i *hi) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + static_cast<ptrdiff_t>(r) * srcStride));
        *hi = _mm_unpackhi_epi8(v, z);
        return _mm_unpacklo_epi8(v, z);
    };
    __m128i h0, h1, h2, h3, h4;
    __m128i l0 = ld(-2, &h0), l1 = ld(-1, &h1), l2 = ld(0, &h2), l3 = ld(1, &h3), l4 = ld(2, &h4);
    const __m128i round = _mm_set1_epi16(16);
    for (int r = 0; r < height; ++r) {
        __m128i h5;
        const __m128i l5 = ld(r + 3, &h5);
        const __m128i lo = _mm_srai_epi16(_mm_add_epi16(sixTap16(l0, l1, l2, l3, l4, l5), round), 5);
        const __m128i hi = _mm_srai_epi16(_mm_add_epi16(sixTap16(h0, h1, h2, h3, h4, h5), round), 5);
        // lo holds columns 0 .. 7 and hi columns 8 .. 15, so one pack both clamps them and puts
        // the sixteen samples in order.
        out(r, _mm_packus_epi16(lo, hi));
        // Both halves must shift together, oldest row first. In another order a register would be
        // overwritten before its row had been passed on.
        l0 = l1, l1 = l2, l2 = l3, l3 = l4, l4 = l5;
        h0 = h1, h1 = h2, h2 = h3, h3 = h4, h4 = h5;
    }
}

inline void centreStep8(uint8_t *dst, const int16_t *s, int stride)
{
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), centrePacked8(s, stride));
}

template<int N> void halfVertT(uint8_t *dst, const uint8_t *src, int stride, int width, int height)
{
    // The outer loop runs over columns because the row window is only useful while the same
    // columns are followed downwards. width must be a multiple of N, since the last step also
    // stores N samples.
    for (int c = 0; c < width; c += N)
        vertStrip<N>(src + c, stride, height,
                     [&](int r, __m128i, __m128i h) { Lanes<N>::storeBytes(dst + r * stride + c, h); });
}

// Fills the same rows in dst and sums, both addressed with stride, one counting bytes and the
// other 16-bit elements. dst must not be src: the next step reads two columns to the left, which
// this step has just written.
template<int N> void halfHorzT(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; c += N) {
            const __m128i s = horzSum<N>(src + r * stride + c);
            Lanes<N>::storeWords(sums + r * stride + c, s);
            Lanes<N>::storeBytes(dst + r * stride + c, roundHalf(s));
        }
}

// N is the number of columns one centre step yields, not a Lanes width. The filter reads sums from
// two rows above the first output row to three below the last, so the horizontal pass must have
// covered those rows already.
template<int N> void centreT(uint8_t *dst, const int16_t *sums, int stride, int width, int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; c += N)
            centreStep<N>(dst + r * stride + c, sums + r * stride + c, stride);
}

// Decoder: b, and a / c (b averaged with the integer sample of column 0 or +1).
template<int N>
void mcHorzT(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int width, int height, int avgCol)
{
    using L = Lanes<N>;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; c += N) {
            const uint8_t *p = src + r * srcStride + c;
            __m128i b = roundHalf(horzSum<N>(p));
            // -1 leaves b as it is, while 0 and 1 choose the integer sample on the left or right.
            // The average comes after roundHalf has clamped b, as in the portable kernel. For b =
            // 100 and a sample of 103 it gives (100 + 103 + 1) >> 1 = 102.
            if (avgCol >= 0)
                b = _mm_avg_epu8(b, L::loadRawBytes(p + avgCol));
            L::storeBytes(dst + r * dstStride + c, b);
        }
}

// Sixteen horizontal six-tap sums (columns 0..7 in *lo, 8..15 in *hi): each
// of the six loads serves both halves.
inline void horzSums16(const uint8_t *p, __m128i *l, __m128i *h)
{
    const __m128i z = _mm_setzero_si128();
    __m128i lo[6], hi[6];
    // Load k starts at column k - 2, so lo[k] and hi[k] are the k-th tap's inputs for columns 0 ..
    // 7 and 8 .. 15. The last load ends at column 18, just as far as a 16-wide block's filter
    // reaches.
    for (int k = 0; k < 6; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 2 + k));
        lo[k] = _mm_unpacklo_epi8(v, z);
        hi[k] = _mm_unpackhi_epi8(v, z);
    }
    *l = sixTap16(lo[0], lo[1], lo[2], lo[3], lo[4], lo[5]);
    *h = sixTap16(hi[0], hi[1], hi[2], hi[3], hi[4], hi[5]);
}

// Sixteen horizontal half samples.
inline __m128i horzHalf16(const uint8_t *p)
{
    __m128i l, h;
    horzSums16(p, &l, &h);
    // Both halves stay separate until the pack, which clamps them and leaves the columns in order,
    // so the result can be stored as one row.
    const __m128i r = _mm_set1_epi16(16);
    return _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(l, r), 5), _mm_srai_epi16(_mm_add_epi16(h, r), 5));
}

// Writes sixteen columns whatever the block, so callers select it just for width 16. Each row
// needs a single step, which spares the column loop of mcHorzT.
void mcHorz16(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int height, int avgCol)
{
    for (int r = 0; r < height; ++r) {
        const uint8_t *p = src + r * srcStride;
        __m128i b = horzHalf16(p);
        if (avgCol >= 0)
            b = _mm_avg_epu8(b, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + avgCol)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + r * dstStride), b);
    }
}

// Decoder: h, and d / n (h averaged with the integer sample of row 0 or +1).
template<int N>
void mcVertT(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int width, int height, int avgRow)
{
    using L = Lanes<N>;
    // In the eight-lane form a 16-wide block goes down in one pass instead of two strips. The
    // check on N keeps the four-lane form on its own path for every width.
    if (N == 8 && width == 16) {
        vertStrip16(src, srcStride, height, [&](int r, __m128i h) {
            if (avgRow >= 0)
                h = _mm_avg_epu8(h, loadRow16(src + (r + avgRow) * srcStride));
            storeRow16(dst + r * dstStride, h);
        });
        return;
    }
    for (int c = 0; c < width; c += N)
        vertStrip<N>(src + c, srcStride, height, [&](int r, __m128i, __m128i h) {
            // The integer row is read again as bytes because the window holds widened samples.
            // With avgRow 1 the sample comes from the row below, which is still inside the rows
            // the filter itself reads.
            if (avgRow >= 0)
                h = _mm_avg_epu8(h, L::loadRawBytes(src + (r + avgRow) * srcStride + c));
            L::storeBytes(dst + r * dstStride + c, h);
        });
}

// Handles exactly N columns, so the width is fixed by the instantiation and the caller gives just
// the height. The three strides are independent, which lets planes be averaged into a compact
// buffer.
template<int N>
void averageT(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride, int height)
{
    using L = Lanes<N>;
    for (int r = 0; r < height; ++r)
        L::storeBytes(dst + r * dstStride,
                      _mm_avg_epu8(L::loadRawBytes(a + r * aStride), L::loadRawBytes(b + r * bStride)));
}

} // namespace

// Steps four columns whatever the width, so the width has to be a multiple of four.
void trovLumaHalfVertMmx(uint8_t *dst, const uint8_t *src, int stride, int width, int height)
{
    halfVertT<4>(dst, src, stride, width, height);
}
void trovLumaHalfVertSse2(uint8_t *dst, const uint8_t *src, int stride, int width, int height)
{
    // Any of the low three bits set means that eight-column steps would not end at the plane's
    // edge. A width of 20 therefore takes five steps of four, while 24 takes three steps of eight.
    if (width & 7)
        halfVertT<4>(dst, src, stride, width, height);
    else
        halfVertT<8>(dst, src, stride, width, height);
}
void trovLumaHalfHorzMmx(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height)
{
    halfHorzT<4>(dst, sums, src, stride, width, height);
}
void trovLumaHalfHorzSse2(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height)
{
    if (width & 7)
        halfHorzT<4>(dst, sums, src, stride, width, height);
    else
        halfHorzT<8>(dst, sums, src, stride, width, height);
}
// Two columns a step, since the centre filter needs 32-bit lanes and a 64-bit register half holds
// two of them.
void trovLumaCentreMmx(uint8_t *dst, const int16_t *sums, int stride, int width, int height)
{
    centreT<2>(dst, sums, stride, width, height);
}
void trovLumaCentreSse2(uint8_t *dst, const int16_t *sums, int stride, int width, int height)
{
    // Picks the widest step that ends exactly at the width: 8 for a multiple of eight, 4 for 12 or
    // 20, and 2 for a width such as 6 or 10. The two-column step still needs an even width, or its
    // last store would run one sample over.
    if (width & 7) {
        if (width & 3)
            centreT<2>(dst, sums, stride, width, height);
        else
            centreT<4>(dst, sums, stride, width, height);
        return;
    }
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; c += 8)
            centreStep8(dst + r * stride + c, sums + r * stride + c, stride);
}

// The vector is ignored here: the position is fixed by the last argument to mcHorzT, 0 for a, -1
// for b and 1 for c. The caller has to choose the function that fits the vector's fraction.
void trovLumaMcAMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    mcHorzT<4>(dst, src, dstStride, srcStride, width, height, 0);
}
void trovLumaMcBMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    mcHorzT<4>(dst, src, dstStride, srcStride, width, height, -1);
}
void trovLumaMcCMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    mcHorzT<4>(dst, src, dstStride, srcStride, width, height, 1);
}
// The last argument is the integer row averaged in: 0 takes the block's own row for d, 1 the row
// below for n, and -1 leaves h alone.
void trovLumaMcDMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    mcVertT<4>(dst, src, dstStride, srcStride, width, height, 0);
}
void trovLumaMcHMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    mcVertT<4>(dst, src, dstStride, srcStride, width, height, -1);
}
void trovLumaMcNMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    mcVertT<4>(dst, src, dstStride, srcStride, width, height, 1);
}

// The SSE2 members take sixteen or eight columns a step, four for 4-wide blocks.
#define TROV_SSE2_HORZ(name, col)                                                                              \
    void name(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height) \
    {                                                                                                          \
        if (width & 7)                                                                                         \
            mcHorzT<4>(dst, src, dstStride, srcStride, width, height, col);                                    \
        else if (width == 16)                                                                                  \
            mcHorz16(dst, src, dstStride, srcStride, height, col);                                             \
        else                                                                                                   \
            mcHorzT<8>(dst, src, dstStride, srcStride, width, height, col);                                    \
    }
// col has the meaning of avgCol in the templates, so these three differ just in the integer column
// averaged with the half sample, if there is one.
TROV_SSE2_HORZ(trovLumaMcASse2, 0)
TROV_SSE2_HORZ(trovLumaMcBSse2, -1)
TROV_SSE2_HORZ(trovLumaMcCSse2, 1)
#undef TROV_SSE2_HORZ

// d, h and n the same way: sixteen columns a row for 16-wide blocks.
#define TROV_SSE2_VERT(name, row)                                                                              \
    void name(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height) \
    {                                                                                                          \
        (width & 7 ? mcVertT<4> : mcVertT<8>)(dst, src, dstStride, srcStride, width, height, row);             \
    }
TROV_SSE2_VERT(trovLumaMcDSse2, 0)
TROV_SSE2_VERT(trovLumaMcHSse2, -1)
TROV_SSE2_VERT(trovLumaMcNSse2, 1)
#undef TROV_SSE2_VERT

// ---- Decoder: the positions that need both directions ----
// Every value is the portable kernel's: the same six-tap sums (exact in 16
// bits), the same rounding, and pavgb's (a + b + 1) >> 1.

namespace {

// Lets mcCentreT choose the filter by its lane count. Both forms return the clamped samples in the
// low bytes, so the averaging and storing after them need not know which arithmetic was used.
template<int N> inline __m128i centrePacked(const int16_t *s, int stride);
template<> inline __m128i centrePacked<4>(const int16_t *s, int stride) { return centrePacked4(s, stride); }
template<> inline __m128i centrePacked<8>(const int16_t *s, int stride) { return centrePacked8(s, stride); }

// e, g, p, r: the horizontal half sample of row bRow (0 or +1) averaged with
// the vertical half sample of column hCol (0 or +1).
template<int N>
void mcDiagT(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int width, int height, int bRow, int hCol)
{
    using L = Lanes<N>;
    // Holds the horizontal half samples, one row every 16 bytes, until the vertical pass needs
    // them. The size limits blocks to 16x16; a taller or wider one would write past the array.
    alignas(16) uint8_t b[16 * 16];
    // The row offset is applied to the source, so row r of b already belongs to source row r +
    // bRow. Passing -1 asks for the half samples without an integer average.
    if (width == 16)
        mcHorz16(b, src + bRow * srcStride, 16, srcStride, height, -1);
    else
        mcHorzT<N>(b, src + bRow * srcStride, 16, srcStride, width, height, -1);
    if (N == 8 && width == 16) {
        vertStrip16(src + hCol, srcStride, height,
                    [&](int r, __m128i h) { storeRow16(dst + r * dstStride, _mm_avg_epu8(h, loadRow16(b + 16 * r))); });
        return;
    }
    for (int c = 0; c < width; c += N)
        vertStrip<N>(src + hCol + c, srcStride, height, [&](int r, __m128i, __m128i h) {
            // Both inputs are finished, clamped samples at this point. A horizontal 40 and a
            // vertical 51 give (40 + 51 + 1) >> 1 = 46.
            L::storeBytes(dst + r * dstStride + c, _mm_avg_epu8(h, L::loadRawBytes(b + 16 * r + c)));
        });
}

// j, and f / q: j averaged with the rounded horizontal sum of row withRow
// (0 or +1); withRow -1 gives j alone.  The sums of rows -2 .. height+2 are
// kept 16 to a row.
template<int N>
void mcCentreT(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int width, int height, int withRow)
{
    using L = Lanes<N>;
    // 21 rows are the 16 of the tallest block plus two above and three below. Row r of the source
    // is kept at row r + 2 of the array, so that source row -2 lands at its start.
    alignas(16) int16_t sums[21 * 16];
    for (int r = -2; r < height + 3; ++r) {
        // The sixteen-column form fills a whole row of sums from six loads. Stepping by eight
        // would need twelve, because each step loads its own six.
        if (N == 8 && width == 16) {
            __m128i lo, hi;
            horzSums16(src + r * srcStride, &lo, &hi);
            L::storeWords(sums + (r + 2) * 16, lo);
            L::storeWords(sums + (r + 2) * 16 + 8, hi);
            continue;
        }
        for (int c = 0; c < width; c += N)
            L::storeWords(sums + (r + 2) * 16 + c, horzSum<N>(src + r * srcStride + c));
    }
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; c += N) {
            // Adding 2 to the row undoes the offset used when filling. centrePacked then looks two
            // rows back and three ahead, which stays inside the array: for r = 0 it starts at row
            // 0, and for r = 15 it ends at row 20.
            const int16_t *s = sums + (r + 2) * 16 + c;
            __m128i j = centrePacked<N>(s, 16);
            // The half sample of row r + withRow is rounded from the sums already kept, so no
            // second horizontal filter runs. This is possible because sums holds the values before
            // rounding, and it gives the same sample as filtering the source row again.
            if (withRow >= 0)
                j = _mm_avg_epu8(j, roundHalf(L::loadWords(s + 16 * withRow)));
            L::storeBytes(dst + r * dstStride + c, j);
        }
}

// i and k: j averaged with the vertical half sample of column col (0 or +1).
template<int N>
void mcCentreVertT(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int width, int height, int col)
{
    using L = Lanes<N>;
    // Receives the finished centre samples, 16 bytes to a row, so the block may be at most 16x16.
    // The vertical half samples are not kept; they are averaged in as they appear.
    alignas(16) uint8_t j[16 * 16];
    mcCentreT<N>(j, src, 16, srcStride, width, height, -1);
    if (N == 8 && width == 16) {
        vertStrip16(src + col, srcStride, height,
                    [&](int r, __m128i h) { storeRow16(dst + r * dstStride, _mm_avg_epu8(h, loadRow16(j + 16 * r))); });
        return;
    }
    // The strip starts at src + col, while j is still read at column c: just the vertical half
    // sample moves to the right for k, and the centre sample stays in place.
    for (int c = 0; c < width; c += N)
        vertStrip<N>(src + col + c, srcStride, height, [&](int r, __m128i, __m128i h) {
            L::storeBytes(dst + r * dstStride + c, _mm_avg_epu8(h, L::loadRawBytes(j + 16 * r + c)));
        });
}

} // namespace

// Eight columns a step, four for 4-wide blocks.
void trovLumaMcESse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    (width & 7 ? mcDiagT<4> : mcDiagT<8>)(dst, src, dstStride, srcStride, width, height, 0, 0);
}
// The last two arguments are bRow and hCol. g keeps the horizontal half sample of its own row and
// takes the vertical one a column to the right; p does the reverse with the row below; r moves
// both.
void trovLumaMcGSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    (width & 7 ? mcDiagT<4> : mcDiagT<8>)(dst, src, dstStride, srcStride, width, height, 0, 1);
}
void trovLumaMcPSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    (width & 7 ? mcDiagT<4> : mcDiagT<8>)(dst, src, dstStride, srcStride, width, height, 1, 0);
}
void trovLumaMcRSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    (width & 7 ? mcDiagT<4> : mcDiagT<8>)(dst, src, dstStride, srcStride, width, height, 1, 1);
}
// The last argument is withRow: -1 returns the centre samples alone for j, 0 averages them with
// the horizontal half samples of the same row for f, and 1 with those of the row below for q.
void trovLumaMcJSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    (width & 7 ? mcCentreT<4> : mcCentreT<8>)(dst, src, dstStride, srcStride, width, height, -1);
}
void trovLumaMcFSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    (width & 7 ? mcCentreT<4> : mcCentreT<8>)(dst, src, dstStride, srcStride, width, height, 0);
}
void trovLumaMcQSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    (width & 7 ? mcCentreT<4> : mcCentreT<8>)(dst, src, dstStride, srcStride, width, height, 1);
}
// i (x fraction 1) and k (x fraction 3), as the portable trovLumaMcIK.
void trovLumaMcIKSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int, int width, int height)
{
    (width & 7 ? mcCentreVertT<4> : mcCentreVertT<8>)(dst, src, dstStride, srcStride, width, height, (x & 2) ? 1 : 0);
}

void trovAverageBlock4Mmx(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride,
                          int height)
{
    averageT<4>(dst, dstStride, a, aStride, b, bStride, height);
}
void trovAverageBlock8Mmx(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride,
                          int height)
{
    averageT<8>(dst, dstStride, a, aStride, b, bStride, height);
}
void trovAverageBlock16Mmx(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride,
                           int height)
{
    // Sixteen bytes a row: the motion search fetches 16x16 blocks here.
    for (int r = 0; r < height; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + r * dstStride),
                         _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + r * aStride)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + r * bStride))));
}

// Both rows hold the same functions. Width 4 gives column 0, 8 gives 1 and 16 gives 2, so the
// order of the entries must follow width >> 3.
const TrovAverageFn TrovAverageTable[2][3] = {
    {trovAverageBlock4Mmx, trovAverageBlock8Mmx, trovAverageBlock16Mmx},
    {trovAverageBlock4Mmx, trovAverageBlock8Mmx, trovAverageBlock16Mmx},
};

namespace {

// Rows of 8 or 16 samples, one move a row.
void copyRows(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int columns, int rows)
{
    // Any value other than 16 copies eight columns, so callers must pass 8 or 16. A narrower block
    // would have samples beside it overwritten.
    if (columns == 16) {
        for (int r = 0; r < rows; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + r * dstStride),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + r * srcStride)));
        return;
    }
    for (int r = 0; r < rows; ++r)
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + r * dstStride),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + r * srcStride)));
}

} // namespace

const uint8_t *trovFetchLumaQpelRefSimd(uint8_t *const *planes, int planeStride, uint8_t *buf, int *bufStride, int x,
                                        int y, int width, int height)
{
    const uint8_t *first, *second;
    // Arithmetic shifts and masks split negative components correctly too. For x = 5 and y = -2
    // the block starts at column 1, row -1, with fractions 1 and 2. That is table entry 2 * 4 + 1
    // = 9, which pairs plane 2 with plane 3, both at no further offset.
    trovLumaQpelPlanes(planes, planeStride, x, y, &first, &second);
    // Without a second plane the block is used where it lies: the result points into the plane,
    // buf is not written, and the caller must step with the stride returned. That pointer is good
    // for as long as the plane's contents are.
    if (!second) {
        *bufStride = planeStride;
        return first;
    }
    // Here *bufStride is an input, the stride of buf, and stays unchanged. The width reaches the
    // averaging function just through the table index, so it has to be 4, 8 or 16; 12 would select
    // the 8-wide function and leave four columns unwritten.
    TrovAverageTable[1][width >> 3](buf, *bufStride, first, planeStride, second, planeStride, height);
    return buf;
}

void trovFetchLumaQpelCopySimd(uint8_t *const *planes, int planeStride, uint8_t *buf, int bufStride, int x, int y,
                               int width, int height)
{
    const uint8_t *first, *second;
    trovLumaQpelPlanes(planes, planeStride, x, y, &first, &second);
    if (!second) {
        // Narrower blocks go to memcpy, which writes exactly width bytes a row; copyRows would
        // store eight.
        if (width == 8 || width == 16) {
            copyRows(buf, first, bufStride, planeStride, width, height);
        } else {
            for (int r = 0; r < height; ++r)
                std::memcpy(buf + r * bufStride, first + r * planeStride, width);
        }
        return;
    }
    // Unlike the pointer-returning fetch, this one fills buf in both cases, so the caller can
    // modify the block without changing a plane.
    TrovAverageTable[0][width >> 3](buf, bufStride, first, planeStride, second, planeStride, height);
}

void trovCopyBlock16x16Mmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride)
{
    copyRows(dst, src, dstStride, srcStride, 16, 16);
}

void trovCopyBlock8x8Mmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride)
{
    copyRows(dst, src, dstStride, srcStride, 8, 8);
}

// AVX2 members of the half-sample plane builders: sixteen columns a step in
// 16-bit lanes (the centre filter in two sets of eight 32-bit lanes), the
// arithmetic of the SSE2 members; planes whose width is not a multiple of 16
// take the SSE2 members.  The loads reach the same columns as theirs.

namespace {

// The widening spans the whole register, so word i is column i. The per-half disorder of the
// 256-bit unpacks does not arise, and sums can be stored as they are.
TROV_TARGET_AVX2 inline __m256i loadBytes16(const uint8_t *p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

TROV_TARGET_AVX2 inline __m256i sixTap16Avx2(__m256i e, __m256i f, __m256i g, __m256i h, __m256i i, __m256i j)
{
    __m256i t = _mm256_sub_epi16(_mm256_slli_epi16(_mm256_add_epi16(g, h), 2), _mm256_add_epi16(f, i));
    t = _mm256_add_epi16(t, _mm256_slli_epi16(t, 2));
    return _mm256_add_epi16(t, _mm256_add_epi16(e, j));
}

// Sixteen words to sixteen bytes with unsigned saturation, in order.
TROV_TARGET_AVX2 inline void storePacked16(uint8_t *dst, __m256i words)
{
    // The 256-bit pack works in each half separately, leaving columns 0 .. 7 in quadwords 0 and 1
    // and columns 8 .. 15 in quadwords 2 and 3. Selector 0x08 takes quadword 0 and then quadword
    // 2, which makes the low 128 bits the sixteen columns in order. Without it columns 8 .. 15
    // would be lost.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(packed));
}

TROV_TARGET_AVX2 inline __m256i loadWords16(const int16_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Leaves the result in words, unlike roundHalf, because clamping is done by the pack inside
// storePacked16.
TROV_TARGET_AVX2 inline __m256i roundHalfAvx2(__m256i sum)
{
    return _mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(16)), 5);
}

} // namespace

TROV_TARGET_AVX2 void trovLumaHalfHorzAvx2(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width,
                                           int height)
{
    // A width of 24 cannot end on a sixteen-column step, so the whole plane goes to the narrower
    // member, which checks the width again and takes steps of eight. No plane is split between the
    // two here.
    if (width & 15) {
        trovLumaHalfHorzSse2(dst, sums, src, stride, width, height);
        return;
    }
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; c += 16) {
            const uint8_t *p = src + r * stride + c;
            const __m256i s = sixTap16Avx2(loadBytes16(p - 2), loadBytes16(p - 1), loadBytes16(p), loadBytes16(p + 1),
                                           loadBytes16(p + 2), loadBytes16(p + 3));
            // Stores the sums before rounding, with the same layout as the SSE2 member, so either
            // centre member can follow.
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(sums + r * stride + c), s);
            storePacked16(dst + r * stride + c, roundHalfAvx2(s));
        }
}

TROV_TARGET_AVX2 void trovLumaHalfVertAvx2(uint8_t *dst, const uint8_t *src, int stride, int width, int height)
{
    if (width & 15) {
        trovLumaHalfVertSse2(dst, src, stride, width, height);
        return;
    }
    for (int c = 0; c < width; c += 16) {
        const uint8_t *s = src + c;
        __m256i r0 = loadBytes16(s - 2 * stride), r1 = loadBytes16(s - stride), r2 = loadBytes16(s),
                r3 = loadBytes16(s + stride), r4 = loadBytes16(s + 2 * stride);
        for (int r = 0; r < height; ++r) {
            // One new row a step is enough: the other five are still in registers from the step
            // before. The last load is row height+2, so the plane must be readable three rows
            // below its end.
            const __m256i r5 = loadBytes16(s + (r + 3) * stride);
            storePacked16(dst + r * stride + c, roundHalfAvx2(sixTap16Avx2(r0, r1, r2, r3, r4, r5)));
            r0 = r1;
            r1 = r2;
            r2 = r3;
            r3 = r4;
            r4 = r5;
        }
    }
}

TROV_TARGET_AVX2 void trovLumaCentreAvx2(uint8_t *dst, const int16_t *sums, int stride, int width, int height)
{
    if (width & 15) {
        trovLumaCentreSse2(dst, sums, stride, width, height);
        return;
    }
    // The multiply-adds of centreStep8 over interleaved row pairs; the
    // unpacks work per 128-bit half, and the packs put the columns back in
    // order.
    const __m256i wAB = _mm256_setr_epi16(1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5);
    const __m256i wCD = _mm256_set1_epi16(20);
    const __m256i wEF = _mm256_setr_epi16(-5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1);
    const __m256i round = _mm256_set1_epi32(512);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; c += 16) {
            const int16_t *s = sums + r * stride + c;
            const __m256i a = loadWords16(s - 2 * stride), b = loadWords16(s - stride), cc = loadWords16(s),
                          d = loadWords16(s + stride), e = loadWords16(s + 2 * stride), f = loadWords16(s + 3 * stride);
            // Each 32-bit lane receives a - 5b here, plus 20cc + 20d, then -5e + f on the next
            // line. With every sum at 3200 the parts are -12800, 128000 and -12800, together
            // 102400, which rounds to 100.
            __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wAB),
                                          _mm256_madd_epi16(_mm256_unpacklo_epi16(cc, d), wCD));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(e, f), wEF));
            __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wAB),
                                          _mm256_madd_epi16(_mm256_unpackhi_epi16(cc, d), wCD));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(e, f), wEF));
            lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), 10);
            hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), 10);
            // lo holds columns 0 .. 3 and 8 .. 11, hi holds 4 .. 7 and 12 .. 15. Packing half by
            // half joins them to 0 .. 7 and 8 .. 15, the order storePacked16 takes. The values are
            // at most 464 here, so the signed pack does not change them.
            storePacked16(dst + r * stride + c, _mm256_packs_epi32(lo, hi));
        }
}

// AVX-512 members of the half-sample plane builders: thirty-two columns a
// step (BW in 16-bit lanes), a last sixteen by the AVX2 step's arithmetic;
// planes whose width is not a multiple of 16 take the SSE2 members.
#define TROV_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

namespace {

TROV_TARGET_AVX512 inline __m512i loadBytes32(const uint8_t *p)
{
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// E - 5F + 20G + 20H - 5I + J by two multiplies (the sums stay inside 16 bits).
TROV_TARGET_AVX512 inline __m512i sixTap16Avx512(__m512i e, __m512i f, __m512i g, __m512i h, __m512i i, __m512i j)
{
    // Adding the mirrored inputs first leaves two multiplies. For bytes inner is at most 10200 and
    // middle at most 2550, so keeping the low 16 bits of each product loses nothing.
    const __m512i inner = _mm512_mullo_epi16(_mm512_add_epi16(g, h), _mm512_set1_epi16(20));
    const __m512i middle = _mm512_mullo_epi16(_mm512_add_epi16(f, i), _mm512_set1_epi16(5));
    return _mm512_add_epi16(_mm512_sub_epi16(inner, middle), _mm512_add_epi16(e, j));
}

// Thirty-two words to thirty-two bytes, clamped to 0 .. 255, in order.  The
// masked forms (every lane set) here and below keep GCC 12 from warning
// about the undefined source of the unmasked ones.
TROV_TARGET_AVX512 inline void storePacked32(uint8_t *dst, __m512i words)
{
    // The narrowing treats each word as unsigned, so a negative one would count as a large number:
    // -80 would be read as 65456 and become 255. Raising negatives to 0 first gives the intended
    // clamp, and values above 255 saturate in the conversion. It runs across the whole register,
    // so no permute is needed.
    const __m256i bytes = _mm512_maskz_cvtusepi16_epi8(~0u, _mm512_max_epi16(words, _mm512_setzero_si512()));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), bytes);
}

TROV_TARGET_AVX512 inline __m512i roundHalfAvx512(__m512i sum)
{
    return _mm512_maskz_srai_epi16(~0u, _mm512_add_epi16(sum, _mm512_set1_epi16(16)), 5);
}

} // namespace

TROV_TARGET_AVX512 void trovLumaHalfHorzAvx512(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width,
                                               int height)
{
    if (width & 15) {
        trovLumaHalfHorzSse2(dst, sums, src, stride, width, height);
        return;
    }
    // Rounds the width down to a multiple of 32. Since it is a multiple of 16 by now, either
    // nothing or exactly sixteen columns remain: 48 splits into 32 and 16, while 16 leaves no wide
    // step at all.
    const int wide = width & ~31;
    for (int r = 0; r < height; ++r) {
        const ptrdiff_t o = static_cast<ptrdiff_t>(r) * stride;
        for (int c = 0; c < wide; c += 32) {
            const uint8_t *p = src + o + c;
            const __m512i s = sixTap16Avx512(loadBytes32(p - 2), loadBytes32(p - 1), loadBytes32(p), loadBytes32(p + 1),
                                             loadBytes32(p + 2), loadBytes32(p + 3));
            _mm512_storeu_si512(sums + o + c, s);
            storePacked32(dst + o + c, roundHalfAvx512(s));
        }
    }
    // The remaining columns are a plane of their own, 16 wide and of full height. dst, sums and
    // src all move by the same number of columns, so the sums stay under their samples for the
    // centre pass.
    if (wide < width)
        trovLumaHalfHorzAvx2(dst + wide, sums + wide, src + wide, stride, 16, height);
}

TROV_TARGET_AVX512 void trovLumaHalfVertAvx512(uint8_t *dst, const uint8_t *src, int stride, int width, int height)
{
    if (width & 15) {
        trovLumaHalfVertSse2(dst, src, stride, width, height);
        return;
    }
    const int wide = width & ~31;
    for (int c = 0; c < wide; c += 32) {
        const uint8_t *s = src + c;
        __m512i r0 = loadBytes32(s - 2 * stride), r1 = loadBytes32(s - stride), r2 = loadBytes32(s),
                r3 = loadBytes32(s + stride), r4 = loadBytes32(s + 2 * stride);
        for (int r = 0; r < height; ++r) {
            const __m512i r5 = loadBytes32(s + static_cast<ptrdiff_t>(r + 3) * stride);
            storePacked32(dst + static_cast<ptrdiff_t>(r) * stride + c,
                          roundHalfAvx512(sixTap16Avx512(r0, r1, r2, r3, r4, r5)));
            r0 = r1;
            r1 = r2;
            r2 = r3;
            r3 = r4;
            r4 = r5;
        }
    }
    // The strip filters vertically, so it depends on nothing left of it and can be done as a
    // separate 16-wide plane after the wide columns.
    if (wide < width)
        trovLumaHalfVertAvx2(dst + wide, src + wide, stride, 16, height);
}

namespace {

// One half of the centre taps: the row pairs (-2, -1), (0, 1), (2, 3)
// interleaved, multiplied by (1, -5), (20, 20), (-5, 1), rounded.
TROV_TARGET_AVX512 inline __m512i centreHalfAvx512(__m512i pairAB, __m512i pairCD, __m512i pairEF)
{
    // Each 32-bit weight holds two 16-bit taps, the low word for the first row of a pair. 0xFFFB
    // is -5 as a signed word, so this is (1, -5), and the constant for the last pair is (-5, 1).
    const __m512i wAB = _mm512_set1_epi32(static_cast<int32_t>(0xFFFB0001u));
    const __m512i wCD = _mm512_set1_epi16(20);
    const __m512i wEF = _mm512_set1_epi32(0x0001FFFB);
    const __m512i sum =
        _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(pairAB, wAB), _mm512_madd_epi16(pairCD, wCD)),
                         _mm512_madd_epi16(pairEF, wEF));
    // The mask has sixteen bits set, one for each 32-bit lane. The lanes come back as rounded
    // values that are not yet clamped.
    return _mm512_maskz_srai_epi32(0xFFFF, _mm512_add_epi32(sum, _mm512_set1_epi32(512)), 10);
}

} // namespace

TROV_TARGET_AVX512 void trovLumaCentreAvx512(uint8_t *dst, const int16_t *sums, int stride, int width, int height)
{
    if (width & 15) {
        trovLumaCentreSse2(dst, sums, stride, width, height);
        return;
    }
    // The unpacks work per 128-bit quarter; the pack of the two halves puts
    // the columns back in order.
    const ptrdiff_t st = stride;
    // The wide loop covers this many columns, and what is left goes to the sixteen-column member
    // after it.
    const int wide = width & ~31;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < wide; c += 32) {
            const int16_t *s = sums + r * st + c;
            const __m512i a = _mm512_loadu_si512(s - 2 * st), b = _mm512_loadu_si512(s - st),
                          cc = _mm512_loadu_si512(s), d = _mm512_loadu_si512(s + st),
                          e = _mm512_loadu_si512(s + 2 * st), f = _mm512_loadu_si512(s + 3 * st);
            // The low unpacks pick columns 0 .. 3, 8 .. 11, 16 .. 19 and 24 .. 27, the high ones
            // the four that follow each group. All three row pairs must use the same kind of
            // unpack, or taps of different columns would be added together.
            const __m512i lo = centreHalfAvx512(_mm512_unpacklo_epi16(a, b), _mm512_unpacklo_epi16(cc, d),
                                                _mm512_unpacklo_epi16(e, f));
            const __m512i hi = centreHalfAvx512(_mm512_unpackhi_epi16(a, b), _mm512_unpackhi_epi16(cc, d),
                                                _mm512_unpackhi_epi16(e, f));
            storePacked32(dst + r * st + c, _mm512_packs_epi32(lo, hi));
        }
    // The last sixteen columns need their sums at the same column offset as dst. The AVX2 member
    // reads the same rows -2 .. height+2, so it asks no more of the horizontal pass than the wide
    // loop does.
    if (wide < width)
        trovLumaCentreAvx2(dst + wide, sums + wide, stride, 16, height);
}
