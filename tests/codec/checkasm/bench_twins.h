// The timing harness of the kernel benchmarks: each benchmark runs a
// portable kernel and its SIMD twin on the same data, in alternation, by
// thread CPU time, and reports portable_ns, simd_ns and speedup as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "block_metrics.h"
#include "kernel_select.h"

namespace benchtwins {

// The calling thread's CPU time in nanoseconds: time the machine's other
// work takes from this thread is not counted.
inline double threadNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Mean thread CPU time of one call of f(i), i = 0 .. calls - 1.
template<typename F> double nsPerCall(F &&f, int calls)
{
    const double t0 = threadNs();
    for (int i = 0; i < calls; ++i)
        f(i);
    benchmark::ClobberMemory();
    return (threadNs() - t0) / calls;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Each iteration times a pass of the portable kernel and then one of its
// twin; the counters are the medians of the passes and of the per-pair
// ratios, so a pass that the machine's load slowed moves neither.
template<typename P, typename S> void runTwins(benchmark::State &state, P &&portable, S &&simd, int calls = 2000)
{
    std::vector<double> p, s, ratio;
    for (auto _ : state) {
        p.push_back(nsPerCall(portable, calls));
        s.push_back(nsPerCall(simd, calls));
        ratio.push_back(s.back() > 0 ? p.back() / s.back() : 0);
    }
    state.counters["portable_ns"] = median(p);
    state.counters["simd_ns"] = median(s);
    state.counters["speedup"] = median(ratio);
}

// True, after marking the benchmark skipped, where the processor lacks AVX2.
inline bool skipWithoutAvx2(benchmark::State &state)
{
    if (trovGetMachineCpuFeatures() & TROV_CPU_AVX2)
        return false;
    state.SkipWithError("no AVX2 on this processor");
    return true;
}

// Offsets into 64x64 planes so that successive calls see different blocks,
// read from a table: working out (i * 37) % 2560 twice per call took about
// ten cycles, a quarter of a 16x16 AVX2 kernel, which the timing counted as
// the kernel's.
inline constexpr std::array<int, 64> kBlockOffsets = [] {
    std::array<int, 64> t{};
    for (int k = 0; k < 64; ++k)
        t[k] = (k * 37) % (64 * 40);
    return t;
}();
inline int at(int i) { return kBlockOffsets[i & 63]; }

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

} // namespace benchtwins
