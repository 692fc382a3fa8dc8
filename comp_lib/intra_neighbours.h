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

// One plane's n x n block at mb: its bottom row into top, its right column
// into left. Of fixed size, so that both copies stay a few moves.
template<int n> inline void trovSaveBlockEdges(uint8_t *top, uint8_t *left, const uint8_t *mb, long stride)
{
    std::memcpy(top, mb + (n - 1) * stride, n);
    for (int y = 0; y < n; ++y)
        left[y] = mb[y * stride + n - 1];
}

// After macroblock (mbX, mbY) is reconstructed and before it is filtered:
// keeps its bottom row and its right column of each plane. The origins are
// its top-left samples in the picture, rows cc->lumaStride and
// cc->chromaStride apart.
inline void trovSaveIntraNeighbourSamples(TrovCodingContext *cc, int mbX, int mbY, const uint8_t *luma,
                                          const uint8_t *cb, const uint8_t *cr)
{
    uint8_t *const *line = cc->intraTopLine[mbY & 1];
    trovSaveBlockEdges<16>(line[0] + 16 * mbX, cc->intraLeftColumn[0], luma, cc->lumaStride);
    if (cc->chromaMbSize == 16) {
        trovSaveBlockEdges<16>(line[1] + 16 * mbX, cc->intraLeftColumn[1], cb, cc->chromaStride);
        trovSaveBlockEdges<16>(line[2] + 16 * mbX, cc->intraLeftColumn[2], cr, cc->chromaStride);
    } else {
        trovSaveBlockEdges<8>(line[1] + 8 * mbX, cc->intraLeftColumn[1], cb, cc->chromaStride);
        trovSaveBlockEdges<8>(line[2] + 8 * mbX, cc->intraLeftColumn[2], cr, cc->chromaStride);
    }
}
