// Bit writer of one slice NAL unit, with emulation prevention applied while
// the bytes are stored, and the u(n), ue(v), se(v) and te(v) writers.
//
// The writer never stores past its capacity: a store that does not fit sets
// `overflow`, and the unit is then refused when it is closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syntax_element.h"

struct TrovNalSlot;

struct TrovBitWriter {
    int length = 0; // bytes stored
    int freeBits = 32; // free positions in the accumulator
    uint32_t accumulator = 0; // pending bits, right-aligned
    // Checkpoint for re-coding a macroblock in a new slice.
    uint32_t checkpointAccumulator = 0;
    int checkpointLength = 0;
    int checkpointFreeBits = 32;
    int checkpointZeroRun = 0;
    uint8_t *buffer = nullptr; // first byte after the NAL header
    int zeroRun = 0; // consecutive 0x00 bytes just stored
    size_t capacity = 0; // bytes the buffer holds
    int overflow = 0; // a store did not fit
    int escape = 1; // apply emulation prevention (0 for a plain RBSP)
};

// Place an empty writer over `capacity` bytes at buffer.
void trovBitWriterInit(TrovBitWriter *bw, uint8_t *buffer, size_t capacity);
// Place the writer at the end of a NAL slot (after its header byte).
void trovBitWriterAttach(TrovBitWriter *bw, TrovNalSlot *slot);
// Save / restore the writer for a re-coded macroblock.
void trovBitWriterCheckpoint(TrovBitWriter *bw);
void trovBitWriterRestore(TrovBitWriter *bw);
// Reset the checkpoint to an empty writer (end of slice).
void trovBitWriterResetCheckpoint(TrovBitWriter *bw);
// Bits written so far (stored and pending).
long trovBitWriterBitCount(const TrovBitWriter *bw);

// Store one byte through the emulation-prevention rule (used by the CABAC
// engine's byte output as well).
void trovPutByteEp(TrovBitWriter *bw, uint8_t b);
// Append the n (1..32) low bits of value, most significant first.
void trovPutBits(uint32_t value, int n, TrovBitWriter *bw);
// Shift the pending bits up and fill the freed positions from the top of fill.
void trovFlushBits(TrovBitWriter *bw, uint32_t fill);
// Store the bytes that hold pending bits; the accumulator becomes empty.
void trovFlushBitWriter(TrovBitWriter *bw);
// rbsp_stop_one_bit and alignment zero bits, then flush.
void trovWriteRbspTrailingBits(TrovBitWriter *bw);
// Pending bits are a whole number of bytes.
bool trovBitWriterByteAligned(const TrovBitWriter *bw);

// Element writers; each returns the code length in bits. The trace names
// are accepted for the callers' readability and not used.
int trovWriteFlagEnc(const char *name, int value, TrovBitWriter *bw);
int trovWriteBitsEnc(int n, const char *name, uint32_t value, TrovBitWriter *bw);
int trovWriteSyntaxElementEnc(const char *name, uint32_t value, TrovBitWriter *bw); // ue(v)
int trovWriteSeVEnc(const char *name, int value, TrovBitWriter *bw); // se(v)
// te(v) with the given range: range 1 writes !value in one bit, else ue(v).
int trovWriteTeVEnc(const char *name, int value, int range, TrovBitWriter *bw);
int trovWriteMappedElement(TrovSyntaxElement *se, TrovBitWriter *bw);
int trovWriteVlcCode(TrovSyntaxElement *se, TrovBitWriter *bw);

// Mappings.
void trovMapUnsignedExpGolomb(int value, int *len, int *info);
void trovMapSignedExpGolomb(int value, int *len, int *info);
// The len low bits of info as a right-aligned pattern.
int trovInfoToBitPattern(int info, int len);
