// The encoder's side of prediction: the kernel choice, the 16x16 and P8x8
// inter predictions, P_Skip in the decoder, the Intra 8x8 decision and the
// I-slice deblocking form.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec_context.h"
#include "deblock.h"
#include "dsp_init.h"
#include "kernel_select.h"
#include "inter_pred.h"
#include "intra_pred.h"
#include "intra_pred8x8.h"
#include "mc_chroma.h"
#include "mc_luma.h"
#include "pred_init.h"
#include "trov_types.h"

// Checks which kernels the init functions install for given feature bits and chroma formats, then
// runs prediction, the Intra 8x8 decision and intra deblocking on small scenes. The first test
// compares function pointers only. The later ones build a scene whose constructor fills in the
// context by hand and installs kernels, set vectors or neighbour flags on it, call one routine and
// inspect the samples, pointers or modes it leaves behind. Each scene owns the memory its context
// points into, so it has to outlive the calls.
TEST(PredictionKernelChoice, FeatureWordsAndFormats)
{
    struct Case {
        const char *name;
        TrovCpuFeatures features;
        int yuv444;
        TrovFetchLumaRefFn fetch;
        TrovCopyBlockFn copy16, chromaCopy;
        TrovIntra4x4CandidatesFn intra4;
        TrovPredictChromaEncFn chromaEnc;
    };
    // Neighbouring rows differ in few inputs, so a failure points at one rule. MMX alone changes
    // the copies and the Intra 4x4 candidates, while the luma fetch changes only once SSE is
    // added. In 4:4:4 a chroma block is as large as a luma one, so its copy is the 16x16 kernel.
    const Case cases[] = {
        {"no MMX: portable", 0, 0, trovFetchLumaQpelRef, trovCopyBlock16x16C, trovCopyBlock8x8C,
         trovIntraPred4x4Candidates, trovPredictChromaBlockEnc},
        {"MMX without SSE: portable fetch", TROV_CPU_MMX, 0, trovFetchLumaQpelRef, trovCopyBlock16x16Mmx,
         trovCopyBlock8x8Mmx, trovIntraPred4x4CandidatesSimd, trovPredictChromaBlockEnc},
        {"MMX and SSE", TROV_CPU_MMX | TROV_CPU_SSE, 0, trovFetchLumaQpelRefSimd, trovCopyBlock16x16Mmx,
         trovCopyBlock8x8Mmx, trovIntraPred4x4CandidatesSimd, trovPredictChromaBlockEnc},
        {"4:4:4", TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2, 1, trovFetchLumaQpelRefSimd, trovCopyBlock16x16Mmx,
         trovCopyBlock16x16Mmx, trovIntraPred4x4CandidatesSimd, trovPredictChromaBlock444Enc},
        {"AVX2", TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2 | TROV_CPU_SSSE3 | TROV_CPU_AVX2, 0,
         trovFetchLumaQpelRefSimd, trovCopyBlock16x16Mmx, trovCopyBlock8x8Mmx, trovIntraPred4x4CandidatesAvx2,
         trovPredictChromaBlockEncAvx2},
    };
    for (const Case &c : cases) {
        // A new context for each case keeps a pointer installed by the previous case from
        // satisfying this one.
        auto ctx = std::make_unique<TrovContext>();
        // Features and format have to be in place before the init calls, which choose the kernels
        // from them.
        ctx->coding.cpuFeatures = c.features;
        ctx->coding.yuv444 = c.yuv444;
        ctx->coding.yuvFormat = c.yuv444;
        trovInitPredictionKernels(&ctx->coding, &ctx->kernels);
        trovInitMcKernels(&ctx->coding, &ctx->kernels);
        trovInitDecoderPredictionKernels(&ctx->coding, &ctx->kernels);
        EXPECT_EQ(c.fetch, ctx->kernels.fetchLumaRef) << c.name;
        EXPECT_EQ(c.copy16, ctx->kernels.copyMb16x16) << c.name;
        EXPECT_EQ(c.chromaCopy, ctx->kernels.copyChromaBlock) << c.name;
        EXPECT_EQ(c.intra4, ctx->kernels.intra4x4Candidates) << c.name;
        EXPECT_EQ(c.chromaEnc, ctx->kernels.predictChromaEnc()) << c.name;
        // The format is tested before the features: a 4:4:4 stream gets the 444 predictor whatever
        // the CPU bits say.
        const TrovPredictChromaDecFn chromaDec = c.yuv444                       ? trovPredictChromaBlock444Dec
                                                 : (c.features & TROV_CPU_AVX2) ? trovPredictChromaBlockDecAvx2
                                                                                : trovPredictChromaBlockDec;
        EXPECT_EQ(chromaDec, ctx->kernels.predictChromaDec()) << c.name;
        trovInitDeblockKernels(&ctx->coding);
        // The AVX2 bit counts only together with SSE2. Otherwise both whole-macroblock edge
        // pointers are expected to be null, not to hold a portable function.
        const bool avx2 = (c.features & TROV_CPU_SSE2) && (c.features & TROV_CPU_AVX2);
        EXPECT_EQ(avx2 ? trovFilterMbEdges420VerticalAvx2 : nullptr, ctx->coding.filterMbEdges420[0]) << c.name;
        EXPECT_EQ(avx2 ? trovFilterMbEdges420HorizontalAvx2 : nullptr, ctx->coding.filterMbEdges420[1]) << c.name;
        // The choice falls from the widest kernel to the portable one. The AVX-512 form also needs
        // the SSE2 and AVX2 bits, so its own bit is not enough.
        const TrovLumaHalfHorzFn horz = avx2 && (c.features & TROV_CPU_AVX512) ? trovLumaHalfHorzAvx512
                                        : avx2                                 ? trovLumaHalfHorzAvx2
                                        : (c.features & TROV_CPU_SSE2)         ? trovLumaHalfHorzSse2
                                        : (c.features & TROV_CPU_MMX)          ? trovLumaHalfHorzMmx
                                                                               : trovLumaHalfHorz;
        EXPECT_EQ(horz, ctx->kernels.lumaHalfHorz()) << c.name;
    }
}

namespace {

// A 32x32 4:2:0 reference with its half-sample planes and a current picture.
struct EncoderScene {
    // B is a border on all four sides that lets displaced blocks reach outside the picture. Chroma
    // uses the same 32 samples, which makes the strides 32 + 64 = 96 and 16 + 64 = 80.
    static constexpr int W = 32, H = 32, B = 32;
    int stride = W + 2 * B, cstride = W / 2 + 2 * B;
    // The four planes are independent noise, not interpolated from one another, so samples fetched
    // from the wrong plane will not match by chance.
    std::vector<uint8_t> planes[4], cb, cr, curLuma, curCb, curCr;
    TrovPicture ref, cur;
    std::unique_ptr<TrovContext> ctx = std::make_unique<TrovContext>();
    std::vector<int32_t> mvs = std::vector<int32_t>(2 * 8 * 8);
    std::vector<int32_t> refs = std::vector<int32_t>(8 * 8);
    std::vector<int> rowOffsets = std::vector<int>(H);

    EncoderScene()
    {
        std::mt19937 rng(9);
        for (auto &p : planes) {
            p.resize(size_t(stride) * (H + 2 * B));
            for (auto &v : p)
                v = static_cast<uint8_t>(rng());
        }
        cb.resize(size_t(cstride) * (H / 2 + 2 * B));
        cr.resize(cb.size());
        for (auto *p : {&cb, &cr})
            for (auto &v : *p)
                v = static_cast<uint8_t>(rng());
        curLuma.assign(planes[0].size(), 0);
        curCb.assign(cb.size(), 0);
        curCr.assign(cb.size(), 0);
        // Offsets of picture sample (0, 0) behind the border: 32 * 96 + 32 = 3104 for luma and 32
        // * 80 + 32 = 2592 for chroma. Plane pointers start there, so coordinates down to -32 stay
        // inside the buffers.
        const size_t o = size_t(B) * stride + B, co = size_t(B) * cstride + B;
        ref.width = cur.width = W;
        ref.height = cur.height = H;
        ref.chromaWidth = cur.chromaWidth = W / 2;
        ref.chromaHeight = cur.chromaHeight = H / 2;
        ref.lumaStride = cur.lumaStride = stride;
        ref.chromaStride = cur.chromaStride = cstride;
        ref.lumaPlane = planes[0].data() + o;
        ref.halfHorzPlane = planes[1].data() + o;
        ref.halfVertPlane = planes[2].data() + o;
        ref.centrePlane = planes[3].data() + o;
        ref.cbPlane = cb.data() + co;
        ref.crPlane = cr.data() + co;
        cur.lumaPlane = curLuma.data() + o;
        cur.cbPlane = curCb.data() + co;
        cur.crPlane = curCr.data() + co;
        TrovCodingContext &cc = ctx->coding;
        cc.width = W;
        cc.height = H;
        cc.lumaStride = stride;
        cc.chromaStride = cstride;
        cc.chromaWidth = W / 2;
        cc.chromaHeight = H / 2;
        cc.chromaMbSize = 8;
        cc.chromaShift = 1;
        // The context holds the addresses of this object's own pictures and vectors, so the scene
        // has to stay where it was built.
        cc.refPictures[0] = &ref;
        cc.refCount = 1;
        cc.currentPicture = &cur;
        // Eight blocks to a column: motion data is addressed as bx * blockRows + by, which matches
        // the 8 * 8 entries allocated above.
        cc.blockRows = H / 4;
        cc.motionVectors = reinterpret_cast<int32_t(*)[2]>(mvs.data());
        cc.refIndices = refs.data();
        for (int r = 0; r < H; ++r)
            rowOffsets[r] = r * stride;
        cc.lumaRowOffset = rowOffsets.data();
        // These fields all describe macroblock (1, 1) and have to be changed together: block (4,
        // 4), luma offset 16 * 96 + 16 = 1552 and chroma position (8, 8).
        cc.mbX = cc.mbY = 1;
        cc.mbBlockX = cc.mbBlockY = 4;
        cc.mbLumaOffset = 16 * stride + 16;
        cc.chromaMbLeft = cc.chromaMbTop = 8;
        // Has to come before the init call, which reads these bits to pick the kernels.
        cc.cpuFeatures = TROV_CPU_MMX | TROV_CPU_SSE | TROV_CPU_SSE2;
        trovInitPredictionKernels(&cc, &ctx->kernels);
    }
};

} // namespace

TEST(EncoderInterPrediction, HalfSampleVectorsPointIntoTheirPlane)
{
    EncoderScene s;
    TrovMacroblock mb;
    mb.refIndex = 0;
    struct Case {
        int x, y, plane; // plane -1: the prediction buffer
    };
    // The low two bits of each component are the quarter-sample fraction. Fractions 0 and 2 have a
    // ready plane; an odd one has to be interpolated. For (-6, 10) both fractions are 2, which
    // selects the centre plane.
    const Case cases[] = {{0, 0, 0}, {8, -4, 0}, {2, 0, 1}, {0, 2, 2}, {2, 2, 3}, {-6, 10, 3}, {1, 0, -1}, {3, 3, -1}};
    for (const Case &c : cases) {
        s.ctx->partitions[0].mvx = c.x;
        s.ctx->partitions[0].mvy = c.y;
        const uint8_t *pred = nullptr;
        int stride = 0;
        trovPredictInter16x16Enc(&s.ctx->coding, s.ctx.get(), &mb, &pred, &stride);
        // An interpolated block is written to the context's own buffer, packed 16 samples to a
        // row. The caller therefore has to use the returned stride and cannot assume the
        // picture's.
        if (c.plane < 0) {
            EXPECT_EQ(s.ctx->mbPredLuma, pred) << c.x << "," << c.y;
            EXPECT_EQ(16, stride);
            continue;
        }
        const uint8_t *base = c.plane == 0   ? s.ref.lumaPlane
                              : c.plane == 1 ? s.ref.halfHorzPlane
                              : c.plane == 2 ? s.ref.halfVertPlane
                                             : s.ref.centrePlane;
        // No samples are copied here: the prediction is a pointer into the reference plane. The
        // shift rounds down, so (-6, 10) moves by -2 columns and 2 rows, to offset 1552 + 192 - 2
        // = 1742.
        EXPECT_EQ(base + s.ctx->coding.mbLumaOffset + (c.y >> 2) * s.stride + (c.x >> 2), pred) << c.x << "," << c.y;
        EXPECT_EQ(s.stride, stride);
    }
}

TEST(EncoderInterPrediction, P8x8BlocksShareTheMacroblocksReference)
{
    EncoderScene s;
    // Copies the picture record with its pointers, then swaps only the luma plane. The half-sample
    // planes still point at noise, so the vectors below have to be whole samples for the expected
    // constant to hold.
    TrovPicture other = s.ref;
    std::vector<uint8_t> blank(s.planes[0].size(), 7);
    other.lumaPlane = blank.data() + 32 * s.stride + 32;
    s.ctx->coding.refPictures[1] = &other;
    s.ctx->coding.refCount = 2;
    TrovMacroblock mb;
    // Set once for the macroblock, with no reference given for each block. A block that used
    // reference 0 would bring in noise in place of the constant 7.
    mb.refIndex = 1;
    for (int i = 0; i < 4; ++i) {
        mb.subMbTypes[i] = 4;
        // The records for the four 8x8 blocks follow those of the 16x16 partition. Block i moves i
        // samples right and one up; the different vectors do not alter the result, because the
        // plane is constant.
        s.ctx->partitions[TROV_PARTITION_RECORDS_16x16 + i].mvx = 4 * i;
        s.ctx->partitions[TROV_PARTITION_RECORDS_16x16 + i].mvy = -4;
    }
    const uint8_t *pred;
    int stride;
    trovPredictInterP8x8Enc(&s.ctx->coding, s.ctx.get(), &mb, &pred, &stride);
    EXPECT_EQ(s.ctx->mbPredLuma, pred);
    EXPECT_EQ(16, stride);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(7, pred[i]) << "sample " << i;
}

TEST(DecoderSkip, ZeroVectorCopiesAndNonZeroVectorDisplaces)
{
    EncoderScene s;
    TrovCodingContext &cc = s.ctx->coding;
    TrovMacroblock mb;
    // Returns 0 on success and writes straight into the current picture, with no residual to add
    // afterwards.
    ASSERT_EQ(0, trovPredictSkipZeroMv(&cc, &mb, 0));
    for (int r = 0; r < 16; ++r) {
        ASSERT_EQ(0, std::memcmp(s.cur.lumaPlane + cc.mbLumaOffset + r * s.stride,
                                 s.ref.lumaPlane + cc.mbLumaOffset + r * s.stride, 16));
        // A 4:2:0 chroma block has only eight rows, so the later luma rows have no chroma to
        // compare.
        if (r < 8) {
            ASSERT_EQ(0,
                      std::memcmp(s.cur.cbPlane + (8 + r) * s.cstride + 8, s.ref.cbPlane + (8 + r) * s.cstride + 8, 8));
        }
    }
    for (int bx = 4; bx < 8; ++bx)
        for (int by = 4; by < 8; ++by) {
            // A vector of 4 quarter samples is one whole sample to the right, given to all sixteen
            // blocks of the macroblock. The compared source below is therefore shifted by one
            // byte.
            cc.motionVectors[bx * cc.blockRows + by][0] = 4;
            cc.motionVectors[bx * cc.blockRows + by][1] = 0;
        }
    // Overwrites the block from the zero-vector copy above. As the reference is noise, a leftover
    // of that copy would not pass for the shifted block.
    ASSERT_EQ(0, trovPredictInterMb(&cc, s.ctx.get(), &mb));
    for (int r = 0; r < 16; ++r)
        ASSERT_EQ(0, std::memcmp(s.cur.lumaPlane + cc.mbLumaOffset + r * s.stride,
                                 s.ref.lumaPlane + cc.mbLumaOffset + r * s.stride + 1, 16));
    // Only one reference is set up, so index 3 is out of range and has to be refused with -1.
    EXPECT_EQ(-1, trovPredictSkipZeroMv(&cc, &mb, 3));
}

namespace {

// The smallest context the Intra 8x8 decision can run on: noise for the source and the neighbours,
// QP tables, mode costs and the Hadamard cost kernels. Availability flags are left for each test
// to set.
struct Intra8x8Scene {
    std::unique_ptr<TrovContext> ctx = std::make_unique<TrovContext>();
    TrovMacroblock mb;
    std::vector<uint8_t> src = std::vector<uint8_t>(16 * 16);
    // The tests pass this array from index 8, which leaves room for samples left of the block,
    // such as the corner, and 32 samples from the block's own column onwards.
    std::vector<uint8_t> top = std::vector<uint8_t>(40, 128);
    uint8_t left[16];
    uint8_t *rows[16];

    explicit Intra8x8Scene(int seed)
    {
        std::mt19937 rng(seed);
        for (auto &v : src)
            v = static_cast<uint8_t>(rng());
        for (auto &v : top)
            v = static_cast<uint8_t>(rng());
        for (auto &v : left)
            v = static_cast<uint8_t>(rng());
        TrovCodingContext &cc = ctx->coding;
        mb.qp = 28;
        // The context takes QP / 6 and QP % 6 from tables instead of dividing. For the QP of 28
        // used here both entries are 4.
        for (int q = 0; q < 52; ++q) {
            cc.qpDiv6[q] = static_cast<uint8_t>(q / 6);
            cc.qpMod6[q] = static_cast<uint8_t>(q % 6);
        }
        // The row pointers lead into the context's own reconstruction buffer, 16 bytes a row, so
        // the tests can read the result there after the decision.
        for (int r = 0; r < 16; ++r)
            rows[r] = cc.intra8x8Recon + 16 * r;
        ctx->intra4x4PredModeCost = 10;
        ctx->intra8x8ModeCost = 40;
        ctx->intra8x8MbCost = 60;
        trovInitHadamardCostKernels(&cc, &ctx->kernels);
    }
};

} // namespace

TEST(Intra8x8Decision, CornerMacroblockCandidatesAndUncodedReconstruction)
{
    Intra8x8Scene s(21);
    // All quantisation factors 0: every level is 0, so each block's
    // reconstruction is exactly its prediction and no coded bit is set.
    int32_t best = 1 << 30;
    const int32_t cost = trovDecideIntra8x8Modes(&s.ctx->coding, s.ctx.get(), &s.mb, s.src.data(), 16, s.rows,
                                                 s.top.data() + 8, s.left, &best);
    // Any real cost lies below the starting bound, so the decision must accept, lower the bound to
    // its own cost and return that same number.
    EXPECT_EQ(cost, best);
    EXPECT_EQ(TROV_MB_I8x8, s.mb.mbType);
    EXPECT_EQ(0, s.mb.cbpLuma);
    EXPECT_EQ(2, s.mb.intra8x8Modes[0]) << "only DC without neighbours";
    const int m1 = s.mb.intra8x8Modes[1], m2 = s.mb.intra8x8Modes[2];
    // Block 1 has only block 0 on its left and nothing above, which leaves horizontal (1), DC (2)
    // and horizontal-up (8).
    EXPECT_TRUE(m1 == 1 || m1 == 2 || m1 == 8) << m1;
    // Block 2 has blocks 0 and 1 above it and nothing on its left, which leaves vertical (0), DC
    // (2), diagonal down-left (3) and vertical-left (7).
    EXPECT_TRUE(m2 == 0 || m2 == 2 || m2 == 3 || m2 == 7) << m2;
    // Rebuild every block's prediction from the reconstruction.
    for (int i = 0; i < 4; ++i) {
        const int x = 8 * (i & 1), y = 8 * (i >> 1);
        int flags;
        trovIntra8x8Availability(&s.ctx->coding, &s.mb, x, y, &flags);
        TrovIntra8x8Refs refs;
        // Gathering the neighbours after the whole decision still works: each block writes only
        // its own 8x8 area, so the samples of earlier blocks are unchanged.
        trovIntra8x8GatherRefsEnc(s.ctx->coding.intra8x8Recon, 16, s.top.data() + 8, s.left, x, y, flags, &refs);
        uint8_t pred[64];
        // DC needs the flags because its mean covers only the neighbours that exist. The other
        // modes are offered only when their neighbours are there, so the table functions take no
        // flags.
        if (s.mb.intra8x8Modes[i] == 2)
            trovIntra8x8PredDcFromRefs(&refs, pred, flags);
        else
            TrovIntra8x8ModeTable[s.mb.intra8x8Modes[i]](&refs, pred);
        // The prediction is packed eight to a row while the reconstruction has sixteen, hence the
        // two different steps.
        for (int r = 0; r < 8; ++r)
            ASSERT_EQ(0, std::memcmp(pred + 8 * r, s.ctx->coding.intra8x8Recon + 16 * (y + r) + x, 8)) << "block " << i;
    }
}

TEST(Intra8x8Decision, ZeroBestCostRejectsAfterTheFirstBlock)
{
    Intra8x8Scene s(22);
    s.mb.mbType = TROV_MB_I4x4;
    // No cost can be below 0, so the decision has to give up. The macroblock type and the bound
    // must keep the caller's values, because the earlier choice is still the one in force.
    int32_t best = 0;
    EXPECT_EQ(0, trovDecideIntra8x8Modes(&s.ctx->coding, s.ctx.get(), &s.mb, s.src.data(), 16, s.rows, s.top.data() + 8,
                                         s.left, &best));
    EXPECT_EQ(0, best);
    EXPECT_EQ(TROV_MB_I4x4, s.mb.mbType);
}

TEST(Intra8x8Decision, FirstOfEqualCostsWins)
{
    Intra8x8Scene s(23);
    // With source and neighbours all 90 each mode predicts 90 exactly, so distortion cannot
    // separate them.
    std::fill(s.src.begin(), s.src.end(), 90);
    std::fill(s.top.begin(), s.top.end(), 90);
    std::fill(std::begin(s.left), std::end(s.left), 90);
    // Having all neighbours makes mode 0 a candidate in each block; without the upper ones it
    // could not be chosen.
    s.mb.availTop = s.mb.availLeft = s.mb.availTopLeft = s.mb.availTopRight = 1;
    // The scene starts with 10 and 40, which favours the predicted mode. Equal values remove that
    // advantage and leave a true tie, which a comparison with <= would give to a later mode.
    s.ctx->intra4x4PredModeCost = s.ctx->intra8x8ModeCost = 40;
    int32_t best = 1 << 30;
    trovDecideIntra8x8Modes(&s.ctx->coding, s.ctx.get(), &s.mb, s.src.data(), 16, s.rows, s.top.data() + 8, s.left,
                            &best);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0, s.mb.intra8x8Modes[i]) << "block " << i;
}

// The I-slice form gives the samples of the general form for intra
// macroblocks, and filters nothing when the slice says idc 1.
TEST(DeblockIntraSlice, MatchesTheGeneralFormAndHonoursIdc)
{
    std::mt19937 rng(17);
    const int stride = 64, cstride = 40;
    std::vector<uint8_t> luma(stride * 48), cb(cstride * 24), cr(cstride * 24);
    for (auto *p : {&luma, &cb, &cr})
        for (auto &v : *p)
            v = static_cast<uint8_t>(100 + rng() % 12);
    auto cc = std::make_unique<TrovCodingContext>();
    // Feature word 0 keeps both forms on the portable kernels, so a difference comes from their
    // edge logic.
    trovSetCodingFeatures(cc.get(), 0);
    cc->lumaStride = stride;
    cc->chromaStride = cstride;
    for (int k = 0; k < 4; ++k) {
        cc->lumaEdgeOffset[0][k] = 4 * k;
        cc->lumaEdgeOffset[1][k] = 4 * k * stride;
        cc->chromaEdgeOffset[0][k] = (k & 1) ? 0 : 2 * k;
        cc->chromaEdgeOffset[1][k] = (k & 1) ? 0 : 2 * k * cstride;
        cc->chromaEdgeLineStep[k] = static_cast<int8_t>((k & 1) ? -1 : 1);
    }
    // A 2x2 group in raster order: mbs[3] is the macroblock at (1, 1) and mbs[1] the one above it.
    // Both its outer edges lie inside the picture and are filtered.
    TrovMacroblock mbs[4];
    for (auto &m : mbs)
        m.qp = 36;
    cc->mbX = cc->mbY = 1;
    cc->chromaMbLeft = cc->chromaMbTop = 8;
    for (int idc : {0, 1}) {
        std::vector<uint8_t> l1 = luma, b1 = cb, r1 = cr, l2 = luma, b2 = cb, r2 = cr;
        // The intra form reads idc from the context while the general form takes it as an
        // argument, so the two have to be set to the same value.
        cc->disableDeblockingFilterIdc = idc;
        trovDeblockMacroblockIntraEnc(&mbs[3], &mbs[1], cc.get(), l1.data() + 16 * stride + 16, b1.data(), r1.data());
        trovDeblockMacroblock(&mbs[3], &mbs[1], cc.get(), idc, 0, 0, l2.data() + 16 * stride + 16, b2.data(),
                              r2.data());
        EXPECT_EQ(l1, l2) << "idc " << idc;
        EXPECT_EQ(b1, b2) << "idc " << idc;
        // Guards against both forms agreeing because neither did anything: luma must change for
        // idc 0 and stay as it was for idc 1.
        EXPECT_EQ(idc == 1, l1 == luma) << "idc " << idc;
    }
}
