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
#include "frame_buffer.h"
#include "mc_chroma.h"
#include "mc_luma.h"
#include "q_matrix.h"
#include "trov_types.h"

using namespace trovenc;

namespace trovenc {

void Plane::allocate(int w, int h)
{
    width = w;
    height = h;
    stride = w + 2 * kBorder;
    storage.assign(static_cast<size_t>(stride) * (h + 2 * kBorder));
    at = storage.data() + static_cast<size_t>(kBorder) * stride + kBorder;
}

// The half-sample planes of a stored reference: the instance's builder
// fills them over 8 samples around the picture through the kernel table,
// and the rest of the padding repeats the outermost built samples, which
// is what the filters give there since the luma padding repeats its edge.
void buildHalfSamplePlanes(TrovContext *ctx, RefPicture &ref)
{
    ref.allocateHalfPlanes();
    TrovPicture pic;
    pic.width = ref.luma.width;
    pic.height = ref.luma.height;
    pic.lumaStride = ref.luma.stride;
    pic.lumaPlane = ref.luma.at;
    pic.halfHorzPlane = ref.halfH.at;
    pic.halfVertPlane = ref.halfV.at;
    pic.centrePlane = ref.halfC.at;
    trovBuildHalfPelPlanes(ctx, &pic);
    const int w = pic.width, h = pic.height;
    // Columns x0 .. x1 and rows y0 .. y1 are built; replicate outwards.
    auto pad = [](Plane &p, int x0, int x1, int y0, int y1) {
        for (int y = y0; y <= y1; ++y) {
            uint8_t *r = p.row(y);
            std::memset(r - kBorder, r[x0], x0 + kBorder);
            std::memset(r + x1 + 1, r[x1], p.width + kBorder - 1 - x1);
        }
        for (int y = -kBorder; y < y0; ++y)
            std::memcpy(p.row(y) - kBorder, p.row(y0) - kBorder, p.stride);
        for (int y = y1 + 1; y < p.height + kBorder; ++y)
            std::memcpy(p.row(y) - kBorder, p.row(y1) - kBorder, p.stride);
    };
    pad(ref.halfH, -8, w + 7, 0, h - 1);
    pad(ref.halfV, 0, w - 1, -8, h + 7);
    pad(ref.halfC, -8, w + 7, -8, h + 7);
}

void Plane::extendEdges()
{
    for (int y = 0; y < height; ++y) {
        uint8_t *r = row(y);
        std::memset(r - kBorder, r[0], kBorder);
        std::memset(r + width, r[width - 1], kBorder);
    }
    for (int y = 1; y <= kBorder; ++y) {
        std::memcpy(row(-y) - kBorder, row(0) - kBorder, stride);
        std::memcpy(row(height - 1 + y) - kBorder, row(height - 1) - kBorder, stride);
    }
}

} // namespace trovenc

namespace {

// Copy a tight planar picture into the padded source planes; the rounding
// area of the coded size is 0.
// The size of the chroma planes of a tight input or output picture.
void tightChromaSize(const Encoder &e, int *cw, int *ch)
{
    trovGetChromaSize(e.ctx->config.yuvFormat, e.width, e.height, cw, ch);
}

void copySource(Encoder &e, const uint8_t *pic)
{
    int cw = 0, ch = 0;
    tightChromaSize(e, &cw, &ch);
    auto copyPlane = [](Plane &pl, const uint8_t *src, int w, int h) {
        for (int y = 0; y < pl.height; ++y) {
            uint8_t *d = pl.row(y);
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

RefPicture *findRef(Encoder &e, int frameNum)
{
    for (auto &s : e.stores)
        if (s->inUse && s->frameNum == frameNum)
            return s.get();
    return nullptr;
}

// Sliding-window marking: keep at most refCount references.
void storeReference(Encoder &e)
{
    e.cur->inUse = true;
    e.cur->frameNum = e.frameNum;
    e.cur->age = e.decodeCounter++;
    int used = 0;
    for (auto &s : e.stores)
        used += s->inUse ? 1 : 0;
    while (used > e.ctx->config.refCount) {
        RefPicture *oldest = nullptr;
        for (auto &s : e.stores)
            if (s->inUse && (!oldest || s->age < oldest->age))
                oldest = s.get();
        oldest->inUse = false;
        --used;
    }
}

void dropAllReferences(Encoder &e)
{
    for (auto &s : e.stores)
        s->inUse = false;
}

} // namespace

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

TrovEncoderInstance *trovEncCreate(const TrovEncSettings &cfg)
{
    TrovEncoderParams params;
    std::memset(&params, 0, sizeof params);
    params.entropyMode = cfg.entropyMode;
    params.transform8x8Intra = cfg.transform8x8Intra;
    params.transform8x8Inter = cfg.transform8x8Inter;
    TrovHandle h = trovEncoderCreate(
        cfg.width, cfg.height, cfg.idrMode, cfg.refCount, cfg.motionMethod, cfg.searchRounds, cfg.subPelLevel,
        cfg.staticThreshold, 0, &params, cfg.intraRefreshRate, cfg.constrainedIntraPred, cfg.intraInP, cfg.intraPeriod,
        cfg.temporalLevels, cfg.layerRatios, cfg.firstNonRefLayer, cfg.maxQpLowering, cfg.skipRefreshRate);
    TrovContext *ctx = h ? h->context : nullptr;
    if (!ctx || !ctx->encoderState) {
        trovEncoderDestroy(h);
        return nullptr;
    }
    auto *inst = static_cast<TrovEncoderInstance *>(ctx->encoderState);
    inst->ownerHandle = h;
    return inst;
}

void trovEncDestroy(TrovEncoderInstance *enc)
{
    if (enc)
        trovEncoderDestroy(enc->ownerHandle);
}

TrovEncoderInstance *trovEncAttach(TrovContext *ctx)
{
    const TrovEncoderConfig &cfg = ctx->config;
    // 4:2:0 crops in pairs of luma samples: an odd size has no exact
    // representation in the stream. 4:4:4 crops in single samples.
    const bool yuv444 = cfg.yuvFormat == TROV_YUV444;
    if (!yuv444 && (cfg.width < 2 || cfg.height < 2 || (cfg.width & 1) || (cfg.height & 1)))
        return nullptr;
    // The CABAC syntax of 4:4:4 chroma (its sixteen DC levels and 32 AC
    // blocks) is not coded: a 4:4:4 encoder codes CAVLC alone.
    if (yuv444 && cfg.entropyMode > 0) {
        TROV_REPORT_ERROR("4:4:4 is coded with CAVLC only: CABAC refused", TROV_ERROR);
        return nullptr;
    }
    TrovEncoderInstance *inst = new (std::nothrow) TrovEncoderInstance;
    if (!inst)
        return nullptr;
    Encoder &e = inst->e;
    e.ctx = ctx;
    const TrovGeometry &g = ctx->geometry;
    try {
        e.width = cfg.width;
        e.height = cfg.height;
        e.mbWidth = g.mbWidth;
        e.mbHeight = g.mbHeight;
        e.mbCount = g.mbCount;
        e.codedWidth = g.codedWidth;
        e.codedHeight = g.codedHeight;

        e.srcY.allocate(e.codedWidth, e.codedHeight);
        e.srcCb.allocate(g.chromaWidth, g.chromaHeight);
        e.srcCr.allocate(g.chromaWidth, g.chromaHeight);
        // The reference stores are the frame arena's, half-sample planes
        // included when the search refines below full samples.
        for (int i = 0; i < ctx->frameStoreCount; ++i) {
            const TrovPicture &fs = ctx->frameStores[i];
            auto r = std::make_unique<RefPicture>();
            r->picture = &ctx->frameStores[i];
            r->luma.attach(fs.lumaPlane, fs.lumaStride, e.codedWidth, e.codedHeight);
            r->cb.attach(fs.cbPlane, fs.chromaStride, g.chromaWidth, g.chromaHeight);
            r->cr.attach(fs.crPlane, fs.chromaStride, g.chromaWidth, g.chromaHeight);
            if (fs.centrePlane) {
                r->halfH.attach(fs.halfHorzPlane, fs.lumaStride, e.codedWidth, e.codedHeight);
                r->halfV.attach(fs.halfVertPlane, fs.lumaStride, e.codedWidth, e.codedHeight);
                r->halfC.attach(fs.centrePlane, fs.lumaStride, e.codedWidth, e.codedHeight);
            }
            e.stores.push_back(std::move(r));
        }
        e.mbs.assign(e.mbCount, MbInfo{});
        e.mbColumn.resize(e.mbCount);
        for (int a = 0; a < e.mbCount; ++a)
            e.mbColumn[a] = a % e.mbWidth;
        e.cabac = cfg.entropyMode > 0;
        // The entropy coders' context and macroblock records (CAVLC reads
        // its nC from the records' counts).
        e.cc = std::make_unique<TrovCodingContext>();
        TrovCodingContext *cc = e.cc.get();
        cc->width = e.codedWidth;
        cc->height = e.codedHeight;
        cc->mbWidth = e.mbWidth;
        cc->mbHeight = e.mbHeight;
        cc->mbCount = e.mbCount;
        cc->yuvFormat = cfg.yuvFormat;
        cc->yuv444 = yuv444 ? 1 : 0;
        cc->chromaMbSize = g.chromaMbSize;
        cc->chromaShift = yuv444 ? 0 : 1;
        cc->blockColumns = 4 * e.mbWidth;
        cc->blockRows = 4 * e.mbHeight;
        cc->blockColumnStride = cc->blockRows;
        cc->entropyMode = e.cabac ? 1 : 0;
        e.ccRecords.assign(e.mbCount, TrovMacroblock{});
        e.ccRefMap.assign(static_cast<size_t>(cc->blockColumns) * cc->blockRows, 0);
        e.ccMotion.assign(2 * e.ccRefMap.size(), 0);
        cc->macroblocks = e.ccRecords.data();
        cc->refIndices = e.ccRefMap.data();
        cc->motionVectors = reinterpret_cast<int32_t(*)[2]>(e.ccMotion.data());
        cc->constrainedIntraPred = cfg.constrainedIntraPred;
        e.skipCounter.assign(e.mbCount, 0);
        e.qpLowering.assign(e.mbCount, 0);
        trovEncInitDeblocking(e);
        // The Intra 16x16 candidates go into the context's four buffers,
        // rows 16 bytes apart as the cost kernels read them.
        TrovCodingContext &coding = ctx->coding;
        for (int m = 0; m < 4; ++m)
            for (int y = 0; y < 16; ++y)
                coding.intra16x16PredRows[m][y] = coding.intra16x16Pred[m] + 16 * y;
        // The 4:4:4 chroma candidates and residuals of each plane and mode,
        // rows 16 apart.
        for (int c = 0; c < 2; ++c)
            for (int m = 0; m < 4; ++m)
                for (int y = 0; y < 16; ++y) {
                    coding.chromaPredRows[c][m][y] = coding.chromaPred[c][m] + 16 * y;
                    coding.chromaResidualRows[c][m][y] = coding.chromaResidual[c][m] + 16 * y;
                }

        // Output: sized from the picture with room for the parameter sets and
        // the per-unit headroom, so even a tiny picture gets its units.
        e.outputSize = static_cast<size_t>(e.codedWidth) * e.codedHeight * 4 + 4 * TROV_NAL_HEADROOM;
        e.output.reset(new uint8_t[e.outputSize]);
        e.recon = ctx->croppedOutput;

        // The refresh windows as the configuration set them up.
        const TrovRefreshWindow &ir = ctx->intraRefresh;
        e.intraRefreshSize = ir.size;
        e.intraRefreshStart = ir.start;
        e.intraRefreshEnd = ir.end;
        const TrovRefreshWindow &sr = ctx->skipRefresh;
        e.skipRefreshCountdown = sr.countdown;
        e.skipRefreshSize = cfg.skipRefreshRate == 0 ? -1 : sr.size; // -1: off
        e.skipRefreshStart = sr.start;
        e.skipRefreshEnd = sr.end;
        // Motion methods 2 and 4 include the 8x8 partition search; the 8x8
        // transform follows the caller's switches.
        const bool partitions8x8 = cfg.motionMethod == 2 || cfg.motionMethod == 4;
        configureTools8x8(e, cfg.transform8x8Intra != 0, cfg.transform8x8Inter != 0, partitions8x8);
    } catch (const std::bad_alloc &) {
        delete inst;
        return nullptr;
    }
    return inst;
}

void trovEncRelease(TrovEncoderInstance *enc) { delete enc; }

int trovEncLastLayer(const TrovEncoderInstance *enc) { return enc->e.layer; }
int trovEncLastNalRefIdc(const TrovEncoderInstance *enc) { return enc->e.nalRefIdc; }
int trovEncLastRefinedCount(const TrovEncoderInstance *enc) { return enc->e.refinedCount; }
int trovEncPatternLength(const TrovEncoderInstance *enc) { return enc->e.ctx->pattern.length; }
int trovEncPatternLayer(const TrovEncoderInstance *enc, int i)
{
    return enc->e.ctx->pattern.layer[i % enc->e.ctx->pattern.length];
}
int trovEncPatternNalRefIdc(const TrovEncoderInstance *enc, int i)
{
    return enc->e.ctx->pattern.nalRefIdc[i % enc->e.ctx->pattern.length];
}
int trovEncPatternActiveRefs(const TrovEncoderInstance *enc, int i)
{
    return enc->e.ctx->pattern.activeRefs[i % enc->e.ctx->pattern.length];
}

namespace {

// Whether the picture at pattern position pos is coded intra (the intra
// period, the first picture, a missing reference), and for a P picture its
// reference list and active references.
bool chooseIntraAndReferences(Encoder &e, int pos)
{
    const TrovTemporalPattern &pat = e.ctx->pattern;
    bool intra = false;
    if (pos == 0) {
        if (e.ctx->config.intraPeriod == 0) {
            intra = e.intraPeriodCounter == 0;
            e.intraPeriodCounter = 1;
        } else {
            intra = e.intraPeriodCounter % e.ctx->config.intraPeriod == 0;
            e.intraPeriodCounter = (e.intraPeriodCounter + 1) % e.ctx->config.intraPeriod;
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
            n = std::min(e.singleLayerRefs, e.ctx->config.refCount);
        } else {
            n = pat.activeRefs[pos];
        }
        // Reference list: the most recent references first (one layer), or
        // the pictures the layer's step reaches back to (several layers).
        int found = 0;
        if (levels == 1) {
            std::vector<RefPicture *> refs;
            for (auto &s : e.stores)
                if (s->inUse)
                    refs.push_back(s.get());
            std::sort(refs.begin(), refs.end(), [](RefPicture *a, RefPicture *b) { return a->age > b->age; });
            for (size_t i = 0; i < refs.size() && found < n; ++i)
                e.refList[found++] = refs[i];
            if (found < n)
                n = found;
        } else {
            const int step = pat.refStep[e.layer];
            for (int j = 1; j <= n; ++j) {
                RefPicture *r = findRef(e, ((e.frameNum - j * step) % 256 + 256) % 256);
                if (!r)
                    break;
                e.refList[found++] = r;
            }
            e.reorder = 1;
            e.reorderStep = step;
        }
        if (found == 0 || found < n) {
            intra = true; // a needed reference is missing: non-IDR I picture
            e.reorder = 0;
        } else {
            e.activeRefs = n;
        }
    }
    // The chroma prediction kernel reads the list from the coding context.
    TrovCodingContext &cc = e.ctx->coding;
    cc.refCount = e.activeRefs;
    for (int j = 0; j < e.activeRefs; ++j)
        cc.refPictures[j] = e.refList[j]->picture;
    return intra;
}

// The intra- and skip-refresh windows move on after a P picture of the
// base layer.
void advanceRefreshWindows(Encoder &e)
{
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
}

// The cropped reconstruction, tight planar (I420 or 4:4:4), into the
// instance's buffer.
void copyReconstruction(Encoder &e)
{
    int cw = 0, ch = 0;
    tightChromaSize(e, &cw, &ch);
    uint8_t *d = e.recon;
    for (int y = 0; y < e.height; ++y, d += e.width)
        std::memcpy(d, e.cur->luma.row(y), e.width);
    for (int y = 0; y < ch; ++y, d += cw)
        std::memcpy(d, e.cur->cb.row(y), cw);
    for (int y = 0; y < ch; ++y, d += cw)
        std::memcpy(d, e.cur->cr.row(y), cw);
}

} // namespace

int trovEncodeFrame(TrovEncoderInstance *inst, const uint8_t *picture, int qp, int forceIntra, int *intraFlag,
                    int sliceMode, int sliceArg, int deblockIdc, int intraThreshold, uint8_t *out, size_t outCapacity,
                    const int **sizes, int *total, const uint8_t **recon)
{
    if (!inst || !picture || !out || !sizes || !total || !recon)
        return -1;
    Encoder &e = inst->e;
    *sizes = nullptr;
    *total = 0;
    trovResetNalList(&e.nals, e.output.get(), e.outputSize);
    e.picturesSinceIdr++;

    // Picture type, QP and references.
    if (forceIntra) {
        e.patternPos = 0;
        e.intraPeriodCounter = 0;
    }
    const TrovTemporalPattern &pat = e.ctx->pattern;
    const int pos = e.patternPos;
    e.layer = pat.layer[pos];
    e.qp = std::clamp(qp + pat.qpOffset[e.layer], 0, 51);
    bool intra = chooseIntraAndReferences(e, pos);
    e.idr = false;
    if (intra) {
        e.sliceType = TROV_SLICE_I;
        e.singleLayerRefs = 0;
        e.activeRefs = 0;
        if ((e.ctx->config.idrMode == 1 && (pat.levels == 1 || e.layer == 0)) || e.picturesSinceIdr == 0) {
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
            e.skipRefreshCountdown = e.ctx->config.staticThreshold;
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
    e.boundStops = 0;
    // The rounding offsets of an offset file depend on the slice kind.
    trovCalculateQuantParams(e.ctx, e.sliceType);
    trovCalculateOffsetParams(e.ctx, e.sliceType);
    prepareQuantisers(e);
    trovSetupFrameCosts(e);
    copySource(e, picture);
    for (auto &m : e.mbs)
        m = MbInfo{};

    // The reconstruction goes into a free store (an IDR frees them all).
    if (e.idr)
        dropAllReferences(e);
    e.cur = nullptr;
    for (auto &s : e.stores)
        if (!s->inUse) {
            e.cur = s.get();
            break;
        }
    if (!e.cur)
        return -1;

    int result = 0;
    const bool sets = e.idr || e.ctx->config.idrMode == 3 ||
                      (e.ctx->config.idrMode == 2 && e.sliceType == TROV_SLICE_P && e.intraRefreshStart == 0);
    if (sets) {
        if (trovWriteParameterSetNalus(&e.ctx->encSps, &e.ctx->encPps, &e.nals) != 0)
            return -1;
        result = 1;
    }
    if (!encodeSlices(e))
        return -1;

    if (e.nals.length > outCapacity)
        return -1;
    std::memcpy(out, e.output.get(), e.nals.length);
    *total = static_cast<int>(e.nals.length);
    e.sizes.assign(e.nals.unitSize, e.nals.unitSize + e.nals.count);
    e.sizes.push_back(0);
    *sizes = e.sizes.data();

    advanceRefreshWindows(e);

    copyReconstruction(e);
    *recon = e.recon;

    if (e.nalRefIdc != 0) {
        e.cur->luma.extendEdges();
        e.cur->cb.extendEdges();
        e.cur->cr.extendEdges();
        if (e.ctx->config.subPelLevel > 0)
            buildHalfSamplePlanes(e.ctx, *e.cur);
        storeReference(e);
        e.frameNum = (e.frameNum + 1) % 256;
    }
    e.patternPos = (e.patternPos + 1) % pat.length;
    if (intraFlag)
        *intraFlag = e.sliceType == TROV_SLICE_I ? 1 : 0;
    return result;
}
