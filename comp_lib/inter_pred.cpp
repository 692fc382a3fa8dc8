// Partition inter prediction for the decoder and the encoder.
#include "inter_pred.h"

#include <cstring>

#include "codec_context.h"
#include "mc_chroma.h"
#include "mc_luma.h"
#include "trov_types.h"

namespace {

// Builds inter predictions from motion vectors and reference pictures. On the decoder path the
// vector and reference index are looked up per 4x4 block in the coding context, and each partition
// writes luma, then chroma, into the open picture; the luma step checks the reference that the
// chroma step relies on. The encoder path takes its vectors from the partition records, aims
// fetchPlanes at the reference and calls the fetch slots, with luma delivered through a pointer
// and stride. Both need the macroblock's position and offsets set in the coding context
// beforehand.
inline long long clampLL(long long v, long long lo, long long hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The per-block arrays run down the columns: the block below is the next entry, the block to the
// right is blockRows entries on. With 36 rows, block (5, 2) is entry 5 * 36 + 2 = 182.
inline int blockIndex(const TrovCodingContext *cc, int bx, int by) { return bx * cc->blockRows + by; }

// The range tests come first because they guard the array read. An entry inside the list is still
// refused when its picture is null or has no luma plane.
inline bool refUsable(const TrovCodingContext *cc, int refIndex)
{
    return refIndex >= 0 && refIndex < TROV_MAX_REFS && refIndex < cc->refCount && cc->refPictures[refIndex] &&
           cc->refPictures[refIndex]->lumaPlane;
}

// Callers pass their own __LINE__, so the report tells the places of refusal apart.
void refuseReference(int line)
{
    trovReportError("comp_lib/inter_pred", line, "inter prediction: reference index outside the list", -1);
}

inline void fillBlock(uint8_t *d, int ds, int w, int h, uint8_t v)
{
    for (int r = 0; r < h; ++r)
        std::memset(d + r * ds, v, w);
}

// Beyond the border: an edge-emulated copy of the reference area, with
// every coordinate clamped to the picture as the interpolation clause does.
__attribute__((noinline)) void predictLumaClamped(const TrovPicture *ref, TrovLumaMcFn kernel, uint8_t *dst,
                                                  int dstStride, int stride, int pw, int ph, long long xi, long long yi,
                                                  int x, int y, int width, int height)
{
    // The largest block is 16 samples wide and high, and the six-tap filter needs 5 more each way;
    // a wider or higher block would overrun the area.
    enum { kEdge = 16 + 5 };
    uint8_t area[kEdge * kEdge];
    for (int r = 0; r < height + 5; ++r) {
        // Clamping repeats the edge samples: in a picture 176 wide with xi = 174, the columns read
        // are 172, 173, 174, 175 and then 175 again to the end of the row.
        const long long sy = clampLL(yi - 2 + r, 0, ph - 1);
        for (int c = 0; c < width + 5; ++c)
            area[r * kEdge + c] = ref->lumaPlane[sy * stride + clampLL(xi - 2 + c, 0, pw - 1)];
    }
    // The block starts at row 2, column 2 of the area (2 * 21 + 2 = 44), so the kernel's reads two
    // samples up and to the left stay within it.
    kernel(dst, area + 2 * kEdge + 2, dstStride, kEdge, x, y, width, height);
}

// The luma of one block (4x4 block (bx, by), width x height samples) from
// its vector and reference.  In line in the partition loop: for the
// whole-sample vectors of a camera stream the kernel is a plain copy, about
// as much work as a call with the look-ups around it.
inline __attribute__((always_inline)) int predictLuma(TrovCodingContext *cc, uint8_t *dst, int dstStride, int bx,
                                                      int by, int width, int height)
{
    const int idx = blockIndex(cc, bx, by);
    const int refIndex = cc->refIndices[idx];
    // An unusable reference leaves a mid-grey luma block and returns -1, so the destination holds
    // defined samples even on failure.
    if (!refUsable(cc, refIndex)) {
        refuseReference(__LINE__);
        fillBlock(dst, dstStride, width, height, 128);
        return -1;
    }
    const TrovPicture *ref = cc->refPictures[refIndex];
    // Vectors count quarter samples. The shift rounds down and the mask keeps the rest, which
    // works for negative values too: x = -5 gives -2 whole samples and a fraction of 3, that is -2
    // + 3/4 = -1.25.
    const int x = cc->motionVectors[idx][0], y = cc->motionVectors[idx][1];
    // A zero stride or size in the reference means that the context's own value applies.
    const int stride = ref->lumaStride ? ref->lumaStride : cc->lumaStride;
    const int pw = ref->width ? ref->width : cc->width;
    const int ph = ref->height ? ref->height : cc->height;
    const long long xi = 4LL * bx + (x >> 2), yi = 4LL * by + (y >> 2);
    // The vertical fraction picks the group of four and the horizontal one the entry within it:
    // fractions x = 3, y = 2 select kernel 4 * 2 + 3 = 11.
    const TrovLumaMcFn kernel = cc->lumaMc[4 * (y & 3) + (x & 3)];

    // The six-tap kernels read 2 samples before and 3 after the block.
    const long long border = TROV_PICTURE_BORDER;
    // The last sample read is xi + width - 1 + 3, hence the + 2 on the right and lower sides. For
    // a 16-wide block the direct path ends at xi = pw + border - 19; one sample further goes
    // through the clamped copy.
    if (xi - 2 >= -border && yi - 2 >= -border && xi + width + 2 <= pw - 1 + border &&
        yi + height + 2 <= ph - 1 + border) {
        // The plane pointer addresses sample (0, 0), so negative positions reach into the border
        // stored before it.
        kernel(dst, ref->lumaPlane + (yi * stride + xi), dstStride, stride, x, y, width, height);
        return 0;
    }
    predictLumaClamped(ref, kernel, dst, dstStride, stride, pw, ph, xi, yi, x, y, width, height);
    return 0;
}

// The chroma prediction slot of the decoder, falling back to the format's
// portable function when the table has not been set up.
inline TrovPredictChromaDecFn chromaDec(TrovCodingContext *cc, TrovContext *ctx)
{
    TrovPredictChromaDecFn f = ctx ? ctx->kernels.predictChromaDec() : nullptr;
    if (!f)
        f = cc->yuv444 ? trovPredictChromaBlock444Dec : trovPredictChromaBlockDec;
    return f;
}

// Chroma of one block (at off in a 16-wide chroma macroblock, chroma size
// cw x ch) whose reference the luma prediction has just found usable,
// straight into the open picture.
inline int chromaBlock(TrovCodingContext *cc, TrovContext *ctx, int bx, int by, int off, int cw, int ch)
{
    const TrovPicture *cur = cc->currentPicture;
    // Offsets within a macroblock always count 16 to a row, even when the chroma block is 8 wide:
    // off = 68 means row 4, column 4. The row is then rescaled to the picture's real stride.
    const long at = static_cast<long>(cc->chromaMbTop + (off >> 4)) * cc->chromaStride + cc->chromaMbLeft + (off & 15);
    chromaDec(cc, ctx)(cc, cur->cbPlane + at, cur->crPlane + at, cc->chromaStride, bx, by, cw, ch);
    return 0;
}

// Luma then chroma of one partition whose top-left block is (bx, by), at
// lumaOff in a 16-wide macroblock.  Both go straight into the open
// picture, where the residual is then added in place: no copy out of a
// buffer, and no reload of samples the kernel has just stored in pieces.
int partition(TrovCodingContext *cc, TrovContext *ctx, int bx, int by, int lumaOff, int w, int h, int chromaOff, int cw,
              int ch)
{
    // Without an open picture there is nowhere to write, so this is tested before any prediction
    // starts.
    TrovPicture *cur = cc->currentPicture;
    if (!cur || !cur->lumaPlane)
        return -1;
    uint8_t *luma =
        cur->lumaPlane + cc->mbLumaOffset + static_cast<long>(lumaOff >> 4) * cc->lumaStride + (lumaOff & 15);
    // Luma must come first: its result is the only check of the reference before chroma uses it.
    // On failure the chroma samples stay untouched.
    if (predictLuma(cc, luma, cc->lumaStride, bx, by, w, h) < 0)
        return -1;
    return chromaBlock(cc, ctx, bx, by, chromaOff, cw, ch);
}

// The reference lines the macroblock four to the right will most likely
// read (the same vector displaced by 64 samples), asked for now: a quarter
// of the luma rows and of the chroma rows per macroblock, in turn, so four
// macroblocks cover them all. The position is kept inside the padded planes.
void prefetchReferenceAhead(const TrovCodingContext *cc, int bx, int by)
{
    // The vector of the macroblock's first block stands for the whole macroblock. A wrong guess
    // costs only time, since nothing read here enters the prediction.
    const int idx = blockIndex(cc, bx, by);
    const int refIndex = cc->refIndices[idx];
    if (!refUsable(cc, refIndex))
        return;
    const TrovPicture *ref = cc->refPictures[refIndex];
    const int stride = ref->lumaStride ? ref->lumaStride : cc->lumaStride;
    const int pw = ref->width ? ref->width : cc->width;
    const int ph = ref->height ? ref->height : cc->height;
    // bx counts 4x4 blocks, so bx >> 2 is the macroblock column. Column 5 has turn 1 and asks for
    // rows 4 to 7.
    const int turn = (bx >> 2) & 3;
    const long border = TROV_PICTURE_BORDER;
    const long x = clampLL(4LL * bx + (cc->motionVectors[idx][0] >> 2) + 64, -border, pw + border - 1);
    // The upper bound leaves room for the four rows touched below: at y = ph + border - 4 the last
    // one is ph + border - 1, the final row of the padding.
    const long y = clampLL(4LL * by + (cc->motionVectors[idx][1] >> 2) + 4 * turn, -border, ph + border - 4);
    const uint8_t *luma = ref->lumaPlane + y * stride + x;
    for (int r = 0; r < 4; ++r)
        __builtin_prefetch(luma + static_cast<long>(r) * stride);
    if (cc->yuv444 || !ref->cbPlane || !ref->crPlane)
        return;
    const int cs = ref->chromaStride ? ref->chromaStride : cc->chromaStride;
    const int cw = ref->chromaWidth ? ref->chromaWidth : pw >> 1;
    const int ch = ref->chromaHeight ? ref->chromaHeight : ph >> 1;
    const long cx = clampLL(x >> 1, -border, cw + border - 1);
    // The luma turn is taken out before halving and put back as two chroma rows per turn. With y =
    // 44 in turn 3 this gives (44 - 12) / 2 + 6 = 22, so rows 22 and 23 are fetched.
    const long cy = clampLL((y - 4 * turn) / 2 + 2 * turn, -border, ch + border - 2);
    for (int r = 0; r < 2; ++r) {
        __builtin_prefetch(ref->cbPlane + (cy + r) * cs + cx);
        __builtin_prefetch(ref->crPlane + (cy + r) * cs + cx);
    }
}

} // namespace

// Gives callers the luma step alone, with a destination and stride of their choice; the grey fill
// and the -1 for an unusable reference apply here as well.
int trovPredictLumaBlock(TrovCodingContext *cc, uint8_t *dst, int dstStride, int bx, int by, int width, int height)
{
    return predictLuma(cc, dst, dstStride, bx, by, width, height);
}

// One partition covers everything, so the vector and reference of the macroblock's first block
// decide all its samples.
int trovPredictInter16x16(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *)
{
    prefetchReferenceAhead(cc, cc->mbBlockX, cc->mbBlockY);
    const int n = cc->chromaMbSize;
    return partition(cc, ctx, cc->mbBlockX, cc->mbBlockY, 0, 16, 16, 0, n, n);
}

int trovPredictInter16x8(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *)
{
    prefetchReferenceAhead(cc, cc->mbBlockX, cc->mbBlockY);
    const int n = cc->chromaMbSize, bx = cc->mbBlockX, by = cc->mbBlockY;
    if (partition(cc, ctx, bx, by, 0, 16, 8, 0, n, n / 2) < 0)
        return -1;
    // Block positions count in fours, so 8 luma rows down is by + 2, while the luma offset is 8
    // rows of 16. With n = 8 the chroma offset is 4 * 16 = 64, or row 4.
    return partition(cc, ctx, bx, by + 2, 8 * 16, 16, 8, (n / 2) * 16, n, n / 2);
}

int trovPredictInter8x16(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *)
{
    prefetchReferenceAhead(cc, cc->mbBlockX, cc->mbBlockY);
    const int n = cc->chromaMbSize, bx = cc->mbBlockX, by = cc->mbBlockY;
    if (partition(cc, ctx, bx, by, 0, 8, 16, 0, n / 2, n) < 0)
        return -1;
    // The right half starts 8 luma samples across: two blocks in bx, 8 in the luma offset and n /
    // 2 in the chroma offset.
    return partition(cc, ctx, bx + 2, by, 8, 8, 16, n / 2, n / 2, n);
}

namespace {
// a and b count 4x4 blocks across and down, and the result is in the 16-wide layout: (2, 2) gives
// 64 * 2 + 4 * 2 = 136, which is row 8, column 8.
inline int lumaOffset(int a, int b) { return 64 * b + 4 * a; }
} // namespace

int trovPredictSub8x8(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *, int a, int b)
{
    // One shift halves row and column together, which holds because the quarters start on even
    // rows: with chromaShift 1, 136 becomes 68, row 4, column 4. Half of the chroma macroblock's
    // size then covers the quarter.
    const int h = cc->chromaMbSize, L = lumaOffset(a, b), C = L >> cc->chromaShift;
    return partition(cc, ctx, cc->mbBlockX + a, cc->mbBlockY + b, L, 8, 8, C, h / 2, h / 2);
}

int trovPredictSub8x4(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *, int a, int b)
{
    const int h = cc->chromaMbSize, L = lumaOffset(a, b), C = L >> cc->chromaShift;
    const int bx = cc->mbBlockX + a, by = cc->mbBlockY + b;
    if (partition(cc, ctx, bx, by, L, 8, 4, C, h / 2, h / 4) < 0)
        return -1;
    // The lower half is one block down: 4 luma rows are 64 in the offset, and h / 4 chroma rows
    // are 16 * (h / 4), or 32 when h is 8.
    return partition(cc, ctx, bx, by + 1, L + 64, 8, 4, C + 16 * (h / 4), h / 2, h / 4);
}

int trovPredictSub4x8(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *, int a, int b)
{
    const int h = cc->chromaMbSize, L = lumaOffset(a, b), C = L >> cc->chromaShift;
    const int bx = cc->mbBlockX + a, by = cc->mbBlockY + b;
    if (partition(cc, ctx, bx, by, L, 4, 8, C, h / 4, h / 2) < 0)
        return -1;
    // The right half is one block across, 4 luma samples and h / 4 chroma samples further along
    // the same row.
    return partition(cc, ctx, bx + 1, by, L + 4, 4, 8, C + h / 4, h / 4, h / 2);
}

int trovPredictSub4x4(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *, int a, int b)
{
    const int h = cc->chromaMbSize, L = lumaOffset(a, b), C = L >> cc->chromaShift;
    const int s = cc->yuv444 ? 4 : 2;
    const int bx = cc->mbBlockX + a, by = cc->mbBlockY + b;
    static const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
    static const int lumaOff[4] = {0, 4, 64, 68};
    // s is the chroma width of a 4x4 luma block. With s = 2 the offsets are 0, 2, 32 and 34, the
    // last being row 2, column 2; with s = 4 they equal the luma offsets.
    const int chromaOff[4] = {0, s, 16 * s, 17 * s};
    for (int i = 0; i < 4; ++i)
        if (partition(cc, ctx, bx + dx[i], by + dy[i], L + lumaOff[i], 4, 4, C + chromaOff[i], h / 4, h / 4) < 0)
            return -1;
    return 0;
}

int trovPredictInter8x8(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb)
{
    prefetchReferenceAhead(cc, cc->mbBlockX, cc->mbBlockY);
    // The quarters go left to right, then down, in the order of subMbTypes; the offsets count 4x4
    // blocks.
    static const int offA[4] = {0, 2, 0, 2}, offB[4] = {0, 0, 2, 2};
    for (int i = 0; i < 4; ++i) {
        int rc;
        switch (mb->subMbTypes[i]) {
        case 4: rc = trovPredictSub8x8(cc, ctx, mb, offA[i], offB[i]); break;
        case 5: rc = trovPredictSub8x4(cc, ctx, mb, offA[i], offB[i]); break;
        case 6: rc = trovPredictSub4x8(cc, ctx, mb, offA[i], offB[i]); break;
        case 7: rc = trovPredictSub4x4(cc, ctx, mb, offA[i], offB[i]); break;
        default: // the reader admits only 4 .. 7
            trovReportError("comp_lib/inter_pred", __LINE__, "inter prediction: illegal sub-macroblock type", -1);
            rc = -1;
            break;
        }
        // The first failure ends the macroblock, and quarters already predicted stay in the
        // picture.
        if (rc < 0)
            return -1;
    }
    return 0;
}

int trovPredictInterMb(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *)
{
    TrovPicture *cur = cc->currentPicture;
    const int bx = cc->mbBlockX, by = cc->mbBlockY;
    // Checking the reference up front is what allows the result of the luma call below to be
    // ignored and the chroma step to follow without a test of its own.
    if (!cur || !refUsable(cc, cc->refIndices[blockIndex(cc, bx, by)])) {
        refuseReference(__LINE__);
        return -1;
    }
    prefetchReferenceAhead(cc, bx, by);
    trovPredictLumaBlock(cc, cur->lumaPlane + cc->mbLumaOffset, cc->lumaStride, bx, by, 16, 16);
    const int n = cc->chromaMbSize;
    return chromaBlock(cc, ctx, bx, by, 0, n, n);
}

namespace {

// Whole-block copy of W x H samples, one fixed-size memcpy per row, inlined
// here (a zero-vector P_Skip is the commonest macroblock of a still scene).
template<int W, int H> inline void copyRows(uint8_t *dst, const uint8_t *src, long stride)
{
    for (int y = 0; y < H; ++y)
        std::memcpy(dst + y * stride, src + y * stride, W);
}

} // namespace

// With a zero vector the source lies at the same offsets as the destination, so plain copies
// replace the kernels. One stride serves both sides, which requires the reference planes to be
// laid out like those of the open picture.
int trovPredictSkipZeroMv(TrovCodingContext *cc, TrovMacroblock *, int refIndex)
{
    TrovPicture *cur = cc->currentPicture;
    if (!cur || !refUsable(cc, refIndex)) {
        refuseReference(__LINE__);
        return -1;
    }
    prefetchReferenceAhead(cc, cc->mbBlockX, cc->mbBlockY);
    const TrovPicture *ref = cc->refPictures[refIndex];
    copyRows<16, 16>(cur->lumaPlane + cc->mbLumaOffset, ref->lumaPlane + cc->mbLumaOffset, cc->lumaStride);
    const long off = static_cast<long>(cc->chromaMbTop) * cc->chromaStride + cc->chromaMbLeft;
    if (cc->yuv444) {
        copyRows<16, 16>(cur->cbPlane + off, ref->cbPlane + off, cc->chromaStride);
        copyRows<16, 16>(cur->crPlane + off, ref->crPlane + off, cc->chromaStride);
    } else {
        copyRows<8, 8>(cur->cbPlane + off, ref->cbPlane + off, cc->chromaStride);
        copyRows<8, 8>(cur->crPlane + off, ref->crPlane + off, cc->chromaStride);
    }
    return 0;
}

// ---- Encoder ----

uint8_t *trovEncoderChromaPredBuffer(TrovCodingContext *cc, int plane) { return cc->intra16x16Pred[plane & 1]; }

namespace {

// All the planes are entered at the same offset, and the fetch slots get a single stride for them,
// so the half-sample planes must share the integer plane's layout.
inline void setFetchPlanes(TrovContext *ctx, const TrovPicture *ref, long offset)
{
    ctx->fetchPlanes[0] = ref->lumaPlane + offset;
    // Without half-sample planes the encoder's vectors are whole-sample
    // vectors and only the integer plane is read.
    ctx->fetchPlanes[1] = ref->halfHorzPlane ? ref->halfHorzPlane + offset : ctx->fetchPlanes[0];
    ctx->fetchPlanes[2] = ref->halfVertPlane ? ref->halfVertPlane + offset : ctx->fetchPlanes[0];
    ctx->fetchPlanes[3] = ref->centrePlane ? ref->centrePlane + offset : ctx->fetchPlanes[0];
}

// Unlike chromaDec there is no fallback: ctx must be non-null and its slot filled before an
// encoder prediction runs.
inline TrovPredictChromaEncFn chromaEnc(TrovCodingContext *, TrovContext *ctx)
{
    return ctx->kernels.predictChromaEnc();
}

} // namespace

void trovPredictInter16x16Enc(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, const uint8_t **pred,
                              int *predStride)
{
    const int r = mb->refIndex;
    if (!refUsable(cc, r)) {
        // The output pointer and stride are set on this path too, so the caller can go on with a
        // grey prediction.
        fillBlock(ctx->mbPredLuma, 16, 16, 16, 128);
        *pred = ctx->mbPredLuma;
        *predStride = 16;
        return;
    }
    setFetchPlanes(ctx, cc->refPictures[r], cc->mbLumaOffset);
    // Whole-macroblock records are indexed by reference, one for each, so the vector used belongs
    // to the reference chosen in mb.
    const TrovPartitionRecord *part = &ctx->partitions[r];
    // The fetch gets the stride by address and returns the pointer to use. Callers must take *pred
    // and *predStride together and not assume that the samples lie in mbPredLuma.
    int stride = 16;
    *pred = ctx->kernels.fetchLumaRef(ctx->fetchPlanes, cc->lumaStride, ctx->mbPredLuma, &stride, part->mvx, part->mvy,
                                      16, 16);
    *predStride = stride;
    // Chroma goes into the first two intra16x16Pred buffers, so an Intra 16x16 prediction kept
    // there does not outlive this call.
    chromaEnc(cc, ctx)(cc, trovEncoderChromaPredBuffer(cc, 0), trovEncoderChromaPredBuffer(cc, 1), part, r,
                       cc->mbBlockX, cc->mbBlockY, cc->chromaMbSize, cc->chromaMbSize);
}

// x and y are sample offsets within the macroblock, 0 or 8, unlike the 4x4 block counts that the
// decoder's functions take; i is the number of the quarter.
void trovPredictSub8x8Enc(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int x, int y, int i)
{
    const int r = mb->refIndex;
    if (!refUsable(cc, r)) {
        fillBlock(ctx->mbPredLuma + 16 * y + x, 16, 8, 8, 128);
        return;
    }
    setFetchPlanes(ctx, cc->refPictures[r], cc->mbLumaOffset + static_cast<long>(y) * cc->lumaStride + x);
    // The records of the quarters follow the 16x16 ones, and all four quarters share the reference
    // in mb->refIndex.
    const TrovPartitionRecord *part = &ctx->partitions[TROV_PARTITION_RECORDS_16x16 + (i & 3)];
    // The copying fetch is used so that the quarters come together in one 16-wide buffer; separate
    // plane pointers could not be passed on as a single prediction.
    ctx->kernels.fetchLumaCopy(ctx->fetchPlanes, cc->lumaStride, ctx->mbPredLuma + 16 * y + x, 16, part->mvx, part->mvy,
                               8, 8);
    // The luma offset shifts down to the chroma one: with chromaShift 1 the last quarter, at (8,
    // 8), goes from 136 to 68.
    const int off = (16 * y + x) >> cc->chromaShift;
    chromaEnc(cc, ctx)(cc, trovEncoderChromaPredBuffer(cc, 0) + off, trovEncoderChromaPredBuffer(cc, 1) + off, part, r,
                       cc->mbBlockX + x / 4, cc->mbBlockY + y / 4, cc->chromaMbSize / 2, cc->chromaMbSize / 2);
}

void trovPredictInterP8x8Enc(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, const uint8_t **pred,
                             int *predStride)
{
    static const int xs[4] = {0, 8, 0, 8}, ys[4] = {0, 0, 8, 8};
    for (int i = 0; i < 4; ++i) {
        const int t = mb->subMbTypes[i];
        // The range test guards the table read, and a null entry is passed over, so a quarter of
        // such a type keeps whatever mbPredLuma already held.
        const TrovSubPredictFn f = (t >= 0 && t < 8) ? TrovSubPredictTable[t] : nullptr;
        if (f)
            f(cc, ctx, mb, xs[i], ys[i], i);
    }
    *pred = ctx->mbPredLuma;
    *predStride = 16;
}

void trovPredictInter16x8EncStub(TrovCodingContext *, TrovContext *, TrovMacroblock *, const uint8_t **, int *) { }
void trovPredictInter8x16EncStub(TrovCodingContext *, TrovContext *, TrovMacroblock *, const uint8_t **, int *) { }
void trovPredictSub8x4EncStub(TrovCodingContext *, TrovContext *, TrovMacroblock *, int, int, int) { }
void trovPredictSub4x8EncStub(TrovCodingContext *, TrovContext *, TrovMacroblock *, int, int, int) { }
void trovPredictSub4x4EncStub(TrovCodingContext *, TrovContext *, TrovMacroblock *, int, int, int) { }

// Entries 0, 4 to 7 and 9 to 12 are null, so an entry must be tested before it is called.
const TrovMbPredictFn TrovMbPredictTable[13] = {
    nullptr,
    trovPredictInter16x16Enc,
    trovPredictInter16x8EncStub,
    trovPredictInter8x16EncStub,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    trovPredictInterP8x8Enc,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The index is the same sub-macroblock type that trovPredictInter8x8 switches on, with 4 for an
// undivided 8x8 quarter.
const TrovSubPredictFn TrovSubPredictTable[8] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    trovPredictSub8x8Enc,
    trovPredictSub8x4EncStub,
    trovPredictSub4x8EncStub,
    trovPredictSub4x4EncStub,
};
