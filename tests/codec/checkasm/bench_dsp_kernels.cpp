// Speed of each SIMD twin of the transform, quantiser and metric kernels
// against its portable kernel: every benchmark times both on the same data
// and reports portable_ns, simd_ns and the speed-up as counters.  The
// portable kernels are the scalar references, built without
// auto-vectorisation (comp_lib/CMakeLists.txt), so every speed-up is over the
// same baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "bench_twins.h"
#include "block_metrics.h"
#include "hadamard_cost.h"
#include "quant.h"
#include "transform.h"
#include "transform_area.h"

namespace {

struct Data {
    alignas(16) uint8_t a[64 * 64];
    alignas(16) uint8_t b[64 * 64];
    alignas(16) uint8_t out[64 * 64];
    alignas(16) int16_t coef[256];
    alignas(16) int16_t coef2[256];
    alignas(16) int16_t res[256];
    alignas(16) int32_t mf[16];
    alignas(16) int16_t ls[16];
    alignas(16) int32_t off[16];
    uint8_t *rows[16];
    Data()
    {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> byte(0, 255), c(-600, 600), r(-255, 255);
        for (auto &v : a)
            v = uint8_t(byte(rng));
        for (auto &v : b)
            v = uint8_t(byte(rng));
        for (auto &v : coef)
            v = int16_t(c(rng));
        for (auto &v : res)
            v = int16_t(r(rng));
        for (int i = 0; i < 16; ++i) {
            mf[i] = trovFlatQuantFactor(2, i);
            ls[i] = int16_t(16 * trovFlatDequantScale(2, i));
            off[i] = 683 << 8;
            rows[i] = b + 16 * i;
        }
    }
};

Data &data()
{
    static Data d;
    return d;
}

using benchtwins::at;
using benchtwins::runTwins;

void metric(benchmark::State &st, TrovBlockMetricFn c, TrovBlockMetricFn s)
{
    benchtwins::metricTwins(st, data().a, data().b, c, s);
}

} // namespace

// The SSE2 set of the metrics, which the kernel table holds on processors
// without SSSE3; where the processor has SSSE3 or AVX2 the table takes the
// SATD and SSD forms that bench_encoder_kernels times (satd16x16Avx2 and
// ssd16x16Avx2 are the 16x16 forms an AVX2 machine's encoder uses).
BENCHMARK_CAPTURE(metric, sad16x16, trovSad16x16, trovSad16x16Mmx);
BENCHMARK_CAPTURE(metric, sad8x8, trovSad8x8, trovSad8x8Mmx);
BENCHMARK_CAPTURE(metric, sad4x4, trovSad4x4, trovSad4x4Mmx);
BENCHMARK_CAPTURE(metric, ssd16x16, trovSsd16x16, trovSsd16x16Mmx);
BENCHMARK_CAPTURE(metric, satd16x16, trovSatd16x16, trovSatd16x16Mmx);
BENCHMARK_CAPTURE(metric, satd8x8, trovSatd8x8, trovSatd8x8Mmx);
BENCHMARK_CAPTURE(metric, satd4x4, trovSatd4x4, trovSatd4x4Mmx);

namespace {

int32_t satd8x8PredPortable(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    int16_t r[64];
    trovResidual8x8(a, sa, b, sb, r, 8);
    return trovSatd8x8Hadamard(r);
}

} // namespace

BENCHMARK_CAPTURE(metric, satd8x8PredSse2, satd8x8PredPortable, trovSatd8x8OfPredictionSse2);
BENCHMARK_CAPTURE(metric, satd8x8PredSsse3, satd8x8PredPortable, trovSatd8x8OfPredictionSsse3);

static void residual16x16(benchmark::State &st)
{
    Data &d = data();
    runTwins(
        st, [&](int i) { trovResidual16x16(d.a + at(i), 64, d.b + at(i), 64, d.coef2, 16); },
        [&](int i) { trovResidual16x16Sse2(d.a + at(i), 64, d.b + at(i), 64, d.coef2, 16); });
}
BENCHMARK(residual16x16);

static void inverse4x4Add(benchmark::State &st)
{
    Data &d = data();
    runTwins(
        st,
        [&](int i) { trovInverseTransform4x4Add(d.coef + (i % 15) * 16, d.a + at(i), 64, d.out + (i % 8) * 4, 64); },
        [&](int i) {
            trovInverseTransform4x4AddMmx(d.coef + (i % 15) * 16, d.a + at(i), 64, d.out + (i % 8) * 4, 64);
        });
}
BENCHMARK(inverse4x4Add);

static void inverse4x4AddColumnMajor(benchmark::State &st)
{
    Data &d = data();
    runTwins(
        st,
        [&](int i) {
            trovInverseTransform4x4AddColumnMajor(d.coef + (i % 15) * 16, d.a + at(i), 64, d.out + (i % 8) * 4, 64);
        },
        [&](int i) {
            trovInverseTransform4x4AddColumnMajorMmx(d.coef + (i % 15) * 16, d.a + at(i), 64, d.out + (i % 8) * 4, 64);
        });
}
BENCHMARK(inverse4x4AddColumnMajor);

// The forward transform of a macroblock area against one of its SIMD forms.
static void forwardArea16x16(benchmark::State &st, decltype(&trovForwardTransform16x16Area) simd, bool avx2)
{
    if (avx2 && benchtwins::skipWithoutAvx2(st))
        return;
    Data &d = data();
    runTwins(
        st, [&](int i) { trovForwardTransform16x16Area(d.a + at(i), d.b + at(i + 3), 64, 64, d.coef2); },
        [&](int i) { simd(d.a + at(i), d.b + at(i + 3), 64, 64, d.coef2); });
}
BENCHMARK_CAPTURE(forwardArea16x16, sse2, trovForwardTransform16x16AreaMmx, false);
BENCHMARK_CAPTURE(forwardArea16x16, avx2, trovForwardTransform16x16AreaAvx2, true);

static void forwardArea8x8(benchmark::State &st, decltype(&trovForwardTransform8x8Area) simd, bool avx2)
{
    if (avx2 && benchtwins::skipWithoutAvx2(st))
        return;
    Data &d = data();
    runTwins(
        st, [&](int i) { trovForwardTransform8x8Area(d.a + at(i), d.b + at(i + 3), 64, 64, d.coef2); },
        [&](int i) { simd(d.a + at(i), d.b + at(i + 3), 64, 64, d.coef2); });
}
BENCHMARK_CAPTURE(forwardArea8x8, sse2, trovForwardTransform8x8AreaMmx, false);
BENCHMARK_CAPTURE(forwardArea8x8, avx2, trovForwardTransform8x8AreaAvx2, true);

static void inverseArea16x16(benchmark::State &st)
{
    Data &d = data();
    runTwins(
        st, [&](int i) { trovInverseTransformAddArea444(d.coef, d.a + at(i), d.out, 64, 64); },
        [&](int i) { trovInverseTransformAddArea444Mmx(d.coef, d.a + at(i), d.out, 64, 64); });
}
BENCHMARK(inverseArea16x16);

static void quantDequant16(benchmark::State &st)
{
    Data &d = data();
    alignas(16) int16_t work[256], deq[256];
    runTwins(
        st,
        [&](int) {
            for (int k = 0; k < 256; ++k)
                work[k] = d.coef[k];
            trovQuantDequant16x16(work, deq, d.mf, d.ls, d.off, 17, 2);
        },
        [&](int) {
            for (int k = 0; k < 256; ++k)
                work[k] = d.coef[k];
            trovQuantDequant16x16Ssse3(work, deq, d.mf, d.ls, d.off, 17, 2);
        });
}
BENCHMARK(quantDequant16);

// The 4x4 Hadamard cost against one of its SIMD forms.
static void hadamard4x4(benchmark::State &st, decltype(&trovHadamard4x4) simd, bool avx2)
{
    if (avx2 && benchtwins::skipWithoutAvx2(st))
        return;
    Data &d = data();
    int sink = 0;
    runTwins(
        st, [&](int i) { sink += trovHadamard4x4(d.res + (i % 15) * 16); },
        [&](int i) { sink += simd(d.res + (i % 15) * 16); });
    benchmark::DoNotOptimize(sink);
}
BENCHMARK_CAPTURE(hadamard4x4, sse2, trovHadamard4x4Mmx, false);
BENCHMARK_CAPTURE(hadamard4x4, avx2, trovHadamard4x4Avx2, true);

// The Intra 16x16 cost against one of its SIMD forms.
static void intra16x16Cost(benchmark::State &st, decltype(&trovIntra16x16Cost) simd, bool avx2)
{
    if (avx2 && benchtwins::skipWithoutAvx2(st))
        return;
    Data &d = data();
    int sink = 0;
    runTwins(
        st, [&](int i) { sink += trovIntra16x16Cost(d.a + at(i), 64, d.rows, 99999999); },
        [&](int i) { sink += simd(d.a + at(i), 64, d.rows, 99999999); });
    benchmark::DoNotOptimize(sink);
}
BENCHMARK_CAPTURE(intra16x16Cost, sse2, trovIntra16x16CostSimd, false);
BENCHMARK_CAPTURE(intra16x16Cost, avx2, trovIntra16x16CostAvx2, true);
