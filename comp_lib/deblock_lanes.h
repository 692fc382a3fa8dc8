// The byte-lane deblocking filters, one line of an edge per byte lane,
// written once for any vector type: the SSE2 passes (sixteen lines) and the
// AVX2 pass (thirty-two: luma and chroma together) instantiate them with
// their operations. Ops supplies the vector type V and the byte, 16-bit and logical
// operations below (its 16-bit unpacks and packs work within 128-bit lanes,
// so each undoes the other). A line whose bit in the luma mask is clear is
// filtered as a chroma line: ap and aq false, no strong filter, and its tC0
// lane carries tC0 + 1.
#pragma once

// The including file's target for these functions (the AVX2 pass defines
// it as the AVX2 target before it includes this header).
#ifndef TROV_DEBLOCK_TARGET
#define TROV_DEBLOCK_TARGET
#endif
#define TROV_LANES_INLINE inline __attribute__((always_inline)) TROV_DEBLOCK_TARGET

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

template<typename O> struct TrovDeblockLanes {
    typename O::V bs; // bS of each line
    typename O::V tc0; // tC0 (tC0 + 1 on chroma lines) of each line
    typename O::V alpha1; // alpha - 1
    typename O::V beta1; // beta - 1
    typename O::V enabled; // lines that can filter at all (alpha, beta > 0)
    typename O::V strong1; // (alpha >> 2) + 1, luma lines
    typename O::V luma; // all ones on luma lines
};


// The bS record of an edge as a word, and the tC0 of each of its segments
// packed the same way; the record spread over sixteen lines (line l taking
// byte l >> 2) and over eight 4:2:0 chroma lines (byte l >> 1). Internal to
// each pass's file: the AVX2 one builds them for AVX2.
static TROV_LANES_INLINE uint32_t trovDeblockWord(const uint8_t b[4])
{
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}

static TROV_LANES_INLINE uint32_t trovDeblockTcWord(const uint8_t b[4], const uint8_t *tc0Row)
{
    return static_cast<uint32_t>(tc0Row[b[0]]) | static_cast<uint32_t>(tc0Row[b[1]]) << 8 |
           static_cast<uint32_t>(tc0Row[b[2]]) << 16 | static_cast<uint32_t>(tc0Row[b[3]]) << 24;
}

static TROV_LANES_INLINE __m128i trovDeblockSpread16(uint32_t word)
{
    __m128i x = _mm_cvtsi32_si128(static_cast<int>(word));
    x = _mm_unpacklo_epi8(x, x);
    return _mm_unpacklo_epi16(x, x);
}

static TROV_LANES_INLINE __m128i trovDeblockSpread8(uint32_t word)
{
    const __m128i x = _mm_cvtsi32_si128(static_cast<int>(word));
    return _mm_unpacklo_epi8(x, x);
}


template<typename O, typename V> TROV_LANES_INLINE V trovLanesSelect(V m, V a, V b)
{
    return O::or_(O::and_(m, a), O::andnot(m, b));
}

template<typename O, typename V> TROV_LANES_INLINE V trovLanesAbsDiff(V a, V b)
{
    return O::or_(O::subsu8(a, b), O::subsu8(b, a));
}

// All ones where x < t (unsigned bytes); tMinus1 holds t - 1 for t >= 1.
template<typename O, typename V> TROV_LANES_INLINE V trovLanesBelow(V x, V tMinus1)
{
    return O::cmpeq8(O::subsu8(x, tMinus1), O::zero());
}

// (a + b) >> 1 without overflow: the rounded average less the carried bit.
template<typename O, typename V> TROV_LANES_INLINE V trovLanesFloorAvg(V a, V b)
{
    return O::sub8(O::avgu8(a, b), O::and_(O::xor_(a, b), O::set8(1)));
}

// The lines that pass the three threshold tests and have bS > 0.
template<typename O, typename V> TROV_LANES_INLINE V trovLanesPass(V p1, V p0, V q0, V q1, const TrovDeblockLanes<O> &l)
{
    V m = O::andnot(O::cmpeq8(l.bs, O::zero()), l.enabled);
    m = O::and_(m, trovLanesBelow<O>(trovLanesAbsDiff<O>(p0, q0), l.alpha1));
    m = O::and_(m, trovLanesBelow<O>(trovLanesAbsDiff<O>(q1, q0), l.beta1));
    return O::and_(m, trovLanesBelow<O>(trovLanesAbsDiff<O>(p1, p0), l.beta1));
}

// p0 + delta and q0 - delta clipped to 0 .. 255, delta = clip3(-tc, tc,
// ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3).  The sum needs 16 bits; the clipped
// delta is split into its positive and negative parts, which saturating byte
// arithmetic adds and subtracts with the 0 .. 255 clip built in.
template<typename O, typename V> TROV_LANES_INLINE void trovLanesApplyDelta(V p1, V &p0, V &q0, V q1, V tc)
{
    const V zero = O::zero(), four = O::set16(4);
    V pos[2], neg[2];
    for (int h = 0; h < 2; ++h) {
        const V P1 = O::widen(p1, h), P0 = O::widen(p0, h), Q0 = O::widen(q0, h), Q1 = O::widen(q1, h);
        const V T = O::widen(tc, h);
        V d = O::add16(O::shl16(O::sub16(Q0, P0), 2), O::sub16(P1, Q1));
        d = O::sar16(O::add16(d, four), 3);
        d = O::min16(O::max16(d, O::sub16(zero, T)), T);
        pos[h] = d;
        neg[h] = O::sub16(zero, d);
    }
    const V dp = O::pack16(pos[0], pos[1]), dn = O::pack16(neg[0], neg[1]);
    p0 = O::subsu8(O::addsu8(p0, dp), dn);
    q0 = O::subsu8(O::addsu8(q0, dn), dp);
}

// Lines with bS 0 .. 3 only, s[0 .. 7] = p3 .. q3.  tC0 is masked to 0 on
// the lines that are not filtered, which leaves them unchanged.  Returns
// false when no line passes.
template<typename O, typename V> TROV_LANES_INLINE bool trovLanesNormal(V *s, const TrovDeblockLanes<O> &l)
{
    const V p2 = s[1], p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5], q2 = s[6];
    const V m = trovLanesPass<O>(p1, p0, q0, q1, l);
    if (!O::any(m))
        return false;
    const V lumaPass = O::and_(m, l.luma);
    const V ap = O::and_(lumaPass, trovLanesBelow<O>(trovLanesAbsDiff<O>(p2, p0), l.beta1));
    const V aq = O::and_(lumaPass, trovLanesBelow<O>(trovLanesAbsDiff<O>(q2, q0), l.beta1));
    const V tc0 = O::and_(m, l.tc0);
    // tC = tC0 + (ap < beta) + (aq < beta); the masks are -1 where set.
    const V tc = O::sub8(O::sub8(tc0, ap), aq);
    // p1 + clip3(-tC0, tC0, (p2 + ((p0 + q0 + 1) >> 1) - 2 p1) >> 1) is
    // ((p2 + avg) >> 1) clipped to p1 -+ tC0, both bounds inside 0 .. 255.
    const V avg = O::avgu8(p0, q0);
    const V tp = O::and_(tc0, ap), tq = O::and_(tc0, aq);
    s[2] = O::minu8(O::maxu8(trovLanesFloorAvg<O>(p2, avg), O::subsu8(p1, tp)), O::addsu8(p1, tp));
    s[5] = O::minu8(O::maxu8(trovLanesFloorAvg<O>(q2, avg), O::subsu8(q1, tq)), O::addsu8(q1, tq));
    V np0 = p0, nq0 = q0;
    trovLanesApplyDelta<O>(p1, np0, nq0, q1, tc);
    s[3] = np0;
    s[4] = nq0;
    return true;
}

// The strong filter of one side in 16 bits (x3 .. x1 its samples, y1 the
// other side's second sample, sumPQ = p0 + q0): x0', x1', x2'.
template<typename O, typename V>
TROV_LANES_INLINE void trovLanesStrongSide(V x3, V x2, V x1, V y1, V sumPQ, V &x0n, V &x1n, V &x2n)
{
    const V two = O::set16(2), four = O::set16(4);
    x0n = O::sar16(O::add16(O::add16(x2, O::shl16(O::add16(x1, sumPQ), 1)), O::add16(y1, four)), 3);
    x1n = O::sar16(O::add16(O::add16(x2, x1), O::add16(sumPQ, two)), 2);
    const V x3x2 = O::add16(O::shl16(x3, 1), O::add16(O::shl16(x2, 1), x2));
    x2n = O::sar16(O::add16(x3x2, O::add16(O::add16(x1, sumPQ), four)), 3);
}

// Lines with bS 0 or 4 only, s[0 .. 7] = p3 .. q3.  The decisions and the
// three-tap p0 / q0 are formed in byte lanes, the strong filter's sums in
// 16 bits.
template<typename O, typename V> TROV_LANES_INLINE bool trovLanesStrong(V *s, const TrovDeblockLanes<O> &l)
{
    const V p3 = s[0], p2 = s[1], p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5], q2 = s[6], q3 = s[7];
    const V m = trovLanesPass<O>(p1, p0, q0, q1, l);
    if (!O::any(m))
        return false;
    const V smooth = O::and_(O::and_(m, l.luma), trovLanesBelow<O>(trovLanesAbsDiff<O>(p0, q0), l.strong1));
    const V pS = O::and_(smooth, trovLanesBelow<O>(trovLanesAbsDiff<O>(p2, p0), l.beta1));
    const V qS = O::and_(smooth, trovLanesBelow<O>(trovLanesAbsDiff<O>(q2, q0), l.beta1));
    // (2 p1 + p0 + q1 + 2) >> 2 as the rounded average of p1 and (p0 + q1) >> 1.
    const V p0w = O::avgu8(p1, trovLanesFloorAvg<O>(p0, q1)), q0w = O::avgu8(q1, trovLanesFloorAvg<O>(q0, p1));
    if (O::any(O::or_(pS, qS))) {
        V out[6][2];
        for (int h = 0; h < 2; ++h) {
            const V sumPQ = O::add16(O::widen(p0, h), O::widen(q0, h));
            trovLanesStrongSide<O>(O::widen(p3, h), O::widen(p2, h), O::widen(p1, h), O::widen(q1, h), sumPQ, out[0][h],
                                   out[1][h], out[2][h]);
            trovLanesStrongSide<O>(O::widen(q3, h), O::widen(q2, h), O::widen(q1, h), O::widen(p1, h), sumPQ, out[3][h],
                                   out[4][h], out[5][h]);
        }
        s[1] = trovLanesSelect<O>(pS, O::pack16(out[2][0], out[2][1]), p2);
        s[2] = trovLanesSelect<O>(pS, O::pack16(out[1][0], out[1][1]), p1);
        s[3] = trovLanesSelect<O>(pS, O::pack16(out[0][0], out[0][1]), trovLanesSelect<O>(m, p0w, p0));
        s[4] = trovLanesSelect<O>(qS, O::pack16(out[3][0], out[3][1]), trovLanesSelect<O>(m, q0w, q0));
        s[5] = trovLanesSelect<O>(qS, O::pack16(out[4][0], out[4][1]), q1);
        s[6] = trovLanesSelect<O>(qS, O::pack16(out[5][0], out[5][1]), q2);
        return true;
    }
    s[3] = trovLanesSelect<O>(m, p0w, p0);
    s[4] = trovLanesSelect<O>(m, q0w, q0);
    return true;
}

#undef TROV_LANES_INLINE
