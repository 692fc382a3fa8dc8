// Neighbour lookup of the TROV codec: which macroblocks and 4x4 blocks
// around the current one may be used (inside the picture and in the same
// slice; for intra prediction also not inter under constrained intra
// prediction), the location of a neighbouring sample or block (clause
// 6.4.12 of H.264 for frame macroblocks), the encoder's motion cache of a P
// macroblock's neighbours, and the Intra 4x4 / 8x8 predicted mode read from
// the picture's intra-mode grid.
#pragma once

#include <cstdint>

#include "trov_types.h"

// Address of the macroblock (dx, dy) macroblocks away (each -1, 0 or 1)
// from the one at mbAddr in column mbX, when it lies inside the picture and
// before mbAddr in coding order; -1 otherwise. A neighbour so found is
// available when it also carries the same slice number: encoder and decoder
// both take their neighbours A, B, C and D through this one rule.
inline int trovNeighbourMbAddr(int mbAddr, int mbX, int mbWidth, int dx, int dy)
{
    if (static_cast<unsigned>(mbX + dx) >= static_cast<unsigned>(mbWidth))
        return -1;
    // With the column inside the picture, a row above the first gives a
    // negative address and a row below an address past mbAddr.
    const int a = mbAddr + dy * mbWidth + dx;
    return a < 0 || a >= mbAddr ? -1 : a;
}

// An available neighbour may serve intra prediction unless constrained
// intra prediction is on and it is an inter macroblock.
inline bool trovAvailableForIntra(bool available, int neighbourType, bool constrainedIntraPred)
{
    return available && (!constrainedIntraPred || trovIsIntraMbType(neighbourType));
}

// A neighbour's motion for vector prediction: reference index -2 when the
// neighbour is not available, -1 when it is intra.
struct TrovMvCandidate {
    int32_t ref = -2;
    int32_t mv[2] = {0, 0};
};

inline int trovMedian3(int a, int b, int c)
{
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    return hi < c ? hi : (lo > c ? lo : c);
}

// The vector prediction of clause 8.4.1.3 from A, B and C (C already
// replaced by D where C is not available), for the encoder and the
// decoder alike: with B and C unavailable and A available A stands for
// both; exactly one neighbour on the wanted reference gives its vector;
// otherwise the component-wise median.
inline void trovMedianMotionVector(TrovMvCandidate a, TrovMvCandidate b, TrovMvCandidate c, int refIdx, int32_t mv[2])
{
    if (b.ref == -2 && c.ref == -2 && a.ref != -2)
        b = c = a;
    const int matches = (a.ref == refIdx) + (b.ref == refIdx) + (c.ref == refIdx);
    if (matches == 1) {
        const TrovMvCandidate &n = a.ref == refIdx ? a : b.ref == refIdx ? b : c;
        mv[0] = n.mv[0];
        mv[1] = n.mv[1];
        return;
    }
    mv[0] = trovMedian3(a.mv[0], b.mv[0], c.mv[0]);
    mv[1] = trovMedian3(a.mv[1], b.mv[1], c.mv[1]);
}

// The P_Skip vector of clause 8.4.1.1 from A, B and C (C already replaced
// by D where C is not available), for the encoder and the decoder alike:
// (0, 0) when A or B is not available or either uses reference 0 with the
// zero vector, else the prediction for reference 0.
inline void trovSkipMotionVector(TrovMvCandidate a, TrovMvCandidate b, TrovMvCandidate c, int32_t mv[2])
{
    if (a.ref == -2 || b.ref == -2 || (a.ref == 0 && a.mv[0] == 0 && a.mv[1] == 0) ||
        (b.ref == 0 && b.mv[0] == 0 && b.mv[1] == 0)) {
        mv[0] = mv[1] = 0;
        return;
    }
    trovMedianMotionVector(a, b, c, 0, mv);
}

// Neighbours A, B and C of a partition, C replaced by D where C is not
// available (clause 8.4.1.3.2), for the encoder and the decoder alike: the
// partition's top-left 4x4 block lies at (x4, y4) from the macroblock's and
// the partition is w4 blocks wide; at(x, y) gives the motion of the 4x4
// block at (x, y) from the macroblock's top-left block, reference -2 where
// that block is not available or not coded yet. In line, so that a caller
// with constant coordinates keeps only the look-ups they name.
template<typename At>
inline __attribute__((always_inline)) void trovPartitionNeighbours(const At &at, int x4, int y4, int w4,
                                                                   TrovMvCandidate out[3])
{
    out[0] = at(x4 - 1, y4);
    out[1] = at(x4, y4 - 1);
    out[2] = at(x4 + w4, y4 - 1);
    if (out[2].ref == -2)
        out[2] = at(x4 - 1, y4 - 1);
}

// Output of the location lookups.
struct TrovNeighbourLocation {
    int available = 0;
    int mbAddr = -1; // address of the macroblock holding the neighbour
    int x = 0; // inside that macroblock (samples, or 4x4 blocks)
    int y = 0;
    int planeX = 0; // in the picture plane (samples, or 4x4 blocks)
    int planeY = 0;
};

// Neighbour macroblocks A (left), B (above), C (above right), D (above
// left) by general availability, or null.
// A and B inline: the CABAC context selection asks for them several times
// per macroblock.
inline TrovMacroblock *trovMbA(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    return mb->availLeft ? cc->macroblocks + (mb->mbAddr - 1) : nullptr;
}
inline TrovMacroblock *trovMbB(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    return mb->availTop ? cc->macroblocks + (mb->mbAddr - cc->mbWidth) : nullptr;
}
TrovMacroblock *trovMbC(TrovCodingContext *cc, const TrovMacroblock *mb);
TrovMacroblock *trovMbD(TrovCodingContext *cc, const TrovMacroblock *mb);

// Availability of A, B, C, D (general and intra) into the record, from the
// macroblocks' slice numbers; the record's mbX, mbY, mbAddr and sliceNumber
// must be set. Used by the I-slice set-up of either side and by the decoder.
void trovSetMbAvailability(TrovCodingContext *cc, TrovMacroblock *mb);

// Encoder, P slices: availability, the motion cache of A, B, C and D, the
// intra-mode grid's edge entries marked -1 where a neighbour may not be used
// for intra prediction, and the intra availability copied into the coding
// context for the prediction kernels.
void trovSetMbNeighboursP(TrovCodingContext *cc, TrovMacroblock *mb, TrovMacroblock *records);

// Location of the sample (xN, yN) relative to the macroblock's top-left
// sample: luma (16x16) or chroma (the format's chroma macroblock size).
void trovGetNeighbourLocation(TrovCodingContext *cc, const TrovMacroblock *mb, int xN, int yN, int isLuma,
                              TrovNeighbourLocation *out);
void trovGetNeighbourLocationForIntra(TrovCodingContext *cc, const TrovMacroblock *mb, int xN, int yN, int isLuma,
                                      TrovNeighbourLocation *out);
// The location rule behind every lookup: forIntra picks the intra
// availability. In line, so that the 4x4 forms, asked for on the
// macroblock's edges by every CAVLC block there, keep only the case their
// offsets select.
inline void trovLocateNeighbour(TrovCodingContext *cc, const TrovMacroblock *mb, int xN, int yN, int isLuma,
                                int forIntra, TrovNeighbourLocation *out)
{
    const int maxW = isLuma ? 16 : cc->chromaMbSize, maxH = maxW;
    const int w = cc->mbWidth;
    // dX, dY: the neighbour macroblock's column and row relative to mb.
    int avail = 0, dX = 0, dY = 0;
    if (xN < 0 && yN < 0) {
        avail = forIntra ? mb->availIntraTopLeft : mb->availTopLeft;
        dX = dY = -1;
    } else if (xN < 0 && yN < maxH) {
        avail = forIntra ? mb->availIntraLeft : mb->availLeft;
        dX = -1;
    } else if (xN < maxW && yN < 0) {
        avail = forIntra ? mb->availIntraTop : mb->availTop;
        dY = -1;
    } else if (xN >= 0 && xN < maxW && yN >= 0 && yN < maxH) {
        avail = 1;
    } else if (xN >= maxW && yN < 0) {
        // Inside a macroblock (xN >= maxW with yN >= 0) nothing is decoded yet.
        avail = forIntra ? mb->availIntraTopRight : mb->availTopRight;
        dX = 1;
        dY = -1;
    }
    if (xN < -1 || yN < -1 || xN > 2 * maxW - 1 || yN > maxH - 1)
        avail = 0;
    out->available = avail ? 1 : 0;
    if (!avail) {
        out->mbAddr = -1;
        out->x = out->y = out->planeX = out->planeY = 0;
        return;
    }
    const int xW = xN - dX * maxW, yW = yN - dY * maxH;
    out->mbAddr = mb->mbAddr + dY * w + dX;
    out->x = xW;
    out->y = yW;
    out->planeX = maxW * (mb->mbX + dX) + xW;
    out->planeY = maxH * (mb->mbY + dY) + yW;
}

inline void trovNeighbourToBlocks(TrovNeighbourLocation *out)
{
    out->x >>= 2;
    out->y >>= 2;
    out->planeX >>= 2;
    out->planeY >>= 2;
}

// The 4x4 block forms: (4 x column + dx, 4 x row + dy), positions in blocks.
inline void trovGetNeighbourLuma4x4(TrovCodingContext *cc, const TrovMacroblock *mb, int blockX, int blockY, int dx,
                                    int dy, TrovNeighbourLocation *out)
{
    trovLocateNeighbour(cc, mb, 4 * blockX + dx, 4 * blockY + dy, 1, 0, out);
    trovNeighbourToBlocks(out);
}

inline void trovGetNeighbourLuma4x4ForIntra(TrovCodingContext *cc, const TrovMacroblock *mb, int blockX, int blockY,
                                            int dx, int dy, TrovNeighbourLocation *out)
{
    trovLocateNeighbour(cc, mb, 4 * blockX + dx, 4 * blockY + dy, 1, 1, out);
    trovNeighbourToBlocks(out);
}

inline void trovGetNeighbourChroma4x4(TrovCodingContext *cc, const TrovMacroblock *mb, int blockX, int blockY, int dx,
                                      int dy, TrovNeighbourLocation *out)
{
    trovLocateNeighbour(cc, mb, 4 * blockX + dx, 4 * blockY + dy, 0, 0, out);
    trovNeighbourToBlocks(out);
}

// Entry of the intra-mode grid for picture 4x4 block (bx, by); the grid has
// a one-entry border on the left and on top, so bx and by may be -1
// (entry (by + 1) x intraModeStride + bx + 1).
// Inline, like trovPredictIntraMode: both are asked for every 4x4 block.
inline int8_t *trovIntraModeEntry(TrovCodingContext *cc, int bx, int by)
{
    return cc->intraModeMap + (by + 1) * cc->intraModeStride + (bx + 1);
}
// Predicted Intra 4x4 / 8x8 mode of luma 4x4 block (blockX, blockY) of the
// macroblock: the smaller of the left and upper grid entries, or 2 (DC)
// when either is unavailable for intra prediction or negative. Intra 8x8
// neighbours are read from the grid too, where their modes fill all four
// entries of their quadrant.
// The predicted Intra 4x4 / 8x8 mode (clause 8.3.1.1.1) from the modes of
// the left (a) and upper (b) blocks, for the encoder and the decoder alike:
// -1 for a block that is not available for intra prediction, DC (2) for
// one that is but is not coded in an NxN intra mode.
inline int trovPredictedIntraMode(int a, int b) { return (a < 0 || b < 0) ? 2 : (a < b ? a : b); }

inline int trovPredictIntraMode(TrovCodingContext *cc, const TrovMacroblock *mb, int blockX, int blockY)
{
    // The left and upper blocks lie in mb itself or in A's last column or
    // B's last row (frame macroblocks).
    const bool leftAvailable = blockX > 0 || mb->availIntraLeft;
    const bool upAvailable = blockY > 0 || mb->availIntraTop;
    if (!leftAvailable || !upAvailable || !cc->intraModeMap)
        return 2;
    const int planeX = 4 * mb->mbX + blockX, planeY = 4 * mb->mbY + blockY;
    // A neighbour that is there but not coded in an NxN intra mode (negative
    // grid entry) counts as DC and still takes part in the minimum; only a
    // missing neighbour makes the prediction DC outright.
    int a = *trovIntraModeEntry(cc, planeX - 1, planeY);
    int b = *trovIntraModeEntry(cc, planeX, planeY - 1);
    return trovPredictedIntraMode(a < 0 ? 2 : a, b < 0 ? 2 : b);
}
