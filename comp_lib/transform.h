// Block transforms of the codec: the 4x4 core transform and its inverse with
// reconstruction, the 8x8 inverse transform, the halving 4x4 Hadamard of DC
// coefficients, and the byte-block copies between macroblock buffers and the
// picture.  Portable kernels and their SIMD twins.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// Reconstruction of one sample: (r + 64 p + 32) >> 6, clipped to 0..255.
inline uint8_t trovReconstructSample(int r, int p)
{
    int u = (r + 64 * p + 32) >> 6;
    return static_cast<uint8_t>(u < 0 ? 0 : u > 255 ? 255 : u);
}

// --- portable kernels ---
void trovForwardTransform4x4Strided(int16_t *block, int rowStep);
void trovForwardTransform4x4InPlace(const TrovCodingContext *ctx, int16_t *const *rows, int column, int row);
void trovInverseTransform4x4Add(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                int outStride);
void trovInverseTransform4x4AddColumnMajor(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                           int outStride);
// The inverse transform of a block whose only coefficient is coef[0]: the
// same samples as the full transform, with none of the butterflies.
void trovInverseTransformDc4x4Add(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                  int outStride);
// Four DC-only blocks of an 8x8 block (raster order): the DC-only kernel's
// samples in each (the 4:2:0 chroma plane of a macroblock with chroma
// pattern 1).
void trovDcOnlyAdd8x8(const int16_t dc[4], const uint8_t *pred, int predStride, uint8_t *out, int outStride);
void trovInverseTransform4x4ToPicture(const TrovCodingContext *ctx, int16_t *const *rows,
                                      const uint8_t *const *predRows, uint8_t *pictureBase, int column, int row,
                                      const int32_t *rowOffsets);
// The 8x8 inverse transform with reconstruction; out may be pred (the
// decoder adds the residual in place to the prediction that motion
// compensation wrote into the picture).
void trovInverseTransform8x8Add(const int32_t block[64], const uint8_t *pred, int predStride, uint8_t *out,
                                int outStride);
void trovHadamard4x4Halved(const int16_t in[16], int16_t out[16]);
void trovHadamardDc4x4(const int16_t *area, int16_t *out);
void trovCopyBlock16x16FromBuffer(uint8_t *picture, const uint8_t *buffer, int pictureStride);
// The fifth argument (three times the stride) is read by the SIMD twin only.
void trovSubtract4x4ToBytes(const uint8_t *samples, uint8_t *out, const int16_t *residual, int stride, int stride3);

// --- SIMD twins ---
// The butterflies run in 16-bit lanes and the final sum is formed so that it
// never wraps: every twin equals its portable kernel whenever the inverse
// transform's intermediate values fit 16 bits, as they do for every
// conforming stream.
void trovInverseTransform4x4AddMmx(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                   int outStride);
void trovInverseTransform4x4AddColumnMajorMmx(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                              int outStride);
void trovInverseTransformDc4x4AddMmx(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                     int outStride);
// 16-bit lanes as the 4x4 twins, out may be pred as in the portable kernel.
void trovInverseTransform8x8AddSse2(const int32_t block[64], const uint8_t *pred, int predStride, uint8_t *out,
                                    int outStride);
void trovDcOnlyAdd8x8Mmx(const int16_t dc[4], const uint8_t *pred, int predStride, uint8_t *out, int outStride);
// The encoder's SSE2 4x4 inverse transform in the three-operand AVX forms
// of the same instructions (same results).
void trovInverseTransform4x4AddAvx2(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                    int outStride);
void trovCopyBlock16x16FromBufferMmx(uint8_t *picture, const uint8_t *buffer, int pictureStride);
// Saturates each byte to 0..255 where the portable kernel keeps the low 8 bits.
void trovSubtract4x4ToBytesMmx(const uint8_t *samples, uint8_t *out, const int16_t *residual, int stride, int stride3);
