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

// State of the slice being decoded.
struct TrovSliceDecState {
    TrovBitReader* br = nullptr;           // the slice RBSP, positioned after the header
    const TrovSliceHeader* hdr = nullptr;
    int currentMbAddr = 0;                 // address of the macroblock being decoded
    int qp = 0;                            // QP of the previous macroblock (slice QP at the start)
    int skipRun = -1;                      // CAVLC: pending P_Skip macroblocks, -1 when none was read
    int endOfSlice = 0;
    int decodedMbs = 0;                    // macroblocks produced by this slice
    TrovMacroblock* lastMb = nullptr;
};

// ---- slice loops ----------------------------------------------------------
// Each decodes one slice's data into the open picture: 0 when the slice
// ended properly, -1 on an error (the macroblocks decoded so far stay).
int trovDecodeSliceI(TrovContext* ctx, TrovSliceDecState* s);
int trovDecodeSliceP(TrovContext* ctx, TrovSliceDecState* s);
// Common slice set-up before either loop: macroblock records, the CABAC
// engine start (byte-aligned after cabac_alignment_one_bit) and contexts
// for the slice's cabac_init_idc and QP, slice number, QP state. 0 or -1.
int trovStartSliceDataDec(TrovContext* ctx, TrovSliceDecState* s);

// ---- macroblock start, reconstruction, end (intra half) -------------------
// Starts the macroblock at s->currentMbAddr: record, neighbours and their
// availability, destinations, motion-vector bounds; returns its record.
TrovMacroblock* trovStartMacroblockDec(TrovContext* ctx, TrovSliceDecState* s);
// Reconstructs a parsed macroblock (intra types, or inter types 1, 2, 3 and
// 8 whose vectors are in the picture arrays) into the open picture and saves
// its unfiltered edges for intra prediction; 0 or -1.
int trovDecodeMacroblock(TrovContext* ctx, TrovMacroblock* mb);
// Deblocks the macroblock with the slice's idc and offsets (no-op for idc 1).
void trovDeblockMacroblockDec(TrovContext* ctx, TrovSliceDecState* s, TrovMacroblock* mb);
// Ends the macroblock: advances the address, end_of_slice_flag (CABAC) or
// more-RBSP-data test (CAVLC), with the pending-skip-run rule of P slices.
// 0 or -1; *endOfSlice is set when the slice has ended.
int trovExitMacroblockDec(TrovContext* ctx, TrovSliceDecState* s, TrovMacroblock* mb, int* endOfSlice);

// ---- element readers shared by both halves (intra half) -------------------
// mb_type: the standard's value (I slice 0..25; P slice 0..30), or -1.
int trovReadMbTypeDec(TrovContext* ctx, TrovSliceDecState* s, TrovMacroblock* mb);
// One I-slice macroblock (mb_type onwards); 0 or -1.
int trovReadMacroblockI(TrovContext* ctx, TrovSliceDecState* s, TrovMacroblock* mb);
// An intra macroblock of either slice type from its I-slice mb_type value
// (0 I_NxN, 1..24 Intra_16x16; 25 I_PCM refused): transform flag, modes,
// chroma mode, then trovReadCbpAndCoefficients; 0 or -1.
int trovReadIntraMacroblockDec(TrovContext* ctx, TrovSliceDecState* s, TrovMacroblock* mb, int iMbType);
// Intra_4x4 / Intra_8x8 modes into the record and the intra-mode grid, then
// intra_chroma_pred_mode; 0 or -1.
int trovReadIntraNxNModesDec(TrovContext* ctx, TrovSliceDecState* s, TrovMacroblock* mb);
// coded_block_pattern (except Intra_16x16), transform_size_8x8_flag of
// inter macroblocks, mb_qp_delta (updates mb->qp and s->qp) and every
// residual block, dequantised into the coding context's coefficient store;
// sets cbp, codedBlockMask, totalCoeff and the CABAC coded-block flags.
// 0 or -1.
int trovReadCbpAndCoefficients(TrovContext* ctx, TrovSliceDecState* s, TrovMacroblock* mb);

// ---- inter half -----------------------------------------------------------
// The rest of a non-skipped P-slice macroblock whose standard mb_type value
// (0..30) was read: partitions, sub_mb_types, ref_idx, mvd (vectors into
// the picture arrays), or the intra path through trovReadIntraMacroblockDec
// with mb_type - 5; then trovReadCbpAndCoefficients. 0 or -1.
int trovReadMacroblockP(TrovContext* ctx, TrovSliceDecState* s, TrovMacroblock* mb, int mbType);
// P_Skip: predicted vector of reference 0 into all 16 block entries,
// reference 0, the predicted QP, prediction written into the picture and the
// unfiltered edges saved; 0 or -1.
int trovDecodeSkipMacroblock(TrovContext* ctx, TrovSliceDecState* s, TrovMacroblock* mb);
// Marks an intra macroblock in a P picture: reference indexes -1 and zero
// vectors in its 16 block entries (what deblocking and later prediction see).
void trovClearMotionOfIntraMb(TrovContext* ctx, TrovMacroblock* mb);
