// Portable block transforms and reconstruction.

// The portable kernels stay plain scalar code: they are the reference the
// SIMD twins are checked and timed against, and they run only where no SIMD
// set is available, so the compiler is not asked to vectorise them.
#pragma GCC optimize("no-tree-vectorize")
#include "transform.h"

#include <cstring>

namespace {

// One row or column of the inverse core transform, in place on c[0], c[s], c[2s], c[3s].
inline void inverse4(int &c0, int &c1, int &c2, int &c3)
{
    int e0 = c0 + c2, e1 = c0 - c2;
    int e2 = (c1 >> 1) - c3, e3 = c1 + (c3 >> 1);
    c0 = e0 + e3;
    c1 = e1 + e2;
    c2 = e1 - e2;
    c3 = e0 - e3;
}

inline void forward4(int &a0, int &a1, int &a2, int &a3)
{
    int s = a0 + a3, d = a0 - a3, t = a1 + a2, e = a1 - a2;
    a0 = s + t;
    a1 = 2 * d + e;
    a2 = s - t;
    a3 = d - 2 * e;
}

// The inverse 4x4 transform of c (element (i, j) at c[i * rs + j * cs]) added to the prediction.
void inverse4x4Add(const int16_t *c, int rs, int cs, const uint8_t *pred, int ps, uint8_t *out, int os)
{
    int r[16];
    for (int i = 0; i < 4; ++i) {
        int c0 = c[i * rs], c1 = c[i * rs + cs], c2 = c[i * rs + 2 * cs], c3 = c[i * rs + 3 * cs];
        inverse4(c0, c1, c2, c3);
        r[4 * i] = c0;
        r[4 * i + 1] = c1;
        r[4 * i + 2] = c2;
        r[4 * i + 3] = c3;
    }
    for (int j = 0; j < 4; ++j)
        inverse4(r[j], r[4 + j], r[8 + j], r[12 + j]);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[i * os + j] = trovReconstructSample(r[4 * i + j], pred[i * ps + j]);
}

void inverse8(int *d, int step)
{
    int d0 = d[0], d1 = d[step], d2 = d[2 * step], d3 = d[3 * step];
    int d4 = d[4 * step], d5 = d[5 * step], d6 = d[6 * step], d7 = d[7 * step];
    int e0 = d0 + d4, e2 = d0 - d4, e4 = (d2 >> 1) - d6, e6 = d2 + (d6 >> 1);
    int e1 = d5 - d3 - d7 - (d7 >> 1);
    int e3 = d1 + d7 - d3 - (d3 >> 1);
    int e5 = d7 - d1 + d5 + (d5 >> 1);
    int e7 = d3 + d5 + d1 + (d1 >> 1);
    int f0 = e0 + e6, f2 = e2 + e4, f4 = e2 - e4, f6 = e0 - e6;
    int f1 = e1 + (e7 >> 2), f7 = e7 - (e1 >> 2), f3 = e3 + (e5 >> 2), f5 = (e3 >> 2) - e5;
    d[0] = f0 + f7;
    d[step] = f2 + f5;
    d[2 * step] = f4 + f3;
    d[3 * step] = f6 + f1;
    d[4 * step] = f6 - f1;
    d[5 * step] = f4 - f3;
    d[6 * step] = f2 - f5;
    d[7 * step] = f0 - f7;
}

inline void hadamardHalvedPass(int v[16], int shift)
{
    for (int i = 0; i < 4; ++i) {
        int *row = v + 4 * i;
        int a = row[0], b = row[1], c = row[2], d = row[3];
        row[0] = a + b + c + d;
        row[1] = (a - d) + (b - c);
        row[2] = (a + d) - (b + c);
        row[3] = (a - d) - (b - c);
    }
    for (int j = 0; j < 4; ++j) {
        int a = v[j], b = v[4 + j], c = v[8 + j], d = v[12 + j];
        v[j] = (a + b + c + d) >> shift;
        v[4 + j] = ((a - d) + (b - c)) >> shift;
        v[8 + j] = ((a + d) - (b + c)) >> shift;
        v[12 + j] = ((a - d) - (b - c)) >> shift;
    }
}

}  // namespace

void trovForwardTransform4x4Strided(int16_t *block, int rowStep)
{
    int v[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            v[4 * i + j] = block[i * rowStep + j];
    for (int i = 0; i < 4; ++i)
        forward4(v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]);
    for (int j = 0; j < 4; ++j)
        forward4(v[j], v[4 + j], v[8 + j], v[12 + j]);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            block[i * rowStep + j] = static_cast<int16_t>(v[4 * i + j]);
}

void trovForwardTransform4x4InPlace(const TrovCodingContext *, int16_t *const *rows, int column, int row)
{
    int v[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            v[4 * i + j] = rows[row + i][column + j];
    for (int i = 0; i < 4; ++i)
        forward4(v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]);
    for (int j = 0; j < 4; ++j)
        forward4(v[j], v[4 + j], v[8 + j], v[12 + j]);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            rows[row + i][column + j] = static_cast<int16_t>(v[4 * i + j]);
}

void trovInverseTransform4x4Add(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                int outStride)
{
    inverse4x4Add(coef, 4, 1, pred, predStride, out, outStride);
}

void trovInverseTransform4x4AddColumnMajor(const int16_t coef[16], const uint8_t *pred, int predStride,
                                           uint8_t *out, int outStride)
{
    inverse4x4Add(coef, 1, 4, pred, predStride, out, outStride);
}

void trovInverseTransform4x4ToPicture(const TrovCodingContext *, int16_t *const *rows,
                                      const uint8_t *const *predRows, uint8_t *pictureBase, int column, int row,
                                      const int32_t *rowOffsets)
{
    // The row results go back into the 16-bit area (low 16 bits), as the
    // 16-bit forms of this transform keep them.
    for (int i = 0; i < 4; ++i) {
        int16_t *c = rows[row + i] + column;
        int c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
        inverse4(c0, c1, c2, c3);
        c[0] = static_cast<int16_t>(c0);
        c[1] = static_cast<int16_t>(c1);
        c[2] = static_cast<int16_t>(c2);
        c[3] = static_cast<int16_t>(c3);
    }
    for (int j = 0; j < 4; ++j) {
        int c0 = rows[row][column + j], c1 = rows[row + 1][column + j];
        int c2 = rows[row + 2][column + j], c3 = rows[row + 3][column + j];
        inverse4(c0, c1, c2, c3);
        const int r[4] = {c0, c1, c2, c3};
        for (int i = 0; i < 4; ++i) {
            uint8_t *dst = pictureBase + rowOffsets[row + i] + column + j;
            *dst = trovReconstructSample(r[i], predRows[row + i][column + j]);
        }
    }
}

void trovInverseTransform8x8AddEnc(const int32_t block[64], const uint8_t *pred, int predStride, uint8_t *out,
                                   int outStride)
{
    int d[64];
    for (int i = 0; i < 64; ++i)
        d[i] = block[i];
    for (int i = 0; i < 8; ++i)
        inverse8(d + 8 * i, 1);
    for (int j = 0; j < 8; ++j)
        inverse8(d + j, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            out[i * outStride + j] = trovReconstructSample(d[8 * i + j], pred[i * predStride + j]);
}

void trovInverseTransform8x8AddDec(const int32_t block[64], const uint8_t *pred, uint8_t *out, int outStride)
{
    trovInverseTransform8x8AddEnc(block, pred, 16, out, outStride);
}

void trovInverseTransform8x8Add(const int32_t block[64], const uint8_t *pred, uint8_t *out, int outStride)
{
    trovInverseTransform8x8AddEnc(block, pred, 8, out, outStride);
}

void trovHadamard4x4Halved(const int16_t in[16], int16_t out[16])
{
    int v[16];
    for (int i = 0; i < 16; ++i)
        v[i] = in[i];
    hadamardHalvedPass(v, 1);
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<int16_t>(v[i]);
}

void trovHadamardDc4x4(const int16_t *area, int16_t *out)
{
    int16_t dc[16];
    for (int b = 0; b < 16; ++b) {
        int r = 2 * (b / 8) + (b % 4) / 2;
        int c = 2 * ((b / 4) % 2) + (b % 2);
        dc[4 * r + c] = area[16 * b];
    }
    trovHadamard4x4Halved(dc, out);
}

void trovCopyBlock16x16FromBuffer(uint8_t *picture, const uint8_t *buffer, int pictureStride)
{
    for (int y = 0; y < 16; ++y)
        std::memcpy(picture + y * pictureStride, buffer + 16 * y, 16);
}

void trovSubtract4x4ToBytes(const uint8_t *samples, uint8_t *out, const int16_t *residual, int stride, int)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[16 * i + j] = static_cast<uint8_t>(samples[i * stride + j] - residual[4 * i + j]);
}
