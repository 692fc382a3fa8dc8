// Intra prediction against reference forms written from the standard's
// intra clauses: the neighbour samples p[x, y] of a block are read from a
// picture with the standard's availability (macroblock neighbours, and inside
// the macroblock only blocks earlier in decoding order), and each mode is
// the clause's equation on them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "intra_pred.h"
#include "intra_pred8x8.h"
#include "kernel_select.h"
#include "trov_types.h"

namespace {

// Only the plane equations need this. The other modes are rounded weighted means of 8-bit samples
// and cannot leave 0 .. 255.
int clip1(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// A 48x48 luma picture whose macroblock under test starts at (16, 16).
struct Scene {
    // Holds the picture, the availability flags and the context fields the predictors read.
    // build() stores the address of rowOffset in cc, so the scene must not move afterwards and
    // needs a build() before each use with new flags.
    int stride = 48;
    std::vector<uint8_t> pic = std::vector<uint8_t>(48 * 48);
    bool top = false, left = false, topLeft = false, topRight = false;
    // The predictors take the left neighbours as a packed column instead of reading them from the
    // picture, so this copy must match the picture.
    uint8_t leftColumn[16];
    std::unique_ptr<TrovCodingContext> cc = std::make_unique<TrovCodingContext>();
    TrovMacroblock mb;
    int rowOffset[16];

    uint8_t *mbOrigin() { return pic.data() + 16 * stride + 16; }
    // Points at the sample above the macroblock's first column; index -1 is the corner, and 16
    // onward belongs to the above-right neighbour.
    const uint8_t *topLine() { return pic.data() + 15 * stride + 16; }
    // Coordinates are relative to the macroblock, and the 16 samples around it on each side make
    // negative ones valid down to -16.
    int sample(int x, int y) const { return pic[(16 + y) * stride + 16 + x]; }

    // The bits of availability are 1 for top, 2 for left, 4 for top left and 8 for top right, so 3
    // means top and left without the corner. Neighbour samples are random even when flagged
    // missing, so a predictor that uses one anyway gives a wrong result.
    void build(std::mt19937 &rng, int availability, bool extremes)
    {
        // The extreme form uses only 0 and 255, which drives the sums and the plane gradients to
        // their limits.
        for (auto &v : pic)
            v = static_cast<uint8_t>(extremes ? ((rng() & 1) ? 255 : 0) : rng());
        top = availability & 1;
        left = (availability >> 1) & 1;
        topLeft = (availability >> 2) & 1;
        topRight = (availability >> 3) & 1;
        // Has to follow the random fill, as it copies the finished samples.
        for (int i = 0; i < 16; ++i)
            leftColumn[i] = pic[(16 + i) * stride + 15];
        mb.availTop = top;
        mb.availLeft = left;
        mb.availTopLeft = topLeft;
        mb.availTopRight = topRight;
        cc->lumaStride = stride;
        for (int r = 0; r < 16; ++r)
            rowOffset[r] = r * stride;
        cc->lumaRowOffset = rowOffset;
        // Block rows 1 .. 3: a 1 marks a block whose above-right neighbour is decoded earlier. In
        // row 1, column 1 has 0 because that neighbour lies in the second 8x8 quadrant, which
        // comes later. Column 3 is always 0, since its neighbour is in the macroblock to the
        // right.
        static const int8_t fixedRows[3][4] = {{1, 0, 1, 0}, {1, 1, 1, 0}, {1, 0, 1, 0}};
        for (int c = 0; c < 4; ++c) {
            // In the top row the first three blocks look into the macroblock above, and the fourth
            // looks into the one above and to the right.
            cc->blockTopRightAvail[0][c] = static_cast<int8_t>(c < 3 ? top : topRight);
            for (int r = 1; r < 4; ++r)
                cc->blockTopRightAvail[r][c] = fixedRows[r - 1][c];
            // Only the first block has its corner in the top-left macroblock. The others in the
            // top row find it in the one above, those in the left column in the one to the left,
            // and inner blocks inside the macroblock itself.
            for (int r = 0; r < 4; ++r)
                cc->blockTopLeftAvail[r][c] =
                    static_cast<int8_t>(r == 0 ? (c == 0 ? topLeft : top) : (c == 0 ? left : 1));
        }
        // The encoder's reconstruction buffer holds the same macroblock.
        for (int r = 0; r < 16; ++r)
            std::memcpy(cc->intra4x4Recon + 16 * r, mbOrigin() + r * stride, 16);
    }

    // Availability of the luma sample (x, y) relative to the macroblock for
    // a block of size n at (bx, by), decoding order by zig-zag of 8x8 then 4x4.
    bool available(int x, int y, int bx, int by, int n) const
    {
        // Rows above the macroblock depend only on the flags, so the position of the block does
        // not matter here.
        if (y < 0) {
            if (x < 0)
                return topLeft;
            if (x < 16)
                return top;
            return topRight;
        }
        if (x < 0)
            return left;
        // Samples to the right, on the macroblock's own rows, belong to a macroblock that is
        // decoded later.
        if (x >= 16)
            return false;
        // For 4x4 this numbers the blocks 0 .. 15 in decoding order: (12, 0) gives 4 + 1 = 5 and
        // (4, 8) gives 8 + 1 = 9. For 8x8 it numbers the quadrants 0 .. 3.
        auto order = [&](int px, int py) {
            return n == 8 ? 2 * (py / 8) + px / 8 : 8 * (py / 8) + 4 * (px / 8) + 2 * ((py % 8) / 4) + (px % 8) / 4;
        };
        // The comparison is strict, so a block never counts its own samples as available.
        return order(x, y) < order(bx, by);
    }
};

// Intra_4x4 sample prediction of the clause (modes 0 .. 8), or false when
// the mode needs a sample that is not available.
bool reference4x4(const Scene &s, int bx, int by, int mode, int out[16])
{
    int P[9][5]; // P[x + 1][y + 1] for x = -1 .. 7, y = -1 .. 3
    bool A[9][5] = {}; // availability "for Intra_4x4 prediction"
    for (int x = -1; x < 8; ++x)
        for (int y = -1; y < 4; ++y) {
            // Skips the block's own samples; only the row above and the column to the left are
            // inputs.
            if (x >= 0 && y >= 0)
                continue;
            A[x + 1][y + 1] = s.available(bx + x, by + y, bx, by, 4);
            P[x + 1][y + 1] = A[x + 1][y + 1] ? s.sample(bx + x, by + y) : 0;
        }
    // Top-right substitution when p[3, -1] exists.
    if (!A[5][0] && A[4][0])
        for (int x = 4; x < 8; ++x) {
            // The index is shifted by one, so P[4][0] is p[3, -1], which is repeated over x = 4 ..
            // 7. Marking these as available lets modes 3 and 7 run for blocks with nothing above
            // and to the right.
            A[x + 1][0] = true;
            P[x + 1][0] = P[4][0];
        }
    auto p = [&](int x, int y) { return P[x + 1][y + 1]; };
    auto av = [&](int x, int y) { return A[x + 1][y + 1]; };
    bool topOk = true, leftOk = true;
    for (int i = 0; i < 4; ++i) {
        topOk = topOk && av(i, -1);
        leftOk = leftOk && av(-1, i);
    }
    const bool cornerOk = av(-1, -1);
    // After the substitution this is false only when the top row itself is missing.
    bool topRightOk = topOk;
    for (int i = 4; i < 8; ++i)
        topRightOk = topRightOk && av(i, -1);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            int v = 0;
            switch (mode) {
            case 0:
                if (!topOk)
                    return false;
                v = p(x, -1);
                break;
            case 1:
                if (!leftOk)
                    return false;
                v = p(-1, y);
                break;
            case 2: {
                int st = 0, sl = 0;
                for (int i = 0; i < 4; ++i) {
                    st += topOk ? p(i, -1) : 0;
                    sl += leftOk ? p(-1, i) : 0;
                }
                // Works with whatever exists and so never refuses. With four samples of 10 above
                // and four of 20 at the left, (40 + 80 + 4) >> 3 is 15; with one side only its
                // four samples count, and with neither the result is 128.
                v = topOk && leftOk ? (st + sl + 4) >> 3 : leftOk ? (sl + 2) >> 2 : topOk ? (st + 2) >> 2 : 128;
                break;
            }
            case 3:
                if (!topRightOk)
                    return false;
                // The last sample would need p[8, -1], which is outside the row, so p[7, -1] takes
                // its weight as well.
                v = (x == 3 && y == 3) ? (p(6, -1) + 3 * p(7, -1) + 2) >> 2
                                       : (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
                break;
            case 4:
                if (!(topOk && leftOk && cornerOk))
                    return false;
                // Samples above the main diagonal project onto the top row, those below it onto
                // the left column, and the diagonal itself onto the corner. At (2, 0) the three
                // taps are p[0, -1], p[1, -1] and p[2, -1].
                if (x > y)
                    v = (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
                else if (x < y)
                    v = (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
                else
                    v = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
                break;
            case 5: {
                if (!(topOk && leftOk && cornerOk))
                    return false;
                // z tells where the steep direction meets the edge. Even values fall between two
                // top samples and take their mean, odd ones use three taps, -1 is centred on the
                // corner, and -2 and -3 meet the left column: at (0, 3) the taps are p[-1, 2],
                // p[-1, 1] and p[-1, 0].
                const int z = 2 * x - y;
                if (z == 0 || z == 2 || z == 4 || z == 6)
                    v = (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
                else if (z == 1 || z == 3 || z == 5)
                    v = (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
                else if (z == -1)
                    v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
                else
                    v = (p(-1, y - 1) + 2 * p(-1, y - 2) + p(-1, y - 3) + 2) >> 2;
                break;
            }
            case 6: {
                if (!(topOk && leftOk && cornerOk))
                    return false;
                // Mode 5 with the roles of x and y exchanged, so values below -1 reach the top
                // row: at (3, 0) the taps are p[2, -1], p[1, -1] and p[0, -1].
                const int z = 2 * y - x;
                if (z == 0 || z == 2 || z == 4 || z == 6)
                    v = (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
                else if (z == 1 || z == 3 || z == 5)
                    v = (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
                else if (z == -1)
                    v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
                else
                    v = (p(x - 1, -1) + 2 * p(x - 2, -1) + p(x - 3, -1) + 2) >> 2;
                break;
            }
            case 7:
                if (!topRightOk)
                    return false;
                // Every second row moves one sample to the right along the top. The furthest read
                // is p[6, -1], at (3, 3), so the samples above and to the right are needed.
                if (y == 0 || y == 2)
                    v = (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
                else
                    v = (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
                break;
            default: {
                if (!leftOk)
                    return false;
                // The direction runs down the left column and leaves it at the bottom. At (1, 2) z
                // is 5 and the missing p[-1, 4] is replaced by p[-1, 3]; beyond that, as at (2,
                // 2), the result is p[-1, 3] alone.
                const int z = x + 2 * y;
                if (z == 0 || z == 2 || z == 4)
                    v = (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
                else if (z == 1 || z == 3)
                    v = (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
                else if (z == 5)
                    v = (p(-1, 2) + 3 * p(-1, 3) + 2) >> 2;
                else
                    v = p(-1, 3);
                break;
            }
            }
            // The refusals above do not depend on x or y, so they happen at the first sample and
            // out stays untouched when false is returned.
            out[4 * y + x] = v;
        }
    return true;
}

} // namespace

// Every block position, every mode, every neighbour availability: decoder
// prediction, refusal and the encoder's candidate residuals.
TEST(IntraReference, Intra4x4AllBlocksModesAndAvailabilities)
{
    std::mt19937 rng(2024);
    Scene s;
    // The portable prediction and the one the decoder's table takes on this
    // machine.
    TrovCodingContext machine;
    TrovKernelTable table;
    // The features must be set before the table is filled, because the selection depends on them.
    trovSetCodingFeatures(&machine, trovGetMachineCpuFeatures());
    trovSelectDecoderKernels(&machine, &table);
    // If the table holds the portable function, both entries are the same and both runs are
    // labelled portable.
    const TrovIntra4x4PredictFn predictors[] = {trovIntra4x4Predict, table.intra4x4Predict};
    // Each of the 16 availability patterns comes up four times, the last time with extreme
    // samples.
    for (int trial = 0; trial < 64; ++trial) {
        s.build(rng, trial & 15, trial >= 48);
        for (int b = 0; b < 16; ++b) {
            const int bx = 4 * (b & 3), by = 4 * (b >> 2);
            // One call fills the residuals of all modes for this block. The source is the picture
            // itself and build() copied the same macroblock into the reconstruction buffer, so a
            // residual is simply the sample minus its prediction.
            trovIntraPred4x4Candidates(&s.mb, s.cc.get(), nullptr, s.mbOrigin(), nullptr, s.topLine(), s.leftColumn, bx,
                                       by, by * s.stride + bx);
            for (int mode = 0; mode < 9; ++mode) {
                for (TrovIntra4x4PredictFn predict : predictors) {
                    int want[16];
                    const bool ok = reference4x4(s, bx, by, mode, want);
                    // Overwrites what the previous mode or predictor left, so a kernel that writes
                    // nothing cannot pass on old values.
                    std::memset(s.cc->mbPredLuma, 0xee, 256);
                    const int rc = trovIntraPredLuma4x4(&s.mb, s.cc.get(), predict, s.mbOrigin(), s.topLine(),
                                                        s.leftColumn, bx, by, mode);
                    const std::string where = "block (" + std::to_string(bx) + "," + std::to_string(by) + ") mode " +
                                              std::to_string(mode) + " availability " + std::to_string(trial & 15) +
                                              (predict == trovIntra4x4Predict ? " portable" : " machine kernel");
                    // The decoder refuses exactly the modes the standard cannot
                    // apply, except that vertical, horizontal, diagonal down
                    // left and vertical left are predicted from 128 / t3 stand-ins.
                    if (mode == 0 || mode == 1 || mode == 2) {
                        ASSERT_EQ(0, rc) << where;
                    } else if (ok) {
                        ASSERT_EQ(0, rc) << where;
                    }
                    // Without the needed neighbours the reference has filled in nothing, so only
                    // the return code can be judged.
                    if (!ok)
                        continue;
                    // The prediction lands at the block's place in a 16-wide macroblock buffer,
                    // hence the offset by * 16 + bx.
                    for (int i = 0; i < 16; ++i)
                        ASSERT_EQ(want[i], s.cc->mbPredLuma[(by + i / 4) * 16 + bx + i % 4])
                            << where << " sample " << i;
                    // The encoder's candidate residual of an allowed mode.
                    ASSERT_NE(0x7fff, s.cc->intra4x4Residual[mode][0]) << where;
                    // 0x7fff in the first entry marks a mode that was not offered; a real residual
                    // lies within -255 .. 255, so the two cannot be confused.
                    for (int i = 0; i < 16; ++i)
                        ASSERT_EQ(s.sample(bx + i % 4, by + i / 4) - want[i], s.cc->intra4x4Residual[mode][i]) << where;
                }
            }
        }
    }
}

TEST(IntraReference, Intra4x4Refusals)
{
    struct Case {
        const char *name;
        int availability, x, y, mode, result;
    };
    // Position counts as much as the flags. With flags 3 the corner macroblock is missing, which
    // stops mode 4 at (0, 0), but the corner of block (4, 4) is sample (3, 3) of the same
    // macroblock. Likewise block (4, 0) finds its left column inside the macroblock even with no
    // neighbours at all.
    const Case cases[] = {
        {"mode 4 at (0,0) without the top-left macroblock", 3, 0, 0, 4, -1},
        {"mode 4 at (4,4) without the top-left macroblock", 3, 4, 4, 4, 0},
        {"mode 3 without the top", 2, 0, 0, 3, -1},
        {"mode 7 without the top", 2, 4, 0, 7, -1},
        {"mode 8 without the left", 1, 0, 4, 8, -1},
        {"mode 8 inside the macroblock", 0, 4, 0, 8, 0},
        {"mode 9 is illegal", 7, 0, 0, 9, -1},
        {"vertical is never refused", 0, 0, 0, 0, 0},
    };
    std::mt19937 rng(1);
    Scene s;
    for (const Case &c : cases) {
        s.build(rng, c.availability, false);
        EXPECT_EQ(c.result, trovIntraPredLuma4x4(&s.mb, s.cc.get(), trovIntra4x4Predict, s.mbOrigin(), s.topLine(),
                                                 s.leftColumn, c.x, c.y, c.mode))
            << c.name;
    }
}

TEST(IntraReference, FirstMacroblockOfAPicture)
{
    std::mt19937 rng(3);
    Scene s;
    s.build(rng, 0, false);
    // Nothing surrounds the first block, so only mode 2 can be offered, and it predicts 128.
    trovIntraPred4x4Candidates(&s.mb, s.cc.get(), nullptr, s.mbOrigin(), nullptr, s.topLine(), s.leftColumn, 0, 0, 0);
    for (int m = 0; m < 9; ++m)
        EXPECT_EQ(m == 2, s.cc->intra4x4Residual[m][0] != 0x7fff) << "mode " << m;
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(s.sample(i % 4, i / 4) - 128, s.cc->intra4x4Residual[2][i]);
    // The next block has the first one at its left, which adds the modes that need the left column
    // alone: 1 and 8.
    trovIntraPred4x4Candidates(&s.mb, s.cc.get(), nullptr, s.mbOrigin(), nullptr, s.topLine(), s.leftColumn, 4, 0, 4);
    // (block (4, 0) of the source row 0 starts 4 samples in)
    for (int m = 0; m < 9; ++m)
        EXPECT_EQ(m == 1 || m == 2 || m == 8, s.cc->intra4x4Residual[m][0] != 0x7fff) << "mode " << m;
}

namespace {

// Intra_16x16 (clause 8.3.3) and 4:2:0 chroma (clause 8.3.4) of an n x n
// block from p[x, -1] and p[-1, y].
bool reference16x16(const Scene &s, int mode, int out[256])
{
    auto p = [&](int x, int y) { return s.sample(x, y); };
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            int v;
            if (mode == 0) {
                // These refusals depend on the flags only, so they are taken at the first sample,
                // before anything is written to out.
                if (!s.top)
                    return false;
                v = p(x, -1);
            } else if (mode == 1) {
                if (!s.left)
                    return false;
                v = p(-1, y);
            } else if (mode == 2) {
                // Both sums are formed in any case, and the flags then decide which of them are
                // used; the scene holds samples even for missing neighbours.
                int st = 0, sl = 0;
                for (int i = 0; i < 16; ++i) {
                    st += p(i, -1);
                    sl += p(-1, i);
                }
                // 32 samples with both edges, 16 with one, and the fixed middle value with none.
                v = s.top && s.left ? (st + sl + 16) >> 5 : s.left ? (sl + 8) >> 4 : s.top ? (st + 8) >> 4 : 128;
            } else {
                if (!(s.top && s.left && s.topLeft))
                    return false;
                // Weighted differences around the middle of each edge. At i = 7 the index 6 - i is
                // -1, the corner sample, which is why this mode needs the top-left macroblock too.
                int H = 0, V = 0;
                for (int i = 0; i <= 7; ++i) {
                    H += (i + 1) * (p(8 + i, -1) - p(6 - i, -1));
                    V += (i + 1) * (p(-1, 8 + i) - p(-1, 6 - i));
                }
                // b and c are slopes in 1/32 of a sample. If the top row rises by 1 per column, H
                // is 2 * 204 = 408 and b is (2040 + 32) >> 6 = 32, so the prediction also rises by
                // 1 per column.
                const int a = 16 * (p(-1, 15) + p(15, -1)), b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
                // The plane extends past the edge samples it was fitted to and can leave the 8-bit
                // range, so it is clipped.
                v = clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
            }
            out[16 * y + x] = v;
        }
    return true;
}

bool referenceChroma420(const Scene &s, int mode, int out[64])
{
    // Uses the first 8 columns and rows of the luma scene's edges as chroma neighbours; the test
    // hands the same edges to the chroma predictor.
    auto p = [&](int x, int y) { return s.sample(x, y); };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            int v;
            // Chroma numbers its modes differently from 16x16 luma: here 0 is the mean, 1 copies
            // the left column and 2 copies the top row.
            if (mode == 0) {
                // Each 4x4 quarter of the block gets its own mean, taken from the four edge
                // samples directly above it and directly to its left.
                const int xO = x & 4, yO = y & 4;
                int st = 0, sl = 0;
                for (int i = 0; i < 4; ++i) {
                    st += p(xO + i, -1);
                    sl += p(-1, yO + i);
                }
                // Only the quarters on the main diagonal average both edges. The top-right one
                // prefers the top and the bottom-left one prefers the left, falling back to the
                // other edge if theirs is missing: sample (5, 2) uses top samples 4 .. 7 alone
                // even when the left is present.
                const bool both = (xO == 0 && yO == 0) || (xO > 0 && yO > 0);
                if (both)
                    v = s.top && s.left ? (st + sl + 4) >> 3 : s.left ? (sl + 2) >> 2 : s.top ? (st + 2) >> 2 : 128;
                else if (xO > 0)
                    v = s.top ? (st + 2) >> 2 : s.left ? (sl + 2) >> 2 : 128;
                else
                    v = s.left ? (sl + 2) >> 2 : s.top ? (st + 2) >> 2 : 128;
            } else if (mode == 1) {
                if (!s.left)
                    return false;
                v = p(-1, y);
            } else if (mode == 2) {
                if (!s.top)
                    return false;
                v = p(x, -1);
            } else {
                if (!(s.top && s.left && s.topLeft))
                    return false;
                // At i = 3 the index 2 - i reaches the corner, as in the 16x16 plane.
                int H = 0, V = 0;
                for (int i = 0; i <= 3; ++i) {
                    H += (i + 1) * (p(4 + i, -1) - p(2 - i, -1));
                    V += (i + 1) * (p(-1, 4 + i) - p(-1, 2 - i));
                }
                // The factor 34 suits the shorter edge: a rise of 1 per column gives H = 2 * 30 =
                // 60 and b = (2040 + 32) >> 6 = 32, again one step per column.
                const int a = 16 * (p(-1, 7) + p(7, -1)), b = (34 * H + 32) >> 6, c = (34 * V + 32) >> 6;
                v = clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
            }
            out[8 * y + x] = v;
        }
    return true;
}

} // namespace

TEST(IntraReference, Intra16x16AndChromaAllModesAndAvailabilities)
{
    std::mt19937 rng(77);
    Scene s;
    alignas(16) uint8_t cand[4][256];
    // The candidate function writes through row pointers, so each mode gets sixteen of them into
    // its own 256-byte block.
    uint8_t *rows[4][16];
    for (int m = 0; m < 4; ++m)
        for (int r = 0; r < 16; ++r)
            rows[m][r] = cand[m] + 16 * r;
    // Six rounds over the eight patterns of top, left and top left, the last with extreme samples.
    // The top-right flag stays off because none of these modes reads that neighbour.
    for (int trial = 0; trial < 48; ++trial) {
        s.build(rng, trial & 7, trial >= 40);
        // Cleared so that candidates of the previous trial cannot satisfy the comparison.
        std::memset(cand, 0, sizeof cand);
        trovIntraPred16x16Candidates(&s.mb, s.cc.get(), s.topLine(), s.leftColumn, rows);
        for (int mode = 0; mode < 5; ++mode) {
            int want[256];
            // Mode 4 lies past the last one and must not reach the reference, which would treat it
            // as the plane mode; the left operand stops that and leaves ok false.
            const bool ok = mode < 4 && reference16x16(s, mode, want);
            const int rc = trovIntraPredLuma16x16(&s.mb, s.cc.get(), s.topLine(), s.leftColumn, mode);
            const std::string where =
                "16x16 mode " + std::to_string(mode) + " availability " + std::to_string(trial & 7);
            if (mode == 3 || mode == 4) {
                ASSERT_EQ(ok ? 0 : -1, rc) << where;
            }
            if (!ok)
                continue;
            for (int i = 0; i < 256; ++i) {
                ASSERT_EQ(want[i], s.cc->mbPredLuma[i]) << where;
                ASSERT_EQ(want[i], cand[mode][i]) << where << " candidate";
            }
        }
        for (int mode = 0; mode < 5; ++mode) {
            int want[64];
            const bool ok = mode < 4 && referenceChroma420(s, mode, want);
            // The chroma predictor takes its mode from the macroblock instead of an argument, so
            // it has to be set before the call.
            s.mb.intraChromaPredMode = mode;
            const int rc = trovIntraPredChroma8x8(s.cc.get(), &s.mb, s.topLine(), s.leftColumn, 1);
            const std::string where =
                "chroma mode " + std::to_string(mode) + " availability " + std::to_string(trial & 7);
            ASSERT_EQ(ok ? 0 : -1, rc) << where;
            if (!ok)
                continue;
            // The last argument picks the plane: the call above with 1 is checked in mbPredCr,
            // this one with 0 in chromaPred[0]. Both store the 8x8 result in rows of 16.
            trovIntraPredChroma420Candidates(&s.mb, s.cc.get(), s.topLine(), s.leftColumn, 0);
            for (int i = 0; i < 64; ++i) {
                ASSERT_EQ(want[i], s.cc->mbPredCr[(i / 8) * 16 + i % 8]) << where;
                ASSERT_EQ(want[i], s.cc->chromaPred[0][mode][(i / 8) * 16 + i % 8]) << where << " candidate";
            }
        }
    }
}

namespace {

// Intra_8x8 (clause 8.3.2): samples, substitution, the reference filter and
// the nine modes.
bool reference8x8(const Scene &s, int bx, int by, int mode, int out[64])
{
    // Shifted by one in both directions, so the first index covers x = -1 .. 15 and the second y =
    // -1 .. 7.
    int P[17][9];
    bool A[17][9] = {};
    for (int x = -1; x < 16; ++x)
        for (int y = -1; y < 8; ++y) {
            if (x >= 0 && y >= 0)
                continue;
            if (x >= 0 && y == -1 && false)
                continue;
            A[x + 1][y + 1] = (y == -1 || x == -1) && s.available(bx + x, by + y, bx, by, 8);
            P[x + 1][y + 1] = A[x + 1][y + 1] ? s.sample(bx + x, by + y) : 0;
        }
    auto a = [&](int x, int y) { return A[x + 1][y + 1]; };
    if (!a(8, -1) && a(7, -1))
        for (int x = 8; x < 16; ++x) {
            // P[8][0] is p[7, -1]. The bottom-right block always takes this path, since what lies
            // above and to its right is in the next macroblock; the bottom-left one never does, as
            // the top-right block is decoded before it.
            A[x + 1][0] = true;
            P[x + 1][0] = P[8][0];
        }
    auto p = [&](int x, int y) { return P[x + 1][y + 1]; };
    // One sample per edge is enough, because availability cannot change along an edge of an 8x8
    // block.
    bool topOk = a(0, -1), leftOk = a(-1, 0), cornerOk = a(-1, -1);
    // Filtered samples p'.
    int F[17][9] = {};
    if (topOk) {
        // Without the corner, the first sample takes over its weight, giving 3 and 1 instead of 1,
        // 2 and 1. All filters here read the unfiltered p, so the order of these steps does not
        // affect the result.
        F[1][0] = cornerOk ? (p(-1, -1) + 2 * p(0, -1) + p(1, -1) + 2) >> 2 : (3 * p(0, -1) + p(1, -1) + 2) >> 2;
        for (int x = 1; x <= 14; ++x)
            F[x + 1][0] = (p(x - 1, -1) + 2 * p(x, -1) + p(x + 1, -1) + 2) >> 2;
        // The last sample has no neighbour to its right and is weighted 3 in its place.
        F[16][0] = (p(14, -1) + 3 * p(15, -1) + 2) >> 2;
    }
    if (cornerOk) {
        // The corner is filtered with whichever of its two neighbours exist, and stays as it is
        // when neither does.
        if (topOk && leftOk)
            F[0][0] = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
        else if (topOk)
            F[0][0] = (3 * p(-1, -1) + p(0, -1) + 2) >> 2;
        else if (leftOk)
            F[0][0] = (3 * p(-1, -1) + p(-1, 0) + 2) >> 2;
        else
            F[0][0] = p(-1, -1);
    }
    if (leftOk) {
        // The same rule as for the top row, applied downwards; rows past the eighth are never
        // substituted for the left column.
        F[0][1] = cornerOk ? (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1) + 2) >> 2 : (3 * p(-1, 0) + p(-1, 1) + 2) >> 2;
        for (int y = 1; y <= 6; ++y)
            F[0][y + 1] = (p(-1, y - 1) + 2 * p(-1, y) + p(-1, y + 1) + 2) >> 2;
        F[0][8] = (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
    }
    // The mode equations below read only filtered samples. Entries of missing edges are 0, and the
    // availability checks keep them out of the results.
    auto q = [&](int x, int y) { return F[x + 1][y + 1]; };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            int v = 0;
            switch (mode) {
            case 0:
                if (!topOk)
                    return false;
                v = q(x, -1);
                break;
            case 1:
                if (!leftOk)
                    return false;
                v = q(-1, y);
                break;
            case 2: {
                int st = 0, sl = 0;
                for (int i = 0; i < 8; ++i) {
                    st += q(i, -1);
                    sl += q(-1, i);
                }
                // Sixteen filtered samples with both edges, eight with one, and 128 with none, so
                // this mode never refuses.
                v = topOk && leftOk ? (st + sl + 8) >> 4 : topOk ? (st + 4) >> 3 : leftOk ? (sl + 4) >> 3 : 128;
                break;
            }
            case 3:
                // The top edge alone is enough, since x = 8 .. 15 was either available or filled
                // from p[7, -1].
                if (!topOk)
                    return false;
                v = (x == 7 && y == 7) ? (q(14, -1) + 3 * q(15, -1) + 2) >> 2
                                       : (q(x + y, -1) + 2 * q(x + y + 1, -1) + q(x + y + 2, -1) + 2) >> 2;
                break;
            case 4:
                if (!(topOk && leftOk && cornerOk))
                    return false;
                if (x > y)
                    v = (q(x - y - 2, -1) + 2 * q(x - y - 1, -1) + q(x - y, -1) + 2) >> 2;
                else if (x < y)
                    v = (q(-1, y - x - 2) + 2 * q(-1, y - x - 1) + q(-1, y - x) + 2) >> 2;
                else
                    v = (q(0, -1) + 2 * q(-1, -1) + q(-1, 0) + 2) >> 2;
                break;
            case 5: {
                if (!(topOk && leftOk && cornerOk))
                    return false;
                // z runs from -7 to 14. Below -1 the direction meets the left column, two rows
                // further down for each column to the left: at (1, 5) z is -3 and the taps are
                // q[-1, 2], q[-1, 1] and q[-1, 0].
                const int z = 2 * x - y;
                if (z >= 0 && z % 2 == 0)
                    v = (q(x - (y >> 1) - 1, -1) + q(x - (y >> 1), -1) + 1) >> 1;
                else if (z > 0)
                    v = (q(x - (y >> 1) - 2, -1) + 2 * q(x - (y >> 1) - 1, -1) + q(x - (y >> 1), -1) + 2) >> 2;
                else if (z == -1)
                    v = (q(-1, 0) + 2 * q(-1, -1) + q(0, -1) + 2) >> 2;
                else
                    v = (q(-1, y - 2 * x - 1) + 2 * q(-1, y - 2 * x - 2) + q(-1, y - 2 * x - 3) + 2) >> 2;
                break;
            }
            case 6: {
                if (!(topOk && leftOk && cornerOk))
                    return false;
                // The same with x and y exchanged: at (5, 1) z is -3 and the taps are q[2, -1],
                // q[1, -1] and q[0, -1].
                const int z = 2 * y - x;
                if (z >= 0 && z % 2 == 0)
                    v = (q(-1, y - (x >> 1) - 1) + q(-1, y - (x >> 1)) + 1) >> 1;
                else if (z > 0)
                    v = (q(-1, y - (x >> 1) - 2) + 2 * q(-1, y - (x >> 1) - 1) + q(-1, y - (x >> 1)) + 2) >> 2;
                else if (z == -1)
                    v = (q(-1, 0) + 2 * q(-1, -1) + q(0, -1) + 2) >> 2;
                else
                    v = (q(x - 2 * y - 1, -1) + 2 * q(x - 2 * y - 2, -1) + q(x - 2 * y - 3, -1) + 2) >> 2;
                break;
            }
            case 7:
                if (!topOk)
                    return false;
                // Rows go in pairs that move one sample to the right; the furthest read is q[12,
                // -1], at (7, 7).
                if (y % 2 == 0)
                    v = (q(x + (y >> 1), -1) + q(x + (y >> 1) + 1, -1) + 1) >> 1;
                else
                    v = (q(x + (y >> 1), -1) + 2 * q(x + (y >> 1) + 1, -1) + q(x + (y >> 1) + 2, -1) + 2) >> 2;
                break;
            default: {
                if (!leftOk)
                    return false;
                // The left column ends at z = 13: at (1, 6) the third tap would be q[-1, 8], so
                // q[-1, 7] is counted three times. Larger values give q[-1, 7] alone.
                const int z = x + 2 * y;
                if (z < 13 && z % 2 == 0)
                    v = (q(-1, y + (x >> 1)) + q(-1, y + (x >> 1) + 1) + 1) >> 1;
                else if (z < 13)
                    v = (q(-1, y + (x >> 1)) + 2 * q(-1, y + (x >> 1) + 1) + q(-1, y + (x >> 1) + 2) + 2) >> 2;
                else if (z == 13)
                    v = (q(-1, 6) + 3 * q(-1, 7) + 2) >> 2;
                else
                    v = q(-1, 7);
                break;
            }
            }
            out[8 * y + x] = v;
        }
    return true;
}

} // namespace

TEST(IntraReference, Intra8x8AllBlocksModesAndAvailabilities)
{
    std::mt19937 rng(808);
    Scene s;
    for (int trial = 0; trial < 64; ++trial) {
        s.build(rng, trial & 15, trial >= 48);
        for (int b = 0; b < 4; ++b) {
            const int bx = 8 * (b & 1), by = 8 * (b >> 1);
            for (int mode = 0; mode < 9; ++mode) {
                int want[64];
                const bool ok = reference8x8(s, bx, by, mode, want);
                uint8_t pred[64];
                // The call has to return 0 for all nine modes, also where a neighbour is missing;
                // the samples are compared only where the reference can form them.
                ASSERT_EQ(0, trovIntraPredLuma8x8(&s.mb, s.cc.get(), s.mbOrigin(), s.topLine(), s.leftColumn, bx, by,
                                                  mode, pred));
                if (!ok)
                    continue;
                for (int i = 0; i < 64; ++i)
                    ASSERT_EQ(want[i], pred[i])
                        << "block " << b << " mode " << mode << " availability " << (trial & 15) << " sample " << i;
            }
        }
    }
    // Mode 9 does not exist, and with a null output the refusal must come before anything is
    // written.
    EXPECT_EQ(-1, trovIntraPredLuma8x8(&s.mb, s.cc.get(), s.mbOrigin(), s.topLine(), s.leftColumn, 0, 0, 9, nullptr));
}

TEST(IntraReference, Intra8x8PredictedModeCountsPresentNonNxNNeighboursAsDc)
{
    Scene s;
    std::mt19937 rng(5);
    s.build(rng, 3, false);
    // -1 marks a block that is not NxN coded.
    std::vector<int8_t> map(8 * 8, -1);
    s.cc->intraModeMap = map.data();
    s.cc->intraModeStride = 8;
    s.cc->mbBlockX = 4;
    s.cc->mbBlockY = 4;
    // The map has one extra row and column in front, so an index of -1 would still be inside it;
    // entry(4, 4) is element 45.
    auto entry = [&](int bx, int by) -> int8_t & { return map[(by + 1) * 8 + bx + 1]; };
    struct Case {
        const char *name;
        int left, top, availability, want;
    };
    // The expected value is the smaller of the two neighbour modes: 5 and 7 give 5. A present
    // neighbour with -1 counts as 2, so with 0 beside it the result is 0, and with 8 it is 2. A
    // missing macroblock gives 2 even though both map entries are 0.
    const Case cases[] = {
        {"both neighbours NxN coded", 5, 7, 3, 5},
        {"left present but not NxN (counts as 2)", -1, 0, 3, 0},
        {"top present but not NxN (counts as 2)", 8, -1, 3, 2},
        {"left missing gives 2 outright", 0, 0, 1, 2},
        {"top missing gives 2 outright", 0, 0, 2, 2},
    };
    for (const Case &c : cases) {
        // The flags are set directly on the macroblock, without a new build(), so the map and the
        // position set above stay valid for all cases.
        s.mb.availTop = c.availability & 1;
        s.mb.availLeft = (c.availability >> 1) & 1;
        // The macroblock starts at block (4, 4), so its first block has (3, 4) at the left and (4,
        // 3) above.
        entry(3, 4) = static_cast<int8_t>(c.left);
        entry(4, 3) = static_cast<int8_t>(c.top);
        EXPECT_EQ(c.want, trovIntra8x8PredictedMode(s.cc.get(), &s.mb, 0, 0)) << c.name;
    }
}
