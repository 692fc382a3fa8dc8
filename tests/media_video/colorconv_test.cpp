// Colour conversion: the fixed-point values cameras and shared windows are
// turned into, checked against hand-worked pixels and against libswscale's
// full-range BT.601 conversion.
#include "colorconv.h"
#include "video_support.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <vector>

using namespace videotest;

namespace {

struct Yuv {
    int y, u, v;
};

class ColorConv : public ::testing::Test {
protected:
    void SetUp() override { initColorTables(); }
};

// A 2x2 picture of the given bottom-up BGR pixels, through the whole-frame
// converter, and its Y (top-left), U and V.
Yuv wholeFrame(int r, int g, int b)
{
    const uint8_t bgr[12] = {uint8_t(b), uint8_t(g), uint8_t(r), uint8_t(b), uint8_t(g), uint8_t(r),
                             uint8_t(b), uint8_t(g), uint8_t(r), uint8_t(b), uint8_t(g), uint8_t(r)};
    uint8_t out[6] = {};
    rgb24ToI420(out, 2, bgr, sizeof bgr, 2, 2);
    return {out[0], out[4], out[5]};
}

TEST_F(ColorConv, WorkedPixels)
{
    struct Row {
        const char *name;
        int r, g, b;
        Yuv expected;
    } rows[] = {
        {"white", 255, 255, 255, {254, 128, 129}},
        {"black", 0, 0, 0, {0, 128, 128}},
        {"red", 255, 0, 0, {76, 85, 255}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Yuv got = wholeFrame(row.r, row.g, row.b);
        EXPECT_EQ(got.y, row.expected.y);
        EXPECT_EQ(got.u, row.expected.u);
        EXPECT_EQ(got.v, row.expected.v);
    }
}

// A red top-left pixel with three black ones: the whole-frame converter
// takes the block's chroma from that pixel, the rectangle converter
// averages the four.
TEST_F(ColorConv, BlockChromaWholeFrameVersusRectangle)
{
    // Bottom-up: the last source row is output row 0.
    const uint8_t bottomUp[2 * 2 * 3] = {0, 0, 0, 0, 0, 0, /* row 1 */ 0, 0, 255, 0, 0, 0 /* row 0 */};
    uint8_t frame[6] = {};
    rgb24ToI420(frame, 2, bottomUp, sizeof bottomUp, 2, 2);
    EXPECT_EQ(frame[4], 85);
    EXPECT_EQ(frame[5], 255);

    const uint8_t topDown[2 * 2 * 4] = {0, 0, 255, 0, 0, 0, 0, 0, /* row 1 */ 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t rect[6] = {};
    rgb32RectToI420(rect, 2, 2, 0, 0, topDown, 2, 2);
    EXPECT_EQ(rect[0], 76);
    EXPECT_EQ(rect[4], 117);
    EXPECT_EQ(rect[5], 159);
}

// Every 24-bit colour once, in a 4096 x 4096 picture, through the rectangle
// converter: each luma and each 2x2 block's chroma as the rule gives them,
// worked here from its factors (each product truncated, sums clamped to
// 0..255, the block's chroma the clamped sum of its four quarters).
TEST_F(ColorConv, RectanglesFollowTheRuleForEveryColour)
{
    const int side = 4096;
    auto trunc = [](double c, int v) { return int(c * v); };
    auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    std::vector<uint8_t> bgrx(size_t(side) * side * 4);
    for (uint32_t c = 0; c < (1u << 24); ++c) {
        bgrx[size_t(c) * 4] = uint8_t(c & 0xFF);
        bgrx[size_t(c) * 4 + 1] = uint8_t(c >> 8);
        bgrx[size_t(c) * 4 + 2] = uint8_t(c >> 16);
    }
    std::vector<uint8_t> frame(size_t(side) * side * 3 / 2);
    rgb32RectToI420(frame.data(), side, side, 0, 0, bgrx.data(), side, side);
    const uint8_t *u = frame.data() + size_t(side) * side;
    const uint8_t *v = u + size_t(side) * side / 4;
    int wrong = 0;
    for (int y = 0; y < side; y += 2) {
        for (int x = 0; x < side; x += 2) {
            int cb = 0, cr = 0;
            for (int k = 0; k < 4; ++k) {
                const size_t at = size_t(y + k / 2) * side + x + k % 2;
                const int b = bgrx[at * 4], g = bgrx[at * 4 + 1], r = bgrx[at * 4 + 2];
                const int luma = clamp(trunc(0.299, r) + trunc(0.587, g) + trunc(0.114, b));
                cb = clamp(cb + (((b >> 1) - trunc(0.3316, g) - trunc(0.169, r) + 128) >> 2));
                cr = clamp(cr + (((r >> 1) - trunc(0.0813, b) - trunc(0.4186, g) + 128) >> 2));
                if (frame[at] != luma && ++wrong < 5)
                    ADD_FAILURE() << "luma of " << r << "," << g << "," << b << ": " << int(frame[at]) << " not "
                                  << luma;
            }
            const size_t c = size_t(y / 2) * (side / 2) + x / 2;
            if ((u[c] != cb || v[c] != cr) && ++wrong < 5)
                ADD_FAILURE() << "chroma of the block at " << x << "," << y << ": " << int(u[c]) << "," << int(v[c])
                              << " not " << cb << "," << cr;
        }
    }
    EXPECT_EQ(0, wrong);
}

TEST_F(ColorConv, PackedYuvTakesChromaOfEvenRows)
{
    // 4x2 YUY2: row 0 chroma (10, 20), row 1 chroma (200, 210).
    const uint8_t yuy2[16] = {1, 10, 2, 20, 3, 11, 4, 21, 5, 200, 6, 210, 7, 201, 8, 211};
    uint8_t out[12] = {};
    yuy2ToI420(out, 4, yuy2, sizeof yuy2, 4, 2);
    const uint8_t expected[12] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), std::vector<uint8_t>(expected, expected + 12));

    const uint8_t uyvy[16] = {10, 1, 20, 2, 11, 3, 21, 4, 200, 5, 210, 6, 201, 7, 211, 8};
    uint8_t out2[12] = {};
    uyvyToI420(out2, 4, uyvy, sizeof uyvy, 4, 2);
    EXPECT_EQ(std::vector<uint8_t>(out2, out2 + 12), std::vector<uint8_t>(expected, expected + 12));
}

TEST_F(ColorConv, RectanglesLandAtHalvedChromaAndClipToTheFrame)
{
    const int fw = 8, fh = 8;
    std::vector<uint8_t> white(4 * 4 * 3, 255);
    struct Row {
        const char *name;
        int x, y, bw, bh;
        int lumaWritten; // luma bytes set to 254
        int chromaWritten; // U bytes set to 128 (of 16)
    } rows[] = {
        {"odd origin", 3, 1, 4, 4, 16, 4},
        {"odd size leaves last column and row", 0, 0, 3, 3, 4, 1},
        {"past the right and bottom edge", 6, 6, 4, 4, 4, 1},
        {"left of and above the frame", -2, -2, 4, 4, 4, 1},
        {"wholly outside", 9, 9, 4, 4, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> frame(fw * fh * 3 / 2, 7);
        rgb24RectToI420(frame.data(), fw, fh, row.x, row.y, white.data(), row.bw, row.bh);
        int luma = 0, chroma = 0;
        for (int i = 0; i < fw * fh; ++i)
            luma += frame[i] == 254;
        for (int i = 0; i < fw * fh / 4; ++i)
            chroma += frame[fw * fh + i] == 128;
        EXPECT_EQ(luma, row.lumaWritten);
        EXPECT_EQ(chroma, row.chromaWritten);
        if (row.name[0] == 'o' && row.x == 3) {
            // Chroma at (x/2, y/2) = (1, 0) for a 4x4 bitmap: columns 1..2, rows 0..1.
            EXPECT_EQ(frame[fw * fh + 0 * 4 + 1], 128);
            EXPECT_EQ(frame[fw * fh + 1 * 4 + 2], 128);
            EXPECT_EQ(frame[fw * fh + 0], 7);
        }
    }
}

// Flat patches of many colours, each converter against libswscale's
// full-range BT.601 conversion.
struct Colour {
    int r, g, b;
};

std::vector<Colour> colours()
{
    std::vector<Colour> c;
    for (int r = 0; r < 256; r += 51)
        for (int g = 0; g < 256; g += 51)
            for (int b = 0; b < 256; b += 85)
                c.push_back({r, g, b});
    c.push_back({255, 255, 255});
    c.push_back({17, 130, 240});
    return c;
}

constexpr int kSwsFlags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT;

// The luma of every converter within tolerance; chroma within
// chromaTolerance. The product tables cut every term towards zero (white
// is 254), so a sum of three cut terms can lie 3 below the rounded value,
// and the rectangle converters' chroma sums four quarters each cut down.
void expectPlanesNear(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &ref, int tolerance,
                      int chromaTolerance = -1)
{
    ASSERT_EQ(ours.size(), ref.size());
    const size_t luma = ours.size() * 2 / 3;
    EXPECT_LE(maxDiff(ours.data(), ref.data(), luma), tolerance) << "luma";
    EXPECT_LE(maxDiff(ours.data() + luma, ref.data() + luma, ours.size() - luma),
              chromaTolerance < 0 ? tolerance : chromaTolerance)
        << "chroma";
}

TEST_F(ColorConv, RgbConvertersAgreeWithSwscaleOnFlatPatches)
{
    const int w = 16, h = 16;
    for (const Colour &c : colours()) {
        SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
        std::vector<uint8_t> bgr24(w * h * 3), bgr32(w * h * 4);
        for (int i = 0; i < w * h; ++i) {
            bgr24[i * 3] = bgr32[i * 4] = uint8_t(c.b);
            bgr24[i * 3 + 1] = bgr32[i * 4 + 1] = uint8_t(c.g);
            bgr24[i * 3 + 2] = bgr32[i * 4 + 2] = uint8_t(c.r);
            bgr32[i * 4 + 3] = 0;
        }
        const std::vector<uint8_t> ref =
            swsConvert(bgr24.data(), AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUVJ420P, kSwsFlags);
        std::vector<uint8_t> out(w * h * 3 / 2);
        rgb24ToI420(out.data(), w, bgr24.data(), bgr24.size(), w, h);
        expectPlanesNear(out, ref, 3, 2);
        rgb32ToI420(out.data(), w, bgr32.data(), bgr32.size(), w, h);
        expectPlanesNear(out, ref, 3, 2);
        std::fill(out.begin(), out.end(), 0);
        rgb24RectToI420(out.data(), w, h, 0, 0, bgr24.data(), w, h);
        expectPlanesNear(out, ref, 3, 3);
        rgb32RectToI420(out.data(), w, h, 0, 0, bgr32.data(), w, h);
        expectPlanesNear(out, ref, 3, 3);
    }
}

// 16-bit pixels: libswscale sees the components our unpacking rule gives
// (low bits 0), so only the transform is compared.
TEST_F(ColorConv, SixteenBitRectanglesAgreeWithSwscaleAfterUnpacking)
{
    const int w = 16, h = 16;
    for (const Colour &c : colours()) {
        SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
        const uint16_t w565 = uint16_t(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
        const uint16_t w555 = uint16_t(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
        struct Case {
            uint16_t word;
            int r, g, b;
            void (*convert)(uint8_t *, int, int, int, int, const uint8_t *, int, int);
        } cases[] = {
            {w565, c.r & 0xF8, c.g & 0xFC, c.b & 0xF8, rgb565RectToI420},
            {w555, c.r & 0xF8, c.g & 0xF8, c.b & 0xF8, rgb555RectToI420},
        };
        for (const Case &k : cases) {
            std::vector<uint8_t> words(w * h * 2), bgr(w * h * 3);
            for (int i = 0; i < w * h; ++i) {
                words[i * 2] = uint8_t(k.word & 0xFF);
                words[i * 2 + 1] = uint8_t(k.word >> 8);
                bgr[i * 3] = uint8_t(k.b);
                bgr[i * 3 + 1] = uint8_t(k.g);
                bgr[i * 3 + 2] = uint8_t(k.r);
            }
            const std::vector<uint8_t> ref =
                swsConvert(bgr.data(), AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUVJ420P, kSwsFlags);
            std::vector<uint8_t> out(w * h * 3 / 2);
            k.convert(out.data(), w, h, 0, 0, words.data(), w, h);
            expectPlanesNear(out, ref, 3, 3);
        }
    }
}

TEST_F(ColorConv, PackedYuvConvertersAgreeWithSwscale)
{
    const int w = 32, h = 16;
    std::vector<uint8_t> yuy2(w * h * 2), uyvy(w * h * 2);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; x += 2) {
            // Chroma constant down each column pair, so vertical
            // subsampling has one answer.
            const uint8_t y0 = uint8_t(r * 13 + x * 5), y1 = uint8_t(y0 + 3), u = uint8_t(x * 7),
                          v = uint8_t(255 - x * 3);
            uint8_t *p = &yuy2[(r * w + x) * 2], *q = &uyvy[(r * w + x) * 2];
            p[0] = y0, p[1] = u, p[2] = y1, p[3] = v;
            q[0] = u, q[1] = y0, q[2] = v, q[3] = y1;
        }
    std::vector<uint8_t> out(w * h * 3 / 2);
    yuy2ToI420(out.data(), w, yuy2.data(), yuy2.size(), w, h);
    expectPlanesNear(out, swsConvert(yuy2.data(), AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_YUV420P, kSwsFlags), 2);
    uyvyToI420(out.data(), w, uyvy.data(), uyvy.size(), w, h);
    expectPlanesNear(out, swsConvert(uyvy.data(), AV_PIX_FMT_UYVY422, w, h, AV_PIX_FMT_YUV420P, kSwsFlags), 2);
}

TEST_F(ColorConv, TableNamesEveryCaptureFormat)
{
    EXPECT_EQ(ConversionMatrix[FormatI420], &i420Copy);
    EXPECT_EQ(ConversionMatrix[FormatYuy2], &yuy2ToI420);
    EXPECT_EQ(ConversionMatrix[FormatRgb32], &rgb32ToI420);
    EXPECT_EQ(ConversionMatrix[FormatRgb24], &rgb24ToI420);
    EXPECT_EQ(ConversionMatrix[FormatUyvy], &uyvyToI420);
    EXPECT_EQ(ConversionMatrix[FormatMjpeg], &mjpegToI420);
    for (int reserved : {4, 5, 6})
        EXPECT_EQ(ConversionMatrix[reserved], nullptr);
}

} // namespace
