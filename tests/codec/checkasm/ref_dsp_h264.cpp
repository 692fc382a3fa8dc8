// Reference forms from the standard's clauses; deliberately plain.
#include "ref_dsp_h264.h"

#include <cstdlib>

namespace ref264 {

// Computes the core transform as the matrix product cf * x * transposed cf, with no scaling or
// rounding, so the rows' unequal gains remain in the output. The first product is finished in t
// before y is written, so x and y may be the same array.
void forward4x4(const int x[16], int y[16])
{
    static const int cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    int t[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            t[i][j] = 0;
            for (int k = 0; k < 4; ++k)
                t[i][j] += cf[i][k] * x[4 * k + j];
        }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            y[4 * i + j] = 0;
            for (int k = 0; k < 4; ++k)
                y[4 * i + j] += t[i][k] * cf[j][k];
        }
}

// Expects coefficients already scaled. Rows go first and columns second, and since the half terms
// drop a bit, swapping the passes can change the result. A lone d[0] of 64 spreads unchanged
// through both passes, and (64 + 32) >> 6 gives 1 everywhere.
void inverse4x4(const int d[16], int r[16])
{
    int f[4][4], h[4][4];
    for (int i = 0; i < 4; ++i) {
        const int *di = d + 4 * i;
        int e0 = di[0] + di[2]; // (8-338)
        int e1 = di[0] - di[2]; // (8-339)
        // The shift rounds towards minus infinity, so -3 >> 1 is -2; a division by 2 would give -1
        // and break bit exactness.
        int e2 = (di[1] >> 1) - di[3]; // (8-340)
        int e3 = di[1] + (di[3] >> 1); // (8-341)
        f[i][0] = e0 + e3;
        f[i][1] = e1 + e2;
        f[i][2] = e1 - e2;
        f[i][3] = e0 - e3;
    }
    for (int j = 0; j < 4; ++j) {
        int g0 = f[0][j] + f[2][j];
        int g1 = f[0][j] - f[2][j];
        int g2 = (f[1][j] >> 1) - f[3][j];
        int g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = g0 + g3;
        h[1][j] = g1 + g2;
        h[2][j] = g1 - g2;
        h[3][j] = g0 - g3;
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[4 * i + j] = (h[i][j] + 32) >> 6;
}

namespace {

// One 8-point pass; the steps let the same code walk rows (1) or columns (8). All inputs are read
// before the first output is written.
void inverse8(const int *in, int step, int *out, int ostep)
{
    const int d0 = in[0], d1 = in[step], d2 = in[2 * step], d3 = in[3 * step];
    const int d4 = in[4 * step], d5 = in[5 * step], d6 = in[6 * step], d7 = in[7 * step];
    int e0 = d0 + d4;
    int e1 = -d3 + d5 - d7 - (d7 >> 1);
    int e2 = d0 - d4;
    int e3 = d1 + d7 - d3 - (d3 >> 1);
    int e4 = (d2 >> 1) - d6;
    int e5 = -d1 + d7 + d5 + (d5 >> 1);
    int e6 = d2 + (d6 >> 1);
    int e7 = d3 + d5 + d1 + (d1 >> 1);
    int f0 = e0 + e6;
    int f1 = e1 + (e7 >> 2);
    int f2 = e2 + e4;
    int f3 = e3 + (e5 >> 2);
    int f4 = e2 - e4;
    int f5 = (e3 >> 2) - e5;
    int f6 = e0 - e6;
    int f7 = e7 - (e1 >> 2);
    out[0] = f0 + f7;
    out[ostep] = f2 + f5;
    out[2 * ostep] = f4 + f3;
    out[3 * ostep] = f6 + f1;
    out[4 * ostep] = f6 - f1;
    out[5 * ostep] = f4 - f3;
    out[6 * ostep] = f2 - f5;
    out[7 * ostep] = f0 - f7;
}

} // namespace

void inverse8x8(const int d[64], int r[64])
{
    int g[64], m[64];
    for (int i = 0; i < 8; ++i)
        inverse8(d + 8 * i, 1, g + 8 * i, 1);
    for (int j = 0; j < 8; ++j)
        inverse8(g + j, 8, m + j, 8);
    for (int i = 0; i < 64; ++i)
        r[i] = (m[i] + 32) >> 6;
}

// The scale doubles every 6 qp. Below 24 it is a rounded right shift: qp 12 with c 3 and ls 13
// gives (39 + 2) >> 2 = 10. From 24 on, that shift count would reach zero and the rounding term's
// would go negative, hence the separate branch. Multiplying by the power of two avoids
// left-shifting a negative value.
int scale4x4(int c, int ls, int qp)
{
    if (qp >= 24)
        return c * ls * (1 << (qp / 6 - 4));
    return (c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}

// Same scheme with two more bits of down-shift, so the branches meet at 36; qp 35 still rounds,
// with (f * ls00 + 1) >> 1.
int scaleLumaDc(int f, int ls00, int qp)
{
    if (qp >= 36)
        return f * ls00 * (1 << (qp / 6 - 6));
    return (f * ls00 + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

int scale8x8(int c, int ls, int qp)
{
    if (qp >= 36)
        return c * ls * (1 << (qp / 6 - 6));
    return (c * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

int hadamardSum8x8(const int d[64])
{
    int h[8][8];
    // The sign is the parity of the index bits i and j share: 3 and 1 share one bit, giving -1.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            h[i][j] = (__builtin_popcount(unsigned(i & j)) % 2) ? -1 : 1;
    int t[8][8];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            t[i][j] = 0;
            for (int k = 0; k < 8; ++k)
                t[i][j] += h[i][k] * d[8 * k + j];
        }
    int sum = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            int v = 0;
            for (int k = 0; k < 8; ++k)
                v += t[i][k] * h[j][k];
            sum += std::abs(v);
        }
    // Returned without normalisation: a difference of 1 in all 64 samples yields 64.
    return sum;
}

int normAdjust8x8(int m, int i, int j)
{
    static const int v[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    // The class depends on the position modulo 4 only, with m in 0..5. For example (2, 2) is class
    // 2, (0, 2) class 4, and (1, 2) falls through to 5.
    int k;
    if (i % 4 == 0 && j % 4 == 0)
        k = 0;
    else if (i % 2 == 1 && j % 2 == 1)
        k = 1;
    else if (i % 4 == 2 && j % 4 == 2)
        k = 2;
    else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        k = 3;
    else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        k = 4;
    else
        k = 5;
    return v[m][k];
}

} // namespace ref264
