/*
 * Derives the starting context states from slice QP and holds the out-of-line half of the
 * arithmetic coder. On the encoding side, bits leave low as chunks, wait in chunkBuffer or as an
 * outstanding count until a carry can no longer change them, and then go to the writer byte by
 * byte. On the decoding side, value is compared with the range scaled by bitsLeft and topped up
 * from the reader. Either direction runs start, bins, a terminate bin of 1, then finish.
 */
#include "cabac_engine.h"

#include "bit_writer.h"
#include "trov_types.h"
#include "vlc_dec.h"

void trovCabacInitContext(int sliceQp, TrovCabacContext *ctx, int m, int n)
{
    int qp = sliceQp < 0 ? 0 : (sliceQp > 51 ? 51 : sliceQp);
    // The shift rounds down for negative products: m = -10, n = 90, qp = 30 gives -300 >> 4 = -19,
    // so pre = 71, which becomes state 7 with MPS 1.
    int pre = ((m * qp) >> 4) + n;
    // Keeps pStateIdx within 0..62, so no context starts in state 63.
    pre = pre < 1 ? 1 : (pre > 126 ? 126 : pre);
    if (pre <= 63) {
        ctx->pStateIdx = (uint16_t)(63 - pre);
        ctx->valMPS = 0;
    } else {
        ctx->pStateIdx = (uint16_t)(pre - 64);
        ctx->valMPS = 1;
    }
}

int trovCabacInitContextArray(TrovCabacContext *contexts, int isIntraSlice, int cabacInitIdc, int sliceQp)
{
    const TrovCabacMnTable *t = trovCabacInitTable(isIntraSlice, cabacInitIdc);
    if (!t)
        return -1;
    for (int i = 0; i < TROV_CABAC_CONTEXT_COUNT; ++i)
        trovCabacInitContext(sliceQp, &contexts[i], (*t)[i][0], (*t)[i][1]);
    return 0;
}

namespace {

TrovCabacDecTables makeDecTables()
{
    TrovCabacDecTables t{};
    for (int state = 0; state < 64; ++state)
        for (int mps = 0; mps < 2; ++mps) {
            // State 5 with MPS 1 gives at = 11: its quarter 2 range is rangeLps[267], its
            // successors next[11] and next[139].
            const int at = state << 1 | mps;
            for (int q = 0; q < 4; ++q)
                t.rangeLps[q * 128 + at] = trovCabacRangeTabLps[state][q];
            t.next[at] = static_cast<uint8_t>(trovCabacTransIdxMps[state] << 1 | mps);
            // An LPS in state 0 swaps the MPS.
            t.next[128 + at] = static_cast<uint8_t>(trovCabacTransIdxLps[state] << 1 | (state == 0 ? 1 - mps : mps));
        }
    return t;
}

} // namespace

const TrovCabacDecTables trovCabacDecTables = makeDecTables();

TrovCabacStateDec trovCabacInitStateDec(int sliceQp, int m, int n)
{
    TrovCabacContext ctx;
    trovCabacInitContext(sliceQp, &ctx, m, n);
    return static_cast<TrovCabacStateDec>(ctx.pStateIdx << 1 | ctx.valMPS);
}

int trovCabacInitStateArrayDec(TrovCabacStateDec *states, int isIntraSlice, int cabacInitIdc, int sliceQp)
{
    const TrovCabacMnTable *t = trovCabacInitTable(isIntraSlice, cabacInitIdc);
    // A refused idc leaves the states untouched.
    if (!t)
        return -1;
    for (int i = 0; i < TROV_CABAC_CONTEXT_COUNT; ++i)
        states[i] = trovCabacInitStateDec(sliceQp, (*t)[i][0], (*t)[i][1]);
    return 0;
}

// ---- encoder ----------------------------------------------------------------

void trovCabacInitEngine(TrovCabacEncoder *e, TrovBitWriter *bw)
{
    e->low = 0;
    e->range = 510;
    e->chunkBuffer = 0;
    // One more than the 16 of a later chunk: the first shift yields no output bit.
    e->bitsToGo = 17;
    e->outstanding = 0;
    e->pendingTop = -1;
    e->writer = bw;
    e->binCount = 0;
    e->codedBytes = 0;
}

void trovCabacStartSliceWriter(TrovCabacEncoder *e, TrovBitWriter *bw)
{
    // The engine stores whole bytes, so header bits still waiting must be padded out with ones
    // first.
    if (bw->freeBits < 32) {
        trovFlushBits(bw, 0xFFFFFFFFu);
        trovFlushBitWriter(bw);
    }
    // The writer's zero-byte run carries on into the engine's bytes, since
    // both store through the same rule on the same writer.
    trovCabacInitEngine(e, bw);
}

void trovCabacPutBytes(TrovCabacEncoder *e)
{
    // Highest byte first, as the oldest chunk sits at the top of the buffer.
    for (int i = e->pendingTop; i >= 0; --i)
        trovPutByteEp(e->writer, (uint8_t)(e->chunkBuffer >> (8 * i)));
    e->codedBytes = e->binCount >> 3;
    e->chunkBuffer = 0;
    e->pendingTop = -1;
}

void trovCabacPropagateCarry(TrovCabacEncoder *e)
{
    // The last pending chunk is never 0xFFFF (such chunks wait as
    // outstanding), so the carry stops inside the pending bytes.
    e->chunkBuffer += 1;
    while (e->outstanding > 0) {
        trovCabacAppendChunk(e, 0x0000);
        --e->outstanding;
    }
}

void trovCabacEncodeTerminate(TrovCabacEncoder *e, int bin)
{
    e->range -= 2;
    ++e->binCount;
    if (bin) {
        trovCabacAddToLow(e, e->range << e->bitsToGo);
        // The terminating interval is 2 wide; 2 << 7 = 256 explains the 7 bits taken below.
        e->range = 256;
        e->bitsToGo -= 7;
    } else if (e->range < 256) {
        // One shift is enough: the range was at least 256 before losing 2.
        e->range <<= 1;
        --e->bitsToGo;
    }
    trovCabacChunkStep(e);
}

void trovCabacFinishSlice(TrovCabacEncoder *e)
{
    // After the terminate bin bitsToGo is 1..16, so r is 0..15 and the stop bit belongs at bit 23
    // - r of low. With r = 3 that is bit 20, so top keeps its upper five bits and gets 1 << 2.
    const int r = 16 - e->bitsToGo;
    const uint32_t low = e->low;
    const uint32_t top = (low >> 18) & 0xFF, next = (low >> 10) & 0xFF, third = (low >> 2) & 0xFF;
    // No carry can follow now, so the waiting chunks go out unchanged, ahead of the last bits of
    // low.
    trovCabacReleaseOutstanding(e);
    trovCabacPutBytes(e);
    TrovBitWriter *bw = e->writer;
    if (r <= 5) {
        uint32_t keep = top & (0xFFu << (6 - r)) & 0xFF;
        trovPutByteEp(bw, (uint8_t)(keep | (1u << (5 - r))));
    } else if (r <= 13) {
        trovPutByteEp(bw, (uint8_t)top);
        if (r == 6) {
            trovPutByteEp(bw, 0x80);
        } else {
            uint32_t keep = next & (0xFFu << (14 - r)) & 0xFF;
            trovPutByteEp(bw, (uint8_t)(keep | (1u << (13 - r))));
        }
    } else {
        trovPutByteEp(bw, (uint8_t)top);
        trovPutByteEp(bw, (uint8_t)next);
        if (r == 14) {
            trovPutByteEp(bw, 0x80);
        } else {
            uint32_t keep = third & (0xFFu << (22 - r)) & 0xFF;
            trovPutByteEp(bw, (uint8_t)(keep | (1u << (21 - r))));
        }
    }
    e->bitsToGo = 8;
    e->low = 0;
    e->codedBytes = e->binCount >> 3;
}

long trovCabacBitsWritten(const TrovCabacEncoder *e)
{
    // With length 5, two pending bytes, one outstanding chunk and bitsToGo 10, this is 16 + 48 -
    // 10 + 24 = 78: 40 + 16 + 16 bits plus 6 still in low.
    return 16L * e->outstanding + 8L * (e->writer->length + e->pendingTop) - e->bitsToGo + 24;
}

// ---- decoder ----------------------------------------------------------------

namespace {

// The next n bits (n <= 24) at the reader's position; the reader advances.
// Bits past the RBSP read as zeros (the reader's slack), but consuming them
// marks the engine failed.
inline uint32_t fetch(TrovCabacDecoder *d, int n)
{
    TrovBitReader *br = d->reader;
    int64_t v = br->peek ? br->peek(br->data, br->position, br->length, n)
                         : trovPeekBitsPlain(br->data, br->position, br->length, n);
    br->position += n;
    if (v < 0) {
        d->failed = 1;
        return 0;
    }
    return (uint32_t)v;
}

inline void refill(TrovCabacDecoder *d)
{
    if (d->bitsLeft > 0)
        return;
    d->value = (d->value << 16) | fetch(d, 16);
    d->bitsLeft += 16;
    // The arithmetic decoder has consumed every bit above its window's
    // unread part; once that passes the RBSP's end the slice has run out.
    const TrovBitReader *br = d->reader;
    // Position minus bitsLeft is the end of the 9-bit window. For 10 bytes, position 96 with 16
    // left gives 80 and passes; with 15 left it gives 81 and fails.
    if ((int64_t)br->position - d->bitsLeft > 8 * (int64_t)br->length)
        d->failed = 1;
}

} // namespace

void trovCabacRefillSlow(TrovCabacDecoder *d)
{
    TrovBitReader *br = d->reader;
    if (!trovCabacRefillWord(br->data, br->length, &br->position, &d->value, &d->bitsLeft))
        refill(d);
}

void trovCabacInitEngineDec(TrovCabacDecoder *d)
{
    d->value = fetch(d, 24);
    // Of the 24 bits fetched, 9 face the range and 15 are read ahead.
    d->bitsLeft = 15;
    d->range = 510;
}

int trovCabacStartSliceReader(TrovCabacDecoder *d, TrovBitReader *br)
{
    // Later fetches take 24, 16 or 48 bits, so an aligned start keeps the fast word refill usable.
    br->position = (br->position + 7) & ~7u;
    d->reader = br;
    d->failed = 0;
    if ((int64_t)br->position + 9 > 8 * (int64_t)br->length) {
        d->failed = 1;
        return -1;
    }
    trovCabacInitEngineDec(d);
    return d->failed ? -1 : 0;
}

int trovCabacDecodeTerminate(TrovCabacDecoder *d)
{
    d->range -= 2;
    // Returns without renormalising, because trovCabacFinishSliceDec relies on bitsLeft still
    // describing this window.
    if (d->value >= (static_cast<uint64_t>(d->range) << d->bitsLeft))
        return 1;
    if (d->range < 256) {
        d->range <<= 1;
        --d->bitsLeft;
        refill(d);
    }
    return 0;
}

void trovCabacFinishSliceDec(TrovCabacDecoder *d)
{
    // The window's top 9 bits end with the stop bit; the bits below them
    // were read ahead.
    d->reader->position -= d->bitsLeft;
}
