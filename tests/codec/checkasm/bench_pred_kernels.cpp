// Speed of each SIMD twin of the interpolation, fetch, copy, intra-candidate
// and deblocking kernels against its portable kernel: every benchmark times
// both on the same data and reports portable_ns, simd_ns and the speed-up.
// The portable kernels are the scalar references, built without
// auto-vectorisation (comp_lib/CMakeLists.txt), so every speed-up is over the
// same baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_twins.h"
#include "deblock.h"
#include "kernel_select.h"
#include "intra_pred.h"
#include "mc_luma.h"
#include "trov_types.h"

namespace {

// Each benchmark function builds two callables over the same inputs, one calling the portable
// kernel and one its twin, and passes them through the local runTwins to the shared harness.
// Inputs come from one PredData built on first use: random samples, a gently stepped picture and
// intermediate sums. Its output buffer and sums are not reset between benchmarks, while the
// deblocking functions filter private copies that they restore as they go. The registrations at
// the end choose position, level, size or twin through their arguments.
struct PredData {
    static constexpr int kStride = 128;
    std::vector<uint8_t> plane = std::vector<uint8_t>(kStride * 128);
    std::vector<uint8_t> smooth = std::vector<uint8_t>(kStride * 128);
    std::vector<int16_t> sums = std::vector<int16_t>(kStride * 128);
    alignas(16) uint8_t out[kStride * 128];
    PredData()
    {
        // The fixed seed gives every run the same data. One generator fills plane, smooth and sums
        // in that order, so resizing one array changes the contents of the later ones.
        std::mt19937 rng(3);
        for (auto &v : plane)
            v = static_cast<uint8_t>(rng());
        // Gentle gradients with small noise, so that the deblocking
        // thresholds pass as they do on real pictures.
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < kStride; ++x)
                smooth[y * kStride + x] = static_cast<uint8_t>(100 + (x & 8) + (y & 8) + (rng() % 3));
        // Gives -2500 to 10499, close to the -2550 to 10710 that H.264's six-tap filter (1, -5,
        // 20, 20, -5, 1) can reach over bytes before rounding. The inner cast keeps the
        // subtraction signed.
        for (auto &v : sums)
            v = static_cast<int16_t>(static_cast<int>(rng() % 13000) - 2500);
    }
    // Row 24, column 24 to 87, so filters find samples on each side and a 16-wide block ends by
    // column 103. As 17 is odd, 64 successive calls get 64 different columns: i = 5 gives 85 % 64
    // = 21, hence column 45.
    uint8_t *at(int i) { return plane.data() + 24 * kStride + 24 + (i * 17) % 64; }
};

PredData &predData()
{
    static PredData d;
    return d;
}

// These kernels take longer per call than the transform and metric ones:
// half the calls per timing.
template<typename P, typename S> void runTwins(benchmark::State &state, P &&portable, S &&simd)
{
    benchtwins::runTwins(state, portable, simd, 1000);
}

// Decoder interpolation of a 16x16 block at one fractional position.
void lumaMc(benchmark::State &st, int position, int level)
{
    PredData &d = predData();
    const TrovLumaMcFn c = TrovLumaMcTable[0][position], s = TrovLumaMcTable[level][position];
    // position packs the fraction as x + 4 * y in quarter samples: 6 gives x = 2, y = 1, and 9
    // gives x = 1, y = 2.
    const int x = position & 3, y = position >> 2;
    runTwins(
        st, [&](int i) { c(d.out, d.at(i), 16, PredData::kStride, x, y, 16, 16); },
        [&](int i) { s(d.out, d.at(i), 16, PredData::kStride, x, y, 16, 16); });
}

void halfPlanes(benchmark::State &st, int which, bool sse2)
{
    PredData &d = predData();
    const int s = PredData::kStride;
    // The 96x96 area starts 8 samples in and ends at 104 of 128, which leaves room for filter taps
    // on every side.
    uint8_t *dst = d.out + 8 * s + 8;
    const uint8_t *src = d.plane.data() + 8 * s + 8;
    int16_t *sums = d.sums.data() + 8 * s + 8;
    switch (which) {
    case 0:
        runTwins(
            st, [&](int) { trovLumaHalfVert(dst, src, s, 96, 96); },
            [&](int) { (sse2 ? trovLumaHalfVertSse2 : trovLumaHalfVertMmx)(dst, src, s, 96, 96); });
        break;
    case 1:
        runTwins(
            st, [&](int) { trovLumaHalfHorz(dst, sums, src, s, 96, 96); },
            [&](int) { (sse2 ? trovLumaHalfHorzSse2 : trovLumaHalfHorzMmx)(dst, sums, src, s, 96, 96); });
        break;
    // The centre kernels take no samples: they work from the same sums array that the horizontal
    // case hands to its kernels, and nothing refills it in between.
    default:
        runTwins(
            st, [&](int) { trovLumaCentre(dst, sums, s, 96, 96); },
            [&](int) { (sse2 ? trovLumaCentreSse2 : trovLumaCentreMmx)(dst, sums, s, 96, 96); });
        break;
    }
}

void fetchQpel(benchmark::State &st, int size)
{
    PredData &d = predData();
    uint8_t *planes[4] = {d.at(0), d.at(1) + 1, d.at(2) + 2, d.at(3) + 3};
    runTwins(
        st,
        [&](int i) {
            // The kernel gets the address of stride and may change it, so it is set afresh for
            // each call rather than carried over from the last one.
            int stride = 16;
            // The horizontal argument runs through the odd values 1 to 15 and the vertical one
            // stays 3, so in quarter samples neither is ever at a whole or half position.
            benchmark::DoNotOptimize(
                trovFetchLumaQpelRef(planes, PredData::kStride, d.out, &stride, 1 + 2 * (i & 7), 3, size, size));
        },
        [&](int i) {
            int stride = 16;
            benchmark::DoNotOptimize(
                trovFetchLumaQpelRefSimd(planes, PredData::kStride, d.out, &stride, 1 + 2 * (i & 7), 3, size, size));
        });
}

void copy16x16(benchmark::State &st)
{
    PredData &d = predData();
    runTwins(
        st, [&](int i) { trovCopyBlock16x16C(d.out, d.at(i), 16, PredData::kStride); },
        [&](int i) { trovCopyBlock16x16Mmx(d.out, d.at(i), 16, PredData::kStride); });
}

// One luma edge of 16 lines on smooth content, vertical or horizontal.
void filterEdge(benchmark::State &st, int direction, int bS)
{
    PredData &d = predData();
    std::vector<uint8_t> work = d.smooth;
    const uint8_t bs[4] = {static_cast<uint8_t>(bS), static_cast<uint8_t>(bS), static_cast<uint8_t>(bS),
                           static_cast<uint8_t>(bS)};
    // Cycles through 16 edges: i = 6 gives row 48, column 32. Multiples of 16 lie on the smooth
    // plane's steps of 8, so there is a real step to filter.
    auto q0 = [&](int i) { return work.data() + (16 + (i & 3) * 16) * PredData::kStride + 16 + (i >> 2 & 3) * 16; };
    runTwins(
        st,
        [&](int i) {
            // Filtering works in place, so each pass starts from fresh content and renews it every
            // 64 calls; an edge is filtered at most four times in between. The twin refills at the
            // same calls, so the copying time counts on both sides.
            if ((i & 63) == 0)
                work = d.smooth;
            trovFilterEdge(q0(i), bs, 36, 36, direction, PredData::kStride, 0, 0);
        },
        [&](int i) {
            if ((i & 63) == 0)
                work = d.smooth;
            trovFilterEdgeSse2(q0(i), bs, 36, 36, direction, PredData::kStride, 0, 0);
        });
}

// Every edge of one 4:2:0 macroblock and its intra neighbours: an inter
// macroblock with coded blocks (bS 4 at its macroblock edges, 2 inside), or
// an intra one as in an I slice (4 and 3).
void deblockMacroblock(benchmark::State &st, bool intra)
{
    PredData &d = predData();
    std::vector<uint8_t> luma = d.smooth, cb = d.smooth, cr = d.smooth;
    auto cc = std::make_unique<TrovCodingContext>();
    // All vectors and reference indices are zero, so no edge gets its strength from a motion
    // difference. The context only points into these arrays, which must outlive the timing.
    std::vector<int32_t> mvs(2 * 32 * 32), refs(32 * 32);
    cc->blockRows = 32;
    cc->motionVectors = reinterpret_cast<int32_t(*)[2]>(mvs.data());
    cc->refIndices = refs.data();
    cc->lumaStride = cc->chromaStride = PredData::kStride;
    for (int k = 0; k < 4; ++k) {
        cc->lumaEdgeOffset[0][k] = 4 * k;
        cc->lumaEdgeOffset[1][k] = 4 * k * PredData::kStride;
        // 4:2:0 chroma has edges at 0 and 4, matching luma edges 0 and 8: k = 2 gives 4. Odd luma
        // edges have no chroma edge and get offset 0 with a line step of -1.
        cc->chromaEdgeOffset[0][k] = (k & 1) ? 0 : 2 * k;
        cc->chromaEdgeOffset[1][k] = (k & 1) ? 0 : 2 * k * PredData::kStride;
        cc->chromaEdgeLineStep[k] = static_cast<int8_t>((k & 1) ? -1 : 1);
    }
    TrovMacroblock mbs[2];
    mbs[0].qp = mbs[1].qp = 32;
    mbs[1].isInter = intra ? 0 : 1;
    // Taken four bits to a row this is a checkerboard, so of two adjacent blocks exactly one is
    // coded.
    mbs[1].codedBlockMask = 0xa5a5;
    cc->mbX = 1;
    cc->mbY = 1;
    cc->chromaMbLeft = cc->chromaMbTop = 8;
    // Taken once although luma is reassigned later: assigning a vector of equal size reuses the
    // storage, so the pointer stays valid. A source of larger size would break that.
    uint8_t *origin = luma.data() + 16 * PredData::kStride + 16;
    auto run = [&](TrovCpuFeatures f) {
        // f is captured by value because it is a parameter of run, gone by the time the returned
        // lambda is called.
        return [&, f](int i) {
            if ((i & 31) == 0) {
                luma = d.smooth;
                cb = d.smooth;
                cr = d.smooth;
            }
            // Both twins share one context and their passes alternate, so the choice must be made
            // again here; otherwise a pass would run with the other side's kernels.
            trovSetCodingFeatures(cc.get(), f);
            trovDeblockMacroblock(&mbs[1], &mbs[0], cc.get(), 0, 0, 0, origin, cb.data(), cr.data());
        };
    };
    runTwins(st, run(0), run(TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2));
}

void intraCandidates4x4(benchmark::State &st, TrovIntra4x4CandidatesFn simd)
{
    PredData &d = predData();
    auto cc = std::make_unique<TrovCodingContext>();
    TrovMacroblock mb;
    mb.availTop = mb.availLeft = mb.availTopLeft = 1;
    int rows[16];
    for (int r = 0; r < 16; ++r)
        rows[r] = r * PredData::kStride;
    // The context keeps a pointer to this local array, so the array must live through all the
    // calls.
    cc->lumaRowOffset = rows;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            cc->blockTopLeftAvail[r][c] = cc->blockTopRightAvail[r][c] = 1;
    uint8_t left[16] = {};
    // Starting 8 samples in makes top[-1], the corner sample, readable too.
    const uint8_t *top = d.plane.data() + 8;
    runTwins(
        st,
        [&](int i) {
            trovIntraPred4x4Candidates(&mb, cc.get(), nullptr, d.plane.data(), nullptr, top, left, 4 * (i & 3),
                                       4 * (i >> 2 & 3), 0);
        },
        [&](int i) {
            simd(&mb, cc.get(), nullptr, d.plane.data(), nullptr, top, left, 4 * (i & 3), 4 * (i >> 2 & 3), 0);
        });
}

void intraCandidates16x16(benchmark::State &st, TrovIntra16x16CandidatesFn simd, bool avx2)
{
    // Leaves before anything is timed if the AVX2 twin cannot run here; the short-circuit keeps
    // the SSE2 registration from being skipped as well.
    if (avx2 && benchtwins::skipWithoutAvx2(st))
        return;
    PredData &d = predData();
    auto cc = std::make_unique<TrovCodingContext>();
    TrovMacroblock mb;
    mb.availTop = mb.availLeft = mb.availTopLeft = 1;
    alignas(16) static uint8_t pred[4][256];
    uint8_t *rows[4][16];
    for (int m = 0; m < 4; ++m)
        for (int r = 0; r < 16; ++r)
            rows[m][r] = pred[m] + 16 * r;
    const uint8_t *top = d.plane.data() + 8;
    const uint8_t *left = d.plane.data() + 40;
    runTwins(
        st, [&](int) { trovIntraPred16x16Candidates(&mb, cc.get(), top, left, rows); },
        [&](int) { simd(&mb, cc.get(), top, left, rows); });
}

} // namespace

// The arguments are position, then table level. The letters are H.264's labels for fractional luma
// samples: a, b, c are 1 to 3 along the row, d, h, n are 4, 8, 12 down the column, and the others
// have both fractions.
BENCHMARK_CAPTURE(lumaMc, a_mmx, 1, 1);
BENCHMARK_CAPTURE(lumaMc, a_sse2, 1, 3);
BENCHMARK_CAPTURE(lumaMc, b_mmx, 2, 1);
BENCHMARK_CAPTURE(lumaMc, b_sse2, 2, 3);
BENCHMARK_CAPTURE(lumaMc, c_mmx, 3, 1);
BENCHMARK_CAPTURE(lumaMc, c_sse2, 3, 3);
BENCHMARK_CAPTURE(lumaMc, d_mmx, 4, 1);
BENCHMARK_CAPTURE(lumaMc, h_mmx, 8, 1);
BENCHMARK_CAPTURE(lumaMc, n_mmx, 12, 1);
// Level 4: the AVX2 row (its 16-wide blocks in one pass each).
BENCHMARK_CAPTURE(lumaMc, b_avx2, 2, 4);
BENCHMARK_CAPTURE(lumaMc, h_sse2, 8, 3);
BENCHMARK_CAPTURE(lumaMc, h_avx2, 8, 4);
BENCHMARK_CAPTURE(lumaMc, e_sse2, 5, 3);
BENCHMARK_CAPTURE(lumaMc, e_avx2, 5, 4);
BENCHMARK_CAPTURE(lumaMc, j_sse2, 10, 3);
BENCHMARK_CAPTURE(lumaMc, j_avx2, 10, 4);
BENCHMARK_CAPTURE(lumaMc, f_sse2, 6, 3);
BENCHMARK_CAPTURE(lumaMc, f_avx2, 6, 4);
BENCHMARK_CAPTURE(lumaMc, i_sse2, 9, 3);
BENCHMARK_CAPTURE(lumaMc, i_avx2, 9, 4);
BENCHMARK_CAPTURE(halfPlanes, halfVert_mmx, 0, false);
BENCHMARK_CAPTURE(halfPlanes, halfVert_sse2, 0, true);
BENCHMARK_CAPTURE(halfPlanes, halfHorz_mmx, 1, false);
BENCHMARK_CAPTURE(halfPlanes, halfHorz_sse2, 1, true);
BENCHMARK_CAPTURE(halfPlanes, centre_mmx, 2, false);
BENCHMARK_CAPTURE(halfPlanes, centre_sse2, 2, true);
BENCHMARK_CAPTURE(fetchQpel, fetch16x16_simd, 16);
BENCHMARK_CAPTURE(fetchQpel, fetch8x8_simd, 8);
BENCHMARK(copy16x16);
// Direction comes first, then the strength; H.264 uses a different, stronger filter at 4, so both
// are timed.
BENCHMARK_CAPTURE(filterEdge, lumaVertical_bs2_sse2, 0, 2);
BENCHMARK_CAPTURE(filterEdge, lumaHorizontal_bs2_sse2, 1, 2);
BENCHMARK_CAPTURE(filterEdge, lumaVertical_bs4_sse2, 0, 4);
BENCHMARK_CAPTURE(filterEdge, lumaHorizontal_bs4_sse2, 1, 4);
BENCHMARK_CAPTURE(deblockMacroblock, inter_sse2, false);
BENCHMARK_CAPTURE(deblockMacroblock, intra_sse2, true);
BENCHMARK_CAPTURE(intraCandidates4x4, sse2, trovIntraPred4x4CandidatesSimd);
BENCHMARK_CAPTURE(intraCandidates4x4, ssse3, trovIntraPred4x4CandidatesSsse3);
BENCHMARK_CAPTURE(intraCandidates4x4, avx2, trovIntraPred4x4CandidatesAvx2);
BENCHMARK_CAPTURE(intraCandidates16x16, sse2, trovIntraPred16x16CandidatesSimd, false);
BENCHMARK_CAPTURE(intraCandidates16x16, avx2, trovIntraPred16x16CandidatesAvx2, true);
