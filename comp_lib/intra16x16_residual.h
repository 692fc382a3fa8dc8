// Residual coding with a separate DC stage: the luma of an Intra 16x16
// macroblock and, in 4:4:4 pictures, each 16x16 chroma plane.  Transform,
// DC Hadamard, quantisation into run/level lists, dequantisation and
// reconstruction into the picture in one call.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// Codes the residual of Intra 16x16 mode `mode`; returns 15 when any AC level
// is non-zero, else 0 (the luma coded block pattern).
int trovTransformQuantLuma16x16(TrovCodingContext *cc, TrovMacroblock *mb, int mode);

// Codes one 4:4:4 chroma plane (0 or 1) of the residual stored under
// chromaMode and returns the chroma coded block pattern raised by it.
int trovTransformQuantChroma(TrovMacroblock *mb, TrovCodingContext *cc, uint8_t *const *predRows, uint8_t *planeBase,
                             int plane, int chromaMode, int cbpSoFar);
