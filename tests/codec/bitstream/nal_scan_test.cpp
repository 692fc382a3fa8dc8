// Byte buffer and Annex-B scanning.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nal_scan.h"
#include "test_folder_path.h"

TEST(NalScan, UnitLengthRunsToTheNextStartCode)
{
    // SPS behind a 4-byte start code, then a PPS behind a 3-byte one.
    const std::vector<uint8_t> s = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
    int type = 0, sc = 0, last = -1;
    // The length includes the unit's own start code: 4 + 4 = 8 bytes, so adding it to the pointer
    // lands on the next start code. The type is the low five bits of the header, 7 for 0x67.
    EXPECT_EQ(nalNextUnit(s.data(), s.size(), &type, &sc, &last), 8u);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(sc, 4);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(nalNextUnit(s.data() + 8, s.size() - 8, &type, &sc, &last), 7u);
    EXPECT_EQ(type, 8);
    EXPECT_EQ(sc, 3);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(nalUnitTypeAt(s.data(), s.size()), 7);
    // The three bytes 0, 0, 1 are a start code with no header byte behind it, so there is no type
    // to report.
    EXPECT_EQ(nalUnitTypeAt(s.data() + 1, 3), 0);
}

TEST(NalScan, StartCodeInTheLastFourBytesIsNotFound)
{
    const std::vector<uint8_t> s = {0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 1, 0x41};
    size_t off = 0;
    EXPECT_EQ(nalFindNextStartCode(s.data() + 3, s.size() - 3, &off), -1);
    int type = 0, sc = 0, last = 0;
    // The second start code is at index 6 of 10, within the last four bytes. It is therefore
    // counted as part of the first unit, which takes all ten bytes and is reported as the last.
    EXPECT_EQ(nalNextUnit(s.data(), s.size(), &type, &sc, &last), s.size());
    EXPECT_EQ(last, 1);
}

TEST(NalScan, NoStartCodeGivesZero)
{
    const std::vector<uint8_t> s = {1, 2, 3, 4, 5, 6};
    int type = 0, sc = 0, last = 0;
    EXPECT_EQ(nalNextUnit(s.data(), s.size(), &type, &sc, &last), 0u);
    EXPECT_EQ(nalNextUnit(s.data(), 3, &type, &sc, &last), 0u);
    int len = 0;
    EXPECT_EQ(nalCheckStartCode(s.data(), s.size(), &len), -1);
}

TEST(ByteBuffer, GrowthAndRefusals)
{
    NalByteBuffer b;
    ASSERT_EQ(byteBufAlloc(&b, 100), 0);
    uint8_t *first = b.data;
    // A buffer that already holds memory is not allocated again; its old block stays in place.
    EXPECT_EQ(byteBufAlloc(&b, 50), -1);
    EXPECT_EQ(b.data, first);
    std::vector<uint8_t> bytes(100, 7);
    ASSERT_EQ(byteBufAppendBytes(&b, bytes.data(), 100), 0);
    EXPECT_EQ(b.capacity, 100u);
    ASSERT_EQ(byteBufAppendBytes(&b, bytes.data(), 10), 0);
    // Filling 100 of 100 bytes needs no growth. Ten more give 2 * 100 + 10 = 210, and the one-byte
    // buffer below grows to 2 * 1 + 1 = 3.
    EXPECT_EQ(b.capacity, 210u);
    EXPECT_EQ(byteBufLength(&b), 110u);
    // A length equal to the capacity is refused here, although an append may fill the buffer
    // completely.
    EXPECT_EQ(byteBufSetLength(&b, 210), -1);
    EXPECT_EQ(byteBufSetLength(&b, 5), 0);
    ASSERT_EQ(byteBufFree(&b), 0);
    EXPECT_EQ(byteBufFree(&b), -10);
    NalByteBuffer one;
    ASSERT_EQ(byteBufAlloc(&one, 1), 0);
    ASSERT_EQ(byteBufAppendByte(&one, 1), 0);
    ASSERT_EQ(byteBufAppendByte(&one, 2), 0);
    EXPECT_EQ(one.capacity, 3u);
    EXPECT_EQ(one.data[1], 2);
    byteBufFree(&one);
}

TEST(NalBitReader, StopsAtTheEnd)
{
    const uint8_t d[2] = {0xA5, 0xFF};
    NalBitReader r;
    nalBitReaderInit(&r, d, 2);
    int got = 0;
    EXPECT_EQ(nalBitReaderRead(&r, 4, &got), 0xAu);
    // Twelve of the twenty bits exist. They come back right-aligned as 0x5FF, and got tells the
    // caller how many are real.
    EXPECT_EQ(nalBitReaderRead(&r, 20, &got), 0x5FFu);
    EXPECT_EQ(got, 12);
    NalHeaderExtension ext;
    const uint8_t ok[3] = {0x6E, 0x40, 0xB6};
    ASSERT_EQ(nalReadHeaderExtension(ok, 3, &ext), 0);
    // The fields come from the third byte: 0xB6 is 101 101 10, hence 5, 5 and 2.
    EXPECT_EQ(ext.top3, 5);
    EXPECT_EQ(ext.mid3, 5);
    EXPECT_EQ(ext.low2, 2);
    const uint8_t bad[3] = {0x6E, 0x80, 0};
    EXPECT_EQ(nalReadHeaderExtension(bad, 3, &ext), -1);
}

TEST(AnnexBFile, UnitsAndAccessUnits)
{
    const std::string path = testsupport::testFilePath("annexb.h264");
    const std::vector<uint8_t> s = {0, 0, 0, 1,    0x67, 1, 2, 3, // SPS
                                    0, 0, 0, 1,    0x68, 4, 5, // PPS
                                    0, 0, 1, 0x65, 6,    7, 8, 9, // IDR slice
                                    0, 0, 0, 1,    0x06, 1, 1, // SEI: next access unit
                                    0, 0, 0, 1,    0x41, 9, 9, 9};
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(h264_get_next_nalu_from_file(f, buf.data(), buf.size()), 8);
    EXPECT_EQ(buf[4], 0x67);
    std::rewind(f);
    size_t auLen = 0;
    ASSERT_EQ(h264_get_next_au_from_file(f, buf.data(), buf.size(), &auLen), 0);
    // SPS, PPS and slice make 8 + 7 + 8 = 23 bytes. The SEI after a slice opens the next access
    // unit, 7 + 8 = 15 bytes, and must still be there for the second call.
    EXPECT_EQ(auLen, 23u);
    ASSERT_EQ(h264_get_next_au_from_file(f, buf.data(), buf.size(), &auLen), 0);
    EXPECT_EQ(auLen, 15u);
    EXPECT_EQ(buf[4], 0x06);
    // A unit larger than the caller's buffer is refused.
    std::rewind(f);
    // The first unit has 8 bytes, one more than the size passed.
    EXPECT_EQ(h264_get_next_nalu_from_file(f, buf.data(), 7), -1);
    std::fclose(f);
}
