// The deblocking filter against a reference written from the standard's
// deblocking clause (boundary strengths, thresholds, the bS < 4 and bS 4
// filters, chroma QP with its offsets), applied to whole 4:2:0 pictures of
// random macroblocks; and the worked lines of the filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "deblock.h"
#include "kernel_select.h"
#include "trov_types.h"

namespace {

// Runs the codec's deblocking and a scalar model on two copies of one random picture and compares
// the planes byte for byte. On the model side, referenceFilter walks macroblocks and edges, asks
// boundaryStrength about each sample line and hands eight sample pointers to referenceSamples.
// Both sides filter in place, so later edges read what earlier ones wrote and the order of the
// walk is part of the result. randomise has to fill the picture first, and cpuFeatures has to be
// set before codecFilter builds its context. The smaller tests call the codec's edge and strength
// functions directly on hand-made input.
int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// Indexed by indexA, 0 to 51. The first sixteen entries are 0, and no absolute difference is below
// 0, so an indexA under 16 switches the edge off whatever its bS.
const int kAlpha[52] = {0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  4,  4,
                        5,  6,  7,  8,  9,  10, 12,  13,  15,  17,  20,  22,  25,  28,  32,  36, 40, 45,
                        50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
// Indexed by indexB, which is clipped separately from indexA because the two offsets differ. Its
// zeros below 16 switch an edge off in the same way.
const int kBeta[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
                       6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// The row is indexA and the column is bS - 1, so it may be read only for bS 1 to 3. At indexA 30
// the row is {1, 1, 2}, which gives tc0 = 1 for bS 2.
const int kTc0[52][3] = {
    {0, 0, 0},  {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 0},
    {0, 0, 0},  {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 1},
    {0, 0, 1},  {0, 0, 1},   {0, 0, 1},   {0, 1, 1},   {0, 1, 1},    {1, 1, 1},    {1, 1, 1},   {1, 1, 1},  {1, 1, 1},
    {1, 1, 2},  {1, 1, 2},   {1, 1, 2},   {1, 1, 2},   {1, 2, 3},    {1, 2, 3},    {2, 2, 3},   {2, 2, 4},  {2, 3, 4},
    {2, 3, 4},  {3, 3, 5},   {3, 4, 6},   {3, 4, 6},   {4, 5, 7},    {4, 5, 8},    {4, 6, 9},   {5, 7, 10}, {6, 8, 11},
    {6, 8, 13}, {7, 10, 14}, {8, 11, 16}, {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};
// Maps a luma QP with its chroma offset, already clipped to 0..51, to the chroma QP. It is the
// identity up to 29 and then flattens: 30 gives 29, and 51 gives 39.
const int kQpc[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                      18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                      34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// Filters one set of samples across an edge (clauses 8.7.2.3 and 8.7.2.4).
void referenceSamples(uint8_t *s[8], int bS, int indexA, int indexB, bool chromaStyle)
{
    // The pointers run straight across the edge: s[3] is p0 and s[4] is q0, with indices growing
    // away from it on both sides. The values are copied out first so that each formula below uses
    // unfiltered samples, even after P[0] or Q[0] has been computed.
    int p[4], q[4];
    for (int i = 0; i < 4; ++i) {
        p[i] = *s[3 - i];
        q[i] = *s[4 + i];
    }
    const int alpha = kAlpha[indexA], beta = kBeta[indexB];
    // The comparisons are strict, so a step equal to alpha is left alone. Rejecting bS 0 here also
    // keeps the index bS - 1 below from becoming -1.
    if (!(bS > 0 && std::abs(p[0] - q[0]) < alpha && std::abs(p[1] - p[0]) < beta && std::abs(q[1] - q[0]) < beta))
        return;
    const int ap = std::abs(p[2] - p[0]), aq = std::abs(q[2] - q[0]);
    int P[3] = {p[0], p[1], p[2]}, Q[3] = {q[0], q[1], q[2]};
    if (bS < 4) {
        const int tc0 = kTc0[indexA][bS - 1];
        // Luma widens the clipping range by one for each side that is flat up to its third sample;
        // chroma adds a fixed 1. With tc0 = 1 and both sides flat, luma gets tc = 3 and chroma tc
        // = 2.
        const int tc = chromaStyle ? tc0 + 1 : tc0 + (ap < beta ? 1 : 0) + (aq < beta ? 1 : 0);
        // For 80 | 90 on flat sides this is (40 - 10 + 4) >> 3 = 4. Luma clips it to 3, giving 83
        // | 87, and chroma clips it to 2, giving 82 | 88.
        const int delta = clip3(-tc, tc, (((q[0] - p[0]) * 4) + (p[1] - q[1]) + 4) >> 3);
        P[0] = clip3(0, 255, p[0] + delta);
        Q[0] = clip3(0, 255, q[0] - delta);
        // The second sample moves by at most tc0, not tc. In the same 80 | 90 example the
        // correction is (80 + 85 - 160) >> 1 = 2, cut to 1, so p1 becomes 81.
        if (!chromaStyle && ap < beta)
            P[1] = p[1] + clip3(-tc0, tc0, (p[2] + ((p[0] + q[0] + 1) >> 1) - (p[1] * 2)) >> 1);
        if (!chromaStyle && aq < beta)
            Q[1] = q[1] + clip3(-tc0, tc0, (q[2] + ((p[0] + q[0] + 1) >> 1) - (q[1] * 2)) >> 1);
    } else {
        // Each side chooses its filter separately, so one may get the long filter and the other
        // the short one. At indexA 30 alpha is 25 and the step must be below (25 >> 2) + 2 = 8.
        // Chroma is kept on the short filter, which alters only p0 and q0.
        const bool strongP = !chromaStyle && ap < beta && std::abs(p[0] - q[0]) < ((alpha >> 2) + 2);
        const bool strongQ = !chromaStyle && aq < beta && std::abs(p[0] - q[0]) < ((alpha >> 2) + 2);
        if (strongP) {
            P[0] = (p[2] + 2 * p[1] + 2 * p[0] + 2 * q[0] + q[1] + 4) >> 3;
            P[1] = (p[2] + p[1] + p[0] + q[0] + 2) >> 2;
            P[2] = (2 * p[3] + 3 * p[2] + p[1] + p[0] + q[0] + 4) >> 3;
        } else {
            P[0] = (2 * p[1] + p[0] + q[1] + 2) >> 2;
        }
        if (strongQ) {
            Q[0] = (p[1] + 2 * p[0] + 2 * q[0] + 2 * q[1] + q[2] + 4) >> 3;
            Q[1] = (p[0] + q[0] + q[1] + q[2] + 2) >> 2;
            Q[2] = (2 * q[3] + 3 * q[2] + q[1] + q[0] + p[0] + 4) >> 3;
        } else {
            Q[0] = (2 * q[1] + q[0] + p[1] + 2) >> 2;
        }
    }
    // Three samples a side are written back in every filtered case; those the chosen filter left
    // alone still hold their input value. The fourth sample on each side is read but not written.
    for (int i = 0; i < 3; ++i) {
        *s[3 - i] = static_cast<uint8_t>(P[i]);
        *s[4 + i] = static_cast<uint8_t>(Q[i]);
    }
}

struct DeblockPicture {
    // 64x48 luma samples in twelve macroblocks, enough for picture borders, inner macroblock edges
    // and slice changes in the middle of a row.
    static constexpr int MW = 4, MH = 3, W = 16 * MW, H = 16 * MH;
    // Eight spare bytes end each row. They take part in the comparison, so a write past the right
    // border shows up as a difference.
    int lumaStride = W + 8, chromaStride = W / 2 + 8;
    std::vector<uint8_t> luma = std::vector<uint8_t>(size_t(lumaStride) * H);
    std::vector<uint8_t> cb = std::vector<uint8_t>(size_t(chromaStride) * H / 2);
    std::vector<uint8_t> cr = std::vector<uint8_t>(size_t(chromaStride) * H / 2);
    std::vector<TrovMacroblock> mbs = std::vector<TrovMacroblock>(MW * MH);
    std::vector<int32_t> mvs = std::vector<int32_t>(2 * 4 * MW * 4 * MH);
    std::vector<int32_t> refs = std::vector<int32_t>(4 * MW * 4 * MH);
    int idc = 0, offA = 0, offB = 0, cbOffset = 0, crOffset = 0;

    // Blocks are stored column by column with 12 blocks in a column, so block (4, 0) is entry 48.
    // This has to agree with the blockRows value handed to the codec.
    int block(int bx, int by) const { return bx * 4 * MH + by; }
    int mv(int bx, int by, int c) const { return mvs[2 * block(bx, by) + c]; }

    void randomise(std::mt19937 &rng, int trial)
    {
        // Pure noise mostly fails the alpha and beta tests, so two trials in three use gentle
        // areas that pass them more often. There the noise spans 0..4 or 0..8 and the step is 6 or
        // 12.
        const int smooth = trial % 3; // 0 random samples, else smooth areas with steps
        for (auto *plane : {&luma, &cb, &cr}) {
            const int base = static_cast<int>(rng() % 200) + 20;
            // Both strides, 72 and 40, are multiples of 8, so i % 8 follows the column and the
            // steps stand on vertical lines four samples apart, where block edges lie.
            for (size_t i = 0; i < plane->size(); ++i)
                (*plane)[i] = static_cast<uint8_t>(
                    smooth ? clip3(0, 255,
                                   base + static_cast<int>(rng() % (4 * smooth + 1)) + ((i % 8) < 4 ? 0 : 6 * smooth))
                           : static_cast<int>(rng() & 255));
        }
        for (int i = 0; i < MW * MH; ++i) {
            TrovMacroblock &m = mbs[i];
            m = TrovMacroblock();
            m.mbX = i % MW;
            m.mbY = i / MW;
            m.qp = static_cast<int>(rng() % 52);
            m.isInter = (rng() % 4) != 0;
            // Every 4x4 block has a vector of its own below, so each is a
            // partition of its own.
            m.mbType = m.isInter ? TROV_MB_P8x8 : TROV_MB_I4x4;
            for (int &t : m.subMbTypes)
                t = TROV_BLOCK_4x4;
            // ANDing two random words leaves each bit set with a chance of one in four, so that
            // enough edges get past the coefficient test and reach the reference and vector tests.
            m.codedBlockMask = rng() & rng() & 0xffff;
            m.transformSize8x8Flag = (rng() % 3) == 0;
            // Slices hold five macroblocks and so change inside a row: macroblock 5 has both its
            // left and its upper neighbour in slice 0.
            m.sliceNumber = static_cast<int>(i / 5);
        }
        for (size_t i = 0; i < refs.size(); ++i) {
            // Index 1 turns up about once in five and vector parts stay within -5..5, so
            // neighbouring differences fall on both sides of the limit of 4.
            refs[i] = (rng() % 5) == 0 ? 1 : 0;
            mvs[2 * i] = static_cast<int>(rng() % 11) - 5;
            mvs[2 * i + 1] = static_cast<int>(rng() % 11) - 5;
        }
        // The first condition wins where both hold: trial 27 satisfies each and runs with idc 2.
        // Trial 6 is the first with idc 1.
        idc = trial % 4 == 3 ? 2 : (trial % 7 == 6 ? 1 : 0);
        offA = trial % 5 == 0 ? static_cast<int>(rng() % 25) - 12 : 0;
        offB = trial % 5 == 0 ? static_cast<int>(rng() % 25) - 12 : 0;
        cbOffset = trial % 2 ? static_cast<int>(rng() % 25) - 12 : 0;
        crOffset = trial % 2 ? static_cast<int>(rng() % 25) - 12 : 0;
    }

    bool coded(const TrovMacroblock &m, int b4) const
    {
        if (!m.transformSize8x8Flag)
            return (m.codedBlockMask >> b4) & 1;
        // b4 counts 4x4 blocks in raster order. Block 6 is row 1, column 2, so q8 is 1 and the
        // mask 0x00cc covers blocks 2, 3, 6 and 7; a single set bit there marks all four as coded.
        const int q8 = 2 * ((b4 >> 2) / 2) + (b4 & 3) / 2;
        static const uint32_t quad[4] = {0x0033u, 0x00ccu, 0x3300u, 0xcc00u};
        return (m.codedBlockMask & quad[q8]) != 0;
    }

    // bS of the edge between luma sample q0 (qx, qy) and p0, clause 8.7.2.1.
    int boundaryStrength(int qx, int qy, int dir) const
    {
        // The caller must have ruled out the picture border, since p0 would otherwise lie outside
        // the picture. The tests below run from strongest to weakest and the first that holds
        // decides.
        const int px = dir == 0 ? qx - 1 : qx, py = dir == 0 ? qy : qy - 1;
        const TrovMacroblock &mq = mbs[(qy / 16) * MW + qx / 16];
        const TrovMacroblock &mp = mbs[(py / 16) * MW + px / 16];
        const bool mbEdge = &mq != &mp;
        // One intra side is enough. Whether the two samples share a macroblock is read from the
        // addresses of their records.
        if (!mq.isInter || !mp.isInter)
            return mbEdge ? 4 : 3;
        if (coded(mq, 4 * ((qy % 16) / 4) + (qx % 16) / 4) || coded(mp, 4 * ((py % 16) / 4) + (px % 16) / 4))
            return 2;
        const int qb = qx / 4, qby = qy / 4, pb = px / 4, pby = py / 4;
        if (refs[block(qb, qby)] != refs[block(pb, pby)])
            return 1;
        // Vectors are in quarter samples, so 4 is a displacement of one whole sample. Either
        // component reaching it is enough.
        if (std::abs(mv(qb, qby, 0) - mv(pb, pby, 0)) >= 4 || std::abs(mv(qb, qby, 1) - mv(pb, pby, 1)) >= 4)
            return 1;
        return 0;
    }

    void referenceFilter()
    {
        if (idc == 1)
            return;
        for (int mbIndex = 0; mbIndex < MW * MH; ++mbIndex) {
            const TrovMacroblock &m = mbs[mbIndex];
            // The vertical edges of a macroblock, luma and chroma, are finished before its
            // horizontal ones. Swapping the directions would feed different samples to the second
            // pass and change the result.
            for (int dir = 0; dir < 2; ++dir)
                for (int e = 0; e < 16; e += 4) {
                    if (e == 0) {
                        if ((dir == 0 ? m.mbX : m.mbY) == 0)
                            continue;
                        const TrovMacroblock &n = mbs[mbIndex - (dir == 0 ? 1 : MW)];
                        // With idc 2 only the outer edge between two slices is left out; inner
                        // edges are still filtered.
                        if (idc == 2 && n.sliceNumber != m.sliceNumber)
                            continue;
                    }
                    // On an inner edge both sides are the same macroblock, so the average below is
                    // simply its own QP.
                    const TrovMacroblock &pm = e == 0 ? mbs[mbIndex - (dir == 0 ? 1 : MW)] : m;
                    // Luma.
                    if (!(m.transformSize8x8Flag && (e == 4 || e == 12))) {
                        const int qPav = (pm.qp + m.qp + 1) >> 1;
                        for (int k = 0; k < 16; ++k) {
                            // bS is worked out again for each of the sixteen lines. That is slow,
                            // but no grouping of lines is assumed which the codec's kernels could
                            // share.
                            const int qx = 16 * m.mbX + (dir == 0 ? e : k), qy = 16 * m.mbY + (dir == 0 ? k : e);
                            uint8_t *s[8];
                            for (int i = 0; i < 8; ++i)
                                s[i] = &luma[(dir == 0 ? qy : qy - 4 + i) * lumaStride + (dir == 0 ? qx - 4 + i : qx)];
                            referenceSamples(s, boundaryStrength(qx, qy, dir), clip3(0, 51, qPav + offA),
                                             clip3(0, 51, qPav + offB), false);
                        }
                    }
                    // Chroma (4:2:0: chroma edges 0 and 4 at luma edges 0 and 8).
                    if (e == 4 || e == 12)
                        continue;
                    // Chroma is reached at luma edges 0 and 8 even when the 8x8 transform has
                    // removed luma edges 4 and 12.
                    for (int plane = 0; plane < 2; ++plane) {
                        const int off = plane ? crOffset : cbOffset;
                        auto qpc = [&](int qp) { return kQpc[clip3(0, 51, qp + off)]; };
                        // Each QP goes through the table before averaging, and the order matters:
                        // with offset 0, QPs 20 and 51 give (20 + 39 + 1) >> 1 = 30, while
                        // averaging first would give 36 and then 34.
                        const int qPav = (qpc(pm.qp) + qpc(m.qp) + 1) >> 1;
                        std::vector<uint8_t> &c = plane ? cr : cb;
                        for (int k = 0; k < 8; ++k) {
                            const int cx = 8 * m.mbX + (dir == 0 ? e / 2 : k), cy = 8 * m.mbY + (dir == 0 ? k : e / 2);
                            uint8_t *s[8];
                            for (int i = 0; i < 8; ++i)
                                s[i] = &c[(dir == 0 ? cy : cy - 4 + i) * chromaStride + (dir == 0 ? cx - 4 + i : cx)];
                            const int lx = 16 * m.mbX + (dir == 0 ? e : 2 * k),
                                      ly = 16 * m.mbY + (dir == 0 ? 2 * k : e);
                            referenceSamples(s, boundaryStrength(lx, ly, dir), clip3(0, 51, qPav + offA),
                                             clip3(0, 51, qPav + offB), true);
                        }
                    }
                }
        }
    }

    void codecFilter()
    {
        auto cc = std::make_unique<TrovCodingContext>();
        cc->lumaStride = lumaStride;
        cc->chromaStride = chromaStride;
        cc->blockRows = 4 * MH;
        cc->blockColumns = 4 * MW;
        // The context borrows this picture's arrays, so the vectors must not be resized while it
        // is in use. The cast views the flat x, y list as pairs.
        cc->motionVectors = reinterpret_cast<int32_t(*)[2]>(mvs.data());
        cc->refIndices = refs.data();
        cc->chromaQpIndexOffset = cbOffset;
        cc->secondChromaQpIndexOffset = crOffset;
        trovSetCodingFeatures(cc.get(), cpuFeatures);
        // Edge k lies at 4k luma samples. Chroma has edges only for even k, so k = 2 gives offset
        // 4, and odd k is marked by a line step of -1.
        for (int k = 0; k < 4; ++k) {
            cc->lumaEdgeOffset[0][k] = 4 * k;
            cc->lumaEdgeOffset[1][k] = 4 * k * lumaStride;
            cc->chromaEdgeOffset[0][k] = (k & 1) ? 0 : 2 * k;
            cc->chromaEdgeOffset[1][k] = (k & 1) ? 0 : 2 * k * chromaStride;
            cc->chromaEdgeLineStep[k] = static_cast<int8_t>((k & 1) ? -1 : 1);
        }
        for (int i = 0; i < MW * MH; ++i) {
            cc->mbX = i % MW;
            cc->mbY = i / MW;
            cc->chromaMbLeft = 8 * cc->mbX;
            cc->chromaMbTop = 8 * cc->mbY;
            // Luma is passed as a pointer to the macroblock's first sample, but the chroma planes
            // from their start, with chromaMbLeft and chromaMbTop giving the position. The top row
            // has no macroblock above and passes null.
            trovDeblockMacroblock(&mbs[i], cc->mbY ? &mbs[i - MW] : nullptr, cc.get(), idc, offA, offB,
                                  luma.data() + 16 * cc->mbY * lumaStride + 16 * cc->mbX, cb.data(), cr.data());
        }
    }
    TrovCpuFeatures cpuFeatures = 0;
};

} // namespace

TEST(DeblockReference, WholePicturesAgreeWithTheClause)
{
    std::mt19937 rng(8700);
    for (int trial = 0; trial < 120; ++trial) {
        DeblockPicture want;
        want.randomise(rng, trial);
        for (TrovCpuFeatures features : {0u, 7u}) {
            // Both copies start from the unfiltered picture, so the second feature word does not
            // filter samples the first has already changed. The fixed seed makes a failing trial
            // repeatable.
            DeblockPicture got = want;
            DeblockPicture ref = want;
            got.cpuFeatures = features;
            ref.referenceFilter();
            got.codecFilter();
            ASSERT_EQ(ref.luma, got.luma) << "trial " << trial << " features " << features << " idc " << want.idc;
            ASSERT_EQ(ref.cb, got.cb) << "trial " << trial << " features " << features;
            ASSERT_EQ(ref.cr, got.cr) << "trial " << trial << " features " << features;
        }
    }
}

// The worked lines: p3 .. p0 | q0 .. q3 across a vertical edge, the same on
// all sixteen lines, indexA = indexB = 30.
TEST(DeblockReference, WorkedLines)
{
    struct Case {
        const char *name;
        int bS, chroma;
        uint8_t in[8], out[8];
    };
    // At index 30 alpha is 25 and beta is 8. The strong case has a step of 6, below 8, so p0
    // becomes (80 + 160 + 160 + 172 + 86 + 4) >> 3 = 82. The last case has a step of 40 and fails
    // the alpha test.
    const Case cases[] = {
        {"luma bS 2", 2, 0, {80, 80, 80, 80, 90, 90, 90, 90}, {80, 80, 81, 83, 87, 89, 90, 90}},
        {"chroma bS 2", 2, 1, {80, 80, 80, 80, 90, 90, 90, 90}, {80, 80, 80, 82, 88, 90, 90, 90}},
        {"luma bS 4 strong", 4, 0, {80, 80, 80, 80, 86, 86, 86, 86}, {80, 81, 82, 82, 84, 85, 85, 86}},
        {"chroma bS 4 changes only p0 and q0",
         4,
         1,
         {80, 80, 80, 80, 86, 86, 86, 86},
         {80, 80, 80, 82, 85, 86, 86, 86}},
        {"step above alpha stays", 2, 0, {80, 80, 80, 80, 120, 120, 120, 120}, {80, 80, 80, 80, 120, 120, 120, 120}},
    };
    for (const Case &c : cases)
        for (auto filter : {trovFilterEdge, trovFilterEdgeSse2}) {
            uint8_t area[16 * 8];
            for (int r = 0; r < 16; ++r)
                std::memcpy(area + 8 * r, c.in, 8);
            const uint8_t bs[4] = {static_cast<uint8_t>(c.bS), static_cast<uint8_t>(c.bS), static_cast<uint8_t>(c.bS),
                                   static_cast<uint8_t>(c.bS)};
            // The pointer names q0, four bytes into each 8-byte line. With the last argument 0 the
            // chroma cases also cover all sixteen lines, four to each bS.
            filter(area + 4, bs, 30, 30, 0, 8, c.chroma, 0);
            for (int r = 0; r < 16; ++r)
                EXPECT_EQ(0, std::memcmp(area + 8 * r, c.out, 8)) << c.name << " line " << r;
        }
}

TEST(DeblockReference, IndexABelowSixteenLeavesTheEdge)
{
    uint8_t area[16 * 8];
    for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 8; ++i)
            area[8 * r + i] = static_cast<uint8_t>(i < 4 ? 100 : 103);
    uint8_t before[sizeof area];
    std::memcpy(before, area, sizeof area);
    // The strongest bS and indexB 51, with beta 18, leave alpha as the only obstacle. The step is
    // 3, so at indexA 16, where alpha is 4, this edge would be filtered.
    const uint8_t bs[4] = {4, 4, 4, 4};
    trovFilterEdge(area + 4, bs, 15, 51, 0, 8, 0, 0);
    EXPECT_EQ(0, std::memcmp(before, area, sizeof area));
}

TEST(DeblockReference, FourTwoZeroChromaEdgeUsesOneBsPerTwoLines)
{
    uint8_t area[8 * 8];
    for (int r = 0; r < 8; ++r)
        for (int i = 0; i < 8; ++i)
            area[8 * r + i] = static_cast<uint8_t>(i < 4 ? 80 : 90);
    const uint8_t bs[4] = {2, 0, 0, 2};
    trovFilterEdge(area + 4, bs, 30, 30, 0, 8, 1, 1);
    for (int r = 0; r < 8; ++r) {
        const bool filtered = r < 2 || r >= 6;
        EXPECT_EQ(filtered ? 82 : 80, area[8 * r + 3]) << "line " << r;
    }
}

TEST(DeblockReference, MotionDifferenceOfFourQuarterSamplesGivesBsOne)
{
    auto cc = std::make_unique<TrovCodingContext>();
    std::vector<int32_t> mvs(2 * 8 * 4, 0), refs(8 * 4, 0);
    cc->blockRows = 4;
    cc->motionVectors = reinterpret_cast<int32_t(*)[2]>(mvs.data());
    cc->refIndices = refs.data();
    TrovMacroblock left, cur;
    left.isInter = cur.isInter = 1;
    for (int diff : {3, 4, -4}) {
        // Only the x part of the current side moves while the left side stays at 0. The value -4
        // is there to show that the magnitude counts.
        for (int by = 0; by < 4; ++by)
            mvs[2 * (4 * 4 + by)] = diff; // column 4: the current macroblock's first column
        uint8_t bs[4];
        trovBoundaryStrength(bs, cc.get(), &left, &cur, 0, 0, 0, 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(std::abs(diff) >= 4 ? 1 : 0, bs[i]) << "difference " << diff;
    }
    // An 8x8-transform macroblock's coded 8x8 block counts for all its 4x4 blocks.
    cur.transformSize8x8Flag = 1;
    // Bit 5 is row 1, column 1, which does not touch the left edge. The blocks on the edge in rows
    // 0 and 1 have no bit of their own and reach bS 2 only through the 8x8 rule.
    cur.codedBlockMask = 1u << 5; // one 4x4 bit inside the first 8x8 block
    uint8_t bs[4];
    trovBoundaryStrength(bs, cc.get(), &left, &cur, 0, 0, 0, 4);
    EXPECT_EQ(2, bs[0]);
    EXPECT_EQ(2, bs[1]);
    // Passes for any value except 2: row 2 belongs to another 8x8 block, which has no coded bit.
    EXPECT_EQ(1, bs[2] == 2 ? 0 : 1);
}

TEST(DeblockReference, ExtremeVectorsCompareWithoutOverflow)
{
    auto cc = std::make_unique<TrovCodingContext>();
    std::vector<int32_t> mvs(2 * 8 * 4, 0), refs(8 * 4, 0);
    cc->blockRows = 4;
    cc->motionVectors = reinterpret_cast<int32_t(*)[2]>(mvs.data());
    cc->refIndices = refs.data();
    for (int by = 0; by < 4; ++by) {
        // The true difference is 2^32 - 1. Wrapped to 32 bits it would have magnitude 1, below 4,
        // and give bS 0, so the expected 1 fails for a wrapping subtraction.
        mvs[2 * (3 * 4 + by)] = INT32_MIN;
        mvs[2 * (4 * 4 + by)] = INT32_MAX;
    }
    TrovMacroblock left, cur;
    left.isInter = cur.isInter = 1;
    uint8_t bs[4];
    trovBoundaryStrength(bs, cc.get(), &left, &cur, 0, 0, 0, 4);
    for (uint8_t b : bs)
        EXPECT_EQ(1, b);
}
