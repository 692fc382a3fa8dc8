// Macroblock layer parsing of the TROV decoder, intra and residual half:
// mb_type, the intra prediction modes, coded_block_pattern, mb_qp_delta and
// every residual block, dequantised into the coding context's coefficient
// store. One set of readers serves CAVLC and CABAC.
//
// Coefficient store layout (what mb_recon.cpp reads): luma 4x4 block
// (bx, by) at coeffStore[bx][by] in column-major order (entry 4 x column +
// row, the order of the decoder's inverse transform); chroma block (bx, by)
// of Cb at coeffStore[bx][4 + by] and of Cr at coeffStore[bx][8 + by]; an
// 8x8 luma block q in raster order over the 64 entries starting at
// coeffStore[q][0].
#include "mb_dec.h"

#include <cstring>

#include "cabac_syntax.h"
#include "cavlc_dec.h"
#include "cavlc_tables.h"
#include "codec_context.h"
#include "intra_pred8x8.h"
#include "neighbour.h"
#include "parset.h"
#include "quant.h"
#include "slice_dec.h"
#include "trov_types.h"
#include "vlc_dec.h"

namespace {

// Slots of the decoder's dequantisation table.
enum : int {
    kSlotLumaIntra4 = 0,
    kSlotLumaInter4 = 1,
    kSlotLumaIntra8 = 2,
    kSlotLumaInter8 = 3,
    kSlotCbIntra = 4,
    kSlotCbInter = 5,
    kSlotCrIntra = 6,
    kSlotCrInter = 7,
};

int refuse(const char *text)
{
    TROV_REPORT_ERROR(text, 500);
    return -1;
}

inline int16_t clamp16(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Level at 4x4 scan index k, dequantised into a column-major block.
inline void put4x4(int16_t *block, int k, int level, const int32_t *scale, int qpDiv6)
{
    const int pos = kTrovZigZag4x4[k];
    const int64_t v = (static_cast<int64_t>(level) * scale[k] + (int64_t(1) << (9 - qpDiv6))) >> (10 - qpDiv6);
    block[4 * (pos & 3) + (pos >> 2)] = clamp16(v);
}

// One CAVLC 4x4-table block into scan positions (cleared first); the
// coefficient count through *count.
int readCavlcBlock(TrovBitReader *br, TrovCavlcBlockKind kind, int nC, int first, int maxCoeff, int16_t *scan,
                   int *count)
{
    int16_t levels[16], runs[16];
    int n = maxCoeff;
    if (trovReadResidualBlockKind_CAVLC(br, kind, levels, runs, trovNcClassOf(nC), &n) < 0)
        return -1;
    std::memset(scan, 0, 16 * sizeof(int16_t));
    trovRunLevelToScan(levels, runs, n, first, scan);
    *count = n;
    return 0;
}

// One CAVLC 4x4-table block as the CABAC reader gives one: its levels with
// their scan positions counted from the block's first coefficient, so both
// entropy modes place coefficients through the same loop. The count, or -1.
int readCavlcPositions(TrovBitReader *br, int nC, int maxCoeff, int16_t *levels, uint8_t *positions)
{
    int16_t runs[16];
    int n = maxCoeff;
    if (trovReadResidualBlockKind_CAVLC(br, TROV_CAVLC_4x4, levels, runs, trovNcClassOf(nC), &n) < 0)
        return -1;
    int pos = 0;
    for (int i = 0; i < n; ++i) {
        pos += runs[i];
        positions[i] = static_cast<uint8_t>(pos++);
    }
    return n;
}

// A CABAC DC block (Intra16x16 or 4:2:0 chroma) into scan positions of
// the cleared scan: only its coded positions are written.
int readCabacPositions(TrovCodingContext *cc, TrovMacroblock *mb, TrovCabacBlockType type, int plane, int16_t *scan)
{
    int16_t levels[16];
    uint8_t positions[16];
    const int n = trovReadResidualBlock_CABAC(cc, mb, type, plane, 0, 0, levels, positions);
    if (n < 0 || cc->cabacDecoder.failed)
        return -1;
    for (int j = 0; j < n; ++j)
        scan[positions[j]] = levels[j];
    return n;
}

// A luma 4x4 block (bx, by) of the macroblock: Intra16x16 AC (first 1)
// or a whole block (first 0), into the store, with its count and mask bit.
int readLuma4x4(TrovCodingContext *cc, TrovSliceDecState *s, TrovMacroblock *mb, int bx, int by, int first, int slot,
                int qpDiv6, int qpMod6)
{
    int16_t *block = cc->coeffStore[bx][by];
    const int32_t *scale = cc->decDequant[slot][qpMod6];
    // The coefficients by position, dequantised straight into the cleared
    // store: no scan-order buffer in between.
    int16_t levels[16];
    uint8_t positions[16];
    int n;
    if (cc->entropyMode) {
        const TrovCabacBlockType type = first ? TROV_CABAC_I16_AC : TROV_CABAC_LUMA_4x4;
        n = trovReadResidualBlock_CABAC(cc, mb, type, 0, bx, by, levels, positions);
        if (cc->cabacDecoder.failed)
            return -1;
    } else {
        n = readCavlcPositions(s->br, trovPredictTotalCoeffLumaDec(cc, mb, bx, by), 16 - first, levels, positions);
    }
    if (n < 0)
        return -1;
    mb->totalCoeff[0][bx + 4 * by] = static_cast<uint8_t>(n);
    if (n == 0)
        return 0;
    mb->codedBlockMask |= uint64_t(1) << (bx + 4 * by);
    for (int j = 0; j < n; ++j)
        put4x4(block, first + positions[j], levels[j], scale, qpDiv6);
    return 0;
}

// An 8x8 luma block q: one 64-coefficient block (CABAC) or four interleaved
// 4x4 lists (CAVLC).
int readLuma8x8(TrovCodingContext *cc, TrovSliceDecState *s, TrovMacroblock *mb, int q, int slot, int qpDiv6,
                int qpMod6)
{
    const int bx0 = 2 * (q & 1), by0 = 2 * (q >> 1);
    if (cc->entropyMode) {
        // Positions and levels straight from the reader, dequantised into
        // the cleared store in one pass.
        int16_t levels[64];
        uint8_t positions[64];
        const int n = trovReadResidualBlock_CABAC(cc, mb, TROV_CABAC_LUMA_8x8, 0, bx0, by0, levels, positions);
        if (n < 0 || cc->cabacDecoder.failed)
            return -1;
        const uint8_t count = static_cast<uint8_t>(n > 16 ? 16 : n);
        mb->totalCoeff[0][bx0 + 4 * by0] = count;
        mb->totalCoeff[0][bx0 + 1 + 4 * by0] = count;
        mb->totalCoeff[0][bx0 + 4 * (by0 + 1)] = count;
        mb->totalCoeff[0][bx0 + 1 + 4 * (by0 + 1)] = count;
        if (n == 0)
            return 0;
        mb->codedBlockMask |= uint64_t(0x33) << (bx0 + 4 * by0);
        int16_t *block = &cc->coeffStore[q][0][0];
        const int32_t *scale = cc->decDequant[slot][qpMod6];
        const int shift = 12 - qpDiv6;
        const int64_t round = int64_t(1) << (shift - 1);
        for (int j = 0; j < n; ++j) {
            const int i = positions[j];
            block[trovZigzag8x8[i]] = clamp16((static_cast<int64_t>(levels[j]) * scale[i] + round) >> shift);
        }
        return 0;
    }
    int16_t scan[64] = {};
    int total = 0;
    for (int j = 0; j < 4; ++j) {
        const int bx = bx0 + (j & 1), by = by0 + (j >> 1);
        const int nC = trovPredictTotalCoeffLumaDec(cc, mb, bx, by);
        int16_t list[16];
        int n = 0;
        if (readCavlcBlock(s->br, TROV_CAVLC_4x4, nC, 0, 16, list, &n) < 0)
            return -1;
        mb->totalCoeff[0][bx + 4 * by] = static_cast<uint8_t>(n);
        for (int k = 0; k < 16; ++k)
            scan[4 * k + j] = list[k];
        total += n;
    }
    if (total == 0)
        return 0;
    mb->codedBlockMask |= uint64_t(0x33) << (bx0 + 4 * by0);
    int16_t *block = &cc->coeffStore[q][0][0];
    const int32_t *scale = cc->decDequant[slot][qpMod6];
    const int shift = 12 - qpDiv6;
    for (int i = 0; i < 64; ++i) {
        if (!scan[i])
            continue;
        // The table keeps CAVLC's interleaved order: list j, level k at 16j + k.
        const int entry = 16 * (i & 3) + (i >> 2);
        const int64_t v = (static_cast<int64_t>(scan[i]) * scale[entry] + (int64_t(1) << (shift - 1))) >> shift;
        block[trovZigzag8x8[i]] = clamp16(v);
    }
    return 0;
}

int readChroma(TrovCodingContext *cc, TrovSliceDecState *s, TrovMacroblock *mb, bool intra)
{
    const int pattern = mb->cbp >> 4;
    if (pattern == 0)
        return 0;
    const bool yuv444 = cc->yuv444 != 0;
    // CABAC 4:2:0: both planes' DC blocks in one read.
    int16_t dcLevels[2][4];
    uint8_t dcPositions[2][4];
    int dcCounts[2] = {0, 0};
    if (!yuv444 && cc->entropyMode &&
        (trovReadChromaDc420_CABAC(cc, mb, dcLevels, dcPositions, dcCounts) < 0 || cc->cabacDecoder.failed))
        return -1;
    for (int p = 0; p < 2; ++p) {
        const int qpc = mb->qpChroma[p];
        const int slot = p == 0 ? (intra ? kSlotCbIntra : kSlotCbInter) : (intra ? kSlotCrIntra : kSlotCrInter);
        if (!yuv444) {
            // The four DC values of the plane straight into locals: a CABAC
            // block gives them by position, a CAVLC one in scan order.
            int32_t c[4] = {0, 0, 0, 0};
            int n = 0;
            if (cc->entropyMode) {
                n = dcCounts[p];
                for (int j = 0; j < n; ++j)
                    c[dcPositions[p][j] & 3] = dcLevels[p][j];
            } else {
                int16_t scan[16];
                if (readCavlcBlock(s->br, TROV_CAVLC_CHROMA_DC_420, 0, 0, 4, scan, &n) < 0)
                    return -1;
                for (int k = 0; k < 4; ++k)
                    c[k] = scan[k];
            }
            // Written even when the plane has none: with chroma pattern 1
            // these four values are all the reconstruction reads of the
            // plane, and its store is not cleared for them.
            int16_t dc[4] = {0, 0, 0, 0};
            if (n > 0) {
                mb->codedBlockMask |= uint64_t(0xf) << (16 + 4 * p);
                const int32_t f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                                      c[0] - c[1] - c[2] + c[3]};
                const int64_t scale = (cc->decDequant[slot][qpc % 6][0] >> 6) * (int64_t(1) << (qpc / 6));
                for (int b = 0; b < 4; ++b)
                    dc[b] = clamp16((f[b] * scale) >> 5);
            }
            for (int b = 0; b < 4; ++b)
                cc->coeffStore[b & 1][4 + 4 * p + (b >> 1)][0] = dc[b];
        } else {
            if (cc->entropyMode)
                return refuse("CABAC: 4:4:4 chroma is not supported");
            int16_t c[16];
            int n = 0;
            if (readCavlcBlock(s->br, TROV_CAVLC_CHROMA_DC_444, 0, 0, 16, c, &n) < 0)
                return -1;
            if (n == 0)
                continue;
            mb->codedBlockMask |= uint64_t(0xffff) << (16 + 16 * p);
            for (int k = 0; k < 16; ++k) {
                const int pos = kTrovZigZag4x4[k];
                cc->coeffStore[pos & 3][4 + 4 * p + (pos >> 2)][0] = c[k];
            }
            trovDequantChromaDcDec444(cc, qpc / 6, qpc % 6, 4 + 4 * p);
        }
    }
    if (pattern != 2)
        return 0;
    const int size = yuv444 ? 4 : 2;
    for (int p = 0; p < 2; ++p) {
        const int qpc = mb->qpChroma[p];
        const int slot = p == 0 ? (intra ? kSlotCbIntra : kSlotCbInter) : (intra ? kSlotCrIntra : kSlotCrInter);
        const int32_t *scale = cc->decDequant[slot][qpc % 6];
        for (int b = 0; b < size * size; ++b) {
            // 8x8 blocks in raster order, their four 4x4 blocks in raster order.
            const int bx = yuv444 ? 2 * ((b >> 2) & 1) + (b & 1) : (b & 1);
            const int by = yuv444 ? 2 * (b >> 3) + ((b >> 1) & 1) : (b >> 1);
            int16_t *block = cc->coeffStore[bx][4 + 4 * p + by];
            int16_t levels[16];
            uint8_t positions[16];
            int n;
            if (cc->entropyMode) {
                n = trovReadResidualBlock_CABAC(cc, mb, TROV_CABAC_CHROMA_AC, 1 + p, bx, by, levels, positions);
                if (cc->cabacDecoder.failed)
                    return -1;
            } else {
                const int nC = yuv444 ? trovPredictTotalCoeffChroma444Dec(cc, mb, p, bx, by)
                                      : trovPredictTotalCoeffChroma420Dec(cc, mb, p, bx, by);
                n = readCavlcPositions(s->br, nC, 15, levels, positions);
            }
            if (n < 0)
                return -1;
            mb->totalCoeff[1 + p][bx + 4 * by] = static_cast<uint8_t>(n);
            if (n == 0)
                continue;
            mb->codedBlockMask |= uint64_t(1) << (yuv444 ? 16 + 16 * p + bx + 4 * by : 16 + 4 * p + bx + 2 * by);
            for (int j = 0; j < n; ++j)
                put4x4(block, 1 + positions[j], levels[j], scale, qpc / 6);
        }
    }
    return 0;
}

// Whether an inter macroblock may carry transform_size_8x8_flag.
bool interAllows8x8(const TrovMacroblock *mb)
{
    if (mb->mbType != TROV_MB_P8x8)
        return true;
    for (int q = 0; q < 4; ++q)
        if (mb->subMbTypes[q] != TROV_BLOCK_8x8)
            return false;
    return true;
}

// Zeroes two runs of two 16-coefficient blocks.  Each run is one fixed
// 64-byte clear, which the compiler stores as four vector moves (a longer
// one becomes a slow-starting string store).
inline void zeroPairs(int16_t *first, int16_t *second)
{
    std::memset(first, 0, 2 * 16 * sizeof *first);
    std::memset(second, 0, 2 * 16 * sizeof *second);
}

// Clears the parts of the coefficient store the macroblock's reconstruction
// reads, once its coded_block_pattern is known: every luma block of an intra
// macroblock (its prediction adds each block), the 8x8 quadrants an inter
// macroblock codes, and the chroma blocks when chroma is coded at all.
void clearStore(TrovCodingContext *cc, const TrovMacroblock *mb, bool intra)
{
    if (cc->yuv444) {
        std::memset(cc->coeffStore, 0, sizeof cc->coeffStore);
        return;
    }
    const unsigned luma = intra ? 0xfu : static_cast<unsigned>(mb->cbp) & 0xfu;
    for (int q = 0; q < 4; ++q) {
        if (!((luma >> q) & 1u))
            continue;
        // An 8x8 block q fills coeffStore[q][0 .. 3]; the 4x4 blocks of
        // quadrant q are the block pairs of columns bx and bx + 1.
        const int bx = 2 * (q & 1), by = 2 * (q >> 1);
        if (mb->transformSize8x8Flag)
            zeroPairs(cc->coeffStore[q][0], cc->coeffStore[q][2]);
        else
            zeroPairs(cc->coeffStore[bx][by], cc->coeffStore[bx + 1][by]);
    }
    // Chroma pattern 1 codes the DC values alone, which the chroma reader
    // writes whole; pattern 2 fills the blocks.
    if ((mb->cbp >> 4) == 2) {
        zeroPairs(cc->coeffStore[0][4], cc->coeffStore[1][4]);
        zeroPairs(cc->coeffStore[0][8], cc->coeffStore[1][8]);
    }
}

} // namespace

void trovSetMacroblockQp(const TrovCodingContext *cc, TrovMacroblock *mb, int qp)
{
    mb->qp = qp;
    mb->qpDiv6 = qp / 6;
    mb->qpMod6 = qp % 6;
    mb->qbits = mb->qpDiv6 + 15;
    // The chroma QP table clamps qp + offset to 0..51 itself.
    mb->qpChroma[0] = trovChromaQp(qp + cc->chromaQpIndexOffset);
    mb->qpChroma[1] = trovChromaQp(qp + cc->secondChromaQpIndexOffset);
}

int trovReadMbTypeDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    TrovCodingContext *cc = &ctx->coding;
    const bool iSlice = cc->sliceType == TROV_SLICE_I;
    int v;
    if (cc->entropyMode) {
        v = trovReadMbType_CABAC(cc, mb);
        if (cc->cabacDecoder.failed)
            return -1;
        // The P-slice reader gives the standard's value + 1.
        if (!iSlice)
            v -= 1;
    } else {
        v = trovReadMbTypeCavlc(s->br, 0);
        if (v < 0)
            return refuse("mb_type could not be read");
    }
    if (v < 0 || v > (iSlice ? 25 : 30))
        return refuse("mb_type out of range");
    return v;
}

int trovReadMacroblockI(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    const int v = trovReadMbTypeDec(ctx, s, mb);
    if (v < 0)
        return -1;
    return trovReadIntraMacroblockDec(ctx, s, mb, v);
}

int trovReadIntraMacroblockDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, int iMbType)
{
    TrovCodingContext *cc = &ctx->coding;
    if (iMbType == 25)
        return refuse("I_PCM macroblocks are not supported");
    if (iMbType < 0 || iMbType > 25)
        return refuse("intra mb_type out of range");
    mb->isInter = 0;
    mb->cabacFlags |= 1;
    mb->refIndex = -1;
    if (iMbType == 0) {
        mb->mbType = TROV_MB_I4x4;
        for (int q = 0; q < 4; ++q)
            mb->subMbTypes[q] = TROV_MB_I4x4;
        if (s->hdr->pps->transform_8x8_mode_flag) {
            const int f =
                cc->entropyMode ? trovReadTransform8x8Flag_CABAC(cc, mb) : trovReadTransformSize8x8FlagCavlc(s->br);
            if (f < 0 || (cc->entropyMode && cc->cabacDecoder.failed))
                return refuse("transform_size_8x8_flag could not be read");
            mb->transformSize8x8Flag = f;
            if (f)
                mb->mbType = TROV_MB_I8x8;
        }
        if (trovReadIntraNxNModesDec(ctx, s, mb) < 0)
            return -1;
    } else {
        static const int kCbp[6] = {0, 16, 32, 15, 31, 47};
        mb->mbType = TROV_MB_I16x16;
        for (int q = 0; q < 4; ++q)
            mb->subMbTypes[q] = 0;
        mb->cbp = kCbp[(iMbType - 1) / 4];
        mb->cbpLuma = mb->cbp & 15;
        mb->intra16x16Mode = (iMbType - 1) & 3;
        for (int by = 0; by < 4; ++by)
            for (int bx = 0; bx < 4; ++bx)
                *trovIntraModeEntry(cc, cc->mbBlockX + bx, cc->mbBlockY + by) = 2;
        const int mode =
            cc->entropyMode ? trovReadChromaPredMode_CABAC(cc, mb) : trovReadIntraChromaPredModeCavlc(s->br);
        if (mode < 0 || mode > 3 || (cc->entropyMode && cc->cabacDecoder.failed))
            return refuse("intra_chroma_pred_mode out of range");
        mb->intraChromaPredMode = mode;
    }
    return trovReadCbpAndCoefficients(ctx, s, mb);
}

int trovReadIntraNxNModesDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    TrovCodingContext *cc = &ctx->coding;
    auto readCode = [&]() {
        if (cc->entropyMode) {
            const int c = trovReadIntraPredMode_CABAC(cc);
            return cc->cabacDecoder.failed ? -2 : c;
        }
        return trovReadIntraPredModeCavlc(s->br);
    };
    auto modeOf = [](int code, int predicted) { return code < 0 ? predicted : code < predicted ? code : code + 1; };
    if (mb->mbType == TROV_MB_I8x8) {
        for (int q = 0; q < 4; ++q) {
            const int code = readCode();
            if (code < -1)
                return refuse("intra 8x8 prediction mode could not be read");
            const int column = q & 1, row = q >> 1;
            const int mode = modeOf(code, trovIntra8x8PredictedMode(cc, mb, column, row));
            mb->intra8x8Modes[q] = static_cast<int8_t>(mode);
            mb->remIntra8x8PredMode[q] = static_cast<int8_t>(code);
            for (int j = 0; j < 4; ++j) {
                const int bx = 2 * column + (j & 1), by = 2 * row + (j >> 1);
                mb->intra4x4Modes[bx + 4 * by] = static_cast<int8_t>(mode);
                *trovIntraModeEntry(cc, cc->mbBlockX + bx, cc->mbBlockY + by) = static_cast<int8_t>(mode);
            }
        }
    } else {
        for (int blk = 0; blk < 16; ++blk) {
            const int bx = 2 * ((blk >> 2) & 1) + (blk & 1), by = 2 * (blk >> 3) + ((blk >> 1) & 1);
            const int code = readCode();
            if (code < -1)
                return refuse("intra 4x4 prediction mode could not be read");
            const int mode = modeOf(code, trovPredictIntraMode(cc, mb, bx, by));
            mb->intra4x4Modes[bx + 4 * by] = static_cast<int8_t>(mode);
            mb->remIntra4x4PredMode[bx + 4 * by] = static_cast<int8_t>(code);
            *trovIntraModeEntry(cc, cc->mbBlockX + bx, cc->mbBlockY + by) = static_cast<int8_t>(mode);
        }
    }
    const int chroma = cc->entropyMode ? trovReadChromaPredMode_CABAC(cc, mb) : trovReadIntraChromaPredModeCavlc(s->br);
    if (chroma < 0 || chroma > 3 || (cc->entropyMode && cc->cabacDecoder.failed))
        return refuse("intra_chroma_pred_mode out of range");
    mb->intraChromaPredMode = chroma;
    return 0;
}

int trovReadCbpAndCoefficients(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    TrovCodingContext *cc = &ctx->coding;
    const bool intra = trovIsIntraMbType(mb->mbType);
    const bool i16 = mb->mbType == TROV_MB_I16x16;
    const bool cabac = cc->entropyMode != 0;
    if (!i16) {
        const int cbp = cabac ? trovReadCodedBlockPattern_CABAC(cc, mb) : trovReadCbpCavlc(s->br, intra ? 1 : 0);
        if (cbp < 0 || cbp > 47 || (cabac && cc->cabacDecoder.failed))
            return refuse("coded_block_pattern could not be read");
        mb->cbp = cbp;
        mb->cbpLuma = cbp & 15;
        if (!intra && (cbp & 15) && s->hdr->pps->transform_8x8_mode_flag && interAllows8x8(mb)) {
            const int f = cabac ? trovReadTransform8x8Flag_CABAC(cc, mb) : trovReadTransformSize8x8FlagCavlc(s->br);
            if (f < 0 || (cabac && cc->cabacDecoder.failed))
                return refuse("transform_size_8x8_flag could not be read");
            mb->transformSize8x8Flag = f;
        }
    }
    int qp = s->qp;
    mb->mbQpDelta = 0;
    if (i16 || mb->cbp != 0) {
        int delta = 0;
        if (cabac) {
            if (trovReadQpDelta_CABAC(cc, mb, &delta) < 0)
                return -1;
        } else {
            delta = trovReadMbQpDeltaCavlc(s->br);
        }
        if (delta < -26 || delta > 25)
            return refuse("mb_qp_delta out of range");
        mb->mbQpDelta = delta;
        qp = (qp + delta + 52) % 52;
    }
    trovSetMacroblockQp(cc, mb, qp);
    s->qp = qp;
    cc->qp = qp;
    clearStore(cc, mb, intra);
    if (!i16 && mb->cbp == 0)
        return 0;

    const int qpDiv6 = qp / 6, qpMod6 = qp % 6;
    if (cabac)
        trovCabacStartResidualDec(cc, mb);
    if (i16) {
        int16_t dc[16] = {};
        int n = 0;
        if (cabac) {
            n = readCabacPositions(cc, mb, TROV_CABAC_I16_DC, 0, dc);
            if (n < 0)
                return -1;
        } else if (readCavlcBlock(s->br, TROV_CAVLC_4x4, trovPredictTotalCoeffLumaDec(cc, mb, 0, 0), 0, 16, dc, &n) <
                   0) {
            return -1;
        }
        if (n > 0) {
            for (int k = 0; k < 16; ++k) {
                const int pos = kTrovZigZag4x4[k];
                cc->coeffStore[pos & 3][pos >> 2][0] = dc[k];
            }
            trovDequantLumaDcDec(cc);
        }
        if (mb->cbp & 15)
            for (int q = 0; q < 4; ++q)
                for (int j = 0; j < 4; ++j)
                    if (readLuma4x4(cc, s, mb, 2 * (q & 1) + (j & 1), 2 * (q >> 1) + (j >> 1), 1, kSlotLumaIntra4,
                                    qpDiv6, qpMod6) < 0)
                        return -1;
    } else {
        for (int q = 0; q < 4; ++q) {
            if (!((mb->cbp >> q) & 1))
                continue;
            if (mb->transformSize8x8Flag) {
                if (readLuma8x8(cc, s, mb, q, intra ? kSlotLumaIntra8 : kSlotLumaInter8, qpDiv6, qpMod6) < 0)
                    return -1;
                continue;
            }
            for (int j = 0; j < 4; ++j)
                if (readLuma4x4(cc, s, mb, 2 * (q & 1) + (j & 1), 2 * (q >> 1) + (j >> 1), 0,
                                intra ? kSlotLumaIntra4 : kSlotLumaInter4, qpDiv6, qpMod6) < 0)
                    return -1;
        }
    }
    return readChroma(cc, s, mb, intra);
}
