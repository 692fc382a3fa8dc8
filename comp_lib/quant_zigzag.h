// Quantisation of one 4x4 block of transform coefficients into zig-zag
// levels for the picture coder: the portable kernel and its SSE2 twin.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// zz[k] = sign(c) ((|c| mf + offset) >> bits) for the raster coefficient c
// at zig-zag position k, 0 for k < first. mf below 32768, offset below
// 2^24, bits 15 .. 23 (the encoder's QPs); the twin equals the portable
// kernel for every 16-bit coefficient under those bounds.
void trovQuantZigzag4x4(const int16_t* coef, int16_t* zz, const int16_t* mf, int offset, int bits, int first);
void trovQuantZigzag4x4Sse2(const int16_t* coef, int16_t* zz, const int16_t* mf, int offset, int bits, int first);
void trovQuantZigzag4x4Ssse3(const int16_t* coef, int16_t* zz, const int16_t* mf, int offset, int bits, int first);
