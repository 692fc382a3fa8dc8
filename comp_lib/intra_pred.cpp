// Portable intra prediction (Intra_4x4, Intra_16x16 and chroma), with the
// sample rules of the standard's intra clauses; missing samples are 128.
#include "intra_pred.h"

#include <cstring>

#include "codec_context.h"
#include "trov_types.h"

namespace {

const char kFile[] = "comp_lib/intra_pred";

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

void refuse(int line, const char* text, int code) { trovReportError(kFile, line, text, code); }

// p[x, -1] for x = -1 .. 7 and p[-1, y] for y = 0 .. 3 of a gathered edge.
struct EdgeView {
    const uint8_t* e;
    int top(int x) const { return e[5 + x]; } // x = -1 gives M
    int left(int y) const { return y < 0 ? e[4] : e[3 - y]; }
    // p[x, y] with x or y equal to -1.
    int at(int x, int y) const { return y < 0 ? top(x) : left(y); }
};

} // namespace

TrovIntraAvail trovIntraAvailability(const TrovCodingContext* cc, const TrovMacroblock* mb)
{
    if (cc->constrainedIntraPred)
        return {mb->availIntraTop != 0, mb->availIntraLeft != 0, mb->availIntraTopLeft != 0,
                mb->availIntraTopRight != 0};
    return {mb->availTop != 0, mb->availLeft != 0, mb->availTopLeft != 0, mb->availTopRight != 0};
}

void trovIntra4x4Predict(const TrovIntra4x4Edge& edge, int mode, uint8_t* out, int os)
{
    const EdgeView p{edge.e};
    auto put = [&](int x, int y, int v) { out[y * os + x] = static_cast<uint8_t>(v); };
    switch (mode) {
    case 0:
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                put(x, y, p.top(x));
        break;
    case 1:
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                put(x, y, p.left(y));
        break;
    case 2: {
        int st = 0, sl = 0;
        for (int i = 0; i < 4; ++i) {
            st += p.top(i);
            sl += p.left(i);
        }
        int dc = 128;
        if (edge.top && edge.left)
            dc = (st + sl + 4) >> 3;
        else if (edge.left)
            dc = (sl + 2) >> 2;
        else if (edge.top)
            dc = (st + 2) >> 2;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                put(x, y, dc);
        break;
    }
    case 3: // diagonal down left
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                put(x, y,
                    (x == 3 && y == 3) ? (p.top(6) + 3 * p.top(7) + 2) >> 2
                                       : (p.top(x + y) + 2 * p.top(x + y + 1) + p.top(x + y + 2) + 2) >> 2);
        break;
    case 4: // diagonal down right
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                int v;
                if (x > y)
                    v = (p.top(x - y - 2) + 2 * p.top(x - y - 1) + p.top(x - y) + 2) >> 2;
                else if (x < y)
                    v = (p.left(y - x - 2) + 2 * p.left(y - x - 1) + p.left(y - x) + 2) >> 2;
                else
                    v = (p.top(0) + 2 * p.top(-1) + p.left(0) + 2) >> 2;
                put(x, y, v);
            }
        break;
    case 5: // vertical right
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int z = 2 * x - y;
                int v;
                if (z >= 0 && !(z & 1))
                    v = (p.top(x - (y >> 1) - 1) + p.top(x - (y >> 1)) + 1) >> 1;
                else if (z > 0)
                    v = (p.top(x - (y >> 1) - 2) + 2 * p.top(x - (y >> 1) - 1) + p.top(x - (y >> 1)) + 2) >> 2;
                else if (z == -1)
                    v = (p.left(0) + 2 * p.top(-1) + p.top(0) + 2) >> 2;
                else
                    v = (p.left(y - 1) + 2 * p.left(y - 2) + p.left(y - 3) + 2) >> 2;
                put(x, y, v);
            }
        break;
    case 6: // horizontal down
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int z = 2 * y - x;
                int v;
                if (z >= 0 && !(z & 1))
                    v = (p.left(y - (x >> 1) - 1) + p.left(y - (x >> 1)) + 1) >> 1;
                else if (z > 0)
                    v = (p.left(y - (x >> 1) - 2) + 2 * p.left(y - (x >> 1) - 1) + p.left(y - (x >> 1)) + 2) >> 2;
                else if (z == -1)
                    v = (p.left(0) + 2 * p.top(-1) + p.top(0) + 2) >> 2;
                else
                    v = (p.top(x - 1) + 2 * p.top(x - 2) + p.top(x - 3) + 2) >> 2;
                put(x, y, v);
            }
        break;
    case 7: // vertical left
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int i = x + (y >> 1);
                put(x, y,
                    (y & 1) ? (p.top(i) + 2 * p.top(i + 1) + p.top(i + 2) + 2) >> 2
                            : (p.top(i) + p.top(i + 1) + 1) >> 1);
            }
        break;
    default: // 8: horizontal up
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int z = x + 2 * y, i = y + (x >> 1);
                int v;
                if (z > 5)
                    v = p.left(3);
                else if (z == 5)
                    v = (p.left(2) + 3 * p.left(3) + 2) >> 2;
                else if (z & 1)
                    v = (p.left(i) + 2 * p.left(i + 1) + p.left(i + 2) + 2) >> 2;
                else
                    v = (p.left(i) + p.left(i + 1) + 1) >> 1;
                put(x, y, v);
            }
        break;
    }
}

namespace {

// Gathering shared by encoder and decoder: `inside` is the macroblock's own
// reconstruction (row stride insideStride) for samples inside it.
TrovIntra4x4Edge gather4x4(const TrovMacroblock* mb, const TrovCodingContext* cc, const uint8_t* topLine,
                           const uint8_t* leftColumn, const uint8_t* inside, int insideStride, int x, int y,
                           bool topLeftAvail)
{
    TrovIntra4x4Edge g;
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    g.top = y > 0 || av.top;
    g.left = x > 0 || av.left;
    g.topLeft = topLeftAvail;
    const bool topRight = g.top && cc->blockTopRightAvail[y >> 2][x >> 2];
    const uint8_t* topRow = y == 0 ? topLine + x : inside + (y - 1) * insideStride + x;
    for (int i = 0; i < 4; ++i)
        g.e[5 + i] = g.top ? topRow[i] : 128;
    for (int i = 4; i < 8; ++i)
        g.e[5 + i] = topRight ? topRow[i] : g.e[8];
    for (int i = 0; i < 4; ++i)
        g.e[3 - i] = g.left ? (x == 0 ? leftColumn[y + i] : inside[(y + i) * insideStride + x - 1]) : 128;
    if (!topLeftAvail)
        g.e[4] = 128;
    else if (y == 0)
        g.e[4] = topLine[x - 1];
    else if (x == 0)
        g.e[4] = leftColumn[y - 1];
    else
        g.e[4] = inside[(y - 1) * insideStride + x - 1];
    return g;
}

} // namespace

TrovIntra4x4Edge trovIntra4x4GatherEnc(const TrovMacroblock* mb, const TrovCodingContext* cc,
                                       const uint8_t* topLine, const uint8_t* leftColumn, int x, int y)
{
    return gather4x4(mb, cc, topLine, leftColumn, cc->intra4x4Recon, 16, x, y,
                     cc->blockTopLeftAvail[y >> 2][x >> 2] != 0);
}

void trovIntraPred4x4Candidates(TrovMacroblock* mb, TrovCodingContext* cc, TrovContext*, const uint8_t* src, void*,
                                const uint8_t* topLine, const uint8_t* leftColumn, int x, int y, int srcOffset)
{
    for (int m = 0; m < 9; ++m)
        cc->intra4x4Residual[m][0] = 0x7fff;
    const TrovIntra4x4Edge g = trovIntra4x4GatherEnc(mb, cc, topLine, leftColumn, x, y);
    bool allowed[9] = {};
    allowed[2] = true;
    allowed[0] = allowed[3] = allowed[7] = g.top;
    allowed[1] = allowed[8] = g.left;
    allowed[4] = allowed[5] = allowed[6] = g.top && g.left && g.topLeft;
    for (int m = 0; m < 9; ++m) {
        if (!allowed[m])
            continue;
        uint8_t pred[16];
        trovIntra4x4Predict(g, m, pred, 4);
        for (int r = 0; r < 4; ++r) {
            const uint8_t* row = src + srcOffset + cc->lumaRowOffset[r];
            for (int c = 0; c < 4; ++c)
                cc->intra4x4Residual[m][4 * r + c] = static_cast<int16_t>(row[c] - pred[4 * r + c]);
        }
    }
}

// ---- 16x16 luma and chroma ----

void trovIntra16x16Dc(uint8_t* out, int stride, const uint8_t* top, const uint8_t* left, bool haveTop, bool haveLeft)
{
    int st = 0, sl = 0;
    for (int i = 0; i < 16; ++i) {
        st += haveTop ? top[i] : 0;
        sl += haveLeft ? left[i] : 0;
    }
    int dc = 128;
    if (haveTop && haveLeft)
        dc = (st + sl + 16) >> 5;
    else if (haveLeft)
        dc = (sl + 8) >> 4;
    else if (haveTop)
        dc = (st + 8) >> 4;
    for (int r = 0; r < 16; ++r)
        std::memset(out + r * stride, dc, 16);
}

void trovIntra16x16Plane(uint8_t* out, int stride, const uint8_t* top, const uint8_t* left)
{
    // top[-1] is the top-left sample; the left column's -1 is the same sample.
    auto L = [&](int y) { return y < 0 ? top[-1] : left[y]; };
    int H = 0, V = 0;
    for (int i = 0; i < 8; ++i) {
        H += (i + 1) * (top[8 + i] - top[6 - i]);
        V += (i + 1) * (L(8 + i) - L(6 - i));
    }
    const int a = 16 * (left[15] + top[15]);
    const int b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            out[y * stride + x] = clip255((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
}

namespace {

void vertical(uint8_t* out, int stride, const uint8_t* top, int n)
{
    for (int r = 0; r < n; ++r)
        std::memcpy(out + r * stride, top, n);
}

void horizontal(uint8_t* out, int stride, const uint8_t* left, int n)
{
    for (int r = 0; r < n; ++r)
        std::memset(out + r * stride, left[r], n);
}

// Chroma plane prediction of an 8x8 (4:2:0) block.
void chromaPlane8(uint8_t* out, int stride, const uint8_t* top, const uint8_t* left)
{
    auto L = [&](int y) { return y < 0 ? top[-1] : left[y]; };
    int H = 0, V = 0;
    for (int i = 0; i < 4; ++i) {
        H += (i + 1) * (top[4 + i] - top[2 - i]);
        V += (i + 1) * (L(4 + i) - L(2 - i));
    }
    const int a = 16 * (left[7] + top[7]);
    const int b = (34 * H + 32) >> 6, c = (34 * V + 32) >> 6;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            out[y * stride + x] = clip255((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
}

// DC of one 4x4 chroma block at (bx, by) by rule 0/3 both, 1 top first,
// 2 left first.
int chromaBlockDc(const uint8_t* top, const uint8_t* left, int bx, int by, int rule, bool haveTop, bool haveLeft)
{
    int st = 0, sl = 0;
    for (int i = 0; i < 4; ++i) {
        st += top[bx + i];
        sl += left[by + i];
    }
    const int fromTop = (st + 2) >> 2, fromLeft = (sl + 2) >> 2;
    if (rule == 1) {
        if (haveTop)
            return fromTop;
        return haveLeft ? fromLeft : 128;
    }
    if (rule == 2) {
        if (haveLeft)
            return fromLeft;
        return haveTop ? fromTop : 128;
    }
    if (haveTop && haveLeft)
        return (st + sl + 4) >> 3;
    if (haveTop)
        return fromTop;
    return haveLeft ? fromLeft : 128;
}

void chromaDc8(uint8_t* out, int stride, const uint8_t* top, const uint8_t* left, bool haveTop, bool haveLeft)
{
    static const int rule[4] = {0, 1, 2, 3};
    for (int b = 0; b < 4; ++b) {
        const int bx = 4 * (b & 1), by = 4 * (b >> 1);
        const int dc = chromaBlockDc(top, left, bx, by, rule[b], haveTop, haveLeft);
        for (int r = 0; r < 4; ++r)
            std::memset(out + (by + r) * stride + bx, dc, 4);
    }
}

const uint8_t kBlockX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
const uint8_t kBlockY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};

void chromaDc16(uint8_t* out, int stride, const uint8_t* top, const uint8_t* left, bool haveTop, bool haveLeft)
{
    for (int b = 0; b < 16; ++b) {
        const int dc = chromaBlockDc(top, left, kBlockX[b], kBlockY[b], TrovChromaDcRule[b], haveTop, haveLeft);
        for (int r = 0; r < 4; ++r)
            std::memset(out + (kBlockY[b] + r) * stride + kBlockX[b], dc, 4);
    }
}

// A row-pointer table whose rows are 16 bytes apart gives its first row.
inline uint8_t* firstRow(uint8_t* const* rows) { return rows[0]; }
inline int rowStride(uint8_t* const* rows) { return rows[1] ? static_cast<int>(rows[1] - rows[0]) : 16; }

} // namespace

const uint8_t TrovChromaDcRule[16] = {0, 1, 2, 3, 1, 1, 3, 3, 2, 3, 2, 3, 3, 3, 3, 3};

void trovIntraPred16x16Candidates(TrovMacroblock* mb, TrovCodingContext* cc, const uint8_t* topLine,
                                  const uint8_t* leftColumn, uint8_t* const (*predRows)[16])
{
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool top = av.top, left = av.left;
    if (top)
        vertical(firstRow(predRows[0]), rowStride(predRows[0]), topLine, 16);
    if (left)
        horizontal(firstRow(predRows[1]), rowStride(predRows[1]), leftColumn, 16);
    trovIntra16x16Dc(firstRow(predRows[2]), rowStride(predRows[2]), topLine, leftColumn, top, left);
    if (top && left && av.topLeft)
        trovIntra16x16Plane(firstRow(predRows[3]), rowStride(predRows[3]), topLine, leftColumn);
}

void trovIntraPredChroma420Candidates(TrovMacroblock* mb, TrovCodingContext* cc, const uint8_t* topLine,
                                      const uint8_t* leftColumn, int plane)
{
    uint8_t* const* rows[4];
    uint8_t* fallback[4][16];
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

void trovIntraPredChromaCandidates(TrovMacroblock* mb, TrovCodingContext* cc, const uint8_t* topLine,
                                   const uint8_t* leftColumn, uint8_t* const (*predRows)[16])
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

int trovIntraPredLuma16x16(TrovMacroblock* mb, TrovCodingContext* cc, const uint8_t* topLine,
                           const uint8_t* leftColumn, int mode)
{
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    uint8_t* out = cc->mbPredLuma;
    switch (mode) {
    case 0: vertical(out, 16, topLine, 16); return 0;
    case 1: horizontal(out, 16, leftColumn, 16); return 0;
    case 2: trovIntra16x16Dc(out, 16, topLine, leftColumn, av.top, av.left); return 0;
    case 3:
        if (!(av.top && av.left && av.topLeft)) {
            refuse(__LINE__, "invalid 16x16 intra pred Mode PLANE_16", 300);
            return -1;
        }
        trovIntra16x16Plane(out, 16, topLine, leftColumn);
        return 0;
    default: refuse(__LINE__, "16x16_Intrapred Error: illegal prediction mode input\n", 300); return -1;
    }
}

int trovIntraPredLuma4x4(TrovMacroblock* mb, TrovCodingContext* cc, const uint8_t* pictureLuma,
                         const uint8_t* topLine, const uint8_t* leftColumn, int x, int y, int mode)
{
    x &= 12;
    y &= 12;
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool top = y > 0 || av.top, left = x > 0 || av.left;
    // Inside the macroblock the corner exists whenever top and left do; the
    // first block's corner belongs to the top-left macroblock.
    const bool corner = (x == 0 && y == 0) ? (av.topLeft != 0) : (top && left);
    switch (mode) {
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
    case 4:
    case 5:
    case 6:
        if (!top || !left || !corner) {
            static const char* const texts[3] = {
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
        if (mode < 0 || mode > 8) {
            refuse(__LINE__, "4x4_Intrapred Error: illegal prediction mode input\n", 300);
            return -1;
        }
        break;
    }
    TrovIntra4x4Edge g = gather4x4(mb, cc, topLine, leftColumn, pictureLuma, cc->lumaStride, x, y, top && left);
    // Blocks whose top-right neighbour is decoded later never use it.
    const int b = (y >> 2) * 4 + (x >> 2);
    if (b == 5 || b == 7 || b == 11 || b == 13 || b == 15)
        for (int i = 4; i < 8; ++i)
            g.e[5 + i] = g.e[8];
    trovIntra4x4Predict(g, mode, cc->mbPredLuma + y * 16 + x, 16);
    return 0;
}

int trovIntraPredChroma8x8(TrovCodingContext* cc, TrovMacroblock* mb, const uint8_t* topLine,
                           const uint8_t* leftColumn, int plane)
{
    uint8_t* out = plane ? cc->mbPredCr : cc->mbPredCb;
    const TrovIntraAvail av = trovIntraAvailability(cc, mb);
    const bool top = av.top, left = av.left;
    switch (mb->intraChromaPredMode) {
    case 0: chromaDc8(out, 16, topLine, leftColumn, top, left); return 0;
    case 1:
        if (!left) {
            refuse(__LINE__, "unexpected HOR_PRED_8 chroma intra prediction mode", 320);
            return -1;
        }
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

int trovIntraPredChroma16x16(TrovCodingContext* cc, TrovMacroblock* mb, const uint8_t* topLine,
                             const uint8_t* leftColumn, int plane)
{
    uint8_t* out = plane ? cc->mbPredCr : cc->mbPredCb;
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
        trovIntra16x16Plane(out, 16, topLine, leftColumn);
        return 0;
    default: refuse(__LINE__, "16x16 Chroma Intrapred Error: illegal prediction mode input\n", 300); return -1;
    }
}
