// Deblocking: boundary strengths, the sample filters and the macroblock pass.
#include "deblock.h"

#include <cstdlib>
#include <cstring>

#include "trov_types.h"

// Table 8-16, alpha' and beta' by indexA / indexB.
const uint8_t trovDeblockAlphaTable[52] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
    15, 17, 20, 22, 25, 28, 32, 36, 40, 45, 50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255,
};
const uint8_t trovDeblockBetaTable[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18,
};
// Table 8-17, tC0 by indexA and bS (column 0 unused, column 4 repeats 3).
const uint8_t trovDeblockTc0Table[52][5] = {
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 1, 1},    {0, 0, 0, 1, 1},    {0, 0, 0, 1, 1},
    {0, 0, 0, 1, 1},    {0, 0, 1, 1, 1},    {0, 0, 1, 1, 1},    {0, 1, 1, 1, 1},    {0, 1, 1, 1, 1},
    {0, 1, 1, 1, 1},    {0, 1, 1, 1, 1},    {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},
    {0, 1, 1, 2, 2},    {0, 1, 2, 3, 3},    {0, 1, 2, 3, 3},    {0, 2, 2, 3, 3},    {0, 2, 2, 4, 4},
    {0, 2, 3, 4, 4},    {0, 2, 3, 4, 4},    {0, 3, 3, 5, 5},    {0, 3, 4, 6, 6},    {0, 3, 4, 6, 6},
    {0, 4, 5, 7, 7},    {0, 4, 5, 8, 8},    {0, 4, 6, 9, 9},    {0, 5, 7, 10, 10},  {0, 6, 8, 11, 11},
    {0, 6, 8, 13, 13},  {0, 7, 10, 14, 14}, {0, 8, 11, 16, 16}, {0, 9, 12, 18, 18}, {0, 10, 13, 20, 20},
    {0, 11, 15, 23, 23}, {0, 13, 17, 25, 25},
};
// Table 8-15, QPc by qPI.
const int32_t trovDeblockChromaQpTable[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,
};
const uint32_t trovDeblockBsPreset[4] = {0x04040404u, 0x03030303u, 0x03030303u, 0x03030303u};
const uint8_t trovDeblockBlockIndex[32] = {
    // Vertical edges: edge k, segment i -> block 4i + k.
    0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
    // Horizontal edges: edge k, segment i -> block 4k + i.
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
};

namespace {

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
inline uint8_t clip1(int v) { return static_cast<uint8_t>(clip3(0, 255, v)); }

// An 8x8-transform macroblock codes whole 8x8 blocks: a coded 8x8 block
// counts as coded in each of its four 4x4 blocks.
uint32_t lumaCodedBits(const TrovMacroblock* mb)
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

void trovBoundaryStrength(uint8_t bs[4], TrovCodingContext* cc, const TrovMacroblock* pMb, const TrovMacroblock* qMb,
                          int direction, int edge, int blockRow, int blockColumn)
{
    const uint32_t preset = trovDeblockBsPreset[edge];
    for (int i = 0; i < 4; ++i)
        bs[i] = static_cast<uint8_t>(preset >> (8 * i));
    if (!pMb->isInter || !qMb->isInter)
        return;
    const uint32_t qBits = lumaCodedBits(qMb), pBits = lumaCodedBits(pMb);
    const uint8_t* idx = trovDeblockBlockIndex + 16 * direction;
    for (int i = 0; i < 4; ++i) {
        const int q = idx[4 * edge + i];
        const int p = idx[4 * ((edge + 3) & 3) + i];
        if (((qBits >> q) & 1) || ((pBits >> p) & 1)) {
            bs[i] = 2;
            continue;
        }
        const int x = blockColumn + (q & 3), y = blockRow + (q >> 2);
        const int px = direction == 0 ? x - 1 : x, py = direction == 0 ? y : y - 1;
        const int qi = x * cc->blockRows + y, pi = px * cc->blockRows + py;
        const int32_t* mq = cc->motionVectors[qi];
        const int32_t* mp = cc->motionVectors[pi];
        // Received vectors may take any 32-bit value: compare in 64 bits.
        const long long dx = static_cast<long long>(mq[0]) - mp[0], dy = static_cast<long long>(mq[1]) - mp[1];
        const bool differ = cc->refIndices[qi] != cc->refIndices[pi] || dx >= 4 || dx <= -4 || dy >= 4 || dy <= -4;
        bs[i] = differ ? 1 : 0;
    }
}

void trovBoundaryStrengthIntraSlice(uint8_t bs[4], const TrovMacroblock*, const TrovMacroblock*, int, int edge)
{
    const uint32_t preset = trovDeblockBsPreset[edge];
    for (int i = 0; i < 4; ++i)
        bs[i] = static_cast<uint8_t>(preset >> (8 * i));
}

namespace {

// One line across the edge: p[k] = q0[-(k + 1) * step], q[k] = q0[k * step].
void filterLine(uint8_t* q0p, int step, int bS, int alpha, int beta, int tc0, int chroma)
{
    const int p0 = q0p[-step], p1 = q0p[-2 * step], q0 = q0p[0], q1 = q0p[step];
    if (!(std::abs(p0 - q0) < alpha && std::abs(q1 - q0) < beta && std::abs(p1 - p0) < beta))
        return;
    if (chroma) {
        if (bS < 4) {
            const int tc = tc0 + 1;
            const int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
            q0p[-step] = clip1(p0 + delta);
            q0p[0] = clip1(q0 - delta);
        } else {
            q0p[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
            q0p[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
        }
        return;
    }
    const int p2 = q0p[-3 * step], q2 = q0p[2 * step];
    const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
    if (bS < 4) {
        const int tc = tc0 + (ap < beta) + (aq < beta);
        const int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
        if (ap < beta)
            q0p[-2 * step] = static_cast<uint8_t>(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
        if (aq < beta)
            q0p[step] = static_cast<uint8_t>(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
        q0p[-step] = clip1(p0 + delta);
        q0p[0] = clip1(q0 - delta);
        return;
    }
    const int p3 = q0p[-4 * step], q3 = q0p[3 * step];
    const bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    if (ap < beta && strong) {
        q0p[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        q0p[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
        q0p[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
        q0p[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (aq < beta && strong) {
        q0p[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        q0p[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
        q0p[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
        q0p[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

} // namespace

void trovFilterEdge(uint8_t* q0, const uint8_t bs[4], int indexA, int indexB, int direction, int stride, int chroma,
                    int lineStep)
{
    const int lineStride = direction == 0 ? stride : 1;
    const int step = direction == 0 ? 1 : stride;
    const int alpha = trovDeblockAlphaTable[indexA], beta = trovDeblockBetaTable[indexB];
    const uint8_t* tc0Row = trovDeblockTc0Table[indexA];
    uint8_t* p = q0;
    for (int h = 0; h < 16;) {
        const int bS = bs[h >> 2];
        if (bS == 0) {
            p += lineStride << (2 - lineStep);
            h = (h & ~3) + 4;
            continue;
        }
        filterLine(p, step, bS, alpha, beta, tc0Row[bS], chroma);
        p += lineStride;
        h += 1 + lineStep;
    }
}

TrovFilterEdgeFn trovSelectFilterEdge(const TrovCodingContext* cc)
{
    return (cc->cpuFeatures & TROV_CPU_SSE2) ? trovFilterEdgeSse2 : trovFilterEdge;
}

namespace {

inline int clipIndex(int v) { return clip3(0, 51, v); }

// The macroblock pass shared by both forms.
void deblockMacroblock(TrovMacroblock* mb, const TrovMacroblock* mbAbove, TrovCodingContext* cc, int idc, int offA,
                       int offB, uint8_t* luma, uint8_t* cbPlane, uint8_t* crPlane, bool intraSlice)
{
    if (idc == 1)
        return;
    const TrovFilterEdgeFn filter = trovSelectFilterEdge(cc);
    const TrovMacroblock* left = cc->mbX > 0 ? mb - 1 : nullptr;
    const long chromaOrigin = static_cast<long>(cc->chromaMbTop) * cc->chromaStride + cc->chromaMbLeft;
    const int cbOffset = cc->chromaQpIndexOffset, crOffset = cc->secondChromaQpIndexOffset;
    auto chromaQp = [](int qp, int offset) { return trovDeblockChromaQpTable[clipIndex(qp + offset)]; };

    // With SSE2 the vertical luma edges are gathered and filtered in one pass.
    const bool batchVertical = filter == trovFilterEdgeSse2;
    uint8_t verticalBs[4][4];
    int verticalA[4], verticalB[4];
    unsigned verticalMask = 0;
    for (int dir = 0; dir < 2; ++dir) {
        const TrovMacroblock* neighbour = dir == 0 ? left : (cc->mbY > 0 ? mbAbove : nullptr);
        if (dir == 1 && verticalMask)
            trovFilterLumaVerticalEdgesSse2(luma, cc->lumaStride, verticalBs, verticalA, verticalB, verticalMask);
        for (int k = 0; k < 4; ++k) {
            const TrovMacroblock* pMb = mb;
            if (k == 0) {
                if (!neighbour)
                    continue;
                if (idc == 2 && neighbour->sliceNumber != mb->sliceNumber)
                    continue;
                pMb = neighbour;
            }
            uint8_t bs[4];
            if (intraSlice)
                trovBoundaryStrengthIntraSlice(bs, pMb, mb, dir, k);
            else
                trovBoundaryStrength(bs, cc, pMb, mb, dir, k, 4 * cc->mbY, 4 * cc->mbX);
            if ((bs[0] | bs[1] | bs[2] | bs[3]) == 0)
                continue;

            const int qPav = (pMb->qp + mb->qp + 1) >> 1;
            if (!(mb->transformSize8x8Flag && (k & 1))) {
                if (batchVertical && dir == 0 && cc->lumaEdgeOffset[0][k] == 4 * k) {
                    std::memcpy(verticalBs[k], bs, 4);
                    verticalA[k] = clipIndex(qPav + offA);
                    verticalB[k] = clipIndex(qPav + offB);
                    verticalMask |= 1u << k;
                } else {
                    filter(luma + cc->lumaEdgeOffset[dir][k], bs, clipIndex(qPav + offA), clipIndex(qPav + offB), dir,
                           cc->lumaStride, 0, 0);
                }
            }

            const int lineStep = cc->chromaEdgeLineStep[k];
            if (lineStep < 0)
                continue;
            const long at = chromaOrigin + cc->chromaEdgeOffset[dir][k];
            const int qpCb = (chromaQp(pMb->qp, cbOffset) + chromaQp(mb->qp, cbOffset) + 1) >> 1;
            const int qpCr = (chromaQp(pMb->qp, crOffset) + chromaQp(mb->qp, crOffset) + 1) >> 1;
            if (filter == trovFilterEdgeSse2 && lineStep == 1) {
                trovFilterChromaPairSse2(cbPlane + at, crPlane + at, bs, clipIndex(qpCb + offA), clipIndex(qpCb + offB),
                                         clipIndex(qpCr + offA), clipIndex(qpCr + offB), dir, cc->chromaStride);
                continue;
            }
            filter(cbPlane + at, bs, clipIndex(qpCb + offA), clipIndex(qpCb + offB), dir, cc->chromaStride, 1,
                   lineStep);
            filter(crPlane + at, bs, clipIndex(qpCr + offA), clipIndex(qpCr + offB), dir, cc->chromaStride, 1,
                   lineStep);
        }
    }
}

} // namespace

void trovDeblockMacroblock(TrovMacroblock* mb, const TrovMacroblock* mbAbove, TrovCodingContext* cc, int idc,
                           int filterOffsetA, int filterOffsetB, uint8_t* luma, uint8_t* cbPlane, uint8_t* crPlane)
{
    deblockMacroblock(mb, mbAbove, cc, idc, filterOffsetA, filterOffsetB, luma, cbPlane, crPlane, false);
}

void trovDeblockMacroblockIntraEnc(TrovMacroblock* mb, const TrovMacroblock* mbAbove, TrovCodingContext* cc,
                                   uint8_t* luma, uint8_t* cbPlane, uint8_t* crPlane)
{
    deblockMacroblock(mb, mbAbove, cc, cc->disableDeblockingFilterIdc, cc->filterOffsetA, cc->filterOffsetB, luma,
                      cbPlane, crPlane, true);
}
