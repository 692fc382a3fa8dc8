// SIMD intra candidates.  They work on 64-bit lanes of SSE2 registers (8
// bytes or four 16-bit values), so the x87 state is never touched.  Every
// sum of 8-bit samples stays far below the 16-bit limits, so the results are
// those of the portable kernels.
#include <emmintrin.h>
#include <tmmintrin.h>
#include <immintrin.h>

#include <cstring>

#include "block_metrics.h"
#include "intra_pred.h"
#include "intra_pred_modes.h"
#include "trov_types.h"
#include "simd_helpers.h"

namespace {

inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
inline void store8(uint8_t *p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v); }
inline uint8_t *firstRow(uint8_t *const *rows) { return rows[0]; }
inline int rowStride(uint8_t *const *rows) { return rows[1] ? static_cast<int>(rows[1] - rows[0]) : 16; }

inline int sum8(const uint8_t *p) { return _mm_cvtsi128_si32(_mm_sad_epu8(load8(p), _mm_setzero_si128())); }

void vertical16(uint8_t *out, int stride, const uint8_t *top)
{
    const __m128i a = load8(top), b = load8(top + 8);
    for (int r = 0; r < 16; ++r) {
        store8(out + r * stride, a);
        store8(out + r * stride + 8, b);
    }
}

void horizontal16(uint8_t *out, int stride, const uint8_t *left)
{
    for (int r = 0; r < 16; ++r) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(left[r]));
        store8(out + r * stride, v);
        store8(out + r * stride + 8, v);
    }
}

void fill16(uint8_t *out, int stride, int value)
{
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (int r = 0; r < 16; ++r) {
        store8(out + r * stride, v);
        store8(out + r * stride + 8, v);
    }
}

// The DC, vertical and horizontal 16x16 predictions.
void trovIntra16x16DcVertHorzMmx(uint8_t *const (*predRows)[16], const uint8_t *top, const uint8_t *left, bool haveTop,
                                 bool haveLeft)
{
    if (haveTop)
        vertical16(firstRow(predRows[0]), rowStride(predRows[0]), top);
    if (haveLeft)
        horizontal16(firstRow(predRows[1]), rowStride(predRows[1]), left);
    const int st = haveTop ? sum8(top) + sum8(top + 8) : 0;
    const int sl = haveLeft ? sum8(left) + sum8(left + 8) : 0;
    fill16(firstRow(predRows[2]), rowStride(predRows[2]), trovintra::dc16x16Value(st, sl, haveTop, haveLeft));
}

inline __m128i widen8(const uint8_t *p) { return _mm_unpacklo_epi8(load8(p), _mm_setzero_si128()); }

// Sum over i = 0 .. 7 of (i + 1) * (far[i] - near[7 - i]) by multiply-add.
// Inlined into each caller, so the AVX2 form runs it in VEX encoding (legacy
// SSE code between 256-bit instructions pays a state transition).
__attribute__((always_inline)) inline int weightedGradient(const uint8_t far[8], const uint8_t nearRev[8])
{
    const __m128i w = _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8);
    const __m128i d = _mm_sub_epi16(widen8(far), widen8(nearRev));
    __m128i s = _mm_madd_epi16(d, w);
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// The plane prediction's a, b and c.
struct PlaneCoefficients {
    int a, b, c;
};

__attribute__((always_inline)) inline PlaneCoefficients planeCoefficients(const uint8_t *top, const uint8_t *left)
{
    uint8_t topNear[8], leftFar[8], leftNear[8];
    for (int i = 0; i < 8; ++i) {
        topNear[i] = top[6 - i]; // top[6] .. top[-1]
        leftNear[i] = i == 7 ? top[-1] : left[6 - i]; // left[6] .. corner
        leftFar[i] = left[8 + i];
    }
    const int H = weightedGradient(top + 8, topNear);
    const int V = weightedGradient(leftFar, leftNear);
    return {16 * (left[15] + top[15]), (5 * H + 32) >> 6, (5 * V + 32) >> 6};
}

void trovIntra16x16PlaneMmx(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left)
{
    const PlaneCoefficients k = planeCoefficients(top, left);
    const int a = k.a, b = k.b, c = k.c;
    // Row values in 16-bit lanes: |a + b (x - 7) + c (y - 7) + 16| < 20000.
    __m128i lo = _mm_add_epi16(
        _mm_set1_epi16(static_cast<int16_t>(a + 16 - 7 * c)),
        _mm_mullo_epi16(_mm_set1_epi16(static_cast<int16_t>(b)), _mm_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0)));
    __m128i hi = _mm_add_epi16(lo, _mm_set1_epi16(static_cast<int16_t>(8 * b)));
    const __m128i cv = _mm_set1_epi16(static_cast<int16_t>(c));
    for (int y = 0; y < 16; ++y) {
        const __m128i l = _mm_srai_epi16(lo, 5), h = _mm_srai_epi16(hi, 5);
        const __m128i packed = _mm_packus_epi16(l, h);
        store8(out + y * stride, packed);
        store8(out + y * stride + 8, _mm_unpackhi_epi64(packed, packed));
        lo = _mm_add_epi16(lo, cv);
        hi = _mm_add_epi16(hi, cv);
    }
}

// ---- 4x4 ----

// Every directional 4x4 prediction sample is an edge sample, a three-tap
// filtered edge sample or a two-tap average of the extended edge
// x[0 .. 14] = l3, l3, l2, l1, l0, M, t0 .. t7, t7.  The candidates compute
// both filtered rows at once and gather each mode through an index table
// into [edge (0 ..) | three-tap (16 ..) | two-tap (32 ..)].
struct GatherTables {
    uint8_t idx[9][16];
};

GatherTables makeTables()
{
    GatherTables t{};
    enum { E = 0, F3 = 16, F2 = 32 };
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int k = 4 * y + x;
            t.idx[0][k] = static_cast<uint8_t>(E + 6 + x);
            t.idx[1][k] = static_cast<uint8_t>(E + 4 - y);
            t.idx[2][k] = 0; // DC is not gathered
            t.idx[3][k] = static_cast<uint8_t>(F3 + 7 + x + y);
            t.idx[4][k] = static_cast<uint8_t>(F3 + 5 + x - y);
            {
                const int z = 2 * x - y;
                int v;
                if (z >= 0 && !(z & 1))
                    v = F2 + 5 + x - (y >> 1);
                else if (z > 0)
                    v = F3 + 5 + x - (y >> 1);
                else if (z == -1)
                    v = F3 + 5;
                else
                    v = F3 + 6 - y;
                t.idx[5][k] = static_cast<uint8_t>(v);
            }
            {
                const int z = 2 * y - x;
                int v;
                if (z >= 0 && !(z & 1))
                    v = F2 + 4 - y + (x >> 1);
                else if (z > 0)
                    v = F3 + 5 - y + (x >> 1);
                else if (z == -1)
                    v = F3 + 5;
                else
                    v = F3 + 4 + x;
                t.idx[6][k] = static_cast<uint8_t>(v);
            }
            {
                const int i = x + (y >> 1);
                t.idx[7][k] = static_cast<uint8_t>((y & 1) ? F3 + 7 + i : F2 + 6 + i);
            }
            {
                const int z = x + 2 * y, i = y + (x >> 1);
                int v;
                if (z > 5)
                    v = E + 1;
                else if (z == 5)
                    v = F3 + 1;
                else if (z & 1)
                    v = F3 + 3 - i;
                else
                    v = F2 + 3 - i;
                t.idx[8][k] = static_cast<uint8_t>(v);
            }
        }
    return t;
}

const GatherTables &tables()
{
    static const GatherTables t = makeTables();
    return t;
}

inline __m128i loadWords(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// The gather source of a block's edge: all[0 ..] edge, all[16 ..] three-tap,
// all[32 ..] two-tap.
void filteredEdge(const TrovIntra4x4Edge &g, int16_t all[48])
{
    // Extended edge as 16-bit values, with a spare lane on each side.
    alignas(16) int16_t ext[24] = {};
    ext[1] = g.e[0];
    for (int i = 0; i < 13; ++i)
        ext[2 + i] = g.e[i];
    ext[15] = g.e[12];
    ext[16] = g.e[12];
    const __m128i two = _mm_set1_epi16(2);
    for (int h = 0; h < 2; ++h) {
        const __m128i c = loadWords(ext + 1 + 8 * h), l = loadWords(ext + 8 * h), r = loadWords(ext + 2 + 8 * h);
        const __m128i f3 =
            _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(l, r), _mm_add_epi16(_mm_slli_epi16(c, 1), two)), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(all + 8 * h), c);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(all + 16 + 8 * h), f3);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(all + 32 + 8 * h), _mm_avg_epu16(c, r));
    }
}

// The gather tables as byte shuffles: for each mode one shuffle per source
// (edge, three-tap, two-tap), lanes taken from another source set to 0x80
// (a zero byte), so the three shuffles ORed together are the prediction;
// and the same for the mode pairs (0, 1), (3, 4), (5, 6) and (7, 8), the
// first mode in the low 16 bytes.
struct ShuffleTables {
    alignas(16) uint8_t sel[9][3][16];
    alignas(32) uint8_t pair[4][3][32];
};

constexpr int kPairFirst[4] = {0, 3, 5, 7};

const ShuffleTables &shuffles()
{
    static const ShuffleTables s = [] {
        ShuffleTables r{};
        const GatherTables &t = tables();
        for (int m = 0; m < 9; ++m)
            for (int k = 0; k < 16; ++k)
                for (int src = 0; src < 3; ++src)
                    r.sel[m][src][k] = static_cast<uint8_t>(t.idx[m][k] / 16 == src ? t.idx[m][k] % 16 : 0x80);
        for (int p = 0; p < 4; ++p)
            for (int src = 0; src < 3; ++src) {
                std::memcpy(r.pair[p][src], r.sel[kPairFirst[p]][src], 16);
                std::memcpy(r.pair[p][src] + 16, r.sel[kPairFirst[p] + 1][src], 16);
            }
        return r;
    }();
    return s;
}

int dc4x4Of(const TrovIntra4x4Edge &g)
{
    int st = 0, sl = 0;
    for (int i = 0; i < 4; ++i) {
        st += g.e[5 + i];
        sl += g.e[i];
    }
    return trovintra::dc4x4(st, sl, g.top, g.left);
}

} // namespace

void trovIntraPred16x16CandidatesSimd(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                      const uint8_t *leftColumn, uint8_t *const (*predRows)[16])
{
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    trovIntra16x16DcVertHorzMmx(predRows, topLine, leftColumn, av.top, av.left);
    if (av.top && av.left && av.topLeft)
        trovIntra16x16PlaneMmx(firstRow(predRows[3]), rowStride(predRows[3]), topLine, leftColumn);
}

// ---- AVX2 16x16 candidates ----
// Two rows a 256-bit register (row r in the low lane, r + 1 in the high
// one), stored with one 32-byte store where the rows are 16 bytes apart,
// as in the encoder's candidate buffers, else with two 16-byte stores.
namespace {


template<bool Packed> struct RowPairs {
    uint8_t *out;
    int stride;
    TROV_TARGET_AVX2 void put(int r, __m256i v) const
    {
        if (Packed) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16 * r), v);
            return;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + r * stride), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (r + 1) * stride), _mm256_extracti128_si256(v, 1));
    }
};

template<bool Packed> TROV_TARGET_AVX2 inline void fillRows(uint8_t *out, int stride, __m256i v)
{
    const RowPairs<Packed> rows{out, stride};
    for (int r = 0; r < 16; r += 2)
        rows.put(r, v);
}

// The byte picks of horizontalRows: byte 2k of the left column across the
// low lane and 2k + 1 across the high one, for k = 0 .. 7. Read from memory,
// each pick costs a load instead of an add on the vector ports.
struct HorizontalPicks {
    alignas(32) uint8_t pick[8][32];
    constexpr HorizontalPicks() : pick()
    {
        for (int k = 0; k < 8; ++k)
            for (int i = 0; i < 32; ++i)
                pick[k][i] = static_cast<uint8_t>(2 * k + (i >> 4));
    }
};
constexpr HorizontalPicks kHorizontalPicks;

template<bool Packed> TROV_TARGET_AVX2 inline void horizontalRows(uint8_t *out, int stride, const uint8_t *left)
{
    const RowPairs<Packed> rows{out, stride};
    const __m256i l = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(left)));
    for (int r = 0; r < 16; r += 2)
        rows.put(r, _mm256_shuffle_epi8(
                        l, _mm256_load_si256(reinterpret_cast<const __m256i *>(kHorizontalPicks.pick[r >> 1]))));
}

// The plane's a, b and c with both gradients in one multiply-add: the far
// samples top[8 .. 15] and left[8 .. 15] against the near ones in reverse,
// top[6] .. top[-1] and left[6] .. left[0], top[-1].
TROV_TARGET_AVX2 inline PlaneCoefficients planeCoefficientsAvx2(const uint8_t *top, const uint8_t *left)
{
    const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m128i far = _mm_unpacklo_epi64(load8(top + 8), load8(left + 8));
    // (top[-1] .. top[6] | top[-1], left[0] .. left[6]) before the reversal.
    const __m128i leftShifted = _mm_insert_epi8(_mm_slli_si128(load8(left), 1), top[-1], 0);
    const __m128i near = _mm_shuffle_epi8(_mm_unpacklo_epi64(load8(top - 1), leftShifted), reverse);
    const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(far), _mm256_cvtepu8_epi16(near));
    const __m256i w = _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8);
    const __m256i m = _mm256_madd_epi16(d, w);
    // (H, V) in the low two lanes after two horizontal adds.
    __m128i hv = _mm_hadd_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    hv = _mm_hadd_epi32(hv, hv);
    const int H = _mm_cvtsi128_si32(hv), V = _mm_extract_epi32(hv, 1);
    return {16 * (left[15] + top[15]), (5 * H + 32) >> 6, (5 * V + 32) >> 6};
}

template<bool Packed>
TROV_TARGET_AVX2 inline void planeRows(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left)
{
    const RowPairs<Packed> rows{out, stride};
    const PlaneCoefficients k = planeCoefficientsAvx2(top, left);
    // Row values in 16-bit lanes as in the SSE2 form (|value| < 20000):
    // columns 0-7 of row r in the low lane of y0 and of row r + 1 in its high
    // lane, columns 8-15 of the same rows in y1, so that packus, which works
    // per lane, puts row r in the low lane and row r + 1 in the high one with
    // no shuffle across the lanes.
    const __m256i ramp = _mm256_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0, -7, -6, -5, -4, -3, -2, -1, 0);
    const __m256i start = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m256i b = _mm256_set1_epi16(static_cast<int16_t>(k.b));
    const __m256i c = _mm256_set1_epi16(static_cast<int16_t>(k.c)), c2 = _mm256_add_epi16(c, c);
    __m256i y0 = _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(k.a + 16 - 7 * k.c)),
                                  _mm256_add_epi16(_mm256_mullo_epi16(b, ramp), _mm256_mullo_epi16(c, start)));
    __m256i y1 = _mm256_add_epi16(y0, _mm256_slli_epi16(b, 3));
    for (int r = 0; r < 16; r += 2) {
        rows.put(r, _mm256_packus_epi16(_mm256_srai_epi16(y0, 5), _mm256_srai_epi16(y1, 5)));
        y0 = _mm256_add_epi16(y0, c2);
        y1 = _mm256_add_epi16(y1, c2);
    }
}

TROV_TARGET_AVX2 inline int sum16(const uint8_t *p)
{
    const __m128i s = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128());
    return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_unpackhi_epi64(s, s)));
}

template<bool Packed>
TROV_TARGET_AVX2 void candidates16x16Avx2(const TrovIntraAvail &av, const uint8_t *top, const uint8_t *left,
                                          uint8_t *const (*predRows)[16])
{
    if (av.top)
        fillRows<Packed>(firstRow(predRows[0]), rowStride(predRows[0]),
                         _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(top))));
    if (av.left)
        horizontalRows<Packed>(firstRow(predRows[1]), rowStride(predRows[1]), left);
    const int dc = trovintra::dc16x16Value(av.top ? sum16(top) : 0, av.left ? sum16(left) : 0, av.top, av.left);
    fillRows<Packed>(firstRow(predRows[2]), rowStride(predRows[2]), _mm256_set1_epi8(static_cast<char>(dc)));
    if (av.top && av.left && av.topLeft)
        planeRows<Packed>(firstRow(predRows[3]), rowStride(predRows[3]), top, left);
}

} // namespace

TROV_TARGET_AVX2 void trovIntraPred16x16CandidatesAvx2(TrovMacroblock *mb, TrovCodingContext *cc,
                                                       const uint8_t *topLine, const uint8_t *leftColumn,
                                                       uint8_t *const (*predRows)[16])
{
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    bool packed = true;
    for (int m = 0; m < 4; ++m)
        packed = packed && rowStride(predRows[m]) == 16;
    if (packed)
        candidates16x16Avx2<true>(av, topLine, leftColumn, predRows);
    else
        candidates16x16Avx2<false>(av, topLine, leftColumn, predRows);
}

void trovIntraPred4x4CandidatesSimd(TrovMacroblock *mb, TrovCodingContext *cc, TrovContext *, const uint8_t *src,
                                    void *, const uint8_t *topLine, const uint8_t *leftColumn, int x, int y,
                                    int srcOffset)
{
    for (int m = 0; m < 9; ++m)
        cc->intra4x4Residual[m][0] = 0x7fff;
    const TrovIntra4x4Edge g = trovIntra4x4GatherEnc(mb, cc, topLine, leftColumn, x, y);
    alignas(16) int16_t all[48];
    filteredEdge(g, all);

    // The source block as 16-bit rows.
    __m128i srcRows[2];
    {
        int32_t rows[4];
        for (int r = 0; r < 4; ++r)
            std::memcpy(&rows[r], src + srcOffset + cc->lumaRowOffset[r], 4);
        const __m128i z = _mm_setzero_si128();
        srcRows[0] = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(rows[0]), _mm_cvtsi32_si128(rows[1])), z);
        srcRows[1] = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(rows[2]), _mm_cvtsi32_si128(rows[3])), z);
    }

    const bool allowed[9] = {g.top,
                             g.left,
                             true,
                             g.top,
                             g.top && g.left && g.topLeft,
                             g.top && g.left && g.topLeft,
                             g.top && g.left && g.topLeft,
                             g.top,
                             g.left};
    const GatherTables &t = tables();
    for (int m = 0; m < 9; ++m) {
        if (!allowed[m])
            continue;
        alignas(16) int16_t pred[16];
        if (m == 2) {
            const int dc = dc4x4Of(g);
            for (auto &v : pred)
                v = static_cast<int16_t>(dc);
        } else {
            for (int k = 0; k < 16; ++k)
                pred[k] = all[t.idx[m][k]];
        }
        int16_t *out = cc->intra4x4Residual[m];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         _mm_sub_epi16(srcRows[0], _mm_load_si128(reinterpret_cast<const __m128i *>(pred))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8),
                         _mm_sub_epi16(srcRows[1], _mm_load_si128(reinterpret_cast<const __m128i *>(pred + 8))));
    }
}

namespace {

// The three gather sources of an edge as bytes (edge, three-tap, two-tap):
// the extended edge x[0 .. 16] as filteredEdge builds it (a zero before and
// after), shuffled from the edge bytes as the centre, left and right
// neighbour of each lane.
__attribute__((target("ssse3"))) inline void gatherSources(const TrovIntra4x4Edge &g, __m128i source[3])
{
    // Read as the two 8-byte words the encoder stores it as (a wider read
    // would not be served from those two stores).
    static_assert(sizeof(TrovIntra4x4Edge) == 16, "the edge is read as two 8-byte loads");
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&g);
    const __m128i e = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes + 8)));
    const __m128i c = _mm_shuffle_epi8(e, _mm_setr_epi8(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 12));
    const __m128i l = _mm_shuffle_epi8(e, _mm_setr_epi8(-128, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12));
    const __m128i r = _mm_shuffle_epi8(e, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 12, -128));
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    auto threeTap = [&](__m128i lw, __m128i cw, __m128i rw) {
        return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(lw, rw), _mm_add_epi16(_mm_slli_epi16(cw, 1), two)), 2);
    };
    source[0] = c;
    source[1] =
        _mm_packus_epi16(threeTap(_mm_unpacklo_epi8(l, zero), _mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(r, zero)),
                         threeTap(_mm_unpackhi_epi8(l, zero), _mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(r, zero)));
    source[2] = _mm_avg_epu8(c, r);
}

} // namespace

__attribute__((target("ssse3"))) void trovIntra4x4PredictSsse3(const TrovIntra4x4Edge *edge, int mode, uint8_t *out,
                                                               int outStride)
{
    const TrovIntra4x4Edge &g = *edge;
    __m128i v;
    if (mode == 2) {
        v = _mm_set1_epi8(static_cast<char>(dc4x4Of(g)));
    } else {
        __m128i source[3];
        gatherSources(g, source);
        const __m128i *sel = reinterpret_cast<const __m128i *>(shuffles().sel[mode]);
        v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(source[0], _mm_load_si128(sel)),
                                      _mm_shuffle_epi8(source[1], _mm_load_si128(sel + 1))),
                         _mm_shuffle_epi8(source[2], _mm_load_si128(sel + 2)));
    }
    for (int r = 0; r < 4; ++r) {
        const uint32_t row = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
        std::memcpy(out + static_cast<ptrdiff_t>(r) * outStride, &row, 4);
        v = _mm_srli_si128(v, 4);
    }
}

namespace {

// The source block's rows 0 .. 1 and 2 .. 3 as 16-bit values, the rows
// read by the picture's row offsets.
inline void sourceRows(const TrovCodingContext *cc, const uint8_t *block, __m128i rows[2])
{
    int32_t r[4];
    for (int i = 0; i < 4; ++i)
        std::memcpy(&r[i], block + cc->lumaRowOffset[i], 4);
    const __m128i all = _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_cvtsi32_si128(r[0]), _mm_cvtsi32_si128(r[1])),
                                           _mm_unpacklo_epi32(_mm_cvtsi32_si128(r[2]), _mm_cvtsi32_si128(r[3])));
    rows[0] = _mm_unpacklo_epi8(all, _mm_setzero_si128());
    rows[1] = _mm_unpackhi_epi8(all, _mm_setzero_si128());
}

// The modes the neighbours allow as a mask (bit m for mode m): vertical,
// diagonal down-left and vertical-left need the top, horizontal and
// horizontal-up the left, the other three all three neighbours.
inline unsigned allowedModes(const TrovIntra4x4Edge &g)
{
    return 0x004u | (g.top ? 0x089u : 0u) | (g.left ? 0x102u : 0u) | (g.top && g.left && g.topLeft ? 0x070u : 0u);
}

// What both SIMD candidate kernels start from, with every residual block
// marked not computed: the block's edge, its source rows, the edge's gather
// sources and the modes the neighbours allow.
struct CandidateInputs {
    TrovIntra4x4Edge edge;
    __m128i rows[2];
    __m128i sources[3];
    unsigned allowed;
};

__attribute__((target("ssse3"))) inline CandidateInputs candidateInputs(const TrovMacroblock *mb, TrovCodingContext *cc,
                                                                        const uint8_t *block, const uint8_t *topLine,
                                                                        const uint8_t *leftColumn, int x, int y)
{
    for (int m = 0; m < 9; ++m)
        cc->intra4x4Residual[m][0] = 0x7fff;
    CandidateInputs in;
    in.edge = trovIntra4x4GatherEnc(mb, cc, topLine, leftColumn, x, y);
    sourceRows(cc, block, in.rows);
    gatherSources(in.edge, in.sources);
    in.allowed = allowedModes(in.edge);
    return in;
}

} // namespace

// The candidates' residuals with each prediction gathered by three byte
// shuffles of the edge's sources (as trovIntra4x4PredictSsse3 forms it) in
// place of sixteen single loads.
__attribute__((target("ssse3"))) void trovIntraPred4x4CandidatesSsse3(TrovMacroblock *mb, TrovCodingContext *cc,
                                                                      TrovContext *, const uint8_t *src, void *,
                                                                      const uint8_t *topLine, const uint8_t *leftColumn,
                                                                      int x, int y, int srcOffset)
{
    const CandidateInputs in = candidateInputs(mb, cc, src + srcOffset, topLine, leftColumn, x, y);
    const TrovIntra4x4Edge &g = in.edge;
    const __m128i zero = _mm_setzero_si128();
    const __m128i *srcRows = in.rows, *source = in.sources;
    const ShuffleTables &t = shuffles();
    const unsigned allowed = in.allowed;
    for (int m = 0; m < 9; ++m) {
        if (!(allowed >> m & 1u))
            continue;
        __m128i v;
        if (m == 2) {
            v = _mm_set1_epi8(static_cast<char>(dc4x4Of(g)));
        } else {
            const __m128i *sel = reinterpret_cast<const __m128i *>(t.sel[m]);
            v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(source[0], _mm_load_si128(sel)),
                                          _mm_shuffle_epi8(source[1], _mm_load_si128(sel + 1))),
                             _mm_shuffle_epi8(source[2], _mm_load_si128(sel + 2)));
        }
        int16_t *out = cc->intra4x4Residual[m];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_sub_epi16(srcRows[0], _mm_unpacklo_epi8(v, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_sub_epi16(srcRows[1], _mm_unpackhi_epi8(v, zero)));
    }
}

// The AVX2 form: the predictions of two modes gathered at once (the pairs'
// shuffles in the two 128-bit lanes over the same sources), every mode of a
// pair formed (a missing neighbour's samples are stand-ins) and only the
// allowed ones stored.
__attribute__((target("avx2"))) void trovIntraPred4x4CandidatesAvx2(TrovMacroblock *mb, TrovCodingContext *cc,
                                                                    TrovContext *, const uint8_t *src, void *,
                                                                    const uint8_t *topLine, const uint8_t *leftColumn,
                                                                    int x, int y, int srcOffset)
{
    const CandidateInputs in = candidateInputs(mb, cc, src + srcOffset, topLine, leftColumn, x, y);
    const TrovIntra4x4Edge &g = in.edge;
    const __m128i *srcRows = in.rows, *source = in.sources;
    const unsigned allowed = in.allowed;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i rowsLo = _mm256_broadcastsi128_si256(srcRows[0]), rowsHi = _mm256_broadcastsi128_si256(srcRows[1]);
    const __m256i s0 = _mm256_broadcastsi128_si256(source[0]), s1 = _mm256_broadcastsi128_si256(source[1]),
                  s2 = _mm256_broadcastsi128_si256(source[2]);
    const ShuffleTables &t = shuffles();
    for (int p = 0; p < 4; ++p) {
        const int first = kPairFirst[p];
        if (!(allowed >> first & 3u))
            continue;
        const __m256i *sel = reinterpret_cast<const __m256i *>(t.pair[p]);
        const __m256i v = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(s0, _mm256_load_si256(sel)),
                                                          _mm256_shuffle_epi8(s1, _mm256_load_si256(sel + 1))),
                                          _mm256_shuffle_epi8(s2, _mm256_load_si256(sel + 2)));
        // Rows 0 .. 1 and 2 .. 3 of both modes, the first mode in the low lanes.
        const __m256i lo = _mm256_sub_epi16(rowsLo, _mm256_unpacklo_epi8(v, zero));
        const __m256i hi = _mm256_sub_epi16(rowsHi, _mm256_unpackhi_epi8(v, zero));
        if (allowed >> first & 1u)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(cc->intra4x4Residual[first]),
                                _mm256_permute2x128_si256(lo, hi, 0x20));
        if (allowed >> (first + 1) & 1u)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(cc->intra4x4Residual[first + 1]),
                                _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    const __m128i dc = _mm_set1_epi8(static_cast<char>(dc4x4Of(g)));
    int16_t *out = cc->intra4x4Residual[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_sub_epi16(srcRows[0], _mm_unpacklo_epi8(dc, _mm_setzero_si128())));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8),
                     _mm_sub_epi16(srcRows[1], _mm_unpackhi_epi8(dc, _mm_setzero_si128())));
}
