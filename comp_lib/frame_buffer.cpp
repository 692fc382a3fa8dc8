// Decoded-picture buffer and reference list 0.
#include "frame_buffer.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memalloc.h"
#include "trov_types.h"

namespace {

// Bytes of a whole plane buffer with its padding. The stride already holds the left and right
// borders, so just the top and bottom ones are added to the height here.
size_t planeBytes(const TrovFrameStore *s, int p)
{
    const int h = p == 0 ? s->height : s->chromaHeight;
    const int stride = p == 0 ? s->lumaStride : s->chromaStride;
    return static_cast<size_t>(h + 2 * TROV_FRAME_BORDER) * static_cast<size_t>(stride);
}

// Copies the buffers whole, so the source's padding comes along with the samples. Stores of
// unequal geometry are left alone, since the byte count is taken from dst and would not fit src.
// The bookkeeping fields are not copied.
void copyStore(TrovFrameStore *dst, const TrovFrameStore *src)
{
    if (dst == src || !src->planeBuffer[0] || src->width != dst->width || src->height != dst->height ||
        src->chromaWidth != dst->chromaWidth)
        return;
    for (int p = 0; p < 3; ++p)
        std::memcpy(dst->planeBuffer[p], src->planeBuffer[p], planeBytes(dst, p));
}

// The index test alone is not enough: a reset store also has index -1, and only isReference tells
// it from a short-term picture.
bool isShortTerm(const TrovFrameStore *s) { return s->isReference && s->longTermFrameIdx < 0; }

// The store a new picture takes: the first non-reference store other than
// keep, else the oldest short-term picture by FrameNumWrap. This is the
// sliding window: with num_ref_frames + 1 stores, the oldest short-term
// picture gives way when the next picture needs its store, before that
// picture's list is built. Long-term pictures stay until a marking
// operation or an IDR ends them; a buffer that holds nothing but long-term
// pictures (a stream that marks more than num_ref_frames) gives up its
// lowest store.
TrovFrameStore *chooseStore(TrovDpb *dpb, int currentFrameNum, const TrovFrameStore *keep)
{
    for (int i = 0; i < dpb->storeCount; ++i)
        if (!dpb->stores[i].isReference && &dpb->stores[i] != keep)
            return &dpb->stores[i];
    TrovFrameStore *best = nullptr;
    int bestWrap = 0;
    for (int i = 0; i < dpb->storeCount; ++i) {
        TrovFrameStore *s = &dpb->stores[i];
        if (s == keep || !isShortTerm(s))
            continue;
        // The wrapped number orders pictures across a restart of the numbering. With maxFrameNum
        // 16 and current number 2, stores numbered 14, 15 and 1 wrap to -2, -1 and 1, so 14 gives
        // way although 1 is the smallest raw number.
        const int wrap = trovFrameNumWrap(dpb, s, currentFrameNum);
        if (!best || wrap < bestWrap) {
            best = s;
            bestWrap = wrap;
        }
    }
    // Runs only when no short-term picture was found. The result stays null when keep is the only
    // store.
    for (int i = 0; i < dpb->storeCount && !best; ++i)
        if (&dpb->stores[i] != keep)
            best = &dpb->stores[i];
    return best;
}

// A null keep matches no store, so the whole buffer is emptied.
void resetAllBut(TrovDpb *dpb, const TrovFrameStore *keep)
{
    for (int i = 0; i < dpb->storeCount; ++i)
        if (&dpb->stores[i] != keep)
            trovResetFrameStore(&dpb->stores[i]);
}

} // namespace

// Returns 0 with both sizes set, or -1 with the outputs untouched. An odd size is rounded down in
// format 0.
int trovGetChromaSize(int yuvFormat, int width, int height, int *chromaWidth, int *chromaHeight)
{
    if (yuvFormat == 0) {
        *chromaWidth = width / 2;
        *chromaHeight = height / 2;
        return 0;
    }
    if (yuvFormat == 1) {
        *chromaWidth = width;
        *chromaHeight = height;
        return 0;
    }
    TROV_REPORT_ERROR("Unknown YUV-Format: must be either YUV420(=0) or YUV444(=1)", 1000);
    return -1;
}

// Clears the bookkeeping only. Geometry, plane pointers and samples survive, which
// trovInsertGapFrame relies on when it reuses the last picture's own store. The index must become
// -1 because 0 is a valid long-term index, and paddedRows must return to 0 or the next picture's
// first rows would not be padded.
void trovResetFrameStore(TrovFrameStore *store)
{
    store->poc = TROV_NO_PICTURE;
    store->frameNum = TROV_NO_PICTURE;
    store->isReference = 0;
    store->longTermFrameIdx = -1;
    store->free = 1;
    store->paddedRows = 0;
}

// Serves both passes of a memory plan. While plan->counting is set it only reserves the plane
// sizes and leaves the buffer untouched; otherwise it also installs the reserved addresses. Both
// passes make the same reservations in the same order as long as the arguments are equal.
int trovPlanFrameStores(TrovDpb *dpb, TrovMemPlan *plan, int storeCount, int width, int height, int yuvFormat)
{
    if (storeCount < 1 || storeCount > TROV_FRAME_STORES || width <= 0 || height <= 0)
        return TROV_OUT_OF_MEMORY;
    int cw = 0, ch = 0;
    if (trovGetChromaSize(yuvFormat, width, height, &cw, &ch) != 0)
        return TROV_OUT_OF_MEMORY;
    for (int i = 0; i < storeCount; ++i) {
        TrovFrameStore *s = &dpb->stores[i];
        // The sizes are worked out in a local record, so the counting pass can ask planeBytes for
        // them without writing to a store.
        TrovFrameStore geometry;
        geometry.width = width;
        geometry.height = height;
        geometry.chromaWidth = cw;
        geometry.chromaHeight = ch;
        geometry.lumaStride = width + 2 * TROV_FRAME_BORDER;
        geometry.chromaStride = cw + 2 * TROV_FRAME_BORDER;
        void *buffers[3] = {};
        for (int p = 0; p < 3; ++p)
            if (trovMemPlanReserve(plan, &buffers[p], planeBytes(&geometry, p)) != 0)
                return TROV_OUT_OF_MEMORY;
        if (!plan->counting) {
            *s = geometry;
            for (int p = 0; p < 3; ++p) {
                const int stride = p == 0 ? s->lumaStride : s->chromaStride;
                s->planeBuffer[p] = static_cast<uint8_t *>(buffers[p]);
                // Skips the top border rows and then the left border, so plane[p] addresses sample
                // (0, 0) and negative offsets down to the border width stay inside the buffer.
                s->plane[p] = s->planeBuffer[p] + TROV_FRAME_BORDER * stride + TROV_FRAME_BORDER;
            }
        }
    }
    if (!plan->counting) {
        // Stores past the count are overwritten, so that no plane pointer of an earlier, larger
        // plan stays behind.
        for (int i = storeCount; i < TROV_FRAME_STORES; ++i)
            dpb->stores[i] = TrovFrameStore{};
        dpb->storeCount = storeCount;
        trovInitDpb(dpb);
    }
    return TROV_OK;
}

// Empties every store slot and the list, but leaves maxFrameNum and numRefIdxActive as they are.
// The functions that wrap frame numbers or build lists need those two set beforehand.
void trovInitDpb(TrovDpb *dpb)
{
    for (int i = 0; i < TROV_FRAME_STORES; ++i)
        trovResetFrameStore(&dpb->stores[i]);
    for (int i = 0; i < TROV_LIST0_MAX; ++i)
        dpb->list0[i] = nullptr;
    dpb->list0Length = 0;
    dpb->maxLongTermFrameIdx = 0;
    dpb->lastHadOperation5 = 0;
}

// A number above the current one must come from before the last restart of the numbering, so one
// full cycle is taken off. With maxFrameNum 16 and current number 2, 15 becomes -1 while 1 and 2
// stay as they are.
int trovFrameNumWrap(const TrovDpb *dpb, const TrovFrameStore *store, int currentFrameNum)
{
    return store->frameNum > currentFrameNum ? store->frameNum - dpb->maxFrameNum : store->frameNum;
}

// Fills the borders together with the picture, so the store needs no padding afterwards. A store
// without buffers is skipped.
void trovFillFrameStore(TrovFrameStore *store, uint8_t y, uint8_t cb, uint8_t cr)
{
    if (!store->planeBuffer[0])
        return;
    std::memset(store->planeBuffer[0], y, planeBytes(store, 0));
    std::memset(store->planeBuffer[1], cb, planeBytes(store, 1));
    std::memset(store->planeBuffer[2], cr, planeBytes(store, 2));
}

// The returned store is not a reference until trovStorePictureInDpb marks it. Until then
// chooseStore would hand it out again, so a caller inserting gap frames has to name it as the open
// picture.
TrovFrameStore *trovAllocCurrentPicture(TrovDpb *dpb, int isIdr, int frameNum, int poc)
{
    if (dpb->storeCount < 1)
        return nullptr;
    // An IDR ends all earlier references before the choice, so it gets store 0. The samples of the
    // dropped pictures remain in their buffers until overwritten.
    if (isIdr) {
        resetAllBut(dpb, nullptr);
        dpb->maxLongTermFrameIdx = 0;
    }
    TrovFrameStore *s = chooseStore(dpb, frameNum, nullptr);
    if (!s)
        return nullptr;
    // The reset has to precede the two assignments, as it overwrites both numbers.
    trovResetFrameStore(s);
    s->poc = poc;
    s->frameNum = frameNum;
    return s;
}

// Fills the macroblocks not flagged in done, one byte per macroblock in raster order, with the
// samples at the same position in src. The borders are not touched, so padding of the affected
// rows has to come afterwards.
void trovCopyMacroblocks(TrovFrameStore *dst, const TrovFrameStore *src, const uint8_t *done, int mbWidth, int mbHeight)
{
    // Equal sizes let the destination's strides address both stores below, and the macroblock
    // bounds keep the copy inside the picture area.
    if (!dst || !src || dst == src || !src->planeBuffer[0] || !dst->planeBuffer[0] || src->width != dst->width ||
        src->height != dst->height || src->chromaWidth != dst->chromaWidth || mbWidth * 16 > dst->width ||
        mbHeight * 16 > dst->height)
        return;
    const int cw = dst->chromaWidth * 16 / dst->width; // 8 for 4:2:0, 16 for 4:4:4
    const int ch = dst->chromaHeight * 16 / dst->height;
    for (int my = 0; my < mbHeight; ++my)
        for (int mx = 0; mx < mbWidth; ++mx) {
            if (done[my * mbWidth + mx])
                continue;
            for (int p = 0; p < 3; ++p) {
                const int bw = p == 0 ? 16 : cw;
                const int bh = p == 0 ? 16 : ch;
                const ptrdiff_t stride = p == 0 ? dst->lumaStride : dst->chromaStride;
                // Offset of the block from sample (0, 0). For macroblock (2, 1) in 4:2:0 chroma,
                // with blocks of 8 x 8, it is 8 strides plus 16 samples.
                const ptrdiff_t at = static_cast<ptrdiff_t>(my) * bh * stride + static_cast<ptrdiff_t>(mx) * bw;
                for (int y = 0; y < bh; ++y)
                    std::memcpy(dst->plane[p] + at + y * stride, src->plane[p] + at + y * stride,
                                static_cast<size_t>(bw));
            }
        }
}

// Pads a picture in steps as its rows become final: lumaRows is the total finished so far, not an
// increment. Rows below paddedRows are not revisited, so a sample changed after its row was padded
// leaves an outdated border.
void trovPadFrameStoreRows(TrovFrameStore *store, int lumaRows)
{
    if (!store->planeBuffer[0] || store->height <= 0)
        return;
    const int from = store->paddedRows;
    // A total beyond the picture is cut to its height, and a repeated or smaller total does
    // nothing.
    const int to = lumaRows < store->height ? lumaRows : store->height;
    if (to <= from)
        return;
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? store->width : store->chromaWidth;
        const int h = p == 0 ? store->height : store->chromaHeight;
        const int stride = p == 0 ? store->lumaStride : store->chromaStride;
        // The plane rows the luma rows cover (chroma rows scale with the
        // plane's height).
        const int y0 = static_cast<int>(static_cast<long>(from) * h / store->height);
        // With luma height 144 and chroma height 72, a step from luma row 16 to 32 covers chroma
        // rows 8 to 15. Deriving both ends by the same formula makes consecutive steps meet
        // without a gap.
        const int y1 = static_cast<int>(static_cast<long>(to) * h / store->height);
        uint8_t *origin = store->plane[p];
        for (int y = y0; y < y1; ++y) {
            uint8_t *row = origin + static_cast<ptrdiff_t>(y) * stride;
            std::memset(row - TROV_FRAME_BORDER, row[0], TROV_FRAME_BORDER);
            std::memset(row + w, row[w - 1], TROV_FRAME_BORDER);
        }
        // The top border copies row 0 over the full stride, its side borders included, which also
        // fills the corners. It therefore has to follow the loop that pads the sides.
        if (from == 0) {
            const uint8_t *first = origin - TROV_FRAME_BORDER;
            for (int k = 1; k <= TROV_FRAME_BORDER; ++k)
                std::memcpy(const_cast<uint8_t *>(first) - k * stride, first, static_cast<size_t>(stride));
        }
        // The bottom border needs the last row, so it waits for the step that reaches the full
        // height.
        if (to == store->height) {
            const uint8_t *last = origin + static_cast<ptrdiff_t>(h - 1) * stride - TROV_FRAME_BORDER;
            for (int k = 1; k <= TROV_FRAME_BORDER; ++k)
                std::memcpy(const_cast<uint8_t *>(last) + k * stride, last, static_cast<size_t>(stride));
        }
    }
    store->paddedRows = to;
}

void trovPadFrameStore(TrovFrameStore *store) { trovPadFrameStoreRows(store, store->height); }

// Pads whatever rows are still missing before the picture can be referenced. The long-term index
// is kept, so a picture given one by trovMarkIdrPicture or operation 6 enters as a long-term
// reference.
void trovStorePictureInDpb(TrovDpb * /*dpb*/, TrovFrameStore *store)
{
    trovPadFrameStore(store);
    store->isReference = 1;
    store->free = 0;
}

// Needs maxFrameNum and numRefIdxActive of the current slice. The current picture is left out even
// if it is already marked as a reference.
void trovInitRefPicList0(TrovDpb *dpb, const TrovFrameStore *current, int currentFrameNum)
{
    int n = 0;
    int limit = dpb->numRefIdxActive < TROV_LIST0_MAX ? dpb->numRefIdxActive : TROV_LIST0_MAX;
    // Short-term pictures by descending FrameNumWrap.
    long below = static_cast<long>(currentFrameNum);
    // Each round takes the largest wrapped number strictly below the previous pick, which sorts
    // without a scratch array. With maxFrameNum 16, current number 2 and stores 14, 15 and 1, the
    // order is 1, 15, 14. Of stores with equal numbers just the first is listed.
    while (n < limit) {
        TrovFrameStore *pick = nullptr;
        int pickWrap = 0;
        for (int i = 0; i < dpb->storeCount; ++i) {
            TrovFrameStore *s = &dpb->stores[i];
            if (s == current || !isShortTerm(s))
                continue;
            const int wrap = trovFrameNumWrap(dpb, s, currentFrameNum);
            if (wrap < below && (!pick || wrap > pickWrap)) {
                pick = s;
                pickWrap = wrap;
            }
        }
        if (!pick)
            break;
        dpb->list0[n++] = pick;
        below = pickWrap;
    }
    // Long-term pictures by ascending index.
    for (int idx = 0; idx < dpb->maxLongTermFrameIdx && n < TROV_LIST0_MAX; ++idx)
        for (int i = 0; i < dpb->storeCount && n < TROV_LIST0_MAX; ++i) {
            TrovFrameStore *s = &dpb->stores[i];
            if (s != current && s->isReference && s->longTermFrameIdx == idx)
                dpb->list0[n++] = s;
        }
    dpb->list0Length = n;
    for (int i = n; i < TROV_LIST0_MAX; ++i)
        dpb->list0[i] = nullptr;
}

// Applies the slice's reordering commands to the list trovInitRefPicList0 built, so that must run
// first. Returns 0 on success and -1 for a broken command; the work is done on a local list, so a
// failure leaves list0 unchanged.
int trovReorderRefPicList0(TrovDpb *dpb, const TrovFrameStore *current, int currentFrameNum,
                           const TrovReordering *reordering)
{
    if (!reordering->flag)
        return 0;
    const int active = dpb->numRefIdxActive < TROV_LIST0_MAX ? dpb->numRefIdxActive : TROV_LIST0_MAX;
    // Working list of active + 1 entries, as the standard's procedure needs.
    TrovFrameStore *list[TROV_LIST0_MAX + 1] = {};
    for (int i = 0; i < dpb->list0Length && i < active; ++i)
        list[i] = dpb->list0[i];
    const int maxFrameNum = dpb->maxFrameNum;
    long picNumPred = currentFrameNum;
    int refIdx = 0;
    for (int c = 0; c < reordering->count && c < TROV_MAX_REORDERING; ++c) {
        const int idc = reordering->idc[c];
        if (idc == 3)
            break;
        if (idc != 0 && idc != 1 && idc != 2)
            return -1;
        // refIdx is the position the next command fills. The end command is tested earlier, so it
        // is still accepted once all active positions are taken.
        if (refIdx >= active)
            return -1;
        TrovFrameStore *pick = nullptr;
        if (idc == 2) {
            // The long-term picture whose LongTermPicNum (its index, for
            // frames) the command names; none is a broken list.
            for (int i = 0; i < dpb->storeCount && !pick; ++i) {
                TrovFrameStore *s = &dpb->stores[i];
                if (s != current && s->isReference && s->longTermFrameIdx >= 0 &&
                    s->longTermFrameIdx == reordering->longTermPicNum[c])
                    pick = s;
            }
            if (!pick)
                return -1;
        } else {
            const long diff = static_cast<long>(reordering->absDiffPicNumMinus1[c]) + 1;
            if (diff > maxFrameNum)
                return -1;
            // Differences chain from the previous command's result, starting at the current
            // number. With maxFrameNum 16, current number 2 and a coded value of 3, the difference
            // is 4 and p is -2; the remainder keeps that sign, so 16 is added to give 14. The next
            // command then starts from 14.
            long p = idc == 0 ? picNumPred - diff : picNumPred + diff;
            p %= maxFrameNum;
            if (p < 0)
                p += maxFrameNum;
            picNumPred = p;

            long bestDistance = 0;
            for (int i = 0; i < dpb->storeCount; ++i) {
                TrovFrameStore *s = &dpb->stores[i];
                if (s == current || !isShortTerm(s))
                    continue;
                // An exact match has distance 0 and wins. Otherwise the short-term picture with
                // the nearest frame number stands in, the lower store on a tie, so the command
                // fails only when there is no short-term picture.
                const long d = std::labs(static_cast<long>(s->frameNum) - p);
                if (!pick || d < bestDistance) {
                    pick = s;
                    bestDistance = d;
                }
            }
            if (!pick)
                return -1;
        }
        // Makes room at refIdx, then drops the picture's later duplicate. With three active
        // entries A B C and pick C at position 0, the list goes A A B C, then C A B C, then C A B.
        // A pick not yet listed pushes the last entry into the spare slot instead.
        for (int i = active; i > refIdx; --i)
            list[i] = list[i - 1];
        list[refIdx++] = pick;
        int n = refIdx;
        // Entries before refIdx are not compared, so commands may give one picture several
        // indexes. The write position n never passes i, which makes compacting in place possible.
        for (int i = refIdx; i <= active; ++i)
            if (list[i] != pick)
                list[n++] = list[i];
        for (; n <= active; ++n)
            list[n] = nullptr;
    }
    int length = 0;
    // Stops at the first empty entry and leaves out the spare slot at position active.
    while (length < active && list[length])
        ++length;
    for (int i = 0; i < TROV_LIST0_MAX; ++i)
        dpb->list0[i] = i < length ? list[i] : nullptr;
    dpb->list0Length = length;
    return 0;
}

// Runs the operations in coded order, each seeing the marks left by the ones before it.
void trovApplyMmco(TrovDpb *dpb, TrovFrameStore *current, int currentFrameNum, const TrovMarking *marking)
{
    dpb->lastHadOperation5 = 0;
    auto shortTermByDifference = [&](int differenceMinus1) -> TrovFrameStore * {
        // Undoes the coded difference modulo maxFrameNum: current number 2 with a coded 3 gives 2
        // - 4 = -2, and so frame number 14 when maxFrameNum is 16.
        long fn = static_cast<long>(currentFrameNum) - (static_cast<long>(differenceMinus1) + 1);
        if (fn < 0)
            fn += dpb->maxFrameNum;
        for (int i = 0; i < dpb->storeCount; ++i) {
            TrovFrameStore *s = &dpb->stores[i];
            if (s != current && isShortTerm(s) && s->frameNum == fn)
                return s;
        }
        return nullptr;
    };
    // A long-term picture that loses its index stops being a reference; the
    // current picture (made long-term by an earlier operation 6) keeps its
    // samples and numbers for the output and the order count.
    auto endLongTerm = [&](TrovFrameStore *s) {
        if (s == current) {
            s->isReference = 0;
            s->longTermFrameIdx = -1;
        } else {
            trovResetFrameStore(s);
        }
    };
    for (int k = 0; k < marking->count && k < TROV_MAX_MMCO; ++k) {
        const int a = marking->arg1[k];
        switch (marking->operation[k]) {
        case 1:
            // Only the reference mark goes; the picture keeps its numbers and samples. A
            // difference that matches no short-term picture is ignored.
            if (TrovFrameStore *s = shortTermByDifference(a))
                s->isReference = 0;
            break;
        case 2:
            for (int i = 0; i < dpb->storeCount; ++i) {
                TrovFrameStore *s = &dpb->stores[i];
                if (s != current && s->isReference && s->longTermFrameIdx == a) {
                    s->isReference = 0;
                    s->longTermFrameIdx = -1;
                }
            }
            break;
        case 3: {
            TrovFrameStore *target = shortTermByDifference(a);
            const int idx = marking->arg2[k];
            // The index is taken from any other holder first, so that two pictures never share it.
            // The target is spared, and the index is freed even when no target was found.
            for (int i = 0; i < dpb->storeCount; ++i) {
                TrovFrameStore *s = &dpb->stores[i];
                if (s != target && s->longTermFrameIdx == idx)
                    endLongTerm(s);
            }
            // trovInitRefPicList0 lists only indexes below maxLongTermFrameIdx, and this operation
            // does not raise that bound.
            if (target)
                target->longTermFrameIdx = idx;
            break;
        }
        case 4:
            // The argument is a count: 2 keeps indexes 0 and 1, and 0 ends every long-term
            // picture. Short-term pictures hold -1 and so never match.
            dpb->maxLongTermFrameIdx = a;
            for (int i = 0; i < dpb->storeCount; ++i) {
                TrovFrameStore *s = &dpb->stores[i];
                if (s->longTermFrameIdx >= a)
                    endLongTerm(s);
            }
            break;
        case 5:
            // Acts like an IDR in the middle of the stream: only the current picture remains, as a
            // short-term reference renumbered to 0. The flag lets later code see that its numbers
            // were changed.
            resetAllBut(dpb, current);
            dpb->maxLongTermFrameIdx = 0;
            current->longTermFrameIdx = -1;
            current->frameNum = 0;
            current->poc = 0;
            current->isReference = 1;
            dpb->lastHadOperation5 = 1;
            break;
        case 6:
            for (int i = 0; i < dpb->storeCount; ++i) {
                TrovFrameStore *s = &dpb->stores[i];
                if (s != current && s->longTermFrameIdx == a)
                    trovResetFrameStore(s);
            }
            current->longTermFrameIdx = a;
            // Raises the bound so that list building reaches the new index: index 2 under a bound
            // of 1 makes it 3.
            if (dpb->maxLongTermFrameIdx < a + 1)
                dpb->maxLongTermFrameIdx = a + 1;
            break;
        default: std::printf("Unknown MMC-Operation!\n"); break;
        }
    }
}

// Stands in for one skipped frame number. The store becomes a short-term reference, so the sliding
// window advances as if the picture had arrived, while its poc stays TROV_NO_PICTURE.
void trovInsertGapFrame(TrovDpb *dpb, int frameNum, const TrovFrameStore *lastPicture,
                        const TrovFrameStore *openPicture)
{
    if (dpb->storeCount < 1)
        return;
    // The open picture's store must survive the gap frames in front of it.
    TrovFrameStore *s = chooseStore(dpb, frameNum, openPicture);
    // Happens when the open picture occupies the only store.
    if (!s)
        return;
    trovResetFrameStore(s);
    s->frameNum = frameNum;
    s->isReference = 1;
    s->free = 0;
    // Without an earlier picture the store gets a flat colour, otherwise a copy of the last one.
    // If the chosen store is the last picture's own, its samples are already in place.
    if (!lastPicture)
        trovFillFrameStore(s, 222, 126, 129);
    else if (lastPicture != s)
        copyStore(s, lastPicture);
}

// Belongs after trovAllocCurrentPicture, whose reset would clear the index again. A long-term IDR
// takes index 0, and the bound of 1 is what lets trovInitRefPicList0 find it.
void trovMarkIdrPicture(TrovDpb *dpb, TrovFrameStore *current, int longTermReferenceFlag)
{
    current->longTermFrameIdx = longTermReferenceFlag ? 0 : -1;
    dpb->maxLongTermFrameIdx = longTermReferenceFlag ? 1 : 0;
}
