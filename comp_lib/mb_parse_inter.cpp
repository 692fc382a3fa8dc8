// P-slice macroblock parsing of the TROV decoder: partitions, sub-macroblock
// types, reference indexes, motion vector differences and the vector
// predictors (clause 8.4.1.3 of H.264) that turn them into the picture's
// per-4x4 motion arrays, which the inter prediction, the deblocking filter
// and the prediction of later macroblocks read.
#include <algorithm>
#include <cstdint>

#include "cabac_syntax.h"
#include "codec_context.h"
#include "mb_dec.h"
#include "neighbour.h"
#include "slice_dec.h"
#include "trov_types.h"
#include "vlc_dec.h"

namespace {

// Vector components outside this range are refused: the standard's largest
// horizontal range (-2048 .. 2047.75 samples) covers every level's vertical
// range too, and it keeps sums of hostile differences far from overflow.
constexpr int32_t kMvMin = -8192 * 4;
constexpr int32_t kMvMax = 8192 * 4 - 1;

inline int blockIndex(const TrovCodingContext *cc, int bx, int by) { return bx * cc->blockColumnStride + by; }

using Candidate = TrovMvCandidate;

#if defined(__GNUC__)
#define TROV_FOLD_INLINE inline __attribute__((always_inline))
#else
#define TROV_FOLD_INLINE inline
#endif

// The block at (x4, y4) relative to the macroblock's top-left 4x4 block.
// In line, so that a caller with constant coordinates keeps only the one
// look-up they name.
TROV_FOLD_INLINE Candidate candidateAt(const TrovCodingContext *cc, const TrovMacroblock *mb,
                                       const TrovMvPredNeighbours *nb, int x4, int y4, unsigned decodedMask)
{
    Candidate c;
    auto take = [&c](int32_t ref, const int32_t *mv) {
        c.ref = ref;
        c.mv[0] = mv[0];
        c.mv[1] = mv[1];
    };
    if (y4 < 0) {
        if (x4 < 0)
            take(nb->refD, nb->mvD);
        else if (x4 < 4)
            take(nb->refB[x4], nb->mvB[x4]);
        else if (x4 == 4)
            take(nb->refC, nb->mvC);
        return c;
    }
    if (y4 > 3)
        return c;
    if (x4 < 0) {
        take(nb->refA[y4], nb->mvA[y4]);
        return c;
    }
    // Inside the macroblock: only blocks already decoded in it; to the right
    // of the macroblock nothing is decoded yet.
    if (x4 > 3 || !(decodedMask & (1u << (x4 + 4 * y4))))
        return c;
    const int i = blockIndex(cc, 4 * mb->mbX + x4, 4 * mb->mbY + y4);
    c.ref = cc->refIndices[i];
    c.mv[0] = cc->motionVectors[i][0];
    c.mv[1] = cc->motionVectors[i][1];
    return c;
}

int refuse(const char *text)
{
    TROV_REPORT_ERROR(text, 400);
    return -1;
}

// Resolves a decoded ref_idx: an index naming no picture of list 0 falls
// back towards 0; -1 when even index 0 is empty.
int usableReference(const TrovCodingContext *cc, int refIdx)
{
    for (int r = refIdx; r >= 0; --r)
        if (r < cc->refCount && r < TROV_MAX_REFS && cc->refPictures[r] && cc->refPictures[r]->lumaPlane)
            return r;
    return -1;
}

struct PartitionReader {
    TrovCodingContext *cc;
    TrovSliceDecState *s;
    TrovMacroblock *mb;
    TrovMvPredNeighbours nb;
    unsigned decoded = 0;
    bool cabac;
    int activeRefs;

    // The block maps are written through locals: stores through them could
    // otherwise alias the context's fields and force reloads.
    void fillRefs(int x4, int y4, int w4, int h4, int ref)
    {
        const int stride = cc->blockColumnStride;
        int32_t *column = cc->refIndices + blockIndex(cc, 4 * mb->mbX + x4, 4 * mb->mbY + y4);
        for (int x = 0; x < w4; ++x, column += stride)
            for (int y = 0; y < h4; ++y)
                column[y] = ref;
    }

    // ref_idx of one partition (or quadrant); the resolved index, or -1.
    int readRef(int x4, int y4, int w4, int h4, bool readIt)
    {
        int ref = 0;
        if (readIt) {
            if (cabac)
                ref = trovReadRefIdx_CABAC(cc, mb, x4, y4, w4, h4);
            else
                ref = trovReadRefIdxCavlc(s->br, activeRefs);
            if (ref < 0)
                return refuse("ReadMb_P: ref_idx_l0 could not be read");
            if (ref >= TROV_MAX_REFS)
                return refuse("ReadMb_P: ref_idx_l0 out of range");
        }
        const int usable = usableReference(cc, ref);
        if (usable < 0)
            return refuse("ReadMb_P: ref_idx_l0 names no reference picture");
        fillRefs(x4, y4, w4, h4, usable);
        return usable;
    }

    // mvd of one partition added to its predictor; the vector goes into
    // the partition's blocks, which then count as decoded. 0 or -1.
    int readMotion(int x4, int y4, int w4, int h4, int ref)
    {
        int32_t mvd[2] = {0, 0};
        if (cabac) {
            if (trovReadMvd_CABAC(cc, mb, x4, y4, w4, h4, &mvd[0], &mvd[1]) < 0)
                return refuse("ReadMb_P: mvd_l0 could not be read");
        } else if (trovReadMvdCavlc(s->br, &mvd[0], &mvd[1]) < 0) {
            return refuse("ReadMb_P: mvd_l0 could not be read");
        }
        int32_t pred[2];
        trovPredictPartitionMvDec(cc, mb, &nb, x4, y4, w4, h4, ref, decoded, pred);
        int32_t mv[2];
        for (int c = 0; c < 2; ++c) {
            const int64_t v = int64_t(pred[c]) + mvd[c];
            if (v < kMvMin || v > kMvMax)
                return refuse("ReadMb_P: motion vector out of range");
            mv[c] = static_cast<int32_t>(v);
        }
        const int stride = cc->blockColumnStride;
        int32_t(*column)[2] = cc->motionVectors + blockIndex(cc, 4 * mb->mbX + x4, 4 * mb->mbY + y4);
        for (int x = 0; x < w4; ++x, column += stride)
            for (int y = 0; y < h4; ++y) {
                column[y][0] = mv[0];
                column[y][1] = mv[1];
            }
        // The partition's blocks in the decoded mask: w4 bits in each of h4
        // rows.
        const unsigned rowBits = (1u << w4) - 1;
        for (int y = 0; y < h4; ++y)
            decoded |= rowBits << (x4 + 4 * (y4 + y));
        return 0;
    }
};

// Sub-partitions of each sub_mb_type: count and size in 4x4 blocks.
constexpr int kSubParts[4] = {1, 2, 2, 4};
constexpr int kSubW[4] = {2, 2, 1, 1};
constexpr int kSubH[4] = {2, 1, 2, 1};

} // namespace

void trovReadMotionVectorPredictionDec(TrovCodingContext *cc, const TrovMacroblock *mb, TrovMvPredNeighbours *out,
                                       bool wholeMacroblock)
{
    const int bx = 4 * mb->mbX, by = 4 * mb->mbY;
    const TrovMacroblock *a = trovMbA(cc, mb);
    const TrovMacroblock *b = trovMbB(cc, mb);
    const TrovMacroblock *c = trovMbC(cc, mb);
    const TrovMacroblock *d = trovMbD(cc, mb);
    // Written in place, entry by entry: a set built in a local and copied
    // whole is read back in wide loads straight after its narrow stores,
    // which cannot be forwarded and stall. The context's arrays are held in
    // locals first, so the stores through out force no reloads of them.
    TrovMvPredNeighbours &n = *out;
    const int32_t *const refs = cc->refIndices;
    const int32_t(*const mvs)[2] = cc->motionVectors;
    const int stride = cc->blockColumnStride;
    // A neighbour's one block: -2 missing, -1 intra (or no motion arrays).
    auto block = [&](const TrovMacroblock *nb, int x, int y, int32_t *ref, int32_t mv[2]) {
        mv[0] = mv[1] = 0;
        if (!nb) {
            *ref = -2;
            return;
        }
        if (trovIsIntraMbType(nb->mbType) || !refs || !mvs) {
            *ref = -1;
            return;
        }
        const int i = x * stride + y;
        *ref = refs[i];
        mv[0] = mvs[i][0];
        mv[1] = mvs[i][1];
    };
    const int rows = wholeMacroblock ? 1 : 4;
    for (int i = 0; i < rows; ++i) {
        block(a, bx - 1, by + i, &n.refA[i], n.mvA[i]);
        block(b, bx + i, by - 1, &n.refB[i], n.mvB[i]);
    }
    for (int i = rows; i < 4; ++i) {
        n.refA[i] = n.refB[i] = 0;
        n.mvA[i][0] = n.mvA[i][1] = n.mvB[i][0] = n.mvB[i][1] = 0;
    }
    block(c, bx + 4, by - 1, &n.refC, n.mvC);
    block(d, bx - 1, by - 1, &n.refD, n.mvD);
}

namespace {

// The predictor of one partition. Whole: the partition is the whole
// macroblock (the commonest case by far), whose neighbours A, B, C and D
// are all outside it: its coordinates are constants and the look-ups fold
// to the four neighbour entries.
template<bool Whole>
TROV_FOLD_INLINE void predictPartitionMv(TrovCodingContext *cc, const TrovMacroblock *mb,
                                         const TrovMvPredNeighbours *nb, int x4, int y4, int w4, int h4, int refIdx,
                                         unsigned decodedMask, int32_t mv[2])
{
    if (Whole) {
        x4 = y4 = 0;
        w4 = h4 = 4;
        decodedMask = 0;
    }
    Candidate n[3];
    trovPartitionNeighbours([&](int x, int y) { return candidateAt(cc, mb, nb, x, y, decodedMask); }, x4, y4, w4, n);
    const Candidate &a = n[0], &b = n[1], &c = n[2];

    // Directional rules of the two-partition shapes.
    const Candidate *pick = nullptr;
    if (w4 == 4 && h4 == 2)
        pick = y4 == 0 ? (b.ref == refIdx ? &b : nullptr) : (a.ref == refIdx ? &a : nullptr);
    else if (w4 == 2 && h4 == 4)
        pick = x4 == 0 ? (a.ref == refIdx ? &a : nullptr) : (c.ref == refIdx ? &c : nullptr);
    if (pick) {
        mv[0] = pick->mv[0];
        mv[1] = pick->mv[1];
        return;
    }

    trovMedianMotionVector(a, b, c, refIdx, mv);
}

} // namespace

void trovPredictPartitionMvDec(TrovCodingContext *cc, const TrovMacroblock *mb, const TrovMvPredNeighbours *nb, int x4,
                               int y4, int w4, int h4, int refIdx, unsigned decodedMask, int32_t mv[2])
{
    if (x4 == 0 && y4 == 0 && w4 == 4 && h4 == 4)
        predictPartitionMv<true>(cc, mb, nb, 0, 0, 4, 4, refIdx, 0, mv);
    else
        predictPartitionMv<false>(cc, mb, nb, x4, y4, w4, h4, refIdx, decodedMask, mv);
}

void trovPredictSkipMvDec(TrovCodingContext *, const TrovMacroblock *, const TrovMvPredNeighbours *nb, int32_t mv[2])
{
    const Candidate a{nb->refA[0], {nb->mvA[0][0], nb->mvA[0][1]}};
    const Candidate b{nb->refB[0], {nb->mvB[0][0], nb->mvB[0][1]}};
    const Candidate c =
        nb->refC != -2 ? Candidate{nb->refC, {nb->mvC[0], nb->mvC[1]}} : Candidate{nb->refD, {nb->mvD[0], nb->mvD[1]}};
    trovSkipMotionVector(a, b, c, mv);
}

void trovClearMotionOfIntraMb(TrovContext *ctx, TrovMacroblock *mb)
{
    TrovCodingContext *cc = &ctx->coding;
    if (!cc->refIndices || !cc->motionVectors)
        return;
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) {
            const int i = blockIndex(cc, 4 * mb->mbX + x, 4 * mb->mbY + y);
            cc->refIndices[i] = -1;
            cc->motionVectors[i][0] = cc->motionVectors[i][1] = 0;
        }
}

namespace {

// Sets up the reader of a macroblock's partitions with its neighbour set;
// false (reported) when the slice cannot carry inter macroblocks.
bool startPartitions(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, PartitionReader *r,
                     bool wholeMacroblock)
{
    TrovCodingContext *cc = &ctx->coding;
    if (!s || !s->hdr || !cc->refIndices || !cc->motionVectors) {
        refuse("ReadMb_P: no slice or motion arrays");
        return false;
    }
    // Field by field: the neighbour set is written whole below, so it is
    // not cleared and copied first.
    r->cc = cc;
    r->s = s;
    r->mb = mb;
    r->decoded = 0;
    r->cabac = cc->entropyMode != 0;
    r->activeRefs = s->hdr->num_ref_idx_active;
    if (r->activeRefs < 1 || r->activeRefs > 32) {
        refuse("ReadMb_P: invalid number of active references");
        return false;
    }
    trovReadMotionVectorPredictionDec(cc, mb, &r->nb, wholeMacroblock);
    mb->isInter = 1;
    mb->cabacFlags &= ~1;
    for (auto &m : mb->absMvd)
        m[0] = m[1] = 0;
    return true;
}

// One or two partitions of w4 x h4 blocks: every ref_idx first, then every
// mvd pair, as the macroblock prediction syntax orders them.
int readPartitions(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, int type, int count, int w4, int h4)
{
    PartitionReader r;
    if (!startPartitions(ctx, s, mb, &r, count == 1))
        return -1;
    mb->mbType = type;
    for (int &t : mb->subMbTypes)
        t = type;
    int refs[2] = {0, 0};
    for (int p = 0; p < count; ++p) {
        const int x4 = w4 == 2 ? 2 * p : 0, y4 = h4 == 2 ? 2 * p : 0;
        refs[p] = r.readRef(x4, y4, w4, h4, r.activeRefs > 1);
        if (refs[p] < 0)
            return -1;
    }
    for (int p = 0; p < count; ++p) {
        const int x4 = w4 == 2 ? 2 * p : 0, y4 = h4 == 2 ? 2 * p : 0;
        if (r.readMotion(x4, y4, w4, h4, refs[p]) != 0)
            return -1;
    }
    mb->refIndex = refs[0];
    return 0;
}

} // namespace

int trovReadP16x16Dec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    return readPartitions(ctx, s, mb, TROV_MB_P16x16, 1, 4, 4);
}

int trovReadP16x8Dec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    return readPartitions(ctx, s, mb, TROV_MB_P16x8, 2, 4, 2);
}

int trovReadP8x16Dec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb)
{
    return readPartitions(ctx, s, mb, TROV_MB_P8x16, 2, 2, 4);
}

int trovReadP8x8Dec(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, int allRef0)
{
    PartitionReader r;
    if (!startPartitions(ctx, s, mb, &r, false))
        return -1;
    TrovCodingContext *cc = r.cc;
    mb->mbType = TROV_MB_P8x8;
    // All four sub_mb_type values, then the four ref_idx, then the motion
    // of each quadrant's sub-partitions in raster order.
    int sub[4];
    for (int q = 0; q < 4; ++q) {
        sub[q] = r.cabac ? trovReadSubMbType_CABAC(cc) : trovReadSubMbTypeCavlc(s->br);
        if ((r.cabac && cc->cabacDecoder.failed) || sub[q] < 0 || sub[q] > 3)
            return refuse("ReadMb_P: invalid sub_mb_type");
        mb->subMbTypes[q] = TROV_BLOCK_8x8 + sub[q]; // 8x8, 8x4, 4x8, 4x4
    }
    // P_8x8ref0 carries no ref_idx: every quadrant uses index 0.
    const bool readRefs = r.activeRefs > 1 && !allRef0;
    int refs[4];
    for (int q = 0; q < 4; ++q) {
        refs[q] = r.readRef(2 * (q & 1), q & 2, 2, 2, readRefs);
        if (refs[q] < 0)
            return -1;
    }
    for (int q = 0; q < 4; ++q) {
        const int qx = 2 * (q & 1), qy = q & 2, t = sub[q];
        for (int k = 0; k < kSubParts[t]; ++k) {
            const int x4 = qx + (kSubW[t] == 1 ? (k & 1) : 0);
            const int y4 = qy + (kSubH[t] == 1 ? (kSubW[t] == 1 ? k >> 1 : k) : 0);
            if (r.readMotion(x4, y4, kSubW[t], kSubH[t], refs[q]) != 0)
                return -1;
        }
    }
    mb->refIndex = refs[0];
    return 0;
}

int trovReadMacroblockP(TrovContext *ctx, TrovSliceDecState *s, TrovMacroblock *mb, int mbType)
{
    TrovCodingContext *cc = &ctx->coding;
    if (mbType < 0 || mbType > 30 || !s || !s->hdr)
        return refuse("ReadMb_P: invalid mb_type");

    if (mbType >= 5) {
        // Intra in a P slice: the I-slice types shifted by 5 (30 is I_PCM,
        // which the intra reader refuses).
        trovClearMotionOfIntraMb(ctx, mb);
        mb->isInter = 0;
        mb->refIndex = -1;
        for (auto &m : mb->absMvd)
            m[0] = m[1] = 0;
        return trovReadIntraMacroblockDec(ctx, s, mb, mbType - 5);
    }

    int rc;
    switch (mbType) {
    case 0: rc = trovReadP16x16Dec(ctx, s, mb); break;
    case 1: rc = trovReadP16x8Dec(ctx, s, mb); break;
    case 2: rc = trovReadP8x16Dec(ctx, s, mb); break;
    default: rc = trovReadP8x8Dec(ctx, s, mb, mbType == 4); break;
    }
    if (rc != 0 || (cc->entropyMode && cc->cabacDecoder.failed))
        return -1;
    return trovReadCbpAndCoefficients(ctx, s, mb);
}
