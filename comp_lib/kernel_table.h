// Kernel function types and the per-instance kernel table of the TROV codec.
//
// Every signal-processing step is reached through a slot of TrovKernelTable,
// filled once per codec instance from the processor features: each kernel
// family's init function first installs its portable kernels and then lets
// each SIMD level overwrite the slots it has. Callers never test the CPU.
#pragma once

#include <cstddef>
#include <cstdint>

struct TrovCodingContext;
struct TrovContext;
struct TrovMacroblock;
struct TrovPicture;
struct TrovPartitionRecord;
struct TrovFrameStore;
struct TrovBitWriter;
struct TrovSyntaxElement;
struct TrovIntra4x4Edge;

// Processor feature word (cpuid leaf 1, and AVX2 and AVX-512 from leaf 7
// when the operating system saves the 256-bit and 512-bit registers). 0
// when the processor has no MMX.
using TrovCpuFeatures = uint32_t;
enum : uint32_t {
    TROV_CPU_MMX = 1u << 0,
    TROV_CPU_SSE = 1u << 1,
    TROV_CPU_SSE2 = 1u << 2,
    TROV_CPU_SSE3 = 1u << 3,
    TROV_CPU_SSSE3 = 1u << 4,
    TROV_CPU_SSE41 = 1u << 5,
    TROV_CPU_SSE42 = 1u << 6,
    TROV_CPU_AVX2 = 1u << 7,
    // AVX-512 F, BW and VL, with the operating system saving the opmask
    // and 512-bit register state.
    TROV_CPU_AVX512 = 1u << 8,
};

// Block kinds, the index of every per-kind table (slot array base + kind).
enum TrovBlockKind : int {
    TROV_BLOCK_16x16 = 1,
    TROV_BLOCK_16x8 = 2,
    TROV_BLOCK_8x16 = 3,
    TROV_BLOCK_8x8 = 4,
    TROV_BLOCK_8x4 = 5,
    TROV_BLOCK_4x8 = 6,
    TROV_BLOCK_4x4 = 7,
};

// ---- kernel function types ------------------------------------------------

// (first block, first stride, second block, second stride) -> metric.
using TrovBlockMetricFn = int32_t (*)(const uint8_t *a, int strideA, const uint8_t *b, int strideB);
// (source, source stride, prediction, prediction stride, output, output stride).
using TrovResidualFn = void (*)(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride, int16_t *out,
                                int outStride);
using TrovResidual32Fn = void (*)(const uint8_t *src, int srcStride, const uint8_t *pred, int predStride, int32_t *out,
                                  int outStride);

// Forward area transform: source minus prediction, 4x4 transforms into a
// 16-bit coefficient area (256 values for 16x16, 64 for 8x8).
using TrovForwardAreaFn = void (*)(const uint8_t *src, const uint8_t *pred, int srcStride, int predStride,
                                   int16_t *coeffs);
// Inverse area transform with reconstruction.
using TrovInverseAreaFn = void (*)(const int16_t *coeffs, const uint8_t *pred, uint8_t *dst, int predStride,
                                   int dstStride);
// Chroma DC transform: coefficient area in, DC values out (4 or 16).
using TrovChromaDcTransformFn = void (*)(const int16_t *coeffs, int16_t *dcOut);

// quantize4x4: 16 coefficients replaced by levels.
using TrovQuantize4x4Fn = void (*)(int16_t *coeffs, const int32_t *factors, const int32_t *offsets, int shift);
// quantizeDc: no rounding offset, shift s + 16.
using TrovQuantizeDcFn = void (*)(int16_t *coeffs, const int32_t *factors, int s);
// quantDequant16: 256 coefficients replaced by levels, dequantised values out.
using TrovQuantDequant16Fn = void (*)(int16_t *coeffs, int16_t *dequant, const int32_t *factors, const int16_t *scales,
                                      const int32_t *offsets, int shift, int dequantShift);
// Positions 1 .. 15 of four blocks: levels out, dequantised values in place.
using TrovQuantDequantAc16Fn = void (*)(int16_t *coeffs, int16_t *levels, const int32_t *factors, const int16_t *scales,
                                        const int32_t *offsets, int shift, int dequantShift);
// quantDequantNoOffset16: as above without offsets.
using TrovQuantDequantNoOffset16Fn = void (*)(int16_t *coeffs, int16_t *dequant, const int32_t *factors,
                                              const int16_t *scales, int s, int dequantShift);
// Four consecutive 4x4 blocks: coefficients replaced by dequantised values,
// levels out, one offset for all positions.
using TrovQuantDequant4BlocksFn = void (*)(int16_t *coeffs, int16_t *levels, const int32_t *factors,
                                           const int16_t *scales, int shift, int dequantShift, int32_t offset);
using TrovQuantDequant4BlocksNoOffsetFn = void (*)(int16_t *coeffs, int16_t *levels, const int32_t *factors,
                                                   const int16_t *scales, int s, int dequantShift);
// Forward transform of one compact 4x4 residual, then quantisation and
// dequantisation as one block of the four-block quantiser.
using TrovTransformQuantDequant4x4Fn = void (*)(int16_t *block, int16_t *levels, const int32_t *factors,
                                                const int16_t *scales, int shift, int dequantShift, int32_t offset);
// output = samples minus residual (stride 16); the SIMD twin reads the
// fifth argument (three times the sample stride), the portable one ignores it.
using TrovSubtract4x4ToBytesFn = void (*)(const uint8_t *samples, uint8_t *out, const int16_t *residual,
                                          int sampleStride, int sampleStride3);
// Inverse 4x4 transform of one block with reconstruction.
using TrovInverseTransform4x4AddFn = void (*)(const int16_t *coeffs, const uint8_t *pred, int predStride, uint8_t *out,
                                              int outStride);
// Inverse 8x8 transform of one block with reconstruction (out may be pred).
using TrovInverseTransform8x8AddFn = void (*)(const int32_t *coeffs, const uint8_t *pred, int predStride, uint8_t *out,
                                              int outStride);
// Reconstruction of one 8x8 block whose four 4x4 blocks (raster order) each
// carry a DC coefficient alone, dc[b] (zero for an uncoded block).
using TrovDcOnlyAdd8x8Fn = void (*)(const int16_t dc[4], const uint8_t *pred, int predStride, uint8_t *out,
                                    int outStride);
// Sum of squares / magnitudes / Hadamard sum of 16 residual values.
using TrovBlock16SumFn = int32_t (*)(const int16_t *values);
// Intra 16x16 Hadamard cost with an early stop at limit.
using TrovIntra16x16CostFn = int32_t (*)(const uint8_t *src, int srcStride, uint8_t *const *predRows, int32_t limit);
// Copy of a block: (destination, source, destination stride, source stride).
using TrovCopyBlockFn = void (*)(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride);
// Copy a 16x16 block from a macroblock buffer (stride 16) into the picture.
using TrovCopyFromMbBufferFn = void (*)(uint8_t *picture, const uint8_t *buffer, int pictureStride);
// Luma block of a reference at a quarter-sample vector. planes: integer,
// half-horizontal, half-vertical, centre. Returns the block; *bufferStride
// receives its stride.
using TrovFetchLumaRefFn = const uint8_t *(*)(uint8_t *const *planes, int planeStride, uint8_t *buffer,
                                              int *bufferStride, int mvx, int mvy, int width, int height);
using TrovFetchLumaCopyFn = void (*)(uint8_t *const *planes, int planeStride, uint8_t *buffer, int bufferStride,
                                     int mvx, int mvy, int width, int height);
// The nine Intra 4x4 candidates as source minus prediction.
using TrovIntra4x4CandidatesFn = void (*)(TrovMacroblock *mb, TrovCodingContext *cc, TrovContext *ctx,
                                          const uint8_t *src, void *passThrough, const uint8_t *topLine,
                                          const uint8_t *leftColumn, int x, int y, int srcOffset);
// The four Intra 16x16 predictions into the prediction row-pointer tables.
using TrovIntra16x16CandidatesFn = void (*)(TrovMacroblock *mb, TrovCodingContext *cc, const uint8_t *topLine,
                                            const uint8_t *leftColumn, uint8_t *const (*predRows)[16]);
// Encoder chroma motion compensation of one block.
using TrovPredictChromaEncFn = void (*)(TrovCodingContext *cc, uint8_t *dstCb, uint8_t *dstCr,
                                        const TrovPartitionRecord *part, int refIndex, int bx, int by, int width,
                                        int height);
// Decoder chroma motion compensation of one block.
// Motion-compensation block kernels of the decoder (and, for chroma, the
// encoder): luma by fractional position, 4:2:0 chroma by kind and width,
// 4:4:4 chroma by kind (mc_luma.h, mc_chroma.h).
typedef void (*TrovLumaMcFn)(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride, int x, int y, int width,
                             int height);
typedef void (*TrovChroma420Fn)(uint8_t *dst1, uint8_t *dst2, int dstStride, const uint8_t *src1, const uint8_t *src2,
                                int stride, int x, int y, int height);
typedef void (*TrovChroma444Fn)(uint8_t *dst1, uint8_t *dst2, int dstStride, const uint8_t *src1, const uint8_t *src2,
                                int stride, int fx, int fy, int width, int height);
// [SIMD level][4 x yFrac + xFrac] (row 4: SSE2 with AVX2), [SIMD level][9 x
// kind + width - 2] and [SIMD level][kind]; rows of levels a processor lacks
// are never chosen.
extern const TrovLumaMcFn TrovLumaMcTable[5][19];
extern const TrovChroma420Fn TrovChromaMcTable420[4][36];
extern const TrovChroma444Fn TrovChromaMcTable444[4][4];

using TrovPredictChromaDecFn = void (*)(TrovCodingContext *cc, uint8_t *dstCb, uint8_t *dstCr, int dstStride, int bx,
                                        int by, int width, int height);
// Chroma coding of one macroblock (mode choice and residual).
using TrovCodeChromaFn = int (*)(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb);
// Intra 16x16 luma transform, quantisation and reconstruction; returns the
// luma coded block pattern (0 or 15).
using TrovTransformQuantLuma16x16Fn = int (*)(TrovCodingContext *cc, TrovMacroblock *mb, int mode);
// Half-sample filters of a stored reference.
using TrovLumaHalfHorzFn = void (*)(uint8_t *dst, int16_t *sums, const uint8_t *src, int stride, int width, int height);
using TrovLumaHalfVertFn = void (*)(uint8_t *dst, const uint8_t *src, int stride, int width, int height);
using TrovLumaCentreFn = void (*)(uint8_t *dst, const int16_t *sums, int stride, int width, int height);
// CAVLC writers: they return the number of bits written, or -1.
using TrovWriteCoeffTokenFn = int (*)(TrovBitWriter *bw, int nC, int totalCoeff, int trailingOnes);
using TrovWriteTotalZerosFn = int (*)(TrovBitWriter *bw, int totalCoeff, int totalZeros);
// Encoder nC of a chroma block.
using TrovPredictTotalCoeffChromaFn = int (*)(TrovCodingContext *cc, TrovMacroblock *mb, int plane, int blockX,
                                              int blockY);
// SADs of the sixteen 4x4 blocks of a 16x16 block against a prediction of
// stride 16, in raster order.
using TrovSad4x4Blocks16x16Fn = void (*)(const uint8_t *src, int srcStride, const uint8_t *pred, int32_t out[16]);
// Source minus prediction (stride 16) into a 16-bit output (stride 16);
// returns the sum of squares.
using TrovResidualSsdFn = int32_t (*)(const uint8_t *src, const uint8_t *pred, int srcStride, int16_t *out);
// The motion search's metric of a source block against the luma prediction
// at count quarter-sample vectors mvs[i] (x, y) into out[i], the planes and
// vectors as the fetch takes them (the block's integer position in each
// plane, one shared stride).
using TrovQpelMetricFn = void (*)(const uint8_t *src, int srcStride, uint8_t *const *planes, int planeStride,
                                  const int (*mvs)[2], int count, int32_t *out);
// The same for a 16x16 block at count vectors mvs[i] (x, y), each as the
// metric of its four 8x8 quadrants (raster order) into quads[i].
using TrovQpelQuadsFn = void (*)(const uint8_t *src, int srcStride, uint8_t *const *planes, int planeStride,
                                 const int (*mvs)[2], int count, int32_t (*quads)[4]);
// The motion search's SADs of a 16x16 or 8x8 source block against count
// blocks of one reference plane (refs[i], stride refStride) into sads[i].
using TrovSadRefsFn = void (*)(const uint8_t *src, int srcStride, const uint8_t *const *refs, int refStride, int count,
                               int32_t *sads);
// The decoder's Intra 4x4 prediction of one block in mode 0 .. 8 from its
// gathered edge, into out (rows outStride apart).
using TrovIntra4x4PredictFn = void (*)(const TrovIntra4x4Edge *edge, int mode, uint8_t *out, int outStride);

// ---- slot layout ----------------------------------------------------------

// Indexed slots. Arrays by block kind start one before their first kernel.
enum TrovKernelSlot : int {
    TROV_SLOT_SAD = 0, // sad[k] = slot 0 + k
    TROV_SLOT_SSD = 8, // ssd[k]
    TROV_SLOT_SATD = 16, // satd[k]
    TROV_SLOT_ME_COST = 24, // meCost[k], copies of satd
    TROV_SLOT_SATD8X8_PRED = 32,
    TROV_SLOT_INTRA16X16_COST = 33,
    TROV_SLOT_HADAMARD4X4 = 34,
    TROV_SLOT_SUM_ABS4X4 = 35,
    TROV_SLOT_RESIDUAL16 = 36, // residual16[k]
    TROV_SLOT_RESIDUAL32 = 44, // residual32[k]
    TROV_SLOT_WRITE_CHROMA_DC_COEFF_TOKEN = 53,
    TROV_SLOT_WRITE_CHROMA_DC_TOTAL_ZEROS = 54,
    TROV_SLOT_WRITE_COEFF_TOKEN = 55,
    TROV_SLOT_WRITE_TOTAL_ZEROS = 56,
    TROV_SLOT_PREDICT_TOTAL_COEFF_CHROMA = 57,
    TROV_SLOT_PREDICT_CHROMA_ENC = 58,
    TROV_SLOT_PREDICT_CHROMA_DEC = 59,
    TROV_SLOT_COPY_FROM_MB_BUFFER = 60,
    TROV_SLOT_CODE_CHROMA = 61,
    TROV_SLOT_TRANSFORM_QUANT_LUMA16X16 = 63,
    TROV_SLOT_LUMA_HALF_HORZ = 64,
    TROV_SLOT_LUMA_HALF_VERT = 65,
    TROV_SLOT_LUMA_CENTRE = 66,
    TROV_KERNEL_SLOT_COUNT = 68,
};

// One indexed slot: a pointer of the type its slot number gives.
union TrovKernelSlotEntry {
    void *raw;
    TrovBlockMetricFn metric; // 1-7, 9-15, 17-23, 25-31, 32
    TrovIntra16x16CostFn intra16x16Cost; // 33
    TrovBlock16SumFn sum16; // 34, 35
    TrovResidualFn residual16; // 37-43
    TrovResidual32Fn residual32; // 45-51
    TrovWriteCoeffTokenFn writeCoeffToken; // 53, 55
    TrovWriteTotalZerosFn writeTotalZeros; // 54, 56
    TrovPredictTotalCoeffChromaFn predictTotalCoeffChroma; // 57
    TrovPredictChromaEncFn predictChromaEnc; // 58
    TrovPredictChromaDecFn predictChromaDec; // 59
    TrovCopyFromMbBufferFn copyFromMbBuffer; // 60
    TrovCodeChromaFn codeChroma; // 61
    TrovTransformQuantLuma16x16Fn transformQuantLuma16x16; // 63
    TrovLumaHalfHorzFn lumaHalfHorz; // 64
    TrovLumaHalfVertFn lumaHalfVert; // 65
    TrovLumaCentreFn lumaCentre; // 66
};

struct TrovKernelTable {
    // Named slots.
    TrovForwardAreaFn forwardTransform16x16 = nullptr;
    TrovForwardAreaFn forwardTransformChroma = nullptr;
    TrovChromaDcTransformFn chromaDcTransform = nullptr;
    TrovQuantDequantNoOffset16Fn quantDequantNoOffset16 = nullptr;
    TrovQuantDequant16Fn quantDequant16 = nullptr;
    void *unusedSlot1 = nullptr; // left empty by the encoder
    void *unusedSlot2 = nullptr; // left empty by the encoder
    TrovQuantDequant4BlocksFn quantDequant4Blocks = nullptr;
    TrovQuantDequant4BlocksNoOffsetFn quantDequant4BlocksNoOffset = nullptr;
    // The chroma four-block quantiser of the current macroblock (the first
    // for intra, the second for inter); nothing calls it.
    void *chromaQuantCurrent = nullptr;
    TrovQuantizeDcFn quantizeDc = nullptr;
    TrovQuantize4x4Fn quantize4x4 = nullptr;
    TrovInverseAreaFn inverseTransform16x16 = nullptr;
    TrovInverseAreaFn inverseTransformChroma = nullptr;
    TrovFetchLumaRefFn fetchLumaRef = nullptr;
    TrovFetchLumaCopyFn fetchLumaCopy = nullptr;
    TrovCopyBlockFn copyMb16x16 = nullptr;
    TrovCopyBlockFn copyBlock8x8 = nullptr;
    TrovCopyBlockFn copyChromaBlock = nullptr;
    // Configuration values.
    int entropyMode = 0; // 0 CAVLC, 1 CABAC
    int profileIdc = 0;
    int levelIdc = 0;
    TrovSubtract4x4ToBytesFn subtract4x4ToBytes = nullptr;
    TrovTransformQuantDequant4x4Fn transformQuantDequant4x4 = nullptr;
    TrovInverseTransform4x4AddFn inverseTransform4x4Add = nullptr;
    // The 8x8 transform's reconstruction, encoder and decoder (transform
    // family).
    TrovInverseTransform8x8AddFn inverseTransform8x8Add = nullptr;
    TrovIntra4x4CandidatesFn intra4x4Candidates = nullptr;
    TrovIntra16x16CandidatesFn intra16x16Candidates = nullptr;
    TrovBlock16SumFn sumSquares4x4 = nullptr;
    TrovBlockMetricFn chromaSsd = nullptr;
    // The motion search's SATDs at a quarter-sample vector (16x16, 8x8):
    // the fetch and the SATD in one, the quarter positions averaged in
    // registers (metric family).
    TrovQpelQuadsFn qpelSatd16x16 = nullptr;
    TrovQpelMetricFn qpelSatd8x8 = nullptr;
    // The motion search's 16x16 and 8x8 SADs of several positions (metric
    // family).
    TrovSadRefsFn sad16x16Refs = nullptr;
    TrovSadRefsFn sad8x8Refs = nullptr;
    // The 4x4 SADs of a macroblock at once, for the inter luma coding's and
    // the skip test's zero-level bound (metric family).
    TrovSad4x4Blocks16x16Fn sad4x4Blocks16x16 = nullptr;
    // The decoder's Intra 4x4 prediction (prediction family).
    TrovIntra4x4PredictFn intra4x4Predict = nullptr;
    // The 4:2:0 chroma coder's AC quantiser of one plane's four blocks,
    // trovQuantDequantAc16 or its twin (quantiser family).
    TrovQuantDequantAc16Fn quantDequantAc16 = nullptr;

    // Indexed slots 0..67.
    TrovKernelSlotEntry slots[TROV_KERNEL_SLOT_COUNT] = {};

    // Typed views of the indexed arrays (k = block kind 1..7).
    TrovBlockMetricFn &sad(int k) { return slots[TROV_SLOT_SAD + k].metric; }
    TrovBlockMetricFn &ssd(int k) { return slots[TROV_SLOT_SSD + k].metric; }
    TrovBlockMetricFn &satd(int k) { return slots[TROV_SLOT_SATD + k].metric; }
    TrovBlockMetricFn &meCost(int k) { return slots[TROV_SLOT_ME_COST + k].metric; }
    TrovResidualFn &residual16(int k) { return slots[TROV_SLOT_RESIDUAL16 + k].residual16; }
    TrovResidual32Fn &residual32(int k) { return slots[TROV_SLOT_RESIDUAL32 + k].residual32; }
    TrovBlockMetricFn &satd8x8Pred() { return slots[TROV_SLOT_SATD8X8_PRED].metric; }
    TrovIntra16x16CostFn &intra16x16Cost() { return slots[TROV_SLOT_INTRA16X16_COST].intra16x16Cost; }
    TrovBlock16SumFn &hadamard4x4() { return slots[TROV_SLOT_HADAMARD4X4].sum16; }
    TrovBlock16SumFn &sumAbs4x4() { return slots[TROV_SLOT_SUM_ABS4X4].sum16; }
    TrovWriteCoeffTokenFn &writeChromaDcCoeffToken()
    {
        return slots[TROV_SLOT_WRITE_CHROMA_DC_COEFF_TOKEN].writeCoeffToken;
    }
    TrovWriteTotalZerosFn &writeChromaDcTotalZeros()
    {
        return slots[TROV_SLOT_WRITE_CHROMA_DC_TOTAL_ZEROS].writeTotalZeros;
    }
    TrovWriteCoeffTokenFn &writeCoeffToken() { return slots[TROV_SLOT_WRITE_COEFF_TOKEN].writeCoeffToken; }
    TrovWriteTotalZerosFn &writeTotalZeros() { return slots[TROV_SLOT_WRITE_TOTAL_ZEROS].writeTotalZeros; }
    TrovPredictTotalCoeffChromaFn &predictTotalCoeffChroma()
    {
        return slots[TROV_SLOT_PREDICT_TOTAL_COEFF_CHROMA].predictTotalCoeffChroma;
    }
    TrovPredictChromaEncFn &predictChromaEnc() { return slots[TROV_SLOT_PREDICT_CHROMA_ENC].predictChromaEnc; }
    TrovPredictChromaDecFn &predictChromaDec() { return slots[TROV_SLOT_PREDICT_CHROMA_DEC].predictChromaDec; }
    TrovCopyFromMbBufferFn &copyFromMbBuffer() { return slots[TROV_SLOT_COPY_FROM_MB_BUFFER].copyFromMbBuffer; }
    TrovCodeChromaFn &codeChroma() { return slots[TROV_SLOT_CODE_CHROMA].codeChroma; }
    TrovTransformQuantLuma16x16Fn &transformQuantLuma16x16()
    {
        return slots[TROV_SLOT_TRANSFORM_QUANT_LUMA16X16].transformQuantLuma16x16;
    }
    TrovLumaHalfHorzFn &lumaHalfHorz() { return slots[TROV_SLOT_LUMA_HALF_HORZ].lumaHalfHorz; }
    TrovLumaHalfVertFn &lumaHalfVert() { return slots[TROV_SLOT_LUMA_HALF_VERT].lumaHalfVert; }
    TrovLumaCentreFn &lumaCentre() { return slots[TROV_SLOT_LUMA_CENTRE].lumaCentre; }
};

// ---- kernel family set-up -------------------------------------------------
// Each family's init fills its slots, portable first, then every SIMD level
// the feature word in the coding context allows. Defined by the kernel files.

// Slots 1-7, 9-15, 17-23, 37-43, 45-51, and qpelSatd16x16, qpelSatd8x8, sad16x16Refs,
// sad8x8Refs.
void trovInitMetricKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// Slots 64-66 (half-sample interpolation).
void trovInitMcKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// The coding context's motion-compensation block kernel rows (lumaMc,
// chromaMc420, chromaMc444) by its feature word.
void trovInitMcBlockKernels(TrovCodingContext *cc);
// All other encoder slots: transforms, quantisers, copies, fetches, intra
// candidates, chroma coding, by feature word and YUV format.
void trovInitEncoderDspTable(TrovCodingContext *cc, TrovKernelTable *kt);
// Per picture for the decoder: predictChromaDec, inverseTransform8x8Add and
// the coding context's inverseTransform4x4Dec.
void trovInitDecoderFormatFunctions(TrovCodingContext *cc, TrovKernelTable *kt);

// ---- prediction families (pred_init.cpp) ----------------------------------
// Encoder slots fetchLumaRef, fetchLumaCopy, copyMb16x16, copyBlock8x8,
// copyChromaBlock, intra4x4Candidates, intra16x16Candidates and
// predictChromaEnc; for trovInitEncoderDspTable to call.
void trovInitPredictionKernels(TrovCodingContext *cc, TrovKernelTable *kt);
// Decoder slots predictChromaDec and intra4x4Predict; for
// trovInitDecoderFormatFunctions to call.
void trovInitDecoderPredictionKernels(TrovCodingContext *cc, TrovKernelTable *kt);
