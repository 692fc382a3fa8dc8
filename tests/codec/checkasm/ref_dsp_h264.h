// Plain reference forms written from the H.264 standard's clauses (8.5.12
// scaling and the 4x4 inverse transform, 8.5.13 the 8x8 inverse transform,
// 8.5.10 the Intra 16x16 DC scaling) and the forward core transform as a
// matrix product, for checking the codec's kernels.
#pragma once

#include <cstdint>

namespace ref264 {

// Y = Cf X Cf^T with Cf rows (1,1,1,1), (2,1,-1,-2), (1,-1,-1,1), (1,-2,2,-1).
void forward4x4(const int x[16], int y[16]);
// Clause 8.5.12.2: residual r of the coefficient matrix d (row-major).
void inverse4x4(const int d[16], int r[16]);
// Clause 8.5.13.2 for an 8x8 coefficient matrix.
void inverse8x8(const int d[64], int r[64]);
// Clause 8.5.12.1 scaling of an AC coefficient c with LevelScale4x4 ls.
int scale4x4(int c, int ls, int qp);
// Clause 8.5.10: the DC value f scaled with LevelScale4x4(qP % 6, 0, 0).
int scaleLumaDc(int f, int ls00, int qp);
// Clause 8.5.13.1 scaling of an 8x8 coefficient with LevelScale8x8 ls.
int scale8x8(int c, int ls, int qp);
// Sum of magnitudes of H8 D H8^T with the Sylvester Hadamard matrix H8.
int hadamardSum8x8(const int d[64]);
// The normAdjust8x8 value v of clause 8.5.9 for m and position (i, j).
int normAdjust8x8(int m, int i, int j);

} // namespace ref264
