// AVX2 form of the macroblock deblocking pass of one direction: luma and
// both 4:2:0 chroma planes in the same registers, the sixteen luma lines of
// an edge in the low lane and the eight Cb and eight Cr lines of the chroma
// edge at the same place in the high lane.  Chroma edges 0 and 4 sit where
// luma edges 0 and 8 do (p3 .. q3 of the one cover p3 .. q3 of the other),
// so one pass of the byte-lane filters serves luma edges 0 .. 3 and the two
// chroma edges.  A chroma line filters like a luma line with ap and aq
// forced false and tC0 + 1 for tC: the normal filter then changes only p0
// and q0 within tC, and the bS 4 filter takes (2 p1 + p0 + q1 + 2) >> 2.
// Edges mixing bS 4 with bS 1 .. 3 (no boundary strength the codec derives
// gives one), and chroma edges whose luma edge is left out (the macroblock
// pass never asks for one), go to the SSE2 passes.  Every value is the
// portable filter's.
#include <immintrin.h>

#include <cstring>

#include "deblock.h"

// The shared filters and transpositions, built here for the AVX2 operations.
#define TROV_DEBLOCK_TARGET __attribute__((target("avx2")))
#include "deblock_lanes.h"
#include "deblock_transpose.h"

#define TROV_AVX2 inline __attribute__((always_inline, target("avx2")))
// The four-row loads unrolled, so that each row's address and plane are
// constants.
#if defined(__GNUC__) && !defined(__clang__)
#define TROV_UNROLL4 _Pragma("GCC unroll 4")
#else
#define TROV_UNROLL4
#endif

namespace {

using V = __m256i;

TROV_AVX2 V pair(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

// The operations the shared byte-lane filters take.
struct Ops256 {
    using V = __m256i;
    static TROV_AVX2 V zero() { return _mm256_setzero_si256(); }
    static TROV_AVX2 V set8(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    static TROV_AVX2 V set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    static TROV_AVX2 V and_(V a, V b) { return _mm256_and_si256(a, b); }
    static TROV_AVX2 V or_(V a, V b) { return _mm256_or_si256(a, b); }
    static TROV_AVX2 V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
    static TROV_AVX2 V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static TROV_AVX2 V subsu8(V a, V b) { return _mm256_subs_epu8(a, b); }
    static TROV_AVX2 V addsu8(V a, V b) { return _mm256_adds_epu8(a, b); }
    static TROV_AVX2 V avgu8(V a, V b) { return _mm256_avg_epu8(a, b); }
    static TROV_AVX2 V cmpeq8(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
    static TROV_AVX2 V sub8(V a, V b) { return _mm256_sub_epi8(a, b); }
    static TROV_AVX2 V minu8(V a, V b) { return _mm256_min_epu8(a, b); }
    static TROV_AVX2 V maxu8(V a, V b) { return _mm256_max_epu8(a, b); }
    static TROV_AVX2 bool any(V m) { return _mm256_movemask_epi8(m) != 0; }
    static TROV_AVX2 V widen(V v, int h)
    {
        return h ? _mm256_unpackhi_epi8(v, _mm256_setzero_si256()) : _mm256_unpacklo_epi8(v, _mm256_setzero_si256());
    }
    static TROV_AVX2 V pack16(V a, V b) { return _mm256_packus_epi16(a, b); }
    static TROV_AVX2 V add16(V a, V b) { return _mm256_add_epi16(a, b); }
    static TROV_AVX2 V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    static TROV_AVX2 V shl16(V a, int n) { return _mm256_slli_epi16(a, n); }
    static TROV_AVX2 V sar16(V a, int n) { return _mm256_srai_epi16(a, n); }
    static TROV_AVX2 V min16(V a, V b) { return _mm256_min_epi16(a, b); }
    static TROV_AVX2 V max16(V a, V b) { return _mm256_max_epi16(a, b); }
};
using Edge = TrovDeblockLanes<Ops256>;

TROV_AVX2 __m128i halves(int lo, int hi)
{
    return _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(lo)), _mm_set1_epi8(static_cast<char>(hi)));
}

// The five tC0 values of indexA i (by bS 0 .. 4) in the low bytes.
TROV_AVX2 __m128i tc0Row(int i)
{
    // Put together in registers: five bytes copied into a zeroed word on the
    // stack and read back whole cannot be forwarded, and stall every edge.
    const uint8_t *const row = trovDeblockTc0Table[i];
    uint32_t low;
    std::memcpy(&low, row, sizeof low);
    return _mm_cvtsi64_si128(static_cast<long long>(low | static_cast<uint64_t>(row[4]) << 32));
}

// Luma edge with record b and indices ia, ib; the chroma edge (Cb indices
// ca, cb, Cr indices ra, rb) when withChroma, else chroma lines that never
// filter.
TROV_AVX2 Edge edgeParameters(const uint8_t b[4], int ia, int ib, bool withChroma, int ca, int cb, int ra, int rb)
{
    Edge e;
    const uint32_t w = trovDeblockWord(b);
    const int alpha = trovDeblockAlphaTable[ia], beta = trovDeblockBetaTable[ib];
    const bool lumaOn = alpha > 0 && beta > 0;
    const __m128i lumaBs = trovDeblockSpread16(w);
    // Every line's bS (0 .. 4) picks its tC0 from the index's row in one
    // shuffle.
    const __m128i lumaTc = _mm_shuffle_epi8(tc0Row(ia), lumaBs);
    __m128i chromaBs = _mm_setzero_si128(), chromaTc = _mm_setzero_si128();
    int aCb = 0, bCb = 0, aCr = 0, bCr = 0;
    if (withChroma) {
        const __m128i s = trovDeblockSpread8(w);
        chromaBs = _mm_unpacklo_epi64(s, s);
        chromaTc = _mm_add_epi8(_mm_unpacklo_epi64(_mm_shuffle_epi8(tc0Row(ca), s), _mm_shuffle_epi8(tc0Row(ra), s)),
                                _mm_set1_epi8(1));
        aCb = trovDeblockAlphaTable[ca];
        bCb = trovDeblockBetaTable[cb];
        aCr = trovDeblockAlphaTable[ra];
        bCr = trovDeblockBetaTable[rb];
    }
    const bool cbOn = withChroma && aCb > 0 && bCb > 0, crOn = withChroma && aCr > 0 && bCr > 0;
    e.bs = pair(lumaBs, chromaBs);
    e.tc0 = pair(lumaTc, chromaTc);
    e.alpha1 = pair(_mm_set1_epi8(static_cast<char>(alpha - 1)), halves(aCb - 1, aCr - 1));
    e.beta1 = pair(_mm_set1_epi8(static_cast<char>(beta - 1)), halves(bCb - 1, bCr - 1));
    e.strong1 = pair(_mm_set1_epi8(static_cast<char>((alpha >> 2) + 1)), _mm_setzero_si128());
    e.enabled = pair(_mm_set1_epi8(lumaOn ? -1 : 0), halves(cbOn ? -1 : 0, crOn ? -1 : 0));
    e.luma = pair(_mm_set1_epi8(-1), _mm_setzero_si128());
    return e;
}

// A record's bS values are 0 .. 4, so a byte is 4 exactly when its bit 2 is
// set and 1 .. 3 when one of its bits 0 and 1 is: the whole record is
// asked at once.
inline bool anyStrong(uint32_t word) { return (word & 0x04040404u) != 0; }
inline bool anyNormal(uint32_t word) { return (word & 0x03030303u) != 0; }

// Whether a record mixes bS 4 with bS 1 .. 3.
inline bool mixed(const uint8_t b[4])
{
    uint32_t w;
    std::memcpy(&w, b, 4);
    return anyStrong(w) && anyNormal(w);
}

// Filters luma edge e (and its chroma edge) on s[0 .. 7] = p3 .. q3.
TROV_AVX2 bool filterEdge(V *s, const uint8_t b[4], int ia, int ib, bool withChroma, int ca, int cb, int ra, int rb)
{
    const uint32_t w = trovDeblockWord(b);
    if (w == 0)
        return false;
    const Edge e = edgeParameters(b, ia, ib, withChroma, ca, cb, ra, rb);
    if (anyStrong(w))
        return trovLanesStrong<Ops256>(s, e);
    return trovLanesNormal<Ops256>(s, e);
}

// Whether the direction has to go to the SSE2 passes.
inline bool anyMixed(const uint8_t bs[4][4], unsigned lumaMask)
{
    for (int e = 0; e < 4; ++e)
        if ((lumaMask & (1u << e)) && mixed(bs[e]))
            return true;
    return false;
}

// The chroma edges ride with luma edges 0 and 2: a chroma edge without its
// luma edge goes to the SSE2 passes.
inline bool chromaWithLuma(unsigned lumaMask, unsigned chromaMask)
{
    return (!(chromaMask & 1u) || (lumaMask & 1u)) && (!(chromaMask & 2u) || (lumaMask & 4u));
}

TROV_AVX2 __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
TROV_AVX2 void store8(uint8_t *p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v); }

// The unpacks the shared transpositions take (per 128-bit lane).
struct Unpack256 {
    static TROV_AVX2 V lo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
    static TROV_AVX2 V hi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
    static TROV_AVX2 V lo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    static TROV_AVX2 V hi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    static TROV_AVX2 V lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static TROV_AVX2 V hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static TROV_AVX2 V lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static TROV_AVX2 V hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
};

// 16 lines of 8 bytes per lane -> 8 vectors of 16 bytes per lane, and back.
TROV_AVX2 void transpose16x8(const V r[16], V col[8]) { trovDeblockTranspose16x8<Unpack256>(r, col); }
TROV_AVX2 void transpose8x16(const V col[8], V r[16]) { trovDeblockTranspose8x16<Unpack256>(col, r); }

// Row i of the chroma lines: Cb rows 0 .. 7, then Cr rows 0 .. 7.
TROV_AVX2 const uint8_t *chromaLine(const uint8_t *cb, const uint8_t *cr, int stride, int i)
{
    return (i < 8 ? cb : cr) + static_cast<ptrdiff_t>(i & 7) * stride;
}

// Cb row r in the low, Cr row r in the high eight bytes.
TROV_AVX2 __m128i chromaRow(const uint8_t *cb, const uint8_t *cr, int stride, int r)
{
    const ptrdiff_t at = static_cast<ptrdiff_t>(r) * stride;
    return _mm_unpacklo_epi64(load8(cb + at), load8(cr + at));
}

// The high lane of v replaced by that of from.
TROV_AVX2 V withHighOf(V v, V from) { return _mm256_blend_epi32(v, from, 0xf0); }

// The SSE2 luma and chroma passes of the direction for the edges this pass
// leaves to them; false for every other set of edges.
bool handedToSse2(int direction, uint8_t *luma, int lumaStride, uint8_t *cb, uint8_t *cr, int chromaStride,
                  const TrovMbEdges420 *p)
{
    if (!anyMixed(p->bs, p->lumaMask) && chromaWithLuma(p->lumaMask, p->chromaMask))
        return false;
    if (p->lumaMask)
        (direction == 0 ? trovFilterLumaVerticalEdgesSse2 : trovFilterLumaHorizontalEdgesSse2)(
            luma, lumaStride, p->bs, p->indexA, p->indexB, p->lumaMask);
    if (p->chromaMask) {
        const uint8_t pairBs[2][4] = {{p->bs[0][0], p->bs[0][1], p->bs[0][2], p->bs[0][3]},
                                      {p->bs[2][0], p->bs[2][1], p->bs[2][2], p->bs[2][3]}};
        trovFilterChromaEdgesSse2(cb, cr, chromaStride, direction, pairBs, p->aCb, p->bCb, p->aCr, p->bCr,
                                  p->chromaMask);
    }
    return true;
}

// The vertical edges: luma and chroma columns transposed into vectors.
__attribute__((target("avx2"))) void verticalEdges(uint8_t *luma, int lumaStride, uint8_t *cb, uint8_t *cr,
                                                   int chromaStride, const TrovMbEdges420 *p)
{
    const unsigned lumaMask = p->lumaMask, chromaMask = p->chromaMask;
    // col[c + 4] is luma column c in the low lane; in the high lane chroma
    // column c for c < 4 (chroma edge 0's samples) and c - 4 from c = 4 on
    // (chroma edge 4's samples at luma edge 8's).  Luma parts as in the SSE2
    // pass: -4 .. 3 (0 .. 7 without edge 0), 4 .. 11, 8 .. 15; chroma
    // columns -4 .. 3 ride with the first part and 0 .. 7 with the second,
    // which is transposed last so that its chroma columns are the ones kept.
    V col[20];
    const bool chroma0 = (chromaMask & 1u) != 0, chroma4 = (chromaMask & 2u) != 0;
    const int partStart[3] = {(lumaMask & 1u) ? -4 : 0, 4, 8};
    unsigned parts = 0;
    if (lumaMask & 3u)
        parts |= 1u;
    if ((lumaMask & 4u) || (lumaMask & 3u) == 3u)
        parts |= 2u;
    if (lumaMask & 8u)
        parts |= 4u;
    static const int order[3] = {0, 2, 1};
    for (int part : order) {
        if (!(parts & (1u << part)))
            continue;
        const int first = partStart[part];
        const bool withChroma = (part == 0 && chroma0) || (part == 1 && chroma4);
        const int chromaFirst = part == 0 ? -4 : 0;
        V r[16], t[8];
        for (int i = 0; i < 16; ++i) {
            const __m128i l = load8(luma + i * lumaStride + first);
            r[i] = pair(l, withChroma ? load8(chromaLine(cb, cr, chromaStride, i) + chromaFirst) : l);
        }
        transpose16x8(r, t);
        for (int k = 0; k < 8; ++k)
            col[first + 4 + k] = t[k];
    }
    bool changed = false;
    for (int e = 0; e < 4; ++e) {
        if (!(lumaMask & (1u << e)))
            continue;
        const bool withChroma = (e == 0 && chroma0) || (e == 2 && chroma4);
        const int c = e == 0 ? 0 : 1;
        changed |= filterEdge(col + 4 * e, p->bs[e], p->indexA[e], p->indexB[e], withChroma, p->aCb[c], p->bCb[c],
                              p->aCr[c], p->bCr[c]);
        // Chroma column 0, which edge 0 may have changed, is also the high
        // lane of col[8]: the second part writes it back.
        if (e == 0 && chroma0 && chroma4)
            col[8] = withHighOf(col[8], col[4]);
    }
    if (!changed)
        return;
    for (int part = 0; part < 3; ++part) {
        if (!(parts & (1u << part)))
            continue;
        const int first = partStart[part];
        const bool withChroma = (part == 0 && chroma0) || (part == 1 && chroma4);
        const int chromaFirst = part == 0 ? -4 : 0;
        V r[16];
        transpose8x16(col + (first + 4), r);
        for (int i = 0; i < 16; ++i) {
            store8(luma + i * lumaStride + first, _mm256_castsi256_si128(r[i]));
            if (withChroma)
                store8(const_cast<uint8_t *>(chromaLine(cb, cr, chromaStride, i)) + chromaFirst,
                       _mm256_extracti128_si256(r[i], 1));
        }
    }
}

// The horizontal edges: luma and chroma rows as vectors.
__attribute__((target("avx2"))) void horizontalEdges(uint8_t *luma, int lumaStride, uint8_t *cb, uint8_t *cr,
                                                     int chromaStride, const TrovMbEdges420 *p)
{
    const unsigned lumaMask = p->lumaMask, chromaMask = p->chromaMask;
    // row[r + 4] is luma row r in the low lane; in the high lane the Cb and
    // Cr rows r for r < 4 (chroma edge 0's) and r - 4 for r = 4 .. 11
    // (chroma edge 4's, at luma edge 8).
    const bool chroma0 = (chromaMask & 1u) != 0, chroma4 = (chromaMask & 2u) != 0;
    V row[20];
    // Only the rows of the edges filtered, four at a time: group g holds rows
    // 4g - 4 .. 4g - 1, and edge e reads groups e and e + 1. Groups 0 and 1
    // carry chroma edge 0's rows, groups 2 and 3 chroma edge 4's.
    unsigned groups = 0;
    for (int e = 0; e < 4; ++e)
        if (lumaMask & (1u << e))
            groups |= 3u << e;
    for (int g = 0; g < 5; ++g) {
        if (!(groups & (1u << g)))
            continue;
        const bool withChroma = g < 2 ? chroma0 : g < 4 && chroma4;
        const int chromaFirst = g < 2 ? 4 * g - 4 : 4 * g - 8;
        TROV_UNROLL4
        for (int i = 0; i < 4; ++i) {
            const int r = 4 * g - 4 + i;
            const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i *>(luma + r * lumaStride));
            row[r + 4] = pair(l, withChroma ? chromaRow(cb, cr, chromaStride, chromaFirst + i) : _mm_setzero_si128());
        }
    }
    unsigned changed = 0;
    for (int e = 0; e < 4; ++e) {
        if (!(lumaMask & (1u << e)))
            continue;
        const bool withChroma = (e == 0 && chroma0) || (e == 2 && chroma4);
        const int c = e == 0 ? 0 : 1;
        if (filterEdge(row + 4 * e, p->bs[e], p->indexA[e], p->indexB[e], withChroma, p->aCb[c], p->bCb[c], p->aCr[c],
                       p->bCr[c]))
            changed |= 1u << e;
    }
    // Edge e rewrites luma rows 4e - 3 .. 4e + 2; chroma edge 0 rewrites
    // chroma rows -1 and 0, chroma edge 4 rows 3 and 4.
    for (int e = 0; e < 4; ++e) {
        if (!(changed & (1u << e)))
            continue;
        for (int r = 4 * e - 3; r < 4 * e + 3; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(luma + r * lumaStride), _mm256_castsi256_si128(row[r + 4]));
        if ((e == 0 && chroma0) || (e == 2 && chroma4)) {
            const int base = e == 0 ? -1 : 3; // the chroma row of register row[4e + 3]
            for (int k = 0; k < 2; ++k) {
                const __m128i c = _mm256_extracti128_si256(row[4 * e + 3 + k], 1);
                store8(cb + static_cast<ptrdiff_t>(base + k) * chromaStride, c);
                store8(cr + static_cast<ptrdiff_t>(base + k) * chromaStride, _mm_unpackhi_epi64(c, c));
            }
        }
    }
}

} // namespace

void trovFilterMbEdges420VerticalAvx2(uint8_t *luma, int lumaStride, uint8_t *cb, uint8_t *cr, int chromaStride,
                                      const TrovMbEdges420 *edges)
{
    if (!handedToSse2(0, luma, lumaStride, cb, cr, chromaStride, edges))
        verticalEdges(luma, lumaStride, cb, cr, chromaStride, edges);
}

void trovFilterMbEdges420HorizontalAvx2(uint8_t *luma, int lumaStride, uint8_t *cb, uint8_t *cr, int chromaStride,
                                        const TrovMbEdges420 *edges)
{
    if (!handedToSse2(1, luma, lumaStride, cb, cr, chromaStride, edges))
        horizontalEdges(luma, lumaStride, cb, cr, chromaStride, edges);
}

namespace {

// Lane i (bit i) set where block i of the four in q (vectors: two 32-bit
// components a block; references: one a block) differs in motion from the
// one in p. |a - b| is max - min, which as an unsigned 32-bit number is
// exact for any two 32-bit values, so the test needs no 64-bit lanes.
TROV_AVX2 uint32_t differ4(__m256i q, __m256i p, __m128i qRef, __m128i pRef)
{
    const __m256i d = _mm256_sub_epi32(_mm256_max_epi32(q, p), _mm256_min_epi32(q, p));
    const __m256i four = _mm256_set1_epi32(4);
    const __m256i far = _mm256_cmpeq_epi32(_mm256_min_epu32(d, four), four);
    // Either component of a block: its high half gets the low one's test.
    const __m256i block = _mm256_or_si256(far, _mm256_slli_epi64(far, 32));
    const int moved = _mm256_movemask_pd(_mm256_castsi256_pd(block));
    const int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(qRef, pRef)));
    return static_cast<uint32_t>((moved | ~same) & 0xf);
}

} // namespace

__attribute__((target("avx2"))) uint32_t trovMotionEdgeBitsAvx2(const int32_t (*mv)[2], const int32_t *refs,
                                                                int columnStride, unsigned neighbours)
{
    uint32_t vertical = 0, horizontal = 0;
    const __m256i up = _mm256_setr_epi32(0, 1, 0, 1, 2, 3, 4, 5);
    TROV_UNROLL4
    for (int c = 0; c < 4; ++c) {
        // Column c of the macroblock, rows 0 .. 3: consecutive blocks.
        const long at = static_cast<long>(c) * columnStride;
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(mv + at));
        const __m128i qRef = _mm_loadu_si128(reinterpret_cast<const __m128i *>(refs + at));
        // Vertical edge c: the column before.
        if (c > 0 || (neighbours & 1u)) {
            const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(mv + at - columnStride));
            const __m128i pRef = _mm_loadu_si128(reinterpret_cast<const __m128i *>(refs + at - columnStride));
            vertical |= differ4(q, p, qRef, pRef) << (4 * c);
        }
        // Horizontal edges 0 .. 3, segment c: each row against the one
        // above, the first against the macroblock above (or itself, which
        // gives 0, when that is not to be read).
        __m256i p;
        __m128i pRef;
        if (neighbours & 2u) {
            p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(mv + at - 1));
            pRef = _mm_loadu_si128(reinterpret_cast<const __m128i *>(refs + at - 1));
        } else {
            p = _mm256_permutevar8x32_epi32(q, up);
            pRef = _mm_shuffle_epi32(qRef, _MM_SHUFFLE(2, 1, 0, 0));
        }
        const uint32_t m = differ4(q, p, qRef, pRef);
        horizontal |= ((m & 1u) | (m & 2u) << 3 | (m & 4u) << 6 | (m & 8u) << 9) << c;
    }
    return vertical | horizontal << 16;
}

#undef TROV_UNROLL4
#undef TROV_AVX2
