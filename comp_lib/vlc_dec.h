// Bit reader of the TROV decoder and the Exp-Golomb and CAVLC element
// readers built on it.
//
// A reader works on an RBSP followed by at least TROV_RBSP_SLACK zero bytes
// (trovEbspToRbsp provides them). No read touches memory past
// length + TROV_RBSP_SLACK; a read of bits beyond length + 3 fails with -1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syntax_element.h"
#include "trov_types.h"

enum : int { TROV_RBSP_SLACK = 4 };


struct TrovBitReader {
    const uint8_t *data = nullptr;
    int length = 0; // RBSP bytes
    uint32_t position = 0; // next unread bit
    TrovBitPeekFn peek = nullptr;
};

int64_t trovPeekBitsPlain(const uint8_t *buffer, uint32_t bitPos, int length, int n);
int64_t trovPeekBitsFast(const uint8_t *buffer, uint32_t bitPos, int length, int n);

// The word-load step of the fast peek: when the eight bytes at the bit
// position's byte lie inside the RBSP and its slack, the n bits (1..32)
// there through *out, and true; false sends the caller the careful way.
inline bool trovPeekBitsWord(const uint8_t *buffer, uint32_t bitPos, int length, int n, int64_t *out)
{
    const int64_t byte = bitPos / 8;
    if (n <= 0 || n > 32 || byte + 8 > static_cast<int64_t>(length) + TROV_RBSP_SLACK)
        return false;
    uint64_t word;
    __builtin_memcpy(&word, buffer + byte, sizeof word);
    word = __builtin_bswap64(word);
    *out = static_cast<int64_t>((word << (bitPos % 8)) >> (64 - n));
    return true;
}
// Installs the fast peek in the process-wide slot when MMX (bit 0) is set,
// else the plain one; returns bit 0.
int trovSelectBitPeekRoutine(TrovCpuFeatures features);
TrovBitPeekFn trovCurrentBitPeekRoutine();
struct TrovContext;
// Selects the routine from the context's feature word and keeps the same
// choice in its coding context; once per decoder.
void trovInitDecoderBitPeek(TrovContext *ctx);

void trovBitReaderInit(TrovBitReader *br, const uint8_t *rbsp, int length);

// The n bits at the reader's position through its peek routine, without
// moving it. The element readers peek once or more per element, so the fast
// routine's common case runs inline here rather than through the call.
inline int64_t trovPeekReader(const TrovBitReader *br, int n)
{
    int64_t v;
    if (br->peek == trovPeekBitsFast && trovPeekBitsWord(br->data, br->position, br->length, n, &v))
        return v;
    return (br->peek ? br->peek : trovPeekBitsPlain)(br->data, br->position, br->length, n);
}
// Bits left before the RBSP's end (never negative).
long trovBitsLeft(const TrovBitReader *br);

// n (0..32) bits; advances by n even when it fails (-1).
int64_t trovReadBits(int n, TrovBitReader *br);
int trovReadFlag(TrovBitReader *br); // u(1): 0, 1 or -1
// ue(v) decoded bit by bit: the code number, or -1 (position unchanged).
int64_t trovReadUnsignedExpGolomb(TrovBitReader *br);
// Length of the Exp-Golomb code at bitPos (2 x leading zeros + 1) with its
// information bits in *info, or -1.
int trovDecodeExpGolombAt(const uint8_t *buffer, uint32_t bitPos, int64_t *info, int length);
// ue(v) by counting the leading zeros of a word, falling back to the bit by
// bit path near the RBSP's end: the code number, or -1 (position unchanged).
int64_t trovReadUeSyntaxElement(TrovBitReader *br);
// se(v): value through *out; 0, or -1 (position unchanged).
int trovReadSe(TrovBitReader *br, int32_t *out);
// te(v) with the given range.
int64_t trovReadTe(TrovBitReader *br, int range);
// Reads se->len bits into value1 and info; -1 (position unchanged) or 0.
int trovReadSyntaxElementFixed(TrovSyntaxElement *se, TrovBitReader *br);
// 0 with *onlyStopBit = 1 when only the stop bit is left, 0 with 0 when more
// data follows, -1 past the end.
int trovReadMoreRbspData(const uint8_t *buffer, uint32_t bitPos, int length, int *onlyStopBit);
// more_rbsp_data() of the standard: true when data precedes the RBSP's last
// one bit (the stop bit), over the whole RBSP.
bool trovMoreRbspData(const TrovBitReader *br);

// Table 9-4: coded_block_pattern by code number (chroma_format_idc 1..3).
extern const uint8_t trovCbpFromCodeIntra[48];
extern const uint8_t trovCbpFromCodeInter[48];
// The inverse, for the writers: code number by coded_block_pattern.
extern const uint8_t trovCodeFromCbpIntra[48];
extern const uint8_t trovCodeFromCbpInter[48];

// CAVLC element readers of the decoder's syntax-reader slots. Each returns
// the element's value, or the documented failure value.
int trovReadMbTypeCavlc(TrovBitReader *br, int offset); // offset + ue, -1
int trovReadSubMbTypeCavlc(TrovBitReader *br); // ue, -1
int trovReadMvdCavlc(TrovBitReader *br, int32_t *mvx, int32_t *mvy); // 0 or -1
int trovReadRefIdxCavlc(TrovBitReader *br, int activeRefs); // te, -1
int trovReadIntraPredModeCavlc(TrovBitReader *br); // -1 (flag 1) or rem 0..7; -2 on failure
int trovReadIntraChromaPredModeCavlc(TrovBitReader *br); // ue, -1
int trovReadCbpCavlc(TrovBitReader *br, int isIntra); // 0..47, -1
int trovReadMbQpDeltaCavlc(TrovBitReader *br); // -26..26, -127 for codes 53..63, -128 on failure
int trovReadTransformSize8x8FlagCavlc(TrovBitReader *br); // 0, 1, -1
