// Intra 8x8 prediction: reference gathering with substitution, the [1, 2, 1]
// reference filter, the nine mode kernels, the encoder's decision over the
// four 8x8 blocks of a macroblock and the decoder's prediction.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// Index 0 the top-left sample, 1 .. 8 top, 9 .. 16 top-right, 17 .. 24 left.
struct TrovIntra8x8Refs {
    uint8_t p[28];
};

// Availability bits of one 8x8 block.
enum : int {
    TROV_I8_LEFT = 1,
    TROV_I8_TOP = 2,
    TROV_I8_TOP_LEFT = 4,
    TROV_I8_TOP_RIGHT = 8,
};

void trovIntra8x8Availability(const TrovCodingContext *cc, const TrovMacroblock *mb, int x, int y, int *flags);
void trovIntra8x8CopyTop(TrovIntra8x8Refs *refs, const uint8_t *src);
void trovIntra8x8CopyTopRight(TrovIntra8x8Refs *refs, const uint8_t *src);
void trovIntra8x8CopyLeft(TrovIntra8x8Refs *refs, const uint8_t *first, int step);
void trovIntra8x8FilterRefs(TrovIntra8x8Refs *refs, int flags);
// Gathers (from `inside`, the macroblock's reconstruction with rows
// insideStride apart, for samples inside the macroblock) and filters.
void trovIntra8x8GatherRefs(const uint8_t *inside, int insideStride, const uint8_t *topLine, const uint8_t *leftColumn,
                            int x, int y, int flags, TrovIntra8x8Refs *refs);
// The encoder's form: the reconstruction buffer has rows 16 bytes apart.
void trovIntra8x8GatherRefsEnc(const uint8_t *recon, int reconStride, const uint8_t *topLine, const uint8_t *leftColumn,
                               int x, int y, int flags, TrovIntra8x8Refs *refs);

typedef void (*TrovIntra8x8ModeFn)(const TrovIntra8x8Refs *refs, uint8_t *pred);
void trovIntra8x8PredVertical(const TrovIntra8x8Refs *refs, uint8_t *pred);
void trovIntra8x8PredHorizontal(const TrovIntra8x8Refs *refs, uint8_t *pred);
void trovIntra8x8PredDc(const TrovIntra8x8Refs *refs, uint8_t *pred);
void trovIntra8x8PredDiagDownLeft(const TrovIntra8x8Refs *refs, uint8_t *pred);
void trovIntra8x8PredDiagDownRight(const TrovIntra8x8Refs *refs, uint8_t *pred);
void trovIntra8x8PredVerticalRight(const TrovIntra8x8Refs *refs, uint8_t *pred);
void trovIntra8x8PredHorizontalDown(const TrovIntra8x8Refs *refs, uint8_t *pred);
void trovIntra8x8PredVerticalLeft(const TrovIntra8x8Refs *refs, uint8_t *pred);
void trovIntra8x8PredHorizontalUp(const TrovIntra8x8Refs *refs, uint8_t *pred);
extern const TrovIntra8x8ModeFn TrovIntra8x8ModeTable[9];
void trovIntra8x8PredDcFromRefs(const TrovIntra8x8Refs *refs, uint8_t *pred, int flags);

// The prediction of one Intra 8x8 mode from gathered references, as the
// encoder's mode decisions try them; false (pred untouched) when the mode
// needs a neighbour that flags lack.
inline bool trovIntra8x8PredictMode(const TrovIntra8x8Refs *refs, int mode, int flags, uint8_t *pred)
{
    const bool top = flags & TROV_I8_TOP, left = flags & TROV_I8_LEFT;
    bool allowed;
    if (mode == 2)
        allowed = true;
    else if (mode == 0 || mode == 3 || mode == 7)
        allowed = top;
    else if (mode == 1 || mode == 8)
        allowed = left;
    else
        allowed = top && left && (flags & TROV_I8_TOP_LEFT);
    if (!allowed)
        return false;
    if (mode == 2)
        trovIntra8x8PredDcFromRefs(refs, pred, flags);
    else
        TrovIntra8x8ModeTable[mode](refs, pred);
    return true;
}

// The standard's predicted Intra 8x8 mode of block (column, row): a missing
// neighbour gives 2 outright; a neighbour that is present but not coded in
// an Intra 4x4 or 8x8 mode counts as mode 2.
int trovIntra8x8PredictedMode(const TrovCodingContext *cc, const TrovMacroblock *mb, int column, int row);

// Portable kernel of slot satd8x8Pred, and the scaled cost (x + 2) >> 2.
int32_t trovSatd8x8OfPrediction(const uint8_t *a, int strideA, const uint8_t *b, int strideB);
int32_t trovSatd8x8Scaled(TrovContext *ctx, const uint8_t *a, int strideA, const uint8_t *b, int strideB);

// The encoder's Intra 8x8 decision for one macroblock (source block src with
// stride srcStride; reconstruction into reconRows, rows 16 bytes apart).
// Returns the Intra 8x8 cost when it beats *bestCost (which then takes it),
// else the incoming best cost.
int32_t trovDecideIntra8x8Modes(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, const uint8_t *src,
                                int srcStride, uint8_t *const *reconRows, const uint8_t *topLine,
                                const uint8_t *leftColumn, int32_t *bestCost);

// Decoder: predicts the 8x8 block at (x, y) into pred (8x8, stride 8) from
// the picture being decoded (pictureLuma: the macroblock's first sample).
// 0 for modes 0 .. 8; -1 after an error report for any other mode.
int trovIntraPredLuma8x8(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *pictureLuma, const uint8_t *topLine,
                         const uint8_t *leftColumn, int x, int y, int mode, uint8_t *pred);
