// The butterflies of the 4x4 core transform, shared by the portable kernels
// of transform.cpp, transform_scalar.cpp, quant_scalar.cpp and
// hadamard_cost_scalar.cpp, and the DC Hadamard of quant.cpp and
// intra16x16_residual.cpp.  Inline, so
// each file compiles them with its own options.
#pragma once

#include <cstdint>

// One row or column of the inverse core transform, in place.
inline void trovInverse4(int &c0, int &c1, int &c2, int &c3)
{
    int e0 = c0 + c2, e1 = c0 - c2;
    int e2 = (c1 >> 1) - c3, e3 = c1 + (c3 >> 1);
    c0 = e0 + e3;
    c1 = e1 + e2;
    c2 = e1 - e2;
    c3 = e0 - e3;
}

// One row or column of the forward core transform, in place.
inline void trovForward4(int &a0, int &a1, int &a2, int &a3)
{
    int s = a0 + a3, d = a0 - a3, t = a1 + a2, e = a1 - a2;
    a0 = s + t;
    a1 = 2 * d + e;
    a2 = s - t;
    a3 = d - 2 * e;
}

// The forward 4x4 core transform in place (results kept to 16 bits);
// rowAt(i) gives the first sample of row i, so one body serves blocks laid
// out with a stride and blocks reached through a table of rows.
template<typename RowAt> inline void trovForward4x4Rows(RowAt rowAt)
{
    int v[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            v[4 * i + j] = rowAt(i)[j];
    for (int i = 0; i < 4; ++i)
        trovForward4(v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]);
    for (int j = 0; j < 4; ++j)
        trovForward4(v[j], v[4 + j], v[8 + j], v[12 + j]);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            rowAt(i)[j] = static_cast<int16_t>(v[4 * i + j]);
}

// The forward 4x4 core transform of a block whose rows are rowStep apart.
inline void trovForward4x4Strided(int16_t *block, int rowStep)
{
    trovForward4x4Rows([=](int i) { return block + i * rowStep; });
}

// The 4x4 Hadamard of a row-major block in place: rows, then columns shifted
// right by shift (1 for the forward DC transform's halving, 0 for the
// inverse). T is int, or int64_t where a stream's DC values need not fit 32
// bits once the dequantisation scale multiplies them.
template<typename T> inline void trovHadamardHalvedPass(T v[16], int shift)
{
    for (int i = 0; i < 4; ++i) {
        T *row = v + 4 * i;
        const T a = row[0], b = row[1], c = row[2], d = row[3];
        row[0] = a + b + c + d;
        row[1] = (a - d) + (b - c);
        row[2] = (a + d) - (b + c);
        row[3] = (a - d) - (b - c);
    }
    for (int j = 0; j < 4; ++j) {
        const T a = v[j], b = v[4 + j], c = v[8 + j], d = v[12 + j];
        v[j] = (a + b + c + d) >> shift;
        v[4 + j] = ((a - d) + (b - c)) >> shift;
        v[8 + j] = ((a + d) - (b + c)) >> shift;
        v[12 + j] = ((a - d) - (b - c)) >> shift;
    }
}

// The halving 4x4 Hadamard of a 16-bit block (results kept to 16 bits).
inline void trovHadamard4x4HalvedBlock(const int16_t in[16], int16_t out[16])
{
    int v[16];
    for (int i = 0; i < 16; ++i)
        v[i] = in[i];
    trovHadamardHalvedPass(v, 1);
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<int16_t>(v[i]);
}
