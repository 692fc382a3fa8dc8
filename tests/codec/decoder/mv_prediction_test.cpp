// Motion vector prediction of the TROV decoder (clause 8.4.1.3 of H.264,
// and 8.4.1.1 for P_Skip) on a 3x3-macroblock picture whose neighbours are
// set up case by case: unavailable ones (picture edge, another slice),
// intra ones, C replaced by D, the 16x8 / 8x16 directional rules,
// reference mismatches, and sub-partitions whose neighbours lie inside the
// macroblock.
#include <gtest/gtest.h>

#include <string>

#include "mb_dec.h"
#include "picture_fixture.h"

namespace {

using namespace pfix;

struct PredCase {
    const char *name;
    int mbX, mbY; // current macroblock
    Mb a, b, c, d;
    int x4, y4, w4, h4; // partition
    int ref;
    int expX, expY;
};

const PredCase kCases[] = {
    // 16x16: the median of A, B and C.
    {"median", 1, 1, {Inter, 0, 4, 1}, {Inter, 0, -2, 7}, {Inter, 0, 9, -3}, {Inter, 0, 100, 100}, 0, 0, 4, 4, 0, 4, 1},
    // Exactly one neighbour uses the reference: its vector.
    {"single match B", 1, 1, {Inter, 1, 4, 1}, {Inter, 0, -2, 7}, {Inter, 1, 9, -3}, {}, 0, 0, 4, 4, 0, -2, 7},
    {"single match C", 1, 1, {Inter, 1, 4, 1}, {Inter, 2, -2, 7}, {Inter, 0, 9, -3}, {}, 0, 0, 4, 4, 0, 9, -3},
    // Two matches and no match both take the median.
    {"two matches", 1, 1, {Inter, 0, 4, 1}, {Inter, 0, -2, 7}, {Inter, 1, 9, -3}, {}, 0, 0, 4, 4, 0, 4, 1},
    {"no match", 1, 1, {Inter, 1, 4, 1}, {Inter, 2, -2, 7}, {Inter, 1, 9, -3}, {}, 0, 0, 4, 4, 0, 4, 1},
    // Intra neighbours are available with vector 0 and match no reference.
    {"intra C counts as zero",
     1,
     1,
     {Inter, 0, 4, 8},
     {Inter, 0, 6, 2},
     {Intra},
     {Inter, 0, 50, 50},
     0,
     0,
     4,
     4,
     0,
     4,
     2},
    {"intra A and B", 1, 1, {Intra}, {Intra}, {Inter, 0, 9, -3}, {}, 0, 0, 4, 4, 0, 9, -3},
    // C in the picture's last column does not exist: D stands for it.
    {"C replaced by D at the right edge",
     2,
     1,
     {Inter, 0, 4, 1},
     {Inter, 0, -2, 7},
     {},
     {Inter, 0, 20, -9},
     0,
     0,
     4,
     4,
     0,
     4,
     1},
    {"D is the only match", 2, 1, {Inter, 1, 4, 1}, {Inter, 1, -2, 7}, {}, {Inter, 0, 20, -9}, 0, 0, 4, 4, 0, 20, -9},
    // C in another slice is unavailable as well.
    {"C in another slice",
     1,
     1,
     {Inter, 1, 4, 1},
     {Inter, 1, -2, 7},
     {OtherSlice, 0, 30, 30},
     {Inter, 0, 20, -9},
     0,
     0,
     4,
     4,
     0,
     20,
     -9},
    // B and C unavailable, A available: A's vector whatever its reference.
    {"top row takes A", 1, 0, {Inter, 3, 13, -5}, {}, {}, {}, 0, 0, 4, 4, 0, 13, -5},
    {"B, C, D in another slice",
     1,
     1,
     {Inter, 2, 13, -5},
     {OtherSlice, 0, 1, 1},
     {OtherSlice, 0, 1, 1},
     {OtherSlice, 0, 1, 1},
     0,
     0,
     4,
     4,
     0,
     13,
     -5},
    // Only B there: no substitution; A and C count as zero, B matches.
    {"left column, B only", 0, 1, {}, {Inter, 0, 8, 8}, {OtherSlice}, {}, 0, 0, 4, 4, 0, 8, 8},
    {"left column, B other ref", 0, 1, {}, {Inter, 1, 8, 8}, {Inter, 1, 2, 12}, {}, 0, 0, 4, 4, 0, 2, 8},
    // Nothing available: zero.
    {"top-left corner", 0, 0, {}, {}, {}, {}, 0, 0, 4, 4, 0, 0, 0},
    // 16x8: the upper partition takes B, the lower A, when the reference matches.
    {"16x8 upper from B", 1, 1, {Inter, 0, 4, 1}, {Inter, 0, -2, 7}, {Inter, 0, 9, -3}, {}, 0, 0, 4, 2, 0, -2, 7},
    {"16x8 upper, B other ref", 1, 1, {Inter, 0, 4, 1}, {Inter, 1, -2, 7}, {Inter, 0, 9, -3}, {}, 0, 0, 4, 2, 0, 4, 1},
    {"16x8 lower from A", 1, 1, {Inter, 0, 4, 1}, {Inter, 0, -2, 7}, {Inter, 0, 9, -3}, {}, 0, 2, 4, 2, 0, 4, 1},
    // Lower 16x8 with A on another reference: the median of A, the upper
    // partition (not decoded in this table, so unavailable) and C, which
    // lies right of the macroblock and is replaced by D = A's row 1.
    {"16x8 lower, A other ref",
     1,
     1,
     {Inter, 1, 40, 1},
     {Inter, 0, -2, 7},
     {Inter, 0, 9, -3},
     {},
     0,
     2,
     4,
     2,
     0,
     40,
     1},
    // 8x16: the left partition takes A, the right C (D when C is missing).
    {"8x16 left from A", 1, 1, {Inter, 0, 4, 1}, {Inter, 0, -2, 7}, {Inter, 0, 9, -3}, {}, 0, 0, 2, 4, 0, 4, 1},
    {"8x16 left, A other ref", 1, 1, {Inter, 1, 4, 1}, {Inter, 0, -2, 7}, {Inter, 2, 9, -3}, {}, 0, 0, 2, 4, 0, -2, 7},
    {"8x16 right from C", 1, 1, {Inter, 0, 4, 1}, {Inter, 0, -2, 7}, {Inter, 0, 9, -3}, {}, 2, 0, 2, 4, 0, 9, -3},
    {"8x16 right, C other ref", 1, 1, {Inter, 0, 4, 1}, {Inter, 0, -2, 7}, {Inter, 1, 9, -3}, {}, 2, 0, 2, 4, 0, -2, 7},
    // The right 8x16 partition's C lies in B's row at its own right: C of
    // the macroblock (here missing at the right edge, so D = B's block 1).
    {"8x16 right at the right edge",
     2,
     1,
     {Inter, 0, 4, 1},
     {Inter, 0, -2, 7},
     {},
     {Inter, 0, 20, -9},
     2,
     0,
     2,
     4,
     0,
     -2,
     7},
};

class MvPrediction : public ::testing::TestWithParam<PredCase> { };

TEST_P(MvPrediction, FollowsClause8413)
{
    const PredCase &c = GetParam();
    Picture pic;
    // Neighbour macroblocks that exist in the picture get what the case wants.
    auto place = [&](int x, int y, const Mb &want) {
        if (x >= 0 && y >= 0 && x < kW && y < kH)
            pic.setMb(x, y, want);
    };
    place(c.mbX - 1, c.mbY, c.a);
    place(c.mbX, c.mbY - 1, c.b);
    place(c.mbX + 1, c.mbY - 1, c.c);
    place(c.mbX - 1, c.mbY - 1, c.d);
    TrovMacroblock *mb = pic.current(c.mbX, c.mbY);
    TrovMvPredNeighbours nb;
    trovReadMotionVectorPredictionDec(pic.cc(), mb, &nb);
    int32_t mv[2] = {-999, -999};
    trovPredictPartitionMvDec(pic.cc(), mb, &nb, c.x4, c.y4, c.w4, c.h4, c.ref, 0, mv);
    EXPECT_EQ(mv[0], c.expX);
    EXPECT_EQ(mv[1], c.expY);
}

INSTANTIATE_TEST_SUITE_P(Cases, MvPrediction, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PredCase> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// Neighbours of sub-partitions inside the macroblock: a block counts only
// once it is decoded, and C to the right of the macroblock never does.
TEST(MvPredictionInside, QuadrantNeighboursFollowDecodingOrder)
{
    Picture pic;
    pic.setMb(0, 1, {Inter, 0, 100, 100}); // A
    pic.setMb(1, 0, {Inter, 0, 200, 200}); // B
    pic.setMb(2, 0, {Inter, 0, 300, 300}); // C
    pic.setMb(0, 0, {Inter, 0, 400, 400}); // D
    TrovMacroblock *mb = pic.current(1, 1);
    TrovMvPredNeighbours nb;
    trovReadMotionVectorPredictionDec(pic.cc(), mb, &nb);
    const int bx = 4, by = 4;
    auto quadrant = [&](int q, int mvx) {
        for (int x = 0; x < 2; ++x)
            for (int y = 0; y < 2; ++y)
                pic.setBlock(bx + 2 * (q & 1) + x, by + (q & 2) + y, 0, mvx, 0);
    };
    const unsigned q0 = 0x33, q1 = 0xCC, q2 = 0x3300;
    quadrant(0, 10);
    quadrant(1, 20);
    quadrant(2, 30);
    int32_t mv[2];

    // Quadrant 1: A = quadrant 0, B = B's blocks, C = the macroblock C.
    trovPredictPartitionMvDec(pic.cc(), mb, &nb, 2, 0, 2, 2, 0, q0, mv);
    EXPECT_EQ(mv[0], 200); // median(10, 200, 300)
    // Quadrant 2: A from A, B = quadrant 0, C = quadrant 1.
    trovPredictPartitionMvDec(pic.cc(), mb, &nb, 0, 2, 2, 2, 0, q0 | q1, mv);
    EXPECT_EQ(mv[0], 20); // median(100, 10, 20)
    // Quadrant 3: C lies right of the macroblock, so D (quadrant 0).
    trovPredictPartitionMvDec(pic.cc(), mb, &nb, 2, 2, 2, 2, 0, q0 | q1 | q2, mv);
    EXPECT_EQ(mv[0], 20); // median(30, 20, 10)
    // Quadrant 2 before quadrant 1 is decoded: C falls back to D = A's row 1.
    trovPredictPartitionMvDec(pic.cc(), mb, &nb, 0, 2, 2, 2, 0, q0, mv);
    EXPECT_EQ(mv[0], 100); // median(100, 10, 100)

    // 4x4 block 3 of quadrant 0: C = block (2, 0) is in quadrant 1, not yet
    // decoded; D = block (0, 0).
    pic.setBlock(bx + 0, by + 0, 0, 1, 0);
    pic.setBlock(bx + 1, by + 0, 0, 2, 0);
    pic.setBlock(bx + 0, by + 1, 0, 3, 0);
    trovPredictPartitionMvDec(pic.cc(), mb, &nb, 1, 1, 1, 1, 0, 0x13, mv);
    EXPECT_EQ(mv[0], 2); // median(A = 3, B = 2, D = 1)
    // 8x4 lower half of quadrant 1: C = (4, 0) is outside, D = block (1, 0).
    trovPredictPartitionMvDec(pic.cc(), mb, &nb, 2, 1, 2, 1, 0, 0x13 | 0xC, mv);
    EXPECT_EQ(mv[0], 2); // median(A = (1,1) not decoded -> unavailable 0, B = 20, D = 2)

    // A reference mismatch inside the macroblock: only B's block matches ref 1.
    pic.setBlock(bx + 2, by + 0, 1, 77, -7);
    trovPredictPartitionMvDec(pic.cc(), mb, &nb, 2, 1, 2, 1, 1, 0x13 | 0xC, mv);
    EXPECT_EQ(mv[0], 77);
    EXPECT_EQ(mv[1], -7);
}

struct SkipCase {
    const char *name;
    int mbX, mbY;
    Mb a, b, c;
    int expX, expY;
};

const SkipCase kSkipCases[] = {
    {"predicted", 1, 1, {Inter, 0, 4, 1}, {Inter, 0, -2, 7}, {Inter, 0, 9, -3}, 4, 1},
    {"A missing at the left edge", 0, 1, {}, {Inter, 0, -2, 7}, {Inter, 0, 9, -3}, 0, 0},
    {"B missing in the top row", 1, 0, {Inter, 0, 4, 1}, {}, {}, 0, 0},
    {"B in another slice", 1, 1, {Inter, 0, 4, 1}, {OtherSlice, 0, 4, 4}, {Inter, 0, 9, -3}, 0, 0},
    {"A still on reference 0", 1, 1, {Inter, 0, 0, 0}, {Inter, 0, -2, 7}, {Inter, 0, 9, -3}, 0, 0},
    {"B still on reference 0", 1, 1, {Inter, 0, 4, 1}, {Inter, 0, 0, 0}, {Inter, 0, 9, -3}, 0, 0},
    // A zero vector on another reference does not force zero.
    {"A still on reference 1", 1, 1, {Inter, 1, 0, 0}, {Inter, 0, -2, 7}, {Inter, 1, 9, -3}, -2, 7},
    // Intra A and B: available, not zero-on-0, median with zeros.
    {"intra A and B", 1, 1, {Intra}, {Intra}, {Inter, 0, 9, -3}, 9, -3},
};

class SkipPrediction : public ::testing::TestWithParam<SkipCase> { };

TEST_P(SkipPrediction, FollowsClause8411)
{
    const SkipCase &c = GetParam();
    Picture pic;
    auto place = [&](int x, int y, const Mb &want) {
        if (x >= 0 && y >= 0 && x < kW && y < kH)
            pic.setMb(x, y, want);
    };
    place(c.mbX - 1, c.mbY, c.a);
    place(c.mbX, c.mbY - 1, c.b);
    place(c.mbX + 1, c.mbY - 1, c.c);
    TrovMacroblock *mb = pic.current(c.mbX, c.mbY);
    TrovMvPredNeighbours nb;
    trovReadMotionVectorPredictionDec(pic.cc(), mb, &nb);
    int32_t mv[2] = {-999, -999};
    trovPredictSkipMvDec(pic.cc(), mb, &nb, mv);
    EXPECT_EQ(mv[0], c.expX);
    EXPECT_EQ(mv[1], c.expY);
}

INSTANTIATE_TEST_SUITE_P(Cases, SkipPrediction, ::testing::ValuesIn(kSkipCases),
                         [](const ::testing::TestParamInfo<SkipCase> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

} // namespace
