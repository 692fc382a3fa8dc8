// Quantisation matrices and rounding offsets: the two configuration files,
// the encoder's per-frame quantiser tables and the decoder's
// dequantisation table.
#pragma once

#include <cstddef>
#include <cstdint>

struct TrovContext;
struct TrovSps;
struct TrovPps;

enum : int {
    TROV_CONFIG_MESSAGE_BYTES = 300,
    TROV_CONFIG_MAX_FILE_BYTES = 60000,
    TROV_QMATRIX_MAX_TOKENS = 1000,
    TROV_QOFFSET_MAX_TOKENS = 2000,
    TROV_QOFFSET_MAX_VALUE = 2047, // offsets below one quantiser step (2048)
};

// The whole file as a NUL-terminated copy the caller frees (std::free), or
// null with a message in `message` (messageSize bytes).
char *GetConfigExtFileContent(const char *path, char *message, size_t messageSize);

// Matrix file: reads the lists, checks the used ones (1..255) and applies
// the standard's defaults; prints its progress to standard output.
void trovParseQMatrixFile(TrovContext *ctx, const char *path);
// Matrix file from text (for tests); the same checks.
void trovParseQMatrixText(TrovContext *ctx, const char *text);
// Offset file: 0 on success (the file's offsets apply), -1 (defaults).
int trovParseQOffsetMatrixFile(TrovContext *ctx, const char *path);
int trovParseQOffsetMatrixText(TrovContext *ctx, const char *text, char *message, size_t messageSize);

// The built-in offset lists: 682 for intra macroblocks of I slices, 342
// for every other list.
void trovDefaultQOffsets(int16_t o4[15][16], int16_t o8[15][64]);
// Default offsets and the QP / 6, QP % 6 tables; once per encoder.
void trovInitQOffsets(TrovContext *ctx);
// Rounding offsets of the 4x4 and 8x8 tables for a slice type; per frame.
void trovCalculateQuantParams(TrovContext *ctx, int sliceType);
void trovCalculateOffsetParams(TrovContext *ctx, int sliceType);
// Quantisation and dequantisation coefficients of the 4x4 and 8x8 tables
// from the lists coded into the encoder's SPS and PPS.
void trovAssignQuantMatrices(TrovContext *ctx);
void trovAssignQuantMatricesAlt(TrovContext *ctx);

// The decoder's dequantisation table [slot][qp % 6][entry]: slots 0 luma
// intra 4x4, 1 luma inter 4x4, 2 luma intra 8x8, 3 luma inter 8x8, 4 Cb
// intra, 5 Cb inter, 6 Cr intra, 7 Cr inter; entry k in the order the
// parsers store coefficients; value weight x normAdjust x 64.
void trovInitScalingMatricesDec(int32_t table[8][6][64], const TrovSps *sps, const TrovPps *pps);

// The standard's quantiser constants.
extern const int trovQuantCoef4x4[6][3]; // both even, both odd, else
extern const int trovDequantCoef4x4[6][3]; // normAdjust4x4
extern const int trovQuantCoef8x8[6][6];
extern const int trovDequantCoef8x8[6][6]; // normAdjust8x8
int trovPositionClass4x4(int raster);
int trovPositionClass8x8(int raster);
