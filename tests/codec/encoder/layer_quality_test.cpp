// Picture quality over the camera's temporal pattern at a fixed QP: every
// position of the pattern (layers 0, 2, 2, 1, 2, 2, with up to four
// references) must come out of libavcodec's decoder about as close to the
// source as its neighbours. A picture that predicts from the wrong reference
// (a block found on an older reference and then coded as P_Skip from
// reference 0) shows as one position many dB below the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "encoder_state.h"
#include "frame_enc.h"
#include "synthetic_frame.h"
#include "trov.h"

namespace {

// A still textured background with two moving things: a textured box that
// swings between two places every picture (so the picture two back matches
// it better than the last one) and a band that pans steadily.
std::vector<uint8_t> scene(int w, int h, int t)
{
    std::vector<uint8_t> f = makeI420Frame(w, h);
    auto background = [](int x, int y) {
        return 128 + 50 * std::sin(x * 0.13 + 0.07 * y) * std::cos(y * 0.11 - 0.05 * x) + ((x * 7 + y * 13) % 17);
    };
    auto boxTexture = [](int x, int y) { return 60 + 40 * std::sin(x * 0.5) * std::cos(y * 0.45) + ((x ^ y) & 15); };
    const int boxX = (t & 1) ? w / 2 : w / 4, boxY = h / 4, boxW = w / 5, boxH = h / 3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = background(x, y);
            if (x >= boxX && x < boxX + boxW && y >= boxY && y < boxY + boxH)
                v = boxTexture(x - boxX, y - boxY);
            else if (y >= 3 * h / 4)
                v = 128 + 70 * std::sin((x + 3 * t) * 0.19) * std::cos(y * 0.23);
            f[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    fillMovingChroma(f, w, h, t);
    return f;
}

double lumaPsnr(const uint8_t *a, const uint8_t *b, int w, int h)
{
    double sse = 0;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sse += d * d;
    }
    if (sse == 0)
        return 99.0;
    return 10 * std::log10(255.0 * 255.0 * w * h / sse);
}

struct QualityCase {
    const char *name;
    int entropyMode;
    bool flatOffsets; // {0, 0, 0}: every layer at the same QP
};

class LayerQuality : public ::testing::TestWithParam<QualityCase> { };

TEST_P(LayerQuality, EveryPatternPositionIsCodedAlike)
{
    const QualityCase &c = GetParam();
    const int w = 320, h = 192, pictures = 24, qp = 24;
    TrovEncSettings s = trovEncPresetSettings(TROV_ENC_CAMERA, w, h, 15);
    s.entropyMode = c.entropyMode;
    TrovEncoderInstance *enc = trovEncCreate(s);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(trovEncPatternLength(enc), 6);
    if (c.flatOffsets) {
        const int flat[3] = {0, 0, 0};
        trovEncoderSetLayerQpOffsets(enc->ownerHandle, flat);
    }
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4 + 65536);
    std::vector<std::vector<uint8_t>> sources, recons;
    TestH264Decoder dec;
    for (int t = 0; t < pictures; ++t) {
        sources.push_back(scene(w, h, t));
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        ASSERT_GE(trovEncodeFrame(enc, sources.back().data(), qp, 0, &intra, 0, 0, 0, 0, out.data(), out.size(), &sizes,
                                  &total, &recon),
                  0);
        EXPECT_EQ(intra, t == 0 ? 1 : 0) << t;
        recons.emplace_back(recon, recon + sources.back().size());
        dec.feed(out.data(), static_cast<size_t>(total));
    }
    dec.finish();
    trovEncDestroy(enc);
    EXPECT_EQ(dec.errors, 0);
    ASSERT_EQ(dec.pictures.size(), static_cast<size_t>(pictures));

    // PSNR of what libavcodec decodes; it must equal the reconstruction.
    std::vector<double> psnr(pictures);
    for (int t = 0; t < pictures; ++t) {
        ASSERT_EQ(md5Of(dec.pictures[t].planes.data(), dec.pictures[t].planes.size()),
                  md5Of(recons[t].data(), recons[t].size()))
            << "picture " << t;
        psnr[t] = lumaPsnr(dec.pictures[t].planes.data(), sources[t].data(), w, h);
    }
    // The intra picture is left out: it is coded at the same QP with no
    // prediction at all and sets no bar for the P pictures.
    const int layer[6] = {0, 2, 2, 1, 2, 2};
    std::string table;
    for (int t = 0; t < pictures; ++t)
        table += std::to_string(t) + ":" + std::to_string(psnr[t]).substr(0, 5) + " ";
    double lo = 1e9, hi = -1e9;
    double layerLo[3] = {1e9, 1e9, 1e9}, layerHi[3] = {-1e9, -1e9, -1e9};
    for (int t = 1; t < pictures; ++t) {
        lo = std::min(lo, psnr[t]);
        hi = std::max(hi, psnr[t]);
        const int l = layer[t % 6];
        layerLo[l] = std::min(layerLo[l], psnr[t]);
        layerHi[l] = std::max(layerHi[l], psnr[t]);
    }
    // Same layer, same QP: within 2 dB. Across layers the QP offsets (up
    // to 5 by default) account for a few dB more; with flat offsets all
    // P pictures are within 2.5 dB.
    for (int l = 0; l < 3; ++l)
        EXPECT_LE(layerHi[l] - layerLo[l], 2.0) << "layer " << l << ": " << table;
    EXPECT_LE(hi - lo, c.flatOffsets ? 2.5 : 6.0) << table;
}

const QualityCase kQualityCases[] = {
    {"cabac_default_offsets", 1, false},
    {"cabac_flat_offsets", 1, true},
    {"cavlc_default_offsets", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Camera, LayerQuality, ::testing::ValuesIn(kQualityCases),
                         [](const ::testing::TestParamInfo<QualityCase> &i) { return std::string(i.param.name); });

} // namespace
