// Parameter sets outside the standard's or the decoder's limits are refused
// and leave the stores unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "codec_context.h"
#include "parset.h"
#include "vlc_dec.h"

namespace {

// Relies on trovWriteSps writing values that the parser will refuse, which is how the bad sets
// below become bytes.
std::vector<uint8_t> spsRbsp(const TrovSps &s)
{
    std::vector<uint8_t> buf(4096);
    TrovBitWriter bw;
    trovBitWriterInit(&bw, buf.data(), buf.size());
    // trovParseSps is given an RBSP, so no emulation prevention bytes may be inserted.
    bw.escape = 0;
    const int n = trovWriteSps(&s, &bw);
    buf.resize(n + TROV_RBSP_SLACK);
    return buf;
}

// The common starting point for the refusal rows. 640x360 is coded as 40 by 23 macroblocks, 368
// lines, with the surplus lines cropped.
TrovSps validSps()
{
    TrovParameterSetConfig cfg;
    cfg.width = 640;
    cfg.height = 360;
    cfg.entropyMode = 1;
    TrovSps s;
    TrovPps p;
    trovFillParameterSets(cfg, &s, &p);
    return s;
}

int parseSps(const std::vector<uint8_t> &rbsp, int length, TrovSps *out)
{
    TrovBitReader br;
    trovBitReaderInit(&br, rbsp.data(), length);
    return trovParseSps(&br, out);
}

// A PPS written element by element so that any value can be tried.
struct PpsFields {
    // All defaults together form a set that the parser accepts, so a test changes just the field
    // it is about.
    int ppsId = 0, spsId = 0, sliceGroups = 0, refL0 = 0, bipred = 0, initQp = 0, chromaOffset = 0;
    bool extension = false;
    // Written only when extension is true; otherwise a value set here has no effect.
    int secondChroma = 0;
};

std::vector<uint8_t> ppsRbsp(const PpsFields &f, int *length)
{
    std::vector<uint8_t> buf(256);
    TrovBitWriter bw;
    trovBitWriterInit(&bw, buf.data(), buf.size());
    bw.escape = 0;
    // The calls follow the syntax order of a PPS, and the constants fill elements that no test
    // varies. Moving one would shift every element behind it.
    trovWriteSyntaxElementEnc("", f.ppsId, &bw);
    trovWriteSyntaxElementEnc("", f.spsId, &bw);
    trovWriteFlagEnc("", 0, &bw);
    trovWriteFlagEnc("", 0, &bw);
    // The element is the number of groups minus one, so 1 stands for two groups. No group map is
    // written after it.
    trovWriteSyntaxElementEnc("", f.sliceGroups, &bw);
    trovWriteSyntaxElementEnc("", f.refL0, &bw);
    trovWriteSyntaxElementEnc("", 0, &bw);
    trovWriteFlagEnc("", 0, &bw);
    trovWriteBitsEnc(2, "", f.bipred, &bw);
    trovWriteSeVEnc("", f.initQp, &bw);
    trovWriteSeVEnc("", 0, &bw);
    trovWriteSeVEnc("", f.chromaOffset, &bw);
    trovWriteFlagEnc("", 1, &bw);
    trovWriteFlagEnc("", 0, &bw);
    trovWriteFlagEnc("", 0, &bw);
    // Without this part the set ends early, and the parser has to notice that only trailing bits
    // remain. The first flag written is the 8x8 transform flag, which is why it reads back as 1.
    if (f.extension) {
        trovWriteFlagEnc("", 1, &bw);
        trovWriteFlagEnc("", 0, &bw);
        trovWriteSeVEnc("", f.secondChroma, &bw);
    }
    trovWriteRbspTrailingBits(&bw);
    *length = bw.length;
    // The length was taken before the slack is added, so the parser sees only the real bytes as
    // data.
    buf.resize(bw.length + TROV_RBSP_SLACK);
    return buf;
}

int parsePps(const PpsFields &f, TrovPps *out)
{
    int length = 0;
    auto rbsp = ppsRbsp(f, &length);
    TrovBitReader br;
    trovBitReaderInit(&br, rbsp.data(), length);
    return trovParsePps(&br, nullptr, out);
}

} // namespace

TEST(SpsRefusal, OutOfRangeValues)
{
    struct Row {
        const char *name;
        std::function<void(TrovSps &)> change;
    };
    // Each row breaks one limit. The size fields hold the size minus one, so 543 means 544
    // macroblocks.
    const Row rows[] = {
        {"profile_77", [](TrovSps &s) { s.profile_idc = 77; }},
        {"sps_id_32", [](TrovSps &s) { s.seq_parameter_set_id = 32; }},
        {"chroma_format_2", [](TrovSps &s) { s.chroma_format_idc = 2; }},
        {"bit_depth_7", [](TrovSps &s) { s.bit_depth_luma_minus8 = 7; }},
        {"log2_max_frame_num_13", [](TrovSps &s) { s.log2_max_frame_num_minus4 = 13; }},
        {"poc_type_3", [](TrovSps &s) { s.pic_order_cnt_type = 3; }},
        {"poc_lsb_13", [](TrovSps &s) { s.log2_max_pic_order_cnt_lsb_minus4 = 13; }},
        {"num_ref_frames_13", [](TrovSps &s) { s.num_ref_frames = 13; }},
        {"width_544_mbs", [](TrovSps &s) { s.pic_width_in_mbs_minus1 = 543; }},
        {"height_544_mbs", [](TrovSps &s) { s.pic_height_in_map_units_minus1 = 543; }},
        {"too_many_mbs",
         [](TrovSps &s) {
             // 401 * 101 = 40501 macroblocks exceed the 36864 accepted below, although neither
             // side alone reaches 544.
             s.pic_width_in_mbs_minus1 = 400;
             s.pic_height_in_map_units_minus1 = 100;
         }},
        {"field_coding", [](TrovSps &s) { s.frame_mbs_only_flag = 0; }},
        {"crop_whole_width",
         [](TrovSps &s) {
             s.frame_cropping_flag = 1;
             // Crop offsets count in units of two luma samples, so 320 removes 640 columns and
             // leaves no picture.
             s.frame_cropping_rect_right_offset = 320;
         }},
        {"crop_whole_height",
         [](TrovSps &s) {
             s.frame_cropping_flag = 1;
             s.frame_cropping_rect_top_offset = 100;
             // (100 + 84) * 2 = 368 lines, the full coded height of 23 macroblock rows. Neither
             // offset alone would empty the picture, so the sum must be checked.
             s.frame_cropping_rect_bottom_offset = 84;
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh valid set for each row keeps one change from hiding behind another.
        TrovSps s = validSps();
        r.change(s);
        const auto rbsp = spsRbsp(s);
        TrovSps out;
        EXPECT_EQ(parseSps(rbsp, static_cast<int>(rbsp.size() - TROV_RBSP_SLACK), &out), -1);
    }
    // The largest picture the decoder holds is accepted.
    TrovSps s = validSps();
    // 256 * 144 = 36864 macroblocks. The crop made for 360 lines does not belong to this size and
    // is switched off.
    s.pic_width_in_mbs_minus1 = 255;
    s.pic_height_in_map_units_minus1 = 143;
    s.frame_cropping_flag = 0;
    const auto rbsp = spsRbsp(s);
    TrovSps out;
    EXPECT_EQ(parseSps(rbsp, static_cast<int>(rbsp.size() - TROV_RBSP_SLACK), &out), 0);
    EXPECT_EQ(out.picSizeInMapUnits, 36864);
}

TEST(SpsRefusal, TruncatedSetsAreRefused)
{
    const auto rbsp = spsRbsp(validSps());
    const int full = static_cast<int>(rbsp.size() - TROV_RBSP_SLACK);
    TrovSps out;
    ASSERT_EQ(parseSps(rbsp, full, &out), 0);
    // The longest prefix tried is two bytes short of the full set; nothing is asserted about a set
    // lacking only its last byte.
    for (int len = 0; len < full - 1; ++len) {
        // Each prefix in a buffer of its own, zero slack behind it.
        std::vector<uint8_t> prefix(rbsp.begin(), rbsp.begin() + len);
        prefix.resize(len + TROV_RBSP_SLACK, 0);
        EXPECT_EQ(parseSps(prefix, len, &out), -1) << len;
    }
}

TEST(PpsRefusal, OutOfRangeValues)
{
    struct Row {
        const char *name;
        PpsFields f;
        int expected;
    };
    // Starts from the valid defaults, applies one change and returns the result, so a row shows
    // only what differs.
    auto with = [](std::function<void(PpsFields &)> fn) {
        PpsFields f;
        fn(f);
        return f;
    };
    // The limits are tried just outside on both sides where the field is signed: 26 and -27 for
    // the initial QP, 13 and -13 for the chroma offsets. Id 127 is accepted.
    const Row rows[] = {
        {"valid", PpsFields{}, 0},
        {"pps_id_127", with([](PpsFields &f) { f.ppsId = 127; }), 0},
        {"pps_id_200", with([](PpsFields &f) { f.ppsId = 200; }), -1},
        {"sps_id_32", with([](PpsFields &f) { f.spsId = 32; }), -1},
        {"slice_groups", with([](PpsFields &f) { f.sliceGroups = 1; }), -1},
        {"ref_l0_32", with([](PpsFields &f) { f.refL0 = 32; }), -1},
        {"bipred_3", with([](PpsFields &f) { f.bipred = 3; }), -1},
        {"init_qp_26", with([](PpsFields &f) { f.initQp = 26; }), -1},
        {"init_qp_minus27", with([](PpsFields &f) { f.initQp = -27; }), -1},
        {"chroma_offset_13", with([](PpsFields &f) { f.chromaOffset = 13; }), -1},
        {"second_chroma_minus13", with([](PpsFields &f) {
             f.extension = true;
             f.secondChroma = -13;
         }),
         -1},
        {"extension", with([](PpsFields &f) {
             f.extension = true;
             f.secondChroma = 5;
         }),
         0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TrovPps out;
        EXPECT_EQ(parsePps(r.f, &out), r.expected);
    }
    TrovPps out;
    ASSERT_EQ(parsePps(with([](PpsFields &f) { f.chromaOffset = 4; }), &out), 0);
    EXPECT_EQ(out.second_chroma_qp_index_offset, 4); // no extension: copies the first
    // The same out is parsed into again, so the second offset must replace the 4 copied by the
    // parse before.
    ASSERT_EQ(parsePps(with([](PpsFields &f) {
                           f.extension = true;
                           f.secondChroma = -2;
                       }),
                       &out),
              0);
    EXPECT_EQ(out.transform_8x8_mode_flag, 1);
    EXPECT_EQ(out.second_chroma_qp_index_offset, -2);
}

TEST(ParameterSetStores, RefusedSetLeavesTheStoreAlone)
{
    auto ctx = std::make_unique<TrovContext>();
    TrovSps s = validSps();
    // The id selects the slot, so this set belongs in spsStore[3].
    s.seq_parameter_set_id = 3;
    auto rbsp = spsRbsp(s);
    TrovBitReader br;
    trovBitReaderInit(&br, rbsp.data(), static_cast<int>(rbsp.size() - TROV_RBSP_SLACK));
    ASSERT_EQ(trovProcessSps(ctx.get(), &br), 0);
    EXPECT_EQ(ctx->spsStore[3].valid, 1);
    const int width = ctx->spsStore[3].pic_width_in_mbs_minus1;
    // 40 reference frames cause the refusal. The width changes as well, so a parser that wrote
    // into the store before checking would be noticed.
    s.num_ref_frames = 40;
    s.pic_width_in_mbs_minus1 = 10;
    rbsp = spsRbsp(s);
    // The assignment may have moved the vector's storage, so the reader must be set up again
    // before use.
    trovBitReaderInit(&br, rbsp.data(), static_cast<int>(rbsp.size() - TROV_RBSP_SLACK));
    EXPECT_EQ(trovProcessSps(ctx.get(), &br), -1);
    EXPECT_EQ(ctx->spsStore[3].pic_width_in_mbs_minus1, width);

    int len = 0;
    PpsFields f;
    f.ppsId = 200;
    auto pps = ppsRbsp(f, &len);
    trovBitReaderInit(&br, pps.data(), len);
    EXPECT_EQ(trovProcessPps(ctx.get(), &br), -1);
    // A refused PPS must not become current either, so the pointer keeps its initial null.
    EXPECT_EQ(ctx->currentPps, nullptr);
    f.ppsId = 9;
    f.extension = true;
    pps = ppsRbsp(f, &len);
    trovBitReaderInit(&br, pps.data(), len);
    ASSERT_EQ(trovProcessPps(ctx.get(), &br), 0);
    // The current PPS is a pointer into the store, not a copy, so overwriting slot 9 also changes
    // what it shows. The set refers to SPS 0, which was never stored here, and is accepted all the
    // same.
    EXPECT_EQ(ctx->currentPps, &ctx->ppsStore[9]);
    EXPECT_EQ(ctx->lastPpsTransform8x8Flag, 1);
}
