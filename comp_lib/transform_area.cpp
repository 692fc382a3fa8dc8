// Portable macroblock-area transforms.

#include "transform_area.h"

#include "transform.h"

namespace {

inline int16_t w16(int v) { return static_cast<int16_t>(v); }

// Transforms source minus prediction for one 4x4 block into 16 row-major coefficients. Differences
// lie within -255..255 and each pass grows them at most sixfold, so results stay within 9180 in
// magnitude and w16 loses nothing here.
void forwardBlock(const uint8_t *s, const uint8_t *p, int ss, int ps, int16_t *out)
{
    int h[16];
    for (int i = 0; i < 4; ++i) {
        int d0 = s[i * ss] - p[i * ps], d1 = s[i * ss + 1] - p[i * ps + 1];
        int d2 = s[i * ss + 2] - p[i * ps + 2], d3 = s[i * ss + 3] - p[i * ps + 3];
        int e0 = d0 + d3, e1 = d1 + d2, e2 = d1 - d2, e3 = d0 - d3;
        h[4 * i] = e0 + e1;
        h[4 * i + 1] = 2 * e3 + e2;
        h[4 * i + 2] = e0 - e1;
        h[4 * i + 3] = e3 - 2 * e2;
    }
    // The column pass reads h, whose rows are complete by now. A flat difference of 1 ends as
    // out[0] = 16 with all other coefficients 0.
    for (int j = 0; j < 4; ++j) {
        int e0 = h[j] + h[12 + j], e1 = h[4 + j] + h[8 + j];
        int e2 = h[4 + j] - h[8 + j], e3 = h[j] - h[12 + j];
        out[j] = w16(e0 + e1);
        out[4 + j] = w16(2 * e3 + e2);
        out[8 + j] = w16(e0 - e1);
        out[12 + j] = w16(e3 - 2 * e2);
    }
}

// The inverse butterfly with every intermediate kept in 16 bits.
inline void inverse4w(int16_t &c0, int16_t &c1, int16_t &c2, int16_t &c3)
{
    // All four inputs are consumed before c0 is overwritten below, as the references are both
    // input and output. The halvings are arithmetic shifts, rounding down: 5 gives 2, -5 gives -3.
    int16_t e0 = w16(c0 + c2), e1 = w16(c0 - c2);
    int16_t e2 = w16((c1 >> 1) - c3), e3 = w16(c1 + (c3 >> 1));
    c0 = w16(e0 + e3);
    c1 = w16(e1 + e2);
    c2 = w16(e1 - e2);
    c3 = w16(e0 - e3);
}

void inverseBlock(const int16_t *c, const uint8_t *p, uint8_t *d, int ps, int ds)
{
    // Works on a copy, since the butterflies run in place and the coefficients are const.
    int16_t h[16];
    for (int i = 0; i < 16; ++i)
        h[i] = c[i];
    // Rows must precede columns: the halvings drop low bits, so the other order can give different
    // samples.
    for (int i = 0; i < 4; ++i)
        inverse4w(h[4 * i], h[4 * i + 1], h[4 * i + 2], h[4 * i + 3]);
    for (int j = 0; j < 4; ++j)
        inverse4w(h[j], h[4 + j], h[8 + j], h[12 + j]);
    // Each prediction sample is read just before the destination sample at the same position is
    // written, so pred and d may be the same block if their strides match.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            d[i * ds + j] = trovReconstructSample(h[4 * i + j], p[i * ps + j]);
}

} // namespace

void trovForwardTransform16x16Area(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                   int16_t *coef)
{
    // Samples are addressed by raster position, coefficients by block order: r = 1, c = 2 starts
    // at row 4, column 8 of the samples and is block 6, at coef + 96. In total 256 coefficients
    // are written.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            forwardBlock(src + 4 * r * srcStride + 4 * c, pred + 4 * r * predStride + 4 * c, srcStride, predStride,
                         coef + 16 * trovAreaBlockIndex(r, c));
}

void trovForwardTransform8x8Area(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride, int16_t *coef)
{
    // For a 2x2 grid, 2 * r + c equals trovAreaBlockIndex(r, c), so blocks are stored in plain
    // raster order, 64 coefficients in all.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            forwardBlock(src + 4 * r * srcStride + 4 * c, pred + 4 * r * predStride + 4 * c, srcStride, predStride,
                         coef + 16 * (2 * r + c));
}

void trovInverseTransformAddArea444(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride,
                                    int dstStride)
{
    // Uses the same block index as the 16x16 forward transform, so coefficients laid out by that
    // function return to the positions they came from.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            inverseBlock(coef + 16 * trovAreaBlockIndex(r, c), pred + 4 * r * predStride + 4 * c,
                         dst + 4 * r * dstStride + 4 * c, predStride, dstStride);
}

void trovInverseTransformAddArea(const int16_t *coef, const uint8_t *pred, uint8_t *dst, int predStride, int dstStride)
{
    // The block numbering must match trovForwardTransform8x8Area: r = 1, c = 0 reads coef + 32 and
    // writes from row 4 of dst.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            inverseBlock(coef + 16 * (2 * r + c), pred + 4 * r * predStride + 4 * c, dst + 4 * r * dstStride + 4 * c,
                         predStride, dstStride);
}
