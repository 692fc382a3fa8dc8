// SSE2 twin of the deblocking edge filter: all lines of an edge at once, one
// lane per line, with the per-line decisions as masks.  Vertical edges are
// transposed in and out; the macroblock pass hands over all edges of one
// plane and direction, so each macroblock is loaded and stored once per
// direction.  Edges whose lines all have bS 0 .. 3, or all bS 0 or 4 (every
// edge the codec's boundary strengths give), run in byte lanes, sixteen
// lines at a time, with 16 bits only where a sum needs them; an edge mixing
// bS 4 with bS 1 .. 3 runs in 16-bit lanes.  Every value is the portable
// filter's, so the samples are identical.
#include <emmintrin.h>

#include <cstring>

#include "deblock.h"

#define TROV_DEBLOCK_INLINE inline __attribute__((always_inline))

namespace {

TROV_DEBLOCK_INLINE __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
TROV_DEBLOCK_INLINE __m128i select(__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
TROV_DEBLOCK_INLINE __m128i clamp16(__m128i x, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(x, lo), hi); }

// The eight samples p3 .. q3 of eight lines, one lane per line.
struct Lines {
    __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// The 16-bit form: filters eight lines; returns false when no line changes.  Strong and
// Normal say whether any line of the edge has bS 4 or bS 1 .. 3, so an edge
// computes only the filters its lines use.
template <bool Strong, bool Normal, bool Chroma>
TROV_DEBLOCK_INLINE bool filter8(Lines& l, __m128i bs, __m128i tc0, __m128i alpha, __m128i beta)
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

    if (Chroma) {
        __m128i p0n = p0w, q0n = q0w;
        if (Normal) {
            const __m128i tc = _mm_add_epi16(tc0, _mm_set1_epi16(1));
            const __m128i delta = clamp16(d0, _mm_sub_epi16(zero, tc), tc);
            p0n = _mm_add_epi16(l.p0, delta);
            q0n = _mm_sub_epi16(l.q0, delta);
            if (Strong) {
                p0n = select(bs4, p0w, p0n);
                q0n = select(bs4, q0w, q0n);
            }
        }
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
TROV_DEBLOCK_INLINE void transpose16x8(const __m128i r[16], __m128i col[8])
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
TROV_DEBLOCK_INLINE void transpose8x16(const __m128i col[8], __m128i r[16])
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

TROV_DEBLOCK_INLINE __m128i lo16(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
TROV_DEBLOCK_INLINE __m128i hi16(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }

TROV_DEBLOCK_INLINE uint32_t word4(const uint8_t b[4])
{
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}

// tC0 of each segment by its bS, packed like the bS record.
TROV_DEBLOCK_INLINE uint32_t tcWord(const uint8_t b[4], const uint8_t* tc0Row)
{
    return static_cast<uint32_t>(tc0Row[b[0]]) | static_cast<uint32_t>(tc0Row[b[1]]) << 8 |
           static_cast<uint32_t>(tc0Row[b[2]]) << 16 | static_cast<uint32_t>(tc0Row[b[3]]) << 24;
}

// Sixteen lines, line l taking byte l >> 2 of the word.
TROV_DEBLOCK_INLINE __m128i spread16(uint32_t word)
{
    __m128i x = _mm_cvtsi32_si128(static_cast<int>(word));
    x = _mm_unpacklo_epi8(x, x);
    return _mm_unpacklo_epi16(x, x);
}

// Eight 4:2:0 chroma lines, line l taking byte l >> 1 of the word.
TROV_DEBLOCK_INLINE __m128i spread8(uint32_t word)
{
    const __m128i x = _mm_cvtsi32_si128(static_cast<int>(word));
    return _mm_unpacklo_epi8(x, x);
}

// Which filters the segments of an edge need: any bS 4, any bS 1 .. 3.
struct EdgeKind {
    bool strong, normal;
};
TROV_DEBLOCK_INLINE EdgeKind kindOf(const uint8_t b[4])
{
    EdgeKind k{false, false};
    for (int i = 0; i < 4; ++i) {
        k.strong |= b[i] == 4;
        k.normal |= b[i] > 0 && b[i] < 4;
    }
    return k;
}

// ---- Byte-lane forms: sixteen lines at once for the common edges ----

TROV_DEBLOCK_INLINE __m128i absDiff8(__m128i a, __m128i b)
{
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// All ones where x < t (unsigned bytes); tMinus1 holds t - 1 for t >= 1.
TROV_DEBLOCK_INLINE __m128i below8(__m128i x, __m128i tMinus1)
{
    return _mm_cmpeq_epi8(_mm_subs_epu8(x, tMinus1), _mm_setzero_si128());
}

// (a + b) >> 1 without overflow: the rounded average less the carried bit.
TROV_DEBLOCK_INLINE __m128i floorAvg8(__m128i a, __m128i b)
{
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The per-lane thresholds alpha - 1 and beta - 1 of two halves (lanes 0 .. 7
// and 8 .. 15), and the lanes whose half can filter at all (alpha, beta > 0).
struct Thresholds8 {
    __m128i alpha1, beta1, enabled;
};
TROV_DEBLOCK_INLINE Thresholds8 thresholds8(const int alpha[2], const int beta[2])
{
    auto pair = [](int lo, int hi) {
        return _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(lo)), _mm_set1_epi8(static_cast<char>(hi)));
    };
    const bool on0 = alpha[0] > 0 && beta[0] > 0, on1 = alpha[1] > 0 && beta[1] > 0;
    return {pair(alpha[0] - 1, alpha[1] - 1), pair(beta[0] - 1, beta[1] - 1), pair(on0 ? -1 : 0, on1 ? -1 : 0)};
}

// The lines that pass the three threshold tests and have bS > 0.
TROV_DEBLOCK_INLINE __m128i passMask8(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i bsBytes,
                                      const Thresholds8& t)
{
    __m128i m = _mm_andnot_si128(_mm_cmpeq_epi8(bsBytes, _mm_setzero_si128()), t.enabled);
    m = _mm_and_si128(m, below8(absDiff8(p0, q0), t.alpha1));
    m = _mm_and_si128(m, below8(absDiff8(q1, q0), t.beta1));
    return _mm_and_si128(m, below8(absDiff8(p1, p0), t.beta1));
}

// p0 + delta and q0 - delta clipped to 0 .. 255, delta = clip3(-tc, tc,
// ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3).  The sum needs 16 bits; the clipped
// delta is split into its positive and negative parts, which saturating byte
// arithmetic adds and subtracts with the 0 .. 255 clip built in.
TROV_DEBLOCK_INLINE void applyDelta8(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i tc)
{
    const __m128i zero = _mm_setzero_si128(), four = _mm_set1_epi16(4);
    __m128i pos[2], neg[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i P1 = h ? _mm_unpackhi_epi8(p1, zero) : _mm_unpacklo_epi8(p1, zero);
        const __m128i P0 = h ? _mm_unpackhi_epi8(p0, zero) : _mm_unpacklo_epi8(p0, zero);
        const __m128i Q0 = h ? _mm_unpackhi_epi8(q0, zero) : _mm_unpacklo_epi8(q0, zero);
        const __m128i Q1 = h ? _mm_unpackhi_epi8(q1, zero) : _mm_unpacklo_epi8(q1, zero);
        const __m128i T = h ? _mm_unpackhi_epi8(tc, zero) : _mm_unpacklo_epi8(tc, zero);
        __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(Q0, P0), 2), _mm_sub_epi16(P1, Q1));
        d = _mm_srai_epi16(_mm_add_epi16(d, four), 3);
        d = _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(zero, T)), T);
        pos[h] = d;
        neg[h] = _mm_sub_epi16(zero, d);
    }
    const __m128i dp = _mm_packus_epi16(pos[0], pos[1]), dn = _mm_packus_epi16(neg[0], neg[1]);
    p0 = _mm_subs_epu8(_mm_adds_epu8(p0, dp), dn);
    q0 = _mm_subs_epu8(_mm_adds_epu8(q0, dn), dp);
}

// Luma lines with bS 0 .. 3 only, s[0 .. 7] = p3 .. q3.  tC0 is masked to 0
// on the lines that are not filtered, which leaves them unchanged.
TROV_DEBLOCK_INLINE bool lumaNormal8(__m128i* s, __m128i bsBytes, __m128i tc0Bytes, const Thresholds8& t)
{
    const __m128i p2 = s[1], p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5], q2 = s[6];
    const __m128i m = passMask8(p1, p0, q0, q1, bsBytes, t);
    if (_mm_movemask_epi8(m) == 0)
        return false;
    const __m128i ap = _mm_and_si128(m, below8(absDiff8(p2, p0), t.beta1));
    const __m128i aq = _mm_and_si128(m, below8(absDiff8(q2, q0), t.beta1));
    const __m128i tc0 = _mm_and_si128(m, tc0Bytes);
    // tC = tC0 + (ap < beta) + (aq < beta); the masks are -1 where set.
    const __m128i tc = _mm_sub_epi8(_mm_sub_epi8(tc0, ap), aq);
    // p1 + clip3(-tC0, tC0, (p2 + ((p0 + q0 + 1) >> 1) - 2 p1) >> 1) is
    // ((p2 + avg) >> 1) clipped to p1 -+ tC0, both bounds inside 0 .. 255.
    const __m128i avg = _mm_avg_epu8(p0, q0);
    const __m128i tp = _mm_and_si128(tc0, ap), tq = _mm_and_si128(tc0, aq);
    s[2] = _mm_min_epu8(_mm_max_epu8(floorAvg8(p2, avg), _mm_subs_epu8(p1, tp)), _mm_adds_epu8(p1, tp));
    s[5] = _mm_min_epu8(_mm_max_epu8(floorAvg8(q2, avg), _mm_subs_epu8(q1, tq)), _mm_adds_epu8(q1, tq));
    __m128i np0 = p0, nq0 = q0;
    applyDelta8(p1, np0, nq0, q1, tc);
    s[3] = np0;
    s[4] = nq0;
    return true;
}

// Luma lines with bS 0 or 4 only, s[0 .. 7] = p3 .. q3.  The decisions and
// the three-tap p0 / q0 are formed in byte lanes, the strong filter's sums
// in 16 bits.  strong1 holds (alpha >> 2) + 2 - 1.
TROV_DEBLOCK_INLINE bool lumaStrong8(__m128i* s, __m128i bsBytes, const Thresholds8& t, __m128i strong1)
{
    const __m128i p3 = s[0], p2 = s[1], p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5], q2 = s[6], q3 = s[7];
    const __m128i m = passMask8(p1, p0, q0, q1, bsBytes, t);
    if (_mm_movemask_epi8(m) == 0)
        return false;
    const __m128i smooth = _mm_and_si128(m, below8(absDiff8(p0, q0), strong1));
    const __m128i pS = _mm_and_si128(smooth, below8(absDiff8(p2, p0), t.beta1));
    const __m128i qS = _mm_and_si128(smooth, below8(absDiff8(q2, q0), t.beta1));
    // (2 p1 + p0 + q1 + 2) >> 2 as the rounded average of p1 and (p0 + q1) >> 1.
    const __m128i p0w = _mm_avg_epu8(p1, floorAvg8(p0, q1)), q0w = _mm_avg_epu8(q1, floorAvg8(q0, p1));
    __m128i out[6][2];
    if (_mm_movemask_epi8(_mm_or_si128(pS, qS))) {
        const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
        for (int h = 0; h < 2; ++h) {
            auto w = [&](__m128i v) { return h ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero); };
            const __m128i P3 = w(p3), P2 = w(p2), P1 = w(p1), P0 = w(p0), Q0 = w(q0), Q1 = w(q1), Q2 = w(q2),
                          Q3 = w(q3);
            const __m128i sumPQ = _mm_add_epi16(P0, Q0);
            out[0][h] = _mm_srai_epi16(
                _mm_add_epi16(_mm_add_epi16(P2, _mm_slli_epi16(_mm_add_epi16(P1, sumPQ), 1)), _mm_add_epi16(Q1, four)), 3);
            out[1][h] = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(P2, P1), _mm_add_epi16(sumPQ, two)), 2);
            out[2][h] = _mm_srai_epi16(
                _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(P3, 1), _mm_add_epi16(_mm_slli_epi16(P2, 1), P2)),
                              _mm_add_epi16(_mm_add_epi16(P1, sumPQ), four)),
                3);
            out[3][h] = _mm_srai_epi16(
                _mm_add_epi16(_mm_add_epi16(Q2, _mm_slli_epi16(_mm_add_epi16(Q1, sumPQ), 1)), _mm_add_epi16(P1, four)), 3);
            out[4][h] = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(Q2, Q1), _mm_add_epi16(sumPQ, two)), 2);
            out[5][h] = _mm_srai_epi16(
                _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(Q3, 1), _mm_add_epi16(_mm_slli_epi16(Q2, 1), Q2)),
                              _mm_add_epi16(_mm_add_epi16(Q1, sumPQ), four)),
                3);
        }
        s[1] = select(pS, _mm_packus_epi16(out[2][0], out[2][1]), p2);
        s[2] = select(pS, _mm_packus_epi16(out[1][0], out[1][1]), p1);
        s[3] = select(pS, _mm_packus_epi16(out[0][0], out[0][1]), select(m, p0w, p0));
        s[4] = select(qS, _mm_packus_epi16(out[3][0], out[3][1]), select(m, q0w, q0));
        s[5] = select(qS, _mm_packus_epi16(out[4][0], out[4][1]), q1);
        s[6] = select(qS, _mm_packus_epi16(out[5][0], out[5][1]), q2);
        return true;
    }
    s[3] = select(m, p0w, p0);
    s[4] = select(m, q0w, q0);
    return true;
}

// Chroma lines with bS 0 .. 3 only, s[0 .. 3] = p1 .. q1: tC = tC0 + 1.
TROV_DEBLOCK_INLINE bool chromaNormal8(__m128i* s, __m128i bsBytes, __m128i tc0Bytes, const Thresholds8& t)
{
    const __m128i m = passMask8(s[0], s[1], s[2], s[3], bsBytes, t);
    if (_mm_movemask_epi8(m) == 0)
        return false;
    const __m128i tc = _mm_and_si128(m, _mm_add_epi8(tc0Bytes, _mm_set1_epi8(1)));
    applyDelta8(s[0], s[1], s[2], s[3], tc);
    return true;
}

// Chroma lines with bS 0 or 4 only: p0' = (2 p1 + p0 + q1 + 2) >> 2, which
// equals the rounded average of p1 and (p0 + q1) >> 1 (and so for q0).
TROV_DEBLOCK_INLINE bool chromaStrong8(__m128i* s, __m128i bsBytes, const Thresholds8& t)
{
    const __m128i p1 = s[0], p0 = s[1], q0 = s[2], q1 = s[3];
    const __m128i m = passMask8(p1, p0, q0, q1, bsBytes, t);
    if (_mm_movemask_epi8(m) == 0)
        return false;
    s[1] = select(m, _mm_avg_epu8(p1, floorAvg8(p0, q1)), p0);
    s[2] = select(m, _mm_avg_epu8(q1, floorAvg8(q0, p1)), q0);
    return true;
}

// Luma lines in byte lanes, s[0 .. 7] = p3 .. q3; p2 .. q2 are rewritten.
// Returns false when no line changes.
template <bool Strong, bool Normal>
TROV_DEBLOCK_INLINE bool lumaLines(__m128i* s, __m128i bsBytes, __m128i tcBytes, __m128i av, __m128i bv)
{
    Lines half[2];
    bool changed = false;
    for (int h = 0; h < 2; ++h) {
        Lines& l = half[h];
        __m128i* f[8] = {&l.p3, &l.p2, &l.p1, &l.p0, &l.q0, &l.q1, &l.q2, &l.q3};
        for (int k = 0; k < 8; ++k)
            *f[k] = h ? hi16(s[k]) : lo16(s[k]);
        changed |= filter8<Strong, Normal, false>(l, h ? hi16(bsBytes) : lo16(bsBytes),
                                                  h ? hi16(tcBytes) : lo16(tcBytes), av, bv);
    }
    if (!changed)
        return false;
    s[1] = _mm_packus_epi16(half[0].p2, half[1].p2);
    s[2] = _mm_packus_epi16(half[0].p1, half[1].p1);
    s[3] = _mm_packus_epi16(half[0].p0, half[1].p0);
    s[4] = _mm_packus_epi16(half[0].q0, half[1].q0);
    s[5] = _mm_packus_epi16(half[0].q1, half[1].q1);
    s[6] = _mm_packus_epi16(half[0].q2, half[1].q2);
    return true;
}

// One luma edge of sixteen lines held in s[0 .. 7].
TROV_DEBLOCK_INLINE bool lumaEdge(__m128i* s, const uint8_t b[4], int indexA, int indexB)
{
    const int alpha = trovDeblockAlphaTable[indexA], beta = trovDeblockBetaTable[indexB];
    const uint32_t word = word4(b);
    if (alpha == 0 || beta == 0 || word == 0)
        return false; // no line can pass the thresholds
    const __m128i bsBytes = spread16(word), tcBytes = spread16(tcWord(b, trovDeblockTc0Table[indexA]));
    const __m128i av = _mm_set1_epi16(static_cast<int16_t>(alpha)), bv = _mm_set1_epi16(static_cast<int16_t>(beta));
    const EdgeKind kind = kindOf(b);
    if (kind.strong && kind.normal)
        return lumaLines<true, true>(s, bsBytes, tcBytes, av, bv);
    const int alphas[2] = {alpha, alpha}, betas[2] = {beta, beta};
    const Thresholds8 t = thresholds8(alphas, betas);
    if (kind.strong)
        return lumaStrong8(s, bsBytes, t, _mm_set1_epi8(static_cast<char>((alpha >> 2) + 1)));
    return lumaNormal8(s, bsBytes, tcBytes, t);
}

// Chroma lines in byte lanes, s[0 .. 3] = p1 .. q1; lanes 0 .. 7 use the
// first thresholds, lanes 8 .. 15 the second.  p0 and q0 are rewritten.
template <bool Strong, bool Normal>
TROV_DEBLOCK_INLINE bool chromaLines(__m128i* s, __m128i bsBytes, __m128i tcBytes, const __m128i av[2],
                                     const __m128i bv[2])
{
    Lines half[2];
    bool changed = false;
    const __m128i zero = _mm_setzero_si128();
    for (int h = 0; h < 2; ++h) {
        Lines& l = half[h];
        l.p3 = l.p2 = l.q2 = l.q3 = zero;
        l.p1 = h ? hi16(s[0]) : lo16(s[0]);
        l.p0 = h ? hi16(s[1]) : lo16(s[1]);
        l.q0 = h ? hi16(s[2]) : lo16(s[2]);
        l.q1 = h ? hi16(s[3]) : lo16(s[3]);
        changed |= filter8<Strong, Normal, true>(l, h ? hi16(bsBytes) : lo16(bsBytes),
                                                 h ? hi16(tcBytes) : lo16(tcBytes), av[h], bv[h]);
    }
    if (!changed)
        return false;
    s[1] = _mm_packus_epi16(half[0].p0, half[1].p0);
    s[2] = _mm_packus_epi16(half[0].q0, half[1].q0);
    return true;
}

// One chroma edge in s[0 .. 3]: bS and tC0 bytes per lane, thresholds per half.
TROV_DEBLOCK_INLINE bool chromaEdge(__m128i* s, const uint8_t b[4], __m128i bsBytes, __m128i tcBytes,
                                    const int alpha[2], const int beta[2])
{
    if (word4(b) == 0 || ((alpha[0] == 0 || beta[0] == 0) && (alpha[1] == 0 || beta[1] == 0)))
        return false;
    const __m128i av[2] = {_mm_set1_epi16(static_cast<int16_t>(alpha[0])), _mm_set1_epi16(static_cast<int16_t>(alpha[1]))};
    const __m128i bv[2] = {_mm_set1_epi16(static_cast<int16_t>(beta[0])), _mm_set1_epi16(static_cast<int16_t>(beta[1]))};
    const EdgeKind kind = kindOf(b);
    if (kind.strong && kind.normal)
        return chromaLines<true, true>(s, bsBytes, tcBytes, av, bv);
    if (kind.strong)
        return chromaStrong8(s, bsBytes, thresholds8(alpha, beta));
    return chromaNormal8(s, bsBytes, tcBytes, thresholds8(alpha, beta));
}

// The bS and tC0 lanes of a 4:2:0 chroma pair: Cb lines in lanes 0 .. 7, Cr
// lines in lanes 8 .. 15, each line using bS byte line >> 1.
TROV_DEBLOCK_INLINE bool chromaPairEdge(__m128i* s, const uint8_t b[4], int indexACb, int indexBCb, int indexACr,
                                        int indexBCr)
{
    const __m128i bs8 = spread8(word4(b));
    const __m128i tcBytes = _mm_unpacklo_epi64(spread8(tcWord(b, trovDeblockTc0Table[indexACb])),
                                               spread8(tcWord(b, trovDeblockTc0Table[indexACr])));
    const int alpha[2] = {trovDeblockAlphaTable[indexACb], trovDeblockAlphaTable[indexACr]};
    const int beta[2] = {trovDeblockBetaTable[indexBCb], trovDeblockBetaTable[indexBCr]};
    return chromaEdge(s, b, _mm_unpacklo_epi64(bs8, bs8), tcBytes, alpha, beta);
}

TROV_DEBLOCK_INLINE __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
TROV_DEBLOCK_INLINE void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

} // namespace

void trovFilterEdgeSse2(uint8_t* q0, const uint8_t bs[4], int indexA, int indexB, int direction, int stride,
                        int chroma, int lineStep)
{
    const int alpha = trovDeblockAlphaTable[indexA], beta = trovDeblockBetaTable[indexB];
    if (alpha == 0 || beta == 0 || word4(bs) == 0)
        return; // no line can pass the thresholds
    // A 4:2:0 chroma edge has eight lines, line k using bS byte k >> 1.
    const int lines = lineStep ? 8 : 16;

    // Gather the eight samples of every line into byte vectors, lane = line.
    __m128i s[8];
    if (direction == 1) {
        for (int k = 0; k < 8; ++k) {
            const uint8_t* row = q0 + (k - 4) * stride;
            s[k] = lines == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row)) : load8(row);
        }
    } else {
        __m128i r[16];
        for (int i = 0; i < 16; ++i)
            r[i] = i < lines ? load8(q0 + i * stride - 4) : _mm_setzero_si128();
        transpose16x8(r, s);
    }

    bool changed;
    if (!chroma) {
        changed = lumaEdge(s, bs, indexA, indexB);
    } else {
        const uint32_t word = word4(bs), tc = tcWord(bs, trovDeblockTc0Table[indexA]);
        const __m128i bsBytes = lines == 16 ? spread16(word) : spread8(word);
        const __m128i tcBytes = lines == 16 ? spread16(tc) : spread8(tc);
        const int a[2] = {alpha, alpha}, b[2] = {beta, beta};
        changed = chromaEdge(s + 2, bs, bsBytes, tcBytes, a, b);
    }
    if (!changed)
        return;

    if (direction == 1) {
        for (int k = 1; k < 7; ++k) {
            uint8_t* row = q0 + (k - 4) * stride;
            if (lines == 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row), s[k]);
            else
                store8(row, s[k]);
        }
    } else {
        __m128i r[16];
        transpose8x16(s, r);
        for (int i = 0; i < lines; ++i)
            store8(q0 + i * stride - 4, r[i]);
    }
}

// Both 4:2:0 chroma planes of one edge at once: Cb in lanes 0 .. 7, Cr in
// lanes 8 .. 15, each with its own thresholds.
void trovFilterChromaPairSse2(uint8_t* cbQ0, uint8_t* crQ0, const uint8_t bs[4], int indexACb, int indexBCb,
                              int indexACr, int indexBCr, int direction, int stride)
{
    uint8_t* planes[2] = {cbQ0, crQ0};
    __m128i s[8];
    if (direction == 1) {
        for (int k = 0; k < 8; ++k)
            s[k] = _mm_unpacklo_epi64(load8(cbQ0 + (k - 4) * stride), load8(crQ0 + (k - 4) * stride));
    } else {
        __m128i r[16];
        for (int i = 0; i < 16; ++i)
            r[i] = load8(planes[i >> 3] + (i & 7) * stride - 4);
        transpose16x8(r, s);
    }
    if (!chromaPairEdge(s + 2, bs, indexACb, indexBCb, indexACr, indexBCr))
        return;
    if (direction == 1) {
        for (int k = 3; k < 5; ++k) {
            store8(cbQ0 + (k - 4) * stride, s[k]);
            store8(crQ0 + (k - 4) * stride, _mm_unpackhi_epi64(s[k], s[k]));
        }
    } else {
        __m128i r[16];
        transpose8x16(s, r);
        for (int i = 0; i < 16; ++i)
            store8(planes[i >> 3] + (i & 7) * stride - 4, r[i]);
    }
}

// All vertical luma edges of one macroblock with one transposition in and one
// out: columns -4 .. 15 of the sixteen rows become twenty column vectors, the
// edges are filtered left to right on them, and the columns go back.
void trovFilterLumaVerticalEdgesSse2(uint8_t* luma, int stride, const uint8_t bs[4][4], const int indexA[4],
                                     const int indexB[4], unsigned edgeMask)
{
    // Columns -4 .. 3 (or 0 .. 7), 4 .. 11 and 8 .. 15 as three 16x8
    // transpositions; col[c + 4] is column c.  Columns left of the
    // macroblock are touched only when its left edge is filtered.
    __m128i col[20];
    const int partStart[3] = {(edgeMask & 1u) ? -4 : 0, 4, 8};
    // The parts the edges read (edge e reads columns 4e - 4 .. 4e + 3): only
    // these are transposed in and back.
    unsigned parts = 0;
    if (edgeMask & 3u)
        parts |= 1u;
    if ((edgeMask & 4u) || (edgeMask & 3u) == 3u)
        parts |= 2u;
    if (edgeMask & 8u)
        parts |= 4u;
    {
        __m128i r[16], t[8];
        for (int part = 0; part < 3; ++part) {
            if (!(parts & (1u << part)))
                continue;
            const int first = partStart[part];
            for (int i = 0; i < 16; ++i)
                r[i] = load8(luma + i * stride + first);
            transpose16x8(r, t);
            for (int k = 0; k < 8; ++k)
                col[first + 4 + k] = t[k];
        }
    }
    bool changed = false;
    for (int e = 0; e < 4; ++e)
        if (edgeMask & (1u << e))
            changed |= lumaEdge(col + 4 * e, bs[e], indexA[e], indexB[e]); // p3 of edge e is column 4e - 4
    if (!changed)
        return;
    // Back in the same 8-column parts; the overlaps are written twice with
    // the same values.
    __m128i r[16];
    for (int part = 0; part < 3; ++part) {
        if (!(parts & (1u << part)))
            continue;
        const int first = partStart[part];
        transpose8x16(col + (first + 4), r);  // index first, so no pointer leaves col
        for (int i = 0; i < 16; ++i)
            store8(luma + i * stride + first, r[i]);
    }
}

// All horizontal luma edges of one macroblock: rows -4 .. 15 are loaded once,
// the edges are filtered top to bottom on them, and the rows go back.
void trovFilterLumaHorizontalEdgesSse2(uint8_t* luma, int stride, const uint8_t bs[4][4], const int indexA[4],
                                       const int indexB[4], unsigned edgeMask)
{
    // row[r + 4] is row r; rows above the macroblock only for its top edge.
    __m128i row[20];
    const int first = (edgeMask & 1u) ? -4 : 0;
    for (int r = first; r < 16; ++r)
        row[r + 4] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + r * stride));
    unsigned changed = 0;
    for (int e = 0; e < 4; ++e)
        if ((edgeMask & (1u << e)) && lumaEdge(row + 4 * e, bs[e], indexA[e], indexB[e]))
            changed |= 1u << e;
    // Edge e rewrites rows 4e - 3 .. 4e + 2.
    for (int e = 0; e < 4; ++e)
        if (changed & (1u << e))
            for (int r = 4 * e - 3; r < 4 * e + 3; ++r)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + r * stride), row[r + 4]);
}

// Chroma edges 0 and 4 of a 4:2:0 macroblock in one direction, both planes in
// one pass: the samples -2 .. 5 across the edges (0 .. 7 when edge 0 is not
// filtered) of Cb lines 0 .. 7 and Cr lines 0 .. 7 as sixteen lanes.
void trovFilterChromaEdgesSse2(uint8_t* cb, uint8_t* cr, int stride, int direction, const uint8_t bs[2][4],
                               const int indexACb[2], const int indexBCb[2], const int indexACr[2],
                               const int indexBCr[2], unsigned edgeMask)
{
    const int first = (edgeMask & 1u) ? -2 : 0;
    __m128i s[8];
    if (direction == 1) {
        for (int k = 0; k < 8; ++k)
            s[k] = _mm_unpacklo_epi64(load8(cb + (first + k) * stride), load8(cr + (first + k) * stride));
    } else {
        __m128i r[16];
        for (int i = 0; i < 8; ++i) {
            r[i] = load8(cb + i * stride + first);
            r[8 + i] = load8(cr + i * stride + first);
        }
        transpose16x8(r, s);
    }
    // p1 of edge 0 is sample -2, p1 of the edge at 4 is sample 2.
    bool changed = false;
    if (edgeMask & 1u)
        changed |= chromaPairEdge(s + (-2 - first), bs[0], indexACb[0], indexBCb[0], indexACr[0], indexBCr[0]);
    if (edgeMask & 2u)
        changed |= chromaPairEdge(s + (2 - first), bs[1], indexACb[1], indexBCb[1], indexACr[1], indexBCr[1]);
    if (!changed)
        return;
    if (direction == 1) {
        for (int k = 0; k < 8; ++k) {
            store8(cb + (first + k) * stride, s[k]);
            store8(cr + (first + k) * stride, _mm_unpackhi_epi64(s[k], s[k]));
        }
    } else {
        __m128i r[16];
        transpose8x16(s, r);
        for (int i = 0; i < 8; ++i) {
            store8(cb + i * stride + first, r[i]);
            store8(cr + i * stride + first, r[8 + i]);
        }
    }
}

#undef TROV_DEBLOCK_INLINE
