// Portable luma motion compensation (six-tap half samples, bilinear quarter
// samples), written close to the interpolation clause of H.264.  The kernels
// that have SIMD twins are in mc_luma_scalar.cpp.
#include "mc_luma.h"

#include <cstring>

#include "mc_luma_taps.h"

// ---- Decoder kernels ----

namespace {

// W x H samples, each row one register move, no loop left to mispredict.
template<int W, int H> inline void copyRows(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride)
{
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 16
#endif
    for (int r = 0; r < H; ++r)
        std::memcpy(dst + r * dstStride, src + r * srcStride, W);
}

} // namespace

// The switch key packs both sizes in units of four samples: 16x8 gives 4 * 4 + 2 = 18, 8x16 gives
// 4 * 2 + 4 = 12. A size without a case, such as 16x2 with key 16, falls to the row loop. The two
// unnamed parameters are the vector, which a whole-sample copy does not need.
void trovLumaMcCopy(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    // The partition sizes: 16x16, 16x8, 8x16, 8x8, 8x4, 4x8, 4x4.
    switch (4 * (width >> 2) + (height >> 2)) {
    case 4 * 4 + 4: copyRows<16, 16>(dst, src, dstStride, srcStride); break;
    case 4 * 4 + 2: copyRows<16, 8>(dst, src, dstStride, srcStride); break;
    case 4 * 2 + 4: copyRows<8, 16>(dst, src, dstStride, srcStride); break;
    case 4 * 2 + 2: copyRows<8, 8>(dst, src, dstStride, srcStride); break;
    case 4 * 2 + 1: copyRows<8, 4>(dst, src, dstStride, srcStride); break;
    case 4 * 1 + 2: copyRows<4, 8>(dst, src, dstStride, srcStride); break;
    case 4 * 1 + 1: copyRows<4, 4>(dst, src, dstStride, srcStride); break;
    default:
        // Any other height, by rows of the block's width class.
        for (int r = 0; r < height; ++r)
            std::memcpy(dst + r * dstStride, src + r * srcStride, width == 16 ? 16 : width == 8 ? 8 : 4);
        break;
    }
}

// e, g, p, r: a horizontal half sample of row (0 or +1) averaged with a
// vertical half sample of column (0 or +1).
static void lumaMcDiagonal(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int bRow, int hCol,
                           int width, int height)
{
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const uint8_t *p = src + r * srcStride + c;
            // bRow moves only the horizontal filter and hCol only the vertical one. With bRow 1
            // and hCol 0 (p), the horizontal half sample comes from the row below while the
            // vertical one stays in this column.
            dst[r * dstStride + c] = avg(halfHorz(p + bRow * srcStride), halfVert(p + hCol, srcStride));
        }
}

// The vector is ignored here and in g, p and r: the table slot already fixes the fraction, and the
// two offsets passed on express it.
void trovLumaMcE(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    lumaMcDiagonal(dst, src, dstStride, srcStride, 0, 0, width, height);
}

void trovLumaMcG(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    lumaMcDiagonal(dst, src, dstStride, srcStride, 0, 1, width, height);
}

void trovLumaMcP(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    lumaMcDiagonal(dst, src, dstStride, srcStride, 1, 0, width, height);
}

void trovLumaMcR(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    lumaMcDiagonal(dst, src, dstStride, srcStride, 1, 1, width, height);
}

// First pass of the centre samples: six-tap sums left unrounded and unclipped, so that precision
// is lost only once, after the second pass. With taps 1, -5, 20, 20, -5, 1 a sum lies in -2550 ..
// 10710 and fits int16_t. The output pitch is 16 whatever the width, and height + 5 rows are
// written.
void trovLumaHorzSums(int16_t *sums, const uint8_t *src, int srcStride, int width, int height)
{
    // The vertical pass needs two rows above the block and three below it. Source row r lands in
    // buffer row r + 2, so row -2 is buffer row 0.
    for (int r = -2; r < height + 3; ++r)
        for (int c = 0; c < width; ++c)
            sums[(r + 2) * 16 + c] = static_cast<int16_t>(tapHorz(src + r * srcStride + c));
}

// j, and f / q: j averaged with the rounded horizontal sum of row 0 or +1.
static void lumaMcCentreRows(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int withRow, int width,
                             int height)
{
    // 21 rows are the largest block height, 16, plus the five extra filter rows; a taller block
    // would overrun the buffer.
    int16_t sums[21 * 16];
    trovLumaHorzSums(sums, src, srcStride, width, height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // Points at the sum of row r itself, past the two lead-in rows. For the last row of a
            // 16-high block this is buffer row 17, and the taps reach down to row 20, the last
            // one.
            const int16_t *s = sums + (r + 2) * 16 + c;
            // Both results derive from the same sums. The one-pass sum carries a gain of 32, hence
            // + 16 >> 5 below: a sum of 3200 gives 100.
            const uint8_t j = centreFromSums(s);
            if (withRow < 0)
                dst[r * dstStride + c] = j;
            else
                dst[r * dstStride + c] = avg(j, clip255((s[withRow * 16] + 16) >> 5));
        }
}

// A negative withRow selects plain j with no averaging; f and q pass the row whose half sample is
// averaged in.
void trovLumaMcJ(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    lumaMcCentreRows(dst, src, dstStride, srcStride, -1, width, height);
}

void trovLumaMcF(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    lumaMcCentreRows(dst, src, dstStride, srcStride, 0, width, height);
}

void trovLumaMcQ(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int, int, int width, int height)
{
    lumaMcCentreRows(dst, src, dstStride, srcStride, 1, width, height);
}

// i and k: the vertical sums of columns -2 .. width+2 filtered horizontally
// give j; averaged with the rounded vertical sum of column 0 (i) or +1 (k).
void trovLumaMcIK(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int, int width, int height)
{
    // The table uses this kernel for both fractions, so the vector must tell them apart: a
    // horizontal fraction of 1 (i) has bit 1 clear, 3 (k) has it set.
    const int col = (x & 2) ? 1 : 0;
    // One row of width + 5 sums, at most 16 + 5, refilled for every row. The second pass can reach
    // 475320, so it needs 32-bit arithmetic.
    int32_t v[21];
    for (int r = 0; r < height; ++r) {
        const uint8_t *row = src + r * srcStride;
        for (int c = -2; c < width + 3; ++c)
            v[c + 2] = tapVert(row + c, srcStride);
        for (int c = 0; c < width; ++c) {
            const int32_t *t = v + c + 2;
            // Two passes give a gain of 32 x 32 = 1024, hence + 512 >> 10. On a flat area of value
            // 100 each vertical sum is 3200, the second pass gives 102400, and j is 100 again.
            const uint8_t j = clip255((sixTap(t[-2], t[-1], t[0], t[1], t[2], t[3]) + 512) >> 10);
            dst[r * dstStride + c] = avg(j, clip255((t[col] + 16) >> 5));
        }
    }
}

// Rows are indexed as trovInitMcBlockKernels chooses: 0 portable, 1 and 2 MMX, 3 SSE2, 4 AVX2.
// Columns 0 .. 15 are 4 * fy + fx in quarter samples, so column 6 is fx 2, fy 1 (f). The MMX rows
// keep the portable kernels for the diagonal and centre positions. Columns 16 .. 18 are null and
// must not be called.
const TrovLumaMcFn TrovLumaMcTable[5][19] = {
    {trovLumaMcCopy, trovLumaMcAC, trovLumaMcB, trovLumaMcAC, trovLumaMcD, trovLumaMcE, trovLumaMcF, trovLumaMcG,
     trovLumaMcH, trovLumaMcIK, trovLumaMcJ, trovLumaMcIK, trovLumaMcN, trovLumaMcP, trovLumaMcQ, trovLumaMcR, nullptr,
     nullptr, nullptr},
    {trovLumaMcCopy, trovLumaMcAMmx, trovLumaMcBMmx, trovLumaMcCMmx, trovLumaMcDMmx, trovLumaMcE, trovLumaMcF,
     trovLumaMcG, trovLumaMcHMmx, trovLumaMcIK, trovLumaMcJ, trovLumaMcIK, trovLumaMcNMmx, trovLumaMcP, trovLumaMcQ,
     trovLumaMcR, nullptr, nullptr, nullptr},
    {trovLumaMcCopy, trovLumaMcAMmx, trovLumaMcBMmx, trovLumaMcCMmx, trovLumaMcDMmx, trovLumaMcE, trovLumaMcF,
     trovLumaMcG, trovLumaMcHMmx, trovLumaMcIK, trovLumaMcJ, trovLumaMcIK, trovLumaMcNMmx, trovLumaMcP, trovLumaMcQ,
     trovLumaMcR, nullptr, nullptr, nullptr},
    {trovLumaMcCopy, trovLumaMcASse2, trovLumaMcBSse2, trovLumaMcCSse2, trovLumaMcDSse2, trovLumaMcESse2,
     trovLumaMcFSse2, trovLumaMcGSse2, trovLumaMcHSse2, trovLumaMcIKSse2, trovLumaMcJSse2, trovLumaMcIKSse2,
     trovLumaMcNSse2, trovLumaMcPSse2, trovLumaMcQSse2, trovLumaMcRSse2, nullptr, nullptr, nullptr},
    {trovLumaMcCopy, trovLumaMcAAvx2, trovLumaMcBAvx2, trovLumaMcCAvx2, trovLumaMcDAvx2, trovLumaMcEAvx2,
     trovLumaMcFAvx2, trovLumaMcGAvx2, trovLumaMcHAvx2, trovLumaMcIKAvx2, trovLumaMcJAvx2, trovLumaMcIKAvx2,
     trovLumaMcNAvx2, trovLumaMcPAvx2, trovLumaMcQAvx2, trovLumaMcRAvx2, nullptr, nullptr, nullptr},
};

// ---- Kernel choice and plane construction ----

#include "codec_context.h"

// Sets the three whole-plane kernels that trovBuildHalfPelPlanes calls, so it must run before
// that. They are chosen as a set because the centre kernel consumes the sums the horizontal one
// writes.
void trovInitMcKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    const TrovCpuFeatures f = cc->cpuFeatures;
    // Tested from the widest set down, and each wide set also demands the narrower bits: a mask
    // with AVX-512 but no AVX2 uses the SSE2 kernels if SSE2 is present.
    if ((f & TROV_CPU_SSE2) && (f & TROV_CPU_AVX2) && (f & TROV_CPU_AVX512)) {
        kt->lumaHalfHorz() = trovLumaHalfHorzAvx512;
        kt->lumaHalfVert() = trovLumaHalfVertAvx512;
        kt->lumaCentre() = trovLumaCentreAvx512;
    } else if ((f & TROV_CPU_SSE2) && (f & TROV_CPU_AVX2)) {
        kt->lumaHalfHorz() = trovLumaHalfHorzAvx2;
        kt->lumaHalfVert() = trovLumaHalfVertAvx2;
        kt->lumaCentre() = trovLumaCentreAvx2;
    } else if (f & TROV_CPU_SSE2) {
        kt->lumaHalfHorz() = trovLumaHalfHorzSse2;
        kt->lumaHalfVert() = trovLumaHalfVertSse2;
        kt->lumaCentre() = trovLumaCentreSse2;
    } else if (f & TROV_CPU_MMX) {
        kt->lumaHalfHorz() = trovLumaHalfHorzMmx;
        kt->lumaHalfVert() = trovLumaHalfVertMmx;
        kt->lumaCentre() = trovLumaCentreMmx;
    } else {
        kt->lumaHalfHorz() = trovLumaHalfHorz;
        kt->lumaHalfVert() = trovLumaHalfVert;
        kt->lumaCentre() = trovLumaCentre;
    }
}

void trovInitMcBlockKernels(TrovCodingContext *cc)
{
    // The mask keeps the index within rows 0 .. 3 of the tables.
    const int level = trovSimdLevel(cc->cpuFeatures) & 3;
    const bool avx2 = level == 3 && (cc->cpuFeatures & TROV_CPU_AVX2);
    // Only the luma table is given the extra AVX2 row; the chroma tables are indexed by the plain
    // level, so an AVX2 processor takes their row 3.
    cc->lumaMc = TrovLumaMcTable[avx2 ? 4 : level];
    cc->chromaMc420 = TrovChromaMcTable420[level];
    cc->chromaMc444 = TrovChromaMcTable444[level];
}

// Fills the three half-sample planes of a picture, all sharing the luma stride. The luma border
// must already be replicated, since the filters read up to ten samples beyond the picture on each
// side. If the sums buffer or a plane is absent, nothing is written. The horizontal pass must
// precede the centre pass, which works from its sums rather than from luma.
void trovBuildHalfPelPlanes(TrovContext *ctx, TrovPicture *picture)
{
    TrovKernelTable &kt = ctx->kernels;
    const int w = picture->width, h = picture->height, s = picture->lumaStride;
    int16_t *sums = ctx->coding.halfPelSums;
    if (!sums || !picture->halfHorzPlane || !picture->halfVertPlane || !picture->centrePlane)
        return;
    const uint8_t *luma = picture->lumaPlane;

    // Vertical half samples over rows -8 .. h+7.
    kt.lumaHalfVert()(picture->halfVertPlane - 8 * s, luma - 8 * s, s, w, h + 16);
    // Horizontal half samples (and their sums) over columns -8 .. w+7.
    kt.lumaHalfHorz()(picture->halfHorzPlane - 8, sums - 8, luma - 8, s, w + 16, h);
    // The sums of the replicated border rows equal the outermost rows' sums.
    for (int r = 1; r <= 11; ++r) {
        // The centre pass starts at row -8 and its taps reach two rows higher and three lower, so
        // it needs sums for rows -10 .. h+10. The horizontal pass wrote only rows 0 .. h-1;
        // copying is enough because identical luma rows give identical sums.
        std::memcpy(sums - r * s - 8, sums - 8, (w + 16) * sizeof(int16_t));
        // With h = 16, r = 1 fills row 16 from row 15, and r = 11 fills row 26, which is h + 10,
        // the lowest row the centre taps reach.
        std::memcpy(sums + (h - 1 + r) * s - 8, sums + (h - 1) * s - 8, (w + 16) * sizeof(int16_t));
    }
    // Centre half samples over rows -8 .. h+7 and columns -8 .. w+7.
    kt.lumaCentre()(picture->centrePlane - 8 * s - 8, sums - 8 * s - 8, s, w + 16, h + 16);
}
