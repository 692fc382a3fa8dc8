// Speed of the picture coder's SSSE3 SATD, SSSE3 chroma bilinear
// prediction, the residual zig-zag quantisers and the chroma area's SADs and
// DC sums against their portable kernels, timed on the same data; counters
// portable_ns, simd_ns and speedup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "bench_twins.h"
#include "block_metrics.h"
#include "kernel_select.h"
#include "mc_chroma.h"
#include "quant.h"
#include "transform.h"
#include "transform_area.h"

namespace {

struct EncData {
    alignas(16) uint8_t a[64 * 64];
    alignas(16) uint8_t b[64 * 64];
    alignas(16) uint8_t out[64];
    alignas(16) int16_t res[16 * 64];
    EncData()
    {
        std::mt19937 rng(2);
        std::uniform_int_distribution<int> byte(0, 255), r(-255, 255);
        for (auto &v : a)
            v = uint8_t(byte(rng));
        for (auto &v : b)
            v = uint8_t(byte(rng));
        for (auto &v : res)
            v = int16_t(r(rng));
    }
};

EncData &encData()
{
    static EncData d;
    return d;
}

using benchtwins::at;
using benchtwins::runTwins;

void satdSsse3(benchmark::State &st, TrovBlockMetricFn c, TrovBlockMetricFn s)
{
    benchtwins::metricTwins(st, encData().a, encData().b, c, s);
}

void metricAvx2(benchmark::State &st, TrovBlockMetricFn c, TrovBlockMetricFn s)
{
    if (benchtwins::skipWithoutAvx2(st))
        return;
    benchtwins::metricTwins(st, encData().a, encData().b, c, s);
}

} // namespace

// Against the scalar portable kernel and, for the record, the SSE2 form.
BENCHMARK_CAPTURE(satdSsse3, satd16x16Ssse3, trovSatd16x16, trovSatd16x16Ssse3);
BENCHMARK_CAPTURE(satdSsse3, satd16x16Ssse3_vs_sse2, trovSatd16x16Mmx, trovSatd16x16Ssse3);
BENCHMARK_CAPTURE(satdSsse3, satd8x8Ssse3, trovSatd8x8, trovSatd8x8Ssse3);
BENCHMARK_CAPTURE(satdSsse3, satd8x8Ssse3_vs_sse2, trovSatd8x8Mmx, trovSatd8x8Ssse3);
BENCHMARK_CAPTURE(satdSsse3, satd16x8Ssse3, trovSatd16x8, trovSatd16x8Ssse3);
BENCHMARK_CAPTURE(satdSsse3, satd4x4Ssse3_vs_sse2, trovSatd4x4Mmx, trovSatd4x4Ssse3);
// AVX2 forms (run only where the processor has AVX2), against the scalar
// portable kernel and against the form they replace.
BENCHMARK_CAPTURE(metricAvx2, satd16x16Avx2, trovSatd16x16, trovSatd16x16Avx2);
BENCHMARK_CAPTURE(metricAvx2, satd16x16Avx2_vs_ssse3, trovSatd16x16Ssse3, trovSatd16x16Avx2);
BENCHMARK_CAPTURE(metricAvx2, satd16x8Avx2_vs_ssse3, trovSatd16x8Ssse3, trovSatd16x8Avx2);
BENCHMARK_CAPTURE(metricAvx2, satd8x8Avx2_vs_ssse3, trovSatd8x8Ssse3, trovSatd8x8Avx2);
BENCHMARK_CAPTURE(metricAvx2, sad4x4Avx2, trovSad4x4, trovSad4x4Avx2);
BENCHMARK_CAPTURE(metricAvx2, sad4x4Avx2_vs_sse2, trovSad4x4Mmx, trovSad4x4Avx2);
BENCHMARK_CAPTURE(satdSsse3, satd4x4Ssse3, trovSatd4x4, trovSatd4x4Ssse3);
BENCHMARK_CAPTURE(metricAvx2, satd4x4Avx2, trovSatd4x4, trovSatd4x4Avx2);
BENCHMARK_CAPTURE(metricAvx2, satd4x4Avx2_vs_ssse3, trovSatd4x4Ssse3, trovSatd4x4Avx2);
BENCHMARK_CAPTURE(metricAvx2, ssd16x16Avx2, trovSsd16x16, trovSsd16x16Avx2);
BENCHMARK_CAPTURE(metricAvx2, ssd16x16Avx2_vs_sse2, trovSsd16x16Mmx, trovSsd16x16Avx2);

// The motion search's quarter-sample SATD of a macroblock at the eight
// vectors of a refinement ring (half and quarter positions mixed): the
// AVX-512 form against the AVX2 one.
static void qpelSatd16x16Avx512VsAvx2(benchmark::State &st)
{
    if (!(trovGetMachineCpuFeatures() & TROV_CPU_AVX512)) {
        st.SkipWithError("no AVX-512 on this processor");
        return;
    }
    EncData &d = encData();
    uint8_t *planes[4] = {d.b + 8 * 64 + 8, d.a + 9 * 64 + 9, d.b + 10 * 64 + 10, d.a + 11 * 64 + 11};
    int32_t quads[8][4];
    int mvs[16][8][2];
    for (int k = 0; k < 16; ++k)
        for (int v = 0; v < 8; ++v) {
            mvs[k][v][0] = (k & 3) - 2 + (v % 3) - 1;
            mvs[k][v][1] = (k >> 2) - 2 + (v / 3) - 1;
        }
    runTwins(
        st, [&](int i) { trovQpelSatd16x16Avx2(d.a + (i % 20) * 64, 64, planes, 64, mvs[i & 15], 8, quads); },
        [&](int i) { trovQpelSatd16x16Avx512(d.a + (i % 20) * 64, 64, planes, 64, mvs[i & 15], 8, quads); }, 500);
    benchmark::DoNotOptimize(quads[0][0]);
}
BENCHMARK(qpelSatd16x16Avx512VsAvx2);

// The 8x8 block searches' SADs of a pattern round (sixteen positions within
// two samples of the block): the SSE2 form against the 8x8 SAD kernel
// called per position, as the searches measured them before.
static void sad8x8RefsSse2(benchmark::State &st)
{
    EncData &d = encData();
    const uint8_t *refs[20][16];
    for (int k = 0; k < 20; ++k)
        for (int p = 0; p < 16; ++p)
            refs[k][p] = d.b + (k + 2 + p / 4) * 64 + 2 + p % 4;
    int32_t sads[16];
    runTwins(
        st,
        [&](int i) {
            for (int p = 0; p < 16; ++p)
                sads[p] = trovSad8x8Mmx(d.a + (i % 20) * 64, 64, refs[i % 20][p], 64);
        },
        [&](int i) { trovSad8x8RefsSse2(d.a + (i % 20) * 64, 64, refs[i % 20], 64, 16, sads); }, 500);
    benchmark::DoNotOptimize(sads[0]);
}
BENCHMARK(sad8x8RefsSse2);
