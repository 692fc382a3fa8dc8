// Quantisation of one 4x4 block of transform coefficients into zig-zag
// levels for the picture coder: the portable kernel and its SSE2 twin.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// zz[k] = sign(c) min((|c| mf + offset) >> bits, 32767) for the raster
// coefficient c at zig-zag position k, 0 for k < first; mf and offset are
// the factor and rounding offset of c's raster position. mf any 16-bit
// unsigned factor (the weighted lists reach 13107 x 16 / 6), offsets from 0
// to below 2^24 (an offset file's largest, 2047, at QP 51 is 2047 << 12),
// bits 15 .. 23 (the encoder's QPs); the twins equal the portable kernel
// for every 16-bit coefficient under those bounds. Each returns the levels
// that are not 0, bit k for zz[k].
uint32_t trovQuantZigzag4x4(const int16_t *coef, int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits,
                            int first);
uint32_t trovQuantZigzag4x4Sse2(const int16_t *coef, int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits,
                                int first);
uint32_t trovQuantZigzag4x4Ssse3(const int16_t *coef, int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits,
                                 int first);
// The SSSE3 twin's instructions in their three-operand AVX forms.
uint32_t trovQuantZigzag4x4Avx2(const int16_t *coef, int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits,
                                int first);

// The same levels (first 0) of the 4x4 residual source minus prediction,
// forward transformed: the transform and the quantisation in one pass, with
// the same mask of the levels that are not 0.
uint32_t trovResidualQuantZigzag4x4(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride, int16_t *zz,
                                    const uint16_t *mf, const int32_t *offset, int bits);
uint32_t trovResidualQuantZigzag4x4Sse2(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride,
                                        int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits);
uint32_t trovResidualQuantZigzag4x4Ssse3(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride,
                                         int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits);
uint32_t trovResidualQuantZigzag4x4Avx2(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride,
                                        int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits);
