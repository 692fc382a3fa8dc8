// Portable chroma motion compensation (bilinear, clause 8.4.2.2.2).
#include "mc_chroma.h"

#include <cstring>

#include "trov_types.h"

namespace {

// One plane of a block.  S is the weight sum's shift: 3 for eighth samples
// (4:2:0), 2 for quarter samples (4:4:4).
template<int S> void chromaPlane(uint8_t *d, int ds, const uint8_t *s, int ss, int fx, int fy, int w, int h, int kind)
{
    // The weights of two neighbouring samples add up to this value, 8 or 4. fx and fy have to lie
    // in 0 to one - 1.
    const int one = 1 << S;
    switch (kind) {
    case 0:
        for (int r = 0; r < h; ++r)
            std::memcpy(d + r * ds, s + r * ss, w);
        break;
    // Each sample is mixed with its right neighbour, so one column beyond the block is read.
    // Adding half of one rounds to nearest: samples 10 and 20 at fx 2 of 8 give (60 + 40 + 4) >> 3
    // = 13.
    case 1:
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const uint8_t *p = s + r * ss + c;
                d[r * ds + c] = static_cast<uint8_t>(((one - fx) * p[0] + fx * p[1] + (one >> 1)) >> S);
            }
        break;
    // The same with the sample one row below, so one row beyond the block is read.
    case 2:
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const uint8_t *p = s + r * ss + c;
                d[r * ds + c] = static_cast<uint8_t>(((one - fy) * p[0] + fy * p[ss] + (one >> 1)) >> S);
            }
        break;
    // Both directions at once. The weights multiply to one * one, 64 for eighth samples, so the
    // rounding term is 32 and the shift 6. Rounding happens only once, at the end; rounding after
    // each direction could give a different result.
    default:
        for (int r = 0; r < h; ++r) {
            const uint8_t *p = s + r * ss;
            // Column terms (one - fy) A + fy C of the current and next column.
            int left = (one - fy) * p[0] + fy * p[ss];
            for (int c = 0; c < w; ++c) {
                // The right-hand column of one sample is the left-hand column of the next, so it
                // is kept and each column is weighted only once per row.
                const int right = (one - fy) * p[c + 1] + fy * p[c + 1 + ss];
                d[r * ds + c] = static_cast<uint8_t>(((one - fx) * left + fx * right + (1 << (2 * S - 1))) >> (2 * S));
                left = right;
            }
        }
        break;
    }
}

// Predicts both chroma planes with the same vector and a width fixed at compile time. It takes the
// whole vector and keeps only the fraction, because the whole-sample part is already in the source
// pointers.
template<int W, int Kind>
void chroma420(uint8_t *d1, uint8_t *d2, int ds, const uint8_t *s1, const uint8_t *s2, int stride, int x, int y, int h)
{
    chromaPlane<3>(d1, ds, s1, stride, x & 7, y & 7, W, h, Kind);
    chromaPlane<3>(d2, ds, s2, stride, x & 7, y & 7, W, h, Kind);
}

// Unlike the 4:2:0 form, this one expects fx and fy already reduced to the fraction 0 to 3, and
// takes the width at run time.
template<int Kind>
void chroma444(uint8_t *d1, uint8_t *d2, int ds, const uint8_t *s1, const uint8_t *s2, int stride, int fx, int fy,
               int w, int h)
{
    chromaPlane<2>(d1, ds, s1, stride, fx, fy, w, h, Kind);
    chromaPlane<2>(d2, ds, s2, stride, fx, fy, w, h, Kind);
}

} // namespace

// Makes the plain functions for widths 2, 4 and 8 of one filter kind, all with the same signature
// so that they fit into the function table.
#define TROV_CHROMA420_DEF(name, kind)                                                                            \
    void trovChroma420##name##2(uint8_t * d1, uint8_t * d2, int ds, const uint8_t *s1, const uint8_t *s2, int st, \
                                int x, int y, int h)                                                              \
    {                                                                                                             \
        chroma420<2, kind>(d1, d2, ds, s1, s2, st, x, y, h);                                                      \
    }                                                                                                             \
    void trovChroma420##name##4(uint8_t * d1, uint8_t * d2, int ds, const uint8_t *s1, const uint8_t *s2, int st, \
                                int x, int y, int h)                                                              \
    {                                                                                                             \
        chroma420<4, kind>(d1, d2, ds, s1, s2, st, x, y, h);                                                      \
    }                                                                                                             \
    void trovChroma420##name##8(uint8_t * d1, uint8_t * d2, int ds, const uint8_t *s1, const uint8_t *s2, int st, \
                                int x, int y, int h)                                                              \
    {                                                                                                             \
        chroma420<8, kind>(d1, d2, ds, s1, s2, st, x, y, h);                                                      \
    }
TROV_CHROMA420_DEF(Copy, 0)
TROV_CHROMA420_DEF(Horz, 1)
TROV_CHROMA420_DEF(Vert, 2)
TROV_CHROMA420_DEF(Bilinear, 3)
#undef TROV_CHROMA420_DEF

#define TROV_CHROMA444_DEF(name, kind)                                                                               \
    void trovChroma444##name(uint8_t *d1, uint8_t *d2, int ds, const uint8_t *s1, const uint8_t *s2, int st, int fx, \
                             int fy, int w, int h)                                                                   \
    {                                                                                                                \
        chroma444<kind>(d1, d2, ds, s1, s2, st, fx, fy, w, h);                                                       \
    }
TROV_CHROMA444_DEF(Copy, 0)
TROV_CHROMA444_DEF(Horz, 1)
TROV_CHROMA444_DEF(Vert, 2)
TROV_CHROMA444_DEF(Bilinear, 3)
#undef TROV_CHROMA444_DEF

namespace {
// A row holds four filter kinds of nine entries each, indexed by 9 * kind + width - 2. The struct
// is there because a function cannot return a bare array.
struct Table420 {
    TrovChroma420Fn t[4][36];
};
constexpr Table420 makeTable420()
{
    // Everything starts as null and only widths 2, 4 and 8 are filled in, so a lookup with any
    // other width gives a null pointer.
    Table420 tab{};
    for (int level = 0; level < 4; ++level) {
        tab.t[level][0] = trovChroma420Copy2;
        tab.t[level][2] = trovChroma420Copy4;
        // Width 8 is entry 6 of each kind, so the horizontal filter for it is at 9 + 6 = 15 and
        // the bilinear one at 27 + 6 = 33.
        tab.t[level][6] = trovChroma420Copy8;
        tab.t[level][9] = trovChroma420Horz2;
        tab.t[level][11] = trovChroma420Horz4;
        tab.t[level][15] = trovChroma420Horz8;
        tab.t[level][18] = trovChroma420Vert2;
        tab.t[level][20] = trovChroma420Vert4;
        tab.t[level][24] = trovChroma420Vert8;
        tab.t[level][27] = trovChroma420Bilinear2;
        tab.t[level][29] = trovChroma420Bilinear4;
        tab.t[level][33] = trovChroma420Bilinear8;
    }
    // SSE2 (the highest level): the one kernel serves every fraction.
    tab.t[3][15] = tab.t[3][24] = tab.t[3][33] = trovChroma420Bilinear8Sse2;
    // The 8-wide copy in entry 6 is left as it is, since a whole-sample vector needs no weighting.
    return tab;
}
constexpr Table420 kTable420 = makeTable420();
} // namespace

// The public table is a plain array, so the entries are spelled out one by one from the constant
// built above.
const TrovChroma420Fn TrovChromaMcTable420[4][36] = {
#define TROV_R(l)                                                                                               \
    {                                                                                                           \
        kTable420.t[l][0], kTable420.t[l][1], kTable420.t[l][2], kTable420.t[l][3], kTable420.t[l][4],          \
            kTable420.t[l][5], kTable420.t[l][6], kTable420.t[l][7], kTable420.t[l][8], kTable420.t[l][9],      \
            kTable420.t[l][10], kTable420.t[l][11], kTable420.t[l][12], kTable420.t[l][13], kTable420.t[l][14], \
            kTable420.t[l][15], kTable420.t[l][16], kTable420.t[l][17], kTable420.t[l][18], kTable420.t[l][19], \
            kTable420.t[l][20], kTable420.t[l][21], kTable420.t[l][22], kTable420.t[l][23], kTable420.t[l][24], \
            kTable420.t[l][25], kTable420.t[l][26], kTable420.t[l][27], kTable420.t[l][28], kTable420.t[l][29], \
            kTable420.t[l][30], kTable420.t[l][31], kTable420.t[l][32], kTable420.t[l][33], kTable420.t[l][34], \
            kTable420.t[l][35]                                                                                  \
    }
    TROV_R(0), TROV_R(1), TROV_R(2), TROV_R(3)
#undef TROV_R
};

// The first index is the level and the second the filter kind. There is no width index, as these
// kernels take any width, and all four levels use the same functions.
const TrovChroma444Fn TrovChromaMcTable444[4][4] = {
    {trovChroma444Copy, trovChroma444Horz, trovChroma444Vert, trovChroma444Bilinear},
    {trovChroma444Copy, trovChroma444Horz, trovChroma444Vert, trovChroma444Bilinear},
    {trovChroma444Copy, trovChroma444Horz, trovChroma444Vert, trovChroma444Bilinear},
    {trovChroma444Copy, trovChroma444Horz, trovChroma444Vert, trovChroma444Bilinear},
};

// ---- Block and macroblock paths ----

namespace {

// Where to read a block from: either straight in the reference picture or in a caller's scratch.
// The pointers are borrowed, so a scratch has to outlive this record. When valid is false the
// pointers are null and must not be used.
struct ChromaSources {
    const uint8_t *s1;
    const uint8_t *s2;
    int stride;
    bool valid;
};

// Scratch of one predicted block per plane with one extra row and column.
struct ChromaScratch {
    // The largest block is 16 by 16 in 4:4:4, and the bilinear filter needs one more row and
    // column. Rows are always 17 apart, also for smaller blocks.
    uint8_t p1[17 * 17];
    uint8_t p2[17 * 17];
};

inline long long clampLL(long long v, long long lo, long long hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The samples of a block reaching beyond the padded border, fetched with
// coordinates clamped to the picture, which is what the border replicates.
__attribute__((noinline)) void fetchClamped(const TrovPicture *ref, int stride, int cw, int ch, long long xi,
                                            long long yi, int w, int h, ChromaScratch *scratch)
{
    // Both loops run up to and including h and w, to fetch the extra row and column the filters
    // read.
    for (int r = 0; r <= h; ++r) {
        const long long sy = clampLL(yi + r, 0, ch - 1);
        for (int c = 0; c <= w; ++c) {
            // In a picture 100 samples wide, a block starting at column 150 gets column 99 for
            // every sample. The 64-bit coordinates keep far-off vectors from overflowing on the
            // way.
            const long long sx = clampLL(xi + c, 0, cw - 1);
            scratch->p1[r * 17 + c] = ref->cbPlane[sy * stride + sx];
            scratch->p2[r * 17 + c] = ref->crPlane[sy * stride + sx];
        }
    }
}

// The reference planes at chroma sample (xi, yi) for a w x h block (reading
// one further column and row).  Inside the padded border the planes are read
// directly; beyond it through fetchClamped.  In line in every caller: a
// partition's chroma kernel is little more work than a call returning this
// record.
inline __attribute__((always_inline)) ChromaSources chromaSources(TrovCodingContext *cc, int refIndex, long long xi,
                                                                  long long yi, int w, int h, ChromaScratch *scratch)
{
    ChromaSources out{nullptr, nullptr, 0, false};
    // A negative index, as intra blocks have, or one past the list returns an invalid record,
    // which the callers answer with grey.
    if (refIndex < 0 || refIndex >= TROV_MAX_REFS || refIndex >= cc->refCount)
        return out;
    const TrovPicture *ref = cc->refPictures[refIndex];
    if (!ref || !ref->cbPlane || !ref->crPlane)
        return out;
    // A picture's own stride and size come first, and zero means that the context's value applies.
    const int stride = ref->chromaStride ? ref->chromaStride : cc->chromaStride;
    int cw = ref->chromaWidth ? ref->chromaWidth : cc->chromaWidth;
    int ch = ref->chromaHeight ? ref->chromaHeight : cc->chromaHeight;
    // If neither gives a usable size, it is derived from the luma size by the format's shift.
    if (cw <= 0 || ch <= 0) {
        cw = ref->width >> cc->chromaShift;
        ch = ref->height >> cc->chromaShift;
    }
    const long long border = TROV_PICTURE_BORDER;
    // Column xi + w is the extra one the filters read, so it must be no further than the last
    // border column, cw - 1 + border. The same holds for the rows. Copies are held to this limit
    // too, although they read less.
    if (xi >= -border && yi >= -border && xi + w <= cw - 1 + border && yi + h <= ch - 1 + border) {
        // The offset is negative for a block starting in the top or left border, which works
        // because the border lies in front of the plane pointer.
        const long off = static_cast<long>(yi * stride + xi);
        out = {ref->cbPlane + off, ref->crPlane + off, stride, true};
        return out;
    }
    // The returned stride must be the scratch's 17, not the picture's.
    fetchClamped(ref, stride, cw, ch, xi, yi, w, h, scratch);
    out = {scratch->p1, scratch->p2, 17, true};
    return out;
}

// 128 is the chroma value without colour. It gives a block with no usable reference a defined
// content instead of leaving old samples in place.
void fillGrey(uint8_t *d1, uint8_t *d2, int ds, int w, int h)
{
    for (int r = 0; r < h; ++r) {
        std::memset(d1 + r * ds, 128, w);
        std::memset(d2 + r * ds, 128, w);
    }
}

// The motion arrays run column by column, so the block column is multiplied by the number of rows.
// This is the layout syncMbRecord fills.
inline const int32_t *blockVector(const TrovCodingContext *cc, int bx, int by)
{
    return cc->motionVectors[bx * cc->blockRows + by];
}
inline int blockRef(const TrovCodingContext *cc, int bx, int by) { return cc->refIndices[bx * cc->blockRows + by]; }

// wide8 and wide4, when given, predict the 8-wide and 4-wide blocks of
// every fraction.
inline __attribute__((always_inline)) void predict420(TrovCodingContext *cc, uint8_t *d1, uint8_t *d2, int ds, int x,
                                                      int y, int refIndex, int bx, int by, int w, int h,
                                                      TrovChroma420Fn wide8 = nullptr, TrovChroma420Fn wide4 = nullptr)
{
    // The scratch lives here, in the caller of chromaSources, because the kernel below may still
    // read from it. It is filled only for blocks beyond the border.
    ChromaScratch scratch;
    // A 4x4 luma block covers two chroma samples each way, and a quarter-sample luma vector counts
    // eighths of a chroma sample. The shift rounds down, so x = -3 is one sample to the left plus
    // a fraction of 5, and -8 + 5 = -3.
    const ChromaSources s = chromaSources(cc, refIndex, 2LL * bx + (x >> 3), 2LL * by + (y >> 3), w, h, &scratch);
    if (!s.valid) {
        fillGrey(d1, d2, ds, w, h);
        return;
    }
    // A whole-sample vector is a copy, which the fraction kernel would do
    // with a multiply per sample.
    if (wide8 && ((x | y) & 7) != 0 && (w == 8 || w == 4)) {
        (w == 8 ? wide8 : wide4)(d1, d2, ds, s.s1, s.s2, s.stride, x, y, h);
        // Two-wide blocks and whole-sample vectors go on to the table below. Only wide8 is tested
        // for null, so a caller that gives it must give wide4 as well.
        return;
    }
    const int kind = trovChromaKind(x & 7, y & 7);
    // For kind 1 and width 4 the index is 9 + 4 - 2 = 11, the 4-wide horizontal filter. The vector
    // is passed whole, as the kernels mask it themselves.
    cc->chromaMc420[9 * kind + w - 2](d1, d2, ds, s.s1, s.s2, s.stride, x, y, h);
}

void predict444(TrovCodingContext *cc, uint8_t *d1, uint8_t *d2, int ds, int x, int y, int refIndex, int bx, int by,
                int w, int h)
{
    ChromaScratch scratch;
    // In 4:4:4 chroma has the luma's resolution: four samples per block and quarter-sample
    // vectors. An x of -3 is one sample to the left plus a fraction of 1.
    const ChromaSources s = chromaSources(cc, refIndex, 4LL * bx + (x >> 2), 4LL * by + (y >> 2), w, h, &scratch);
    if (!s.valid) {
        fillGrey(d1, d2, ds, w, h);
        return;
    }
    const int kind = trovChromaKind(x & 3, y & 3);
    // The fractions are masked here because these kernels use them as they come.
    cc->chromaMc444[kind](d1, d2, ds, s.s1, s.s2, s.stride, x & 3, y & 3, w, h);
}

} // namespace

// Takes the vector and reference index stored for block (bx, by) and uses them for the whole width
// by height area. The motion arrays must therefore be filled first, and the area must not cross
// into a block with other motion.
void trovPredictChromaBlockDec(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, int dstStride, int bx, int by,
                               int width, int height)
{
    const int32_t *mv = blockVector(cc, bx, by);
    predict420(cc, dst1, dst2, dstStride, mv[0], mv[1], blockRef(cc, bx, by), bx, by, width, height);
}

// Uses the same stored motion, but 4-wide and 8-wide blocks with a fraction bypass the context's
// function table.
void trovPredictChromaBlockDecAvx2(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, int dstStride, int bx, int by,
                                   int width, int height)
{
    const int32_t *mv = blockVector(cc, bx, by);
    predict420(cc, dst1, dst2, dstStride, mv[0], mv[1], blockRef(cc, bx, by), bx, by, width, height,
               trovChroma420Bilinear8Avx2, trovChroma420Bilinear4Avx2);
}

void trovPredictChromaBlock444Dec(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, int dstStride, int bx, int by,
                                  int width, int height)
{
    const int32_t *mv = blockVector(cc, bx, by);
    predict444(cc, dst1, dst2, dstStride, mv[0], mv[1], blockRef(cc, bx, by), bx, by, width, height);
}

// The encoder's form takes the vector from the partition record and the reference as an argument,
// so a choice can be predicted before it is stored in the motion arrays. The destination rows are
// always 16 apart.
void trovPredictChromaBlockEnc(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, const TrovPartitionRecord *part,
                               int refIndex, int bx, int by, int width, int height)
{
    predict420(cc, dst1, dst2, 16, part->mvx, part->mvy, refIndex, bx, by, width, height);
}

void trovPredictChromaBlockEncAvx2(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, const TrovPartitionRecord *part,
                                   int refIndex, int bx, int by, int width, int height)
{
    predict420(cc, dst1, dst2, 16, part->mvx, part->mvy, refIndex, bx, by, width, height, trovChroma420Bilinear8Avx2,
               trovChroma420Bilinear4Avx2);
}

// Here the fixed row distance of 16 is just the width of a full 4:4:4 macroblock, so partitions
// land side by side in one macroblock buffer.
void trovPredictChromaBlock444Enc(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, const TrovPartitionRecord *part,
                                  int refIndex, int bx, int by, int width, int height)
{
    predict444(cc, dst1, dst2, 16, part->mvx, part->mvy, refIndex, bx, by, width, height);
}

// The case without motion: both 8x8 chroma blocks are copied from where the caller points. No
// vector, reference or border is looked at, so the sources must be valid for all eight rows.
void trovCopyChromaColocated420(uint8_t *dst1, uint8_t *dst2, const uint8_t *src1, const uint8_t *src2, int dstStride,
                                int srcStride)
{
    for (int r = 0; r < 8; ++r) {
        std::memcpy(dst1 + r * dstStride, src1 + r * srcStride, 8);
        std::memcpy(dst2 + r * dstStride, src2 + r * srcStride, 8);
    }
}

// The 4:4:4 form copies 16 by 16 samples per plane, four times as many, so the choice between the
// two must follow the chroma format.
void trovCopyChromaColocated444(uint8_t *dst1, uint8_t *dst2, const uint8_t *src1, const uint8_t *src2, int dstStride,
                                int srcStride)
{
    for (int r = 0; r < 16; ++r) {
        std::memcpy(dst1 + r * dstStride, src1 + r * srcStride, 16);
        std::memcpy(dst2 + r * dstStride, src2 + r * srcStride, 16);
    }
}
