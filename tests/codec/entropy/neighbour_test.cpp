// Neighbour lookup: locations by sample offset, slice and picture edges,
// constrained intra prediction, the encoder's motion cache and the
// predicted intra mode from the grid.
#include <gtest/gtest.h>

#include "entropy_fixture.h"
#include "neighbour.h"

namespace {

TEST(Neighbour, LocationsAroundAMacroblock)
{
    CodingFixture f(4, 3);
    TrovCodingContext *cc = f.cc.get();
    struct Row {
        int mbx, mby, xN, yN, luma;
        int avail, addr, x, y, px, py;
    };
    const Row rows[] = {
        {1, 1, -1, -1, 1, 1, 0, 15, 15, 15, 15}, // D
        {1, 1, -1, 5, 1, 1, 4, 15, 5, 15, 21}, // A
        {1, 1, 7, -1, 1, 1, 1, 7, 15, 23, 15}, // B
        {1, 1, 16, -1, 1, 1, 2, 0, 15, 32, 15}, // C
        {1, 1, 3, 4, 1, 1, 5, 3, 4, 19, 20}, // inside
        {1, 1, 16, 0, 1, 0, -1, 0, 0, 0, 0}, // right: not decoded yet
        {1, 1, 0, 16, 1, 0, -1, 0, 0, 0, 0}, // below
        {0, 0, -1, -1, 1, 0, -1, 0, 0, 0, 0}, // top-left of the picture
        {0, 0, 16, -1, 1, 0, -1, 0, 0, 0, 0}, // top row has no C
        {3, 1, 16, -1, 1, 0, -1, 0, 0, 0, 0}, // last column has no C
        {3, 1, -1, -1, 1, 1, 2, 15, 15, 47, 15}, // ... but its D
        {1, 1, -1, 7, 0, 1, 4, 7, 7, 7, 15}, // chroma A (8x8)
        {1, 1, 8, -1, 0, 1, 2, 0, 7, 16, 7}, // chroma C
    };
    for (const Row &r : rows) {
        TrovNeighbourLocation loc;
        trovGetNeighbourLocation(cc, f.mb(r.mbx, r.mby), r.xN, r.yN, r.luma, &loc);
        EXPECT_EQ(loc.available, r.avail) << r.mbx << "," << r.mby << " at " << r.xN << "," << r.yN;
        if (!r.avail)
            continue;
        EXPECT_EQ(loc.mbAddr, r.addr);
        EXPECT_EQ(loc.x, r.x);
        EXPECT_EQ(loc.y, r.y);
        EXPECT_EQ(loc.planeX, r.px);
        EXPECT_EQ(loc.planeY, r.py);
    }
    TrovNeighbourLocation b;
    trovGetNeighbourLuma4x4(cc, f.mb(1, 1), 2, 0, 0, -1, &b);
    EXPECT_EQ(b.mbAddr, 1);
    EXPECT_EQ(b.x, 2);
    EXPECT_EQ(b.y, 3);
    EXPECT_EQ(b.planeX, 6);
    EXPECT_EQ(b.planeY, 3);
}

TEST(Neighbour, SliceStartsInTheMiddleOfARow)
{
    CodingFixture f(4, 3);
    for (int a = 0; a < 12; ++a)
        f.mbs[a].sliceNumber = a < 6 ? 0 : 1;
    f.setAvailability();
    TrovMacroblock *first = f.mb(2, 1); // address 6
    EXPECT_FALSE(first->availLeft); // inside the picture, previous slice
    EXPECT_FALSE(first->availTop);
    EXPECT_FALSE(first->availTopLeft);
    EXPECT_FALSE(first->availTopRight);
    TrovMacroblock *below = f.mb(1, 2); // address 9: A 8, B 5 (slice 0), C 6
    EXPECT_TRUE(below->availLeft);
    EXPECT_FALSE(below->availTop);
    EXPECT_TRUE(below->availTopRight);
    EXPECT_FALSE(below->availTopLeft);
}

TEST(Neighbour, ConstrainedIntraAndTheModeGrid)
{
    CodingFixture f(3, 2);
    TrovCodingContext *cc = f.cc.get();
    cc->constrainedIntraPred = 1;
    f.mb(0, 0)->mbType = TROV_MB_P16x16; // inter
    f.mb(1, 0)->mbType = TROV_MB_I8x8;
    f.mb(0, 1)->mbType = TROV_MB_I4x4;
    // The Intra 8x8 neighbour's quadrant modes fill its grid entries.
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            *trovIntraModeEntry(cc, 4 + bx, by) = (int8_t)(bx < 2 ? 5 : 7);
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            *trovIntraModeEntry(cc, bx, 4 + by) = 1;
    TrovMacroblock *mb = f.mb(1, 1);
    mb->mbType = TROV_MB_I4x4;
    trovSetMbNeighboursP(cc, mb, nullptr);
    EXPECT_TRUE(mb->availTopLeft); // for motion and CABAC contexts
    EXPECT_FALSE(mb->availIntraTopLeft); // not for intra prediction
    EXPECT_EQ(*trovIntraModeEntry(cc, 3, 3), -1);
    // Left (Intra 4x4, mode 1) and above (Intra 8x8 quadrant, mode 5): 1.
    EXPECT_EQ(trovPredictIntraMode(cc, mb, 0, 0), 1);
    // Inside the macroblock the block above is unknown here (grid 2), left 1.
    *trovIntraModeEntry(cc, 4 + 2, 3) = 7;
    EXPECT_EQ(trovPredictIntraMode(cc, mb, 2, 0), std::min(7, (int)*trovIntraModeEntry(cc, 4 + 1, 4)));
    // The left macroblock inter under constrained intra: DC.
    TrovMacroblock *m10 = f.mb(1, 0);
    f.mb(0, 0)->mbType = TROV_MB_P16x16;
    trovSetMbAvailability(cc, m10);
    EXPECT_EQ(trovPredictIntraMode(cc, m10, 0, 0), 2);
}

TEST(Neighbour, NeighbourNotCodedNxNCountsAsDcInTheMinimum)
{
    CodingFixture f(3, 2);
    TrovCodingContext *cc = f.cc.get();
    f.mb(0, 1)->mbType = TROV_MB_I4x4;
    f.mb(1, 0)->mbType = TROV_MB_I16x16;
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            *trovIntraModeEntry(cc, bx, 4 + by) = 0; // left: vertical
            *trovIntraModeEntry(cc, 4 + bx, by) = -1; // above: Intra 16x16
        }
    TrovMacroblock *mb = f.mb(1, 1);
    mb->mbType = TROV_MB_I4x4;
    trovSetMbNeighboursP(cc, mb, nullptr);
    // min(0, DC) is 0, not DC outright.
    EXPECT_EQ(trovPredictIntraMode(cc, mb, 0, 0), 0);
    *trovIntraModeEntry(cc, 3, 4) = 6; // left block now diagonal: min(6, DC)
    EXPECT_EQ(trovPredictIntraMode(cc, mb, 0, 0), 2);
}

TEST(Neighbour, MotionCacheOfAPMacroblock)
{
    CodingFixture f(3, 3);
    TrovCodingContext *cc = f.cc.get();
    for (int bx = 0; bx < cc->blockColumns; ++bx)
        for (int by = 0; by < cc->blockRows; ++by) {
            cc->motionVectors[bx * cc->blockRows + by][0] = bx;
            cc->motionVectors[bx * cc->blockRows + by][1] = by;
            cc->refIndices[bx * cc->blockRows + by] = (bx + by) % 3;
        }
    TrovMacroblock *mb = f.mb(1, 1);
    trovSetMbNeighboursP(cc, mb, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cc->mvCacheB[i][0], 4 + i);
        EXPECT_EQ(cc->mvCacheB[i][1], 3);
        EXPECT_EQ(cc->mvCacheA[i][0], 3);
        EXPECT_EQ(cc->mvCacheA[i][1], 4 + i);
    }
    EXPECT_EQ(cc->refCacheB[1], (6 + 3) % 3);
    EXPECT_EQ(cc->mvCacheC[0], 8);
    EXPECT_EQ(cc->mvCacheD[0], 3);
    // The top-left macroblock: everything unavailable.
    trovSetMbNeighboursP(cc, f.mb(0, 0), nullptr);
    EXPECT_EQ(cc->refCacheA[0], -2);
    EXPECT_EQ(cc->refCacheB[0], -2);
    EXPECT_EQ(cc->refCacheC, -2);
    EXPECT_EQ(cc->refCacheD, -2);
    EXPECT_EQ(cc->mvCacheB[0][0], 0);
}

} // namespace
