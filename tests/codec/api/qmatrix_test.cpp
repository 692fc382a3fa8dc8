// Quantisation-matrix and offset files, quantiser and dequantiser tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "codec_context.h"
#include "parset.h"
#include "q_matrix.h"
#include "test_folder_path.h"

namespace {

std::string tempPath(const std::string &name) { return testsupport::testFilePath(name); }

// Returns sixteen numbers as text: first, then fifteen copies of rest. Where i is a multiple of 3
// the separator is a lone blank, otherwise a comma and a blank, so sixteen(7, 9) begins "7, 9, 9
// 9, 9, 9 9" and the parsers must take both forms.
std::string sixteen(int first, int rest)
{
    std::string s = std::to_string(first);
    for (int i = 1; i < 16; ++i)
        s += (i % 3 ? ", " : " ") + std::to_string(rest);
    return s;
}

} // namespace

TEST(QMatrixFile, MixedSeparatorsCommentsAndRangeChecks)
{
    auto ctx = std::make_unique<TrovContext>();
    // The flags ask for all twelve lists, though the text below holds three, so the remaining ones
    // show what a requested but absent list gets.
    for (int i = 0; i < 12; ++i)
        ctx->config.scalingListFlags[i] = 1;
    // One good list ending in CR LF, one with a quoted name and a first weight of 0, one with a
    // first weight of 256. The last two lie just outside 1 to 255, and one bad entry is enough to
    // lose a list.
    const std::string text = "# a comment line\n"
                             "INTRA4X4_LUMA = " +
                             sixteen(7, 9) +
                             "\r\n"
                             "\"INTER4X4_LUMA\" = " +
                             sixteen(0, 20) +
                             "  # zero: out of range\n"
                             "INTRA4X4_CHROMAU = " +
                             sixteen(256, 20) + "\n";
    trovParseQMatrixText(ctx.get(), text.c_str());
    EXPECT_EQ(ctx->qmatrix4x4[0][0], 7);
    EXPECT_EQ(ctx->qmatrix4x4[0][15], 9);
    // Out-of-range lists and missing lists take the standard's defaults.
    EXPECT_EQ(ctx->qmatrix4x4[3][0], trovDefault4x4Inter[0]);
    EXPECT_EQ(ctx->qmatrix4x4[1][5], trovDefault4x4Intra[5]);
    EXPECT_EQ(ctx->qmatrix4x4[5][15], trovDefault4x4Inter[15]);
    EXPECT_EQ(ctx->qmatrix8x8[0][63], trovDefault8x8Intra[63]);
    EXPECT_EQ(ctx->qmatrix8x8[1][0], trovDefault8x8Inter[0]);
}

TEST(QMatrixFile, TruncatedItemIsAParsingError)
{
    auto ctx = std::make_unique<TrovContext>();
    ctx->config.scalingListFlags[0] = 1;
    // Three of sixteen values arrive. The first would be 1 if a partial list were kept, but the
    // whole list falls back to the default.
    trovParseQMatrixText(ctx.get(), "INTRA4X4_LUMA = 1 2 3");
    EXPECT_EQ(ctx->qmatrix4x4[0][0], trovDefault4x4Intra[0]);
}

TEST(QOffsetFile, MatrixNameIsNotRecognised)
{
    auto ctx = std::make_unique<TrovContext>();
    char message[TROV_CONFIG_MESSAGE_BYTES];
    // A valid matrix name, yet the offset parser knows names such as INTRA4X4_LUMA_INTERP, used in
    // the next test, and returns -1 with a message.
    const std::string text = "INTRA4X4_LUMA = " + sixteen(1, 1);
    EXPECT_EQ(trovParseQOffsetMatrixText(ctx.get(), text.c_str(), message, sizeof message), -1);
    EXPECT_NE(std::string(message).find("not recognized"), std::string::npos) << message;
    trovInitQOffsets(ctx.get());
    EXPECT_EQ(ctx->qoffset4x4[0][0], 682);
    EXPECT_EQ(ctx->qoffset4x4[9][0], 342);
    EXPECT_EQ(ctx->qoffset8x8[5][0], 682);
}

TEST(QOffsetFile, OffsetsReachTheRoundingTables)
{
    auto ctx = std::make_unique<TrovContext>();
    char message[TROV_CONFIG_MESSAGE_BYTES];
    const std::string text =
        "INTER4X4_LUMA_INTERP = " + sixteen(100, 200) + "\nINTRA4X4_LUMA_INTERP = " + sixteen(50, 60);
    ASSERT_EQ(trovParseQOffsetMatrixText(ctx.get(), text.c_str(), message, sizeof message), 0) << message;
    // The parser fills the lists, this flag makes trovInitQOffsets use them, and
    // trovCalculateQuantParams then derives the rounding tables. The three steps have to run in
    // this order.
    ctx->useOffsetFile = 1;
    trovInitQOffsets(ctx.get());
    // For a P slice at QP 26 the shift is 26 / 6 + 4 = 8, so the offset 100 becomes 25600. The
    // text names no chroma list, so chroma keeps 342.
    trovCalculateQuantParams(ctx.get(), TROV_SLICE_P);
    // Entry = offset << (QP / 6 + 4); index 0 inter, 1 intra.
    EXPECT_EQ(ctx->coding.lumaRoundOffset[0][26][0], 100 << (4 + 4));
    EXPECT_EQ(ctx->coding.lumaRoundOffset[0][26][1], 200 << (4 + 4));
    EXPECT_EQ(ctx->coding.lumaRoundOffset[1][0][0], 50 << 4);
    EXPECT_EQ(ctx->coding.chromaRoundOffset[0][0][0][0], 342 << 4);
    trovCalculateQuantParams(ctx.get(), TROV_SLICE_I);
    EXPECT_EQ(ctx->coding.lumaRoundOffset[1][6][0], 682 << 5);
}

TEST(ConfigFile, UnreasonableSizeAndMissingFile)
{
    // The inner block closes the stream, so all 70000 bytes are on disk before the size is
    // checked.
    const std::string big = tempPath("big.cfg");
    {
        std::ofstream f(big);
        f << std::string(70000, '#');
    }
    char message[TROV_CONFIG_MESSAGE_BYTES];
    EXPECT_EQ(GetConfigExtFileContent(big.c_str(), message, sizeof message), nullptr);
    EXPECT_NE(std::string(message).find("Unreasonable Filesize 70000"), std::string::npos) << message;
    EXPECT_EQ(GetConfigExtFileContent(tempPath("missing.cfg").c_str(), message, sizeof message), nullptr);
    EXPECT_NE(std::string(message).find("Cannot open configuration file"), std::string::npos);
    // A long path is cut to the message buffer, never past it.
    const std::string longPath(1000, 'x');
    char small[40];
    EXPECT_EQ(GetConfigExtFileContent(longPath.c_str(), small, sizeof small), nullptr);
    // The cut message fills 39 characters, and the fortieth byte holds the terminator.
    EXPECT_EQ(std::string(small).size(), sizeof small - 1);
    const std::string ok = tempPath("ok.cfg");
    {
        std::ofstream f(ok);
        f << "abc";
    }
    char *content = GetConfigExtFileContent(ok.c_str(), message, sizeof message);
    ASSERT_NE(content, nullptr);
    EXPECT_STREQ(content, "abc");
    // On success the caller owns the returned text, which ends in a zero byte, and releases it
    // with free.
    std::free(content);
}

TEST(QuantTables, FlatAndWeighted)
{
    auto ctx = std::make_unique<TrovContext>();
    // With no scaling matrix flagged, each weight is 16: the dequantiser gives 10 * 16 = 160 for
    // 4x4 and 20 * 16 = 320 for 8x8, while the forward factors stay unscaled.
    trovAssignQuantMatrices(ctx.get());
    EXPECT_EQ(ctx->coding.lumaQuantFactor[1][0][0], 13107);
    EXPECT_EQ(ctx->coding.lumaQuantFactor[1][0][5], 5243);
    EXPECT_EQ(ctx->coding.lumaQuantFactor[0][5][1], 4559);
    EXPECT_EQ(ctx->coding.lumaDequantScale[1][0][0], 160);
    EXPECT_EQ(ctx->coding.intra8x8QuantFactor[0][0], 13107);
    EXPECT_EQ(ctx->coding.intra8x8DequantScale[0][0], 320);
    // A sent list of weight 32 halves the forward factor.
    ctx->encSps.seq_scaling_matrix_present_flag = 1;
    ctx->encSps.scalingListPresent[0] = 1;
    for (int k = 0; k < 16; ++k)
        ctx->encSps.scalingLists.list4x4[0][k] = 32;
    trovAssignQuantMatrices(ctx.get());
    EXPECT_EQ(ctx->coding.lumaQuantFactor[1][0][0], 13107 * 16 / 32);
    EXPECT_EQ(ctx->coding.lumaDequantScale[1][0][0], 10 * 32);
    // Cb falls back to Y, the inter lists to the default.
    EXPECT_EQ(ctx->coding.chromaDequantScale[0][1][0][0], 10 * 32);
    EXPECT_EQ(ctx->coding.lumaDequantScale[0][0][0], 10 * trovDefault4x4Inter[0]);
}

TEST(QuantTables, DecoderTableResolution)
{
    static int32_t table[8][6][64];
    TrovSps sps;
    TrovPps pps;
    // All three calls fill the same table from the same two sets, so later expectations build on
    // the flags and lists set before them. The first index is not the list number: lists 0, 1, 2
    // and 3 land in table[0], table[4], table[6] and table[1].
    trovInitScalingMatricesDec(table, &sps, &pps);
    EXPECT_EQ(table[0][0][0], 16 * 10 * 64);
    EXPECT_EQ(table[2][0][0], 16 * 20 * 64);
    // SPS sends list 0 only: list 1 and 2 copy it, list 3 takes its default.
    sps.seq_scaling_matrix_present_flag = 1;
    sps.scalingBits = 256 | 1;
    // The list is in raster order, the table in zig-zag order. Table entry 2 reads raster position
    // 4, whose weight is 5, giving 5 * 13 * 64 = 4160.
    for (int k = 0; k < 16; ++k)
        sps.scalingLists.list4x4[0][k] = static_cast<uint8_t>(k + 1);
    trovInitScalingMatricesDec(table, &sps, &pps);
    EXPECT_EQ(table[0][0][0], 1 * 10 * 64);
    EXPECT_EQ(table[4][0][1], 2 * 13 * 64); // zig-zag 1 is raster 1
    EXPECT_EQ(table[6][0][2], 5 * 13 * 64); // zig-zag 2 is raster 4
    EXPECT_EQ(table[1][0][0], trovDefault4x4Inter[0] * 10 * 64);
    // A PPS without list 0 takes the SPS-level list (rule B).
    pps.pic_scaling_matrix_present_flag = 1;
    // Bit 1 marks list 1 as sent. List 2 is not sent and copies it, so table[4] and table[6] both
    // hold 40 * 10 * 64 = 25600.
    pps.scalingBits = 256 | 2;
    for (int k = 0; k < 16; ++k)
        pps.scalingLists.list4x4[1][k] = 40;
    trovInitScalingMatricesDec(table, &sps, &pps);
    EXPECT_EQ(table[0][0][0], 1 * 10 * 64);
    EXPECT_EQ(table[4][0][0], 40 * 10 * 64);
    EXPECT_EQ(table[6][0][0], 40 * 10 * 64);
}
