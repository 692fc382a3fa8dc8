// Picture control of the TROV decoder (see frame_dec.h).
#include "frame_dec.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <memory>
#include <new>
#include <vector>

#include "codec_context.h"
#include "frame_buffer.h"
#include "mb_dec.h"
#include "memalloc.h"
#include "nal_scan.h"
#include "nalu.h"
#include "slice_dec.h"
#include "trov.h"
#include "trov_types.h"
#include "vlc_dec.h"

namespace {

constexpr size_t kSliceRbspBytes = 2764800; // largest slice payload taken

} // namespace

struct TrovFrameDecoder {
    int stopAtLastMb = 0;
    int idrSeen = 0;
    // The unescaped payload of the NAL unit being decoded.  Left
    // uninitialised: the unescaping writes every byte a reader sees (the
    // payload and the zero slack behind it), where filling the whole buffer
    // cost each new decoder as much as several pictures.
    std::unique_ptr<uint8_t[]> rbsp;
    size_t rbspCapacity = 0;

    // Copies of the active sets, so a later store under the same id cannot
    // change what the open run of pictures decodes with.
    TrovSps activeSps;
    TrovPps activePps;
    TrovDecGeometry geometry;

    TrovDpb dpb;
    TrovMemPlan dpbPlan;
    void *dpbBlock = nullptr;

    TrovPocState pocState;
    TrovOpenPictureId open;
    TrovSliceHeader openHeader; // first slice of the open picture
    TrovFrameStore *openPicture = nullptr;
    TrovFrameStore *lastPicture = nullptr;
    int pictureFailed = 0; // a slice of the open picture was not decoded
    int decodedMbs = 0; // macroblocks the open picture's slices produced
    // One entry per macroblock of the open picture: 1 once a slice produced
    // it. The rest are filled from the previous picture when it ends.
    std::vector<uint8_t> mbDone;
    int lastFinishedPoc = TROV_NO_PICTURE;
    int anyFinished = 0;

    std::vector<uint8_t> output; // cropped I420 (or 4:4:4) picture
    // The open picture goes out row by row as its rows become final (below
    // the deblocking, which runs a macroblock behind), while they are still in
    // the cache: the output rows of each plane copied so far, and whether
    // its slices have come in raster order from macroblock 0 without a gap
    // (nextSliceMb is the address after the last slice), which is what
    // makes a row above a finished one final.
    int outputLumaRows = 0;
    int outputChromaRows = 0;
    int nextSliceMb = 0;
    bool rowsInOrder = false;
    TrovMbPictureStore *mbStore = nullptr; // arrays of the macroblock layer
};

TrovFrameDecoder *trovCreateFrameDecoder(int stopAtLastMb)
{
    auto *dec = new (std::nothrow) TrovFrameDecoder();
    if (!dec)
        return nullptr;
    dec->stopAtLastMb = stopAtLastMb;
    dec->rbspCapacity = kSliceRbspBytes + TROV_RBSP_SLACK;
    dec->rbsp.reset(new (std::nothrow) uint8_t[dec->rbspCapacity]);
    dec->mbStore = dec->rbsp ? trovCreateMbPictureStore() : nullptr;
    if (!dec->mbStore) {
        delete dec;
        return nullptr;
    }
    return dec;
}

void trovDestroyFrameDecoder(TrovFrameDecoder *dec)
{
    if (!dec)
        return;
    std::free(dec->dpbBlock);
    trovDestroyMbPictureStore(dec->mbStore);
    delete dec;
}

const TrovDecGeometry *trovFrameDecoderGeometry(const TrovFrameDecoder *dec) { return dec ? &dec->geometry : nullptr; }

int trovDeriveGeometryDec(const TrovSps *sps, const TrovPps *pps, TrovDecGeometry *out)
{
    if (!pps || !pps->valid) {
        TROV_REPORT_ERROR("StoreError: PPS unvalid\n", 400);
        return -1;
    }
    if (!sps || !sps->valid) {
        TROV_REPORT_ERROR("StoreError: SPS unvalid\n", 400);
        return -1;
    }
    if ((sps->chroma_format_idc != 1 && sps->chroma_format_idc != 3) || !sps->frame_mbs_only_flag) {
        TROV_REPORT_ERROR("StoreError: Used bitsream profile is not supported by this codec version\n", 400);
        return -1;
    }
    TrovDecGeometry g;
    g.yuvFormat = sps->chroma_format_idc == 1 ? 0 : 1;
    g.mbWidth = sps->pic_width_in_mbs_minus1 + 1;
    g.mbHeight = sps->pic_height_in_map_units_minus1 + 1;
    g.mbCount = g.mbWidth * g.mbHeight;
    g.width = g.mbWidth * 16;
    g.height = g.mbHeight * 16;
    // Crop units: two luma samples each way for 4:2:0, one for 4:4:4.
    const int unit = g.yuvFormat == 0 ? 2 : 1;
    int left = 0, right = 0, top = 0, bottom = 0;
    if (sps->frame_cropping_flag) {
        left = sps->frame_cropping_rect_left_offset * unit;
        right = sps->frame_cropping_rect_right_offset * unit;
        top = sps->frame_cropping_rect_top_offset * unit;
        bottom = sps->frame_cropping_rect_bottom_offset * unit;
    }
    if (left < 0 || right < 0 || top < 0 || bottom < 0 || left + right >= g.width || top + bottom >= g.height) {
        TROV_REPORT_ERROR("StoreError: cropping leaves no picture\n", 400);
        return -1;
    }
    g.cropLeft = left;
    g.cropTop = top;
    g.outputWidth = g.width - left - right;
    g.outputHeight = g.height - top - bottom;
    g.outputChromaWidth = g.yuvFormat == 0 ? g.outputWidth / 2 : g.outputWidth;
    g.outputChromaHeight = g.yuvFormat == 0 ? g.outputHeight / 2 : g.outputHeight;
    g.storeCount = sps->num_ref_frames + 1;
    if (g.storeCount < 1 || g.storeCount > TROV_FRAME_STORES) {
        TROV_REPORT_ERROR("StoreError: num_ref_frames out of range\n", 400);
        return -1;
    }
    g.valid = 1;
    *out = g;
    return 0;
}

namespace {

// Byte-wise content comparison of two stored sets (value-initialised
// records, so padding is zero in both).
template<typename T> bool sameContent(const T &a, const T &b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

bool sameGeometry(const TrovDecGeometry &a, const TrovDecGeometry &b)
{
    return a.valid == b.valid && a.yuvFormat == b.yuvFormat && a.width == b.width && a.height == b.height &&
           a.outputWidth == b.outputWidth && a.outputHeight == b.outputHeight && a.cropLeft == b.cropLeft &&
           a.cropTop == b.cropTop && a.storeCount == b.storeCount;
}

int planStores(TrovFrameDecoder *dec, const TrovDecGeometry &g)
{
    std::free(dec->dpbBlock);
    dec->dpbBlock = nullptr;
    TrovMemPlan plan;
    trovMemPlanBeginCount(&plan);
    if (trovPlanFrameStores(&dec->dpb, &plan, g.storeCount, g.width, g.height, g.yuvFormat) != 0)
        return -10;
    void *block = nullptr;
    if (trovMemPlanBeginCarve(&plan, &block) != 0)
        return -10;
    if (trovPlanFrameStores(&dec->dpb, &plan, g.storeCount, g.width, g.height, g.yuvFormat) != 0) {
        std::free(block);
        return -10;
    }
    dec->dpbBlock = block;
    return 0;
}

// Activation of the pair a slice names. At an IDR the sets become active
// when their content differs from the active pair; elsewhere only a PPS
// whose SPS is the active one may change.
int activate(TrovFrameDecoder *dec, TrovContext *ctx, const TrovSliceHeader &hdr)
{
    const bool spsSame = dec->geometry.valid && sameContent(*hdr.sps, dec->activeSps);
    const bool ppsSame = dec->geometry.valid && sameContent(*hdr.pps, dec->activePps);
    if (spsSame && ppsSame)
        return 0;
    if (!hdr.idrFlag && !spsSame) {
        TROV_REPORT_ERROR("Sequence parameter set changed outside an IDR picture", 400);
        return -1;
    }
    TrovDecGeometry g;
    if (trovDeriveGeometryDec(hdr.sps, hdr.pps, &g) != 0)
        return -1;
    if (!sameGeometry(g, dec->geometry)) {
        if (planStores(dec, g) != 0) {
            dec->geometry = TrovDecGeometry();
            return -10;
        }
        const size_t luma = static_cast<size_t>(g.outputWidth) * g.outputHeight;
        const size_t chroma = static_cast<size_t>(g.outputChromaWidth) * g.outputChromaHeight;
        dec->output.assign(luma + 2 * chroma, 222);
        std::memset(dec->output.data() + luma, 126, chroma);
        std::memset(dec->output.data() + luma + chroma, 129, chroma);
        dec->openPicture = nullptr;
        dec->lastPicture = nullptr;
    }
    dec->geometry = g;
    dec->dpb.maxFrameNum = 1 << (hdr.sps->log2_max_frame_num_minus4 + 4);
    dec->activeSps = *hdr.sps;
    dec->activePps = *hdr.pps;
    ctx->activeSps = &dec->activeSps;
    ctx->activePps = &dec->activePps;
    ctx->coding.chromaQpIndexOffset = hdr.pps->chroma_qp_index_offset;
    ctx->coding.secondChromaQpIndexOffset = hdr.pps->second_chroma_qp_index_offset;
    ctx->lastPpsTransform8x8Flag = hdr.pps->transform_8x8_mode_flag;
    ctx->lastPpsConstrainedIntraPredFlag = hdr.pps->constrained_intra_pred_flag;
    return 0;
}

// One row into the output with stores that bypass the caches: the output
// is read by the caller, if at all, after the whole picture, and a picture's
// worth of it would otherwise push the reference pictures and the decoder's
// arrays out of the caches and cost a read of every line it writes.
void streamRow(uint8_t *dst, const uint8_t *src, size_t n)
{
    const size_t head = std::min(n, static_cast<size_t>(-reinterpret_cast<uintptr_t>(dst) & 15));
    std::memcpy(dst, src, head);
    size_t i = head;
    // A cache line a step where the row has them.
    for (; i + 64 <= n; i += 64)
        for (int k = 0; k < 64; k += 16)
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + k),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + k)));
    for (; i + 16 <= n; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
    std::memcpy(dst + i, src + i, n - i);
}

// Copies into the output the rows of the cropped picture that the store's
// first storeRows luma rows (and the chroma rows beside them) hold and that
// are not out yet.
void copyOutputRows(TrovFrameDecoder *dec, const TrovFrameStore *store, int storeRows)
{
    const TrovDecGeometry &g = dec->geometry;
    const int div = g.yuvFormat == 0 ? 2 : 1;
    const int lumaRows = std::min(std::max(storeRows - g.cropTop, 0), g.outputHeight);
    const int chromaRows = std::min(std::max(storeRows / div - g.cropTop / div, 0), g.outputChromaHeight);
    uint8_t *out = dec->output.data();
    for (int y = dec->outputLumaRows; y < lumaRows; ++y)
        streamRow(out + static_cast<size_t>(y) * g.outputWidth,
                  store->plane[0] + static_cast<ptrdiff_t>(y + g.cropTop) * store->lumaStride + g.cropLeft,
                  static_cast<size_t>(g.outputWidth));
    for (int p = 1; p < 3; ++p) {
        uint8_t *plane = out + static_cast<size_t>(g.outputWidth) * g.outputHeight +
                         static_cast<size_t>(p - 1) * g.outputChromaWidth * g.outputChromaHeight;
        for (int y = dec->outputChromaRows; y < chromaRows; ++y)
            streamRow(plane + static_cast<size_t>(y) * g.outputChromaWidth,
                      store->plane[p] + static_cast<ptrdiff_t>(y + g.cropTop / div) * store->chromaStride +
                          g.cropLeft / div,
                      static_cast<size_t>(g.outputChromaWidth));
    }
    // The streamed stores are seen by every later load of any thread.
    _mm_sfence();
    dec->outputLumaRows = std::max(dec->outputLumaRows, lumaRows);
    dec->outputChromaRows = std::max(dec->outputChromaRows, chromaRows);
}

// The slice layer has finished macroblock row mbRow: the rows above it are
// final. They go to the output, and a reference picture's borders beside
// them are padded.
void macroblockRowDone(void *opaque, int mbRow)
{
    auto *dec = static_cast<TrovFrameDecoder *>(opaque);
    if (!dec->rowsInOrder || !dec->openPicture)
        return;
    const int storeRows = 16 * mbRow;
    copyOutputRows(dec, dec->openPicture, storeRows);
    if (dec->openHeader.nal_ref_idc != 0)
        trovPadFrameStoreRows(dec->openPicture, storeRows);
}

// End of the open picture: 8 when it was decoded whole, -1 when a slice of
// it failed (the caller then asks for a key frame instead of showing it).
int finishPicture(TrovFrameDecoder *dec)
{
    TrovFrameStore *store = dec->openPicture;
    const TrovSliceHeader &hdr = dec->openHeader;
    // Slices that never arrived leave the previous picture's samples in
    // place, before the borders of a reference are padded.
    if (dec->lastPicture && dec->mbDone.size() == static_cast<size_t>(dec->geometry.mbCount))
        trovCopyMacroblocks(store, dec->lastPicture, dec->mbDone.data(), dec->geometry.mbWidth, dec->geometry.mbHeight);
    // Rows sent out and padded on the way are final only when the slices
    // came in order and made each macroblock once; otherwise (slices out of
    // order, repeated or missing) the whole picture is padded and goes out.
    if (!dec->rowsInOrder || dec->decodedMbs != dec->geometry.mbCount) {
        store->paddedRows = 0;
        dec->outputLumaRows = dec->outputChromaRows = 0;
    }
    if (hdr.nal_ref_idc != 0) {
        trovStorePictureInDpb(&dec->dpb, store);
        if (hdr.idrFlag)
            trovMarkIdrPicture(&dec->dpb, store, hdr.long_term_reference_flag);
        else if (hdr.marking.count > 0)
            trovApplyMmco(&dec->dpb, store, hdr.frame_num, &hdr.marking);
    }
    trovUpdatePocState(&dec->pocState, &hdr, hdr.marking.hasOperation5);
    if (hdr.nal_ref_idc != 0)
        dec->pocState.prevRefFrameNum = hdr.frame_num;
    dec->lastFinishedPoc = hdr.poc;
    dec->anyFinished = 1;
    dec->lastPicture = store;
    dec->openPicture = nullptr;
    dec->open.open = 0;
    // A picture with missing slices is kept as a reference but not shown.
    if (!dec->pictureFailed && dec->decodedMbs < dec->geometry.mbCount) {
        TROV_REPORT_ERROR("Picture incomplete: slices are missing", 400);
        dec->pictureFailed = 1;
    }
    const int failed = dec->pictureFailed;
    dec->pictureFailed = 0;
    dec->decodedMbs = 0;
    if (failed)
        return TROV_DECODE_ERROR;
    copyOutputRows(dec, store, store->height);
    return TROV_DECODE_PICTURE;
}

// frame_num gaps before a new non-IDR picture: with
// gaps_in_frame_num_value_allowed_flag each missing reference gets a gap
// frame (only the last ones that the sliding window can keep are made);
// without it the gap is a loss, reported as -1. 0 when there is no gap.
int fillFrameNumGap(TrovFrameDecoder *dec, const TrovSliceHeader &hdr)
{
    if (hdr.idrFlag || !dec->anyFinished || dec->dpb.maxFrameNum <= 0)
        return 0;
    const int maxFrameNum = dec->dpb.maxFrameNum;
    const int prev = dec->pocState.prevRefFrameNum;
    if (hdr.frame_num == prev || hdr.frame_num == (prev + 1) % maxFrameNum)
        return 0;
    if (!hdr.sps || !hdr.sps->gaps_in_frame_num_value_allowed_flag) {
        TROV_REPORT_ERROR("frame_num gap: a reference picture was lost", 400);
        return -1;
    }
    const int missing = ((hdr.frame_num - prev - 1) % maxFrameNum + maxFrameNum) % maxFrameNum;
    const int keep = dec->dpb.storeCount > 0 ? dec->dpb.storeCount : 1;
    int n = (prev + 1 + (missing > keep ? missing - keep : 0)) % maxFrameNum;
    for (int i = 0; i < missing && i < keep && n != hdr.frame_num; ++i) {
        trovInsertGapFrame(&dec->dpb, n, dec->lastPicture, nullptr);
        dec->pocState.prevRefFrameNum = n;
        n = (n + 1) % maxFrameNum;
    }
    return 0;
}

// One slice unit (IDR or not) handed in with the status of the units before
// it in the buffer: the status it leaves. A failure that must end the
// call at once sets *stop.
int decodeSliceUnit(TrovFrameDecoder *dec, TrovContext *ctx, int type, int nalRefIdc, TrovBitReader &br, int status,
                    int *yuvFormat, int *sliceType, bool *stop)
{
    auto fail = [stop]() {
        *stop = true;
        return TROV_DECODE_ERROR;
    };
    const int idr = type == TROV_NAL_IDR;
    if (idr)
        dec->idrSeen = 1;
    else if (!dec->idrSeen) {
        TROV_REPORT_ERROR("Slice before the first IDR picture", 400);
        return fail();
    }
    TrovSliceHeader hdr;
    hdr.idrFlag = idr;
    hdr.nal_ref_idc = nalRefIdc;
    const int result = trovReadSliceHeader(&br, ctx->spsStore, ctx->ppsStore, &dec->pocState, &dec->open, &hdr);
    if (result < 0) {
        if (dec->openPicture && !dec->pictureFailed && dec->decodedMbs >= dec->geometry.mbCount) {
            // Every macroblock of the open picture is decoded, so the
            // slice that cannot be read is not one of its own: the
            // picture is shown, and the slice fails when it comes
            // again with the next call, as a slice of the next
            // picture does.
            status = TROV_DECODE_PICTURE;
            return status;
        }
        status = TROV_DECODE_ERROR;
        if (dec->openPicture)
            dec->pictureFailed = 1;
        return status;
    }
    const bool newPicture = result != TROV_SLICE_SAME_PICTURE;
    if (newPicture && dec->openPicture) {
        if (!dec->pictureFailed && dec->decodedMbs < dec->geometry.mbCount) {
            // Slices of the open picture never arrived: it fails now,
            // so this slice can start the next picture at once.
            TROV_REPORT_ERROR("Picture incomplete: slices are missing", 400);
            dec->pictureFailed = 1;
            status = TROV_DECODE_ERROR;
        }
        if (!dec->pictureFailed) {
            status = TROV_DECODE_PICTURE; // this slice belongs to the next call
            return status;
        }
        // A picture that already failed is dropped (its failure was
        // reported with its slice); this slice starts the next one.
        finishPicture(dec);
    }
    if (newPicture) {
        if (dec->anyFinished && hdr.poc == dec->lastFinishedPoc && !idr && hdr.frame_num == dec->openHeader.frame_num) {
            status = TROV_DECODE_ERROR; // a late slice of the finished picture
            return status;
        }
        const int rc = activate(dec, ctx, hdr);
        if (rc != 0)
            return fail();
        const int gap = fillFrameNumGap(dec, hdr);
        dec->openPicture = trovAllocCurrentPicture(&dec->dpb, idr, hdr.frame_num, hdr.poc);
        if (!dec->openPicture)
            return fail();
        const int started = trovStartPictureDec(ctx, dec->mbStore, dec->openPicture, dec->geometry.mbWidth,
                                                dec->geometry.mbHeight, dec->geometry.yuvFormat);
        if (started != 0) {
            dec->openPicture = nullptr;
            return fail();
        }
        trovOpenPicture(&dec->open, &hdr);
        dec->openHeader = hdr;
        // A gap the stream does not allow means lost reference
        // pictures: the picture decodes but is not shown.
        dec->pictureFailed = gap < 0 ? 1 : 0;
        dec->decodedMbs = 0;
        dec->outputLumaRows = dec->outputChromaRows = 0;
        dec->nextSliceMb = 0;
        dec->rowsInOrder = true;
        dec->mbDone.assign(static_cast<size_t>(dec->geometry.mbCount), 0);
        if (gap < 0)
            status = TROV_DECODE_ERROR;
        ctx->lastPictureType = hdr.slice_type;
        ctx->lastPoc = hdr.poc;
    }
    if (hdr.first_mb_in_slice >= dec->geometry.mbCount) {
        TROV_REPORT_ERROR("Slice starts outside the active picture", 400);
        dec->pictureFailed = 1;
        status = TROV_DECODE_ERROR;
        return status;
    }
    if (hdr.slice_type == TROV_SLICE_P) {
        dec->dpb.numRefIdxActive = hdr.num_ref_idx_active;
        trovInitRefPicList0(&dec->dpb, dec->openPicture, hdr.frame_num);
        if (trovReorderRefPicList0(&dec->dpb, dec->openPicture, hdr.frame_num, &hdr.reordering) != 0) {
            TROV_REPORT_ERROR("Reference list reordering names no picture of the buffer", 400);
            dec->pictureFailed = 1;
            return fail();
        }
        if (dec->dpb.list0Length == 0 || !dec->dpb.list0[0]) {
            TROV_REPORT_ERROR("P slice without a reference picture", 400);
            dec->pictureFailed = 1;
            status = TROV_DECODE_ERROR;
            return status;
        }
    }
    ctx->lastQp = hdr.sliceQp;
    if (sliceType)
        *sliceType = hdr.slice_type;
    if (yuvFormat)
        *yuvFormat = dec->geometry.yuvFormat;
    if (hdr.slice_type == TROV_SLICE_P)
        trovSetSliceReferencesDec(ctx, dec->mbStore, dec->dpb.list0, dec->dpb.list0Length);
    else
        trovSetSliceReferencesDec(ctx, dec->mbStore, nullptr, 0);
    TrovSliceDecState state;
    state.br = &br;
    state.hdr = &hdr;
    state.store = dec->mbStore;
    dec->rowsInOrder = dec->rowsInOrder && hdr.first_mb_in_slice == dec->nextSliceMb;
    state.rowDone = macroblockRowDone;
    state.rowDoneOpaque = dec;
    const int decoded = hdr.slice_type == TROV_SLICE_P ? trovDecodeSliceP(ctx, &state) : trovDecodeSliceI(ctx, &state);
    dec->nextSliceMb = hdr.first_mb_in_slice + state.decodedMbs;
    // Slices run in raster order (no slice groups), so the slice's
    // macroblocks are the run from its first one.
    for (int a = hdr.first_mb_in_slice, k = 0; k < state.decodedMbs && a < static_cast<int>(dec->mbDone.size());
         ++a, ++k)
        dec->mbDone[static_cast<size_t>(a)] = 1;
    if (decoded != 0) {
        // The macroblocks decoded so far stay; the picture is not shown.
        dec->pictureFailed = 1;
        status = TROV_DECODE_ERROR;
        return status;
    }
    dec->decodedMbs += state.decodedMbs;
    // A decoded slice reports its header result (1, 2 or 3) unless a
    // unit before it in this buffer failed; a caller that asked for
    // it gets the picture as soon as its last macroblock is decoded.
    if (status != TROV_DECODE_ERROR)
        status = result;
    if (dec->stopAtLastMb && state.currentMbAddr >= dec->geometry.mbCount)
        status = TROV_DECODE_PICTURE;
    return status;
}

} // namespace

int trovDecodeNalUnits(TrovFrameDecoder *dec, TrovContext *ctx, const uint8_t *data, size_t length,
                       const uint8_t **picture, int *width, int *height, int *yuvFormat, int *sliceType)
{
    if (!dec || !ctx)
        return TROV_DECODE_ERROR;
    auto report = [&]() {
        if (picture)
            *picture = dec->output.empty() ? nullptr : dec->output.data();
        if (width)
            *width = dec->geometry.outputWidth;
        if (height)
            *height = dec->geometry.outputHeight;
        if (yuvFormat)
            *yuvFormat = dec->geometry.yuvFormat;
    };
    if (!data) {
        if (!dec->openPicture)
            return TROV_DECODE_ERROR;
        const int rc = finishPicture(dec);
        report();
        return rc;
    }
    // Units that are only ignored leave the status as it is, so a buffer of
    // delimiters or filler does not read as a failure.
    int status = TROV_DECODE_NOTHING;
    size_t at = 0;
    while (at < length) {
        int type = 0, sc = 0, last = 0;
        const size_t unit = nalNextUnit(data + at, length - at, &type, &sc, &last);
        if (unit == 0 || unit < static_cast<size_t>(sc) + 1)
            break;
        const uint8_t header = data[at + sc];
        const int nalRefIdc = (header >> 5) & 3;
        const uint8_t *payload = data + at + sc + 1;
        const size_t payloadBytes = unit - static_cast<size_t>(sc) - 1;
        ctx->lastNal[0] = type;
        ctx->lastNal[1] = nalRefIdc;
        at += unit;
        if (header & 0x80) {
            TROV_REPORT_ERROR("forbidden_zero_bit set", 400);
            status = TROV_DECODE_ERROR;
            continue;
        }
        long rbspBytes = 0;
        if (type == TROV_NAL_SLICE || type == TROV_NAL_IDR || type == TROV_NAL_SPS || type == TROV_NAL_PPS) {
            rbspBytes = trovEbspToRbsp(dec->rbsp.get(), dec->rbspCapacity, payload, payloadBytes, TROV_RBSP_SLACK);
            if (rbspBytes < 0) {
                TROV_REPORT_ERROR("NAL unit larger than the decoder's buffer", 400);
                status = TROV_DECODE_ERROR;
                continue;
            }
        }
        TrovBitReader br;
        trovBitReaderInit(&br, dec->rbsp.get(), static_cast<int>(rbspBytes));
        switch (type) {
        case TROV_NAL_SPS:
        case TROV_NAL_PPS:
            if ((type == TROV_NAL_SPS ? trovProcessSps(ctx, &br) : trovProcessPps(ctx, &br)) != 0)
                return TROV_DECODE_ERROR;
            dec->open.newPictureHint = 1;
            status = type == TROV_NAL_SPS ? TROV_DECODE_SPS : TROV_DECODE_PPS;
            break;
        case TROV_NAL_PREFIX:
            // The scalable-extension ids of a prefix unit are not used by
            // this decoder; the unit is only acknowledged.
            status = TROV_DECODE_PREFIX;
            break;
        case TROV_NAL_SEI:
            // Nothing in an SEI is used, but it may open the next picture.
            dec->open.newPictureHint = 1;
            break;
        case TROV_NAL_AUD:
        case TROV_NAL_END_OF_SEQUENCE:
        case TROV_NAL_END_OF_STREAM:
        case TROV_NAL_FILLER:
        case TROV_NAL_SPS_EXTENSION:
        case TROV_NAL_AUXILIARY_SLICE: break; // delimiters, filler, extensions and auxiliary pictures are ignored
        case TROV_NAL_SLICE:
        case TROV_NAL_IDR: {
            bool stop = false;
            status = decodeSliceUnit(dec, ctx, type, nalRefIdc, br, status, yuvFormat, sliceType, &stop);
            if (stop)
                return TROV_DECODE_ERROR;
            break;
        }
        default: {
            char text[96];
            std::snprintf(text, sizeof text, "Found NALU type %d, len %zu undefined, ignore NALU, moving on\n", type,
                          unit);
            TROV_REPORT_ERROR(text, 400);
        }
            status = TROV_DECODE_ERROR;
            break;
        }
    }
    if (status != TROV_DECODE_PICTURE)
        return status;
    if (!dec->openPicture)
        return TROV_DECODE_ERROR;
    const int rc = finishPicture(dec);
    report();
    return rc;
}
