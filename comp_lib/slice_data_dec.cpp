// Slice data of the TROV decoder: the per-picture arrays of the macroblock
// layer, the slice start, the I-slice loop, and the start, deblocking and
// end of each macroblock shared with the P-slice loop.
#include "mb_dec.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>


#include "cabac_syntax.h"
#include "codec_context.h"
#include "deblock.h"
#include "frame_buffer.h"
#include "intra_neighbours.h"
#include "kernel_select.h"
#include "neighbour.h"
#include "parset.h"
#include "q_matrix.h"
#include "slice_dec.h"
#include "trov_types.h"
#include "vlc_dec.h"

struct TrovMbPictureStore {
    int mbWidth = 0;
    int mbHeight = 0;
    int yuvFormat = -1;
    std::vector<TrovMacroblock> records;
    std::vector<int32_t> motion; // two components per 4x4 block
    std::vector<int32_t> refs;
    std::vector<int8_t> modeGrid;
    // The coding context's intra line buffers: two per plane, each a luma
    // width wide with a border on both sides.
    std::vector<uint8_t> intraLines;
    TrovPicture current;
    TrovPicture refViews[TROV_MAX_REFS];

    // What the dequantisation table was last built from: slices of one run
    // of pictures share it, so it is rebuilt only when this changes.
    struct DequantSource {
        bool valid = false;
        const void *table = nullptr;
        int spsMatrices = 0;
        int ppsMatrices = 0;
        int cabac = 0;
        uint32_t spsBits = 0;
        uint32_t ppsBits = 0;
        TrovScalingLists spsLists;
        TrovScalingLists ppsLists;
    } dequant;
};

namespace {

// A slice number no earlier slice used, so records left from earlier
// pictures or slices never count as neighbours.
int nextSliceNumber(TrovCodingContext *cc)
{
    cc->sliceNumber = cc->sliceNumber >= INT_MAX - 1 || cc->sliceNumber < 0 ? 1 : cc->sliceNumber + 1;
    return cc->sliceNumber;
}

void pictureView(TrovPicture *view, const TrovFrameStore *store)
{
    *view = TrovPicture();
    view->width = store->width;
    view->height = store->height;
    view->chromaWidth = store->chromaWidth;
    view->chromaHeight = store->chromaHeight;
    view->lumaStride = store->lumaStride;
    view->chromaStride = store->chromaStride;
    view->lumaPlane = store->plane[0];
    view->cbPlane = store->plane[1];
    view->crPlane = store->plane[2];
    view->frameNum = store->frameNum;
    view->poc = store->poc;
    view->isReference = store->isReference;
}

void stopText(const char *what, int mbAddr)
{
    char text[80];
    std::snprintf(text, sizeof text, "%s: Stopped at MB %d", what, mbAddr);
    TROV_REPORT_ERROR(text, 500);
}

// Zeroes one macroblock record.  A few hundred bytes: fixed 64-byte clears,
// which the compiler stores as vector moves, where one memset of the whole
// record becomes a slow-starting string store (and so would this loop
// without the attribute).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
inline void
clearRecord(TrovMacroblock *mb)
{
    auto *bytes = reinterpret_cast<unsigned char *>(mb);
    constexpr size_t kRun = 64, kRuns = sizeof *mb / kRun;
    // Unrolled: the size is fixed, and a loop exit per record costs a
    // mispredicted branch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 16
#endif
    for (size_t i = 0; i < kRuns; ++i)
        std::memset(bytes + i * kRun, 0, kRun);
    std::memset(bytes + kRuns * kRun, 0, sizeof *mb - kRuns * kRun);
}

// The slice's dequantisation table, taken from the store's record when the
// scaling lists and entropy mode are those it was built from.
void initDequant(TrovCodingContext *cc, TrovMbPictureStore *store, const TrovSps *sps, const TrovPps *pps)
{
    if (!store) {
        trovInitScalingMatricesDec(cc->decDequant, sps, pps);
        return;
    }
    TrovMbPictureStore::DequantSource now;
    now.valid = true;
    now.table = cc->decDequant;
    now.spsMatrices = sps->seq_scaling_matrix_present_flag ? 1 : 0;
    now.ppsMatrices = pps->pic_scaling_matrix_present_flag ? 1 : 0;
    now.cabac = pps->entropy_coding_mode_flag ? 1 : 0;
    if (now.spsMatrices) {
        now.spsBits = sps->scalingBits;
        now.spsLists = sps->scalingLists;
    }
    if (now.ppsMatrices) {
        now.ppsBits = pps->scalingBits;
        now.ppsLists = pps->scalingLists;
    }
    const TrovMbPictureStore::DequantSource &was = store->dequant;
    if (was.valid && was.table == now.table && was.spsMatrices == now.spsMatrices &&
        was.ppsMatrices == now.ppsMatrices && was.cabac == now.cabac && was.spsBits == now.spsBits &&
        was.ppsBits == now.ppsBits && std::memcmp(&was.spsLists, &now.spsLists, sizeof now.spsLists) == 0 &&
        std::memcmp(&was.ppsLists, &now.ppsLists, sizeof now.ppsLists) == 0)
        return;
    trovInitScalingMatricesDec(cc->decDequant, sps, pps);
    store->dequant = now;
}

} // namespace

namespace {

size_t intraLineBytes(int mbWidth) { return static_cast<size_t>(16 * mbWidth + 2 * TROV_PICTURE_BORDER); }

} // namespace

TrovMbPictureStore *trovCreateMbPictureStore() { return new (std::nothrow) TrovMbPictureStore(); }

void trovDestroyMbPictureStore(TrovMbPictureStore *store) { delete store; }

int trovStartPictureDec(TrovContext *ctx, TrovMbPictureStore *store, TrovFrameStore *picture, int mbWidth, int mbHeight,
                        int yuvFormat)
{
    if (!ctx || !store || !picture || mbWidth <= 0 || mbHeight <= 0 || mbWidth > TROV_MAX_MB_DIMENSION ||
        mbHeight > TROV_MAX_MB_DIMENSION || mbWidth * mbHeight > TROV_MAX_MB_COUNT)
        return -1;
    TrovCodingContext *cc = &ctx->coding;
    const int mbCount = mbWidth * mbHeight;
    const size_t blocks = static_cast<size_t>(mbCount) * 16;
    const bool resized = store->mbWidth != mbWidth || store->mbHeight != mbHeight || store->yuvFormat != yuvFormat;
    try {
        if (resized) {
            TrovMacroblock unused;
            unused.sliceNumber = -1;
            store->records.assign(static_cast<size_t>(mbCount), unused);
            store->motion.assign(2 * blocks, 0);
            store->refs.assign(blocks, -1);
            store->modeGrid.assign(static_cast<size_t>(4 * mbHeight + 1) * (4 * mbWidth + 2), 2);
            store->intraLines.assign(6 * intraLineBytes(mbWidth), 128);
            store->mbWidth = mbWidth;
            store->mbHeight = mbHeight;
            store->yuvFormat = yuvFormat;
        }
    } catch (const std::bad_alloc &) {
        store->mbWidth = store->mbHeight = 0;
        store->yuvFormat = -1;
        return -10;
    }
    cc->width = 16 * mbWidth;
    cc->height = 16 * mbHeight;
    cc->mbWidth = mbWidth;
    cc->mbHeight = mbHeight;
    cc->mbCount = mbCount;
    cc->lumaStride = picture->lumaStride;
    cc->chromaStride = picture->chromaStride;
    cc->chromaWidth = picture->chromaWidth;
    cc->chromaHeight = picture->chromaHeight;
    cc->yuvFormat = yuvFormat;
    cc->yuv444 = yuvFormat == TROV_YUV444;
    cc->chromaMbSize = cc->yuv444 ? 16 : 8;
    cc->chromaShift = cc->yuv444 ? 0 : 1;
    cc->blockColumns = 4 * mbWidth;
    cc->blockRows = 4 * mbHeight;
    cc->blockColumnStride = cc->blockRows;
    cc->motionVectors = reinterpret_cast<int32_t(*)[2]>(store->motion.data());
    cc->refIndices = store->refs.data();
    cc->macroblocks = store->records.data();
    cc->intraModeStride = 4 * mbWidth + 2;
    cc->intraModeMap = store->modeGrid.data();
    for (int i = 0; i < 6; ++i)
        cc->intraTopLine[i / 3][i % 3] = store->intraLines.data() + i * intraLineBytes(mbWidth) + TROV_PICTURE_BORDER;
    std::memset(store->modeGrid.data(), 2, store->modeGrid.size());
    trovInitMbGeometry(cc);
    pictureView(&store->current, picture);
    cc->currentPicture = &store->current;
    cc->refCount = 0;
    for (auto &r : cc->refPictures)
        r = nullptr;
    // The format's kernels, chosen again only when the format may have
    // changed with the arena.
    if (resized)
        trovInitDecoderFormatFunctions(cc, &ctx->kernels);
    return 0;
}

void trovSetSliceReferencesDec(TrovContext *ctx, TrovMbPictureStore *store, TrovFrameStore *const *list0, int count)
{
    TrovCodingContext *cc = &ctx->coding;
    if (count < 0)
        count = 0;
    if (count > TROV_MAX_REFS)
        count = TROV_MAX_REFS;
    for (int i = 0; i < TROV_MAX_REFS; ++i) {
        if (i < count && list0 && list0[i]) {
            pictureView(&store->refViews[i], list0[i]);
            cc->refPictures[i] = &store->refViews[i];
        } else {
            cc->refPictures[i] = nullptr;
        }
    }
    cc->refCount = count;
}

int trovStartSliceDataDec(TrovContext *ctx, TrovSliceDecState *s)
{
    TrovCodingContext *cc = &ctx->coding;
    const TrovSliceHeader *hdr = s->hdr;
    if (!hdr || !hdr->pps || !hdr->sps || !s->br || !cc->macroblocks) {
        TROV_REPORT_ERROR("Slice data without an open picture", 500);
        return -1;
    }
    const TrovPps *pps = hdr->pps;
    if (hdr->first_mb_in_slice < 0 || hdr->first_mb_in_slice >= cc->mbCount) {
        TROV_REPORT_ERROR("Slice starts outside the active picture", 500);
        return -1;
    }
    if (hdr->slice_type != TROV_SLICE_I && hdr->slice_type != TROV_SLICE_P) {
        TROV_REPORT_ERROR("Slice type not supported by this decoder", 500);
        return -1;
    }
    cc->sliceType = hdr->slice_type;
    cc->entropyMode = pps->entropy_coding_mode_flag ? 1 : 0;
    cc->constrainedIntraPred = pps->constrained_intra_pred_flag ? 1 : 0;
    cc->transform8x8Mode = pps->transform_8x8_mode_flag ? 1 : 0;
    cc->chromaQpIndexOffset = pps->chroma_qp_index_offset;
    cc->secondChromaQpIndexOffset = pps->second_chroma_qp_index_offset;
    cc->disableDeblockingFilterIdc = hdr->disable_deblocking_filter_idc;
    cc->filterOffsetA = hdr->sliceAlphaOffset;
    cc->filterOffsetB = hdr->sliceBetaOffset;
    initDequant(cc, s->store, hdr->sps, pps);
    nextSliceNumber(cc);
    s->currentMbAddr = hdr->first_mb_in_slice;
    s->qp = hdr->sliceQp;
    s->skipRun = -1;
    s->endOfSlice = 0;
    s->decodedMbs = 0;
    s->lastMb = nullptr;
    s->deblockFrom = s->reconstructedEnd = hdr->first_mb_in_slice;
    cc->qp = hdr->sliceQp;
    cc->prevMbQpDeltaNonZero = 0;
    if (hdr->sliceQp < 0 || hdr->sliceQp > TROV_MAX_QP) {
        TROV_REPORT_ERROR("Slice QP outside 0..51", 500);
        return -1;
    }
    if (cc->entropyMode) {
        cc->cabacDecoder = TrovCabacDecoder();
        if (trovCabacStartSliceDec(cc, s->br, hdr->cabac_init_idc, hdr->sliceQp) < 0) {
            TROV_REPORT_ERROR("CABAC slice start refused", 500);
            return -1;
        }
    }
    return 0;
}

TrovMacroblock *trovStartMacroblockDec(TrovContext *ctx, TrovSliceDecState *s)
{
    TrovCodingContext *cc = &ctx->coding;
    const int addr = s->currentMbAddr;
    if (addr < 0 || addr >= cc->mbCount || !cc->macroblocks) {
        TROV_REPORT_ERROR("Macroblock address outside the picture", 500);
        return nullptr;
    }
    TrovMacroblock *mb = cc->macroblocks + addr;
    // The record is all zero by default but for qbits (set below): one
    // memset, not a temporary built and copied.
    static_assert(std::is_trivially_copyable<TrovMacroblock>::value, "macroblock record must stay plain data");
    clearRecord(mb);
    mb->mbAddr = addr;
    mb->mbX = addr % cc->mbWidth;
    mb->mbY = addr / cc->mbWidth;
    mb->sliceNumber = cc->sliceNumber;
    mb->qp = s->qp;
    mb->qpDiv6 = s->qp / 6;
    mb->qpMod6 = s->qp % 6;
    mb->qbits = mb->qpDiv6 + 15;
    mb->refIndex = -1;
    trovSetMbAvailability(cc, mb);

    cc->mbX = mb->mbX;
    cc->mbY = mb->mbY;
    cc->mbBlockX = 4 * mb->mbX;
    cc->mbBlockY = 4 * mb->mbY;
    cc->mbLumaOffset = 16 * mb->mbY * cc->lumaStride + 16 * mb->mbX;
    cc->chromaMbTop = mb->mbY * cc->chromaMbSize;
    cc->chromaMbLeft = mb->mbX * cc->chromaMbSize;
    const long chromaOffset = static_cast<long>(cc->chromaMbTop) * cc->chromaStride + cc->chromaMbLeft;
    if (cc->currentPicture) {
        cc->mbRowLuma = cc->currentPicture->lumaPlane + cc->mbLumaOffset;
        cc->mbRowCb = cc->currentPicture->cbPlane + chromaOffset;
        cc->mbRowCr = cc->currentPicture->crPlane + chromaOffset;
        // The open picture's lines the next four macroblocks write, asked
        // for ahead of their first store (one cache line holds four
        // macroblocks' luma rows).
        if ((mb->mbX & 3) == 0 && mb->mbX + 4 < cc->mbWidth) {
            for (int r = 0; r < 16; ++r)
                __builtin_prefetch(cc->mbRowLuma + 64 + static_cast<long>(r) * cc->lumaStride, 1);
            for (int r = 0; r < cc->chromaMbSize; ++r) {
                __builtin_prefetch(cc->mbRowCb + 32 + static_cast<long>(r) * cc->chromaStride, 1);
                __builtin_prefetch(cc->mbRowCr + 32 + static_cast<long>(r) * cc->chromaStride, 1);
            }
        }
    }
    // Two macroblocks ahead, asked for now so that they are in the cache
    // when that one starts: its record, last touched a picture ago, and its
    // four block columns of the motion arrays, which are column-major, so
    // that each column is its own cache line, which the sweep along the row
    // reaches only after the row above has left the first-level cache.
    if (cc->motionVectors && mb->mbX + 2 < cc->mbWidth) {
        for (size_t b = 0; b < sizeof *mb; b += 64)
            __builtin_prefetch(reinterpret_cast<const char *>(mb + 2) + b, 1);
        const long first = static_cast<long>(4 * mb->mbX + 8) * cc->blockColumnStride + 4 * mb->mbY;
        for (int c = 0; c < 4; ++c) {
            __builtin_prefetch(cc->refIndices + first + c * cc->blockColumnStride, 1);
            __builtin_prefetch(cc->motionVectors + first + c * cc->blockColumnStride, 1);
        }
    }
    cc->intraAvailA = mb->availIntraLeft;
    cc->intraAvailB = mb->availIntraTop;
    cc->intraAvailC = mb->availIntraTopRight;
    cc->intraAvailD = mb->availIntraTopLeft;
    // Top-right 4x4 neighbours inside the macroblock and from C; the
    // prediction kernels drop those decoded later.
    const bool top = cc->constrainedIntraPred ? mb->availIntraTop : mb->availTop;
    const bool topRight = cc->constrainedIntraPred ? mb->availIntraTopRight : mb->availTopRight;
    // The four possible tables, indexed by 2 * top + topRight.
    static const int8_t topRightTables[4][4][4] = {
        {{0, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}},
        {{0, 0, 0, 1}, {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}},
        {{1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}},
        {{1, 1, 1, 1}, {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}},
    };
    static_assert(sizeof cc->blockTopRightAvail == sizeof topRightTables[0], "top-right table layout");
    std::memcpy(cc->blockTopRightAvail, topRightTables[2 * (top ? 1 : 0) + (topRight ? 1 : 0)],
                sizeof topRightTables[0]);
    return mb;
}

void trovDeblockMacroblockDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    TrovCodingContext *cc = &ctx->coding;
    const int idc = s->hdr ? s->hdr->disable_deblocking_filter_idc : 0;
    if (idc == 1 || !cc->currentPicture || !mb)
        return;
    // The filter reads the macroblock's position from the coding context,
    // which by now describes the next macroblock: set for this one, then
    // put back.
    const int mbX = cc->mbX, mbY = cc->mbY, chromaTop = cc->chromaMbTop, chromaLeft = cc->chromaMbLeft;
    cc->mbX = mb->mbX;
    cc->mbY = mb->mbY;
    cc->chromaMbTop = mb->mbY * cc->chromaMbSize;
    cc->chromaMbLeft = mb->mbX * cc->chromaMbSize;
    const TrovMacroblock *above = mb->mbY > 0 ? mb - cc->mbWidth : nullptr;
    const long lumaOffset = 16L * mb->mbY * cc->lumaStride + 16 * mb->mbX;
    trovDeblockMacroblock(mb, above, cc, idc, s->hdr->sliceAlphaOffset, s->hdr->sliceBetaOffset,
                          cc->currentPicture->lumaPlane + lumaOffset, cc->currentPicture->cbPlane,
                          cc->currentPicture->crPlane);
    cc->mbX = mbX;
    cc->mbY = mbY;
    cc->chromaMbTop = chromaTop;
    cc->chromaMbLeft = chromaLeft;
}

namespace {

// Deblocks the slice's waiting macroblocks below address end, in order,
// telling the caller of each macroblock row finished.
void deblockBelow(TrovContext *ctx, TrovSliceDecState *s, int end)
{
    TrovCodingContext *cc = &ctx->coding;
    const bool filtered = !(s->hdr && s->hdr->disable_deblocking_filter_idc == 1);
    for (; s->deblockFrom < end; ++s->deblockFrom) {
        if (filtered)
            trovDeblockMacroblockDec(ctx, s, cc->macroblocks + s->deblockFrom);
        if (s->rowDone && (s->deblockFrom + 1) % cc->mbWidth == 0)
            s->rowDone(s->rowDoneOpaque, s->deblockFrom / cc->mbWidth);
    }
}

} // namespace

void trovMacroblockDoneDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    TrovCodingContext *cc = &ctx->coding;
    if (const TrovPicture *pic = cc->currentPicture) {
        const long chromaOffset = static_cast<long>(cc->chromaMbTop) * cc->chromaStride + cc->chromaMbLeft;
        // Only the bottom row: the macroblock is filtered only once the one
        // to its right is reconstructed, which reads its right column from
        // the picture.
        trovSaveIntraTopSamples(cc, mb->mbX, mb->mbY, pic->lumaPlane + cc->mbLumaOffset, pic->cbPlane + chromaOffset,
                                pic->crPlane + chromaOffset);
    }
    s->reconstructedEnd = mb->mbAddr + 1;
    // The macroblocks before this one: its left neighbour, filtered while
    // its samples and records are still in the first-level cache. Filtering
    // it changes no sample of this macroblock or of the ones after it, and
    // the row below takes its unfiltered bottom row from the line buffers.
    deblockBelow(ctx, s, mb->mbAddr);
}

void trovDeblockPendingDec(TrovContext *ctx, TrovSliceDecState *s) { deblockBelow(ctx, s, s->reconstructedEnd); }

int trovExitMacroblockDec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, int *endOfSlice)
{
    TrovCodingContext *cc = &ctx->coding;
    *endOfSlice = 0;
    trovClearMmxState();
    s->currentMbAddr++;
    s->decodedMbs++;
    s->lastMb = mb;
    int end = 0;
    if (cc->entropyMode) {
        end = trovReadEndOfSlice_CABAC(cc);
        if (cc->cabacDecoder.failed)
            return -1;
    } else {
        if (s->br->position > 8u * static_cast<uint32_t>(s->br->length))
            return -1;
        end = trovMoreRbspData(s->br) ? 0 : 1;
    }
    // Skipped macroblocks of a run still pending are produced first.
    if (end && s->skipRun > 0)
        end = 0;
    if (s->currentMbAddr >= cc->mbCount && !end)
        return -1;
    s->endOfSlice = end;
    *endOfSlice = end;
    return 0;
}

int trovDecodeSliceI(TrovContext *ctx, TrovSliceDecState *s)
{
    if (trovStartSliceDataDec(ctx, s) < 0)
        return -1;
    for (;;) {
        TrovMacroblock *mb = trovStartMacroblockDec(ctx, s);
        if (!mb) {
            trovDeblockPendingDec(ctx, s);
            stopText("MBTypeCheck", s->currentMbAddr);
            return -1;
        }
        if (trovReadMacroblockI(ctx, s, mb) < 0) {
            mb->sliceNumber = -1;
            trovDeblockPendingDec(ctx, s);
            stopText("ReadMb_I", s->currentMbAddr);
            return -1;
        }
        if (trovDecodeMacroblock(ctx, mb) < 0) {
            trovDeblockPendingDec(ctx, s);
            stopText("DecodeMacroblock", s->currentMbAddr);
            return -1;
        }
        trovMacroblockDoneDec(ctx, s, mb);
        int end = 0;
        if (trovExitMacroblockDec(ctx, s, mb, &end) < 0) {
            trovDeblockPendingDec(ctx, s);
            stopText("ExitMacroblock_dec", s->currentMbAddr);
            return -1;
        }
        if (end) {
            trovDeblockPendingDec(ctx, s);
            return 0;
        }
    }
}
