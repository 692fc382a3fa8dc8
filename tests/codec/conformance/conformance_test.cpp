// TROV's decoder against libavcodec on streams of libx264, OpenH264 and
// TROV's own encoder: every frame's cropped planes must match bit for bit,
// and TROV's own streams must also decode to the encoder's reconstruction.
#include <gtest/gtest.h>

#include <functional>

#include "conformance_cases.h"
#include "conformance_harness.h"

namespace conformance {
namespace {

std::string firstErrors(const std::vector<std::string> &errors)
{
    std::string out;
    for (size_t i = 0; i < errors.size() && i < 3; ++i)
        out += "\n  " + errors[i];
    if (errors.size() > 3)
        out += "\n  ... " + std::to_string(errors.size() - 3) + " more";
    return out;
}

class DecoderConformance : public ::testing::TestWithParam<Case> { };

TEST_P(DecoderConformance, MatchesLibavcodecFrameByFrame)
{
    if (GetParam().missing)
        std::printf("pending: %s\n", GetParam().missing);
    const Stream &s = streamOf(GetParam());
    ASSERT_TRUE(s.error.empty()) << s.error;
    ASSERT_FALSE(s.accessUnits.empty());
    const Decoded ref = decodeLibav(s);
    ASSERT_TRUE(ref.errors.empty()) << "libavcodec:" << firstErrors(ref.errors);
    ASSERT_EQ(ref.pictures.size(), s.accessUnits.size());
    ASSERT_EQ(ref.pictures[0].width, s.width);
    ASSERT_EQ(ref.pictures[0].height, s.height);

    const Decoded got = decodeTrov(s);
    EXPECT_TRUE(got.errors.empty()) << "TROV:" << firstErrors(got.errors);
    EXPECT_EQ(comparePictures(ref.pictures, got.pictures), "");
    if (!s.reconstruction.empty()) {
        EXPECT_EQ(comparePictures(s.reconstruction, got.pictures), "") << "against the encoder's reconstruction";
    }
}

std::string caseName(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Live, DecoderConformance, ::testing::ValuesIn(casesWhere(true)), caseName);
INSTANTIATE_TEST_SUITE_P(DISABLED_Pending, DecoderConformance, ::testing::ValuesIn(casesWhere(false)), caseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DecoderConformance);

// With stopAtLastMb (the sharing receiver) each picture is finished by its
// own last macroblock, without waiting for the next access unit.
class StopAtLastMacroblock : public ::testing::TestWithParam<Case> { };

TEST_P(StopAtLastMacroblock, GivesEachPictureAtItsLastMacroblock)
{
    const Stream &s = streamOf(GetParam());
    ASSERT_TRUE(s.error.empty()) << s.error;
    const Decoded ref = decodeLibav(s);
    ASSERT_TRUE(ref.errors.empty()) << "libavcodec:" << firstErrors(ref.errors);
    TrovDecoder dec(1);
    ASSERT_TRUE(dec.valid());
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
        EXPECT_TRUE(dec.feed(s.accessUnits[i].data(), s.accessUnits[i].size())) << dec.lastError;
        ASSERT_EQ(dec.pictures.size(), i + 1) << "access unit " << i << " did not finish its picture";
    }
    EXPECT_EQ(comparePictures(ref.pictures, dec.pictures), "");
}

std::vector<Case> stopAtLastMbCases()
{
    std::vector<Case> out;
    for (auto &c : allCases())
        for (const char *n : {"trov_share_176x144", "trov_share_odd_200x124", "x264_baseline_4_slices_320x240",
                              "x264_high_slices_max_400_bytes_320x240"})
            if (std::string(c.name) == n)
                out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Live, StopAtLastMacroblock, ::testing::ValuesIn(stopAtLastMbCases()),
                         [](const auto &i) { return std::string(i.param.name); });

// The reference side of the comparison: libavcodec decodes TROV's own
// streams to the encoder's reconstruction. This holds independently of the
// decoder and tells an encoder fault from a decoder fault.
class EncoderReference : public ::testing::TestWithParam<Case> { };

TEST_P(EncoderReference, LibavcodecDecodesToTheReconstruction)
{
    const Stream &s = streamOf(GetParam());
    ASSERT_TRUE(s.error.empty()) << s.error;
    ASSERT_EQ(s.reconstruction.size(), s.accessUnits.size());
    const Decoded ref = decodeLibav(s);
    ASSERT_TRUE(ref.errors.empty()) << "libavcodec:" << firstErrors(ref.errors);
    EXPECT_EQ(comparePictures(s.reconstruction, ref.pictures), "");
}

INSTANTIATE_TEST_SUITE_P(Trov, EncoderReference, ::testing::ValuesIn(trovCases()), caseName);

// Parameter sets of another size slipped in before a P picture (same ids)
// are not activated before an IDR: the decoder reports the P pictures that
// refer to them as errors (so the receiver asks for a key frame), never
// changes its geometry there, and decodes again from the next IDR with
// proper parameter sets.
TEST(HostileInput, NewParameterSetsWaitForAnIdr)
{
    Stream a = encodeX264(makeSequence(176, 144, 6), X264Options{});
    const Stream b = encodeX264(makeSequence(320, 240, 1), X264Options{});
    ASSERT_TRUE(a.error.empty() && b.error.empty()) << a.error << b.error;
    a.accessUnits.push_back(a.accessUnits[0]); // the key frame asked for
    // b's first access unit starts with its SPS and PPS: take the bytes up
    // to its first SEI or slice.
    const auto &b0 = b.accessUnits[0];
    size_t cut = 0;
    for (size_t k = 0; k + 3 < b0.size(); ++k)
        if (b0[k] == 0 && b0[k + 1] == 0 && b0[k + 2] == 1 && ((b0[k + 3] & 0x1f) == 5 || (b0[k + 3] & 0x1f) == 6)) {
            cut = k > 0 && b0[k - 1] == 0 ? k - 1 : k;
            break;
        }
    ASSERT_GT(cut, 0u);
    Stream hostile = a;
    hostile.accessUnits[3].insert(hostile.accessUnits[3].begin(), b0.begin(), b0.begin() + static_cast<long>(cut));
    const Decoded ref = decodeLibav(a);
    ASSERT_TRUE(ref.errors.empty());
    ASSERT_EQ(ref.pictures.size(), 7u);

    TrovDecoder dec;
    std::vector<bool> ok;
    for (const auto &au : hostile.accessUnits)
        ok.push_back(dec.feed(au.data(), au.size()));
    dec.finish();
    EXPECT_TRUE(ok[0] && ok[1] && ok[2]);
    EXPECT_FALSE(ok[3]) << "a P picture under changed parameter sets was not reported";
    for (const Picture &p : dec.pictures) {
        EXPECT_EQ(p.width, 176);
        EXPECT_EQ(p.height, 144);
    }
    ASSERT_GE(dec.pictures.size(), 4u);
    EXPECT_EQ(comparePictures({ref.pictures.begin(), ref.pictures.begin() + 3},
                              {dec.pictures.begin(), dec.pictures.begin() + 3}),
              "");
    EXPECT_EQ(comparePictures({ref.pictures.back()}, {dec.pictures.back()}), "") << "no recovery at the IDR";
}

// Streams beyond what the decoder takes (more reference frames than its
// frame stores, weighted prediction) are refused with an error status, so
// the receiver knows, and never shown as pictures that differ from what
// they should be.
struct Unsupported {
    const char *name;
    std::function<Stream()> make;
};

void PrintTo(const Unsupported &u, std::ostream *os) { *os << u.name; }

class UnsupportedStream : public ::testing::TestWithParam<Unsupported> { };

TEST_P(UnsupportedStream, IsRefusedWithAnErrorStatus)
{
    const Stream s = GetParam().make();
    ASSERT_TRUE(s.error.empty()) << s.error;
    const Decoded ref = decodeLibav(s);
    ASSERT_TRUE(ref.errors.empty());
    const Decoded got = decodeTrov(s);
    EXPECT_FALSE(got.errors.empty());
    // What is shown must be right: TROV shows the leading pictures it can
    // decode (decode order is display order up to the first B picture).
    const size_t n = std::min(got.pictures.size(), ref.pictures.size());
    EXPECT_LT(got.pictures.size(), ref.pictures.size());
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(md5Hex(got.pictures[i]), md5Hex(ref.pictures[i])) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Refusals, UnsupportedStream,
                         ::testing::Values(Unsupported{"ref_16",
                                                       [] {
                                                           X264Options o;
                                                           o.refs = 16;
                                                           return encodeX264(makeSequence(176, 144, 4), o);
                                                       }},
                                           Unsupported{"weighted_prediction",
                                                       [] {
                                                           X264Options o;
                                                           o.profile = "high";
                                                           o.cabac = true;
                                                           // High, not Main: the refusal must
                                                           // come from the weights, not the SPS.
                                                           o.transform8x8 = true;
                                                           o.weightp = 2;
                                                           return encodeX264(
                                                               makeSequence(176, 144, 6, Content::Gradient), o);
                                                       }}),
                         [](const auto &i) { return std::string(i.param.name); });

// The comparison itself must see a one-sample change anywhere, a missing
// picture and a size change.
TEST(PictureComparison, FindsEveryKindOfDifference)
{
    const std::vector<Picture> a = makeSequence(48, 32, 3);
    EXPECT_EQ(comparePictures(a, a), "");
    struct Edit {
        size_t frame, offset;
    };
    const size_t luma = 48 * 32, chroma = 24 * 16;
    for (const Edit e : {Edit{0, 0}, Edit{1, luma - 1}, Edit{2, luma + 5}, Edit{2, luma + chroma + chroma - 1}}) {
        std::vector<Picture> b = a;
        b[e.frame].planes[e.offset] ^= 1;
        const std::string r = comparePictures(a, b);
        EXPECT_NE(r.find("frame " + std::to_string(e.frame)), std::string::npos) << r;
    }
    std::vector<Picture> shorter(a.begin(), a.end() - 1);
    EXPECT_NE(comparePictures(a, shorter), "");
    std::vector<Picture> resized = a;
    resized[1].width = 46;
    EXPECT_NE(comparePictures(a, resized), "");
}

} // namespace
} // namespace conformance
