// Intra 16x16 luma and 4:4:4 chroma residual coding.
#include "intra16x16_residual.h"

#include "quant.h"
#include "transform.h"
#include "transform_core.h"
#include "trov_types.h"

namespace {

// Turns residuals that are already formed into run/level lists and reconstructed picture samples,
// once for luma and once for a 4:4:4 chroma plane. Both paths transform the sixteen 4x4 blocks,
// pull out their DC values for a second 4x4 Hadamard stage, quantise DC and AC separately,
// dequantise, then run the inverse transform and add the prediction. The DC stage must be finished
// before reconstruction, because its dequantised results go back into position 0 of the blocks.
// Luma works in a local 32-bit array, while chroma overwrites the residual rows of the coding
// context. Bits are only added to the macroblock's coded block mask, so the caller has to start it
// from a known value.
inline int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }
inline int64_t withSign(int64_t m, int64_t c) { return c < 0 ? -m : m; }

// Forward core transform of the 4x4 block at column x of four residual rows,
// rows first, into 32-bit values (row-major).
void forward4x4(int16_t *const *rows, int x, int32_t *out)
{
    int32_t t[16];
    for (int i = 0; i < 4; ++i) {
        const int16_t *r = rows[i] + x;
        // The outer pair gives s and d, the inner pair u and e, so four outputs need no
        // multiplication beyond doubling. The row 10, 10, 10, 10 becomes 40, 0, 0, 0. Nothing is
        // normalised here; the quantisation factors absorb the gain of the transform.
        const int32_t s = r[0] + r[3], d = r[0] - r[3], u = r[1] + r[2], e = r[1] - r[2];
        t[4 * i] = s + u;
        t[4 * i + 1] = 2 * d + e;
        t[4 * i + 2] = s - u;
        t[4 * i + 3] = d - 2 * e;
    }
    for (int j = 0; j < 4; ++j) {
        const int32_t s = t[j] + t[12 + j], d = t[j] - t[12 + j], u = t[4 + j] + t[8 + j], e = t[4 + j] - t[8 + j];
        out[j] = s + u;
        out[4 + j] = 2 * d + e;
        out[8 + j] = s - u;
        out[12 + j] = d - 2 * e;
    }
}

// Inverse core transform of one 32-bit block and reconstruction. The
// dequantised coefficients of 8-bit residuals stay far inside 32 bits (the
// quantisation factor and the dequantisation scale of a position weigh
// against each other), so the sums are taken in 32 bits.
void inverse4x4Add(const int32_t *c, const uint8_t *const *pred, int px, int py, uint8_t *out, int outStride)
{
    int32_t r[16];
    for (int i = 0; i < 4; ++i) {
        const int32_t *p = c + 4 * i;
        // The halvings drop a bit, so the row pass has to come before the column pass: swapping
        // them could change rounding and let the encoder's picture drift from the decoder's.
        const int32_t e0 = p[0] + p[2], e1 = p[0] - p[2], e2 = (p[1] >> 1) - p[3], e3 = p[1] + (p[3] >> 1);
        r[4 * i] = e0 + e3;
        r[4 * i + 1] = e1 + e2;
        r[4 * i + 2] = e1 - e2;
        r[4 * i + 3] = e0 - e3;
    }
    for (int j = 0; j < 4; ++j) {
        const int32_t c0 = r[j], c1 = r[4 + j], c2 = r[8 + j], c3 = r[12 + j];
        const int32_t e0 = c0 + c2, e1 = c0 - c2, e2 = (c1 >> 1) - c3, e3 = c1 + (c3 >> 1);
        r[j] = e0 + e3;
        r[4 + j] = e1 + e2;
        r[8 + j] = e1 - e2;
        r[12 + j] = e0 - e3;
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t *p = pred[py + i] + px;
        uint8_t *o = out + i * outStride;
        for (int j = 0; j < 4; ++j) {
            // Adding 64 times the prediction before the shift equals adding it afterwards, with
            // one rounding. For r = -40 and p = 100 the sum is 6392, and 6392 >> 6 is 99. The
            // clamp is needed because quantisation error can push the sum outside 0 to 255.
            const int32_t u = (r[4 * i + j] + 64 * p[j] + 32) >> 6;
            o[j] = static_cast<uint8_t>(u < 0 ? 0 : u > 255 ? 255 : u);
        }
    }
}

// Appends a level to a run/level list under construction.
struct ListWriter {
    TrovLevelRunList *list;
    int count = 0;
    // Zeros seen since the last non-zero level; level() stores this count and resets it.
    int run = 0;
    explicit ListWriter(TrovLevelRunList *l) : list(l) { }
    void zero() { ++run; }
    // The scan 5, 0, 0, -1, 0 gives levels 5, -1 with runs 0, 2. The trailing zero is counted in
    // run but never stored.
    void level(int64_t v)
    {
        list->levels[count] = static_cast<int16_t>(v);
        list->runs[count] = static_cast<int16_t>(run);
        ++count;
        run = 0;
    }
    // Has to be called even for an empty list, since it writes both the zero terminator and the
    // count; without it readers would see the previous contents.
    void end()
    {
        list->levels[count] = 0;
        list->levels[TROV_RUN_LEVEL_COUNT_AT] = static_cast<int16_t>(count);
    }
};

inline int clampQp(int qp) { return qp < 0 ? 0 : qp > 51 ? 51 : qp; }

} // namespace

int trovTransformQuantLuma16x16(TrovCodingContext *cc, TrovMacroblock *mb, int mode)
{
    // The clamp keeps the table indexes valid: qp / 6 is at most 8 and selects the shift, qp % 6
    // selects the table row. The rounding offsets are indexed by the full qp instead.
    const int qp = clampQp(mb->qp);
    const int qp6 = qp / 6, qpRem = qp % 6;
    const int qbits = 15 + qp6;
    const int32_t *mf = cc->lumaQuantFactor[1][qpRem];
    const int16_t *ls = cc->lumaDequantScale[1][qpRem];
    const int32_t *off = cc->lumaRoundOffset[1][qp];
    int16_t *const *residual = cc->intra16x16ResidualRows[mode];
    uint8_t *const *pred = cc->intra16x16PredRows[mode];

    // Blocks by (block row, block column), each row-major.
    int32_t w[4][4][16];
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            forward4x4(residual + 4 * by, 4 * bx, w[by][bx]);

    // DC stage: element (row by, column bx) is the DC of block (bx, by).
    int64_t dc[16];
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            dc[4 * by + bx] = w[by][bx][0];
    trovHadamardHalvedPass(dc, 1);
    ListWriter dcList(&cc->lumaDcList);
    // The DC shift is one bit longer than the AC shift, so the offset is doubled to keep the same
    // rounding fraction. At qp 28 qbits is 19; with mf[0] = 8192, off[0] = 174762 and d = 1000,
    // (8192000 + 349524) >> 20 gives level 8.
    const int64_t dcRounding = 2 * static_cast<int64_t>(off[0]);
    for (int k = 0; k < 16; ++k) {
        const int pos = kTrovZigZag4x4[k];
        const int64_t d = dc[pos];
        const int64_t level = withSign((magnitude(d) * mf[0] + dcRounding) >> (qbits + 1), d);
        // The level replaces the coefficient, so the second Hadamard pass below starts from what
        // the decoder will read.
        dc[pos] = level;
        if (level != 0)
            dcList.level(level);
        else
            dcList.zero();
    }
    dcList.end();
    trovHadamardHalvedPass(dc, 0);
    // Scaling multiplies by a power of two because the levels may be negative. The shift of 6,
    // against 4 for AC, makes the DC result a quarter of an AC value with the same level and
    // scale.
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            w[by][bx][0] = static_cast<int32_t>((((dc[4 * by + bx] * ls[0]) * (int64_t(1) << qp6)) + 32) >> 6);

    int cbp = 0;
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            int32_t *c = w[by][bx];
            // Levels and dequantised values by raster position, then the
            // list in scan order. For an 8-bit residual |c| x MF + offset
            // stays below 2^32 whatever the scaling lists, and the
            // dequantised value far inside 32 bits.
            int32_t level[16];
            // Collects the magnitudes of the AC levels, so that a block without any skips the scan
            // and gets an empty list.
            unsigned any = 0;
            for (int pos = 1; pos < 16; ++pos) {
                const int32_t v = c[pos];
                const uint32_t m = static_cast<uint32_t>(v < 0 ? -v : v);
                const int32_t q = static_cast<int32_t>(
                    (m * static_cast<uint32_t>(mf[pos]) + static_cast<uint32_t>(off[pos])) >> qbits);
                level[pos] = v < 0 ? -q : q;
                any |= static_cast<unsigned>(q);
                c[pos] = ((level[pos] * ls[pos] * (1 << qp6)) + 8) >> 4;
            }
            // Lists are grouped by 8x8 block and then by 4x4 block inside it: bx = 2, by = 1 goes
            // to lumaLists[1][2].
            ListWriter list(&cc->lumaLists[bx / 2 + 2 * (by / 2)][(bx % 2) + 2 * (by % 2)]);
            const bool coded = any != 0;
            for (int k = 1; k < 16 && coded; ++k) {
                const int32_t l = level[kTrovZigZag4x4[k]];
                if (l != 0)
                    list.level(l);
                else
                    list.zero();
            }
            list.end();
            if (coded) {
                // One coded AC block raises the pattern for the whole macroblock, as Intra 16x16
                // signals AC for all four 8x8 blocks or for none. DC levels don't count here.
                cbp = 15;
                mb->codedBlockMask |= uint64_t(1) << (4 * by + bx);
            }
        }

    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            inverse4x4Add(w[by][bx], pred, 4 * bx, 4 * by, cc->mbRowLuma + 4 * by * cc->lumaStride + 4 * bx,
                          cc->lumaStride);
    return cbp;
}

int trovTransformQuantChroma(TrovMacroblock *mb, TrovCodingContext *cc, uint8_t *const *predRows, uint8_t *planeBase,
                             int plane, int chromaMode, int cbpSoFar)
{
    const int qpc = trovChromaQp(clampQp(cc->qp));
    const int qp6 = qpc / 6, m = qpc % 6;
    const int qbits = 15 + qp6;
    // The offset depends on the slice type. It is used as it is for AC and doubled for DC, whose
    // shift is one bit longer.
    const int64_t f = trovDefaultRoundingOffset(qbits, cc->sliceType == TROV_SLICE_I);
    // Reconstruction uses the dequantisation scales the decoder applies
    // (LevelScale4x4 with the scaling-list weights), so both agree when
    // matrices are configured; with flat matrices this is 16 x V4.
    const int16_t *ls = cc->chromaDequantScale[plane][mb->isInter ? 0 : 1][m];
    int16_t *const *rows = cc->chromaResidualRows[plane][chromaMode];
    int cbp = cbpSoFar;

    // The transform replaces the residual in the rows, so what is stored under chromaMode can't be
    // coded a second time after this call.
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            trovForwardTransform4x4InPlace(cc, rows, 4 * bx, 4 * by);

    int64_t dc[16];
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            dc[4 * by + bx] = rows[4 * by][4 * bx];
    trovHadamardHalvedPass(dc, 1);
    ListWriter dcList(&cc->chromaDcLists[plane]);
    const int mf0 = trovFlatQuantFactor(m, 0);
    for (int k = 0; k < 16; ++k) {
        const int pos = kTrovZigZag4x4[k];
        const int64_t d = dc[pos];
        const int64_t level = withSign((magnitude(d) * mf0 + 2 * f) >> (qbits + 1), d);
        dc[pos] = level;
        if (level != 0) {
            // A single DC level marks all sixteen blocks of the plane, bits 16 to 31 for plane 0
            // and 32 to 47 for plane 1. The pattern rises to at least 1, but a 2 left by the other
            // plane is kept.
            mb->codedBlockMask |= uint64_t(0xffff) << (16 + 16 * plane);
            if (cbp < 1)
                cbp = 1;
            dcList.level(level);
        } else {
            dcList.zero();
        }
    }
    dcList.end();
    trovHadamardHalvedPass(dc, 0);
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            int64_t g = (((dc[4 * by + bx] * ls[0]) * (int64_t(1) << qp6)) + 32) >> 6;
            rows[4 * by][4 * bx] = static_cast<int16_t>(g);
        }

    for (int k = 0; k < 16; ++k) {
        // k walks the blocks 8x8 by 8x8, so k = 6 is the block at bx = 2, by = 1.
        const int bx = 2 * ((k / 4) % 2) + (k % 2), by = 2 * (k / 8) + (k % 4) / 2;
        ListWriter list(&cc->chromaAcLists[4 * plane + by][bx]);
        // Starts at 1 because position 0 already holds the dequantised DC.
        for (int s = 1; s < 16; ++s) {
            const int pos = kTrovZigZag4x4[s];
            int16_t &c = rows[4 * by + pos / 4][4 * bx + pos % 4];
            const int64_t v = c;
            const int64_t level = withSign((magnitude(v) * trovFlatQuantFactor(m, pos) + f) >> qbits, v);
            if (level != 0) {
                mb->codedBlockMask |= uint64_t(1) << (16 + 16 * plane + k);
                cbp = 2;
                list.level(level);
            } else {
                list.zero();
            }
            // Stored for zero levels too, since the inverse transform reads these rows. Level 3
            // with scale 160 and qp6 = 5 gives (15360 + 8) >> 4 = 960.
            c = static_cast<int16_t>((((level * ls[pos]) * (int64_t(1) << qp6)) + 8) >> 4);
        }
        list.end();
    }

    // base carries the horizontal position of the macroblock, and the offsets, starting at its top
    // row, carry the vertical one.
    uint8_t *base = planeBase + cc->chromaMbLeft;
    const int32_t *offsets = cc->chromaRowOffset + cc->chromaMbTop;
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            trovInverseTransform4x4ToPicture(cc, rows, predRows, base, 4 * bx, 4 * by, offsets);
    return cbp;
}
