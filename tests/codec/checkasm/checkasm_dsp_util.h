// Helpers shared by the signal-processing kernel tests: deterministic random
// buffers, the sample patterns worth testing, and a coding context with flat
// quantisation tables.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quant.h"
#include "trov_types.h"

namespace dsptest {

enum class Pattern { Random, Extremes, AllZero, AllMax, MaxSatd };

inline const char *patternName(Pattern p)
{
    switch (p) {
    case Pattern::Random: return "random";
    case Pattern::Extremes: return "0/255";
    case Pattern::AllZero: return "all 0";
    case Pattern::AllMax: return "all 255";
    case Pattern::MaxSatd: return "max-satd";
    }
    return "?";
}

// A plane of samples with a margin, addressed with a positive or negative stride.
struct Plane {
    std::vector<uint8_t> data;
    int stride;
    int rows;
    Plane(int width, int height, int strideSign) : data(size_t(width + 16) * size_t(height)), rows(height)
    {
        stride = (width + 16) * strideSign;
    }
    // Top-left sample of the block: for a negative stride the rows go bottom-up.
    uint8_t *origin() { return stride > 0 ? data.data() : data.data() + size_t(-stride) * size_t(rows - 1); }
};

inline void fill(Plane &pl, Pattern p, std::mt19937 &rng, bool second)
{
    std::uniform_int_distribution<int> byte(0, 255), bit(0, 1);
    const int w = (pl.stride < 0 ? -pl.stride : pl.stride);
    for (int y = 0; y < pl.rows; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t &s = pl.data[size_t(y) * size_t(w) + size_t(x)];
            switch (p) {
            case Pattern::Random: s = uint8_t(byte(rng)); break;
            case Pattern::Extremes: s = bit(rng) ? 255 : 0; break;
            case Pattern::AllZero: s = second ? 255 : 0; break;
            case Pattern::AllMax: s = second ? 0 : 255; break;
            case Pattern::MaxSatd: {
                // d(r, c) = 255 u(r) u(c) with u = (1, 1, 1, -1) in every 4x4 block.
                int r = (pl.stride > 0 ? y : pl.rows - 1 - y) % 4, c = x % 4;
                bool positive = (r == 3) == (c == 3);
                s = uint8_t(positive != second ? 255 : 0);
                break;
            }
            }
        }
}

inline std::unique_ptr<TrovCodingContext> makeContext(uint32_t features = 0)
{
    auto cc = std::make_unique<TrovCodingContext>();
    cc->cpuFeatures = features;
    for (int qp = 0; qp < TROV_QP_COUNT; ++qp) {
        cc->qpDiv6[qp] = uint8_t(qp / 6);
        cc->qpMod6[qp] = uint8_t(qp % 6);
    }
    for (int intra = 0; intra < 2; ++intra)
        for (int m = 0; m < 6; ++m)
            for (int i = 0; i < 16; ++i) {
                cc->lumaQuantFactor[intra][m][i] = trovFlatQuantFactor(m, i);
                cc->lumaDequantScale[intra][m][i] = int16_t(16 * trovFlatDequantScale(m, i));
                for (int p = 0; p < 2; ++p) {
                    cc->chromaQuantFactor[p][intra][m][i] = trovFlatQuantFactor(m, i);
                    cc->chromaDequantScale[p][intra][m][i] = int16_t(16 * trovFlatDequantScale(m, i));
                }
            }
    for (int intra = 0; intra < 2; ++intra)
        for (int qp = 0; qp < TROV_QP_COUNT; ++qp)
            for (int i = 0; i < 16; ++i) {
                // Intra 1/3, inter 1/6 of a step, in 1/2048 units shifted to qbits.
                int32_t frac = intra ? 683 : 341;
                cc->lumaRoundOffset[intra][qp][i] = frac << (qp / 6 + 4);
                for (int p = 0; p < 2; ++p)
                    cc->chromaRoundOffset[p][intra][qp][i] = frac << (qp / 6 + 4);
            }
    for (int slot = 0; slot < 8; ++slot)
        for (int m = 0; m < 6; ++m)
            for (int i = 0; i < 16; ++i)
                // LevelScale4x4 x 64 by zig-zag position, as the decoder keeps it.
                cc->decDequant[slot][m][i] = 16 * trovFlatDequantScale(m, kTrovZigZag4x4[i]) * 64;
    return cc;
}

// The SIMD feature words this machine can run, with a name for each.
struct FeatureCase {
    const char *name;
    uint32_t features;
};

inline uint32_t machineFeatures() { return trovGetCpuFeatures(); }

} // namespace dsptest
