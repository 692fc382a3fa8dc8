// The motion search of the picture coder: a textured picture moved by a
// known displacement is found again, by every motion method that searches,
// with and without sub-sample refinement; the zero-vector method keeps the
// zero vector; macroblocks whose quadrants move apart are split into 8x8
// partitions; with two references the bound of the earlier reference's
// cost leaves out the sub-sample refinement of a reference that cannot win,
// and only that one; libavcodec decodes what was coded to the
// reconstruction; and the P_Skip vector rule that encoder and decoder share
// gives the vector of clause 8.4.1.1 in each of its cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "encoder_state.h"
#include "frame_enc.h"
#include "neighbour.h"
#include "synthetic_frame.h"

namespace {

// Texture with detail in every direction and no period the search could
// lock onto, shifted by (dx, dy): sample (x, y) shows the texture at
// (x - dx, y - dy).
// A second variant is an unrelated texture of the same kind.
std::vector<uint8_t> texture(int w, int h, int dx, int dy, int variant = 0)
{
    std::vector<uint8_t> f = makeI420Frame(w, h);
    const double k = variant ? 1.37 : 1.0, phase = variant ? 2.1 : 0.0;
    auto at = [k, phase](int x, int y) {
        // Detail of a few samples' scale on a smooth base, so the cost has
        // one clear minimum that a pattern search walks down to.
        const double v = 128 + 60 * std::sin(k * x * 0.09 + 0.05 * y + phase) * std::cos(y * 0.07 - 0.03 * k * x) +
                         25 * std::sin(x * 0.41 + 0.23 * k * y) * std::cos(k * y * 0.37 - 0.17 * x + phase);
        return static_cast<uint8_t>(std::max(0.0, std::min(255.0, v)));
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f[static_cast<size_t>(y) * w + x] = at(x - dx, y - dy);
    for (size_t i = static_cast<size_t>(w) * h; i < f.size(); ++i)
        f[i] = 128; // flat chroma: the luma alone decides
    return f;
}

// Camera settings whose P pictures the motion search alone decides: no
// static refinement, no intra macroblocks, no skip refresh.
TrovEncSettings searchSettings(int w, int h, int motionMethod, int subPelLevel)
{
    TrovEncSettings s = trovEncPresetSettings(TROV_ENC_SIP, w, h);
    s.motionMethod = motionMethod;
    s.subPelLevel = subPelLevel;
    s.staticThreshold = 1000;
    s.intraInP = 0;
    s.skipRefreshRate = 0;
    return s;
}

struct SearchCase {
    const char *name;
    int motionMethod;
    int subPelLevel;
    int dx, dy; // displacement of the second picture, in samples
};

class MotionSearch : public ::testing::TestWithParam<SearchCase> { };

TEST_P(MotionSearch, FindsTheKnownDisplacement)
{
    const SearchCase &c = GetParam();
    const int w = 160, h = 128;
    const TrovEncSettings s = searchSettings(w, h, c.motionMethod, c.subPelLevel);
    TrovEncoderInstance *enc = trovEncCreate(s);
    ASSERT_NE(enc, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4 + 65536);
    TestH264Decoder dec;
    std::vector<std::vector<uint8_t>> recons;
    for (int t = 0; t < 2; ++t) {
        const std::vector<uint8_t> pic = t == 0 ? texture(w, h, 0, 0) : texture(w, h, c.dx, c.dy);
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        ASSERT_GE(
            trovEncodeFrame(enc, pic.data(), 20, 0, &intra, 0, 0, 0, 0, out.data(), out.size(), &sizes, &total, &recon),
            0);
        EXPECT_EQ(intra, t == 0 ? 1 : 0);
        dec.feed(out.data(), static_cast<size_t>(total));
        recons.emplace_back(recon, recon + pic.size());
    }
    // The macroblocks whose whole displaced area lies inside the first
    // picture all point at it.
    const trovenc::Encoder &e = enc->e;
    int checked = 0;
    for (int my = 1; my < e.mbHeight - 1; ++my)
        for (int mx = 1; mx < e.mbWidth - 1; ++mx) {
            const trovenc::MbInfo &mb = e.mbs[my * e.mbWidth + mx];
            // Without a search the moved texture may be cheaper as intra;
            // every inter macroblock still keeps the zero vector.
            if (c.motionMethod == 0 && mb.intra())
                continue;
            ASSERT_FALSE(mb.intra()) << mx << "," << my;
            const int wantX = c.motionMethod == 0 ? 0 : -4 * c.dx, wantY = c.motionMethod == 0 ? 0 : -4 * c.dy;
            // The sub-sample refinement may settle a quarter sample off the
            // match when that vector is cheaper to code than the SATD it
            // adds on smooth texture; the integer search lands on it.
            const int slack = c.subPelLevel > 0 && c.motionMethod != 0 ? 1 : 0;
            for (int q = 0; q < 4; ++q) {
                const int vx = mb.type == TROV_MB_P8x8 ? mb.qmv[q][0] : mb.mvx;
                const int vy = mb.type == TROV_MB_P8x8 ? mb.qmv[q][1] : mb.mvy;
                EXPECT_LE(std::abs(vx - wantX), slack)
                    << "macroblock " << mx << "," << my << " quadrant " << q << ": " << vx;
                EXPECT_LE(std::abs(vy - wantY), slack)
                    << "macroblock " << mx << "," << my << " quadrant " << q << ": " << vy;
            }
            ++checked;
        }
    if (c.motionMethod != 0) {
        EXPECT_GT(checked, 0);
    }
    dec.finish();
    ASSERT_EQ(recons.size(), 2u);
    expectDecodedAre(dec, recons);
    trovEncDestroy(enc);
}

const SearchCase kSearchCases[] = {
    {"zero_vector_only", 0, 5, 3, 2}, {"m1_integer_right_down", 1, 0, 3, 2}, {"m1_subpel_left_up", 1, 5, -5, -3},
    {"m2_integer_8x8", 2, 0, 4, -2},  {"m2_subpel_8x8", 2, 5, -2, 5},        {"m4_integer", 4, 0, 6, 1},
    {"m4_subpel_far", 4, 5, -9, 7},
};

INSTANTIATE_TEST_SUITE_P(Methods, MotionSearch, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase> &i) { return std::string(i.param.name); });

// Motion method 4 searches the 8x8 partitions only where the 16x16 match
// leaves a large residual. Macroblocks straddling the edge between two
// halves that move apart have such a residual, and are still split: their
// left quadrants follow the left half, their right ones the right half.
TEST(MotionSearchPartitions, SplitMotionIsFoundInTheQuadrants)
{
    const int w = 160, h = 128, edge = 72; // x = 72 halves macroblock column 4
    const int leftDx = 3, leftDy = 1, rightDx = -2, rightDy = -1;
    for (int subPel : {0, 5}) {
        SCOPED_TRACE("sub-sample level " + std::to_string(subPel));
        TrovEncoderInstance *enc = trovEncCreate(searchSettings(w, h, 4, subPel));
        ASSERT_NE(enc, nullptr);
        const std::vector<uint8_t> first = texture(w, h, 0, 0);
        const std::vector<uint8_t> left = texture(w, h, leftDx, leftDy), right = texture(w, h, rightDx, rightDy);
        std::vector<uint8_t> second = first;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                second[static_cast<size_t>(y) * w + x] = (x < edge ? left : right)[static_cast<size_t>(y) * w + x];
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4 + 65536);
        TestH264Decoder dec;
        std::vector<std::vector<uint8_t>> recons;
        const std::vector<uint8_t> *pictures[2] = {&first, &second};
        for (const std::vector<uint8_t> *pic : pictures) {
            const int *sizes = nullptr;
            int total = 0, intra = 0;
            const uint8_t *recon = nullptr;
            ASSERT_GE(trovEncodeFrame(enc, pic->data(), 20, 0, &intra, 0, 0, 0, 0, out.data(), out.size(), &sizes,
                                      &total, &recon),
                      0);
            dec.feed(out.data(), static_cast<size_t>(total));
            recons.emplace_back(recon, recon + pic->size());
        }
        const trovenc::Encoder &e = enc->e;
        const int slack = subPel > 0 ? 1 : 0;
        for (int my = 1; my < e.mbHeight - 1; ++my) {
            const trovenc::MbInfo &mb = e.mbs[my * e.mbWidth + edge / 16];
            ASSERT_EQ(mb.type, TROV_MB_P8x8) << "row " << my;
            for (int q = 0; q < 4; ++q) {
                const bool onLeft = (q & 1) == 0;
                EXPECT_LE(std::abs(mb.qmv[q][0] + 4 * (onLeft ? leftDx : rightDx)), slack) << my << " quadrant " << q;
                EXPECT_LE(std::abs(mb.qmv[q][1] + 4 * (onLeft ? leftDy : rightDy)), slack) << my << " quadrant " << q;
            }
        }
        dec.finish();
        ASSERT_EQ(recons.size(), 2u);
        expectDecodedAre(dec, recons);
        trovEncDestroy(enc);
    }
}

// Two references: picture 0 shows texture A, picture 1 texture B, and
// picture 2 one of them moved. Reference 0 (picture 1) is searched first.
struct BoundCase {
    const char *name;
    bool olderMatches; // picture 2 is A moved: reference 1 holds the match
};

class MotionSearchBound : public ::testing::TestWithParam<BoundCase> { };

TEST_P(MotionSearchBound, StopsOnlyTheReferenceThatCannotWin)
{
    const BoundCase &c = GetParam();
    const int w = 160, h = 128, dx = 2, dy = -1;
    TrovEncSettings s = searchSettings(w, h, 1, 5);
    s.refCount = 2;
    TrovEncoderInstance *enc = trovEncCreate(s);
    ASSERT_NE(enc, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4 + 65536);
    TestH264Decoder dec;
    std::vector<std::vector<uint8_t>> recons;
    const std::vector<uint8_t> pics[3] = {texture(w, h, 0, 0, 0), texture(w, h, 0, 0, 1),
                                          texture(w, h, dx, dy, c.olderMatches ? 0 : 1)};
    for (int t = 0; t < 3; ++t) {
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        ASSERT_GE(trovEncodeFrame(enc, pics[t].data(), 20, 0, &intra, 0, 0, 0, 0, out.data(), out.size(), &sizes,
                                  &total, &recon),
                  0);
        dec.feed(out.data(), static_cast<size_t>(total));
        recons.emplace_back(recon, recon + pics[t].size());
    }
    const trovenc::Encoder &e = enc->e;
    ASSERT_EQ(e.activeRefs, 2);
    int searched = 0;
    for (int my = 1; my < e.mbHeight - 1; ++my)
        for (int mx = 1; mx < e.mbWidth - 1; ++mx) {
            const trovenc::MbInfo &mb = e.mbs[my * e.mbWidth + mx];
            ASSERT_FALSE(mb.intra()) << mx << "," << my;
            searched += mb.type == TROV_MB_P16x16;
            EXPECT_EQ(mb.refIdx, c.olderMatches ? 1 : 0) << mx << "," << my;
            EXPECT_LE(std::abs(mb.mvx + 4 * dx), 1) << mx << "," << my;
            EXPECT_LE(std::abs(mb.mvy + 4 * dy), 1) << mx << "," << my;
        }
    if (c.olderMatches) {
        // Reference 0 set a bound far above what reference 1 reaches: the
        // match is refined on every macroblock.
        EXPECT_LE(e.boundStops, e.mbCount / 10);
    } else {
        // Reference 1's integer cost is far above reference 0's refined one
        // on every macroblock that was searched (coded P 16x16, or found
        // and then written as P_Skip).
        EXPECT_GE(e.boundStops, std::max(4, searched * 9 / 10)) << searched << " searched";
    }
    dec.finish();
    ASSERT_EQ(recons.size(), 3u);
    expectDecodedAre(dec, recons);
    trovEncDestroy(enc);
}

const BoundCase kBoundCases[] = {
    {"last_reference_matches", false},
    {"older_reference_matches", true},
};

INSTANTIATE_TEST_SUITE_P(TwoReferences, MotionSearchBound, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<BoundCase> &i) { return std::string(i.param.name); });

// The P_Skip vector from A, B and C (C standing for D already): -2 is
// unavailable, -1 intra.
struct SkipCase {
    const char *name;
    TrovMvCandidate a, b, c;
    int32_t want[2];
};

const SkipCase kSkipCases[] = {
    {"AUnavailable", {-2, {0, 0}}, {0, {5, 6}}, {0, {7, 8}}, {0, 0}},
    {"BUnavailable", {0, {5, 6}}, {-2, {0, 0}}, {0, {7, 8}}, {0, 0}},
    {"AStillOnReference0", {0, {0, 0}}, {0, {5, 6}}, {0, {7, 8}}, {0, 0}},
    {"BStillOnReference0", {0, {5, 6}}, {0, {0, 0}}, {0, {7, 8}}, {0, 0}},
    // A zero vector on another reference does not force the zero vector.
    {"AStillOnReference1", {1, {0, 0}}, {0, {5, 6}}, {0, {7, -8}}, {5, 0}},
    {"Median", {0, {4, -2}}, {0, {-8, 9}}, {0, {12, 3}}, {4, 3}},
    {"OnlyBOnReference0", {-1, {0, 0}}, {0, {5, 6}}, {1, {7, 8}}, {5, 6}},
    {"OnlyCOnReference0", {-1, {0, 0}}, {-1, {0, 0}}, {0, {7, 8}}, {7, 8}},
    {"CUnavailableMedianWithZero", {0, {4, 4}}, {0, {8, 8}}, {-2, {0, 0}}, {4, 4}},
};

class SkipVector : public ::testing::TestWithParam<SkipCase> { };

TEST_P(SkipVector, FollowsThePSkipRule)
{
    const SkipCase &c = GetParam();
    int32_t mv[2] = {99, 99};
    trovSkipMotionVector(c.a, c.b, c.c, mv);
    EXPECT_EQ(mv[0], c.want[0]);
    EXPECT_EQ(mv[1], c.want[1]);
}

INSTANTIATE_TEST_SUITE_P(EachCase, SkipVector, ::testing::ValuesIn(kSkipCases),
                         [](const ::testing::TestParamInfo<SkipCase> &i) { return std::string(i.param.name); });

} // namespace
