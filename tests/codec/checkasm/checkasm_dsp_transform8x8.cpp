// The 8x8 forward transform and quantisers: the forward transform followed
// by the quantiser's dequantisation and the standard's inverse gives the
// residual back; lists, runs and costs of both list shapes.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>

#include "ref_dsp_h264.h"
#include "transform8x8_quant.h"

namespace {

// Flat 8x8 quantisation factors by QP % 6 and the position classes of the
// standard's normAdjust8x8.
int mf8(int m, int i, int j)
{
    static const int f[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
                                {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
                                {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
    // The six classes don't overlap: they depend on whether each coordinate is a multiple of 4,
    // odd, or 2 modulo 4. Position (1, 2) is odd against 2 modulo 4, fails every test and gets
    // class 5.
    int k;
    if (i % 4 == 0 && j % 4 == 0)
        k = 0;
    else if (i % 2 == 1 && j % 2 == 1)
        k = 1;
    else if (i % 4 == 2 && j % 4 == 2)
        k = 2;
    else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        k = 3;
    else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        k = 4;
    else
        k = 5;
    return f[m][k];
}

// Quantisation factor, dequantisation scale and rounding offset for one QP, each in raster order.
struct Tables8x8 {
    int32_t mf[64];
    int16_t ls[64];
    int32_t of[64];
    // The fraction is in 1/2048 of a step, so 683 is about a third. The quantiser shifts by qp / 6
    // + 16, and 2048 << (qp / 6 + 5) is one step at that shift. A fraction of 0 makes quantisation
    // truncate, which lets tests predict levels exactly.
    explicit Tables8x8(int qp, int fraction = 683)
    {
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                mf[8 * i + j] = mf8(qp % 6, i, j);
                ls[8 * i + j] = int16_t(16 * ref264::normAdjust8x8(qp % 6, i, j));
                of[8 * i + j] = fraction << (qp / 6 + 5);
            }
    }
};

// Output space for both list shapes: one list of 64 levels, or four of 16, with extra entries for
// the closing zero and the last entry that the tests read. The pointers aim at this object's own
// arrays, so a copy would still point into the original. The arrays start unset, so zeros found
// later were stored by the quantiser.
struct Lists {
    int16_t cabacLevels[66], cabacRuns[66];
    int16_t levels[4][19], runs[4][19];
    int16_t *cabacL[1] = {cabacLevels}, *cabacR[1] = {cabacRuns};
    int16_t *cavlcL[4] = {levels[0], levels[1], levels[2], levels[3]};
    int16_t *cavlcR[4] = {runs[0], runs[1], runs[2], runs[3]};
};

} // namespace

TEST(RefTransform8x8, ForwardQuantiseDequantiseInverseRoundTrip)
{
    std::mt19937 rng(51);
    std::uniform_int_distribution<int> res(-255, 255);
    const Tables8x8 t(0);
    for (int round = 0; round < 200; ++round) {
        int32_t c[64];
        int x[64];
        // Odd rounds use the full residual range, even rounds values from -31 to 31.
        for (int i = 0; i < 64; ++i)
            c[i] = x[i] = round % 2 ? res(rng) : res(rng) / 8;
        trovForwardTransform8x8(c);
        Lists l;
        int cost = 0;
        // Besides filling the lists, the call replaces c with the dequantised coefficients, which
        // the inverse below takes as they are. QP 0 has the shift 16 and the finest steps, so the
        // residual returns to within 1.
        trovQuantize8x8(c, t.mf, t.ls, t.of, 0, 16, l.cabacL, l.cabacR, &cost);
        int d[64], r[64];
        for (int i = 0; i < 64; ++i)
            d[i] = c[i];
        ref264::inverse8x8(d, r);
        for (int i = 0; i < 64; ++i)
            ASSERT_NEAR(r[i], x[i], 1) << round << " at " << i;
    }
}

TEST(RefTransform8x8, DequantisationIsTheStandardsScaling)
{
    for (int qp = 0; qp < 52; ++qp) {
        const Tables8x8 t(qp);
        for (int level : {1, -1, 2, -5, 17}) {
            // A coefficient that quantises to `level` at position (1, 2).
            int32_t c[64] = {};
            const int pos = 8 * 1 + 2;
            // Aims at level + 1/2 steps, and the division rounds up. At QP 0 level 1 gives 98304 /
            // 15481, rounded up to 7, and 7 * 15481 = 108367, which shifted by 16 is 1. The excess
            // is below one factor, less than the half step left before the next level.
            const int64_t target = (int64_t(std::abs(level)) << (qp / 6 + 16)) + (int64_t(1) << (qp / 6 + 15));
            c[pos] = int32_t((target + t.mf[pos] - 1) / t.mf[pos]) * (level < 0 ? -1 : 1);
            Lists l;
            int cost = 0;
            Tables8x8 zeroOffset(qp, 0);
            trovQuantize8x8(c, zeroOffset.mf, zeroOffset.ls, zeroOffset.of, qp / 6, qp / 6 + 16, l.cabacL, l.cabacR,
                            &cost);
            ASSERT_EQ(l.cabacLevels[0], level) << "qp " << qp;
            ASSERT_EQ(c[pos], ref264::scale8x8(level, t.ls[pos], qp)) << "qp " << qp << " level " << level;
        }
    }
}

TEST(RefTransform8x8, ListsRunsAndCosts)
{
    const Tables8x8 t(12, 0);
    // Builds a block with one coefficient at a zigzag position. The rounding up matters: at scan
    // 0, 20 * 13107 = 262140 falls just short of 1 << 18 and would give 0, while 21 gives level 1.
    auto oneAt = [&](int scan, int magnitude) {
        // Coefficient that quantises to `magnitude` exactly.
        std::array<int32_t, 64> c{};
        const int pos = kTrovZigZag8x8[scan];
        const int64_t target = int64_t(magnitude) << 18;
        c[pos] = int32_t((target + t.mf[pos] - 1) / t.mf[pos]);
        return c;
    };
    // The four-list shape deals scan positions out in turn: the list is scan % 4 and the run scan
    // / 4, so scan 30 lands in list 2 with run 7. For a lone level 1 the cost falls as the run
    // grows; a level of 2 gives 99999999 in both shapes.
    struct Case {
        const char *name;
        int scan, magnitude;
        int cabacCost, cavlcCost, cavlcList, cavlcRun;
    } cases[] = {
        {"level 1 at scan 0", 0, 1, 3, 3, 0, 0},
        {"level 1 at scan 30", 30, 1, 0, 2, 2, 7},
        {"level 1 at scan 63", 63, 1, 0, 1, 3, 15},
        {"level 2 at scan 5", 5, 2, 99999999, 99999999, 1, 1},
    };
    for (const Case &k : cases) {
        // Two copies are needed because each quantiser call overwrites its coefficients.
        auto a = oneAt(k.scan, k.magnitude), b = a;
        Lists l;
        int cost = -1;
        EXPECT_EQ(trovQuantize8x8(a.data(), t.mf, t.ls, t.of, 2, 18, l.cabacL, l.cabacR, &cost), 1) << k.name;
        EXPECT_EQ(cost, k.cabacCost) << k.name;
        EXPECT_EQ(l.cabacLevels[0], k.magnitude) << k.name;
        EXPECT_EQ(l.cabacRuns[0], k.scan) << k.name;
        EXPECT_EQ(l.cabacLevels[1], 0) << k.name;
        EXPECT_EQ(l.cabacLevels[65], 1) << k.name;
        EXPECT_EQ(kTrovQuantize8x8ByEntropyMode[0](b.data(), t.mf, t.ls, t.of, 2, 18, l.cavlcL, l.cavlcR, &cost), 1);
        EXPECT_EQ(cost, k.cavlcCost) << k.name;
        for (int list = 0; list < 4; ++list) {
            if (list == k.cavlcList) {
                EXPECT_EQ(l.levels[list][0], k.magnitude) << k.name;
                EXPECT_EQ(l.runs[list][0], k.cavlcRun) << k.name;
                EXPECT_EQ(l.levels[list][1], 0) << k.name;
                // The last entry reads 1 for a list that received the level and 0 for the
                // untouched ones.
                EXPECT_EQ(l.levels[list][18], 1) << k.name;
            } else {
                EXPECT_EQ(l.levels[list][0], 0) << k.name;
                EXPECT_EQ(l.levels[list][18], 0) << k.name;
            }
        }
    }
    // An all-zero residual: nothing coded in either shape.
    int32_t zero[64] = {};
    Lists l;
    // Starting from -1 shows that the quantiser stores a cost even when nothing is coded.
    int cost = -1;
    EXPECT_EQ(trovQuantize8x8(zero, t.mf, t.ls, t.of, 2, 18, l.cabacL, l.cabacR, &cost), 0);
    EXPECT_EQ(cost, 0);
    EXPECT_EQ(l.cabacLevels[0], 0);
    EXPECT_EQ(l.cabacLevels[65], 0);
    EXPECT_EQ(trovQuantize8x8Cavlc(zero, t.mf, t.ls, t.of, 2, 18, l.cavlcL, l.cavlcR, &cost), 0);
    EXPECT_EQ(cost, 0);
    for (int list = 0; list < 4; ++list)
        EXPECT_EQ(l.levels[list][0], 0);
}

TEST(RefTransform8x8, FlatResidualAndHighQpDequantisation)
{
    for (int d : {1, -3, 255, -255}) {
        int32_t c[64];
        for (int32_t &v : c)
            v = d;
        trovForwardTransform8x8(c);
        // A flat residual leaves just the DC, with a gain of 64: 255 becomes 16320.
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(c[i], i == 0 ? 64 * d : 0);
    }
    // From QP 36 on the rounding term adds nothing: ((l x LS) << s) is a multiple of 64.
    for (int qp = 36; qp < 52; ++qp) {
        const Tables8x8 t(qp, 0);
        int32_t c[64] = {};
        c[0] = int32_t(((int64_t(3) << (qp / 6 + 16)) + t.mf[0] - 1) / t.mf[0]);
        Lists l;
        int cost;
        trovQuantize8x8(c, t.mf, t.ls, t.of, qp / 6, qp / 6 + 16, l.cabacL, l.cabacR, &cost);
        // The shift left after dividing by 64 is qp / 6 - 6, which is 0 at QP 36 and 2 at QP 51.
        // Below QP 36 it would be negative, so the loop starts there.
        EXPECT_EQ(c[0], (3 * t.ls[0]) << (qp / 6 - 6));
    }
}
