// Intra 8x8 prediction and the encoder's 8x8 mode decision.
#include "intra_pred8x8.h"

#include <cstring>

#include "block_metrics.h"
#include "codec_context.h"
#include "hadamard_cost.h"
#include "intra_pred.h"
#include "neighbour.h"
#include "transform.h"
#include "transform8x8_quant.h"
#include "trov_types.h"

// Predicts 8x8 luma blocks from neighbouring samples and lets the encoder choose a mode for each
// of a macroblock's four blocks. Availability flags come first, then the samples are gathered into
// a reference array and smoothed there, and a mode kernel fills a 64-byte prediction from it. The
// encoder keeps the cheapest allowed mode, then transforms, quantizes and reconstructs the block
// before moving on. Blocks must go in order, because a later one takes edge samples, and in the
// encoder its predicted mode, from earlier ones. Gathering, filtering and DC averaging of a block
// must share one set of flags.
void trovIntra8x8Availability(const TrovCodingContext *cc, const TrovMacroblock *mb, int x, int y, int *flags)
{
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool left = x == 8 || av.left;
    const bool top = y == 8 || av.top;
    bool topLeft, topRight;
    // The corner of the bottom-right block lies inside this macroblock, but its top-right samples
    // belong to the macroblock on the right, which is coded later.
    if (x == 8 && y == 8) {
        topLeft = true;
        topRight = false;
    } else if (x == 8) {
        // The corner of the top-right block is topLine[7], so it hangs on the top neighbour and
        // not on the top-left one.
        topLeft = av.top;
        topRight = av.topRight;
    } else if (y == 8) {
        topLeft = av.left;
        // These samples are the bottom row of the top-right block, so that block must be
        // reconstructed before this one.
        topRight = true;
    } else {
        topLeft = av.topLeft;
        topRight = av.top;
    }
    *flags = (left ? TROV_I8_LEFT : 0) | (top ? TROV_I8_TOP : 0) | (topLeft ? TROV_I8_TOP_LEFT : 0) |
             (topRight ? TROV_I8_TOP_RIGHT : 0);
}

void trovIntra8x8CopyTop(TrovIntra8x8Refs *refs, const uint8_t *src) { std::memcpy(refs->p + 1, src, 8); }
void trovIntra8x8CopyTopRight(TrovIntra8x8Refs *refs, const uint8_t *src) { std::memcpy(refs->p + 9, src, 8); }
// A step of 1 reads a packed column; a step equal to the row stride walks down an image.
void trovIntra8x8CopyLeft(TrovIntra8x8Refs *refs, const uint8_t *first, int step)
{
    for (int i = 0; i < 8; ++i)
        refs->p[17 + i] = first[i * step];
}

// Filters into a copy so that each tap reads unfiltered neighbours. It must run exactly once per
// gathering, since a second pass would smooth again. Neighbours 10, 20, 40 give (10 + 40 + 40 + 2)
// >> 2 = 23.
void trovIntra8x8FilterRefs(TrovIntra8x8Refs *refs, int flags)
{
    const uint8_t *p = refs->p;
    uint8_t out[28];
    std::memcpy(out, p, sizeof out);
    const bool top = flags & TROV_I8_TOP, left = flags & TROV_I8_LEFT, topLeft = flags & TROV_I8_TOP_LEFT;
    // T(x) = p[x, -1] at index 1 + x (x = 0 .. 15), L(y) = p[-1, y] at 17 + y.
    if (top) {
        // Without a corner the first sample takes over its weight: 100 followed by 60 gives (300 +
        // 60 + 2) >> 2 = 90.
        out[1] = static_cast<uint8_t>(topLeft ? (p[0] + 2 * p[1] + p[2] + 2) >> 2 : (3 * p[1] + p[2] + 2) >> 2);
        // The loop runs on from the top into the top-right samples, so p[9 .. 16] must hold real
        // or substituted values by now.
        for (int x = 1; x <= 14; ++x)
            out[1 + x] = static_cast<uint8_t>((p[x] + 2 * p[1 + x] + p[2 + x] + 2) >> 2);
        out[16] = static_cast<uint8_t>((p[15] + 3 * p[16] + 2) >> 2);
    }
    // The corner is smoothed only towards the edges that exist; with neither edge it stays as
    // gathered.
    if (topLeft) {
        if (top && left)
            out[0] = static_cast<uint8_t>((p[1] + 2 * p[0] + p[17] + 2) >> 2);
        else if (top)
            out[0] = static_cast<uint8_t>((3 * p[0] + p[1] + 2) >> 2);
        else if (left)
            out[0] = static_cast<uint8_t>((3 * p[0] + p[17] + 2) >> 2);
    }
    if (left) {
        // The sample above the left column is the corner p[0]; p[16], next to it in the array, is
        // the last top-right sample.
        out[17] = static_cast<uint8_t>(topLeft ? (p[0] + 2 * p[17] + p[18] + 2) >> 2 : (3 * p[17] + p[18] + 2) >> 2);
        for (int y = 1; y <= 6; ++y)
            out[17 + y] = static_cast<uint8_t>((p[16 + y] + 2 * p[17 + y] + p[18 + y] + 2) >> 2);
        out[24] = static_cast<uint8_t>((p[23] + 3 * p[24] + 2) >> 2);
    }
    std::memcpy(refs->p, out, sizeof out);
}

void trovIntra8x8GatherRefs(const uint8_t *inside, int insideStride, const uint8_t *topLine, const uint8_t *leftColumn,
                            int x, int y, int flags, TrovIntra8x8Refs *refs)
{
    // Edges that are missing keep the value 128, which the steps below rely on.
    std::memset(refs->p, 128, sizeof refs->p);
    // Upper blocks read the line above the macroblock; lower blocks read row 7 of the macroblock
    // itself.
    const uint8_t *topSrc = y == 0 ? topLine + x : inside + 7 * insideStride + x;
    if (flags & TROV_I8_TOP)
        trovIntra8x8CopyTop(refs, topSrc);
    // Missing top-right samples repeat the last top sample, so the top copy has to come first. If
    // the top is missing too, p[8] is still 128 and so is the whole run.
    if (flags & TROV_I8_TOP_RIGHT)
        trovIntra8x8CopyTopRight(refs, topSrc + 8);
    else
        std::memset(refs->p + 9, refs->p[8], 8);
    if (flags & TROV_I8_LEFT) {
        if (x == 0)
            trovIntra8x8CopyLeft(refs, leftColumn + y, 1);
        else
            trovIntra8x8CopyLeft(refs, inside + y * insideStride + x - 1, insideStride);
    }
    // For the bottom-left block topSrc[-1] would fall outside the macroblock's own samples, so the
    // corner comes from row 7 of the left column instead.
    if (flags & TROV_I8_TOP_LEFT)
        refs->p[0] = (x == 0 && y == 8) ? leftColumn[7] : topSrc[-1];
    trovIntra8x8FilterRefs(refs, flags);
}

void trovIntra8x8GatherRefsEnc(const uint8_t *recon, int reconStride, const uint8_t *topLine, const uint8_t *leftColumn,
                               int x, int y, int flags, TrovIntra8x8Refs *refs)
{
    trovIntra8x8GatherRefs(recon, reconStride, topLine, leftColumn, x, y, flags, refs);
}

namespace {

// Read-only view of the references in sample coordinates; it borrows the array and must not
// outlive it.
struct Refs {
    const uint8_t *p;
    int T(int x) const { return p[1 + x]; } // x = -1 gives the corner
    // Index -1 has to be redirected to the corner, because p[16] holds a top-right sample.
    int L(int y) const { return y < 0 ? p[0] : p[17 + y]; }
};

// Evaluates f(x, y) for 64 positions and stores them row by row, 8 bytes a row. The formulas are
// rounded weighted means of bytes, so the cast loses nothing.
template<typename F> void fill8(uint8_t *pred, F f)
{
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            pred[8 * y + x] = static_cast<uint8_t>(f(x, y));
}

} // namespace

void trovIntra8x8PredVertical(const TrovIntra8x8Refs *refs, uint8_t *pred)
{
    const Refs r{refs->p};
    fill8(pred, [&](int x, int) { return r.T(x); });
}

void trovIntra8x8PredHorizontal(const TrovIntra8x8Refs *refs, uint8_t *pred)
{
    const Refs r{refs->p};
    fill8(pred, [&](int, int y) { return r.L(y); });
}

// Takes the DC value from the corner slot p[0], so a caller must store the average there first.
void trovIntra8x8PredDc(const TrovIntra8x8Refs *refs, uint8_t *pred) { std::memset(pred, refs->p[0], 64); }

void trovIntra8x8PredDiagDownLeft(const TrovIntra8x8Refs *refs, uint8_t *pred)
{
    const Refs r{refs->p};
    fill8(pred, [&](int x, int y) {
        // The three-tap formula would need T(16) here, past the last top-right sample, so T(15) is
        // counted three times.
        if (x == 7 && y == 7)
            return (r.T(14) + 3 * r.T(15) + 2) >> 2;
        return (r.T(x + y) + 2 * r.T(x + y + 1) + r.T(x + y + 2) + 2) >> 2;
    });
}

// Samples on one down-right diagonal share a value. Above the main diagonal it comes from the top,
// below it from the left, and on it from the taps around the corner.
void trovIntra8x8PredDiagDownRight(const TrovIntra8x8Refs *refs, uint8_t *pred)
{
    const Refs r{refs->p};
    fill8(pred, [&](int x, int y) {
        if (x > y)
            return (r.T(x - y - 2) + 2 * r.T(x - y - 1) + r.T(x - y) + 2) >> 2;
        if (x < y)
            return (r.L(y - x - 2) + 2 * r.L(y - x - 1) + r.L(y - x) + 2) >> 2;
        return (r.T(0) + 2 * r.T(-1) + r.L(0) + 2) >> 2;
    });
}

void trovIntra8x8PredVerticalRight(const TrovIntra8x8Refs *refs, uint8_t *pred)
{
    const Refs r{refs->p};
    fill8(pred, [&](int x, int y) {
        // z tells where the steep diagonal through (x, y) meets the edge: even values from 0
        // average two top samples, odd positive ones take three taps, -1 centres on the corner and
        // lower values use the left column. At (3, 2) z is 4, giving the mean of T(1) and T(2).
        const int z = 2 * x - y;
        if (z >= 0 && !(z & 1))
            return (r.T(x - (y >> 1) - 1) + r.T(x - (y >> 1)) + 1) >> 1;
        if (z > 0)
            return (r.T(x - (y >> 1) - 2) + 2 * r.T(x - (y >> 1) - 1) + r.T(x - (y >> 1)) + 2) >> 2;
        if (z == -1)
            return (r.L(0) + 2 * r.T(-1) + r.T(0) + 2) >> 2;
        return (r.L(y - 2 * x - 1) + 2 * r.L(y - 2 * x - 2) + r.L(y - 2 * x - 3) + 2) >> 2;
    });
}

void trovIntra8x8PredHorizontalDown(const TrovIntra8x8Refs *refs, uint8_t *pred)
{
    const Refs r{refs->p};
    fill8(pred, [&](int x, int y) {
        // The vertical-right scheme with the axes swapped: z from 0 up reads the left column, -1
        // the corner, and lower values the top row. At (2, 0) z is -2, giving T(1), T(0) and the
        // corner.
        const int z = 2 * y - x;
        if (z >= 0 && !(z & 1))
            return (r.L(y - (x >> 1) - 1) + r.L(y - (x >> 1)) + 1) >> 1;
        if (z > 0)
            return (r.L(y - (x >> 1) - 2) + 2 * r.L(y - (x >> 1) - 1) + r.L(y - (x >> 1)) + 2) >> 2;
        if (z == -1)
            return (r.L(0) + 2 * r.T(-1) + r.T(0) + 2) >> 2;
        return (r.T(x - 2 * y - 1) + 2 * r.T(x - 2 * y - 2) + r.T(x - 2 * y - 3) + 2) >> 2;
    });
}

void trovIntra8x8PredVerticalLeft(const TrovIntra8x8Refs *refs, uint8_t *pred)
{
    const Refs r{refs->p};
    fill8(pred, [&](int x, int y) {
        // The start moves one sample right every two rows; even rows average two samples and odd
        // rows filter three. The highest index is 7 + 3 + 2 = 12, within the 16 top samples.
        const int i = x + (y >> 1);
        if (y & 1)
            return (r.T(i) + 2 * r.T(i + 1) + r.T(i + 2) + 2) >> 2;
        return (r.T(i) + r.T(i + 1) + 1) >> 1;
    });
}

void trovIntra8x8PredHorizontalUp(const TrovIntra8x8Refs *refs, uint8_t *pred)
{
    const Refs r{refs->p};
    fill8(pred, [&](int x, int y) {
        // The left column ends at L(7), so z decides how much of it remains: z = 12 averages L(6)
        // and L(7), z = 13 weights L(7) three times, and beyond that L(7) is repeated.
        const int z = x + 2 * y, i = y + (x >> 1);
        if (z > 13)
            return r.L(7);
        if (z == 13)
            return (r.L(6) + 3 * r.L(7) + 2) >> 2;
        if (z & 1)
            return (r.L(i) + 2 * r.L(i + 1) + r.L(i + 2) + 2) >> 2;
        return (r.L(i) + r.L(i + 1) + 1) >> 1;
    });
}

// Indexed by mode number, so the order is fixed. Entry 2 expects its average in p[0], unlike the
// other entries, which need no preparation.
const TrovIntra8x8ModeFn TrovIntra8x8ModeTable[9] = {
    trovIntra8x8PredVertical,       trovIntra8x8PredHorizontal,    trovIntra8x8PredDc,
    trovIntra8x8PredDiagDownLeft,   trovIntra8x8PredDiagDownRight, trovIntra8x8PredVerticalRight,
    trovIntra8x8PredHorizontalDown, trovIntra8x8PredVerticalLeft,  trovIntra8x8PredHorizontalUp,
};

namespace {
// Averages the filtered edges that exist: 16 samples with rounding 8, or 8 samples with rounding
// 4. With neither edge the result is 128.
int dcValue(const TrovIntra8x8Refs *refs, int flags)
{
    int st = 0, sl = 0;
    for (int i = 0; i < 8; ++i) {
        st += refs->p[1 + i];
        sl += refs->p[17 + i];
    }
    const bool top = flags & TROV_I8_TOP, left = flags & TROV_I8_LEFT;
    if (top && left)
        return (st + sl + 8) >> 4;
    if (top)
        return (st + 4) >> 3;
    if (left)
        return (sl + 4) >> 3;
    return 128;
}
} // namespace

void trovIntra8x8PredDcFromRefs(const TrovIntra8x8Refs *refs, uint8_t *pred, int flags)
{
    std::memset(pred, dcValue(refs, flags), 64);
}

// Neighbours inside the macroblock are read from intra8x8Modes, so the modes of earlier blocks
// must be stored there before this is called for a later one.
int trovIntra8x8PredictedMode(const TrovCodingContext *cc, const TrovMacroblock *mb, int column, int row)
{
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    // Mode of a neighbouring 4x4 block of another macroblock from the intra
    // mode map (one-entry border on the left and on top).
    auto mapEntry = [&](int bx, int by) {
        if (!cc->intraModeMap)
            return 2;
        // The + 1 on both axes skips the border, so block coordinates of -1 are valid.
        const int v = cc->intraModeMap[(by + 1) * cc->intraModeStride + (bx + 1)];
        return v < 0 ? 2 : v; // present but not coded in an NxN intra mode
    };
    int a, b;
    if (column == 1)
        a = mb->intra8x8Modes[2 * row];
    else if (!av.left)
        return 2;
    else
        a = mapEntry(cc->mbBlockX - 1, cc->mbBlockY + 2 * row);
    if (row == 1)
        b = mb->intra8x8Modes[column];
    else if (!av.top)
        return 2;
    else
        b = mapEntry(cc->mbBlockX + 2 * column, cc->mbBlockY - 1);
    return trovPredictedIntraMode(a, b);
}

int32_t trovSatd8x8OfPrediction(const uint8_t *a, int strideA, const uint8_t *b, int strideB)
{
    int16_t diff[64];
    trovResidual8x8(a, strideA, b, strideB, diff, 8);
    return trovSatd8x8Hadamard(diff);
}

int32_t trovSatd8x8Scaled(TrovContext *ctx, const uint8_t *a, int strideA, const uint8_t *b, int strideB)
{
    // Goes through the kernel table, so the implementation selected there does the measuring.
    return (ctx->kernels.satd8x8Pred()(a, strideA, b, strideB) + 2) >> 2;
}

int32_t trovDecideIntra8x8Modes(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, const uint8_t *src,
                                int srcStride, uint8_t *const *reconRows, const uint8_t *topLine,
                                const uint8_t *leftColumn, int32_t *bestCost)
{
    const int qp = mb->qp;
    const int qp6 = cc->qpDiv6[qp], qpRem = cc->qpMod6[qp];
    const int32_t *factors = cc->intra8x8QuantFactor[qpRem];
    const int16_t *scales = cc->intra8x8DequantScale[qpRem];
    const int32_t *offsets = cc->intra8x8RoundOffset[qp];
    // This choice must agree with the level and run lists set up below, as the two quantizers are
    // given different layouts.
    const TrovQuantize8x8Fn quantize = cc->entropyMode ? trovQuantize8x8 : trovQuantize8x8Cavlc;
    // Only the first row pointer is used; the other rows are assumed to follow 16 bytes apart.
    uint8_t *recon = (reconRows && reconRows[0]) ? reconRows[0] : cc->intra8x8Recon;
    const int32_t predictedCost = ctx->intra4x4PredModeCost, otherCost = ctx->intra8x8ModeCost;

    uint32_t total = static_cast<uint32_t>(ctx->intra8x8MbCost);
    int codedMask = 0;
    for (int i = 0; i < 4; ++i) {
        const int x = 8 * (i & 1), y = 8 * (i >> 1);
        int flags;
        trovIntra8x8Availability(cc, mb, x, y, &flags);
        TrovIntra8x8Refs refs;
        trovIntra8x8GatherRefsEnc(recon, 16, topLine, leftColumn, x, y, flags, &refs);
        const int predicted = trovIntra8x8PredictedMode(cc, mb, i & 1, i >> 1);
        const uint8_t *block = src + y * srcStride + x;

        // Mode 2 is allowed for any flags, so at least one candidate is tried and bestPred is
        // filled.
        uint32_t best = 0xffffffffu;
        int bestMode = 2;
        uint8_t bestPred[64], pred[64];
        for (int m = 0; m < 9; ++m) {
            if (!trovIntra8x8PredictMode(&refs, m, flags, pred))
                continue;
            const uint32_t cost = static_cast<uint32_t>(32 * trovSatd8x8Scaled(ctx, pred, 8, block, srcStride) +
                                                        (m == predicted ? predictedCost : otherCost));
            // The strict comparison lets the lower mode number win a tie.
            if (cost < best) {
                best = cost;
                bestMode = m;
                std::memcpy(bestPred, pred, 64);
            }
        }
        total += best;
        // Every block left costs its mode bits at least: once those alone
        // reach the best cost the outcome is the same rejection.
        if (total + static_cast<uint32_t>(3 - i) * static_cast<uint32_t>(predictedCost) >=
            static_cast<uint32_t>(*bestCost))
            return *bestCost;
        // Stored before the next block, whose predicted mode is derived from it.
        mb->intra8x8Modes[i] = static_cast<int8_t>(bestMode);
        // -1 marks the predicted mode itself; the other modes are numbered with that one left out.
        // With 4 predicted, mode 2 stays 2 and mode 6 becomes 5.
        mb->remIntra8x8PredMode[i] =
            static_cast<int8_t>(bestMode == predicted ? -1 : (bestMode < predicted ? bestMode : bestMode - 1));

        int32_t coeffs[64];
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                coeffs[8 * r + c] = block[r * srcStride + c] - bestPred[8 * r + c];
        trovForwardTransform8x8(coeffs);
        int16_t *levels[4];
        int16_t *runs[4];
        // With entropyMode set, one list pair takes the whole 8x8 block; otherwise its
        // coefficients go to four pairs, one per 4x4 list.
        if (cc->entropyMode) {
            levels[0] = cc->luma8x8Lists[i].levels;
            runs[0] = cc->luma8x8Lists[i].runs;
            levels[1] = levels[2] = levels[3] = nullptr;
            runs[1] = runs[2] = runs[3] = nullptr;
        } else {
            for (int j = 0; j < 4; ++j) {
                levels[j] = cc->lumaLists[i][j].levels;
                runs[j] = cc->lumaLists[i][j].runs;
            }
        }
        int unusedCost = 0;
        uint8_t *out = recon + 16 * y + x;
        // The reconstruction must be written on both paths, since later blocks predict from it.
        // With nothing coded the prediction itself is the reconstruction.
        if (quantize(coeffs, factors, scales, offsets, qp6, qp6 + 16, levels, runs, &unusedCost)) {
            ctx->kernels.inverseTransform8x8Add(coeffs, bestPred, 8, out, 16);
            codedMask |= 1 << i;
        } else {
            for (int r = 0; r < 8; ++r)
                std::memcpy(out + 16 * r, bestPred + 8 * r, 8);
        }
    }
    *bestCost = static_cast<int32_t>(total);
    mb->cbpLuma = codedMask;
    mb->mbType = TROV_MB_I8x8;
    mb->transformSize8x8Flag = 1;
    return static_cast<int32_t>(total);
}

int trovIntraPredLuma8x8(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *pictureLuma, const uint8_t *topLine,
                         const uint8_t *leftColumn, int x, int y, int mode, uint8_t *pred)
{
    if (mode < 0 || mode > 8) {
        trovReportError("comp_lib/intra_pred8x8", __LINE__, "8x8_Intrapred Error: illegal prediction mode input\n",
                        300);
        return -1;
    }
    // Reduces the position to the block's offset in the macroblock, 0 or 8; for example 24 becomes
    // 8.
    x &= 8;
    y &= 8;
    int flags;
    trovIntra8x8Availability(cc, mb, x, y, &flags);
    TrovIntra8x8Refs refs;
    trovIntra8x8GatherRefs(pictureLuma, cc->lumaStride, topLine, leftColumn, x, y, flags, &refs);
    if (mode == 2) {
        // Overwrites the corner, which is no longer needed: the filter has run and the DC kernel
        // reads nothing else.
        refs.p[0] = static_cast<uint8_t>(dcValue(&refs, flags));
        trovIntra8x8PredDc(&refs, pred);
    } else {
        TrovIntra8x8ModeTable[mode](&refs, pred);
    }
    return 0;
}
