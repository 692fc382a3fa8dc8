// CABAC syntax elements of the TROV codec for frame-coded I and P slices
// (clauses 9.3.2 and 9.3.3.1 of H.264): binarisations, context selection
// from the neighbouring macroblocks and blocks, and the residual blocks, in
// both directions. The engines and contexts are those of the coding
// context (cabacEncoder / cabacDecoder, cabacContexts).
//
// Conventions shared with the macroblock layer:
// - mb_type values: I slices 0 I_NxN, 1..24 Intra_16x16 (Table 7-11),
//   25 I_PCM (read only); P slices the standard's mb_type + 1: 1 P_L0_16x16,
//   2 P_L0_L0_16x8, 3 P_L0_L0_8x16, 4 P_8x8 (5, P_8x8ref0, is written as
//   P_8x8), 6 I_NxN, 7..30 Intra_16x16, 31 I_PCM (read only).
// - The current macroblock's mbType must be set before its
//   coded_block_pattern or residual is coded (intra decides the context of
//   an unavailable neighbour's coded_block_flag).
// - The macroblock records are one raster-order array cc->macroblocks; the
//   neighbours A and B come from the record's availLeft / availTop.
// - ref_idx and mvd store their values into the partition's 4x4 entries
//   (cc->refIndices, mb->absMvd) for the contexts of later partitions.
//
// The decoder's readers set cc->cabacDecoder.failed (and return 0 or -1)
// on anything they refuse: an Exp-Golomb suffix beyond its cap, a level
// or mvd out of range, a unary code longer than its element allows, bits
// read past the slice's end, or 4:4:4 chroma DC.
#pragma once

#include <cstdint>

#include "cabac_ctxinc.h"
#include "cabac_engine.h"
#include "neighbour.h"
#include "trov_types.h"

struct TrovBitWriter;
struct TrovBitReader;

// Residual block types (the standard's ctxBlockCat).
enum TrovCabacBlockType : int {
    TROV_CABAC_I16_DC = 0, // 16 positions
    TROV_CABAC_I16_AC = 1, // 15 positions from scan index 1
    TROV_CABAC_LUMA_4x4 = 2, // 16
    TROV_CABAC_CHROMA_DC = 3, // 4 (4:2:0)
    TROV_CABAC_CHROMA_AC = 4, // 15 from scan index 1
    TROV_CABAC_LUMA_8x8 = 5, // 64, no coded_block_flag
};
constexpr int trovCabacBlockPositions(TrovCabacBlockType type)
{
    return type == TROV_CABAC_I16_AC || type == TROV_CABAC_CHROMA_AC ? 15
           : type == TROV_CABAC_CHROMA_DC                            ? 4
           : type == TROV_CABAC_LUMA_8x8                             ? 64
                                                                     : 16;
}

// Context indices of significant_coeff_flag, last_significant_coeff_flag and
// the first coeff_abs_level_minus1 context of a block type; the writer and
// the reader must agree on them bit for bit, so both use these.
inline int trovCabacSigCtx(TrovCabacBlockType type, int i)
{
    if (type == TROV_CABAC_LUMA_8x8)
        return TROV_CTX_SIGNIFICANT_8x8 + trovCabacSig8x8Inc[i];
    if (type == TROV_CABAC_CHROMA_DC)
        return TROV_CTX_SIGNIFICANT + trovCabacSigCatOffset[3] + (i < 2 ? i : 2);
    return TROV_CTX_SIGNIFICANT + trovCabacSigCatOffset[type] + i;
}

inline int trovCabacLastCtx(TrovCabacBlockType type, int i)
{
    if (type == TROV_CABAC_LUMA_8x8)
        return TROV_CTX_LAST_8x8 + trovCabacLast8x8Inc[i];
    if (type == TROV_CABAC_CHROMA_DC)
        return TROV_CTX_LAST + trovCabacSigCatOffset[3] + (i < 2 ? i : 2);
    return TROV_CTX_LAST + trovCabacSigCatOffset[type] + i;
}

inline int trovCabacAbsBase(TrovCabacBlockType type)
{
    return type == TROV_CABAC_LUMA_8x8 ? TROV_CTX_ABS_LEVEL_8x8 : TROV_CTX_ABS_LEVEL + trovCabacAbsCatOffset[type];
}

// ---- slice start ----
// Every context of cc->cabacContexts for the slice type (cc->sliceType),
// cabac_init_idc and slice QP; 0, or -1 for a refused idc.
int trovCabacInitContexts(TrovCodingContext *cc, int cabacInitIdc, int sliceQp);
// Encoder: cabac_alignment_one_bit padding, engine start over the writer,
// contexts for the slice type (cc->sliceType), idc and QP. -1 for an idc
// outside 0..2 in a P slice, else 0.
int trovCabacStartSlice(TrovCodingContext *cc, TrovBitWriter *bw, int cabacInitIdc, int sliceQp);
// Decoder: byte alignment, engine start, the states of cc->cabacStatesDec;
// 0 or -1.
int trovCabacStartSliceDec(TrovCodingContext *cc, TrovBitReader *br, int cabacInitIdc, int sliceQp);

// ---- context increments from the neighbours (both directions) ----
int trovCabacCtxIncMbTypeI(TrovCodingContext *cc, const TrovMacroblock *mb);
int trovCabacCtxIncChromaPredMode(TrovCodingContext *cc, const TrovMacroblock *mb);
int trovCabacCtxIncTransform8x8(TrovCodingContext *cc, const TrovMacroblock *mb);
// The bit of mb->codedBlockFlags a block sets (inline: the coded_block_flag
// reader and its context ask for it for every block).
inline uint32_t trovCabacCodedBlockBit(TrovCabacBlockType type, int plane, int blockX, int blockY)
{
    switch (type) {
    case TROV_CABAC_I16_DC: return 1u << 24;
    case TROV_CABAC_CHROMA_DC: return 1u << (25 + (plane - 1));
    case TROV_CABAC_CHROMA_AC: return 1u << (16 + 4 * (plane - 1) + blockX + 2 * blockY);
    case TROV_CABAC_LUMA_8x8: {
        const int x = blockX & ~1, y = blockY & ~1;
        return (3u << (x + 4 * y)) | (3u << (x + 4 * (y + 1)));
    }
    default: return 1u << (blockX + 4 * blockY);
    }
}

// A macroblock's CABAC state as its reading or writing starts: no coded
// blocks, no vector differences.
inline void trovCabacResetMbState(TrovMacroblock *mb)
{
    mb->codedBlockFlags = 0;
    for (auto &m : mb->absMvd)
        m[0] = m[1] = 0;
}

// The record of a P_Skip macroblock as the next macroblocks' increments see
// it, and no mb_qp_delta: both the reader and the writer leave it so.
inline void trovCabacSetSkippedMb(TrovCodingContext *cc, TrovMacroblock *mb)
{
    trovCabacResetMbState(mb);
    mb->cbp = 0;
    mb->intraChromaPredMode = 0;
    mb->transformSize8x8Flag = 0;
    mb->cabacFlags = 4;
    cc->prevMbQpDeltaNonZero = 0;
}

// The increments asked for several times in every macroblock, inline so
// that each reader and writer folds its own block type and position in.
inline bool trovCabacIsSkipType(int t) { return t == TROV_MB_P_SKIP; }

inline int trovCabacCtxIncSkip(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    const TrovMacroblock *a = trovMbA(cc, mb);
    const TrovMacroblock *b = trovMbB(cc, mb);
    return (a && !trovCabacIsSkipType(a->mbType)) + (b && !trovCabacIsSkipType(b->mbType));
}

// The record holding the 4x4 block left of (dx -1) or above (dy -1) block
// (blockX, blockY) of mb, or null when it is not available; the block's
// position in that record goes to *x, *y.  Frame macroblocks: the block is
// in mb itself or in A's last column or B's last row.
inline const TrovMacroblock *trovCabacBlockNeighbour(TrovCodingContext *cc, const TrovMacroblock *mb, int blockX,
                                                     int blockY, int dx, int dy, int *x, int *y)
{
    *x = (blockX + dx) & 3;
    *y = (blockY + dy) & 3;
    if (blockX + dx >= 0 && blockY + dy >= 0)
        return mb;
    return dx ? trovMbA(cc, mb) : trovMbB(cc, mb);
}

inline int trovCabacCtxIncRefIdx(TrovCodingContext *cc, const TrovMacroblock *mb, int blockX, int blockY)
{
    auto cond = [&](int dx, int dy) {
        int x, y;
        const TrovMacroblock *n = trovCabacBlockNeighbour(cc, mb, blockX, blockY, dx, dy, &x, &y);
        if (!n || trovCabacIsSkipType(n->mbType) || trovIsIntraMbType(n->mbType) || !cc->refIndices)
            return 0;
        const int planeX = 4 * mb->mbX + blockX + dx, planeY = 4 * mb->mbY + blockY + dy;
        return cc->refIndices[planeX * cc->blockRows + planeY] > 0 ? 1 : 0;
    };
    return cond(-1, 0) + 2 * cond(0, -1);
}

// The sums of absolute mvd components of the neighbours A and B of a
// block, both components at once (one look-up of the neighbours).
inline void trovCabacAbsMvdSums(TrovCodingContext *cc, const TrovMacroblock *mb, int blockX, int blockY, int sums[2])
{
    sums[0] = sums[1] = 0;
    auto add = [&](int dx, int dy) {
        int x, y;
        const TrovMacroblock *n = trovCabacBlockNeighbour(cc, mb, blockX, blockY, dx, dy, &x, &y);
        if (!n || trovCabacIsSkipType(n->mbType) || trovIsIntraMbType(n->mbType))
            return;
        sums[0] += n->absMvd[x + 4 * y][0];
        sums[1] += n->absMvd[x + 4 * y][1];
    };
    add(-1, 0);
    add(0, -1);
}
// What the coded_block_pattern bins take from the neighbours A and B, read
// once per macroblock: bit b of noLumaA / noLumaB is condTermFlagN of 8x8
// block b of A / B (set when it has no coded luma: a skipped neighbour has
// none, a missing one counts as coded); chromaA / chromaB their chroma part
// of the pattern (0 for a missing or skipped neighbour).
struct TrovCabacCbpNeighbours {
    int noLumaA, noLumaB, chromaA, chromaB;
};
inline TrovCabacCbpNeighbours trovCabacCbpNeighbours(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    auto noLuma = [](const TrovMacroblock *n) {
        if (!n)
            return 0;
        return trovCabacIsSkipType(n->mbType) ? 0xf : ~n->cbp & 0xf;
    };
    auto chroma = [](const TrovMacroblock *n) { return !n || trovCabacIsSkipType(n->mbType) ? 0 : (n->cbp >> 4) & 3; };
    const TrovMacroblock *a = trovMbA(cc, mb);
    const TrovMacroblock *b = trovMbB(cc, mb);
    return TrovCabacCbpNeighbours{noLuma(a), noLuma(b), chroma(a), chroma(b)};
}
// Luma bin of 8x8 block b8 given the bits already coded in this macroblock.
inline int trovCabacCbpLumaInc(const TrovCabacCbpNeighbours &n, int b8, int cbpSoFar)
{
    const int condA = (b8 & 1) ? !((cbpSoFar >> (b8 - 1)) & 1) : (n.noLumaA >> (b8 + 1)) & 1;
    const int condB = (b8 & 2) ? !((cbpSoFar >> (b8 - 2)) & 1) : (n.noLumaB >> (b8 + 2)) & 1;
    return condA + 2 * condB;
}
inline int trovCabacCbpChromaInc(const TrovCabacCbpNeighbours &n, int bin)
{
    if (bin == 0)
        return (n.chromaA != 0) + 2 * (n.chromaB != 0);
    return 4 + (n.chromaA == 2) + 2 * (n.chromaB == 2);
}

// What the coded_block_flag increments take from the neighbours A and B
// (4:2:0), read once per macroblock. The flag bits of mb->codedBlockFlags:
// luma block (x, y) at x + 4y, chroma AC block (x, y) of plane p at
// 16 + 4(p - 1) + x + 2y, the DC blocks at 24 (Intra 16x16), 25 (Cb) and
// 26 (Cr). left holds, at every position whose left neighbour lies in A,
// that neighbour's bit (the last block column of A; the same DC block);
// top the same for B's last block row. A missing neighbour counts as coded
// for an intra macroblock and as not coded for an inter one.
struct TrovCabacCbfNeighbours {
    uint32_t left, top;
};
inline TrovCabacCbfNeighbours trovCabacCbfNeighbours(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    constexpr uint32_t kLeftEdge = 0x07551111u, kTopEdge = 0x0733000Fu;
    const uint32_t missing = trovIsIntraMbType(mb->mbType) ? ~0u : 0u;
    const TrovMacroblock *a = trovMbA(cc, mb);
    const TrovMacroblock *b = trovMbB(cc, mb);
    TrovCabacCbfNeighbours n;
    if (a) {
        const uint32_t f = a->codedBlockFlags;
        n.left = ((f >> 3) & 0x1111u) | ((f >> 1) & 0x550000u) | (f & 0x7000000u);
    } else {
        n.left = missing & kLeftEdge;
    }
    if (b) {
        const uint32_t f = b->codedBlockFlags;
        n.top = ((f >> 12) & 0xFu) | ((f >> 2) & 0x330000u) | (f & 0x7000000u);
    } else {
        n.top = missing & kTopEdge;
    }
    return n;
}
// The increment of the block whose flag bit is bit `at` of own (the
// macroblock's flags so far): the bit one block left, or one block row up,
// inside the macroblock, else the neighbour's bit from n; no branch on the
// block's position.
inline int trovCabacCbfInc(const TrovCabacCbfNeighbours &n, uint32_t own, TrovCabacBlockType type, int at)
{
    // Positions with a left neighbour inside the macroblock (luma x > 0,
    // chroma x = 1), and with an upper one (luma y > 0, chroma y = 1).
    constexpr uint32_t kInnerLeft = 0x00AAEEEEu, kInnerTopLuma = 0xFFF0u, kInnerTopChroma = 0x00CC0000u;
    const uint32_t up = type == TROV_CABAC_CHROMA_AC ? (own << 2) & kInnerTopChroma : (own << 4) & kInnerTopLuma;
    const uint32_t a = (((own << 1) & kInnerLeft) | n.left) >> at;
    const uint32_t b = (up | n.top) >> at;
    return static_cast<int>((a & 1u) + 2 * (b & 1u));
}
// The flag bit's index of a block (as trovCabacCodedBlockBit, not for 8x8).
inline int trovCabacCbfBitIndex(TrovCabacBlockType type, int plane, int blockX, int blockY)
{
    switch (type) {
    case TROV_CABAC_I16_DC: return 24;
    case TROV_CABAC_CHROMA_DC: return 24 + plane;
    case TROV_CABAC_CHROMA_AC: return 16 + 4 * (plane - 1) + blockX + 2 * blockY;
    default: return blockX + 4 * blockY;
    }
}

// coded_block_flag: plane 0 luma / 1 Cb / 2 Cr, block x, y inside the
// macroblock (ignored for DC types).
inline int trovCabacCtxIncCodedBlockFlag(TrovCodingContext *cc, const TrovMacroblock *mb, TrovCabacBlockType type,
                                         int plane, int blockX, int blockY)
{
    if (type != TROV_CABAC_CHROMA_AC || cc->chromaMbSize == 8)
        return trovCabacCbfInc(trovCabacCbfNeighbours(cc, mb), mb->codedBlockFlags, type,
                               trovCabacCbfBitIndex(type, plane, blockX, blockY));
    // 4:4:4 chroma AC blocks (encoder only): 4x4 of them in a plane, whose
    // bits base + x + 2y the packed words do not cover.
    const int unavailable = trovIsIntraMbType(mb->mbType) ? 1 : 0;
    auto fromMb = [&](const TrovMacroblock *n, uint32_t bit) {
        if (!n)
            return unavailable;
        return (n->codedBlockFlags & bit) ? 1 : 0;
    };
    const int base = 16 + 4 * (plane - 1), stride = 2, last = (cc->chromaMbSize >> 2) - 1;
    const uint32_t own = mb->codedBlockFlags;
    const int at = base + blockX + stride * blockY;
    const int a = blockX > 0 ? static_cast<int>((own >> (at - 1)) & 1u)
                             : fromMb(trovMbA(cc, mb), 1u << (base + last + stride * blockY));
    const int b = blockY > 0 ? static_cast<int>((own >> (at - stride)) & 1u)
                             : fromMb(trovMbB(cc, mb), 1u << (base + blockX + stride * last));
    return a + 2 * b;
}

// ---- encoder ----
void trovWriteSkipFlag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
void writeMB_typeInfo_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int value);
void trovWriteSubMbType_CABAC(TrovCodingContext *cc, int subMbType);
// ref_idx_l0 of the partition whose top-left 4x4 block is (blockX, blockY).
// Its contexts read the neighbours' reference indices in cc->refIndices,
// which the coder's macroblock record holds (the writer stores none).
void trovWriteRefIdx_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY, int refIdx);
void trovWriteMvd_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY, int w4, int h4, int mvdX,
                        int mvdY);
void trovWriteIntraPredMode_CABAC(TrovCodingContext *cc, int modeCode); // -1 or rem 0..7
void trovWriteIntra4x4Modes_CABAC(TrovCodingContext *cc, TrovMacroblock *mb); // mb->remIntra4x4PredMode
void trovWriteIntra8x8Modes_CABAC(TrovCodingContext *cc, TrovMacroblock *mb); // mb->remIntra8x8PredMode
void trovWriteChromaPredMode_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
void trovWriteCodedBlockPattern_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
void trovWriteQpDelta_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
void trovWriteTransform8x8Flag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
void trovWriteEndOfSlice_CABAC(TrovCodingContext *cc, int endOfSlice);
// Binarisations.
void trovEncodeUnary_CABAC(TrovCabacEncoder *e, TrovCabacContext *first, TrovCabacContext *rest, int value);
void trovEncodeTruncatedUnary_CABAC(TrovCabacEncoder *e, TrovCabacContext *first, TrovCabacContext *rest, int value,
                                    int cMax);
void trovEncodeExpGolombBypass(TrovCabacEncoder *e, uint32_t value, int k);
// One block from a run/level list (levels ended by 0; runs count zeros
// before each level from the block's first coded position). Returns the
// number of levels coded, or -1 when the list does not fit the block.
int trovWriteSignificanceAndLevels_CABAC(TrovCodingContext *cc, TrovCabacBlockType type, const int16_t *levels,
                                         const int16_t *runs);
void trovWriteCodedBlockFlag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, TrovCabacBlockType type, int plane,
                                   int blockX, int blockY, int coded);
// coded_block_flag (not for 8x8), then the map and levels: levels coded or -1.
int trovWriteResidualBlock_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, TrovCabacBlockType type, int plane,
                                 int blockX, int blockY, const int16_t *levels, const int16_t *runs);
// The same from the block's levels in scan order (coeffs[i] at scan
// position i of the block type's positions, the DC left out of the AC
// types), with the neighbours' coded_block_flag bits nb that
// trovCabacCbfNeighbours gave once for the macroblock (its type set):
// levels coded, or -1 for an 8x8 block without levels.
int trovWriteResidualCoeffs_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, const TrovCabacCbfNeighbours &nb,
                                  TrovCabacBlockType type, int plane, int blockX, int blockY, const int16_t *coeffs);

// ---- decoder ----
int trovReadSkipFlag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
int trovReadMbType_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
int trovReadSubMbType_CABAC(TrovCodingContext *cc);
int trovReadRefIdx_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY, int w4, int h4);
// mvd pair of a partition; 0 or -1.
int trovReadMvd_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY, int w4, int h4, int32_t *mvdX,
                      int32_t *mvdY);
int trovReadIntraPredMode_CABAC(TrovCodingContext *cc); // -1 or rem 0..7
int trovReadChromaPredMode_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
int trovReadCodedBlockPattern_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
// mb_qp_delta in -26..25 through *out; 0 or -1 (refused).
int trovReadQpDelta_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int *out);
int trovReadTransform8x8Flag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb);
int trovReadEndOfSlice_CABAC(TrovCodingContext *cc);
int trovDecodeUnary_CABAC(TrovCabacDecoder *d, TrovCabacStateDec *first, TrovCabacStateDec *rest, int maxValue);
int trovDecodeTruncatedUnary_CABAC(TrovCabacDecoder *d, TrovCabacStateDec *first, TrovCabacStateDec *rest, int cMax);
// k-th order Exp-Golomb in bypass bins; -1 (and failed) beyond the cap.
int64_t trovDecodeExpGolombBypass(TrovCabacDecoder *d, int k);
// Before a macroblock's residual blocks are read (its mbType set): the
// neighbours' coded_block_flag bits, looked up once for all of its blocks.
inline void trovCabacStartResidualDec(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    const TrovCabacCbfNeighbours n = trovCabacCbfNeighbours(cc, mb);
    cc->cabacCbfLeftDec = n.left;
    cc->cabacCbfTopDec = n.top;
}
// The reader of each block type, by type: each is its own code, with the
// type's tables and context bases as constants.
using TrovCabacResidualReader = int (*)(TrovCodingContext *, TrovMacroblock *, int, int, int, int16_t *, uint8_t *);
extern const TrovCabacResidualReader trovCabacResidualReaders[6];
// A block type outside the six: failed, -1.
int trovRefuseResidualType_CABAC(TrovCodingContext *cc);
// The two 4:2:0 chroma DC blocks of a macroblock, Cb then Cr, as two calls
// of the chroma DC reader would give them (counts[p], levels[p] and
// positions[p] for plane 1 + p), on one engine and with both flags'
// neighbours looked up once: 0, or -1 on failure.
int trovReadChromaDc420_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int16_t (*levels)[4], uint8_t (*positions)[4],
                              int counts[2]);
// One residual block, after trovCabacStartResidualDec for its macroblock:
// coded_block_flag (1 for 8x8 blocks, not read), then the significant
// positions and their levels: levels[k] at list index positions[k]
// (relative to the block's first coded position), k < return value; the
// positions rise with k and no level is 0, so a caller can place them
// straight into a cleared block. -1 on failure.
// Inline: the macroblock layer calls the block readers straight.
inline int trovReadResidualBlock_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, TrovCabacBlockType type, int plane,
                                       int blockX, int blockY, int16_t *levels, uint8_t *positions)
{
    if (type >= 0 && type < 6)
        return trovCabacResidualReaders[type](cc, mb, plane, blockX, blockY, levels, positions);
    return trovRefuseResidualType_CABAC(cc);
}
