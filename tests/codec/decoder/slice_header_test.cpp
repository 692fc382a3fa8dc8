// Slice header parsing: crafted headers for the refusals and the
// new-picture test, order counts, and every slice header of libx264
// streams checked against ffmpeg's own header trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "exp_golomb_writer.h"
#include "nal_scan.h"
#include "nalu.h"
#include "trov_types.h"
#include "parset.h"
#include "slice_dec.h"
#include "ffmpeg_trace.h"
#include "stream_fixture.h"
#include "vlc_dec.h"

using namespace testing_streams;

namespace {

// Crafted headers: the shared writer with the RBSP ending.
struct Bits : codec_support::ExpGolombWriter {
    // Closes the header the way an RBSP ends: a single 1 bit, zeros up to the byte boundary, then
    // the slack bytes. It works on a copy, so the writer itself stays unfinished and could take
    // more bits.
    std::vector<uint8_t> rbsp()
    {
        std::vector<uint8_t> out = bytes;
        // At bit 0 the last byte is full and the stop bit needs a byte of its own, 0x80. Otherwise
        // it goes into the next free position: with 3 bits used, 0x80 >> 3 sets 0x10.
        if (bit == 0)
            out.push_back(0x80);
        else
            out.back() |= static_cast<uint8_t>(0x80 >> bit);
        // parse() takes these bytes off the length again, so they are in the buffer but never
        // count as header data.
        out.insert(out.end(), TROV_RBSP_SLACK, 0);
        return out;
    }
};

// Holds one set of parser state for a whole test. Because poc, open and hdr persist between
// parse() calls, a test can play a sequence of slices, and what one call leaves behind affects the
// next.
class SliceHeader : public ::testing::Test {
protected:
    // Indexed directly by parameter set id, hence the extra entry for the highest id. Only entry 0
    // is filled in; the refusal of PPS 5 relies on the others staying invalid.
    std::unique_ptr<TrovSps[]> sps{new TrovSps[TROV_MAX_SPS_ID + 1]};
    std::unique_ptr<TrovPps[]> pps{new TrovPps[TROV_MAX_PPS_ID + 1]};
    TrovPocState poc;
    TrovOpenPictureId open;
    TrovSliceHeader hdr;

    void SetUp() override
    {
        TrovSps &s = sps[0];
        s.valid = 1;
        // Both minus4 fields are 4, which makes frame_num and the order count lsb 8 bits wide.
        // craft() writes them with a fixed width of 8, so the two places must change together.
        s.log2_max_frame_num_minus4 = 4;
        s.pic_order_cnt_type = 0;
        s.log2_max_pic_order_cnt_lsb_minus4 = 4;
        s.num_ref_frames = 2;
        s.pic_width_in_mbs_minus1 = 10;
        s.pic_height_in_map_units_minus1 = 8;
        // Set by hand because no SPS is parsed here: (10 + 1) * (8 + 1) = 99 macroblocks, so the
        // valid first macroblocks are 0 to 98.
        s.picSizeInMapUnits = 99;
        TrovPps &p = pps[0];
        p.valid = 1;
        p.deblocking_filter_control_present_flag = 1;
    }

    // A P or I slice header with the usual fields; `extra` writes what
    // comes between the reordering and the QP (reordering, marking).
    struct Fields {
        int firstMb = 0, sliceType = 5, ppsId = 0, frameNum = 1, idrPicId = 0, pocLsb = 2;
        int overrideActive = 0; // 0: no override, else the active count
        std::vector<int> reordering; // idc, value pairs flattened; empty: flag 0
        int markingFlag = 0;
        std::vector<int> mmco; // op, arg pairs (op 5 without arg), 0 appended
        int qpDelta = 0, idc = 0, alphaDiv2 = 0, betaDiv2 = 0;
        bool ltrFlag = false;
    };
    // Writes the fields in syntax order. Which ones appear depends on hdr.idrFlag and
    // hdr.nal_ref_idc as well as on f, so idr() has to be called first; otherwise writer and
    // parser disagree on the layout.
    std::vector<uint8_t> craft(const Fields &f, bool truncate = false)
    {
        Bits b;
        b.ue(f.firstMb);
        b.ue(f.sliceType);
        b.ue(f.ppsId);
        b.u(f.frameNum, 8);
        if (hdr.idrFlag)
            b.ue(f.idrPicId);
        b.u(f.pocLsb, 8);
        const int type = f.sliceType % 5;
        if (type == 0 || type == 1 || type == 3) {
            b.u(f.overrideActive ? 1 : 0, 1);
            if (f.overrideActive)
                b.ue(f.overrideActive - 1);
            // The list must carry its own closing 3, unlike mmco, whose closing 0 is written
            // below. This lets a test choose exactly where the commands end.
            b.u(f.reordering.empty() ? 0 : 1, 1);
            for (int v : f.reordering)
                b.ue(v);
        }
        if (hdr.nal_ref_idc) {
            if (hdr.idrFlag) {
                // An IDR picture has two flags here instead of marking operations:
                // no_output_of_prior_pics_flag, kept at 0, and then long_term_reference_flag.
                b.u(0, 1);
                b.u(f.ltrFlag ? 1 : 0, 1);
            } else {
                b.u(f.markingFlag, 1);
                if (f.markingFlag) {
                    for (size_t i = 0; i < f.mmco.size(); ++i)
                        b.ue(f.mmco[i]);
                    b.ue(0);
                }
            }
        }
        // Ends the header just before slice_qp_delta, so the parser meets the stop bit and padding
        // where the QP and deblocking fields belong.
        if (truncate)
            return b.rbsp();
        b.se(f.qpDelta);
        b.ue(f.idc);
        // With idc 1 the filter is off and the syntax has no offsets; writing them anyway would
        // leave stray bits after the header.
        if (f.idc != 1) {
            b.se(f.alphaDiv2);
            b.se(f.betaDiv2);
        }
        return b.rbsp();
    }
    // Returns the parser's result: -1 for a refusal, otherwise one of the positive TROV_SLICE_
    // codes telling whether the slice begins a picture. The fields land in hdr.
    int parse(std::vector<uint8_t> rbsp)
    {
        TrovBitReader br;
        trovBitReaderInit(&br, rbsp.data(), static_cast<int>(rbsp.size() - TROV_RBSP_SLACK));
        return trovReadSliceHeader(&br, sps.get(), pps.get(), &poc, &open, &hdr);
    }
    // Sets what the NAL unit header would supply. nal_ref_idc is 3 in both cases, so craft()
    // always writes a marking part.
    void idr(bool on)
    {
        hdr.idrFlag = on;
        hdr.nal_ref_idc = 3;
    }
};

TEST_F(SliceHeader, NewPictureTest)
{
    idr(true);
    Fields f;
    f.sliceType = 7;
    f.frameNum = 0;
    f.pocLsb = 0;
    ASSERT_EQ(TROV_SLICE_NEW_PICTURE, parse(craft(f)));
    // Makes this header the one later slices are compared with. Without it the slice at macroblock
    // 50 would have no open picture to belong to.
    trovOpenPicture(&open, &hdr);
    f.firstMb = 50;
    EXPECT_EQ(TROV_SLICE_SAME_PICTURE, parse(craft(f)));
    EXPECT_EQ(50, hdr.first_mb_in_slice);
    EXPECT_EQ(1, open.sliceCount);
    // An SEI or parameter set in between starts a new picture.
    open.newPictureHint = 1;
    EXPECT_EQ(TROV_SLICE_NEW_PICTURE_LATER, parse(craft(f)));
    // Cleared by hand so that the next result can come only from the changed idr_pic_id.
    open.newPictureHint = 0;
    // Another idr_pic_id is another picture.
    f.idrPicId = 1;
    EXPECT_EQ(TROV_SLICE_NEW_PICTURE_LATER, parse(craft(f)));

    // hdr still holds the last IDR header, with lsb 0. Taking it as the previous picture gives the
    // P slice with lsb 2 the order count 2.
    trovUpdatePocState(&poc, &hdr, 0);
    idr(false);
    Fields p;
    p.pocLsb = 2;
    EXPECT_EQ(TROV_SLICE_NEW_PICTURE, parse(craft(p)));
    EXPECT_EQ(TROV_SLICE_P, hdr.slice_type);
    EXPECT_EQ(2, hdr.poc);
}

TEST_F(SliceHeader, FieldValues)
{
    idr(false);
    Fields f;
    f.alphaDiv2 = -3;
    f.betaDiv2 = 2;
    f.qpDelta = -4;
    f.overrideActive = 2;
    ASSERT_GT(parse(craft(f)), 0);
    // Offsets are coded halved, so -3 becomes -6 and 2 becomes 4. The QP starts from 26: 26 - 4 =
    // 22.
    EXPECT_EQ(-6, hdr.sliceAlphaOffset);
    EXPECT_EQ(4, hdr.sliceBetaOffset);
    EXPECT_EQ(22, hdr.sliceQp);
    EXPECT_EQ(2, hdr.num_ref_idx_active);
    f.idc = 1; // no offsets follow
    ASSERT_GT(parse(craft(f)), 0);
    EXPECT_EQ(1, hdr.disable_deblocking_filter_idc);
    // hdr is reused and held -6 from the parse before, so this also shows that absent offsets are
    // reset to 0.
    EXPECT_EQ(0, hdr.sliceAlphaOffset);
    f.idc = 0;
    f.markingFlag = 1;
    f.mmco = {1, 0, 5};
    ASSERT_GT(parse(craft(f)), 0);
    EXPECT_EQ(2, hdr.marking.count);
    EXPECT_EQ(1, hdr.marking.hasOperation5);

    // Long-term commands and operations with their arguments.
    f.overrideActive = 2;
    // Reads as command 2 with long-term number 1, command 0 with value 0, then the end. The
    // expected count of 3 includes the closing 3.
    f.reordering = {2, 1, 0, 0, 3};
    // Reads as operation 4 with 2, operation 3 with 0 and 1, operation 6 with 0 and operation 2
    // with 1. Operation 3 is the one with two arguments, so the list is not made of even pairs.
    f.mmco = {4, 2, 3, 0, 1, 6, 0, 2, 1};
    ASSERT_GT(parse(craft(f)), 0);
    EXPECT_EQ(3, hdr.reordering.count);
    EXPECT_EQ(2, hdr.reordering.idc[0]);
    EXPECT_EQ(1, hdr.reordering.longTermPicNum[0]);
    EXPECT_EQ(0, hdr.reordering.idc[1]);
    ASSERT_EQ(4, hdr.marking.count);
    const int ops[4][3] = {{4, 2, 0}, {3, 0, 1}, {6, 0, 0}, {2, 1, 0}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(ops[k][0], hdr.marking.operation[k]) << k;
        EXPECT_EQ(ops[k][1], hdr.marking.arg1[k]) << k;
        EXPECT_EQ(ops[k][2], hdr.marking.arg2[k]) << k;
    }

    // An IDR stored as a long-term picture.
    idr(true);
    Fields i;
    i.sliceType = 7;
    i.frameNum = 0;
    i.ltrFlag = true;
    ASSERT_GT(parse(craft(i)), 0);
    EXPECT_EQ(1, hdr.long_term_reference_flag);
}

// Each case spoils one thing in a header that would otherwise parse, so that a -1 can be traced to
// it.
TEST_F(SliceHeader, Refusals)
{
    struct Case {
        const char *name;
        bool isIdr;
        Fields f;
        int weighted = 0;
        bool truncate = false;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, bool isIdr, auto change, int weighted = 0, bool truncate = false) {
        Case c{name, isIdr, Fields{}, weighted, truncate};
        change(c.f);
        cases.push_back(c);
    };
    add("PPS 5 never arrived", false, [](Fields &f) { f.ppsId = 5; });
    add("PPS id 128", false, [](Fields &f) { f.ppsId = 128; });
    add("B slice", false, [](Fields &f) { f.sliceType = 6; });
    add("SP slice", false, [](Fields &f) { f.sliceType = 3; });
    add("slice type 10", false, [](Fields &f) { f.sliceType = 10; });
    add("P slice in an IDR picture", true, [](Fields &f) { f.frameNum = 0; });
    add("first macroblock outside the picture", false, [](Fields &f) { f.firstMb = 99; });
    // One reference is active by default, and these are two commands before the closing 3.
    add("reordering longer than the active count", false, [](Fields &f) { f.reordering = {0, 0, 0, 0, 3}; });
    add("unknown reordering command", false, [](Fields &f) { f.reordering = {4, 0, 3}; });
    // num_ref_frames 2: long-term indices 0 and 1 at most.
    add("long_term_pic_num 2 in reordering", false, [](Fields &f) { f.reordering = {2, 2, 3}; });
    add("long_term_pic_num 2 in operation 2", false, [](Fields &f) { f.markingFlag = 1, f.mmco = {2, 2}; });
    add("long_term_frame_idx 2 in operation 3", false, [](Fields &f) { f.markingFlag = 1, f.mmco = {3, 0, 2}; });
    add("max_long_term_frame_idx_plus1 3", false, [](Fields &f) { f.markingFlag = 1, f.mmco = {4, 3}; });
    add("long_term_frame_idx 2 in operation 6", false, [](Fields &f) { f.markingFlag = 1, f.mmco = {6, 2}; });
    add("unknown marking operation", false, [](Fields &f) { f.markingFlag = 1, f.mmco = {7, 0}; });
    // 26 + 26 = 52, one above the highest QP.
    add("slice QP above 51", false, [](Fields &f) { f.qpDelta = 26; });
    add("deblocking idc 3", false, [](Fields &f) { f.idc = 3; });
    add("alpha offset beyond 6", false, [](Fields &f) { f.alphaDiv2 = 7; });
    add(
        "weighted prediction", false, [](Fields &) {}, 1);
    add(
        "truncated", false, [](Fields &) {}, 0, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Weighted prediction is switched on in the PPS, not in the slice header, so it is set for
        // every case and cleared after the loop.
        pps[0].weighted_pred_flag = c.weighted;
        idr(c.isIdr);
        EXPECT_EQ(-1, parse(craft(c.f, c.truncate)));
    }
    pps[0].weighted_pred_flag = 0;

    // One active reference: one command and the final 3 are accepted.
    idr(false);
    Fields ok;
    ok.reordering = {0, 0, 3};
    EXPECT_GT(parse(craft(ok)), 0);
    EXPECT_EQ(2, hdr.reordering.count);
    Fields tooMany;
    tooMany.reordering = {0, 0, 0, 0, 3};
    EXPECT_EQ(-1, parse(craft(tooMany)));

    sps[0].chroma_format_idc = 3;
    pps[0].entropy_coding_mode_flag = 1;
    EXPECT_EQ(-1, parse(craft(ok)));
}

// Sets the previous picture's state directly and compares the computed count with values worked
// out by hand.
TEST(PictureOrderCount, Types)
{
    TrovSps sps;
    sps.log2_max_frame_num_minus4 = 0; // MaxFrameNum 16
    sps.log2_max_pic_order_cnt_lsb_minus4 = 4; // MaxLsb 256
    TrovPocState st;
    TrovSliceHeader h;
    struct Row {
        const char *name;
        int type, prevMsb, prevLsb, prevFrameNum, prevOffset, idr, refIdc, frameNum, lsb, poc;
    };
    // First row: lsb 5 after 250 drops by 245, at least half of 256, so the msb rises to 256 and
    // the count is 261. In the wrapping type 2 row, frame_num 0 after 15 adds 16, and twice 16 is
    // 32.
    const Row rows[] = {
        {"lsb wraps forwards", 0, 0, 250, 0, 0, 0, 1, 1, 5, 261},
        {"lsb steps back", 0, 256, 5, 0, 0, 0, 1, 1, 250, 250},
        {"IDR resets", 0, 512, 7, 0, 0, 1, 3, 0, 4, 4},
        {"type 2 reference", 2, 0, 0, 2, 0, 0, 1, 3, 0, 6},
        {"type 2 non-reference", 2, 0, 0, 2, 0, 0, 0, 3, 0, 5},
        {"type 2 frame_num wraps", 2, 0, 0, 15, 0, 0, 1, 0, 0, 32},
        {"type 2 IDR", 2, 0, 0, 9, 16, 1, 1, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sps.pic_order_cnt_type = r.type;
        st.prevPicOrderCntMsb = r.prevMsb;
        st.prevPicOrderCntLsb = r.prevLsb;
        st.prevFrameNum = r.prevFrameNum;
        st.prevFrameNumOffset = r.prevOffset;
        h.idrFlag = r.idr;
        h.nal_ref_idc = r.refIdc;
        h.frame_num = r.frameNum;
        h.pic_order_cnt_lsb = r.lsb;
        trovComputePoc(&sps, &st, &h);
        EXPECT_EQ(r.poc, h.poc);
    }
    // Type 1: two reference frames per cycle with offsets 2 and 4.
    sps.pic_order_cnt_type = 1;
    sps.num_ref_frames_in_pic_order_cnt_cycle = 2;
    sps.offset_for_ref_frame[0] = 2;
    sps.offset_for_ref_frame[1] = 4;
    sps.offset_for_non_ref_pic = -1;
    st = TrovPocState{};
    h.idrFlag = 0;
    h.nal_ref_idc = 1;
    h.frame_num = 3; // absFrameNum 3: one cycle (6) plus the first offset (2)
    h.delta_pic_order_cnt[0] = 1;
    trovComputePoc(&sps, &st, &h);
    EXPECT_EQ(9, h.poc);
    // With absFrameNum 2 the expected count is 2 + 4 = 6, then -1 for a non-reference picture,
    // then +1 from delta_pic_order_cnt, which is still set: 6.
    h.nal_ref_idc = 0; // absFrameNum 2: one cycle, then -1
    trovComputePoc(&sps, &st, &h);
    EXPECT_EQ(6, h.poc);
}

// ---- libx264 streams against ffmpeg's header trace ----------------------

// Slice header fields as libavcodec's trace_headers filter reads them, in
// order; the first value of each name.
std::vector<std::map<std::string, long>> tracedSliceHeaders(const std::vector<uint8_t> &stream)
{
    std::vector<std::map<std::string, long>> out;
    for (const TracedUnit &u : traceSliceHeaders(stream)) {
        // A name without values gets no entry, so the caller can use count() to tell an absent
        // field from a zero one.
        out.emplace_back();
        for (const auto &[name, values] : u.values)
            if (!values.empty())
                out.back()[name] = static_cast<long>(values.front());
    }
    return out;
}

struct StreamCase {
    const char *name;
    int width, height, frames;
    const char *options;
};

class SliceHeaderX264 : public ::testing::TestWithParam<StreamCase> { };

// Walks the stream as a decoder would, storing parameter sets and tracking open pictures, and
// pairs the n-th slice with the n-th traced header.
TEST_P(SliceHeaderX264, EveryHeaderMatchesFfmpegsTrace)
{
    const StreamCase &c = GetParam();
    auto s = makeX264Stream(std::string("hdr_") + c.name, c.width, c.height, c.frames, c.options);
    ASSERT_FALSE(s.empty());
    auto traced = tracedSliceHeaders(s);
    ASSERT_FALSE(traced.empty());

    std::unique_ptr<TrovSps[]> sps(new TrovSps[TROV_MAX_SPS_ID + 1]);
    std::unique_ptr<TrovPps[]> pps(new TrovPps[TROV_MAX_PPS_ID + 1]);
    TrovPocState poc;
    TrovOpenPictureId open;
    TrovSliceHeader hdr, last;
    size_t slice = 0;
    int pictures = 0;
    for (const Unit &u : splitAnnexB(s)) {
        const int type = s[u.offset] & 0x1f;
        std::vector<uint8_t> rbsp(u.size + TROV_RBSP_SLACK);
        // The offset points at the NAL unit header byte, which is skipped here and read separately
        // for the type and nal_ref_idc.
        const long n = trovEbspToRbsp(rbsp.data(), rbsp.size(), &s[u.offset + 1], u.size - 1, TROV_RBSP_SLACK);
        ASSERT_GE(n, 0);
        TrovBitReader br;
        trovBitReaderInit(&br, rbsp.data(), static_cast<int>(n));
        if (type == 7) {
            TrovSps x;
            ASSERT_EQ(0, trovParseSps(&br, &x)) << trovLastErrorText();
            // The id is known only after parsing, so the set is read into a local first. The SPS
            // must be stored before a PPS that follows, as trovParsePps looks into this array.
            sps[x.seq_parameter_set_id] = x;
            open.newPictureHint = 1;
        } else if (type == 8) {
            TrovPps x;
            ASSERT_EQ(0, trovParsePps(&br, sps.get(), &x));
            pps[x.pic_parameter_set_id] = x;
            open.newPictureHint = 1;
        } else if (type == 6) {
            open.newPictureHint = 1;
        } else if (type == 1 || type == 5) {
            SCOPED_TRACE(slice);
            ASSERT_LT(slice, traced.size());
            auto &t = traced[slice++];
            hdr.idrFlag = type == 5;
            hdr.nal_ref_idc = (s[u.offset] >> 5) & 3;
            const int rc = trovReadSliceHeader(&br, sps.get(), pps.get(), &poc, &open, &hdr);
            ASSERT_GT(rc, 0);
            // Indexing the map yields 0 for a field the trace lacks, which fits the alpha offset
            // when deblocking is off. Fields whose absence does not mean 0, such as the active
            // reference count, are guarded with count().
            EXPECT_EQ(t["first_mb_in_slice"], hdr.first_mb_in_slice);
            EXPECT_EQ(t["slice_type"] % 5, hdr.slice_type);
            EXPECT_EQ(t["frame_num"], hdr.frame_num);
            EXPECT_EQ(t["slice_qp_delta"], hdr.slice_qp_delta);
            EXPECT_EQ(t["disable_deblocking_filter_idc"], hdr.disable_deblocking_filter_idc);
            EXPECT_EQ(2 * t["slice_alpha_c0_offset_div2"], hdr.sliceAlphaOffset);
            if (t.count("num_ref_idx_l0_active_minus1"))
                EXPECT_EQ(t["num_ref_idx_l0_active_minus1"] + 1, hdr.num_ref_idx_active);
            if (t.count("pic_order_cnt_lsb"))
                EXPECT_EQ(t["pic_order_cnt_lsb"], hdr.pic_order_cnt_lsb);
            if (t.count("cabac_init_idc"))
                EXPECT_EQ(t["cabac_init_idc"], hdr.cabac_init_idc);
            // The encoder's slices come in order, so a picture begins exactly where the first
            // macroblock is 0.
            EXPECT_EQ(t["first_mb_in_slice"] == 0, rc != TROV_SLICE_SAME_PICTURE);
            if (rc != TROV_SLICE_SAME_PICTURE) {
                if (pictures > 0 && !hdr.idrFlag)
                    EXPECT_GT(hdr.poc, last.poc) << "order counts rise without B frames";
                if (pictures > 0)
                    trovUpdatePocState(&poc, &last, 0);
                // The state has just moved on to the previous picture, so the count is computed
                // again from it. Doing this before the update would measure against an older
                // picture.
                trovComputePoc(hdr.sps, &poc, &hdr);
                trovOpenPicture(&open, &hdr);
                ++pictures;
            }
            // Kept for every slice, so at the next picture it holds the final slice of the one
            // before.
            last = hdr;
        }
    }
    // Catches slices left over in the trace, which the bound check inside the loop cannot see.
    EXPECT_EQ(traced.size(), slice);
    EXPECT_EQ(c.frames, pictures);
}

// B frames and weighted prediction are disabled for the high profile because the parser refuses
// both. Each keyint given is below the frame count, which brings in a second IDR picture. 174x98
// is not a multiple of 16, so its coded size of 176x112 needs cropping.
const StreamCase kStreams[] = {
    {"baseline", 176, 144, 8, "-profile:v baseline -x264-params keyint=4"},
    {"high_cabac_slices", 352, 288, 8,
     "-profile:v high -x264-params bframes=0:weightp=0:slices=4:ref=3:keyint=5:8x8dct=1"},
    {"odd_size_high", 174, 98, 6, "-profile:v high -x264-params bframes=0:weightp=0:ref=2"},
};
// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique.
INSTANTIATE_TEST_SUITE_P(Streams, SliceHeaderX264, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

} // namespace
