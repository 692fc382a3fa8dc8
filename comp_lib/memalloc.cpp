// Two-pass memory plan: count, allocate once, carve.
#include "memalloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "trov_types.h"

#include <atomic>

namespace {
// Carving spends 1 to 32 bytes to reach a boundary, so counting adds the worst case to each
// request. A 100-byte request counts as 132; carved with the cursor 16 past a boundary, it uses
// 116.
constexpr size_t kAlign = 32;
// Process-wide, read by both allocators below; 0 means no limit.
std::atomic<size_t> allocLimit{0};

void reportNoMemory(const char *what)
{
    char text[96];
    std::snprintf(text, sizeof text, "Could not allocate memory: %s", what);
    trovReportError(__FILE__, __LINE__, text, TROV_OUT_OF_MEMORY);
}
} // namespace

void trovMemPlanSetAllocLimit(size_t bytes) { allocLimit.store(bytes); }

void *trovMemPlanAllocBlock(size_t bytes)
{
    // Loaded once, so the zero test and the comparison see the same value even if another thread
    // changes the limit.
    const size_t limit = allocLimit.load();
    if (limit && bytes > limit)
        return nullptr;
    // calloc may return null for a size of 0, which callers would take for failure.
    return std::calloc(1, bytes ? bytes : 1);
}

bool trovSizeMul(size_t a, size_t b, size_t *out)
{
    // Dividing tests the product without forming it, and a == 0 must skip the division. With a
    // 32-bit size_t and a = 65536, the quotient is 65535, so b = 65536 is refused.
    if (a != 0 && b > std::numeric_limits<size_t>::max() / a)
        return false;
    *out = a * b;
    return true;
}

bool trovSizeAdd(size_t a, size_t b, size_t *out)
{
    if (b > std::numeric_limits<size_t>::max() - a)
        return false;
    *out = a + b;
    return true;
}

void trovMemPlanBeginCount(TrovMemPlan *plan)
{
    // A non-null dummy, not to be dereferenced: the array functions read null from a carve as
    // failure.
    plan->cursor = reinterpret_cast<uint8_t *>(1);
    plan->remaining = 0;
    plan->total = 0;
    plan->counting = 1;
    plan->failed = 0;
    plan->requests = 0;
    plan->requestedBytes = 0;
}

namespace {

// Needs a finished counting pass, whose total and failed flag it reads. The block goes to the
// caller; plan->block is not set.
int beginCarve(TrovMemPlan *plan, void **blockOut, void *(*allocate)(size_t))
{
    *blockOut = nullptr;
    if (plan->failed) {
        reportNoMemory("size overflow");
        return TROV_OUT_OF_MEMORY;
    }
    // An empty plan still allocates one byte, but the carving pass is told the true total, 0.
    const size_t bytes = plan->total ? plan->total : 1;
    void *block = allocate(bytes);
    if (!block) {
        reportNoMemory("arena");
        return TROV_OUT_OF_MEMORY;
    }
    trovMemPlanBeginCarveInto(plan, block, plan->total);
    *blockOut = block;
    return TROV_OK;
}

void *allocUncleared(size_t bytes)
{
    const size_t limit = allocLimit.load();
    if (limit && bytes > limit)
        return nullptr;
    return std::malloc(bytes);
}

} // namespace

int trovMemPlanBeginCarve(TrovMemPlan *plan, void **blockOut)
{
    return beginCarve(plan, blockOut, trovMemPlanAllocBlock);
}

int trovMemPlanBeginCarveUncleared(TrovMemPlan *plan, void **blockOut)
{
    return beginCarve(plan, blockOut, allocUncleared);
}

void trovMemPlanBeginCarveInto(TrovMemPlan *plan, void *block, size_t bytes)
{
    plan->cursor = static_cast<uint8_t *>(block);
    plan->remaining = bytes;
    plan->total = 0;
    plan->counting = 0;
    plan->failed = 0;
    plan->requests = 0;
    plan->requestedBytes = 0;
}

// A zero-byte request still counts 32 bytes and yields a non-null address, so null means failure
// alone. A failure also sets plan->failed, which stays set until a pass is started again.
void *trovMemPlanCarve(TrovMemPlan *plan, size_t count, size_t elementSize)
{
    size_t bytes = 0;
    if (!trovSizeMul(count, elementSize, &bytes)) {
        plan->failed = 1;
        return nullptr;
    }
    plan->requests++;
    plan->requestedBytes += bytes;
    if (plan->counting) {
        size_t next = 0;
        if (!trovSizeAdd(bytes, kAlign, &bytes) || !trovSizeAdd(plan->total, bytes, &next)) {
            plan->failed = 1;
            return nullptr;
        }
        plan->total = next;
        return plan->cursor;
    }
    // Always skip to the next boundary, a whole 32 when already aligned, so
    // the carve uses exactly what counting reserved.
    const uintptr_t at = reinterpret_cast<uintptr_t>(plan->cursor);
    const size_t pad = kAlign - (at % kAlign);
    size_t need = 0;
    // Tested before the cursor moves, so a request that does not fit leaves the position
    // unchanged.
    if (!trovSizeAdd(bytes, pad, &need) || need > plan->remaining) {
        plan->failed = 1;
        return nullptr;
    }
    uint8_t *piece = plan->cursor + pad;
    plan->cursor += need;
    plan->remaining -= need;
    plan->total += need;
    return piece;
}

int trovMemPlanReserve(TrovMemPlan *plan, void **out, size_t bytes) { return trovMemPlanArray1D(plan, out, bytes, 1); }

int trovMemPlanArray1D(TrovMemPlan *plan, void **out, size_t count, size_t elementSize)
{
    void *p = trovMemPlanCarve(plan, count, elementSize);
    if (!p)
        return TROV_OUT_OF_MEMORY;
    // The dummy address of the counting pass must not reach the caller's pointer.
    if (!plan->counting)
        *out = p;
    return TROV_OK;
}

int trovMemPlanArray2D(TrovMemPlan *plan, void ***out, size_t rows, size_t columns, size_t elementSize)
{
    void *table = trovMemPlanCarve(plan, rows, sizeof(void *));
    size_t cells = 0;
    if (!trovSizeMul(rows, columns, &cells)) {
        plan->failed = 1;
        return TROV_OUT_OF_MEMORY;
    }
    void *data = trovMemPlanCarve(plan, cells, elementSize);
    if (!table || !data)
        return TROV_OUT_OF_MEMORY;
    if (plan->counting)
        return TROV_OK;
    void **rowsOut = static_cast<void **>(table);
    // Rows lie back to back and only the first is sure to be aligned: with 5 columns of 4 bytes,
    // row 1 starts at byte 20.
    uint8_t *base = static_cast<uint8_t *>(data);
    for (size_t i = 0; i < rows; ++i)
        rowsOut[i] = base + i * columns * elementSize;
    *out = rowsOut;
    return TROV_OK;
}

int trovMemPlanArray2DBorder(TrovMemPlan *plan, int32_t ***out, size_t rows, size_t columns, size_t border)
{
    size_t allRows = 0, allColumns = 0, twice = 0;
    if (!trovSizeMul(border, 2, &twice) || !trovSizeAdd(rows, twice, &allRows) ||
        !trovSizeAdd(columns, twice, &allColumns)) {
        plan->failed = 1;
        return TROV_OUT_OF_MEMORY;
    }
    void **table = nullptr;
    const int rc = trovMemPlanArray2D(plan, &table, allRows, allColumns, sizeof(int32_t));
    // While counting, table is still null, so the offsets below must not run.
    if (rc != TROV_OK || plan->counting)
        return rc;
    // For 4 x 6 with border 2 the table is 8 x 10; both shifts by 2 make out[-2][-2] the first
    // element.
    int32_t **t = reinterpret_cast<int32_t **>(table);
    for (size_t i = 0; i < allRows; ++i)
        t[i] += border;
    *out = t + border;
    return TROV_OK;
}

int trovMemPlanArray3D(TrovMemPlan *plan, void ****out, size_t a, size_t b, size_t c, size_t elementSize)
{
    size_t ab = 0, abc = 0;
    if (!trovSizeMul(a, b, &ab) || !trovSizeMul(ab, c, &abc)) {
        plan->failed = 1;
        return TROV_OUT_OF_MEMORY;
    }
    void *data = trovMemPlanCarve(plan, abc, elementSize);
    void *outer = trovMemPlanCarve(plan, a, sizeof(void **));
    void *inner = trovMemPlanCarve(plan, ab, sizeof(void *));
    if (!data || !outer || !inner)
        return TROV_OUT_OF_MEMORY;
    if (plan->counting)
        return TROV_OK;
    void ***o = static_cast<void ***>(outer);
    void **in = static_cast<void **>(inner);
    // For 2 x 3 x 4, o[1][2] is inner pointer 5 and points at element (3 + 2) * 4 = 20.
    uint8_t *base = static_cast<uint8_t *>(data);
    for (size_t i = 0; i < a; ++i) {
        o[i] = in + i * b;
        for (size_t j = 0; j < b; ++j)
            o[i][j] = base + ((i * b + j) * c) * elementSize;
    }
    *out = o;
    return TROV_OK;
}

int trovMemPlanInitBuffer(TrovMemPlan *plan, size_t bytes, void **out)
{
    *out = nullptr;
    // Drops the pointer without freeing it, so a plan that still owns a block must go through
    // trovMemPlanFree first.
    plan->block = nullptr;
    trovMemPlanBeginCount(plan);
    void *dummy = nullptr;
    // The result can be ignored: an overflow stays in plan->failed, and trovMemPlanBeginCarve
    // reports it.
    trovMemPlanReserve(plan, &dummy, bytes);
    void *block = nullptr;
    int rc = trovMemPlanBeginCarve(plan, &block);
    if (rc != TROV_OK)
        return rc;
    // Recorded before the carve, so that the failure path can free it.
    plan->block = block;
    rc = trovMemPlanReserve(plan, out, bytes);
    if (rc != TROV_OK) {
        trovMemPlanFree(plan);
        *out = nullptr;
    }
    return rc;
}

void trovMemPlanFree(TrovMemPlan *plan)
{
    if (!plan->block)
        return;
    std::free(plan->block);
    // Cleared so that a second call does nothing. Pointers carved from the block are invalid from
    // here on.
    plan->block = nullptr;
}
