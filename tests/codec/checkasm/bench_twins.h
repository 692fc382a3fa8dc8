// The timing harness of the kernel benchmarks: each benchmark runs a
// portable kernel and its SIMD twin on the same data, in alternation, and
// reports portable_ns, simd_ns and speedup as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "block_metrics.h"

namespace benchtwins {

// Mean time of one call of f(i), i = 0 .. calls - 1.
template <typename F>
double nsPerCall(F &&f, int calls)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f(i);
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

template <typename P, typename S>
void runTwins(benchmark::State &state, P &&portable, S &&simd, int calls = 2000)
{
    double p = 0, s = 0;
    for (auto _ : state) {
        p += nsPerCall(portable, calls);
        s += nsPerCall(simd, calls);
    }
    const double n = double(state.iterations());
    state.counters["portable_ns"] = p / n;
    state.counters["simd_ns"] = s / n;
    state.counters["speedup"] = s > 0 ? p / s : 0;
}

// Offsets into 64x64 planes so that successive calls see different blocks.
inline int at(int i) { return (i * 37) % (64 * 40); }

// A block metric and its twin on blocks of the 64x64 planes a and b.
inline void metricTwins(benchmark::State &st, const uint8_t *a, const uint8_t *b, TrovBlockMetricFn c,
                        TrovBlockMetricFn s)
{
    int sink = 0;
    runTwins(
        st, [&](int i) { sink += c(a + at(i), 64, b + at(i + 1), 64); },
        [&](int i) { sink += s(a + at(i), 64, b + at(i + 1), 64); });
    benchmark::DoNotOptimize(sink);
}

}  // namespace benchtwins
