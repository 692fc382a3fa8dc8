// Block and area transforms: SIMD twins against portable kernels, and the
// portable kernels against the standard's reference forms.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kernel_select.h"
#include "ref_dsp_h264.h"
#include "transform.h"
#include "transform_area.h"

namespace {

using InverseFn = void (*)(const int16_t *, const uint8_t *, int, uint8_t *, int);

// Coefficients whose inverse-transform intermediates all fit 16 bits, as in
// every conforming stream.
void conformingCoefficients(std::mt19937 &rng, int16_t c[16])
{
    // Each pass of the 4x4 inverse can grow a value by at most 1 + 1 + 1 + 1/2. From 1024 that
    // gives 3584 after one pass and 12544 after two, so even with the rounding 32 added the sums
    // stay well inside 16 bits. A wider range here could let the twins differ on input no
    // conforming stream holds.
    std::uniform_int_distribution<int> v(-1024, 1023);
    for (int i = 0; i < 16; ++i)
        c[i] = int16_t(v(rng));
}

// Runs both kernels on the same coefficients and prediction and compares the whole destination
// buffers, not just the 4x4 block. An ASSERT here leaves this helper alone, so after a mismatch
// the calling loop goes on with its next comparison.
void expectInverseTwin(InverseFn portable, InverseFn twin, const int16_t c[16], const uint8_t *pred, int ps,
                       const char *what)
{
    uint8_t a[4 * 20], b[4 * 20];
    // Both buffers start with the same pattern. The stride of 20 leaves 16 bytes beside each row
    // of the block, so a twin that stores too wide shows up as a difference there.
    for (int i = 0; i < 80; ++i)
        a[i] = b[i] = uint8_t(i * 7);
    portable(c, pred, ps, a, 20);
    twin(c, pred, ps, b, 20);
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(a[i], b[i]) << what << " at " << i;
}

} // namespace

// The same random array is given to both layouts. That works because each portable kernel is
// compared with the twin of its own layout, never with the other layout.
TEST(CheckasmTransform, Inverse4x4TwinsEqualPortable)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    uint8_t pred[4 * 24];
    for (int round = 0; round < 2000; ++round) {
        int16_t c[16];
        conformingCoefficients(rng, c);
        // One round in three uses predictions of just 0 and 255, where almost any residual runs
        // into the clip at one end or the other.
        for (uint8_t &p : pred)
            p = uint8_t(round % 3 == 0 ? (byte(rng) & 1) * 255 : byte(rng));
        expectInverseTwin(trovInverseTransform4x4Add, trovInverseTransform4x4AddMmx, c, pred, 24, "row-major");
        expectInverseTwin(trovInverseTransform4x4AddColumnMajor, trovInverseTransform4x4AddColumnMajorMmx, c, pred, 24,
                          "column-major");
    }
}

TEST(CheckasmTransform, DcOnlyKernelsEqualTheFullTransform)
{
    // The decoder's DC-only kernels stand in for the full transform on blocks
    // whose only coefficient is the DC one: same samples, either form.
    std::mt19937 rng(11);
    // A lone DC gives the residual (dc + 32) >> 6. The full range reaches residuals from -512 to
    // 512, which clip for most predictions, and dc + 32 can itself pass 32767. The small range
    // stays within -32 to 32, so that unclipped sums are tested as well.
    std::uniform_int_distribution<int> byte(0, 255), dc(-32768, 32767), small(-2048, 2047);
    uint8_t pred[4 * 24];
    for (int round = 0; round < 4000; ++round) {
        int16_t c[16] = {};
        c[0] = int16_t(round % 2 ? dc(rng) : small(rng));
        for (uint8_t &p : pred)
            p = uint8_t(round % 3 == 0 ? (byte(rng) & 1) * 255 : byte(rng));
        // The three comparisons form a chain: each DC-only kernel against the full transform of
        // its own kind, then the two DC-only kernels against each other. The column-major form
        // serves as reference, but a block with just c[0] set reads the same in either layout.
        expectInverseTwin(trovInverseTransform4x4AddColumnMajor, trovInverseTransformDc4x4Add, c, pred, 24,
                          "portable dc");
        expectInverseTwin(trovInverseTransform4x4AddColumnMajorMmx, trovInverseTransformDc4x4AddMmx, c, pred, 24,
                          "twin dc");
        expectInverseTwin(trovInverseTransformDc4x4Add, trovInverseTransformDc4x4AddMmx, c, pred, 24, "dc twins");
    }
}

TEST(CheckasmTransform, DcOnly8x8KernelsEqualFourDcOnlyBlocks)
{
    // A 4:2:0 chroma plane with chroma pattern 1 is reconstructed in one
    // call: each of its 4x4 blocks as the DC-only kernel would, an uncoded
    // block (DC 0) as a copy of its prediction.
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> byte(0, 255), dc(-32768, 32767), small(-2048, 2047);
    uint8_t pred[8 * 16];
    for (int round = 0; round < 4000; ++round) {
        int16_t dcs[4];
        // Block b has DC 0 when round % 5 equals b, so the uncoded position moves through the four
        // blocks, and in every fifth round no block is forced to zero. Otherwise odd rounds draw
        // from the full range and even rounds from the small one.
        for (int b = 0; b < 4; ++b)
            dcs[b] = int16_t(round % 5 == b ? 0 : round % 2 ? dc(rng) : small(rng));
        for (uint8_t &p : pred)
            p = uint8_t(round % 3 == 0 ? (byte(rng) & 1) * 255 : byte(rng));
        // The three destinations start out equal and are 24 bytes wide for an 8-sample block, so
        // the final comparison also covers the 16 bytes to the right of each row.
        uint8_t want[8 * 24], portable[8 * 24], twin[8 * 24];
        for (int i = 0; i < 8 * 24; ++i)
            want[i] = portable[i] = twin[i] = uint8_t(i * 5);
        for (int b = 0; b < 4; ++b) {
            int16_t c[16] = {};
            c[0] = dcs[b];
            // Bit 0 of b picks the column and bit 1 the row. Block 3 is at x = 4, y = 4, which is
            // offset 16 * 4 + 4 = 68 in the prediction and 24 * 4 + 4 = 100 in the destination.
            const int x = 4 * (b & 1), y = 4 * (b >> 1);
            trovInverseTransform4x4AddColumnMajor(c, pred + 16 * y + x, 16, want + 24 * y + x, 24);
        }
        trovDcOnlyAdd8x8(dcs, pred, 16, portable, 24);
        trovDcOnlyAdd8x8Mmx(dcs, pred, 16, twin, 24);
        for (int i = 0; i < 8 * 24; ++i) {
            ASSERT_EQ(want[i], portable[i]) << "portable at " << i << " round " << round;
            ASSERT_EQ(want[i], twin[i]) << "twin at " << i << " round " << round;
        }
    }
}

TEST(CheckasmTransform, ReconstructionNeverWrapsInTheTwins)
{
    // A DC-only block whose residual, added to a bright prediction, passes
    // 32767 in 16 bits: the right sample is 255, not a wrapped 0.
    struct Case {
        // The expected samples follow clip(pred + ((dc + 32) >> 6)). The cases near 32 pin down
        // the rounding: 31 gives 63 >> 6 = 0, 32 gives 64 >> 6 = 1, -32 gives 0 and -33 gives -1
        // >> 6 = -1, because the shift rounds down. 16416 gives 257, which clips to 255 even on a
        // prediction of 0.
        int dc;
        uint8_t pred;
        uint8_t expected;
    } cases[] = {{20000, 255, 255}, {32767, 200, 255}, {16416, 0, 255}, {-32768, 255, 0}, {-20000, 0, 0},
                 {64, 100, 101},    {32, 10, 11},      {31, 10, 10},    {-33, 10, 9},     {-32, 10, 10},
                 {640, 250, 255},   {-640, 5, 0},      {-7000, 50, 0}};
    for (const Case &k : cases) {
        // Coefficient (0, 0) alone gives r = dc at all 16 positions.
        int16_t c[16] = {};
        c[0] = int16_t(k.dc);
        uint8_t pred[16];
        for (uint8_t &p : pred)
            p = k.pred;
        for (InverseFn fn : {trovInverseTransform4x4Add, trovInverseTransform4x4AddMmx,
                             trovInverseTransform4x4AddColumnMajor, trovInverseTransform4x4AddColumnMajorMmx}) {
            uint8_t out[16];
            fn(c, pred, 4, out, 4);
            for (uint8_t o : out)
                ASSERT_EQ(o, k.expected) << "dc " << k.dc << " pred " << int(k.pred);
        }
        // The same through the area twins.
        int16_t area[256] = {};
        // An area holds 16 consecutive coefficients per 4x4 block, so the DC of block b is at 16 *
        // b. All blocks get the same DC and prediction, which makes the expected picture flat
        // whatever the order of the blocks.
        for (int b = 0; b < 16; ++b)
            area[16 * b] = int16_t(k.dc);
        uint8_t p16[256], o1[256], o2[256];
        for (uint8_t &p : p16)
            p = k.pred;
        trovInverseTransformAddArea444(area, p16, o1, 16, 16);
        trovInverseTransformAddArea444Mmx(area, p16, o2, 16, 16);
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(o1[i], k.expected) << "dc " << k.dc;
            ASSERT_EQ(o2[i], k.expected) << "dc " << k.dc;
        }
    }
}

TEST(CheckasmTransform, AreaTwinsEqualPortableForEveryInput)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255), any(-32768, 32767), small(-600, 600);
    for (int round = 0; round < 300; ++round) {
        const int mode = round % 3; // random, 0/255, extremes of the coefficients
        uint8_t src[16 * 40], pred[16 * 24];
        for (uint8_t &s : src)
            s = uint8_t(mode == 1 ? (byte(rng) & 1) * 255 : byte(rng));
        for (uint8_t &p : pred)
            p = uint8_t(mode == 1 ? (byte(rng) & 1) * 255 : byte(rng));
        int16_t a[256], b[256];
        // The source and prediction strides, 40 and 24, differ from each other and from the block
        // width, so a kernel that mixed them up or assumed packed rows would read other samples.
        trovForwardTransform16x16Area(src, pred, 40, 24, a);
        trovForwardTransform16x16AreaMmx(src, pred, 40, 24, b);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(a[i], b[i]) << "forward 16x16 " << i;
        // The AVX2 kernels are called just where the processor reports the feature, since running
        // such instructions without it would stop the test program with an illegal instruction.
        if (trovGetMachineCpuFeatures() & TROV_CPU_AVX2) {
            trovForwardTransform16x16AreaAvx2(src, pred, 40, 24, b);
            for (int i = 0; i < 256; ++i)
                ASSERT_EQ(a[i], b[i]) << "forward 16x16 AVX2 " << i;
        }
        // The 8x8 area yields four 4x4 blocks, hence 64 coefficients to compare, although the
        // arrays have room for the 256 of the larger form.
        trovForwardTransform8x8Area(src, pred, 40, 24, a);
        trovForwardTransform8x8AreaMmx(src, pred, 40, 24, b);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(a[i], b[i]) << "forward 8x8 " << i;
        if (trovGetMachineCpuFeatures() & TROV_CPU_AVX2) {
            trovForwardTransform8x8AreaAvx2(src, pred, 40, 24, b);
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(a[i], b[i]) << "forward 8x8 AVX2 " << i;
        }

        int16_t coef[256];
        // Modes 1 and 2 go far beyond the range that keeps intermediates within 16 bits. The area
        // twins must therefore match the portable kernels even where sums overflow that width, a
        // stricter demand than the one on the single-block kernels above.
        for (int16_t &c : coef)
            c = int16_t(mode == 2 ? (byte(rng) & 1 ? 32767 : -32768) : mode == 1 ? any(rng) : small(rng));
        uint8_t d1[16 * 40], d2[16 * 40];
        for (int i = 0; i < 16 * 40; ++i)
            d1[i] = d2[i] = uint8_t(i);
        trovInverseTransformAddArea444(coef, pred, d1, 24, 40);
        trovInverseTransformAddArea444Mmx(coef, pred, d2, 24, 40);
        for (int i = 0; i < 16 * 40; ++i)
            ASSERT_EQ(d1[i], d2[i]) << "inverse 16x16 " << i;
        // The smaller form writes over the buffers of the 16x16 one. They are equal at this point,
        // because the previous loop would have ended the test otherwise, so a difference below can
        // come just from these two calls.
        trovInverseTransformAddArea(coef, pred, d1, 24, 40);
        trovInverseTransformAddAreaMmx(coef, pred, d2, 24, 40);
        for (int i = 0; i < 16 * 40; ++i)
            ASSERT_EQ(d1[i], d2[i]) << "inverse 8x8 " << i;
        if (trovGetMachineCpuFeatures() & TROV_CPU_AVX2) {
            // d1 is not written again after the portable call, so it still serves as the reference
            // for this third kernel.
            trovInverseTransformAddAreaAvx2(coef, pred, d2, 24, 40);
            for (int i = 0; i < 16 * 40; ++i)
                ASSERT_EQ(d1[i], d2[i]) << "inverse 8x8 AVX2 " << i;
        }
    }
}

TEST(CheckasmTransform, AreaLayoutAndKnownValues)
{
    uint8_t src[256], pred[256];
    for (int i = 0; i < 256; ++i) {
        src[i] = 255;
        pred[i] = 0;
    }
    int16_t c[256];
    trovForwardTransform16x16AreaMmx(src, pred, 16, 16, c);
    // Every residual is 255, so each 4x4 block has a DC of 16 * 255 = 4080 and zero elsewhere. The
    // forward transform is thus unnormalised, and the DCs fall on multiples of 16.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(c[i], i % 16 == 0 ? 4080 : 0);
    // Only the top-right block differs: its coefficients land at 80..95; the
    // block at block row 1, column 0 at 32..47.
    for (int i = 0; i < 256; ++i)
        src[i] = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 12; x < 16; ++x)
            src[16 * y + x] = 3;
    for (int y = 4; y < 8; ++y)
        for (int x = 0; x < 4; ++x)
            src[16 * y + x] = 5;
    // pred is still all zero, so the residual equals src.
    for (auto fn : {trovForwardTransform16x16Area, trovForwardTransform16x16AreaMmx}) {
        fn(src, pred, 16, 16, c);
        // Blocks are stored in groups of 2x2: the top-right block has index 5, hence 5 * 16 = 80,
        // and the first block of the second row index 2, hence 32. The values are 16 * 3 = 48 and
        // 16 * 5 = 80; that 80 is also an index is a coincidence.
        for (int i = 0; i < 256; ++i)
            EXPECT_EQ(c[i], i == 80 ? 48 : i == 32 ? 80 : 0) << i;
    }
    // All-zero coefficients copy the prediction.
    int16_t zero[256] = {};
    uint8_t out[256];
    // Since 13 is odd, i * 13 modulo 256 takes each byte value once, so a sample copied from the
    // wrong place cannot match by chance.
    for (int i = 0; i < 256; ++i)
        pred[i] = uint8_t(i * 13);
    trovInverseTransformAddArea444Mmx(zero, pred, out, 16, 16);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(out[i], pred[i]);
}

TEST(RefTransform, ForwardAndInverse4x4MatchTheStandard)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> res(-255, 255), coef(-2000, 2000), byte(0, 255);
    for (int round = 0; round < 500; ++round) {
        int16_t block[4 * 6];
        int x[16], y[16];
        // Rows of the block lie 6 apart, which tests the stride. The two spare values per row are
        // never set and take no part in the comparison.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                block[6 * i + j] = int16_t(x[4 * i + j] = res(rng));
        trovForwardTransform4x4Strided(block, 6);
        ref264::forward4x4(x, y);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ(block[6 * i + j], y[4 * i + j]);

        int16_t c[16], cm[16];
        int d[16], r[16];
        for (int i = 0; i < 16; ++i)
            d[i] = c[i] = int16_t(coef(rng));
        // Builds the transposed copy for the column-major kernel, so c[1] goes to cm[4]. Both
        // kernels must then give the same picture from the same block.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                cm[4 * j + i] = c[4 * i + j];
        ref264::inverse4x4(d, r);
        uint8_t pred[16], out[16], outCm[16];
        for (uint8_t &p : pred)
            p = uint8_t(byte(rng));
        trovInverseTransform4x4Add(c, pred, 4, out, 4);
        trovInverseTransform4x4AddColumnMajor(cm, pred, 4, outCm, 4);
        for (int i = 0; i < 16; ++i) {
            // The reference returns the rounded residual alone, so the prediction and the clip to
            // 0..255 are applied here.
            int u = pred[i] + r[i];
            u = u < 0 ? 0 : u > 255 ? 255 : u;
            ASSERT_EQ(out[i], u);
            ASSERT_EQ(outCm[i], u);
        }
    }
}

TEST(RefTransform, Inverse8x8MatchesTheStandard)
{
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> coef(-3000, 3000), byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        int32_t c[64];
        int d[64], r[64];
        // Every fourth round keeps the first eleven coefficients in raster order, the top row and
        // three of the next, to cover sparse blocks too.
        for (int i = 0; i < 64; ++i)
            d[i] = c[i] = (round % 4 == 0 && i > 10) ? 0 : coef(rng);
        ref264::inverse8x8(d, r);
        uint8_t pred[16 * 8], out[8 * 12];
        for (uint8_t &p : pred)
            p = uint8_t(byte(rng));
        // Captures by reference, so each call checks the current contents of out. The prediction
        // stride is a parameter because the same bytes are later read as a packed 8x8 block.
        auto check = [&](int ps, const char *what) {
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 8; ++j) {
                    int u = pred[i * ps + j] + r[8 * i + j];
                    u = u < 0 ? 0 : u > 255 ? 255 : u;
                    ASSERT_EQ(out[12 * i + j], u) << what;
                }
        };
        // c and r serve all three checks, so these hold just as long as the kernel leaves its
        // coefficients unchanged.
        trovInverseTransform8x8Add(c, pred, 16, out, 12);
        check(16, "enc");
        // The decoder's form adds in place to the prediction in the picture.
        for (int i = 0; i < 8; ++i)
            std::memcpy(out + 12 * i, pred + 16 * i, 8);
        // Source and destination are the same memory here, so the kernel has to read each sample
        // before overwriting it. The check still works because pred keeps the untouched
        // prediction.
        trovInverseTransform8x8Add(c, out, 12, out, 12);
        check(16, "dec in place");
        trovInverseTransform8x8Add(c, pred, 8, out, 12);
        check(8, "intra");
    }
}

TEST(RefTransform, HadamardAndCopiesKnownValues)
{
    int16_t ones[16], out[16];
    for (int16_t &v : ones)
        v = 1;
    // Sixteen ones sum to 16, halved to 8. Turning one of them into -1 lowers the sum to 14, hence
    // the 7 below.
    trovHadamard4x4Halved(ones, out);
    EXPECT_EQ(out[0], 8);
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(out[i], 0);
    ones[0] = -1;
    trovHadamard4x4Halved(ones, out);
    EXPECT_EQ(out[0], 7);

    int16_t area[256] = {};
    for (int b = 0; b < 16; ++b)
        area[16 * b] = int16_t(b);
    // The gathered DC matrix; check through its Hadamard against a direct one.
    const int16_t gathered[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    int16_t expect[16], got[16];
    trovHadamard4x4Halved(gathered, expect);
    trovHadamardDc4x4(area, got);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(got[i], expect[i]) << i;

    // subtract4x4ToBytes recovers the prediction in both forms.
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 100; ++round) {
        uint8_t samples[4 * 20], pred[16];
        int16_t residual[16];
        for (uint8_t &s : samples)
            s = uint8_t(byte(rng));
        // The residual is made from a known prediction, so samples minus residual must return
        // exactly pred, always within 0..255 and without clipping. The results are read back with
        // a row distance of 16.
        for (int i = 0; i < 16; ++i) {
            pred[i] = uint8_t(byte(rng));
            residual[i] = int16_t(samples[20 * (i / 4) + i % 4] - pred[i]);
        }
        uint8_t a[64] = {}, b[64] = {};
        trovSubtract4x4ToBytes(samples, a, residual, 20, 60);
        trovSubtract4x4ToBytesMmx(samples, b, residual, 20, 60);
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(a[16 * (i / 4) + i % 4], pred[i]);
            ASSERT_EQ(b[16 * (i / 4) + i % 4], pred[i]);
        }
        uint8_t buf[256], p1[16 * 30], p2[16 * 30];
        for (uint8_t &v : buf)
            v = uint8_t(byte(rng));
        // The destination rows are 30 apart for 16 copied bytes, and the equal fill lets the
        // comparison cover the 14 bytes between rows.
        for (int i = 0; i < 16 * 30; ++i)
            p1[i] = p2[i] = 9;
        trovCopyBlock16x16FromBuffer(p1, buf, 30);
        trovCopyBlock16x16FromBufferMmx(p2, buf, 30);
        for (int i = 0; i < 16 * 30; ++i)
            ASSERT_EQ(p1[i], p2[i]);
    }
}
