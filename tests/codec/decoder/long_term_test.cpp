// Long-term reference pictures, decoded by TROV and by libavcodec (one
// thread) and compared frame by frame:
// - OpenH264 with its long-term references on, as a loss-recovering camera
//   encoder writes them: the IDR stored as long-term, operations 1, 4 and 6,
//   and list 0 reordered to a long-term picture (command 2);
// - libx264 streams whose slice headers were given long-term marking
//   (operations 2, 3, 4, 6, the IDR's long_term_reference_flag) and list
//   commands by the support library's writer, following a scenario in which
//   indices outlive the picture that set their limit, long-term pictures
//   sit behind the short-term ones in list 0 and survive the sliding
//   window.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conformance_harness.h"
#include "ffmpeg_trace.h"
#include "reference_syntax_writer.h"

namespace conformance {
namespace {

using codec_support::ListCommand;
using codec_support::MarkingOp;
using codec_support::PictureReferenceSyntax;

std::string firstError(const std::vector<std::string> &errors) { return errors.empty() ? "" : errors[0]; }

void expectSameAsLibavcodec(const Stream &s)
{
    const Decoded ref = decodeLibav(s);
    ASSERT_TRUE(ref.errors.empty()) << "libavcodec: " << firstError(ref.errors);
    ASSERT_EQ(ref.pictures.size(), s.accessUnits.size());
    const Decoded got = decodeTrov(s);
    EXPECT_TRUE(got.errors.empty()) << "TROV: " << firstError(got.errors);
    ASSERT_EQ(got.pictures.size(), ref.pictures.size());
    for (size_t f = 0; f < ref.pictures.size(); ++f)
        EXPECT_EQ(md5Hex(got.pictures[f]), md5Hex(ref.pictures[f])) << "frame " << f;
    EXPECT_EQ(comparePictures(ref.pictures, got.pictures), "");
}

// How often the stream's slice headers use each piece of long-term syntax.
struct LongTermUse {
    int idrFlag = 0, command2 = 0;
    int operation[7] = {};
};
LongTermUse longTermUse(const Stream &s)
{
    LongTermUse u;
    for (const TracedUnit &h : traceSliceHeaders(joinAccessUnits(s))) {
        for (const auto &kv : h.values) {
            if (kv.first == "long_term_reference_flag")
                u.idrFlag += static_cast<int>(std::count(kv.second.begin(), kv.second.end(), 1));
            if (kv.first == "modification_of_pic_nums_idc")
                u.command2 += static_cast<int>(std::count(kv.second.begin(), kv.second.end(), 2));
            if (kv.first == "memory_management_control_operation")
                for (int64_t op : kv.second)
                    if (op >= 0 && op <= 6)
                        ++u.operation[op];
        }
    }
    return u;
}

// ---- OpenH264 ----------------------------------------------------------

struct OpenH264Case {
    const char *name;
    int width, height, frames;
    Content content;
    bool cabac;
    int refs;
    int markPeriod;
    int intraPeriod;
    int sliceMode, sliceArgument;
};

const OpenH264Case kOpenH264Cases[] = {
    // name                     w    h    fr  content            cabac refs mark intra slices
    {"cavlc_mark10", 160, 96, 60, Content::Shapes, false, 4, 10, 0, 0, 0},
    {"cavlc_mark5_idr25", 128, 96, 60, Content::FastPan, false, 3, 5, 25, 0, 0},
    {"cabac_mark8", 176, 144, 50, Content::Noise, true, 4, 8, 0, 0, 0},
    {"cabac_mark12_slices3", 160, 128, 50, Content::Shapes, true, 4, 12, 0, 1, 3},
};

class OpenH264LongTerm : public ::testing::TestWithParam<OpenH264Case> { };

TEST_P(OpenH264LongTerm, DecodesAsLibavcodecFrameByFrame)
{
    const OpenH264Case &c = GetParam();
    OpenH264Options o;
    o.cabac = c.cabac;
    o.highProfile = c.cabac; // TROV takes CABAC in High profile only
    o.refs = c.refs;
    o.longTermReference = true;
    o.ltrMarkPeriod = c.markPeriod;
    o.intraPeriod = c.intraPeriod;
    o.sliceMode = c.sliceMode;
    o.sliceArgument = c.sliceArgument;
    o.bitrate = 300000;
    const Stream s = encodeOpenH264(makeSequence(c.width, c.height, c.frames, c.content), o);
    ASSERT_TRUE(s.error.empty()) << s.error;
    const LongTermUse u = longTermUse(s);
    EXPECT_GT(u.idrFlag, 0) << "no IDR stored as long-term";
    EXPECT_GT(u.command2, 0) << "list 0 never reordered to a long-term picture";
    EXPECT_GT(u.operation[6], 0) << "no picture marked long-term";
    expectSameAsLibavcodec(s);
}

INSTANTIATE_TEST_SUITE_P(OpenH264, OpenH264LongTerm, ::testing::ValuesIn(kOpenH264Cases),
                         [](const ::testing::TestParamInfo<OpenH264Case> &i) { return std::string(i.param.name); });

// ---- libx264 with long-term syntax written in ---------------------------

// One picture of a scenario. Operations 1 and 3 name their short-term
// picture by frame_num here; the model turns that into
// difference_of_pic_nums_minus1.
struct Step {
    bool longTermIdr = false;
    std::vector<MarkingOp> ops;
    std::vector<ListCommand> list0;
};

// The marking as the standard keeps it, just enough to keep a scenario
// conformant: while the operations would leave more than num_ref_frames
// pictures, an operation 1 ending the oldest short-term picture goes in
// front. Returns the headers' syntax per picture, or fails the test.
std::vector<PictureReferenceSyntax> planOf(const std::vector<Step> &steps, const std::vector<bool> &idr,
                                           int numRefFrames)
{
    struct Ref {
        int frameNum;
        int longTerm; // -1 short-term
    };
    std::vector<Ref> refs;
    std::vector<PictureReferenceSyntax> plan(idr.size());
    int frameNum = 0;
    auto oldestShort = [&](int except) {
        int pick = -1;
        for (size_t i = 0; i < refs.size(); ++i)
            if (refs[i].longTerm < 0 && refs[i].frameNum != except &&
                (pick < 0 || refs[i].frameNum < refs[static_cast<size_t>(pick)].frameNum))
                pick = static_cast<int>(i);
        return pick;
    };
    auto dropLongTerm = [&](auto pred) {
        refs.erase(std::remove_if(refs.begin(), refs.end(), [&](const Ref &r) { return r.longTerm >= 0 && pred(r); }),
                   refs.end());
    };
    for (size_t t = 0; t < idr.size(); ++t) {
        const Step step = t < steps.size() ? steps[t] : Step{};
        PictureReferenceSyntax &p = plan[t];
        p.list0 = step.list0;
        if (idr[t]) {
            frameNum = 0;
            refs = {{0, step.longTermIdr ? 0 : -1}};
            p.longTermIdr = step.longTermIdr;
            continue;
        }
        ++frameNum;
        if (step.ops.empty()) {
            // Sliding window.
            if (static_cast<int>(refs.size()) >= numRefFrames) {
                const int o = oldestShort(-1);
                EXPECT_GE(o, 0) << "picture " << t << ": the sliding window finds no short-term picture";
                if (o >= 0)
                    refs.erase(refs.begin() + o);
            }
            refs.push_back({frameNum, -1});
            continue;
        }
        int target3 = -1;
        for (const MarkingOp &m : step.ops)
            if (m.op == 3)
                target3 = m.arg1;
        int currentLongTerm = -1;
        std::vector<MarkingOp> ops;
        for (MarkingOp m : step.ops) {
            switch (m.op) {
            case 1:
                refs.erase(std::remove_if(refs.begin(), refs.end(),
                                          [&](const Ref &r) { return r.longTerm < 0 && r.frameNum == m.arg1; }),
                           refs.end());
                m.arg1 = frameNum - m.arg1 - 1;
                break;
            case 2: dropLongTerm([&](const Ref &r) { return r.longTerm == m.arg1; }); break;
            case 3:
                dropLongTerm([&](const Ref &r) { return r.longTerm == m.arg2; });
                for (Ref &r : refs)
                    if (r.longTerm < 0 && r.frameNum == m.arg1)
                        r.longTerm = m.arg2;
                m.arg1 = frameNum - m.arg1 - 1;
                break;
            case 4: dropLongTerm([&](const Ref &r) { return r.longTerm >= m.arg1; }); break;
            case 6:
                dropLongTerm([&](const Ref &r) { return r.longTerm == m.arg1; });
                currentLongTerm = m.arg1;
                break;
            default: ADD_FAILURE() << "operation " << m.op << " is not modelled";
            }
            ops.push_back(m);
        }
        while (static_cast<int>(refs.size()) + 1 > numRefFrames) {
            const int o = oldestShort(target3);
            if (o < 0) {
                ADD_FAILURE() << "picture " << t << " leaves more than num_ref_frames references";
                break;
            }
            ops.insert(ops.begin(), MarkingOp{1, frameNum - refs[static_cast<size_t>(o)].frameNum - 1, 0});
            refs.erase(refs.begin() + o);
        }
        refs.push_back({frameNum, currentLongTerm});
        p.marking = ops;
    }
    return plan;
}

bool isIdrAccessUnit(const std::vector<uint8_t> &au)
{
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 31) == 5)
            return true;
    return false;
}

// Pictures 0 and 12 are IDRs (keyint 12, no scene cuts); num_ref_frames 4.
// Comments give the references after each picture (L<idx>=frame_num).
const std::vector<Step> kScenario = {
    /* 0 */ {true, {}, {}}, // L0=0
    /* 1 */ {},
    {},
    {}, // L0=0, 1, 2, 3
    /* 4 */ {false, {{4, 3, 0}}, {}}, // three indices; 1 goes for 4
    /* 5 */ {false, {{3, 2, 1}}, {}}, // L1=2; 3 goes for 5
    /* 6 */ {false, {{6, 2, 0}}, {{2, 1}}}, // list L1 first; L2=6; 4 goes
    /* 7 */ {false, {{2, 0, 0}}, {{2, 2}, {2, 0}}}, // list L2, L0 first; L0 ends
    /* 8 */ {}, // sliding window passes over L1, L2
    /* 9 */ {false, {{4, 2, 0}}, {}}, // two indices: L2 ends
    /* 10 */ {false, {{3, 9, 0}, {6, 1, 0}}, {}}, // L0=9, L1=10 (2 ends)
    /* 11 */ {false, {}, {{2, 1}, {0, 2}}}, // list L1, then 8 first
    /* 12 */ {false, {}, {}}, // IDR without the flag: no index
    /* 13 */ {false, {{4, 1, 0}, {6, 0, 0}}, {}}, // L0=13
    /* 14 */ {false, {}, {{2, 0}}},
};

struct RewriteCase {
    const char *name;
    int width, height;
    Content content;
    bool cabac, transform8x8;
    int slices;
};

const RewriteCase kRewriteCases[] = {
    {"cavlc", 96, 64, Content::Shapes, false, false, 0},
    {"cavlc_slices2", 112, 80, Content::FastPan, false, false, 2},
    {"cabac_8x8", 96, 80, Content::Noise, true, true, 0},
    {"cabac_slices3", 128, 96, Content::Shapes, true, false, 3},
};

Stream x264Source(const RewriteCase &c, int frames)
{
    X264Options o;
    o.profile = c.cabac || c.transform8x8 ? "high" : "baseline";
    o.cabac = c.cabac;
    o.transform8x8 = c.transform8x8;
    o.jvtMatrices = !c.transform8x8 && c.cabac; // keeps a CABAC stream High
    o.allPartitions = true;
    o.refs = 4;
    o.keyint = 12;
    o.scenecut = false;
    o.qp = 24;
    o.sliceCount = c.slices;
    Stream s = encodeX264(makeSequence(c.width, c.height, frames, c.content), o);
    s.name = c.name;
    return s;
}

class WrittenLongTerm : public ::testing::TestWithParam<RewriteCase> { };

// The writer alone: headers rewritten with the sliding window and no
// commands decode in libavcodec exactly as the stream did.
TEST_P(WrittenLongTerm, PlainRewriteKeepsThePictures)
{
    const Stream src = x264Source(GetParam(), 8);
    ASSERT_TRUE(src.error.empty()) << src.error;
    Stream plain = src;
    ASSERT_EQ("", codec_support::rewriteReferenceSyntax(src.accessUnits, {}, &plain.accessUnits));
    const Decoded a = decodeLibav(src), b = decodeLibav(plain);
    ASSERT_TRUE(b.errors.empty()) << firstError(b.errors);
    EXPECT_EQ(comparePictures(a.pictures, b.pictures), "");
}

TEST_P(WrittenLongTerm, DecodesAsLibavcodecFrameByFrame)
{
    const int frames = 18;
    const Stream src = x264Source(GetParam(), frames);
    ASSERT_TRUE(src.error.empty()) << src.error;
    ASSERT_EQ(src.accessUnits.size(), static_cast<size_t>(frames));
    std::vector<bool> idr;
    for (const auto &au : src.accessUnits)
        idr.push_back(isIdrAccessUnit(au));
    ASSERT_TRUE(idr[0] && idr[12]) << "libx264 put its IDRs elsewhere";
    const std::vector<TracedUnit> sets = traceParameterSets(src.accessUnits[0]);
    ASSERT_FALSE(sets.empty());
    const std::vector<PictureReferenceSyntax> plan =
        planOf(kScenario, idr, static_cast<int>(sets[0].get("max_num_ref_frames")));
    Stream s = src;
    ASSERT_EQ("", codec_support::rewriteReferenceSyntax(src.accessUnits, plan, &s.accessUnits));
    const LongTermUse u = longTermUse(s);
    EXPECT_GT(u.idrFlag, 0);
    EXPECT_GT(u.command2, 0);
    for (int op : {1, 2, 3, 4, 6})
        EXPECT_GT(u.operation[op], 0) << "operation " << op;
    expectSameAsLibavcodec(s);
}

INSTANTIATE_TEST_SUITE_P(X264, WrittenLongTerm, ::testing::ValuesIn(kRewriteCases),
                         [](const ::testing::TestParamInfo<RewriteCase> &i) { return std::string(i.param.name); });

} // namespace
} // namespace conformance
