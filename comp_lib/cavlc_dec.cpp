#include "cavlc_dec.h"

#include "cavlc_tables.h"
#include "neighbour.h"

#include <vector>

namespace {

const char kTokenError[] = "StoreError: failed to find NumCoeff/TrailingOnes\n";
const char kLevelError[] = "StoreError reading Level code\n";
const char kRunError[] = "StoreError: failed while reading of Run\n";

inline int64_t peek(TrovBitReader *br, int n) { return trovPeekReader(br, n); }

inline bool pastEnd(const TrovBitReader *br) { return (int64_t)br->position > 8 * (int64_t)br->length; }

// A (len, code) table as a two-level lookup on the next bits: the first
// rootBits of them index the root; an entry is a code, no code (0), or a
// sub-table indexed by the next subBits. A code entry holds its length in
// bits 8..12, its row in bits 5..7 and its column in bits 0..4; a sub-table
// entry is kSubTable plus the sub-table's offset in the pool.
constexpr uint16_t kSubTable = 0x8000;

struct VlcLookup {
    uint8_t maxLen, rootBits, subBits;
    uint16_t root; // offset of the root in the pool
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

    CavlcLookups()
    {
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

    uint16_t *take(int n)
    {
        if (used + n > (int)(sizeof pool / sizeof pool[0]))
            __builtin_trap(); // the pool is sized for the standard's tables
        uint16_t *p = pool + used;
        used += n;
        return p;
    }

    // Fills every maxLen-bit value with the first code in row order that
    // it starts with, as the search does, then folds each root range whose
    // values all agree into one entry.
    VlcLookup build(const uint8_t *lengths, const uint8_t *codes, int width, int height, int stride)
    {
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
        uint16_t *root = take(1 << lookup.rootBits);
        const int subSize = 1 << lookup.subBits;
        for (int r = 0; r < (1 << lookup.rootBits); ++r) {
            const uint16_t *range = &full[size_t(r) * subSize];
            bool same = true;
            for (int s = 1; s < subSize && same; ++s)
                same = range[s] == range[0];
            if (same) {
                root[r] = range[0];
                continue;
            }
            const int offset = used;
            uint16_t *sub = take(subSize);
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
// The table entry of the code that the top maxLen bits start (0: none).
inline uint16_t entryFor(const VlcLookup &lookup, uint32_t bits)
{
    const uint16_t *pool = kLookups.pool;
    const uint16_t entry = pool[lookup.root + (bits >> lookup.subBits)];
    return (entry & kSubTable) ? pool[(entry & ~kSubTable) + (bits & ((1u << lookup.subBits) - 1))] : entry;
}

int lookupCode(TrovSyntaxElement *se, TrovBitReader *br, const VlcLookup &lookup)
{
    const int64_t peeked = peek(br, 16);
    if (peeked < 0)
        return -1;
    const uint16_t entry = entryFor(lookup, uint32_t(peeked) >> (16 - lookup.maxLen));
    if (entry == 0)
        return -1;
    se->value1 = entry & 31;
    se->value2 = (entry >> 5) & 7;
    se->len = entry >> 8;
    br->position += se->len;
    return pastEnd(br) ? -1 : 0;
}

// Count of leading zero bits up to `limit`; -1 when more.
int readPrefix(TrovBitReader *br, int limit)
{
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

inline int levelSuffixSize(int prefix, int suffixLength)
{
    if (prefix >= 15)
        return prefix - 3;
    return prefix == 14 && suffixLength == 0 ? 4 : suffixLength;
}

// level_code from level_prefix and level_suffix (clause 9.2.2.1), before
// the first-level adjustment.
inline int levelCodeOf(int prefix, int suffix, int suffixLength)
{
    int levelCode = ((prefix < 15 ? prefix : 15) << suffixLength) + suffix;
    if (prefix >= 15 && suffixLength == 0)
        levelCode += 15;
    if (prefix >= 16)
        levelCode += (1 << (prefix - 3)) - 4096;
    return levelCode;
}

int readLevel(TrovSyntaxElement *se, int suffixLength, TrovBitReader *br)
{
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
        se->value1 = levelCodeOf(prefix, suffix, suffixLength);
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
    se->value1 = levelCodeOf(prefix, suffix, suffixLength); // the caller adjusts and maps it
    se->len = prefix + 1 + suffixSize;
    return pastEnd(br) ? -1 : 0;
}

// The level of a level_code (never negative): an odd code is a negative
// level. The sign is as good as random, so it is applied without a branch.
inline int levelFromCode(int levelCode)
{
    const int magnitude = (levelCode >> 1) + 1, sign = -(levelCode & 1);
    return (magnitude ^ sign) - sign;
}

int readTotalZerosKind(TrovSyntaxElement *se, TrovBitReader *br, TrovCavlcBlockKind kind)
{
    switch (kind) {
    case TROV_CAVLC_CHROMA_DC_420: return trovReadChromaDcTotalZeros420(se, br);
    case TROV_CAVLC_CHROMA_DC_444: return trovReadChromaDcTotalZeros444(se, br);
    default: return trovReadTotalZeros(se, br);
    }
}

} // namespace

int trovReadCoeffToken(TrovSyntaxElement *se, TrovBitReader *br)
{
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

int trovReadChromaDcCoeffToken420(TrovSyntaxElement *se, TrovBitReader *br)
{
    if (lookupCode(se, br, kLookups.chromaDcCoeffToken) < 0) {
        TROV_REPORT_ERROR(kTokenError, 440);
        return -1;
    }
    return 0;
}

int trovReadChromaDcCoeffToken444(TrovSyntaxElement *se, TrovBitReader *br)
{
    se->value1 = 0;
    return trovReadCoeffToken(se, br);
}

int trovReadTotalZeros(TrovSyntaxElement *se, TrovBitReader *br)
{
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

int trovReadChromaDcTotalZeros420(TrovSyntaxElement *se, TrovBitReader *br)
{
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

int trovReadChromaDcTotalZeros444(TrovSyntaxElement *se, TrovBitReader *br) { return trovReadTotalZeros(se, br); }

int trovReadRunBefore(TrovSyntaxElement *se, TrovBitReader *br)
{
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

int trovReadLevelPrefixSuffix(TrovSyntaxElement *se, TrovBitReader *br)
{
    if (readLevel(se, 0, br) < 0) {
        TROV_REPORT_ERROR(kLevelError, 440);
        return -1;
    }
    se->value1 = levelFromCode(se->value1);
    return 0;
}

int trovReadLevelPrefixSuffixN(TrovSyntaxElement *se, int suffixLength, TrovBitReader *br)
{
    if (suffixLength < 1 || suffixLength > 6 || readLevel(se, suffixLength, br) < 0) {
        TROV_REPORT_ERROR(kLevelError, 440);
        return -1;
    }
    se->value1 = levelFromCode(se->value1);
    return 0;
}

namespace {

// The elements of a block read the careful way: each through the peek
// routine and tested against the RBSP's end. A failure is -1.
struct CarefulElements {
    TrovBitReader *br;

    // TotalCoeff (the reader reports its own failure), TrailingOnes in *t1.
    int token(TrovCavlcBlockKind kind, int nCClass, int *t1)
    {
        TrovSyntaxElement se;
        se.value1 = nCClass;
        const int rc = kind == TROV_CAVLC_CHROMA_DC_420   ? trovReadChromaDcCoeffToken420(&se, br)
                       : kind == TROV_CAVLC_CHROMA_DC_444 ? trovReadChromaDcCoeffToken444(&se, br)
                                                          : trovReadCoeffToken(&se, br);
        *t1 = se.value2;
        return rc < 0 ? -1 : se.value1;
    }
    int signs(int n)
    {
        const int64_t bits = peek(br, n);
        if (bits < 0)
            return -1;
        br->position += n;
        return static_cast<int>(bits);
    }
    bool level(int suffixLength, int *levelCode)
    {
        TrovSyntaxElement le;
        if (readLevel(&le, suffixLength, br) < 0)
            return false;
        *levelCode = le.value1;
        return true;
    }
    int totalZeros(TrovCavlcBlockKind kind, int row)
    {
        TrovSyntaxElement tz;
        tz.value1 = row;
        return readTotalZerosKind(&tz, br, kind) < 0 ? -1 : tz.value1;
    }
    int run(int row)
    {
        TrovSyntaxElement rb;
        rb.value1 = row;
        return trovReadRunBefore(&rb, br) < 0 ? -1 : rb.value1;
    }
    bool finish() { return !pastEnd(br); }
};

// The longest 4x4 block: coeff_token 16 bits, 3 signs, 16 levels of at most
// 36 bits (a prefix of 19 and a 16-bit suffix), total_zeros 9 and 14
// run_before codes of at most 11 bits: 758 bits.
constexpr int kMaxBlockBytes = 96;

// The bits from a bit position on, through one unaligned eight-byte load:
// at least 57 valid bits at the top of the word.
inline uint64_t windowAt(const uint8_t *data, uint32_t pos)
{
    uint64_t w;
    __builtin_memcpy(&w, data + (pos >> 3), sizeof w);
    return __builtin_bswap64(w) << (pos & 7);
}

// The elements of a block that lies wholly inside the RBSP and its slack
// (at least kMaxBlockBytes + 8 bytes from the start): each from a word of
// the bits ahead kept in a register, loaded again only when fewer bits are
// left in it than the longest element takes (a typical block is read from
// one or two loads), without a bound test, and the RBSP's end tested once
// at the end, since the position only grows. The same values and refusals
// as CarefulElements.
struct WindowElements {
    TrovBitReader *br;
    const uint8_t *data = br->data;
    uint32_t pos = br->position;
    uint64_t cache = 0; // the bits from pos on, at the top
    int valid = 0; // how many of them

    // The longest element: a level of 36 bits.
    static constexpr int kLongest = 36;

    uint64_t window()
    {
        if (valid < kLongest) {
            cache = windowAt(data, pos);
            valid = 64 - static_cast<int>(pos & 7);
        }
        return cache;
    }
    void skip(int n)
    {
        pos += static_cast<uint32_t>(n);
        cache <<= n;
        valid -= n;
    }

    // A table code (lookupCode's search on the window): its column, or -1
    // when the bits start no code; *row gets its row.
    int code(const VlcLookup &lookup, int *row)
    {
        const uint16_t entry = entryFor(lookup, static_cast<uint32_t>(window() >> (64 - lookup.maxLen)));
        if (entry == 0)
            return -1;
        skip(entry >> 8);
        *row = (entry >> 5) & 7;
        return entry & 31;
    }
    int token(TrovCavlcBlockKind kind, int nCClass, int *t1)
    {
        int totalCoeff;
        if (kind == TROV_CAVLC_CHROMA_DC_420) {
            totalCoeff = code(kLookups.chromaDcCoeffToken, t1);
        } else if (kind == TROV_CAVLC_4x4 && nCClass >= 3) {
            const int flc = static_cast<int>(window() >> 58);
            skip(6);
            totalCoeff = flc == 3 ? 0 : (flc >> 2) + 1;
            *t1 = flc == 3 ? 0 : flc & 3;
            if (*t1 > totalCoeff)
                totalCoeff = -1;
        } else {
            totalCoeff = code(kLookups.coeffToken[kind == TROV_CAVLC_4x4 && nCClass > 0 ? nCClass : 0], t1);
        }
        if (totalCoeff < 0)
            TROV_REPORT_ERROR(kTokenError, 440);
        return totalCoeff;
    }
    int signs(int n)
    {
        const int bits = static_cast<int>(window() >> (64 - n));
        skip(n);
        return bits;
    }
    bool level(int suffixLength, int *levelCode)
    {
        const uint64_t w = window();
        const int prefix = w ? __builtin_clzll(w) : 64;
        if (prefix > kMaxLevelPrefix)
            return false;
        const int suffixSize = levelSuffixSize(prefix, suffixLength);
        const int suffix = suffixSize > 0 ? static_cast<int>((w << (prefix + 1)) >> (64 - suffixSize)) : 0;
        skip(prefix + 1 + suffixSize);
        *levelCode = levelCodeOf(prefix, suffix, suffixLength);
        return true;
    }
    int totalZeros(TrovCavlcBlockKind kind, int row)
    {
        int unused;
        if (kind == TROV_CAVLC_CHROMA_DC_420)
            return row >= 0 && row <= 2 ? code(kLookups.chromaDcTotalZeros[row], &unused) : -1;
        return row >= 0 && row <= 14 ? code(kLookups.totalZeros[row], &unused) : -1;
    }
    int run(int row)
    {
        int unused;
        return row >= 0 && row <= 6 ? code(kLookups.runBefore[row], &unused) : -1;
    }
    bool finish()
    {
        br->position = pos;
        return !pastEnd(br);
    }
};

// One block (clause 9.2) on either element reader. The reader is made
// here, in registers, not handed over by value: a copy built on the stack
// with narrow stores and read back wide stalls the load on every block.
template<typename Elements>
int readBlock(TrovBitReader *br, TrovCavlcBlockKind kind, int16_t *levels, int16_t *runs, int nCClass, int *maxCount)
{
    Elements e{br};
    const int maxCoeff = *maxCount;
    int trailingOnes = 0;
    const int totalCoeff = e.token(kind, nCClass, &trailingOnes);
    if (totalCoeff < 0)
        return -1;
    if (totalCoeff > maxCoeff || totalCoeff > 16) {
        TROV_REPORT_ERROR("Unexpected number of coeffs (too large)", 400);
        return -1;
    }
    for (int i = 0; i < 16; ++i)
        levels[i] = runs[i] = 0;
    *maxCount = totalCoeff;
    if (totalCoeff == 0)
        return e.finish() ? 0 : -1;
    if (trailingOnes > totalCoeff)
        return -1;

    if (trailingOnes > 0) {
        const int signs = e.signs(trailingOnes);
        if (signs < 0)
            return -1;
        for (int k = 0; k < trailingOnes; ++k)
            levels[totalCoeff - 1 - k] = ((signs >> (trailingOnes - 1 - k)) & 1) ? -1 : 1;
    }

    int suffixLength = (totalCoeff > 10 && trailingOnes < 3) ? 1 : 0;
    for (int i = totalCoeff - 1 - trailingOnes; i >= 0; --i) {
        int levelCode = 0;
        if (!e.level(suffixLength, &levelCode)) {
            TROV_REPORT_ERROR(kLevelError, 440);
            return -1;
        }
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
        int zerosLeft = e.totalZeros(kind, totalCoeff - 1);
        // A total_zeros that would push the last coefficient past the block.
        if (zerosLeft < 0 || totalCoeff + zerosLeft > maxCoeff) {
            TROV_REPORT_ERROR(kRunError, 440);
            return -1;
        }
        int i = totalCoeff - 1;
        for (; i > 0 && zerosLeft > 0; --i) {
            const int run = e.run((zerosLeft > 7 ? 7 : zerosLeft) - 1);
            if (run < 0 || run > zerosLeft) {
                TROV_REPORT_ERROR(kRunError, 440);
                return -1;
            }
            runs[i] = (int16_t)run;
            zerosLeft -= run;
        }
        runs[i] = (int16_t)zerosLeft;
    }
    if (!e.finish()) {
        TROV_REPORT_ERROR(kRunError, 440);
        return -1;
    }
    return 0;
}

} // namespace

int trovReadResidualBlockKind_CAVLC(TrovBitReader *br, TrovCavlcBlockKind kind, int16_t *levels, int16_t *runs,
                                    int nCClass, int *maxCount)
{
    if (static_cast<int64_t>(br->position / 8) + kMaxBlockBytes + 8 <=
        static_cast<int64_t>(br->length) + TROV_RBSP_SLACK)
        return readBlock<WindowElements>(br, kind, levels, runs, nCClass, maxCount);
    return readBlock<CarefulElements>(br, kind, levels, runs, nCClass, maxCount);
}

void trovRunLevelToScan(const int16_t *levels, const int16_t *runs, int totalCoeff, int first, int16_t *out)
{
    int pos = first;
    for (int i = 0; i < totalCoeff; ++i) {
        pos += runs[i];
        out[pos] = levels[i];
        ++pos;
    }
}

namespace {

int countAt(TrovCodingContext *cc, TrovMacroblock *mb, const TrovNeighbourLocation &loc, int plane)
{
    const TrovMacroblock *n = loc.mbAddr == mb->mbAddr ? mb : cc->macroblocks + loc.mbAddr;
    if (n->mbType == TROV_MB_P_SKIP && n != mb)
        return 0;
    return n->totalCoeff[plane][loc.x + 4 * loc.y];
}

int predictDec(TrovCodingContext *cc, TrovMacroblock *mb, int plane, int blockX, int blockY, int isLumaSize)
{
    // A left or upper block inside the macroblock is its own (most blocks):
    // only the side on the macroblock's left or top edge looks for the
    // neighbour macroblock.
    const uint8_t *const own = mb->totalCoeff[plane];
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

} // namespace

int trovPredictTotalCoeffLumaDec(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY)
{
    return predictDec(cc, mb, 0, blockX, blockY, 1);
}

int trovPredictTotalCoeffChroma420Dec(TrovCodingContext *cc, TrovMacroblock *mb, int plane, int blockX, int blockY)
{
    return predictDec(cc, mb, 1 + plane, blockX, blockY, 0);
}

int trovPredictTotalCoeffChroma444Dec(TrovCodingContext *cc, TrovMacroblock *mb, int plane, int blockX, int blockY)
{
    return predictDec(cc, mb, 1 + plane, blockX, blockY, 1);
}
