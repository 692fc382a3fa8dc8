// Macroblock layer of the TROV decoder: the slice data loops, macroblock
// parsing (CAVLC and CABAC through one set of element readers) and the
// reconstruction into the open picture.
//
// Two halves share this header: the intra/residual/reconstruction half
// (mb_parse.cpp, mb_recon.cpp, slice_data_dec.cpp) and the inter half
// (mb_parse_inter.cpp, slice_data_dec_p.cpp). Motion data lives in the
// coding context's per-4x4 picture arrays (motionVectors, refIndices,
// indexed [bx * blockColumnStride + by]); the inter prediction kernels of
// inter_pred.h read it from there.
#pragma once

#include <cstdint>

struct TrovContext;
struct TrovCodingContext;
struct TrovMacroblock;
struct TrovBitReader;
struct TrovSliceHeader;
struct TrovMbPictureStore;

// State of the slice being decoded.
struct TrovSliceDecState {
    TrovBitReader *br = nullptr; // the slice RBSP, positioned after the header
    const TrovSliceHeader *hdr = nullptr;
    int currentMbAddr = 0; // address of the macroblock being decoded
    int qp = 0; // QP of the previous macroblock (slice QP at the start)
    int skipRun = -1; // CAVLC: pending P_Skip macroblocks, -1 when none was read
    int endOfSlice = 0;
    int decodedMbs = 0; // macroblocks produced by this slice
    TrovMacroblock *lastMb = nullptr;
    // Deblocking runs one macroblock behind the reconstruction: the
    // slice's macroblocks from deblockFrom up to (not including)
    // reconstructedEnd are reconstructed and not yet deblocked.
    int deblockFrom = 0;
    int reconstructedEnd = 0;
    // Told, when the caller gives it, each time the deblocking (or, with
    // idc 1, the reconstruction) finishes macroblock row mbRow: the rows
    // above it are then final, and can be copied out and padded while
    // they are still in the cache.
    void (*rowDone)(void *opaque, int mbRow) = nullptr;
    void *rowDoneOpaque = nullptr;
    // The picture store of the open picture, when the caller has one: it
    // keeps the dequantisation table across slices with the same lists.
    TrovMbPictureStore *store = nullptr;
};

// ---- slice loops ----------------------------------------------------------
// Each decodes one slice's data into the open picture: 0 when the slice
// ended properly, -1 on an error (the macroblocks decoded so far stay).
int trovDecodeSliceI(TrovContext *ctx, TrovSliceDecState *s);
int trovDecodeSliceP(TrovContext *ctx, TrovSliceDecState *s);
// Common slice set-up before either loop: macroblock records, the CABAC
// engine start (byte-aligned after cabac_alignment_one_bit) and contexts
// for the slice's cabac_init_idc and QP, slice number, QP state. 0 or -1.
int trovStartSliceDataDec(TrovContext *ctx, TrovSliceDecState *s);

// ---- macroblock start, reconstruction, end (intra half) -------------------
// Starts the macroblock at s->currentMbAddr: record, neighbours and their
// availability, destinations, motion-vector bounds; returns its record.
TrovMacroblock *trovStartMacroblockDec(TrovContext *ctx, TrovSliceDecState *s);
// Reconstructs a parsed macroblock (intra types, or inter types 1, 2, 3 and
// 8 whose vectors are in the picture arrays) into the open picture; 0 or -1.
int trovDecodeMacroblock(TrovContext *ctx, TrovMacroblock *mb);
// Deblocks the macroblock with the slice's idc and offsets (no-op for idc 1).
void trovDeblockMacroblockDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
// After each reconstructed macroblock: deblocks the slice's macroblocks up
// to the one above it. Intra prediction then reads its neighbours straight
// from the picture, all still unfiltered: the left and the above-right
// macroblocks are not deblocked yet, and a macroblock's own filtering never
// changes its bottom-right sample, the above-left neighbour's one.
void trovMacroblockDoneDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
// Deblocks every macroblock of the slice still waiting, in order; every way
// out of a slice loop calls it.
void trovDeblockPendingDec(TrovContext *ctx, TrovSliceDecState *s);
// Ends the macroblock: advances the address, end_of_slice_flag (CABAC) or
// more-RBSP-data test (CAVLC), with the pending-skip-run rule of P slices.
// 0 or -1; *endOfSlice is set when the slice has ended.
int trovExitMacroblockDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, int *endOfSlice);

// ---- element readers shared by both halves (intra half) -------------------
// mb_type: the standard's value (I slice 0..25; P slice 0..30), or -1.
int trovReadMbTypeDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
// One I-slice macroblock (mb_type onwards); 0 or -1.
int trovReadMacroblockI(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
// An intra macroblock of either slice type from its I-slice mb_type value
// (0 I_NxN, 1..24 Intra_16x16; 25 I_PCM refused): transform flag, modes,
// chroma mode, then trovReadCbpAndCoefficients; 0 or -1.
int trovReadIntraMacroblockDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, int iMbType);
// Intra_4x4 / Intra_8x8 modes into the record and the intra-mode grid, then
// intra_chroma_pred_mode; 0 or -1.
int trovReadIntraNxNModesDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
// coded_block_pattern (except Intra_16x16), transform_size_8x8_flag of
// inter macroblocks, mb_qp_delta (updates mb->qp and s->qp) and every
// residual block, dequantised into the coding context's coefficient store;
// sets cbp, codedBlockMask, totalCoeff and the CABAC coded-block flags.
// 0 or -1.
int trovReadCbpAndCoefficients(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
// The record's QP and what follows from it (QP / 6, QP % 6, qbits, the two
// chroma QPs with the picture's offsets): the one derivation for every
// macroblock, with or without mb_qp_delta.
void trovSetMacroblockQp(const TrovCodingContext *cc, TrovMacroblock *mb, int qp);

// ---- inter half -----------------------------------------------------------
// The rest of a non-skipped P-slice macroblock whose standard mb_type value
// (0..30) was read: partitions, sub_mb_types, ref_idx, mvd (vectors into
// the picture arrays), or the intra path through trovReadIntraMacroblockDec
// with mb_type - 5; then trovReadCbpAndCoefficients. 0 or -1.
int trovReadMacroblockP(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, int mbType);
// P_Skip: predicted vector of reference 0 into all 16 block entries,
// reference 0, the predicted QP, prediction written into the picture and the
// unfiltered edges saved; 0 or -1.
int trovDecodeSkipMacroblock(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
// Marks an intra macroblock in a P picture: reference indexes -1 and zero
// vectors in its 16 block entries (what deblocking and later prediction see).
void trovClearMotionOfIntraMb(TrovContext *ctx, TrovMacroblock *mb);
// The same marking in the motion arrays of a coding context (the encoder
// keeps its own): the one rule both the reconstruction and the encoder's
// macroblock records follow.
void trovMarkIntraMotion(TrovCodingContext *cc, const TrovMacroblock *mb);

// ---- inter half: vector prediction (clause 8.4.1.3) -----------------------
// Motion of the 4x4 blocks around the current macroblock, for vector
// prediction: A's right column (rows 0..3), B's bottom row (columns 0..3),
// C's bottom-left and D's bottom-right block. refIdx is -2 for a block
// that is not available (outside the picture or another slice) and -1 for
// an intra macroblock; the vector is then 0.
struct TrovMvPredNeighbours {
    int32_t refA[4];
    int32_t mvA[4][2];
    int32_t refB[4];
    int32_t mvB[4][2];
    int32_t refC;
    int32_t mvC[2];
    int32_t refD;
    int32_t mvD[2];
};
// Gathers the set for the macroblock (its availability must be set). With
// wholeMacroblock (one 16x16 partition, or P_Skip) only the entries such a
// partition reads are gathered: A and B of block row / column 0, C and D;
// the others read as zero.
void trovReadMotionVectorPredictionDec(TrovCodingContext *cc, const TrovMacroblock *mb, TrovMvPredNeighbours *out,
                                       bool wholeMacroblock = false);
// Predicted vector of the partition of w4 x h4 blocks at block (x4, y4)
// inside the macroblock for reference refIdx: the 16x8 and 8x16 directional
// rules by shape, else the median rule, with C replaced by D when C is not
// available. Blocks of the macroblock itself count as available only when
// their bit (x + 4y) is set in decodedMask (decoded earlier in the
// macroblock); their motion is read from the picture arrays.
void trovPredictPartitionMvDec(TrovCodingContext *cc, const TrovMacroblock *mb, const TrovMvPredNeighbours *nb, int x4,
                               int y4, int w4, int h4, int refIdx, unsigned decodedMask, int32_t mv[2]);
// P_Skip vector (clause 8.4.1.1).
void trovPredictSkipMvDec(TrovCodingContext *cc, const TrovMacroblock *mb, const TrovMvPredNeighbours *nb,
                          int32_t mv[2]);
// The partitions of one inter type (ref_idx, mvd, vectors into the picture
// arrays), called by trovReadMacroblockP; 0 or -1. allRef0 is P_8x8ref0.
int trovReadP16x16Dec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
int trovReadP16x8Dec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
int trovReadP8x16Dec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb);
int trovReadP8x8Dec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, int allRef0);

// ---- picture set-up and edge saving (intra half; added) --------------------
// The per-picture arrays of the macroblock layer (macroblock records, the
// per-4x4 motion arrays, the intra-mode grid, the two-row intra line
// buffers and the reference picture views), owned by the frame decoder.
struct TrovFrameStore;
struct TrovMbPictureStore;
TrovMbPictureStore *trovCreateMbPictureStore();
void trovDestroyMbPictureStore(TrovMbPictureStore *store);
// Points the coding context at the open picture (coded size mbWidth x
// mbHeight macroblocks, yuvFormat 0 or 1) and resets the intra-mode grid;
// 0, or -10 when memory runs out.
int trovStartPictureDec(TrovContext *ctx, TrovMbPictureStore *store, TrovFrameStore *picture, int mbWidth, int mbHeight,
                        int yuvFormat);
// Reference list 0 of the slice into cc->refPictures / cc->refCount.
void trovSetSliceReferencesDec(TrovContext *ctx, TrovMbPictureStore *store, TrovFrameStore *const *list0, int count);
// The transform_size_8x8_flag rule for inter macroblocks reads the quadrant
// sub-types: a P_8x8 macroblock may carry the flag only when every
// subMbTypes[q] is TROV_BLOCK_8x8 (4); the other inter types always may.
// trovReadCbpAndCoefficients clears the coefficient store before it reads;
// every macroblock that trovDecodeMacroblock reconstructs has passed it.
