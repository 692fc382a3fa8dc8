// Fixed tables of the CABAC arithmetic coder: the LPS range table, the state
// transitions, the renormalisation shifts and the (m, n) initialisation
// pairs of every context for I slices and the three P-slice sets.
#pragma once

#include <cstdint>

enum : int {
    // Contexts of frame-coded I and P slices, indexed as the standard's
    // ctxIdx. The field-coding ranges (277..398, 436..459) are kept so the
    // indices read like the standard's, but are never used.
    TROV_CABAC_CONTEXT_COUNT = 460,
};

extern const uint8_t trovCabacRangeTabLps[64][4];
extern const uint8_t trovCabacTransIdxLps[64];
extern const uint8_t trovCabacTransIdxMps[64];
// Left shifts that bring rLPS back to 256 or more, indexed by rLPS >> 3.
extern const uint8_t trovCabacRenormShift[32];

// (m, n) by ctxIdx for an I slice (cabac_init_idc ignored) or a P slice
// with cabac_init_idc 0, 1 or 2; null for any other idc. Every set covers
// the 8x8-transform contexts 399..435; the unused field-coding entries are
// (0, 0).
using TrovCabacMnTable = int8_t[TROV_CABAC_CONTEXT_COUNT][2];
const TrovCabacMnTable *trovCabacInitTable(int isIntraSlice, int cabacInitIdc);
