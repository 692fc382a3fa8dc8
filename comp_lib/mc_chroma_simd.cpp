// SIMD forms of the 4:2:0 chroma block kernels. pmaddubsw weighs each pair
// of neighbouring samples at once; the weights are at most 64 and a weighted
// row sum at most 64 x 255, so nothing saturates and every form equals the
// portable kernels for every input.
#include <immintrin.h>
#include <tmmintrin.h>

#include "mc_chroma.h"
#include "simd_helpers.h"

using namespace trov_simd;

namespace {

// Samples j and j + 1 of a row interleaved: the pairs pmaddubsw weighs.
inline __m128i neighbourPairs(const uint8_t *row) { return _mm_unpacklo_epi8(load8(row), load8(row + 1)); }

} // namespace

// The decoder's 4:2:0 block kernel for 8-wide blocks of any fraction, both
// planes: each row's horizontal term (8 - fx) A + fx B (at most 2040) is
// weighed with the next row's by (8 - fy) and fy, which is the four-weight
// sum of the portable kernels exactly (at most 64 x 255 in 16-bit lanes).
void trovChroma420Bilinear8Sse2(uint8_t *d1, uint8_t *d2, int ds, const uint8_t *s1, const uint8_t *s2, int stride,
                                int x, int y, int h)
{
    const int fx = x & 7, fy = y & 7;
    const __m128i zero = _mm_setzero_si128();
    const __m128i wLeft = _mm_set1_epi16(static_cast<short>(8 - fx)), wRight = _mm_set1_epi16(static_cast<short>(fx));
    const __m128i wTop = _mm_set1_epi16(static_cast<short>(8 - fy)), wBottom = _mm_set1_epi16(static_cast<short>(fy));
    const __m128i round = _mm_set1_epi16(32);
    auto horizontal = [&](const uint8_t *row) {
        const __m128i a = _mm_unpacklo_epi8(load8(row), zero), b = _mm_unpacklo_epi8(load8(row + 1), zero);
        return _mm_add_epi16(_mm_mullo_epi16(a, wLeft), _mm_mullo_epi16(b, wRight));
    };
    auto out = [&](uint8_t *d, __m128i sum) {
        store8(d, _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(sum, round), 6), zero));
    };
    // Both planes in each row, and one loop per kind of vertical fraction,
    // so that no branch inside the loop depends on the vector.
    if (fy == 0) {
        // No row below the block is read, as in the portable kernel.
        const __m128i eight = _mm_set1_epi16(8);
        for (int r = 0; r < h; ++r) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(r) * stride;
            out(d1 + ds * r, _mm_mullo_epi16(horizontal(s1 + at), eight));
            out(d2 + ds * r, _mm_mullo_epi16(horizontal(s2 + at), eight));
        }
        return;
    }
    __m128i above1 = horizontal(s1), above2 = horizontal(s2);
    for (int r = 0; r < h; ++r) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(r + 1) * stride;
        const __m128i below1 = horizontal(s1 + at), below2 = horizontal(s2 + at);
        out(d1 + ds * r, _mm_add_epi16(_mm_mullo_epi16(above1, wTop), _mm_mullo_epi16(below1, wBottom)));
        out(d2 + ds * r, _mm_add_epi16(_mm_mullo_epi16(above2, wTop), _mm_mullo_epi16(below2, wBottom)));
        above1 = below1;
        above2 = below2;
    }
}

// AVX2 form of the decoder's 8-wide 4:2:0 block kernel: Cb in the low lane,
// Cr in the high lane, and pmaddubsw weighing each pair of neighbouring
// samples: (8 - fx)(8 - fy) A + fx(8 - fy) B
// + (8 - fx)fy C + fx fy D + 32 >> 6, at most 64 x 255 in a 16-bit lane, so
// every value is the portable kernel's. Two rows are packed and stored at
// once (the block heights are 2, 4 and 8); with fy 0 the row below the
// block is not read, as in the portable kernel.
namespace {

__attribute__((target("avx2"))) inline __m256i bothPlanesPairs(const uint8_t *row1, const uint8_t *row2)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(neighbourPairs(row1)), neighbourPairs(row2), 1);
}

__attribute__((target("avx2"))) inline void storeTwoRows(uint8_t *d1, uint8_t *d2, int ds, __m256i first,
                                                         __m256i second)
{
    // Per lane: the first row's eight bytes, then the second's.
    const __m256i packed = _mm256_packus_epi16(first, second);
    const __m128i cb = _mm256_castsi256_si128(packed), cr = _mm256_extracti128_si256(packed, 1);
    store8(d1, cb);
    store8(d1 + ds, _mm_unpackhi_epi64(cb, cb));
    store8(d2, cr);
    store8(d2 + ds, _mm_unpackhi_epi64(cr, cr));
}

// The pmaddubsw weights of the row a block's samples are on (top: A and B)
// and of the row below (bottom: C and D) for vector (x, y).
struct PairWeights {
    __m256i top, bottom;
};

__attribute__((target("avx2"))) inline PairWeights pairWeights(int x, int y)
{
    const int fx = x & 7, fy = y & 7;
    const int wA = (8 - fx) * (8 - fy), wB = fx * (8 - fy), wC = (8 - fx) * fy, wD = fx * fy;
    return {_mm256_set1_epi16(static_cast<short>(wA | (wB << 8))),
            _mm256_set1_epi16(static_cast<short>(wC | (wD << 8)))};
}

} // namespace

__attribute__((target("avx2"))) void trovChroma420Bilinear8Avx2(uint8_t *d1, uint8_t *d2, int ds, const uint8_t *s1,
                                                                const uint8_t *s2, int stride, int x, int y, int h)
{
    const PairWeights w = pairWeights(x, y);
    const __m256i top = w.top;
    const __m256i round = _mm256_set1_epi16(32);
    if ((y & 7) == 0) {
        for (int r = 0; r < h; r += 2) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(r) * stride;
            const __m256i a = _mm256_maddubs_epi16(bothPlanesPairs(s1 + at, s2 + at), top);
            const __m256i b = _mm256_maddubs_epi16(bothPlanesPairs(s1 + at + stride, s2 + at + stride), top);
            storeTwoRows(d1 + ds * r, d2 + ds * r, ds, _mm256_srli_epi16(_mm256_add_epi16(a, round), 6),
                         _mm256_srli_epi16(_mm256_add_epi16(b, round), 6));
        }
        return;
    }
    const __m256i bottom = w.bottom;
    __m256i above = bothPlanesPairs(s1, s2);
    for (int r = 0; r < h; r += 2) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(r + 1) * stride;
        const __m256i mid = bothPlanesPairs(s1 + at, s2 + at);
        const __m256i below = bothPlanesPairs(s1 + at + stride, s2 + at + stride);
        const __m256i first = _mm256_add_epi16(_mm256_maddubs_epi16(above, top), _mm256_maddubs_epi16(mid, bottom));
        const __m256i second = _mm256_add_epi16(_mm256_maddubs_epi16(mid, top), _mm256_maddubs_epi16(below, bottom));
        storeTwoRows(d1 + ds * r, d2 + ds * r, ds, _mm256_srli_epi16(_mm256_add_epi16(first, round), 6),
                     _mm256_srli_epi16(_mm256_add_epi16(second, round), 6));
        above = below;
    }
}

// The same for 4-wide blocks: two rows of a plane in each lane (Cb rows r
// and r + 1 low, Cr high), each row's four neighbouring pairs read with
// 4-byte loads, so that nothing beyond the block's five columns is read.
// The block heights are 2, 4 and 8.
namespace {

__attribute__((target("avx2"))) inline __m128i pairs4(const uint8_t *row)
{
    return _mm_unpacklo_epi8(load4(row), load4(row + 1));
}

__attribute__((target("avx2"))) inline __m256i twoRowsBothPlanes(const uint8_t *s1, const uint8_t *s2, ptrdiff_t stride)
{
    const __m128i cb = _mm_unpacklo_epi64(pairs4(s1), pairs4(s1 + stride));
    const __m128i cr = _mm_unpacklo_epi64(pairs4(s2), pairs4(s2 + stride));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(cb), cr, 1);
}

} // namespace

__attribute__((target("avx2"))) void trovChroma420Bilinear4Avx2(uint8_t *d1, uint8_t *d2, int ds, const uint8_t *s1,
                                                                const uint8_t *s2, int stride, int x, int y, int h)
{
    const PairWeights w = pairWeights(x, y);
    const bool below = (y & 7) != 0;
    const __m256i round = _mm256_set1_epi16(32);
    for (int r = 0; r < h; r += 2) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(r) * stride;
        __m256i sum = _mm256_maddubs_epi16(twoRowsBothPlanes(s1 + at, s2 + at, stride), w.top);
        // With fy 0 the row below the block is not read, as in the
        // portable kernel.
        if (below)
            sum = _mm256_add_epi16(
                sum, _mm256_maddubs_epi16(twoRowsBothPlanes(s1 + at + stride, s2 + at + stride, stride), w.bottom));
        const __m256i v = _mm256_srli_epi16(_mm256_add_epi16(sum, round), 6);
        // Per lane: row r's four bytes, then row r + 1's.
        const __m256i packed = _mm256_packus_epi16(v, v);
        const __m128i cb = _mm256_castsi256_si128(packed), cr = _mm256_extracti128_si256(packed, 1);
        store4(d1 + ds * r, cb);
        store4(d1 + ds * (r + 1), _mm_srli_si128(cb, 4));
        store4(d2 + ds * r, cr);
        store4(d2 + ds * (r + 1), _mm_srli_si128(cr, 4));
    }
}
