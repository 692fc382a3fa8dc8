// CAVLC residual reading of the TROV decoder (clause 9.2 of H.264): the
// coeff_token, total_zeros and run_before table readers, the level readers
// and the block reader, and the decoder's nC prediction.
//
// Hostile input is refused, never followed: a coeff_token that matches no
// code, more coefficients than the block holds, total_zeros or run_before
// that would place a coefficient outside its block, a level beyond the
// 16-bit coefficient range, or a read past the RBSP's end.
#pragma once

#include <cstdint>

#include "mb_write_coef.h" // TrovCavlcBlockKind
#include "syntax_element.h"
#include "trov_types.h"
#include "vlc_dec.h"

// Table readers. Each returns 0 with the result in the element, or -1 (the
// position is then unspecified; the block fails).
// coeff_token: value1 = nC class on entry; value1 TotalCoeff, value2 TrailingOnes.
int trovReadCoeffToken(TrovSyntaxElement *se, TrovBitReader *br);
int trovReadChromaDcCoeffToken420(TrovSyntaxElement *se, TrovBitReader *br);
int trovReadChromaDcCoeffToken444(TrovSyntaxElement *se, TrovBitReader *br);
// total_zeros: value1 = TotalCoeff - 1 on entry; total_zeros in value1.
int trovReadTotalZeros(TrovSyntaxElement *se, TrovBitReader *br);
int trovReadChromaDcTotalZeros420(TrovSyntaxElement *se, TrovBitReader *br);
int trovReadChromaDcTotalZeros444(TrovSyntaxElement *se, TrovBitReader *br);
// run_before: value1 = min(zerosLeft, 7) - 1 on entry; run_before in value1.
int trovReadRunBefore(TrovSyntaxElement *se, TrovBitReader *br);
// A level (as coded, before the first-level adjustment) in value1.
int trovReadLevelPrefixSuffix(TrovSyntaxElement *se, TrovBitReader *br);
int trovReadLevelPrefixSuffixN(TrovSyntaxElement *se, int suffixLength, TrovBitReader *br);

// One block: levels[i] is the i-th non-zero coefficient in scan order and
// runs[i] the zeros before it (16 entries each, cleared first). *maxCount
// is the block's coefficient positions on entry and TotalCoeff on return.
// Returns 0, or -1 with the reason sent to the error sink.
int trovReadResidualBlockKind_CAVLC(TrovBitReader *br, TrovCavlcBlockKind kind, int16_t *levels, int16_t *runs,
                                    int nCClass, int *maxCount);

// Scatter a decoded block into scan positions: coefficient k of the list
// lands at out[scan position], starting at `first` (1 for AC blocks).
// The reader guarantees first + TotalCoeff + total_zeros <= positions.
void trovRunLevelToScan(const int16_t *levels, const int16_t *runs, int totalCoeff, int first, int16_t *out);

// Decoder nC from the counts of the neighbouring blocks (neighbour lookup,
// general availability); counts in TrovMacroblock::totalCoeff[plane][x + 4y]
// of the records cc->macroblocks by address. Skipped neighbours count 0.
int trovPredictTotalCoeffLumaDec(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY);
int trovPredictTotalCoeffChroma420Dec(TrovCodingContext *cc, TrovMacroblock *mb, int plane, int blockX, int blockY);
int trovPredictTotalCoeffChroma444Dec(TrovCodingContext *cc, TrovMacroblock *mb, int plane, int blockX, int blockY);
