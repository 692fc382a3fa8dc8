// Bit writer with emulation prevention.
#include "bit_writer.h"

#include "nalu.h"

// A null buffer gets capacity 0, so the first store sets overflow instead of writing. escape
// starts at 1; a caller that wants a plain RBSP clears it afterwards.
void trovBitWriterInit(TrovBitWriter *bw, uint8_t *buffer, size_t capacity)
{
    *bw = TrovBitWriter{};
    bw->buffer = buffer;
    bw->capacity = buffer ? capacity : 0;
}

// Position and pending bits come from the checkpoint, so it must be reset beforehand for the
// writer to start empty. An overfull slot gives room 0, where the unsigned subtraction would wrap.
void trovBitWriterAttach(TrovBitWriter *bw, TrovNalSlot *slot)
{
    const size_t room = slot->capacity > slot->length ? slot->capacity - slot->length : 0;
    bw->buffer = slot->start + slot->length;
    bw->capacity = room;
    bw->length = bw->checkpointLength;
    bw->freeBits = bw->checkpointFreeBits;
    bw->accumulator = bw->checkpointAccumulator;
    bw->zeroRun = 0;
    bw->overflow = 0;
    bw->escape = 1;
}

void trovBitWriterCheckpoint(TrovBitWriter *bw)
{
    bw->checkpointAccumulator = bw->accumulator;
    bw->checkpointLength = bw->length;
    bw->checkpointFreeBits = bw->freeBits;
    bw->checkpointZeroRun = bw->zeroRun;
}

// overflow is not rewound, so a store that failed since the checkpoint still marks the unit.
void trovBitWriterRestore(TrovBitWriter *bw)
{
    bw->accumulator = bw->checkpointAccumulator;
    bw->length = bw->checkpointLength;
    bw->freeBits = bw->checkpointFreeBits;
    bw->zeroRun = bw->checkpointZeroRun;
}

void trovBitWriterResetCheckpoint(TrovBitWriter *bw)
{
    bw->checkpointAccumulator = 0;
    bw->checkpointLength = 0;
    bw->checkpointFreeBits = 32;
    bw->checkpointZeroRun = 0;
}

long trovBitWriterBitCount(const TrovBitWriter *bw) { return static_cast<long>(bw->length) * 8 + (32 - bw->freeBits); }

void trovPutByteEp(TrovBitWriter *bw, uint8_t b)
{
    // 00 00 01 is stored as 00 00 03 01; the inserted 3 breaks the run of zeros, so counting
    // restarts.
    if (bw->escape && bw->zeroRun >= 2 && b <= 3) {
        if (static_cast<size_t>(bw->length) >= bw->capacity) {
            bw->overflow = 1;
            return;
        }
        bw->buffer[bw->length++] = 3;
        bw->zeroRun = 0;
    }
    if (static_cast<size_t>(bw->length) >= bw->capacity) {
        bw->overflow = 1;
        return;
    }
    bw->buffer[bw->length++] = b;
    bw->zeroRun = b == 0 ? bw->zeroRun + 1 : 0;
}

static void storeWord(TrovBitWriter *bw, uint32_t word)
{
    trovPutByteEp(bw, static_cast<uint8_t>(word >> 24));
    trovPutByteEp(bw, static_cast<uint8_t>(word >> 16));
    trovPutByteEp(bw, static_cast<uint8_t>(word >> 8));
    trovPutByteEp(bw, static_cast<uint8_t>(word));
}

void trovPutBits(uint32_t value, int n, TrovBitWriter *bw)
{
    if (n <= 0)
        return;
    if (n > 32)
        n = 32;
    if (n < 32)
        value &= (1u << n) - 1u;
    // A put that exactly fills the word leaves it pending with freeBits 0, for the next put or
    // flush to store.
    if (n <= bw->freeBits) {
        // n = 32 only reaches here with an empty accumulator.
        bw->accumulator = n == 32 ? value : (bw->accumulator << n) | value;
        bw->freeBits -= n;
        return;
    }
    const int over = n - bw->freeBits;
    // With 3 free positions and n = 5, the top 3 bits of value complete the word and the low 2
    // start the next, leaving freeBits 30. A full accumulator is taken as it is, since n = 32
    // would shift value by 32, which is undefined.
    const uint32_t full = bw->freeBits == 0 ? bw->accumulator : (bw->accumulator << bw->freeBits) | (value >> over);
    storeWord(bw, full);
    bw->accumulator = value & (0xFFFFFFFFu >> (32 - over));
    bw->freeBits = 32 - over;
}

// freeBits stays unchanged, because trovFlushBitWriter needs it next to count the bytes. Pending
// 101 with fill 0 becomes 0xA0000000.
void trovFlushBits(TrovBitWriter *bw, uint32_t fill)
{
    const int f = bw->freeBits;
    if (f <= 0)
        return;
    if (f >= 32) {
        bw->accumulator = fill;
        return;
    }
    bw->accumulator = (bw->accumulator << f) | (fill >> (32 - f));
}

void trovFlushBitWriter(TrovBitWriter *bw)
{
    // After trovFlushBits the pending bits sit at the top of the word.
    const int bytes = 4 - bw->freeBits / 8;
    // 3 pending bits leave freeBits 29, so bytes is 4 - 3 = 1; an empty accumulator stores
    // nothing.
    for (int i = 0; i < bytes; ++i)
        trovPutByteEp(bw, static_cast<uint8_t>(bw->accumulator >> (24 - 8 * i)));
    bw->accumulator = 0;
    bw->freeBits = 32;
}

// The stop bit goes first, so an aligned writer still gains a byte, 0x80; pending 101 becomes 1011
// 0000.
void trovWriteRbspTrailingBits(TrovBitWriter *bw)
{
    trovPutBits(1, 1, bw);
    trovFlushBits(bw, 0);
    trovFlushBitWriter(bw);
}

bool trovBitWriterByteAligned(const TrovBitWriter *bw) { return bw->freeBits % 8 == 0; }

int trovWriteFlagEnc(const char *, int value, TrovBitWriter *bw)
{
    trovPutBits(value ? 1u : 0u, 1, bw);
    return 1;
}

int trovWriteBitsEnc(int n, const char *, uint32_t value, TrovBitWriter *bw)
{
    trovPutBits(value, n, bw);
    return n;
}

void trovMapUnsignedExpGolomb(int value, int *len, int *info)
{
    // code number k: M = floor(log2(k + 1)), len = 2M + 1, info = k + 1 - 2^M.
    const uint32_t k1 = static_cast<uint32_t>(value) + 1u;
    // Value 4 gives k1 = 5, m = 2, len 5 and info 1, the code 00101.
    int m = 0;
    while ((k1 >> (m + 1)) != 0)
        ++m;
    *len = 2 * m + 1;
    *info = static_cast<int>(k1 - (1u << m));
}

void trovMapSignedExpGolomb(int value, int *len, int *info)
{
    const uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    int i = 0;
    // i is the bit length of the magnitude, capped at 16, so magnitudes must stay below 65536. 3
    // gives len 5 and info 6 - 4 = 2 (code 00110); -3 gives info 3 (00111).
    while (i < 16 && (mag >> i) != 0)
        ++i;
    *len = 2 * i + 1;
    const uint32_t twice = 2u * mag;
    *info = static_cast<int>(value <= 0 ? twice - (1u << i) + 1u : twice - (1u << i));
}

int trovInfoToBitPattern(int info, int len)
{
    if (len <= 0)
        return 0;
    if (len >= 32)
        return info;
    return static_cast<int>(static_cast<uint32_t>(info) & ((1u << len) - 1u));
}

static int writeExpGolomb(int len, uint32_t info, TrovBitWriter *bw)
{
    // A code of length 2M + 1: M zeros, a one, M information bits.
    const int m = len / 2;
    // One put takes at most 32 bits, and m = 16 already means 33. Below that, the leading zeros
    // are the unset high bits of the len-bit value.
    if (m < 16) {
        trovPutBits((1u << m) | (info & ((1u << m) - 1u)), len, bw);
        return len;
    }
    trovPutBits(0, m, bw);
    trovPutBits(1, 1, bw);
    trovPutBits(info, m, bw);
    return len;
}

int trovWriteMappedElement(TrovSyntaxElement *se, TrovBitWriter *bw)
{
    int len = 1, info = 0;
    // Without a mapping the element is written as the single bit 1, whatever value1 holds.
    if (se->mapping)
        se->mapping(se->value1, &len, &info);
    se->len = len;
    se->info = info;
    const int m = len / 2;
    se->bitPattern = m >= 31 ? info : static_cast<int>((1u << m) | (static_cast<uint32_t>(info) & ((1u << m) - 1u)));
    return writeExpGolomb(len, static_cast<uint32_t>(info), bw);
}

int trovWriteVlcCode(TrovSyntaxElement *se, TrovBitWriter *bw)
{
    se->info = se->value1;
    se->len = se->value2;
    se->bitPattern = trovInfoToBitPattern(se->info, se->len);
    trovPutBits(static_cast<uint32_t>(se->bitPattern), se->len, bw);
    return se->len;
}

int trovWriteSyntaxElementEnc(const char *, uint32_t value, TrovBitWriter *bw)
{
    if (value == 0xFFFFFFFFu) {
        // Not representable in 32 bits of code; write the largest code.
        value = 0xFFFFFFFEu;
    }
    // In 64 bits the test shift stays defined when m reaches 31 and shifts by 32.
    const uint64_t k1 = static_cast<uint64_t>(value) + 1u;
    int m = 0;
    while ((k1 >> (m + 1)) != 0)
        ++m;
    const uint32_t info = static_cast<uint32_t>(k1 - (1ull << m));
    return writeExpGolomb(2 * m + 1, info, bw);
}

int trovWriteSeVEnc(const char *name, int value, TrovBitWriter *bw)
{
    // Code number 2v - 1 for v > 0 and -2v for v <= 0.
    const int64_t v = value;
    // 2 maps to 3 and -2 to 4. INT_MIN gives 2^32 and is the one value the clamp lowers.
    const uint64_t k = v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v);
    return trovWriteSyntaxElementEnc(name, static_cast<uint32_t>(k > 0xFFFFFFFEull ? 0xFFFFFFFEull : k), bw);
}

int trovWriteTeVEnc(const char *name, int value, int range, TrovBitWriter *bw)
{
    if (range == 1) {
        trovPutBits(value ? 0u : 1u, 1, bw);
        return 1;
    }
    return trovWriteSyntaxElementEnc(name, static_cast<uint32_t>(value), bw);
}
