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
#include "deblock_lanes.h"
#include "deblock_transpose.h"

#define TROV_DEBLOCK_INLINE inline __attribute__((always_inline))

namespace {

TROV_DEBLOCK_INLINE __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
TROV_DEBLOCK_INLINE __m128i select(__m128i m, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
}
TROV_DEBLOCK_INLINE __m128i clamp16(__m128i x, __m128i lo, __m128i hi)
{
    return _mm_min_epi16(_mm_max_epi16(x, lo), hi);
}

// The eight samples p3 .. q3 of eight lines, one lane per line.
struct Lines {
    __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// The 16-bit form: filters eight lines; returns false when no line changes.  Strong and
// Normal say whether any line of the edge has bS 4 or bS 1 .. 3, so an edge
// computes only the filters its lines use.
template<bool Strong, bool Normal, bool Chroma>
TROV_DEBLOCK_INLINE bool filter8(Lines &l, __m128i bs, __m128i tc0, __m128i alpha, __m128i beta)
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
    const __m128i p0w =
        _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p1, 1), _mm_add_epi16(l.p0, l.q1)), two), 2);
    const __m128i q0w =
        _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.q1, 1), _mm_add_epi16(l.q0, l.p1)), two), 2);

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
        l.p1,
        clamp16(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.p2, avgPQ), _mm_slli_epi16(l.p1, 1)), 1), ntc0, tc0));
    const __m128i q1n = _mm_add_epi16(
        l.q1,
        clamp16(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(l.q2, avgPQ), _mm_slli_epi16(l.q1, 1)), 1), ntc0, tc0));

    // bS 4: the strong filter where the side is smooth enough.
    const __m128i strong =
        _mm_cmplt_epi16(abs16(_mm_sub_epi16(l.p0, l.q0)), _mm_add_epi16(_mm_srai_epi16(alpha, 2), two));
    const __m128i pS = _mm_and_si128(apm, strong), qS = _mm_and_si128(aqm, strong);
    const __m128i sumPQ = _mm_add_epi16(l.p0, l.q0);
    const __m128i p0s = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(l.p2, _mm_slli_epi16(_mm_add_epi16(l.p1, sumPQ), 1)), _mm_add_epi16(l.q1, four)),
        3);
    const __m128i p1s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(l.p2, l.p1), _mm_add_epi16(sumPQ, two)), 2);
    const __m128i p2s = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(l.p3, 1), _mm_add_epi16(_mm_slli_epi16(l.p2, 1), l.p2)),
                      _mm_add_epi16(_mm_add_epi16(l.p1, sumPQ), four)),
        3);
    const __m128i q0s = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(l.q2, _mm_slli_epi16(_mm_add_epi16(l.q1, sumPQ), 1)), _mm_add_epi16(l.p1, four)),
        3);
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

// The unpacks the shared transpositions take.
struct Unpack128 {
    static TROV_DEBLOCK_INLINE __m128i lo8(__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); }
    static TROV_DEBLOCK_INLINE __m128i hi8(__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); }
    static TROV_DEBLOCK_INLINE __m128i lo16(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
    static TROV_DEBLOCK_INLINE __m128i hi16(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
    static TROV_DEBLOCK_INLINE __m128i lo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
    static TROV_DEBLOCK_INLINE __m128i hi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
    static TROV_DEBLOCK_INLINE __m128i lo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
    static TROV_DEBLOCK_INLINE __m128i hi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }
};

// 16 rows of 8 bytes -> 8 vectors of 16 bytes (column k of every row).
TROV_DEBLOCK_INLINE void transpose16x8(const __m128i r[16], __m128i col[8])
{
    trovDeblockTranspose16x8<Unpack128>(r, col);
}

// 8 vectors of 16 bytes -> 16 rows of 8 bytes (in the low halves).
TROV_DEBLOCK_INLINE void transpose8x16(const __m128i col[8], __m128i r[16])
{
    trovDeblockTranspose8x16<Unpack128>(col, r);
}

TROV_DEBLOCK_INLINE __m128i lo16(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
TROV_DEBLOCK_INLINE __m128i hi16(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }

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

// The operations the shared byte-lane filters take.
struct Ops128 {
    using V = __m128i;
    static TROV_DEBLOCK_INLINE __m128i zero() { return _mm_setzero_si128(); }
    static TROV_DEBLOCK_INLINE __m128i set8(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
    static TROV_DEBLOCK_INLINE __m128i set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
    static TROV_DEBLOCK_INLINE __m128i and_(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
    static TROV_DEBLOCK_INLINE __m128i or_(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
    static TROV_DEBLOCK_INLINE __m128i andnot(__m128i a, __m128i b) { return _mm_andnot_si128(a, b); }
    static TROV_DEBLOCK_INLINE __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
    static TROV_DEBLOCK_INLINE __m128i subsu8(__m128i a, __m128i b) { return _mm_subs_epu8(a, b); }
    static TROV_DEBLOCK_INLINE __m128i addsu8(__m128i a, __m128i b) { return _mm_adds_epu8(a, b); }
    static TROV_DEBLOCK_INLINE __m128i avgu8(__m128i a, __m128i b) { return _mm_avg_epu8(a, b); }
    static TROV_DEBLOCK_INLINE __m128i cmpeq8(__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); }
    static TROV_DEBLOCK_INLINE __m128i sub8(__m128i a, __m128i b) { return _mm_sub_epi8(a, b); }
    static TROV_DEBLOCK_INLINE __m128i minu8(__m128i a, __m128i b) { return _mm_min_epu8(a, b); }
    static TROV_DEBLOCK_INLINE __m128i maxu8(__m128i a, __m128i b) { return _mm_max_epu8(a, b); }
    static TROV_DEBLOCK_INLINE bool any(__m128i m) { return _mm_movemask_epi8(m) != 0; }
    static TROV_DEBLOCK_INLINE __m128i widen(__m128i v, int h)
    {
        return h ? _mm_unpackhi_epi8(v, _mm_setzero_si128()) : _mm_unpacklo_epi8(v, _mm_setzero_si128());
    }
    static TROV_DEBLOCK_INLINE __m128i pack16(__m128i a, __m128i b) { return _mm_packus_epi16(a, b); }
    static TROV_DEBLOCK_INLINE __m128i add16(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
    static TROV_DEBLOCK_INLINE __m128i sub16(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
    static TROV_DEBLOCK_INLINE __m128i shl16(__m128i a, int n) { return _mm_slli_epi16(a, n); }
    static TROV_DEBLOCK_INLINE __m128i sar16(__m128i a, int n) { return _mm_srai_epi16(a, n); }
    static TROV_DEBLOCK_INLINE __m128i min16(__m128i a, __m128i b) { return _mm_min_epi16(a, b); }
    static TROV_DEBLOCK_INLINE __m128i max16(__m128i a, __m128i b) { return _mm_max_epi16(a, b); }
};
using Lanes = TrovDeblockLanes<Ops128>;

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

// Sixteen luma lines (luma true) or chroma lines of one edge.
TROV_DEBLOCK_INLINE Lanes lanesOf(__m128i bsBytes, __m128i tc0Bytes, const Thresholds8 &t, __m128i strong1, bool luma)
{
    return {bsBytes, tc0Bytes, t.alpha1, t.beta1, t.enabled, strong1, _mm_set1_epi8(luma ? -1 : 0)};
}

// Luma lines with bS 0 .. 3 only, s[0 .. 7] = p3 .. q3.
TROV_DEBLOCK_INLINE bool lumaNormal8(__m128i *s, __m128i bsBytes, __m128i tc0Bytes, const Thresholds8 &t)
{
    return trovLanesNormal<Ops128>(s, lanesOf(bsBytes, tc0Bytes, t, _mm_setzero_si128(), true));
}

// Luma lines with bS 0 or 4 only, s[0 .. 7] = p3 .. q3; strong1 holds
// (alpha >> 2) + 2 - 1.
TROV_DEBLOCK_INLINE bool lumaStrong8(__m128i *s, __m128i bsBytes, const Thresholds8 &t, __m128i strong1)
{
    return trovLanesStrong<Ops128>(s, lanesOf(bsBytes, _mm_setzero_si128(), t, strong1, true));
}

// Chroma lines with bS 0 .. 3 only, s[0 .. 3] = p1 .. q1: tC = tC0 + 1.
TROV_DEBLOCK_INLINE bool chromaNormal8(__m128i *s, __m128i bsBytes, __m128i tc0Bytes, const Thresholds8 &t)
{
    const Lanes l = lanesOf(bsBytes, tc0Bytes, t, _mm_setzero_si128(), false);
    const __m128i m = trovLanesPass<Ops128>(s[0], s[1], s[2], s[3], l);
    if (_mm_movemask_epi8(m) == 0)
        return false;
    const __m128i tc = _mm_and_si128(m, _mm_add_epi8(tc0Bytes, _mm_set1_epi8(1)));
    trovLanesApplyDelta<Ops128>(s[0], s[1], s[2], s[3], tc);
    return true;
}

// Chroma lines with bS 0 or 4 only: p0' = (2 p1 + p0 + q1 + 2) >> 2, which
// equals the rounded average of p1 and (p0 + q1) >> 1 (and so for q0).
TROV_DEBLOCK_INLINE bool chromaStrong8(__m128i *s, __m128i bsBytes, const Thresholds8 &t)
{
    const __m128i p1 = s[0], p0 = s[1], q0 = s[2], q1 = s[3];
    const __m128i m = trovLanesPass<Ops128>(p1, p0, q0, q1, lanesOf(bsBytes, bsBytes, t, bsBytes, false));
    if (_mm_movemask_epi8(m) == 0)
        return false;
    s[1] = select(m, _mm_avg_epu8(p1, trovLanesFloorAvg<Ops128>(p0, q1)), p0);
    s[2] = select(m, _mm_avg_epu8(q1, trovLanesFloorAvg<Ops128>(q0, p1)), q0);
    return true;
}

// Luma lines in byte lanes, s[0 .. 7] = p3 .. q3; p2 .. q2 are rewritten.
// Returns false when no line changes.
template<bool Strong, bool Normal>
TROV_DEBLOCK_INLINE bool lumaLines(__m128i *s, __m128i bsBytes, __m128i tcBytes, __m128i av, __m128i bv)
{
    Lines half[2];
    bool changed = false;
    for (int h = 0; h < 2; ++h) {
        Lines &l = half[h];
        __m128i *f[8] = {&l.p3, &l.p2, &l.p1, &l.p0, &l.q0, &l.q1, &l.q2, &l.q3};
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
TROV_DEBLOCK_INLINE bool lumaEdge(__m128i *s, const uint8_t b[4], int indexA, int indexB)
{
    const int alpha = trovDeblockAlphaTable[indexA], beta = trovDeblockBetaTable[indexB];
    const uint32_t word = trovDeblockWord(b);
    if (alpha == 0 || beta == 0 || word == 0)
        return false; // no line can pass the thresholds
    const __m128i bsBytes = trovDeblockSpread16(word);
    const __m128i tcBytes = trovDeblockSpread16(trovDeblockTcWord(b, trovDeblockTc0Table[indexA]));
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
template<bool Strong, bool Normal>
TROV_DEBLOCK_INLINE bool chromaLines(__m128i *s, __m128i bsBytes, __m128i tcBytes, const __m128i av[2],
                                     const __m128i bv[2])
{
    Lines half[2];
    bool changed = false;
    const __m128i zero = _mm_setzero_si128();
    for (int h = 0; h < 2; ++h) {
        Lines &l = half[h];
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
TROV_DEBLOCK_INLINE bool chromaEdge(__m128i *s, const uint8_t b[4], __m128i bsBytes, __m128i tcBytes,
                                    const int alpha[2], const int beta[2])
{
    if (trovDeblockWord(b) == 0 || ((alpha[0] == 0 || beta[0] == 0) && (alpha[1] == 0 || beta[1] == 0)))
        return false;
    const __m128i av[2] = {_mm_set1_epi16(static_cast<int16_t>(alpha[0])),
                           _mm_set1_epi16(static_cast<int16_t>(alpha[1]))};
    const __m128i bv[2] = {_mm_set1_epi16(static_cast<int16_t>(beta[0])),
                           _mm_set1_epi16(static_cast<int16_t>(beta[1]))};
    const EdgeKind kind = kindOf(b);
    if (kind.strong && kind.normal)
        return chromaLines<true, true>(s, bsBytes, tcBytes, av, bv);
    if (kind.strong)
        return chromaStrong8(s, bsBytes, thresholds8(alpha, beta));
    return chromaNormal8(s, bsBytes, tcBytes, thresholds8(alpha, beta));
}

// The bS and tC0 lanes of a 4:2:0 chroma pair: Cb lines in lanes 0 .. 7, Cr
// lines in lanes 8 .. 15, each line using bS byte line >> 1.
TROV_DEBLOCK_INLINE bool chromaPairEdge(__m128i *s, const uint8_t b[4], int indexACb, int indexBCb, int indexACr,
                                        int indexBCr)
{
    const __m128i bs8 = trovDeblockSpread8(trovDeblockWord(b));
    const __m128i tcBytes = _mm_unpacklo_epi64(trovDeblockSpread8(trovDeblockTcWord(b, trovDeblockTc0Table[indexACb])),
                                               trovDeblockSpread8(trovDeblockTcWord(b, trovDeblockTc0Table[indexACr])));
    const int alpha[2] = {trovDeblockAlphaTable[indexACb], trovDeblockAlphaTable[indexACr]};
    const int beta[2] = {trovDeblockBetaTable[indexBCb], trovDeblockBetaTable[indexBCr]};
    return chromaEdge(s, b, _mm_unpacklo_epi64(bs8, bs8), tcBytes, alpha, beta);
}

TROV_DEBLOCK_INLINE __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
TROV_DEBLOCK_INLINE void store8(uint8_t *p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v); }

} // namespace

void trovFilterEdgeSse2(uint8_t *q0, const uint8_t bs[4], int indexA, int indexB, int direction, int stride, int chroma,
                        int lineStep)
{
    const int alpha = trovDeblockAlphaTable[indexA], beta = trovDeblockBetaTable[indexB];
    if (alpha == 0 || beta == 0 || trovDeblockWord(bs) == 0)
        return; // no line can pass the thresholds
    // A 4:2:0 chroma edge has eight lines, line k using bS byte k >> 1.
    const int lines = lineStep ? 8 : 16;

    // Gather the eight samples of every line into byte vectors, lane = line.
    __m128i s[8];
    if (direction == 1) {
        for (int k = 0; k < 8; ++k) {
            const uint8_t *row = q0 + (k - 4) * stride;
            s[k] = lines == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(row)) : load8(row);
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
        const uint32_t word = trovDeblockWord(bs), tc = trovDeblockTcWord(bs, trovDeblockTc0Table[indexA]);
        const __m128i bsBytes = lines == 16 ? trovDeblockSpread16(word) : trovDeblockSpread8(word);
        const __m128i tcBytes = lines == 16 ? trovDeblockSpread16(tc) : trovDeblockSpread8(tc);
        const int a[2] = {alpha, alpha}, b[2] = {beta, beta};
        changed = chromaEdge(s + 2, bs, bsBytes, tcBytes, a, b);
    }
    if (!changed)
        return;

    if (direction == 1) {
        for (int k = 1; k < 7; ++k) {
            uint8_t *row = q0 + (k - 4) * stride;
            if (lines == 16)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(row), s[k]);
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
void trovFilterChromaPairSse2(uint8_t *cbQ0, uint8_t *crQ0, const uint8_t bs[4], int indexACb, int indexBCb,
                              int indexACr, int indexBCr, int direction, int stride)
{
    uint8_t *planes[2] = {cbQ0, crQ0};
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
void trovFilterLumaVerticalEdgesSse2(uint8_t *luma, int stride, const uint8_t bs[4][4], const int indexA[4],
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
        transpose8x16(col + (first + 4), r); // index first, so no pointer leaves col
        for (int i = 0; i < 16; ++i)
            store8(luma + i * stride + first, r[i]);
    }
}

// All horizontal luma edges of one macroblock: rows -4 .. 15 are loaded once,
// the edges are filtered top to bottom on them, and the rows go back.
void trovFilterLumaHorizontalEdgesSse2(uint8_t *luma, int stride, const uint8_t bs[4][4], const int indexA[4],
                                       const int indexB[4], unsigned edgeMask)
{
    // row[r + 4] is row r; rows above the macroblock only for its top edge.
    __m128i row[20];
    const int first = (edgeMask & 1u) ? -4 : 0;
    for (int r = first; r < 16; ++r)
        row[r + 4] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(luma + r * stride));
    unsigned changed = 0;
    for (int e = 0; e < 4; ++e)
        if ((edgeMask & (1u << e)) && lumaEdge(row + 4 * e, bs[e], indexA[e], indexB[e]))
            changed |= 1u << e;
    // Edge e rewrites rows 4e - 3 .. 4e + 2.
    for (int e = 0; e < 4; ++e)
        if (changed & (1u << e))
            for (int r = 4 * e - 3; r < 4 * e + 3; ++r)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(luma + r * stride), row[r + 4]);
}

// Chroma edges 0 and 4 of a 4:2:0 macroblock in one direction, both planes in
// one pass: the samples -2 .. 5 across the edges (0 .. 7 when edge 0 is not
// filtered) of Cb lines 0 .. 7 and Cr lines 0 .. 7 as sixteen lanes.
void trovFilterChromaEdgesSse2(uint8_t *cb, uint8_t *cr, int stride, int direction, const uint8_t bs[2][4],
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
