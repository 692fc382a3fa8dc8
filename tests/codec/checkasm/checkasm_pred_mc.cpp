// Every SIMD twin of the luma interpolation, the encoder's fetch and copy
// kernels and the deblocking edge filter against its portable kernel, on
// random pictures and on the extremes (only 0 and 255 samples).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deblock.h"
#include "kernel_select.h"
#include "trov_types.h"
#include "mc_chroma.h"
#include "mc_luma.h"

namespace {

// Feeds identical pictures and parameters to a portable kernel and to its SIMD twins and requires
// identical output, for luma and chroma interpolation, block fetch and copy, edge filtering and
// motion comparison. The interpolation tests take their samples from padded planes and run once
// per fill kind; the deblocking tests build 40x40 areas, keep an untouched copy for the portable
// filter and let the twin work in place. Comparisons mostly cover the whole buffer, so writes
// outside the block count as errors. Levels the processor lacks are skipped. Fixed generator seeds
// repeat the same inputs, so a reported trial number can be reproduced.
bool machineHasSse2() { return __builtin_cpu_supports("sse2"); }

// A padded plane: 48 samples of margin round a w x h area.
struct Plane {
    // The constructor spells the margin out as 48 and 96, so a change of margin must be made there
    // too. data is sized from stride and therefore has to stay declared after it. A 64x64 plane
    // gets stride 160 and 160 rows.
    int w, h, stride, margin = 48;
    std::vector<uint8_t> data;
    Plane(int width, int height) : w(width), h(height), stride(width + 2 * 48), data(size_t(stride) * (height + 96)) { }
    // Coordinates may be negative down to -48, because the margin is added before the
    // multiplication: at(0, -8) is row 40, column 48 of the data.
    uint8_t *at(int x, int y) { return data.data() + size_t(y + margin) * stride + x + margin; }
};

enum class Fill { Random, Extremes, Flat };

// The whole vector is filled, margins included, so that filters reaching over the edge of the area
// read defined samples of the same kind.
void fill(std::vector<uint8_t> &v, Fill kind, std::mt19937 &rng, uint8_t flat = 77)
{
    for (auto &b : v) {
        switch (kind) {
        case Fill::Random: b = static_cast<uint8_t>(rng()); break;
        case Fill::Extremes: b = (rng() & 1) ? 255 : 0; break;
        case Fill::Flat: b = flat; break;
        }
    }
}

// The AVX2 row of the luma table also holds SSE2 code, so both features are required.
bool machineHasAvx2() { return __builtin_cpu_supports("sse2") && __builtin_cpu_supports("avx2"); }

// The luma block table's rows: 1 and 2 MMX, 3 SSE2, 4 SSE2 with AVX2.
const char *levelName(int level) { return level == 4 ? "avx2" : (level == 3 ? "sse2" : (level ? "mmx" : "c")); }

} // namespace

// The parameter is the fill kind, so each TEST_P of this class runs on all three.
class LumaMcTwins : public ::testing::TestWithParam<Fill> { };

TEST_P(LumaMcTwins, EveryLevelMatchesPortableAtEveryPosition)
{
    std::mt19937 rng(1234);
    Plane ref(64, 64);
    fill(ref.data, GetParam(), rng);
    static const int sizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    // Levels 1 and 2 run without a check; 3 and 4 are passed over where the processor cannot
    // execute them.
    for (int level = 1; level <= 4; ++level) {
        if ((level == 3 && !machineHasSse2()) || (level == 4 && !machineHasAvx2()))
            continue;
        for (int pos = 0; pos < 16; ++pos)
            for (const auto &sz : sizes)
                for (int trial = 0; trial < 4; ++trial) {
                    // The remainder is cast to int before the subtraction, since unsigned
                    // arithmetic would wrap. Starts run from -4 to 19, so blocks also reach into
                    // the margin.
                    const int x = static_cast<int>(rng() % 24) - 4, y = static_cast<int>(rng() % 24) - 4;
                    // The table position is mvx + 4 * mvy: position 6 is mvx 2, mvy 1.
                    const int mvx = pos & 3, mvy = pos >> 2;
                    alignas(16) uint8_t want[16 * 16], got[16 * 16];
                    // Both buffers start equal, so for blocks smaller than 16x16 the full
                    // comparison also proves that the remaining bytes were left alone.
                    std::memset(want, 0xcd, sizeof want);
                    std::memset(got, 0xcd, sizeof got);
                    TrovLumaMcTable[0][pos](want, ref.at(x, y), 16, ref.stride, mvx, mvy, sz[0], sz[1]);
                    TrovLumaMcTable[level][pos](got, ref.at(x, y), 16, ref.stride, mvx, mvy, sz[0], sz[1]);
                    ASSERT_EQ(0, std::memcmp(want, got, sizeof want))
                        << levelName(level) << " position " << pos << " " << sz[0] << "x" << sz[1];
                }
    }
}

namespace {

// The half-sample plane builders of every SIMD level against the portable
// ones on a plane w columns wide.
void checkHalfSamplePlaneBuilders(Fill content, int w)
{
    std::mt19937 rng(99);
    const int h = 24;
    Plane src(w + 16, h + 16);
    fill(src.data, content, rng);
    struct Set {
        const char *name;
        TrovLumaHalfVertFn vert;
        TrovLumaHalfHorzFn horz;
        TrovLumaCentreFn centre;
    };
    const Set sets[] = {{"mmx", trovLumaHalfVertMmx, trovLumaHalfHorzMmx, trovLumaCentreMmx},
                        {"sse2", trovLumaHalfVertSse2, trovLumaHalfHorzSse2, trovLumaCentreSse2},
                        {"avx2", trovLumaHalfVertAvx2, trovLumaHalfHorzAvx2, trovLumaCentreAvx2}};
    const int s = src.stride;
    // The outputs have the size and layout of the source plane, so one stride and one origin serve
    // them all. They start at zero, which is what the untouched parts are compared against.
    std::vector<uint8_t> wantV(src.data.size()), gotV(src.data.size()), wantH(src.data.size()), gotH(src.data.size());
    std::vector<int16_t> wantSums(src.data.size()), gotSums(src.data.size());
    std::vector<uint8_t> wantC(src.data.size()), gotC(src.data.size());
    const size_t origin = size_t(src.margin) * s + src.margin;
    trovLumaHalfVert(wantV.data() + origin, src.at(0, 0), s, w, h);
    // The horizontal pass starts 8 rows early and covers h + 16 = 40 rows, -8 to 31, because the
    // centre pass filters the sums vertically and needs rows above and below its own 24. The
    // portable centre pass must therefore come after it.
    trovLumaHalfHorz(wantH.data() + origin - 8 * s, wantSums.data() + origin - 8 * s, src.at(0, -8), s, w, h + 16);
    trovLumaCentre(wantC.data() + origin, wantSums.data() + origin, s, w, h);
    for (const Set &set : sets) {
        if (std::string(set.name) == "sse2" && !machineHasSse2())
            continue;
        if (std::string(set.name) == "avx2" && !__builtin_cpu_supports("avx2"))
            continue;
        // The arrays are shared by all sets, so the results of the previous set have to be
        // cleared; otherwise they could hide samples that this one fails to write.
        std::fill(gotV.begin(), gotV.end(), 0);
        std::fill(gotH.begin(), gotH.end(), 0);
        std::fill(gotC.begin(), gotC.end(), 0);
        std::fill(gotSums.begin(), gotSums.end(), 0);
        set.vert(gotV.data() + origin, src.at(0, 0), s, w, h);
        set.horz(gotH.data() + origin - 8 * s, gotSums.data() + origin - 8 * s, src.at(0, -8), s, w, h + 16);
        // Takes the portable sums rather than its own, so that an error in the horizontal pass is
        // not reported a second time as a centre error.
        set.centre(gotC.data() + origin, wantSums.data() + origin, s, w, h);
        EXPECT_EQ(wantV, gotV) << set.name << " vertical, width " << w;
        EXPECT_EQ(wantH, gotH) << set.name << " horizontal, width " << w;
        EXPECT_EQ(wantSums, gotSums) << set.name << " sums, width " << w;
        EXPECT_EQ(wantC, gotC) << set.name << " centre, width " << w;
    }
}

} // namespace

TEST_P(LumaMcTwins, HalfSamplePlaneBuildersMatchPortable)
{
    // 32 columns: the 16-column steps of the AVX2 forms; 24: their hand-over
    // to the SSE2 forms.
    for (const int w : {32, 24})
        checkHalfSamplePlaneBuilders(GetParam(), w);
}

TEST_P(LumaMcTwins, FetchAverageAndCopyMatchPortable)
{
    std::mt19937 rng(7);
    Plane p0(64, 64), p1(64, 64), p2(64, 64), p3(64, 64);
    for (Plane *p : {&p0, &p1, &p2, &p3})
        fill(p->data, GetParam(), rng);
    // All four planes have the same size, so one stride is valid for each of them.
    const int s = p0.stride;
    uint8_t *planes[4] = {p0.at(8, 8), p1.at(8, 8), p2.at(8, 8), p3.at(8, 8)};
    for (int size : {16, 8, 4})
        for (int trial = 0; trial < 64; ++trial) {
            // Vectors run from -32 to 31 quarter samples, up to 8 samples back from (8, 8), so the
            // block starts inside the area.
            const int mvx = static_cast<int>(rng() % 64) - 32, mvy = static_cast<int>(rng() % 64) - 32;
            alignas(16) uint8_t wantBuf[16 * 16] = {}, gotBuf[16 * 16] = {};
            // The stride is passed by address because a fetch may return a pointer into a plane
            // instead of filling the buffer. It is set anew in each trial, as the previous call
            // may have changed it.
            int wantStride = 16, gotStride = 16;
            const uint8_t *want = trovFetchLumaQpelRef(planes, s, wantBuf, &wantStride, mvx, mvy, size, size);
            const uint8_t *got = trovFetchLumaQpelRefSimd(planes, s, gotBuf, &gotStride, mvx, mvy, size, size);
            // The planes' stride is 160, so 16 stands for a result in the buffer. Both fetches
            // must agree on which of the two they return.
            ASSERT_EQ(wantStride == 16, gotStride == 16);
            // Compared row by row over size columns only, since the result may lie in a plane,
            // where the samples beside the block belong to the picture.
            for (int r = 0; r < size; ++r)
                ASSERT_EQ(0, std::memcmp(want + r * wantStride, got + r * gotStride, size))
                    << "ref fetch " << size << " mv " << mvx << "," << mvy;
            // The reference fetches may have left different bytes beside the block. The copying
            // form is compared over the whole buffer, so both must start equal again.
            std::memset(wantBuf, 0, sizeof wantBuf);
            std::memset(gotBuf, 0, sizeof gotBuf);
            trovFetchLumaQpelCopy(planes, s, wantBuf, 16, mvx, mvy, size, size);
            trovFetchLumaQpelCopySimd(planes, s, gotBuf, 16, mvx, mvy, size, size);
            ASSERT_EQ(0, std::memcmp(wantBuf, gotBuf, sizeof wantBuf)) << "copy fetch " << size;
        }
    alignas(16) uint8_t a[16 * 16], b[16 * 16];
    trovCopyBlock16x16C(a, p0.at(3, 5), 16, s);
    trovCopyBlock16x16Mmx(b, p0.at(3, 5), 16, s);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
    // An 8x8 copy covers a quarter of the buffer; the equal fill makes the rest comparable and
    // shows writes outside the block.
    std::memset(a, 1, sizeof a);
    std::memset(b, 1, sizeof b);
    trovCopyBlock8x8C(a, p0.at(1, 2), 16, s);
    trovCopyBlock8x8Mmx(b, p0.at(1, 2), 16, s);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

// Every slot of the 4:2:0 chroma block table at every SIMD level against
// the portable row, at every eighth-sample fraction and block height; and
// the AVX2 twins of the 8-wide and 4-wide kernels (level 4 here) in each
// 8-wide and 4-wide slot.
TEST_P(LumaMcTwins, ChromaBlockTableMatchesPortableAtEveryFraction)
{
    std::mt19937 rng(4321);
    Plane cb(32, 32), cr(32, 32);
    // Cb and Cr get different flat values, so that exchanged planes are noticed even on the flat
    // input.
    fill(cb.data, GetParam(), rng, 13);
    fill(cr.data, GetParam(), rng, 240);
    const bool avx2 = (trovGetMachineCpuFeatures() & TROV_CPU_AVX2) != 0;
    for (int level = 1; level <= 4; ++level) {
        if ((level >= 3 && !machineHasSse2()) || (level == 4 && !avx2))
            continue;
        for (int slot = 0; slot < 36; ++slot) {
            const TrovChroma420Fn want = TrovChromaMcTable420[0][slot];
            // The slots form four groups of nine. Index 6 within a group is the 8-wide kernel and
            // index 2 the 4-wide one, so slot 15 is 8 wide. Other slots fall back to the portable
            // function and are then skipped as equal.
            const TrovChroma420Fn avx2Twin = slot % 9 == 6   ? trovChroma420Bilinear8Avx2
                                             : slot % 9 == 2 ? trovChroma420Bilinear4Avx2
                                                             : want;
            const TrovChroma420Fn got = level < 4 ? TrovChromaMcTable420[level][slot] : avx2Twin;
            // A slot may be empty, or a level may reuse the portable kernel; neither leaves
            // anything to compare.
            if (!want || want == got)
                continue;
            // Bit 0 of the kind stands for a horizontal fraction and bit 1 for a vertical one.
            // Kind 1 thus runs with fx 1 to 7 and fy 0, and kind 3 with all 49 pairs of nonzero
            // fractions.
            const int kind = slot / 9;
            for (int fx = 0; fx < 8; ++fx)
                for (int fy = 0; fy < 8; ++fy) {
                    // The kind fixes which fractions are zero.
                    if ((fx != 0) != ((kind & 1) != 0) || (fy != 0) != ((kind & 2) != 0))
                        continue;
                    for (int h : {2, 4, 8}) {
                        const int x = static_cast<int>(rng() % 16) - 4, y = static_cast<int>(rng() % 16) - 4;
                        // Eight rows of 16 bytes hold the tallest block; shorter and narrower ones
                        // leave filled bytes that must survive.
                        alignas(16) uint8_t w1[16 * 8], w2[16 * 8], g1[16 * 8], g2[16 * 8];
                        std::memset(w1, 0xcd, sizeof w1);
                        std::memset(w2, 0xcd, sizeof w2);
                        std::memset(g1, 0xcd, sizeof g1);
                        std::memset(g2, 0xcd, sizeof g2);
                        // The vectors carry whole-sample parts besides the fraction: fx = 5 is
                        // passed as 13, whose low three bits are still 5.
                        want(w1, w2, 16, cb.at(x, y), cr.at(x, y), cb.stride, 8 + fx, 16 + fy, h);
                        got(g1, g2, 16, cb.at(x, y), cr.at(x, y), cb.stride, 8 + fx, 16 + fy, h);
                        const std::string name = levelName(level);
                        ASSERT_EQ(0, std::memcmp(w1, g1, sizeof w1)) << name << " slot " << slot << " h " << h;
                        ASSERT_EQ(0, std::memcmp(w2, g2, sizeof w2)) << name << " slot " << slot << " h " << h;
                    }
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, LumaMcTwins, ::testing::Values(Fill::Random, Fill::Extremes, Fill::Flat),
                         [](const ::testing::TestParamInfo<Fill> &i) {
                             // Test names have to be unique and free of spaces and punctuation, so
                             // each fill kind gets a plain word.
                             return i.param == Fill::Random ? "random"
                                                            : (i.param == Fill::Extremes ? "extremes" : "flat");
                         });

// Edges across steps of every size, so that every threshold outcome occurs.
TEST(DeblockTwins, Sse2EdgeFilterMatchesPortable)
{
    if (!machineHasSse2())
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 4000; ++trial) {
        // The low bits of the trial select direction, plane kind and line step, and the remainder
        // by 5 selects the pattern. As 5 and 8 share no factor, every combination comes up.
        const int dir = trial & 1, chroma = (trial >> 1) & 1;
        const int lineStep = chroma ? static_cast<int>((trial >> 2) & 1) : 0;
        const int stride = 40;
        std::vector<uint8_t> area(stride * 40);
        const int mode = trial % 5;
        const int base = static_cast<int>(rng() % 256), step = static_cast<int>(rng() % 64) - 32;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) {
                // Position across the edge: the column for a vertical edge, the row for a
                // horizontal one. The step lies at 20, exactly where the filter is applied. Modes
                // 2 to 4 add noise of -mode to +mode, so mode 2 gives -2 to 2.
                const int across = dir == 0 ? x : y;
                int v;
                if (mode == 0)
                    v = static_cast<int>(rng() & 255);
                else if (mode == 1)
                    v = (rng() & 1) ? 255 : 0;
                else
                    v = base + (across >= 20 ? step : 0) + static_cast<int>(rng() % (mode * 2 + 1)) - mode;
                // Base, step and noise can leave the sample range, for example 250 + 31, so the
                // value is clamped before it is narrowed; a plain cast would wrap it to 25.
                area[y * stride + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        uint8_t bs[4];
        for (auto &b : bs)
            b = static_cast<uint8_t>(rng() % 5);
        // Four random strengths are all 4 only once in 625 draws, so the case is forced regularly.
        if (trial % 7 == 0)
            bs[0] = bs[1] = bs[2] = bs[3] = 4;
        // Both indices cover their full range of 0 to 51.
        const int indexA = static_cast<int>(rng() % 52), indexB = static_cast<int>(rng() % 52);
        std::vector<uint8_t> want = area, got = area;
        uint8_t *q0Want = want.data() + 20 * stride + 20 - (dir == 0 ? 0 : 0);
        uint8_t *q0Got = got.data() + 20 * stride + 20;
        // Lines start at row 4 (vertical edge) or column 4 (horizontal edge).
        const int shift = dir == 0 ? -16 * stride : -16;
        trovFilterEdge(q0Want + shift, bs, indexA, indexB, dir, stride, chroma, lineStep);
        trovFilterEdgeSse2(q0Got + shift, bs, indexA, indexB, dir, stride, chroma, lineStep);
        // Comparing the whole area also catches changes to samples away from the edge.
        ASSERT_EQ(want, got) << "trial " << trial << " dir " << dir << " chroma " << chroma << " lineStep " << lineStep
                             << " indexA " << indexA << " indexB " << indexB;
    }
}

namespace {

// A 40x40 area of one of the edge patterns: random, extremes, or smooth
// halves with a step, so that every threshold outcome occurs.
std::vector<uint8_t> edgeArea(std::mt19937 &rng, int mode, int stride, int dir)
{
    std::vector<uint8_t> area(stride * 40);
    const int base = static_cast<int>(rng() % 256), step = static_cast<int>(rng() % 64) - 32;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < stride; ++x) {
            // Bit 2 of the position switches the step on and off every four samples: 4 to 7 are
            // raised, 8 to 11 are not. Every edge on the 4-sample grid therefore has a step across
            // it, in alternating direction.
            const int across = dir == 0 ? x : y;
            int v;
            if (mode == 0)
                v = static_cast<int>(rng() & 255);
            else if (mode == 1)
                v = (rng() & 1) ? 255 : 0;
            else
                v = base + ((across & 4) ? step : 0) + static_cast<int>(rng() % (mode * 2 + 1)) - mode;
            // Clamped for the same reason as in the single-edge test: base plus step plus noise
            // may fall below 0 or above 255.
            area[y * stride + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    return area;
}

} // namespace

TEST(DeblockTwins, Sse2ChromaPairMatchesTwoPortableEdges)
{
    if (!machineHasSse2())
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(515);
    const int stride = 40;
    for (int trial = 0; trial < 2000; ++trial) {
        const int dir = trial & 1, mode = (trial >> 1) % 5;
        std::vector<uint8_t> cb = edgeArea(rng, mode, stride, dir), cr = edgeArea(rng, mode, stride, dir);
        uint8_t bs[4];
        for (auto &b : bs)
            b = static_cast<uint8_t>(rng() % 5);
        // Cb and Cr share the strengths but get index pairs of their own, so a twin that used one
        // pair for both planes would fail.
        const int a1 = static_cast<int>(rng() % 52), b1 = static_cast<int>(rng() % 52);
        const int a2 = static_cast<int>(rng() % 52), b2 = static_cast<int>(rng() % 52);
        // The copies must be taken before the twin runs, since it filters cb and cr in place.
        std::vector<uint8_t> wantCb = cb, wantCr = cr;
        const int at = 16 * stride + 16;
        trovFilterEdge(wantCb.data() + at, bs, a1, b1, dir, stride, 1, 1);
        trovFilterEdge(wantCr.data() + at, bs, a2, b2, dir, stride, 1, 1);
        trovFilterChromaPairSse2(cb.data() + at, cr.data() + at, bs, a1, b1, a2, b2, dir, stride);
        ASSERT_EQ(wantCb, cb) << "trial " << trial;
        ASSERT_EQ(wantCr, cr) << "trial " << trial;
    }
}

TEST(DeblockTwins, Sse2VerticalLumaEdgesMatchPortableEdgeByEdge)
{
    if (!machineHasSse2())
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(616);
    const int stride = 40;
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<uint8_t> got = edgeArea(rng, (trial >> 1) % 5, stride, 0);
        std::vector<uint8_t> want = got;
        uint8_t bs[4][4];
        int ia[4], ib[4];
        // Every edge has its own strengths and indices, so mixing up the edges shows.
        for (int e = 0; e < 4; ++e) {
            for (auto &b : bs[e])
                b = static_cast<uint8_t>(rng() % 5);
            ia[e] = static_cast<int>(rng() % 52);
            ib[e] = static_cast<int>(rng() % 52);
        }
        // All 16 subsets of the four edges occur, including 0, where nothing may change.
        const unsigned mask = static_cast<unsigned>(rng() % 16);
        uint8_t *origin = want.data() + 8 * stride + 8;
        // The order from left to right matters. Edges are four samples apart, and filtering the
        // edge at column 12 reads columns 8 to 11, some of which the edge at column 8 may already
        // have changed. The twin has to reproduce this chain.
        for (int e = 0; e < 4; ++e)
            if (mask & (1u << e))
                trovFilterEdge(origin + 4 * e, bs[e], ia[e], ib[e], 0, stride, 0, 0);
        trovFilterLumaVerticalEdgesSse2(got.data() + 8 * stride + 8, stride, bs, ia, ib, mask);
        ASSERT_EQ(want, got) << "trial " << trial << " mask " << mask;
    }
}

namespace {

// A bS record of one of three kinds, so that every filter form is taken:
// any mixture 0 .. 4, only 0 .. 3 (the normal filter), only 0 and 4.
void randomRecord(std::mt19937 &rng, int kind, uint8_t bs[4])
{
    for (int i = 0; i < 4; ++i) {
        // Kind 1 takes the remainder by 4, so 4 becomes 0 and the strong filter never occurs. Kind
        // 2 turns the odd values 1 and 3 into 4 and the even ones into 0.
        const int v = static_cast<int>(rng() % 5);
        bs[i] = static_cast<uint8_t>(kind == 0 ? v : (kind == 1 ? v % 4 : (v & 1) * 4));
    }
}

} // namespace

TEST(DeblockTwins, Sse2HorizontalLumaEdgesMatchPortableEdgeByEdge)
{
    if (!machineHasSse2())
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(717);
    const int stride = 40;
    for (int trial = 0; trial < 3000; ++trial) {
        // The pattern is taken from the bits above the two that choose the record kind, so that
        // the two vary independently.
        std::vector<uint8_t> got = edgeArea(rng, (trial >> 2) % 5, stride, 1);
        std::vector<uint8_t> want = got;
        uint8_t bs[4][4];
        int ia[4], ib[4];
        for (int e = 0; e < 4; ++e) {
            // The low two bits 0 and 1 both give kind 0, 2 gives kind 1 and 3 gives kind 2, so
            // mixed records make up half of the trials.
            randomRecord(rng, trial & 3 ? (trial & 3) - 1 : 0, bs[e]);
            ia[e] = static_cast<int>(rng() % 52);
            ib[e] = static_cast<int>(rng() % 52);
        }
        const unsigned mask = static_cast<unsigned>(rng() % 16);
        uint8_t *origin = want.data() + 8 * stride + 8;
        // Top to bottom, for the same reason as left to right for vertical edges: each edge reads
        // rows the one above may have changed. Edge e lies at row 8 + 4 * e.
        for (int e = 0; e < 4; ++e)
            if (mask & (1u << e))
                trovFilterEdge(origin + 4 * e * stride, bs[e], ia[e], ib[e], 1, stride, 0, 0);
        trovFilterLumaHorizontalEdgesSse2(got.data() + 8 * stride + 8, stride, bs, ia, ib, mask);
        ASSERT_EQ(want, got) << "trial " << trial << " mask " << mask;
    }
}

// Both 4:2:0 chroma edges of one direction, Cb and Cr, against four portable
// edges; the samples outside the macroblock stay untouched without edge 0.
TEST(DeblockTwins, Sse2ChromaEdgesMatchPortableEdgeByEdge)
{
    if (!machineHasSse2())
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(818);
    const int stride = 40;
    for (int trial = 0; trial < 4000; ++trial) {
        const int dir = trial & 1, mode = (trial >> 1) % 5, kind = (trial >> 3) % 3;
        std::vector<uint8_t> cb = edgeArea(rng, mode, stride, dir), cr = edgeArea(rng, mode, stride, dir);
        uint8_t bs[2][4];
        int aCb[2], bCb[2], aCr[2], bCr[2];
        for (int e = 0; e < 2; ++e) {
            // One record per edge serves both planes, while the indices below are drawn for each
            // plane separately.
            randomRecord(rng, kind, bs[e]);
            aCb[e] = static_cast<int>(rng() % 52);
            bCb[e] = static_cast<int>(rng() % 52);
            aCr[e] = static_cast<int>(rng() % 52);
            bCr[e] = static_cast<int>(rng() % 52);
        }
        const unsigned mask = static_cast<unsigned>(rng() % 4);
        std::vector<uint8_t> wantCb = cb, wantCr = cr;
        const int at = 16 * stride + 16;
        for (int e = 0; e < 2; ++e) {
            if (!(mask & (1u << e)))
                continue;
            // The two chroma edges are 4 samples apart: columns 16 and 20 for vertical edges, rows
            // 16 and 20 for horizontal ones.
            const int offset = dir == 0 ? 4 * e : 4 * e * stride;
            trovFilterEdge(wantCb.data() + at + offset, bs[e], aCb[e], bCb[e], dir, stride, 1, 1);
            trovFilterEdge(wantCr.data() + at + offset, bs[e], aCr[e], bCr[e], dir, stride, 1, 1);
        }
        trovFilterChromaEdgesSse2(cb.data() + at, cr.data() + at, stride, dir, bs, aCb, bCb, aCr, bCr, mask);
        ASSERT_EQ(wantCb, cb) << "trial " << trial << " dir " << dir << " mask " << mask;
        ASSERT_EQ(wantCr, cr) << "trial " << trial << " dir " << dir << " mask " << mask;
    }
}

// The AVX2 pass of one direction, luma and both 4:2:0 chroma planes at once,
// against the portable filter edge by edge: every record kind (mixtures of
// bS 4 with 1 .. 3 go to the SSE2 passes), every mask, chroma edges with
// and without their luma edge, the samples outside the macroblock untouched
// without edge 0.
TEST(DeblockTwins, Avx2MacroblockPassMatchesPortableEdgeByEdge)
{
    if (!(trovGetMachineCpuFeatures() & TROV_CPU_AVX2))
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(919);
    const int stride = 40;
    for (int trial = 0; trial < 6000; ++trial) {
        const int dir = trial & 1, mode = (trial >> 1) % 5, kind = (trial >> 3) % 3;
        std::vector<uint8_t> luma = edgeArea(rng, mode, stride, dir);
        std::vector<uint8_t> cb = edgeArea(rng, mode, stride, dir), cr = edgeArea(rng, mode, stride, dir);
        TrovMbEdges420 edges;
        for (int e = 0; e < 4; ++e) {
            randomRecord(rng, kind, edges.bs[e]);
            edges.indexA[e] = static_cast<int>(rng() % 52);
            edges.indexB[e] = static_cast<int>(rng() % 52);
        }
        // Chroma has two edges per direction, and each plane gets its own indices.
        for (int c = 0; c < 2; ++c) {
            edges.aCb[c] = static_cast<int>(rng() % 52);
            edges.bCb[c] = static_cast<int>(rng() % 52);
            edges.aCr[c] = static_cast<int>(rng() % 52);
            edges.bCr[c] = static_cast<int>(rng() % 52);
        }
        // Chroma edge c belongs to luma edge 2 * c, so luma bit 0 goes to chroma bit 0 and luma
        // bit 2 to chroma bit 1: luma mask 5 gives chroma mask 3, and luma mask 8 gives 0. Every
        // fifth trial draws the chroma mask on its own instead.
        edges.lumaMask = static_cast<unsigned>(rng() % 16);
        // Mostly as the macroblock pass asks: a chroma edge with its luma edge.
        edges.chromaMask =
            trial % 5 == 4 ? static_cast<unsigned>(rng() % 4) : (edges.lumaMask & 1u) | ((edges.lumaMask >> 1) & 2u);
        std::vector<uint8_t> wantLuma = luma, wantCb = cb, wantCr = cr;
        // Luma starts at (8, 8) and chroma at (16, 16), which leaves samples on every side to show
        // stray writes.
        const int lumaAt = 8 * stride + 8, chromaAt = 16 * stride + 16;
        for (int e = 0; e < 4; ++e)
            if (edges.lumaMask & (1u << e))
                trovFilterEdge(wantLuma.data() + lumaAt + (dir == 0 ? 4 * e : 4 * e * stride), edges.bs[e],
                               edges.indexA[e], edges.indexB[e], dir, stride, 0, 0);
        for (int c = 0; c < 2; ++c) {
            if (!(edges.chromaMask & (1u << c)))
                continue;
            const int offset = dir == 0 ? 4 * c : 4 * c * stride;
            // Four chroma samples span eight luma samples, so chroma edge 1 uses the strengths of
            // luma edge 2, hence the index 2 * c.
            trovFilterEdge(wantCb.data() + chromaAt + offset, edges.bs[2 * c], edges.aCb[c], edges.bCb[c], dir, stride,
                           1, 1);
            trovFilterEdge(wantCr.data() + chromaAt + offset, edges.bs[2 * c], edges.aCr[c], edges.bCr[c], dir, stride,
                           1, 1);
        }
        (dir == 0 ? trovFilterMbEdges420VerticalAvx2 : trovFilterMbEdges420HorizontalAvx2)(
            luma.data() + lumaAt, stride, cb.data() + chromaAt, cr.data() + chromaAt, stride, &edges);
        // Each plane is compared by itself, so the failing one is named; both masks are printed,
        // as the chroma mask may differ from what the luma mask implies.
        ASSERT_EQ(wantLuma, luma) << "trial " << trial << " dir " << dir << " masks " << edges.lumaMask << " "
                                  << edges.chromaMask;
        ASSERT_EQ(wantCb, cb) << "trial " << trial << " dir " << dir << " masks " << edges.lumaMask << " "
                              << edges.chromaMask;
        ASSERT_EQ(wantCr, cr) << "trial " << trial << " dir " << dir << " masks " << edges.lumaMask << " "
                              << edges.chromaMask;
    }
}

// The AVX2 motion comparisons of boundary strength against the portable
// kernel: small vectors whose differences straddle 4, the 32-bit extremes
// (whose differences overflow 32 bits), every neighbour choice; and a
// macroblock alone in arrays of exactly its blocks, read without
// neighbours, so that a read outside them shows under the sanitizer.
TEST(DeblockTwins, Avx2MotionEdgeBitsMatchPortable)
{
    if (!(trovGetMachineCpuFeatures() & TROV_CPU_AVX2))
        GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(4242);
    // The list holds both sides of the limit, 3 and 4 with their negatives, and values at the ends
    // of the range: INT32_MAX - INT32_MIN does not fit into 32 bits.
    const int32_t extremes[] = {INT32_MIN, INT32_MIN + 3, -4, -3, 0, 3, 4, INT32_MAX - 3, INT32_MAX};
    const int columnStride = 7; // 4x4 blocks down; the macroblock at column 1, row 1
    for (int trial = 0; trial < 4000; ++trial) {
        const int kind = trial % 3;
        // Six rows of seven blocks with two components each. The macroblock takes rows and columns
        // 1 to 4, which leaves row 0 and column 0 for its neighbours.
        std::vector<int32_t> mv(2 * 6 * columnStride), refs(6 * columnStride);
        for (auto &v : mv)
            v = kind == 0   ? static_cast<int32_t>(rng() % 11) - 5
                : kind == 1 ? extremes[rng() % 9]
                            : static_cast<int32_t>(rng());
        // Full-range references are almost never equal, which would leave the vectors little say;
        // the other kinds use 1 in about a fifth of the blocks and 0 elsewhere, so that equal
        // pairs are common.
        for (auto &r : refs)
            r = kind == 2 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 5 == 0);
        if (trial % 7 == 0) // one partition's motion repeated: mostly equal blocks
            for (size_t i = 2; i < mv.size(); ++i)
                mv[i] = mv[i % 2];
        // Runs through 0 to 3, and with the three value kinds through all twelve pairings, since 3
        // and 4 share no factor.
        const unsigned neighbours = static_cast<unsigned>(trial % 4);
        // Viewed as pairs, the pointer moves on by 8 vectors, that is 16 integers, to the block at
        // row 1, column 1. The references below are offset by the same 8 entries.
        const auto *vectors = reinterpret_cast<const int32_t(*)[2]>(mv.data()) + columnStride + 1;
        const int32_t *r = refs.data() + columnStride + 1;
        ASSERT_EQ(trovMotionEdgeBits(vectors, r, columnStride, neighbours),
                  trovMotionEdgeBitsAvx2(vectors, r, columnStride, neighbours))
            << "trial " << trial << " neighbours " << neighbours;
    }
    // Sixteen blocks at a column stride of 4 with the neighbour argument 0: the arrays end exactly
    // with the macroblock, so there is no slack for a wide load to run into.
    std::vector<int32_t> mv(2 * 16), refs(16);
    for (auto &v : mv)
        v = static_cast<int32_t>(rng() % 11) - 5;
    for (auto &r : refs)
        r = static_cast<int32_t>(rng() % 2);
    const auto *vectors = reinterpret_cast<const int32_t(*)[2]>(mv.data());
    EXPECT_EQ(trovMotionEdgeBits(vectors, refs.data(), 4, 0), trovMotionEdgeBitsAvx2(vectors, refs.data(), 4, 0));
}
