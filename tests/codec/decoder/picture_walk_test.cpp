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
