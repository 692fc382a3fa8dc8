// Crop-and-scale: which part of a camera picture reaches the send size,
// the area scaler against libswscale's area filter, and shapes no call
// uses, which must stay inside the buffers.
#include "ScaleKernels.h"
#include "YuvCropScaler.h"
#include "video_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

using namespace videotest;

namespace {

// A borrowed view of one plane inside a packed I420 picture. It owns nothing, so the vector behind
// it must stay alive and unresized while the view is in use. Rows are tightly packed: the stride
// is w.
struct PlaneView {
    const uint8_t *data;
    int w, h;
};

// Index 0 is luma, 1 and 2 are the two chroma planes stored after it. In a 640x480 picture luma
// takes 307200 bytes and each chroma plane 76800, so plane 2 starts at byte 384000.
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
        {640, 480, 480, 288, 480, 360, 0, 36}, // rows 36..323
        {1280, 720, 640, 384, 682, 384, 21, 0}, // columns 21..660
        {320, 240, 240, 144, 240, 180, 0, 18}, // rows 18..161
        {640, 480, 352, 288, 352, 288, 0, 0}, // not 5:3: stretched
        {1920, 1080, 640, 384, 682, 384, 21, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.sW << "x" << row.sH << " -> " << row.tW << "x" << row.tH);
        const std::vector<uint8_t> src = patternI420(row.sW, row.sH);
        // w * h * 3 / 2 equals the I420 size only for even sides, which all these targets have.
        std::vector<uint8_t> dst(size_t(row.tW) * row.tH * 3 / 2, 0);
        YuvCropScaler scaler;
        scaler.init(row.tW, row.tH);
        ASSERT_TRUE(scaler.process(row.sW, row.sH, src.data(), dst.data()));
        for (int p = 0; p < 3; ++p) {
            const PlaneView s = plane(src, row.sW, row.sH, p);
            const PlaneView d = plane(dst, row.tW, row.tH, p);
            // Chroma is scaled on its own from half size to half size, so its reference is 341
            // wide when luma's is 682.
            const int div = p ? 2 : 1;
            const std::vector<uint8_t> ref = swsAreaPlane(s.data, s.w, s.h, row.iW / div, row.iH / div);
            // The chroma window is centred from the halved sizes: for 682 into 640 that is (341 -
            // 320) / 2 = 10, rounded down. Luma uses the offset in the table.
            const int cx = p ? ((row.iW / 2) - (row.tW / 2)) / 2 : row.x;
            const int cy = p ? ((row.iH / 2) - (row.tH / 2)) / 2 : row.y;
            // A few levels of difference are accepted here since the two filters round
            // differently; the exact bytes are pinned by the AreaScaler test further down.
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
    // Three border samples: the corner, the last row above the picture, and the last column left
    // of it on the picture's first row. The last two catch an offset that is too small by one.
    EXPECT_EQ(y.data[0], 212);
    EXPECT_EQ(y.data[59 * 1920 + 500], 212);
    EXPECT_EQ(y.data[60 * 1920 + 319], 212);
    // The border's chroma is 126 and 129, so it differs from the 128 in all planes that a refused
    // source gives.
    EXPECT_EQ(u.data[0], 126);
    EXPECT_EQ(v.data[0], 129);
    // A whole factor repeats source pixels unfiltered, so equality is exact: r = 37, c = 41 must
    // show source row 9, column 10. The odd strides move through all four positions within a 4x4
    // block.
    for (int r = 0; r < 960; r += 37)
        for (int c = 0; c < 1280; c += 41)
            ASSERT_EQ(y.data[(60 + r) * 1920 + 320 + c], src[(r / 4) * 320 + c / 4]) << r << "," << c;
    // The same check on the first chroma plane with every offset halved: the picture starts at
    // (160, 30) in a 960 wide plane, and the source plane starts after 320 * 240 luma bytes.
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
    // With a width ratio of 1 nothing is resampled, so the kept rows must be byte copies. The crop
    // is (480 - 384) / 2 = 48 rows at the top; the end, row 432, is exclusive.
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
        // The max and the extra 2 keep the buffer non-empty for 0x0. The fill of 9 would show up
        // if any source byte reached the output.
        std::vector<uint8_t> src(size_t(std::max(row.w, 1)) * std::max(row.h, 1) * 3 / 2 + 2, 9);
        std::vector<uint8_t> dst(480 * 288 * 3 / 2, 0);
        YuvCropScaler scaler;
        scaler.init(480, 288);
        EXPECT_FALSE(scaler.process(row.w, row.h, src.data(), dst.data()));
        // A refusal still has to write the whole picture: dst began as zeros, so a byte left alone
        // fails as surely as a wrong one.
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
            // Chroma sides are halved before multiplying, matching plane(). For 130x98 this is
            // 12740 + 2 * 65 * 49 = 19110 bytes, and the exact size puts any overrun straight past
            // the allocation.
            const size_t bytes = size_t(t[0]) * t[1] + 2 * size_t(t[0] / 2) * (t[1] / 2);
            // The value 1 marks bytes not yet written. The count below works only as long as no
            // correct output byte is 1, which matters if the test pattern or the border colours
            // change.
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


// The area scaler's rule as first written, loop by loop, with no tables
// or kernels: what scaleImage must give byte for byte.
void scaleImageAsWritten(const uint8_t *src, int sW, int sH, uint8_t *dst, int dW, int dH)
{
    // For each output position, finds the first source pixel and its weight, and returns the
    // weight of a fully covered pixel. From 1280 to 682, step is 123000 and full is 8730; output 1
    // starts at pixel 1 with 32/256 of it left, so its weights are 1091, 8730 and 6563, which sum
    // to 16384.
    auto axis = [](int s, int d, std::vector<int> &start, std::vector<int> &first) {
        start.resize(size_t(d));
        first.resize(size_t(d));
        const uint32_t step = uint32_t((uint64_t(s) << 16) / uint32_t(d));
        // The added 1 keeps the weight above zero however large the reduction, so the loops that
        // subtract it always end. At equal sizes it gives 16385, one more than the whole.
        const int full = int(int64_t(d) * 16384 / s + 1);
        for (int j = 0; j < d; ++j) {
            const uint32_t pos = uint32_t(j) * step;
            start[size_t(j)] = int(pos >> 16);
            first[size_t(j)] = ((256 - int((pos >> 8) & 0xFF)) * full) >> 8;
        }
        return full;
    };
    std::vector<int> cs, cf, rs, rf;
    const int colFull = axis(sW, dW, cs, cf), rowFull = axis(sH, dH, rs, rf);
    std::vector<int> horizontal(size_t(sH) * dW);
    for (int r = 0; r < sH; ++r) {
        const uint8_t *row = src + size_t(r) * sW;
        for (int j = 0; j < dW; ++j) {
            int i = cs[size_t(j)];
            // Indexes are clamped to the last pixel, so a tap beyond the row's end repeats that
            // pixel and does not read the next row.
            int h = (cf[size_t(j)] * row[std::min(i, sW - 1)]) >> 9;
            // What the first pixel leaves over is shared out in full weights, then one last
            // partial tap. At equal sizes this is 16384 - 16385 = -1, so neither the loop nor the
            // last tap runs and the pixel is copied.
            int remaining = 16384 - cf[size_t(j)];
            ++i;
            while (remaining > colFull) {
                h += (colFull * row[std::min(i++, sW - 1)]) >> 9;
                remaining -= colFull;
            }
            if (remaining > 0)
                h += (remaining * row[std::min(i, sW - 1)]) >> 9;
            horizontal[size_t(r) * dW + j] = h;
        }
    }
    for (int i = 0; i < dH; ++i)
        for (int j = 0; j < dW; ++j) {
            int r = rs[size_t(i)];
            // Each product is shifted before it is added, not after the sum. Shifting once at the
            // end would keep more fraction and change the bytes, so a kernel has to cut in the
            // same places.
            uint16_t o = uint16_t((rf[size_t(i)] * horizontal[size_t(std::min(r, sH - 1)) * dW + j]) >> 14);
            int remaining = 16384 - rf[size_t(i)];
            ++r;
            // Strictly less: when the rest equals a full weight, the final tap below takes it with
            // the same weight.
            while (rowFull < remaining) {
                o = uint16_t(o + ((rowFull * horizontal[size_t(std::min(r++, sH - 1)) * dW + j]) >> 14));
                remaining -= rowFull;
            }
            if (remaining > 0)
                o = uint16_t(o + ((remaining * horizontal[size_t(std::min(r, sH - 1)) * dW + j]) >> 14));
            dst[size_t(i) * dW + j] = uint8_t(std::min(o >> 5, 255));
        }
}

// The table-driven scaler gives the rule's bytes on every shape a call
// scales and on odd ones (one row, one column, same size, tiny targets),
// over noise and over flat extremes.
TEST(AreaScaler, EqualsTheRuleAsWrittenOnEveryShape)
{
    // The 1x1 target is the longest filter across: 128 columns give a full weight of 129, and the
    // weights run 129, then 126 times 129, then a last 1, reaching exactly column 127.
    const int shapes[][4] = {{1280, 720, 682, 384},    {1280, 720, 640, 360}, {640, 360, 320, 180},
                             {1920, 1080, 640, 360},   {640, 480, 320, 192},  {320, 240, 160, 96},
                             {2560, 1920, 1920, 1088}, {1000, 98, 130, 97},   {128, 96, 1, 1},
                             {333, 77, 333, 77},       {700, 1, 3, 1},        {1, 500, 1, 7},
                             {177, 143, 176, 143}};
    // A fixed seed repeats the same noise on every run. The generator is shared by all shapes, so
    // adding or reordering one changes the noise of those after it.
    std::mt19937 rng(11);
    for (const auto &sh : shapes) {
        SCOPED_TRACE(::testing::Message() << sh[0] << "x" << sh[1] << " -> " << sh[2] << "x" << sh[3]);
        for (int fill : {-1, 0, 255}) {
            std::vector<uint8_t> src(size_t(sh[0]) * sh[1]);
            for (uint8_t &b : src)
                b = fill < 0 ? uint8_t(rng()) : uint8_t(fill);
            // The two outputs start with different values, so a byte that neither scaler writes
            // also fails the comparison.
            std::vector<uint8_t> ours(size_t(sh[2]) * sh[3], 1), rule(ours.size(), 2);
            scaleImage(src.data(), sh[0], sh[1], ours.data(), sh[2], sh[3]);
            scaleImageAsWritten(src.data(), sh[0], sh[1], rule.data(), sh[2], sh[3]);
            ASSERT_EQ(rule, ours) << "fill " << fill;
        }
    }
}

// Every SIMD twin of the vertical pass against the portable kernel: random
// sums, the largest sums with the largest weights, widths around the
// vector sizes, one to five taps.
TEST(AreaScaler, VerticalKernelTwinsEqualThePortableOne)
{
    // Flags of 0 select the portable kernel, the reference for every twin here.
    const ScaleKernels portable = scaleKernelsFor(0);
    const unsigned machine = scaleMachineCpu();
    std::mt19937 rng(5);
    for (const unsigned flags : {unsigned(kScaleCpuSse2), unsigned(kScaleCpuSse2 | kScaleCpuAvx2)}) {
        // All requested bits must be present, as running an unsupported instruction would crash
        // the test. It moves on with continue so that the other flag set still gets its turn.
        if ((machine & flags) != flags) {
            std::printf("[ SKIPPED ] vertical kernel for flags %u: not on this machine\n", flags);
            continue;
        }
        const ScaleKernels twin = scaleKernelsFor(flags);
        for (int width : {1, 7, 15, 16, 17, 31, 32, 33, 63, 341, 682}) {
            for (int taps = 1; taps <= 5; ++taps) {
                for (int pattern = 0; pattern < 3; ++pattern) {
                    // All rows are sized up front, so the pointers collected in rows stay valid
                    // while later rows are filled.
                    std::vector<std::vector<uint16_t>> sums(static_cast<size_t>(taps),
                                                            std::vector<uint16_t>(static_cast<size_t>(width)));
                    std::vector<const uint16_t *> rows;
                    std::vector<int> weights;
                    for (int k = 0; k < taps; ++k) {
                        // 8160 is the largest sum the horizontal pass gives, 255 * 16384 >> 9, so
                        // the noise covers 0 to 8160. The third pattern uses sums of 0 and 1,
                        // where the rounding down decides the result.
                        for (uint16_t &v : sums[size_t(k)])
                            v = pattern == 0 ? uint16_t(rng() % 8161) : pattern == 1 ? 8160 : uint16_t(rng() % 2);
                        rows.push_back(sums[size_t(k)].data());
                        // Dividing by taps keeps the total at or below 16385, the largest weight
                        // the rule produces. With one tap, 8160 * 16385 is about 133 million, so
                        // the product needs 32 bits.
                        weights.push_back(pattern == 1 ? 16385 / taps : int(rng() % 16386) / taps);
                    }
                    std::vector<uint8_t> want(static_cast<size_t>(width)), got(static_cast<size_t>(width));
                    portable.verticalRow(rows.data(), weights.data(), taps, want.data(), width);
                    twin.verticalRow(rows.data(), weights.data(), taps, got.data(), width);
                    ASSERT_EQ(want, got) << "flags " << flags << " width " << width << " taps " << taps << " pattern "
                                         << pattern;
                }
            }
        }
        std::printf("[      OK ] vertical kernel for flags %u\n", flags);
    }
}


// The horizontal twins against the portable kernel: random rows and
// weights, full-scale rows with the largest weights, taps reaching the
// row's end, widths around the vector size; with and without overread.
TEST(AreaScaler, HorizontalKernelTwinsEqualThePortableOne)
{
    const ScaleKernels portable = scaleKernelsFor(0);
    const unsigned machine = scaleMachineCpu();
    std::mt19937 rng(9);
    for (const unsigned flags : {unsigned(kScaleCpuSse2), unsigned(kScaleCpuSse2 | kScaleCpuAvx2)}) {
        if ((machine & flags) != flags) {
            std::printf("[ SKIPPED ] horizontal kernel for flags %u: not on this machine\n", flags);
            continue;
        }
        const ScaleKernels twin = scaleKernelsFor(flags);
        for (const int sourceWidth : {3, 40, 1280}) {
            for (int width : {1, 7, 8, 9, 17, 40, 682}) {
                for (int taps = 1; taps <= 4; ++taps) {
                    for (int pattern = 0; pattern < 2; ++pattern) {
                        // Two rows: the first may be read past its end.
                        std::vector<uint8_t> rows(static_cast<size_t>(sourceWidth) * 2);
                        for (uint8_t &b : rows)
                            b = pattern == 0 ? uint8_t(rng()) : 255;
                        // Both tables are laid out tap by tap: entry k * width + j belongs to tap
                        // k of output column j.
                        std::vector<int> index(static_cast<size_t>(taps) * width), weight(index.size());
                        for (int k = 0; k < taps; ++k)
                            for (int j = 0; j < width; ++j) {
                                const size_t at = static_cast<size_t>(k) * width + j;
                                // The last column always points at the row's final pixel, the
                                // place where a kernel that loads several bytes at once would run
                                // over the end.
                                index[at] = j == width - 1 ? sourceWidth - 1 : int(rng() % unsigned(sourceWidth));
                                // The same limit as in the vertical test: weights totalling at
                                // most 16385 on bytes of 255 give at most 8160, which fits the
                                // 16-bit output.
                                weight[at] = pattern == 1 ? 16385 / taps : int(rng() % 16386) / taps;
                            }
                        // The flag may change how a kernel loads its pixels but not what it
                        // returns, so both settings are held to the portable result.
                        for (const bool overread : {false, true}) {
                            std::vector<uint16_t> want(static_cast<size_t>(width)), got(static_cast<size_t>(width));
                            portable.horizontalRow(rows.data(), index.data(), weight.data(), taps, want.data(), width,
                                                   overread);
                            twin.horizontalRow(rows.data(), index.data(), weight.data(), taps, got.data(), width,
                                               overread);
                            ASSERT_EQ(want, got) << "flags " << flags << " source " << sourceWidth << " width " << width
                                                 << " taps " << taps << " pattern " << pattern;
                        }
                    }
                }
            }
        }
        std::printf("[      OK ] horizontal kernel for flags %u\n", flags);
    }
}

} // namespace
