// The portable 4x4 reconstruction and byte-block kernels that have SIMD
// twins (transform_simd.cpp): the scalar references the twins are checked
// and timed against, built without auto-vectorisation.
#include <cstring>

#include "transform.h"
#include "transform_core.h"

namespace {

// The inverse 4x4 transform of c (element (i, j) at c[i * rs + j * cs]) added to the prediction.
void inverse4x4Add(const int16_t *c, int rs, int cs, const uint8_t *pred, int ps, uint8_t *out, int os)
{
    // Row-major whatever the layout of c, and held in int, so intermediates do not wrap at 16 bits
    // as they do in the area kernels.
    int r[16];
    for (int i = 0; i < 4; ++i) {
        int c0 = c[i * rs], c1 = c[i * rs + cs], c2 = c[i * rs + 2 * cs], c3 = c[i * rs + 3 * cs];
        trovInverse4(c0, c1, c2, c3);
        r[4 * i] = c0;
        r[4 * i + 1] = c1;
        r[4 * i + 2] = c2;
        r[4 * i + 3] = c3;
    }
    // The second pass takes columns for either input layout; only the reads above depend on rs and
    // cs. Keeping rows first matters because the halvings in trovInverse4 round.
    for (int j = 0; j < 4; ++j)
        trovInverse4(r[j], r[4 + j], r[8 + j], r[12 + j]);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[i * os + j] = trovReconstructSample(r[4 * i + j], pred[i * ps + j]);
}

} // namespace

void trovInverseTransform4x4Add(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                int outStride)
{
    // Row-major: element (1, 2) is coef[6].
    inverse4x4Add(coef, 4, 1, pred, predStride, out, outStride);
}

void trovInverseTransform4x4AddColumnMajor(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                           int outStride)
{
    // Column-major: element (1, 2) is coef[9]. Swapping the two steps replaces a separate
    // transposition.
    inverse4x4Add(coef, 1, 4, pred, predStride, out, outStride);
}

void trovInverseTransformDc4x4Add(const int16_t coef[16], const uint8_t *pred, int predStride, uint8_t *out,
                                  int outStride)
{
    // With only coef[0] set, both passes of the full transform just copy it to all 16 positions,
    // so the passes are skipped. The other coefficients are not read, and must be zero for the
    // result to match the full transform.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[i * outStride + j] = trovReconstructSample(coef[0], pred[i * predStride + j]);
}

void trovDcOnlyAdd8x8(const int16_t dc[4], const uint8_t *pred, int predStride, uint8_t *out, int outStride)
{
    // Each 4x4 quadrant uses its own value, in raster order: row 5, column 2 takes dc[2].
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            out[i * outStride + j] = trovReconstructSample(dc[(j >> 2) + 2 * (i >> 2)], pred[i * predStride + j]);
}

void trovCopyBlock16x16FromBuffer(uint8_t *picture, const uint8_t *buffer, int pictureStride)
{
    // The buffer holds its rows 16 bytes apart with no gaps, 256 bytes in all, and must not
    // overlap the picture rows because memcpy is used.
    for (int y = 0; y < 16; ++y)
        std::memcpy(picture + y * pictureStride, buffer + 16 * y, 16);
}

void trovSubtract4x4ToBytes(const uint8_t *samples, uint8_t *out, const int16_t *residual, int stride, int)
{
    // Output rows are 16 bytes apart, while residual rows are packed 4 apart. Subtracting a
    // residual of samples minus prediction gives the prediction back: 100 - (-20) = 120. The
    // unnamed last argument keeps the signature equal to the SIMD twin's, which takes the offset
    // of row 3 from it.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[16 * i + j] = static_cast<uint8_t>(samples[i * stride + j] - residual[4 * i + j]);
}
