// Forward and inverse 4x4 transforms of whole macroblock areas: the 16x16
// luma area (16 blocks) and the 8x8 chroma area (4 blocks) of 4:2:0, with the
// blocks stored one after another in the standard's 4x4 block order
// (8x8 quadrants in raster order, the four blocks of a quadrant in raster order).
#pragma once

#include <cstdint>

// (source, prediction, source stride, prediction stride, coefficient area)
typedef void (*TrovForwardAreaFn)(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                  int16_t *coef);
// (coefficient area, prediction, destination, prediction stride, destination stride)
typedef void (*TrovInverseAreaFn)(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride,
                                  int dstStride);

// Block number of the 4x4 block in block row r, block column c of an area.
inline int trovAreaBlockIndex(int r, int c) { return 4 * (2 * (r / 2) + c / 2) + 2 * (r % 2) + (c % 2); }

void trovForwardTransform16x16Area(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                   int16_t *coef);
void trovForwardTransform8x8Area(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride, int16_t *coef);
void trovInverseTransformAddArea444(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride,
                                    int dstStride);
void trovInverseTransformAddArea(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride, int dstStride);


// SIMD twins.  The forward twins equal the portable kernels for every input;
// the inverse twins keep every intermediate value in 16 bits, wrapping as the
// portable kernels' 16-bit stores do, and form the reconstruction without
// wrapping, so they equal the portable kernels for every input.
void trovForwardTransform16x16AreaMmx(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                      int16_t *coef);
// The AVX2 form: a row of four blocks per pass.
void trovForwardTransform16x16AreaAvx2(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                       int16_t *coef);
void trovForwardTransform8x8AreaMmx(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                    int16_t *coef);
// The AVX2 form: all four blocks in one pass.
void trovForwardTransform8x8AreaAvx2(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                     int16_t *coef);
void trovInverseTransformAddArea444Mmx(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride,
                                       int dstStride);
void trovInverseTransformAddAreaMmx(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride,
                                    int dstStride);
// The AVX2 form: all four blocks in one pass.
void trovInverseTransformAddAreaAvx2(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride,
                                     int dstStride);
