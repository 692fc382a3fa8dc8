// The SIMD intra candidates against the portable ones, for every neighbour
// availability, on random samples and on the extremes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "intra_pred.h"
#include "kernel_select.h"
#include "trov_types.h"

namespace {

// Runs the portable intra kernels and their SIMD twins on the same input and demands byte-equal
// results. IntraFixture owns that input: randomise fills the edges, the source and the context's
// reconstructed samples, and setAvailability derives the macroblock and per-block neighbour flags;
// both must run before a kernel is called. The 4x4 kernels write their result into the context, so
// the portable answer is copied out before a twin overwrites it. The 16x16 kernels write through
// tables of row pointers, and the decoder's slot writes to a plain pointer with a stride. Buffers
// are prefilled with a fixed byte so that skipped or stray writes show.
struct IntraFixture {
    std::unique_ptr<TrovCodingContext> cc = std::make_unique<TrovCodingContext>();
    TrovMacroblock mb;
    std::vector<uint8_t> topLine = std::vector<uint8_t>(64);
    uint8_t left[16];
    std::vector<uint8_t> source = std::vector<uint8_t>(16 * 16);
    int rowOffset[16];

    void randomise(std::mt19937 &rng, bool extremes)
    {
        auto sample = [&]() { return static_cast<uint8_t>(extremes ? ((rng() & 1) ? 255 : 0) : rng()); };
        for (auto &v : topLine)
            v = sample();
        for (auto &v : left)
            v = sample();
        for (auto &v : source)
            v = sample();
        for (auto &v : cc->intra4x4Recon)
            v = sample();
        // Row r of the 16x16 block starts at sample 16 * r. The context keeps a pointer to this
        // array, so it may only be used while the fixture lives.
        for (int r = 0; r < 16; ++r)
            rowOffset[r] = 16 * r;
        cc->lumaRowOffset = rowOffset;
        cc->lumaStride = 16;
    }
    void setAvailability(int bits)
    {
        // Bit 0 is top, bit 1 left, bit 2 top-left and bit 3 top-right, each set freely: bits = 5
        // gives top and top-left without left.
        mb.availTop = bits & 1;
        mb.availLeft = (bits >> 1) & 1;
        mb.availTopLeft = (bits >> 2) & 1;
        mb.availTopRight = (bits >> 3) & 1;
        // Below the first row the answer follows from the coding order of the 4x4 blocks alone, so
        // it is constant. Row 1, column 1 is block 3 and its top-right neighbour is block 4, not
        // yet coded, hence 0; column 3 would reach into the macroblock to the right, hence 0 in
        // all three rows.
        static const int8_t fixedRows[3][4] = {{1, 0, 1, 0}, {1, 1, 1, 0}, {1, 0, 1, 0}};
        for (int c = 0; c < 4; ++c) {
            // In the first row columns 0 to 2 look into the macroblock above, and column 3 into
            // the one above and to the right.
            cc->blockTopRightAvail[0][c] = static_cast<int8_t>(c < 3 ? mb.availTop : mb.availTopRight);
            for (int r = 1; r < 4; ++r)
                cc->blockTopRightAvail[r][c] = fixedRows[r - 1][c];
            // The corner block needs the top-left macroblock, the rest of row 0 the one above, the
            // rest of column 0 the left one; inner blocks find their neighbour in the same
            // macroblock.
            for (int r = 0; r < 4; ++r)
                cc->blockTopLeftAvail[r][c] = static_cast<int8_t>(r == 0 ? (c == 0 ? mb.availTopLeft : mb.availTop)
                                                                         : (c == 0 ? mb.availLeft : 1));
        }
    }
};

} // namespace

TEST(IntraTwins, Candidates4x4MatchPortable)
{
    std::mt19937 rng(11);
    IntraFixture f;
    std::vector<TrovIntra4x4CandidatesFn> twins = {trovIntraPred4x4CandidatesSimd};
    if (trovGetMachineCpuFeatures() & TROV_CPU_SSSE3)
        twins.push_back(trovIntraPred4x4CandidatesSsse3);
    if (trovGetMachineCpuFeatures() & TROV_CPU_AVX2)
        twins.push_back(trovIntraPred4x4CandidatesAvx2);
    // 400 trials go 25 times through the 16 flag sets. As 3 and 16 share no factor, every set
    // meets both random and extreme samples.
    for (int trial = 0; trial < 400; ++trial) {
        f.randomise(rng, trial % 3 == 0);
        f.setAvailability(trial & 15);
        for (int b = 0; b < 16; ++b) {
            // Blocks go in raster order: b = 6 gives x = 8, y = 4 and source offset 4 * 16 + 8 =
            // 72.
            const int x = 4 * (b & 3), y = 4 * (b >> 2);
            int16_t want[9][16];
            trovIntraPred4x4Candidates(&f.mb, f.cc.get(), nullptr, f.source.data(), nullptr, f.topLine.data() + 8,
                                       f.left, x, y, y * 16 + x);
            // The twins write to this same context array, so the portable result must be saved
            // first.
            std::memcpy(want, f.cc->intra4x4Residual, sizeof want);
            for (const auto twin : twins) {
                // Wipes the portable result, which would otherwise let a twin that writes nothing
                // pass. 0x5555 is neither the 0x7fff marker nor a possible difference of two 8-bit
                // samples.
                std::memset(f.cc->intra4x4Residual, 0x55, sizeof want);
                twin(&f.mb, f.cc.get(), nullptr, f.source.data(), nullptr, f.topLine.data() + 8, f.left, x, y,
                     y * 16 + x);
                for (int m = 0; m < 9; ++m) {
                    // 0x7fff in the first entry marks a mode without a result. The twin must set
                    // the same marker, but the other 15 entries are not compared.
                    if (want[m][0] == 0x7fff) {
                        ASSERT_EQ(0x7fff, f.cc->intra4x4Residual[m][0]) << "mode " << m << " block " << b;
                        continue;
                    }
                    ASSERT_EQ(0, std::memcmp(want[m], f.cc->intra4x4Residual[m], sizeof want[m]))
                        << "mode " << m << " block " << b << " availability " << (trial & 15);
                }
            }
        }
    }
}

TEST(IntraTwins, Candidates16x16MatchPortable)
{
    std::mt19937 rng(12);
    IntraFixture f;
    alignas(16) uint8_t want[4][256], got[4][256];
    uint8_t *wantRows[4][16];
    uint8_t *gotRows[4][16];
    for (int m = 0; m < 4; ++m)
        for (int r = 0; r < 16; ++r) {
            // The kernels get one pointer per mode and row, so the same call can be aimed at
            // buffers of different row spacing.
            wantRows[m][r] = want[m] + 16 * r;
            gotRows[m][r] = got[m] + 16 * r;
        }
    // Rows 16 bytes apart (the encoder's buffers) and 32 apart (two
    // candidates interleaved by row), where the AVX2 form stores each row
    // on its own.
    alignas(32) uint8_t wide[4][512];
    uint8_t *wideRows[4][16];
    for (int m = 0; m < 4; ++m)
        for (int r = 0; r < 16; ++r)
            wideRows[m][r] = wide[m] + 32 * r;
    std::vector<TrovIntra16x16CandidatesFn> twins = {trovIntraPred16x16CandidatesSimd};
    if (trovGetMachineCpuFeatures() & TROV_CPU_AVX2)
        twins.push_back(trovIntraPred16x16CandidatesAvx2);
    for (int trial = 0; trial < 400; ++trial) {
        f.randomise(rng, trial % 3 == 0);
        // Only three flags vary here; top-right stays 0.
        f.setAvailability(trial & 7);
        // Modes a block lacks are left alone: 0x5a everywhere they would be.
        std::memset(want, 0x5a, sizeof want);
        trovIntraPred16x16Candidates(&f.mb, f.cc.get(), f.topLine.data() + 8, f.left, wantRows);
        for (const auto twin : twins) {
            // Refilled for each twin, so that a mode it leaves out compares equal only if the
            // portable kernel left it out too.
            std::memset(got, 0x5a, sizeof got);
            twin(&f.mb, f.cc.get(), f.topLine.data() + 8, f.left, gotRows);
            ASSERT_EQ(0, std::memcmp(want, got, sizeof want)) << "availability " << (trial & 7);
            std::memset(wide, 0x5a, sizeof wide);
            twin(&f.mb, f.cc.get(), f.topLine.data() + 8, f.left, wideRows);
            for (int m = 0; m < 4; ++m)
                for (int r = 0; r < 16; ++r) {
                    ASSERT_EQ(0, std::memcmp(want[m] + 16 * r, wide[m] + 32 * r, 16))
                        << "mode " << m << " row " << r << " availability " << (trial & 7);
                    // Bytes 16 to 31 of each 32-byte row lie between the rows and must keep the
                    // fill; a store wider than 16 bytes would change them.
                    for (int x = 16; x < 32; ++x)
                        ASSERT_EQ(0x5a, wide[m][32 * r + x]) << "written beside row " << r;
                }
        }
    }
}

// The decoder's Intra 4x4 prediction slot against the portable kernel: every
// mode under every neighbour flag, on random edges and on edges of only 0
// and 255, into rows of both stride directions.
TEST(IntraTwins, DecoderPredict4x4MatchesPortable)
{
    TrovCodingContext cc;
    TrovKernelTable table;
    // The features must be in the context before the selection. If the table then still holds the
    // portable function, there is nothing to compare.
    trovSetCodingFeatures(&cc, trovGetMachineCpuFeatures());
    trovSelectDecoderKernels(&cc, &table);
    if (table.intra4x4Predict == trovIntra4x4Predict)
        GTEST_SKIP() << "no SIMD twin on this machine";
    std::mt19937 rng(13);
    for (int trial = 0; trial < 2000; ++trial) {
        const bool extremes = trial % 3 == 0;
        TrovIntra4x4Edge g{};
        for (uint8_t &v : g.e)
            v = static_cast<uint8_t>(extremes ? ((rng() & 1) ? 255 : 0) : rng());
        g.top = trial & 1;
        g.left = (trial >> 1) & 1;
        g.topLeft = (trial >> 2) & 1;
        for (int mode = 0; mode < 9; ++mode)
            for (int sign : {1, -1}) {
                uint8_t want[4 * 24], got[4 * 24];
                std::memset(want, 0x5a, sizeof want);
                std::memset(got, 0x5a, sizeof got);
                const int stride = 24 * sign;
                // Column 4 leaves room on both sides of the block. With a negative stride the
                // block starts at its last row: offsets 76, 52, 28, 4 instead of 4, 28, 52, 76, so
                // both signs cover the same bytes.
                const int first = sign > 0 ? 4 : 3 * 24 + 4;
                trovIntra4x4Predict(&g, mode, want + first, stride);
                table.intra4x4Predict(&g, mode, got + first, stride);
                // The whole buffer is compared, so a write beside the 4x4 block fails as well.
                ASSERT_EQ(0, std::memcmp(want, got, sizeof want))
                    << "mode " << mode << " flags " << (trial & 7) << " stride sign " << sign;
            }
    }
}
