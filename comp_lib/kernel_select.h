// Kernel selection of a codec instance (see kernel_table.h for the slots).
#pragma once

#include "kernel_table.h"
#include "trov_types.h"

// Store the feature word and its SIMD level in the coding context; every
// selection below reads them from there.
void trovSetCodingFeatures(TrovCodingContext *cc, TrovCpuFeatures features);

// The encoder's table, once per instance: metrics, the motion-search cost
// copies, then every other encoder slot and the half-sample filters. The
// coding context's geometry (yuv444, chromaMbSize) must be set.
void trovSelectEncoderKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// trovInitEncoderDspTable then the half-sample filters.
void trovInitEncoderKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// The decoder's per-picture slots.
void trovSelectDecoderKernels(TrovCodingContext *cc, TrovKernelTable *kt);

// Feature override for tests and diagnostics: while set, trovGetCpuFeatures
// returns the machine's word masked by `mask` (bits the machine lacks are
// never added).
void trovSetCpuFeatureMask(TrovCpuFeatures mask);
void trovClearCpuFeatureMask();
// cpuid leaf 1: with MMX (edx bit 23) stores ecx and edx and returns 1;
// otherwise returns the processor family and stores nothing.
int trovCpuId(unsigned *ecx, unsigned *edx);
// The machine's own word, ignoring any mask.
TrovCpuFeatures trovGetMachineCpuFeatures();
