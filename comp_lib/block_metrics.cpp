// Portable block metrics and residuals, and the choice of the metric kernel set.

#include "block_metrics.h"

#include "mc_luma.h"

#include "trov_types.h"

#include <cstdlib>

namespace {

// Both tables are indexed by block kind and must keep the order of the kernel tables in
// trovInitMetricKernels: kind 2 is 16x8 here and trovSad16x8 there.
const int kBlockWidth[8] = {0, 16, 16, 8, 8, 8, 4, 4};
const int kBlockHeight[8] = {0, 16, 8, 16, 8, 4, 8, 4};

// Strides are in samples and may differ between the two blocks. The largest sum, for 16x16, is 256
// * 255 = 65280.
int sadBlock(const uint8_t *a, int sa, const uint8_t *b, int sb, int width, int height)
{
    int sum = 0;
    for (int y = 0; y < height; ++y, a += sa, b += sb)
        for (int x = 0; x < width; ++x)
            sum += std::abs(a[x] - b[x]);
    return sum;
}

int ssdBlock(const uint8_t *a, int sa, const uint8_t *b, int sb, int width, int height)
{
    int sum = 0;
    for (int y = 0; y < height; ++y, a += sa, b += sb)
        for (int x = 0; x < width; ++x) {
            // The samples promote to int, so the difference keeps its sign and its square is at
            // most 65025; a 16x16 block sums to at most 16646400, far inside int.
            int d = a[x] - b[x];
            sum += d * d;
        }
    return sum;
}

} // namespace

int trovBlockWidth(int kind) { return (kind >= 1 && kind <= 7) ? kBlockWidth[kind] : 0; }
int trovBlockHeight(int kind) { return (kind >= 1 && kind <= 7) ? kBlockHeight[kind] : 0; }

// Makes five functions for one block size, each passing the size to a shared loop. The kernel
// tables need them because their entries are called without a width or height. W and H must be
// multiples of 4, because the SATD works in whole 4x4 blocks.
#define TROV_METRIC_KERNELS(W, H)                                                                                     \
    int trovSad##W##x##H(const uint8_t *a, int sa, const uint8_t *b, int sb) { return sadBlock(a, sa, b, sb, W, H); } \
    int trovSsd##W##x##H(const uint8_t *a, int sa, const uint8_t *b, int sb) { return ssdBlock(a, sa, b, sb, W, H); } \
    int trovSatd##W##x##H(const uint8_t *a, int sa, const uint8_t *b, int sb)                                         \
    {                                                                                                                 \
        return trovSatdBlock(a, sa, b, sb, W, H);                                                                     \
    }                                                                                                                 \
    void trovResidual##W##x##H(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os)         \
    {                                                                                                                 \
        trovResidualBlock(src, ss, pred, ps, out, os, W, H);                                                          \
    }                                                                                                                 \
    void trovResidualInt##W##x##H(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os)      \
    {                                                                                                                 \
        trovResidualBlockInt(src, ss, pred, ps, out, os, W, H);                                                       \
    }

TROV_METRIC_KERNELS(16, 16)
TROV_METRIC_KERNELS(16, 8)
TROV_METRIC_KERNELS(8, 16)
TROV_METRIC_KERNELS(8, 8)
TROV_METRIC_KERNELS(8, 4)
TROV_METRIC_KERNELS(4, 8)
TROV_METRIC_KERNELS(4, 4)

#undef TROV_METRIC_KERNELS

void trovDiff4x4(int16_t out[16], const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    // out is packed with 4 values to a row, whatever the input strides; differences of -255 to 255
    // fit int16_t.
    for (int r = 0; r < 4; ++r, a += sa, b += sb)
        for (int c = 0; c < 4; ++c)
            out[4 * r + c] = static_cast<int16_t>(a[c] - b[c]);
}

// Sums the absolute coefficients of a 4x4 Hadamard transform of the differences, block by block,
// and halves the total once. A difference of 1 in all 16 samples of a 4x4 block leaves a single
// coefficient of 16, so the result is 8, where the SAD would be 16. Other sizes than multiples of
// 4 would read past the edge.
int trovSatdBlock(const uint8_t *a, int sa, const uint8_t *b, int sb, int width, int height)
{
    int total = 0;
    for (int y = 0; y < height; y += 4) {
        for (int x = 0; x < width; x += 4) {
            int16_t d[16];
            trovDiff4x4(d, a + y * sa + x, sa, b + y * sb + x, sb);
            int16_t t[16];
            // First pass, along the rows: m0 and m1 are pair sums, m2 and m3 pair differences. A
            // row 1 1 1 1 gives 4 0 0 0. Magnitudes reach at most 4 * 255 = 1020, so int16_t holds
            // them.
            for (int r = 0; r < 4; ++r) {
                const int16_t *row = d + 4 * r;
                int m0 = row[0] + row[1], m1 = row[2] + row[3];
                int m2 = row[0] - row[1], m3 = row[2] - row[3];
                t[4 * r + 0] = static_cast<int16_t>(m0 + m1);
                t[4 * r + 1] = static_cast<int16_t>(m0 - m1);
                t[4 * r + 2] = static_cast<int16_t>(m2 - m3);
                t[4 * r + 3] = static_cast<int16_t>(m2 + m3);
            }
            // Second pass, down the columns of t; a coefficient reaches at most 16 * 255 = 4080.
            // Only magnitudes are summed, so the order of the coefficients does not matter.
            for (int c = 0; c < 4; ++c) {
                int s0 = t[c] + t[4 + c], s1 = t[8 + c] + t[12 + c];
                int s2 = t[c] - t[4 + c], s3 = t[8 + c] - t[12 + c];
                total += std::abs(s0 + s1) + std::abs(s0 - s1) + std::abs(s2 - s3) + std::abs(s2 + s3);
            }
        }
    }
    return total / 2;
}

// Source minus prediction, so adding the result to the prediction gives the source back. os counts
// int16_t elements, not bytes, because out advances as a typed pointer.
void trovResidualBlock(const uint8_t *src, int ss, const uint8_t *pred, int ps, int16_t *out, int os, int width,
                       int height)
{
    for (int y = 0; y < height; ++y, src += ss, pred += ps, out += os)
        for (int x = 0; x < width; ++x)
            out[x] = static_cast<int16_t>(src[x] - pred[x]);
}

// Same values as trovResidualBlock, stored in 32 bits; its fixed-size forms fill the residual32
// slots, which get no SIMD form in trovInitMetricKernels.
void trovResidualBlockInt(const uint8_t *src, int ss, const uint8_t *pred, int ps, int32_t *out, int os, int width,
                          int height)
{
    for (int y = 0; y < height; ++y, src += ss, pred += ps, out += os)
        for (int x = 0; x < width; ++x)
            out[x] = src[x] - pred[x];
}

int32_t trovSumSquares4x4(const int16_t *v)
{
    // Unsigned accumulation: for residuals the sum is far inside 32 bits, and
    // for any other input it wraps as the SIMD twin's multiply-add does.
    uint32_t sum = 0;
    // A product is at most 2^30 and fits int, but 16 of them can reach 2^34, so the cast comes
    // before the addition, where unsigned wrapping is defined.
    for (int i = 0; i < 16; ++i)
        sum += static_cast<uint32_t>(v[i] * v[i]);
    return static_cast<int>(sum);
}

void trovSad4x4Blocks16x16(const uint8_t *src, int ss, const uint8_t *pred, int32_t out[16])
{
    // b >> 2 is the block row and b & 3 the block column. Block 6 is row 1, column 2: source
    // offset 4 * ss + 8, prediction offset 64 + 8 = 72, as four rows of stride 16 are 64 samples.
    for (int b = 0; b < 16; ++b)
        out[b] = trovSad4x4(src + 4 * (b >> 2) * ss + 4 * (b & 3), ss, pred + 64 * (b >> 2) + 4 * (b & 3), 16);
}

// Each 4x4 Hadamard's coefficients share one parity, so every block's sum is
// even and halving per quadrant sums to the halved whole.
void trovQpelSatd16x16(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                       int32_t (*quads)[4])
{
    for (int i = 0; i < count; ++i) {
        // Room for 16 rows of 16 samples. bs is passed by address, so the prediction is read
        // through the returned pointer with bs as the fetch leaves it, not through buf with a
        // fixed stride.
        uint8_t buf[256];
        int bs = 16;
        const uint8_t *pred = trovFetchLumaQpelRef(planes, ps, buf, &bs, mvs[i][0], mvs[i][1], 16, 16);
        // Quadrants go in raster order: q = 3 starts 8 rows down and 8 samples right in both
        // blocks.
        for (int q = 0; q < 4; ++q)
            quads[i][q] =
                trovSatd8x8(src + 8 * (q >> 1) * ss + 8 * (q & 1), ss, pred + 8 * (q >> 1) * bs + 8 * (q & 1), bs);
    }
}

void trovSad16x16Refs(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count, int32_t *sads)
{
    // All positions share the stride rs, and sads needs room for count values; a count of 0 writes
    // nothing.
    for (int i = 0; i < count; ++i)
        sads[i] = trovSad16x16(src, ss, refs[i], rs);
}

void trovSad8x8Refs(const uint8_t *src, int ss, const uint8_t *const *refs, int rs, int count, int32_t *sads)
{
    for (int i = 0; i < count; ++i)
        sads[i] = trovSad8x8(src, ss, refs[i], rs);
}

void trovQpelSatd8x8(const uint8_t *src, int ss, uint8_t *const *planes, int ps, const int (*mvs)[2], int count,
                     int32_t *out)
{
    for (int i = 0; i < count; ++i) {
        // The buffer holds 8 rows at the stride of 16 set below, although the block is only 8
        // wide.
        uint8_t buf[128];
        int bs = 16;
        const uint8_t *pred = trovFetchLumaQpelRef(planes, ps, buf, &bs, mvs[i][0], mvs[i][1], 8, 8);
        out[i] = trovSatd8x8(src, ss, pred, bs);
    }
}

// Fills the table from cc->cpuFeatures, which must be set before the call. A base set goes in
// first, then the later blocks overwrite single slots, so the order of the blocks decides which
// kernel wins.
void trovInitMetricKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    // Entry 0 stays null since kinds start at 1; the loop below never copies it.
    static const TrovBlockMetricFn sadC[8] = {nullptr,    trovSad16x16, trovSad16x8, trovSad8x16,
                                              trovSad8x8, trovSad8x4,   trovSad4x8,  trovSad4x4};
    static const TrovBlockMetricFn ssdC[8] = {nullptr,    trovSsd16x16, trovSsd16x8, trovSsd8x16,
                                              trovSsd8x8, trovSsd8x4,   trovSsd4x8,  trovSsd4x4};
    static const TrovBlockMetricFn satdC[8] = {nullptr,     trovSatd16x16, trovSatd16x8, trovSatd8x16,
                                               trovSatd8x8, trovSatd8x4,   trovSatd4x8,  trovSatd4x4};
    static const TrovResidualFn res16C[8] = {nullptr,         trovResidual16x16, trovResidual16x8, trovResidual8x16,
                                             trovResidual8x8, trovResidual8x4,   trovResidual4x8,  trovResidual4x4};
    static const TrovResidual32Fn res32C[8] = {nullptr,
                                               trovResidualInt16x16,
                                               trovResidualInt16x8,
                                               trovResidualInt8x16,
                                               trovResidualInt8x8,
                                               trovResidualInt8x4,
                                               trovResidualInt4x8,
                                               trovResidualInt4x4};
    static const TrovBlockMetricFn sadS[8] = {nullptr,       trovSad16x16Mmx, trovSad16x8Mmx, trovSad8x16Mmx,
                                              trovSad8x8Mmx, trovSad8x4Mmx,   trovSad4x8Mmx,  trovSad4x4Mmx};
    static const TrovBlockMetricFn ssdS[8] = {nullptr,       trovSsd16x16Mmx, trovSsd16x8Mmx, trovSsd8x16Mmx,
                                              trovSsd8x8Mmx, trovSsd8x4Mmx,   trovSsd4x8Mmx,  trovSsd4x4Mmx};
    static const TrovBlockMetricFn satdS[8] = {nullptr,        trovSatd16x16Mmx, trovSatd16x8Mmx, trovSatd8x16Mmx,
                                               trovSatd8x8Mmx, trovSatd8x4Mmx,   trovSatd4x8Mmx,  trovSatd4x4Mmx};
    static const TrovResidualFn res16M[8] = {nullptr,
                                             trovResidual16x16Mmx,
                                             trovResidual16x8Mmx,
                                             trovResidual8x16Mmx,
                                             trovResidual8x8Mmx,
                                             trovResidual8x4Mmx,
                                             trovResidual4x8Simd,
                                             trovResidual4x4Simd};
    static const TrovResidualFn res16S[8] = {nullptr,
                                             trovResidual16x16Sse2,
                                             trovResidual16x8Sse2,
                                             trovResidual8x16Sse2,
                                             trovResidual8x8Sse2,
                                             trovResidual8x4Sse2,
                                             trovResidual4x8Simd,
                                             trovResidual4x4Simd};

    const TrovCpuFeatures features = cc->cpuFeatures;
    const bool sse2 = (features & TROV_CPU_SSE2) != 0;
    // The MMX set's SAD and SATD use SSE integer instructions, so a processor
    // with MMX but without SSE keeps the portable set.
    const bool mmx = !sse2 && (features & TROV_CPU_MMX) && (features & TROV_CPU_SSE);
    const bool simd = sse2 || mmx;
    // A processor limited to the MMX set gets the portable form here, since both faster forms need
    // SSE2.
    kt->sad4x4Blocks16x16 = sse2 && (features & TROV_CPU_AVX2) ? trovSad4x4Blocks16x16Avx2
                            : sse2                             ? trovSad4x4Blocks16x16Sse2
                                                               : trovSad4x4Blocks16x16;
    kt->qpelSatd16x16 = simd ? trovQpelSatd16x16Sse2 : trovQpelSatd16x16;
    kt->qpelSatd8x8 = simd ? trovQpelSatd8x8Sse2 : trovQpelSatd8x8;
    kt->sad16x16Refs = sse2 ? trovSad16x16RefsSse2 : trovSad16x16Refs;
    kt->sad8x8Refs = sse2 ? trovSad8x8RefsSse2 : trovSad8x8Refs;
    for (int k = 1; k <= 7; ++k) {
        // Both SIMD levels share the sadS, ssdS and satdS tables; residual16 has separate SSE2 and
        // MMX tables, and residual32 stays portable on any processor.
        kt->sad(k) = simd ? sadS[k] : sadC[k];
        kt->ssd(k) = simd ? ssdS[k] : ssdC[k];
        kt->satd(k) = simd ? satdS[k] : satdC[k];
        kt->residual16(k) = sse2 ? res16S[k] : mmx ? res16M[k] : res16C[k];
        kt->residual32(k) = res32C[k];
    }
    // SSSE3 SATD for the blocks 16 and 8 samples wide and for 4x4 (the SSE2
    // set stays for 4x8 and processors without SSSE3).
    if (simd && (features & TROV_CPU_SSSE3)) {
        kt->satd(TROV_BLOCK_16x16) = trovSatd16x16Ssse3;
        kt->satd(TROV_BLOCK_16x8) = trovSatd16x8Ssse3;
        kt->satd(TROV_BLOCK_8x16) = trovSatd8x16Ssse3;
        kt->satd(TROV_BLOCK_8x8) = trovSatd8x8Ssse3;
        kt->satd(TROV_BLOCK_8x4) = trovSatd8x4Ssse3;
        kt->satd(TROV_BLOCK_4x4) = trovSatd4x4Ssse3;
        kt->qpelSatd16x16 = trovQpelSatd16x16Ssse3;
        kt->qpelSatd8x8 = trovQpelSatd8x8Ssse3;
    }
    // AVX2 SATD for the 16-wide blocks, 8x8 and 4x4, SSD for the 16- and
    // 8-wide, SAD for the 4-wide.
    if (sse2 && (features & TROV_CPU_SSSE3) && (features & TROV_CPU_AVX2)) {
        // Slots not named here keep what they had: SATD for 8x16 and 8x4 stays at SSSE3, SSD for
        // 8x4, 4x8 and 4x4 at the base set, and sad8x8Refs at SSE2.
        kt->ssd(TROV_BLOCK_16x16) = trovSsd16x16Avx2;
        kt->ssd(TROV_BLOCK_16x8) = trovSsd16x8Avx2;
        kt->ssd(TROV_BLOCK_8x16) = trovSsd8x16Avx2;
        kt->ssd(TROV_BLOCK_8x8) = trovSsd8x8Avx2;
        kt->satd(TROV_BLOCK_16x16) = trovSatd16x16Avx2;
        kt->satd(TROV_BLOCK_16x8) = trovSatd16x8Avx2;
        kt->satd(TROV_BLOCK_8x8) = trovSatd8x8Avx2;
        kt->qpelSatd16x16 = trovQpelSatd16x16Avx2;
        kt->qpelSatd8x8 = trovQpelSatd8x8Avx2;
        kt->sad16x16Refs = trovSad16x16RefsAvx2;
        kt->sad(TROV_BLOCK_4x8) = trovSad4x8Avx2;
        kt->sad(TROV_BLOCK_4x4) = trovSad4x4Avx2;
        kt->satd(TROV_BLOCK_4x4) = trovSatd4x4Avx2;
    }
    // This comes last so that it wins over the AVX2 form. If one of the four flags is missing, the
    // earlier choice stays; the other slots are untouched either way.
    if (sse2 && (features & TROV_CPU_SSSE3) && (features & TROV_CPU_AVX2) && (features & TROV_CPU_AVX512))
        kt->qpelSatd16x16 = trovQpelSatd16x16Avx512;
}
