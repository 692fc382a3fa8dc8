// Parameter sets: TROV's writer and parser against libavcodec's reading, and
// TROV's parser on sets made by libx264 and OpenH264.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <wels/codec_api.h>

#include "bit_writer.h"
#include "ffmpeg_trace.h"
#include "nal_scan.h"
#include "nalu.h"
#include "parset.h"
#include "stream_makers.h"
#include "vlc_dec.h"

namespace {

// Both vectors keep stream order and hold repeats: two sets with the same id both stay. refused
// counts SPS and PPS units together when the TROV parser returns non-zero.
struct ParsedSets {
    std::vector<TrovSps> sps;
    std::vector<TrovPps> pps;
    int refused = 0;
};

// Walk an Annex-B stream and parse every SPS and PPS with TROV.
ParsedSets parseWithTrov(const std::vector<uint8_t> &stream)
{
    ParsedSets out;
    // Indexed by seq_parameter_set_id. The array is static and outlives the call, so the loop
    // below must clear it, or a PPS could be parsed against an SPS left over from an earlier
    // stream.
    static TrovSps store[TROV_MAX_SPS_ID + 1];
    for (auto &s : store)
        s = TrovSps{};
    size_t at = 0;
    while (at < stream.size()) {
        int type = 0, sc = 0, last = 0;
        // len covers the start code (sc bytes), the header byte and the payload. Zero ends the
        // walk, which also keeps the loop from standing still at one position.
        const size_t len = nalNextUnit(stream.data() + at, stream.size() - at, &type, &sc, &last);
        if (len == 0)
            break;
        if (type == 7 || type == 8) {
            // Skips the start code and the one-byte NAL header. With a 4-byte start code and len
            // 30, the payload starts at offset 5 and n is 25. n is unsigned, so len has to be at
            // least sc + 1.
            const uint8_t *payload = stream.data() + at + sc + 1;
            const size_t n = len - sc - 1;
            // Removing emulation prevention bytes never lengthens the data, so n bytes plus the
            // slack the converter is told about are enough.
            std::vector<uint8_t> rbsp(n + TROV_RBSP_SLACK);
            const long r = trovEbspToRbsp(rbsp.data(), rbsp.size(), payload, n, TROV_RBSP_SLACK);
            TrovBitReader br;
            trovBitReaderInit(&br, rbsp.data(), static_cast<int>(r));
            if (type == 7) {
                TrovSps s;
                if (trovParseSps(&br, &s) == 0) {
                    // The id is used as an index only after a successful parse. The set must be in
                    // the store before any PPS that names it comes along; a later SPS with the
                    // same id replaces it here, though both stay in out.sps.
                    store[s.seq_parameter_set_id] = s;
                    out.sps.push_back(s);
                } else {
                    out.refused++;
                }
            } else {
                TrovPps p;
                // The PPS carries the id of its SPS, which is not known until parsing has begun,
                // so the parser gets the whole store and not one SPS.
                if (trovParsePps(&br, store, &p) == 0)
                    out.pps.push_back(p);
                else
                    out.refused++;
            }
        }
        at += len;
    }
    return out;
}

// Compares TROV's fields with the syntax elements libavcodec traced. Optional fields are compared
// only behind the flag or type that puts them in the stream. EXPECT is used throughout, so one run
// reports all mismatching fields of a set.
void expectSpsMatches(const TrovSps &s, const TracedUnit &t)
{
    EXPECT_EQ(s.profile_idc, t.get("profile_idc"));
    EXPECT_EQ(s.constrained_set0_flag, t.get("constraint_set0_flag"));
    EXPECT_EQ(s.constrained_set1_flag, t.get("constraint_set1_flag"));
    EXPECT_EQ(s.level_idc, t.get("level_idc"));
    EXPECT_EQ(s.seq_parameter_set_id, t.get("seq_parameter_set_id"));
    // Baseline sets do not code this element, so the trace has no value to compare and the check
    // is skipped.
    if (t.has("chroma_format_idc"))
        EXPECT_EQ(s.chroma_format_idc, t.get("chroma_format_idc"));
    EXPECT_EQ(s.log2_max_frame_num_minus4, t.get("log2_max_frame_num_minus4"));
    EXPECT_EQ(s.pic_order_cnt_type, t.get("pic_order_cnt_type"));
    if (s.pic_order_cnt_type == 0)
        EXPECT_EQ(s.log2_max_pic_order_cnt_lsb_minus4, t.get("log2_max_pic_order_cnt_lsb_minus4"));
    if (s.pic_order_cnt_type == 1) {
        EXPECT_EQ(s.offset_for_non_ref_pic, t.get("offset_for_non_ref_pic"));
        EXPECT_EQ(s.num_ref_frames_in_pic_order_cnt_cycle, t.get("num_ref_frames_in_pic_order_cnt_cycle"));
        // The element repeats once per cycle entry; i picks the matching occurrence in the trace
        // and labels a failure.
        for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            EXPECT_EQ(s.offset_for_ref_frame[i], t.get("offset_for_ref_frame", i)) << i;
    }
    EXPECT_EQ(s.num_ref_frames, t.get("max_num_ref_frames"));
    EXPECT_EQ(s.gaps_in_frame_num_value_allowed_flag, t.get("gaps_in_frame_num_allowed_flag"));
    EXPECT_EQ(s.pic_width_in_mbs_minus1, t.get("pic_width_in_mbs_minus1"));
    EXPECT_EQ(s.pic_height_in_map_units_minus1, t.get("pic_height_in_map_units_minus1"));
    EXPECT_EQ(s.frame_mbs_only_flag, t.get("frame_mbs_only_flag"));
    EXPECT_EQ(s.direct_8x8_inference_flag, t.get("direct_8x8_inference_flag"));
    EXPECT_EQ(s.frame_cropping_flag, t.get("frame_cropping_flag"));
    if (s.frame_cropping_flag) {
        EXPECT_EQ(s.frame_cropping_rect_left_offset, t.get("frame_crop_left_offset"));
        EXPECT_EQ(s.frame_cropping_rect_right_offset, t.get("frame_crop_right_offset"));
        EXPECT_EQ(s.frame_cropping_rect_top_offset, t.get("frame_crop_top_offset"));
        EXPECT_EQ(s.frame_cropping_rect_bottom_offset, t.get("frame_crop_bottom_offset"));
    }
    EXPECT_EQ(s.vui_parameters_present_flag, t.get("vui_parameters_present_flag"));
    // Only part of the VUI is compared. In bitstream order the timing fields follow the colour
    // description and the restriction flag follows the HRD parameters, so an error in the length
    // of those unchecked parts tends to show up in the fields checked here.
    if (s.vui_parameters_present_flag) {
        EXPECT_EQ(s.vui.timing_info_present_flag, t.get("timing_info_present_flag"));
        if (s.vui.timing_info_present_flag) {
            EXPECT_EQ(s.vui.num_units_in_tick, t.get("num_units_in_tick"));
            EXPECT_EQ(s.vui.time_scale, t.get("time_scale"));
        }
        EXPECT_EQ(s.vui.bitstream_restriction_flag, t.get("bitstream_restriction_flag"));
        if (s.vui.bitstream_restriction_flag) {
            EXPECT_EQ(s.vui.num_reorder_frames, t.get("max_num_reorder_frames"));
            EXPECT_EQ(s.vui.max_dec_frame_buffering, t.get("max_dec_frame_buffering"));
        }
    }
}

// Counterpart of expectSpsMatches for a PPS. Scaling list contents are not compared here; the
// tests that need them look at the lists or scalingBits themselves.
void expectPpsMatches(const TrovPps &p, const TracedUnit &t)
{
    EXPECT_EQ(p.pic_parameter_set_id, t.get("pic_parameter_set_id"));
    EXPECT_EQ(p.seq_parameter_set_id, t.get("seq_parameter_set_id"));
    EXPECT_EQ(p.entropy_coding_mode_flag, t.get("entropy_coding_mode_flag"));
    EXPECT_EQ(p.pic_order_present_flag, t.get("bottom_field_pic_order_in_frame_present_flag"));
    EXPECT_EQ(p.num_ref_idx_l0_active_minus1, t.get("num_ref_idx_l0_default_active_minus1"));
    EXPECT_EQ(p.num_ref_idx_l1_active_minus1, t.get("num_ref_idx_l1_default_active_minus1"));
    EXPECT_EQ(p.weighted_pred_flag, t.get("weighted_pred_flag"));
    EXPECT_EQ(p.weighted_bipred_idc, t.get("weighted_bipred_idc"));
    EXPECT_EQ(p.pic_init_qp_minus26, t.get("pic_init_qp_minus26"));
    EXPECT_EQ(p.pic_init_qs_minus26, t.get("pic_init_qs_minus26"));
    EXPECT_EQ(p.chroma_qp_index_offset, t.get("chroma_qp_index_offset"));
    EXPECT_EQ(p.deblocking_filter_control_present_flag, t.get("deblocking_filter_control_present_flag"));
    EXPECT_EQ(p.constrained_intra_pred_flag, t.get("constrained_intra_pred_flag"));
    EXPECT_EQ(p.redundant_pic_cnt_present_flag, t.get("redundant_pic_cnt_present_flag"));
    // These elements form an optional tail of the PPS, and a stream may end the set before them.
    // The other branch then checks the values the standard infers.
    if (t.has("transform_8x8_mode_flag")) {
        EXPECT_EQ(p.transform_8x8_mode_flag, t.get("transform_8x8_mode_flag"));
        EXPECT_EQ(p.pic_scaling_matrix_present_flag, t.get("pic_scaling_matrix_present_flag"));
        EXPECT_EQ(p.second_chroma_qp_index_offset, t.get("second_chroma_qp_index_offset"));
    } else {
        EXPECT_EQ(p.transform_8x8_mode_flag, 0);
        // Without the tail, the second chroma offset takes the value of the first: an offset of -2
        // has to appear in both fields, not as -2 and 0.
        EXPECT_EQ(p.second_chroma_qp_index_offset, p.chroma_qp_index_offset);
    }
}

// Display size by the standard's crop rule from libavcodec's values.
void displaySizeFromTrace(const TracedUnit &t, int *w, int *h)
{
    // An absent chroma_format_idc means 4:2:0, which is value 1.
    const int chroma = t.has("chroma_format_idc") ? static_cast<int>(t.get("chroma_format_idc")) : 1;
    // Crop offsets count chroma-sized steps: two luma samples in 4:2:0, one in 4:4:4. Below, a map
    // unit counts as one macroblock row, as it does when frame_mbs_only_flag is 1.
    const int unitX = chroma == 3 ? 1 : 2, unitY = chroma == 3 ? 1 : 2;
    *w = 16 * static_cast<int>(t.get("pic_width_in_mbs_minus1") + 1);
    *h = 16 * static_cast<int>(t.get("pic_height_in_map_units_minus1") + 1);
    // For 1920x1080 the coded height is 68 macroblock rows, or 1088; a bottom offset of 4 takes
    // off 2 * 4 = 8 rows and leaves 1080.
    if (t.get("frame_cropping_flag")) {
        *w -= unitX * static_cast<int>(t.get("frame_crop_left_offset") + t.get("frame_crop_right_offset"));
        *h -= unitY * static_cast<int>(t.get("frame_crop_top_offset") + t.get("frame_crop_bottom_offset"));
    }
}

} // namespace

// One configuration with its expected outcome. The first fields feed the writer's configuration;
// profile and level are never passed in, so they check what trovFillParameterSets picks.
struct WrittenCase {
    // Becomes the test name suffix, so it must be unique in the list and hold only letters, digits
    // and underscores.
    const char *name;
    int entropy; // 0 Baseline, 1 High (CABAC)
    int width;
    int height;
    int refs;
    int profile;
    // Level number times ten: 31 stands for level 3.1.
    int level;
};

class WrittenSets : public ::testing::TestWithParam<WrittenCase> { };

// A three-way check: TROV writes the sets, libavcodec and TROV's parser read the same bytes, and
// both readings are held against each other and against the case. An error shared by TROV's writer
// and parser would still differ from libavcodec's reading.
TEST_P(WrittenSets, LibavcodecAndTrovReadTheSameFields)
{
    const WrittenCase &c = GetParam();
    TrovParameterSetConfig cfg;
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.entropyMode = c.entropy;
    cfg.numRefFrames = c.refs;
    TrovSps sps;
    TrovPps pps;
    trovFillParameterSets(cfg, &sps, &pps);
    std::vector<uint8_t> buf(4096);
    const long n = trovWriteParameterSetsToBuffer(&sps, &pps, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    // Cuts the buffer to the bytes written, so neither reader sees the unused zero tail.
    buf.resize(n);

    std::string log;
    const auto traced = traceParameterSets(buf, &log);
    // ASSERT, because the code below indexes both units. The SPS is expected first and the PPS
    // second.
    ASSERT_EQ(traced.size(), 2u) << log;
    ASSERT_EQ(traced[0].nalUnitType, 7);
    EXPECT_EQ(traced[0].get("profile_idc"), c.profile);
    EXPECT_EQ(traced[0].get("level_idc"), c.level);
    int w = 0, h = 0;
    // Derives the size from libavcodec's values alone, so the crop offsets are checked without
    // TROV's own width and height functions.
    displaySizeFromTrace(traced[0], &w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);

    const ParsedSets parsed = parseWithTrov(buf);
    ASSERT_EQ(parsed.sps.size(), 1u);
    ASSERT_EQ(parsed.pps.size(), 1u);
    expectSpsMatches(parsed.sps[0], traced[0]);
    expectPpsMatches(parsed.pps[0], traced[1]);
    EXPECT_EQ(trovSpsWidth(&parsed.sps[0]), c.width);
    EXPECT_EQ(trovSpsHeight(&parsed.sps[0]), c.height);
    EXPECT_EQ(parsed.pps[0].entropy_coding_mode_flag, c.entropy);
    EXPECT_EQ(parsed.pps[0].num_ref_idx_l0_active_minus1, c.refs - 1);
}

// Sizes that are not multiples of 16 exercise cropping: 100x60 is coded as 112x64 and needs a
// right offset of 6 and a bottom offset of 2. 4096x2304 is 256 * 144 = 36864 macroblocks, the
// largest frame level 5.1 allows.
INSTANTIATE_TEST_SUITE_P(ProfilesAndSizes, WrittenSets,
                         ::testing::Values(WrittenCase{"baseline_320x192", 0, 320, 192, 1, 66, 31},
                                           WrittenCase{"baseline_640x480", 0, 640, 480, 1, 66, 31},
                                           WrittenCase{"baseline_1280x720", 0, 1280, 720, 2, 66, 31},
                                           WrittenCase{"baseline_1920x1080", 0, 1920, 1080, 1, 66, 40},
                                           WrittenCase{"high_320x192", 1, 320, 192, 4, 100, 40},
                                           WrittenCase{"high_640x480", 1, 640, 480, 4, 100, 40},
                                           WrittenCase{"high_1280x720", 1, 1280, 720, 4, 100, 40},
                                           WrittenCase{"high_1920x1080", 1, 1920, 1080, 4, 100, 40},
                                           WrittenCase{"baseline_640x360", 0, 640, 360, 1, 66, 31},
                                           WrittenCase{"baseline_100x60", 0, 100, 60, 1, 66, 31},
                                           WrittenCase{"high_4096x2304", 1, 4096, 2304, 1, 100, 51}),
                         [](const auto &info) { return std::string(info.param.name); });

// The parameterised suite runs as ProfilesAndSizes/WrittenSets, so these plain tests form a
// separate suite and do not use the fixture class.
TEST(WrittenSets, CropOffsetsCountInCropUnits)
{
    TrovParameterSetConfig cfg;
    cfg.width = 640;
    cfg.height = 360;
    TrovSps sps;
    TrovPps pps;
    trovFillParameterSets(cfg, &sps, &pps);
    // 360 rows need 23 macroblock rows, stored as 22. They cover 368 rows, and the 8 surplus rows
    // make 4 crop units of two.
    EXPECT_EQ(sps.pic_height_in_map_units_minus1, 22);
    EXPECT_EQ(sps.frame_cropping_flag, 1);
    EXPECT_EQ(sps.frame_cropping_rect_bottom_offset, 4); // 8 rows
    cfg.width = 480;
    cfg.height = 288;
    // Refills the same structures on purpose of the check below: 480x288 is exactly 30x18
    // macroblocks, so the crop flag set by the previous call has to be cleared.
    trovFillParameterSets(cfg, &sps, &pps);
    EXPECT_EQ(sps.frame_cropping_flag, 0);
}

TEST(WrittenSets, EmulationPreventionSurvivesLibavcodec)
{
    // Picture order count type 1 with large offsets puts long zero runs into
    // the RBSP, so the unit needs emulation prevention bytes.
    TrovParameterSetConfig cfg;
    cfg.width = 320;
    cfg.height = 192;
    TrovSps sps;
    TrovPps pps;
    trovFillParameterSets(cfg, &sps, &pps);
    // These overrides must come after trovFillParameterSets and before the write.
    sps.pic_order_cnt_type = 1;
    sps.offset_for_non_ref_pic = 1 << 20;
    sps.num_ref_frames_in_pic_order_cnt_cycle = 6;
    // In signed Exp-Golomb code, 1 << 22 becomes 23 zeros, a one and 23 more zeros, and a run of
    // 23 zero bits covers two whole bytes at any alignment. The zero and the negative entry cover
    // the other branches of the sign mapping.
    const int offsets[6] = {1 << 22, 0, 1 << 16, -(1 << 23), 3, 1 << 24};
    for (int i = 0; i < 6; ++i)
        sps.offset_for_ref_frame[i] = offsets[i];
    std::vector<uint8_t> buf(4096);
    const long n = trovWriteParameterSetsToBuffer(&sps, &pps, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    buf.resize(n);
    int escapes = 0;
    // Looks for the bytes 0, 0, 3. Start codes end in 1 and are not counted.
    for (size_t i = 2; i + 1 < buf.size(); ++i)
        if (buf[i - 2] == 0 && buf[i - 1] == 0 && buf[i] == 3)
            ++escapes;
    // Without at least one escape the rest of the test would say nothing about emulation
    // prevention.
    EXPECT_GT(escapes, 0);
    std::string log;
    const auto traced = traceParameterSets(buf, &log);
    ASSERT_EQ(traced.size(), 2u) << log;
    // Compared with the literal table, so the writer is checked before TROV's parser is involved.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(traced[0].get("offset_for_ref_frame", i), offsets[i]);
    const ParsedSets parsed = parseWithTrov(buf);
    ASSERT_EQ(parsed.sps.size(), 1u);
    expectSpsMatches(parsed.sps[0], traced[0]);
}

TEST(WrittenSets, ScalingListsRoundTrip)
{
    TrovParameterSetConfig cfg;
    cfg.width = 640;
    cfg.height = 480;
    cfg.entropyMode = 1;
    // The PPS can carry 8x8 lists only when the 8x8 transform is on, and list 7 is sent there
    // below.
    cfg.transform8x8 = 1;
    cfg.scalingMatrices = 1;
    TrovSps sps;
    TrovPps pps;
    trovFillParameterSets(cfg, &sps, &pps);
    // Values run from 4 to 189. None may be zero, because a zero in a coded list is a signal and
    // not a weight.
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 16; ++k)
            sps.scalingLists.list4x4[i][k] = static_cast<uint8_t>(4 + (i * 16 + k * 7) % 200);
    // Values stay within 1 to 255. The step from 248 at k = 19 to 6 at k = 20 is -242, outside the
    // range of a coded delta, so it must travel modulo 256, as +14.
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 64; ++k)
            sps.scalingLists.list8x8[i][k] = static_cast<uint8_t>(1 + (i * 64 + k * 13) % 255);
    // Entries 0 to 5 are the 4x4 lists, 6 and 7 the 8x8 lists. The gaps check that a cleared flag
    // does not shift the lists after it.
    const int present[8] = {1, 0, 1, 1, 0, 0, 1, 1};
    for (int i = 0; i < 8; ++i)
        sps.scalingListPresent[i] = present[i];
    // The PPS repeats lists behind its own flags.
    pps.pic_scaling_matrix_present_flag = 1;
    pps.scalingListPresent[0] = 1;
    pps.scalingListPresent[7] = 1;
    pps.scalingLists = sps.scalingLists;
    pps.second_chroma_qp_index_offset = -3;
    std::vector<uint8_t> buf(4096);
    const long n = trovWriteParameterSetsToBuffer(&sps, &pps, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    buf.resize(n);
    std::string log;
    const auto traced = traceParameterSets(buf, &log);
    ASSERT_EQ(traced.size(), 2u) << log;
    EXPECT_EQ(traced[1].get("second_chroma_qp_index_offset"), -3);

    const ParsedSets parsed = parseWithTrov(buf);
    ASSERT_EQ(parsed.sps.size(), 1u);
    ASSERT_EQ(parsed.pps.size(), 1u);
    const TrovSps &s = parsed.sps[0];
    // Bit i marks list i as present and bit 8 the matrix as a whole: lists 0, 2, 3, 6 and 7 give
    // 1, 4, 8, 64 and 128. The mask drops the use-default bits, which start at bit 9.
    EXPECT_EQ(s.scalingBits & 0x1FF, 256u | 1u | 4u | 8u | 64u | 128u);
    // Lists that were not sent are skipped, since the values filled in above never reached the
    // stream.
    for (int i = 0; i < 6; ++i)
        if (present[i])
            for (int k = 0; k < 16; ++k)
                EXPECT_EQ(s.scalingLists.list4x4[i][k], sps.scalingLists.list4x4[i][k]) << i << "," << k;
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(s.scalingLists.list8x8[1][k], sps.scalingLists.list8x8[1][k]);
    const TrovPps &p = parsed.pps[0];
    // The PPS must report its own flags, lists 0 and 7, and not those of the SPS.
    EXPECT_EQ(p.scalingBits & 0x1FF, 256u | 1u | 128u);
    EXPECT_EQ(p.second_chroma_qp_index_offset, -3);
    expectPpsMatches(p, traced[1]);
}

// Writes a single list without a parameter set around it, then reads it back as list 2.
TEST(WrittenSets, ListAskingForTheDefaultSetsBothBits)
{
    std::vector<uint8_t> buf(64);
    TrovBitWriter bw;
    trovBitWriterInit(&bw, buf.data(), buf.size());
    // Deltas start from a running value of 8, so a first entry of 0 is coded as -8, which is the
    // standard's signal for the default list.
    uint8_t list[16] = {}; // first value 0: use the default list
    uint8_t coded[16] = {};
    int useDefault = 0;
    trovWriteScalingList(list, coded, 16, &useDefault, &bw);
    EXPECT_EQ(useDefault, 1);
    // Pads the data to a whole byte before bw.length is handed to the reader.
    trovWriteRbspTrailingBits(&bw);
    TrovBitReader br;
    trovBitReaderInit(&br, buf.data(), bw.length);
    TrovScalingLists lists;
    uint32_t bits = 0;
    ASSERT_EQ(trovReadScalingList(&lists, 2, &br, &bits), 0);
    // List 2 sets its present bit, 2, and its use-default bit, 9 + 2 = 11. bits started at zero
    // and the comparison is exact, so a stray bit fails too.
    EXPECT_EQ(bits, (1u << 2) | (1u << 11));
}

// The strings are pasted into the encoder options. No expected values are kept, because
// libavcodec's reading of the stream is the reference.
struct X264Case {
    const char *name;
    const char *size;
    const char *profile;
    const char *params;
};

class X264Sets : public ::testing::TestWithParam<X264Case> { };

TEST_P(X264Sets, TrovReadsWhatLibavcodecReads)
{
    const X264Case &c = GetParam();
    // An empty params string leaves out the whole -x264-params option, not just its value.
    const std::string options = std::string("-preset ultrafast -profile:v ") + c.profile +
                                (c.params[0] ? std::string(" -x264-params ") + c.params : std::string());
    std::string error;
    const auto stream =
        codec_streams::x264FromLavfi(std::string("testsrc=size=") + c.size + ":rate=25", 1, options, &error);
    ASSERT_FALSE(stream.empty()) << error;
    std::string log;
    const auto traced = traceParameterSets(stream, &log);
    ASSERT_GE(traced.size(), 2u) << log;
    const ParsedSets parsed = parseWithTrov(stream);
    // A refused set would otherwise be noticed only through the counts below.
    EXPECT_EQ(parsed.refused, 0);
    ASSERT_EQ(parsed.sps.size(), 1u);
    ASSERT_EQ(parsed.pps.size(), 1u);
    expectSpsMatches(parsed.sps[0], traced[0]);
    expectPpsMatches(parsed.pps[0], traced[1]);
    int w = 0, h = 0;
    // For 320x180 the coded height is 192, so a bottom offset of 6 must bring both readings back
    // to 180.
    displaySizeFromTrace(traced[0], &w, &h);
    EXPECT_EQ(trovSpsWidth(&parsed.sps[0]), w);
    EXPECT_EQ(trovSpsHeight(&parsed.sps[0]), h);
}

// The last case fills the colour description and the NAL HRD parameters, which sit in front of VUI
// fields that expectSpsMatches compares.
INSTANTIATE_TEST_SUITE_P(Libx264, X264Sets,
                         ::testing::Values(X264Case{"baseline_320x180", "320x180", "baseline", ""},
                                           X264Case{"baseline_640x480", "640x480", "baseline", "ref=3"},
                                           X264Case{"high_1920x1080", "1920x1080", "high", ""},
                                           X264Case{"high_352x288_jvt", "352x288", "high", "cqm=jvt"},
                                           X264Case{"high_176x144_flat_vui", "176x144", "high",
                                                    "colorprim=bt709:transfer=bt709:colormatrix=bt709:chromaloc=1:nal-"
                                                    "hrd=vbr:vbv-maxrate=500:vbv-bufsize=1000"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(X264Sets, JvtMatricesFallBackToDefaultsInThePps)
{
    // x264's "jvt" matrices send a PPS scaling matrix with every list flag
    // cleared: the parser must read the flags, not eight lists.
    std::string error;
    const auto stream = codec_streams::x264FromLavfi("testsrc=size=320x240:rate=25", 1,
                                                     "-preset ultrafast -profile:v high -x264-params cqm=jvt", &error);
    ASSERT_FALSE(stream.empty()) << error;
    const ParsedSets parsed = parseWithTrov(stream);
    ASSERT_EQ(parsed.pps.size(), 1u);
    EXPECT_EQ(parsed.pps[0].pic_scaling_matrix_present_flag, 1);
    // Compared without a mask: the matrix bit is set, and no present bit or use-default bit may
    // accompany it.
    EXPECT_EQ(parsed.pps[0].scalingBits, 256u);
}

TEST(OpenH264Sets, TrovReadsWhatLibavcodecReads)
{
    struct Size {
        int w, h;
    };
    for (Size sz : {Size{320, 180}, Size{640, 480}, Size{1280, 720}}) {
        SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
        ISVCEncoder *enc = nullptr;
        ASSERT_EQ(WelsCreateSVCEncoder(&enc), 0);
        SEncParamBase param{};
        param.iUsageType = CAMERA_VIDEO_REAL_TIME;
        param.iPicWidth = sz.w;
        param.iPicHeight = sz.h;
        param.iTargetBitrate = 500000;
        param.fMaxFrameRate = 25;
        ASSERT_EQ(enc->Initialize(&param), 0);
        SFrameBSInfo info{};
        // Produces the parameter sets without encoding a picture.
        ASSERT_EQ(enc->EncodeParameterSets(&info), 0);
        std::vector<uint8_t> stream;
        // The NAL units of a layer lie back to back in pBsBuf, so the sum of their lengths is the
        // size of the layer.
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo &layer = info.sLayerInfo[l];
            int size = 0;
            for (int k = 0; k < layer.iNalCount; ++k)
                size += layer.pNalLengthInByte[k];
            // The buffer belongs to the encoder, so the bytes are copied out before it is shut
            // down and destroyed.
            stream.insert(stream.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
        enc->Uninitialize();
        WelsDestroySVCEncoder(enc);
        std::string log;
        const auto traced = traceParameterSets(stream, &log);
        ASSERT_GE(traced.size(), 2u) << log;
        const ParsedSets parsed = parseWithTrov(stream);
        EXPECT_EQ(parsed.refused, 0);
        ASSERT_GE(parsed.sps.size(), 1u);
        ASSERT_GE(parsed.pps.size(), 1u);
        expectSpsMatches(parsed.sps[0], traced[0]);
        // More than one SPS is allowed here, so the first PPS is searched for and not assumed to
        // be at index 1. It pairs with parsed.pps[0], which is also the first in stream order.
        size_t ppsAt = 0;
        while (ppsAt < traced.size() && traced[ppsAt].nalUnitType != 8)
            ++ppsAt;
        ASSERT_LT(ppsAt, traced.size());
        expectPpsMatches(parsed.pps[0], traced[ppsAt]);
        EXPECT_EQ(trovSpsWidth(&parsed.sps[0]), sz.w);
        EXPECT_EQ(trovSpsHeight(&parsed.sps[0]), sz.h);
    }
}
