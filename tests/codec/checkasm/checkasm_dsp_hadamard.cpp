// Hadamard costs: SIMD twins against portable kernels, the 8x8 sum against a
// Hadamard matrix product, the Intra 16x16 cost's early stop and the mode choice.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "block_metrics.h"
#include "checkasm_dsp_util.h"
#include "dsp_init.h"
#include "hadamard_cost.h"
#include "kernel_select.h"
#include "ref_dsp_h264.h"
#include "trov_types.h"

using namespace dsptest;

namespace {

// The tests feed random and extreme samples to each Hadamard or distortion kernel and demand
// exactly the result of a reference: the portable kernel, a matrix product or a value worked out
// by hand. Twins that need SSSE3 or AVX2 are called only after a feature check. Later tests go up
// a level, first to the partition costs, which reach their 8x8 metric through a kernel table
// attached to the context, then to the mode decision, which takes its cost kernel from a table and
// its predictions from the context.
uint8_t sample(std::mt19937 &rng, int mode)
{
    std::uniform_int_distribution<int> byte(0, 255);
    // Mode 1 keeps the lowest bit and stretches it to 0 or 255 (a draw of 7 gives 255), so
    // differences are 0 or 255 in size, the extremes a 16-bit kernel must hold.
    return uint8_t(mode == 1 ? (byte(rng) & 1) * 255 : byte(rng));
}

} // namespace

TEST(CheckasmHadamard, FourByFourTwinEqualsPortable)
{
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> res(-255, 255), bit(0, 1);
    const bool avx2 = (trovGetMachineCpuFeatures() & TROV_CPU_AVX2) != 0;
    for (int round = 0; round < 2000; ++round) {
        int16_t r[16];
        // Even rounds use just 255 and -255, where a coefficient can reach 16 * 255 = 4080; odd
        // rounds use the whole range.
        for (int16_t &v : r)
            v = int16_t(round % 2 ? res(rng) : (bit(rng) ? 255 : -255));
        ASSERT_EQ(trovHadamard4x4Mmx(r), trovHadamard4x4(r));
        if (avx2) {
            ASSERT_EQ(trovHadamard4x4Avx2(r), trovHadamard4x4(r));
        }
    }
    int16_t ones[16];
    for (int16_t &v : ones)
        v = 1;
    // Sixteen ones transform to a single DC coefficient of 16 and fifteen zeros, so this pins the
    // scale: the sum is not halved. The plain absolute sum below also gives 16, but as sixteen
    // ones.
    EXPECT_EQ(trovHadamard4x4(ones), 16);
    EXPECT_EQ(trovHadamard4x4Mmx(ones), 16);
    if (avx2) {
        EXPECT_EQ(trovHadamard4x4Avx2(ones), 16);
    }
    EXPECT_EQ(trovSumAbs4x4(ones), 16);
}

TEST(CheckasmHadamard, Satd8x8TwinsEqualTheMatrixForm)
{
    std::mt19937 rng(42);
    const bool ssse3 = (trovGetCpuFeatures() & TROV_CPU_SSSE3) != 0;
    for (int round = 0; round < 500; ++round) {
        uint8_t a[8 * 20], b[8 * 24];
        for (uint8_t &v : a)
            v = sample(rng, round % 2);
        for (uint8_t &v : b)
            v = sample(rng, round % 2);
        // Round 0 sets the largest flat difference, 255 everywhere, whose unscaled DC term is 64 *
        // 255 = 16320. The inner test is there because a has 160 bytes and b has 192.
        if (round == 0)
            for (int i = 0; i < 8 * 24; ++i) {
                if (i < 160)
                    a[i] = 255;
                b[i] = 0;
            }
        int d[64];
        int16_t r[64];
        // One assignment fills the int matrix for the reference and the 16-bit residual for the
        // kernel. The strides 20 and 24 differ, so a twin that swaps them reads other samples.
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                r[8 * i + j] = int16_t(d[8 * i + j] = a[20 * i + j] - b[24 * i + j]);
        const int expected = ref264::hadamardSum8x8(d);
        ASSERT_EQ(trovSatd8x8Hadamard(r), expected);
        ASSERT_EQ(trovSatd8x8OfPredictionSse2(a, 20, b, 24), expected);
        if (ssse3) {
            ASSERT_EQ(trovSatd8x8OfPredictionSsse3(a, 20, b, 24), expected);
        }
    }
}

TEST(CheckasmHadamard, Intra16x16CostTwinEqualsPortableAndStopsEarly)
{
    std::mt19937 rng(43);
    std::uniform_int_distribution<int> lim(0, 200000);
    std::vector<decltype(&trovIntra16x16Cost)> twins = {trovIntra16x16CostSimd};
    if (trovGetMachineCpuFeatures() & TROV_CPU_AVX2)
        twins.push_back(trovIntra16x16CostAvx2);
    alignas(16) uint8_t pred[256];
    uint8_t *rows[16];
    for (int y = 0; y < 16; ++y)
        rows[y] = pred + 16 * y;
    for (int round = 0; round < 1000; ++round) {
        uint8_t src[16 * 24];
        for (uint8_t &v : src)
            v = sample(rng, round % 3 == 1);
        // Every fifth round predicts a single flat value, the source's first sample, in place of
        // noise.
        for (uint8_t &v : pred)
            v = round % 5 == 0 ? uint8_t(src[0]) : sample(rng, round % 3 == 1);
        if (round % 7 == 3) {
            // A difference constant over each 4x4 block: no AC terms, so the
            // whole cost is the DC block's, and its order and rounding show.
            std::uniform_int_distribution<int> level(0, 255);
            int blockLevel[16];
            for (int &l : blockLevel)
                l = level(rng);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    // Each 4x4 block takes one level: y = 5, x = 9 reads entry 4 * 1 + 2 = 6.
                    // Against the flat 128, differences run from -128 to 127.
                    src[24 * y + x] = static_cast<uint8_t>(blockLevel[4 * (y / 4) + x / 4]);
                    pred[16 * y + x] = 128;
                }
        }
        // Every fourth round has a limit too high to matter; the others draw one up to 200000, so
        // that the early return is compared as well as the full cost.
        const int32_t limit = round % 4 == 0 ? 99999999 : lim(rng);
        for (const auto twin : twins)
            ASSERT_EQ(twin(src, 24, rows, limit), trovIntra16x16Cost(src, 24, rows, limit))
                << "round " << round << " limit " << limit;
    }
    // A flat difference of 1 costs 32 x 32; with limit 1000 the cost of 32
    // exceeds 1000 >> 5 and the limit comes back; zero costs 0.
    uint8_t src[256];
    for (int i = 0; i < 256; ++i) {
        src[i] = 11;
        pred[i] = 10;
    }
    // The portable kernel joins the list only now, since the loop above used it as the reference.
    twins.push_back(trovIntra16x16Cost);
    for (const auto cost : twins) {
        EXPECT_EQ(cost(src, 16, rows, 99999999), 1024);
        // 1000 >> 5 is 31 and the cost before scaling is 32, so the result is the limit itself and
        // not the full 1024.
        EXPECT_EQ(cost(src, 16, rows, 1000), 1000);
        EXPECT_EQ(cost(pred, 16, rows, 0), 0);
    }
}

TEST(CheckasmHadamard, DistortionTwins)
{
    std::mt19937 rng(44);
    for (int round = 0; round < 200; ++round) {
        uint8_t src[16 * 20], pred[256];
        for (uint8_t &v : src)
            v = sample(rng, round % 2);
        for (uint8_t &v : pred)
            v = sample(rng, round % 2);
        int16_t a[256], b[256];
        // The twin writes its residual to b and the portable kernel to a, so the two calls may run
        // in either order, and both sum and residual are checked.
        ASSERT_EQ(trovResidualSsd16x16Mmx(src, pred, 20, b), trovResidualSsd16x16(src, pred, 20, a));
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(a[i], b[i]);
        ASSERT_EQ(trovChromaSsd8x8Mmx(src, 20, pred, 16), trovSsd8x8(src, 20, pred, 16));
    }
}

TEST(CheckasmHadamard, PartitionCostsAndTheirTable)
{
    std::mt19937 rng(45);
    uint8_t a[16 * 16], b[16 * 16];
    for (uint8_t &v : a)
        v = sample(rng, 0);
    for (uint8_t &v : b)
        v = sample(rng, 0);
    // Rounds each 8x8 sum to a quarter on its own, before any adding: sums of 5 and 5 give 1 + 1 =
    // 2, while rounding their total of 10 would give 3.
    auto scaled = [&](int x, int y) {
        int16_t r[64];
        trovResidual8x8(a + 16 * y + x, 16, b + 16 * y + x, 16, r, 8);
        return (trovSatd8x8Hadamard(r) + 2) >> 2;
    };
    for (uint32_t f : {0u, trovGetCpuFeatures()}) {
        auto cc = makeContext(f);
        // The partition costs read the 8x8 metric from the instance's table.
        TrovKernelTable kt;
        trovInitHadamardCostKernels(cc.get(), &kt);
        // The context only borrows the table, which must be filled before this and outlive the
        // calls below.
        cc->kernels = &kt;
        const int32_t q00 = scaled(0, 0), q10 = scaled(8, 0), q01 = scaled(0, 8), q11 = scaled(8, 8);
        // Entries 0 and 1 cover the whole macroblock, 2 its upper half, 3 its left half, and 4 and
        // 8 one 8x8 block.
        EXPECT_EQ(TrovPartitionSatdTable[0](cc.get(), a, 16, b, 16), q00 + q10 + q01 + q11);
        EXPECT_EQ(TrovPartitionSatdTable[1](cc.get(), a, 16, b, 16), q00 + q10 + q01 + q11);
        EXPECT_EQ(TrovPartitionSatdTable[2](cc.get(), a, 16, b, 16), q00 + q10);
        EXPECT_EQ(TrovPartitionSatdTable[3](cc.get(), a, 16, b, 16), q00 + q01);
        EXPECT_EQ(TrovPartitionSatdTable[4](cc.get(), a, 16, b, 16), q00);
        EXPECT_EQ(TrovPartitionSatdTable[8](cc.get(), a, 16, b, 16), q00);
        // These entries return the largest 32-bit value, so they lose any comparison for the
        // lowest cost.
        for (int t : {5, 6, 7})
            EXPECT_EQ(TrovPartitionSatdTable[t](cc.get(), a, 16, b, 16), 2147483647);
    }
}

TEST(CheckasmHadamard, Intra16x16ModeChoiceFollowsAvailability)
{
    // Mode costs chosen through the predictions: mode m's prediction differs
    // from the source by cost[m] in one sample.
    struct Case {
        const char *name;
        int top, left, topLeft;
        // Modes that must be ruled out are given difference 0, so they would win if availability
        // were ignored. With nothing available, DC must be chosen in spite of its 40.
        int diff[4];
        int mode;
    } cases[] = {
        {"all available, plane best", 1, 1, 1, {9, 8, 7, 1}, 3},
        {"no top: only horizontal and DC", 0, 1, 1, {0, 5, 6, 0}, 1},
        {"nothing: DC only", 0, 0, 0, {0, 0, 40, 0}, 2},
        {"tie keeps the lower mode", 1, 1, 1, {3, 3, 3, 3}, 0},
        {"no top-left: no plane", 1, 1, 0, {9, 9, 9, 0}, 0},
    };
    for (const Case &k : cases) {
        auto cc = makeContext(trovGetCpuFeatures());
        auto kt = std::make_unique<TrovKernelTable>();
        kt->intra16x16Cost() = trovIntra16x16CostSimd;
        alignas(16) static uint8_t src[256];
        for (uint8_t &v : src)
            v = 100;
        cc->mbSrcLuma = src;
        cc->mbSrcLumaStride = 16;
        for (int m = 0; m < 4; ++m) {
            for (int i = 0; i < 256; ++i)
                cc->intra16x16Pred[m][i] = 100;
            // Sample 17 is row 1, column 1; all others match the source, so this difference alone
            // sets the mode's cost.
            cc->intra16x16Pred[m][17] = uint8_t(100 + k.diff[m]);
            for (int y = 0; y < 16; ++y)
                cc->intra16x16PredRows[m][y] = cc->intra16x16Pred[m] + 16 * y;
        }
        TrovMacroblock mb;
        mb.availTop = k.top;
        mb.availLeft = k.left;
        mb.availTopLeft = k.topLeft;
        // Starts at a value that is no mode, so a decision that fails to write it is noticed.
        int mode = -1;
        const int32_t cost = trovDecideIntra16x16Mode(&mb, cc.get(), kt.get(), nullptr, &mode);
        EXPECT_EQ(mode, k.mode) << k.name;
        EXPECT_EQ(mb.intra16x16Mode, k.mode) << k.name;
        // Recomputed with a very high limit, so the returned cost must be the full one and not a
        // limit handed back early.
        EXPECT_EQ(cost, trovIntra16x16Cost(src, 16, cc->intra16x16PredRows[k.mode], 99999999)) << k.name;
    }
}
