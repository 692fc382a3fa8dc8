// The unfiltered samples intra prediction takes from outside the current
// macroblock: the bottom rows of the macroblock row above and the right
// column of the macroblock on the left, kept in the coding context's line
// buffers so that the loop filter may change the picture meanwhile.
#pragma once

#include <cstdint>
#include <cstring>

#include "trov_types.h"

// Row above macroblock (mbX, mbY) in plane p (0 luma, 1 Cb, 2 Cr), at the
// macroblock's first column; [-1] is the top-left sample and the samples
// past the macroblock are those of the one above right.
inline const uint8_t *trovIntraTopRow(const TrovCodingContext *cc, int p, int mbX, int mbY)
{
    const int n = p == 0 ? 16 : cc->chromaMbSize;
    return cc->intraTopLine[(mbY + 1) & 1][p] + mbX * n;
}

// One plane's n x n block at mb: its bottom row into top, or its right
// column into left. Of fixed size, so that each copy stays a few moves.
template<int n> inline void trovSaveBlockBottomRow(uint8_t *top, const uint8_t *mb, long stride)
{
    std::memcpy(top, mb + (n - 1) * stride, n);
}
template<int n> inline void trovSaveBlockRightColumn(uint8_t *left, const uint8_t *mb, long stride)
{
    for (int y = 0; y < n; ++y)
        left[y] = mb[y * stride + n - 1];
}

// After macroblock (mbX, mbY) is reconstructed and before it is filtered:
// keeps its bottom row of each plane for the macroblock row below. The
// origins are its top-left samples in the picture, rows cc->lumaStride and
// cc->chromaStride apart.
inline void trovSaveIntraTopSamples(TrovCodingContext *cc, int mbX, int mbY, const uint8_t *luma, const uint8_t *cb,
                                    const uint8_t *cr)
{
    uint8_t *const *line = cc->intraTopLine[mbY & 1];
    const int n = cc->chromaMbSize;
    trovSaveBlockBottomRow<16>(line[0] + 16 * mbX, luma, cc->lumaStride);
    if (n == 16) {
        trovSaveBlockBottomRow<16>(line[1] + 16 * mbX, cb, cc->chromaStride);
        trovSaveBlockBottomRow<16>(line[2] + 16 * mbX, cr, cc->chromaStride);
    } else {
        trovSaveBlockBottomRow<8>(line[1] + 8 * mbX, cb, cc->chromaStride);
        trovSaveBlockBottomRow<8>(line[2] + 8 * mbX, cr, cc->chromaStride);
    }
}

// The right column of each plane of the macroblock at the origins (its
// top-left samples), for the macroblock to its right, while that one has
// not been filtered.
inline void trovSaveIntraLeftSamples(TrovCodingContext *cc, const uint8_t *luma, const uint8_t *cb, const uint8_t *cr)
{
    trovSaveBlockRightColumn<16>(cc->intraLeftColumn[0], luma, cc->lumaStride);
    if (cc->chromaMbSize == 16) {
        trovSaveBlockRightColumn<16>(cc->intraLeftColumn[1], cb, cc->chromaStride);
        trovSaveBlockRightColumn<16>(cc->intraLeftColumn[2], cr, cc->chromaStride);
    } else {
        trovSaveBlockRightColumn<8>(cc->intraLeftColumn[1], cb, cc->chromaStride);
        trovSaveBlockRightColumn<8>(cc->intraLeftColumn[2], cr, cc->chromaStride);
    }
}

// Both, for a coder that filters each macroblock as soon as it is
// reconstructed.
inline void trovSaveIntraNeighbourSamples(TrovCodingContext *cc, int mbX, int mbY, const uint8_t *luma,
                                          const uint8_t *cb, const uint8_t *cr)
{
    trovSaveIntraTopSamples(cc, mbX, mbY, luma, cb, cr);
    trovSaveIntraLeftSamples(cc, luma, cb, cr);
}
