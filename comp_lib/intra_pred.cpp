// Portable intra prediction (Intra_4x4, Intra_16x16 and chroma), with the
// sample rules of the standard's intra clauses; missing samples are 128.
// The rules shared with the candidate kernels are in intra_pred_modes.h, the
// candidate kernels that have SIMD twins in intra_pred_scalar.cpp.
#include "intra_pred.h"

#include <cstddef>
#include <cstring>

#include "codec_context.h"
#include "intra_pred_modes.h"
#include "trov_types.h"

using namespace trovintra;

namespace {

// Builds intra predictions from the samples above and to the left of a macroblock. Availability is
// settled first, from one of two sets of flags, and then decides which samples count and which
// modes may run. The 4x4 path packs its neighbours into a 16-byte edge and hands that to a
// predictor, while the 16x16 and chroma paths read the top line and left column directly. The
// candidate functions fill one buffer per chroma mode for the encoder to compare. The decoder
// functions write the one requested mode into the context's prediction buffers, and return -1
// after reporting a mode they refuse.
const char kFile[] = "comp_lib/intra_pred";

// Only reports; each caller returns -1 itself, before anything has been written to the prediction
// buffer.
void refuse(int line, const char *text, int code) { trovReportError(kFile, line, text, code); }

} // namespace

TrovIntraAvail trovIntraAvailability(const TrovCodingContext *cc, const TrovMacroblock *mb)
{
    // With constrained intra prediction, neighbours that are not intra coded must not be used, so
    // a separate set of flags applies. Going through this function keeps encoder and decoder on
    // the same choice.
    if (cc->constrainedIntraPred)
        return {mb->availIntraTop != 0, mb->availIntraLeft != 0, mb->availIntraTopLeft != 0,
                mb->availIntraTopRight != 0};
    return {mb->availTop != 0, mb->availLeft != 0, mb->availTopLeft != 0, mb->availTopRight != 0};
}

void trovIntra4x4Predict(const TrovIntra4x4Edge *edge, int mode, uint8_t *out, int os)
{
    // Makes no check of the mode or the neighbours; the edge must have been gathered for this very
    // block.
    trovintra::predict4x4(*edge, mode, out, os);
}

namespace {

// Gathering shared by encoder and decoder: `inside` is the macroblock's own
// reconstruction (row stride insideStride) for samples inside it; av is the
// macroblock's availability (trovIntraAvailability).  The edge is put
// together in two 8-byte words and stored as those two words, which the
// SIMD kernels read back as the same two words: a wide read of an edge
// written byte by byte would wait for the bytes to reach the cache first.
TrovIntra4x4Edge gather4x4(const TrovIntraAvail &av, const TrovCodingContext *cc, const uint8_t *topLine,
                           const uint8_t *leftColumn, const uint8_t *inside, int insideStride, int x, int y,
                           bool topLeftAvail)
{
    // Past the first row or column the neighbour lies inside the macroblock itself and exists
    // whatever the macroblock's own flags say.
    const bool top = y > 0 || av.top;
    const bool left = x > 0 || av.left;
    // At y = 0 the samples come from the saved line rather than the picture, which the loop filter
    // may already have changed.
    const uint8_t *topRow = y == 0 ? topLine + x : inside + (y - 1) * insideStride + x;
    // t0 .. t3 in the low half, t4 .. t7 in the high one.
    uint64_t topSamples = 0x8080808080808080ull;
    if (top) {
        uint32_t t03, t47;
        std::memcpy(&t03, topRow, 4);
        // If the top-right block can't be used, t3 stands in for t4 to t7. The multiplication
        // copies one byte into four: 0x32 becomes 0x32323232.
        if (cc->blockTopRightAvail[y >> 2][x >> 2])
            std::memcpy(&t47, topRow + 4, 4);
        else
            t47 = 0x01010101u * topRow[3];
        topSamples = uint64_t(t03) | uint64_t(t47) << 32;
    }
    // l3 .. l0 from the low byte up.
    uint64_t leftSamples = 0x80808080u;
    if (left) {
        const uint8_t *column = x == 0 ? leftColumn + y : inside + y * insideStride + x - 1;
        // The saved column is contiguous, whereas a column inside the reconstruction is one row
        // stride apart.
        const long step = x == 0 ? 1 : insideStride;
        leftSamples = uint64_t(column[3 * step]) | uint64_t(column[2 * step]) << 8 | uint64_t(column[step]) << 16 |
                      uint64_t(column[0]) << 24;
    }
    // y == 0 has to be tested before x == 0: the first block's corner is topLine[-1], and the
    // saved left column has no sample above its first.
    const uint64_t corner = !topLeftAvail ? 128
                            : y == 0      ? topLine[x - 1]
                            : x == 0      ? leftColumn[y - 1]
                                          : inside[(y - 1) * insideStride + x - 1];
    // e[0 .. 3] = l3 .. l0, e[4] = M, e[5 .. 12] = t0 .. t7, then the flags.
    uint64_t words[2] = {leftSamples | corner << 32 | topSamples << 40,
                         topSamples >> 24 | uint64_t(top) << 40 | uint64_t(left) << 48 | uint64_t(topLeftAvail) << 56};
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    words[0] = __builtin_bswap64(words[0]);
    words[1] = __builtin_bswap64(words[1]);
#endif
    // Bits 40, 48 and 56 of the second word are its bytes 5 to 7, hence bytes 13 to 15 of the
    // edge. Reordering the fields of the struct would break the packing, which this assertion
    // catches.
    static_assert(sizeof(TrovIntra4x4Edge) == 16 && offsetof(TrovIntra4x4Edge, top) == 13 &&
                      offsetof(TrovIntra4x4Edge, left) == 14 && offsetof(TrovIntra4x4Edge, topLeft) == 15,
                  "the edge is the two words' 16 bytes");
    TrovIntra4x4Edge g;
    std::memcpy(reinterpret_cast<uint8_t *>(&g), &words[0], 8);
    std::memcpy(reinterpret_cast<uint8_t *>(&g) + 8, &words[1], 8);
    return g;
}

} // namespace

TrovIntra4x4Edge trovIntra4x4GatherEnc(const TrovMacroblock *mb, const TrovCodingContext *cc, const uint8_t *topLine,
                                       const uint8_t *leftColumn, int x, int y)
{
    // Neighbours inside the macroblock are read from intra4x4Recon, 16 bytes a row, so earlier
    // blocks must be reconstructed there before this one is gathered. The corner flag comes from a
    // table by block position.
    return gather4x4(trovIntraAvailability(cc, mb), cc, topLine, leftColumn, cc->intra4x4Recon, 16, x, y,
                     cc->blockTopLeftAvail[y >> 2][x >> 2] != 0);
}

// ---- 16x16 luma and chroma ----

void trovIntra16x16Dc(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left, bool haveTop, bool haveLeft)
{
    trovintra::dc16x16(out, stride, top, left, haveTop, haveLeft);
}

void trovIntra16x16Plane(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left)
{
    trovintra::plane16x16(out, stride, top, left);
}

namespace {

// Chroma plane prediction of an 8x8 (4:2:0) block.
void chromaPlane8(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left)
{
    // Row -1 of the left column is the corner sample, which is kept in the top line; the last step
    // of V needs it.
    auto L = [&](int y) { return y < 0 ? top[-1] : left[y]; };
    int H = 0, V = 0;
    for (int i = 0; i < 4; ++i) {
        // Weighs differences taken symmetrically around column 3. If the top line, corner
        // included, rises by 2 a sample, H = 4 + 16 + 36 + 64 = 120.
        H += (i + 1) * (top[4 + i] - top[2 - i]);
        V += (i + 1) * (L(4 + i) - L(2 - i));
    }
    const int a = 16 * (left[7] + top[7]);
    // Slopes in units of 1/32 sample: H = 120 gives b = 4112 >> 6 = 64, which the final shift by 5
    // turns back into 2 a sample.
    const int b = (34 * H + 32) >> 6, c = (34 * V + 32) >> 6;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            out[y * stride + x] = clip255((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
}

// DC of one 4x4 chroma block at (bx, by) by rule 0/3 both, 1 top first,
// 2 left first.
int chromaBlockDc(const uint8_t *top, const uint8_t *left, int bx, int by, int rule, bool haveTop, bool haveLeft)
{
    int st = 0, sl = 0;
    // Both sides are summed whatever the flags say, so top and left must point at readable samples
    // even when a neighbour is missing. dc4x4 gets the flags along with the sums.
    for (int i = 0; i < 4; ++i) {
        st += top[bx + i];
        sl += left[by + i];
    }
    return dc4x4(st, sl, haveTop, haveLeft, rule);
}

void chromaDc8(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left, bool haveTop, bool haveLeft)
{
    // The top-right block prefers the top samples and the bottom-left block the left ones, as
    // those are the neighbours it touches. The other two blocks use both sides.
    static const int rule[4] = {0, 1, 2, 3};
    for (int b = 0; b < 4; ++b) {
        const int bx = 4 * (b & 1), by = 4 * (b >> 1);
        const int dc = chromaBlockDc(top, left, bx, by, rule[b], haveTop, haveLeft);
        for (int r = 0; r < 4; ++r)
            std::memset(out + (by + r) * stride + bx, dc, 4);
    }
}

// Sample positions of the sixteen blocks in coding order, 8x8 by 8x8: block 6 is at x = 8, y = 4.
// TrovChromaDcRule is indexed in this same order, so the three tables must change together.
const uint8_t kBlockX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
const uint8_t kBlockY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};

void chromaDc16(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left, bool haveTop, bool haveLeft)
{
    for (int b = 0; b < 16; ++b) {
        const int dc = chromaBlockDc(top, left, kBlockX[b], kBlockY[b], TrovChromaDcRule[b], haveTop, haveLeft);
        for (int r = 0; r < 4; ++r)
            std::memset(out + (kBlockY[b] + r) * stride + kBlockX[b], dc, 4);
    }
}


} // namespace


// Rule 0 is the corner block, 1 the rest of the top row, 2 the rest of the left column and 3 the
// blocks that touch neither edge. Block 8, at (0, 8), therefore has rule 2.
const uint8_t TrovChromaDcRule[16] = {0, 1, 2, 3, 1, 1, 3, 3, 2, 3, 2, 3, 3, 3, 3, 3};

// DC is written on every call, but the other three modes only when their neighbours exist. A
// skipped mode leaves old data in its buffer, so the caller must not weigh it as a candidate.
void trovIntraPredChroma420Candidates(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                      const uint8_t *leftColumn, int plane)
{
    uint8_t *const *rows[4];
    // These pointers live only for this call; the context's own row tables are not filled in.
    uint8_t *fallback[4][16];
    for (int m = 0; m < 4; ++m) {
        rows[m] = cc->chromaPredRows[plane & 1][m];
        if (!rows[m][0]) { // row pointers not set up: the buffers themselves, rows 16 apart
            for (int r = 0; r < 16; ++r)
                fallback[m][r] = cc->chromaPred[plane & 1][m] + 16 * r;
            rows[m] = fallback[m];
        }
    }
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool top = av.top, left = av.left;
    chromaDc8(firstRow(rows[0]), rowStride(rows[0]), topLine, leftColumn, top, left);
    if (left)
        horizontal(firstRow(rows[1]), rowStride(rows[1]), leftColumn, 8);
    if (top)
        vertical(firstRow(rows[2]), rowStride(rows[2]), topLine, 8);
    if (top && left && av.topLeft)
        chromaPlane8(firstRow(rows[3]), rowStride(rows[3]), topLine, leftColumn);
}

// Unlike the 4:2:0 function, this one fills horizontal and vertical without looking at
// availability. Both lines must be readable, and the caller has to leave out modes whose neighbour
// is missing. Only plane prediction is held back.
void trovIntraPredChromaCandidates(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                   const uint8_t *leftColumn, uint8_t *const (*predRows)[16])
{
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool top = av.top, left = av.left;
    chromaDc16(firstRow(predRows[0]), rowStride(predRows[0]), topLine, leftColumn, top, left);
    horizontal(firstRow(predRows[1]), rowStride(predRows[1]), leftColumn, 16);
    vertical(firstRow(predRows[2]), rowStride(predRows[2]), topLine, 16);
    if (top && left && av.topLeft)
        trovIntra16x16Plane(firstRow(predRows[3]), rowStride(predRows[3]), topLine, leftColumn);
}

// ---- Decoder ----

int trovIntraPredLuma16x16(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine, const uint8_t *leftColumn,
                           int mode)
{
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    uint8_t *out = cc->mbPredLuma;
    switch (mode) {
    case 0: vertical(out, 16, topLine, 16); return 0;
    case 1: horizontal(out, 16, leftColumn, 16); return 0;
    case 2: trovIntra16x16Dc(out, 16, topLine, leftColumn, av.top, av.left); return 0;
    case 3:
        // Plane prediction takes its gradients across the corner, so top and left alone are not
        // enough.
        if (!(av.top && av.left && av.topLeft)) {
            refuse(__LINE__, "invalid 16x16 intra pred Mode PLANE_16", 300);
            return -1;
        }
        trovIntra16x16Plane(out, 16, topLine, leftColumn);
        return 0;
    default: refuse(__LINE__, "16x16_Intrapred Error: illegal prediction mode input\n", 300); return -1;
    }
}

int trovIntraPredLuma4x4(TrovMacroblock *mb, TrovCodingContext *cc, TrovIntra4x4PredictFn predict,
                         const uint8_t *pictureLuma, const uint8_t *topLine, const uint8_t *leftColumn, int x, int y,
                         int mode)
{
    // Reduces picture coordinates to a block position inside the macroblock: x = 52 gives 4.
    // pictureLuma must therefore point at the macroblock's first sample, not at the picture's.
    x &= 12;
    y &= 12;
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool top = y > 0 || av.top, left = x > 0 || av.left;
    // Inside the macroblock the corner exists whenever top and left do; the
    // first block's corner belongs to the top-left macroblock.
    const bool corner = (x == 0 && y == 0) ? (av.topLeft != 0) : (top && left);
    switch (mode) {
    // Modes 3 and 7 predict from the row above and its continuation to the right, so the left side
    // doesn't matter to them.
    case 3:
        if (!top) {
            refuse(__LINE__, "warning: Intra_4x4_Diagonal_Down_Left prediction mode not allowed at mb\n", 300);
            return -1;
        }
        break;
    case 7:
        if (!top) {
            refuse(__LINE__, "warning: Intra_4x4_Vertical_Left prediction mode not allowed at mb\n", 300);
            return -1;
        }
        break;
    // These three directions cross the corner and read samples on both sides of it.
    case 4:
    case 5:
    case 6:
        if (!top || !left || !corner) {
            static const char *const texts[3] = {
                "Intra_4x4_Diagonal_Down_Right prediction mode not allowed at mb\n",
                "warning: Intra_4x4_Vertical_Right prediction mode not allowed at mb\n",
                "warning: Intra_4x4_Horizontal_Down prediction mode not allowed\n"};
            refuse(__LINE__, texts[mode - 4], 300);
            return -1;
        }
        break;
    case 8:
        if (!left) {
            refuse(__LINE__, "warning: Intra_4x4_Horizontal_Up prediction mode not allowed at mb\n", 300);
            return -1;
        }
        break;
    default:
        // Modes 0 to 2 also arrive here and go on; the edge gathered below holds 128 for a side
        // that is missing.
        if (mode < 0 || mode > 8) {
            refuse(__LINE__, "4x4_Intrapred Error: illegal prediction mode input\n", 300);
            return -1;
        }
        break;
    }
    // Reads the picture itself, so the earlier blocks of this macroblock must already be
    // reconstructed there. The corner is passed as present when top and left are; modes 4 to 6,
    // which use it, were tested against the stricter condition above.
    TrovIntra4x4Edge g = gather4x4(av, cc, topLine, leftColumn, pictureLuma, cc->lumaStride, x, y, top && left);
    // Blocks whose top-right neighbour is decoded later never use it.
    const int b = (y >> 2) * 4 + (x >> 2);
    // Raster indexes: block 5 is at (4, 4), and its top-right samples start at (8, 3), in the next
    // 8x8 block. e[8] is t3, copied over t4 to t7 in e[9] to e[12].
    if (b == 5 || b == 7 || b == 11 || b == 13 || b == 15)
        for (int i = 4; i < 8; ++i)
            g.e[5 + i] = g.e[8];
    predict(&g, mode, cc->mbPredLuma + y * 16 + x, 16);
    return 0;
}

int trovIntraPredChroma8x8(TrovCodingContext *cc, TrovMacroblock *mb, const uint8_t *topLine, const uint8_t *leftColumn,
                           int plane)
{
    uint8_t *out = plane ? cc->mbPredCr : cc->mbPredCb;
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool top = av.top, left = av.left;
    // Chroma numbers its modes differently from 16x16 luma: 0 is DC, 1 horizontal and 2 vertical,
    // against 2, 1 and 0 there.
    switch (mb->intraChromaPredMode) {
    // DC can't be refused, because it falls back to whichever side exists, or to 128.
    case 0: chromaDc8(out, 16, topLine, leftColumn, top, left); return 0;
    case 1:
        if (!left) {
            refuse(__LINE__, "unexpected HOR_PRED_8 chroma intra prediction mode", 320);
            return -1;
        }
        // The buffer has rows 16 apart although the block is 8 wide, the same spacing as for
        // 4:4:4.
        horizontal(out, 16, leftColumn, 8);
        return 0;
    case 2:
        if (!top) {
            refuse(__LINE__, "unexpected VERT_PRED_8 chroma intra prediction mode", 320);
            return -1;
        }
        vertical(out, 16, topLine, 8);
        return 0;
    case 3:
        if (!(top && left && av.topLeft)) {
            refuse(__LINE__, "unexpected PLANE_8 chroma intra prediction mode", 320);
            return -1;
        }
        chromaPlane8(out, 16, topLine, leftColumn);
        return 0;
    default: refuse(__LINE__, "illegal chroma intra prediction mode", 320); return -1;
    }
}

int trovIntraPredChroma16x16(TrovCodingContext *cc, TrovMacroblock *mb, const uint8_t *topLine,
                             const uint8_t *leftColumn, int plane)
{
    uint8_t *out = plane ? cc->mbPredCr : cc->mbPredCb;
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool top = av.top, left = av.left;
    switch (mb->intraChromaPredMode) {
    case 0: chromaDc16(out, 16, topLine, leftColumn, top, left); return 0;
    case 1: horizontal(out, 16, leftColumn, 16); return 0;
    case 2: vertical(out, 16, topLine, 16); return 0;
    case 3:
        if (!(top && left && av.topLeft)) {
            refuse(__LINE__, "invalid 16x16 chroma intra pred Mode PLANE_16", 1000);
            return -1;
        }
        // A 4:4:4 chroma plane has the size of luma, so the luma gradient formula applies instead
        // of the one in chromaPlane8.
        trovIntra16x16Plane(out, 16, topLine, leftColumn);
        return 0;
    default: refuse(__LINE__, "16x16 Chroma Intrapred Error: illegal prediction mode input\n", 300); return -1;
    }
}
