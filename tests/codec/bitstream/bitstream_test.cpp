// Bit writer, bit reader and NAL framing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "nalu.h"
#include "vlc_dec.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Writes whole bytes through the writer's emulation prevention.
std::vector<uint8_t> writeEscaped(const std::vector<uint8_t> &in)
{
    // At most one byte is inserted for every two input bytes, so twice the input plus eight is
    // ample.
    std::vector<uint8_t> buf(in.size() * 2 + 8);
    TrovBitWriter bw;
    trovBitWriterInit(&bw, buf.data(), buf.size());
    for (uint8_t b : in)
        trovPutBits(b, 8, &bw);
    // A full word is stored only by the next write, so an input of four or eight bytes still has
    // its last word pending here. With 32 free bits nothing is pending and the flush is skipped.
    if (bw.freeBits < 32) {
        trovFlushBits(&bw, 0);
        trovFlushBitWriter(&bw);
    }
    // The length counts the inserted bytes too, so the result is the escaped stream without the
    // unused tail.
    buf.resize(bw.length);
    return buf;
}

// A string of '0'/'1' written as bits, stop bit and zero alignment added.
std::vector<uint8_t> rbspFromBits(const std::string &bits)
{
    // (n + 8) / 8 bytes hold n bits and the stop bit: seven bits need one byte, eight need two.
    // The zero slack behind them is for readers that peek beyond the last byte.
    std::vector<uint8_t> out((bits.size() + 8) / 8 + TROV_RBSP_SLACK, 0);
    size_t i = 0;
    for (; i < bits.size(); ++i)
        if (bits[i] == '1')
            out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    // After the loop i is the bit count, so the stop bit directly follows the data. The string "1"
    // becomes 0xC0.
    out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
}

// Reads from the top bit of each byte down, the order in which the writer stores bits. The caller
// keeps nbits within the buffer.
std::string bitsOf(const std::vector<uint8_t> &buf, long nbits)
{
    std::string s;
    for (long i = 0; i < nbits; ++i)
        s += ((buf[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
}

} // namespace

// A raw payload and its escaped form. The test converts in both directions, so each row covers
// insertion and removal.
struct EpCase {
    const char *name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
};

TEST(EmulationPrevention, InsertedExactlyWhereTheStandardPutsThem)
{
    // The zero count starts afresh after an inserted 3, which is why six zeros get two insertions
    // and four zeros only one. A 4 after two zeros needs none, because only values up to 3 do.
    const EpCase cases[] = {
        {"zero_zero_zero", bytes({0, 0, 0}), bytes({0, 0, 3, 0})},
        {"zero_zero_one", bytes({0, 0, 1}), bytes({0, 0, 3, 1})},
        {"zero_zero_two", bytes({0, 0, 2}), bytes({0, 0, 3, 2})},
        {"zero_zero_three", bytes({0, 0, 3}), bytes({0, 0, 3, 3})},
        {"zero_zero_four", bytes({0, 0, 4}), bytes({0, 0, 4})},
        {"four_zeros", bytes({0, 0, 0, 0}), bytes({0, 0, 3, 0, 0})},
        {"six_zeros", bytes({0, 0, 0, 0, 0, 0}), bytes({0, 0, 3, 0, 0, 3, 0, 0})},
        {"run_broken", bytes({0, 0x80, 0, 1}), bytes({0, 0x80, 0, 1})},
        // Two zeros end one accumulator word, 0x01 begins the next.
        {"across_words", bytes({0x11, 0x22, 0, 0, 1, 0x44, 0x55, 0x66}),
         bytes({0x11, 0x22, 0, 0, 3, 1, 0x44, 0x55, 0x66})},
    };
    for (const EpCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The bit writer and the block copy insert bytes independently of each other, so both are
        // held against the same expected stream.
        EXPECT_EQ(writeEscaped(c.in), c.out);
        std::vector<uint8_t> ebsp(c.in.size() * 2 + 4);
        const long n = trovRbspToEbsp(ebsp.data(), ebsp.size(), c.in.data(), c.in.size());
        ASSERT_GE(n, 0);
        ebsp.resize(n);
        EXPECT_EQ(ebsp, c.out);
        std::vector<uint8_t> back(c.out.size() + TROV_RBSP_SLACK);
        // The destination needs room for the slack as well, but the returned length leaves it out,
        // so the resize below yields the bare payload.
        const long m = trovEbspToRbsp(back.data(), back.size(), c.out.data(), c.out.size(), TROV_RBSP_SLACK);
        ASSERT_GE(m, 0);
        back.resize(m);
        EXPECT_EQ(back, c.in);
    }
}

TEST(EmulationPrevention, RandomZeroHeavyRoundTrip)
{
    // The fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> in(1 + rng() % 300);
        // Two thirds of the bytes are forced to zero and the others lie between 0 and 4, which
        // makes long zero runs and the 3 to 4 boundary frequent.
        for (auto &b : in)
            b = (rng() % 3) ? 0 : static_cast<uint8_t>(rng() % 5);
        std::vector<uint8_t> ebsp(in.size() * 2 + 4);
        const long n = trovRbspToEbsp(ebsp.data(), ebsp.size(), in.data(), in.size());
        ASSERT_GE(n, 0);
        ebsp.resize(n);
        EXPECT_EQ(writeEscaped(in), ebsp);
        // No escaped stream holds 00 00 0x with x <= 3 except 00 00 03.
        for (size_t i = 2; i < ebsp.size(); ++i)
            if (ebsp[i - 2] == 0 && ebsp[i - 1] == 0)
                ASSERT_GE(ebsp[i], 3) << "at " << i;
        std::vector<uint8_t> back(ebsp.size() + TROV_RBSP_SLACK);
        const long m = trovEbspToRbsp(back.data(), back.size(), ebsp.data(), ebsp.size(), TROV_RBSP_SLACK);
        back.resize(m);
        ASSERT_EQ(back, in);
    }
}

TEST(EmulationPrevention, CopyRefusesTooSmallDestination)
{
    const auto in = bytes({0, 0, 0, 0, 0, 0});
    std::vector<uint8_t> out(7); // needs 8
    EXPECT_EQ(trovRbspToEbsp(out.data(), out.size(), in.data(), in.size()), -1);
}

TEST(BitWriter, CodesAreTheStandardsBits)
{
    struct Row {
        const char *name;
        int kind; // 0 ue, 1 se, 2 te range 1, 3 te range 5
        int value;
        const char *bits;
    };
    // ue writes value + 1 in binary behind one zero fewer than it has digits: 7 becomes 1000
    // behind 000. se first maps v > 0 to 2v - 1 and the others to -2v, so -2 is code 4, 00101. te
    // with range 1 is a single inverted bit.
    const Row rows[] = {
        {"ue0", 0, 0, "1"},       {"ue1", 0, 1, "010"},         {"ue2", 0, 2, "011"},     {"ue3", 0, 3, "00100"},
        {"ue7", 0, 7, "0001000"}, {"ue30", 0, 30, "000011111"}, {"se0", 1, 0, "1"},       {"se1", 1, 1, "010"},
        {"se-1", 1, -1, "011"},   {"se2", 1, 2, "00100"},       {"se-2", 1, -2, "00101"}, {"se4", 1, 4, "0001000"},
        {"te1_0", 2, 0, "1"},     {"te1_1", 2, 1, "0"},         {"te5_3", 3, 3, "00100"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> buf(16);
        TrovBitWriter bw;
        trovBitWriterInit(&bw, buf.data(), buf.size());
        int len = 0;
        if (r.kind == 0)
            len = trovWriteSyntaxElementEnc("t", static_cast<uint32_t>(r.value), &bw);
        else if (r.kind == 1)
            len = trovWriteSeVEnc("t", r.value, &bw);
        else
            len = trovWriteTeVEnc("t", r.value, r.kind == 2 ? 1 : 5, &bw);
        EXPECT_EQ(len, static_cast<int>(std::string(r.bits).size()));
        // Taken before the flush, so the count has to include bits that are still in the
        // accumulator.
        EXPECT_EQ(trovBitWriterBitCount(&bw), len);
        // These short codes have not reached the buffer yet, so both flush calls must come before
        // buf is compared.
        trovFlushBits(&bw, 0);
        trovFlushBitWriter(&bw);
        EXPECT_EQ(bitsOf(buf, len), r.bits);
    }
}

TEST(BitWriter, MappedElementMatchesDirectWriter)
{
    for (int v = -300; v <= 300; ++v) {
        std::vector<uint8_t> a(16), b(16);
        TrovBitWriter wa, wb;
        trovBitWriterInit(&wa, a.data(), a.size());
        trovBitWriterInit(&wb, b.data(), b.size());
        TrovSyntaxElement se;
        se.value1 = v;
        // The mapping function turns value1 into a code number inside trovWriteMappedElement,
        // whereas trovWriteSeVEnc takes the signed value itself.
        se.mapping = trovMapSignedExpGolomb;
        const int la = trovWriteMappedElement(&se, &wa);
        const int lb = trovWriteSeVEnc("x", v, &wb);
        ASSERT_EQ(la, lb) << v;
        // Writing the trailing bits also empties the accumulator, so no separate flush is needed.
        // The comparison then covers all 16 bytes, including the untouched zeros at the end.
        trovWriteRbspTrailingBits(&wa);
        trovWriteRbspTrailingBits(&wb);
        ASSERT_EQ(a, b) << v;
    }
}

TEST(BitWriter, FullAccumulatorIsStoredOnTheNextCall)
{
    std::vector<uint8_t> buf(16);
    TrovBitWriter bw;
    trovBitWriterInit(&bw, buf.data(), buf.size());
    trovPutBits(0x12345678u, 32, &bw);
    EXPECT_EQ(bw.length, 0); // n equal to the free count stores nothing
    // The 33rd bit no longer fits and pushes the first word out, top byte first. Code that reads
    // length or the buffer without flushing can therefore miss up to 32 bits.
    trovPutBits(1, 1, &bw);
    EXPECT_EQ(bw.length, 4);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[3], 0x78);
}

TEST(BitWriter, ByteAlignedDataGetsTrailing80)
{
    std::vector<uint8_t> buf(16);
    TrovBitWriter bw;
    trovBitWriterInit(&bw, buf.data(), buf.size());
    // The data ends on a byte boundary, so the stop bit opens a byte of its own.
    trovPutBits(0xAB, 8, &bw);
    trovWriteRbspTrailingBits(&bw);
    ASSERT_EQ(bw.length, 2);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[1], 0x80);
}

TEST(BitWriter, NeverWritesPastCapacity)
{
    std::vector<uint8_t> buf(8, 0xEE);
    TrovBitWriter bw;
    // The writer is told of four bytes out of eight. The other four keep the 0xEE pattern and
    // reveal any store beyond the capacity.
    trovBitWriterInit(&bw, buf.data(), 4);
    for (int i = 0; i < 10; ++i)
        trovPutBits(0xFFFFFFFFu, 32, &bw);
    trovWriteRbspTrailingBits(&bw);
    // The flag is still set after the trailing bits, so a caller can test it once at the end
    // rather than after each write.
    EXPECT_TRUE(bw.overflow);
    EXPECT_LE(bw.length, 4);
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(buf[i], 0xEE);
}

TEST(BitWriterReader, RandomRoundTrip)
{
    std::mt19937 rng(11);
    // n is the width for u(n) and the largest value for te, and is unused for ue and se. v has 64
    // bits because ue values go up to 0xFFFFFFFD, beyond a signed 32-bit number.
    struct Item {
        int kind; // 0 u(n), 1 ue, 2 se, 3 te
        int n;
        int64_t v;
    };
    for (int round = 0; round < 100; ++round) {
        std::vector<Item> items;
        for (int i = 0; i < 300; ++i) {
            Item it{static_cast<int>(rng() % 4), 1 + static_cast<int>(rng() % 32), 0};
            switch (it.kind) {
            // Width 32 is handled apart because shifting a 32-bit one by 32 is undefined. A width
            // of 5 gives the mask 31.
            case 0: it.v = it.n == 32 ? rng() : rng() & ((1u << it.n) - 1u); break;
            // A quarter of the ue values span nearly the full 32-bit range and give codes of up to
            // 63 bits; the rest stay below 100 and are short.
            case 1: it.v = (rng() % 4 == 0) ? rng() % 0xFFFFFFFEu : rng() % 100; break;
            case 2: it.v = static_cast<int32_t>(rng() % 2001) - 1000; break;
            default:
                // n is drawn again as a range of 1 to 4, and the value must not exceed it. Range 1
                // takes the one-bit form.
                it.n = 1 + rng() % 4;
                it.v = rng() % (it.n + 1);
                break;
            }
            items.push_back(it);
        }
        // The longest code has 63 bits, under eight bytes, so ten bytes per item cannot overflow.
        std::vector<uint8_t> buf(300 * 10 + 16);
        TrovBitWriter bw;
        trovBitWriterInit(&bw, buf.data(), buf.size());
        // Without escaping, the buffer is already the RBSP and can go to the reader without
        // trovEbspToRbsp.
        bw.escape = 0;
        for (const Item &it : items) {
            if (it.kind == 0)
                trovWriteBitsEnc(it.n, "u", static_cast<uint32_t>(it.v), &bw);
            else if (it.kind == 1)
                trovWriteSyntaxElementEnc("ue", static_cast<uint32_t>(it.v), &bw);
            else if (it.kind == 2)
                trovWriteSeVEnc("se", static_cast<int>(it.v), &bw);
            else
                trovWriteTeVEnc("te", static_cast<int>(it.v), it.n, &bw);
        }
        trovWriteRbspTrailingBits(&bw);
        ASSERT_FALSE(bw.overflow);
        std::vector<uint8_t> rbsp(buf.begin(), buf.begin() + bw.length);
        rbsp.resize(rbsp.size() + TROV_RBSP_SLACK, 0);
        for (int peekKind = 0; peekKind < 2; ++peekKind) {
            // The chosen peek routine is shared by all readers, not held in br. The same stream is
            // read once with each choice, and the selection goes back to 0 after the last round.
            trovSelectBitPeekRoutine(peekKind ? TROV_CPU_MMX : 0);
            TrovBitReader br;
            trovBitReaderInit(&br, rbsp.data(), bw.length);
            // Values have no separators, so each read must advance by exactly the bits written or
            // every later item is shifted. Odd and even items use different ue readers, which must
            // therefore move the position alike.
            for (size_t i = 0; i < items.size(); ++i) {
                const Item &it = items[i];
                int64_t got = 0;
                if (it.kind == 0)
                    got = trovReadBits(it.n, &br);
                else if (it.kind == 1)
                    got = (i % 2) ? trovReadUeSyntaxElement(&br) : trovReadUnsignedExpGolomb(&br);
                else if (it.kind == 2) {
                    int32_t s = 0;
                    ASSERT_EQ(trovReadSe(&br, &s), 0);
                    got = s;
                } else
                    got = trovReadTe(&br, it.n);
                ASSERT_EQ(got, it.v) << "round " << round << " item " << i << " kind " << it.kind;
            }
            // Only the stop bit and its alignment remain once the last item has been read.
            EXPECT_FALSE(trovMoreRbspData(&br));
        }
    }
    trovSelectBitPeekRoutine(0);
}

TEST(BitReader, ExpGolombEdgeCases)
{
    struct Row {
        const char *bits;
        int64_t ue;
        int se;
    };
    // In the eleven-bit row five zeros announce five information bits, 00101, so the value is 31 +
    // 5 = 36. As a signed code an even number is negative: -36 / 2 = -18.
    const Row rows[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"0001000", 7, 4},
        // Nine bits: from the table; eleven bits: the slow path, 31 + xxxxx.
        {"000010000", 15, 8},
        {"00000100101", 36, -18},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.bits);
        auto rbsp = rbspFromBits(r.bits);
        // The length covers the data and the stop bit but not the slack: nine bits give 17 / 8 = 2
        // bytes.
        const int len = static_cast<int>((std::string(r.bits).size() + 8) / 8);
        TrovBitReader br;
        trovBitReaderInit(&br, rbsp.data(), len);
        EXPECT_EQ(trovReadUeSyntaxElement(&br), r.ue);
        // The position ends right behind the code, so the stop bit is still unread.
        EXPECT_EQ(br.position, std::string(r.bits).size());
        trovBitReaderInit(&br, rbsp.data(), len);
        EXPECT_EQ(trovReadUnsignedExpGolomb(&br), r.ue);
        trovBitReaderInit(&br, rbsp.data(), len);
        // The start value 99 is no expected result, so a reader that returned 0 without storing
        // anything would show.
        int32_t s = 99;
        EXPECT_EQ(trovReadSe(&br, &s), 0);
        EXPECT_EQ(s, r.se);
    }
}

TEST(BitReader, CodesRunningPastTheEndFailWithoutMoving)
{
    // 0000 0000 0000 0001 and nothing more: the information bits are missing.
    std::vector<uint8_t> rbsp = {0x00, 0x01, 0, 0, 0, 0};
    TrovBitReader br;
    // Fifteen zeros and a one call for fifteen more bits, but the two bytes are used up.
    trovBitReaderInit(&br, rbsp.data(), 2);
    EXPECT_EQ(trovReadUeSyntaxElement(&br), -1);
    EXPECT_EQ(br.position, 0u);
    // No new init is needed, since the failed read before it left the position at 0.
    EXPECT_EQ(trovReadUnsignedExpGolomb(&br), -1);
    // All zeros: no code at all.
    std::vector<uint8_t> zeros(8, 0);
    trovBitReaderInit(&br, zeros.data(), 4);
    EXPECT_EQ(trovReadUeSyntaxElement(&br), -1);
    // A nine-bit table code may not end in the slack behind the RBSP.
    std::vector<uint8_t> one = {0x08, 0, 0, 0, 0}; // 0000 1000 | 0...
    // The code 00001 needs four more bits, nine in all, and the length of 1 allows eight. Taking
    // the ninth from the zero slack would wrongly give 15.
    trovBitReaderInit(&br, one.data(), 1);
    EXPECT_EQ(trovReadUeSyntaxElement(&br), -1);
}

TEST(BitReader, PeekFormsAgreeAndStayInsideTheBuffer)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        const int length = 1 + static_cast<int>(rng() % 40);
        // Exactly length + slack bytes on the heap, so ASan sees any overrun.
        std::vector<uint8_t> buf(length + TROV_RBSP_SLACK, 0);
        for (int i = 0; i < length; ++i)
            buf[i] = static_cast<uint8_t>(rng());
        // Positions run 16 bits beyond even the slack, so both routines must also agree, without
        // touching memory, where nothing is left to read.
        for (uint32_t pos = 0; pos < static_cast<uint32_t>(length + TROV_RBSP_SLACK) * 8 + 16; ++pos)
            for (int n = 1; n <= 32; ++n)
                ASSERT_EQ(trovPeekBitsPlain(buf.data(), pos, length, n), trovPeekBitsFast(buf.data(), pos, length, n))
                    << "pos " << pos << " n " << n;
    }
}

TEST(BitReader, MoreRbspData)
{
    // Last byte 0x80 with the position on its top bit: only the stop bit.
    std::vector<uint8_t> rbsp = {0xA5, 0x80, 0, 0, 0, 0};
    int flag = -1;
    // The return value is only a status; the answer is in flag, which is 1 when nothing but the
    // stop bit is left. That is the reverse of trovMoreRbspData, which is false at the same
    // position 8.
    EXPECT_EQ(trovReadMoreRbspData(rbsp.data(), 8, 2, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(trovReadMoreRbspData(rbsp.data(), 7, 2, &flag), 0);
    EXPECT_EQ(flag, 0);
    // Position 16 lies behind both bytes and is an error, not an end of data.
    EXPECT_EQ(trovReadMoreRbspData(rbsp.data(), 16, 2, &flag), -1);
    TrovBitReader br;
    trovBitReaderInit(&br, rbsp.data(), 2);
    br.position = 8;
    EXPECT_FALSE(trovMoreRbspData(&br));
    br.position = 7;
    EXPECT_TRUE(trovMoreRbspData(&br));
}

TEST(CavlcReaders, CodedBlockPatternAndQpDelta)
{
    // Table 9-4: code 0 is cbp 47 intra and 0 inter; code 3 is 0 intra.
    EXPECT_EQ(trovCbpFromCodeIntra[0], 47);
    EXPECT_EQ(trovCbpFromCodeInter[0], 0);
    EXPECT_EQ(trovCbpFromCodeIntra[3], 0);
    // Going from code to pattern and back for all 48 codes shows that each pair of tables is a
    // true inverse, with no pattern listed twice.
    for (int k = 0; k < 48; ++k) {
        EXPECT_EQ(trovCodeFromCbpIntra[trovCbpFromCodeIntra[k]], k);
        EXPECT_EQ(trovCodeFromCbpInter[trovCbpFromCodeInter[k]], k);
    }
    // Writes one ue code with trailing bits and passes a fresh reader to fn. The zeros left in the
    // 16-byte buffer serve as slack.
    auto readCode = [](int code, auto fn) {
        std::vector<uint8_t> buf(16);
        TrovBitWriter bw;
        trovBitWriterInit(&bw, buf.data(), buf.size());
        trovWriteSyntaxElementEnc("k", static_cast<uint32_t>(code), &bw);
        trovWriteRbspTrailingBits(&bw);
        TrovBitReader br;
        trovBitReaderInit(&br, buf.data(), bw.length);
        return fn(&br);
    };
    EXPECT_EQ(readCode(47, [](TrovBitReader *br) { return trovReadCbpCavlc(br, 1); }), trovCbpFromCodeIntra[47]);
    // The patterns use codes 0 to 47, so 48 is the first one refused.
    EXPECT_EQ(readCode(48, [](TrovBitReader *br) { return trovReadCbpCavlc(br, 0); }), -1);
    EXPECT_EQ(readCode(0, trovReadMbQpDeltaCavlc), 0);
    EXPECT_EQ(readCode(1, trovReadMbQpDeltaCavlc), 1);
    EXPECT_EQ(readCode(2, trovReadMbQpDeltaCavlc), -1);
    // Code 51 maps to (51 + 1) / 2 = 26 and 52 to -26. Code 53 would be 27, which is out of range.
    // The error value is -127 because -1 is a valid delta.
    EXPECT_EQ(readCode(51, trovReadMbQpDeltaCavlc), 26);
    EXPECT_EQ(readCode(52, trovReadMbQpDeltaCavlc), -26);
    EXPECT_EQ(readCode(53, trovReadMbQpDeltaCavlc), -127);
    // A code of 64 or more is no valid delta either (not 64 modulo 64).
    EXPECT_EQ(readCode(64, trovReadMbQpDeltaCavlc), -127);
    EXPECT_EQ(readCode(3, [](TrovBitReader *br) { return trovReadMbTypeCavlc(br, 1); }), 4);
}

TEST(NalFraming, UnitsAreFramedAndBounded)
{
    std::vector<uint8_t> out(TROV_NAL_HEADROOM + 64);
    TrovNalList list;
    trovResetNalList(&list, out.data(), out.size());
    TrovNalSlot slot;
    ASSERT_EQ(trovBeginNalUnit(&list, &slot), 0);
    trovWriteStartCode(&slot, 4);
    // The header byte is 3 << 5 | 5 = 0x65. With the four start code bytes the unit is 5 bytes
    // long, and that is the size recorded when it ends.
    trovWriteNalHeader(&slot, 5, 3);
    ASSERT_EQ(trovEndNalUnit(&list, &slot), 0);
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.unitSize[0], 5);
    EXPECT_EQ(list.unitSize[1], 0);
    EXPECT_EQ(out[4], 0x65);
    // Less than the headroom left: refused before anything is written.
    ASSERT_EQ(trovBeginNalUnit(&list, &slot), 0);
    std::vector<uint8_t> big(TROV_NAL_HEADROOM + 100, 0x55);
    // After the first unit 59 bytes beyond the headroom remain, so the begin succeeds, but this
    // payload does not fit. The failure is reported by trovEndNalUnit, and the count stays at 1.
    trovNalAppend(&slot, big.data(), big.size());
    EXPECT_EQ(trovEndNalUnit(&list, &slot), -1);
    EXPECT_EQ(list.count, 1);
    // One byte less than the headroom is already too little to begin a unit, and the code -10
    // tells this apart from a unit that did not fit.
    trovResetNalList(&list, out.data(), TROV_NAL_HEADROOM - 1);
    EXPECT_EQ(trovBeginNalUnit(&list, &slot), -10);
}
