// The P-slice data loop of the TROV decoder: skip runs (CAVLC) and skip
// flags (CABAC), P_Skip macroblocks and the coded inter and intra
// macroblocks of P slices.
#include <cstdio>

#include "cabac_syntax.h"
#include "codec_context.h"
#include "inter_pred.h"
#include "mb_dec.h"
#include "quant.h"
#include "slice_dec.h"
#include "trov_types.h"
#include "vlc_dec.h"

namespace {

inline int blockIndex(const TrovCodingContext *cc, int bx, int by) { return bx * cc->blockColumnStride + by; }

int stoppedAt(const char *where, int mbAddr)
{
    char text[80];
    std::snprintf(text, sizeof text, "%s: Stopped at MB %d", where, mbAddr);
    TROV_REPORT_ERROR(text, 400);
    return -1;
}

} // namespace

int trovDecodeSkipMacroblock(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    TrovCodingContext *cc = &ctx->coding;
    if (!cc->refIndices || !cc->motionVectors)
        return -1;
    mb->mbType = TROV_MB_P_SKIP;
    mb->isInter = 1;
    mb->refIndex = 0;
    for (int &t : mb->subMbTypes)
        t = TROV_MB_P16x16;
    trovCabacSetSkippedMb(cc, mb);
    mb->cbpLuma = 0;
    mb->codedBlockMask = 0;
    for (auto &plane : mb->totalCoeff)
        for (uint8_t &n : plane)
            n = 0;
    // No mb_qp_delta: the predicted QP, that of the previous macroblock.
    trovSetMacroblockQp(cc, mb, s->qp);
    mb->mbQpDelta = 0;

    TrovMvPredNeighbours nb;
    trovReadMotionVectorPredictionDec(cc, mb, &nb, true);
    int32_t mv[2];
    trovPredictSkipMvDec(cc, mb, &nb, mv);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) {
            const int i = blockIndex(cc, 4 * mb->mbX + x, 4 * mb->mbY + y);
            cc->refIndices[i] = 0;
            cc->motionVectors[i][0] = mv[0];
            cc->motionVectors[i][1] = mv[1];
        }
    // Straight into the picture: a co-located copy for the zero vector, else
    // the motion-compensated 16x16 prediction.
    const int rc = mv[0] == 0 && mv[1] == 0 ? trovPredictSkipZeroMv(cc, mb, 0) : trovPredictInterMb(cc, ctx, mb);
    return rc != 0 ? -1 : 0;
}

namespace {

// The macroblocks of a started P slice; the last of them is left waiting
// for its deblocking.
int decodeSliceMacroblocksP(TrovContext *ctx, TrovSliceDecState *s)
{
    TrovCodingContext *cc = &ctx->coding;
    const bool cabac = cc->entropyMode != 0;
    while (!s->endOfSlice) {
        if (s->currentMbAddr < 0 || s->currentMbAddr >= cc->mbCount)
            return stoppedAt("MBTypeCheck", s->currentMbAddr);
        TrovMacroblock *mb = trovStartMacroblockDec(ctx, s);
        if (!mb)
            return stoppedAt("MBTypeCheck", s->currentMbAddr);

        bool skipped;
        if (cabac) {
            const int flag = trovReadSkipFlag_CABAC(cc, mb);
            if (cc->cabacDecoder.failed || flag < 0)
                return stoppedAt("MBTypeCheck", s->currentMbAddr);
            skipped = flag != 0;
        } else {
            if (s->skipRun < 0) {
                const int64_t run = trovReadUeSyntaxElement(s->br);
                // A run may cover the rest of the picture, never more.
                if (run < 0 || run > cc->mbCount - s->currentMbAddr)
                    return stoppedAt("MBTypeCheck", s->currentMbAddr);
                s->skipRun = static_cast<int>(run);
            }
            skipped = s->skipRun > 0;
            if (skipped)
                --s->skipRun;
            else
                s->skipRun = -1;
        }

        if (skipped) {
            if (trovDecodeSkipMacroblock(ctx, s, mb) != 0)
                return stoppedAt("DecodeMacroblock", s->currentMbAddr);
        } else {
            const int mbType = trovReadMbTypeDec(ctx, s, mb);
            if (mbType < 0 || mbType > 30) {
                mb->sliceNumber = -1;
                return stoppedAt("MBTypeCheck", s->currentMbAddr);
            }
            if (trovReadMacroblockP(ctx, s, mb, mbType) != 0) {
                // A half-read record must not serve as anyone's neighbour.
                mb->sliceNumber = -1;
                return stoppedAt("ReadMb_P", s->currentMbAddr);
            }
            if (trovDecodeMacroblock(ctx, mb) != 0) {
                // Conceal the macroblock from the first reference before the
                // slice fails, so no half-built samples stay in the picture.
                trovPredictSkipZeroMv(cc, mb, 0);
                return stoppedAt("DecodeMacroblock", s->currentMbAddr);
            }
        }
        trovMacroblockDoneDec(ctx, s, mb);
        int endOfSlice = 0;
        const int addr = s->currentMbAddr;
        if (trovExitMacroblockDec(ctx, s, mb, &endOfSlice) != 0)
            return stoppedAt("ExitMacroblock_dec", addr);
        s->endOfSlice = endOfSlice;
    }
    return 0;
}

} // namespace

int trovDecodeSliceP(TrovContext *ctx, TrovSliceDecState *s)
{
    if (!ctx || !s || !s->hdr)
        return -1;
    if (trovStartSliceDataDec(ctx, s) != 0)
        return -1;
    // Every way out deblocks the macroblock still waiting for it.
    const int rc = decodeSliceMacroblocksP(ctx, s);
    trovDeblockPendingDec(ctx, s);
    return rc;
}
