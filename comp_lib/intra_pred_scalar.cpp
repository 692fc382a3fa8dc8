// The portable Intra 4x4 and 16x16 candidate kernels, which have SIMD twins
// (intra_pred_simd.cpp): the scalar references the twins are checked and
// timed against, built without auto-vectorisation.  The prediction rules
// are those of intra_pred_modes.h, compiled here as scalar code.
#include "block_metrics.h"
#include "codec_context.h"
#include "intra_pred.h"
#include "intra_pred_modes.h"
#include "trov_types.h"

using namespace trovintra;

// Gathers the block's edge once, predicts each allowed mode into a scratch block and stores source
// minus prediction as that mode's 16 residuals, row by row.
void trovIntraPred4x4Candidates(TrovMacroblock *mb, TrovCodingContext *cc, TrovContext *, const uint8_t *src, void *,
                                const uint8_t *topLine, const uint8_t *leftColumn, int x, int y, int srcOffset)
{
    // A real residual lies in -255 .. 255, so 0x7fff left in the first entry marks a skipped mode;
    // its other 15 entries keep their old values.
    for (int m = 0; m < 9; ++m)
        cc->intra4x4Residual[m][0] = 0x7fff;
    const TrovIntra4x4Edge g = trovIntra4x4GatherEnc(mb, cc, topLine, leftColumn, x, y);
    bool allowed[9] = {};
    allowed[2] = true;
    allowed[0] = allowed[3] = allowed[7] = g.top;
    allowed[1] = allowed[8] = g.left;
    // These modes read across the corner, so they need all three neighbours.
    allowed[4] = allowed[5] = allowed[6] = g.top && g.left && g.topLeft;
    for (int m = 0; m < 9; ++m) {
        if (!allowed[m])
            continue;
        uint8_t pred[16];
        predict4x4(g, m, pred, 4);
        for (int r = 0; r < 4; ++r) {
            const uint8_t *row = src + srcOffset + cc->lumaRowOffset[r];
            for (int c = 0; c < 4; ++c)
                cc->intra4x4Residual[m][4 * r + c] = static_cast<int16_t>(row[c] - pred[4 * r + c]);
        }
    }
}

// Writes predictions, not residuals: vertical, horizontal, DC and plane in that order. A mode
// without its neighbours leaves its buffer untouched.
void trovIntraPred16x16Candidates(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                  const uint8_t *leftColumn, uint8_t *const (*predRows)[16])
{
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool top = av.top, left = av.left;
    if (top)
        vertical(firstRow(predRows[0]), rowStride(predRows[0]), topLine, 16);
    if (left)
        horizontal(firstRow(predRows[1]), rowStride(predRows[1]), leftColumn, 16);
    // Runs unconditionally, since DC falls back to one side, or to 128 with neither.
    dc16x16(firstRow(predRows[2]), rowStride(predRows[2]), topLine, leftColumn, top, left);
    // The plane gradients also read topLine[-1], hence the corner test.
    if (top && left && av.topLeft)
        plane16x16(firstRow(predRows[3]), rowStride(predRows[3]), topLine, leftColumn);
}
