// Encoder frame control: picture type, IDR, references and refresh windows
// per picture, parameter sets, the slices, and the reconstruction handed back.
#include "frame_enc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "block_metrics.h"
#include "codec_context.h"
#include "dsp_init.h"
#include "encoder_config.h"
#include "encoder_state.h"
#include "mc_chroma.h"
#include "mc_luma.h"
#include "trov_types.h"

using namespace trovenc;

struct TrovEncoderInstance {
    Encoder e;
};

namespace trovenc {

void Plane::allocate(int w, int h)
{
    width = w;
    height = h;
    stride = w + 2 * kBorder;
    storage.assign(static_cast<size_t>(stride) * (h + 2 * kBorder), 0);
    at = storage.data() + static_cast<size_t>(kBorder) * stride + kBorder;
}

// The half-sample planes of a reference, with the SIMD filters over whole
// groups of eight columns and the same arithmetic on the remaining ones, so
// every sample (and every sample left unwritten near the outer edge) equals
// what buildHalfSamplePlanes leaves.
void buildHalfSamplePlanesSimd(RefPicture& ref)
{
    const Plane& G = ref.luma;
    ref.allocateHalfPlanes();
    const int s = G.stride;
    // The six-tap rows reach 2 samples back and 3 ahead, so the filtered
    // area stays that far inside the padding.
    const int x0 = -kBorder + 2, x1 = G.width + kBorder - 3;
    const int y0 = -kBorder + 2, y1 = G.height + kBorder - 3;
    const int n = x1 - x0, n8 = n & ~7;
    const int rows = G.height + 2 * kBorder;
    // Unrounded horizontal sums of every row, laid out like the planes.
    static thread_local std::vector<int16_t> sumStore;
    sumStore.resize(static_cast<size_t>(s) * rows);
    int16_t* sums0 = sumStore.data() + static_cast<size_t>(kBorder) * s + kBorder;
    auto sumRow = [&](int y) { return sums0 + static_cast<ptrdiff_t>(y) * s; };
    auto tap6 = [](int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; };
    auto clip = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };

    trovLumaHalfHorzSse2(ref.halfH.row(-kBorder) + x0, sumRow(-kBorder) + x0, G.row(-kBorder) + x0, s, n8, rows);
    for (int y = -kBorder; y < G.height + kBorder; ++y) {
        const uint8_t* r = G.row(y);
        int16_t* o = sumRow(y);
        uint8_t* h = ref.halfH.row(y);
        for (int x = x0 + n8; x < x1; ++x) {
            o[x] = static_cast<int16_t>(tap6(r[x - 2], r[x - 1], r[x], r[x + 1], r[x + 2], r[x + 3]));
            h[x] = clip((o[x] + 16) >> 5);
        }
    }
    // The vertical plane spans the whole padded width, a multiple of 16.
    trovLumaHalfVertSse2(ref.halfV.row(y0) - kBorder, G.row(y0) - kBorder, s, G.width + 2 * kBorder, y1 - y0);
    trovLumaCentreSse2(ref.halfC.row(y0) + x0, sumRow(y0) + x0, s, n8, y1 - y0);
    for (int y = y0; y < y1; ++y) {
        uint8_t* c = ref.halfC.row(y);
        const int16_t *bm2 = sumRow(y - 2), *bm1 = sumRow(y - 1), *b0 = sumRow(y), *bp1 = sumRow(y + 1),
                      *bp2 = sumRow(y + 2), *bp3 = sumRow(y + 3);
        for (int x = x0 + n8; x < x1; ++x)
            c[x] = clip((tap6(bm2[x], bm1[x], b0[x], bp1[x], bp2[x], bp3[x]) + 512) >> 10);
    }
}

void Plane::extendEdges()
{
    for (int y = 0; y < height; ++y) {
        uint8_t* r = row(y);
        std::memset(r - kBorder, r[0], kBorder);
        std::memset(r + width, r[width - 1], kBorder);
    }
    for (int y = 1; y <= kBorder; ++y) {
        std::memcpy(row(-y) - kBorder, row(0) - kBorder, stride);
        std::memcpy(row(height - 1 + y) - kBorder, row(height - 1) - kBorder, stride);
    }
}

int lambda32Of(int qp)
{
    const double f = std::max(1.0, std::round(std::pow(2.0, (qp - 12) / 6.0)));
    return static_cast<int>(f * 32.0 + 0.5);
}

}  // namespace trovenc

namespace {

// The repeating group of pictures over the temporal layers (built by the
// encoder configuration): which layer each position belongs to, whether it
// is a reference and how many it uses.
bool buildPattern(TemporalPattern& p, int levels, const int* ratios, int firstNonRef, int refCount)
{
    TrovTemporalPattern t;
    if (trovBuildTemporalPattern(&t, levels, ratios, firstNonRef, refCount) != 0)
        return false;
    p = TemporalPattern{};
    p.levels = t.levels;
    p.length = t.length;
    for (int i = 0; i < t.length && i < 64; ++i) {
        p.layer[i] = t.layer[i];
        p.nalRefIdc[i] = t.nalRefIdc[i];
        p.activeRefs[i] = t.activeRefs[i];
    }
    for (int m = 0; m < t.levels && m < 5; ++m) {
        p.refStep[m] = t.refStep[m];
        p.qpOffset[m] = t.qpOffset[m];
    }
    p.refsNeeded = t.refsNeeded;
    return true;
}

// Copy a tight planar picture into the padded source planes; the rounding
// area of the coded size is 0.
void copySource(Encoder& e, const uint8_t* pic)
{
    const int cw = (e.width + 1) / 2, ch = (e.height + 1) / 2;
    auto copyPlane = [](Plane& pl, const uint8_t* src, int w, int h) {
        for (int y = 0; y < pl.height; ++y) {
            uint8_t* d = pl.row(y);
            if (y < h) {
                std::memcpy(d, src + static_cast<size_t>(y) * w, w);
                std::memset(d + w, 0, pl.width - w);
            } else {
                std::memset(d, 0, pl.width);
            }
        }
    };
    copyPlane(e.srcY, pic, e.width, e.height);
    copyPlane(e.srcCb, pic + static_cast<size_t>(e.width) * e.height, cw, ch);
    copyPlane(e.srcCr, pic + static_cast<size_t>(e.width) * e.height + static_cast<size_t>(cw) * ch, cw, ch);
}

RefPicture* findRef(Encoder& e, int frameNum)
{
    for (auto& s : e.stores)
        if (s->inUse && s->frameNum == frameNum)
            return s.get();
    return nullptr;
}

// Sliding-window marking: keep at most refCount references.
void storeReference(Encoder& e)
{
    e.cur->inUse = true;
    e.cur->frameNum = e.frameNum;
    e.cur->age = e.decodeCounter++;
    int used = 0;
    for (auto& s : e.stores)
        used += s->inUse ? 1 : 0;
    while (used > e.refCount) {
        RefPicture* oldest = nullptr;
        for (auto& s : e.stores)
            if (s->inUse && (!oldest || s->age < oldest->age))
                oldest = s.get();
        oldest->inUse = false;
        --used;
    }
}

void dropAllReferences(Encoder& e)
{
    for (auto& s : e.stores)
        s->inUse = false;
}

}  // namespace

TrovEncSettings trovEncPresetSettings(int preset, int width, int height, int frameRate)
{
    TrovEncSettings s;
    s.width = width;
    s.height = height;
    if (frameRate <= 0)
        frameRate = 25;
    if (preset == TROV_ENC_SHARE) {
        s.idrMode = 1;
        s.refCount = 1;
        s.motionMethod = 1;
        s.searchRounds = 64;
        s.subPelLevel = 0;
        s.staticThreshold = 0;
        s.entropyMode = 1;
        s.intraRefreshRate = 0;
        s.constrainedIntraPred = 1;
        s.intraInP = 1;
        s.intraPeriod = 0;
        s.temporalLevels = 1;
        s.maxQpLowering = 20;
        s.skipRefreshRate = 1;
        return s;
    }
    const int layers = preset == TROV_ENC_SIP ? 1 : 3;
    s.idrMode = 1;
    s.refCount = 1;
    s.motionMethod = 4;
    s.searchRounds = 16;
    s.subPelLevel = width > 800 ? 0 : 5;
    s.staticThreshold = 9;
    s.entropyMode = preset == TROV_ENC_SIP ? 0 : 1;
    s.intraRefreshRate = 0;
    s.constrainedIntraPred = 1;
    s.intraInP = 1;
    s.intraPeriod = static_cast<int>(frameRate * 15.0 / layers);
    s.temporalLevels = layers;
    s.layerRatios[0] = 1;
    s.layerRatios[1] = 2;
    s.firstNonRefLayer = -1;
    s.maxQpLowering = 12;
    s.skipRefreshRate = 60 / layers;
    return s;
}

TrovEncoderInstance* trovEncCreate(const TrovEncSettings& cfg)
{
    // 4:2:0 crops in pairs of luma samples: an odd size has no exact
    // representation in the stream.
    if (cfg.width < 2 || cfg.height < 2 || cfg.width > 16 * TROV_MAX_MB_DIMENSION ||
        cfg.height > 16 * TROV_MAX_MB_DIMENSION || (cfg.width & 1) || (cfg.height & 1))
        return nullptr;
    const int mbw = (cfg.width + 15) / 16, mbh = (cfg.height + 15) / 16;
    if (mbw * mbh > TROV_MAX_MB_COUNT)
        return nullptr;
    if (cfg.temporalLevels > 5 || cfg.refCount > kMaxRefs)
        return nullptr;
    TrovEncoderInstance* inst = new (std::nothrow) TrovEncoderInstance;
    if (!inst)
        return nullptr;
    Encoder& e = inst->e;
    try {
        e.cfg = cfg;
        if (e.cfg.temporalLevels < 1) {
            TROV_REPORT_ERROR("TemporalLevels must be greater or equal 1", -1);
            e.cfg.temporalLevels = 1;
        }
        e.width = cfg.width;
        e.height = cfg.height;
        e.mbWidth = mbw;
        e.mbHeight = mbh;
        e.mbCount = mbw * mbh;
        e.codedWidth = mbw * 16;
        e.codedHeight = mbh * 16;
        if (!buildPattern(e.pattern, e.cfg.temporalLevels, e.cfg.layerRatios, e.cfg.firstNonRefLayer,
                          std::max(1, e.cfg.refCount)) ||
            e.pattern.length > 64)
            throw std::bad_alloc();
        e.refCount = e.cfg.temporalLevels > 1 ? e.pattern.refsNeeded : std::max(1, e.cfg.refCount);
        if (e.cfg.temporalLevels > 1) {
            // Each position may use at most the references the pattern keeps.
            for (int i = 0; i < e.pattern.length; ++i)
                e.pattern.activeRefs[i] = std::min(e.pattern.activeRefs[i], e.refCount);
        }

        TrovParameterSetConfig ps;
        ps.width = e.width;
        ps.height = e.height;
        ps.yuvFormat = 0;
        ps.entropyMode = cfg.entropyMode > 0 ? 1 : 0;
        ps.numRefFrames = e.refCount;
        ps.temporalLevels = e.cfg.temporalLevels;
        ps.baseLayerStep = e.cfg.temporalLevels > 1 ? e.pattern.refStep[0] - 1 : 0;
        ps.constrainedIntraPred = e.cfg.constrainedIntraPred;
        trovFillParameterSets(ps, &e.sps, &e.pps);

        e.srcY.allocate(e.codedWidth, e.codedHeight);
        e.srcCb.allocate(e.codedWidth / 2, e.codedHeight / 2);
        e.srcCr.allocate(e.codedWidth / 2, e.codedHeight / 2);
        for (int i = 0; i < e.refCount + 1; ++i) {
            auto r = std::make_unique<RefPicture>();
            r->luma.allocate(e.codedWidth, e.codedHeight);
            r->cb.allocate(e.codedWidth / 2, e.codedHeight / 2);
            r->cr.allocate(e.codedWidth / 2, e.codedHeight / 2);
            if (e.cfg.subPelLevel > 0) {
                r->halfH.allocate(e.codedWidth, e.codedHeight);
                r->halfV.allocate(e.codedWidth, e.codedHeight);
                r->halfC.allocate(e.codedWidth, e.codedHeight);
            }
            e.stores.push_back(std::move(r));
        }
        e.mbs.assign(e.mbCount, MbInfo{});
        e.cabac = cfg.entropyMode > 0;
        if (e.cabac) {
            e.cc = std::make_unique<TrovCodingContext>();
            TrovCodingContext* cc = e.cc.get();
            cc->width = e.codedWidth;
            cc->height = e.codedHeight;
            cc->mbWidth = mbw;
            cc->mbHeight = mbh;
            cc->mbCount = e.mbCount;
            cc->chromaMbSize = 8;
            cc->blockColumns = 4 * mbw;
            cc->blockRows = 4 * mbh;
            cc->blockColumnStride = cc->blockRows;
            cc->entropyMode = 1;
            e.ccRecords.assign(e.mbCount, TrovMacroblock{});
            e.ccRefMap.assign(static_cast<size_t>(cc->blockColumns) * cc->blockRows, 0);
            cc->macroblocks = e.ccRecords.data();
            cc->refIndices = e.ccRefMap.data();
        }
        e.skipCounter.assign(e.mbCount, 0);
        e.qpLowering.assign(e.mbCount, 0);
        for (int q = 0; q < 52; ++q)
            e.lambda32[q] = lambda32Of(q);
        {
            TrovCodingContext cc;
            cc.cpuFeatures = trovGetCpuFeatures();
            trovInitMetricKernels(&cc, &e.kernels);
            // The 4x4 inverse transform of the reconstruction, among others.
            trovInitTransformKernels(&cc, &e.kernels);
            trovInitQuantKernels(&cc, &e.kernels);
            e.kernels.chromaBilinear8x8 = trovSelectChromaBilinear8x8(cc.cpuFeatures);
        }

        // Output: sized from the picture with room for the parameter sets and
        // the per-unit headroom, so even a tiny picture gets its units.
        e.output.assign(static_cast<size_t>(e.codedWidth) * e.codedHeight * 4 + 4 * TROV_NAL_HEADROOM, 0);
        e.recon.assign(static_cast<size_t>(e.width) * e.height +
                           2 * static_cast<size_t>((e.width + 1) / 2) * ((e.height + 1) / 2),
                       0);

        if (e.cfg.intraRefreshRate < 0) {
            TROV_REPORT_ERROR("IntraRefreshRate must be greater or equal 0(NULL)", -1);
        } else if (e.cfg.intraRefreshRate > e.mbCount) {
            TROV_REPORT_ERROR("IntraRefreshRate must be lower than total number of macroblocks in frame", -1);
        } else if (e.cfg.intraRefreshRate > 0) {
            e.intraRefreshSize = e.mbCount / e.cfg.intraRefreshRate;
            e.intraRefreshStart = 0;
            e.intraRefreshEnd = e.intraRefreshSize;
        }
        e.skipRefreshCountdown = e.cfg.staticThreshold;
        if (e.cfg.skipRefreshRate < 0) {
            TROV_REPORT_ERROR("SkipRefreshRate must be greater or equal 0(NULL)", -1);
        } else if (e.cfg.skipRefreshRate > e.mbCount) {
            TROV_REPORT_ERROR("SkipRefreshRate must be lower than total number of macroblocks in frame", -1);
        } else if (e.cfg.skipRefreshRate > 0) {
            e.skipRefreshSize = e.mbCount / e.cfg.skipRefreshRate;
            e.skipRefreshStart = 0;
            e.skipRefreshEnd = e.skipRefreshSize % e.mbCount;
        } else {
            e.skipRefreshSize = -1;  // off
        }
        // Motion methods 2 and 4 include the 8x8 partition search; the 8x8
        // transform follows the caller's switches (and rewrites the
        // parameter sets for High profile when either is on).
        const bool partitions8x8 = e.cfg.motionMethod == 2 || e.cfg.motionMethod == 4;
        configureTools8x8(e, e.cfg.transform8x8Intra != 0, e.cfg.transform8x8Inter != 0, partitions8x8);
    } catch (const std::bad_alloc&) {
        delete inst;
        return nullptr;
    }
    return inst;
}

void trovEncDestroy(TrovEncoderInstance* enc) { delete enc; }

int trovEncLastLayer(const TrovEncoderInstance* enc) { return enc->e.layer; }
int trovEncLastNalRefIdc(const TrovEncoderInstance* enc) { return enc->e.nalRefIdc; }
int trovEncLastRefinedCount(const TrovEncoderInstance* enc) { return enc->e.refinedCount; }
int trovEncPatternLength(const TrovEncoderInstance* enc) { return enc->e.pattern.length; }
int trovEncPatternLayer(const TrovEncoderInstance* enc, int i) { return enc->e.pattern.layer[i % enc->e.pattern.length]; }
int trovEncPatternNalRefIdc(const TrovEncoderInstance* enc, int i)
{
    return enc->e.pattern.nalRefIdc[i % enc->e.pattern.length];
}
int trovEncPatternActiveRefs(const TrovEncoderInstance* enc, int i)
{
    return enc->e.pattern.activeRefs[i % enc->e.pattern.length];
}

int trovEncEncodeFrame(TrovEncoderInstance* inst, const uint8_t* picture, int qp, int forceIntra, int* intraFlag,
                       int sliceMode, int sliceArg, int deblockIdc, int intraThreshold, uint8_t* out,
                       size_t outCapacity, const int** sizes, int* total, const uint8_t** recon)
{
    if (!inst || !picture || !out || !sizes || !total || !recon)
        return -1;
    Encoder& e = inst->e;
    *sizes = nullptr;
    *total = 0;
    trovResetNalList(&e.nals, e.output.data(), e.output.size());
    e.picturesSinceIdr++;

    // Picture type, QP and references.
    if (forceIntra) {
        e.patternPos = 0;
        e.intraPeriodCounter = 0;
    }
    const TemporalPattern& pat = e.pattern;
    const int pos = e.patternPos;
    e.layer = pat.layer[pos];
    e.qp = std::clamp(qp + pat.qpOffset[e.layer], 0, 51);
    bool intra = false;
    if (pos == 0) {
        if (e.cfg.intraPeriod == 0) {
            intra = e.intraPeriodCounter == 0;
            e.intraPeriodCounter = 1;
        } else {
            intra = e.intraPeriodCounter % e.cfg.intraPeriod == 0;
            e.intraPeriodCounter = (e.intraPeriodCounter + 1) % e.cfg.intraPeriod;
        }
    }
    if (e.picturesSinceIdr == 0)
        intra = true;
    e.reorder = 0;
    e.activeRefs = 0;
    if (!intra) {
        const int levels = pat.levels;
        int n;
        if (levels == 1) {
            e.singleLayerRefs++;
            n = std::min(e.singleLayerRefs, e.refCount);
        } else {
            n = pat.activeRefs[pos];
        }
        // Reference list: the most recent references first (one layer), or
        // the pictures the layer's step reaches back to (several layers).
        int found = 0;
        if (levels == 1) {
            std::vector<RefPicture*> refs;
            for (auto& s : e.stores)
                if (s->inUse)
                    refs.push_back(s.get());
            std::sort(refs.begin(), refs.end(), [](RefPicture* a, RefPicture* b) { return a->age > b->age; });
            for (size_t i = 0; i < refs.size() && found < n; ++i)
                e.refList[found++] = refs[i];
            if (found < n)
                n = found;
        } else {
            const int step = pat.refStep[e.layer];
            for (int j = 1; j <= n; ++j) {
                RefPicture* r = findRef(e, ((e.frameNum - j * step) % 256 + 256) % 256);
                if (!r)
                    break;
                e.refList[found++] = r;
            }
            e.reorder = 1;
            e.reorderStep = step;
        }
        if (found == 0 || found < n) {
            intra = true;  // a needed reference is missing: non-IDR I picture
            e.reorder = 0;
        } else {
            e.activeRefs = n;
        }
    }
    e.idr = false;
    if (intra) {
        e.sliceType = TROV_SLICE_I;
        e.singleLayerRefs = 0;
        e.activeRefs = 0;
        if ((e.cfg.idrMode == 1 && (pat.levels == 1 || e.layer == 0)) || e.picturesSinceIdr == 0) {
            e.idr = true;
            e.picturesSinceIdr = 0;
            e.frameNum = 0;
            e.idrPicId = (e.idrPicId + 1) % 65536;
        }
        if (e.intraRefreshSize > 0) {
            e.intraRefreshStart = 0;
            e.intraRefreshEnd = e.intraRefreshSize;
        }
        if (e.skipRefreshSize >= 0) {
            e.skipRefreshCountdown = e.cfg.staticThreshold;
            e.skipRefreshStart = 0;
            e.skipRefreshEnd = e.skipRefreshSize % e.mbCount;
        }
    } else {
        e.sliceType = TROV_SLICE_P;
    }
    e.poc = e.picturesSinceIdr;
    e.nalRefIdc = pat.levels > 1 ? pat.nalRefIdc[pos] : (e.idr ? 3 : 2);
    if (e.idr && e.nalRefIdc == 0)
        e.nalRefIdc = 3;
    e.sliceMode = sliceMode;
    e.sliceArg = sliceArg;
    e.deblockIdc = deblockIdc;
    e.intraThreshold = intraThreshold;
    e.sliceCount = 0;
    e.refinedCount = 0;
    copySource(e, picture);
    for (auto& m : e.mbs)
        m = MbInfo{};

    // The reconstruction goes into a free store (an IDR frees them all).
    if (e.idr)
        dropAllReferences(e);
    e.cur = nullptr;
    for (auto& s : e.stores)
        if (!s->inUse) {
            e.cur = s.get();
            break;
        }
    if (!e.cur)
        return -1;

    int result = 0;
    const bool sets = e.idr || e.cfg.idrMode == 3 ||
                      (e.cfg.idrMode == 2 && e.sliceType == TROV_SLICE_P && e.intraRefreshStart == 0);
    if (sets) {
        if (trovWriteParameterSetNalus(&e.sps, &e.pps, &e.nals) != 0)
            return -1;
        result = 1;
    }
    if (!encodeSlices(e))
        return -1;

    if (e.nals.length > outCapacity)
        return -1;
    std::memcpy(out, e.output.data(), e.nals.length);
    *total = static_cast<int>(e.nals.length);
    e.sizes.assign(e.nals.unitSize, e.nals.unitSize + e.nals.count);
    e.sizes.push_back(0);
    *sizes = e.sizes.data();

    // Refresh windows move on after a P picture of the base layer.
    if (e.sliceType == TROV_SLICE_P && e.layer == 0) {
        if (e.intraRefreshSize > 0) {
            e.intraRefreshStart += e.intraRefreshSize;
            e.intraRefreshEnd = e.intraRefreshStart + e.intraRefreshSize;
            if (e.intraRefreshStart >= e.mbCount) {
                e.intraRefreshStart = 0;
                e.intraRefreshEnd = e.intraRefreshSize;
            }
        }
        if (e.skipRefreshSize >= 0) {
            if (e.skipRefreshCountdown > 0) {
                e.skipRefreshCountdown--;
            } else {
                e.skipRefreshStart = e.skipRefreshEnd;
                e.skipRefreshEnd = e.skipRefreshEnd + e.skipRefreshSize;
                if (e.skipRefreshStart >= e.mbCount) {
                    e.skipRefreshStart = 0;
                    e.skipRefreshEnd = e.skipRefreshSize;
                }
            }
        }
    }

    // The cropped reconstruction.
    {
        const int cw = (e.width + 1) / 2, ch = (e.height + 1) / 2;
        uint8_t* d = e.recon.data();
        for (int y = 0; y < e.height; ++y, d += e.width)
            std::memcpy(d, e.cur->luma.row(y), e.width);
        for (int y = 0; y < ch; ++y, d += cw)
            std::memcpy(d, e.cur->cb.row(y), cw);
        for (int y = 0; y < ch; ++y, d += cw)
            std::memcpy(d, e.cur->cr.row(y), cw);
        *recon = e.recon.data();
    }

    if (e.nalRefIdc != 0) {
        e.cur->luma.extendEdges();
        e.cur->cb.extendEdges();
        e.cur->cr.extendEdges();
        if (e.cfg.subPelLevel > 0)
            buildHalfSamplePlanesSimd(*e.cur);
        storeReference(e);
        e.frameNum = (e.frameNum + 1) % 256;
    }
    e.patternPos = (e.patternPos + 1) % pat.length;
    if (intraFlag)
        *intraFlag = e.sliceType == TROV_SLICE_I ? 1 : 0;
    return result;
}
