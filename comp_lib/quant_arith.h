// The 32-bit magnitude, sign and dequantisation arithmetic shared by the
// portable quantisers of quant.cpp and quant_scalar.cpp.  Inline, so each
// file compiles it with its own options.
#pragma once

#include <cstdint>

namespace trovquant {

inline uint32_t magnitude(int c) { return c < 0 ? 0u - static_cast<uint32_t>(c) : static_cast<uint32_t>(c); }

// Low 16 bits of +-q.
inline int16_t signedLevel(uint32_t q, int c) { return static_cast<int16_t>(c < 0 ? 0u - q : q); }

// (((level x scale) << shift) + 8) >> 4, kept to its low 16 bits.
inline int16_t dequantAc(int level, int scale, int shift)
{
    uint32_t v = (static_cast<uint32_t>(level * scale) << shift) + 8u;
    return static_cast<int16_t>(static_cast<int32_t>(v) >> 4);
}

inline int16_t low16(uint32_t v) { return static_cast<int16_t>(v); }

} // namespace trovquant

using trovquant::dequantAc;
using trovquant::low16;
using trovquant::magnitude;
using trovquant::signedLevel;
