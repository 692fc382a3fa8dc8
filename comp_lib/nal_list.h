// The NAL-unit list of one picture as a walk: the units of an Annex-B
// buffer one after another, with their sizes either known from the
// encoder's size list or a packed list, or found by scanning for start
// codes. The packed list is the picture's units behind a table of
// {16-bit index, 16-bit size} records (little-endian) ended by a zero
// record, so a reader knows every unit's bounds before it reads one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nalu.h"

struct TrovNalWalk {
    const uint8_t *data = nullptr; // start code of the current unit
    const uint8_t *end = nullptr; // end of the buffer
    int index = 0; // of the current unit
    // Units whose sizes are known (from a size list or a packed list); a
    // walk that scans has 0 here and learns each size in trovFindNextNal.
    int count = 0;
    int type = 0; // nal_unit_type of the current unit, once found
    int sizes[TROV_NAL_LIST_MAX + 1] = {}; // zero-ended, start codes included
};

// Walk over length bytes at data. With a zero-ended size list (at most
// TROV_NAL_LIST_MAX entries, summing to at most length) the walk takes the
// sizes from it; with null it scans. -1 when the size list does not fit
// the buffer, else 0.
int trovStartNalWalk(TrovNalWalk *walk, const uint8_t *data, size_t length, const int *sizes);

// Packs count units (their sizes in the zero-ended list sizes, the bytes
// one after another at nal) into out: one record per unit, the zero
// record, then the bytes. Returns the packed length (also in *outLength),
// or -1 when a size is not 1..65535, the count is above the list's limit
// or the result does not fit capacity.
long trovPackNalList(uint8_t *out, size_t capacity, size_t *outLength, const uint8_t *nal, const int *sizes, int count);

// Reads one packed list at packed (length bytes available) into the walk,
// which then walks its units. Returns the packed list's length (records
// and units), or -1 when the records are out of order, a size is 0, the
// zero record is missing or the units run past length.
long trovUnpackNalList(TrovNalWalk *walk, const uint8_t *packed, size_t length);

// The current unit (start code included): false when its size is 0 (not
// found yet, or past the last unit).
bool trovGetCurrentNal(const TrovNalWalk *walk, const uint8_t **data, int *size);

// Finds the current unit: bytes before a start code are skipped, the
// unit's size is taken from the walk's list or measured up to the next
// start code. Returns its nal_unit_type, or -1 when no unit is left or a
// listed unit does not begin with a start code.
int trovFindNextNal(TrovNalWalk *walk);

// Steps past the current unit; returns the index of the next one.
int trovAdvanceNal(TrovNalWalk *walk);
