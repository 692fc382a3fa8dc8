// Small helpers of the entropy-coding tests: a bit writer over a buffer, the
// RBSP of what it wrote, and a coding context over a grid of macroblocks.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bit_writer.h"
#include "cabac_syntax.h"
#include "mb_write_coef.h"
#include "nalu.h"
#include "trov_types.h"
#include "vlc_dec.h"

// A writer over its own buffer; rbsp() removes emulation prevention and adds
// the reader's slack.
struct WrittenBits {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
    TrovBitWriter bw;
    std::vector<uint8_t> rbspBytes;
    WrittenBits() { trovBitWriterInit(&bw, buffer.data(), buffer.size()); }
    std::vector<uint8_t> ebsp() const { return std::vector<uint8_t>(buffer.begin(), buffer.begin() + bw.length); }
    // The RBSP plus slack zeros; the reader is placed over it.
    void rbsp(TrovBitReader *br);
};

// A coding context with mbWidth x mbHeight macroblock records (one slice),
// the picture's 4x4 reference-index and vector arrays and the intra-mode
// grid.
struct CodingFixture {
    std::unique_ptr<TrovCodingContext> cc = std::make_unique<TrovCodingContext>();
    std::vector<TrovMacroblock> mbs;
    std::vector<int32_t> refs;
    std::vector<int32_t> mvs;
    std::vector<int8_t> grid;
    CodingFixture(int mbWidth, int mbHeight);
    TrovMacroblock *mb(int x, int y) { return &mbs[y * cc->mbWidth + x]; }
    // Availability of every record from the slice numbers.
    void setAvailability();
};

// The reference index of a partition of w4 x h4 4x4 blocks at block
// (blockX, blockY) of mb in the context's picture array, as a coder's
// macroblock record holds it once the ref_idx writer has coded it (the
// writer only reads the array, for the next partitions' contexts).
void storePartitionRefs(TrovCodingContext *cc, const TrovMacroblock *mb, int blockX, int blockY, int w4, int h4,
                        int refIdx);

// A run/level list of `positions` coefficient positions with about
// `density` of them non-zero and magnitudes up to maxLevel (sometimes far
// larger, when bigLevels).
void randomRunLevels(std::mt19937 &rng, int positions, double density, int maxLevel, int16_t *levels, int16_t *runs,
                     bool bigLevels = false);

// One CAVLC block of a kind through the product's block writer, with the
// writers a block group of that kind chooses from a table set up for the
// kind's YUV format (4:4:4 for its chroma DC, else 4:2:0).
int writeCavlcBlockOfKind(TrovBitWriter *bw, TrovCavlcBlockKind kind, const int16_t *levels, const int16_t *runs,
                          int nCClass, int *maxCount);

// One CABAC residual block through the product's block reader, its levels
// placed into coeffs by scan position (AC blocks from index 1), the rest
// of the block's positions cleared: the count of levels, or -1.
int readCabacBlockToScan(TrovCodingContext *cc, TrovMacroblock *mb, TrovCabacBlockType type, int plane, int blockX,
                         int blockY, int16_t *coeffs);
