// The in-loop deblocking filter (frame pictures, I and P slices, 8-bit
// samples, 4:2:0 or 4:4:4), run macroblock by macroblock right after each
// macroblock is reconstructed.
#pragma once

#include <cstdint>

#include "kernel_table.h"

extern const uint8_t trovDeblockAlphaTable[52];
extern const uint8_t trovDeblockBetaTable[52];
extern const uint8_t trovDeblockTc0Table[52][5];
extern const int32_t trovDeblockChromaQpTable[52];
extern const uint32_t trovDeblockBsPreset[4];

// bS record of one edge: four bytes, one per segment of four luma lines.
void trovBoundaryStrength(uint8_t bs[4], TrovCodingContext *cc, const TrovMacroblock *pMb, const TrovMacroblock *qMb,
                          int direction, int edge, int blockRow, int blockColumn);

// The motion half of boundary strength for every edge of one macroblock:
// bit 4k + i of the low half for segment i of vertical edge k, of the high
// half for segment i of horizontal edge k, set where the two 4x4 blocks of
// the segment have different reference indices or vectors 4 or more
// quarter samples apart in a component (compared exactly, whatever 32-bit
// values they hold). mv and refs point at the macroblock's first block of
// the column-by-column arrays (columnStride entries per block column).
// Edge 0 of a direction is compared only with neighbours bit 0 (left) or
// bit 1 (above) set, and is 0 otherwise: nothing outside the macroblock is
// read then.
uint32_t trovMotionEdgeBits(const int32_t (*mv)[2], const int32_t *refs, int columnStride, unsigned neighbours);
uint32_t trovMotionEdgeBitsAvx2(const int32_t (*mv)[2], const int32_t *refs, int columnStride, unsigned neighbours);

// Filters one edge of 16 luma lines (8 chroma lines in 4:2:0).  q0 points at
// the first Q-side sample of the first line.
void trovFilterEdge(uint8_t *q0, const uint8_t bs[4], int indexA, int indexB, int direction, int stride, int chroma,
                    int lineStep);
// Its SSE2 twin (same samples, all sixteen or eight lines at once).
void trovFilterEdgeSse2(uint8_t *q0, const uint8_t bs[4], int indexA, int indexB, int direction, int stride, int chroma,
                        int lineStep);

// The two 4:2:0 chroma edges (Cb and Cr, 8 lines each) in one SSE2 pass.
void trovFilterChromaPairSse2(uint8_t *cbQ0, uint8_t *crQ0, const uint8_t bs[4], int indexACb, int indexBCb,
                              int indexACr, int indexBCr, int direction, int stride);

// The vertical luma edges e of one macroblock whose bit is set in edgeMask,
// in one SSE2 pass (luma: the macroblock's first sample).
void trovFilterLumaVerticalEdgesSse2(uint8_t *luma, int stride, const uint8_t bs[4][4], const int indexA[4],
                                     const int indexB[4], unsigned edgeMask);

// The horizontal luma edges e of one macroblock whose bit is set in
// edgeMask, in one SSE2 pass.
void trovFilterLumaHorizontalEdgesSse2(uint8_t *luma, int stride, const uint8_t bs[4][4], const int indexA[4],
                                       const int indexB[4], unsigned edgeMask);

// The 4:2:0 chroma edges of one macroblock in one direction, Cb and Cr
// together, in one SSE2 pass: edgeMask bit 0 is the macroblock edge, bit 1
// the internal edge (chroma sample 4); bs[0] and bs[1] are their records.
// cb and cr are the macroblock's chroma origins.
void trovFilterChromaEdgesSse2(uint8_t *cb, uint8_t *cr, int stride, int direction, const uint8_t bs[2][4],
                               const int indexACb[2], const int indexBCb[2], const int indexACr[2],
                               const int indexBCr[2], unsigned edgeMask);

// Every edge of one direction of a 4:2:0 macroblock in the standard layout:
// bS records, luma indices and luma edge mask as the luma passes take them;
// chroma indices [0] for chroma edge 0 and [1] for chroma edge 4 (at luma
// edges 0 and 2, whose records they use), chromaMask bit 0 and bit 1.
struct TrovMbEdges420 {
    uint8_t bs[4][4];
    int indexA[4], indexB[4];
    int aCb[2], bCb[2], aCr[2], bCr[2];
    unsigned lumaMask, chromaMask;
};
// Their AVX2 pass: luma and both chroma planes in the same registers (the
// origins are the macroblock's first samples); edges mixing bS 4 with bS
// 1 .. 3 go to the SSE2 passes.
void trovFilterMbEdges420VerticalAvx2(uint8_t *luma, int lumaStride, uint8_t *cb, uint8_t *cr, int chromaStride,
                                      const TrovMbEdges420 *edges);
void trovFilterMbEdges420HorizontalAvx2(uint8_t *luma, int lumaStride, uint8_t *cb, uint8_t *cr, int chromaStride,
                                        const TrovMbEdges420 *edges);

// Filters every edge of one macroblock in place.  idc 1 filters nothing, 2
// leaves the macroblock edges towards another slice alone, anything else
// filters like 0.  The offsets are FilterOffsetA and FilterOffsetB.  The
// records' mbType and subMbTypes give the motion partitions (every 4x4 block
// of a partition holds its vector and reference, as encoder and decoder
// write them), so internal edges inside one partition skip the motion
// comparison.
void trovDeblockMacroblock(TrovMacroblock *mb, const TrovMacroblock *mbAbove, TrovCodingContext *cc, int idc,
                           int filterOffsetA, int filterOffsetB, uint8_t *luma, uint8_t *cbPlane, uint8_t *crPlane);
// The encoder's form for I slices: intra strengths, and the slice's own
// disable_deblocking_filter_idc and offsets from the coding context, so the
// encoder filters exactly as the slice header it writes tells a decoder to.
void trovDeblockMacroblockIntraEnc(TrovMacroblock *mb, const TrovMacroblock *mbAbove, TrovCodingContext *cc,
                                   uint8_t *luma, uint8_t *cbPlane, uint8_t *crPlane);

// The edge filters trovDeblockMacroblock uses: cc->filterEdge, the SSE2
// twin when the coding context's feature word has SSE2, else the portable
// one; and the macroblock forms cc->filterLumaEdges and
// cc->filterChromaEdges420, the SSE2 passes with SSE2, else null (edge by
// edge); with AVX2 also cc->filterMbEdges420, the passes of luma and 4:2:0
// chroma together. Called where the feature word is stored
// (trovSetCodingFeatures).
void trovInitDeblockKernels(TrovCodingContext *cc);
// The edge tables of the coding context's format: the offsets of each
// luma and chroma edge from the macroblock's origin by direction, and the
// line step of each chroma edge (-1 where a 4:2:0 luma edge has no chroma
// edge). The strides and the format must be set.
void trovInitMbGeometry(TrovCodingContext *cc);
