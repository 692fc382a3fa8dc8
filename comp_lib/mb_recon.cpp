// Macroblock reconstruction of the TROV decoder: intra prediction from the
// unfiltered line buffers, or the inter prediction of the partitions, plus
// the inverse transforms of the parsed coefficients, straight into the open
// picture.
#include "mb_dec.h"

#include <cstring>

#include "codec_context.h"
#include "inter_pred.h"
#include "intra_neighbours.h"
#include "intra_pred.h"
#include "intra_pred8x8.h"
#include "transform.h"
#include "trov_types.h"

namespace {

int refuse(const char *text)
{
    TROV_REPORT_ERROR(text, 500);
    return -1;
}

// A W x H block of prediction (stride srcStride, 16 unless given) into the
// picture; the fixed row length lets each row be one register move.
template<int W, int H> inline void copyBlock(uint8_t *dst, int dstStride, const uint8_t *src, int srcStride = 16)
{
    for (int y = 0; y < H; ++y)
        std::memcpy(dst + static_cast<long>(y) * dstStride, src + static_cast<long>(srcStride) * y, W);
}

// An area of N4 x N4 4x4 blocks of prediction (stride ps) plus residual:
// blocks without coefficients (bit bx + N4 * by of coded clear) are copied,
// the whole area or whole 8x8 quadrants at once where none of theirs is
// coded, and left alone where the prediction is in the picture already
// (pred == dst). store(bx, by) gives a block's coefficients, inverse the
// kernel that adds them.  N4 is fixed so that the loops unroll.
template<int N4, typename Store>
inline void addResidual4x4(TrovInverseTransform4x4AddFn inverse, uint32_t coded, const uint8_t *pred, int ps,
                           uint8_t *dst, int stride, Store store)
{
    const bool inPlace = pred == dst;
    if (!coded) {
        if (!inPlace)
            copyBlock<4 * N4, 4 * N4>(dst, stride, pred, ps);
        return;
    }
    for (int qy = 0; qy < N4; qy += 2)
        for (int qx = 0; qx < N4; qx += 2) {
            const uint32_t quad = (coded >> (qx + N4 * qy)) & (3u | 3u << N4);
            const uint8_t *p = pred + 4L * qy * ps + 4 * qx;
            uint8_t *d = dst + 4L * qy * stride + 4 * qx;
            if (!quad) {
                if (!inPlace)
                    copyBlock<8, 8>(d, stride, p, ps);
                continue;
            }
            for (int j = 0; j < 4; ++j) {
                const int x = j & 1, y = j >> 1;
                const uint8_t *pj = p + 4L * y * ps + 4 * x;
                uint8_t *dj = d + 4L * y * stride + 4 * x;
                if ((quad >> (x + N4 * y)) & 1)
                    inverse(store(qx + x, qy + y), pj, ps, dj, stride);
                else if (!inPlace)
                    copyBlock<4, 4>(dj, stride, pj, ps);
            }
        }
}

void load8x8(const TrovCodingContext *cc, int q, int32_t out[64])
{
    const int16_t *in = &cc->coeffStore[q][0][0];
    for (int i = 0; i < 64; ++i)
        out[i] = in[i];
}

// Residual of the chroma planes over their prediction: intra in
// cc->mbPredCb/Cr (stride 16), inter in the picture already (inPlace); the
// coded bits of a plane follow the luma ones in codedBlockMask.  With
// chroma pattern 1 only the DC coefficients are coded.
void addChroma(TrovCodingContext *cc, const TrovMacroblock *mb, uint8_t *cb, uint8_t *cr, bool inPlace)
{
    const int n4 = cc->chromaMbSize / 4;
    const int cs = cc->chromaStride;
    const int ps = inPlace ? cs : 16;
    const uint8_t *pred[2] = {inPlace ? cb : cc->mbPredCb, inPlace ? cr : cc->mbPredCr};
    if (inPlace && (mb->cbp >> 4) == 0)
        return;
    if (n4 == 2 && (mb->cbp >> 4) == 1) {
        // Every block holds its DC alone (zero where the plane has none), so
        // each plane is one DC-only 8x8 add.
        for (int p = 0; p < 2; ++p) {
            const int16_t dc[4] = {cc->coeffStore[0][4 + 4 * p][0], cc->coeffStore[1][4 + 4 * p][0],
                                   cc->coeffStore[0][5 + 4 * p][0], cc->coeffStore[1][5 + 4 * p][0]};
            cc->dcOnlyAdd8x8Dec(dc, pred[p], ps, p == 0 ? cb : cr, cs);
        }
        return;
    }
    const TrovInverseTransform4x4AddFn inverse =
        (mb->cbp >> 4) == 1 ? cc->inverseTransformDc4x4Dec : cc->inverseTransform4x4Dec;
    for (int p = 0; p < 2; ++p) {
        uint8_t *dst = p == 0 ? cb : cr;
        auto store = [cc, p](int bx, int by) { return cc->coeffStore[bx][4 + 4 * p + by]; };
        if (n4 == 4)
            addResidual4x4<4>(inverse, static_cast<uint32_t>(mb->codedBlockMask >> (16 + 16 * p)) & 0xffffu, pred[p],
                              ps, dst, cs, store);
        else
            addResidual4x4<2>(inverse, static_cast<uint32_t>(mb->codedBlockMask >> (16 + 4 * p)) & 0xfu, pred[p], ps,
                              dst, cs, store);
    }
}


int decodeIntraLuma(TrovCodingContext *cc, const TrovKernelTable &kt, TrovMacroblock *mb, uint8_t *luma,
                    const uint8_t *top, const uint8_t *left)
{
    const int ls = cc->lumaStride;
    switch (mb->mbType) {
    case TROV_MB_I16x16:
        if (trovIntraPredLuma16x16(mb, cc, top, left, mb->intra16x16Mode) < 0)
            return -1;
        {
            // Without coded AC blocks every block holds its DC alone.
            const TrovInverseTransform4x4AddFn inverse =
                (mb->cbp & 15) == 0 ? cc->inverseTransformDc4x4Dec : cc->inverseTransform4x4Dec;
            for (int by = 0; by < 4; ++by)
                for (int bx = 0; bx < 4; ++bx)
                    inverse(cc->coeffStore[bx][by], cc->mbPredLuma + 64 * by + 4 * bx, 16, luma + 4L * by * ls + 4 * bx,
                            ls);
        }
        return 0;
    case TROV_MB_I4x4:
        for (int blk = 0; blk < 16; ++blk) {
            const int bx = 2 * ((blk >> 2) & 1) + (blk & 1), by = 2 * (blk >> 3) + ((blk >> 1) & 1);
            if (trovIntraPredLuma4x4(mb, cc, kt.intra4x4Predict, luma, top, left, 4 * bx, 4 * by,
                                     mb->intra4x4Modes[bx + 4 * by]) < 0)
                return -1;
            // A block without coefficients is its prediction.
            const uint8_t *pred = cc->mbPredLuma + 64 * by + 4 * bx;
            uint8_t *at = luma + 4L * by * ls + 4 * bx;
            if ((mb->codedBlockMask >> (bx + 4 * by)) & 1)
                cc->inverseTransform4x4Dec(cc->coeffStore[bx][by], pred, 16, at, ls);
            else
                copyBlock<4, 4>(at, ls, pred);
        }
        return 0;
    case TROV_MB_I8x8:
        for (int q = 0; q < 4; ++q) {
            const int x = 8 * (q & 1), y = 8 * (q >> 1);
            uint8_t pred[64];
            if (trovIntraPredLuma8x8(mb, cc, luma, top, left, x, y, mb->intra8x8Modes[q], pred) < 0)
                return -1;
            int32_t block[64];
            load8x8(cc, q, block);
            kt.inverseTransform8x8Add(block, pred, 8, luma + static_cast<long>(y) * ls + x, ls);
        }
        return 0;
    default: return -1;
    }
}

int decodeInterLuma(TrovContext *ctx, TrovCodingContext *cc, TrovMacroblock *mb, uint8_t *luma)
{
    int rc;
    switch (mb->mbType) {
    case TROV_MB_P16x16: rc = trovPredictInter16x16(cc, ctx, mb); break;
    case TROV_MB_P16x8: rc = trovPredictInter16x8(cc, ctx, mb); break;
    case TROV_MB_P8x16: rc = trovPredictInter8x16(cc, ctx, mb); break;
    case TROV_MB_P8x8: rc = trovPredictInter8x8(cc, ctx, mb); break;
    default: return refuse("DecodeMacroblock: macroblock type without a reconstruction");
    }
    if (rc < 0)
        return -1;
    // The prediction is in the picture already: the residual of the coded
    // blocks is added in place.
    const int ls = cc->lumaStride;
    if (mb->transformSize8x8Flag) {
        for (int q = 0; q < 4; ++q) {
            if (!((mb->cbp >> q) & 1))
                continue;
            int32_t block[64];
            load8x8(cc, q, block);
            uint8_t *at = luma + static_cast<long>(8 * (q >> 1)) * ls + 8 * (q & 1);
            ctx->kernels.inverseTransform8x8Add(block, at, ls, at, ls);
        }
        return 0;
    }
    for (uint32_t coded = static_cast<uint32_t>(mb->codedBlockMask) & 0xffffu; coded; coded &= coded - 1) {
        const int b = __builtin_ctz(coded), bx = b & 3, by = b >> 2;
        uint8_t *at = luma + 4L * by * ls + 4 * bx;
        cc->inverseTransform4x4Dec(cc->coeffStore[bx][by], at, ls, at, ls);
    }
    return 0;
}

} // namespace

void trovMarkIntraMotion(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    if (!cc->refIndices || !cc->motionVectors)
        return;
    for (int bx = 0; bx < 4; ++bx)
        for (int by = 0; by < 4; ++by) {
            const int i = (4 * mb->mbX + bx) * cc->blockRows + 4 * mb->mbY + by;
            cc->refIndices[i] = -1;
            cc->motionVectors[i][0] = cc->motionVectors[i][1] = 0;
        }
}

int trovDecodeMacroblock(TrovContext *ctx, TrovMacroblock *mb)
{
    TrovCodingContext *cc = &ctx->coding;
    TrovPicture *pic = cc->currentPicture;
    if (!pic || !cc->inverseTransform4x4Dec || !cc->inverseTransformDc4x4Dec || !cc->dcOnlyAdd8x8Dec ||
        !ctx->kernels.inverseTransform8x8Add)
        return refuse("DecodeMacroblock: no open picture");
    uint8_t *luma = pic->lumaPlane + cc->mbLumaOffset;
    const long chromaOffset = static_cast<long>(cc->chromaMbTop) * cc->chromaStride + cc->chromaMbLeft;
    uint8_t *cb = pic->cbPlane + chromaOffset;
    uint8_t *cr = pic->crPlane + chromaOffset;
    const bool intra = mb->mbType == TROV_MB_I4x4 || mb->mbType == TROV_MB_I16x16 || mb->mbType == TROV_MB_I8x8;
    if (intra) {
        // The neighbours outside the macroblock: the row above from the
        // unfiltered lines the earlier row left, the column on the left from
        // the picture, where the macroblock on the left (of the same slice,
        // when it may be used) waits for its filtering until this one is
        // reconstructed.
        if (mb->mbX > 0)
            trovSaveIntraLeftSamples(cc, luma - 16, cb - cc->chromaMbSize, cr - cc->chromaMbSize);
        const uint8_t *topLuma = trovIntraTopRow(cc, 0, mb->mbX, mb->mbY);
        if (decodeIntraLuma(cc, ctx->kernels, mb, luma, topLuma, cc->intraLeftColumn[0]) < 0)
            return -1;
        for (int p = 0; p < 2; ++p) {
            const uint8_t *top = trovIntraTopRow(cc, 1 + p, mb->mbX, mb->mbY);
            const uint8_t *left = cc->intraLeftColumn[1 + p];
            const int rc = cc->yuv444 ? trovIntraPredChroma16x16(cc, mb, top, left, p)
                                      : trovIntraPredChroma8x8(cc, mb, top, left, p);
            if (rc < 0)
                return -1;
        }
        trovMarkIntraMotion(cc, mb);
    } else if (decodeInterLuma(ctx, cc, mb, luma) < 0) {
        return -1;
    }
    addChroma(cc, mb, cb, cr, !intra);
    return 0;
}
