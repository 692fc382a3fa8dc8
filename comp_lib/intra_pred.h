// Intra 4x4, Intra 16x16 and chroma intra prediction: the encoder's
// candidate kernels and the decoder's prediction functions.
//
// Line buffers: topLine points at the unfiltered bottom row of the macroblock
// row above, at the current macroblock's first column (topLine[-1] is the
// top-left sample, topLine[16 ..] the top-right macroblock's samples);
// leftColumn holds the left macroblock's right column.
#pragma once

#include <cstdint>

#include "kernel_table.h"

// Neighbour macroblocks usable for intra prediction: under constrained intra
// prediction an inter neighbour does not count (the availIntra fields).
struct TrovIntraAvail {
    bool top, left, topLeft, topRight;
};
TrovIntraAvail trovIntraAvailability(const TrovCodingContext *cc, const TrovMacroblock *mb);

// Neighbour samples of one 4x4 block: edge[0 .. 3] = l3 .. l0, edge[4] = M,
// edge[5 .. 12] = t0 .. t7, with 128 and top-right substitution applied.
struct TrovIntra4x4Edge {
    uint8_t e[13];
    bool top, left, topLeft;
};

// Predicts one 4x4 block in mode 0 .. 8 (stride of out: outStride): the
// portable kernel of the decoder's slot intra4x4Predict, and its SSSE3 twin,
// which gathers the mode from the filtered edge by byte shuffles.
void trovIntra4x4Predict(const TrovIntra4x4Edge *edge, int mode, uint8_t *out, int outStride);
void trovIntra4x4PredictSsse3(const TrovIntra4x4Edge *edge, int mode, uint8_t *out, int outStride);

// Encoder candidates (slots intra16x16Candidates, intra4x4Candidates).
void trovIntraPred16x16Candidates(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                  const uint8_t *leftColumn, uint8_t *const (*predRows)[16]);
void trovIntraPred16x16CandidatesSimd(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                      const uint8_t *leftColumn, uint8_t *const (*predRows)[16]);
// AVX2: two rows a register, one 32-byte store per row pair where every
// candidate's rows are 16 bytes apart.
void trovIntraPred16x16CandidatesAvx2(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                      const uint8_t *leftColumn, uint8_t *const (*predRows)[16]);
void trovIntraPred4x4Candidates(TrovMacroblock *mb, TrovCodingContext *cc, TrovContext *ctx, const uint8_t *src,
                                void *passThrough, const uint8_t *topLine, const uint8_t *leftColumn, int x, int y,
                                int srcOffset);
void trovIntraPred4x4CandidatesSimd(TrovMacroblock *mb, TrovCodingContext *cc, TrovContext *ctx, const uint8_t *src,
                                    void *passThrough, const uint8_t *topLine, const uint8_t *leftColumn, int x, int y,
                                    int srcOffset);
// The SSSE3 form: each prediction gathered by byte shuffles.
void trovIntraPred4x4CandidatesSsse3(TrovMacroblock *mb, TrovCodingContext *cc, TrovContext *ctx, const uint8_t *src,
                                     void *passThrough, const uint8_t *topLine, const uint8_t *leftColumn, int x, int y,
                                     int srcOffset);
// The AVX2 form: two modes' predictions gathered by one set of shuffles.
void trovIntraPred4x4CandidatesAvx2(TrovMacroblock *mb, TrovCodingContext *cc, TrovContext *ctx, const uint8_t *src,
                                    void *passThrough, const uint8_t *topLine, const uint8_t *leftColumn, int x, int y,
                                    int srcOffset);
// The encoder's neighbour gathering of a 4x4 block (reconstruction buffer
// with rows 16 bytes apart for the samples inside the macroblock).
TrovIntra4x4Edge trovIntra4x4GatherEnc(const TrovMacroblock *mb, const TrovCodingContext *cc, const uint8_t *topLine,
                                       const uint8_t *leftColumn, int x, int y);

// 4:2:0 chroma candidates of one plane into chromaPredRows[plane][mode]
// (modes 0 DC, 1 horizontal, 2 vertical, 3 plane).
void trovIntraPredChroma420Candidates(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                      const uint8_t *leftColumn, int plane);
// 4:4:4 chroma candidates of one 16x16 plane.
void trovIntraPredChromaCandidates(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                   const uint8_t *leftColumn, uint8_t *const (*predRows)[16]);

extern const uint8_t TrovChromaDcRule[16];

// Decoder (results 0, or -1 after an error report for a refused mode).
// Luma into cc->mbPredLuma, chroma into cc->mbPredCb / mbPredCr (stride 16);
// pictureLuma points at the macroblock's first sample in the picture.
int trovIntraPredLuma16x16(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine, const uint8_t *leftColumn,
                           int mode);
// The Intra 4x4 block goes through predict (the table's intra4x4Predict).
int trovIntraPredLuma4x4(TrovMacroblock *mb, TrovCodingContext *cc, TrovIntra4x4PredictFn predict,
                         const uint8_t *pictureLuma, const uint8_t *topLine, const uint8_t *leftColumn, int x, int y,
                         int mode);
int trovIntraPredChroma8x8(TrovCodingContext *cc, TrovMacroblock *mb, const uint8_t *topLine, const uint8_t *leftColumn,
                           int plane);
int trovIntraPredChroma16x16(TrovCodingContext *cc, TrovMacroblock *mb, const uint8_t *topLine,
                             const uint8_t *leftColumn, int plane = 0);

// Shared sample rules (also the reference of the SIMD candidates).
void trovIntra16x16Dc(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left, bool haveTop, bool haveLeft);
void trovIntra16x16Plane(uint8_t *out, int stride, const uint8_t *top, const uint8_t *left);
