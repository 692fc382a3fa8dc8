#include "neighbour.h"

namespace {

inline bool isInterType(int t) { return t <= TROV_MB_P8x8 || t == 12; }

inline TrovMacroblock* recordAt(TrovCodingContext* cc, int addr) { return cc->macroblocks + addr; }

void cacheBlock(const TrovCodingContext* cc, int bx, int by, int32_t* mv, int32_t* ref) {
    const int idx = bx * cc->blockRows + by;
    if (mv) {
        mv[0] = cc->motionVectors ? cc->motionVectors[idx][0] : 0;
        mv[1] = cc->motionVectors ? cc->motionVectors[idx][1] : 0;
    }
    if (ref)
        *ref = cc->refIndices ? cc->refIndices[idx] : 0;
}

}  // namespace

TrovMacroblock* trovMbA(TrovCodingContext* cc, const TrovMacroblock* mb) {
    return mb->availLeft ? recordAt(cc, mb->mbAddr - 1) : nullptr;
}
TrovMacroblock* trovMbB(TrovCodingContext* cc, const TrovMacroblock* mb) {
    return mb->availTop ? recordAt(cc, mb->mbAddr - cc->mbWidth) : nullptr;
}
TrovMacroblock* trovMbC(TrovCodingContext* cc, const TrovMacroblock* mb) {
    return mb->availTopRight ? recordAt(cc, mb->mbAddr - cc->mbWidth + 1) : nullptr;
}
TrovMacroblock* trovMbD(TrovCodingContext* cc, const TrovMacroblock* mb) {
    return mb->availTopLeft ? recordAt(cc, mb->mbAddr - cc->mbWidth - 1) : nullptr;
}

void trovSetMbAvailability(TrovCodingContext* cc, TrovMacroblock* mb) {
    const int col = mb->mbX, row = mb->mbY, w = cc->mbWidth, addr = mb->mbAddr;
    auto same = [&](int a) { return recordAt(cc, a)->sliceNumber == mb->sliceNumber; };
    mb->availLeft = col > 0 && same(addr - 1);
    mb->availTop = row > 0 && same(addr - w);
    mb->availTopLeft = col > 0 && row > 0 && same(addr - w - 1);
    mb->availTopRight = row > 0 && col < w - 1 && same(addr - w + 1);
    auto intraOk = [&](int avail, int a) {
        return avail && !(cc->constrainedIntraPred && isInterType(recordAt(cc, a)->mbType));
    };
    mb->availIntraLeft = intraOk(mb->availLeft, addr - 1);
    mb->availIntraTop = intraOk(mb->availTop, addr - w);
    mb->availIntraTopLeft = intraOk(mb->availTopLeft, addr - w - 1);
    mb->availIntraTopRight = intraOk(mb->availTopRight, addr - w + 1);
}

int8_t* trovIntraModeEntry(TrovCodingContext* cc, int bx, int by) {
    return cc->intraModeMap + (by + 1) * cc->intraModeStride + (bx + 1);
}

void trovSetMbNeighboursP(TrovCodingContext* cc, TrovMacroblock* mb, TrovMacroblock* records) {
    if (records)
        cc->macroblocks = records;
    trovSetMbAvailability(cc, mb);
    const int bx0 = 4 * mb->mbX, by0 = 4 * mb->mbY;

    for (int i = 0; i < 4; ++i) {
        cc->mvCacheA[i][0] = cc->mvCacheA[i][1] = 0;
        cc->mvCacheB[i][0] = cc->mvCacheB[i][1] = 0;
    }
    cc->refCacheA[0] = cc->refCacheA[1] = -2;
    cc->refCacheB[0] = cc->refCacheB[1] = -2;
    cc->mvCacheC[0] = cc->mvCacheC[1] = cc->mvCacheD[0] = cc->mvCacheD[1] = 0;
    cc->refCacheC = cc->refCacheD = -2;

    if (mb->availLeft) {
        for (int i = 0; i < 4; ++i)
            cacheBlock(cc, bx0 - 1, by0 + i, cc->mvCacheA[i], nullptr);
        cacheBlock(cc, bx0 - 1, by0, nullptr, &cc->refCacheA[0]);
        cacheBlock(cc, bx0 - 1, by0 + 2, nullptr, &cc->refCacheA[1]);
    }
    if (mb->availTop) {
        for (int i = 0; i < 4; ++i)
            cacheBlock(cc, bx0 + i, by0 - 1, cc->mvCacheB[i], nullptr);
        cacheBlock(cc, bx0, by0 - 1, nullptr, &cc->refCacheB[0]);
        cacheBlock(cc, bx0 + 2, by0 - 1, nullptr, &cc->refCacheB[1]);
    }
    if (mb->availTopLeft)
        cacheBlock(cc, bx0 - 1, by0 - 1, cc->mvCacheD, &cc->refCacheD);
    if (mb->availTopRight)
        cacheBlock(cc, bx0 + 4, by0 - 1, cc->mvCacheC, &cc->refCacheC);

    if (cc->intraModeMap) {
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

namespace {

void locate(TrovCodingContext* cc, const TrovMacroblock* mb, int xN, int yN, int isLuma, int forIntra,
            TrovNeighbourLocation* out) {
    const int maxW = isLuma ? 16 : cc->chromaMbSize, maxH = maxW;
    const int w = cc->mbWidth;
    int avail = 0, addr = -1;
    if (xN < 0 && yN < 0) {
        avail = forIntra ? mb->availIntraTopLeft : mb->availTopLeft;
        addr = mb->mbAddr - w - 1;
    } else if (xN < 0 && yN < maxH) {
        avail = forIntra ? mb->availIntraLeft : mb->availLeft;
        addr = mb->mbAddr - 1;
    } else if (xN < maxW && yN < 0) {
        avail = forIntra ? mb->availIntraTop : mb->availTop;
        addr = mb->mbAddr - w;
    } else if (xN >= 0 && xN < maxW && yN >= 0 && yN < maxH) {
        avail = 1;
        addr = mb->mbAddr;
    } else if (xN >= maxW && yN < 0) {
        // Inside a macroblock (xN >= maxW with yN >= 0) nothing is decoded yet.
        avail = forIntra ? mb->availIntraTopRight : mb->availTopRight;
        addr = mb->mbAddr - w + 1;
    }
    if (xN < -1 || yN < -1 || xN > 2 * maxW - 1 || yN > maxH - 1)
        avail = 0;
    out->available = avail ? 1 : 0;
    if (!avail) {
        out->mbAddr = -1;
        out->x = out->y = out->planeX = out->planeY = 0;
        return;
    }
    const int xW = (xN + maxW) % maxW, yW = (yN + maxH) % maxH;
    out->mbAddr = addr;
    out->x = xW;
    out->y = yW;
    out->planeX = maxW * (addr % w) + xW;
    out->planeY = maxH * (addr / w) + yW;
}

void toBlocks(TrovNeighbourLocation* out) {
    out->x >>= 2;
    out->y >>= 2;
    out->planeX >>= 2;
    out->planeY >>= 2;
}

}  // namespace

void trovGetNeighbourLocation(TrovCodingContext* cc, const TrovMacroblock* mb, int xN, int yN, int isLuma,
                              TrovNeighbourLocation* out) {
    locate(cc, mb, xN, yN, isLuma, 0, out);
}

void trovGetNeighbourLocationForIntra(TrovCodingContext* cc, const TrovMacroblock* mb, int xN, int yN,
                                      int isLuma, TrovNeighbourLocation* out) {
    locate(cc, mb, xN, yN, isLuma, 1, out);
}

void trovGetNeighbourLuma4x4(TrovCodingContext* cc, const TrovMacroblock* mb, int blockX, int blockY, int dx,
                             int dy, TrovNeighbourLocation* out) {
    locate(cc, mb, 4 * blockX + dx, 4 * blockY + dy, 1, 0, out);
    toBlocks(out);
}

void trovGetNeighbourLuma4x4ForIntra(TrovCodingContext* cc, const TrovMacroblock* mb, int blockX, int blockY,
                                     int dx, int dy, TrovNeighbourLocation* out) {
    locate(cc, mb, 4 * blockX + dx, 4 * blockY + dy, 1, 1, out);
    toBlocks(out);
}

void trovGetNeighbourChroma4x4(TrovCodingContext* cc, const TrovMacroblock* mb, int blockX, int blockY, int dx,
                               int dy, TrovNeighbourLocation* out) {
    locate(cc, mb, 4 * blockX + dx, 4 * blockY + dy, 0, 0, out);
    toBlocks(out);
}

int trovPredictIntraMode(TrovCodingContext* cc, const TrovMacroblock* mb, int blockX, int blockY) {
    TrovNeighbourLocation left, up;
    trovGetNeighbourLuma4x4ForIntra(cc, mb, blockX, blockY, -1, 0, &left);
    trovGetNeighbourLuma4x4ForIntra(cc, mb, blockX, blockY, 0, -1, &up);
    if (!left.available || !up.available || !cc->intraModeMap)
        return 2;
    // A neighbour that is there but not coded in an NxN intra mode (negative
    // grid entry) counts as DC and still takes part in the minimum; only a
    // missing neighbour makes the prediction DC outright.
    int a = *trovIntraModeEntry(cc, left.planeX, left.planeY);
    int b = *trovIntraModeEntry(cc, up.planeX, up.planeY);
    if (a < 0)
        a = 2;
    if (b < 0)
        b = 2;
    return a < b ? a : b;
}
