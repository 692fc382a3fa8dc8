// Growable byte buffer, Annex-B start-code scanning and the Annex-B file
// reader used around the H.264 payload code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct NalByteBuffer {
    uint8_t *allocation = nullptr;
    uint8_t *data = nullptr;
    size_t capacity = 0;
    size_t length = 0;
};

// 0, -1 (refused) or -10 (no buffer or no memory).
int byteBufAlloc(NalByteBuffer *buf, size_t capacity);
int byteBufFree(NalByteBuffer *buf);
int byteBufClear(NalByteBuffer *buf);
int byteBufReset(NalByteBuffer *buf);
int byteBufSetLength(NalByteBuffer *buf, size_t length);
int byteBufGrow(NalByteBuffer *buf, size_t capacity);
int byteBufAppendBuf(NalByteBuffer *buf, const NalByteBuffer *other);
int byteBufAppendBytes(NalByteBuffer *buf, const uint8_t *bytes, size_t count);
int byteBufAppendByte(NalByteBuffer *buf, uint8_t byte);
uint8_t *byteBufData(NalByteBuffer *buf);
size_t byteBufLength(const NalByteBuffer *buf);

// Start codes: 3 for 00 00 01, 4 for 00 00 00 01, else 0. The pointer must
// have `available` bytes behind it.
int nalStartCodeLength(const uint8_t *p, size_t available);
// As above, -1 instead of 0.
int nalCheckStartCode(const uint8_t *p, size_t available, int *length);
// Offset of the first start code at a position below length - 4, or -1.
long nalFindNextStartCode(const uint8_t *data, size_t length, size_t *offset);
// Length of the unit at data (start code included) up to the next start
// code, or the whole rest with *isLast 1; 0 when fewer than 4 bytes remain
// or no start code stands at data.
size_t nalNextUnit(const uint8_t *data, size_t length, int *nalUnitType, int *startCodeLength, int *isLast);
// nal_unit_type behind a start code; 0 when there is none.
int nalUnitTypeAt(const uint8_t *data, size_t length);

// MSB-first reader over a byte range that stops at the range's end.
struct NalBitReader {
    const uint8_t *data = nullptr;
    size_t length = 0;
    size_t bitPos = 0;
};
void nalBitReaderInit(NalBitReader *r, const uint8_t *data, size_t length);
// Up to n (0..32) bits; fewer at the end of the range (then *got < n).
uint32_t nalBitReaderRead(NalBitReader *r, int n, int *got);

struct NalHeaderExtension {
    int top3 = 0;
    int mid3 = 0;
    int low2 = 0;
};
// 0, or -1 when the byte after the header has its top bit set or is missing.
int nalReadHeaderExtension(const uint8_t *data, size_t length, NalHeaderExtension *out);

// Annex-B file reader. The unit length including its start code, the
// bytes read at the end of file (0 when fewer than 6), or -1.
long h264_get_next_nalu_from_file(FILE *file, uint8_t *buffer, size_t capacity);
// One access unit into au (capacity bytes); its length through *auLength.
// 0 or -1.
int h264_get_next_au_from_file(FILE *file, uint8_t *au, size_t capacity, size_t *auLength);
