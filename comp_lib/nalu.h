// NAL unit framing of the TROV encoder: Annex-B units in one output buffer,
// the per-frame unit list, and the RBSP-to-EBSP copy with emulation
// prevention. Every append is bounded by the buffer's capacity.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
    TROV_NAL_LIST_MAX = 4000,
    TROV_NAL_HEADROOM = 5000, // bytes a unit may need once it is opened
};

enum TrovNalType : int {
    TROV_NAL_SLICE = 1,
    TROV_NAL_IDR = 5,
    TROV_NAL_SEI = 6,
    TROV_NAL_SPS = 7,
    TROV_NAL_PPS = 8,
    TROV_NAL_AUD = 9,
    TROV_NAL_END_OF_SEQUENCE = 10,
    TROV_NAL_END_OF_STREAM = 11,
    TROV_NAL_FILLER = 12,
    TROV_NAL_SPS_EXTENSION = 13,
    TROV_NAL_PREFIX = 14,
    TROV_NAL_SUBSET_SPS = 15,
    TROV_NAL_AUXILIARY_SLICE = 19,
    TROV_NAL_SLICE_EXT = 20,
    TROV_NAL_SLICE_EXT_DEPTH = 21,
};

// The units of one frame, in writing order.
struct TrovNalList {
    uint8_t *output = nullptr; // frame buffer
    size_t capacity = 0; // bytes the buffer holds
    size_t length = 0; // bytes written so far
    int count = 0;
    uint8_t *unitStart[TROV_NAL_LIST_MAX] = {};
    int unitSize[TROV_NAL_LIST_MAX + 1] = {}; // zero-ended
};

// The unit being written.
struct TrovNalSlot {
    uint8_t *start = nullptr;
    size_t length = 0;
    size_t capacity = 0; // bytes available from start
    int overflow = 0; // an append did not fit
};

// Empty the list over a new output buffer.
void trovResetNalList(TrovNalList *list, uint8_t *output, size_t capacity);
// Open a unit at the end of the output: -10 when fewer than the headroom
// bytes remain, else 0.
int trovBeginNalUnit(TrovNalList *list, TrovNalSlot *slot);
// 00 00 00 01 (n = 4) or 00 00 01.
void trovWriteStartCode(TrovNalSlot *slot, int n);
// forbidden_zero_bit 0, nal_ref_idc, nal_unit_type.
void trovWriteNalHeader(TrovNalSlot *slot, int nalUnitType, int nalRefIdc);
// Append raw bytes.
void trovNalAppend(TrovNalSlot *slot, const uint8_t *bytes, size_t n);
// Close the unit: -1 when it overflowed its buffer or the list is full
// (the unit is not counted), else 0.
int trovEndNalUnit(TrovNalList *list, TrovNalSlot *slot);

// Copy an RBSP into dst with emulation prevention. Returns the bytes
// written, or -1 when they would not fit dstCapacity.
long trovRbspToEbsp(uint8_t *dst, size_t dstCapacity, const uint8_t *src, size_t length);
// Remove emulation prevention: dst receives the RBSP (at most length bytes)
// followed by `slack` zero bytes, so dstCapacity must be length + slack.
// Returns the RBSP length, or -1 when dst is too small.
long trovEbspToRbsp(uint8_t *dst, size_t dstCapacity, const uint8_t *src, size_t length, size_t slack);

// Sum of the list's unit sizes (for checks).
size_t trovNalListTotal(const TrovNalList *list);
