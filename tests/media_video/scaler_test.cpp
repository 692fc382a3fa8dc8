// Crop-and-scale: which part of a camera picture reaches the send size,
// the area scaler against libswscale's area filter, and shapes no call
// uses, which must stay inside the buffers.
#include "YuvCropScaler.h"
#include "video_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace videotest;

namespace {

struct PlaneView {
    const uint8_t *data;
    int w, h;
};

PlaneView plane(const std::vector<uint8_t> &pic, int w, int h, int index)
{
    const size_t luma = size_t(w) * h, chroma = size_t(w / 2) * (h / 2);
    if (index == 0)
        return {pic.data(), w, h};
    return {pic.data() + luma + (index - 1) * chroma, w / 2, h / 2};
}

// Largest difference between dst's plane and a window (x, y) of ref's.
int windowDiff(const PlaneView &dst, const std::vector<uint8_t> &ref, int refW, int x, int y)
{
    int m = 0;
    for (int r = 0; r < dst.h; ++r)
        m = std::max(m, maxDiff(dst.data + size_t(r) * dst.w, ref.data() + size_t(r + y) * refW + x, size_t(dst.w)));
    return m;
}

// The shrinking shapes: the source is first scaled to the intermediate size
// (iW x iH) and the window at (x, y) is kept.
TEST(CropScale, ShrinkShapesKeepTheMiddleAndMatchSwscaleArea)
{
    struct Row {
        int sW, sH, tW, tH;
        int iW, iH, x, y;
    } rows[] = {
        {640, 480, 480, 288, 480, 360, 0, 36},  // rows 36..323
        {1280, 720, 640, 384, 682, 384, 21, 0}, // columns 21..660
        {320, 240, 240, 144, 240, 180, 0, 18},  // rows 18..161
        {640, 480, 352, 288, 352, 288, 0, 0},   // not 5:3: stretched
        {1920, 1080, 640, 384, 682, 384, 21, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.sW << "x" << row.sH << " -> " << row.tW << "x" << row.tH);
        const std::vector<uint8_t> src = patternI420(row.sW, row.sH);
        std::vector<uint8_t> dst(size_t(row.tW) * row.tH * 3 / 2, 0);
        YuvCropScaler scaler;
        scaler.init(row.tW, row.tH);
        ASSERT_TRUE(scaler.process(row.sW, row.sH, src.data(), dst.data()));
        for (int p = 0; p < 3; ++p) {
            const PlaneView s = plane(src, row.sW, row.sH, p);
            const PlaneView d = plane(dst, row.tW, row.tH, p);
            const int div = p ? 2 : 1;
            const std::vector<uint8_t> ref = swsAreaPlane(s.data, s.w, s.h, row.iW / div, row.iH / div);
            const int cx = p ? ((row.iW / 2) - (row.tW / 2)) / 2 : row.x;
            const int cy = p ? ((row.iH / 2) - (row.tH / 2)) / 2 : row.y;
            EXPECT_LE(windowDiff(d, ref, row.iW / div, cx, cy), 3) << "plane " << p;
        }
    }
}

TEST(CropScale, EnlargeAndLetterbox)
{
    // 320x240 into 1920x1080: s 4.5, f 4, 1280x960 at (320, 60) on grey.
    const std::vector<uint8_t> src = patternI420(320, 240);
    std::vector<uint8_t> dst(1920 * 1080 * 3 / 2, 0);
    YuvCropScaler scaler;
    scaler.init(1920, 1080);
    ASSERT_TRUE(scaler.process(320, 240, src.data(), dst.data()));
    const PlaneView y = plane(dst, 1920, 1080, 0), u = plane(dst, 1920, 1080, 1), v = plane(dst, 1920, 1080, 2);
    EXPECT_EQ(y.data[0], 212);
    EXPECT_EQ(y.data[59 * 1920 + 500], 212);
    EXPECT_EQ(y.data[60 * 1920 + 319], 212);
    EXPECT_EQ(u.data[0], 126);
    EXPECT_EQ(v.data[0], 129);
    for (int r = 0; r < 960; r += 37)
        for (int c = 0; c < 1280; c += 41)
            ASSERT_EQ(y.data[(60 + r) * 1920 + 320 + c], src[(r / 4) * 320 + c / 4]) << r << "," << c;
    for (int r = 0; r < 480; r += 29)
        for (int c = 0; c < 640; c += 31)
            ASSERT_EQ(u.data[(30 + r) * 960 + 160 + c], src[320 * 240 + (r / 4) * 160 + c / 4]) << r << "," << c;
}

TEST(CropScale, SameWidthTallerKeepsTheMiddleRows)
{
    // 640x480 into 640x384: no enlargement, rows 48..431 kept.
    const std::vector<uint8_t> src = patternI420(640, 480);
    std::vector<uint8_t> dst(640 * 384 * 3 / 2, 0);
    YuvCropScaler scaler;
    scaler.init(640, 384);
    ASSERT_TRUE(scaler.process(640, 480, src.data(), dst.data()));
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 640 * 384),
              std::vector<uint8_t>(src.begin() + 48 * 640, src.begin() + 432 * 640));
    const uint8_t *u = dst.data() + 640 * 384, *su = src.data() + 640 * 480;
    EXPECT_EQ(std::vector<uint8_t>(u, u + 320 * 192), std::vector<uint8_t>(su + 24 * 320, su + 216 * 320));
}

TEST(CropScale, RefusedSourcesGiveMidGrey)
{
    struct Row {
        int w, h;
    } rows[] = {{127, 96}, {128, 95}, {2562, 1920}, {0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.w << "x" << row.h);
        std::vector<uint8_t> src(size_t(std::max(row.w, 1)) * std::max(row.h, 1) * 3 / 2 + 2, 9);
        std::vector<uint8_t> dst(480 * 288 * 3 / 2, 0);
        YuvCropScaler scaler;
        scaler.init(480, 288);
        EXPECT_FALSE(scaler.process(row.w, row.h, src.data(), dst.data()));
        EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 128));
    }
}

TEST(CropScale, ConstantPlaneStaysConstant)
{
    for (int v : {0, 1, 77, 128, 254, 255}) {
        std::vector<uint8_t> src(1280 * 720, uint8_t(v)), dst(682 * 384);
        scaleImage(src.data(), 1280, 720, dst.data(), 682, 384);
        for (uint8_t d : dst)
            ASSERT_NEAR(d, v, 2) << v;
    }
}

// Every target and source shape, breaking ones included, runs inside the
// buffers (ASan watches) and writes every destination byte.
TEST(CropScale, ShapeSweepStaysInsideTheBuffers)
{
    const int sizes[][2] = {{128, 96}, {130, 2000}, {2560, 128}, {176, 144}, {640, 480}, {2560, 1920}, {1000, 98}};
    const int targets[][2] = {{160, 96}, {240, 144}, {1920, 96}, {128, 1080}, {1920, 1088}, {130, 98}, {480, 288}};
    for (const auto &s : sizes)
        for (const auto &t : targets) {
            SCOPED_TRACE(::testing::Message() << s[0] << "x" << s[1] << " -> " << t[0] << "x" << t[1]);
            std::vector<uint8_t> src = patternI420(s[0], s[1]);
            const size_t bytes = size_t(t[0]) * t[1] + 2 * size_t(t[0] / 2) * (t[1] / 2);
            std::vector<uint8_t> dst(bytes, 1);
            YuvCropScaler scaler;
            scaler.init(t[0], t[1]);
            EXPECT_TRUE(scaler.process(s[0], s[1], src.data(), dst.data()));
            size_t untouched = 0;
            for (uint8_t b : dst)
                untouched += b == 1;
            EXPECT_EQ(untouched, 0u);
        }
}

} // namespace
