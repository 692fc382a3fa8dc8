// Luma and chroma inter prediction against reference forms written from the
// standard's sample interpolation clauses, with reference coordinates clamped
// to the picture: the decoder's per-block kernels at every SIMD level
// (including vectors far beyond the padded border), the encoder's
// half-sample planes and fetches, and the chroma paths.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec_context.h"
#include "inter_pred.h"
#include "kernel_select.h"
#include "mc_chroma.h"
#include "mc_luma.h"
#include "pred_init.h"
#include "trov_types.h"

namespace {

// The decoder's motion-compensation kernels of SIMD level 0 .. 3, and 4 for
// SSE2 with AVX2, chosen by the init function from the feature word of that
// level.
void selectLevel(TrovCodingContext *cc, int level)
{
    // Each row adds one feature to the row before it, so a mismatch that first appears at level n
    // points at the kernels that level brings in. The row index is the level number, and callers
    // keep it below levelCount().
    static const TrovCpuFeatures kLevelFeatures[5] = {0, TROV_CPU_MMX, TROV_CPU_MMX | TROV_CPU_SSE,
                                                      TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2,
                                                      TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2 | TROV_CPU_AVX2};
    // The feature word has to be stored first, because the init call picks from it; the choice
    // then stays in cc until the next call here.
    cc->cpuFeatures = kLevelFeatures[level];
    trovInitMcBlockKernels(cc);
}

// The levels this machine runs: 4 only with AVX2.
int levelCount() { return (trovGetMachineCpuFeatures() & TROV_CPU_AVX2) ? 5 : 4; }

int clip1(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
int clampI(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// One plane with the frame store's 32-sample border.
struct PaddedPlane {
    // The initialiser of data reads stride, and members are initialised in declaration order, so
    // stride must stay declared before data. A 48x32 plane gets a stride of 112 and 112 x 96
    // bytes.
    int w, h, stride;
    std::vector<uint8_t> data;
    PaddedPlane(int width, int height) : w(width), h(height), stride(width + 64), data(size_t(stride) * (height + 64))
    { }
    // Skips 32 border rows and 32 border columns; at stride 112 that is byte 3616.
    uint8_t *origin() { return data.data() + 32 * stride + 32; }
    // Takes picture coordinates without checking them: x may run from -32 to w + 31 and y from -32
    // to h + 31.
    uint8_t &at(int x, int y) { return origin()[y * stride + x]; }
    // Replicates the area [x0, x1] x [y0, y1] over the whole border.
    void replicate(int x0, int x1, int y0, int y1)
    {
        // This can work in place because a sample inside the kept area is copied onto itself, so
        // no source is altered before it is read. The area may reach into the border, which keeps
        // computed samples there instead of overwriting them.
        for (int y = -32; y < h + 32; ++y)
            for (int x = -32; x < w + 32; ++x)
                at(x, y) = at(clampI(x, x0, x1), clampI(y, y0, y1));
    }
};

// Clause 8.4.2.2.1 on a picture sample function with clamped coordinates.
struct LumaReference {
    // Only a reference is held, so the plane must outlive this object, and a later rebuild of the
    // plane changes the expected values too.
    const PaddedPlane &p;
    // Reads picture samples only, whatever the border holds, so a wrong border cannot hide in the
    // expected value. In a 48x32 plane G(-5, 40) is the sample at (0, 31).
    int G(int x, int y) const
    {
        return p.data[size_t(clampI(y, 0, p.h - 1) + 32) * p.stride + clampI(x, 0, p.w - 1) + 32];
    }
    // The six weights add up to 32, so the rounding (v + 16) >> 5 brings a filtered value back to
    // sample scale and leaves a flat area unchanged.
    static int tap(int e, int f, int g, int h, int i, int j) { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; }
    // Half sample between x and x + 1, neither rounded nor clipped. It runs from -2550 to 10710
    // for 8-bit input, and j() needs this full range.
    int b1(int x, int y) const { return tap(G(x - 2, y), G(x - 1, y), G(x, y), G(x + 1, y), G(x + 2, y), G(x + 3, y)); }
    int h1(int x, int y) const { return tap(G(x, y - 2), G(x, y - 1), G(x, y), G(x, y + 1), G(x, y + 2), G(x, y + 3)); }
    int b(int x, int y) const { return clip1((b1(x, y) + 16) >> 5); }
    int h(int x, int y) const { return clip1((h1(x, y) + 16) >> 5); }
    // Filters the unrounded b1 values of six rows, so the combined gain is 32 * 32 = 1024 and one
    // rounding at the end suffices. For a flat 201, b1 is 6432, j1 is 205824, and (205824 + 512)
    // >> 10 is 201. Using b() here would round twice and differ.
    int j(int x, int y) const
    {
        const int j1 = tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
        return clip1((j1 + 512) >> 10);
    }
    // x and y are whole sample positions, xf and yf the quarter fractions 0 .. 3. Fractions (3, 1)
    // give case 7, the mean of the horizontal half sample above and the vertical half sample to
    // the right.
    int sample(int x, int y, int xf, int yf) const
    {
        // s is the horizontal half sample one row down and m the vertical one a column to the
        // right; together with bb and hh they surround the centre sample j.
        const int g = G(x, y), bb = b(x, y), hh = h(x, y), s = b(x, y + 1), m = h(x + 1, y);
        // Halves are rounded up: avg(10, 11) is 11.
        auto avg = [](int a, int c) { return (a + c + 1) >> 1; };
        switch (4 * yf + xf) {
        case 0: return g;
        case 1: return avg(g, bb);
        case 2: return bb;
        case 3: return avg(bb, G(x + 1, y));
        case 4: return avg(g, hh);
        case 5: return avg(bb, hh);
        case 6: return avg(bb, j(x, y));
        case 7: return avg(bb, m);
        case 8: return hh;
        case 9: return avg(hh, j(x, y));
        case 10: return j(x, y);
        case 11: return avg(j(x, y), m);
        case 12: return avg(G(x, y + 1), hh);
        case 13: return avg(hh, s);
        case 14: return avg(j(x, y), s);
        default: return avg(m, s);
        }
    }
};

// Ties the buffers, the reference picture and the context together. build() stores addresses of
// members in cc, so the scene must stay where it is afterwards, and build() has to run before
// setBlock() or a prediction call.
struct InterScene {
    // Three by two macroblocks, or 12 by 8 blocks of 4x4 samples.
    static constexpr int W = 48, H = 32;
    PaddedPlane luma{W, H}, cb{W / 2, H / 2}, cr{W / 2, H / 2};
    // The open picture the decoder's partition prediction writes to.
    PaddedPlane current{W, H}, currentCb{W / 2, H / 2}, currentCr{W / 2, H / 2};
    TrovPicture ref, open;
    std::unique_ptr<TrovCodingContext> cc = std::make_unique<TrovCodingContext>();
    // Two components for each of the 96 blocks of 4x4, all zero until setBlock() changes them.
    std::vector<int32_t> mvs = std::vector<int32_t>(2 * (W / 4) * (H / 4));
    std::vector<int32_t> refs = std::vector<int32_t>((W / 4) * (H / 4));

    // A negative flat asks for random samples; otherwise all three reference planes take that one
    // value. Vectors and reference indices from earlier setBlock() calls are kept.
    void build(std::mt19937 &rng, int flat = -1)
    {
        for (PaddedPlane *p : {&luma, &cb, &cr}) {
            for (int y = 0; y < p->h; ++y)
                for (int x = 0; x < p->w; ++x)
                    p->at(x, y) = static_cast<uint8_t>(flat >= 0 ? flat : static_cast<int>(rng() & 255));
            // Runs after the fill, since the border repeats the finished edge samples. That makes
            // a direct read from the border agree with a clamped coordinate.
            p->replicate(0, p->w - 1, 0, p->h - 1);
        }
        ref.width = W;
        ref.height = H;
        ref.chromaWidth = W / 2;
        ref.chromaHeight = H / 2;
        ref.lumaStride = luma.stride;
        ref.chromaStride = cb.stride;
        ref.lumaPlane = luma.origin();
        ref.cbPlane = cb.origin();
        ref.crPlane = cr.origin();
        cc->width = W;
        cc->height = H;
        cc->lumaStride = luma.stride;
        cc->chromaStride = cb.stride;
        cc->chromaWidth = W / 2;
        cc->chromaHeight = H / 2;
        // A shift of 1 and 8x8 chroma per macroblock describe 4:2:0; the 4:4:4 test replaces both
        // after calling build().
        cc->chromaShift = 1;
        cc->chromaMbSize = 8;
        cc->refPictures[0] = &ref;
        cc->refCount = 1;
        // Copied once ref is complete, so the open picture shares its sizes and strides; then only
        // the plane pointers are replaced, which keeps predictions from landing in the reference.
        open = ref;
        open.lumaPlane = current.origin();
        open.cbPlane = currentCb.origin();
        open.crPlane = currentCr.origin();
        cc->currentPicture = &open;
        cc->blockRows = H / 4;
        cc->blockColumns = W / 4;
        // Views the flat vector as pairs, so block i owns mvs[2 * i] and mvs[2 * i + 1].
        cc->motionVectors = reinterpret_cast<int32_t(*)[2]>(mvs.data());
        cc->refIndices = refs.data();
    }
    // Blocks are stored column by column: with 8 block rows, block (3, 2) is entry 3 * 8 + 2 = 26.
    // Only that one entry is written, so a larger partition is described by its top-left block
    // alone.
    void setBlock(int bx, int by, int x, int y, int refIndex = 0)
    {
        cc->motionVectors[bx * cc->blockRows + by][0] = x;
        cc->motionVectors[bx * cc->blockRows + by][1] = y;
        cc->refIndices[bx * cc->blockRows + by] = refIndex;
    }
};

// Width, then height. The tests index this with trial % 7, so that divisor must follow the number
// of rows.
const int kSizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

} // namespace

// Vectors reach up to 200 samples beyond the picture, far past the border:
// the prediction is that of clamped coordinates, at every SIMD level.
TEST(InterReference, DecoderLumaBlocksAtEveryPositionAndLevel)
{
    std::mt19937 rng(31);
    InterScene s;
    for (int pass = 0; pass < 2; ++pass) {
        s.build(rng);
        for (int trial = 0; trial < 300; ++trial) {
            const auto &sz = kSizes[trial % 7];
            // The + 1 lets a block touch the right edge: a 16-wide block has (48 - 16) / 4 + 1 = 9
            // positions, the last starting at column 32.
            const int bx = static_cast<int>(rng() % ((InterScene::W - sz[0]) / 4 + 1));
            const int by = static_cast<int>(rng() % ((InterScene::H - sz[1]) / 4 + 1));
            // Ranges are in quarter samples. The first 150 trials move up to 40 samples and so
            // cross the picture edges often; the others move up to 400.
            const int range = trial < 150 ? 4 * 40 : 4 * 400;
            // The remainder is unsigned, so it is cast before range is subtracted; otherwise
            // negative vectors would wrap.
            const int x = static_cast<int>(rng() % (2 * range + 1)) - range;
            const int y = static_cast<int>(rng() % (2 * range + 1)) - range;
            s.setBlock(bx, by, x, y);
            const LumaReference ref{s.luma};
            for (int level = 0; level < levelCount(); ++level) {
                selectLevel(s.cc.get(), level);
                uint8_t out[16 * 16];
                ASSERT_EQ(0, trovPredictLumaBlock(s.cc.get(), out, 16, bx, by, sz[0], sz[1]));
                // The shift rounds down and the mask gives the matching positive fraction, also
                // for negative vectors: -5 splits into -2 whole samples and 3 quarters, and -2 * 4
                // + 3 is -5.
                for (int r = 0; r < sz[1]; ++r)
                    for (int c = 0; c < sz[0]; ++c)
                        ASSERT_EQ(ref.sample(4 * bx + (x >> 2) + c, 4 * by + (y >> 2) + r, x & 3, y & 3),
                                  out[16 * r + c])
                            << "level " << level << " mv " << x << "," << y << " size " << sz[0] << "x" << sz[1]
                            << " sample " << c << "," << r;
            }
        }
    }
}

TEST(InterReference, ReferenceIndexOutsideTheListIsRefused)
{
    std::mt19937 rng(1);
    InterScene s;
    s.build(rng);
    TrovMacroblock mb;
    // The list holds one picture, so 1 is the first index past its end; the others are further out
    // or negative.
    for (int refIndex : {1, 11, -1, 1000}) {
        s.setBlock(0, 0, 4, 4, refIndex);
        uint8_t out[256];
        EXPECT_EQ(-1, trovPredictLumaBlock(s.cc.get(), out, 16, 0, 0, 16, 16)) << refIndex;
        // The 16x16 path takes its position from these context fields and not from arguments, so
        // they must name the block that setBlock() just changed.
        s.cc->mbBlockX = 0;
        s.cc->mbBlockY = 0;
        s.cc->mbLumaOffset = 0;
        EXPECT_EQ(-1, trovPredictInter16x16(s.cc.get(), nullptr, &mb)) << refIndex;
    }
    // An index inside the list is not enough: an empty slot has to be refused as well.
    s.cc->refPictures[0] = nullptr;
    EXPECT_EQ(-1, trovPredictSkipZeroMv(s.cc.get(), &mb, 0));
}

TEST(InterReference, FlatPictureGivesItsValueEverywhere)
{
    std::mt19937 rng(2);
    InterScene s;
    s.build(rng, 201);
    // The low two bits of pos are the horizontal fraction and the high two the vertical one, so
    // all sixteen quarter positions are tried.
    for (int pos = 0; pos < 16; ++pos)
        for (int level = 0; level < levelCount(); ++level) {
            selectLevel(s.cc.get(), level);
            // The block starts at (8, 8), so this moves it to column -29 and row 17, wholly to the
            // left of the picture.
            s.setBlock(2, 2, -37 * 4 + (pos & 3), 9 * 4 + (pos >> 2));
            uint8_t out[64];
            trovPredictLumaBlock(s.cc.get(), out, 8, 2, 2, 8, 8);
            for (uint8_t v : out)
                ASSERT_EQ(201, v) << "position " << pos << " level " << level;
        }
}

// The encoder: half-sample planes built and padded as the frame store does,
// then every quarter-sample fetch within 16 samples of the picture.
TEST(InterReference, EncoderPlanesAndFetchesAtEveryKernelSet)
{
    std::mt19937 rng(41);
    InterScene s;
    s.build(rng);
    const int W = InterScene::W, H = InterScene::H;
    PaddedPlane half(W, H), vert(W, H), centre(W, H);
    auto ctx = std::make_unique<TrovContext>();
    const int stride = s.luma.stride;
    // Room for H + 22 rows; the pointer stored next starts 11 rows and 32 columns in, which leaves
    // 11 spare rows above and below the picture.
    std::vector<int16_t> sums(size_t(stride) * (H + 22));
    ctx->coding.halfPelSums = sums.data() + 11 * stride + 32;
    ctx->coding.halfPelSumsStride = stride;
    s.ref.halfHorzPlane = half.origin();
    s.ref.halfVertPlane = vert.origin();
    s.ref.centrePlane = centre.origin();
    const LumaReference ref{s.luma};
    for (TrovCpuFeatures features : {0u, 1u | 2u, 1u | 2u | 4u}) {
        ctx->coding.cpuFeatures = features;
        trovInitMcKernels(&ctx->coding, &ctx->kernels);
        // Cleared for each feature set, so a sample the builder leaves out cannot pass on the
        // result of the previous set.
        std::fill(half.data.begin(), half.data.end(), 0);
        std::fill(vert.data.begin(), vert.data.end(), 0);
        std::fill(centre.data.begin(), centre.data.end(), 0);
        trovBuildHalfPelPlanes(ctx.get(), &s.ref);
        // Half samples just outside the edge still differ from those on it, because the six taps
        // reach back into the picture: at x = -2 the taps cover columns -4 .. 1. From x = -3
        // outward they all clamp to column 0. So 8 computed columns are kept here and only what
        // lies beyond is repeated; the vertical plane does the same with rows.
        half.replicate(-8, W + 7, 0, H - 1);
        vert.replicate(0, W - 1, -8, H + 7);
        centre.replicate(-8, W + 7, -8, H + 7);
        uint8_t *planes[4];
        for (int trial = 0; trial < 400; ++trial) {
            const int size = trial & 1 ? 16 : 8;
            const int px = 4 * static_cast<int>(rng() % ((W - size) / 4 + 1));
            const int py = 4 * static_cast<int>(rng() % ((H - size) / 4 + 1));
            // Keep the block within 16 samples of the picture.
            const int x = 4 * clampI(static_cast<int>(rng() % 80) - 40, -16 - px, W + 16 - size - px - 1) +
                          static_cast<int>(rng() & 3);
            // The extra - 1 leaves room for the next sample that a fraction may need. With size 16
            // at py = 16 the whole part stops at 15: the block ends on row 46, and row 47 is the
            // sixteenth below the picture.
            const int y = 4 * clampI(static_cast<int>(rng() % 80) - 40, -16 - py, H + 16 - size - py - 1) +
                          static_cast<int>(rng() & 3);
            // One offset serves all four planes because they have the same size and stride.
            const long off = long(py) * stride + px;
            planes[0] = s.ref.lumaPlane + off;
            planes[1] = s.ref.halfHorzPlane + off;
            planes[2] = s.ref.halfVertPlane + off;
            planes[3] = s.ref.centrePlane + off;
            for (int simd = 0; simd < 2; ++simd) {
                uint8_t buf[256];
                // Passed in as the stride of buf and changed by the fetch when it returns a
                // pointer into a plane, so it is set again for each call.
                int bufStride = 16;
                const uint8_t *got = (simd ? trovFetchLumaQpelRefSimd
                                           : trovFetchLumaQpelRef)(planes, stride, buf, &bufStride, x, y, size, size);
                uint8_t copy[256];
                (simd ? trovFetchLumaQpelCopySimd : trovFetchLumaQpelCopy)(planes, stride, copy, 16, x, y, size, size);
                // With both components even the position is a full or half sample that one of the
                // four planes already holds, so no averaging is needed and a pointer is returned.
                // An odd component needs a mean, which is written to buf.
                const bool pointer = ((x | y) & 1) == 0;
                ASSERT_EQ(pointer, got != buf) << "mv " << x << "," << y;
                ASSERT_EQ(pointer ? stride : 16, bufStride);
                for (int r = 0; r < size; ++r)
                    for (int c = 0; c < size; ++c) {
                        const int want = ref.sample(px + (x >> 2) + c, py + (y >> 2) + r, x & 3, y & 3);
                        ASSERT_EQ(want, got[r * bufStride + c]) << "features " << features << " mv " << x << "," << y;
                        ASSERT_EQ(want, copy[r * 16 + c]) << "copy, features " << features;
                    }
            }
        }
    }
}

namespace {

// Clause 8.4.2.2.2 with clamped coordinates; fractions in eighths.
int chromaReference(PaddedPlane &p, int xInt, int yInt, int xF, int yF)
{
    // Clamping each of the four corners separately matters at the edge: at the last column both
    // horizontal neighbours become the same sample.
    auto s = [&](int x, int y) { return p.at(clampI(x, 0, p.w - 1), clampI(y, 0, p.h - 1)); };
    // The four weights add up to 64, hence + 32 and a shift by 6. With xF = 4 and yF = 0 the
    // result is (a + b + 1) >> 1.
    return ((8 - xF) * (8 - yF) * s(xInt, yInt) + xF * (8 - yF) * s(xInt + 1, yInt) +
            (8 - xF) * yF * s(xInt, yInt + 1) + xF * yF * s(xInt + 1, yInt + 1) + 32) >>
           6;
}

} // namespace

TEST(InterReference, Chroma420BlocksAndMacroblockPath)
{
    std::mt19937 rng(51);
    InterScene s;
    s.build(rng);
    const int widths[] = {2, 4, 8};
    for (int trial = 0; trial < 600; ++trial) {
        // Width and height step at different rates, so nine consecutive trials cover all nine
        // shapes from 2x2 to 8x8.
        const int w = widths[trial % 3], h = widths[(trial / 3) % 3];
        // The largest values, 6 and 4, put the block at chroma (12, 8), where an 8x8 block still
        // fits the 24x16 plane.
        const int bx = 2 * static_cast<int>(rng() % 4), by = 2 * static_cast<int>(rng() % 3);
        const int range = trial < 300 ? 8 * 20 : 8 * 300;
        const int x = static_cast<int>(rng() % (2 * range + 1)) - range;
        const int y = static_cast<int>(rng() % (2 * range + 1)) - range;
        s.setBlock(bx, by, x, y);
        uint8_t d1[256], d2[256];
        trovPredictChromaBlockDec(s.cc.get(), d1, d2, 16, bx, by, w, h);
        // 4:2:0 chroma has half the resolution, so a quarter luma step is an eighth of a chroma
        // sample: x = -3 becomes -1 whole sample and fraction 5.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const int xi = 2 * bx + (x >> 3) + c, yi = 2 * by + (y >> 3) + r;
                ASSERT_EQ(chromaReference(s.cb, xi, yi, x & 7, y & 7), d1[16 * r + c]) << "mv " << x << "," << y;
                ASSERT_EQ(chromaReference(s.cr, xi, yi, x & 7, y & 7), d2[16 * r + c]);
            }
        // Both slots' forms at every feature level the machine has, as the
        // init functions choose them: the same samples, the decoder's at
        // the picture's stride, the encoder's from the partition's vector.
        for (int level = 0; level < levelCount(); ++level) {
            selectLevel(s.cc.get(), level);
            TrovKernelTable kt{};
            trovInitPredictionKernels(s.cc.get(), &kt);
            trovInitDecoderPredictionKernels(s.cc.get(), &kt);
            // A stride of 20 instead of 16 exposes a kernel that assumes a fixed output stride.
            uint8_t m1[8 * 20], m2[8 * 20];
            kt.predictChromaDec()(s.cc.get(), m1, m2, 20, bx, by, w, h);
            TrovPartitionRecord part{};
            part.mvx = x;
            part.mvy = y;
            uint8_t e1[256], e2[256];
            kt.predictChromaEnc()(s.cc.get(), e1, e2, &part, 0, bx, by, w, h);
            // d1 and d2 were compared with the formula above, so matching them is enough here.
            for (int r = 0; r < h; ++r) {
                ASSERT_EQ(0, std::memcmp(m1 + 20 * r, d1 + 16 * r, w)) << "decoder, level " << level;
                ASSERT_EQ(0, std::memcmp(m2 + 20 * r, d2 + 16 * r, w)) << "decoder, level " << level;
                ASSERT_EQ(0, std::memcmp(e1 + 16 * r, d1 + 16 * r, w)) << "encoder, level " << level;
                ASSERT_EQ(0, std::memcmp(e2 + 16 * r, d2 + 16 * r, w)) << "encoder, level " << level;
            }
        }
    }
}

// 4:4:4 chroma: the quarter-sample weights equal the eighth-sample formula
// with the fractions doubled.
TEST(InterReference, Chroma444BlocksAndMacroblockPath)
{
    std::mt19937 rng(61);
    InterScene s;
    s.build(rng);
    // Full-size chroma planes stand in for the half-size ones of the scene. They are attached
    // after build(), which would otherwise point the picture back at its own.
    PaddedPlane cb(InterScene::W, InterScene::H), cr(InterScene::W, InterScene::H);
    for (PaddedPlane *p : {&cb, &cr}) {
        for (int y = 0; y < p->h; ++y)
            for (int x = 0; x < p->w; ++x)
                p->at(x, y) = static_cast<uint8_t>(rng());
        p->replicate(0, p->w - 1, 0, p->h - 1);
    }
    s.ref.cbPlane = cb.origin();
    s.ref.crPlane = cr.origin();
    s.ref.chromaStride = cb.stride;
    s.ref.chromaWidth = InterScene::W;
    s.ref.chromaHeight = InterScene::H;
    s.cc->chromaStride = cb.stride;
    s.cc->chromaShift = 0;
    s.cc->chromaMbSize = 16;
    s.cc->yuv444 = 1;
    for (int trial = 0; trial < 400; ++trial) {
        const auto &sz = kSizes[trial % 7];
        const int bx = static_cast<int>(rng() % ((InterScene::W - sz[0]) / 4 + 1));
        const int by = static_cast<int>(rng() % ((InterScene::H - sz[1]) / 4 + 1));
        const int range = trial < 200 ? 4 * 20 : 4 * 300;
        const int x = static_cast<int>(rng() % (2 * range + 1)) - range;
        const int y = static_cast<int>(rng() % (2 * range + 1)) - range;
        s.setBlock(bx, by, x, y);
        uint8_t d1[256], d2[256];
        trovPredictChromaBlock444Dec(s.cc.get(), d1, d2, 16, bx, by, sz[0], sz[1]);
        // A vector of 5 is one whole sample and one quarter, handed to the eighth-sample formula
        // as fraction 2.
        for (int r = 0; r < sz[1]; ++r)
            for (int c = 0; c < sz[0]; ++c) {
                const int xi = 4 * bx + (x >> 2) + c, yi = 4 * by + (y >> 2) + r;
                ASSERT_EQ(chromaReference(cb, xi, yi, 2 * (x & 3), 2 * (y & 3)), d1[16 * r + c])
                    << "mv " << x << "," << y;
                ASSERT_EQ(chromaReference(cr, xi, yi, 2 * (x & 3), 2 * (y & 3)), d2[16 * r + c]);
            }
        uint8_t m1[16 * 24], m2[16 * 24];
        trovPredictChromaBlock444Dec(s.cc.get(), m1, m2, 24, bx, by, sz[0], sz[1]);
        for (int r = 0; r < sz[1]; ++r) {
            ASSERT_EQ(0, std::memcmp(m1 + 24 * r, d1 + 16 * r, sz[0])) << "picture stride";
            ASSERT_EQ(0, std::memcmp(m2 + 24 * r, d2 + 16 * r, sz[0])) << "picture stride";
        }
    }
}

// P8x8 with sub-partitions 4x4, 8x8, 8x4 and 4x8: every luma sample of the
// macroblock and every 4:2:0 chroma sample in the open picture equals its
// own block's prediction.
TEST(InterReference, MixedSubPartitionsFillTheRightQuadrants)
{
    std::mt19937 rng(71);
    InterScene s;
    s.build(rng);
    // Every 4x4 block gets its own random vector, so using the vector of a neighbouring block
    // shows up as a mismatch.
    for (int bx = 0; bx < InterScene::W / 4; ++bx)
        for (int by = 0; by < InterScene::H / 4; ++by)
            s.setBlock(bx, by, static_cast<int>(rng() % 200) - 100, static_cast<int>(rng() % 200) - 100);
    // All of these describe the same macroblock and must agree: block (4, 4), luma (16, 16),
    // chroma (8, 8).
    s.cc->mbBlockX = 4;
    s.cc->mbBlockY = 4;
    s.cc->mbLumaOffset = 16 * s.cc->lumaStride + 16;
    s.cc->chromaMbTop = s.cc->chromaMbLeft = 8;
    TrovMacroblock mb;
    // Entries follow the quadrants top left, top right, bottom left, bottom right, so each
    // quadrant uses a different split.
    mb.subMbTypes[0] = 7;
    mb.subMbTypes[1] = 4;
    mb.subMbTypes[2] = 5;
    mb.subMbTypes[3] = 6;
    ASSERT_EQ(0, trovPredictInter8x8(s.cc.get(), nullptr, &mb));
    // The vector of each luma sample's partition: its partition's top-left block.
    auto partitionBlock = [&](int c, int r, int *pbx, int *pby) {
        const int q = 2 * (r / 8) + c / 8;
        int bx = c / 4, by = r / 4;
        if (mb.subMbTypes[q] == 4) {
            bx = (c / 8) * 2;
            by = (r / 8) * 2;
        }
        // Two 8x4 halves lie one above the other: the column snaps to the quadrant while the row
        // is kept. Sample (5, 13) belongs to block (0, 3).
        if (mb.subMbTypes[q] == 5)
            bx = (c / 8) * 2;
        // Two 4x8 halves stand side by side, so the row snaps instead: sample (13, 14) belongs to
        // block (3, 2).
        if (mb.subMbTypes[q] == 6)
            by = (r / 8) * 2;
        *pbx = 4 + bx;
        *pby = 4 + by;
    };
    const LumaReference ref{s.luma};
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            int pbx, pby;
            partitionBlock(c, r, &pbx, &pby);
            const int32_t *mv = s.cc->motionVectors[pbx * s.cc->blockRows + pby];
            ASSERT_EQ(ref.sample(16 + c + (mv[0] >> 2), 16 + r + (mv[1] >> 2), mv[0] & 3, mv[1] & 3),
                      s.current.at(16 + c, 16 + r))
                << "luma " << c << "," << r;
        }
    // Doubling the chroma position finds the luma partition that covers it; a 4x4 luma partition
    // thus owns 2x2 chroma samples.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            int pbx, pby;
            partitionBlock(2 * c, 2 * r, &pbx, &pby);
            const int32_t *mv = s.cc->motionVectors[pbx * s.cc->blockRows + pby];
            ASSERT_EQ(chromaReference(s.cb, 8 + c + (mv[0] >> 3), 8 + r + (mv[1] >> 3), mv[0] & 7, mv[1] & 7),
                      s.currentCb.at(8 + c, 8 + r))
                << "chroma " << c << "," << r;
        }
}

// Hostile received vectors at the ends of the 32-bit range: clamped
// predictions, no overrun, no overflow.
TEST(InterReference, ExtremeVectorsAreClampedSafely)
{
    std::mt19937 rng(81);
    InterScene s;
    s.build(rng);
    // Besides the ends of the range, these vary the fraction: INT32_MIN has 0, INT32_MAX - 5 has
    // 2, and the other three have 3.
    const int extremes[] = {INT32_MIN, INT32_MIN + 3, -1, INT32_MAX, INT32_MAX - 5};
    const LumaReference ref{s.luma};
    for (int x : extremes)
        for (int y : extremes) {
            s.setBlock(3, 2, x, y);
            uint8_t out[256], c1[256], c2[256];
            for (int level = 0; level < levelCount(); ++level) {
                selectLevel(s.cc.get(), level);
                ASSERT_EQ(0, trovPredictLumaBlock(s.cc.get(), out, 16, 3, 2, 16, 16));
                // The reference clamps anyway; keep its coordinates in int range.
                auto near = [](long long v) { return static_cast<int>(v < -1000 ? -1000 : (v > 1000 ? 1000 : v)); };
                // The sum is formed in 64 bits and then limited to 1000 either way, which changes
                // nothing: that far out, the clamped reference already reads edge samples only.
                const int xi = near(12 + (static_cast<long long>(x) >> 2)),
                          yi = near(8 + (static_cast<long long>(y) >> 2));
                // Far outside, every sample is that of the nearest picture corner or edge.
                ASSERT_EQ(ref.sample(xi, yi, x & 3, y & 3), out[0]) << x << "," << y;
            }
            trovPredictChromaBlockDec(s.cc.get(), c1, c2, 16, 3, 2, 8, 8);
        }
}
