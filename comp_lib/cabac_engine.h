// The CABAC binary arithmetic coder of the TROV codec (clause 9.3 of H.264):
// the encoding engine writing 16-bit chunks into the slice's NAL unit behind
// the slice header (with emulation prevention), the decoding engine reading
// the RBSP through a 64-bit window, and the context variables with their
// initialisation at every slice start.
#pragma once

#include <cstdint>

#include "cabac_tables.h"

struct TrovBitWriter;
struct TrovBitReader;
struct TrovCodingContext;

struct TrovCabacContext {
    uint16_t pStateIdx = 0; // 0..63
    uint8_t valMPS = 0;
};

// The decoder's context state in one byte: pStateIdx << 1 | valMPS. A bin
// then reads and writes one byte, and the MPS switch at state 0 lives in
// the transition tables below instead of a test per bin. The encoder keeps
// TrovCabacContext; both start from the same initialisation tables.
typedef uint8_t TrovCabacStateDec;

// The decoder's tables on that byte, from the shared rangeTabLps,
// transIdxMps and transIdxLps tables, laid out so that a bin reaches each
// with one index and no shift of the state: rangeLps at
// (range & 0xC0) << 1 | state, which is ((range >> 6) & 3) * 128 + state;
// next at state after an MPS and at 128 + state after an LPS, so the
// decoded outcome selects its successor without a branch.
struct TrovCabacDecTables {
    uint8_t rangeLps[512];
    uint8_t next[256];
};
extern const TrovCabacDecTables trovCabacDecTables;

inline uint32_t trovCabacDecRangeLps(uint32_t range, uint32_t state)
{
    return trovCabacDecTables.rangeLps[((range & 0xC0) << 1) | state];
}

struct TrovCabacEncoder {
    uint32_t low = 0; // 26 significant bits
    uint32_t range = 510; // 9 bits
    uint32_t chunkBuffer = 0; // up to four pending bytes
    int bitsToGo = 17;
    int outstanding = 0; // pending 0xFFFF chunks
    int pendingTop = -1; // index of the highest pending byte, -1 empty
    TrovBitWriter *writer = nullptr; // its length is the output length
    uint32_t binCount = 0;
    uint32_t codedBytes = 0; // binCount / 8, for statistics
};

struct TrovCabacDecoder {
    uint32_t range = 510;
    // The range's 9 bits and up to 48 bits read ahead below them: a refill
    // fetches six bytes at once, one refill in about a dozen bins.
    uint64_t value = 0;
    int bitsLeft = 0;
    TrovBitReader *reader = nullptr;
    // Set when the engine has consumed bits past the end of the RBSP or met
    // an element it refuses; the slice must then fail.
    int failed = 0;
};

// Contexts of one slice.
void trovCabacInitContext(int sliceQp, TrovCabacContext *ctx, int m, int n);
// Every context from the I table (isIntraSlice) or the P table of
// cabac_init_idc; -1 for an idc outside 0..2, else 0.
int trovCabacInitContextArray(TrovCabacContext *contexts, int isIntraSlice, int cabacInitIdc, int sliceQp);
// The decoder's forms: one state byte from (m, n), and every state of a
// slice as trovCabacInitContextArray sets the contexts.
TrovCabacStateDec trovCabacInitStateDec(int sliceQp, int m, int n);
int trovCabacInitStateArrayDec(TrovCabacStateDec *states, int isIntraSlice, int cabacInitIdc, int sliceQp);

// ---- encoder ----
void trovCabacInitEngine(TrovCabacEncoder *e, TrovBitWriter *bw);
// cabac_alignment_one_bit padding of the slice header, then a fresh engine
// over the writer (taking over its zero-byte run).
void trovCabacStartSliceWriter(TrovCabacEncoder *e, TrovBitWriter *bw);
inline void trovCabacEncodeBin(TrovCabacEncoder *e, int bin, TrovCabacContext *ctx);
inline void trovCabacEncodeBypass(TrovCabacEncoder *e, int bin);
void trovCabacEncodeTerminate(TrovCabacEncoder *e, int bin);
// After end_of_slice_flag 1: the last bits with the stop bit; the slice data
// ends on a byte boundary.
void trovCabacFinishSlice(TrovCabacEncoder *e);
// Bits produced so far (for slice-size control).
long trovCabacBitsWritten(const TrovCabacEncoder *e);
void trovCabacPutBytes(TrovCabacEncoder *e);
void trovCabacPropagateCarry(TrovCabacEncoder *e);

// ---- decoder ----
// Skips to the next byte boundary and starts the engine: 0, or -1 when the
// RBSP has no room for the engine's first bits.
int trovCabacStartSliceReader(TrovCabacDecoder *d, TrovBitReader *br);
void trovCabacInitEngineDec(TrovCabacDecoder *d);
// Refills the window with the next 48 bits when it has run dry; the rare
// cases (an unaligned reader, the RBSP's last bytes) take 16 at a time.
void trovCabacRefillSlow(TrovCabacDecoder *d);
inline int trovCabacDecodeBin(TrovCabacDecoder *d, TrovCabacStateDec *state);
inline int trovCabacDecodeBypass(TrovCabacDecoder *d);
int trovCabacDecodeTerminate(TrovCabacDecoder *d);
// After end_of_slice_flag 1: the reader is left just behind the stop bit.
void trovCabacFinishSliceDec(TrovCabacDecoder *d);

// ---- encoder hot path (inline: one call per bin costs as much as the bin) ----

inline void trovCabacAppendChunk(TrovCabacEncoder *e, uint32_t chunk)
{
    if (e->pendingTop > 2)
        trovCabacPutBytes(e);
    e->chunkBuffer = (e->chunkBuffer << 16) | (chunk & 0xFFFF);
    e->pendingTop += 2;
}

inline void trovCabacReleaseOutstanding(TrovCabacEncoder *e)
{
    while (e->outstanding > 0) {
        trovCabacAppendChunk(e, 0xFFFF);
        --e->outstanding;
    }
}

inline void trovCabacAddToLow(TrovCabacEncoder *e, uint32_t add)
{
    e->low += add;
    if (e->low >= (1u << 26)) {
        trovCabacPropagateCarry(e);
        e->low -= 1u << 26;
    }
}

// A full 16-bit chunk of low leaves for the output (or waits as outstanding
// while a carry may still reach it).
inline void trovCabacChunkStep(TrovCabacEncoder *e)
{
    if (e->bitsToGo > 0)
        return;
    uint32_t chunk = (e->low >> 10) & 0xFFFF;
    e->low = (e->low << 16) & ((1u << 26) - 1);
    if (chunk == 0xFFFF) {
        ++e->outstanding;
    } else {
        trovCabacReleaseOutstanding(e);
        trovCabacAppendChunk(e, chunk);
    }
    e->bitsToGo += 16;
}

inline void trovCabacEncodeBin(TrovCabacEncoder *e, int bin, TrovCabacContext *ctx)
{
    const uint32_t state = ctx->pStateIdx;
    const uint32_t rLps = trovCabacRangeTabLps[state][(e->range >> 6) & 3];
    e->range -= rLps;
    ++e->binCount;
    if (bin == ctx->valMPS) {
        ctx->pStateIdx = trovCabacTransIdxMps[state];
        if (e->range >= 256)
            return;
        e->range <<= 1;
        --e->bitsToGo;
    } else {
        if (state == 0)
            ctx->valMPS = (uint8_t)(1 - ctx->valMPS);
        ctx->pStateIdx = trovCabacTransIdxLps[state];
        const int s = trovCabacRenormShift[rLps >> 3];
        trovCabacAddToLow(e, e->range << e->bitsToGo);
        e->range = rLps << s;
        e->bitsToGo -= s;
    }
    trovCabacChunkStep(e);
}

inline void trovCabacEncodeBypass(TrovCabacEncoder *e, int bin)
{
    --e->bitsToGo;
    ++e->binCount;
    if (bin)
        trovCabacAddToLow(e, e->range << e->bitsToGo);
    trovCabacChunkStep(e);
}

// ---- decoder hot path (inline: one call per bin costs as much as the bin) ----

// The refill from a byte-aligned reader with six RBSP bytes left (the eight
// loaded lie inside the RBSP's slack): the next 48 bits go below the window,
// which holds at most 9 bits when it runs dry; false when the careful way
// must take over (an unaligned reader, the RBSP's last bytes).
inline bool trovCabacRefillWord(const uint8_t *data, int length, uint32_t *position, uint64_t *value, int *bitsLeft)
{
    const uint32_t pos = *position;
    const uint32_t byte = pos >> 3;
    if ((pos & 7) != 0 || static_cast<int64_t>(byte) + 6 > static_cast<int64_t>(length))
        return false;
    uint64_t word;
    __builtin_memcpy(&word, data + byte, sizeof word);
    *value = (*value << 48) | (__builtin_bswap64(word) >> 16);
    *position = pos + 48;
    *bitsLeft += 48;
    return true;
}

inline void trovCabacRefill(TrovCabacDecoder *d)
{
    if (d->bitsLeft > 0)
        return;
    trovCabacRefillSlow(d);
}

inline int trovCabacDecodeBin(TrovCabacDecoder *d, TrovCabacStateDec *state)
{
    const uint32_t st = *state;
    const uint32_t rLps = trovCabacDecRangeLps(d->range, st);
    d->range -= rLps;
    const uint64_t scaled = static_cast<uint64_t>(d->range) << d->bitsLeft;
    if (d->value < scaled) {
        *state = trovCabacDecTables.next[st];
        if (d->range >= 256)
            return static_cast<int>(st & 1);
        d->range <<= 1;
        --d->bitsLeft;
        trovCabacRefill(d);
        return static_cast<int>(st & 1);
    }
    d->value -= scaled;
    // rLps is 6..240: the shift that brings it to 256 or above.
    const int s = __builtin_clz(rLps) - 23;
    d->range = rLps << s;
    d->bitsLeft -= s;
    *state = trovCabacDecTables.next[128 | st];
    trovCabacRefill(d);
    return static_cast<int>((st & 1) ^ 1);
}

inline int trovCabacDecodeBypass(TrovCabacDecoder *d)
{
    --d->bitsLeft;
    trovCabacRefill(d);
    const uint64_t scaled = static_cast<uint64_t>(d->range) << d->bitsLeft;
    if (d->value < scaled)
        return 0;
    d->value -= scaled;
    return 1;
}
