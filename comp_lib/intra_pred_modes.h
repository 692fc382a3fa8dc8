// The sample rules of the Intra 4x4 and 16x16 prediction modes, shared by
// the portable prediction of intra_pred.cpp (encoder and decoder) and the
// portable candidate kernels of intra_pred_scalar.cpp.  Inline, so each file
// compiles them with its own options.
#pragma once

#include <cstdint>
#include <cstring>

#include "intra_pred.h"

namespace trovintra {

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The DC of a 4x4 block from the sums of its four top (st) and four left (sl)
// neighbours, 128 when it has neither.  Rule 0 averages both sides when both
// are there; the chroma blocks on one outer edge prefer that edge: rule 1 the
// top, rule 2 the left.
inline int dc4x4(int st, int sl, bool haveTop, bool haveLeft, int rule = 0)
{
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

// p[x, -1] for x = -1 .. 7 and p[-1, y] for y = 0 .. 3 of a gathered edge.
struct EdgeView {
    const uint8_t *e;
    int top(int x) const { return e[5 + x]; } // x = -1 gives M
    int left(int y) const { return y < 0 ? e[4] : e[3 - y]; }
    // p[x, y] with x or y equal to -1.
    int at(int x, int y) const { return y < 0 ? top(x) : left(y); }
};

// Whether an Intra 4x4 mode has the neighbours it reads (DC always has).
inline bool modeAllowed4x4(const TrovIntra4x4Edge &edge, int mode)
{
    switch (mode) {
    case 0:
    case 3:
    case 7: return edge.top;
    case 1:
    case 8: return edge.left;
    case 2: return true;
    default: return edge.top && edge.left && edge.topLeft;
    }
}

inline void predict4x4(const TrovIntra4x4Edge &edge, int mode, uint8_t *out, int os)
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
        const int dc = dc4x4(st, sl, edge.top, edge.left);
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

// The DC of a 16x16 block from the sums of its 16 top (st) and 16 left (sl)
// neighbours, 128 when it has neither.
inline int dc16x16Value(int st, int sl, bool haveTop, bool haveLeft)
{
    if (haveTop && haveLeft)
        return (st + sl + 16) >> 5;
    if (haveLeft)
        return (sl + 8) >> 4;
    return haveTop ? (st + 8) >> 4 : 128;
}

inline void dc16x16(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left, bool haveTop, bool haveLeft)
{
    int st = 0, sl = 0;
    for (int i = 0; i < 16; ++i) {
        st += haveTop ? top[i] : 0;
        sl += haveLeft ? left[i] : 0;
    }
    const int dc = dc16x16Value(st, sl, haveTop, haveLeft);
    for (int r = 0; r < 16; ++r)
        std::memset(out + r * stride, dc, 16);
}

inline void plane16x16(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left)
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

inline void vertical(uint8_t *out, int stride, const uint8_t *top, int n)
{
    for (int r = 0; r < n; ++r)
        std::memcpy(out + r * stride, top, n);
}

inline void horizontal(uint8_t *out, int stride, const uint8_t *left, int n)
{
    for (int r = 0; r < n; ++r)
        std::memset(out + r * stride, left[r], n);
}

// A row-pointer table whose rows are 16 bytes apart gives its first row.
inline uint8_t *firstRow(uint8_t *const *rows) { return rows[0]; }
inline int rowStride(uint8_t *const *rows) { return rows[1] ? static_cast<int>(rows[1] - rows[0]) : 16; }

} // namespace trovintra
