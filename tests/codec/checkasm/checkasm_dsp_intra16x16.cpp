// Intra 16x16 luma and 4:4:4 chroma residual coding: what the pipelines
// write into the run/level lists, decoded by the standard's process (DC
// scaling 8.5.10, AC scaling 8.5.12.1, inverse transform 8.5.12.2), gives
// exactly the samples they reconstructed.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "checkasm_dsp_util.h"
#include "intra16x16_residual.h"
#include "quant.h"
#include "ref_dsp_h264.h"
#include "trov_types.h"

using namespace dsptest;

namespace {

// A coefficient block of 16 from a run/level list in zig-zag order from `start`.
void unscan(const TrovLevelRunList &list, int start, int out[16])
{
    // Starts one before `start`, so a run of 0 puts the first level exactly at `start`: with start
    // 1 and runs[0] = 5 the level lands at scan position 6.
    int pos = start - 1;
    // Slot 18 of `levels` holds the number of entries. Positions the list skips are not written,
    // so the caller has to hand in a zeroed block.
    for (int i = 0; i < list.levels[18]; ++i) {
        pos += list.runs[i] + 1;
        out[kTrovZigZag4x4[pos]] = list.levels[i];
    }
}

// Decodes a 16x16 area from its DC list and the AC list of each block.
void decodeArea(const TrovLevelRunList &dcList, const TrovLevelRunList *const acLists[4][4], int qp,
                const uint8_t pred[256], uint8_t out[256])
{
    int dcLevels[16] = {};
    unscan(dcList, 0, dcLevels);
    static const int h[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    // 16 is the weight of a flat scaling list; this one scale serves all sixteen DC values.
    const int ls00 = 16 * trovFlatDequantScale(qp % 6, 0);
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            // f is entry (by, bx) of h x dcLevels x h. The DC levels lie in a raster of block rows
            // and columns, and h is symmetric, so the same table serves on both sides.
            int f = 0;
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < 4; ++l)
                    f += h[by][k] * dcLevels[4 * k + l] * h[l][bx];
            int c[16] = {};
            // AC lists count their first run from scan position 1, so c[0] stays 0 here.
            unscan(*acLists[by][bx], 1, c);
            int d[16];
            for (int i = 0; i < 16; ++i)
                d[i] = ref264::scale4x4(c[i], 16 * trovFlatDequantScale(qp % 6, i), qp);
            // The DC follows its own scaling rule and goes in after the loop; set earlier, it
            // would be overwritten by the scaled zero of c[0].
            d[0] = ref264::scaleLumaDc(f, ls00, qp);
            int r[16];
            ref264::inverse4x4(d, r);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    // Raster index in the area: block row 2, column 1, sample (3, 2) gives 16 * 11
                    // + 4 + 2 = 182.
                    const int at = 16 * (4 * by + i) + 4 * bx + j;
                    int u = pred[at] + r[4 * i + j];
                    out[at] = uint8_t(u < 0 ? 0 : u > 255 ? 255 : u);
                }
        }
}

// Context, macroblock and picture for one luma call. The context points into `picture`, so the
// fixture has to outlive the call. The picture is 48 wide and 20 high with the macroblock at row
// 2, column 16, which leaves a zero border on every side.
struct LumaFixture {
    std::unique_ptr<TrovCodingContext> cc = makeContext();
    TrovMacroblock mb;
    std::vector<uint8_t> picture = std::vector<uint8_t>(48 * 20, 0);
    uint8_t src[256];

    // Fills only the slots of `mode`, so the kernel has to be called with the same mode. Both the
    // sample arrays and the row pointers into them are set.
    void setUp(int qp, const uint8_t pred[256], const uint8_t source[256], int mode)
    {
        mb.qp = qp;
        cc->lumaStride = 48;
        cc->mbRowLuma = picture.data() + 48 * 2 + 16;
        for (int i = 0; i < 256; ++i) {
            cc->intra16x16Pred[mode][i] = pred[i];
            cc->intra16x16Residual[mode][i] = int16_t(source[i] - pred[i]);
            src[i] = source[i];
        }
        for (int y = 0; y < 16; ++y) {
            cc->intra16x16PredRows[mode][y] = cc->intra16x16Pred[mode] + 16 * y;
            cc->intra16x16ResidualRows[mode][y] = cc->intra16x16Residual[mode] + 16 * y;
        }
    }
    uint8_t recon(int y, int x) const { return picture[48 * (2 + y) + 16 + x]; }
    // Goes by the entry counts of the block lists; DC levels sit in lumaDcList and do not count.
    bool anyAcLevel() const
    {
        for (const auto &q : cc->lumaLists)
            for (const auto &l : q)
                if (l.levels[18] != 0)
                    return true;
        return false;
    }
};

} // namespace

TEST(RefIntra16x16, LumaReconstructionIsWhatTheDecoderMakesOfTheLists)
{
    std::mt19937 rng(61);
    std::uniform_int_distribution<int> byte(0, 255), qpd(0, 51), noise(-20, 20);
    for (int round = 0; round < 150; ++round) {
        uint8_t pred[256], source[256];
        for (int i = 0; i < 256; ++i) {
            pred[i] = uint8_t(byte(rng));
            // Every third round the source is independent of the prediction, for large residuals;
            // otherwise it stays within 20 of it, for small ones.
            int s = round % 3 == 0 ? byte(rng) : pred[i] + noise(rng);
            source[i] = uint8_t(s < 0 ? 0 : s > 255 ? 255 : s);
        }
        LumaFixture f;
        const int qp = qpd(rng), mode = round % 4;
        f.setUp(qp, pred, source, mode);
        const int cbp = trovTransformQuantLuma16x16(f.cc.get(), &f.mb, mode);
        // Intra 16x16 signals luma AC for all blocks or for none, so a single level in one block
        // already makes the pattern 15.
        EXPECT_EQ(cbp, f.anyAcLevel() ? 15 : 0);
        const TrovLevelRunList *ac[4][4];
        // Lists are stored by quadrant, then by block within it: block row 1, column 2 is
        // lumaLists[1][2].
        for (int by = 0; by < 4; ++by)
            for (int bx = 0; bx < 4; ++bx)
                ac[by][bx] = &f.cc->lumaLists[bx / 2 + 2 * (by / 2)][(bx % 2) + 2 * (by % 2)];
        uint8_t expected[256];
        decodeArea(f.cc->lumaDcList, ac, qp, pred, expected);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(f.recon(y, x), expected[16 * y + x]) << "qp " << qp << " at " << x << "," << y;
        // Nothing outside the macroblock is written.
        ASSERT_EQ(f.picture[48 * 2 + 15], 0);
        // Row 2 is the macroblock's top row; columns 15 and 32 are the samples just left and right
        // of it.
        ASSERT_EQ(f.picture[48 * 2 + 32], 0);
    }
}

TEST(RefIntra16x16, LumaEdgeCases)
{
    uint8_t pred[256];
    for (int i = 0; i < 256; ++i)
        pred[i] = uint8_t(i);
    LumaFixture zero;
    // With the source equal to the prediction the residual is zero, so the lists are empty and the
    // reconstruction must be the prediction itself.
    zero.setUp(20, pred, pred, 2);
    EXPECT_EQ(trovTransformQuantLuma16x16(zero.cc.get(), &zero.mb, 2), 0);
    EXPECT_EQ(zero.cc->lumaDcList.levels[18], 0);
    EXPECT_FALSE(zero.anyAcLevel());
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(zero.recon(y, x), pred[16 * y + x]);

    // A flat residual has no AC at all.
    uint8_t p2[256], s2[256];
    for (int i = 0; i < 256; ++i) {
        // The residual is 17 everywhere, so each 4x4 transform gives a DC of 16 * 17 = 272 and
        // zero AC.
        p2[i] = 100;
        s2[i] = 117;
    }
    LumaFixture f;
    f.setUp(10, p2, s2, 0);
    // The returned pattern reports AC only: it is 0 although the DC list below has entries.
    EXPECT_EQ(trovTransformQuantLuma16x16(f.cc.get(), &f.mb, 0), 0);
    EXPECT_FALSE(f.anyAcLevel());
    EXPECT_GT(f.cc->lumaDcList.levels[18], 0);
    EXPECT_EQ(f.recon(7, 7), 117);
}

TEST(RefIntra16x16, Chroma444ReconstructionAndCodedBits)
{
    std::mt19937 rng(62);
    std::uniform_int_distribution<int> byte(0, 255), qpd(0, 51), noise(-25, 25);
    for (int round = 0; round < 120; ++round) {
        auto cc = makeContext();
        cc->qp = qpd(rng);
        cc->sliceType = round % 2 ? TROV_SLICE_I : TROV_SLICE_P;
        // The plane changes every round and the mode every second one, so eight rounds pair both
        // planes with all four modes.
        const int plane = round % 2, mode = (round / 2) % 4;
        const int chromaStride = 40, mbTop = 16, mbLeft = 8;
        std::vector<uint8_t> planeBuf(chromaStride * 40, 0);
        std::vector<int32_t> rowOffset(40);
        for (int y = 0; y < 40; ++y)
            rowOffset[y] = y * chromaStride;
        cc->chromaStride = chromaStride;
        // The context borrows this table, so the vector must live until the kernel has returned.
        cc->chromaRowOffset = rowOffset.data();
        cc->chromaMbTop = mbTop;
        cc->chromaMbLeft = mbLeft;
        uint8_t pred[256];
        uint8_t *predRows[16];
        for (int i = 0; i < 256; ++i) {
            pred[i] = uint8_t(byte(rng));
            // Four kinds of residual in turn: unrelated to the prediction, a flat 9 except where
            // it clips at 255, and two rounds of noise.
            const int s = round % 4 == 0 ? byte(rng) : pred[i] + (round % 4 == 1 ? 9 : noise(rng));
            cc->chromaResidual[plane][mode][i] = int16_t((s < 0 ? 0 : s > 255 ? 255 : s) - pred[i]);
        }
        for (int y = 0; y < 16; ++y) {
            predRows[y] = pred + 16 * y;
            cc->chromaResidualRows[plane][mode][y] = cc->chromaResidual[plane][mode] + 16 * y;
        }
        TrovMacroblock mb;
        const int cbpIn = round % 3 == 0 ? 1 : 0;
        const int cbp = trovTransformQuantChroma(&mb, cc.get(), predRows, planeBuf.data(), plane, mode, cbpIn);

        const int qpc = trovChromaQp(cc->qp);
        const TrovLevelRunList *ac[4][4];
        bool anyAc = false;
        for (int by = 0; by < 4; ++by)
            for (int bx = 0; bx < 4; ++bx) {
                // Chroma AC lists lie in raster order, four rows per plane, unlike the quadrant
                // order of lumaLists.
                ac[by][bx] = &cc->chromaAcLists[4 * plane + by][bx];
                anyAc |= ac[by][bx]->levels[18] != 0;
            }
        const bool anyDc = cc->chromaDcLists[plane].levels[18] != 0;
        // AC gives 2, DC alone raises the incoming pattern to at least 1, and an empty plane
        // passes cbpIn through unchanged.
        EXPECT_EQ(cbp, anyAc ? 2 : anyDc ? std::max(cbpIn, 1) : cbpIn);
        // Coded bits: all sixteen of the plane for a DC level, else one per AC block.
        uint64_t bits = anyDc ? uint64_t(0xffff) : 0;
        for (int k = 0; k < 16; ++k) {
            // Bit k follows coding order, quadrant by quadrant: k = 6 is column 2, row 1.
            const int bx = 2 * ((k / 4) % 2) + (k % 2), by = 2 * (k / 8) + (k % 4) / 2;
            if (ac[by][bx]->levels[18] != 0)
                bits |= uint64_t(1) << k;
        }
        // The whole mask is compared, so the bits below 16 and those of the other plane must be
        // zero.
        EXPECT_EQ(mb.codedBlockMask, bits << (16 + 16 * plane));

        uint8_t expected[256];
        decodeArea(cc->chromaDcLists[plane], ac, qpc, pred, expected);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(planeBuf[(mbTop + y) * chromaStride + mbLeft + x], expected[16 * y + x])
                    << "qpc " << qpc << " at " << x << "," << y;
        ASSERT_EQ(planeBuf[(mbTop - 1) * chromaStride + mbLeft], 0);
        ASSERT_EQ(planeBuf[mbTop * chromaStride + mbLeft + 16], 0);
    }
}
