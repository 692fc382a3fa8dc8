// Bit reader, Exp-Golomb decoding and the CAVLC element readers.
#include "vlc_dec.h"

#include <atomic>
#include <cstring>

#include "codec_context.h"

namespace {

// Process-wide choice of peek routine. trovBitReaderInit copies it into the reader, so a later
// change reaches just the readers set up after it; the plain routine is there from the start,
// before a selection has run.
std::atomic<TrovBitPeekFn> processPeek{trovPeekBitsPlain};

// Byte i of the RBSP, zero in the slack behind it.
inline unsigned byteAt(const uint8_t *buffer, int64_t i) { return buffer[i]; }

// Codes 0..52 of mb_qp_delta: 0, 1, -1, 2, -2, ..., 26, -26.
inline int qpDeltaFromCode(int64_t k)
{
    // Both failure values lie outside -26..26, so a caller can tell a failed read (-128) from a
    // code beyond 52 (-127).
    if (k < 0)
        return -128;
    if (k > 52)
        return -127;
    // Odd codes are positive and even ones negative: 3 gives 2, 4 gives -2, 52 gives -26.
    return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
}

} // namespace

// Indexed by code number, while the trovCodeFromCbp tables are indexed by pattern. Intra code 3
// gives pattern 0, and trovCodeFromCbpIntra[0] is 3, so an entry changed here needs its
// counterpart changed too.
const uint8_t trovCbpFromCodeIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                          16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                          8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
const uint8_t trovCbpFromCodeInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                          14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                          17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

const uint8_t trovCodeFromCbpIntra[48] = {3,  29, 30, 17, 31, 18, 37, 8,  32, 38, 19, 9,  20, 10, 11, 2,
                                          16, 33, 34, 21, 35, 22, 39, 4,  36, 40, 23, 5,  24, 6,  7,  1,
                                          41, 42, 43, 25, 44, 26, 46, 12, 45, 47, 27, 13, 28, 14, 15, 0};
const uint8_t trovCodeFromCbpInter[48] = {0, 2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11,
                                          1, 32, 33, 36, 34, 37, 44, 40, 35, 45, 38, 41, 39, 42, 43, 19,
                                          6, 24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12};

// Collects the bits one at a time, most significant first. The result is 64 bits wide so that a
// full 32-bit value cannot be mistaken for the -1 of a failure.
int64_t trovPeekBitsPlain(const uint8_t *buffer, uint32_t bitPos, int length, int n)
{
    if (n <= 0 || n > 32 || length < 0)
        return n == 0 ? 0 : -1;
    int64_t byte = bitPos / 8;
    int bit = 7 - static_cast<int>(bitPos % 8);
    // Byte length + 3 is the last of the four slack bytes and may still be read.
    if (byte > static_cast<int64_t>(length) + 3)
        return -1;
    int64_t value = 0;
    for (int i = 0; i < n; ++i) {
        value = (value << 1) | ((byteAt(buffer, byte) >> bit) & 1);
        if (--bit < 0) {
            bit = 7;
            ++byte;
            // Tested just when more bits are wanted, so a read whose last bit ends byte length + 3
            // succeeds without touching the byte behind it.
            if (i + 1 < n && byte > static_cast<int64_t>(length) + 3)
                return -1;
        }
    }
    return value;
}

// Gives the same results as trovPeekBitsPlain. It tries the eight-byte load first and gathers
// single bytes when that load would run past the slack.
int64_t trovPeekBitsFast(const uint8_t *buffer, uint32_t bitPos, int length, int n)
{
    if (n <= 0 || n > 32 || length < 0)
        return n == 0 ? 0 : -1;
    const int64_t byte = bitPos / 8;
    const int offset = static_cast<int>(bitPos % 8);
    if (byte > static_cast<int64_t>(length) + 3)
        return -1;
    // Eight whole bytes inside the RBSP and its slack (offset + n <= 39
    // bits of them are wanted): one big-endian load.
    int64_t wordBits;
    if (trovPeekBitsWord(buffer, bitPos, length, n, &wordBits))
        return wordBits;
    // The start byte has passed the range check above and one bit cannot cross into the next, so
    // no further check is needed.
    if (n == 1)
        return (byteAt(buffer, byte) >> (7 - offset)) & 1;
    // The last byte the n bits need must lie within length + 3.
    const int64_t lastByte = (static_cast<int64_t>(bitPos) + n - 1) / 8;
    if (lastByte > static_cast<int64_t>(length) + 3)
        return -1;
    // Load up to five bytes big-endian; never beyond lastByte.
    uint64_t word = 0;
    // At most five bytes: offset 7 and n 32 span 39 bits.
    const int bytes = static_cast<int>(lastByte - byte) + 1;
    for (int i = 0; i < bytes; ++i)
        word = (word << 8) | byteAt(buffer, byte + i);
    const int totalBits = bytes * 8;
    // The shift drops the bits behind the wanted ones and the mask below those in front. With
    // offset 5 and n 6, two bytes are loaded, the shift is 16 - 5 - 6 = 5 and the mask is 63.
    word >>= (totalBits - offset - n);
    return static_cast<int64_t>(word & ((n == 32) ? 0xFFFFFFFFull : ((1ull << n) - 1)));
}

int trovSelectBitPeekRoutine(TrovCpuFeatures features)
{
    processPeek.store((features & TROV_CPU_MMX) ? trovPeekBitsFast : trovPeekBitsPlain);
    return static_cast<int>(features & TROV_CPU_MMX);
}

TrovBitPeekFn trovCurrentBitPeekRoutine() { return processPeek.load(); }

// Sets the process-wide slot that trovBitReaderInit reads as well as the context's own pointer;
// both follow the same feature bit.
void trovInitDecoderBitPeek(TrovContext *ctx)
{
    trovSelectBitPeekRoutine(ctx->coding.cpuFeatures);
    ctx->coding.bitPeek = (ctx->coding.cpuFeatures & TROV_CPU_MMX) ? trovPeekBitsFast : trovPeekBitsPlain;
}

// The reader keeps the pointer and copies nothing, so the buffer must outlive it. A negative
// length is taken as an empty RBSP.
void trovBitReaderInit(TrovBitReader *br, const uint8_t *rbsp, int length)
{
    br->data = rbsp;
    br->length = length < 0 ? 0 : length;
    br->position = 0;
    br->peek = processPeek.load();
}

long trovBitsLeft(const TrovBitReader *br)
{
    // The position can lie past the end, since trovReadBits advances even on failure; the signed
    // 64-bit difference then goes negative and is clamped to 0 instead of wrapping.
    const int64_t left = static_cast<int64_t>(br->length) * 8 - br->position;
    return left > 0 ? static_cast<long>(left) : 0;
}

static inline int64_t peek(const TrovBitReader *br, int n) { return trovPeekReader(br, n); }

int64_t trovReadBits(int n, TrovBitReader *br)
{
    if (n == 0)
        return 0;
    const int64_t v = peek(br, n);
    // The position moves whether or not the peek succeeded, so a caller that wants to retry must
    // restore it.
    br->position += static_cast<uint32_t>(n);
    return v;
}

int trovReadFlag(TrovBitReader *br) { return static_cast<int>(trovReadBits(1, br)); }

int64_t trovReadUnsignedExpGolomb(TrovBitReader *br)
{
    int64_t info = 0;
    const int len = trovDecodeExpGolombAt(br->data, br->position, &info, br->length);
    if (len < 0)
        return -1;
    br->position += static_cast<uint32_t>(len);
    const int zeros = (len - 1) / 2;
    // With z leading zeros the codes start at 2^z - 1. The bits 00101 have length 5, so z is 2,
    // the information bits 01 are 1, and the result is 3 + 1 = 4.
    return static_cast<int64_t>((1ull << zeros) - 1) + info;
}

// Counts zeros up to the first 1 bit, then reads as many information bits. The whole code must end
// within length; the slack does not count here, unlike in the peek routines.
int trovDecodeExpGolombAt(const uint8_t *buffer, uint32_t bitPos, int64_t *info, int length)
{
    const int64_t limit = static_cast<int64_t>(length) * 8;
    int64_t pos = bitPos;
    int zeros = 0;
    while (true) {
        if (pos >= limit)
            return -1;
        const unsigned bit = (buffer[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        if (bit)
            break;
        // A limit of 31 zeros keeps the largest code number at 2^32 - 2.
        if (++zeros > 31)
            return -1;
    }
    // pos is already behind the 1 bit, so pos + zeros is the end of the code. Checking it once
    // here lets the loop below read without tests.
    if (pos + zeros > limit)
        return -1;
    uint64_t v = 0;
    for (int i = 0; i < zeros; ++i, ++pos)
        v = (v << 1) | ((buffer[pos / 8] >> (7 - pos % 8)) & 1);
    *info = static_cast<int64_t>(v);
    return 2 * zeros + 1;
}

int64_t trovReadUeSyntaxElement(TrovBitReader *br)
{
    // Inside the RBSP and its slack one eight-byte load holds at least 57
    // bits from the position: the leading zeros counted at once, and the
    // code's 1 bit with its information bits read as one number, of which
    // the code number is one less. The code must end within the RBSP
    // itself, not in the zero slack, as on the careful path below.
    const int64_t byte = br->position / 8;
    const int64_t end = static_cast<int64_t>(br->length) * 8;
    // The load may reach into the slack but not past it; closer to the end the bit by bit path
    // takes over.
    if (byte + 8 <= static_cast<int64_t>(br->length) + TROV_RBSP_SLACK) {
        uint64_t word;
        __builtin_memcpy(&word, br->data + byte, sizeof word);
        // The byte swap puts the first byte on top, and the shift drops the bits already consumed,
        // so the next unread bit becomes the highest.
        word = __builtin_bswap64(word) << (br->position % 8);
        // The builtin is undefined for 0, so an empty word counts as 64 zeros and takes the slow
        // path.
        const int zeros = word ? __builtin_clzll(word) : 64;
        // 28 zeros make a code of 57 bits, which is what remains of the word after a shift of 7.
        if (zeros <= 28) {
            const int len = 2 * zeros + 1;
            if (static_cast<int64_t>(br->position) + len > end)
                return -1;
            br->position += static_cast<uint32_t>(len);
            // For 00101 the top five bits read as 5, and one less gives code number 4.
            return static_cast<int64_t>(word >> (64 - len)) - 1;
        }
    }
    int64_t info = 0;
    const int len = trovDecodeExpGolombAt(br->data, br->position, &info, br->length);
    if (len < 0)
        return -1;
    br->position += static_cast<uint32_t>(len);
    // The length is odd, so len / 2 is the number of leading zeros; 00101 gives 1 + 4 - 1 = 4, as
    // on the fast path.
    return info + (1ll << (len / 2)) - 1;
}

int trovReadSe(TrovBitReader *br, int32_t *out)
{
    const int64_t k = trovReadUeSyntaxElement(br);
    if (k < 0)
        return -1;
    // Codes 1, 2, 3, 4 become 1, -1, 2, -2. The largest code, 2^32 - 2, gives -(2^31 - 1), so the
    // value fits the 32-bit output.
    const int64_t v = (k & 1) ? (k + 1) / 2 : -(k / 2);
    *out = static_cast<int32_t>(v);
    return 0;
}

int64_t trovReadTe(TrovBitReader *br, int range)
{
    // With range 1 the element is a single inverted bit: 1 means 0 and 0 means 1. Other ranges are
    // read as ue, and the result is not compared with range.
    if (range == 1) {
        const int b = trovReadFlag(br);
        return b < 0 ? -1 : 1 - b;
    }
    return trovReadUeSyntaxElement(br);
}

int trovReadSyntaxElementFixed(TrovSyntaxElement *se, TrovBitReader *br)
{
    // The limit of 31 bits keeps the value within a non-negative int.
    if (se->len < 0 || se->len > 31)
        return -1;
    const int64_t v = se->len == 0 ? 0 : peek(br, se->len);
    if (v < 0)
        return -1;
    se->value1 = static_cast<int>(v);
    se->info = static_cast<int>(v);
    br->position += static_cast<uint32_t>(se->len);
    return 0;
}

int trovReadMoreRbspData(const uint8_t *buffer, uint32_t bitPos, int length, int *onlyStopBit)
{
    const int64_t p = bitPos / 8;
    const int bit = 7 - static_cast<int>(bitPos % 8);
    if (p >= length) {
        trovReportError(__FILE__, __LINE__, "StoreError: end of bitstream buffer is reached\n", -1);
        return -1;
    }
    *onlyStopBit = 0;
    // Just the last byte can hold the stop bit alone. With 0xA0 there, bit 7 still has a 1 below
    // it and gives 0, while bit 5 has nothing below it and gives 1.
    if (p >= static_cast<int64_t>(length) - 1 && ((buffer[p] >> bit) & 1))
        *onlyStopBit = (buffer[p] & ((1u << bit) - 1u)) == 0 ? 1 : 0;
    return 0;
}

bool trovMoreRbspData(const TrovBitReader *br)
{
    // Find the last one bit of the RBSP (the stop bit).
    int64_t last = br->length - 1;
    // Zero bytes at the end are skipped, so padding inside the length does not count as data.
    while (last >= 0 && br->data[last] == 0)
        --last;
    if (last < 0)
        return false;
    const unsigned b = br->data[last];
    int lowest = 0;
    while (!((b >> lowest) & 1))
        ++lowest;
    // Converts to a position counted from the most significant bit: with 0x50 in byte 2 the lowest
    // set bit is 4, so the stop bit is at 16 + 3 = 19.
    const int64_t stopPos = last * 8 + (7 - lowest);
    return static_cast<int64_t>(br->position) < stopPos;
}

int trovReadMbTypeCavlc(TrovBitReader *br, int offset)
{
    const int64_t k = trovReadUeSyntaxElement(br);
    // The bound keeps the cast and the sum within int; whether the type exists is for the caller
    // to check. A code above 1000 has already been consumed.
    if (k < 0 || k > 1000)
        return -1;
    return offset + static_cast<int>(k);
}

int trovReadSubMbTypeCavlc(TrovBitReader *br)
{
    const int64_t k = trovReadUeSyntaxElement(br);
    return (k < 0 || k > 1000) ? -1 : static_cast<int>(k);
}

int trovReadMvdCavlc(TrovBitReader *br, int32_t *mvx, int32_t *mvy)
{
    // Horizontal first, then vertical. If the second read fails, *mvx is already written and the
    // position stays behind the first code.
    if (trovReadSe(br, mvx) < 0 || trovReadSe(br, mvy) < 0)
        return -1;
    return 0;
}

int trovReadRefIdxCavlc(TrovBitReader *br, int activeRefs)
{
    // Two active references leave just the indices 0 and 1, which te codes in one bit.
    const int64_t v = activeRefs == 2 ? trovReadTe(br, 1) : trovReadUeSyntaxElement(br);
    return (v < 0 || v > 1000) ? -1 : static_cast<int>(v);
}

int trovReadIntraPredModeCavlc(TrovBitReader *br)
{
    const int flag = trovReadFlag(br);
    if (flag < 0)
        return -2;
    // A set flag means that no mode follows in the stream. As -1 is taken by this case, failures
    // are reported as -2.
    if (flag == 1)
        return -1;
    const int64_t rem = trovReadBits(3, br);
    return rem < 0 ? -2 : static_cast<int>(rem);
}

int trovReadIntraChromaPredModeCavlc(TrovBitReader *br)
{
    const int64_t k = trovReadUeSyntaxElement(br);
    return (k < 0 || k > 1000) ? -1 : static_cast<int>(k);
}

int trovReadCbpCavlc(TrovBitReader *br, int isIntra)
{
    const int64_t k = trovReadUeSyntaxElement(br);
    // The bound also protects the table index, as both tables have 48 entries.
    if (k < 0 || k > 47)
        return -1;
    return isIntra ? trovCbpFromCodeIntra[k] : trovCbpFromCodeInter[k];
}

int trovReadMbQpDeltaCavlc(TrovBitReader *br) { return qpDeltaFromCode(trovReadUeSyntaxElement(br)); }

int trovReadTransformSize8x8FlagCavlc(TrovBitReader *br) { return trovReadFlag(br); }
