// Quantisation of one 4x4 block of transform coefficients into zig-zag
// levels for the picture coder, and the same from a residual in one pass
// with its SIMD twins.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// zz[k] = sign(c) min((|c| mf + offset) >> bits, 32767) for the raster
// coefficient c at zig-zag position k, 0 for k < first; mf and offset are
// the factor and rounding offset of c's raster position. mf any 16-bit
// unsigned factor (the weighted lists reach 13107 x 16 / 6), offsets from 0
// to below 2^24 (an offset file's largest, 2047, at QP 51 is 2047 << 12),
// bits 15 .. 23 (the encoder's QPs). It returns the levels that are not
// 0, bit k for zz[k].
uint32_t trovQuantZigzag4x4(const int16_t *coef, int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits,
                            int first);

// The same levels (first 0) of the 4x4 residual source minus prediction,
// forward transformed: the transform and the quantisation in one pass, with
// the same mask of the levels that are not 0. The twins equal the portable
// form under the same bounds.
uint32_t trovResidualQuantZigzag4x4(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride, int16_t *zz,
                                    const uint16_t *mf, const int32_t *offset, int bits);
uint32_t trovResidualQuantZigzag4x4Sse2(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride,
                                        int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits);
uint32_t trovResidualQuantZigzag4x4Ssse3(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride,
                                         int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits);
uint32_t trovResidualQuantZigzag4x4Avx2(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride,
                                        int16_t *zz, const uint16_t *mf, const int32_t *offset, int bits);
