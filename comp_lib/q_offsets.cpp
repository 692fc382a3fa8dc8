// Quantiser tables of the encoder and the decoder's dequantisation table.
#include <algorithm>
#include <cstring>

#include "codec_context.h"
#include "parset.h"
#include "q_matrix.h"

// Rows are qp % 6 and columns the class from trovPositionClass4x4. Each factor pairs with the
// dequantiser entry at the same place, and their product stays nearly constant down a column:
// 13107 * 10 = 131070 and 7282 * 18 = 131076. Changing one table alone would alter the
// reconstructed level.
const int trovQuantCoef4x4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                    {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
const int trovDequantCoef4x4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                      {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Columns follow trovPositionClass8x8. The pairing with the table below holds here too: 13107 * 20
// = 262140 and 7282 * 36 = 262152.
const int trovQuantCoef8x8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
const int trovDequantCoef8x8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                      {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Classes depend on the parity of row and column: raster 5 is row 1, column 1 and gives 1, while
// raster 1 is row 0, column 1 and gives 2.
int trovPositionClass4x4(int raster)
{
    const int i = raster / 4, j = raster % 4;
    if (i % 2 == 0 && j % 2 == 0)
        return 0;
    if (i % 2 == 1 && j % 2 == 1)
        return 1;
    return 2;
}

// The conditions exclude one another, so their order does not matter. What remains for class 5 is
// one odd coordinate with the other 2 modulo 4: raster 10 is row 1, column 2 and gives 5, while
// raster 8 is row 1, column 0 and gives 3.
int trovPositionClass8x8(int raster)
{
    const int i = raster / 8, j = raster % 8;
    if (i % 4 == 0 && j % 4 == 0)
        return 0;
    if (i % 2 == 1 && j % 2 == 1)
        return 1;
    if (i % 4 == 2 && j % 4 == 2)
        return 2;
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return 3;
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return 4;
    return 5;
}

void trovDefaultQOffsets(int16_t o4[15][16], int16_t o8[15][64])
{
    for (int l = 0; l < 15; ++l) {
        const int16_t v4 = l <= 2 ? 682 : 342;
        const int16_t v8 = (l == 0 || l == 5 || l == 10) ? 682 : 342;
        for (int k = 0; k < 16; ++k)
            o4[l][k] = v4;
        for (int k = 0; k < 64; ++k)
            o8[l][k] = v8;
    }
}

void trovInitQOffsets(TrovContext *ctx)
{
    TrovCodingContext &cc = ctx->coding;
    for (int qp = 0; qp < TROV_QP_COUNT; ++qp) {
        cc.qpDiv6[qp] = static_cast<uint8_t>(qp / 6);
        cc.qpMod6[qp] = static_cast<uint8_t>(qp % 6);
    }
    // With an offset file in use the lists in ctx are taken as they stand, so the file must be
    // parsed before this call. The offsets must also be in place before the two calculations that
    // follow.
    if (!ctx->useOffsetFile)
        trovDefaultQOffsets(ctx->qoffset4x4, ctx->qoffset8x8);
    trovCalculateQuantParams(ctx, TROV_SLICE_I);
    trovCalculateOffsetParams(ctx, TROV_SLICE_I);
}

namespace {

// Offset list indices by slice kind: [kind I/P/B][intra?][plane].
int offsetList4x4(int sliceType, bool intra, int plane)
{
    const int kind = sliceType == TROV_SLICE_I ? 0 : sliceType == TROV_SLICE_B ? 2 : 1;
    // Intra lists come in threes per slice kind: Cr in a B slice is 3 * 2 + 2 = 8,
    // INTRA4X4_CHROMAV_INTERB.
    if (intra)
        return 3 * kind + plane;
    // Inter macroblocks exist in P and B slices; I slices take the P lists.
    return kind == 2 ? 12 + plane : 9 + plane;
}

int offsetList8x8(int sliceType, bool intra, int plane)
{
    const int kind = sliceType == TROV_SLICE_I ? 0 : sliceType == TROV_SLICE_B ? 2 : 1;
    const int base = 5 * plane;
    if (intra)
        return base + kind;
    // Inter lists follow the three intra ones of their plane: Cb in a B slice is 5 + 4 = 9,
    // INTER8X8_CHROMAU_INTERB.
    return base + (kind == 2 ? 4 : 3);
}

// Multiplies instead of shifting the value itself, which keeps the result defined for a negative
// value as well.
int32_t scaled(int value, int shift) { return static_cast<int32_t>(value) * (1 << shift); }

} // namespace

// The tables hold one slice type at a time, because the type selects the lists but is not an index
// of the result. The first index is 1 for intra and 0 for inter.
void trovCalculateQuantParams(TrovContext *ctx, int sliceType)
{
    TrovCodingContext &cc = ctx->coding;
    for (int intra = 0; intra < 2; ++intra) {
        const int16_t *luma = ctx->qoffset4x4[offsetList4x4(sliceType, intra != 0, 0)];
        const int16_t *cb = ctx->qoffset4x4[offsetList4x4(sliceType, intra != 0, 1)];
        const int16_t *cr = ctx->qoffset4x4[offsetList4x4(sliceType, intra != 0, 2)];
        for (int qp = 0; qp < TROV_QP_COUNT; ++qp) {
            // Brings offsets in 1/2048 step to the quantiser's precision, which grows by one bit
            // every six QPs. A whole step of 2048 would become 1 << (15 + qp / 6); at QP 28 the
            // shift is 8 and 682 becomes 174592.
            const int shift = qp / 6 + 4;
            for (int k = 0; k < 16; ++k) {
                cc.lumaRoundOffset[intra][qp][k] = scaled(luma[k], shift);
                cc.chromaRoundOffset[0][intra][qp][k] = scaled(cb[k], shift);
                cc.chromaRoundOffset[1][intra][qp][k] = scaled(cr[k], shift);
            }
        }
    }
}

void trovCalculateOffsetParams(TrovContext *ctx, int sliceType)
{
    TrovCodingContext &cc = ctx->coding;
    // Only the luma lists, plane 0, feed the 8x8 tables.
    const int16_t *intra = ctx->qoffset8x8[offsetList8x8(sliceType, true, 0)];
    const int16_t *inter = ctx->qoffset8x8[offsetList8x8(sliceType, false, 0)];
    for (int qp = 0; qp < TROV_QP_COUNT; ++qp) {
        // One bit more than for 4x4 blocks: at QP 28 the shift is 9 and 682 becomes 349184.
        const int shift = qp / 6 + 5;
        for (int k = 0; k < 64; ++k) {
            cc.intra8x8RoundOffset[qp][k] = scaled(intra[k], shift);
            cc.inter8x8RoundOffset[qp][k] = scaled(inter[k], shift);
        }
    }
}

namespace {

// The weights of list i (0..11) as coded into the encoder's parameter sets,
// with fall-back rule A for lists not sent; null when no matrices are
// coded (flat).
void resolveEncoderWeights(const TrovContext *ctx, int weights[12][64], bool *flat)
{
    const TrovSps &sps = ctx->encSps;
    *flat = !sps.seq_scaling_matrix_present_flag;
    // The weights are left unfilled here, so callers must test `flat` before using them as
    // divisors.
    if (*flat)
        return;
    // Ascending order is needed, since a list that was not sent copies an earlier, already
    // resolved one.
    for (int i = 0; i < 12; ++i) {
        const int n = i < 6 ? 16 : 64;
        if (sps.scalingListPresent[i]) {
            const uint8_t *l = i < 6 ? sps.scalingLists.list4x4[i] : sps.scalingLists.list8x8[i - 6];
            for (int k = 0; k < n; ++k)
                weights[i][k] = l[k];
        } else if (i == 0 || i == 3 || i == 6 || i == 7) {
            // These four lists start the fall-back chains and have no predecessor of their own
            // kind, so they take the defaults.
            const uint8_t *d = i == 0   ? trovDefault4x4Intra
                               : i == 3 ? trovDefault4x4Inter
                               : i == 6 ? trovDefault8x8Intra
                                        : trovDefault8x8Inter;
            for (int k = 0; k < n; ++k)
                weights[i][k] = d[k];
        } else {
            // The 8x8 lists alternate intra and inter, so the previous list of the same kind is
            // two back: list 8 copies 6 and list 9 copies 7. A 4x4 list copies its direct
            // neighbour.
            const int prev = i < 6 ? i - 1 : i - 2;
            for (int k = 0; k < n; ++k)
                weights[i][k] = weights[prev][k];
        }
    }
}

} // namespace

// Needs the encoder's SPS filled in first, since the weights are read from there and not from the
// parsed ctx->qmatrix arrays. It ends by building the 8x8 tables too, so one call refreshes
// everything.
void trovAssignQuantMatrices(TrovContext *ctx)
{
    TrovCodingContext &cc = ctx->coding;
    int w[12][64] = {};
    bool flat = true;
    resolveEncoderWeights(ctx, w, &flat);
    for (int m = 0; m < 6; ++m) {
        for (int k = 0; k < 16; ++k) {
            const int cls = trovPositionClass4x4(k);
            const int q = trovQuantCoef4x4[m][cls], d = trovDequantCoef4x4[m][cls];
            for (int intra = 0; intra < 2; ++intra) {
                // Lists: 0..2 intra Y, Cb, Cr; 3..5 inter.
                const int base = intra ? 0 : 3;
                const int wy = flat ? 16 : w[base][k];
                const int wcb = flat ? 16 : w[base + 1][k];
                const int wcr = flat ? 16 : w[base + 2][k];
                // A weight divides the quantiser factor and multiplies the scale, with 16 as
                // neutral. For m = 0 and k = 0, weight 16 gives 13107 and 160, and weight 32 gives
                // 6553 and 320, so the product stays almost the same.
                cc.lumaQuantFactor[intra][m][k] = flat ? q : q * 16 / wy;
                // Weights come from bytes, so the largest product is 29 * 255 = 7395 and the cast
                // loses nothing.
                cc.lumaDequantScale[intra][m][k] = static_cast<int16_t>(d * wy);
                cc.chromaQuantFactor[0][intra][m][k] = flat ? q : q * 16 / wcb;
                cc.chromaDequantScale[0][intra][m][k] = static_cast<int16_t>(d * wcb);
                cc.chromaQuantFactor[1][intra][m][k] = flat ? q : q * 16 / wcr;
                cc.chromaDequantScale[1][intra][m][k] = static_cast<int16_t>(d * wcr);
            }
        }
    }
    trovAssignQuantMatricesAlt(ctx);
}

void trovAssignQuantMatricesAlt(TrovContext *ctx)
{
    TrovCodingContext &cc = ctx->coding;
    int w[12][64] = {};
    bool flat = true;
    resolveEncoderWeights(ctx, w, &flat);
    for (int m = 0; m < 6; ++m) {
        for (int k = 0; k < 64; ++k) {
            const int cls = trovPositionClass8x8(k);
            const int q = trovQuantCoef8x8[m][cls], d = trovDequantCoef8x8[m][cls];
            // List 6 is luma intra and list 7 luma inter; the chroma 8x8 lists are resolved but
            // not used here. The largest scale, 58 * 255 = 14790, still fits 16 bits.
            const int wi = flat ? 16 : w[6][k];
            const int wp = flat ? 16 : w[7][k];
            cc.intra8x8QuantFactor[m][k] = flat ? q : q * 16 / wi;
            cc.intra8x8DequantScale[m][k] = static_cast<int16_t>(d * wi);
            cc.inter8x8QuantFactor[m][k] = flat ? q : q * 16 / wp;
            cc.inter8x8DequantScale[m][k] = static_cast<int16_t>(d * wp);
        }
    }
}

namespace {

// Resolves eight lists of one set by fall-back rule A (or B for lists 0,
// 3, 6 and 7 when `outer` gives the sequence-level lists).
void resolveLists(uint32_t bits, const TrovScalingLists &lists, const uint8_t (*outer)[64], uint8_t out[8][64])
{
    // Lists 0 to 5 are 4x4 and 6 and 7 are 8x8. They must be resolved in this order because a list
    // not sent may copy out[i - 1].
    for (int i = 0; i < 8; ++i) {
        const int n = i < 6 ? 16 : 64;
        // Bit i says that list i was sent and bit i + 9 that it asks for the default weights; the
        // second bit counts only together with the first. For list 1 these are bits 1 and 10.
        const bool sent = bits & (1u << i);
        const bool asksDefault = bits & (1u << (i + 9));
        const uint8_t *defaults = i < 6 ? (i < 3 ? trovDefault4x4Intra : trovDefault4x4Inter)
                                        : (i == 6 ? trovDefault8x8Intra : trovDefault8x8Inter);
        const uint8_t *src = nullptr;
        if (sent)
            src = asksDefault ? defaults : (i < 6 ? lists.list4x4[i] : lists.list8x8[i - 6]);
        else if (i == 0 || i == 3 || i == 6 || i == 7)
            src = outer ? outer[i] : defaults;
        else
            src = out[i - 1];
        // A 4x4 list writes only its first 16 bytes and leaves the other 48 unset, so readers must
        // stop at 16 for lists 0 to 5.
        std::memmove(out[i], src, n);
    }
}

} // namespace

// Either parameter set may be null, which counts as carrying no matrices. Picture-level lists take
// precedence, with the sequence-level ones serving as their fall-back.
void trovInitScalingMatricesDec(int32_t table[8][6][64], const TrovSps *sps, const TrovPps *pps)
{
    uint8_t lists[8][64];
    const bool spsMatrices = sps && sps->seq_scaling_matrix_present_flag;
    const bool ppsMatrices = pps && pps->pic_scaling_matrix_present_flag;
    if (!spsMatrices && !ppsMatrices) {
        // Without matrices every weight is 16, so the first entry of a 4x4 list at m = 0 is 16 *
        // 10 * 64 = 10240.
        std::memset(lists, 16, sizeof lists);
    } else {
        // Filled only when the SPS has matrices. The final copy below is reached only in that
        // case, because at least one of the two sets has matrices in this branch.
        uint8_t seqLists[8][64];
        if (spsMatrices)
            resolveLists(sps->scalingBits, sps->scalingLists, nullptr, seqLists);
        if (ppsMatrices)
            resolveLists(pps->scalingBits, pps->scalingLists, spsMatrices ? seqLists : nullptr, lists);
        else
            std::memcpy(lists, seqLists, sizeof lists);
    }
    // List i fills slot 0, 4, 6, 1, 5, 7, 2, 3.
    static const int slotOfList[8] = {0, 4, 6, 1, 5, 7, 2, 3};
    // The entropy coder decides the order in which 8x8 coefficients are stored, so the table must
    // be rebuilt when it changes. A null PPS gives the CAVLC order.
    const bool cabac = pps && pps->entropy_coding_mode_flag;
    for (int i = 0; i < 8; ++i) {
        const int slot = slotOfList[i];
        for (int m = 0; m < 6; ++m) {
            if (i < 6) {
                for (int k = 0; k < 16; ++k) {
                    // The weights and position classes go by raster position, while entry k
                    // follows the scan, so both are looked up through the zig-zag table.
                    const int pos = trovZigzag4x4[k];
                    table[slot][m][k] = lists[i][pos] * trovDequantCoef4x4[m][trovPositionClass4x4(pos)] * 64;
                }
                // A 4x4 slot uses 16 entries; clearing the rest leaves no part of the caller's
                // table undefined.
                for (int k = 16; k < 64; ++k)
                    table[slot][m][k] = 0;
            } else {
                for (int k = 0; k < 64; ++k) {
                    // CAVLC stores an 8x8 block as four interleaved 4x4
                    // blocks: block b holds zig-zag positions 4j + b.
                    const int scanPos = cabac ? k : 4 * (k % 16) + k / 16;
                    // In the CAVLC layout k = 17 is the second coefficient of block 1 and gives 4
                    // * 1 + 1 = 5, the sixth zig-zag position.
                    const int pos = trovZigzag8x8[scanPos];
                    table[slot][m][k] = lists[i][pos] * trovDequantCoef8x8[m][trovPositionClass8x8(pos)] * 64;
                }
            }
        }
    }
}
