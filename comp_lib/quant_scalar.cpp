// The portable quantisers that have SIMD twins (quant_simd.cpp): the scalar
// references the twins are checked and timed against, built without
// auto-vectorisation.  The arithmetic is that of quant.cpp: unsigned 32-bit
// magnitudes and products, wrapping as the twins' 32-bit lanes do.
#include "quant.h"

#include "quant_arith.h"
#include "transform_core.h"

// Turns transform coefficients into signed levels and, in the kernels that also dequantise, into
// reconstructed coefficients. Each kernel scales the magnitude, shifts it down and puts the sign
// back last, so c and -c give mirrored levels. The in-place quantisers leave levels in coeffs; the
// 16-block ones add reconstructed values in dequant; the one- and four-block ones put levels in
// levels and overwrite coeffs with the reconstruction.
void trovQuantize4x4(int16_t *coeffs, const int32_t *factors, const int32_t *offsets, int shift)
{
    for (int i = 0; i < 16; ++i) {
        int c = coeffs[i];
        uint32_t q = (magnitude(c) * static_cast<uint32_t>(factors[i]) + static_cast<uint32_t>(offsets[i])) >> shift;
        coeffs[i] = signedLevel(q, c);
    }
}

// With no offset, the shift truncates the magnitude towards zero. The real shift is s + 16, so s
// must stay within 0..15.
void trovQuantizeDc4x4(int16_t *coeffs, const int32_t *factors, int s)
{
    for (int i = 0; i < 16; ++i) {
        int c = coeffs[i];
        uint32_t q = (magnitude(c) * static_cast<uint32_t>(factors[i])) >> (s + 16);
        coeffs[i] = signedLevel(q, c);
    }
}

void trovQuantDequant16x16(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales,
                           const int32_t *offsets, int shift, int dequantShift)
{
    for (int b = 0; b < 16; ++b)
        for (int i = 0; i < 16; ++i) {
            int c = coeffs[16 * b + i];
            uint32_t q =
                (magnitude(c) * static_cast<uint32_t>(factors[i]) + static_cast<uint32_t>(offsets[i])) >> shift;
            // Narrowed to 16 bits before dequantising, so dequant is built from exactly the level
            // stored. For c = -100, factor 13107, offset 10922 and shift 15, 1321622 >> 15 gives
            // level -40; scale 160 and dequantShift 0 then give (-6400 + 8) >> 4 = -400.
            int16_t level = signedLevel(q, c);
            coeffs[16 * b + i] = level;
            dequant[16 * b + i] = dequantAc(level, scales[i], dequantShift);
        }
}

void trovQuantDequantDc16(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales, int s,
                          int dequantShift)
{
    for (int b = 0; b < 16; ++b)
        for (int i = 0; i < 16; ++i) {
            int c = coeffs[16 * b + i];
            uint32_t q = (magnitude(c) * static_cast<uint32_t>(factors[i])) >> (s + 16);
            int16_t level = signedLevel(q, c);
            coeffs[16 * b + i] = level;
            // Unlike dequantAc there is no + 8 and >> 4 here: level 3, scale 10 and dequantShift 2
            // give 120.
            dequant[16 * b + i] = low16(static_cast<uint32_t>(level * scales[i]) << dequantShift);
        }
}

void trovQuantDequantBlock4x4(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                              int shift, int dequantShift, int32_t offset)
{
    for (int i = 0; i < 16; ++i) {
        int c = coeffs[i];
        // A zero coefficient skips the offset, which alone would yield a non-zero level once it
        // reached 1 << shift.
        uint32_t m =
            c == 0 ? 0u : (static_cast<uint32_t>(offset) + magnitude(c) * static_cast<uint32_t>(factors[i])) >> shift;
        levels[i] = signedLevel(m, c);
        // Scales the unsigned magnitude and applies the sign last: m = 40, scale 10 and
        // dequantShift 1 give 800, or -800 for negative c.
        coeffs[i] = signedLevel((m * static_cast<uint32_t>(scales[i])) << dequantShift, c);
    }
}

void trovQuantDequantBlock4x4Trunc(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                   int shift, int dequantShift)
{
    for (int i = 0; i < 16; ++i) {
        int c = coeffs[i];
        // Needs no zero test, since without an offset a zero coefficient gives a zero product.
        uint32_t m = (magnitude(c) * static_cast<uint32_t>(factors[i])) >> shift;
        levels[i] = signedLevel(m, c);
        coeffs[i] = signedLevel((m * static_cast<uint32_t>(scales[i])) << dequantShift, c);
    }
}

void trovQuantDequant4Blocks(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales, int shift,
                             int dequantShift, int32_t offset)
{
    for (int b = 0; b < 4; ++b)
        trovQuantDequantBlock4x4(coeffs + 16 * b, levels + 16 * b, factors, scales, shift, dequantShift, offset);
}

void trovQuantDequant4BlocksTrunc(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                  int s, int dequantShift)
{
    // The block kernel takes the full shift, so the 16 is added here.
    for (int b = 0; b < 4; ++b)
        trovQuantDequantBlock4x4Trunc(coeffs + 16 * b, levels + 16 * b, factors, scales, s + 16, dequantShift);
}

void trovTransformQuantDequant4x4(int16_t *block, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                  int shift, int dequantShift, int32_t offset)
{
    // Works in place on packed rows of four; afterwards block holds dequantised coefficients, with
    // no inverse transform applied.
    trovForward4x4Strided(block, 4);
    trovQuantDequantBlock4x4(block, levels, factors, scales, shift, dequantShift, offset);
}
