// Byte buffer, start-code scanning and the Annex-B file reader.
#include "nal_scan.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "memalloc.h"
#include "nalu.h"

// Holds a growable byte buffer and parses H.264 Annex-B data in memory and from a file. Buffer
// calls keep length at or below capacity, and the append calls enlarge the storage when needed,
// which moves it, so a pointer from byteBufData goes stale. The scanners build on
// nalStartCodeLength, which reads only the bytes its caller says are there. For files,
// h264_get_next_au_from_file calls the NAL reader repeatedly and relies on the file position being
// left on the next start code.
int byteBufAlloc(NalByteBuffer *buf, size_t capacity)
{
    if (!buf || buf->allocation)
        return -1;
    uint8_t *p = static_cast<uint8_t *>(std::calloc(1, capacity ? capacity : 1));
    if (!p)
        return -10;
    buf->allocation = p;
    buf->data = p;
    buf->capacity = capacity;
    buf->length = 0;
    return 0;
}

int byteBufFree(NalByteBuffer *buf)
{
    if (!buf || !buf->allocation)
        return -10;
    // Going back to the default state makes a second free return -10 and lets byteBufAlloc accept
    // the buffer again.
    std::free(buf->allocation);
    *buf = NalByteBuffer{};
    return 0;
}

int byteBufClear(NalByteBuffer *buf)
{
    if (!buf || !buf->data)
        return -10;
    // Zeroes the full capacity, not just the used length; byteBufReset drops the length alone and
    // leaves the old bytes in place.
    std::memset(buf->data, 0, buf->capacity);
    buf->length = 0;
    return 0;
}

int byteBufReset(NalByteBuffer *buf)
{
    if (!buf)
        return -10;
    buf->length = 0;
    return 0;
}

int byteBufSetLength(NalByteBuffer *buf, size_t length)
{
    if (!buf || !buf->data)
        return -10;
    // The length must stay strictly below the capacity, so a full buffer can be reached by
    // appending but not through this call.
    if (length >= buf->capacity)
        return -1;
    buf->length = length;
    return 0;
}

int byteBufGrow(NalByteBuffer *buf, size_t capacity)
{
    if (!buf || !buf->data)
        return -10;
    // Shrinking is allowed down to the bytes in use; a smaller request would cut off content.
    if (capacity < buf->length)
        return -1;
    // The new block is obtained before the old one is released, so a failed allocation leaves the
    // buffer as it was. Bytes beyond the copied length start as zero.
    uint8_t *p = static_cast<uint8_t *>(std::calloc(1, capacity ? capacity : 1));
    if (!p)
        return -1;
    std::memcpy(p, buf->data, buf->length);
    std::free(buf->allocation);
    buf->allocation = p;
    buf->data = p;
    buf->capacity = capacity;
    return 0;
}

int byteBufAppendBytes(NalByteBuffer *buf, const uint8_t *bytes, size_t count)
{
    if (!buf || !buf->data)
        return -10;
    if (count > buf->capacity - buf->length) {
        // Room for twice the old capacity plus the new bytes: with capacity 8, length 6 and count
        // 5, only 2 bytes are free and the buffer grows to 21. Both sums are checked, so an
        // overflowing size is refused.
        size_t twice = 0, grown = 0;
        if (!trovSizeMul(buf->capacity, 2, &twice) || !trovSizeAdd(twice, count, &grown))
            return -1;
        if (byteBufGrow(buf, grown) != 0)
            return -1;
    }
    if (count)
        std::memcpy(buf->data + buf->length, bytes, count);
    buf->length += count;
    return 0;
}

int byteBufAppendBuf(NalByteBuffer *buf, const NalByteBuffer *other)
{
    if (!other || !other->data)
        return -10;
    return byteBufAppendBytes(buf, other->data, other->length);
}

int byteBufAppendByte(NalByteBuffer *buf, uint8_t byte)
{
    if (!buf || !buf->data)
        return -10;
    if (buf->length >= buf->capacity) {
        size_t twice = 0;
        // The extra byte lets a buffer of capacity 0 grow to 1; the test against the maximum keeps
        // twice + 1 from wrapping to 0.
        if (!trovSizeMul(buf->capacity, 2, &twice) || twice == std::numeric_limits<size_t>::max() ||
            byteBufGrow(buf, twice + 1) != 0)
            return -1;
    }
    buf->data[buf->length++] = byte;
    return 0;
}

uint8_t *byteBufData(NalByteBuffer *buf) { return buf ? buf->data : nullptr; }
size_t byteBufLength(const NalByteBuffer *buf) { return buf ? buf->length : 0; }

int nalStartCodeLength(const uint8_t *p, size_t available)
{
    // The two patterns cannot both match, as the third byte is 1 in one and 0 in the other.
    if (available >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    if (available >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return 4;
    return 0;
}

int nalCheckStartCode(const uint8_t *p, size_t available, int *length)
{
    const int n = nalStartCodeLength(p, available);
    *length = n;
    return n ? n : -1;
}

long nalFindNextStartCode(const uint8_t *data, size_t length, size_t *offset)
{
    if (length <= 4)
        return -1;
    // Only a zero byte can start a start code: the library's byte search
    // finds each, so the bytes between are not looked at one by one.
    const size_t end = length - 4;
    // Stopping at length - 4 guarantees four readable bytes at each tested position, enough for
    // the longer start code.
    for (size_t i = 0; i < end; ++i) {
        const void *zero = std::memchr(data + i, 0, end - i);
        if (!zero)
            break;
        i = static_cast<size_t>(static_cast<const uint8_t *>(zero) - data);
        // A lone zero is dismissed by one compare. In 00 00 00 00 01 position 0 fails and position
        // 1 matches as a four-byte code.
        if (data[i + 1] == 0 && nalStartCodeLength(data + i, length - i)) {
            *offset = i;
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Measures one unit by searching for the next start code behind its own. For 00 00 01 65 88 00 00
// 01 41 9A the type is 0x65 & 31 = 5, the search from byte 3 finds offset 2, and the result is 5.
// When it returns 0, only *isLast has been written.
size_t nalNextUnit(const uint8_t *data, size_t length, int *nalUnitType, int *startCodeLength, int *isLast)
{
    *isLast = 0;
    if (length < 4)
        return 0;
    const int sc = nalStartCodeLength(data, length);
    if (!sc || static_cast<size_t>(sc) >= length)
        return 0;
    *startCodeLength = sc;
    *nalUnitType = data[sc] & 31;
    size_t next = 0;
    if (nalFindNextStartCode(data + sc, length - sc, &next) >= 0)
        return sc + next;
    *isLast = 1;
    return length;
}

int nalUnitTypeAt(const uint8_t *data, size_t length)
{
    if (length < 4)
        return 0;
    const int sc = nalStartCodeLength(data, length);
    if (!sc || static_cast<size_t>(sc) >= length)
        return 0;
    return data[sc] & 31;
}

void nalBitReaderInit(NalBitReader *r, const uint8_t *data, size_t length)
{
    r->data = data;
    // Null data gets length 0, so a later read ends at once without touching the pointer.
    r->length = data ? length : 0;
    r->bitPos = 0;
}

// Shifts bits in from the top of each byte; the first 3 bits of 0xB4 (10110100) give 101, or 5. A
// read cut short returns its bits right-aligned without padding, so only *got reveals the
// shortage.
uint32_t nalBitReaderRead(NalBitReader *r, int n, int *got)
{
    uint32_t v = 0;
    int k = 0;
    if (n > 32)
        n = 32;
    for (; k < n && r->bitPos < r->length * 8; ++k, ++r->bitPos)
        v = (v << 1) | ((r->data[r->bitPos / 8] >> (7 - r->bitPos % 8)) & 1u);
    if (got)
        *got = k;
    return v;
}

int nalReadHeaderExtension(const uint8_t *data, size_t length, NalHeaderExtension *out)
{
    // data starts at the NAL header byte.
    if (length < 3 || (data[1] & 0x80))
        return -1;
    // The third byte is split 3, 3 and 2 bits from the top: 0x55 gives 2, 5 and 1.
    out->top3 = data[2] >> 5;
    out->mid3 = (data[2] >> 2) & 7;
    out->low2 = data[2] & 3;
    return 0;
}

// Copies bytes until the start code of the following unit shows up at the buffer's tail, then
// steps the file back over it. The file must be seekable and positioned on a start code, which is
// not checked here.
long h264_get_next_nalu_from_file(FILE *file, uint8_t *buffer, size_t capacity)
{
    if (!file || !buffer || capacity < 6)
        return -1;
    // Five bytes cover the longest start code and the header byte, so the tail test below cannot
    // mistake the unit's own start code for the next one.
    size_t n = std::fread(buffer, 1, 5, file);
    if (n < 5)
        return n < 6 ? 0 : static_cast<long>(n);
    while (true) {
        const int c = std::fgetc(file);
        if (c == EOF)
            return n < 6 ? 0 : static_cast<long>(n);
        // The following start code is stored too before it is recognised, so the buffer needs up
        // to 4 bytes more than the unit itself.
        if (n >= capacity)
            return -1;
        buffer[n++] = static_cast<uint8_t>(c);
        int back = 0;
        // The four-byte form is tested first because its last three bytes also match the short
        // form; otherwise its leading zero would be counted with this unit. In 00 00 00 01 09 10
        // 00 00 00 01 the match comes at n = 10 and the result is 6.
        if (n >= 4 && buffer[n - 4] == 0 && buffer[n - 3] == 0 && buffer[n - 2] == 0 && buffer[n - 1] == 1)
            back = 4;
        else if (buffer[n - 3] == 0 && buffer[n - 2] == 0 && buffer[n - 1] == 1)
            back = 3;
        if (back && n - back > 0) {
            if (std::fseek(file, -back, SEEK_CUR) != 0) {
                std::printf("h264_get_next_nalu_from_file: Cannot fseek %d in the bit stream file", -back);
                return -1;
            }
            return static_cast<long>(n - back);
        }
    }
}

int h264_get_next_au_from_file(FILE *file, uint8_t *au, size_t capacity, size_t *auLength)
{
    *auLength = 0;
    const size_t workSize = 800000;
    uint8_t *work = static_cast<uint8_t *>(std::malloc(workSize));
    if (!work)
        return -1;
    int units = 0;
    bool sliceSeen = false;
    while (true) {
        // Remembered so that a unit belonging to the next access unit can be read again by the
        // next call.
        const long pos = std::ftell(file);
        const long len = h264_get_next_nalu_from_file(file, work, workSize);
        if (len <= 0)
            break;
        const int type = nalUnitTypeAt(work, static_cast<size_t>(len));
        std::printf("h264_get_next_au_from_file: found NALU type (%d) len (%ld)\n", type, len);
        bool append = false, end = false;
        switch (type) {
        case TROV_NAL_SLICE:
        case TROV_NAL_IDR:
        case TROV_NAL_SLICE_EXT:
        case TROV_NAL_SLICE_EXT_DEPTH:
            append = true;
            sliceSeen = true;
            break;
        case TROV_NAL_SEI:
        case TROV_NAL_PREFIX:
            // After a slice, an SEI or prefix unit opens the next access unit, so the file is
            // rewound to its start and it is not copied; before any slice it belongs to this one.
            if (sliceSeen) {
                std::fseek(file, pos, SEEK_SET);
                end = true;
            } else {
                append = true;
            }
            break;
        case TROV_NAL_SPS:
        case TROV_NAL_PPS:
            append = true;
            // Parameter sets clear the flag, so an SEI that follows them is appended rather than
            // ending the unit.
            sliceSeen = false;
            break;
        case TROV_NAL_AUD:
            append = true;
            end = true;
            break;
        default: std::printf("h264_get_next_au_from_file: unknown NAL unit type %d\n", type); break;
        }
        if (append) {
            // *auLength never exceeds capacity, so the subtraction cannot wrap.
            if (static_cast<size_t>(len) > capacity - *auLength) {
                std::free(work);
                return -1;
            }
            std::memcpy(au + *auLength, work, static_cast<size_t>(len));
            *auLength += static_cast<size_t>(len);
            ++units;
        }
        if (end)
            break;
    }
    std::printf("h264_get_next_au_from_file: AU end, total NALUs %d\n", units);
    std::free(work);
    return 0;
}
