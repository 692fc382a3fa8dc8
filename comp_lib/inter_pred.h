// Partition inter prediction: a macroblock's partitioning and motion data
// turned into its luma and chroma prediction, for the decoder (every P
// partitioning and P_Skip) and for the encoder (16x16 and 8x8).
#pragma once

#include <cstdint>

#include "kernel_table.h"

// Luma prediction of one block at 4x4 block position (bx, by) with that
// block's vector and reference.  A vector whose reference area lies beyond
// the padded border is served from coordinates clamped to the picture.
// Returns 0, or -1 (block filled with grey) when the reference index names no
// reference picture.
int trovPredictLumaBlock(TrovCodingContext *cc, uint8_t *dst, int dstStride, int bx, int by, int width, int height);

// Decoder: luma straight into the current picture at the macroblock
// (cc->mbLumaOffset), chroma into the coding context's prediction buffers.
// Each returns 0, or -1 when a partition's reference index names no
// reference picture (the macroblock then fails and is concealed).
int trovPredictInter16x16(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb);
int trovPredictInter16x8(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb);
int trovPredictInter8x16(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb);
int trovPredictInter8x8(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb);
// Sub-partitions of the 8x8 block at block offset (a, b) inside the macroblock.
int trovPredictSub8x8(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int a, int b);
int trovPredictSub8x4(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int a, int b);
int trovPredictSub4x8(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int a, int b);
int trovPredictSub4x4(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int a, int b);
// P_Skip with a non-zero vector, straight into the current picture.
int trovPredictInterMb(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb);
// P_Skip with a zero vector (and concealment): co-located copy from
// refPictures[refIndex]; -1 without touching the picture when it is missing.
int trovPredictSkipZeroMv(TrovCodingContext *cc, TrovMacroblock *mb, int refIndex);

// Encoder, through TrovMbPredictTable[mbType] and TrovSubPredictTable[type].
typedef void (*TrovMbPredictFn)(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, const uint8_t **pred,
                                int *predStride);
typedef void (*TrovSubPredictFn)(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int x, int y,
                                 int blockIndex);
void trovPredictInter16x16Enc(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, const uint8_t **pred,
                              int *predStride);
void trovPredictInter16x8EncStub(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, const uint8_t **pred,
                                 int *predStride);
void trovPredictInter8x16EncStub(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, const uint8_t **pred,
                                 int *predStride);
void trovPredictInterP8x8Enc(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, const uint8_t **pred,
                             int *predStride);
void trovPredictSub8x8Enc(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int x, int y, int blockIndex);
void trovPredictSub8x4EncStub(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int x, int y,
                              int blockIndex);
void trovPredictSub4x8EncStub(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int x, int y,
                              int blockIndex);
void trovPredictSub4x4EncStub(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb, int x, int y,
                              int blockIndex);
extern const TrovMbPredictFn TrovMbPredictTable[13];
extern const TrovSubPredictFn TrovSubPredictTable[8];

// The encoder's chroma prediction buffers: the first two Intra16x16
// prediction buffers of the coding context (stride 16).
uint8_t *trovEncoderChromaPredBuffer(TrovCodingContext *cc, int plane);
