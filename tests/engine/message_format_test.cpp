/*
 * Pins the wire rules of engine messages with literal bytes and small tables, so a change in
 * layout or rounding shows up as a wrong number. Headers go out through write and come back
 * through read. Whole messages are made by buildMessage and then damaged, by editing the length
 * field or giving a smaller arrival size, before ReceivedMessage looks at them. The remaining
 * tables cover size limits, which types carry a payload, and address parsing. The tests share no
 * state and can run in any order.
 */
#include "MessageFormat.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(MessageHeader, RoundTripsLittleEndianAndZeroesReservedBytes)
{
    // The buffer starts as 0xAA so that the zeros expected in bytes 1 to 3 must have been written
    // by write itself.
    uint8_t buf[12];
    std::memset(buf, 0xAA, sizeof buf);
    MessageHeader(MsgServerConnection, 0x04030201u, 0x0807A005u).write(buf);
    const uint8_t expected[12] = {16, 0, 0, 0, 1, 2, 3, 4, 5, 0xA0, 7, 8};
    EXPECT_EQ(0, std::memcmp(buf, expected, 12));
    MessageHeader h = MessageHeader::read(buf);
    EXPECT_EQ(16, h.type);
    EXPECT_EQ(0x04030201u, h.word1);
    // The payload length is only the low twelve bits of word2: 0x0807A005 gives 0x005, and the
    // bits above stay free for other uses.
    EXPECT_EQ(0x005u, h.payloadLength());
}

TEST(MessageHeader, ReservedBytesAreIgnoredOnReceipt)
{
    uint8_t a[12], b[12];
    MessageHeader(MsgLock, 77, 1).write(a);
    std::memcpy(b, a, 12);
    b[1] = 0xFF;
    b[2] = 0x12;
    b[3] = 0x80;
    // Both reads must agree on all three fields although bytes 1 to 3 differ, so a peer may put
    // anything there.
    MessageHeader ha = MessageHeader::read(a), hb = MessageHeader::read(b);
    EXPECT_EQ(ha.type, hb.type);
    EXPECT_EQ(ha.word1, hb.word1);
    EXPECT_EQ(ha.word2, hb.word2);
}

TEST(SizeLimits, RelayedAndDirectLimits)
{
    // Each recipient after the first costs four bytes: 2024 - 2 * 4 = 2016 for three, and 2024 - 9
    // * 4 = 1988 for ten.
    EXPECT_EQ(2024u, maxRelayedLength(1));
    EXPECT_EQ(2016u, maxRelayedLength(3));
    EXPECT_EQ(1988u, maxRelayedLength(10));
    EXPECT_EQ(1984u, kMaxDirectLength);
}

TEST(WireForm, LengthIsSixteenKPlusOne)
{
    // Clear bytes round up to whole blocks of 16 and one more byte follows: 33 becomes 48 + 1 =
    // 49. An empty payload stays empty and gets no extra byte.
    const struct {
        size_t clear, wire;
    } rows[] = {{0, 0}, {1, 17}, {15, 17}, {16, 17}, {17, 33}, {32, 33}, {33, 49}, {4095, 4097}};
    for (auto r : rows)
        EXPECT_EQ(r.wire, wireFormLength(r.clear)) << r.clear;
}

TEST(StreamFraming, PayloadTypesFollowTheTable)
{
    const int withPayload[] = {2,  3,  4,  10, 13, 15, 18, 19, 22, 26,  27,  29,
                               32, 33, 35, 37, 40, 41, 47, 48, 54, 128, 200, 255};
    const int without[] = {0,  1,  5,  6,  7,  8,  11, 14, 16, 17, 21,     23, 24,
                           25, 28, 31, 34, 36, 38, 39, 42, 46, 50, 54 + 1, 127};
    for (int t : withPayload)
        EXPECT_TRUE(typeCarriesPayload(t)) << t;
    for (int t : without)
        EXPECT_FALSE(typeCarriesPayload(t)) << t;
}

TEST(ReceivedMessage, PayloadLengthIsTheSmallerOfHeaderAndArrival)
{
    std::vector<uint8_t> m = buildMessage(MsgChatText, 1, 0, std::vector<uint8_t>(30, 'x'));
    struct Row {
        size_t arrived;
        uint32_t declared;
        size_t expected;
    };
    // With 12 header bytes, 22 arrived bytes leave 10 of the declared 30. A declared 4095, the
    // largest the field can hold, must not reach past the 30 that came.
    const Row rows[] = {{12 + 30, 30, 30}, {12 + 10, 30, 10}, {12 + 30, 5, 5}, {12, 30, 0}, {12 + 30, 4095, 30}};
    for (const Row &r : rows) {
        std::vector<uint8_t> copy = m;
        // Replaces the length bits alone and keeps the rest of word2 as buildMessage set it.
        uint32_t w2 = (readLe32(&copy[8]) & ~kPayloadLengthMask) | r.declared;
        writeLe32(&copy[8], w2);
        ReceivedMessage rm(copy.data(), r.arrived);
        EXPECT_EQ(r.expected, rm.payloadLength()) << r.arrived << "/" << r.declared;
    }
    // Eleven bytes are one short of a header, and a null pointer is invalid whatever length comes
    // with it.
    EXPECT_FALSE(ReceivedMessage(m.data(), 11).valid());
    EXPECT_FALSE(ReceivedMessage(nullptr, 40).valid());
}

TEST(ReceivedMessage, TextsAreReadOnlyWithinThePayload)
{
    std::vector<uint8_t> payload;
    appendText(payload, "alice");
    payload.push_back('b'); // unterminated second text
    payload.push_back('o');
    std::vector<uint8_t> m = buildMessage(MsgCallTo, 0, 0, payload);
    ReceivedMessage rm(m.data(), m.size());
    size_t off = 0;
    std::string t;
    ASSERT_TRUE(rm.readText(off, t));
    EXPECT_EQ("alice", t);
    EXPECT_FALSE(rm.readText(off, t));
    // Declared shorter than the first text: the zero is outside the payload.
    writeLe32(&m[8], 3);
    ReceivedMessage cut(m.data(), m.size());
    off = 0;
    EXPECT_FALSE(cut.readText(off, t));
    // Text longer than the allowed maximum.
    off = 0;
    EXPECT_FALSE(rm.readText(off, t, 4));
    // The payload has eight bytes, so four bytes from offset 5 would end one past it. The read at
    // offset 0 succeeds because rm keeps the length from its construction, although the header in
    // m now says 3.
    uint32_t v;
    EXPECT_FALSE(rm.readU32(5, v));
    EXPECT_TRUE(rm.readU32(0, v));
}

TEST(DottedIPv4, OnlyFourDecimalNumbers)
{
    const struct {
        const char *text;
        bool ok;
    } rows[] = {
        {"192.168.1.23", true}, {"0.0.0.0", true},  {"255.255.255.255", true}, {"256.1.1.1", false}, {"1.2.3", false},
        {"1.2.3.4.5", false},   {"a.b.c.d", false}, {"localhost", false},      {"1.2.3.4 ", false},  {"", false},
        {"01.2.3.4", true},     {"1..2.3", false},  {"1234.1.1.1", false},
    };
    for (auto r : rows) {
        uint32_t w = 0;
        EXPECT_EQ(r.ok, parseDottedIPv4(r.text, w)) << r.text;
    }
    uint32_t w = 0;
    ASSERT_TRUE(parseDottedIPv4("10.0.0.7", w));
    // The word holds the numbers in text order in memory, first one at the lowest address,
    // whatever the byte order of the machine.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&w);
    EXPECT_EQ(10, b[0]);
    EXPECT_EQ(7, b[3]);
    EXPECT_EQ("10.0.0.7", dottedIPv4(w));
}
