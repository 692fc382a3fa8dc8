#include "cabac_ctxinc.h"

#include "bit_writer.h"
#include "cabac_syntax.h"
#include "cabac_tables.h"
#include "neighbour.h"
#include "vlc_dec.h"

const uint8_t trovCabacCbfCatOffset[5] = {0, 4, 8, 12, 16};
const uint8_t trovCabacSigCatOffset[5] = {0, 15, 29, 44, 47};
const uint8_t trovCabacAbsCatOffset[5] = {0, 10, 20, 30, 39};

const uint8_t trovCabacSig8x8Inc[63] = {
    0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
    3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
    14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12,
};
const uint8_t trovCabacLast8x8Inc[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
    4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

namespace {

inline bool isIntra(int t) { return t == TROV_MB_I4x4 || t == TROV_MB_I16x16 || t == TROV_MB_I8x8; }
inline bool isSkip(int t) { return t == TROV_MB_P_SKIP; }

}  // namespace

int trovCabacInitContexts(TrovCodingContext* cc, int cabacInitIdc, int sliceQp) {
    return trovCabacInitContextArray(cc->cabacContexts, cc->sliceType == TROV_SLICE_I, cabacInitIdc, sliceQp);
}

int trovCabacStartSlice(TrovCodingContext* cc, TrovBitWriter* bw, int cabacInitIdc, int sliceQp) {
    trovCabacStartSliceWriter(&cc->cabacEncoder, bw);
    cc->prevMbQpDeltaNonZero = 0;
    return trovCabacInitContexts(cc, cabacInitIdc, sliceQp);
}

int trovCabacStartSliceDec(TrovCodingContext* cc, TrovBitReader* br, int cabacInitIdc, int sliceQp) {
    cc->prevMbQpDeltaNonZero = 0;
    if (trovCabacInitContexts(cc, cabacInitIdc, sliceQp) < 0)
        return -1;
    return trovCabacStartSliceReader(&cc->cabacDecoder, br);
}

int trovCabacCtxIncSkip(TrovCodingContext* cc, const TrovMacroblock* mb) {
    const TrovMacroblock* a = trovMbA(cc, mb);
    const TrovMacroblock* b = trovMbB(cc, mb);
    return (a && !isSkip(a->mbType)) + (b && !isSkip(b->mbType));
}

int trovCabacCtxIncMbTypeI(TrovCodingContext* cc, const TrovMacroblock* mb) {
    auto cond = [](const TrovMacroblock* n) {
        return n && n->mbType != TROV_MB_I4x4 && n->mbType != TROV_MB_I8x8 ? 1 : 0;
    };
    return cond(trovMbA(cc, mb)) + cond(trovMbB(cc, mb));
}

int trovCabacCtxIncChromaPredMode(TrovCodingContext* cc, const TrovMacroblock* mb) {
    auto cond = [](const TrovMacroblock* n) {
        return n && isIntra(n->mbType) && n->intraChromaPredMode != 0 ? 1 : 0;
    };
    return cond(trovMbA(cc, mb)) + cond(trovMbB(cc, mb));
}

int trovCabacCtxIncTransform8x8(TrovCodingContext* cc, const TrovMacroblock* mb) {
    auto cond = [](const TrovMacroblock* n) {
        return n && !isSkip(n->mbType) && n->transformSize8x8Flag ? 1 : 0;
    };
    return cond(trovMbA(cc, mb)) + cond(trovMbB(cc, mb));
}

namespace {

// The record holding the 4x4 block left of (dx -1) or above (dy -1) block
// (blockX, blockY) of mb, or null when it is not available; the block's
// position in that record goes to *x, *y.  Frame macroblocks: the block is
// in mb itself or in A's last column or B's last row.
inline const TrovMacroblock* blockNeighbour(TrovCodingContext* cc, const TrovMacroblock* mb, int blockX, int blockY,
                                            int dx, int dy, int* x, int* y) {
    *x = (blockX + dx) & 3;
    *y = (blockY + dy) & 3;
    if (blockX + dx >= 0 && blockY + dy >= 0)
        return mb;
    return dx ? trovMbA(cc, mb) : trovMbB(cc, mb);
}

}  // namespace

int trovCabacCtxIncRefIdx(TrovCodingContext* cc, const TrovMacroblock* mb, int blockX, int blockY) {
    auto cond = [&](int dx, int dy) {
        int x, y;
        const TrovMacroblock* n = blockNeighbour(cc, mb, blockX, blockY, dx, dy, &x, &y);
        if (!n || isSkip(n->mbType) || isIntra(n->mbType) || !cc->refIndices)
            return 0;
        const int planeX = 4 * mb->mbX + blockX + dx, planeY = 4 * mb->mbY + blockY + dy;
        return cc->refIndices[planeX * cc->blockRows + planeY] > 0 ? 1 : 0;
    };
    return cond(-1, 0) + 2 * cond(0, -1);
}

void trovCabacAbsMvdSums(TrovCodingContext* cc, const TrovMacroblock* mb, int blockX, int blockY, int sums[2]) {
    sums[0] = sums[1] = 0;
    auto add = [&](int dx, int dy) {
        int x, y;
        const TrovMacroblock* n = blockNeighbour(cc, mb, blockX, blockY, dx, dy, &x, &y);
        if (!n || isSkip(n->mbType) || isIntra(n->mbType))
            return;
        sums[0] += n->absMvd[x + 4 * y][0];
        sums[1] += n->absMvd[x + 4 * y][1];
    };
    add(-1, 0);
    add(0, -1);
}
