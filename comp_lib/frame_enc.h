// The TROV encoder: one planar I420 picture in, Annex-B NAL units out,
// together with the picture the encoder reconstructed (which is what a
// decoder shows).
#pragma once

#include <cstddef>
#include <cstdint>

struct TrovCodingContext;
struct TrovContext;
struct TrovMacroblock;

// Creation values of an encoder, fixed for its life.
struct TrovEncSettings {
    int width = 0;
    int height = 0;
    int idrMode = 1; // 1 every intra picture IDR, 2 only the first, 3 sets before every picture
    int refCount = 1; // references with one temporal level
    int motionMethod = 4; // 0 zero vector, 1/2/4 searches, 3/5 no inter candidate
    int searchRounds = 16;
    int subPelLevel = 5; // 0 integer vectors only
    int staticThreshold = 9; // P_Skip streak before a static macroblock is refined
    int entropyMode = 0; // 0 CAVLC, 1 CABAC (High profile)
    int intraRefreshRate = 0; // 0 off; n: windows of (macroblocks / n)
    int constrainedIntraPred = 1;
    int intraInP = 1;
    int intraPeriod = 0; // in pattern repetitions; 0 = only the first picture
    int temporalLevels = 1; // 1 .. 5
    int layerRatios[4] = {1, 2, 1, 1};
    int firstNonRefLayer = -1;
    int maxQpLowering = 12;
    int skipRefreshRate = 0; // 0 off; n: windows of (macroblocks / n)
    // The 8x8 transform (High profile): Intra 8x8 macroblocks, and the 8x8
    // transform for inter macroblocks.
    int transform8x8Intra = 0;
    int transform8x8Inter = 0;
};

// The configurations the client uses.
enum TrovEncPreset : int {
    TROV_ENC_CAMERA = 0, // three temporal layers, sub-sample search
    TROV_ENC_SIP = 1, // one layer, CAVLC
    TROV_ENC_SHARE = 2, // application sharing: integer search, skip refresh
};
TrovEncSettings trovEncPresetSettings(int preset, int width, int height, int frameRate = 25);

struct TrovEncoderInstance;

// Null when the settings are out of range (an odd width or height among
// them) or memory runs out.
TrovEncoderInstance *trovEncCreate(const TrovEncSettings &settings);
void trovEncDestroy(TrovEncoderInstance *enc);

// Encode one picture (luma width x height, then the two chroma planes of
// ((width + 1) / 2) x ((height + 1) / 2)). Slice mode 0: one slice; 1: slices
// of sliceArg macroblocks; 2: slices of at most sliceArg bytes. The bytes go
// to out (at most outCapacity); *sizes receives the zero-ended list of unit
// sizes, *total their sum, *recon the cropped reconstruction (all valid until
// the next call). Returns 1 when the parameter sets were written, 0 when
// not, -1 on failure (output too small, a unit that could not be written).
int trovEncodeFrame(TrovEncoderInstance *enc, const uint8_t *picture, int qp, int forceIntra, int *intraFlag,
                    int sliceMode, int sliceArg, int deblockIdc, int intraThreshold, uint8_t *out, size_t outCapacity,
                    const int **sizes, int *total, const uint8_t **recon);

// Temporal layer and nal_ref_idc of the picture encoded last.
int trovEncLastLayer(const TrovEncoderInstance *enc);
int trovEncLastNalRefIdc(const TrovEncoderInstance *enc);
// Macroblocks coded in the last picture by the static refinement.
int trovEncLastRefinedCount(const TrovEncoderInstance *enc);
// Pattern of the temporal layers (for tests and tools).
int trovEncPatternLength(const TrovEncoderInstance *enc);
int trovEncPatternLayer(const TrovEncoderInstance *enc, int position);
int trovEncPatternNalRefIdc(const TrovEncoderInstance *enc, int position);
int trovEncPatternActiveRefs(const TrovEncoderInstance *enc, int position);

// The encoder's 4:2:0 chroma coder, the kernel table's codeChroma: the
// chroma mode choice of an intra macroblock and the residual coding of
// both planes of the macroblock the record names (address, luma QP, inter
// flag, intra availability); returns the chroma coded block pattern and
// leaves the mode and the AC blocks' counts in the record. The context must
// be an encoder's.
int trovCodeChromaMb420(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb);
// The 4:4:4 form: the same mode choice over the two 16x16 planes, each plane
// then coded by the 4:4:4 chroma pipeline (sixteen 4x4 blocks, their DC
// terms through a 4x4 Hadamard); the record also takes the coded-block bits.
int trovCodeChromaMb444(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb);
