// Deblocking: boundary strengths, the tables and the macroblock pass.
#include "deblock.h"

#include <cstring>

#include "trov_types.h"

// Table 8-16, alpha' and beta' by indexA / indexB.
const uint8_t trovDeblockAlphaTable[52] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
    15, 17, 20, 22, 25, 28, 32, 36, 40, 45, 50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255,
};
const uint8_t trovDeblockBetaTable[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18,
};
// Table 8-17, tC0 by indexA and bS (column 0 unused, column 4 repeats 3).
const uint8_t trovDeblockTc0Table[52][5] = {
    {0, 0, 0, 0, 0},     {0, 0, 0, 0, 0},     {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},     {0, 0, 0, 0, 0},     {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},     {0, 0, 0, 0, 0},     {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},     {0, 0, 0, 0, 0},     {0, 0, 0, 1, 1},    {0, 0, 0, 1, 1},    {0, 0, 0, 1, 1},
    {0, 0, 0, 1, 1},     {0, 0, 1, 1, 1},     {0, 0, 1, 1, 1},    {0, 1, 1, 1, 1},    {0, 1, 1, 1, 1},
    {0, 1, 1, 1, 1},     {0, 1, 1, 1, 1},     {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},
    {0, 1, 1, 2, 2},     {0, 1, 2, 3, 3},     {0, 1, 2, 3, 3},    {0, 2, 2, 3, 3},    {0, 2, 2, 4, 4},
    {0, 2, 3, 4, 4},     {0, 2, 3, 4, 4},     {0, 3, 3, 5, 5},    {0, 3, 4, 6, 6},    {0, 3, 4, 6, 6},
    {0, 4, 5, 7, 7},     {0, 4, 5, 8, 8},     {0, 4, 6, 9, 9},    {0, 5, 7, 10, 10},  {0, 6, 8, 11, 11},
    {0, 6, 8, 13, 13},   {0, 7, 10, 14, 14},  {0, 8, 11, 16, 16}, {0, 9, 12, 18, 18}, {0, 10, 13, 20, 20},
    {0, 11, 15, 23, 23}, {0, 13, 17, 25, 25},
};
// Table 8-15, QPc by qPI.
const int32_t trovDeblockChromaQpTable[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,
};
const uint32_t trovDeblockBsPreset[4] = {0x04040404u, 0x03030303u, 0x03030303u, 0x03030303u};

namespace {

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// An 8x8-transform macroblock codes whole 8x8 blocks: a coded 8x8 block
// counts as coded in each of its four 4x4 blocks.
uint32_t lumaCodedBits(const TrovMacroblock *mb)
{
    uint32_t m = static_cast<uint32_t>(mb->codedBlockMask & 0xffffu);
    if (!mb->transformSize8x8Flag)
        return m;
    uint32_t out = 0;
    static const uint32_t quad[4] = {0x0033u, 0x00ccu, 0x3300u, 0xcc00u};
    for (uint32_t q : quad)
        if (m & q)
            out |= q;
    return out;
}

} // namespace

namespace {

// The bS record of one edge as one word (segment i in byte i of the
// little-endian word, so a memcpy lays it down as the record), with the luma
// coded bits of both macroblocks already formed (lumaCodedBits) and the
// edge's four motion-difference bits (segment i in bit i) taken from the
// macroblock's trovMotionEdgeBits word, as the macroblock pass has them.
// The record is built in a register and stored whole, so that reading it
// back as a word does not stall.
inline uint32_t edgeStrength(const TrovMacroblock *pMb, const TrovMacroblock *qMb, uint32_t pBits, uint32_t qBits,
                             int direction, int edge, uint32_t motion)
{
    if (!pMb->isInter || !qMb->isInter)
        return trovDeblockBsPreset[edge];
    // Byte i = 1 when the Q-side or the P-side block of segment i is coded:
    // the P-side blocks are the column (row) before, in the neighbour for
    // edge 0 (its column 3 or row 3).
    // Four bits (segment i in bit i) spread to the bytes of the record: the
    // multiplier's shifts (0, 7, 14, 21) take bit i to bit 8i, and no two
    // of the sixteen shifted bits meet, so nothing carries into a byte's
    // low bit.
    auto spread = [](uint32_t bits4) { return (bits4 * 0x204081u) & 0x01010101u; };
    uint32_t c;
    if (direction == 0) {
        const uint32_t p = edge ? qBits >> (edge - 1) : pBits >> 3;
        // Bits 0, 4, 8 and 12 gathered into bits 12 .. 15 the same way
        // (shifts 12, 9, 6, 3).
        c = ((((qBits >> edge) | p) & 0x1111u) * 0x1248u) >> 12 & 0xfu;
    } else {
        const uint32_t p = edge ? qBits >> (4 * (edge - 1)) : pBits >> 12;
        c = ((qBits >> (4 * edge)) | p) & 0xfu;
    }
    // bS 2 where coded, else bS 1 where the motion differs.
    const uint32_t coded = spread(c);
    return coded << 1 | (spread(motion & 0xfu) & ~coded);
}

// The motion bits of the macroblock whose first block is at (blockColumn,
// blockRow) in the coding context's arrays.
inline uint32_t motionBitsAt(TrovMotionEdgeBitsFn kernel, const TrovCodingContext *cc, int blockRow, int blockColumn,
                             unsigned neighbours)
{
    const long first = static_cast<long>(blockColumn) * cc->blockRows + blockRow;
    return kernel(cc->motionVectors + first, cc->refIndices + first, cc->blockRows, neighbours);
}

} // namespace

namespace {

// Whether blocks a and b of the arrays differ in motion. Received vectors
// may take any 32-bit value: compare in 64 bits.
inline uint32_t blocksDiffer(const int32_t (*mv)[2], const int32_t *refs, long a, long b)
{
    const long long dx = static_cast<long long>(mv[a][0]) - mv[b][0];
    const long long dy = static_cast<long long>(mv[a][1]) - mv[b][1];
    return static_cast<uint32_t>(refs[a] != refs[b] || dx >= 4 || dx <= -4 || dy >= 4 || dy <= -4);
}

} // namespace

uint32_t trovMotionEdgeBits(const int32_t (*mv)[2], const int32_t *refs, int columnStride, unsigned neighbours)
{
    uint32_t bits = 0;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            const long q = static_cast<long>(c) * columnStride + r;
            if (c > 0 || (neighbours & 1u))
                bits |= blocksDiffer(mv, refs, q, q - columnStride) << (4 * c + r);
            if (r > 0 || (neighbours & 2u))
                bits |= blocksDiffer(mv, refs, q, q - 1) << (16 + 4 * r + c);
        }
    return bits;
}

void trovBoundaryStrength(uint8_t bs[4], TrovCodingContext *cc, const TrovMacroblock *pMb, const TrovMacroblock *qMb,
                          int direction, int edge, int blockRow, int blockColumn)
{
    const uint32_t motion = pMb->isInter && qMb->isInter ? motionBitsAt(trovMotionEdgeBits, cc, blockRow, blockColumn,
                                                                        edge == 0 ? 1u << direction : 0u)
                                                         : 0u;
    const uint32_t word = edgeStrength(pMb, qMb, lumaCodedBits(pMb), lumaCodedBits(qMb), direction, edge,
                                       motion >> (16 * direction + 4 * edge));
    std::memcpy(bs, &word, 4);
}

void trovInitDeblockKernels(TrovCodingContext *cc)
{
    cc->filterEdge = trovFilterEdge;
    cc->filterLumaEdges[0] = cc->filterLumaEdges[1] = nullptr;
    cc->filterChromaEdges420 = nullptr;
    cc->filterMbEdges420[0] = cc->filterMbEdges420[1] = nullptr;
    cc->motionEdgeBits = (cc->cpuFeatures & TROV_CPU_AVX2) ? trovMotionEdgeBitsAvx2 : trovMotionEdgeBits;
    if (cc->cpuFeatures & TROV_CPU_SSE2) {
        cc->filterEdge = trovFilterEdgeSse2;
        cc->filterLumaEdges[0] = trovFilterLumaVerticalEdgesSse2;
        cc->filterLumaEdges[1] = trovFilterLumaHorizontalEdgesSse2;
        cc->filterChromaEdges420 = trovFilterChromaEdgesSse2;
        if (cc->cpuFeatures & TROV_CPU_AVX2) {
            cc->filterMbEdges420[0] = trovFilterMbEdges420VerticalAvx2;
            cc->filterMbEdges420[1] = trovFilterMbEdges420HorizontalAvx2;
        }
    }
}

namespace {

inline int clipIndex(int v) { return clip3(0, 51, v); }

inline int chromaQp(int qp, int offset) { return trovDeblockChromaQpTable[clipIndex(qp + offset)]; }

// One vector and one reference for the whole macroblock.
bool singleMotion(const TrovMacroblock *mb)
{
    return mb->isInter && (mb->mbType == TROV_MB_P_SKIP || mb->mbType == TROV_MB_P16x16);
}

// What every edge of one macroblock shares.
struct MbPass {
    TrovMacroblock *mb;
    const TrovMacroblock *neighbour[2]; // left and above, null where edge 0 is not filtered
    TrovCodingContext *cc;
    int offA, offB;
    uint8_t *luma;
    uint8_t *cb;
    uint8_t *cr;
    bool intraSlice;
    bool internalAllZero; // every internal edge has bS 0
    uint32_t qBits; // lumaCodedBits(mb)
    uint32_t motion; // trovMotionEdgeBits of the macroblock (0 when not inter)
    int qCb, qCr; // the macroblock's chroma QPs (Cb, Cr)
};

// Whether direction Dir of the coding context has the standard 4:2:0 edge
// layout the macroblock form of the filter takes: luma edge k at sample 4k,
// chroma edges at luma edges 0 and 2 (chroma samples 0 and 4), none at 1
// and 3. Without early exits: a handful of compares, no branches.
template<int Dir> bool standardLayout420(const TrovCodingContext *cc)
{
    const long luma = Dir == 0 ? 1 : cc->lumaStride, chroma = Dir == 0 ? 1 : cc->chromaStride;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        ok &= cc->lumaEdgeOffset[Dir][k] == 4 * k * luma;
        ok &= cc->chromaEdgeLineStep[k] == ((k & 1) ? -1 : 1);
    }
    ok &= cc->chromaEdgeOffset[Dir][0] == 0;
    ok &= cc->chromaEdgeOffset[Dir][2] == 4 * chroma;
    return ok;
}

// The edges of one direction (Dir 0 vertical, 1 horizontal) of a macroblock:
// their bS records first, then luma, then chroma.  The planes are
// independent and bS depends on no sample, so this gives the samples of
// filtering luma and chroma edge by edge, vertical edges first.  Where the
// coding context has the macroblock forms of the filter, each plane's edges
// of the direction are filtered in one pass.
template<int Dir> void deblockDirection(const MbPass &m)
{
    TrovMacroblock *const mb = m.mb;
    TrovCodingContext *const cc = m.cc;
    const TrovMacroblock *const neighbour = m.neighbour[Dir];

    // bS and the P-side QP of every edge; bit k of active when edge k is
    // filtered at all.  Records of edges left out stay zero (the SIMD passes
    // take all four).
    uint8_t bs[4][4] = {};
    int pQp[4] = {};
    unsigned active = 0;
    {
        const uint32_t nBits = neighbour && !m.intraSlice ? lumaCodedBits(neighbour) : 0;
        for (int k = neighbour ? 0 : 1; k < 4; ++k) {
            if (k > 0 && m.internalAllZero)
                break;
            // Odd edges of an 8x8-transform macroblock carry neither luma
            // nor (4:2:0) chroma samples to filter.
            if ((k & 1) && mb->transformSize8x8Flag && cc->chromaEdgeLineStep[k] < 0)
                continue;
            const TrovMacroblock *pMb = k == 0 ? neighbour : mb;
            uint32_t word;
            if (m.intraSlice) {
                word = trovDeblockBsPreset[k];
            } else {
                word = edgeStrength(pMb, mb, k == 0 ? nBits : m.qBits, m.qBits, Dir, k, m.motion >> (16 * Dir + 4 * k));
            }
            if (word == 0)
                continue;
            std::memcpy(bs[k], &word, 4);
            pQp[k] = pMb->qp;
            active |= 1u << k;
        }
    }
    if (!active)
        return;

    // Luma: an 8x8-transform macroblock has no luma edges 1 and 3.
    const unsigned lumaMask = active & (mb->transformSize8x8Flag ? 0x5u : 0xfu);

    // 4:2:0 with the standard layout: every plane of the direction in one
    // pass. Chroma edges sit at luma edges 0 and 2; inside the macroblock
    // both sides have its QP, so edge 2's chroma QPs are the macroblock's.
    if (cc->filterMbEdges420[Dir] && standardLayout420<Dir>(cc)) {
        TrovMbEdges420 edges = {};
        std::memcpy(edges.bs, bs, sizeof bs);
        for (unsigned left = lumaMask; left; left &= left - 1) {
            const int k = __builtin_ctz(left);
            const int qPav = (pQp[k] + mb->qp + 1) >> 1;
            edges.indexA[k] = clipIndex(qPav + m.offA);
            edges.indexB[k] = clipIndex(qPav + m.offB);
        }
        const unsigned chromaMask = (active & 1u) | ((active >> 1) & 2u);
        if (chromaMask & 1u) {
            const int qpCb = (chromaQp(pQp[0], cc->chromaQpIndexOffset) + m.qCb + 1) >> 1;
            const int qpCr = (chromaQp(pQp[0], cc->secondChromaQpIndexOffset) + m.qCr + 1) >> 1;
            edges.aCb[0] = clipIndex(qpCb + m.offA);
            edges.bCb[0] = clipIndex(qpCb + m.offB);
            edges.aCr[0] = clipIndex(qpCr + m.offA);
            edges.bCr[0] = clipIndex(qpCr + m.offB);
        }
        if (chromaMask & 2u) {
            edges.aCb[1] = clipIndex(m.qCb + m.offA);
            edges.bCb[1] = clipIndex(m.qCb + m.offB);
            edges.aCr[1] = clipIndex(m.qCr + m.offA);
            edges.bCr[1] = clipIndex(m.qCr + m.offB);
        }
        edges.lumaMask = lumaMask;
        edges.chromaMask = chromaMask;
        const long chromaOrigin = static_cast<long>(cc->chromaMbTop) * cc->chromaStride + cc->chromaMbLeft;
        cc->filterMbEdges420[Dir](m.luma, cc->lumaStride, m.cb + chromaOrigin, m.cr + chromaOrigin, cc->chromaStride,
                                  &edges);
        return;
    }

    int indexA[4] = {}, indexB[4] = {};
    bool standard = true;
    for (int k = 0; k < 4; ++k) {
        if (lumaMask & (1u << k)) {
            const int qPav = (pQp[k] + mb->qp + 1) >> 1;
            indexA[k] = clipIndex(qPav + m.offA);
            indexB[k] = clipIndex(qPav + m.offB);
        }
        standard &= cc->lumaEdgeOffset[Dir][k] == (Dir == 0 ? 4 * k : 4 * k * cc->lumaStride);
    }

    // Chroma: the edges that have chroma lines, whatever the transform size.
    const long chromaOrigin = static_cast<long>(cc->chromaMbTop) * cc->chromaStride + cc->chromaMbLeft;
    const int cbOffset = cc->chromaQpIndexOffset, crOffset = cc->secondChromaQpIndexOffset;
    int aCb[4] = {}, bCb[4] = {}, aCr[4] = {}, bCr[4] = {};
    unsigned mask = 0;
    bool pairs = true;
    for (int k = 0; k < 4; ++k) {
        const int lineStep = cc->chromaEdgeLineStep[k];
        pairs &= lineStep == ((k & 1) ? -1 : 1) &&
                 ((k & 1) || cc->chromaEdgeOffset[Dir][k] == (Dir == 0 ? 2 * k : 2 * k * cc->chromaStride));
        if (!(active & (1u << k)) || lineStep < 0)
            continue;
        mask |= 1u << k;
        const int qpCb = (chromaQp(pQp[k], cbOffset) + m.qCb + 1) >> 1;
        const int qpCr = (chromaQp(pQp[k], crOffset) + m.qCr + 1) >> 1;
        aCb[k] = clipIndex(qpCb + m.offA);
        bCb[k] = clipIndex(qpCb + m.offB);
        aCr[k] = clipIndex(qpCr + m.offA);
        bCr[k] = clipIndex(qpCr + m.offB);
    }

    if (lumaMask) {
        if (cc->filterLumaEdges[Dir] && standard) {
            cc->filterLumaEdges[Dir](m.luma, cc->lumaStride, bs, indexA, indexB, lumaMask);
        } else {
            for (int k = 0; k < 4; ++k)
                if (lumaMask & (1u << k))
                    cc->filterEdge(m.luma + cc->lumaEdgeOffset[Dir][k], bs[k], indexA[k], indexB[k], Dir,
                                   cc->lumaStride, 0, 0);
        }
    }
    if (!mask)
        return;
    if (pairs && cc->filterChromaEdges420) {
        // 4:2:0: chroma edges at luma edges 0 and 2.
        const uint8_t pairBs[2][4] = {{bs[0][0], bs[0][1], bs[0][2], bs[0][3]},
                                      {bs[2][0], bs[2][1], bs[2][2], bs[2][3]}};
        const int pa[2] = {aCb[0], aCb[2]}, pb[2] = {bCb[0], bCb[2]};
        const int ra[2] = {aCr[0], aCr[2]}, rb[2] = {bCr[0], bCr[2]};
        cc->filterChromaEdges420(m.cb + chromaOrigin, m.cr + chromaOrigin, cc->chromaStride, Dir, pairBs, pa, pb, ra,
                                 rb, (mask & 1u) | ((mask >> 1) & 2u));
        return;
    }
    for (int k = 0; k < 4; ++k) {
        if (!(mask & (1u << k)))
            continue;
        const long at = chromaOrigin + cc->chromaEdgeOffset[Dir][k];
        const int lineStep = cc->chromaEdgeLineStep[k];
        cc->filterEdge(m.cb + at, bs[k], aCb[k], bCb[k], Dir, cc->chromaStride, 1, lineStep);
        cc->filterEdge(m.cr + at, bs[k], aCr[k], bCr[k], Dir, cc->chromaStride, 1, lineStep);
    }
}

// The motion bits (trovMotionEdgeBits) of an inter macroblock; edge 0 only
// towards an inter neighbour it is filtered with (an intra side fixes bS
// alone). A single-vector macroblock has none inside, and towards a
// single-vector neighbour one comparison stands for the four segments of
// the edge: most macroblocks need no more than those.
uint32_t macroblockMotion(const MbPass &m)
{
    const TrovMacroblock *const mb = m.mb;
    const TrovCodingContext *const cc = m.cc;
    unsigned neighbours = 0;
    bool single = singleMotion(mb);
    for (int dir = 0; dir < 2; ++dir) {
        const TrovMacroblock *const n = m.neighbour[dir];
        if (n && n->isInter) {
            neighbours |= 1u << dir;
            single &= singleMotion(n);
        }
    }
    const int blockRow = 4 * cc->mbY, blockColumn = 4 * cc->mbX;
    if (!single)
        return motionBitsAt(cc->motionEdgeBits, cc, blockRow, blockColumn, neighbours);
    const long first = static_cast<long>(blockColumn) * cc->blockRows + blockRow;
    uint32_t bits = 0;
    if (neighbours & 1u)
        bits |= 0xfu * blocksDiffer(cc->motionVectors, cc->refIndices, first, first - cc->blockRows);
    if (neighbours & 2u)
        bits |= 0xfu * blocksDiffer(cc->motionVectors, cc->refIndices, first, first - 1) << 16;
    return bits;
}

// The macroblock pass shared by all forms.
void deblockMacroblock(TrovMacroblock *mb, const TrovMacroblock *mbAbove, TrovCodingContext *cc, int idc, int offA,
                       int offB, uint8_t *luma, uint8_t *cbPlane, uint8_t *crPlane, bool intraSlice)
{
    if (idc == 1)
        return;
    MbPass m;
    m.mb = mb;
    m.cc = cc;
    const TrovMacroblock *left = cc->mbX > 0 ? mb - 1 : nullptr;
    const TrovMacroblock *above = cc->mbY > 0 ? mbAbove : nullptr;
    // idc 2: no filtering across slice boundaries.
    auto edge0 = [&](const TrovMacroblock *n) {
        return n && !(idc == 2 && n->sliceNumber != mb->sliceNumber) ? n : nullptr;
    };
    m.neighbour[0] = edge0(left);
    m.neighbour[1] = edge0(above);
    m.offA = offA;
    m.offB = offB;
    m.luma = luma;
    m.cb = cbPlane;
    m.cr = crPlane;
    m.intraSlice = intraSlice;
    m.qBits = intraSlice ? 0 : lumaCodedBits(mb);
    // Inside a single-vector macroblock without coded luma every internal
    // edge has bS 0.
    m.internalAllZero = !intraSlice && m.qBits == 0 && singleMotion(mb);
    m.motion = !intraSlice && mb->isInter ? macroblockMotion(m) : 0u;
    m.qCb = chromaQp(mb->qp, cc->chromaQpIndexOffset);
    m.qCr = chromaQp(mb->qp, cc->secondChromaQpIndexOffset);
    deblockDirection<0>(m);
    deblockDirection<1>(m);
}

} // namespace

void trovDeblockMacroblock(TrovMacroblock *mb, const TrovMacroblock *mbAbove, TrovCodingContext *cc, int idc,
                           int filterOffsetA, int filterOffsetB, uint8_t *luma, uint8_t *cbPlane, uint8_t *crPlane)
{
    deblockMacroblock(mb, mbAbove, cc, idc, filterOffsetA, filterOffsetB, luma, cbPlane, crPlane, false);
}

void trovDeblockMacroblockIntraEnc(TrovMacroblock *mb, const TrovMacroblock *mbAbove, TrovCodingContext *cc,
                                   uint8_t *luma, uint8_t *cbPlane, uint8_t *crPlane)
{
    deblockMacroblock(mb, mbAbove, cc, cc->disableDeblockingFilterIdc, cc->filterOffsetA, cc->filterOffsetB, luma,
                      cbPlane, crPlane, true);
}

void trovInitMbGeometry(TrovCodingContext *cc)
{
    for (int e = 0; e < 4; ++e) {
        cc->lumaEdgeOffset[0][e] = 4 * e;
        cc->lumaEdgeOffset[1][e] = 4 * e * cc->lumaStride;
        if (cc->yuv444) {
            cc->chromaEdgeLineStep[e] = 0;
            cc->chromaEdgeOffset[0][e] = 4 * e;
            cc->chromaEdgeOffset[1][e] = 4 * e * cc->chromaStride;
        } else {
            cc->chromaEdgeLineStep[e] = static_cast<int8_t>(e % 2 == 0 ? 1 : -1);
            cc->chromaEdgeOffset[0][e] = e % 2 == 0 ? 2 * e : 0;
            cc->chromaEdgeOffset[1][e] = e % 2 == 0 ? 2 * e * cc->chromaStride : 0;
        }
    }
}
