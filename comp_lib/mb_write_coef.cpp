/*
 * Turns the run/level list of one block into H.264 CAVLC bits. trovWriteResidualBlock_CAVLC leads:
 * it counts the levels, then writes coeff_token, the trailing-one signs, the other levels from
 * last to first, total_zeros and the runs. It calls the coeff_token and total_zeros writers
 * through the kernel table, so the result depends on the latest trovSelectCavlcBlockWriters call,
 * which in turn needs the slots that trovInitCavlcWriterKernels fills. A -1 from a helper ends the
 * block, but elements written before it stay in the bit stream.
 */
#include "mb_write_coef.h"

#include <cstdlib>

#include "cavlc_dec.h"
#include "cavlc_tables.h"
#include "codec_context.h"
#include "kernel_table.h"

namespace {

// A table length of zero or less is taken to mean that the combination has no code, and then
// nothing is written.
int putCode(TrovBitWriter *bw, uint32_t code, int len)
{
    if (len <= 0)
        return -1;
    trovPutBits(code, len, bw);
    return len;
}

// level_prefix zeros, a one, then `suffixSize` bits of suffix.
int putPrefixSuffix(TrovBitWriter *bw, int prefix, uint32_t suffix, int suffixSize)
{
    int bits = 0;
    // The prefix can be longer than one trovPutBits call takes.
    int zeros = prefix;
    while (zeros > 16) {
        trovPutBits(0, 16, bw);
        zeros -= 16;
        bits += 16;
    }
    // The value 1 in zeros + 1 bits gives the remaining zeros and the closing one in a single
    // call. A prefix of 27 is 16 zeros and then 12 bits.
    trovPutBits(1, zeros + 1, bw);
    bits += zeros + 1;
    if (suffixSize > 0) {
        // The mask lets callers pass a whole level code and have only its low bits written.
        trovPutBits(suffix & ((1u << suffixSize) - 1), suffixSize, bw);
        bits += suffixSize;
    }
    return bits;
}

// levelCode (2|l| - 2 positive, 2|l| - 1 negative) at a suffix length.
// Codes past the level_prefix 15 escape use the longer prefixes of the
// High profiles (level_prefix 16 and above).
int putLevelCode(TrovBitWriter *bw, int levelCode, int suffixLength)
{
    int base;
    // Without a suffix, codes 0 to 13 are the prefix alone, 14 to 29 use prefix 14 with four bits,
    // and 30 upwards escape.
    if (suffixLength == 0) {
        if (levelCode < 14)
            return putPrefixSuffix(bw, levelCode, 0, 0);
        if (levelCode < 30)
            return putPrefixSuffix(bw, 14, levelCode - 14, 4);
        base = 30;
    } else {
        // At suffix length 2 the limit is 60, and code 13 becomes prefix 3 with suffix 1.
        if (levelCode < (15 << suffixLength))
            return putPrefixSuffix(bw, levelCode >> suffixLength, levelCode, suffixLength);
        base = 15 << suffixLength;
    }
    int rest = levelCode - base;
    if (rest < 4096)
        return putPrefixSuffix(bw, 15, rest, 12);
    // Each longer prefix starts where the one before it ended: prefix 16 covers rest 4096 to 12287
    // in 13 bits, prefix 17 starts at 12288.
    for (int prefix = 16; prefix <= 27; ++prefix) {
        int offset = (1 << (prefix - 3)) - 4096;
        if (rest - offset < (1 << (prefix - 3)))
            return putPrefixSuffix(bw, prefix, rest - offset, prefix - 3);
    }
    return -1;
}

// Levels 1, -1, 2, -2 map to 0, 1, 2, 3. Level 0 would give -1, so callers must keep it out.
int levelCodeOf(int level) { return level > 0 ? 2 * level - 2 : -2 * level - 1; }

} // namespace

int trovWriteResidualBlock_CAVLC(const TrovKernelTable *kt, TrovBitWriter *bw, const int16_t *levels,
                                 const int16_t *runs, int nCClass, int *maxCount)
{
    const TrovWriteCoeffTokenFn coeffToken = kt->slots[TROV_SLOT_WRITE_COEFF_TOKEN].writeCoeffToken;
    const TrovWriteTotalZerosFn totalZerosFn = kt->slots[TROV_SLOT_WRITE_TOTAL_ZEROS].writeTotalZeros;
    const int maxCoeff = *maxCount;
    int totalCoeff = 0, totalZeros = 0;
    // The capacity is tested first, so a completely full list needs no closing zero.
    while (totalCoeff < maxCoeff && levels[totalCoeff] != 0) {
        totalZeros += runs[totalCoeff];
        ++totalCoeff;
    }
    // This is checked before the first bit goes out, so a list that does not fit leaves the stream
    // untouched.
    if (totalCoeff + totalZeros > maxCoeff || totalZeros < 0) {
        TROV_REPORT_ERROR("CAVLC: run/level list does not fit its block\n", 420);
        return -1;
    }
    // Counts the run of +1 and -1 at the high-frequency end, at most three. Levels 7, -1, 1 give
    // two.
    int trailingOnes = 0;
    for (int i = totalCoeff - 1; i >= 0 && trailingOnes < 3 && std::abs(levels[i]) == 1; --i)
        ++trailingOnes;

    int bits = coeffToken(bw, nCClass, totalCoeff, trailingOnes);
    if (bits < 0)
        return -1;
    *maxCount = totalCoeff;
    if (totalCoeff == 0)
        return bits;

    if (trailingOnes > 0) {
        uint32_t signs = 0;
        // The last level's sign comes first, with 1 for negative: 7, -1, 1 gives the bits 01.
        for (int k = 0; k < trailingOnes; ++k)
            signs = (signs << 1) | (levels[totalCoeff - 1 - k] < 0 ? 1u : 0u);
        trovPutBits(signs, trailingOnes, bw);
        bits += trailingOnes;
    }

    int suffixLength = (totalCoeff > 10 && trailingOnes < 3) ? 1 : 0;
    for (int i = totalCoeff - 1 - trailingOnes; i >= 0; --i) {
        int level = levels[i];
        int levelCode = levelCodeOf(level);
        // With fewer than three trailing ones, the next level cannot be 1 or -1, or it would have
        // been counted too. The two unused codes are dropped, so level 2 is sent as code 0.
        if (i == totalCoeff - 1 - trailingOnes && trailingOnes < 3)
            levelCode -= 2;
        int n = putLevelCode(bw, levelCode, suffixLength);
        if (n < 0) {
            TROV_REPORT_ERROR("CAVLC: level too large\n", 420);
            return -1;
        }
        bits += n;
        // The step from 0 to 1 comes before the size test, so a first level of 5 takes the length
        // straight from 0 to 2. The test uses the true level, not the lowered code.
        if (suffixLength == 0)
            suffixLength = 1;
        if (std::abs(level) > (3 << (suffixLength - 1)) && suffixLength < 6)
            ++suffixLength;
    }

    // A full block has no room for zeros, so total_zeros is left out.
    if (totalCoeff < maxCoeff) {
        int n = totalZerosFn(bw, totalCoeff, totalZeros);
        if (n < 0)
            return -1;
        bits += n;
    }
    int zerosLeft = totalZeros;
    // Runs go from the last level backwards. The first level's run is never written, because it is
    // whatever zeros remain.
    for (int i = totalCoeff - 1; i > 0 && zerosLeft > 0; --i) {
        int n = trovWriteRunBefore(bw, runs[i], zerosLeft);
        if (n < 0)
            return -1;
        bits += n;
        zerosLeft -= runs[i];
    }
    return bits;
}

namespace {

int writeTotalZerosTable(TrovBitWriter *bw, int totalCoeff, int totalZeros)
{
    if (totalCoeff < 1 || totalCoeff > 15 || totalZeros < 0 || totalZeros > 16 - totalCoeff)
        return -1;
    return putCode(bw, trovTotalZerosCode[totalCoeff - 1][totalZeros],
                   trovTotalZerosLength[totalCoeff - 1][totalZeros]);
}

} // namespace

int trovWriteCoeffToken(TrovBitWriter *bw, int nCClass, int totalCoeff, int trailingOnes)
{
    if (totalCoeff < 0 || totalCoeff > 16 || trailingOnes < 0 || trailingOnes > 3 || trailingOnes > totalCoeff)
        return -1;
    // Class 3 is a fixed six-bit code: 5 levels with 2 trailing ones give (4 << 2) | 2 = 18. An
    // empty block takes 3, which would otherwise mean one level with three trailing ones.
    if (nCClass >= 3) {
        uint32_t code = totalCoeff == 0 ? 3u : (uint32_t)(((totalCoeff - 1) << 2) | trailingOnes);
        return putCode(bw, code, 6);
    }
    if (nCClass < 0)
        nCClass = 0;
    return putCode(bw, trovCoeffTokenCode[nCClass][trailingOnes][totalCoeff],
                   trovCoeffTokenLength[nCClass][trailingOnes][totalCoeff]);
}

int trovWriteChromaDcCoeffToken420(TrovBitWriter *bw, int, int totalCoeff, int trailingOnes)
{
    if (totalCoeff < 0 || totalCoeff > 4 || trailingOnes < 0 || trailingOnes > 3 || trailingOnes > totalCoeff)
        return -1;
    return putCode(bw, trovChromaDcCoeffTokenCode[trailingOnes][totalCoeff],
                   trovChromaDcCoeffTokenLength[trailingOnes][totalCoeff]);
}

int trovWriteChromaDcCoeffToken444(TrovBitWriter *bw, int, int totalCoeff, int trailingOnes)
{
    return trovWriteCoeffToken(bw, 0, totalCoeff, trailingOnes);
}

int trovWriteTotalZeros(TrovBitWriter *bw, int totalCoeff, int totalZeros)
{
    return writeTotalZerosTable(bw, totalCoeff, totalZeros);
}

// Only 1 to 3 levels are valid, since a block with all four sends no total_zeros.
int trovWriteChromaDcTotalZeros420(TrovBitWriter *bw, int totalCoeff, int totalZeros)
{
    if (totalCoeff < 1 || totalCoeff > 3 || totalZeros < 0 || totalZeros > 4 - totalCoeff)
        return -1;
    return putCode(bw, trovChromaDcTotalZerosCode[totalCoeff - 1][totalZeros],
                   trovChromaDcTotalZerosLength[totalCoeff - 1][totalZeros]);
}

int trovWriteChromaDcTotalZeros444(TrovBitWriter *bw, int totalCoeff, int totalZeros)
{
    return writeTotalZerosTable(bw, totalCoeff, totalZeros);
}

int trovWriteLevelVlc0(TrovBitWriter *bw, int level)
{
    if (level == 0)
        return -1;
    return putLevelCode(bw, levelCodeOf(level), 0);
}

int trovWriteLevelVlcN(TrovBitWriter *bw, int level, int suffixLength)
{
    if (level == 0 || suffixLength < 1 || suffixLength > 6)
        return -1;
    return putLevelCode(bw, levelCodeOf(level), suffixLength);
}

int trovWriteRunBefore(TrovBitWriter *bw, int runBefore, int zerosLeft)
{
    if (zerosLeft < 1 || runBefore < 0 || runBefore > zerosLeft || runBefore > 14)
        return -1;
    // All counts above 6 share the last row. A run cannot exceed 14, as at least two of the 16
    // positions hold levels.
    int row = (zerosLeft > 7 ? 7 : zerosLeft) - 1;
    return putCode(bw, trovRunBeforeCode[row][runBefore], trovRunBeforeLength[row][runBefore]);
}

void trovInitCavlcWriterKernels(TrovCodingContext *cc, TrovKernelTable *kt)
{
    const bool yuv444 = cc->yuv444 != 0;
    kt->writeChromaDcCoeffToken() = yuv444 ? trovWriteChromaDcCoeffToken444 : trovWriteChromaDcCoeffToken420;
    kt->writeChromaDcTotalZeros() = yuv444 ? trovWriteChromaDcTotalZeros444 : trovWriteChromaDcTotalZeros420;
    // The chroma nC is the decoder's, from the records' counts: one rule.
    kt->predictTotalCoeffChroma() = yuv444 ? trovPredictTotalCoeffChroma444Dec : trovPredictTotalCoeffChroma420Dec;
    // This must come last in spirit and in order: the chroma slots are filled first, so that a
    // later selection has something to copy.
    trovSelectCavlcBlockWriters(kt, false);
}

void trovSelectCavlcBlockWriters(TrovKernelTable *kt, bool chromaDc)
{
    kt->writeCoeffToken() = chromaDc ? kt->writeChromaDcCoeffToken() : trovWriteCoeffToken;
    kt->writeTotalZeros() = chromaDc ? kt->writeChromaDcTotalZeros() : trovWriteTotalZeros;
}
