// CAVLC residual coding: the code tables, block round trips for every block
// kind and nC class, known codes, and refusal of hostile bit strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cavlc_dec.h"
#include "cavlc_tables.h"
#include "entropy_fixture.h"
#include "mb_write_coef.h"

namespace {

// Every row of a code table is a prefix code: no code is a prefix of another.
bool prefixFree(const uint8_t *len, const uint8_t *code, int n, std::string *why)
{
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            if (i == j || !len[i] || !len[j] || len[i] > len[j])
                continue;
            if ((code[j] >> (len[j] - len[i])) == code[i] && !(len[i] == len[j] && i > j)) {
                *why = std::to_string(i) + " prefixes " + std::to_string(j);
                return false;
            }
        }
    return true;
}

TEST(CavlcTables, EveryTableIsAPrefixCode)
{
    std::string why;
    for (int c = 0; c < 3; ++c) {
        uint8_t len[68], code[68];
        for (int t = 0; t < 4; ++t)
            for (int tc = 0; tc < 17; ++tc) {
                len[t * 17 + tc] = trovCoeffTokenLength[c][t][tc];
                code[t * 17 + tc] = trovCoeffTokenCode[c][t][tc];
            }
        EXPECT_TRUE(prefixFree(len, code, 68, &why)) << "coeff_token class " << c << ": " << why;
    }
    EXPECT_TRUE(prefixFree(&trovChromaDcCoeffTokenLength[0][0], &trovChromaDcCoeffTokenCode[0][0], 20, &why)) << why;
    for (int r = 0; r < 15; ++r)
        EXPECT_TRUE(prefixFree(trovTotalZerosLength[r], trovTotalZerosCode[r], 16 - r, &why)) << "tz " << r << why;
    for (int r = 0; r < 3; ++r)
        EXPECT_TRUE(prefixFree(trovChromaDcTotalZerosLength[r], trovChromaDcTotalZerosCode[r], 4 - r, &why)) << why;
    for (int r = 0; r < 7; ++r)
        EXPECT_TRUE(prefixFree(trovRunBeforeLength[r], trovRunBeforeCode[r], r == 6 ? 15 : r + 2, &why)) << why;
}

TEST(CavlcTables, KnownCoeffTokenCodes)
{
    // (class, TrailingOnes, TotalCoeff) -> bit string of Table 9-5.
    struct Row {
        int cls, t1, tc;
        const char *bits;
    };
    const Row rows[] = {
        {0, 0, 0, "1"},           {0, 1, 1, "01"},     {0, 2, 2, "001"},
        {0, 3, 3, "00011"},       {0, 0, 1, "000101"}, {0, 3, 16, "0000000000001000"},
        {1, 0, 0, "11"},          {1, 3, 4, "0100"},   {2, 0, 0, "1111"},
        {2, 3, 16, "0000000010"}, {3, 0, 0, "000011"}, {3, 2, 5, "010010"},
    };
    for (const Row &r : rows) {
        WrittenBits w;
        int n = trovWriteCoeffToken(&w.bw, r.cls, r.tc, r.t1);
        ASSERT_EQ(n, (int)std::string(r.bits).size()) << r.bits;
        uint32_t v = 0;
        for (char c : std::string(r.bits))
            v = (v << 1) | (c == '1');
        EXPECT_EQ(w.bw.accumulator, v) << r.bits;
    }
}

// Every 16-bit pattern through each table reader: the code it starts
// with (the first in row order) with its column, row and length, or a
// refusal when it starts none.
TEST(CavlcTables, EveryBitPatternReadsItsCodeOrFails)
{
    using Reader = int (*)(TrovSyntaxElement *, TrovBitReader *);
    struct Table {
        std::string name;
        Reader read;
        int entry; // value1 on entry
        const uint8_t *len;
        const uint8_t *code;
        int width, height, stride;
    };
    std::vector<Table> tables;
    for (int c = 0; c < 3; ++c)
        tables.push_back({"coeff_token class " + std::to_string(c), trovReadCoeffToken, c,
                          &trovCoeffTokenLength[c][0][0], &trovCoeffTokenCode[c][0][0], 17, 4, 17});
    tables.push_back({"chroma DC coeff_token", trovReadChromaDcCoeffToken420, 0, &trovChromaDcCoeffTokenLength[0][0],
                      &trovChromaDcCoeffTokenCode[0][0], 5, 4, 5});
    for (int r = 0; r < 15; ++r)
        tables.push_back({"total_zeros " + std::to_string(r), trovReadTotalZeros, r, trovTotalZerosLength[r],
                          trovTotalZerosCode[r], 16 - r, 1, 16});
    for (int r = 0; r < 3; ++r)
        tables.push_back({"chroma DC total_zeros " + std::to_string(r), trovReadChromaDcTotalZeros420, r,
                          trovChromaDcTotalZerosLength[r], trovChromaDcTotalZerosCode[r], 4 - r, 1, 4});
    for (int r = 0; r < 7; ++r)
        tables.push_back({"run_before " + std::to_string(r), trovReadRunBefore, r, trovRunBeforeLength[r],
                          trovRunBeforeCode[r], r == 6 ? 15 : r + 2, 1, 15});
    for (const Table &t : tables) {
        int failures = 0;
        for (uint32_t bits = 0; bits < 0x10000 && failures < 5; ++bits) {
            int wantCol = -1, wantRow = -1, wantLen = 0;
            for (int row = 0; row < t.height && wantLen == 0; ++row)
                for (int col = 0; col < t.width && wantLen == 0; ++col) {
                    const int len = t.len[row * t.stride + col];
                    if (len && (bits >> (16 - len)) == t.code[row * t.stride + col])
                        wantCol = col, wantRow = row, wantLen = len;
                }
            uint8_t rbsp[4 + TROV_RBSP_SLACK] = {uint8_t(bits >> 8), uint8_t(bits)};
            TrovBitReader br;
            trovBitReaderInit(&br, rbsp, 4);
            TrovSyntaxElement se;
            se.value1 = t.entry;
            const int rc = t.read(&se, &br);
            bool ok;
            if (wantLen == 0)
                ok = rc == -1;
            else
                ok = rc == 0 && se.value1 == wantCol && se.len == wantLen && (int)br.position == wantLen &&
                     (t.height == 1 || se.value2 == wantRow);
            if (!ok) {
                ++failures;
                ADD_FAILURE() << t.name << ": bits " << bits << " rc " << rc << " value1 " << se.value1 << " (want "
                              << wantCol << ") len " << se.len << " (want " << wantLen << ")";
            }
        }
    }
}

struct KindCase {
    const char *name;
    TrovCavlcBlockKind kind;
    int positions;
};
const KindCase kKinds[] = {
    {"luma4x4", TROV_CAVLC_4x4, 16},
    {"ac15", TROV_CAVLC_4x4, 15},
    {"chromaDc420", TROV_CAVLC_CHROMA_DC_420, 4},
    {"chromaDc444", TROV_CAVLC_CHROMA_DC_444, 16},
};

// Many random blocks in one stream, read back in order.
TEST(CavlcBlock, RandomRoundTripEveryKindAndClass)
{
    std::mt19937 rng(7);
    for (const KindCase &k : kKinds)
        for (int cls = 0; cls < 4; ++cls) {
            if (k.kind != TROV_CAVLC_4x4 && cls > 0)
                continue;
            const int blocks = 400;
            std::vector<std::array<int16_t, 18>> lv(blocks), rn(blocks);
            std::vector<int> bits(blocks);
            WrittenBits w;
            for (int b = 0; b < blocks; ++b) {
                const double density = (b % 5) * 0.25;
                randomRunLevels(rng, k.positions, density, b % 7 == 0 ? 3000 : 20, lv[b].data(), rn[b].data(),
                                k.kind == TROV_CAVLC_4x4 && b % 3 == 0);
                int count = k.positions;
                bits[b] = writeCavlcBlockOfKind(&w.bw, k.kind, lv[b].data(), rn[b].data(), cls, &count);
                ASSERT_GE(bits[b], 1) << k.name << " block " << b;
            }
            trovWriteRbspTrailingBits(&w.bw);
            TrovBitReader br;
            w.rbsp(&br);
            for (int b = 0; b < blocks; ++b) {
                int16_t levels[16], runs[16];
                int count = k.positions;
                const uint32_t before = br.position;
                ASSERT_EQ(trovReadResidualBlockKind_CAVLC(&br, k.kind, levels, runs, cls, &count), 0)
                    << k.name << " class " << cls << " block " << b;
                EXPECT_EQ((int)(br.position - before), bits[b]);
                int n = 0;
                while (lv[b][n] != 0)
                    ++n;
                ASSERT_EQ(count, n);
                for (int i = 0; i < n; ++i) {
                    EXPECT_EQ(levels[i], lv[b][i]) << k.name << " block " << b << " level " << i;
                    EXPECT_EQ(runs[i], rn[b][i]) << k.name << " block " << b << " run " << i;
                }
            }
        }
}

// A block far from the RBSP's end is read with one word load per element
// and a single end test; one close to the end the careful way. Both must
// give the same outcome for the same bits: a written block (valid, with
// random bits behind it) or random bits (mostly refused), read once from a
// long RBSP and once from one that ends 99 bytes after the block's start,
// which no block reaches.
TEST(CavlcBlock, InsideAndNearTheEndReadAlike)
{
    std::mt19937 rng(29);
    for (const KindCase &k : kKinds)
        for (int cls = 0; cls < 4; ++cls) {
            if (k.kind != TROV_CAVLC_4x4 && cls > 0)
                continue;
            for (int trial = 0; trial < 300; ++trial) {
                std::vector<uint8_t> bytes(400);
                for (uint8_t &b : bytes)
                    b = static_cast<uint8_t>(rng());
                const int skip = static_cast<int>(rng() % 8);
                if (trial % 2 == 0) {
                    int16_t lv[18], rn[18];
                    randomRunLevels(rng, k.positions, (trial % 5) * 0.25, trial % 7 == 0 ? 3000 : 20, lv, rn,
                                    k.kind == TROV_CAVLC_4x4 && trial % 3 == 0);
                    WrittenBits w;
                    if (skip)
                        trovPutBits(0, skip, &w.bw);
                    int count = k.positions;
                    writeCavlcBlockOfKind(&w.bw, k.kind, lv, rn, cls, &count);
                    trovFlushBits(&w.bw, 0);
                    trovFlushBitWriter(&w.bw);
                    std::copy(w.buffer.begin(), w.buffer.begin() + w.bw.length, bytes.begin());
                }
                struct Outcome {
                    int rc, count;
                    uint32_t position;
                    int16_t levels[16], runs[16];
                } got[2];
                const int lengths[2] = {static_cast<int>(bytes.size()), 99};
                for (int i = 0; i < 2; ++i) {
                    std::vector<uint8_t> rbsp(bytes.begin(), bytes.begin() + lengths[i]);
                    rbsp.resize(rbsp.size() + TROV_RBSP_SLACK, 0);
                    TrovBitReader br;
                    trovBitReaderInit(&br, rbsp.data(), lengths[i]);
                    br.position = static_cast<uint32_t>(skip);
                    got[i].count = k.positions;
                    got[i].rc =
                        trovReadResidualBlockKind_CAVLC(&br, k.kind, got[i].levels, got[i].runs, cls, &got[i].count);
                    got[i].position = br.position;
                }
                const std::string where =
                    std::string(k.name) + " class " + std::to_string(cls) + " trial " + std::to_string(trial);
                ASSERT_EQ(got[0].rc, got[1].rc) << where;
                if (got[0].rc < 0)
                    continue;
                ASSERT_EQ(got[0].count, got[1].count) << where;
                ASSERT_EQ(got[0].position, got[1].position) << where;
                for (int j = 0; j < 16; ++j) {
                    ASSERT_EQ(got[0].levels[j], got[1].levels[j]) << where << " level " << j;
                    ASSERT_EQ(got[0].runs[j], got[1].runs[j]) << where << " run " << j;
                }
            }
        }
}

// Written bits of a single block, as a string.
std::string blockBits(const std::vector<int16_t> &levels, const std::vector<int16_t> &runs, int cls, int positions = 16)
{
    WrittenBits w;
    std::vector<int16_t> l = levels, r = runs;
    l.push_back(0);
    r.push_back(0);
    int count = positions;
    int n = writeCavlcBlockOfKind(&w.bw, TROV_CAVLC_4x4, l.data(), r.data(), cls, &count);
    trovFlushBits(&w.bw, 0);
    trovFlushBitWriter(&w.bw);
    std::string s;
    for (int i = 0; i < n; ++i)
        s += ((w.buffer[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
}

TEST(CavlcBlock, KnownBlockCodes)
{
    struct Row {
        const char *name;
        std::vector<int16_t> levels, runs;
        const char *bits;
    };
    const Row rows[] = {
        // Only coeff_token at class 0.
        {"empty", {}, {}, "1"},
        // +1 -1 +1 +1: TotalCoeff 4, TrailingOnes 3; the remaining +1 has no
        // adjustment (levelCode 0, "1"); total_zeros 0 for TotalCoeff 4 is "00011".
        {"t1s3",
         {1, -1, 1, 1},
         {0, 0, 0, 0},
         "000011"
         "001"
         "1"
         "00011"},
        // +2 +1: TrailingOnes 1, +2 coded as magnitude 1 (levelCode 0).
        {"two",
         {2, 1},
         {0, 0},
         "000100"
         "0"
         "1"
         "111"},
        // 16 coefficients: no total_zeros and no runs.
        {"full", std::vector<int16_t>(16, 2), std::vector<int16_t>(16, 0), nullptr},
    };
    for (const Row &r : rows) {
        std::string got = blockBits(r.levels, r.runs, 0);
        if (r.bits)
            EXPECT_EQ(got, r.bits) << r.name;
        else
            EXPECT_GT(got.size(), 16u) << r.name;
    }
}

TEST(CavlcLevels, SuffixLengthZeroEscapes)
{
    struct Row {
        int level;
        int bits;
    };
    // 15 uses level_prefix 14 with a 4-bit suffix (19 bits), 16 level_prefix
    // 15 with 12 bits (28), 7 is its prefix alone.
    const Row rows[] = {{1, 1}, {-1, 2}, {7, 13}, {-7, 14}, {8, 19}, {15, 19}, {16, 28}, {2063, 28}};
    for (const Row &r : rows) {
        WrittenBits w;
        EXPECT_EQ(trovWriteLevelVlc0(&w.bw, r.level), r.bits) << r.level;
        trovWriteRbspTrailingBits(&w.bw);
        TrovBitReader br;
        w.rbsp(&br);
        TrovSyntaxElement se;
        ASSERT_EQ(trovReadLevelPrefixSuffix(&se, &br), 0);
        EXPECT_EQ(se.value1, r.level);
    }
    // Past the level_prefix 15 escape the longer prefixes carry the level.
    for (int sl = 0; sl <= 6; ++sl)
        for (int level : {3000, -3000, 20000, -32768, 32767}) {
            WrittenBits w;
            int n = sl == 0 ? trovWriteLevelVlc0(&w.bw, level) : trovWriteLevelVlcN(&w.bw, level, sl);
            ASSERT_GT(n, 0);
            trovWriteRbspTrailingBits(&w.bw);
            TrovBitReader br;
            w.rbsp(&br);
            TrovSyntaxElement se;
            int rc = sl == 0 ? trovReadLevelPrefixSuffix(&se, &br) : trovReadLevelPrefixSuffixN(&se, sl, &br);
            ASSERT_EQ(rc, 0) << level << " at " << sl;
            EXPECT_EQ(se.value1, level);
            EXPECT_EQ((int)br.position, n);
        }
}

// Bit strings the reader must refuse without reading outside its buffer.
TEST(CavlcBlock, RefusesHostileBlocks)
{
    auto bitsFrom = [](const std::string &s, TrovBitReader *br, std::vector<uint8_t> *store) {
        store->assign(s.size() / 8 + 1 + TROV_RBSP_SLACK, 0);
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i] == '1')
                (*store)[i / 8] |= (uint8_t)(0x80 >> (i % 8));
        trovBitReaderInit(br, store->data(), (int)(s.size() + 7) / 8);
    };
    struct Row {
        const char *name;
        std::string bits;
        TrovCavlcBlockKind kind;
        int cls;
        int positions;
    };
    const Row rows[] = {
        // No coeff_token of class 0 starts with sixteen zeros.
        {"no token", std::string(16, '0') + "1111", TROV_CAVLC_4x4, 0, 16},
        // Class 3: TrailingOnes 3 with TotalCoeff 2.
        {"flc t1 > tc",
         "000111"
         "111",
         TROV_CAVLC_4x4, 3, 16},
        // 16 coefficients in an AC block of 15 (class 3: ((16 - 1) << 2) | 0).
        {"too many", "111100" + std::string(40, '1'), TROV_CAVLC_4x4, 3, 15},
        // TotalCoeff 1 (T1 1, "01"), sign, total_zeros 15 ("000000001") in an
        // AC block of 15 positions: the coefficient would land at 16.
        {"total_zeros outside",
         "01"
         "0"
         "000000001",
         TROV_CAVLC_4x4, 0, 15},
        // TotalCoeff 2 (T1 2, "001"), signs, total_zeros 7 ("0011"), then
        // run_before 10 with only 7 zeros left ("00000001").
        {"run outside",
         "001"
         "00"
         "0011"
         "00000001",
         TROV_CAVLC_4x4, 0, 16},
        // A level whose prefix runs past any escape.
        {"level prefix",
         "000101"
         "00000000000000000000001" +
             std::string(30, '0'),
         TROV_CAVLC_4x4, 0, 16},
        // The stream ends inside the block.
        {"truncated", "0000000000001", TROV_CAVLC_4x4, 0, 16},
    };
    for (const Row &r : rows) {
        TrovBitReader br;
        std::vector<uint8_t> store;
        bitsFrom(r.bits, &br, &store);
        int16_t levels[16], runs[16];
        int count = r.positions;
        EXPECT_EQ(trovReadResidualBlockKind_CAVLC(&br, r.kind, levels, runs, r.cls, &count), -1) << r.name;
    }
}

} // namespace
