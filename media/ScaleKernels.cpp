/*
 * Computes the weighted sums of the scaler's two passes, one row per call: bytes become 16-bit
 * sums horizontally, and several such rows become bytes vertically. The x86 kernels take whole
 * blocks of columns and leave the rest of the row to the same scalar loops that the portable
 * kernels run. The choice of kernels is the requested flags cut down to what the CPU has, made
 * once for the scaler and then shared.
 */
#include "ScaleKernels.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVALIN_SCALE_X86 1
#endif

namespace {

// Columns [from, to) of one row, as the rule reads.
inline void verticalColumns(const uint16_t *const *rows, const int *weights, int taps, uint8_t *out, int from, int to)
{
    for (int j = from; j < to; ++j) {
        // Each product is cut to an integer before it is added, so the SIMD twins must shift per
        // tap too: two taps of weight 8192 on sums of 101 give 50 + 50 = 100, not 101.
        uint16_t o = 0;
        for (int k = 0; k < taps; ++k)
            o = uint16_t(o + ((weights[k] * int(rows[k][j])) >> 14));
        out[j] = uint8_t(std::min(o >> 5, 255));
    }
}

inline void horizontalColumns(const uint8_t *row, const int *index, const int *weight, int taps, uint16_t *out,
                              int width, int from)
{
    for (int j = from; j < width; ++j) {
        // Tap k of column j sits at k * width + j in both tables. A single weight of 16384 on a
        // sample of 255 gives 8160, which the vertical pass's shift by 5 brings back to 255.
        int h = 0;
        for (int k = 0; k < taps; ++k)
            h += (weight[k * width + j] * row[index[k * width + j]]) >> 9;
        out[j] = uint16_t(h);
    }
}

} // namespace

void scaleHorizontalRowPortable(const uint8_t *row, const int *index, const int *weight, int taps, uint16_t *out,
                                int width, bool)
{
    // Reads just the indexed bytes, so the overread flag makes no difference here.
    horizontalColumns(row, index, weight, taps, out, width, 0);
}

void scaleVerticalRowPortable(const uint16_t *const *rows, const int *weights, int taps, uint8_t *out, int width)
{
    verticalColumns(rows, weights, taps, out, 0, width);
}

#ifdef KORVALIN_SCALE_X86
namespace {

// (w x h) >> 14 of 16-bit lanes, exactly: the product's high half times 4
// plus the top two bits of its low half.
inline __m128i weighted14(__m128i h, __m128i w)
{
    // For h = 1000 and w = 10000 the high half is 152 and the low half 38528, giving 152 * 4 + 2 =
    // 610. The left shift clears the two bits that the OR fills.
    return _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epu16(h, w), 2), _mm_srli_epi16(_mm_mullo_epi16(h, w), 14));
}

void verticalRowSse2(const uint16_t *const *rows, const int *weights, int taps, uint8_t *out, int width)
{
    int j = 0;
    // Loads and stores stay inside the row: a width of 40 takes two blocks here and leaves 8
    // columns to the scalar loop.
    for (; j + 16 <= width; j += 16) {
        __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
        for (int k = 0; k < taps; ++k) {
            const __m128i w = _mm_set1_epi16(int16_t(weights[k]));
            const uint16_t *r = rows[k] + j;
            a = _mm_add_epi16(a, weighted14(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r)), w));
            b = _mm_add_epi16(b, weighted14(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r + 8)), w));
        }
        // o >> 5 is at most 2047: the signed pack saturates it to 255.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j),
                         _mm_packus_epi16(_mm_srli_epi16(a, 5), _mm_srli_epi16(b, 5)));
    }
    verticalColumns(rows, weights, taps, out, j, width);
}

__attribute__((target("avx2"))) inline __m256i weighted14Avx2(__m256i h, __m256i w)
{
    return _mm256_or_si256(_mm256_slli_epi16(_mm256_mulhi_epu16(h, w), 2),
                           _mm256_srli_epi16(_mm256_mullo_epi16(h, w), 14));
}

__attribute__((target("avx2"))) void verticalRowAvx2(const uint16_t *const *rows, const int *weights, int taps,
                                                     uint8_t *out, int width)
{
    int j = 0;
    for (; j + 32 <= width; j += 32) {
        __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
        for (int k = 0; k < taps; ++k) {
            const __m256i w = _mm256_set1_epi16(int16_t(weights[k]));
            const uint16_t *r = rows[k] + j;
            a = _mm256_add_epi16(a, weighted14Avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(r)), w));
            b = _mm256_add_epi16(b, weighted14Avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(r + 16)), w));
        }
        // The pack works per 128-bit lane: put the quarters back in order.
        const __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(a, 5), _mm256_srli_epi16(b, 5));
        // The pack leaves the quarters as a0 b0 a1 b1; 0xD8 picks 0, 2, 1, 3 and so restores
        // column order.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + j), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    verticalColumns(rows, weights, taps, out, j, width);
}

// Eight outputs at a time: each tap's samples gathered as 32-bit words
// (the low byte is the sample, hence the 3 bytes of overread).
__attribute__((target("avx2"))) void horizontalRowAvx2(const uint8_t *row, const int *index, const int *weight,
                                                       int taps, uint16_t *out, int width, bool overread)
{
    int j = 0;
    // A gather reads four bytes from each index, which could pass the end of the last row. Without
    // permission j stays 0 and the scalar loop does the whole row.
    if (overread) {
        const __m256i low = _mm256_set1_epi32(0xFF);
        for (; j + 8 <= width; j += 8) {
            __m256i h = _mm256_setzero_si256();
            for (int k = 0; k < taps; ++k) {
                const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(index + k * width + j));
                const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(weight + k * width + j));
                const __m256i px =
                    _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int *>(row), at, 1), low);
                h = _mm256_add_epi32(h, _mm256_srli_epi32(_mm256_mullo_epi32(px, w), 9));
            }
            // Sums are at most 8160: the unsigned pack keeps them.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(h, h), 0x08);
            // Packing h with itself puts the eight results in quarters 0 and 2; 0x08 brings them
            // together in the low half, which alone is stored.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), _mm256_castsi256_si128(packed));
        }
    }
    horizontalColumns(row, index, weight, taps, out, width, j);
}

} // namespace
#endif

ScaleKernels scaleKernelsFor(unsigned cpuFlags)
{
    ScaleKernels k{scaleVerticalRowPortable, scaleHorizontalRowPortable};
#ifdef KORVALIN_SCALE_X86
    // Masking lets a caller ask for everything with ~0u and never get a kernel the CPU can't run.
    cpuFlags &= scaleMachineCpu();
    if (cpuFlags & kScaleCpuSse2)
        k.verticalRow = verticalRowSse2;
    // Tested after SSE2 so that it wins when both are set; with SSE2 alone the horizontal pass
    // stays portable.
    if (cpuFlags & kScaleCpuAvx2) {
        k.verticalRow = verticalRowAvx2;
        k.horizontalRow = horizontalRowAvx2;
    }
#else
    (void)cpuFlags;
#endif
    return k;
}

unsigned scaleMachineCpu()
{
    unsigned flags = 0;
#ifdef KORVALIN_SCALE_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2"))
        flags |= kScaleCpuSse2;
    if (__builtin_cpu_supports("avx2"))
        flags |= kScaleCpuAvx2;
#endif
    return flags;
}

const ScaleKernels &scaleKernels()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // the reference stays valid afterwards.
    static const ScaleKernels table = scaleKernelsFor(~0u);
    return table;
}
