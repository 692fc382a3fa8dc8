// The TROV decoder's macroblock layer end to end: TROV's own streams decode
// to exactly the encoder's reconstruction; libx264 streams (made in process)
// decode to exactly what libavcodec decodes; small
// hand-written streams pin the QP rules and the refusals; damaged streams
// are refused without a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "frame_enc.h"
#include "stream_makers.h"
#include "trov.h"
#include "trov_types.h"

namespace {

// ---- helpers ---------------------------------------------------------------

// Annex-B units: offset of the start code and the unit's length with it.
std::vector<std::pair<size_t, size_t>> splitUnits(const std::vector<uint8_t> &s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    std::vector<std::pair<size_t, size_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.emplace_back(starts[k], end - starts[k]);
    }
    return units;
}

struct Decoded {
    std::vector<std::vector<uint8_t>> pictures;
    int errors = 0;
    int width = 0;
    int height = 0;
};

// Feeds a stream unit by unit, as the client and trovdec do: a slice that
// opens the next picture finishes the open one and is then fed again.
Decoded decodeWithTrov(const std::vector<uint8_t> &stream)
{
    Decoded d;
    TrovHandle h = trovDecoderCreate(0);
    EXPECT_NE(h, nullptr);
    if (!h)
        return d;
    auto take = [&](const uint8_t *pic, int w, int hh) {
        if (!pic)
            return;
        d.width = w;
        d.height = hh;
        const size_t n = static_cast<size_t>(w) * hh + 2 * static_cast<size_t>(w / 2) * (hh / 2);
        d.pictures.emplace_back(pic, pic + n);
    };
    for (const auto &u : splitUnits(stream)) {
        const uint8_t *data = stream.data() + u.first;
        const int type = data[u.second > 3 && data[2] == 1 ? 3 : 4] & 31;
        const uint8_t *pic = nullptr;
        int w = 0, hh = 0, fmt = 0, st = 0;
        int rc = trovDecoderDecode(h, data, static_cast<int>(u.second), &pic, &w, &hh, &fmt, &st);
        if (rc == TROV_DECODE_PICTURE) {
            take(pic, w, hh);
            if (type == 1 || type == 5)
                rc = trovDecoderDecode(h, data, static_cast<int>(u.second), &pic, &w, &hh, &fmt, &st);
        }
        if (rc == TROV_DECODE_ERROR)
            ++d.errors;
    }
    const uint8_t *pic = nullptr;
    int w = 0, hh = 0, fmt = 0, st = 0;
    if (trovDecoderDecode(h, nullptr, 0, &pic, &w, &hh, &fmt, &st) == TROV_DECODE_PICTURE)
        take(pic, w, hh);
    trovDecoderDestroy(h);
    return d;
}

// Moving synthetic content with texture, an object and chroma changes.
std::vector<uint8_t> makeFrame(int w, int h, int t)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> f(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            int s = 128 + static_cast<int>(60 * std::sin((i + 2 * t) * 0.11) * std::cos((j + t) * 0.07)) +
                    (((i + 2 * t) * 7 + (j + t) * 13) % 23);
            const int bx = (w / 4 + 5 * t) % w, by = (h / 3 + 3 * t) % h;
            if (i >= bx && i < bx + w / 6 && j >= by && j < by + h / 5)
                s = 230 - ((i - bx) ^ (j - by)) % 40;
            f[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
        }
    uint8_t *cb = f.data() + static_cast<size_t>(w) * h;
    uint8_t *cr = cb + static_cast<size_t>(cw) * ch;
    for (int j = 0; j < ch; ++j)
        for (int i = 0; i < cw; ++i) {
            cb[j * cw + i] = static_cast<uint8_t>(128 + 40 * std::sin((i + t) * 0.05));
            cr[j * cw + i] = static_cast<uint8_t>(128 + 40 * std::cos((j - t) * 0.06));
        }
    return f;
}

struct Encoded {
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> recon;
};

Encoded encodeWithTrov(int preset, int width, int height, int frames, int qp, int sliceMode, int sliceArg,
                       int deblockIdc)
{
    Encoded e;
    TrovEncSettings s = trovEncPresetSettings(preset, width, height);
    TrovEncoderInstance *enc = trovEncCreate(s);
    EXPECT_NE(enc, nullptr);
    if (!enc)
        return e;
    const size_t cap = static_cast<size_t>(width) * height * 3 + 65536;
    std::vector<uint8_t> buffer(cap);
    for (int t = 0; t < frames; ++t) {
        const std::vector<uint8_t> pic = makeFrame(width, height, t);
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        const int r = trovEncodeFrame(enc, pic.data(), qp, 0, &intra, sliceMode, sliceArg, deblockIdc, 0, buffer.data(),
                                      cap, &sizes, &total, &recon);
        EXPECT_GE(r, 0) << "frame " << t;
        if (r < 0)
            break;
        e.stream.insert(e.stream.end(), buffer.begin(), buffer.begin() + total);
        e.recon.emplace_back(recon, recon + pic.size());
    }
    trovEncDestroy(enc);
    return e;
}

// Index of the first differing plane sample, as "plane p at (x, y)".
std::string firstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int w, int h)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    const size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(w / 2) * (h / 2);
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i])
            continue;
        if (i < luma)
            return "Y at (" + std::to_string(i % w) + ", " + std::to_string(i / w) + ")";
        const size_t c = i - luma, p = c / chroma, k = c % chroma;
        return std::string(p == 0 ? "Cb" : "Cr") + " at (" + std::to_string(k % (w / 2)) + ", " +
               std::to_string(k / (w / 2)) + ")";
    }
    return "none";
}

// ---- TROV's own streams ------------------------------------------------------

struct TrovCase {
    const char *name;
    int preset;
    int width, height;
    int frames, qp;
    int sliceMode, sliceArg, deblockIdc;
};

class OwnStreams : public ::testing::TestWithParam<TrovCase> { };

TEST_P(OwnStreams, DecodeToTheEncodersReconstruction)
{
    const TrovCase &c = GetParam();
    const Encoded e =
        encodeWithTrov(c.preset, c.width, c.height, c.frames, c.qp, c.sliceMode, c.sliceArg, c.deblockIdc);
    ASSERT_EQ(static_cast<int>(e.recon.size()), c.frames);
    const Decoded d = decodeWithTrov(e.stream);
    EXPECT_EQ(d.errors, 0);
    ASSERT_EQ(d.pictures.size(), e.recon.size());
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    for (size_t i = 0; i < e.recon.size(); ++i)
        ASSERT_TRUE(d.pictures[i] == e.recon[i]) << "picture " << i << ": first difference "
                                                 << firstDifference(d.pictures[i], e.recon[i], c.width, c.height);
}

const TrovCase kOwnCases[] = {
    {"camera_320x192", TROV_ENC_CAMERA, 320, 192, 12, 28, 0, 0, 0},
    {"sip_320x192", TROV_ENC_SIP, 320, 192, 12, 28, 0, 0, 0},
    {"share_320x192", TROV_ENC_SHARE, 320, 192, 8, 24, 0, 0, 0},
    {"camera_640x480", TROV_ENC_CAMERA, 640, 480, 6, 30, 0, 0, 0},
    {"sip_640x480", TROV_ENC_SIP, 640, 480, 6, 22, 0, 0, 0},
    {"camera_200x124", TROV_ENC_CAMERA, 200, 124, 10, 26, 0, 0, 0},
    {"sip_200x124", TROV_ENC_SIP, 200, 124, 10, 34, 0, 0, 0},
    {"camera_90x50", TROV_ENC_CAMERA, 90, 50, 10, 20, 0, 0, 0},
    {"sip_90x50", TROV_ENC_SIP, 90, 50, 10, 40, 0, 0, 0},
    // Several slices per picture, with the filter kept inside each slice.
    {"camera_slices_idc2", TROV_ENC_CAMERA, 320, 192, 6, 28, 1, 37, 2},
    {"sip_slices", TROV_ENC_SIP, 200, 124, 6, 28, 1, 20, 0},
    {"sip_byte_slices", TROV_ENC_SIP, 320, 192, 6, 26, 2, 700, 0},
    {"camera_no_filter", TROV_ENC_CAMERA, 200, 124, 6, 30, 0, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Configurations, OwnStreams, ::testing::ValuesIn(kOwnCases),
                         [](const ::testing::TestParamInfo<TrovCase> &i) { return std::string(i.param.name); });

// ---- libx264 streams against libavcodec ---------------------------------------

struct X264Case {
    const char *name;
    int width, height, frames;
    const char *options;
};

class X264Streams : public ::testing::TestWithParam<X264Case> { };

TEST_P(X264Streams, DecodeAsLibavcodecDoes)
{
    const X264Case &c = GetParam();
    std::string error;
    const std::vector<uint8_t> stream = codec_streams::x264FromLavfi("testsrc2=size=" + std::to_string(c.width) + "x" +
                                                                         std::to_string(c.height) + ":rate=25",
                                                                     c.frames, c.options, &error);
    ASSERT_FALSE(stream.empty()) << error;
    const codec_streams::Pictures expected = codec_streams::decodeLibav(stream);
    ASSERT_EQ(expected.frames.size(), static_cast<size_t>(c.frames)) << expected.error;
    const Decoded d = decodeWithTrov(stream);
    EXPECT_EQ(d.errors, 0);
    ASSERT_EQ(d.pictures.size(), static_cast<size_t>(c.frames));
    for (int i = 0; i < c.frames; ++i) {
        const std::vector<uint8_t> &want = expected.frames[static_cast<size_t>(i)];
        ASSERT_TRUE(d.pictures[i] == want)
            << "picture " << i << ": first difference " << firstDifference(d.pictures[i], want, c.width, c.height);
    }
}

const X264Case kX264Cases[] = {
    {"baseline_cavlc", 320, 192, 8, "-profile:v baseline -qp 28"},
    {"baseline_refs_slices", 200, 124, 8, "-profile:v baseline -x264-params ref=3:slices=3 -qp 14"},
    {"high_cabac", 320, 192, 8, "-profile:v high -x264-params bframes=0:weightp=0 -qp 18"},
    {"high_cabac_refs", 640, 480, 5, "-profile:v high -x264-params bframes=0:weightp=0:ref=4 -b:v 400k"},
    {"high_cabac_slices", 320, 192, 6, "-profile:v high -x264-params bframes=0:weightp=0:slices=4 -qp 24"},
    {"high_cavlc_8x8", 200, 124, 6, "-profile:v high -x264-params bframes=0:weightp=0:cabac=0 -qp 10"},
    {"high_intra_8x8", 90, 50, 4, "-profile:v high -x264-params keyint=1:bframes=0 -qp 6"},
    {"high_cabac_idc2", 90, 50, 8, "-profile:v high -x264-params bframes=0:weightp=0:cabac-idc=2 -qp 26"},
    {"high_scaling_lists", 200, 124, 6, "-profile:v high -x264-params bframes=0:weightp=0:cqm=jvt -qp 26"},
    {"high_filter_offsets", 320, 192, 6,
     "-profile:v high -x264-params bframes=0:weightp=0:deblock=-3,2:chroma-qp-offset=4 -qp 32"},
    {"high_constrained_intra", 200, 124, 6,
     "-profile:v high -x264-params bframes=0:weightp=0:constrained-intra=1:slices=2 -qp 26"},
    {"high_no_filter", 90, 50, 6, "-profile:v high -x264-params bframes=0:weightp=0:no-deblock=1 -qp 30"},
    // Every partition shape and near-lossless levels (long escape codes).
    {"high_cabac_all_partitions_qp2", 90, 50, 5,
     "-profile:v high -x264-params bframes=0:weightp=0:partitions=all:ref=3 -qp 2"},
    {"high_cavlc_all_partitions_qp1", 90, 50, 5,
     "-profile:v high -x264-params bframes=0:weightp=0:cabac=0:partitions=all:ref=3 -qp 1"},
};

INSTANTIATE_TEST_SUITE_P(Libx264, X264Streams, ::testing::ValuesIn(kX264Cases),
                         [](const ::testing::TestParamInfo<X264Case> &i) { return std::string(i.param.name); });

// ---- hand-written streams --------------------------------------------------------

class Bits {
public:
    void u(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; --i)
            bits_.push_back((v >> i) & 1);
    }
    void ue(uint32_t v)
    {
        const uint32_t x = v + 1;
        int n = 0;
        while ((x >> n) > 1)
            ++n;
        u(n, 0);
        u(n + 1, x);
    }
    void se(int v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
    // The RBSP with its stop bit, emulation-prevented, as one Annex-B unit.
    std::vector<uint8_t> unit(uint8_t header) const
    {
        std::vector<int> b = bits_;
        b.push_back(1);
        while (b.size() % 8)
            b.push_back(0);
        std::vector<uint8_t> rbsp;
        for (size_t i = 0; i < b.size(); i += 8) {
            uint8_t v = 0;
            for (int k = 0; k < 8; ++k)
                v = static_cast<uint8_t>((v << 1) | b[i + k]);
            rbsp.push_back(v);
        }
        std::vector<uint8_t> out = {0, 0, 0, 1, header};
        int zeros = 0;
        for (uint8_t v : rbsp) {
            if (zeros == 2 && v <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(v);
            zeros = v == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<int> bits_;
};

// Baseline SPS and PPS of a 32x16 picture (two macroblocks), CAVLC, the
// deblocking control present, pic_init_qp 26.
std::vector<uint8_t> parameterSets(int gapsAllowed = 0, bool yuv444 = false)
{
    Bits sps;
    sps.u(8, yuv444 ? 144 : 66); // profile_idc
    sps.u(8, yuv444 ? 0 : 0xc0); // constraint flags
    sps.u(8, 30); // level_idc
    sps.ue(0); // seq_parameter_set_id
    if (yuv444) {
        sps.ue(3); // chroma_format_idc
        sps.u(1, 0); // separate_colour_plane_flag
        sps.ue(0); // bit_depth_luma_minus8
        sps.ue(0); // bit_depth_chroma_minus8
        sps.u(1, 0); // qpprime_y_zero_transform_bypass_flag
        sps.u(1, 0); // seq_scaling_matrix_present_flag
    }
    sps.ue(0); // log2_max_frame_num_minus4
    sps.ue(2); // pic_order_cnt_type
    sps.ue(1); // num_ref_frames
    sps.u(1, gapsAllowed); // gaps_in_frame_num_value_allowed_flag
    sps.ue(1); // pic_width_in_mbs_minus1
    sps.ue(0); // pic_height_in_map_units_minus1
    sps.u(1, 1); // frame_mbs_only_flag
    sps.u(1, 1); // direct_8x8_inference_flag
    sps.u(1, 0); // frame_cropping_flag
    sps.u(1, 0); // vui_parameters_present_flag
    Bits pps;
    pps.ue(0); // pic_parameter_set_id
    pps.ue(0); // seq_parameter_set_id
    pps.u(1, 0); // entropy_coding_mode_flag
    pps.u(1, 0); // pic_order_present_flag
    pps.ue(0); // num_slice_groups_minus1
    pps.ue(0); // num_ref_idx_l0_active_minus1
    pps.ue(0); // num_ref_idx_l1_active_minus1
    pps.u(1, 0); // weighted_pred_flag
    pps.u(2, 0); // weighted_bipred_idc
    pps.se(0); // pic_init_qp_minus26
    pps.se(0); // pic_init_qs_minus26
    pps.se(0); // chroma_qp_index_offset
    pps.u(1, 1); // deblocking_filter_control_present_flag
    pps.u(1, 0); // constrained_intra_pred_flag
    pps.u(1, 0); // redundant_pic_cnt_present_flag
    std::vector<uint8_t> out = sps.unit(0x67);
    const std::vector<uint8_t> p = pps.unit(0x68);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

// IDR I slice header at slice QP 26 + qpDelta, deblocking off.
void sliceHeader(Bits &b, int sliceQpDelta)
{
    b.ue(0); // first_mb_in_slice
    b.ue(7); // slice_type I
    b.ue(0); // pic_parameter_set_id
    b.u(4, 0); // frame_num
    b.ue(0); // idr_pic_id
    b.u(1, 0); // no_output_of_prior_pics_flag
    b.u(1, 0); // long_term_reference_flag
    b.se(sliceQpDelta);
    b.ue(1); // disable_deblocking_filter_idc
}

// One Intra_16x16 DC macroblock without residual: mb_type 3, chroma DC
// prediction, the given mb_qp_delta code number, an empty luma DC block.
void flatMacroblock(Bits &b, int qpDeltaCode)
{
    b.ue(3); // I_16x16_2_0_0
    b.ue(0); // intra_chroma_pred_mode DC
    b.ue(qpDeltaCode); // mb_qp_delta
    b.u(1, 1); // coeff_token: no coefficients (nC 0)
}

struct HandResult {
    int status = 0;
    int firstMbQp = -1;
    int secondMbQp = -1;
    std::vector<uint8_t> picture;
};

HandResult decodeHandStream(const std::vector<uint8_t> &slice)
{
    HandResult r;
    TrovHandle h = trovDecoderCreate(0);
    const std::vector<uint8_t> sets = parameterSets();
    for (const auto &u : splitUnits(sets))
        trovDecoderDecode(h, sets.data() + u.first, static_cast<int>(u.second), nullptr, nullptr, nullptr, nullptr,
                          nullptr);
    const uint8_t *pic = nullptr;
    int w = 0, hh = 0, fmt = 0, st = 0;
    r.status = trovDecoderDecode(h, slice.data(), static_cast<int>(slice.size()), &pic, &w, &hh, &fmt, &st);
    const TrovCodingContext *cc = trovGetCodingContext(h);
    if (cc && cc->macroblocks) {
        r.firstMbQp = cc->macroblocks[0].qp;
        r.secondMbQp = cc->macroblocks[1].qp;
    }
    if (r.status != TROV_DECODE_ERROR &&
        trovDecoderDecode(h, nullptr, 0, &pic, &w, &hh, &fmt, &st) == TROV_DECODE_PICTURE && pic)
        r.picture.assign(pic, pic + static_cast<size_t>(w) * hh * 3 / 2);
    else
        r.status = TROV_DECODE_ERROR;
    trovDecoderDestroy(h);
    return r;
}

int codeOf(int delta) { return delta > 0 ? 2 * delta - 1 : -2 * delta; }

struct QpCase {
    int sliceQp;
    int firstDeltaCode; // mb_qp_delta code numbers of the two macroblocks
    int secondDeltaCode;
    int firstQp; // expected QPs, or -1 for a refused slice
    int secondQp;
};

class QpDelta : public ::testing::TestWithParam<QpCase> { };

TEST_P(QpDelta, WrapsWithinTheRangeAndRefusesOutsideIt)
{
    const QpCase &c = GetParam();
    Bits b;
    sliceHeader(b, c.sliceQp - 26);
    flatMacroblock(b, c.firstDeltaCode);
    flatMacroblock(b, c.secondDeltaCode);
    const HandResult r = decodeHandStream(b.unit(0x65));
    if (c.firstQp < 0 || c.secondQp < 0) {
        EXPECT_EQ(r.status, TROV_DECODE_ERROR);
        return;
    }
    ASSERT_NE(r.status, TROV_DECODE_ERROR) << trovLastErrorText();
    EXPECT_EQ(r.firstMbQp, c.firstQp);
    EXPECT_EQ(r.secondMbQp, c.secondQp);
    // Flat DC prediction without residual: mid-grey everywhere.
    ASSERT_EQ(r.picture.size(), 32u * 16 * 3 / 2);
    for (uint8_t v : r.picture)
        ASSERT_EQ(v, 128);
}

const QpCase kQpCases[] = {
    {10, codeOf(-26), codeOf(0), 36, 36}, // wraps below 0
    {40, codeOf(25), codeOf(-1), 13, 12}, // wraps above 51, then predicted from the previous QP
    {26, codeOf(0), codeOf(7), 26, 33},   {26, codeOf(26), codeOf(0), -1, -1}, // +26 is outside -26..25
    {26, 53, codeOf(0), -1, -1}, // beyond every mb_qp_delta
    {26, codeOf(0), codeOf(-27), -1, -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, QpDelta, ::testing::ValuesIn(kQpCases));

TEST(HandStreams, IPcmIsRefused)
{
    Bits b;
    sliceHeader(b, 0);
    b.ue(25); // I_PCM
    b.u(7, 0); // pcm alignment
    for (int i = 0; i < 384; ++i)
        b.u(8, 0x80);
    flatMacroblock(b, 0);
    EXPECT_EQ(decodeHandStream(b.unit(0x65)).status, TROV_DECODE_ERROR);
}

TEST(HandStreams, DataAfterTheLastMacroblockFailsTheSlice)
{
    Bits ok, extra;
    for (Bits *b : {&ok, &extra}) {
        sliceHeader(*b, 0);
        flatMacroblock(*b, 0);
        flatMacroblock(*b, 0);
    }
    extra.ue(3); // a third macroblock in a picture of two
    EXPECT_NE(decodeHandStream(ok.unit(0x65)).status, TROV_DECODE_ERROR);
    EXPECT_EQ(decodeHandStream(extra.unit(0x65)).status, TROV_DECODE_ERROR);
}

TEST(HandStreams, ASliceCutInsideAMacroblockFails)
{
    Bits b;
    sliceHeader(b, 0);
    flatMacroblock(b, 0); // the second macroblock never comes: data ends
    const HandResult r = decodeHandStream(b.unit(0x65));
    // The slice itself ends properly after one macroblock, but the picture
    // it leaves incomplete is not shown as if whole.
    EXPECT_EQ(r.status, TROV_DECODE_ERROR);
    Bits cut;
    sliceHeader(cut, 0);
    cut.ue(3); // mb_type, then nothing
    EXPECT_EQ(decodeHandStream(cut.unit(0x65)).status, TROV_DECODE_ERROR);
}

// ---- damaged streams ---------------------------------------------------------------

// Bit flips, byte changes and cuts inside slice data of real streams, in a
// bounded run: every result is a status, never a crash or an overrun.
TEST(DamagedStreams, AreRefusedWithoutACrash)
{
    std::vector<std::vector<uint8_t>> seeds;
    seeds.push_back(encodeWithTrov(TROV_ENC_CAMERA, 96, 64, 4, 26, 0, 0, 0).stream);
    seeds.push_back(encodeWithTrov(TROV_ENC_SIP, 96, 64, 4, 26, 0, 0, 0).stream);
    seeds.push_back(codec_streams::x264FromLavfi("testsrc2=size=96x64:rate=25", 4,
                                                 "-profile:v high -x264-params bframes=0:weightp=0:ref=2 -qp 20"));
    std::mt19937 rng(12345);
    int refused = 0;
    for (const auto &seed : seeds) {
        ASSERT_FALSE(seed.empty());
        for (int round = 0; round < 60; ++round) {
            std::vector<uint8_t> s = seed;
            const int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; ++e) {
                // Leave the first 40 bytes (parameter sets) mostly alone so
                // that the damage reaches the macroblock layer.
                const size_t at = 40 + rng() % (s.size() - 40);
                switch (rng() % 3) {
                case 0: s[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: s[at] = static_cast<uint8_t>(rng()); break;
                default:
                    s.erase(s.begin() + static_cast<long>(at),
                            s.begin() + static_cast<long>(std::min(s.size(), at + 1 + rng() % 16)));
                    break;
                }
            }
            const Decoded d = decodeWithTrov(s);
            refused += d.errors > 0;
        }
    }
    EXPECT_GT(refused, 0);
}

} // namespace

namespace {

// A lost reference picture shows as a frame_num gap that the stream does
// not allow: that picture reports an error (a key frame is asked for), the
// pictures after it decode again.
TEST(FrameNumGaps, ALostReferenceIsReportedNotHidden)
{
    const Encoded e = encodeWithTrov(TROV_ENC_SIP, 96, 64, 6, 28, 0, 0, 0);
    const auto units = splitUnits(e.stream);
    std::vector<uint8_t> damaged;
    int slices = 0;
    for (const auto &u : units) {
        const uint8_t *p = e.stream.data() + u.first;
        const int type = p[p[2] == 1 ? 3 : 4] & 31;
        if (type == 1 || type == 5)
            ++slices;
        if (slices == 3 && (type == 1 || type == 5))
            continue; // the third picture is lost
        damaged.insert(damaged.end(), p, p + u.second);
    }
    const Decoded d = decodeWithTrov(damaged);
    EXPECT_EQ(d.errors, 1);
    EXPECT_EQ(d.pictures.size(), e.recon.size() - 2);
}

} // namespace

namespace {

// A P slice of two P_Skip macroblocks with the given frame_num.
std::vector<uint8_t> skippedPicture(int frameNum)
{
    Bits b;
    b.ue(0); // first_mb_in_slice
    b.ue(5); // slice_type P
    b.ue(0); // pic_parameter_set_id
    b.u(4, static_cast<uint32_t>(frameNum));
    b.u(1, 0); // num_ref_idx_active_override_flag
    b.u(1, 0); // ref_pic_list_reordering_flag_l0
    b.u(1, 0); // adaptive_ref_pic_buffering_flag
    b.se(0); // slice_qp_delta
    b.ue(1); // disable_deblocking_filter_idc
    b.ue(2); // mb_skip_run: both macroblocks
    return b.unit(0x41);
}

struct GapCase {
    int gapsAllowed;
    int frameNum; // of the P picture after the IDR (frame_num 0)
    bool refused;
};

class FrameNumGap : public ::testing::TestWithParam<GapCase> { };

TEST_P(FrameNumGap, IsFilledWhenAllowedAndReportedWhenNot)
{
    const GapCase &c = GetParam();
    Bits idr;
    sliceHeader(idr, 0);
    flatMacroblock(idr, 0);
    flatMacroblock(idr, 0);
    std::vector<uint8_t> stream = parameterSets(c.gapsAllowed);
    const std::vector<uint8_t> i = idr.unit(0x65), p = skippedPicture(c.frameNum);
    stream.insert(stream.end(), i.begin(), i.end());
    stream.insert(stream.end(), p.begin(), p.end());
    const Decoded d = decodeWithTrov(stream);
    EXPECT_EQ(d.errors, c.refused ? 1 : 0);
    ASSERT_EQ(d.pictures.size(), c.refused ? 1u : 2u);
    for (uint8_t v : d.pictures.back())
        ASSERT_EQ(v, 128); // the skipped picture repeats the flat IDR picture
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameNumGap,
                         ::testing::Values(GapCase{0, 1, false}, GapCase{0, 3, true}, GapCase{1, 3, false},
                                           GapCase{1, 15, false}));

} // namespace

namespace {

// A picture one of whose slices never arrives is not shown as if whole: it
// reports an error (and stays a reference); the pictures around it decode.
TEST(MissingSlices, LeaveTheirPictureReportedAsFailed)
{
    const Encoded e = encodeWithTrov(TROV_ENC_SIP, 96, 64, 4, 28, 1, 8, 0);
    std::vector<uint8_t> damaged;
    int slicesOfPicture = 0, pictures = 0;
    for (const auto &u : splitUnits(e.stream)) {
        const uint8_t *p = e.stream.data() + u.first;
        const int at = p[2] == 1 ? 3 : 4;
        const int type = p[at] & 31;
        if (type == 1 || type == 5) {
            // first_mb_in_slice 0 is the code '1' in the first bit.
            if (p[at + 1] & 0x80) {
                ++pictures;
                slicesOfPicture = 0;
            }
            ++slicesOfPicture;
            if (pictures == 2 && slicesOfPicture == 2)
                continue; // the second slice of the second picture is lost
        }
        damaged.insert(damaged.end(), p, p + u.second);
    }
    ASSERT_EQ(pictures, 4);
    const Decoded d = decodeWithTrov(damaged);
    EXPECT_EQ(d.errors, 1);
    ASSERT_EQ(d.pictures.size(), 3u);
    EXPECT_TRUE(d.pictures[0] == e.recon[0]);
}

} // namespace

namespace {

// 4:4:4 (CAVLC): two Intra_16x16 DC macroblocks whose chroma pattern says
// AC but every block is empty: the 16 chroma DC levels and the 32 chroma AC
// blocks are read, and the picture is flat grey in all three full planes.
// With one Cb DC level of 1 at QP 26 every Cb DC becomes
// ((208 << 4) + 32) >> 6 = 52, which adds (52 + 32) >> 6 = 1 to every sample.
class FourFourFour : public ::testing::TestWithParam<bool> { };

TEST_P(FourFourFour, ChromaBlocksAreReadAndScaled)
{
    const bool cbLevel = GetParam();
    Bits b;
    sliceHeader(b, 0);
    for (int m = 0; m < 2; ++m) {
        b.ue(11); // I_16x16_2_2_0: DC prediction, chroma pattern 2
        b.ue(0); // intra_chroma_pred_mode DC
        b.ue(0); // mb_qp_delta
        b.u(1, 1); // luma DC: no coefficients
        if (cbLevel && m == 0) {
            b.u(2, 1); // Cb DC coeff_token: one coefficient, a trailing one
            b.u(1, 0); // its sign: +1
            b.u(1, 1); // total_zeros 0
        } else {
            b.u(1, 1); // Cb DC: no coefficients
        }
        b.u(1, 1); // Cr DC
        for (int k = 0; k < 32; ++k)
            b.u(1, 1); // chroma AC blocks
    }
    std::vector<uint8_t> stream = parameterSets(0, true);
    const std::vector<uint8_t> slice = b.unit(0x65);
    stream.insert(stream.end(), slice.begin(), slice.end());
    TrovHandle h = trovDecoderCreate(0);
    int errors = 0;
    for (const auto &u : splitUnits(stream))
        errors += trovDecoderDecode(h, stream.data() + u.first, static_cast<int>(u.second), nullptr, nullptr, nullptr,
                                    nullptr, nullptr) == TROV_DECODE_ERROR;
    const uint8_t *pic = nullptr;
    int w = 0, hh = 0, fmt = -1, st = 0;
    EXPECT_EQ(errors, 0) << trovLastErrorText();
    ASSERT_EQ(trovDecoderDecode(h, nullptr, 0, &pic, &w, &hh, &fmt, &st), TROV_DECODE_PICTURE) << trovLastErrorText();
    EXPECT_EQ(fmt, 1);
    ASSERT_EQ(w, 32);
    ASSERT_EQ(hh, 16);
    for (int i = 0; i < 32 * 16 * 3; ++i) {
        // The second macroblock predicts its Cb from the first one.
        const int plane = i / (32 * 16);
        const int want = plane == 1 && cbLevel ? 129 : 128;
        ASSERT_EQ(pic[i], want) << "plane " << plane << " sample " << i % (32 * 16);
    }
    trovDecoderDestroy(h);
}

INSTANTIATE_TEST_SUITE_P(Levels, FourFourFour, ::testing::Bool());

} // namespace
