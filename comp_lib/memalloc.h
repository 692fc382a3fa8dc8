// Two-pass memory plan of the TROV codec.
//
// A counting pass runs a list of requests to learn the total size; one
// zero-filled block of that size is allocated; a carving pass runs the same
// list again and hands out 32-byte-aligned pieces of it. Every counted
// request reserves 32 extra bytes, so every carve of the second pass fits
// whatever the block's own alignment. All size arithmetic is checked.
#pragma once

#include <cstddef>
#include <cstdint>

struct TrovMemPlan {
    uint8_t *cursor = nullptr; // next free byte while carving
    size_t remaining = 0; // bytes left in the block
    size_t total = 0; // bytes counted or carved
    int counting = 1; // 1 counting pass, 0 carving pass
    int failed = 0; // a request overflowed or did not fit
    void *block = nullptr; // owned block (trovMemPlanInitBuffer)
    size_t requests = 0; // pieces asked for in this pass
    size_t requestedBytes = 0; // their bytes, without alignment
};

// Test hook: blocks larger than `bytes` fail to allocate (0 lifts it).
void trovMemPlanSetAllocLimit(size_t bytes);
// Zero-filled block through the limit above; free with std::free.
void *trovMemPlanAllocBlock(size_t bytes);

// Start the counting pass.
void trovMemPlanBeginCount(TrovMemPlan *plan);
// Allocate a zero-filled block of the counted total and start the carving
// pass over it; 0, or -10 when the total overflowed or allocation failed.
int trovMemPlanBeginCarve(TrovMemPlan *plan, void **blockOut);
// The same over a block left as the heap hands it over (not cleared), for a
// plan whose every piece is written before it is read; free with std::free.
int trovMemPlanBeginCarveUncleared(TrovMemPlan *plan, void **blockOut);
// Start a carving pass over a caller's block of the given size.
void trovMemPlanBeginCarveInto(TrovMemPlan *plan, void *block, size_t bytes);

// count x elementSize bytes, 32-byte aligned. Counting: adds the bytes plus
// 32 to the total and returns a non-null dummy. Carving: the next aligned
// address, or null when it does not fit or the size overflows.
void *trovMemPlanCarve(TrovMemPlan *plan, size_t count, size_t elementSize);

// Array requests: 0, or -10. In the counting pass they only count.
int trovMemPlanReserve(TrovMemPlan *plan, void **out, size_t bytes);
int trovMemPlanArray1D(TrovMemPlan *plan, void **out, size_t count, size_t elementSize);
// [rows][columns]: row pointer table, then one data piece.
int trovMemPlanArray2D(TrovMemPlan *plan, void ***out, size_t rows, size_t columns, size_t elementSize);
// [rows][columns] of 4-byte elements with `border` extra rows and columns on
// every side; out and each row pointer are offset so index -border is valid.
int trovMemPlanArray2DBorder(TrovMemPlan *plan, int32_t ***out, size_t rows, size_t columns, size_t border);
// [a][b][c]: data piece first, then a pointers and a tables of b pointers.
int trovMemPlanArray3D(TrovMemPlan *plan, void ****out, size_t a, size_t b, size_t c, size_t elementSize);

// A plan of its own for one buffer: count, allocate, carve. The plan keeps
// the block for trovMemPlanFree.
int trovMemPlanInitBuffer(TrovMemPlan *plan, size_t bytes, void **out);
void trovMemPlanFree(TrovMemPlan *plan);

// Checked size arithmetic: false on overflow.
bool trovSizeMul(size_t a, size_t b, size_t *out);
bool trovSizeAdd(size_t a, size_t b, size_t *out);
