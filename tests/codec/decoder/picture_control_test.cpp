// The decoder's NAL walk: statuses per unit type, the first-IDR rule,
// parameter-set activation and the cropped output geometry.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream_fixture.h"
#include "codec_context.h"
#include "frame_dec.h"
#include "trov.h"

namespace {

using testing_streams::Unit;

struct Decoder {
    TrovHandle h = trovDecoderCreate(0);
    ~Decoder() { trovDecoderDestroy(h); }
    int feed(const std::vector<uint8_t> &bytes)
    {
        const uint8_t *pic = nullptr;
        int w = 0, hh = 0, fmt = 0, type = 0;
        return trovDecoderDecode(h, bytes.data(), static_cast<int>(bytes.size()), &pic, &w, &hh, &fmt, &type);
    }
    const TrovDecGeometry &geometry() const
    {
        return *trovFrameDecoderGeometry(static_cast<TrovFrameDecoder *>(h->context->decoderState));
    }
};

// One NAL unit with a 4-byte start code.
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

// The units of a stream by type: the first SPS, PPS, IDR slice and non-IDR slice.
struct StreamUnits {
    std::vector<uint8_t> sps, pps, idr, p;
};

StreamUnits unitsOf(const std::vector<uint8_t> &s)
{
    StreamUnits r;
    for (const Unit &u : testing_streams::splitAnnexB(s)) {
        const int type = s[u.offset] & 0x1f;
        std::vector<uint8_t> *slot = type == 7   ? &r.sps
                                     : type == 8 ? &r.pps
                                     : type == 5 ? &r.idr
                                     : type == 1 ? &r.p
                                                 : nullptr;
        if (slot && slot->empty())
            *slot = withStartCode(s, u);
    }
    return r;
}

const std::vector<uint8_t> kAud = {0, 0, 0, 1, 0x09, 0xF0};
const std::vector<uint8_t> kFiller = {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80};
const std::vector<uint8_t> kPartitionA = {0, 0, 0, 1, 0x22, 0x88, 0x80};

class PictureControl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        wide = new StreamUnits(unitsOf(testing_streams::makeX264Stream("pc_wide", 640, 360, 3, "-profile:v baseline")));
        small =
            new StreamUnits(unitsOf(testing_streams::makeX264Stream("pc_small", 176, 144, 3, "-profile:v baseline")));
    }
    static void TearDownTestSuite()
    {
        delete wide;
        delete small;
        wide = small = nullptr;
    }
    void SetUp() override
    {
        if (!wide || wide->idr.empty() || wide->p.empty() || small->idr.empty())
            GTEST_FAIL() << "libx264 made no stream";
    }
    static StreamUnits *wide;
    static StreamUnits *small;
};
StreamUnits *PictureControl::wide = nullptr;
StreamUnits *PictureControl::small = nullptr;

TEST_F(PictureControl, StatusesOfUnitTypes)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int status;
    };
    const Case cases[] = {
        {"sps", wide->sps, TROV_DECODE_SPS},
        {"pps after sps", cat({wide->sps, wide->pps}), TROV_DECODE_PPS},
        {"delimiter alone", kAud, TROV_DECODE_NOTHING},
        {"filler alone", kFiller, TROV_DECODE_NOTHING},
        {"delimiter after sps", cat({wide->sps, kAud}), TROV_DECODE_SPS},
        {"filler between sps and pps", cat({wide->sps, kFiller, wide->pps}), TROV_DECODE_PPS},
        {"unknown type last", cat({wide->sps, kPartitionA}), TROV_DECODE_ERROR},
        {"unknown type before sps", cat({kPartitionA, wide->sps}), TROV_DECODE_SPS},
        {"p slice before any idr", cat({wide->sps, wide->pps, wide->p}), TROV_DECODE_ERROR},
    };
    for (const Case &c : cases) {
        Decoder d;
        EXPECT_EQ(d.feed(c.bytes), c.status) << c.name;
    }
}

TEST_F(PictureControl, IdrActivatesCroppedGeometry)
{
    Decoder d;
    d.feed(cat({wide->sps, wide->pps, wide->idr}));
    const TrovDecGeometry &g = d.geometry();
    ASSERT_TRUE(g.valid);
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 368);
    EXPECT_EQ(g.outputWidth, 640);
    EXPECT_EQ(g.outputHeight, 360);
    EXPECT_EQ(g.outputChromaWidth, 320);
    EXPECT_EQ(g.outputChromaHeight, 180);
    EXPECT_EQ(g.yuvFormat, 0);
}

TEST_F(PictureControl, NewSequenceSetTakesEffectOnlyAtAnIdr)
{
    Decoder d;
    d.feed(cat({wide->sps, wide->pps, wide->idr}));
    ASSERT_EQ(d.geometry().width, 640);
    // Sets of another size under the same ids, then a non-IDR slice: the
    // slice first finishes the open picture (8, the slice is held back);
    // handed in again it is refused, and the active geometry stays.
    EXPECT_EQ(d.feed(cat({small->sps, small->pps, wide->p})), TROV_DECODE_PICTURE);
    EXPECT_EQ(d.feed(cat({small->sps, small->pps, wide->p})), TROV_DECODE_ERROR);
    EXPECT_EQ(d.geometry().width, 640);
    EXPECT_EQ(d.geometry().outputHeight, 360);
    // The IDR of the new sequence activates it.
    d.feed(small->idr);
    EXPECT_EQ(d.geometry().width, 176);
    EXPECT_EQ(d.geometry().outputHeight, 144);
}

TEST_F(PictureControl, NullDataWithoutOpenPictureIsAnError)
{
    Decoder d;
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, fmt = 0, type = 0;
    EXPECT_EQ(trovDecoderDecode(d.h, nullptr, 0, &pic, &w, &h, &fmt, &type), TROV_DECODE_ERROR);
}

TEST(GeometryDerivation, RefusesSetsItCannotShow)
{
    TrovSps sps;
    TrovPps pps;
    sps.valid = pps.valid = 1;
    sps.pic_width_in_mbs_minus1 = 39;
    sps.pic_height_in_map_units_minus1 = 22;
    sps.num_ref_frames = 1;
    TrovDecGeometry g;
    ASSERT_EQ(trovDeriveGeometryDec(&sps, &pps, &g), 0);
    EXPECT_EQ(g.mbCount, 40 * 23);
    EXPECT_EQ(g.storeCount, 2);

    TrovSps bad = sps;
    bad.chroma_format_idc = 2;
    EXPECT_EQ(trovDeriveGeometryDec(&bad, &pps, &g), -1);
    bad = sps;
    bad.frame_cropping_flag = 1;
    bad.frame_cropping_rect_left_offset = 320; // crops the whole width away
    EXPECT_EQ(trovDeriveGeometryDec(&bad, &pps, &g), -1);
    bad = sps;
    bad.valid = 0;
    EXPECT_EQ(trovDeriveGeometryDec(&bad, &pps, &g), -1);
    TrovPps badPps = pps;
    badPps.valid = 0;
    EXPECT_EQ(trovDeriveGeometryDec(&sps, &badPps, &g), -1);
}

} // namespace

namespace {

// A P slice header naming picture parameter set 5, which the stream never
// sent: first_mb_in_slice 0, slice_type 5, pic_parameter_set_id 5.
const std::vector<uint8_t> kSliceOfUnknownPps = {0, 0, 0, 1, 0x41, 0x98, 0xD0};

struct Output {
    int status = 0;
    std::vector<uint8_t> picture;
};

Output decodeInto(TrovHandle h, const std::vector<uint8_t> &bytes)
{
    const uint8_t *pic = nullptr;
    int w = 0, hh = 0, fmt = 0, type = 0;
    Output o;
    o.status = trovDecoderDecode(h, bytes.data(), static_cast<int>(bytes.size()), &pic, &w, &hh, &fmt, &type);
    if (o.status == TROV_DECODE_PICTURE && pic)
        o.picture.assign(pic, pic + static_cast<size_t>(w) * hh * 3 / 2);
    return o;
}

} // namespace

// A complete picture is shown when the unit after it is refused at its
// slice header (a stream with weighted prediction, an unknown parameter
// set): the picture is the one the next picture's slice would have shown,
// and the refused unit fails when it is handed over again.
TEST_F(PictureControl, CompletePictureIsShownBeforeARefusedSlice)
{
    Decoder normal;
    normal.feed(cat({small->sps, small->pps, small->idr}));
    const Output expected = decodeInto(normal.h, small->p);
    ASSERT_EQ(expected.status, TROV_DECODE_PICTURE);
    ASSERT_FALSE(expected.picture.empty());

    Decoder d;
    d.feed(cat({small->sps, small->pps, small->idr}));
    const Output shown = decodeInto(d.h, kSliceOfUnknownPps);
    EXPECT_EQ(shown.status, TROV_DECODE_PICTURE);
    EXPECT_EQ(shown.picture, expected.picture);
    EXPECT_EQ(decodeInto(d.h, kSliceOfUnknownPps).status, TROV_DECODE_ERROR);
    // Nothing is left to show at the end.
    EXPECT_EQ(decodeInto(d.h, {}).status, TROV_DECODE_ERROR);
}
