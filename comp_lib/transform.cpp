// Portable block transforms and reconstruction.
// The 4x4 kernels that have SIMD twins are in transform_scalar.cpp.
#include "transform.h"

#include "transform_core.h"

namespace {

// One 8-point pass in place over values step apart: 1 for a row, 8 for a column. Even inputs form
// e0, e2, e4, e6 and odd inputs the rest, with shifts in place of multiplications. A lone d[0] of
// 64 yields 64 in all eight outputs.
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
    // Outputs k and 7 - k are the sum and difference of the same two terms. All inputs were loaded
    // above, so overwriting them here is harmless.
    d[0] = f0 + f7;
    d[step] = f2 + f5;
    d[2 * step] = f4 + f3;
    d[3 * step] = f6 + f1;
    d[4 * step] = f6 - f1;
    d[5 * step] = f4 - f3;
    d[6 * step] = f2 - f5;
    d[7 * step] = f0 - f7;
}

} // namespace

void trovForwardTransform4x4Strided(int16_t *block, int rowStep) { trovForward4x4Strided(block, rowStep); }

void trovForwardTransform4x4InPlace(const TrovCodingContext *, int16_t *const *rows, int column, int row)
{
    // The kernel asks for row i through this accessor, so the block's rows need not be contiguous
    // in memory.
    trovForward4x4Rows([=](int i) { return rows[row + i] + column; });
}

void trovInverseTransform4x4ToPicture(const TrovCodingContext *, int16_t *const *rows, const uint8_t *const *predRows,
                                      uint8_t *pictureBase, int column, int row, const int32_t *rowOffsets)
{
    // The row results go back into the 16-bit area (low 16 bits), as the
    // 16-bit forms of this transform keep them.
    for (int i = 0; i < 4; ++i) {
        int16_t *c = rows[row + i] + column;
        int c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
        trovInverse4(c0, c1, c2, c3);
        c[0] = static_cast<int16_t>(c0);
        c[1] = static_cast<int16_t>(c1);
        c[2] = static_cast<int16_t>(c2);
        c[3] = static_cast<int16_t>(c3);
    }
    // The column pass reads the truncated values stored above, so all four rows must be finished
    // first.
    for (int j = 0; j < 4; ++j) {
        int c0 = rows[row][column + j], c1 = rows[row + 1][column + j];
        int c2 = rows[row + 2][column + j], c3 = rows[row + 3][column + j];
        trovInverse4(c0, c1, c2, c3);
        const int r[4] = {c0, c1, c2, c3};
        for (int i = 0; i < 4; ++i) {
            // rowOffsets is indexed by the same absolute row as rows and predRows, and holds only
            // the row's start; the column is added here.
            uint8_t *dst = pictureBase + rowOffsets[row + i] + column + j;
            *dst = trovReconstructSample(r[i], predRows[row + i][column + j]);
        }
    }
}

void trovInverseTransform8x8Add(const int32_t block[64], const uint8_t *pred, int predStride, uint8_t *out,
                                int outStride)
{
    // The input is const, so both passes work on this copy, in full int precision.
    int d[64];
    for (int i = 0; i < 64; ++i)
        d[i] = block[i];
    for (int i = 0; i < 8; ++i)
        inverse8(d + 8 * i, 1);
    for (int j = 0; j < 8; ++j)
        inverse8(d + j, 8);
    // Each prediction sample is read before its own position is written, so out may be pred when
    // the strides match. A block holding only 64 at index 0 raises a prediction of 100 to (64 +
    // 6400 + 32) >> 6 = 101.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            out[i * outStride + j] = trovReconstructSample(d[8 * i + j], pred[i * predStride + j]);
}

void trovHadamard4x4Halved(const int16_t in[16], int16_t out[16]) { trovHadamard4x4HalvedBlock(in, out); }

void trovHadamardDc4x4(const int16_t *area, int16_t *out)
{
    int16_t dc[16];
    for (int b = 0; b < 16; ++b) {
        // Blocks lie in area by 8x8 quadrant, 16 coefficients each with the DC first; r and c turn
        // block b into its raster place. Block 4 opens the top right quadrant: r = 0, c = 2, so
        // area[64] goes to dc[2]. Block 11 gives r = 3, c = 1, hence dc[13].
        int r = 2 * (b / 8) + (b % 4) / 2;
        int c = 2 * ((b / 4) % 2) + (b % 2);
        dc[4 * r + c] = area[16 * b];
    }
    trovHadamard4x4Halved(dc, out);
}
