// P slices through the whole TROV decoder: TROV's own encoder streams
// (P_Skip, 16x16 and 8x8 partitions, one and several references, CAVLC sip
// and CABAC camera configurations with three temporal layers, QP changes
// inside slices) decode to exactly the encoder's reconstruction; libx264
// streams with every partition shape and three references (Baseline CAVLC,
// High CABAC) decode exactly as libavcodec decodes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_helper.h"
#include "frame_enc.h"
#include "stream_decode.h"

namespace {

using pslice::md5Of;

// Builds a clip from pslice::movingPicture, encodes it, decodes the whole stream in one go and
// compares the result plane by plane through MD5 sums. The two parameterised suites differ in
// where the expected samples come from: the TROV suite keeps the reconstruction returned with each
// encoded frame, while the libx264 suite runs a second decoder over the same bytes. Pictures are
// contiguous buffers of luma followed by two chroma planes, and planesOf turns a picture size into
// the ranges to hash. Picture counts are asserted before the comparison loops, which index both
// lists in step.
struct Planes {
    size_t offsets[3];
    size_t lengths[3];
};

// Packed 4:2:0 layout with no row padding. Chroma sizes round up, so an odd width or height keeps
// its last column or row. For 90x50 luma takes 4500 bytes and each chroma plane 45 * 25 = 1125,
// giving offsets 0, 4500 and 5625.
Planes planesOf(int w, int h)
{
    const size_t ly = static_cast<size_t>(w) * h;
    const size_t lc = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    return {{0, ly, ly + lc}, {ly, lc, lc}};
}

struct TrovCase {
    const char *name;
    int preset;
    int width, height, frames, qp;
    int sliceMode, sliceArg;
    int refCount = 0; // 0 keeps the preset
    int intraRefreshRate = 0; // 0 keeps the preset
};

// Rows are positional: one that sets the refresh rate must spell out refCount too, as the last two
// do with 0, 4. Names become test names unchanged, so they must be unique and hold only letters,
// digits and underscores.
const TrovCase kTrovCases[] = {
    {"sip_320x192", TROV_ENC_SIP, 320, 192, 8, 28, 2, 960},
    {"sip_three_references", TROV_ENC_SIP, 176, 144, 8, 26, 0, 0, 3},
    {"sip_slices_of_7_mbs", TROV_ENC_SIP, 176, 144, 5, 30, 1, 7},
    {"sip_90x50", TROV_ENC_SIP, 90, 50, 6, 24, 0, 0},
    {"camera_320x192", TROV_ENC_CAMERA, 320, 192, 12, 28, 2, 960},
    {"camera_slices_of_7_mbs", TROV_ENC_CAMERA, 176, 144, 6, 30, 1, 7},
    {"camera_200x124", TROV_ENC_CAMERA, 200, 124, 8, 32, 0, 0},
    {"camera_three_references", TROV_ENC_CAMERA, 176, 144, 10, 26, 0, 0, 3},
    {"share_320x192", TROV_ENC_SHARE, 320, 192, 6, 34, 2, 960},
    // Whole-sample vectors (no sub-sample search at this width).
    {"camera_1280x720", TROV_ENC_CAMERA, 1280, 720, 3, 32, 2, 960},
    // Intra macroblocks inside P pictures: the intra refresh window.
    {"sip_intra_refresh", TROV_ENC_SIP, 320, 192, 8, 30, 2, 960, 0, 4},
    {"camera_intra_refresh", TROV_ENC_CAMERA, 320, 192, 9, 30, 2, 960, 0, 4},
};

class TrovEncoderPSlices : public ::testing::TestWithParam<TrovCase> { };

TEST_P(TrovEncoderPSlices, DecodeToTheEncodersReconstruction)
{
    const TrovCase &c = GetParam();
    TrovEncSettings s = trovEncPresetSettings(c.preset, c.width, c.height);
    if (c.refCount)
        s.refCount = c.refCount;
    if (c.intraRefreshRate)
        s.intraRefreshRate = c.intraRefreshRate;
    TrovEncoderInstance *enc = trovEncCreate(s);
    ASSERT_NE(enc, nullptr);
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> recons;
    // Three bytes per luma sample is twice a raw 4:2:0 picture, and the constant adds headroom for
    // small sizes: 176x144 gets 76032 + 65536 = 141568 bytes.
    std::vector<uint8_t> buffer(static_cast<size_t>(c.width) * c.height * 3 + 65536);
    int pFrames = 0;
    for (int t = 0; t < c.frames; ++t) {
        const std::vector<uint8_t> pic = pslice::movingPicture(c.width, c.height, t);
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        ASSERT_GE(trovEncodeFrame(enc, pic.data(), c.qp, 0, &intra, c.sliceMode, c.sliceArg, 0, 0, buffer.data(),
                                  buffer.size(), &sizes, &total, &recon),
                  0)
            << "frame " << t;
        // The next frame overwrites buffer from its start, so the bytes this frame produced, total
        // of them, are appended now.
        stream.insert(stream.end(), buffer.begin(), buffer.begin() + total);
        // Copied because the comparison runs after trovEncDestroy, when the encoder's own pointer
        // can no longer be relied on.
        recons.emplace_back(recon, recon + pic.size());
        pFrames += intra ? 0 : 1;
    }
    trovEncDestroy(enc);
    // Without this check a stream of intra frames alone would pass and exercise no P slice.
    ASSERT_GT(pFrames, 0);

    const pslice::TrovDecodeResult r = pslice::decodeWithTrov(stream);
    EXPECT_EQ(r.failedUnits, 0) << r.firstError;
    ASSERT_EQ(r.pictures.size(), recons.size());
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    const Planes p = planesOf(c.width, c.height);
    for (size_t i = 0; i < recons.size(); ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(md5Of(r.pictures[i].data() + p.offsets[k], p.lengths[k]),
                      md5Of(recons[i].data() + p.offsets[k], p.lengths[k]))
                << "frame " << i << " plane " << k;
}

INSTANTIATE_TEST_SUITE_P(Configurations, TrovEncoderPSlices, ::testing::ValuesIn(kTrovCases),
                         [](const ::testing::TestParamInfo<TrovCase> &i) { return std::string(i.param.name); });

struct X264Case {
    const char *name;
    const char *profile;
    int width, height, frames;
    const char *params;
};

// bframes=0 and weightp=0 keep B slices and weighted P prediction out of the streams. keyint=60 is
// longer than the longest clip, 10 pictures, so the keyframe interval never forces a second IDR
// picture.
const X264Case kX264Cases[] = {
    {"baseline_cavlc_all_partitions", "baseline", 176, 144, 10,
     "bframes=0:weightp=0:ref=3:partitions=all:qp=26:keyint=60"},
    {"high_cabac_all_partitions", "high", 176, 144, 10, "bframes=0:weightp=0:ref=3:partitions=all:qp=26:keyint=60"},
    {"high_cabac_4x4_transform_jvt_matrices", "high", 160, 96, 10,
     "bframes=0:weightp=0:ref=3:partitions=all:8x8dct=0:cqm=jvt:qp=30:keyint=60"},
    {"baseline_cavlc_slices_subme_low", "baseline", 320, 192, 8,
     "bframes=0:weightp=0:ref=3:partitions=all:slices=3:subme=2:crf=24:keyint=60"},
    {"high_cabac_rate_control_slices", "high", 320, 192, 8,
     "bframes=0:weightp=0:ref=3:partitions=all:slices=2:crf=22:keyint=60"},
    {"baseline_cavlc_slice_max_size", "baseline", 200, 124, 8,
     "bframes=0:weightp=0:ref=3:partitions=all:slice-max-size=400:crf=20:keyint=60"},
    {"high_cabac_640x480", "high", 640, 480, 5, "bframes=0:weightp=0:ref=3:partitions=all:crf=23:keyint=60"},
};

class X264PSlices : public ::testing::TestWithParam<X264Case> { };

TEST_P(X264PSlices, DecodeAsLibavcodecDoes)
{
    const X264Case &c = GetParam();
    std::vector<std::vector<uint8_t>> pictures;
    for (int t = 0; t < c.frames; ++t)
        pictures.push_back(pslice::movingPicture(c.width, c.height, t));
    const std::vector<uint8_t> stream = pslice::x264Stream(c.name, pictures, c.width, c.height, c.profile, c.params);
    ASSERT_FALSE(stream.empty()) << "libx264 could not make the stream";

    TestH264Decoder reference;
    reference.feed(stream.data(), stream.size());
    reference.finish();
    // The reference has to be complete and free of errors before its pictures can serve as the
    // expected result.
    ASSERT_EQ(reference.errors, 0);
    ASSERT_EQ(reference.pictures.size(), pictures.size());

    const pslice::TrovDecodeResult r = pslice::decodeWithTrov(stream);
    EXPECT_EQ(r.failedUnits, 0) << r.firstError;
    ASSERT_EQ(r.pictures.size(), reference.pictures.size());
    const Planes p = planesOf(c.width, c.height);
    for (size_t i = 0; i < r.pictures.size(); ++i) {
        // Equal sizes come first, since the same offsets are then used to read both buffers.
        ASSERT_EQ(reference.pictures[i].planes.size(), r.pictures[i].size());
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(md5Of(r.pictures[i].data() + p.offsets[k], p.lengths[k]),
                      md5Of(reference.pictures[i].planes.data() + p.offsets[k], p.lengths[k]))
                << "frame " << i << " plane " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, X264PSlices, ::testing::ValuesIn(kX264Cases),
                         [](const ::testing::TestParamInfo<X264Case> &i) { return std::string(i.param.name); });

} // namespace
