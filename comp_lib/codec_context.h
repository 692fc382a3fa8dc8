// One TROV codec instance: the context behind a TrovHandle.
//
// The handle and this context live in one zero-filled block; everything that
// depends on the picture size lives in one frame arena (memalloc.h). Nothing
// is allocated per picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel_table.h"
#include "memalloc.h"
#include "nal_list.h"
#include "nalu.h"
#include "parset.h"
#include "bit_writer.h"
#include "trov_types.h"

struct TrovSliceHeader;
struct TrovFrameStore;

enum : int {
    TROV_MAX_TEMPORAL_LEVELS = 5,
    TROV_MAX_PATTERN = 64,
    TROV_MAX_NAL_PER_FRAME = 4000,
    TROV_SPS_SLOTS = 32,
    TROV_PPS_SLOTS = 128,
    TROV_PARTITION_RECORDS_16x16 = 12,
    TROV_PARTITION_RECORDS_8x8 = 4,
};

// Configuration of an encoder, fixed at creation.
struct TrovEncoderConfig {
    int width = 0;
    int height = 0;
    int idrMode = 1;
    int refCount = 1;
    int motionMethod = 0;
    int searchRounds = 0;
    int subPelLevel = 0;
    int staticThreshold = 0;
    int yuvFormat = 0;
    int entropyMode = 0; // 0 CAVLC, 1 CABAC
    int transform8x8Inter = 0;
    int transform8x8Intra = 0;
    int transform8x8Mode = 0; // either switch
    int scalingMatrixPresent = 0;
    int scalingListFlags[12] = {};
    int useOffsetFile = 0;
    int intraRefreshRate = 0;
    int constrainedIntraPred = 0;
    int intraInP = 0;
    int intraPeriod = 0;
    int temporalLevels = 1;
    int layerRatios[TROV_MAX_TEMPORAL_LEVELS - 1] = {};
    int firstNonRefLayer = -1;
    int maxQpLowering = 0;
    int skipRefreshRate = 0;
    int profileIdc = 66;
    int levelIdc = 31;
};

// Repeating temporal pattern of the pictures.
struct TrovTemporalPattern {
    int levels = 1;
    int length = 1;
    int layer[TROV_MAX_PATTERN] = {};
    int nalRefIdc[TROV_MAX_PATTERN] = {};
    int activeRefs[TROV_MAX_PATTERN] = {};
    int refStep[TROV_MAX_TEMPORAL_LEVELS] = {};
    int qpOffset[TROV_MAX_TEMPORAL_LEVELS] = {};
    int refsNeeded = 1;
};

// Geometry derived from the picture size and YUV format.
struct TrovGeometry {
    int width = 0; // display size
    int height = 0;
    int codedWidth = 0; // multiples of 16
    int codedHeight = 0;
    int mbWidth = 0;
    int mbHeight = 0;
    int mbCount = 0;
    int chromaWidth = 0; // coded chroma size
    int chromaHeight = 0;
    int chromaMbSize = 8;
    int chroma4x4PerMb = 4;
    int cropping = 0;
    int lumaStride = 0; // coded luma width + 2 x border
    int chromaStride = 0;
    size_t lumaPlaneBytes = 0; // padded plane sizes
    size_t chromaPlaneBytes = 0;
    size_t pictureBytes = 0; // width x height x 3/2 (or x 3) cropped
};

// A refresh window over the macroblocks of a picture.
struct TrovRefreshWindow {
    int size = 0;
    int start = -99999999;
    int end = -99999999;
    int countdown = 0;
};

struct TrovContext {
    // Frame-level control.
    int sliceMode = 0;
    int sliceArgument = 0;
    int framesSinceIntra = 0;
    int isEncoder = 0;

    TrovEncoderConfig config;
    TrovTemporalPattern pattern;
    TrovGeometry geometry;
    TrovRefreshWindow intraRefresh;
    TrovRefreshWindow skipRefresh;
    int idrPicId = -1;
    int picturesSinceIdr = -1;
    int pictureCounter = -1;
    int intraPeriodCounter = 0;
    int pocStep = 1;
    int frameStoreCount = 0;
    int decoderMode = 0; // trovDecoderCreate's argument

    // Per-QP costs (1/32 units).
    int32_t lambda32[TROV_QP_COUNT] = {};
    int32_t intra4x4Bias = 0;
    int32_t intra4x4ModeCost = 0;
    int32_t intra4x4PredModeCost = 0;
    int32_t intra8x8MbCost = 0;
    int32_t intra8x8ModeCost = 0;

    // Motion search records: 12 of kind 16x16 (one per reference index),
    // then 4 of kind 8x8 (one per 8x8 block).
    TrovPartitionRecord partitions[TROV_PARTITION_RECORDS_16x16 + TROV_PARTITION_RECORDS_8x8];
    // Reference planes of the current fetch: integer, half-horizontal,
    // half-vertical, centre (index = hx + 2 x hy).
    uint8_t *fetchPlanes[4] = {};
    alignas(32) uint8_t mbPredLuma[256] = {}; // 16x16, stride 16

    TrovKernelTable kernels;

    // Quantisation matrices (raster order) and rounding-offset lists (in
    // 1/2048 of a step), from the configuration files or the defaults.
    int16_t qmatrix4x4[6][16] = {};
    int16_t qmatrix8x8[6][64] = {};
    int qmatrixFound[12] = {};
    int16_t qoffset4x4[15][16] = {};
    int16_t qoffset8x8[15][64] = {};
    int useOffsetFile = 0;

    TrovCodingContext coding;

    // Parameter sets: the encoder's own pair, and the decoder's stores by id
    // (an unfilled slot reads as not valid).
    TrovSps encSps;
    TrovPps encPps;
    TrovSps spsStore[TROV_SPS_SLOTS];
    TrovPps ppsStore[TROV_PPS_SLOTS];
    TrovSps *activeSps = nullptr;
    TrovPps *activePps = nullptr;
    TrovPps *currentPps = nullptr; // the last PPS stored

    // Last NAL unit written or read.
    int lastNal[2] = {}; // NAL type and nal_ref_idc
    int lastPictureType = 0;
    int lastQp = 0;
    int lastPoc = 0;
    int lastPpsTransform8x8Flag = 0;
    int lastPpsConstrainedIntraPredFlag = 0;

    // Output of the current frame: its units, and the slice bit writer.
    TrovNalList nalList;
    TrovBitWriter sliceWriter;
    // The walk over the units of the last encoded frame.
    TrovNalWalk nalWalk;

    // Frame stores and the cropped reconstruction.
    TrovPicture *frameStores = nullptr;
    uint8_t *croppedOutput = nullptr;

    // Per-macroblock arrays kept across pictures.
    int *skipCounter = nullptr;
    int *qpLowering = nullptr;
    int mbRecordCount = 0; // encoder: two macroblock rows plus one

    // The block holding the handle and this context.
    void *instanceBlock = nullptr;

    // The frame arena and its plan.
    TrovMemPlan arenaPlan;
    void *arena = nullptr;
    size_t arenaBytes = 0;

    // Encoder/decoder stages keep their own state behind these.
    void *encoderState = nullptr;
    void *decoderState = nullptr;
};

// The caller-visible handle record; word 0 holds the context.
struct TrovHandleBlock {
    TrovContext *context;
    void *reserved[2];
};
