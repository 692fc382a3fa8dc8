// The encoder's in-loop filter: each macroblock is filtered as soon as its
// slice keeps it, in coding order, as a decoder filters it. Intra
// prediction of the macroblocks after it reads the unfiltered samples the
// coders saved in their own lines. The filtering itself is the codec's
// deblocking kernel.
#include <cstring>
#include <memory>
#include <vector>

#include "deblock.h"
#include "encoder_state.h"
#include "trov_types.h"

namespace {

// Bit b set for each of the 16 luma counts that is not 0, eight counts a
// word: a count's high bit, or the carry of adding 0x7F to its low seven
// bits, is set exactly when it is not 0, and one multiply gathers those
// eight bits (the sums stay inside their bytes).
uint64_t nonZeroCounts(const uint8_t counts[16])
{
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
    uint64_t mask = 0;
    for (int half = 0; half < 2; ++half) {
        uint64_t w;
        std::memcpy(&w, counts + 8 * half, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        w = __builtin_bswap64(w);
#endif
        const uint64_t set = (((w & kLow7) + kLow7) | w) & kHigh;
        mask |= ((set >> 7) * 0x0102040810204080ull >> 56) << (8 * half);
    }
    return mask;
}

} // namespace

namespace trovenc {

bool deblockingBuilt() { return true; }

void trovEncInitDeblocking(Encoder &e)
{
    e.deblockContext = std::make_unique<TrovCodingContext>();
    TrovCodingContext &cc = *e.deblockContext;
    cc.mbWidth = e.mbWidth;
    cc.mbHeight = e.mbHeight;
    cc.mbCount = e.mbCount;
    cc.blockColumns = e.mbWidth * 4;
    cc.blockRows = e.mbHeight * 4;
    // The chroma geometry of the format: the 4:4:4 chroma edges are those
    // of the luma.
    const TrovCodingContext &chosen = e.ctx->coding;
    cc.yuvFormat = chosen.yuvFormat;
    cc.yuv444 = chosen.yuv444;
    cc.chromaMbSize = chosen.chromaMbSize;
    cc.chromaShift = chosen.chromaShift;
    // The deblocking kernels the encoder chose when it was created.
    cc.filterEdge = chosen.filterEdge;
    cc.filterLumaEdges[0] = chosen.filterLumaEdges[0];
    cc.filterLumaEdges[1] = chosen.filterLumaEdges[1];
    cc.filterChromaEdges420 = chosen.filterChromaEdges420;
    cc.filterMbEdges420[0] = chosen.filterMbEdges420[0];
    cc.filterMbEdges420[1] = chosen.filterMbEdges420[1];
    cc.motionEdgeBits = chosen.motionEdgeBits;
}

void trovEncStartDeblocking(Encoder &e)
{
    // trovEncDeblockMacroblock sets every field the filter reads that
    // changes from picture to picture, so the records get their position
    // and their partitions once.
    std::vector<TrovMacroblock> &records = e.deblockRecords;
    if (records.size() != static_cast<size_t>(e.mbCount)) {
        records.assign(static_cast<size_t>(e.mbCount), TrovMacroblock{});
        for (int a = 0; a < e.mbCount; ++a) {
            TrovMacroblock &r = records[a];
            r.mbX = a % e.mbWidth;
            r.mbY = a / e.mbWidth;
            r.mbAddr = a;
            // The filter skips the motion comparison inside a partition; the
            // encoder's 8x8 quadrants are never split further.
            for (int &t : r.subMbTypes)
                t = TROV_BLOCK_8x8;
        }
    }
    const size_t blocks = static_cast<size_t>(e.mbWidth) * 4 * e.mbHeight * 4;
    e.deblockMotion.resize(2 * blocks);
    e.deblockRefs.resize(blocks);
    TrovCodingContext &cc = *e.deblockContext;
    cc.lumaStride = e.cur->luma.stride;
    cc.chromaStride = e.cur->cb.stride;
    cc.motionVectors = reinterpret_cast<int32_t(*)[2]>(e.deblockMotion.data());
    cc.refIndices = e.deblockRefs.data();
    // The chroma QP of the filter uses the offsets the picture parameter set
    // carries, as a decoder does.
    cc.chromaQpIndexOffset = e.ctx->encPps.chroma_qp_index_offset;
    cc.secondChromaQpIndexOffset = e.ctx->encPps.second_chroma_qp_index_offset;
    cc.filterOffsetA = cc.filterOffsetB = 0;
    trovInitMbGeometry(&cc);
}

void trovEncDeblockMacroblock(Encoder &e, int a, int idc)
{
    const MbInfo &m = e.mbs[a];
    TrovMacroblock &r = e.deblockRecords[a];
    const int mbX = r.mbX, mbY = r.mbY, blockRows = e.mbHeight * 4;
    r.mbType = m.type;
    r.isInter = m.intra() ? 0 : 1;
    r.qp = m.qp;
    r.sliceNumber = m.slice;
    r.cbp = m.cbp;
    r.codedBlockMask = nonZeroCounts(m.nnz[0]);
    // An 8x8-transform macroblock has no inner 4x4 luma edges, and its
    // coded 8x8 blocks count as coded in all their 4x4 blocks.
    r.transformSize8x8Flag = m.transform8x8 ? 1 : 0;
    // In a P 8x8 macroblock each 4x4 block takes the vector of its 8x8
    // quadrant; other macroblocks have one vector. Every picture's
    // references are distinct pictures here, so the index tells them
    // apart. The block arrays run down the columns: each column of four
    // blocks holds the vectors of a left or right quadrant pair.
    int32_t quadrant[4][2];
    for (int q = 0; q < 4; ++q) {
        quadrant[q][0] = m.type == TROV_MB_P8x8 ? m.qmv[q][0] : m.mvx;
        quadrant[q][1] = m.type == TROV_MB_P8x8 ? m.qmv[q][1] : m.mvy;
    }
    const int32_t ref = m.intra() ? -1 : m.refIdx;
    for (int bx = 0; bx < 4; ++bx) {
        const size_t column = static_cast<size_t>(mbX * 4 + bx) * blockRows + mbY * 4;
        int32_t *v = e.deblockMotion.data() + 2 * column;
        const int32_t *upper = quadrant[bx >> 1];
        const int32_t *lower = quadrant[2 + (bx >> 1)];
        for (int by = 0; by < 4; ++by) {
            const int32_t *q = by < 2 ? upper : lower;
            v[2 * by] = q[0];
            v[2 * by + 1] = q[1];
        }
        int32_t *rc = e.deblockRefs.data() + column;
        for (int by = 0; by < 4; ++by)
            rc[by] = ref;
    }
    TrovCodingContext &cc = *e.deblockContext;
    cc.mbX = mbX;
    cc.mbY = mbY;
    cc.chromaMbTop = mbY * cc.chromaMbSize;
    cc.chromaMbLeft = mbX * cc.chromaMbSize;
    const TrovMacroblock *above = mbY > 0 ? &e.deblockRecords[a - e.mbWidth] : nullptr;
    uint8_t *luma = e.cur->luma.row(mbY * 16) + mbX * 16;
    // An I slice's macroblocks are all intra: its form takes the intra
    // strengths without looking at coded blocks or motion.
    if (e.sliceType == TROV_SLICE_I) {
        cc.disableDeblockingFilterIdc = idc;
        trovDeblockMacroblockIntraEnc(&r, above, &cc, luma, e.cur->cb.at, e.cur->cr.at);
    } else {
        trovDeblockMacroblock(&r, above, &cc, idc, 0, 0, luma, e.cur->cb.at, e.cur->cr.at);
    }
}

} // namespace trovenc
