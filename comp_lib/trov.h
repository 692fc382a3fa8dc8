// The TROV H.264 codec's function interface: encoders and decoders are
// created, used by one thread each, and destroyed through these calls.
// Results: 0 success, -1 bitstream or usage error, -10 out of memory; the
// create calls return a null handle when they fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trov_types.h"

using TrovHandle = struct TrovHandleBlock *;

// Encoder parameters, zero-filled by the caller.
struct TrovEncoderParams {
    int32_t entropyMode; // 1 CABAC, 0 CAVLC
    int32_t transform8x8Inter; // either 8x8 switch enables the 8x8 transform
    int32_t transform8x8Intra;
    int32_t scalingMatrices; // read the matrix file
    int32_t scalingListFlags[12];
    int32_t useOffsetFile; // read the rounding-offset file
    char qmatrixFile[101]; // NUL-terminated within the field
    char qoffsetFile[101];
    char reserved[864 - 68 - 202];
};
static_assert(sizeof(TrovEncoderParams) == 864, "encoder parameter block");

// Decoder results.
enum TrovDecodeStatus : int {
    TROV_DECODE_NOTHING = 0,
    TROV_DECODE_PICTURE = 8,
    TROV_DECODE_SPS = 16,
    TROV_DECODE_PPS = 32,
    TROV_DECODE_PREFIX = 64,
    TROV_DECODE_ERROR = -1,
};

// ---- encoder ----

TrovHandle trovEncoderCreate(int width, int height, int idrMode, int refCount, int motionMethod, int searchRounds,
                             int subPelLevel, int staticThreshold, int yuvFormat, const TrovEncoderParams *params,
                             int intraRefreshRate, int constrainedIntraPred, int intraModesInP, int intraPeriod,
                             int temporalLevels, const int *layerRatios, int firstNonRefLayer, int maxQpLowering,
                             int skipRefreshRate);
// One QP offset per temporal layer; null restores the defaults (0, then
// layer + 3).
void trovEncoderSetLayerQpOffsets(TrovHandle handle, const int *offsets);
// Encodes one planar picture into out (at most outCapacity bytes). 1 when
// the output starts with the parameter sets, 0 when not, -1 on failure
// (nothing valid in out). *sizes: zero-ended unit sizes; *recon: the
// cropped reconstruction; both valid until the next call.
int trovEncoderEncode(TrovHandle handle, const uint8_t *picture, int qp, int forceIntra, int *isIntra, int sliceMode,
                      int sliceArgument, int deblockingIdc, int intraThreshold, uint8_t *out, size_t outCapacity,
                      const int **sizes, int *totalBytes, const uint8_t **recon);
// SPS and PPS as Annex-B units into buffer: the byte count, or -1.
long trovEncoderWriteParameterSets(TrovHandle handle, uint8_t *buffer, size_t capacity);
void trovEncoderDestroy(TrovHandle handle);

// ---- decoder ----

TrovHandle trovDecoderCreate(int stopAtLastMb);
// Decodes the Annex-B units in data; a TrovDecodeStatus.
int trovDecoderDecode(TrovHandle handle, const uint8_t *data, int length, const uint8_t **picture, int *width,
                      int *height, int *yuvFormat, int *sliceType);
void trovDecoderDestroy(TrovHandle handle);

// ---- processor information ----

// Processor clock in GHz (0 when Linux does not tell).
double trovGetCpuFrequency();
int trovGetLogicalProcessorCount(); // at least 1
int trovGetCoreCount(); // at least 1
// "CPU %.fMHz, %d cores" into buffer (size bytes); nothing for a null buffer.
void trovGetCpuInfoString(char *buffer, size_t size);

// ---- version and context access ----

double trovGetVersionNumber(); // 1.686
// The version text at buffer + 20 (size counts from buffer); its address,
// or null for a null or too small buffer.
char *trovGetVersionString(char *buffer, size_t size);
// "TROV ver. 1.686" at buffer.
void trovGetInfoString(char *buffer, size_t size);
// The same text at buffer + 20; its address or null.
char *trovGetInfoStringAt(char *buffer, size_t size);
void trovNoop();
TrovCodingContext *trovGetCodingContext(TrovHandle handle);
// The address of the last-unit pair (NAL type, nal_ref_idc).
void trovGetLastNalInfo(TrovHandle handle, const int **pair);
