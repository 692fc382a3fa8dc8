// The decoder's call protocol around whole pictures, on a libx264 stream
// (made in process) checked against what libavcodec decodes: when a picture
// is handed out, with and without stopAtLastMb, a buffer of the next
// picture while one is open, and ignored units between the ones that
// count. The pictures also pin the open picture's store being written in
// place (no copy of the previous picture first).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_fixture.h"
#include "slice_dec.h"
#include "trov.h"

namespace {

using testing_streams::Unit;

constexpr int kWidth = 176;
constexpr int kHeight = 144;
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

std::vector<uint8_t> withStartCode(const std::vector<uint8_t> &s, const Unit &u)
{
    std::vector<uint8_t> out = {0, 0, 0, 1};
    out.insert(out.end(), s.begin() + static_cast<long>(u.offset), s.begin() + static_cast<long>(u.offset + u.size));
    return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Decoder {
    explicit Decoder(int stopAtLastMb) : h(trovDecoderCreate(stopAtLastMb)) { }
    ~Decoder() { trovDecoderDestroy(h); }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    TrovHandle h;
    const uint8_t *picture = nullptr;
    int width = 0, height = 0;
    int feed(const std::vector<uint8_t> *bytes)
    {
        int fmt = 0, type = 0;
        picture = nullptr;
        return trovDecoderDecode(h, bytes ? bytes->data() : nullptr, bytes ? static_cast<int>(bytes->size()) : 0,
                                 &picture, &width, &height, &fmt, &type);
    }
    std::vector<uint8_t> shown() const
    {
        if (!picture || width != kWidth || height != kHeight)
            return {};
        return std::vector<uint8_t>(picture, picture + kFrameBytes);
    }
};

// Three pictures (IDR, P, P) of a Baseline stream, one slice each, and the
// frames libavcodec makes of them.
class PictureWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string name = "walk";
        const std::vector<uint8_t> s =
            testing_streams::makeX264Stream(name, kWidth, kHeight, 3, "-profile:v baseline -x264-params keyint=30");
        for (const Unit &u : testing_streams::splitAnnexB(s)) {
            const int type = s[u.offset] & 0x1f;
            if (type == 7 && sps.empty())
                sps = withStartCode(s, u);
            else if (type == 8 && pps.empty())
                pps = withStartCode(s, u);
            else if (type == 5 || type == 1)
                slices.push_back(withStartCode(s, u));
        }
        for (std::vector<uint8_t> &f : codec_streams::decodeLibav(s).frames)
            if (f.size() == kFrameBytes)
                frames.push_back(std::move(f));
    }
    void SetUp() override
    {
        if (sps.empty() || pps.empty() || slices.size() != 3 || frames.size() != 3)
            GTEST_FAIL() << "libx264 or libavcodec made no stream of three pictures";
    }
    static std::vector<uint8_t> sps, pps;
    static std::vector<std::vector<uint8_t>> slices;
    static std::vector<std::vector<uint8_t>> frames;
};
std::vector<uint8_t> PictureWalk::sps;
std::vector<uint8_t> PictureWalk::pps;
std::vector<std::vector<uint8_t>> PictureWalk::slices;
std::vector<std::vector<uint8_t>> PictureWalk::frames;

TEST_F(PictureWalk, WholeIdrSliceWaitsForTheNextCallOrNullData)
{
    Decoder d(0);
    const std::vector<uint8_t> first = cat({sps, pps, slices[0]});
    EXPECT_EQ(TROV_SLICE_NEW_PICTURE, d.feed(&first));
    EXPECT_EQ(TROV_DECODE_PICTURE, d.feed(nullptr));
    EXPECT_EQ(frames[0], d.shown());
    // Nothing is open any more.
    EXPECT_EQ(TROV_DECODE_ERROR, d.feed(nullptr));
}

TEST_F(PictureWalk, StopAtLastMacroblockHandsThePictureOutAtOnce)
{
    Decoder d(1);
    const std::vector<uint8_t> first = cat({sps, pps, slices[0]});
    EXPECT_EQ(TROV_DECODE_PICTURE, d.feed(&first));
    EXPECT_EQ(frames[0], d.shown());
    for (size_t k = 1; k < slices.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(TROV_DECODE_PICTURE, d.feed(&slices[k]));
        EXPECT_EQ(frames[k], d.shown());
    }
}

// The buffer of picture n + 1 first finishes picture n and is held back;
// handed in again it opens picture n + 1. Every picture comes out equal to
// libavcodec's, so no sample of the previous picture's store leaks into
// the next one.
TEST_F(PictureWalk, NextPictureFinishesTheOpenOneFirst)
{
    Decoder d(0);
    const std::vector<uint8_t> first = cat({sps, pps, slices[0]});
    ASSERT_EQ(TROV_SLICE_NEW_PICTURE, d.feed(&first));
    for (size_t k = 1; k < slices.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(TROV_DECODE_PICTURE, d.feed(&slices[k]));
        EXPECT_EQ(frames[k - 1], d.shown());
        EXPECT_EQ(TROV_SLICE_NEW_PICTURE, d.feed(&slices[k]));
    }
    EXPECT_EQ(TROV_DECODE_PICTURE, d.feed(nullptr));
    EXPECT_EQ(frames.back(), d.shown());
}

// A delimiter, end of sequence or filler unit is only ignored: the status is
// that of the units around it, and the units after it are still decoded.
TEST_F(PictureWalk, IgnoredUnitsLeaveTheStatusOfTheOthers)
{
    const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
    const std::vector<uint8_t> endOfSequence = {0, 0, 0, 1, 0x0A};
    const std::vector<uint8_t> filler = {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80};
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int status;
    };
    const Case cases[] = {
        {"delimiter first", cat({aud, sps, pps, slices[0]}), TROV_SLICE_NEW_PICTURE},
        {"delimiter between sets and slice", cat({sps, pps, aud, slices[0]}), TROV_SLICE_NEW_PICTURE},
        {"delimiter last", cat({sps, pps, slices[0], aud}), TROV_SLICE_NEW_PICTURE},
        {"end of sequence and filler last", cat({sps, pps, slices[0], filler, endOfSequence}), TROV_SLICE_NEW_PICTURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(0);
        EXPECT_EQ(c.status, d.feed(&c.bytes));
        EXPECT_EQ(TROV_DECODE_PICTURE, d.feed(nullptr));
        EXPECT_EQ(frames[0], d.shown());
    }
}

} // namespace

// Rows of a picture go to the output as soon as the slices in order make
// them final; slices out of order or repeated send the whole picture out at
// its end instead. Without deblocking (which would read across the slices
// in the order they come) any order of a picture's slices decodes to the
// same samples, so every order must show libavcodec's pictures.
TEST(PictureWalkSlices, EveryOrderOfAPicturesSlicesShowsTheSamePicture)
{
    const std::vector<uint8_t> s = testing_streams::makeX264Stream(
        "walk_slices", kWidth, kHeight, 3, "-profile:v baseline -x264-params keyint=30:slices=4:no-deblock=1");
    std::vector<std::vector<uint8_t>> frames;
    for (std::vector<uint8_t> &f : codec_streams::decodeLibav(s).frames)
        if (f.size() == kFrameBytes)
            frames.push_back(std::move(f));
    std::vector<uint8_t> sets;
    std::vector<std::vector<std::vector<uint8_t>>> pictures; // slices of each picture
    for (const Unit &u : testing_streams::splitAnnexB(s)) {
        const int type = s[u.offset] & 0x1f;
        if (type == 7 || type == 8) {
            if (pictures.empty())
                sets = cat({sets, withStartCode(s, u)});
        } else if (type == 5 || type == 1) {
            // A slice with first_mb_in_slice 0 (first payload bit 1) starts
            // a picture.
            if (pictures.empty() || (s[u.offset + 1] & 0x80))
                pictures.emplace_back();
            pictures.back().push_back(withStartCode(s, u));
        }
    }
    ASSERT_EQ(3u, frames.size());
    ASSERT_EQ(3u, pictures.size());
    for (const auto &p : pictures)
        ASSERT_EQ(4u, p.size()) << "libx264 made no picture of four slices";
    struct Case {
        const char *name;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}},
        {"middle two swapped", {0, 2, 1, 3}},
        {"reversed", {3, 2, 1, 0}},
        {"second slice repeated", {0, 1, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(0);
        std::vector<std::vector<uint8_t>> shown;
        for (size_t k = 0; k < pictures.size(); ++k) {
            std::vector<uint8_t> buffer = k == 0 ? sets : std::vector<uint8_t>();
            for (const int i : c.order)
                buffer = cat({buffer, pictures[k][static_cast<size_t>(i)]});
            int rc = d.feed(&buffer);
            if (rc == TROV_DECODE_PICTURE) {
                shown.push_back(d.shown());
                rc = d.feed(&buffer);
            }
            ASSERT_NE(TROV_DECODE_ERROR, rc) << "picture " << k;
        }
        ASSERT_EQ(TROV_DECODE_PICTURE, d.feed(nullptr));
        shown.push_back(d.shown());
        ASSERT_EQ(frames.size(), shown.size());
        for (size_t k = 0; k < frames.size(); ++k)
            EXPECT_EQ(frames[k], shown[k]) << "picture " << k;
    }
}
