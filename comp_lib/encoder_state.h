// Internal state of the TROV encoder shared by its stages: frame control
// (frame_enc), slice control (slice_enc), mode decision (macroblock_enc),
// motion search (motion_search) and macroblock-layer writing (mb_write).
// Nothing outside these files (and the encoder's tests) includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bit_writer.h"
#include "codec_context.h"
#include "frame_enc.h"
#include "kernel_table.h"
#include "neighbour.h"
#include "nalu.h"
#include "parset.h"
#include "trov.h"
#include "trov_types.h"

namespace trovenc {

constexpr int kBorder = 32; // padding of every plane, in samples
constexpr int kMaxRefs = 12;
constexpr int kCostMax = 99999999;
// The chroma prediction of one plane of a macroblock: 16 rows of 16
// samples, as a 4:4:4 plane fills it (a 4:2:0 one uses 8 rows of 8).
constexpr int kChromaPredBytes = 256;

// A zero-filled byte buffer whose pages are not touched until written: the
// allocator hands a large block over as fresh zero pages, where filling a
// vector would write (and fault in) every page at encoder creation, the
// output buffer's mostly unused megabytes included.
class ZeroedBytes {
public:
    void assign(size_t n)
    {
        uint8_t *p = static_cast<uint8_t *>(std::calloc(n ? n : 1, 1));
        if (!p)
            throw std::bad_alloc();
        bytes_.reset(p);
        size_ = n;
    }
    uint8_t *data() { return bytes_.get(); }
    const uint8_t *data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    struct Free {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes_;
    size_t size_ = 0;
};

// One padded plane; `at` points at sample (0, 0).
struct Plane {
    ZeroedBytes storage;
    uint8_t *at = nullptr;
    int stride = 0;
    int width = 0; // coded width
    int height = 0; // coded height
    void allocate(int w, int h);
    // A plane of the encoder's frame arena, with the same border.
    void attach(uint8_t *origin, int planeStride, int w, int h)
    {
        at = origin;
        stride = planeStride;
        width = w;
        height = h;
    }
    uint8_t *row(int y) { return at + static_cast<ptrdiff_t>(y) * stride; }
    const uint8_t *row(int y) const { return at + static_cast<ptrdiff_t>(y) * stride; }
    // Replicate the edge samples into the padding.
    void extendEdges();
};

// A reconstructed picture kept as a reference, with its half-sample planes.
struct RefPicture {
    Plane luma, cb, cr;
    Plane halfH, halfV, halfC; // b (x + 1/2), h (y + 1/2), j (both)
    // The frame store the planes belong to, as the chroma prediction kernel
    // reads a reference.
    TrovPicture *picture = nullptr;
    int frameNum = -1;
    bool inUse = false;
    long long age = 0; // decoding order, for the sliding window

    // The half-sample planes take the luma's size the first time they are built.
    void allocateHalfPlanes()
    {
        if (halfH.at)
            return;
        halfH.allocate(luma.width, luma.height);
        halfV.allocate(luma.width, luma.height);
        halfC.allocate(luma.width, luma.height);
    }
};

// Per-macroblock record of the current picture.
struct MbInfo {
    int type = 0; // TrovMbType values
    int slice = -1; // slice number inside the picture, -1 = not coded yet
    int refIdx = -1; // -1 intra
    int mvx = 0, mvy = 0; // quarter samples (16x16 motion only)
    int qp = 0;
    int cbp = 0;
    // Total coefficients per 4x4 block, as the records keep them: block
    // column + 4 x block row, luma and each chroma plane.
    uint8_t nnz[3][16] = {};
    int8_t i4Modes[16] = {}; // Intra 4x4 modes by raster block (Intra 4x4, and Intra 8x8 spread over 2x2)
    // transform_size_8x8_flag as the decoder infers it (Intra 8x8 always;
    // inter macroblocks only with luma coefficients).
    bool transform8x8 = false;
    // Vector of each 8x8 quadrant (raster order); all four equal the
    // macroblock's vector unless the type is P 8x8.
    int qmv[4][2] = {};
    bool intra() const { return trovIsIntraMbType(type); }
};

// Work of one macroblock: the source, predictions and quantised levels.
struct MbWork {
    // Luma levels per 4x4 block (raster block index), in zig-zag order.
    int16_t lumaLevels[16][16] = {};
    int16_t lumaDcLevels[16] = {};
    int16_t chromaDcLevels[2][16] = {}; // 4 (4:2:0) or 16 (4:4:4) per plane
    // [plane][block in coding order][scan 0..15], index 0 unused; block k
    // lies at the luma block position of index k (4 blocks in 4:2:0, 16 in
    // 4:4:4).
    int16_t chromaAcLevels[2][16][16] = {};
    int i16Mode = 0;
    // Intra 4x4: per decoding-order block, -1 when the mode is the most
    // probable one, else rem_intra4x4_pred_mode.
    int8_t i4Coded[16] = {};
    int chromaMode = 0;
    // P 16x16: the vector less its predicted vector, as the search found it.
    int mvdx = 0, mvdy = 0;
    int refIdx = 0;
    // 8x8 transform: per quadrant one list of 64 levels (CABAC) or four
    // interleaved lists of 16 (CAVLC, list j = scan positions 4k + j).
    TrovLevelRunList8x8 luma8x8[4] = {};
    TrovLevelRunList luma8x8Cavlc[4][4] = {};
    // Intra 8x8: per quadrant -1 when the mode is the predicted one, else
    // rem_intra8x8_pred_mode.
    int8_t i8Coded[4] = {};
    // P 8x8: vector difference of each quadrant.
    int qmvd[4][2] = {};
    // The record the chroma coder of the kernel table reads the macroblock
    // from and leaves its chroma mode and counts in.
    TrovMacroblock chromaRecord;
};

// The motion search's SATD store, kept across macroblocks (its use is
// in motion_search.cpp). Each key carries the number of the search that
// wrote it in its upper half, so a new search starts on an empty store
// without clearing it; only a wrap of that number clears the store.
struct SearchMetricStore {
    static constexpr int kBits = 9;
    uint64_t keys[1 << kBits] = {};
    int32_t quads[1 << kBits][4] = {};
    uint32_t searchNumber = 0; // 0 marks the empty entries
};

// The quantiser of one plane at one QP: the factors and level scales of the
// list the parameter sets announce for the macroblock's kind (intra or
// inter) and plane, and the rounding offsets of the picture's slice kind,
// the macroblock's kind and the plane (the offset file's list, or the
// default list: a third of a step for intra macroblocks of I slices, a
// sixth otherwise).
struct QuantParams {
    int qp = 0;
    int div = 0, mod = 0, bits = 15;
    const int32_t *offsets = nullptr; // rounding offsets, raster order
    const int32_t *factors = nullptr; // forward factors, raster order
    const int16_t *ls = nullptr; // LevelScale4x4 = weight x normAdjust4x4, raster order
    // Every level of a 4x4 block is 0 when its residual's absolute sum
    // stays below this: each coefficient (i, j) is at most r_i r_j times
    // that sum (r = 1, 2, 1, 2, the largest factor in each row of the core
    // transform), so when the sum times the largest r_i r_j factor(i, j),
    // plus the largest offset, stays below one step (2^bits) no level
    // survives. A sum over a larger area bounds each of its blocks' sums.
    int32_t zeroSumLimit = 0;
};

// The motion search's vector rates at one lambda: rate[d + kRange] is
// lambda x the se(v) length of a vector-component difference d (its use is
// in motion_search.cpp, which fills it when the lambda changes). Vectors
// and predictors stay within 4 x 512 + 64 quarter samples of zero, so their
// differences within twice that.
struct VectorRates {
    static constexpr int kRange = 2 * (4 * 512 + 64) + 64;
    int lambda = -1; // the lambda the table holds (-1: none yet)
    int32_t rate[2 * kRange + 1] = {};
};

struct Encoder {
    // The instance's context: the configuration, the temporal pattern with
    // its layer QP offsets, the parameter sets, the quantiser tables, the
    // lambdas and the kernel table are read from it at every picture, so a
    // setter that acts after creation acts on the next picture.
    TrovContext *ctx = nullptr;
    int width = 0, height = 0;
    int codedWidth = 0, codedHeight = 0;
    int mbWidth = 0, mbHeight = 0, mbCount = 0;
    // Tools beyond Intra 4x4/16x16 and 16x16 inter: the 8x8 transform for
    // intra blocks (Intra 8x8) and for inter blocks, and the 8x8 partitions
    // of the motion methods 2 and 4.
    bool transform8x8Intra = false;
    bool transform8x8Inter = false;
    bool partitions8x8 = false;
    // Macroblocks coded over the encoder's life, by type, and those whose
    // luma used the 8x8 transform (for tests and tools).
    long long mbTypeCount[13] = {};
    long long transform8x8Count = 0;

    Plane srcY, srcCb, srcCr;
    // The reconstruction of the current picture is written straight into a
    // free reference store.
    std::vector<std::unique_ptr<RefPicture>> stores;
    RefPicture *cur = nullptr;
    RefPicture *refList[kMaxRefs] = {};
    int activeRefs = 0;
    long long decodeCounter = 0;

    std::vector<MbInfo> mbs;
    // Column of each macroblock address, so that the neighbour lookups of
    // every macroblock need no division.
    std::vector<int> mbColumn;
    std::vector<int> skipCounter; // per macroblock, across pictures
    std::vector<int> qpLowering;

    // Frame counters.
    int patternPos = 0;
    int intraPeriodCounter = 0;
    int picturesSinceIdr = -1;
    int frameNum = 0;
    int idrPicId = -1;
    int singleLayerRefs = 0;
    int intraRefreshStart = -99999999, intraRefreshEnd = -99999999, intraRefreshSize = 0;
    int skipRefreshStart = -99999999, skipRefreshEnd = -99999999, skipRefreshSize = 0, skipRefreshCountdown = 0;

    // Current picture.
    int qp = 26;
    int sliceType = 0; // TROV_SLICE_P or TROV_SLICE_I
    bool idr = false;
    int nalRefIdc = 0;
    int layer = 0;
    int poc = 0;
    int reorder = 0; // reordering commands written
    int reorderStep = 1;
    int sliceMode = 0, sliceArg = 0, deblockIdc = 0, intraThreshold = 0;
    int sliceCount = 0;

    // Current slice.
    TrovNalSlot slot;
    TrovBitWriter bw;
    int sliceFirstMb = 0;
    int sliceMbCount = 0;
    int skipRun = 0;
    int prevQp = 26;

    // Output: the units of the current picture. Only what they write is
    // read back, so the buffer starts as the heap hands it over.
    std::unique_ptr<uint8_t[]> output;
    size_t outputSize = 0;
    TrovNalList nals;
    std::vector<int> sizes;
    uint8_t *recon = nullptr; // cropped planar picture, in the frame arena
    int refinedCount = 0;
    // 16x16 searches of this picture whose sub-sample refinement the
    // multi-reference bound left out.
    int boundStops = 0;

    MbWork work;
    SearchMetricStore searchMetrics;
    VectorRates vectorRates;

    // The quantisers of the current picture by [I picture][intra
    // macroblock][plane][QP], set up with its rounding offsets: the
    // macroblock coder looks them up many times a macroblock.
    QuantParams quantisers[2][2][3][52];

    // CABAC: the arithmetic coder with its contexts, and the records the
    // context selection reads (macroblock types, patterns, coded blocks,
    // vector differences and reference indexes of the neighbours).
    bool cabac = false;
    std::unique_ptr<TrovCodingContext> cc;
    std::vector<TrovMacroblock> ccRecords;
    std::vector<int32_t> ccRefMap; // per 4x4 block, column-major (-1 intra)
    std::vector<int32_t> ccMotion; // vector pairs per 4x4 block, column-major
    // The in-loop filter's context, with the deblocking kernels chosen when
    // the encoder was made, and what it reads of the coded macroblocks: a
    // record each, and per 4x4 block (column-major) vectors and references.
    std::unique_ptr<TrovCodingContext> deblockContext;
    std::vector<TrovMacroblock> deblockRecords;
    std::vector<int32_t> deblockMotion, deblockRefs;
};

// ---- stages ----------------------------------------------------------------

// slice_enc.cpp: code every slice of the current picture; false when a NAL
// unit could not be opened or closed.
bool encodeSlices(Encoder &e);
// One I or P slice from *mbAddr, which is left at the macroblock the next
// slice starts with.
bool trovEncodeSliceI(Encoder &e, int *mbAddr);
bool trovEncodeSliceP(Encoder &e, int *mbAddr);

// macroblock_enc.cpp: decide, code and reconstruct one macroblock; the
// coded syntax values are left in e.work and e.mbs[addr].
void trovEncodeMacroblockI(Encoder &e, int mbAddr);
void trovEncodeMacroblockP(Encoder &e, int mbAddr);
// The I slice's mb_type of an Intra 16x16 macroblock with this coded block
// pattern (chroma in bits 4 and 5) and prediction mode.
inline int trovIntra16x16MbType(int cbp, int mode) { return 1 + mode + 4 * (cbp >> 4) + ((cbp & 15) ? 12 : 0); }
// The neighbour (dx, dy) macroblocks away (A (-1, 0), B (0, -1), C (1, -1)
// or D (-1, -1)) when it is available: read from the availability the
// macroblock's set-up left in its record.
inline const MbInfo *neighbourMb(const Encoder &e, int mbAddr, int dx, int dy)
{
    const TrovMacroblock &r = e.ccRecords[mbAddr];
    const bool available = dy == 0 ? r.availLeft : dx < 0 ? r.availTopLeft : dx == 0 ? r.availTop : r.availTopRight;
    return available ? &e.mbs[mbAddr + dy * e.mbWidth + dx] : nullptr;
}

// motion_search.cpp
struct MotionResult {
    int refIdx = 0;
    int mvx = 0, mvy = 0;
    int predx = 0, predy = 0;
    int cost = kCostMax; // 32 x SATD + lambda32 x bits
    bool use8x8Transform = false; // the 8x8-transform cost was the lower one
    // Four 8x8 blocks on refIdx (P 8x8): their vectors and predictions.
    bool partitions8x8 = false;
    int qmv[4][2] = {};
    int qpred[4][2] = {};
};
void trovPredictMotionVector(const Encoder &e, int mbAddr, int refIdx, int *px, int *py);
// Prediction of 8x8 quadrant q (raster order) of a P 8x8 macroblock on the
// macroblock's reference refIdx; qmv holds the vectors of the quadrants
// before q.
void predictMotionVector8x8(const Encoder &e, int mbAddr, int refIdx, int q, const int qmv[4][2], int *px, int *py);
void trovGetSkipMotionVector(const Encoder &e, int mbAddr, int *px, int *py);
// The configured motion method for the macroblock: 16x16 search over the
// references, 8x8 search, or both, the cheaper type winning.
MotionResult runMotionMethod(Encoder &e, int mbAddr);
// 16x16 luma and 8x8 chroma predictions of a reference at a quarter-sample
// vector, through the instance's kernel table.
void predictLuma16x16(const Encoder &e, const RefPicture &ref, int x, int y, int mvx, int mvy,
                      uint8_t *dst /*stride 16*/);
// The luma prediction of 8x8 quadrant q (raster order) of the macroblock at
// (x, y), into dst with stride 16.
void predictLuma8x8(const Encoder &e, const RefPicture &ref, int x, int y, int q, int mvx, int mvy, uint8_t *dst);
// The chroma predictions of both planes, rows 16 apart, of a block of
// width x height chroma samples at luma 4x4 block (bx, by) for the vector
// (mvx, mvy) on reference refIdx of the coding context's list, through the
// kernel table's predictChromaEnc.
void predictChromaBlock(Encoder &e, int refIdx, int bx, int by, int mvx, int mvy, int width, int height, uint8_t *cb,
                        uint8_t *cr);
// frame_enc.cpp: the half-sample planes of a finished, padded reference,
// built through the instance's kernel table.
void buildHalfSamplePlanes(TrovContext *ctx, RefPicture &ref);
// Exp-Golomb length of se(v) (inline: the motion search's vector rates take
// it for every difference at each new lambda).
inline int signedExpGolombBits(int v)
{
    const unsigned k = v > 0 ? 2u * static_cast<unsigned>(v) - 1u : 2u * static_cast<unsigned>(-v);
    // ue(k) takes 2 * floor(log2(k + 1)) + 1 bits; k + 1 is never 0 here.
    return 2 * (31 - __builtin_clz(k + 1)) + 1;
}

// mb_write.cpp: the macroblock's record of the entropy coders (neighbour
// availability, type, coefficient counts) and its blocks' references and
// vectors from what the macroblock coder left, once it is coded.
void syncMbRecord(Encoder &e, int mbAddr);
// Write the current macroblock (not P_Skip) with CAVLC, the
// pending skip run in front of it in P slices.
void writeMacroblockCavlc(Encoder &e, int mbAddr);
// The same with CABAC: mb_skip_flag in P slices, then (when not skipped)
// the macroblock layer. end_of_slice_flag is left to the slice loop.
void writeMacroblockCabac(Encoder &e, int mbAddr);

// loop_filter_enc.cpp: the in-loop filter's context and kernels, once per
// encoder; its set-up for the picture; and the filtering of one macroblock,
// as soon as its slice keeps it, with the slice header's idc (a decoder
// filters each macroblock in decoding order after intra prediction has used
// the unfiltered samples, which the coders keep in their own lines).
void trovEncInitDeblocking(Encoder &e);
void trovEncStartDeblocking(Encoder &e);
void trovEncDeblockMacroblock(Encoder &e, int mbAddr, int idc);

// macroblock_enc.cpp: the picture's quantisers from its rounding offsets
// and the context's factors (once the offsets are set for its slice kind).
void prepareQuantisers(Encoder &e);
// The picture's mode costs from its QP: the Intra 4x4 bias and mode costs,
// the Intra 8x8 macroblock and mode costs, the Intra 16x16 mode costs.
void trovSetupFrameCosts(Encoder &e);

// macroblock_enc.cpp: switch the 8x8 tools on (before the first picture);
// the parameter sets follow (High profile, transform_8x8_mode_flag).
void configureTools8x8(Encoder &e, bool transform8x8Intra, bool transform8x8Inter, bool partitions8x8);

// Table 8-15 chroma QP.
int chromaQpOf(int qp);

} // namespace trovenc

// The picture coder behind an encoder handle. An instance made by
// trovEncCreate also owns the handle it was made through.
struct TrovEncoderInstance {
    trovenc::Encoder e;
    TrovHandle ownerHandle = nullptr;
};

// The picture coder of an initialised encoder context (trovInitEncoder);
// null for a configuration it does not code (4:4:4, an odd size) or when
// memory runs out. Released with trovEncRelease.
TrovEncoderInstance *trovEncAttach(TrovContext *ctx);
void trovEncRelease(TrovEncoderInstance *enc);

// The 8x8 tools of an encoder instance, to be set before its first picture:
// the 8x8 transform for intra blocks (Intra 8x8), for inter blocks, and the
// 8x8 partitions of motion methods 2 and 4. 0, or -1 without an instance or
// once a picture has been encoded.
int trovEncSetTools8x8(TrovEncoderInstance *enc, int transform8x8Intra, int transform8x8Inter, int partitions8x8);
// Macroblocks of a type (TrovMbType) coded so far, and (type -1) those coded
// with the 8x8 transform.
long long trovEncMbCount(const TrovEncoderInstance *enc, int type);
