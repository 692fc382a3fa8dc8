// Shared types of the TROV codec: pictures, macroblock records, the picture
// and slice coding context, and the small services every stage uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel_table.h"
#include "cabac_engine.h" // CABAC state held by the coding context

// Codec results.
enum : int {
    TROV_OK = 0,
    TROV_ERROR = -1,
    TROV_OUT_OF_MEMORY = -10,
};

enum : int {
    TROV_MAX_REFS = 12, // reference pictures by index
    TROV_MAX_MB_COUNT = 36864, // macroblocks of the largest picture
    TROV_MAX_MB_DIMENSION = 543, // macroblocks in either direction
    TROV_PICTURE_BORDER = 32, // samples of padding on every side
    TROV_MAX_QP = 51,
    TROV_QP_COUNT = 52,
};

enum TrovSliceType : int {
    TROV_SLICE_P = 0,
    TROV_SLICE_B = 1,
    TROV_SLICE_I = 2,
};

enum TrovYuvFormat : int {
    TROV_YUV420 = 0,
    TROV_YUV444 = 1,
};

// Macroblock types of TrovMacroblock::mbType.
enum TrovMbType : int {
    TROV_MB_P_SKIP = 0,
    TROV_MB_P16x16 = 1,
    TROV_MB_P16x8 = 2,
    TROV_MB_P8x16 = 3,
    TROV_MB_P8x8 = 8,
    TROV_MB_I4x4 = 9,
    TROV_MB_I16x16 = 10,
    TROV_MB_I8x8 = 11,
};

// The intra types; every other type is an inter one (P_Skip included).
// Constrained intra prediction, the CABAC increments and the vector
// prediction of encoder and decoder all ask through this one test.
inline bool trovIsIntraMbType(int t) { return t == TROV_MB_I4x4 || t == TROV_MB_I16x16 || t == TROV_MB_I8x8; }

// One picture. Planes point at sample (0, 0); each plane carries a border of
// TROV_PICTURE_BORDER samples on every side, with the stride of its component.
struct TrovPicture {
    int width = 0;
    int height = 0;
    int chromaWidth = 0;
    int chromaHeight = 0;
    int lumaStride = 0;
    int chromaStride = 0;
    uint8_t *lumaPlane = nullptr;
    uint8_t *cbPlane = nullptr;
    uint8_t *crPlane = nullptr;
    // Half-sample planes of encoder references (null when not built).
    uint8_t *halfHorzPlane = nullptr;
    uint8_t *halfVertPlane = nullptr;
    uint8_t *centrePlane = nullptr;
    int frameNum = 0;
    int poc = 0;
    int isReference = 0;
    int isStored = 0;
};

// Run/level list of one block: the non-zero levels in scan order ended by a
// 0, and for each level the zeros before it. The level count also stands at
// TROV_RUN_LEVEL_COUNT_AT (blocks of up to 16 levels) or
// TROV_RUN_LEVEL_COUNT_AT_8x8 (one 8x8 list of up to 64 levels).
enum : int {
    TROV_RUN_LEVEL_COUNT_AT = 18,
    TROV_RUN_LEVEL_COUNT_AT_8x8 = 65,
};
struct TrovLevelRunList {
    int16_t levels[19];
    int16_t runs[19];
};
struct TrovLevelRunList8x8 {
    int16_t levels[66];
    int16_t runs[66];
};
using TrovRunLevelList = TrovLevelRunList;

// The encoder's motion-search result of one partition.
struct TrovPartitionRecord {
    int blockKind = TROV_BLOCK_16x16;
    int refIndex = 0;
    int mvx = 0; // quarter samples
    int mvy = 0;
    int predMvx = 0;
    int predMvy = 0;
    int32_t cost = 0;
};

// Per-macroblock record. The records of a picture are one array in raster
// order, so the record before a macroblock is its left neighbour.
struct TrovMacroblock {
    int mbType = TROV_MB_P_SKIP;
    int subMbTypes[4] = {};
    int refIndex = 0;
    int qp = 0; // luma QP 0..51
    int qpDiv6 = 0;
    int qpMod6 = 0;
    int qbits = 15; // qp / 6 + 15
    int qpChroma[2] = {};
    int isInter = 0; // non-zero for inter macroblocks including P_Skip
    int availTop = 0;
    int availLeft = 0;
    int availTopLeft = 0;
    int availTopRight = 0;
    int8_t intra4x4Modes[16] = {};
    int8_t remIntra4x4PredMode[16] = {};
    int8_t intra8x8Modes[4] = {};
    int8_t remIntra8x8PredMode[4] = {};
    int cbpLuma = 0;
    int cbp = 0; // coded block pattern
    uint64_t codedBlockMask = 0; // bit 4 x row + column per luma 4x4 block
    int transformSize8x8Flag = 0;
    int sliceNumber = 0;
    int intraChromaPredMode = 0; // 0 .. 3
    int intra16x16Mode = 0;
    int mbQpDelta = 0;
    int mbX = 0;
    int mbY = 0;
    int mbAddr = 0;
    int skipRun = 0;
    uint8_t totalCoeff[3][16] = {}; // non-zero counts per 4x4 block and plane (nC)

    // ---- entropy coding and neighbour data (CABAC contexts, intra use) ----
    // Neighbours usable for intra prediction (general availability, and not
    // inter under constrained intra prediction).
    int availIntraLeft = 0;
    int availIntraTop = 0;
    int availIntraTopLeft = 0;
    int availIntraTopRight = 0;
    // coded_block_flag bits: 0-15 luma 4x4 (x + 4y), 16-19 Cb AC, 20-23 Cr AC
    // (raster order), 24 Intra16x16 DC, 25 Cb DC, 26 Cr DC.
    uint32_t codedBlockFlags = 0;
    int cabacFlags = 0; // bit 0 intra, bit 1 mb_qp_delta != 0, bit 2 skipped
    uint16_t absMvd[16][2] = {}; // |mvd| components per 4x4 block (x + 4y)
};

// Bit-peek routine of the decoder: (buffer, bit position, length in bytes,
// n) -> the n (1..32) bits at the position, most significant first, or -1.
using TrovBitPeekFn = int64_t (*)(const uint8_t *buffer, uint32_t bitPos, int length, int n);
// The deblocking filter of one edge (deblock.h).
typedef void (*TrovFilterEdgeFn)(uint8_t *q0, const uint8_t bs[4], int indexA, int indexB, int direction, int stride,
                                 int chroma, int lineStep);
// Its macroblock forms (deblock.h): every luma edge of one direction, and
// both 4:2:0 chroma planes' edges of one direction.
using TrovFilterLumaEdgesFn = void (*)(uint8_t *luma, int stride, const uint8_t bs[4][4], const int indexA[4],
                                       const int indexB[4], unsigned edgeMask);
using TrovFilterChromaEdgesFn = void (*)(uint8_t *cb, uint8_t *cr, int stride, int direction, const uint8_t bs[2][4],
                                         const int indexACb[2], const int indexBCb[2], const int indexACr[2],
                                         const int indexBCr[2], unsigned edgeMask);
// And the form filtering luma and 4:2:0 chroma of one direction in one pass.
struct TrovMbEdges420;
using TrovFilterMbEdgesFn = void (*)(uint8_t *luma, int lumaStride, uint8_t *cb, uint8_t *cr, int chromaStride,
                                     const TrovMbEdges420 *edges);
// The motion-difference bits of one macroblock's edges, and their portable
// kernel (deblock.h), which every coding context starts with.
using TrovMotionEdgeBitsFn = uint32_t (*)(const int32_t (*mv)[2], const int32_t *refs, int columnStride,
                                          unsigned neighbours);
uint32_t trovMotionEdgeBits(const int32_t (*mv)[2], const int32_t *refs, int columnStride, unsigned neighbours);

// The picture and slice coding context inside each codec instance.
struct TrovCodingContext {
    // Geometry.
    int width = 0; // luma samples
    int height = 0;
    int mbWidth = 0;
    int mbHeight = 0;
    int mbCount = 0;
    int lumaStride = 0; // bytes
    int chromaStride = 0; // bytes
    int chromaWidth = 0;
    int chromaHeight = 0;
    int *lumaRowOffset = nullptr; // row times lumaStride, per picture row
    int *chromaRowOffset = nullptr; // row times chromaStride, per chroma row
    int yuvFormat = TROV_YUV420;
    // The one test of the format every kernel choice and coding path makes:
    // set with yuvFormat when the geometry is set up.
    int yuv444 = 0;
    int chromaMbSize = 8; // 8 (4:2:0) or 16 (4:4:4)
    int chromaShift = 1; // 1 (4:2:0) or 0 (4:4:4)
    TrovCpuFeatures cpuFeatures = 0;
    int simdLevel = 0; // number of set bits among features 0..2
    // The motion-compensation kernel rows of that level, chosen with the
    // feature word (trovInitMcBlockKernels); the portable rows until then.
    const TrovLumaMcFn *lumaMc = TrovLumaMcTable[0];
    const TrovChroma420Fn *chromaMc420 = TrovChromaMcTable420[0];
    const TrovChroma444Fn *chromaMc444 = TrovChromaMcTable444[0];
    // The instance's kernel table, chosen at creation, for the kernels that
    // are handed this context alone.
    TrovKernelTable *kernels = nullptr;

    // The current macroblock.
    int mbX = 0;
    int mbY = 0;
    int mbBlockX = 0;
    int mbBlockY = 0;
    int mbLumaOffset = 0;
    int chromaMbTop = 0;
    int chromaMbLeft = 0;
    uint8_t *mbRowLuma = nullptr; // row pointers of the current macroblock
    uint8_t *mbRowCb = nullptr; // row/column in the reconstructed picture
    uint8_t *mbRowCr = nullptr;
    int8_t blockTopRightAvail[4][4] = {};
    int8_t blockTopLeftAvail[4][4] = {};

    // References and motion of the current picture.
    TrovPicture *refPictures[TROV_MAX_REFS] = {};
    int refCount = 0;
    TrovPicture *currentPicture = nullptr;
    int32_t (*motionVectors)[2] = nullptr; // per 4x4 block: [bx * blockColumnStride + by]
    int32_t *refIndices = nullptr; // per 4x4 block, same indexing
    int blockColumns = 0; // 4x4 blocks across
    int blockRows = 0; // 4x4 blocks down
    // Entries between two block columns of motionVectors / refIndices
    // (blockRows, plus 2 when the maps carry a border of one block).
    int blockColumnStride = 0;

    // Deblocking edge tables.
    int lumaEdgeOffset[2][4] = {};
    int chromaEdgeOffset[2][4] = {};
    int8_t chromaEdgeLineStep[4] = {};

    // Slice state.
    int sliceType = TROV_SLICE_I;
    int qp = 26;
    int entropyMode = 0; // 0 CAVLC, 1 CABAC
    int useHadamard = 1; // Hadamard costs in mode decisions
    int sliceNumber = 0;
    int disableDeblockingFilterIdc = 0;
    int filterOffsetA = 0;
    int filterOffsetB = 0;
    int transform8x8Mode = 0;
    int constrainedIntraPred = 0;

    // Macroblock records of the picture (one array, raster order).
    TrovMacroblock *macroblocks = nullptr;

    // Work buffers.
    int16_t *halfPelSums = nullptr; // rows -11 .. height+10, columns -8 .. width+7
    int halfPelSumsStride = 0;
    alignas(16) int16_t intra4x4Residual[9][16] = {};
    alignas(16) uint8_t intra16x16Pred[4][256] = {};
    uint8_t *intra16x16PredRows[4][16] = {};
    alignas(16) uint8_t chromaPred[2][4][256] = {}; // [plane][mode]
    uint8_t *chromaPredRows[2][4][16] = {};
    alignas(16) int16_t intra16x16Residual[4][256] = {};
    int16_t *intra16x16ResidualRows[4][16] = {};
    alignas(16) int16_t chromaResidual[2][4][256] = {};
    int16_t *chromaResidualRows[2][4][16] = {};
    alignas(16) uint8_t intra4x4Recon[256] = {};
    alignas(16) uint8_t intra8x8Recon[256] = {};
    alignas(16) uint8_t mbPredLuma[256] = {}; // decoder prediction, stride 16
    alignas(16) uint8_t mbPredCb[256] = {};
    alignas(16) uint8_t mbPredCr[256] = {};
    // Unfiltered bottom rows by picture column, per plane: macroblock row y
    // writes line y & 1 while it reads the other, so the row above stays
    // whole (its top-left samples included) while this row is coded.
    uint8_t *intraTopLine[2][3] = {};
    uint8_t intraLeftColumn[3][16] = {};

    // Run/level lists.
    TrovLevelRunList lumaLists[4][4] = {}; // [8x8 quadrant][block]
    TrovLevelRunList lumaDcList = {};
    TrovLevelRunList chromaAcLists[8][4] = {}; // [4 x plane + block row][block column]
    TrovLevelRunList chromaDcLists[2] = {};
    TrovLevelRunList8x8 luma8x8Lists[4] = {};

    // Decoder coefficient store: one macroblock transposed, 4 block columns
    // of 12 column-major 4x4 blocks (luma, then each 4:4:4 chroma plane).
    alignas(16) int16_t coeffStore[4][12][16] = {};

    // Intra mode map per 4x4 block with a one-block border; negative = not
    // usable for mode prediction.
    int8_t *intraModeMap = nullptr;
    int intraModeStride = 0;

    // Quantisation tables. Index [0] inter, [1] intra.
    uint8_t qpDiv6[TROV_QP_COUNT] = {};
    uint8_t qpMod6[TROV_QP_COUNT] = {};
    int32_t lumaQuantFactor[2][6][16] = {};
    int16_t lumaDequantScale[2][6][16] = {};
    int32_t lumaRoundOffset[2][TROV_QP_COUNT][16] = {};
    int32_t chromaQuantFactor[2][2][6][16] = {}; // [plane][inter/intra][qp%6]
    int16_t chromaDequantScale[2][2][6][16] = {};
    int32_t chromaRoundOffset[2][2][TROV_QP_COUNT][16] = {};
    int32_t intra8x8QuantFactor[6][64] = {};
    int16_t intra8x8DequantScale[6][64] = {};
    int32_t intra8x8RoundOffset[TROV_QP_COUNT][64] = {};
    int32_t inter8x8QuantFactor[6][64] = {};
    int16_t inter8x8DequantScale[6][64] = {};
    int32_t inter8x8RoundOffset[TROV_QP_COUNT][64] = {};
    // Decoder dequantisation: 8 slots x 6 qp%6 x 64 (16 used for 4x4).
    int32_t decDequant[8][6][64] = {};

    // Deblocking of chroma: the picture parameter set's chroma QP offsets
    // (Cb: chroma_qp_index_offset, Cr: second_chroma_qp_index_offset), set
    // by whoever activates the parameter sets; 0 in the encoder.
    int chromaQpIndexOffset = 0;
    int secondChromaQpIndexOffset = 0;

    // Kernel slots held by the coding context itself.
    TrovInverseTransform4x4AddFn inverseTransform4x4Dec = nullptr;
    // Its form for blocks whose only coefficient is the DC one.
    TrovInverseTransform4x4AddFn inverseTransformDc4x4Dec = nullptr;
    // The four DC-only blocks of a 4:2:0 chroma plane at once.
    TrovDcOnlyAdd8x8Fn dcOnlyAdd8x8Dec = nullptr;
    TrovResidualSsdFn residualSsd16x16 = nullptr;
    // The decoder's bit-peek routine (the process-wide choice, copied).
    TrovBitPeekFn bitPeek = nullptr;
    // The deblocking edge filter, chosen with the feature word.
    TrovFilterEdgeFn filterEdge = nullptr;
    // Its macroblock forms, chosen with it: luma [0] vertical, [1]
    // horizontal edges, and the 4:2:0 chroma edges; null where the feature
    // word has none (the macroblock pass then filters edge by edge).
    TrovFilterLumaEdgesFn filterLumaEdges[2] = {};
    TrovFilterChromaEdgesFn filterChromaEdges420 = nullptr;
    // Luma and 4:2:0 chroma of [0] vertical, [1] horizontal edges in one
    // pass (AVX2), null without it.
    TrovFilterMbEdgesFn filterMbEdges420[2] = {};
    // The motion comparisons of boundary strength, a macroblock at once.
    TrovMotionEdgeBitsFn motionEdgeBits = trovMotionEdgeBits;

    // ---- entropy coding: CABAC state, encoder motion cache of P macroblocks ----
    TrovCabacContext cabacContexts[TROV_CABAC_CONTEXT_COUNT] = {};
    TrovCabacStateDec cabacStatesDec[TROV_CABAC_CONTEXT_COUNT] = {}; // the decoder's layout
    TrovCabacEncoder cabacEncoder;
    TrovCabacDecoder cabacDecoder;
    int prevMbQpDeltaNonZero = 0; // previous macroblock in decoding order
    // The decoder's coded_block_flag neighbour bits of the macroblock being
    // read (TrovCabacCbfNeighbours' left and top), set before its residual.
    uint32_t cabacCbfLeftDec = 0;
    uint32_t cabacCbfTopDec = 0;
    // Vectors and reference indexes of the neighbours' edge blocks: B's
    // bottom row (refs of its columns 0 and 2), A's right column (refs of its
    // rows 0 and 2), D's bottom-right and C's bottom-left block; reference
    // index -2 and vector 0 when the neighbour is unavailable.
    int32_t mvCacheB[4][2] = {};
    int32_t refCacheB[2] = {};
    int32_t mvCacheA[4][2] = {};
    int32_t refCacheA[2] = {};
    int32_t mvCacheD[2] = {};
    int32_t refCacheD = -2;
    int32_t mvCacheC[2] = {};
    int32_t refCacheC = -2;
    // Intra availability of the current macroblock's A, B, C, D.
    int intraAvailA = 0;
    int intraAvailB = 0;
    int intraAvailC = 0;
    int intraAvailD = 0;

    // Added for the Intra 16x16 mode choice (hadamard_cost.cpp): the source
    // samples of the current macroblock, set by the macroblock coder.
    const uint8_t *mbSrcLuma = nullptr;
    int mbSrcLumaStride = 0;
};

// ---- small shared services ------------------------------------------------

// The codec's one error sink. It keeps the last text for diagnostics and
// tests; nothing is shown or logged.
void trovReportError(const char *file, int line, const char *text, int code);
// The last text handed to trovReportError on this thread (empty if none).
const char *trovLastErrorText();
int trovLastErrorCode();

// End-of-macroblock step: clears the processor's MMX state (emms) so that
// floating-point code after a SIMD kernel is safe.
void trovClearMmxState();

// Portable block copies behind copyMb16x16, copyBlock8x8 and copyChromaBlock.
void trovCopyBlock16x16C(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride);
void trovCopyBlock8x8C(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride);

// 2x2 Hadamard of the DCs of four consecutive 4x4 coefficient blocks
// (top-left, top-right, bottom-left, bottom-right), no shift.
void trovHadamard2x2ChromaDc(const int16_t *blocks, int16_t *out);

// Processor feature word from cpuid leaf 1.
TrovCpuFeatures trovGetCpuFeatures();
// Number of set bits among features 0..2.
int trovSimdLevel(TrovCpuFeatures features);

#define TROV_REPORT_ERROR(text, code) trovReportError(__FILE__, __LINE__, (text), (code))
