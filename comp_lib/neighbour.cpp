/*
 * Decides which macroblocks around the current one may be used and gathers their motion and intra
 * state for prediction. Availability is computed first and stored in the macroblock record; the
 * pointer lookups, the location calls and the P-slice caches all depend on those flags. The
 * P-slice set-up also writes to the shared coding context, so its caches describe only the
 * macroblock it was last called for.
 */
#include "neighbour.h"

namespace {

inline TrovMacroblock *recordAt(TrovCodingContext *cc, int addr) { return cc->macroblocks + addr; }

} // namespace

// With a picture 10 macroblocks wide, address 25 has C at 16 and D at 14. The flag must be set
// beforehand, since the address is not checked here.
TrovMacroblock *trovMbC(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    return mb->availTopRight ? recordAt(cc, mb->mbAddr - cc->mbWidth + 1) : nullptr;
}
TrovMacroblock *trovMbD(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    return mb->availTopLeft ? recordAt(cc, mb->mbAddr - cc->mbWidth - 1) : nullptr;
}

void trovSetMbAvailability(TrovCodingContext *cc, TrovMacroblock *mb)
{
    // Everything is read into locals before the record is written: its
    // stores could otherwise alias the context and the neighbours.
    const int addr = mb->mbAddr, col = mb->mbX, w = cc->mbWidth, slice = mb->sliceNumber;
    const bool constrained = cc->constrainedIntraPred != 0;
    const TrovMacroblock *const records = cc->macroblocks;
    // A, B, D, C: only records inside the picture and before this one are
    // looked at.
    const int n[4] = {trovNeighbourMbAddr(addr, col, w, -1, 0), trovNeighbourMbAddr(addr, col, w, 0, -1),
                      trovNeighbourMbAddr(addr, col, w, -1, -1), trovNeighbourMbAddr(addr, col, w, 1, -1)};
    bool avail[4], intra[4];
    for (int k = 0; k < 4; ++k) {
        const TrovMacroblock *r = n[k] >= 0 ? records + n[k] : nullptr;
        avail[k] = r && r->sliceNumber == slice;
        // An unavailable neighbour may have no record, so its type is not read; the 0 passed
        // instead does not matter, as the result is false anyway.
        intra[k] = trovAvailableForIntra(avail[k], avail[k] ? r->mbType : 0, constrained);
    }
    mb->availLeft = avail[0];
    mb->availTop = avail[1];
    mb->availTopLeft = avail[2];
    mb->availTopRight = avail[3];
    mb->availIntraLeft = intra[0];
    mb->availIntraTop = intra[1];
    mb->availIntraTopLeft = intra[2];
    mb->availIntraTopRight = intra[3];
}

void trovSetMbNeighboursP(TrovCodingContext *cc, TrovMacroblock *mb, TrovMacroblock *records)
{
    // Must come before the availability step, which reads slice numbers through this pointer. The
    // new array stays in the context for later calls.
    if (records)
        cc->macroblocks = records;
    trovSetMbAvailability(cc, mb);
    const int bx0 = 4 * mb->mbX, by0 = 4 * mb->mbY;
    // Column-major block arrays: block (bx, by) at bx x blockRows + by.
    const int rows = cc->blockRows;
    const int32_t(*const mvs)[2] = cc->motionVectors;
    const int32_t *const refs = cc->refIndices;
    auto mvAt = [&](int bx, int by, int32_t out[2]) {
        // With 36 block rows, block (5, 2) is entry 182; moving down one block adds 1, moving
        // right adds 36.
        const int idx = bx * rows + by;
        out[0] = mvs ? mvs[idx][0] : 0;
        out[1] = mvs ? mvs[idx][1] : 0;
    };
    auto refAt = [&](int bx, int by) { return refs ? refs[bx * rows + by] : 0; };

    // Vectors are kept for each of the four edge blocks, but references only for blocks 0 and 2,
    // one per 8x8 half of the edge.
    if (mb->availLeft) {
        for (int i = 0; i < 4; ++i)
            mvAt(bx0 - 1, by0 + i, cc->mvCacheA[i]);
        cc->refCacheA[0] = refAt(bx0 - 1, by0);
        cc->refCacheA[1] = refAt(bx0 - 1, by0 + 2);
    } else {
        for (int i = 0; i < 4; ++i)
            cc->mvCacheA[i][0] = cc->mvCacheA[i][1] = 0;
        // -2 means unavailable, which trovMedianMotionVector and trovSkipMotionVector tell apart
        // from a real neighbour with a zero vector.
        cc->refCacheA[0] = cc->refCacheA[1] = -2;
    }
    if (mb->availTop) {
        for (int i = 0; i < 4; ++i)
            mvAt(bx0 + i, by0 - 1, cc->mvCacheB[i]);
        cc->refCacheB[0] = refAt(bx0, by0 - 1);
        cc->refCacheB[1] = refAt(bx0 + 2, by0 - 1);
    } else {
        for (int i = 0; i < 4; ++i)
            cc->mvCacheB[i][0] = cc->mvCacheB[i][1] = 0;
        cc->refCacheB[0] = cc->refCacheB[1] = -2;
    }
    if (mb->availTopLeft) {
        mvAt(bx0 - 1, by0 - 1, cc->mvCacheD);
        cc->refCacheD = refAt(bx0 - 1, by0 - 1);
    } else {
        cc->mvCacheD[0] = cc->mvCacheD[1] = 0;
        cc->refCacheD = -2;
    }
    if (mb->availTopRight) {
        // C is a single block, the bottom-left one of the macroblock above and to the right.
        mvAt(bx0 + 4, by0 - 1, cc->mvCacheC);
        cc->refCacheC = refAt(bx0 + 4, by0 - 1);
    } else {
        cc->mvCacheC[0] = cc->mvCacheC[1] = 0;
        cc->refCacheC = -2;
    }

    if (cc->intraModeMap) {
        // These stores overwrite the neighbour's own entries in the shared grid. For column 0 or
        // row 0 they fall in its one-entry border.
        if (!mb->availIntraLeft)
            for (int i = 0; i < 4; ++i)
                *trovIntraModeEntry(cc, bx0 - 1, by0 + i) = -1;
        if (!mb->availIntraTop)
            for (int i = 0; i < 4; ++i)
                *trovIntraModeEntry(cc, bx0 + i, by0 - 1) = -1;
        if (!mb->availIntraTopLeft)
            *trovIntraModeEntry(cc, bx0 - 1, by0 - 1) = -1;
        // The last column's C lies in the grid's border, which is never read.
        if (!mb->availIntraTopRight && mb->mbX < cc->mbWidth - 1)
            *trovIntraModeEntry(cc, bx0 + 4, by0 - 1) = -1;
    }
    cc->intraAvailA = mb->availIntraLeft;
    cc->intraAvailB = mb->availIntraTop;
    cc->intraAvailC = mb->availIntraTopRight;
    cc->intraAvailD = mb->availIntraTopLeft;
}

// Luma offset (-1, 5) from the macroblock at column 2, row 1 lies in A at x = 15, y = 5, and in
// the picture at (31, 21).
void trovGetNeighbourLocation(TrovCodingContext *cc, const TrovMacroblock *mb, int xN, int yN, int isLuma,
                              TrovNeighbourLocation *out)
{
    trovLocateNeighbour(cc, mb, xN, yN, isLuma, 0, out);
}

// Differs from the general form only in the flags consulted: under constrained intra prediction an
// inter neighbour is reported as unavailable.
void trovGetNeighbourLocationForIntra(TrovCodingContext *cc, const TrovMacroblock *mb, int xN, int yN, int isLuma,
                                      TrovNeighbourLocation *out)
{
    trovLocateNeighbour(cc, mb, xN, yN, isLuma, 1, out);
}
