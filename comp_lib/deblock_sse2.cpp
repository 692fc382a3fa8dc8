// SSE2 twin of the deblocking edge filter: all lines of an edge at once, in
// 16-bit lanes (one lane per line), with the per-line decisions as masks.
// Vertical edges are transposed in and out.  The arithmetic is that of the
// portable filter, so the samples are identical.
#include <emmintrin.h>

#include <cstring>

#include "deblock.h"

namespace {

inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
inline __m128i select(__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
inline __m128i clamp16(__m128i x, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(x, lo), hi); }

// The eight samples p3 .. q3 of eight lines, one lane per line.
struct Lines {
    __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// Filters eight lines; returns false when no line changes.  Strong and
// Normal say whether any line of the edge has bS 4 or bS 1 .. 3, so an edge
// computes only the filters its lines use.
template <bool Strong, bool Normal>
bool filter8(Lines& l, __m128i bs, __m128i tc0, __m128i alpha, __m128i beta, bool chroma)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i m = _mm_cmpgt_epi16(bs, zero);
    m = _mm_and_si128(m, _mm_cmplt_epi16(abs16(_mm_sub_epi16(l.p0, l.q0)), alpha));
    m = _mm_and_si128(m, _mm_cmplt_epi16(abs16(_mm_sub_epi16(l.q1, l.q0)), beta));
    m = _mm_and_si128(m, _mm_cmplt_epi16(abs16(_mm_sub_epi16(l.p1, l.p0)), beta));
    if (_mm_movemask_epi8(m) == 0)
        return false;
    const __m128i bs4 = _mm_cmpeq_epi16(bs, _mm_set1_epi16(4));
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);

    // bS < 4: the delta on p0 and q0.
    const __m128i d0 = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(l.q0, l.p0), 2), _mm_sub_epi16(l.p1, l.q1)), four), 3);
    // Three-tap p0 / q0 of bS 4 without the strong filter.
    const __m128i p0w = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p1, 1), _mm_add_epi16(l.p0, l.q1)), two), 2);
    const __m128i q0w = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q1, 1), _mm_add_epi16(l.q0, l.p1)), two), 2);

    if (chroma) {
        const __m128i tc = _mm_add_epi16(tc0, _mm_set1_epi16(1));
        const __m128i delta = clamp16(d0, _mm_sub_epi16(zero, tc), tc);
        const __m128i p0n = select(bs4, p0w, _mm_add_epi16(l.p0, delta));
        const __m128i q0n = select(bs4, q0w, _mm_sub_epi16(l.q0, delta));
        l.p0 = select(m, p0n, l.p0);
        l.q0 = select(m, q0n, l.q0);
        return true;
    }

    const __m128i apm = _mm_cmplt_epi16(abs16(_mm_sub_epi16(l.p2, l.p0)), beta);
    const __m128i aqm = _mm_cmplt_epi16(abs16(_mm_sub_epi16(l.q2, l.q0)), beta);
    // tc = tc0 + (ap < beta) + (aq < beta); masks are -1 where set.
    const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, apm), aqm);
    const __m128i delta = clamp16(d0, _mm_sub_epi16(zero, tc), tc);
    const __m128i p0n = _mm_add_epi16(l.p0, delta);
    const __m128i q0n = _mm_sub_epi16(l.q0, delta);
    const __m128i avgPQ = _mm_avg_epu16(l.p0, l.q0);
    const __m128i ntc0 = _mm_sub_epi16(zero, tc0);
    const __m128i p1n = _mm_add_epi16(
        l.p1, clamp16(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.p2, avgPQ), _mm_slli_epi16(l.p1, 1)), 1), ntc0, tc0));
    const __m128i q1n = _mm_add_epi16(
        l.q1, clamp16(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.q2, avgPQ), _mm_slli_epi16(l.q1, 1)), 1), ntc0, tc0));

    // bS 4: the strong filter where the side is smooth enough.
    const __m128i strong = _mm_cmplt_epi16(abs16(_mm_sub_epi16(l.p0, l.q0)),
                                           _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
    const __m128i pS = _mm_and_si128(apm, strong), qS = _mm_and_si128(aqm, strong);
    const __m128i sumPQ = _mm_add_epi16(l.p0, l.q0);
    const __m128i p0s = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(l.p2, _mm_slli_epi16(_mm_add_epi16(l.p1, sumPQ), 1)), _mm_add_epi16(l.q1, four)), 3);
    const __m128i p1s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(l.p2, l.p1), _mm_add_epi16(sumPQ, two)), 2);
    const __m128i p2s = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p3, 1), _mm_add_epi16(_mm_slli_epi16(l.p2, 1), l.p2)),
                      _mm_add_epi16(_mm_add_epi16(l.p1, sumPQ), four)),
        3);
    const __m128i q0s = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(l.q2, _mm_slli_epi16(_mm_add_epi16(l.q1, sumPQ), 1)), _mm_add_epi16(l.p1, four)), 3);
    const __m128i q1s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(l.q2, l.q1), _mm_add_epi16(sumPQ, two)), 2);
    const __m128i q2s = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q3, 1), _mm_add_epi16(_mm_slli_epi16(l.q2, 1), l.q2)),
                      _mm_add_epi16(_mm_add_epi16(l.q1, sumPQ), four)),
        3);

    __m128i p0f, q0f, p1f, q1f, p2f, q2f;
    if (Strong && Normal) {
        p0f = select(bs4, select(pS, p0s, p0w), p0n);
        q0f = select(bs4, select(qS, q0s, q0w), q0n);
        p1f = select(bs4, select(pS, p1s, l.p1), select(apm, p1n, l.p1));
        q1f = select(bs4, select(qS, q1s, l.q1), select(aqm, q1n, l.q1));
        p2f = select(_mm_and_si128(bs4, pS), p2s, l.p2);
        q2f = select(_mm_and_si128(bs4, qS), q2s, l.q2);
    } else if (Strong) {
        p0f = select(pS, p0s, p0w);
        q0f = select(qS, q0s, q0w);
        p1f = select(pS, p1s, l.p1);
        q1f = select(qS, q1s, l.q1);
        p2f = select(pS, p2s, l.p2);
        q2f = select(qS, q2s, l.q2);
    } else {
        p0f = p0n;
        q0f = q0n;
        p1f = select(apm, p1n, l.p1);
        q1f = select(aqm, q1n, l.q1);
        p2f = l.p2;
        q2f = l.q2;
    }
    l.p0 = select(m, p0f, l.p0);
    l.q0 = select(m, q0f, l.q0);
    l.p1 = select(m, p1f, l.p1);
    l.q1 = select(m, q1f, l.q1);
    l.p2 = select(m, p2f, l.p2);
    l.q2 = select(m, q2f, l.q2);
    return true;
}

// 16 rows of 8 bytes -> 8 vectors of 16 bytes (column k of every row).
void transpose16x8(const __m128i r[16], __m128i col[8])
{
    __m128i a[8], b[8], c[8];
    for (int i = 0; i < 8; ++i)
        a[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
        b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        const __m128i* bb = b + 4 * h;
        c[4 * h + 0] = _mm_unpacklo_epi32(bb[0], bb[2]);
        c[4 * h + 1] = _mm_unpackhi_epi32(bb[0], bb[2]);
        c[4 * h + 2] = _mm_unpacklo_epi32(bb[1], bb[3]);
        c[4 * h + 3] = _mm_unpackhi_epi32(bb[1], bb[3]);
    }
    for (int i = 0; i < 4; ++i) {
        col[2 * i] = _mm_unpacklo_epi64(c[i], c[4 + i]);
        col[2 * i + 1] = _mm_unpackhi_epi64(c[i], c[4 + i]);
    }
}

// 8 vectors of 16 bytes -> 16 rows of 8 bytes (in the low halves).
void transpose8x16(const __m128i col[8], __m128i r[16])
{
    for (int half = 0; half < 2; ++half) {
        __m128i a[4], b[4], d[4];
        for (int i = 0; i < 4; ++i)
            a[i] = half ? _mm_unpackhi_epi8(col[2 * i], col[2 * i + 1]) : _mm_unpacklo_epi8(col[2 * i], col[2 * i + 1]);
        b[0] = _mm_unpacklo_epi16(a[0], a[1]);
        b[1] = _mm_unpackhi_epi16(a[0], a[1]);
        b[2] = _mm_unpacklo_epi16(a[2], a[3]);
        b[3] = _mm_unpackhi_epi16(a[2], a[3]);
        d[0] = _mm_unpacklo_epi32(b[0], b[2]);
        d[1] = _mm_unpackhi_epi32(b[0], b[2]);
        d[2] = _mm_unpacklo_epi32(b[1], b[3]);
        d[3] = _mm_unpackhi_epi32(b[1], b[3]);
        for (int i = 0; i < 4; ++i) {
            r[8 * half + 2 * i] = d[i];
            r[8 * half + 2 * i + 1] = _mm_unpackhi_epi64(d[i], d[i]);
        }
    }
}

inline __m128i lo16(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i hi16(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }

} // namespace

void trovFilterEdgeSse2(uint8_t* q0, const uint8_t bs[4], int indexA, int indexB, int direction, int stride,
                        int chroma, int lineStep)
{
    const int alpha = trovDeblockAlphaTable[indexA], beta = trovDeblockBetaTable[indexB];
    if (alpha == 0 || beta == 0)
        return; // no line can pass the thresholds
    const uint8_t* tc0Row = trovDeblockTc0Table[indexA];
    // A 4:2:0 chroma edge has eight lines, line k using bS byte k >> 1.
    const int lines = lineStep ? 8 : 16;
    int32_t bsWord;
    std::memcpy(&bsWord, bs, 4);
    __m128i bsBytes = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bsWord), _mm_cvtsi32_si128(bsWord));
    if (!lineStep)
        bsBytes = _mm_unpacklo_epi16(bsBytes, bsBytes);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bsLo = _mm_unpacklo_epi8(bsBytes, zero), bsHi = _mm_unpackhi_epi8(bsBytes, zero);
    auto tcOf = [&](__m128i b) {
        __m128i t = _mm_and_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(1)), _mm_set1_epi16(tc0Row[1]));
        t = _mm_or_si128(t, _mm_and_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(2)), _mm_set1_epi16(tc0Row[2])));
        return _mm_or_si128(t, _mm_and_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(3)), _mm_set1_epi16(tc0Row[3])));
    };
    bool strong = false, normal = false;
    for (int i = 0; i < 4; ++i) {
        strong |= bs[i] == 4;
        normal |= bs[i] > 0 && bs[i] < 4;
    }
    auto run = [&](Lines& l, __m128i bsv, __m128i tcv, __m128i av, __m128i bv) {
        const bool c = chroma != 0;
        if (strong && normal)
            return filter8<true, true>(l, bsv, tcv, av, bv, c);
        if (strong)
            return filter8<true, false>(l, bsv, tcv, av, bv, c);
        return filter8<false, true>(l, bsv, tcv, av, bv, c);
    };

    // Gather the eight samples of every line into byte vectors, lane = line.
    __m128i s[8];
    if (direction == 1) {
        for (int k = 0; k < 8; ++k) {
            const uint8_t* row = q0 + (k - 4) * stride;
            s[k] = lines == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row))
                               : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
        }
    } else {
        __m128i r[16];
        for (int i = 0; i < 16; ++i)
            r[i] = i < lines ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q0 + i * stride - 4))
                             : _mm_setzero_si128();
        transpose16x8(r, s);
    }

    const __m128i av = _mm_set1_epi16(static_cast<int16_t>(alpha)), bv = _mm_set1_epi16(static_cast<int16_t>(beta));
    bool changed = false;
    Lines half[2];
    for (int h = 0; h < (lines == 16 ? 2 : 1); ++h) {
        Lines& l = half[h];
        __m128i* f[8] = {&l.p3, &l.p2, &l.p1, &l.p0, &l.q0, &l.q1, &l.q2, &l.q3};
        for (int k = 0; k < 8; ++k)
            *f[k] = h ? hi16(s[k]) : lo16(s[k]);
        const __m128i bsv = h ? bsHi : bsLo;
        changed |= run(l, bsv, tcOf(bsv), av, bv);
    }
    if (!changed)
        return;
    if (lines == 8)
        half[1] = half[0];
    s[1] = _mm_packus_epi16(half[0].p2, half[1].p2);
    s[2] = _mm_packus_epi16(half[0].p1, half[1].p1);
    s[3] = _mm_packus_epi16(half[0].p0, half[1].p0);
    s[4] = _mm_packus_epi16(half[0].q0, half[1].q0);
    s[5] = _mm_packus_epi16(half[0].q1, half[1].q1);
    s[6] = _mm_packus_epi16(half[0].q2, half[1].q2);

    if (direction == 1) {
        for (int k = 1; k < 7; ++k) {
            uint8_t* row = q0 + (k - 4) * stride;
            if (lines == 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row), s[k]);
            else
                _mm_storel_epi64(reinterpret_cast<__m128i*>(row), s[k]);
        }
    } else {
        __m128i r[16];
        transpose8x16(s, r);
        for (int i = 0; i < lines; ++i)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q0 + i * stride - 4), r[i]);
    }
}

// Both 4:2:0 chroma planes of one edge at once: Cb in lanes 0 .. 7, Cr in
// lanes 8 .. 15, each with its own thresholds.
void trovFilterChromaPairSse2(uint8_t* cbQ0, uint8_t* crQ0, const uint8_t bs[4], int indexACb, int indexBCb,
                              int indexACr, int indexBCr, int direction, int stride)
{
    int32_t bsWord;
    std::memcpy(&bsWord, bs, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bsv =
        _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bsWord), _mm_cvtsi32_si128(bsWord)), zero);
    auto tcOf = [&](int indexA) {
        const uint8_t* row = trovDeblockTc0Table[indexA];
        __m128i t = _mm_and_si128(_mm_cmpeq_epi16(bsv, _mm_set1_epi16(1)), _mm_set1_epi16(row[1]));
        t = _mm_or_si128(t, _mm_and_si128(_mm_cmpeq_epi16(bsv, _mm_set1_epi16(2)), _mm_set1_epi16(row[2])));
        return _mm_or_si128(t, _mm_and_si128(_mm_cmpeq_epi16(bsv, _mm_set1_epi16(3)), _mm_set1_epi16(row[3])));
    };
    uint8_t* planes[2] = {cbQ0, crQ0};
    __m128i s[8];
    if (direction == 1) {
        for (int k = 0; k < 8; ++k)
            s[k] = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cbQ0 + (k - 4) * stride)),
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(crQ0 + (k - 4) * stride)));
    } else {
        __m128i r[16];
        for (int i = 0; i < 16; ++i)
            r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(planes[i >> 3] + (i & 7) * stride - 4));
        transpose16x8(r, s);
    }
    const int indexA[2] = {indexACb, indexACr}, indexB[2] = {indexBCb, indexBCr};
    Lines half[2];
    bool changed = false;
    for (int h = 0; h < 2; ++h) {
        Lines& l = half[h];
        __m128i* f[8] = {&l.p3, &l.p2, &l.p1, &l.p0, &l.q0, &l.q1, &l.q2, &l.q3};
        for (int k = 0; k < 8; ++k)
            *f[k] = h ? hi16(s[k]) : lo16(s[k]);
        const __m128i av = _mm_set1_epi16(trovDeblockAlphaTable[indexA[h]]);
        const __m128i bv = _mm_set1_epi16(trovDeblockBetaTable[indexB[h]]);
        changed |= filter8<true, true>(l, bsv, tcOf(indexA[h]), av, bv, true);
    }
    if (!changed)
        return;
    s[3] = _mm_packus_epi16(half[0].p0, half[1].p0);
    s[4] = _mm_packus_epi16(half[0].q0, half[1].q0);
    if (direction == 1) {
        for (int k = 3; k < 5; ++k) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(cbQ0 + (k - 4) * stride), s[k]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(crQ0 + (k - 4) * stride), _mm_unpackhi_epi64(s[k], s[k]));
        }
    } else {
        __m128i r[16];
        transpose8x16(s, r);
        for (int i = 0; i < 16; ++i)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(planes[i >> 3] + (i & 7) * stride - 4), r[i]);
    }
}

// All vertical luma edges of one macroblock with one transposition in and one
// out: columns -4 .. 15 of the sixteen rows become twenty column vectors, the
// edges are filtered left to right on them, and the columns go back.
void trovFilterLumaVerticalEdgesSse2(uint8_t* luma, int stride, const uint8_t bs[4][4], const int indexA[4],
                                     const int indexB[4], unsigned edgeMask)
{
    // Columns -4 .. 3 (or 0 .. 7), 4 .. 11 and 8 .. 15 as three 16x8
    // transpositions; col[c + 4] is column c.
    __m128i col[20];
    // Columns left of the macroblock are touched only when its left edge is
    // filtered.
    const int partStart[3] = {(edgeMask & 1u) ? -4 : 0, 4, 8};
    {
        __m128i r[16], t[8];
        for (int part = 0; part < 3; ++part) {
            const int first = partStart[part];
            for (int i = 0; i < 16; ++i)
                r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + i * stride + first));
            transpose16x8(r, t);
            for (int k = 0; k < 8; ++k)
                col[first + 4 + k] = t[k];
        }
    }
    const __m128i zero = _mm_setzero_si128();
    unsigned changedColumns = 0;
    for (int e = 0; e < 4; ++e) {
        if (!(edgeMask & (1u << e)))
            continue;
        const int alpha = trovDeblockAlphaTable[indexA[e]], beta = trovDeblockBetaTable[indexB[e]];
        if (alpha == 0 || beta == 0)
            continue;
        const uint8_t* b = bs[e];
        if ((b[0] | b[1] | b[2] | b[3]) == 0)
            continue;
        const uint8_t* tc0Row = trovDeblockTc0Table[indexA[e]];
        int32_t bsWord;
        std::memcpy(&bsWord, b, 4);
        __m128i bsBytes = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bsWord), _mm_cvtsi32_si128(bsWord));
        bsBytes = _mm_unpacklo_epi16(bsBytes, bsBytes);
        bool strong = false, normal = false;
        for (int i = 0; i < 4; ++i) {
            strong |= b[i] == 4;
            normal |= b[i] > 0 && b[i] < 4;
        }
        const __m128i av = _mm_set1_epi16(static_cast<int16_t>(alpha)), bv = _mm_set1_epi16(static_cast<int16_t>(beta));
        __m128i* s = col + 4 * e; // p3 of edge e is column 4e - 4
        Lines half[2];
        bool changed = false;
        for (int h = 0; h < 2; ++h) {
            Lines& l = half[h];
            __m128i* f[8] = {&l.p3, &l.p2, &l.p1, &l.p0, &l.q0, &l.q1, &l.q2, &l.q3};
            for (int k = 0; k < 8; ++k)
                *f[k] = h ? hi16(s[k]) : lo16(s[k]);
            const __m128i bsv = h ? _mm_unpackhi_epi8(bsBytes, zero) : _mm_unpacklo_epi8(bsBytes, zero);
            __m128i tc = _mm_and_si128(_mm_cmpeq_epi16(bsv, _mm_set1_epi16(1)), _mm_set1_epi16(tc0Row[1]));
            tc = _mm_or_si128(tc, _mm_and_si128(_mm_cmpeq_epi16(bsv, _mm_set1_epi16(2)), _mm_set1_epi16(tc0Row[2])));
            tc = _mm_or_si128(tc, _mm_and_si128(_mm_cmpeq_epi16(bsv, _mm_set1_epi16(3)), _mm_set1_epi16(tc0Row[3])));
            if (strong && normal)
                changed |= filter8<true, true>(l, bsv, tc, av, bv, false);
            else if (strong)
                changed |= filter8<true, false>(l, bsv, tc, av, bv, false);
            else
                changed |= filter8<false, true>(l, bsv, tc, av, bv, false);
        }
        if (!changed)
            continue;
        s[1] = _mm_packus_epi16(half[0].p2, half[1].p2);
        s[2] = _mm_packus_epi16(half[0].p1, half[1].p1);
        s[3] = _mm_packus_epi16(half[0].p0, half[1].p0);
        s[4] = _mm_packus_epi16(half[0].q0, half[1].q0);
        s[5] = _mm_packus_epi16(half[0].q1, half[1].q1);
        s[6] = _mm_packus_epi16(half[0].q2, half[1].q2);
        changedColumns |= 1u << e;
    }
    if (!changedColumns)
        return;
    // Back in the same three 8-column parts; the overlaps are written twice
    // with the same values.
    __m128i r[16];
    for (int part = 0; part < 3; ++part) {
        const int first = partStart[part];
        transpose8x16(col + first + 4, r);
        for (int i = 0; i < 16; ++i)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(luma + i * stride + first), r[i]);
    }
}
