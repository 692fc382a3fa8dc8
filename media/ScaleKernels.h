// The inner loops of the area scaler (scaleImage in YuvCropScaler.h), in a
// table filled once by CPU flags: the portable kernel first, each SIMD
// level replacing what it has. Every twin gives the portable kernel's bytes
// exactly (tests/media_video/scaler_test.cpp compares them).
#pragma once

#include <cstdint>

// One output row of the vertical pass: for every column j,
//   o = sum over k < taps of (weights[k] * rows[k][j]) >> 14 (16-bit sum),
//   out[j] = min(o >> 5, 255).
// rows[k][j] are horizontal sums (at most 8160), weights at most 16385.
using ScaleVerticalRowFn = void (*)(const uint16_t *const *rows, const int *weights, int taps, uint8_t *out, int width);

// One source row of the horizontal pass: for every output column j,
//   out[j] = sum over k < taps of (weight[k x width + j] x row[index[k x width + j]]) >> 9
// (tables tap-major). overread: the row may be read up to 3 bytes past
// any index (it is not the plane's last row).
using ScaleHorizontalRowFn = void (*)(const uint8_t *row, const int *index, const int *weight, int taps, uint16_t *out,
                                      int width, bool overread);

struct ScaleKernels {
    ScaleVerticalRowFn verticalRow;
    ScaleHorizontalRowFn horizontalRow;
};

enum ScaleCpu : unsigned {
    kScaleCpuSse2 = 1,
    kScaleCpuAvx2 = 2,
};

// The table for the given CPU flags (what the machine lacks is left out).
ScaleKernels scaleKernelsFor(unsigned cpuFlags);
// The machine's flags, and the table the scaler uses (built on first use).
unsigned scaleMachineCpu();
const ScaleKernels &scaleKernels();

void scaleVerticalRowPortable(const uint16_t *const *rows, const int *weights, int taps, uint8_t *out, int width);
void scaleHorizontalRowPortable(const uint8_t *row, const int *index, const int *weight, int taps, uint16_t *out,
                                int width, bool overread);
