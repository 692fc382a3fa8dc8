// CAVLC residual writing of the TROV encoder (clause 9.2 of H.264):
// coeff_token, trailing-ones signs, levels with the adaptive suffix length,
// total_zeros and run_before, per block.
//
// All writers return the number of bits written (-1 when a value cannot be
// represented; nothing is written then for that element).
#pragma once

#include <cstdint>

#include "bit_writer.h"
#include "trov_types.h"

// Which coeff_token / total_zeros tables a block uses.
enum TrovCavlcBlockKind : int {
    TROV_CAVLC_4x4 = 0, // luma, Intra16x16 DC/AC, chroma AC, 8x8 lists
    TROV_CAVLC_CHROMA_DC_420 = 1,
    TROV_CAVLC_CHROMA_DC_444 = 2, // 16 DC levels: 4x4 tables, nC class 0
};

// Table writers (the kernel-table slot forms). nCClass is 0..3; the chroma
// DC forms ignore it.
int trovWriteCoeffToken(TrovBitWriter *bw, int nCClass, int totalCoeff, int trailingOnes);
int trovWriteChromaDcCoeffToken420(TrovBitWriter *bw, int nCClass, int totalCoeff, int trailingOnes);
int trovWriteChromaDcCoeffToken444(TrovBitWriter *bw, int nCClass, int totalCoeff, int trailingOnes);
int trovWriteTotalZeros(TrovBitWriter *bw, int totalCoeff, int totalZeros);
int trovWriteChromaDcTotalZeros420(TrovBitWriter *bw, int totalCoeff, int totalZeros);
int trovWriteChromaDcTotalZeros444(TrovBitWriter *bw, int totalCoeff, int totalZeros);
// One level (after the first-level adjustment) at suffixLength 0 or 1..6.
int trovWriteLevelVlc0(TrovBitWriter *bw, int level);
int trovWriteLevelVlcN(TrovBitWriter *bw, int level, int suffixLength);
int trovWriteRunBefore(TrovBitWriter *bw, int runBefore, int zerosLeft);

struct TrovCodingContext;
struct TrovKernelTable;

// The CAVLC writer slots by the YUV format: the chroma DC coeff_token and
// total_zeros writers and the chroma nC of 4:2:0 or 4:4:4, and the 4x4
// writers as the ones the block writer calls until a block group chooses.
void trovInitCavlcWriterKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// A block group's choice of the writers the block writer calls: the 4x4
// tables, or the chroma DC writers of the table's format.
void trovSelectCavlcBlockWriters(TrovKernelTable *kt, bool chromaDc);

// One block from its run/level list (levels ended by 0, at most *maxCount
// of them are taken) through the coeff_token and total_zeros writers the
// table's block group chose. On return *maxCount holds TotalCoeff. Returns
// the bits written, or -1 when the list does not fit the block (nothing
// sensible can be written then; the caller's list is faulty).
int trovWriteResidualBlock_CAVLC(const TrovKernelTable *kt, TrovBitWriter *bw, const int16_t *levels,
                                 const int16_t *runs, int nCClass, int *maxCount);
