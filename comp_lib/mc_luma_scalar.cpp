// The portable luma interpolation, averaging and fetch kernels that have
// SIMD twins (mc_luma_simd.cpp): the scalar references the twins are checked
// and timed against, built without auto-vectorisation.
#include <cstring>

#include "mc_luma.h"
#include "mc_luma_taps.h"

// Computes each output sample on its own from the source samples around it, carrying no state from
// one sample to the next. The plane builders are linked through sums: trovLumaHalfHorz leaves its
// unrounded results there and trovLumaCentre filters them vertically, so the horizontal pass must
// run first. The two fetches choose one or two plane blocks from the vector's fraction, then use
// the single block or average the pair. The decoder kernels build a half sample straight from the
// integer plane and, for quarter positions, average it with an integer sample.
void trovLumaHalfVert(uint8_t *dst, const uint8_t *src, int stride, int width, int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            dst[r * stride + c] = halfVert(src + r * stride + c, stride);
}

void trovLumaHalfHorz(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const int s = tapHorz(src + r * stride + c);
            // The sum is kept before rounding so that the centre filter can round once, at its
            // end. A flat area of 100 leaves 3200 here and gives (3200 + 16) >> 5 = 100 in dst.
            sums[r * stride + c] = static_cast<int16_t>(s);
            dst[r * stride + c] = clip255((s + 16) >> 5);
        }
}

// Rows -2 .. height+2 of sums, counted from the pointer given, must be filled beforehand. Adding
// 512 and shifting by 10 removes the gain of both passes, 32 each.
void trovLumaCentre(uint8_t *dst, const int16_t *sums, int stride, int width, int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            dst[r * stride + c] = clip255((tapVert16(sums + r * stride + c, stride) + 512) >> 10);
}

void trovAverageBlocks(uint8_t *dst, int dstStride, const uint8_t *a, int aStride, const uint8_t *b, int bStride,
                       int width, int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            dst[r * dstStride + c] = avg(a[r * aStride + c], b[r * bStride + c]);
}

const uint8_t *trovFetchLumaQpelRef(uint8_t *const *planes, int planeStride, uint8_t *buf, int *bufStride, int x, int y,
                                    int width, int height)
{
    const uint8_t *first, *second;
    trovLumaQpelPlanes(planes, planeStride, x, y, &first, &second);
    // With a single plane, buf stays untouched and *bufStride becomes the plane's stride.
    // Otherwise *bufStride is read as the stride of buf, so a caller reusing buf must set it again
    // before each call.
    if (!second) {
        *bufStride = planeStride;
        return first;
    }
    trovAverageBlocks(buf, *bufStride, first, planeStride, second, planeStride, width, height);
    return buf;
}

void trovFetchLumaQpelCopy(uint8_t *const *planes, int planeStride, uint8_t *buf, int bufStride, int x, int y,
                           int width, int height)
{
    const uint8_t *first, *second;
    trovLumaQpelPlanes(planes, planeStride, x, y, &first, &second);
    if (!second) {
        for (int r = 0; r < height; ++r)
            std::memcpy(buf + r * bufStride, first + r * planeStride, width);
        return;
    }
    trovAverageBlocks(buf, bufStride, first, planeStride, second, planeStride, width, height);
}

// ---- Decoder kernels ----

void trovLumaMcB(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            dst[r * dstStride + c] = halfHorz(src + r * srcStride + c);
}

void trovLumaMcH(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            dst[r * dstStride + c] = halfVert(src + r * srcStride + c, srcStride);
}

void trovLumaMcAC(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int, int width, int height)
{
    // The whole component may be passed: 5 (fraction 1) gives 0 and 7 (fraction 3) gives 1.
    const int g = (x & 2) ? 1 : 0; // position c averages with the integer sample to the right
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const uint8_t *p = src + r * srcStride + c;
            dst[r * dstStride + c] = avg(halfHorz(p), p[g]);
        }
}

static void lumaMcDN(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int rowOffset, int width,
                     int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const uint8_t *p = src + r * srcStride + c;
            dst[r * dstStride + c] = avg(halfVert(p, srcStride), p[rowOffset * srcStride]);
        }
}

void trovLumaMcD(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    lumaMcDN(dst, src, dstStride, srcStride, 0, width, height);
}

void trovLumaMcN(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    lumaMcDN(dst, src, dstStride, srcStride, 1, width, height);
}
