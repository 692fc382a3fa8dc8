// Encoder configuration and the encoder's frame arena.
#include "encoder_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "deblock.h"
#include "kernel_select.h"
#include "memalloc.h"
#include "parset.h"
#include "q_matrix.h"
#include "trov.h"

namespace {

// Turns the encoder's creation values into a ready context: picture geometry, a repeating
// temporal-layer pattern, one block of memory holding the working buffers, refresh windows, tables
// and kernels. Initialisation first fixes the geometry, pattern and configuration, because the
// buffer sizes depend on them. The same planning routine then runs twice, first to count the
// requests and then to carve them from the allocated block, and the totals of both passes must
// agree. Only after that are the feature-dependent and derived parts set up. Releasing the encoder
// frees that one block, which ends the life of every buffer carved from it.
void report(const char *text) { trovReportError(__FILE__, __LINE__, text, -1); }

} // namespace

// Rounds the size up to whole macroblocks and derives the rest from that. For 1920x1080 in 4:2:0
// this gives 120x68 macroblocks (8160), a coded size of 1920x1088, chroma planes of 960x544 and
// cropping set. On false, *g is left untouched.
bool trovDeriveGeometry(TrovGeometry *g, int width, int height, int yuvFormat)
{
    if (width <= 0 || height <= 0 || (yuvFormat != 0 && yuvFormat != 1))
        return false;
    const int mbWidth = (width + 15) / 16;
    const int mbHeight = (height + 15) / 16;
    // The product is taken in long, and the per-direction limits are tested first, so mbCount fits
    // an int below.
    if (mbWidth > TROV_MAX_MB_DIMENSION || mbHeight > TROV_MAX_MB_DIMENSION ||
        static_cast<long>(mbWidth) * mbHeight > TROV_MAX_MB_COUNT)
        return false;
    *g = TrovGeometry{};
    g->width = width;
    g->height = height;
    g->mbWidth = mbWidth;
    g->mbHeight = mbHeight;
    g->mbCount = mbWidth * mbHeight;
    g->codedWidth = mbWidth * 16;
    g->codedHeight = mbHeight * 16;
    const bool c444 = yuvFormat == 1;
    g->chromaWidth = c444 ? g->codedWidth : g->codedWidth / 2;
    g->chromaHeight = c444 ? g->codedHeight : g->codedHeight / 2;
    g->chromaMbSize = c444 ? 16 : 8;
    g->chroma4x4PerMb = c444 ? 16 : 4;
    g->cropping = (width % 16 || height % 16) ? 1 : 0;
    // The border lies on both sides of a line, and likewise above and below the plane, so motion
    // search and interpolation can read outside the coded picture.
    g->lumaStride = g->codedWidth + 2 * TROV_PICTURE_BORDER;
    g->chromaStride = g->chromaWidth + 2 * TROV_PICTURE_BORDER;
    g->lumaPlaneBytes = static_cast<size_t>(g->lumaStride) * (g->codedHeight + 2 * TROV_PICTURE_BORDER);
    g->chromaPlaneBytes = static_cast<size_t>(g->chromaStride) * (g->chromaHeight + 2 * TROV_PICTURE_BORDER);
    // Size of the packed picture at the original, uncropped-up dimensions and without borders. Odd
    // 4:2:0 sizes round chroma up: 5x5 needs 25 + 2 * 9 = 43 bytes.
    const size_t lumaBytes = static_cast<size_t>(width) * height;
    const size_t chromaBytes = c444 ? lumaBytes : static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    g->pictureBytes = lumaBytes + 2 * chromaBytes;
    return true;
}

namespace {

// Writes the pattern's positions by recursion over the layers. r[level - 1] is the number of
// pictures of a level placed in each gap between pictures of lower levels, and highest is the last
// level. A positive a makes layers a and above non-reference; otherwise only the last picture of
// each run on the highest level is.
struct PatternWalk {
    TrovTemporalPattern *p;
    const int *r;
    int highest;
    int a;
    bool overflow = false;

    void append(int layer, int idc)
    {
        // Keeps the writes inside the fixed arrays; the flag then stops the recursion and makes
        // the builder fail.
        if (p->length >= TROV_MAX_PATTERN) {
            overflow = true;
            return;
        }
        p->layer[p->length] = layer;
        p->nalRefIdc[p->length] = idc;
        p->length++;
    }

    // Fills one gap: the next level comes before the first picture of this level and again after
    // each one. With three levels and ratios of 1, the base picture followed by walk(1, 2) gives
    // layers 0 2 1 2 and, for a = 0, nal_ref_idc 3 0 2 0.
    void walk(int level, int idc)
    {
        if (overflow)
            return;
        // The priority drops by one per level but stays at least 1, since 0 would mark the picture
        // as non-reference.
        if (level < highest)
            walk(level + 1, std::max(idc - 1, 1));
        const int reps = r[level - 1];
        for (int k = 0; k < reps && !overflow; ++k) {
            int v = idc;
            if (a > 0)
                v = level >= a ? 0 : idc;
            else if (level == highest && k == reps - 1)
                v = 0;
            append(level, v);
            if (level < highest)
                walk(level + 1, std::max(idc - 1, 1));
        }
    }
};

} // namespace

// Builds the pattern in a local copy and stores it in *p only on success, so a failure leaves the
// caller's pattern as it was.
int trovBuildTemporalPattern(TrovTemporalPattern *p, int levels, const int *ratios, int firstNonRefLayer, int refs)
{
    if (levels < 1 || levels > TROV_MAX_TEMPORAL_LEVELS)
        return -1;
    int r[TROV_MAX_TEMPORAL_LEVELS] = {1, 1, 1, 1, 1};
    for (int i = 0; ratios && i < levels - 1; ++i) {
        // Bounding each ratio by the pattern limit also keeps the length product below small.
        if (ratios[i] < 1 || ratios[i] > TROV_MAX_PATTERN)
            return -1;
        r[i] = ratios[i];
    }
    const int L = levels, a = firstNonRefLayer;
    // Pattern length, checked before the walk.
    long n = L > 1 ? r[L - 2] : 0;
    // n is the number of pictures in a gap of the level below: r[j] pictures split it into r[j] +
    // 1 smaller gaps of n each. For three levels with ratios of 1, n goes from 1 to 2 * 1 + 1 = 3,
    // and the base picture makes the length 4.
    for (int j = L - 3; j >= 0; --j) {
        n = (n + 1) * r[j] + n;
        if (n + 1 > TROV_MAX_PATTERN)
            return -1;
    }
    // Repeated for one or two levels, where the loop does not run: a ratio of 64 with two levels
    // needs 65 positions and is refused.
    if (n + 1 > TROV_MAX_PATTERN)
        return -1;

    TrovTemporalPattern q;
    q.levels = L;
    q.length = 0;
    PatternWalk w{&q, r, L - 1, a};
    w.append(0, 3);
    if (L > 1)
        w.walk(1, 2);
    if (w.overflow || q.length != n + 1)
        return -1;
    // When a lies above every layer, all pictures would be references; the last position is made
    // non-reference, and the reference count below is reduced to match.
    if (a >= L && L > 1)
        q.nalRefIdc[q.length - 1] = 0;

    // Reference steps per layer (in frame_num).
    long s[TROV_MAX_TEMPORAL_LEVELS] = {};
    // s[k] counts the reference pictures between two neighbouring pictures of layer k or lower, by
    // the same recurrence as the length. The start differs: layers from a up add nothing, or with
    // a = 0 the top layer adds one less than its ratio. Four levels with ratios of 1 and a = 0
    // give s = 3, 1, 0, 0 and steps 4, 2, 1, 1.
    s[L - 1] = 0;
    int m = L - 2;
    if (L > 1) {
        if (a > 0) {
            for (int k = std::max(a - 1, 0); k <= L - 2; ++k)
                s[k] = 0;
            m = std::min(a - 1, L - 1) - 1;
        } else {
            s[L - 2] = r[L - 2] - 1;
            m = L - 3;
        }
        for (; m >= 0; --m)
            s[m] = (r[m] + 1) * s[m + 1] + r[m];
    }
    for (int k = 0; k < L; ++k)
        q.refStep[k] = static_cast<int>(s[k] + 1);
    // The base picture plus the references up to the next base picture must be held together; the
    // four-level example needs 4.
    long need = s[0] + 1;
    if (a >= L && L > 1)
        need -= 1;
    if (need < 1)
        need = 1;
    if (need > TROV_MAX_REFS)
        return -1;
    q.refsNeeded = static_cast<int>(need);
    const int R = L > 1 ? q.refsNeeded : std::max(1, refs);

    // Active references per position.
    int c[TROV_MAX_TEMPORAL_LEVELS] = {1, 1, 1, 1, 1};
    // c[j] counts the references so far in this pattern that layer j may use, starting with the
    // base picture. A reference raises the count of its own and higher layers only, because lower
    // layers must decode without it. For layers 0 2 1 2 with a = 0 the result is 1 1 1 2.
    q.activeRefs[0] = 1;
    for (int i = 1; i < q.length; ++i) {
        const int layer = q.layer[i];
        q.activeRefs[i] = std::min(R, c[layer]);
        if (q.nalRefIdc[i] > 0)
            for (int j = layer; j < L; ++j)
                c[j]++;
    }
    for (int k = 0; k < L; ++k)
        q.qpOffset[k] = k == 0 ? 0 : k + 3;
    *p = q;
    return 0;
}

// Non-null offsets must hold at least pattern.levels values; unused layers get 0. Null restores
// the builder's defaults for all layers. Building the pattern again overwrites what is set here,
// so call this afterwards.
void trovSetLayerQpOffsets(TrovContext *ctx, const int *offsets)
{
    for (int i = 0; i < TROV_MAX_TEMPORAL_LEVELS; ++i)
        ctx->pattern.qpOffset[i] = offsets ? (i < ctx->pattern.levels ? offsets[i] : 0) : (i == 0 ? 0 : i + 3);
}

namespace {

// The arena is not cleared as a whole: its pictures, which are most of it,
// are written before they are read (a picture is coded, its borders
// extended and its half-sample planes built before it serves as a
// reference, and the cropped output is copied from it), and so are the
// half-sample builder's sums, so clearing them for every encoder made
// would only cost time. Every other piece starts as zeros.
enum class Start { zeros, writtenFirst };

// Makes one request of the plan. While counting, *out is left alone, so callers must not follow
// the pointer in that pass.
template<typename T> int carve(TrovMemPlan *plan, T **out, size_t count, Start start = Start::zeros)
{
    void *p = nullptr;
    const int rc = trovMemPlanArray1D(plan, &p, count, sizeof(T));
    if (rc == TROV_OK && !plan->counting) {
        if (start == Start::zeros)
            std::memset(p, 0, count * sizeof(T));
        *out = static_cast<T *>(p);
    }
    return rc;
}

// One padded plane; the picture's pointer is at sample (0, 0).
int carvePlane(TrovMemPlan *plan, uint8_t **origin, size_t bytes, int stride)
{
    uint8_t *base = nullptr;
    const int rc = carve(plan, &base, bytes, Start::writtenFirst);
    // Moves the pointer down by the border rows and right by the border columns, so negative
    // coordinates down to -TROV_PICTURE_BORDER still fall inside the plane.
    if (rc == TROV_OK && !plan->counting)
        *origin = base + static_cast<size_t>(TROV_PICTURE_BORDER) * stride + TROV_PICTURE_BORDER;
    return rc;
}

// Requests the planes in a fixed order, with the three half-sample planes only when sub-pel search
// is on. Sizes are coded sizes, not the caller's.
int carvePicture(TrovMemPlan *plan, TrovPicture *pic, const TrovGeometry &g, bool halfPlanes)
{
    int rc = carvePlane(plan, &pic->lumaPlane, g.lumaPlaneBytes, g.lumaStride);
    rc |= carvePlane(plan, &pic->cbPlane, g.chromaPlaneBytes, g.chromaStride);
    rc |= carvePlane(plan, &pic->crPlane, g.chromaPlaneBytes, g.chromaStride);
    if (halfPlanes) {
        rc |= carvePlane(plan, &pic->halfHorzPlane, g.lumaPlaneBytes, g.lumaStride);
        rc |= carvePlane(plan, &pic->halfVertPlane, g.lumaPlaneBytes, g.lumaStride);
        rc |= carvePlane(plan, &pic->centrePlane, g.lumaPlaneBytes, g.lumaStride);
    }
    if (!plan->counting) {
        pic->width = g.codedWidth;
        pic->height = g.codedHeight;
        pic->chromaWidth = g.chromaWidth;
        pic->chromaHeight = g.chromaHeight;
        pic->lumaStride = g.lumaStride;
        pic->chromaStride = g.chromaStride;
    }
    return rc ? TROV_OUT_OF_MEMORY : TROV_OK;
}

} // namespace

// Both passes must issue identical requests, so any condition here may depend only on values that
// do not change between them, such as the geometry, subPelLevel and frameStoreCount. New buffers
// belong among the carve calls, before the counting return.
int trovPlanEncoderArena(TrovContext *ctx, TrovMemPlan *plan)
{
    const TrovGeometry &g = ctx->geometry;
    TrovCodingContext &cc = ctx->coding;
    const bool halfPlanes = ctx->config.subPelLevel > 0;
    const size_t mbs = static_cast<size_t>(g.mbCount);
    int rc = 0;

    rc |= carve(plan, &cc.macroblocks, static_cast<size_t>(2 * g.mbWidth + 1));
    // Intra 4x4 mode map with a border of one block.
    const size_t modeStride = static_cast<size_t>(4 * g.mbWidth + 2);
    int8_t *modeMap = nullptr;
    rc |= carve(plan, &modeMap, modeStride * (4 * g.mbHeight + 2));
    // Reference-index and vector maps per 4x4 block, border of one.
    const size_t columnStride = static_cast<size_t>(4 * g.mbHeight + 2);
    // These maps are stored by column: stepping one block right adds columnStride, stepping one
    // down adds 1. The mode map above is stored by row.
    const size_t blocks = columnStride * (4 * g.mbWidth + 2);
    int32_t *refMap = nullptr;
    int32_t *mvMap = nullptr;
    rc |= carve(plan, &refMap, blocks);
    rc |= carve(plan, &mvMap, blocks * 2);
    rc |= carve(plan, &ctx->skipCounter, mbs);
    rc |= carve(plan, &ctx->qpLowering, mbs);
    // Frame stores: reference count + 1 pictures.
    rc |= carve(plan, &ctx->frameStores, static_cast<size_t>(ctx->frameStoreCount));
    for (int i = 0; i < ctx->frameStoreCount && rc == 0; ++i) {
        TrovPicture scratch;
        // The frame store array has no memory yet while counting, so a scratch picture stands in
        // for its elements.
        rc |= carvePicture(plan, plan->counting ? &scratch : &ctx->frameStores[i], g, halfPlanes);
    }
    rc |= carve(plan, &ctx->croppedOutput, g.pictureBytes, Start::writtenFirst);
    // Horizontal six-tap sums: rows -11 .. h+10 at the luma stride.
    int16_t *sums = nullptr;
    if (halfPlanes)
        rc |= carve(plan, &sums, static_cast<size_t>(g.lumaStride) * (g.codedHeight + 22), Start::writtenFirst);
    for (auto &line : cc.intraTopLine)
        for (int p = 0; p < 3; ++p)
            rc |= carve(plan, &line[p], static_cast<size_t>(g.codedWidth) + 2 * TROV_PICTURE_BORDER);
    rc |= carve(plan, &cc.lumaRowOffset, static_cast<size_t>(g.codedHeight));
    rc |= carve(plan, &cc.chromaRowOffset, static_cast<size_t>(g.chromaHeight));
    if (rc)
        return TROV_OUT_OF_MEMORY;
    // The pointers are set only in the carving pass, so all address arithmetic stays below this
    // return.
    if (plan->counting)
        return TROV_OK;

    ctx->mbRecordCount = 2 * g.mbWidth + 1;
    cc.intraModeStride = static_cast<int>(modeStride);
    // Skips the border row and border column, so that block (0, 0) can read neighbours at index
    // -1.
    cc.intraModeMap = modeMap + modeStride + 1;
    cc.blockColumns = 4 * g.mbWidth;
    cc.blockRows = 4 * g.mbHeight;
    cc.blockColumnStride = static_cast<int>(columnStride);
    cc.refIndices = refMap + columnStride + 1;
    // The cast comes before the offset so that the addition counts vector pairs, not single
    // integers.
    cc.motionVectors = reinterpret_cast<int32_t(*)[2]>(mvMap) + columnStride + 1;
    if (sums) {
        // Row 0 starts 11 rows into the buffer, which leaves room for rows -11 to -1 above it.
        cc.halfPelSums = sums + 11 * static_cast<size_t>(g.lumaStride) + TROV_PICTURE_BORDER;
        cc.halfPelSumsStride = g.lumaStride;
    }
    for (auto &line : cc.intraTopLine)
        for (int p = 0; p < 3; ++p)
            line[p] += TROV_PICTURE_BORDER;
    for (int y = 0; y < g.codedHeight; ++y)
        cc.lumaRowOffset[y] = y * g.lumaStride;
    for (int y = 0; y < g.chromaHeight; ++y)
        cc.chromaRowOffset[y] = y * g.chromaStride;
    return TROV_OK;
}

namespace {

// Sets the first window of macroblocks to refresh. With 8160 macroblocks, a rate of 100 gives a
// size of 81. A rate of zero or out of range leaves the window all zeros; only the latter is
// reported, and initialisation goes on.
void initRefreshWindow(TrovRefreshWindow *w, int rate, int mbCount, bool skipKind)
{
    *w = TrovRefreshWindow{};
    if (rate < 0) {
        report(skipKind ? "SkipRefreshRate must be greater or equal 0(NULL)"
                        : "IntraRefreshRate must be greater or equal 0(NULL)");
        return;
    }
    if (rate == 0)
        return;
    if (rate > mbCount) {
        report(skipKind ? "SkipRefreshRate must be lower than total number of macroblocks in frame"
                        : "IntraRefreshRate must be lower than total number of macroblocks in frame");
        return;
    }
    w->size = mbCount / rate;
    w->start = 0;
    // The skip window's end wraps at the picture size: a rate of 1 gives end 0, where the intra
    // window has end equal to mbCount.
    w->end = skipKind ? w->size % mbCount : w->size;
}

void initCodingGeometry(TrovContext *ctx)
{
    TrovCodingContext &cc = ctx->coding;
    const TrovGeometry &g = ctx->geometry;
    cc.width = g.codedWidth;
    cc.height = g.codedHeight;
    cc.mbWidth = g.mbWidth;
    cc.mbHeight = g.mbHeight;
    cc.mbCount = g.mbCount;
    cc.lumaStride = g.lumaStride;
    cc.chromaStride = g.chromaStride;
    cc.chromaWidth = g.chromaWidth;
    cc.chromaHeight = g.chromaHeight;
    cc.yuvFormat = ctx->config.yuvFormat;
    cc.yuv444 = ctx->config.yuvFormat == 1;
    cc.chromaMbSize = g.chromaMbSize;
    cc.chromaShift = cc.yuv444 ? 0 : 1;
    cc.entropyMode = ctx->config.entropyMode;
    cc.transform8x8Mode = ctx->config.transform8x8Mode;
    cc.constrainedIntraPred = ctx->config.constrainedIntraPred;
    // Top-right availability inside a macroblock, before the neighbours.
    static const int8_t topRight[4][4] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {1, 1, 1, 0}, {1, 0, 1, 0}};
    // Indexed by row, then column; 1 means the block up and to the right is coded earlier. Row 1,
    // column 1 is 0 because its upper-right block lies in the next 8x8 quarter.
    std::memcpy(cc.blockTopRightAvail, topRight, sizeof topRight);
    // Deblocking edge offsets.
    trovInitMbGeometry(&cc);
}

// Tabulates the lambda with 5 fractional bits. It is rounded to a whole number, at least 1, before
// scaling: QP 0 to 15 give 32, QP 28 gives 6 * 32 = 192.
void initLambda(TrovContext *ctx)
{
    for (int qp = 0; qp < TROV_QP_COUNT; ++qp) {
        const double f = std::max(1.0, std::round(std::pow(2.0, (qp - 12) / 6.0)));
        ctx->lambda32[qp] = static_cast<int32_t>(f * 32.0 + 0.5);
    }
}

} // namespace

int trovInitEncoder(TrovContext *ctx, int width, int height, int idrMode, int refCount, int motionMethod,
                    int searchRounds, int subPelLevel, int staticThreshold, int yuvFormat,
                    const TrovEncoderParams *params, int intraRefreshRate, int constrainedIntraPred, int intraInP,
                    int intraPeriod, int temporalLevels, const int *layerRatios, int firstNonRefLayer,
                    int maxQpLowering, int skipRefreshRate)
{
    TrovEncoderConfig &c = ctx->config;
    // 1. Geometry.
    if (!trovDeriveGeometry(&ctx->geometry, width, height, yuvFormat))
        return TROV_ERROR;
    if (idrMode < 1 || idrMode > 3 || motionMethod < 0 || motionMethod > 5 || refCount < 0 ||
        refCount > TROV_MAX_REFS || intraPeriod < 0)
        return TROV_ERROR;
    c.width = width;
    c.height = height;
    c.yuvFormat = yuvFormat;
    // 2. Temporal levels.
    if (temporalLevels <= 0) {
        report("TemporalLevels must be greater or equal 1");
        temporalLevels = 1;
    }
    // 3. Pattern; with layers the pattern decides the reference count.
    if (trovBuildTemporalPattern(&ctx->pattern, temporalLevels, layerRatios, firstNonRefLayer, refCount) != 0)
        return TROV_ERROR;
    c.temporalLevels = temporalLevels;
    for (int i = 0; i < temporalLevels - 1; ++i)
        c.layerRatios[i] = layerRatios ? layerRatios[i] : 1;
    c.firstNonRefLayer = firstNonRefLayer;
    // With layers the caller's refCount is replaced by what the pattern needs; without them 0 is
    // raised to 1. The frame store count and so the arena size follow from this value.
    c.refCount = temporalLevels > 1 ? ctx->pattern.refsNeeded : std::max(1, refCount);
    c.intraPeriod = intraPeriod;
    ctx->intraPeriodCounter = 0;
    // 4. Parameters.
    ctx->idrPicId = -1;
    // Without params these fields keep the values the configuration already holds.
    if (params) {
        c.entropyMode = params->entropyMode > 0 ? 1 : 0;
        c.transform8x8Inter = params->transform8x8Inter ? 1 : 0;
        c.transform8x8Intra = params->transform8x8Intra ? 1 : 0;
        c.scalingMatrixPresent = params->scalingMatrices ? 1 : 0;
        c.useOffsetFile = params->useOffsetFile ? 1 : 0;
        for (int i = 0; i < 12; ++i)
            c.scalingListFlags[i] = params->scalingListFlags[i] ? 1 : 0;
    }
    c.transform8x8Mode = (c.transform8x8Inter || c.transform8x8Intra) ? 1 : 0;
    ctx->frameStoreCount = c.refCount + 1;
    // 7. The rest of the configuration.
    c.idrMode = idrMode;
    c.intraRefreshRate = intraRefreshRate;
    c.constrainedIntraPred = constrainedIntraPred ? 1 : 0;
    c.motionMethod = motionMethod;
    c.searchRounds = searchRounds;
    c.staticThreshold = staticThreshold;
    // Must be settled before the arena is planned, because a value above 0 adds the half-sample
    // planes and sums.
    c.subPelLevel = std::max(0, subPelLevel);
    c.intraInP = intraInP ? 1 : 0;
    c.maxQpLowering = maxQpLowering;
    c.skipRefreshRate = skipRefreshRate;
    ctx->sliceMode = 0;

    // 5. The frame arena, planned in two passes.
    TrovMemPlan &plan = ctx->arenaPlan;
    trovMemPlanBeginCount(&plan);
    if (trovPlanEncoderArena(ctx, &plan) != TROV_OK)
        return TROV_OUT_OF_MEMORY;
    const size_t counted = plan.requests, countedBytes = plan.requestedBytes;
    void *block = nullptr;
    if (trovMemPlanBeginCarveUncleared(&plan, &block) != TROV_OK)
        return TROV_OUT_OF_MEMORY;
    // Recorded before the carving pass so that trovReleaseEncoder can free the block if that pass
    // fails or its totals differ.
    ctx->arena = block;
    ctx->arenaBytes = plan.remaining;
    if (trovPlanEncoderArena(ctx, &plan) != TROV_OK || plan.requests != counted ||
        plan.requestedBytes != countedBytes) {
        trovReleaseEncoder(ctx);
        return TROV_OUT_OF_MEMORY;
    }

    // 6. Processor features.
    initCodingGeometry(ctx);
    // The features must be in the coding context before the kernels are selected further down.
    trovSetCodingFeatures(&ctx->coding, trovGetCpuFeatures());

    // 8. Profile and level, order-count step, picture counters.
    ctx->pocStep = 1;
    ctx->coding.useHadamard = 1;
    ctx->picturesSinceIdr = -1;
    ctx->pictureCounter = -1;

    // 9, 10. Refresh windows.
    initRefreshWindow(&ctx->intraRefresh, intraRefreshRate, ctx->geometry.mbCount, false);
    initRefreshWindow(&ctx->skipRefresh, skipRefreshRate, ctx->geometry.mbCount, true);
    // Set after initRefreshWindow, which resets the whole window and would wipe the countdown.
    ctx->skipRefresh.countdown = staticThreshold;

    // 11. Quantisation matrices and offsets, parameter sets, costs, kernels.
    if (c.scalingMatrixPresent && params)
        trovParseQMatrixFile(ctx, params->qmatrixFile);
    // The flag is set only when the offset file parses, so a failed parse does not stop
    // initialisation.
    if (c.useOffsetFile && params && trovParseQOffsetMatrixFile(ctx, params->qoffsetFile) == 0)
        ctx->useOffsetFile = 1;
    trovInitQOffsets(ctx);
    trovInitParameterSetsEnc(ctx);
    trovAssignQuantMatrices(ctx);
    initLambda(ctx);
    trovSelectEncoderKernels(&ctx->coding, &ctx->kernels);
    ctx->kernels.entropyMode = c.entropyMode;
    ctx->kernels.profileIdc = c.profileIdc;
    ctx->kernels.levelIdc = c.levelIdc;

    // 12. Motion records: twelve 16x16 (one per reference), four 8x8.
    for (int i = 0; i < TROV_PARTITION_RECORDS_16x16; ++i) {
        ctx->partitions[i] = TrovPartitionRecord{};
        ctx->partitions[i].blockKind = TROV_BLOCK_16x16;
        ctx->partitions[i].refIndex = i;
    }
    for (int i = 0; i < TROV_PARTITION_RECORDS_8x8; ++i) {
        // The 8x8 records follow the 16x16 ones in the same array, hence the offset.
        ctx->partitions[TROV_PARTITION_RECORDS_16x16 + i] = TrovPartitionRecord{};
        ctx->partitions[TROV_PARTITION_RECORDS_16x16 + i].blockKind = TROV_BLOCK_8x8;
    }
    return TROV_OK;
}

// Pointers into the arena, such as the frame stores and maps, are not reset and must not be used
// afterwards. Clearing ctx->arena makes a second call free a null pointer, which does nothing.
void trovReleaseEncoder(TrovContext *ctx)
{
    std::free(ctx->arena);
    ctx->arena = nullptr;
    ctx->arenaBytes = 0;
}
