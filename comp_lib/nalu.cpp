// NAL unit framing and emulation prevention.
#include "nalu.h"

#include <cstring>

#include "trov_types.h"

// Frames NAL units inside one caller-owned output buffer and converts payloads to and from their
// emulation-prevented form. After a reset, each unit is opened, filled by appends and closed. The
// list's length moves only on a successful close, so one slot may be open at a time, and a failed
// unit is overwritten by the next one opened.
void trovResetNalList(TrovNalList *list, uint8_t *output, size_t capacity)
{
    list->output = output;
    list->capacity = output ? capacity : 0;
    list->length = 0;
    list->count = 0;
    list->unitSize[0] = 0;
}

int trovBeginNalUnit(TrovNalList *list, TrovNalSlot *slot)
{
    // The first compare protects the subtraction from wrapping. A list reset with a null output
    // has capacity 0 and is refused here.
    if (list->length > list->capacity || list->capacity - list->length < TROV_NAL_HEADROOM)
        return TROV_OUT_OF_MEMORY;
    slot->start = list->output + list->length;
    slot->length = 0;
    slot->capacity = list->capacity - list->length;
    slot->overflow = 0;
    return TROV_OK;
}

void trovNalAppend(TrovNalSlot *slot, const uint8_t *bytes, size_t n)
{
    // Overflow sticks: once an append fails, later shorter ones are dropped too, so no bytes
    // follow a gap, and trovEndNalUnit rejects the unit.
    if (slot->overflow || n > slot->capacity - slot->length) {
        slot->overflow = 1;
        return;
    }
    std::memcpy(slot->start + slot->length, bytes, n);
    slot->length += n;
}

void trovWriteStartCode(TrovNalSlot *slot, int n)
{
    static const uint8_t code[4] = {0, 0, 0, 1};
    if (n == 4)
        trovNalAppend(slot, code, 4);
    else
        trovNalAppend(slot, code + 1, 3);
}

void trovWriteNalHeader(TrovNalSlot *slot, int nalUnitType, int nalRefIdc)
{
    // Type 7 with reference value 3 gives 96 | 7 = 0x67.
    const uint8_t b = static_cast<uint8_t>(((nalRefIdc & 3) << 5) | (nalUnitType & 31));
    trovNalAppend(slot, &b, 1);
}

int trovEndNalUnit(TrovNalList *list, TrovNalSlot *slot)
{
    if (slot->overflow || slot->length > slot->capacity || list->count >= TROV_NAL_LIST_MAX)
        return TROV_ERROR;
    list->unitStart[list->count] = slot->start;
    list->unitSize[list->count] = static_cast<int>(slot->length);
    list->count++;
    // unitSize has one entry more than unitStart, so the ending zero fits even when the list is
    // full.
    list->unitSize[list->count] = 0;
    list->length += slot->length;
    return TROV_OK;
}

long trovRbspToEbsp(uint8_t *dst, size_t dstCapacity, const uint8_t *src, size_t length)
{
    size_t out = 0;
    int zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = src[i];
        // After two zeros a byte of 0 to 3 would imitate a start code or an escape, so a 3 goes in
        // first: 00 00 01 becomes 00 00 03 01. The count restarts, and four zeros become 00 00 03
        // 00 00.
        if (zeros >= 2 && b <= 3) {
            if (out >= dstCapacity)
                return -1;
            dst[out++] = 3;
            zeros = 0;
        }
        if (out >= dstCapacity)
            return -1;
        dst[out++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return static_cast<long>(out);
}

long trovEbspToRbsp(uint8_t *dst, size_t dstCapacity, const uint8_t *src, size_t length, size_t slack)
{
    // Output never outgrows input, so this one check covers every write below. The test is
    // arranged so that length + slack is never computed and cannot overflow.
    if (dstCapacity < slack || dstCapacity - slack < length)
        return -1;
    size_t out = 0, i = 0;
    while (i < length) {
        // The bytes up to the next zero in one copy: only a run of zeros can
        // start an emulation prevention byte, and zero bytes are rare in
        // coded data.
        const void *zero = std::memchr(src + i, 0, length - i);
        const size_t run = (zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - src) : length) - i;
        std::memcpy(dst + out, src + i, run);
        out += run;
        i += run;
        // The zero run and the byte that ends it, one by one, until the run
        // restarts: after a non-zero byte, or after an emulation prevention
        // byte, which is dropped.
        int zeros = 0;
        while (i < length) {
            const uint8_t b = src[i++];
            // Leaving the inner loop restarts the zero count, so the byte after a dropped 3 is
            // plain data: 00 00 03 01 gives 00 00 01.
            if (zeros >= 2 && b == 3)
                break;
            dst[out++] = b;
            if (b != 0)
                break;
            ++zeros;
        }
    }
    std::memset(dst + out, 0, slack);
    return static_cast<long>(out);
}

size_t trovNalListTotal(const TrovNalList *list)
{
    size_t total = 0;
    for (int i = 0; i < list->count; ++i)
        total += static_cast<size_t>(list->unitSize[i]);
    return total;
}
