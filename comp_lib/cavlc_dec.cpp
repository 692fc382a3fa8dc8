#include "cavlc_dec.h"

#include "cavlc_tables.h"
#include "neighbour.h"

namespace {

const char kTokenError[] = "StoreError: failed to find NumCoeff/TrailingOnes\n";
const char kLevelError[] = "StoreError reading Level code\n";
const char kRunError[] = "StoreError: failed while reading of Run\n";

inline int64_t peek(TrovBitReader* br, int n) {
    return br->peek ? br->peek(br->data, br->position, br->length, n)
                    : trovPeekBitsPlain(br->data, br->position, br->length, n);
}

inline bool pastEnd(const TrovBitReader* br) { return (int64_t)br->position > 8 * (int64_t)br->length; }

// Searches (len, code) entries given as table[row * stride + col].
int searchTable(TrovSyntaxElement* se, TrovBitReader* br, const uint8_t* lengths, const uint8_t* codes, int width,
                int height, int stride) {
    int64_t bits = peek(br, 16);
    if (bits < 0)
        return -1;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const int len = lengths[row * stride + col];
            if (len == 0)
                continue;
            if ((bits >> (16 - len)) == codes[row * stride + col]) {
                se->value1 = col;
                se->value2 = row;
                se->len = len;
                br->position += len;
                return pastEnd(br) ? -1 : 0;
            }
        }
    return -1;
}

// Count of leading zero bits up to `limit`; -1 when more.
int readPrefix(TrovBitReader* br, int limit) {
    int zeros = 0;
    for (;;) {
        int64_t bits = peek(br, 16);
        if (bits < 0)
            return -1;
        if (bits != 0) {
            int lead = __builtin_clz((uint32_t)bits) - 16;
            zeros += lead;
            br->position += lead + 1;
            return zeros > limit || pastEnd(br) ? -1 : zeros;
        }
        zeros += 16;
        br->position += 16;
        if (zeros > limit)
            return -1;
    }
}

// level_prefix escapes beyond 15 (the High profiles' long codes) are read
// up to a prefix of 19, which covers the whole 16-bit coefficient range.
constexpr int kMaxLevelPrefix = 19;

int readLevel(TrovSyntaxElement* se, int suffixLength, TrovBitReader* br) {
    const int prefix = readPrefix(br, kMaxLevelPrefix);
    if (prefix < 0)
        return -1;
    int suffixSize;
    if (prefix >= 15)
        suffixSize = prefix - 3;
    else if (prefix == 14 && suffixLength == 0)
        suffixSize = 4;
    else
        suffixSize = suffixLength;
    int suffix = 0;
    if (suffixSize > 0) {
        int64_t s = peek(br, suffixSize);
        if (s < 0)
            return -1;
        br->position += suffixSize;
        suffix = (int)s;
    }
    int levelCode = ((prefix < 15 ? prefix : 15) << suffixLength) + suffix;
    if (prefix >= 15 && suffixLength == 0)
        levelCode += 15;
    if (prefix >= 16)
        levelCode += (1 << (prefix - 3)) - 4096;
    se->value1 = levelCode;  // the caller adjusts and maps it
    se->len = prefix + 1 + suffixSize;
    return pastEnd(br) ? -1 : 0;
}

inline int levelFromCode(int levelCode) { return (levelCode & 1) ? (-levelCode - 1) >> 1 : (levelCode + 2) >> 1; }

int readTotalZerosKind(TrovSyntaxElement* se, TrovBitReader* br, TrovCavlcBlockKind kind) {
    switch (kind) {
    case TROV_CAVLC_CHROMA_DC_420:
        return trovReadChromaDcTotalZeros420(se, br);
    case TROV_CAVLC_CHROMA_DC_444:
        return trovReadChromaDcTotalZeros444(se, br);
    default:
        return trovReadTotalZeros(se, br);
    }
}

}  // namespace

int trovReadVlcByTable(TrovSyntaxElement* se, TrovBitReader* br, const uint8_t* lengths, const uint8_t* codes,
                       int width, int height) {
    return searchTable(se, br, lengths, codes, width, height, width);
}

int trovReadCoeffToken(TrovSyntaxElement* se, TrovBitReader* br) {
    const int nCClass = se->value1;
    if (nCClass >= 3) {
        int64_t code = peek(br, 6);
        if (code < 0)
            return -1;
        br->position += 6;
        se->len = 6;
        if (code == 3) {
            se->value1 = 0;
            se->value2 = 0;
        } else {
            se->value1 = (int)(code >> 2) + 1;
            se->value2 = (int)(code & 3);
            if (se->value2 > se->value1) {
                TROV_REPORT_ERROR(kTokenError, 440);
                return -1;
            }
        }
        return pastEnd(br) ? -1 : 0;
    }
    const int cls = nCClass < 0 ? 0 : nCClass;
    if (searchTable(se, br, &trovCoeffTokenLength[cls][0][0], &trovCoeffTokenCode[cls][0][0], 17, 4, 17) < 0) {
        TROV_REPORT_ERROR(kTokenError, 440);
        return -1;
    }
    return 0;
}

int trovReadChromaDcCoeffToken420(TrovSyntaxElement* se, TrovBitReader* br) {
    if (searchTable(se, br, &trovChromaDcCoeffTokenLength[0][0], &trovChromaDcCoeffTokenCode[0][0], 5, 4, 5) < 0) {
        TROV_REPORT_ERROR(kTokenError, 440);
        return -1;
    }
    return 0;
}

int trovReadChromaDcCoeffToken444(TrovSyntaxElement* se, TrovBitReader* br) {
    se->value1 = 0;
    return trovReadCoeffToken(se, br);
}

int trovReadTotalZeros(TrovSyntaxElement* se, TrovBitReader* br) {
    const int row = se->value1;
    if (row < 0 || row > 14)
        return -1;
    TrovSyntaxElement e;
    if (searchTable(&e, br, &trovTotalZerosLength[row][0], &trovTotalZerosCode[row][0], 16 - row, 1, 16) < 0)
        return -1;
    se->value1 = e.value1;
    se->len = e.len;
    return 0;
}

int trovReadChromaDcTotalZeros420(TrovSyntaxElement* se, TrovBitReader* br) {
    const int row = se->value1;
    if (row < 0 || row > 2)
        return -1;
    TrovSyntaxElement e;
    if (searchTable(&e, br, &trovChromaDcTotalZerosLength[row][0], &trovChromaDcTotalZerosCode[row][0], 4 - row, 1,
                    4) < 0)
        return -1;
    se->value1 = e.value1;
    se->len = e.len;
    return 0;
}

int trovReadChromaDcTotalZeros444(TrovSyntaxElement* se, TrovBitReader* br) { return trovReadTotalZeros(se, br); }

int trovReadRunBefore(TrovSyntaxElement* se, TrovBitReader* br) {
    const int row = se->value1;
    if (row < 0 || row > 6)
        return -1;
    TrovSyntaxElement e;
    const int width = row == 6 ? 15 : row + 2;
    if (searchTable(&e, br, &trovRunBeforeLength[row][0], &trovRunBeforeCode[row][0], width, 1, 15) < 0)
        return -1;
    se->value1 = e.value1;
    se->len = e.len;
    return 0;
}

int trovReadLevelPrefixSuffix(TrovSyntaxElement* se, TrovBitReader* br) {
    if (readLevel(se, 0, br) < 0) {
        TROV_REPORT_ERROR(kLevelError, 440);
        return -1;
    }
    se->value1 = levelFromCode(se->value1);
    return 0;
}

int trovReadLevelPrefixSuffixN(TrovSyntaxElement* se, int suffixLength, TrovBitReader* br) {
    if (suffixLength < 1 || suffixLength > 6 || readLevel(se, suffixLength, br) < 0) {
        TROV_REPORT_ERROR(kLevelError, 440);
        return -1;
    }
    se->value1 = levelFromCode(se->value1);
    return 0;
}

int trovReadResidualBlockKind_CAVLC(TrovBitReader* br, TrovCavlcBlockKind kind, int16_t* levels, int16_t* runs,
                                    int nCClass, int* maxCount) {
    const int maxCoeff = *maxCount;
    TrovSyntaxElement se;
    se.value1 = nCClass;
    int rc;
    switch (kind) {
    case TROV_CAVLC_CHROMA_DC_420:
        rc = trovReadChromaDcCoeffToken420(&se, br);
        break;
    case TROV_CAVLC_CHROMA_DC_444:
        rc = trovReadChromaDcCoeffToken444(&se, br);
        break;
    default:
        rc = trovReadCoeffToken(&se, br);
        break;
    }
    if (rc < 0)
        return -1;
    const int totalCoeff = se.value1, trailingOnes = se.value2;
    if (totalCoeff > maxCoeff || totalCoeff > 16) {
        TROV_REPORT_ERROR("Unexpected number of coeffs (too large)", 400);
        return -1;
    }
    for (int i = 0; i < 16; ++i)
        levels[i] = runs[i] = 0;
    *maxCount = totalCoeff;
    if (totalCoeff == 0)
        return 0;
    if (trailingOnes > totalCoeff)
        return -1;

    if (trailingOnes > 0) {
        int64_t signs = peek(br, trailingOnes);
        if (signs < 0)
            return -1;
        br->position += trailingOnes;
        for (int k = 0; k < trailingOnes; ++k)
            levels[totalCoeff - 1 - k] = ((signs >> (trailingOnes - 1 - k)) & 1) ? -1 : 1;
    }

    int suffixLength = (totalCoeff > 10 && trailingOnes < 3) ? 1 : 0;
    for (int i = totalCoeff - 1 - trailingOnes; i >= 0; --i) {
        TrovSyntaxElement le;
        if (readLevel(&le, suffixLength, br) < 0) {
            TROV_REPORT_ERROR(kLevelError, 440);
            return -1;
        }
        int levelCode = le.value1;
        if (i == totalCoeff - 1 - trailingOnes && trailingOnes < 3)
            levelCode += 2;
        const int level = levelFromCode(levelCode);
        if (level > 32767 || level < -32768) {
            TROV_REPORT_ERROR(kLevelError, 440);
            return -1;
        }
        levels[i] = (int16_t)level;
        if (suffixLength == 0)
            suffixLength = 1;
        const int mag = level < 0 ? -level : level;
        if (mag > (3 << (suffixLength - 1)) && suffixLength < 6)
            ++suffixLength;
    }

    if (totalCoeff < maxCoeff) {
        TrovSyntaxElement tz;
        tz.value1 = totalCoeff - 1;
        if (readTotalZerosKind(&tz, br, kind) < 0) {
            TROV_REPORT_ERROR(kRunError, 440);
            return -1;
        }
        int zerosLeft = tz.value1;
        // A total_zeros that would push the last coefficient past the block.
        if (totalCoeff + zerosLeft > maxCoeff) {
            TROV_REPORT_ERROR(kRunError, 440);
            return -1;
        }
        int i = totalCoeff - 1;
        for (; i > 0 && zerosLeft > 0; --i) {
            TrovSyntaxElement rb;
            rb.value1 = (zerosLeft > 7 ? 7 : zerosLeft) - 1;
            if (trovReadRunBefore(&rb, br) < 0 || rb.value1 > zerosLeft) {
                TROV_REPORT_ERROR(kRunError, 440);
                return -1;
            }
            runs[i] = (int16_t)rb.value1;
            zerosLeft -= rb.value1;
        }
        runs[i] = (int16_t)zerosLeft;
    }
    if (pastEnd(br)) {
        TROV_REPORT_ERROR(kRunError, 440);
        return -1;
    }
    return 0;
}

void trovRunLevelToScan(const int16_t* levels, const int16_t* runs, int totalCoeff, int first, int16_t* out) {
    int pos = first;
    for (int i = 0; i < totalCoeff; ++i) {
        pos += runs[i];
        out[pos] = levels[i];
        ++pos;
    }
}

namespace {

int countAt(TrovCodingContext* cc, TrovMacroblock* mb, const TrovNeighbourLocation& loc, int plane) {
    const TrovMacroblock* n = loc.mbAddr == mb->mbAddr ? mb : cc->macroblocks + loc.mbAddr;
    if (n->mbType == TROV_MB_P_SKIP && n != mb)
        return 0;
    return n->totalCoeff[plane][loc.x + 4 * loc.y];
}

int combine(int nA, int nB) {
    if (nA >= 0 && nB >= 0)
        return (nA + nB + 1) >> 1;
    if (nA >= 0)
        return nA;
    if (nB >= 0)
        return nB;
    return 0;
}

int predictDec(TrovCodingContext* cc, TrovMacroblock* mb, int plane, int blockX, int blockY, int isLumaSize) {
    // A left or upper block inside the macroblock is its own (most blocks):
    // only the side on the macroblock's left or top edge looks for the
    // neighbour macroblock.
    const uint8_t* const own = mb->totalCoeff[plane];
    auto side = [&](int dx, int dy) {
        if (blockX + dx >= 0 && blockY + dy >= 0)
            return static_cast<int>(own[blockX + dx + 4 * (blockY + dy)]);
        TrovNeighbourLocation n;
        if (isLumaSize)
            trovGetNeighbourLuma4x4(cc, mb, blockX, blockY, dx, dy, &n);
        else
            trovGetNeighbourChroma4x4(cc, mb, blockX, blockY, dx, dy, &n);
        return n.available ? countAt(cc, mb, n, plane) : -1;
    };
    return combine(side(-1, 0), side(0, -1));
}

}  // namespace

int trovPredictTotalCoeffLumaDec(TrovCodingContext* cc, TrovMacroblock* mb, int blockX, int blockY) {
    return predictDec(cc, mb, 0, blockX, blockY, 1);
}

int trovPredictTotalCoeffChroma420Dec(TrovCodingContext* cc, TrovMacroblock* mb, int plane, int blockX, int blockY) {
    return predictDec(cc, mb, 1 + plane, blockX, blockY, 0);
}

int trovPredictTotalCoeffChroma444Dec(TrovCodingContext* cc, TrovMacroblock* mb, int plane, int blockX, int blockY) {
    return predictDec(cc, mb, 1 + plane, blockX, blockY, 1);
}
