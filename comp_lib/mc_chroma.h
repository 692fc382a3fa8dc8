// Chroma motion compensation: eighth-sample bilinear prediction of 4:2:0
// chroma and quarter-sample bilinear prediction of 4:4:4 chroma, both planes
// in one call.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// 4:2:0 block kernels (TrovChroma420Fn): width fixed by the kernel; 4:4:4
// block kernels (TrovChroma444Fn): fx, fy in 0 .. 3. Both take the
// destination stride: the decoder predicts straight into the picture, the
// encoder into its 16-wide buffers.

#define TROV_CHROMA420_DECL(kind)                                                                                 \
    void trovChroma420##kind##2(uint8_t *, uint8_t *, int, const uint8_t *, const uint8_t *, int, int, int, int); \
    void trovChroma420##kind##4(uint8_t *, uint8_t *, int, const uint8_t *, const uint8_t *, int, int, int, int); \
    void trovChroma420##kind##8(uint8_t *, uint8_t *, int, const uint8_t *, const uint8_t *, int, int, int, int);
TROV_CHROMA420_DECL(Copy)
TROV_CHROMA420_DECL(Horz)
TROV_CHROMA420_DECL(Vert)
TROV_CHROMA420_DECL(Bilinear)
#undef TROV_CHROMA420_DECL

void trovChroma444Copy(uint8_t *, uint8_t *, int, const uint8_t *, const uint8_t *, int, int, int, int, int);
void trovChroma444Horz(uint8_t *, uint8_t *, int, const uint8_t *, const uint8_t *, int, int, int, int, int);
void trovChroma444Vert(uint8_t *, uint8_t *, int, const uint8_t *, const uint8_t *, int, int, int, int, int);
void trovChroma444Bilinear(uint8_t *, uint8_t *, int, const uint8_t *, const uint8_t *, int, int, int, int, int);

// The SSE2 twin of the 8-wide Horz, Vert and Bilinear kernels.
void trovChroma420Bilinear8Sse2(uint8_t *d1, uint8_t *d2, int ds, const uint8_t *s1, const uint8_t *s2, int stride,
                                int x, int y, int h);
// Its AVX2 twin (both planes in one register, pmaddubsw); heights 2, 4, 8.
void trovChroma420Bilinear8Avx2(uint8_t *d1, uint8_t *d2, int ds, const uint8_t *s1, const uint8_t *s2, int stride,
                                int x, int y, int h);
// The AVX2 twin of the 4-wide kernels of every fraction (both planes, two
// rows of each in one register); heights 2, 4, 8.
void trovChroma420Bilinear4Avx2(uint8_t *d1, uint8_t *d2, int ds, const uint8_t *s1, const uint8_t *s2, int stride,
                                int x, int y, int h);

// TrovChromaMcTable420 and TrovChromaMcTable444 (kernel_table.h): the rows
// hold the portable kernels, level 3 (SSE2) the SSE2 twin for 8-wide blocks.

// Kind of a chroma kernel: 0 copy, 1 horizontal, 2 vertical, 3 both.
inline int trovChromaKind(int fx, int fy) { return 3 - 2 * (fy == 0) - (fx == 0); }

// Slot kernels (predictChromaDec, predictChromaEnc).  Width and height are
// chroma sizes.  A vector whose block lies beyond the reference's border is
// predicted from coordinates clamped to the picture; a reference index that
// names no reference picture gives a flat grey block (the macroblock-level
// callers refuse such blocks before they get here).
// The decoder's forms (the predictChromaDec slot), from the block's vector
// and reference, into the destinations with their stride.
void trovPredictChromaBlockDec(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, int dstStride, int bx, int by,
                               int width, int height);
// The same with the AVX2 kernels for 8-wide and 4-wide blocks (the
// predictChromaDec slot of a processor with AVX2).
void trovPredictChromaBlockDecAvx2(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, int dstStride, int bx, int by,
                                   int width, int height);
void trovPredictChromaBlock444Dec(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, int dstStride, int bx, int by,
                                  int width, int height);
// The encoder's forms, into its 16-wide prediction buffers.
void trovPredictChromaBlockEnc(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, const TrovPartitionRecord *part,
                               int refIndex, int bx, int by, int width, int height);
// The same with the decoder's AVX2 kernels for 8-wide and 4-wide blocks (the
// predictChromaEnc slot of a processor with AVX2): the encoder's 8x8
// partitions predict 4x4 chroma blocks, the rest 8x8 ones.
void trovPredictChromaBlockEncAvx2(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, const TrovPartitionRecord *part,
                                   int refIndex, int bx, int by, int width, int height);
void trovPredictChromaBlock444Enc(TrovCodingContext *cc, uint8_t *dst1, uint8_t *dst2, const TrovPartitionRecord *part,
                                  int refIndex, int bx, int by, int width, int height);

// Co-located copies: 8x8 (4:2:0) or 16x16 (4:4:4) of each plane.
void trovCopyChromaColocated420(uint8_t *dst1, uint8_t *dst2, const uint8_t *src1, const uint8_t *src2, int dstStride,
                                int srcStride);
void trovCopyChromaColocated444(uint8_t *dst1, uint8_t *dst2, const uint8_t *src1, const uint8_t *src2, int dstStride,
                                int srcStride);
