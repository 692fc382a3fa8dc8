// Block metrics (SAD, SSD, SATD) and residuals for the seven block types of
// the encoder: portable kernels and their SIMD twins.  Every twin returns
// exactly what its portable kernel returns, for every input.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// Width and height of block kind t (1..7).
int trovBlockWidth(int kind);
int trovBlockHeight(int kind);

// --- portable kernels ---
int trovSad16x16(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad16x8(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad8x16(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad8x8(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad8x4(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad4x8(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad4x4(const uint8_t *a, int sa, const uint8_t *b, int sb);

int trovSsd16x16(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd16x8(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd8x16(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd8x8(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd8x4(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd4x8(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd4x4(const uint8_t *a, int sa, const uint8_t *b, int sb);

void trovDiff4x4(int16_t out[16], const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatdBlock(const uint8_t *a, int sa, const uint8_t *b, int sb, int width, int height);
int trovSatd16x16(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd16x8(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x16(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x8(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x4(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd4x8(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd4x4(const uint8_t *a, int sa, const uint8_t *b, int sb);

void trovResidualBlock(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os, int width,
                       int height);
void trovResidual16x16(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual16x8(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual8x16(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual8x8(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual8x4(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual4x8(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual4x4(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);

void trovResidualBlockInt(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os, int width,
                          int height);
void trovResidualInt16x16(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os);
void trovResidualInt16x8(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os);
void trovResidualInt8x16(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os);
void trovResidualInt8x8(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os);
void trovResidualInt8x4(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os);
void trovResidualInt4x8(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os);
void trovResidualInt4x4(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os);

int32_t trovSumSquares4x4(const int16_t *v);

// --- SIMD twins (x86-64; the "Mmx" set runs its 64-bit lane arithmetic on
// SSE2 registers, so no x87/MMX state is ever left in use) ---
int trovSad16x16Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad16x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad8x16Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad8x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad8x4Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad4x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad4x4Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);

int trovSsd16x16Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd16x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd8x16Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd8x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd8x4Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd4x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd4x4Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);

int trovSatd16x16Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd16x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x16Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x4Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd4x8Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd4x4Mmx(const uint8_t *a, int sa, const uint8_t *b, int sb);
// SSSE3 forms of the SATD kernels 16 and 8 samples wide.
int trovSatd16x16Ssse3(const uint8_t *a, int sa, const uint8_t *b, int sb);
// AVX2 forms of the 16-wide SATD: two 4-row bands per 256-bit register.
int trovSatd16x16Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd16x8Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x8Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
// AVX2 forms of the SSD of the blocks 16 and 8 samples wide.
int trovSsd16x16Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd16x8Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd8x16Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSsd8x8Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd16x8Ssse3(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x16Ssse3(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x8Ssse3(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd8x4Ssse3(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd4x4Ssse3(const uint8_t *a, int sa, const uint8_t *b, int sb);
// AVX2 forms of the 4-wide SAD and the 4x4 SATD (rows gathered by
// broadcast loads and blends rather than unpacks).
int trovSad4x4Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSad4x8Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
int trovSatd4x4Avx2(const uint8_t *a, int sa, const uint8_t *b, int sb);
// The SADs of the sixteen 4x4 blocks of a 16x16 block (prediction stride
// 16), raster order: portable (the 4x4 SAD of each), and SSE2 with four
// blocks per band of rows.
void trovSad4x4Blocks16x16(const uint8_t *src, int ss, const uint8_t *pred, int32_t out[16]);
void trovSad4x4Blocks16x16Sse2(const uint8_t *src, int ss, const uint8_t *pred, int32_t out[16]);
// AVX2: two bands a register.
void trovSad4x4Blocks16x16Avx2(const uint8_t *src, int ss, const uint8_t *pred, int32_t out[16]);

// SATD of a 16x16 or 8x8 source block against the luma prediction at a
// quarter-sample vector (slots qpelSatd16x16, qpelSatd8x8; both take
// several vectors, and the 16x16 forms give the SATDs of the four 8x8
// quadrants of each): portable (the portable fetch and SATD), and on the
// SSE2, SSSE3 and AVX2 SATDs (the AVX2 forms take the source's part of the
// transform once for all the vectors).
void trovQpelSatd16x16(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                       int32_t (*quads)[4]);
void trovQpelSatd8x8(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                     int32_t *out);
void trovQpelSatd16x16Sse2(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                           int32_t (*quads)[4]);
void trovQpelSatd8x8Sse2(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                         int32_t *out);
void trovQpelSatd16x16Ssse3(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                            int32_t (*quads)[4]);
void trovQpelSatd8x8Ssse3(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                          int32_t *out);
void trovQpelSatd16x16Avx2(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                           int32_t (*quads)[4]);
void trovQpelSatd8x8Avx2(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                         int32_t *out);
// AVX-512 (F, BW, VL) 16x16 form: the whole macroblock in one pass.
void trovQpelSatd16x16Avx512(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                             int32_t (*quads)[4]);

// The 16x16 SADs of several reference positions (slot sad16x16Refs):
// portable, SSE2, and AVX2 with two rows per register and the source held
// in registers across the positions.
void trovSad16x16Refs(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count, int32_t *sads);
void trovSad16x16RefsSse2(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count, int32_t *sads);
void trovSad16x16RefsAvx2(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count, int32_t *sads);
// The 8x8 SADs of several reference positions (slot sad8x8Refs): portable,
// and SSE2 with two rows per register and the source held in registers
// across the positions (an AVX2 form with two positions per register
// measured no faster).
void trovSad8x8Refs(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count, int32_t *sads);
void trovSad8x8RefsSse2(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count, int32_t *sads);

void trovResidual16x16Mmx(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual16x8Mmx(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual8x16Mmx(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual8x8Mmx(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual8x4Mmx(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual16x16Sse2(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual16x8Sse2(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual8x16Sse2(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual8x8Sse2(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual8x4Sse2(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual4x8Simd(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);
void trovResidual4x4Simd(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os);

int32_t trovSumSquares4x4Mmx(const int16_t *v);
