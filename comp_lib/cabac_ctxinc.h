// Context index offsets of the CABAC syntax elements (the standard's
// ctxIdxOffset values for frame-coded I and P slices) and the 8x8 block
// position tables, shared by the CABAC writers and readers.
#pragma once

#include <cstdint>

enum : int {
    TROV_CTX_MB_TYPE_I = 3,
    TROV_CTX_SKIP_P = 11,
    TROV_CTX_MB_TYPE_P_PREFIX = 14,
    TROV_CTX_MB_TYPE_P_SUFFIX = 17,
    TROV_CTX_SUB_MB_TYPE_P = 21,
    TROV_CTX_MVD_X = 40,
    TROV_CTX_MVD_Y = 47,
    TROV_CTX_REF_IDX = 54,
    TROV_CTX_QP_DELTA = 60,
    TROV_CTX_CHROMA_PRED = 64,
    TROV_CTX_PREV_INTRA_PRED = 68,
    TROV_CTX_REM_INTRA_PRED = 69,
    TROV_CTX_CBP_LUMA = 73,
    TROV_CTX_CBP_CHROMA = 77,
    TROV_CTX_CODED_BLOCK_FLAG = 85,
    TROV_CTX_SIGNIFICANT = 105,
    TROV_CTX_LAST = 166,
    TROV_CTX_ABS_LEVEL = 227,
    TROV_CTX_TRANSFORM_8x8 = 399,
    TROV_CTX_SIGNIFICANT_8x8 = 402,
    TROV_CTX_LAST_8x8 = 417,
    TROV_CTX_ABS_LEVEL_8x8 = 426,
};

// Per block type 0..4 (ctxBlockCat); constants, so that a reader or writer
// of one block type folds them into its context addresses.
inline constexpr uint8_t trovCabacCbfCatOffset[5] = {0, 4, 8, 12, 16};
inline constexpr uint8_t trovCabacSigCatOffset[5] = {0, 15, 29, 44, 47};
inline constexpr uint8_t trovCabacAbsCatOffset[5] = {0, 10, 20, 30, 39};
// 8x8 blocks: context increments of significant_coeff_flag and
// last_significant_coeff_flag by scan position (frame coding).
extern const uint8_t trovCabacSig8x8Inc[63];
extern const uint8_t trovCabacLast8x8Inc[63];

// Caps of the decoder on hostile input.
enum : int {
    TROV_CABAC_MAX_EG_K = 16, // Exp-Golomb prefix growth (levels and mvd)
    TROV_CABAC_MAX_REF_IDX = 31, // unary ones of ref_idx
    TROV_CABAC_MAX_QP_DELTA_CODE = 52, // unary ones of mb_qp_delta (+-26)
};
