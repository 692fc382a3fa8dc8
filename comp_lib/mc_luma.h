// Luma motion compensation: the six-tap half-sample filters, the encoder's
// half-sample planes and quarter-sample fetches, and the decoder's per-position
// interpolation kernels.  Every SIMD member equals its portable twin exactly.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// Builders of the encoder's half-sample planes (slots lumaHalfVert,
// lumaHalfHorz, lumaCentre).  The sums array is addressed with the same
// stride, counted in elements.

void trovLumaHalfVert(uint8_t *dst, const uint8_t *src, int stride, int width, int height);
void trovLumaHalfHorz(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height);
void trovLumaCentre(uint8_t *dst, const int16_t *sums, int stride, int width, int height);
void trovLumaHalfVertMmx(uint8_t *dst, const uint8_t *src, int stride, int width, int height);
void trovLumaHalfHorzMmx(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height);
void trovLumaCentreMmx(uint8_t *dst, const int16_t *sums, int stride, int width, int height);
void trovLumaHalfVertSse2(uint8_t *dst, const uint8_t *src, int stride, int width, int height);
void trovLumaHalfHorzSse2(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height);
void trovLumaCentreSse2(uint8_t *dst, const int16_t *sums, int stride, int width, int height);
// AVX2 forms of the three plane builders (planes of a width that is not a
// multiple of 16 go to the SSE2 forms).
void trovLumaHalfVertAvx2(uint8_t *dst, const uint8_t *src, int stride, int width, int height);
void trovLumaHalfHorzAvx2(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height);
void trovLumaCentreAvx2(uint8_t *dst, const int16_t *sums, int stride, int width, int height);
// AVX-512 (F/BW) forms, the same fall-back for such widths.
void trovLumaHalfVertAvx512(uint8_t *dst, const uint8_t *src, int stride, int width, int height);
void trovLumaHalfHorzAvx512(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height);
void trovLumaCentreAvx512(uint8_t *dst, const int16_t *sums, int stride, int width, int height);

// Encoder fetches at a quarter-sample vector from the four planes
// (integer, horizontal half, vertical half, centre), all already pointing at
// the block's position and sharing one stride.

const uint8_t *trovFetchLumaQpelRef(uint8_t *const *planes, int planeStride, uint8_t *buf, int *bufStride, int x, int y,
                                    int width, int height);
void trovFetchLumaQpelCopy(uint8_t *const *planes, int planeStride, uint8_t *buf, int bufStride, int x, int y,
                           int width, int height);
const uint8_t *trovFetchLumaQpelRefSimd(uint8_t *const *planes, int planeStride, uint8_t *buf, int *bufStride, int x,
                                        int y, int width, int height);
void trovFetchLumaQpelCopySimd(uint8_t *const *planes, int planeStride, uint8_t *buf, int bufStride, int x, int y,
                               int width, int height);
// The one or two plane blocks (second null for one) whose average is the
// prediction at quarter-sample vector (x, y), as every fetch reads them:
// per fraction the first plane (0 integer, 1 half horizontal, 2 half
// vertical, 3 centre) with its row and column offset, then the second (-1:
// none).
struct TrovQpelSource {
    signed char first, firstRow, firstCol, second, secondRow, secondCol;
};
inline constexpr TrovQpelSource kTrovQpelSources[16] = {
    {0, 0, 0, -1, 0, 0}, {0, 0, 0, 1, 0, 0}, {1, 0, 0, -1, 0, 0}, {1, 0, 0, 0, 0, 1},
    {2, 0, 0, 0, 0, 0},  {2, 0, 0, 1, 0, 0}, {3, 0, 0, 1, 0, 0},  {1, 0, 0, 2, 0, 1},
    {2, 0, 0, -1, 0, 0}, {2, 0, 0, 3, 0, 0}, {3, 0, 0, -1, 0, 0}, {3, 0, 0, 2, 0, 1},
    {0, 1, 0, 2, 0, 0},  {2, 0, 0, 1, 1, 0}, {1, 1, 0, 3, 0, 0},  {1, 1, 0, 2, 0, 1},
};
inline void trovLumaQpelPlanes(uint8_t *const *planes, int planeStride, int x, int y, const uint8_t **first,
                               const uint8_t **second)
{
    const TrovQpelSource &q = kTrovQpelSources[(y & 3) * 4 + (x & 3)];
    const long base = static_cast<long>(y >> 2) * planeStride + (x >> 2);
    *first = planes[q.first] + base + q.firstRow * planeStride + q.firstCol;
    *second = q.second < 0 ? nullptr : planes[q.second] + base + q.secondRow * planeStride + q.secondCol;
}

// (A + B + 1) >> 1 of two blocks.
void trovAverageBlocks(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride,
                       int width, int height);
typedef void (*TrovAverageFn)(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride,
                              int height);
void trovAverageBlock4Mmx(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride,
                          int height);
void trovAverageBlock8Mmx(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride,
                          int height);
void trovAverageBlock16Mmx(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride,
                           int height);
// Indexed by width >> 3: the copying fetch's table and the pointer-returning fetch's.
extern const TrovAverageFn TrovAverageTable[2][3];

// Block copies (destination, source, destination stride, source stride).
void trovCopyBlock16x16Mmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride);
void trovCopyBlock8x8Mmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride);

// Decoder kernels: source points at the block's integer position; x and y are
// the whole vector components (only their fractions matter).
void trovLumaMcCopy(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                    int height);
void trovLumaMcAC(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcB(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcD(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcE(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcF(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcG(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcH(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcIK(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcJ(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcN(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcP(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcQ(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcR(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width, int height);
void trovLumaMcAMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                    int height);
void trovLumaMcBMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                    int height);
void trovLumaMcCMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                    int height);
void trovLumaMcDMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                    int height);
void trovLumaMcHMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                    int height);
void trovLumaMcNMmx(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                    int height);
void trovLumaMcASse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcBSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcCSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcDSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcHSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcNSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
// SSE2 twins of the positions that filter in both directions (e, g, p, r;
// j, f, q; i and k), for the decoder's SSE2 row of TrovLumaMcTable.
void trovLumaMcESse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcGSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcPSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcRSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcJSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcFSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcQSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcIKSse2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                      int height);
// AVX2 twins of every fractional position: one pass down each block, 16 or 8
// columns a step (4-wide blocks go to the SSE2 members).
void trovLumaMcAAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcBAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcCAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcDAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcHAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcNAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcEAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcGAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcPAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcRAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcJAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcFAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcQAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                     int height);
void trovLumaMcIKAvx2(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                      int height);

// Unrounded horizontal six-tap sums of rows -2 .. height+2, 16 values a row.
void trovLumaHorzSums(int16_t *sums, const uint8_t *src, int srcStride, int width, int height);

// [SIMD level 0 .. 3, 4 for SSE2 with AVX2][4 * yFrac + xFrac]; entries 16 .. 18
// stay empty.

struct TrovContext;

// Fills the encoder's half-sample slots: the AVX-512 members with SSE2, AVX2
// and AVX-512, else the AVX2 members with SSE2 and AVX2, else the SSE2
// members, else the MMX members, else the portable ones.
void trovInitMcKernels(TrovCodingContext *cc, TrovKernelTable *kt);

// Builds halfHorzPlane, halfVertPlane and centrePlane of a stored reference
// from its (already padded) luma plane through the three slots, using the
// instance's horizontal-sum scratch (origin at sample (0, 0), addressed with
// the picture's luma stride).  The frame store pads the results afterwards.
void trovBuildHalfPelPlanes(TrovContext *ctx, TrovPicture *picture);
