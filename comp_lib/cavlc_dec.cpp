#include "cavlc_dec.h"

#include "cavlc_tables.h"
#include "neighbour.h"

#include <vector>

namespace {

const char kTokenError[] = "StoreError: failed to find NumCoeff/TrailingOnes\n";
const char kLevelError[] = "StoreError reading Level code\n";
const char kRunError[] = "StoreError: failed while reading of Run\n";

inline int64_t peek(TrovBitReader* br, int n) { return trovPeekReader(br, n); }

inline bool pastEnd(const TrovBitReader* br) { return (int64_t)br->position > 8 * (int64_t)br->length; }

// A (len, code) table as a two-level lookup on the next bits: the first
// rootBits of them index the root; an entry is a code, no code (0), or a
// sub-table indexed by the next subBits. A code entry holds its length in
// bits 8..12, its row in bits 5..7 and its column in bits 0..4; a sub-table
// entry is kSubTable plus the sub-table's offset in the pool.
constexpr uint16_t kSubTable = 0x8000;

struct VlcLookup {
    uint8_t maxLen, rootBits, subBits;
    uint16_t root;  // offset of the root in the pool
};

// Every lookup of the residual readers in one pool.
struct CavlcLookups {
    uint16_t pool[8192];
    int used = 0;
    VlcLookup coeffToken[3];
    VlcLookup chromaDcCoeffToken;
    VlcLookup totalZeros[15];
    VlcLookup chromaDcTotalZeros[3];
    VlcLookup runBefore[7];

    CavlcLookups() {
        for (int cls = 0; cls < 3; ++cls)
            coeffToken[cls] = build(&trovCoeffTokenLength[cls][0][0], &trovCoeffTokenCode[cls][0][0], 17, 4, 17);
        chromaDcCoeffToken = build(&trovChromaDcCoeffTokenLength[0][0], &trovChromaDcCoeffTokenCode[0][0], 5, 4, 5);
        for (int row = 0; row < 15; ++row)
            totalZeros[row] = build(&trovTotalZerosLength[row][0], &trovTotalZerosCode[row][0], 16 - row, 1, 16);
        for (int row = 0; row < 3; ++row)
            chromaDcTotalZeros[row] =
                build(&trovChromaDcTotalZerosLength[row][0], &trovChromaDcTotalZerosCode[row][0], 4 - row, 1, 4);
        for (int row = 0; row < 7; ++row)
            runBefore[row] =
                build(&trovRunBeforeLength[row][0], &trovRunBeforeCode[row][0], row == 6 ? 15 : row + 2, 1, 15);
    }

    uint16_t* take(int n) {
        if (used + n > (int)(sizeof pool / sizeof pool[0]))
            __builtin_trap();  // the pool is sized for the standard's tables
        uint16_t* p = pool + used;
        used += n;
        return p;
    }

    // Fills every maxLen-bit value with the first code in row order that
    // it starts with, as the search does, then folds each root range whose
    // values all agree into one entry.
    VlcLookup build(const uint8_t* lengths, const uint8_t* codes, int width, int height, int stride) {
        int maxLen = 0;
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col)
                maxLen = lengths[row * stride + col] > maxLen ? lengths[row * stride + col] : maxLen;
        std::vector<uint16_t> full(size_t(1) << maxLen, 0);
        for (int row = height - 1; row >= 0; --row)
            for (int col = width - 1; col >= 0; --col) {
                const int len = lengths[row * stride + col];
                if (len == 0)
                    continue;
                const uint32_t first = uint32_t(codes[row * stride + col]) << (maxLen - len);
                const uint32_t count = uint32_t(1) << (maxLen - len);
                for (uint32_t v = first; v < first + count; ++v)
                    full[v] = uint16_t(len << 8 | row << 5 | col);
            }
        VlcLookup lookup;
        lookup.maxLen = uint8_t(maxLen);
        lookup.rootBits = uint8_t(maxLen < 8 ? maxLen : 8);
        lookup.subBits = uint8_t(maxLen - lookup.rootBits);
        lookup.root = uint16_t(used);
        uint16_t* root = take(1 << lookup.rootBits);
        const int subSize = 1 << lookup.subBits;
        for (int r = 0; r < (1 << lookup.rootBits); ++r) {
            const uint16_t* range = &full[size_t(r) * subSize];
            bool same = true;
            for (int s = 1; s < subSize && same; ++s)
                same = range[s] == range[0];
            if (same) {
                root[r] = range[0];
                continue;
            }
            const int offset = used;
            uint16_t* sub = take(subSize);
            for (int s = 0; s < subSize; ++s)
                sub[s] = range[s];
            root[r] = uint16_t(kSubTable | offset);
        }
        return lookup;
    }
};

// Built before main from the constant code tables, which are ready before
// any constructor runs; read only afterwards, so threads share it freely.
const CavlcLookups kLookups;

// The code at the position: value1 = column, value2 = row, len = length;
// -1 when the next bits start no code. Reads 16 bits like the search, so
// the end of the RBSP fails at the same positions.
int lookupCode(TrovSyntaxElement* se, TrovBitReader* br, const VlcLookup& lookup) {
    const int64_t peeked = peek(br, 16);
    if (peeked < 0)
        return -1;
    const uint32_t bits = uint32_t(peeked) >> (16 - lookup.maxLen);
    const uint16_t* pool = kLookups.pool;
    uint16_t entry = pool[lookup.root + (bits >> lookup.subBits)];
    if (entry & kSubTable)
        entry = pool[(entry & ~kSubTable) + (bits & ((1u << lookup.subBits) - 1))];
    if (entry == 0)
        return -1;
    se->value1 = entry & 31;
    se->value2 = (entry >> 5) & 7;
    se->len = entry >> 8;
    br->position += se->len;
    return pastEnd(br) ? -1 : 0;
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

inline int levelSuffixSize(int prefix, int suffixLength) {
    if (prefix >= 15)
        return prefix - 3;
    return prefix == 14 && suffixLength == 0 ? 4 : suffixLength;
}

int readLevel(TrovSyntaxElement* se, int suffixLength, TrovBitReader* br) {
    // A prefix below 16 with its suffix (at most 28 bits) from one 32-bit
    // peek, which is nearly every level; the long escapes and the RBSP's
    // last bytes go the step-by-step way below.
    const int64_t word = trovPeekReader(br, 32);
    if (word >= (int64_t(1) << 16)) {
        const uint32_t bits = static_cast<uint32_t>(word);
        const int prefix = __builtin_clz(bits);
        const int suffixSize = levelSuffixSize(prefix, suffixLength);
        const int suffix = suffixSize > 0 ? static_cast<int>((bits << (prefix + 1)) >> (32 - suffixSize)) : 0;
        br->position += static_cast<uint32_t>(prefix + 1 + suffixSize);
        int levelCode = (prefix << suffixLength) + suffix;
        if (prefix == 15 && suffixLength == 0)
            levelCode += 15;
        se->value1 = levelCode;
        se->len = prefix + 1 + suffixSize;
        return pastEnd(br) ? -1 : 0;
    }
    const int prefix = readPrefix(br, kMaxLevelPrefix);
    if (prefix < 0)
        return -1;
    const int suffixSize = levelSuffixSize(prefix, suffixLength);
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
    if (lookupCode(se, br, kLookups.coeffToken[cls]) < 0) {
        TROV_REPORT_ERROR(kTokenError, 440);
        return -1;
    }
    return 0;
}

int trovReadChromaDcCoeffToken420(TrovSyntaxElement* se, TrovBitReader* br) {
    if (lookupCode(se, br, kLookups.chromaDcCoeffToken) < 0) {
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
    if (lookupCode(&e, br, kLookups.totalZeros[row]) < 0)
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
    if (lookupCode(&e, br, kLookups.chromaDcTotalZeros[row]) < 0)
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
    if (lookupCode(&e, br, kLookups.runBefore[row]) < 0)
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
    return trovCombineNc(side(-1, 0), side(0, -1));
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
