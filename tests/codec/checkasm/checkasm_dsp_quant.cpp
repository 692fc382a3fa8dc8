// Quantisers: SIMD twins against portable kernels on random and maximal
// coefficients, the dequantisation against the standard's scaling, the
// run/level lists and costs, and the decoder's DC scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "checkasm_dsp_util.h"
#include "quant.h"
#include "ref_dsp_h264.h"
#include "transform.h"
#include "trov_types.h"

using namespace dsptest;

namespace {

// One set of kernel inputs, kept by value because the kernels overwrite `coeffs`: each call gets
// its own copy and starts from the same data. `coeffs` holds sixteen 4x4 blocks, which share the
// sixteen factors, scales and offsets. The alignment is what aligned 128-bit loads need.
struct QuantInputs {
    alignas(16) int16_t coeffs[256];
    alignas(16) int32_t factors[16];
    alignas(16) int16_t scales[16];
    alignas(16) int32_t offsets[16];
    int qp;
};

// Coefficients of three kinds: transform-sized, full 16-bit range, and only
// the extremes; factors and scales from the flat tables or weighted ones.
QuantInputs randomInputs(std::mt19937 &rng, int round)
{
    QuantInputs in;
    // 9180 is 36 * 255, the largest coefficient the 4x4 forward transform makes from residuals of
    // at most 255. Weights run from 4 to 64 around the flat 16.
    std::uniform_int_distribution<int> small(-9180, 9180), any(-32768, 32767), bit(0, 1), w(4, 64);
    std::uniform_int_distribution<int> qpd(0, 51);
    in.qp = qpd(rng);
    // The coefficient kind has period 3 and the weighting below period 2, so six rounds in a row
    // cover every pairing.
    const int kind = round % 3;
    for (int16_t &c : in.coeffs)
        c = int16_t(kind == 0 ? (bit(rng) ? small(rng) : 0) : kind == 1 ? any(rng) : (bit(rng) ? 32767 : -32768));
    const bool weighted = round % 2;
    for (int i = 0; i < 16; ++i) {
        const int weight = weighted ? w(rng) : 16;
        // Factor and scale move in opposite directions, so a larger weight quantises more
        // coarsely. Weight 16 leaves the flat factor as it is; a flat factor of 13107 becomes
        // 52428 with weight 4 and 3276 with weight 64, the division rounding down.
        in.factors[i] = trovFlatQuantFactor(in.qp % 6, i) * 16 / weight;
        in.scales[i] = int16_t(trovFlatDequantScale(in.qp % 6, i) * weight);
        // Roughly a third or a sixth of a quantisation step. At QP 0 the shift is 15, so a step is
        // 32768, and the offsets are 683 * 16 = 10928 or 341 * 16 = 5456.
        in.offsets[i] = (bit(rng) ? 683 : 341) << (in.qp / 6 + 4);
    }
    return in;
}

} // namespace

// The chroma AC quantiser applies the area quantiser's rule to positions
// 1 .. 15 of each block: blocks of small, large and extreme coefficients
// (most of the small ones quantise to zero levels throughout) give the same
// levels and dequantised values as the area quantiser does there.
TEST(CheckasmQuant, ChromaAcQuantiserFollowsTheAreaRule)
{
    std::mt19937 rng(35);
    std::uniform_int_distribution<int> tiny(-40, 40);
    for (int round = 0; round < 600; ++round) {
        QuantInputs in = randomInputs(rng, round);
        // Only the first four blocks are replaced, since the AC quantiser works on 64
        // coefficients.
        if (round % 4 == 3)
            for (int i = 0; i < 64; ++i)
                in.coeffs[i] = int16_t(tiny(rng));
        // The quantising shift and the left shift of the dequantisation: QP 28 gives 19 and 4.
        const int qbits = 15 + in.qp / 6, s = in.qp / 6;
        // The area quantiser leaves levels in `coeffs` and writes dequantised values to its second
        // argument. The AC quantiser does the reverse, with values in place and levels in the
        // second array. That is why the checks below compare `levels` with a.coeffs and `ac` with
        // `area`.
        QuantInputs a = in;
        alignas(16) int16_t area[256], levels[64];
        trovQuantDequant16x16(a.coeffs, area, a.factors, a.scales, a.offsets, qbits, s);
        int16_t ac[64];
        std::copy(in.coeffs, in.coeffs + 64, ac);
        trovQuantDequantAc16(ac, levels, in.factors, in.scales, in.offsets, qbits, s);
        // Starts at 1 because the AC quantiser leaves position 0 of each block alone; there
        // `levels` was never set and must not be read.
        for (int b = 0; b < 4; ++b)
            for (int i = 1; i < 16; ++i) {
                ASSERT_EQ(levels[16 * b + i], a.coeffs[16 * b + i]) << "round " << round << " level " << 16 * b + i;
                ASSERT_EQ(ac[16 * b + i], area[16 * b + i]) << "round " << round << " value " << 16 * b + i;
            }
    }
}

TEST(CheckasmQuant, TwinsEqualPortable)
{
    std::mt19937 rng(21);
    // Guards the AVX2 twins only; the MMX and SSSE3 ones are called on every machine that runs
    // this test.
    const bool avx2 = (trovGetCpuFeatures() & TROV_CPU_AVX2) != 0;
    for (int round = 0; round < 600; ++round) {
        const QuantInputs in = randomInputs(rng, round);
        const int qbits = 15 + in.qp / 6, s = in.qp / 6;
        {
            // Fresh copies, since both forms write their levels over the coefficients.
            QuantInputs a = in, b = in;
            trovQuantize4x4(a.coeffs, a.factors, a.offsets, qbits);
            trovQuantize4x4Ssse3(b.coeffs, b.factors, b.offsets, qbits);
            for (int i = 0; i < 16; ++i)
                ASSERT_EQ(a.coeffs[i], b.coeffs[i]) << "quantize4x4 " << i;
            if (avx2) {
                QuantInputs c = in;
                trovQuantize4x4Avx2(c.coeffs, c.factors, c.offsets, qbits);
                for (int i = 0; i < 16; ++i)
                    ASSERT_EQ(a.coeffs[i], c.coeffs[i]) << "quantize4x4 avx2 " << i;
            }
        }
        {
            QuantInputs a = in, b = in;
            // The DC quantiser takes no offsets, and `s` is its shift, so this covers shifts 0 to
            // 8.
            trovQuantizeDc4x4(a.coeffs, a.factors, s);
            trovQuantizeDc4x4Mmx(b.coeffs, b.factors, s);
            for (int i = 0; i < 16; ++i)
                ASSERT_EQ(a.coeffs[i], b.coeffs[i]) << "quantizeDc " << i;
            if (avx2) {
                QuantInputs c = in;
                trovQuantizeDc4x4Avx2(c.coeffs, c.factors, s);
                for (int i = 0; i < 16; ++i)
                    ASSERT_EQ(a.coeffs[i], c.coeffs[i]) << "quantizeDc avx2 " << i;
            }
        }
        if (avx2) {
            // The chroma AC quantiser, its DC positions holding marks that
            // both forms must leave as they were.
            QuantInputs a = in, c = in;
            alignas(32) int16_t la[64], lc[64];
            // The mark differs from position to position, so a value moved to another place would
            // show as well.
            for (int i = 0; i < 64; ++i)
                la[i] = lc[i] = int16_t(0x5a5a + i);
            trovQuantDequantAc16(a.coeffs, la, a.factors, a.scales, a.offsets, qbits, s);
            trovQuantDequantAc16Avx2(c.coeffs, lc, c.factors, c.scales, c.offsets, qbits, s);
            for (int i = 0; i < 64; ++i) {
                ASSERT_EQ(la[i], lc[i]) << "chroma AC avx2 level " << i;
                ASSERT_EQ(a.coeffs[i], c.coeffs[i]) << "chroma AC avx2 value " << i;
            }
        }
        {
            // For this kernel a.coeffs ends up with the levels and `da` with the dequantised
            // values, all 256 of each compared.
            QuantInputs a = in, b = in;
            alignas(16) int16_t da[256], db[256];
            trovQuantDequant16x16(a.coeffs, da, a.factors, a.scales, a.offsets, qbits, s);
            trovQuantDequant16x16Ssse3(b.coeffs, db, b.factors, b.scales, b.offsets, qbits, s);
            for (int i = 0; i < 256; ++i) {
                ASSERT_EQ(a.coeffs[i], b.coeffs[i]) << "quantDequant16 level " << i;
                ASSERT_EQ(da[i], db[i]) << "quantDequant16 dequant " << i;
            }
            if (avx2) {
                QuantInputs c = in;
                alignas(32) int16_t dc[256];
                trovQuantDequant16x16Avx2(c.coeffs, dc, c.factors, c.scales, c.offsets, qbits, s);
                for (int i = 0; i < 256; ++i) {
                    ASSERT_EQ(a.coeffs[i], c.coeffs[i]) << "quantDequant16 avx2 level " << i;
                    ASSERT_EQ(da[i], dc[i]) << "quantDequant16 avx2 dequant " << i;
                }
            }
            // Runs on what the previous call left in a.coeffs and `da`. Both sides were just shown
            // to be equal, so comparing all 256 entries also catches a write by one form to a
            // position the other leaves alone.
            trovQuantDequantDc16(a.coeffs, da, a.factors, a.scales, s, s);
            trovQuantDequantDc16Mmx(b.coeffs, db, b.factors, b.scales, s, s);
            for (int i = 0; i < 256; ++i) {
                ASSERT_EQ(a.coeffs[i], b.coeffs[i]) << "quantDequantDc16 level " << i;
                ASSERT_EQ(da[i], db[i]) << "quantDequantDc16 dequant " << i;
            }
        }
        {
            QuantInputs a = in, b = in;
            int16_t la[64], lb[64];
            // The roles of the arrays change here: levels go to `la` and dequantised values back
            // into a.coeffs. One rounding offset serves every position.
            trovQuantDequant4Blocks(a.coeffs, la, a.factors, a.scales, qbits, s, a.offsets[0]);
            trovQuantDequant4BlocksMmx(b.coeffs, lb, b.factors, b.scales, qbits, s, b.offsets[0]);
            for (int i = 0; i < 64; ++i) {
                ASSERT_EQ(la[i], lb[i]) << "4 blocks level " << i;
                ASSERT_EQ(a.coeffs[i], b.coeffs[i]) << "4 blocks dequant " << i;
            }
            // Takes the dequantised values of the call above as its input; the truncating form has
            // no offset argument.
            trovQuantDequant4BlocksTrunc(a.coeffs, la, a.factors, a.scales, s, s);
            trovQuantDequant4BlocksTruncMmx(b.coeffs, lb, b.factors, b.scales, s, s);
            for (int i = 0; i < 64; ++i) {
                ASSERT_EQ(la[i], lb[i]) << "4 blocks trunc level " << i;
                ASSERT_EQ(a.coeffs[i], b.coeffs[i]) << "4 blocks trunc dequant " << i;
            }
        }
        {
            QuantInputs a = in, b = in;
            // This kernel does the forward transform itself, so its input is a sample residual,
            // not coefficients. Every third round alternates -255 and 255 for large transform
            // sums.
            std::uniform_int_distribution<int> res(-255, 255);
            for (int i = 0; i < 16; ++i)
                a.coeffs[i] = b.coeffs[i] = int16_t(round % 3 == 2 ? (i % 2 ? 255 : -255) : res(rng));
            int16_t la[16], lb[16];
            trovTransformQuantDequant4x4(a.coeffs, la, a.factors, a.scales, qbits, s, a.offsets[0]);
            trovTransformQuantDequant4x4Mmx(b.coeffs, lb, b.factors, b.scales, qbits, s, b.offsets[0]);
            for (int i = 0; i < 16; ++i) {
                ASSERT_EQ(la[i], lb[i]) << "transformQuantDequant level " << i;
                ASSERT_EQ(a.coeffs[i], b.coeffs[i]) << "transformQuantDequant dequant " << i;
            }
        }
    }
}

TEST(RefQuant, DequantisationIsTheStandardsScaling)
{
    // (((l x LS) << qp6) + 8) >> 4 equals clause 8.5.12.1 for every QP, and
    // the DC rule with LevelScale4x4(qP % 6, 0, 0) equals clause 8.5.10.
    for (int qp = 0; qp < 52; ++qp)
        for (int weight : {16, 7, 40})
            for (int level = -300; level <= 300; level += 7) {
                // Position 5 stands at row 1, column 1 of the block. With QP 0 and weight 16 its
                // scale is 16 * 16 = 256, so level 1 becomes (256 + 8) >> 4 = 16.
                const int ls = trovFlatDequantScale(qp % 6, 5) * weight;
                alignas(16) int16_t c[256] = {}, d[256];
                alignas(16) int32_t mf[16], off[16] = {};
                alignas(16) int16_t sc[16];
                for (int i = 0; i < 16; ++i) {
                    // With shift 16 and offset 0 a factor of 2^16 cancels out, which lets the test
                    // choose the level directly.
                    mf[i] = 1 << 16; // level = coefficient exactly
                    sc[i] = int16_t(ls);
                }
                c[5] = int16_t(level);
                trovQuantDequant16x16(c, d, mf, sc, off, 16, qp / 6);
                // The level is checked first, so a failure of the dequantised value below cannot
                // come from the quantising half.
                ASSERT_EQ(c[5], level);
                const int expected = ref264::scale4x4(level, ls, qp);
                // Happens at high QP: at QP 51 with weight 40 the scale is 920, and level 295
                // gives (295 * 920) << 4 = 4342400.
                if (expected < -32768 || expected > 32767)
                    continue; // beyond a 16-bit coefficient
                ASSERT_EQ(d[5], expected) << "qp " << qp << " level " << level;
            }

    for (int qp = 0; qp < 52; ++qp)
        for (int ls00 : {160, 16 * 10 * 2, 16 * 18, 7 * 13}) {
            auto cc = makeContext();
            cc->qp = qp;
            // The decoder's table holds the scale times 64 while the reference takes the plain
            // one: 160 is stored as 10240.
            cc->decDequant[0][qp % 6][0] = ls00 * 64;
            std::mt19937 rng(qp);
            std::uniform_int_distribution<int> lv(-40, 40);
            int c[16];
            // coeffStore is indexed column first, whereas `c` is a raster with the row first. The
            // checks below swap the indices in the same way.
            for (int by = 0; by < 4; ++by)
                for (int bx = 0; bx < 4; ++bx)
                    cc->coeffStore[bx][by][0] = int16_t(c[4 * by + bx] = lv(rng));
            // Works in place on the DC position of each of the sixteen blocks, so `c` keeps the
            // levels for the reference and for the chroma run.
            trovDequantLumaDcDec(cc.get());
            // Reference: inverse Hadamard as the matrix product, then clause 8.5.10.
            static const int h[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    int f = 0;
                    for (int k = 0; k < 4; ++k)
                        for (int l = 0; l < 4; ++l)
                            f += h[i][k] * c[4 * k + l] * h[l][j];
                    // Values beyond 16 bits do not occur in a conforming
                    // stream; the store keeps them saturated.
                    const int expected = std::max(-32768, std::min(32767, ref264::scaleLumaDc(f, ls00, qp)));
                    ASSERT_EQ(cc->coeffStore[j][i][0], expected) << "qp " << qp << " ls " << ls00;
                }
            // The 4:4:4 chroma DC uses the chroma plane's own scale (intra Cb slot 4).
            cc->decDequant[4][qp % 6][0] = ls00 * 64;
            // The same levels go into rows 4 to 7 of the store, where this chroma plane lies. Rows
            // 0 to 3 still hold the luma result.
            for (int by = 0; by < 4; ++by)
                for (int bx = 0; bx < 4; ++bx)
                    cc->coeffStore[bx][4 + by][0] = int16_t(c[4 * by + bx]);
            // Levels and scale are the same as for luma, so the result must be too, and the luma
            // values already checked against the reference can serve as the expectation.
            trovDequantChromaDcDec444(cc.get(), qp / 6, qp % 6, 4);
            for (int by = 0; by < 4; ++by)
                for (int bx = 0; bx < 4; ++bx)
                    ASSERT_EQ(cc->coeffStore[bx][4 + by][0], cc->coeffStore[bx][by][0]);
        }
}

TEST(RefQuant, QuantiseDequantiseInverseRoundTrip)
{
    // At QP 0 a step is 0.625: transform, quantise, dequantise and the
    // standard's inverse give back the residual within one.
    auto cc = makeContext();
    std::mt19937 rng(31);
    std::uniform_int_distribution<int> res(-100, 100);
    for (int round = 0; round < 200; ++round) {
        // `x` keeps the residual, because the kernel replaces `block` with dequantised
        // coefficients.
        int16_t block[16], levels[16];
        int x[16];
        for (int i = 0; i < 16; ++i)
            block[i] = int16_t(x[i] = res(rng));
        // 15 and 0 are the quantising shift and the dequantising shift of QP 0.
        trovQuantDequantLuma4x4(block, levels, cc->lumaQuantFactor[1][0], cc->lumaDequantScale[1][0],
                                cc->lumaRoundOffset[1][0], 15, 0);
        int d[16], r[16];
        for (int i = 0; i < 16; ++i)
            d[i] = block[i];
        // The inverse is the reference one, so an error in the forward path is not hidden by a
        // matching error in the codec's own inverse.
        ref264::inverse4x4(d, r);
        for (int i = 0; i < 16; ++i)
            ASSERT_NEAR(r[i], x[i], 1) << round << " at " << i;
    }
}

TEST(RefQuant, SingleCoefficientCases)
{
    // Quantisation works on the magnitude and puts the sign back. 3 * 8192 = 24576 is below 2^15
    // and gives 0, where shifting -24576 directly would give -1; with offset 16384 the sum is
    // 40960 and the level -1 or 1. The magnitude of -32768 does not fit in a signed 16-bit value,
    // yet must give -13107. 9180 needs its offset to reach 3672; without it the result would be
    // 3671.
    struct Case {
        int c, factor, offset, shift, level;
    } cases[] = {{-3, 8192, 0, 15, 0}, {-3, 8192, 16384, 15, -1},      {3, 8192, 16384, 15, 1},
                 {0, 13107, 0, 15, 0}, {-32768, 13107, 0, 15, -13107}, {9180, 13107, 1 << 14, 15, 3672}};
    for (const Case &k : cases) {
        alignas(16) int16_t a[16] = {}, b[16] = {};
        alignas(16) int32_t mf[16], off[16];
        for (int i = 0; i < 16; ++i) {
            mf[i] = k.factor;
            off[i] = k.offset;
        }
        a[3] = b[3] = int16_t(k.c);
        trovQuantize4x4(a, mf, off, k.shift);
        trovQuantize4x4Ssse3(b, mf, off, k.shift);
        EXPECT_EQ(a[3], k.level) << k.c << " " << k.offset;
        EXPECT_EQ(b[3], k.level) << k.c << " " << k.offset;
    }
}

TEST(RefQuant, ListsAndCosts)
{
    // Builds a raster block from pairs of scan position and level, so that the cases can be
    // written in zig-zag order.
    auto at = [](std::initializer_list<std::pair<int, int>> scanLevels) {
        std::array<int16_t, 16> b{};
        for (auto [scan, level] : scanLevels)
            b[kTrovZigZag4x4[scan]] = int16_t(level);
        return b;
    };
    // A level of 1 or -1 costs less the longer the zero run before it: 3 after no zeros, 2 after
    // two, 0 after six. A larger level costs 999999. trovCoeffCost4x4 stops there, while the
    // run/level form goes on to complete its list, hence the different costs of "3 then -1".
    struct Case {
        const char *name;
        std::array<int16_t, 16> block;
        int start;
        int cost4x4; // trovCoeffCost4x4 (from 0)
        int costRunLevel; // trovCoeffCostRunLevel from start
        int count;
    } cases[] = {
        {"empty", at({}), 0, 0, 0, 0},
        {"+1 at 0 and 1", at({{0, 1}, {1, 1}}), 0, 6, 6, 2},
        {"-1 at 6", at({{6, -1}}), 0, 0, 0, 1},
        {"2 anywhere", at({{9, 2}}), 0, 999999, 999999, 1},
        {"+1 then 3", at({{0, 1}, {1, 3}}), 0, 3 + 999999, 3 + 999999, 2},
        {"3 then -1", at({{0, 3}, {1, -1}}), 0, 999999, 999999 + 3, 2},
        {"DC skipped", at({{0, 5}, {3, 1}}), 1, 999999, 2, 1},
    };
    for (const Case &k : cases) {
        // Starts at a value neither function should leave, so a missing write is noticed.
        int coded = -1;
        EXPECT_EQ(trovCoeffCost4x4(k.block.data(), &coded), k.cost4x4) << k.name;
        // This function counts from scan position 0 and therefore sees the DC of "DC skipped",
        // which the list built from start 1 leaves out.
        EXPECT_EQ(coded, k.count > 0 || k.start > 0 ? 1 : 0) << k.name;
        TrovLevelRunList list;
        EXPECT_EQ(trovCoeffCostRunLevel(k.block.data(), list.levels, list.runs, k.start, &coded), k.costRunLevel)
            << k.name;
        EXPECT_EQ(list.levels[18], k.count) << k.name;
        // The levels end with a zero after the last entry, in addition to the count in slot 18.
        EXPECT_EQ(list.levels[k.count], 0) << k.name;
        EXPECT_EQ(coded, k.count > 0) << k.name;
    }
    // Runs of a list: -1 at scan 6 alone has run 6; with start 1, run 5.
    TrovLevelRunList list;
    int coded;
    auto b = at({{6, -1}, {9, 1}});
    trovScanRunLevel4x4(b.data(), list.levels, list.runs, &coded);
    EXPECT_EQ(list.levels[0], -1);
    EXPECT_EQ(list.runs[0], 6);
    EXPECT_EQ(list.levels[1], 1);
    // Scan positions 7 and 8 lie empty between the two levels: 9 - 6 - 1 = 2.
    EXPECT_EQ(list.runs[1], 2);
    trovCoeffCostRunLevel(b.data(), list.levels, list.runs, 1, &coded);
    EXPECT_EQ(list.runs[0], 5);

    // Four blocks of a quadrant: coded bits 1, 2, 16, 32.
    int16_t blocks[64] = {};
    // Block 1 has a 1 with no zeros before it, cost 3. Raster index 5 in block 3 is scan position
    // 4, so that -1 follows four zeros and costs 1.
    blocks[16 * 1 + 0] = 1;
    blocks[16 * 3 + 5] = -1;
    TrovLevelRunList lists[4];
    int any = 0, bits = 0;
    EXPECT_EQ(trovCoeffCostBlocks(blocks, lists, &any, &bits), 3 + 1);
    EXPECT_EQ(any, 1);
    EXPECT_EQ(bits, 2 | 32);
}

TEST(RefQuant, DcKernels)
{
    int16_t dc[4] = {0, 0, 0, 0};
    int16_t levels[19], runs[19];
    int32_t mf[16] = {}, off[16] = {};
    int16_t ls[16] = {};
    // A factor of 2^16 with shift 16 makes the level equal to the coefficient. Only entry 0 is
    // set, as all four DC values use the factor and scale of position 0.
    mf[0] = 1 << 16;
    ls[0] = 160;
    // All-zero input: the call returns 0 and still has to write an empty list, with both the end
    // mark and the count at 0.
    EXPECT_EQ(trovQuantizeDcRunLevel(dc, levels, runs, mf, ls, off, 0, 16, 4), 0);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(levels[18], 0);
    for (int16_t v : dc)
        EXPECT_EQ(v, 0);
    int16_t one[4] = {1, 0, 0, 0};
    EXPECT_EQ(trovQuantizeDcRunLevel(one, levels, runs, mf, ls, off, 0, 16, 4), 1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(runs[0], 0);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(levels[18], 1);
    // The inverse 2x2 Hadamard spreads the single level 1 over all four positions, and each
    // becomes (1 * 160) >> 5 = 5.
    for (int16_t v : one)
        EXPECT_EQ(v, 5);

    // Without an offset 3 * 8192 = 24576 stays below 2^15. The offset counts twice, so 4096 brings
    // the sum to exactly 32768, the smallest that gives a level.
    const int16_t values[4] = {0, 0, 3, 0};
    int32_t f8192[1] = {8192};
    EXPECT_EQ(trovAnyNonZeroAfterQuant(values, f8192, 0, 15, 4), 0);
    EXPECT_EQ(trovAnyNonZeroAfterQuant(values, f8192, 4096, 15, 4), 1); // 3 x 8192 + 8192 = 32768

    // Positions 0 of both arrays stay as they were.
    alignas(16) int16_t coeffs[64], lv[64];
    // Every coefficient is different and no quantised level here can be -7, so an altered position
    // 0 shows in either array.
    for (int i = 0; i < 64; ++i) {
        coeffs[i] = int16_t(100 + i);
        lv[i] = -7;
    }
    alignas(16) int32_t mf16[16], of16[16] = {};
    alignas(16) int16_t ls16[16];
    for (int i = 0; i < 16; ++i) {
        // A factor of 8192 with shift 15 divides by 4, rounding down: 101 gives level 25 in block
        // 0, and 149 gives 37 in block 3.
        mf16[i] = 8192;
        ls16[i] = 16;
    }
    trovQuantDequantAc16(coeffs, lv, mf16, ls16, of16, 15, 0);
    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(coeffs[16 * b], 100 + 16 * b);
        EXPECT_EQ(lv[16 * b], -7);
        EXPECT_EQ(lv[16 * b + 1], (101 + 16 * b) / 4);
    }

    auto cc = makeContext();
    int16_t chroma[64];
    for (int i = 0; i < 64; ++i)
        chroma[i] = 9;
    // Rows 4 and 5 are the first lists of plane 1. Every slot gets 3, the count in slot 18
    // included, so the lists look occupied before the call.
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col)
            for (int i = 0; i < 19; ++i)
                cc->chromaAcLists[4 + row][col].levels[i] = 3;
    trovClearAcCoefficients4Blocks(cc.get(), chroma, 1);
    // Index 0 of each block is the DC and must survive; the fifteen AC positions are cleared.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(chroma[i], i % 16 == 0 ? 9 : 0);
    // The last of the four lists: its count has to go from 3 to 0.
    EXPECT_EQ(cc->chromaAcLists[5][1].levels[18], 0);
    EXPECT_EQ(cc->chromaAcLists[0][0].levels[0], 0);
}
