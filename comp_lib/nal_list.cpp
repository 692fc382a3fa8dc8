/*
 * Walks a buffer of NAL units one at a time and converts a unit list to and from a packed form
 * with a size table in front. The walk struct carries all the state: a count above 0 means the
 * sizes are listed up front, while 0 means they are found by scanning. A walk is set up by
 * starting or unpacking, then stepped by find, get and advance in turn. A scanning walk needs the
 * find before the other two, because only that fills in the current size.
 */
#include "nal_list.h"

#include <climits>

#include "nal_scan.h"

namespace {

constexpr size_t kRecordBytes = 4;
constexpr int kMaxPackedSize = 0xffff;

void putRecord(uint8_t *p, int index, int size)
{
    p[0] = static_cast<uint8_t>(index);
    p[1] = static_cast<uint8_t>(index >> 8);
    p[2] = static_cast<uint8_t>(size);
    p[3] = static_cast<uint8_t>(size >> 8);
}

// A null or used-up walk gives 0, so the unsigned difference cannot wrap.
size_t remaining(const TrovNalWalk *w) { return w->data && w->end > w->data ? size_t(w->end - w->data) : 0; }

// A listed walk keeps every size; a scanning one only the current unit's,
// in the first entry, however many units the buffer holds.
template<typename Walk> auto currentSize(Walk *w) -> decltype(&w->sizes[0])
{
    if (w->count == 0)
        return &w->sizes[0];
    // Once index reaches count there is no current unit, and callers treat the null as size 0.
    return w->index >= 0 && w->index < w->count ? &w->sizes[w->index] : nullptr;
}

} // namespace

int trovStartNalWalk(TrovNalWalk *walk, const uint8_t *data, size_t length, const int *sizes)
{
    walk->data = data;
    walk->end = data ? data + length : nullptr;
    walk->index = 0;
    walk->count = 0;
    walk->type = 0;
    walk->sizes[0] = 0;
    if (!sizes)
        return 0;
    size_t sum = 0;
    int n = 0;
    for (; sizes[n] > 0; ++n) {
        sum += static_cast<size_t>(sizes[n]);
        // Checked before the store, so a list that is too long never writes outside the array.
        if (n == TROV_NAL_LIST_MAX || sum > length)
            return -1;
        walk->sizes[n] = sizes[n];
    }
    walk->sizes[n] = 0;
    // Set only after the whole list has passed. A list that starts with 0 leaves count at 0, so
    // the walk scans as it does for null.
    walk->count = n;
    return 0;
}

long trovPackNalList(uint8_t *out, size_t capacity, size_t *outLength, const uint8_t *nal, const int *sizes, int count)
{
    if (outLength)
        *outLength = 0;
    if (!out || !sizes || count < 0 || count > TROV_NAL_LIST_MAX)
        return -1;
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        // A size of 0 would read back as the end of the table, and one above 65535 would lose its
        // high bits in the record.
        if (sizes[i] < 1 || sizes[i] > kMaxPackedSize)
            return -1;
        bytes += static_cast<size_t>(sizes[i]);
    }
    if (bytes && !nal)
        return -1;
    // The extra record is the closing zero one: units of 5 and 300 bytes need 3 * 4 = 12 header
    // bytes, 317 in all.
    const size_t header = (static_cast<size_t>(count) + 1) * kRecordBytes;
    if (header + bytes > capacity)
        return -1;
    for (int i = 0; i < count; ++i)
        putRecord(out + static_cast<size_t>(i) * kRecordBytes, i, sizes[i]);
    putRecord(out + static_cast<size_t>(count) * kRecordBytes, 0, 0);
    for (size_t k = 0; k < bytes; ++k)
        out[header + k] = nal[k];
    if (outLength)
        *outLength = header + bytes;
    return static_cast<long>(header + bytes);
}

long trovUnpackNalList(TrovNalWalk *walk, const uint8_t *packed, size_t length)
{
    // Empties the walk first, so that a refused list leaves no data pointer and a count of 0.
    trovStartNalWalk(walk, nullptr, 0, nullptr);
    auto refuse = [walk]() {
        // The loop may already have stored a first size, which a walk with count 0 would take for
        // a current unit.
        walk->sizes[0] = 0;
        return -1L;
    };
    if (!packed)
        return refuse();
    size_t bytes = 0;
    int n = 0;
    for (size_t at = 0;; at += kRecordBytes, ++n) {
        if (at + kRecordBytes > length)
            return refuse(); // no zero record
        const int index = packed[at] | packed[at + 1] << 8;
        const int size = packed[at + 2] | packed[at + 3] << 8;
        if (size == 0) {
            if (index != 0)
                return refuse();
            break;
        }
        if (n == TROV_NAL_LIST_MAX || index != n)
            return refuse();
        walk->sizes[n] = size;
        bytes += static_cast<size_t>(size);
    }
    const size_t header = (static_cast<size_t>(n) + 1) * kRecordBytes;
    // The loop found the zero record within length, so header is at most length and the
    // subtraction cannot wrap.
    if (bytes > length - header)
        return refuse();
    walk->sizes[n] = 0;
    walk->count = n;
    walk->data = packed + header;
    walk->end = walk->data + bytes;
    return static_cast<long>(header + bytes);
}

bool trovGetCurrentNal(const TrovNalWalk *walk, const uint8_t **data, int *size)
{
    const int *at = currentSize(walk);
    const int n = at ? *at : 0;
    if (data)
        *data = n > 0 ? walk->data : nullptr;
    if (size)
        *size = n;
    return n > 0;
}

int trovFindNextNal(TrovNalWalk *walk)
{
    walk->type = 0;
    if (walk->count > 0) {
        // A listed unit: it must be one whole unit behind a start code.
        const int *at = currentSize(walk);
        const int size = at ? *at : 0;
        if (size <= 0)
            return -1;
        const int sc = nalStartCodeLength(walk->data, static_cast<size_t>(size));
        // A unit that is only a start code is refused too, as the type is read from the byte after
        // it.
        if (!sc || sc >= size)
            return -1;
        // The type is the low five bits: 0x65 & 31 gives 5.
        const int type = walk->data[sc] & 31;
        walk->type = type;
        return type;
    }
    // Scanning: bytes that stand before the next start code belong to no
    // unit and are passed over.
    size_t left = remaining(walk);
    if (left >= 4 && !nalStartCodeLength(walk->data, left)) {
        size_t skip = 0;
        if (nalFindNextStartCode(walk->data, left, &skip) < 0)
            left = 0;
        else {
            // Moves the walk itself, so the current unit's pointer lands on its start code and a
            // repeated find starts there.
            walk->data += skip;
            left -= skip;
        }
    }
    int type = 0, sc = 0, last = 0;
    const size_t unit = left ? nalNextUnit(walk->data, left, &type, &sc, &last) : 0;
    if (unit == 0 || unit > static_cast<size_t>(INT_MAX)) {
        walk->sizes[0] = 0;
        return -1;
    }
    walk->sizes[0] = static_cast<int>(unit);
    walk->type = type;
    return type;
}

int trovAdvanceNal(TrovNalWalk *walk)
{
    int *size = currentSize(walk);
    // Without a known size the walk stays put and the index is unchanged.
    if (!size || *size <= 0)
        return walk->index;
    walk->data += *size;
    walk->type = 0;
    // Also keeps a second advance without a find from skipping the same distance again.
    if (walk->count == 0)
        *size = 0; // the next unit's size is found afresh
    return ++walk->index;
}
