// The 8x8 luma forward transform and its quantisers: levels in the 8x8
// zig-zag order as one list of 64 positions (CABAC) or four interleaved lists
// of 16 (CAVLC), immediate dequantisation, and a run-indexed cost of the levels.
#pragma once

#include <cstdint>

extern const uint8_t kTrovZigZag8x8[64];
extern const int kTrovRunCost8x8[64];
enum : int { TROV_COST_BIG_LEVEL_8x8 = 99999999 };

// (coefficients, factors, scales, offsets (each 64, row-major), dequantisation
// shift s = QP / 6, quantiser shift qbits = QP / 6 + 16, level lists, run
// lists, cost out) -> 1 when any level is non-zero.  The CABAC variant writes
// list 0 (66 entries: levels, a terminating 0, the count in entry 65); the
// CAVLC variant writes lists 0..3 (19 entries each: levels, a terminating 0,
// the count in entry 18), scan position k going to list k mod 4.
typedef int (*TrovQuantize8x8Fn)(int32_t *coeffs, const int32_t *factors, const int16_t *scales, const int32_t *offsets,
                                 int s, int qbits, int16_t *const *levels, int16_t *const *runs, int *cost);

void trovForwardTransform8x8(int32_t *coeffs);
int trovQuantize8x8(int32_t *coeffs, const int32_t *factors, const int16_t *scales, const int32_t *offsets, int s,
                    int qbits, int16_t *const *levels, int16_t *const *runs, int *cost);
int trovQuantize8x8Cavlc(int32_t *coeffs, const int32_t *factors, const int16_t *scales, const int32_t *offsets, int s,
                         int qbits, int16_t *const *levels, int16_t *const *runs, int *cost);

// Indexed by the entropy coding mode: 0 CAVLC, 1 CABAC.
extern const TrovQuantize8x8Fn kTrovQuantize8x8ByEntropyMode[2];
