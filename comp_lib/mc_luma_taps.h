// The six-tap and averaging arithmetic of luma interpolation, shared by the
// portable kernels of mc_luma.cpp and mc_luma_scalar.cpp.  Inline, so each
// file compiles it with its own options.
#pragma once

#include <cstdint>

namespace trovmc {

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// E - 5F + 20G + 20H - 5I + J
inline int sixTap(int e, int f, int g, int h, int i, int j) { return ((g + h) * 4 - f - i) * 5 + e + j; }

inline int tapHorz(const uint8_t *p) { return sixTap(p[-2], p[-1], p[0], p[1], p[2], p[3]); }
inline int tapVert(const uint8_t *p, int s) { return sixTap(p[-2 * s], p[-s], p[0], p[s], p[2 * s], p[3 * s]); }
inline int tapVert16(const int16_t *p, int s) { return sixTap(p[-2 * s], p[-s], p[0], p[s], p[2 * s], p[3 * s]); }

inline uint8_t halfHorz(const uint8_t *p) { return clip255((tapHorz(p) + 16) >> 5); }
inline uint8_t halfVert(const uint8_t *p, int s) { return clip255((tapVert(p, s) + 16) >> 5); }
inline uint8_t avg(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

// Centre sample from the six horizontal sums of rows -2 .. +3 (16 values a row).
inline uint8_t centreFromSums(const int16_t *sums) { return clip255((tapVert16(sums, 16) + 512) >> 10); }

} // namespace trovmc

using trovmc::avg;
using trovmc::centreFromSums;
using trovmc::clip255;
using trovmc::halfHorz;
using trovmc::halfVert;
using trovmc::sixTap;
using trovmc::tapHorz;
using trovmc::tapVert;
using trovmc::tapVert16;
