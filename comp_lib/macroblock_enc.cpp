// Macroblock mode decision and coding of the encoder: Intra 16x16 and the
// chroma intra modes, P_Skip with its skip test, 16x16 inter prediction from
// the motion search, the intra and skip refresh windows with the static
// refinement, and the residual coding that leaves the reconstruction in the
// current picture exactly as a decoder will build it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "block_metrics.h"
#include "encoder_state.h"
#include "hadamard_cost.h"
#include "intra16x16_residual.h"
#include "intra_neighbours.h"
#include "intra_pred.h"
#include "intra_pred8x8.h"
#include "intra_pred_modes.h"
#include "neighbour.h"
#include "parset.h"
#include "quant.h"
#include "q_matrix.h"
#include "transform.h"
#include "transform8x8_quant.h"
#include "transform_area.h"
#include "trov_types.h"

namespace trovenc {

int chromaQpOf(int qp) { return trovChromaQp(qp); }

} // namespace trovenc

using namespace trovenc;

namespace {

// The macroblock's record in the entropy context, placed for the neighbour
// set-up: its address, position and slice (the rest follows once it is
// coded), with the constrained-intra rule of the configuration in force.
TrovMacroblock *placeRecord(Encoder &e, int addr)
{
    TrovMacroblock *r = &e.ccRecords[addr];
    r->mbAddr = addr;
    r->mbX = e.mbColumn[addr];
    r->mbY = addr / e.mbWidth;
    r->sliceNumber = e.mbs[addr].slice;
    return r;
}

// The neighbour set-up of a macroblock of an I slice: its record placed,
// and which neighbours exist and which intra prediction may use (a P
// slice's set-up, trovSetMbNeighboursP, adds their motion).
void trovSetMbNeighbours(Encoder &e, int addr) { trovSetMbAvailability(e.cc.get(), placeRecord(e, addr)); }

} // namespace

namespace {

// Raster position of luma block luma4x4BlkIdx.
inline int blockX(int idx) { return ((idx >> 2) & 1) * 2 + (idx & 1); }
inline int blockY(int idx) { return ((idx >> 3) & 1) * 2 + ((idx >> 1) & 1); }

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One quantiser of the picture's table, from the context's factors and
// the offsets in force.
// (The picture's slice kind is in the offsets the context holds for it.)
QuantParams buildQuant(const Encoder &e, int qp, bool intraMb, int plane)
{
    QuantParams q;
    q.qp = qp;
    q.div = qp / 6;
    q.mod = qp % 6;
    q.bits = 15 + q.div;
    const TrovCodingContext &cc = e.ctx->coding;
    const int kind = intraMb ? 1 : 0;
    // The picture's rounding offsets: the offset file's lists for its slice
    // kind, or the default lists.
    q.offsets = plane == 0 ? cc.lumaRoundOffset[kind][qp] : cc.chromaRoundOffset[plane - 1][kind][qp];
    q.factors = plane == 0 ? cc.lumaQuantFactor[kind][q.mod] : cc.chromaQuantFactor[plane - 1][kind][q.mod];
    q.ls = plane == 0 ? cc.lumaDequantScale[kind][q.mod] : cc.chromaDequantScale[plane - 1][kind][q.mod];
    static const int kRowFactor[4] = {1, 2, 1, 2};
    int64_t weight = 0, maxOffset = 0;
    for (int k = 0; k < 16; ++k) {
        weight = std::max<int64_t>(weight, int64_t(kRowFactor[k >> 2] * kRowFactor[k & 3]) * q.factors[k]);
        maxOffset = std::max<int64_t>(maxOffset, q.offsets[k]);
    }
    const int64_t room = (int64_t(1) << q.bits) - maxOffset;
    q.zeroSumLimit = room <= 0     ? 0
                     : weight <= 0 ? INT32_MAX
                                   : static_cast<int32_t>(std::min<int64_t>((room + weight - 1) / weight, INT32_MAX));
    return q;
}

// The quantiser the picture's table holds.
inline const QuantParams &quantFor(const Encoder &e, int qp, bool intraPicture, bool intraMb, int plane)
{
    return e.quantisers[intraPicture][intraMb][plane][qp];
}

// Whether the 4:2:0 chroma DC levels of a plane are all 0 by its residual's
// magnitude sum: each of the DC terms' 2x2 transform outputs is at most that
// sum, and each level is (|term| x factor + rounding) >> shift.
inline bool dcLevelsZeroBySum(int32_t sum, int32_t factor, int32_t rounding, int shift)
{
    return uint64_t(uint32_t(sum)) * uint32_t(factor) + uint32_t(rounding) < (uint64_t(1) << shift);
}

// The 4x4 blocks of a macroblock's luma residual (prediction stride 16)
// whose magnitude sum may leave a level other than 0, bit b for block b of
// the area transform's order; the other blocks' levels are all 0, at every
// position, whatever else the area holds.
uint32_t blocksOverZeroBound(const TrovKernelTable &k, const uint8_t *src, int srcStride, const uint8_t *pred,
                             const QuantParams &q)
{
    int32_t sads[16];
    k.sad4x4Blocks16x16(src, srcStride, pred, sads);
    uint32_t mask = 0;
    for (int b = 0; b < 16; ++b)
        mask |= static_cast<uint32_t>(sads[b] >= q.zeroSumLimit) << trovAreaBlockIndex(b >> 2, b & 3);
    return mask;
}

// ---- neighbour samples for intra prediction --------------------------------

struct IntraEdges {
    // Which neighbouring macroblocks intra prediction may use (the one
    // above right only for the 4x4 and 8x8 blocks' top-right samples).
    bool left = false, top = false, topLeft = false, topRight = false;
    // The chroma samples are taken only once a chroma mode is chosen (most
    // intra trials in P pictures end before that).
    bool chromaTaken = false;
    // Row above with the top-left sample first (the shared plane rules read
    // top[-1]), and the left column; luma, then Cb and Cr.
    uint8_t tRow[17] = {}, l[16] = {};
    uint8_t ctRow[2][9] = {}, cl[2][8] = {};
    const uint8_t *t() const { return tRow + 1; }
    const uint8_t *ct(int c) const { return ctRow[c] + 1; }
};

// Which neighbours intra prediction may use (the intra availability the
// macroblock's set-up left in its record), and their luma samples from the
// unfiltered lines.
IntraEdges gatherEdges(Encoder &e, int addr)
{
    IntraEdges g;
    const int mx = addr % e.mbWidth, my = addr / e.mbWidth;
    const TrovMacroblock &r = e.ccRecords[addr];
    g.left = r.availIntraLeft != 0;
    g.top = r.availIntraTop != 0;
    g.topLeft = r.availIntraTopLeft != 0;
    g.topRight = r.availIntraTopRight != 0;
    const TrovCodingContext &cc = e.ctx->coding;
    const uint8_t *top = trovIntraTopRow(&cc, 0, mx, my);
    if (g.left)
        std::memcpy(g.l, cc.intraLeftColumn[0], 16);
    if (g.top)
        std::memcpy(g.tRow + 1, top, 16);
    if (g.topLeft)
        g.tRow[0] = top[-1];
    return g;
}

// The macroblock record the intra kernels read their neighbours from: the
// edges already hold what constrained intra prediction allows.
TrovMacroblock intraNeighbours(const IntraEdges &g)
{
    TrovMacroblock rec;
    rec.availTop = rec.availIntraTop = g.top;
    rec.availLeft = rec.availIntraLeft = g.left;
    rec.availTopLeft = rec.availIntraTopLeft = g.topLeft;
    rec.availTopRight = rec.availIntraTopRight = g.topRight;
    return rec;
}

// The chroma samples of the same neighbours; coding the macroblock's luma
// leaves them as they were.
void takeChromaEdges(Encoder &e, int addr, IntraEdges &g)
{
    if (g.chromaTaken)
        return;
    g.chromaTaken = true;
    const TrovCodingContext &cc = e.ctx->coding;
    for (int c = 0; c < 2; ++c) {
        const uint8_t *top = trovIntraTopRow(&cc, 1 + c, addr % e.mbWidth, addr / e.mbWidth);
        if (g.left)
            std::memcpy(g.cl[c], cc.intraLeftColumn[1 + c], 8);
        if (g.top)
            std::memcpy(g.ctRow[c] + 1, top, 8);
        if (g.topLeft)
            g.ctRow[c][0] = top[-1];
    }
}

// Intra 16x16 prediction of mode 0 vertical, 1 horizontal, 2 DC, 3 plane
// by the shared sample rules; false when the mode needs a missing neighbour.
bool predictIntra16(const IntraEdges &g, int mode, uint8_t pred[256])
{
    switch (mode) {
    case 0:
        if (!g.top)
            return false;
        for (int y = 0; y < 16; ++y)
            std::memcpy(pred + 16 * y, g.t(), 16);
        return true;
    case 1:
        if (!g.left)
            return false;
        for (int y = 0; y < 16; ++y)
            std::memset(pred + 16 * y, g.l[y], 16);
        return true;
    case 2: trovIntra16x16Dc(pred, 16, g.t(), g.l, g.top, g.left); return true;
    default:
        if (!g.left || !g.top || !g.topLeft)
            return false;
        trovIntra16x16Plane(pred, 16, g.t(), g.l);
        return true;
    }
}

// ---- residual coding ----------------------------------------------------------

// Levels of one run/level list as the writers take them: zig-zag levels
// from position first on (the positions before first are 0); returns the
// number of levels.
int levelsFromList(const TrovLevelRunList &list, int first, int16_t zz[16])
{
    std::memset(zz, 0, 16 * sizeof zz[0]);
    const int n = list.levels[TROV_RUN_LEVEL_COUNT_AT];
    for (int i = 0, k = first; i < n; ++i, ++k) {
        k += list.runs[i];
        zz[k] = list.levels[i];
    }
    return n;
}

// Luma of an inter macroblock with the 4x4 transform; returns the luma
// coded block pattern. The whole area is transformed and quantised at once
// (blocks in the standard's 4x4 block order, four to a quadrant); a
// quadrant whose levels are worth too little is dropped, and so is the
// whole residual when what is left is. The reconstruction goes into the
// current picture.
int trovCodeLumaInter4x4(Encoder &e, int addr, const uint8_t pred[256], const QuantParams &q, MbInfo &mb)
{
    const int x = (addr % e.mbWidth) * 16, y = (addr / e.mbWidth) * 16;
    const Plane &S = e.srcY;
    Plane &R = e.cur->luma;
    TrovKernelTable &k = e.ctx->kernels;
    TrovCodingContext &cc = e.ctx->coding;
    std::memset(mb.nnz[0], 0, 16);
    // A residual whose 4x4 blocks each have a magnitude sum that bounds every
    // level to 0 needs no transform: the macroblock is its prediction.
    if (!blocksOverZeroBound(k, S.row(y) + x, S.stride, pred, q)) {
        k.copyMb16x16(R.row(y) + x, pred, R.stride, 16);
        return 0;
    }
    alignas(16) int16_t coef[256], deq[256];
    k.forwardTransform16x16(S.row(y) + x, pred, S.stride, 16, coef);
    k.quantDequant16(coef, deq, q.factors, q.ls, q.offsets, q.bits, q.div);
    int quadCost[4], total = 0;
    for (int quad = 0; quad < 4; ++quad) {
        int any = 0, bits = 0;
        quadCost[quad] = trovCoeffCostBlocks(coef + 64 * quad, cc.lumaLists[quad], &any, &bits);
        if (quadCost[quad] <= 4)
            quadCost[quad] = 0;
        total += quadCost[quad];
    }
    if (total <= 5) {
        // An uncoded macroblock is the prediction.
        k.copyMb16x16(R.row(y) + x, pred, R.stride, 16);
        return 0;
    }
    int cbp = 0;
    for (int quad = 0; quad < 4; ++quad) {
        if (!quadCost[quad]) {
            // An uncoded quadrant reconstructs to its prediction.
            std::memset(deq + 64 * quad, 0, 64 * sizeof deq[0]);
            continue;
        }
        cbp |= 1 << quad;
        for (int s = 0; s < 4; ++s) {
            const int b = 4 * blockY(4 * quad + s) + blockX(4 * quad + s);
            mb.nnz[0][b] = static_cast<uint8_t>(levelsFromList(cc.lumaLists[quad][s], 0, e.work.lumaLevels[b]));
        }
    }
    k.inverseTransform16x16(deq, pred, R.row(y) + x, 16, R.stride);
    return cbp;
}

// Luma of an Intra 16x16 macroblock in the chosen mode, whose prediction is
// in the context's buffer of that mode; returns 0 or 15. The residual goes
// through the macroblock pipeline of the kernel table, which leaves the
// reconstruction in the picture and the levels in the context's lists; the
// writers take them as zig-zag levels.
int codeLumaIntra16(Encoder &e, int addr, int mode, MbInfo &mb)
{
    const int x = (addr % e.mbWidth) * 16, y = (addr / e.mbWidth) * 16;
    TrovCodingContext &cc = e.ctx->coding;
    TrovKernelTable &k = e.ctx->kernels;
    Plane &R = e.cur->luma;
    alignas(16) int16_t residual[256];
    for (int i = 0; i < 16; ++i)
        cc.intra16x16ResidualRows[mode][i] = residual + 16 * i;
    k.residual16(TROV_BLOCK_16x16)(e.srcY.row(y) + x, e.srcY.stride, cc.intra16x16Pred[mode], 16, residual, 16);
    cc.mbRowLuma = R.row(y) + x;
    cc.lumaStride = R.stride;
    TrovMacroblock rec;
    rec.qp = mb.qp;
    const int cbp = k.transformQuantLuma16x16()(&cc, &rec, mode);
    levelsFromList(cc.lumaDcList, 0, e.work.lumaDcLevels);
    for (int b = 0; b < 16; ++b) {
        const int bx = b & 3, by = b >> 2;
        const TrovLevelRunList &list = cc.lumaLists[bx / 2 + 2 * (by / 2)][(bx & 1) + 2 * (by & 1)];
        mb.nnz[0][b] = static_cast<uint8_t>(levelsFromList(list, 1, e.work.lumaLevels[b]));
    }
    return cbp;
}

// Chroma of a macroblock from its predictions (8x8 each, rows predStride
// apart); returns the chroma coded block pattern 0, 1 or 2 and leaves the
// AC blocks' counts in the record. Per plane the area is transformed, its
// four DC coefficients go through the 2x2 Hadamard and are quantised and
// dequantised apart, and the AC of a plane whose levels are worth too
// little is dropped.
int codeChromaPlanes420(Encoder &e, int addr, const uint8_t *const pred[2], int predStride, int lumaQp,
                        bool intraPicture, bool intraMb, TrovMacroblock *mb)
{
    const int cx = (addr % e.mbWidth) * 8, cy = (addr / e.mbWidth) * 8;
    const Plane *S[2] = {&e.srcCb, &e.srcCr};
    Plane *R[2] = {&e.cur->cb, &e.cur->cr};
    TrovKernelTable &k = e.ctx->kernels;
    TrovCodingContext &cc = e.ctx->coding;
    const int chromaQp = chromaQpOf(lumaQp);
    alignas(16) int16_t coef[2][64];
    int value[2] = {};
    for (int c = 0; c < 2; ++c) {
        const QuantParams &q = quantFor(e, chromaQp, intraPicture, intraMb, 1 + c);
        const int32_t sad = k.sad(TROV_BLOCK_8x8)(S[c]->row(cy) + cx, S[c]->stride, pred[c], predStride);
        int16_t dc[4] = {};
        // A plane whose magnitude sum bounds its DC and AC levels to 0 needs
        // no transform: its coefficients are taken as 0, which gives the
        // same (empty) levels and reconstruction.
        if (sad < q.zeroSumLimit && dcLevelsZeroBySum(sad, q.factors[0], 2 * q.offsets[0], q.bits + 1)) {
            std::memset(coef[c], 0, sizeof coef[c]);
        } else {
            k.forwardTransformChroma(S[c]->row(cy) + cx, pred[c], S[c]->stride, predStride, coef[c]);
            k.chromaDcTransform(coef[c], dc);
        }
        TrovLevelRunList &dcList = cc.chromaDcLists[c];
        const int anyDc =
            trovQuantizeDcRunLevel(dc, dcList.levels, dcList.runs, q.factors, q.ls, q.offsets, q.div, q.bits + 1, 4);
        // A residual whose magnitude sum bounds every level to 0 has no AC
        // levels to weigh.
        int acCost = 0;
        if (sad >= q.zeroSumLimit) {
            alignas(16) int16_t levels[64];
            k.quantDequantAc16(coef[c], levels, q.factors, q.ls, q.offsets, q.bits, q.div);
            for (int b = 0; b < 4; ++b) {
                TrovLevelRunList &list = cc.chromaAcLists[4 * c + (b >> 1)][b & 1];
                int coded = 0;
                acCost += trovCoeffCostRunLevel(levels + 16 * b, list.levels, list.runs, 1, &coded);
            }
        }
        if (acCost > 3) {
            value[c] = 2;
        } else {
            trovClearAcCoefficients4Blocks(&cc, coef[c], c);
            value[c] = anyDc ? 1 : 0;
        }
        // The dequantised DC values take the DC positions of the area.
        for (int b = 0; b < 4; ++b)
            coef[c][16 * b] = dc[b];
    }
    const int cbp = std::min(2, value[0] | value[1]);
    for (int c = 0; c < 2; ++c) {
        int16_t dcLevels[16];
        levelsFromList(cc.chromaDcLists[c], 0, dcLevels);
        std::memcpy(e.work.chromaDcLevels[c], dcLevels, sizeof dcLevels);
        for (int b = 0; b < 4; ++b)
            mb->totalCoeff[1 + c][(b & 1) + 4 * (b >> 1)] = static_cast<uint8_t>(
                levelsFromList(cc.chromaAcLists[4 * c + (b >> 1)][b & 1], 1, e.work.chromaAcLevels[c][b]));
        // Nothing coded: the reconstruction is the prediction.
        if (cbp == 0)
            k.copyChromaBlock(R[c]->row(cy) + cx, pred[c], R[c]->stride, predStride);
        else
            k.inverseTransformChroma(coef[c], pred[c], R[c]->row(cy) + cx, predStride, R[c]->stride);
    }
    return cbp;
}

// A chroma mode's cost in one component: over the four 4x4 blocks of the
// residual, the halved 4x4 Hadamard sum rounded up (the plain magnitude sum
// with the Hadamard switch off).
int chromaModeCost(Encoder &e, const Plane &src, int cx, int cy, const uint8_t *pred, int predStride)
{
    TrovKernelTable &k = e.ctx->kernels;
    int cost = 0;
    for (int b = 0; b < 4; ++b) {
        const int xo = 4 * (b & 1), yo = 4 * (b >> 1);
        alignas(16) int16_t res[16];
        k.residual16(TROV_BLOCK_4x4)(src.row(cy + yo) + cx + xo, src.stride, pred + predStride * yo + xo, predStride,
                                     res, 4);
        cost += e.ctx->coding.useHadamard ? (k.hadamard4x4()(res) + 1) >> 1 : k.sumAbs4x4()(res);
    }
    return cost;
}

// The chroma intra mode by the smallest cost over both components (the
// lowest mode on ties), from the candidates of both planes the codec's
// chroma predictor leaves in the context (rows 16 apart).
int chooseChromaMode(Encoder &e, int addr, IntraEdges &g, TrovMacroblock *mb)
{
    takeChromaEdges(e, addr, g);
    TrovCodingContext &cc = e.ctx->coding;
    for (int c = 0; c < 2; ++c)
        trovIntraPredChroma420Candidates(mb, &cc, g.ct(c), g.cl[c], c);
    const bool usable[4] = {true, g.left, g.top, g.left && g.top && g.topLeft};
    const int cx = (addr % e.mbWidth) * 8, cy = (addr / e.mbWidth) * 8;
    int best = 0x100000, bestMode = 0;
    for (int m = 0; m < 4; ++m) {
        if (!usable[m])
            continue;
        const int cost = chromaModeCost(e, e.srcCb, cx, cy, cc.chromaPred[0][m], 16) +
                         chromaModeCost(e, e.srcCr, cx, cy, cc.chromaPred[1][m], 16);
        if (cost < best) {
            best = cost;
            bestMode = m;
        }
    }
    return bestMode;
}

} // namespace

// The encoder's 4:2:0 chroma coder (slot codeChroma). An intra macroblock
// (record's isInter 0) first chooses its chroma mode from the neighbours
// the record's intra availability allows, over predictions of stride 8; an
// inter one codes the prediction in the context's chroma buffers (stride
// 16). The record gives the address and the luma QP, and takes the mode
// and the AC blocks' counts.
int trovCodeChromaMb420(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb)
{
    Encoder &e = static_cast<TrovEncoderInstance *>(ctx->encoderState)->e;
    const int addr = mb->mbAddr;
    const bool intraPicture = e.sliceType == TROV_SLICE_I;
    if (mb->isInter) {
        const uint8_t *const pred[2] = {cc->mbPredCb, cc->mbPredCr};
        return codeChromaPlanes420(e, addr, pred, 16, mb->qp, intraPicture, false, mb);
    }
    IntraEdges g;
    g.left = mb->availIntraLeft != 0;
    g.top = mb->availIntraTop != 0;
    g.topLeft = mb->availIntraTopLeft != 0;
    const int mode = chooseChromaMode(e, addr, g, mb);
    mb->intraChromaPredMode = mode;
    const uint8_t *const pred[2] = {cc->chromaPred[0][mode], cc->chromaPred[1][mode]};
    return codeChromaPlanes420(e, addr, pred, 16, mb->qp, intraPicture, true, mb);
}

namespace {

// The cost of one 4:4:4 chroma candidate of one plane: the chroma mode cost
// of each of its sixteen 4x4 blocks (the residual, rows 16 apart).
int chromaModeCost444(Encoder &e, const int16_t *residual)
{
    TrovKernelTable &k = e.ctx->kernels;
    const bool hadamard = e.ctx->coding.useHadamard != 0;
    int cost = 0;
    for (int b = 0; b < 16; ++b) {
        alignas(16) int16_t block[16];
        const int16_t *at = residual + 64 * (b >> 2) + 4 * (b & 3);
        for (int r = 0; r < 4; ++r)
            std::memcpy(block + 4 * r, at + 16 * r, 4 * sizeof block[0]);
        cost += hadamard ? (k.hadamard4x4()(block) + 1) >> 1 : k.sumAbs4x4()(block);
    }
    return cost;
}

} // namespace

// The encoder's 4:4:4 chroma coder (slot codeChroma). An intra macroblock
// predicts the four candidates of each 16x16 plane from the unfiltered
// neighbour lines and keeps the mode of the lowest cost over both planes
// (the lowest mode on ties; horizontal needs the left neighbour, vertical
// the upper one, plane all three); an inter one codes the prediction in the
// context's chroma buffers (stride 16) as mode 0. Each plane's residual then
// goes through the 4:4:4 chroma pipeline, which writes the reconstruction
// and the run/level lists; the record takes the mode and the AC counts.
int trovCodeChromaMb444(TrovCodingContext *cc, TrovContext *ctx, TrovMacroblock *mb)
{
    Encoder &e = static_cast<TrovEncoderInstance *>(ctx->encoderState)->e;
    TrovKernelTable &k = ctx->kernels;
    const int addr = mb->mbAddr, mx = addr % e.mbWidth, my = addr / e.mbWidth;
    const Plane *S[2] = {&e.srcCb, &e.srcCr};
    uint8_t *planes[2] = {e.cur->cb.at, e.cur->cr.at};
    cc->qp = mb->qp;
    cc->sliceType = e.sliceType;
    cc->chromaMbLeft = 16 * mx;
    cc->chromaMbTop = 16 * my;
    int mode = 0;
    uint8_t *interRows[2][16];
    uint8_t *const *predRows[2];
    if (mb->isInter) {
        uint8_t *inter[2] = {cc->mbPredCb, cc->mbPredCr};
        for (int c = 0; c < 2; ++c) {
            for (int y = 0; y < 16; ++y)
                interRows[c][y] = inter[c] + 16 * y;
            k.residual16(TROV_BLOCK_16x16)(S[c]->row(16 * my) + 16 * mx, S[c]->stride, inter[c], 16,
                                           cc->chromaResidual[c][0], 16);
            predRows[c] = interRows[c];
        }
    } else {
        // The availability the candidates read, whichever rule is in force.
        mb->availTop = mb->availIntraTop;
        mb->availLeft = mb->availIntraLeft;
        mb->availTopLeft = mb->availIntraTopLeft;
        const bool allowed[4] = {true, mb->availIntraLeft != 0, mb->availIntraTop != 0,
                                 mb->availIntraLeft && mb->availIntraTop && mb->availIntraTopLeft};
        for (int c = 0; c < 2; ++c)
            trovIntraPredChromaCandidates(mb, cc, trovIntraTopRow(cc, 1 + c, mx, my), cc->intraLeftColumn[1 + c],
                                          cc->chromaPredRows[c]);
        int best = 0x100000;
        for (int m = 0; m < 4; ++m) {
            if (!allowed[m])
                continue;
            int cost = 0;
            for (int c = 0; c < 2; ++c) {
                k.residual16(TROV_BLOCK_16x16)(S[c]->row(16 * my) + 16 * mx, S[c]->stride, cc->chromaPred[c][m], 16,
                                               cc->chromaResidual[c][m], 16);
                cost += chromaModeCost444(e, cc->chromaResidual[c][m]);
            }
            if (cost < best) {
                best = cost;
                mode = m;
            }
        }
        mb->intraChromaPredMode = mode;
        for (int c = 0; c < 2; ++c)
            predRows[c] = cc->chromaPredRows[c][mode];
    }
    mb->codedBlockMask = 0;
    int value = 0;
    for (int c = 0; c < 2; ++c)
        value = trovTransformQuantChroma(mb, cc, predRows[c], planes[c], c, mode, value);
    for (int c = 0; c < 2; ++c) {
        levelsFromList(cc->chromaDcLists[c], 0, e.work.chromaDcLevels[c]);
        for (int b = 0; b < 16; ++b) {
            const int bx = blockX(b), by = blockY(b);
            mb->totalCoeff[1 + c][bx + 4 * by] =
                static_cast<uint8_t>(levelsFromList(cc->chromaAcLists[4 * c + by][bx], 1, e.work.chromaAcLevels[c][b]));
        }
    }
    return value;
}

namespace {

// The chroma of the macroblock at addr at luma QP qp through the table's
// chroma coder: an intra one (g, its neighbours) with its mode choice, an
// inter one (g null) from its predictions, which the P macroblock coder
// makes in the context's chroma buffers (8x8, or 16x16 for 4:4:4, rows 16
// apart) where the chroma coder reads them; returns the chroma coded block
// pattern and leaves the counts in mb.
int codeChroma(Encoder &e, int addr, int qp, const IntraEdges *g, MbInfo &mb)
{
    TrovCodingContext &cc = e.ctx->coding;
    TrovMacroblock &rec = e.work.chromaRecord;
    rec.mbAddr = addr;
    rec.qp = qp;
    rec.isInter = g ? 0 : 1;
    if (g) {
        // g holds what intra prediction may use, constrained or not.
        rec.availLeft = rec.availIntraLeft = g->left;
        rec.availTop = rec.availIntraTop = g->top;
        rec.availTopLeft = rec.availIntraTopLeft = g->topLeft;
    }
    const int cbp = e.ctx->kernels.codeChroma()(&cc, e.ctx, &rec);
    std::memcpy(mb.nnz[1], rec.totalCoeff[1], sizeof mb.nnz[1] + sizeof mb.nnz[2]);
    if (g)
        e.work.chromaMode = rec.intraChromaPredMode;
    return cbp;
}

// The Intra 16x16 candidates of the macroblock, predicted into the context's
// four buffers by the candidate kernel, and the mode the Intra 16x16
// decision picks by its two-stage Hadamard cost (ties keep the lower mode);
// returns that cost (1/32 units). The mode's prediction stays in its buffer
// (stride 16).
int chooseIntra16(Encoder &e, int addr, const IntraEdges &g, int *modeOut)
{
    TrovCodingContext &cc = e.ctx->coding;
    TrovMacroblock rec = intraNeighbours(g);
    e.ctx->kernels.intra16x16Candidates(&rec, &cc, g.t(), g.l, cc.intra16x16PredRows);
    const int x = (addr % e.mbWidth) * 16, y = (addr / e.mbWidth) * 16;
    cc.mbSrcLuma = e.srcY.row(y) + x;
    cc.mbSrcLumaStride = e.srcY.stride;
    return trovDecideIntra16x16Mode(&rec, &cc, &e.ctx->kernels, nullptr, modeOut);
}

void codeIntra16(Encoder &e, int addr, IntraEdges &g, int mode)
{
    MbInfo &mb = e.mbs[addr];
    const int cbpLuma = codeLumaIntra16(e, addr, mode, mb);
    const int cbpChroma = codeChroma(e, addr, mb.qp, &g, mb);
    mb.type = TROV_MB_I16x16;
    mb.transform8x8 = false;
    mb.refIdx = -1;
    mb.mvx = mb.mvy = 0;
    mb.cbp = cbpLuma | (cbpChroma << 4);
    e.work.i16Mode = mode;
}

// Intra 16x16 DC, which every macroblock can take.
void codeIntra16Dc(Encoder &e, int addr)
{
    IntraEdges g = gatherEdges(e, addr);
    predictIntra16(g, 2, e.ctx->coding.intra16x16Pred[2]);
    codeIntra16(e, addr, g, 2);
}

// ---- Intra 4x4 ------------------------------------------------------------------

// The per-block neighbour tables of the macroblock's 4x4 blocks that depend
// on its neighbours: the top row's top-right samples (from the macroblock
// above, the last block's from the one above right) and every block's
// top-left sample. Rows 1 .. 3 of the top-right table never change.
void setBlockNeighbours(TrovCodingContext &cc, const IntraEdges &g)
{
    for (int bx = 0; bx < 4; ++bx)
        cc.blockTopRightAvail[0][bx] = static_cast<int8_t>(bx < 3 ? g.top : g.topRight);
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx)
            cc.blockTopLeftAvail[by][bx] = static_cast<int8_t>(bx > 0 && by > 0 ? true
                                                               : bx > 0         ? g.top
                                                               : by > 0         ? g.left
                                                                                : g.topLeft);
}

// The mode every block of neighbour macroblock n gives for prediction: -1
// when n is unavailable (the prediction then falls back to DC), 2 (DC) when
// it is not coded with 4x4 or 8x8 intra modes; kOwnModes when its blocks'
// own modes count (an Intra 8x8 neighbour keeps its modes spread over the
// grid).
constexpr int kOwnModes = -2;
int neighbourModeRule(bool usable, const MbInfo *n)
{
    if (!usable)
        return -1;
    if (n->type != TROV_MB_I4x4 && n->type != TROV_MB_I8x8)
        return 2;
    return kOwnModes;
}

// The modes neighbour n gives the four blocks along its edge (its blocks
// first, first + step, ...), with the neighbour looked at once.
void edgeModes(bool usable, const MbInfo *n, int first, int step, int out[4])
{
    const int rule = neighbourModeRule(usable, n);
    for (int k = 0; k < 4; ++k)
        out[k] = rule != kOwnModes ? rule : n->i4Modes[first + step * k];
}

// Intra 4x4 decision and coding against the limit, with the macroblock's
// neighbours g; true when the macroblock is coded Intra 4x4 (its luma
// reconstruction then stands).
bool trovDecideIntra4x4Modes(Encoder &e, int addr, IntraEdges &g, int limit, bool intraPicture, int *costOut = nullptr)
{
    MbInfo &mb = e.mbs[addr];
    // The frame's costs: lambda is the predicted mode's.
    const int lambda = e.ctx->intra4x4PredModeCost, modeCost = e.ctx->intra4x4ModeCost;
    int cost = e.ctx->intra4x4Bias;
    // Every block costs at least lambda (its mode bits at best): once that
    // alone passes the limit the decision is made. After each block the
    // test is taken for the blocks left.
    if (cost + 16 * lambda > limit)
        return false;
    const QuantParams &q = quantFor(e, mb.qp, intraPicture, true, 0);
    const int x0 = (addr % e.mbWidth) * 16, y0 = (addr / e.mbWidth) * 16;
    Plane &R = e.cur->luma;
    TrovCodingContext &cc = e.ctx->coding;
    TrovKernelTable &k = e.ctx->kernels;
    TrovMacroblock rec = intraNeighbours(g);
    setBlockNeighbours(cc, g);
    // The row above comes from the unfiltered line (the top-right samples
    // of the last block lie beyond the macroblock), the left column from
    // the edges.
    const uint8_t *topLine = trovIntraTopRow(&cc, 0, x0 / 16, y0 / 16);
    // The candidates read the source's rows by the picture's row offsets,
    // which the source plane's stride shares.
    const uint8_t *src = e.srcY.row(y0) + x0;
    const int srcStride = e.srcY.stride;
    const TrovBlock16SumFn term = cc.useHadamard ? k.hadamard4x4() : k.sumAbs4x4();
    const bool halve = cc.useHadamard != 0;
    alignas(16) uint8_t pred[256];
    int8_t modes[16];
    std::memset(modes, 2, sizeof modes);
    int cbp = 0;
    uint8_t nnz[16] = {};
    // The modes of the neighbouring macroblocks' blocks along the left and
    // top edges, and which neighbours are usable, once for all 16 blocks.
    int leftModes[4], topModes[4];
    edgeModes(g.left, neighbourMb(e, addr, -1, 0), 3, 4, leftModes);
    edgeModes(g.top, neighbourMb(e, addr, 0, -1), 12, 1, topModes);
    for (int idx = 0; idx < 16; ++idx) {
        const int bx = blockX(idx), by = blockY(idx);
        const int a = bx > 0 ? modes[4 * by + bx - 1] : leftModes[by];
        const int b = by > 0 ? modes[4 * (by - 1) + bx] : topModes[bx];
        const int predMode = trovPredictedIntraMode(a, b);
        const int offset = 4 * by * srcStride + 4 * bx;
        k.intra4x4Candidates(&rec, &cc, e.ctx, src, nullptr, topLine, g.l, 4 * bx, 4 * by, offset);
        int best = kCostMax, bestMode = 2;
        // The candidates the neighbours allow (DC always), in mode order.
        for (int m = 0; m < 9; ++m) {
            const int16_t *residual = cc.intra4x4Residual[m];
            if (residual[0] == 0x7fff)
                continue;
            const int32_t t = term(residual);
            const int c = 32 * (halve ? (t + 1) >> 1 : t) + (m == predMode ? lambda : modeCost);
            if (c < best) {
                best = c;
                bestMode = m;
            }
        }
        cost += best;
        // The test for the blocks left, taken before this block's
        // reconstruction, which only the blocks after it would read.
        if (cost + (15 - idx) * lambda > limit)
            return false;
        modes[4 * by + bx] = static_cast<int8_t>(bestMode);
        e.work.i4Coded[idx] = static_cast<int8_t>(bestMode == predMode  ? -1
                                                  : bestMode < predMode ? bestMode
                                                                        : bestMode - 1);
        // The chosen prediction is the source minus its residual.
        const int at = 16 * 4 * by + 4 * bx;
        k.subtract4x4ToBytes(src + offset, pred + at, cc.intra4x4Residual[bestMode], srcStride, 3 * srcStride);
        // A residual whose magnitude sum bounds every level to 0 (as most
        // are) reconstructs to its prediction without the quantiser.
        const int16_t *residual = cc.intra4x4Residual[bestMode];
        int coded = 0;
        alignas(16) int16_t block[16];
        if (k.sumAbs4x4()(residual) >= q.zeroSumLimit) {
            int16_t levels[16];
            std::memcpy(block, residual, sizeof block);
            trovQuantDequantLuma4x4(block, levels, q.factors, q.ls, q.offsets, q.bits, q.div);
            TrovLevelRunList list;
            trovScanRunLevel4x4(levels, list.levels, list.runs, &coded);
            nnz[4 * by + bx] = static_cast<uint8_t>(levelsFromList(list, 0, e.work.lumaLevels[4 * by + bx]));
        } else {
            // The writers read every block of a coded 8x8.
            std::memset(e.work.lumaLevels[4 * by + bx], 0, sizeof e.work.lumaLevels[0]);
        }
        uint8_t *o = cc.intra4x4Recon + at;
        if (coded) {
            cbp |= 1 << (idx >> 2);
            k.inverseTransform4x4Add(block, pred + at, 16, o, 16);
        } else {
            for (int i = 0; i < 4; ++i)
                std::memcpy(o + 16 * i, pred + at + 16 * i, 4);
        }
    }
    k.copyFromMbBuffer()(R.row(y0) + x0, cc.intra4x4Recon, R.stride);
    // Blocks of an 8x8 without coefficients are not coded at all.
    std::memcpy(mb.nnz[0], nnz, 16);
    std::memcpy(mb.i4Modes, modes, 16);
    const int cbpChroma = codeChroma(e, addr, mb.qp, &g, mb);
    mb.type = TROV_MB_I4x4;
    mb.transform8x8 = false;
    mb.refIdx = -1;
    mb.mvx = mb.mvy = 0;
    mb.cbp = cbp | (cbpChroma << 4);
    if (costOut)
        *costOut = cost;
    return true;
}

// ---- 8x8 transform ------------------------------------------------------------------

// The 8x8 quantiser: the rounding offsets of the picture's slice kind (the
// offset file's intra or inter list, or the default list).
struct Quant8x8 {
    int div = 0, mod = 0;
    const int32_t *offsets = nullptr;
    const int32_t *factors = nullptr; // of the intra or inter 8x8 list
    const int16_t *scales = nullptr;
};

Quant8x8 quant8x8For(const Encoder &e, int qp, bool intraMb)
{
    Quant8x8 q;
    q.div = qp / 6;
    q.mod = qp % 6;
    const TrovCodingContext &cc = e.ctx->coding;
    q.offsets = intraMb ? cc.intra8x8RoundOffset[qp] : cc.inter8x8RoundOffset[qp];
    q.factors = intraMb ? cc.intra8x8QuantFactor[q.mod] : cc.inter8x8QuantFactor[q.mod];
    q.scales = intraMb ? cc.intra8x8DequantScale[q.mod] : cc.inter8x8DequantScale[q.mod];
    return q;
}

void clearList8x8(Encoder &e, int q)
{
    e.work.luma8x8[q].levels[0] = 0;
    e.work.luma8x8[q].levels[TROV_RUN_LEVEL_COUNT_AT_8x8] = 0;
    for (auto &l : e.work.luma8x8Cavlc[q]) {
        l.levels[0] = 0;
        l.levels[TROV_RUN_LEVEL_COUNT_AT] = 0;
    }
}

// Forward transform and quantisation of one 8x8 residual (source minus
// prediction) into the quadrant's lists of the entropy mode in use; coeffs
// is left with the dequantised coefficients. Returns whether a level is
// not zero, and the coefficient cost in *cost.
bool quantize8x8Block(Encoder &e, int q, const uint8_t *src, int srcStride, const uint8_t *pred, int predStride,
                      const Quant8x8 &qt, int32_t coeffs[64], int *cost)
{
    e.ctx->kernels.residual32(TROV_BLOCK_8x8)(src, srcStride, pred, predStride, coeffs, 8);
    trovForwardTransform8x8(coeffs);
    int16_t *levels[4];
    int16_t *runs[4];
    if (e.cabac) {
        levels[0] = e.work.luma8x8[q].levels;
        runs[0] = e.work.luma8x8[q].runs;
        levels[1] = levels[2] = levels[3] = nullptr;
        runs[1] = runs[2] = runs[3] = nullptr;
    } else {
        for (int j = 0; j < 4; ++j) {
            levels[j] = e.work.luma8x8Cavlc[q][j].levels;
            runs[j] = e.work.luma8x8Cavlc[q][j].runs;
        }
    }
    const TrovQuantize8x8Fn quantize = kTrovQuantize8x8ByEntropyMode[e.cabac ? 1 : 0];
    return quantize(coeffs, qt.factors, qt.scales, qt.offsets, qt.div, qt.div + 16, levels, runs, cost) != 0;
}

// Coefficient counts of the 4x4 blocks of a quadrant coded with the 8x8
// transform: with CAVLC each interleaved list counts for its 4x4 block (list
// j is block 4 q + j in decoding order), which is what the nC prediction of
// later blocks reads; with CABAC the counts only mark the coded blocks.
void setCounts8x8(Encoder &e, MbInfo &mb, int q, bool coded)
{
    for (int j = 0; j < 4; ++j) {
        const int idx = 4 * q + j;
        const int b = 4 * blockY(idx) + blockX(idx);
        int n = 0;
        if (coded)
            n = e.cabac ? std::min<int>(16, e.work.luma8x8[q].levels[TROV_RUN_LEVEL_COUNT_AT_8x8])
                        : e.work.luma8x8Cavlc[q][j].levels[TROV_RUN_LEVEL_COUNT_AT];
        mb.nnz[0][b] = static_cast<uint8_t>(n);
    }
}

// Luma of an inter macroblock with the 8x8 transform: 8x8 blocks of cost 4
// or less are dropped, and the whole luma when the sum is 5 or less; the
// reconstruction goes into the current picture. Returns the luma coded
// block pattern.
int trovCodeLumaInter8x8(Encoder &e, int addr, const uint8_t pred[256], int qp, MbInfo &mb)
{
    const int x = (addr % e.mbWidth) * 16, y = (addr / e.mbWidth) * 16;
    const Quant8x8 qt = quant8x8For(e, qp, false);
    int32_t coeffs[4][64];
    int cost[4] = {};
    bool any[4] = {};
    int64_t total = 0; // a large level costs 99,999,999 in each block
    for (int q = 0; q < 4; ++q) {
        const int ox = 8 * (q & 1), oy = 8 * (q >> 1);
        any[q] = quantize8x8Block(e, q, e.srcY.row(y + oy) + x + ox, e.srcY.stride, pred + 16 * oy + ox, 16, qt,
                                  coeffs[q], &cost[q]);
        if (cost[q] <= 4)
            any[q] = false;
        else
            total += cost[q];
    }
    int cbp = 0;
    Plane &R = e.cur->luma;
    for (int q = 0; q < 4; ++q) {
        const int ox = 8 * (q & 1), oy = 8 * (q >> 1);
        const bool keep = total > 5 && any[q];
        const uint8_t *p = pred + 16 * oy + ox;
        uint8_t *o = R.row(y + oy) + x + ox;
        if (keep) {
            cbp |= 1 << q;
            e.ctx->kernels.inverseTransform8x8Add(coeffs[q], p, 16, o, R.stride);
        } else {
            clearList8x8(e, q);
            e.ctx->kernels.copyBlock8x8(o, p, R.stride, 16);
        }
        setCounts8x8(e, mb, q, keep);
    }
    mb.transform8x8 = cbp != 0;
    return cbp;
}

// Intra 8x8 decision and coding against the limit (the best intra cost so
// far), with the macroblock's neighbours g; true when it wins, with the
// macroblock then coded Intra 8x8.
bool tryIntra8x8(Encoder &e, int addr, IntraEdges &g, int limit)
{
    MbInfo &mb = e.mbs[addr];
    // Each of the four blocks costs lambda at least (its mode bits at best).
    if (e.ctx->intra8x8MbCost + 4 * e.ctx->intra4x4PredModeCost >= limit)
        return false;
    TrovCodingContext &cc = e.ctx->coding;
    const int mx = addr % e.mbWidth, my = addr / e.mbWidth;
    const int x0 = mx * 16, y0 = my * 16;
    Plane &R = e.cur->luma;
    TrovMacroblock rec = intraNeighbours(g);
    rec.qp = mb.qp;
    cc.mbBlockX = 4 * mx;
    cc.mbBlockY = 4 * my;
    // Unfiltered neighbours: the row above (from x0 - 1 on, 24 samples wide
    // after it) and the column on the left.
    const uint8_t *topLine = trovIntraTopRow(&cc, 0, mx, my);
    uint8_t leftColumn[16];
    for (int i = 0; i < 16; ++i)
        leftColumn[i] = g.left ? g.l[i] : 128;
    alignas(16) uint8_t recon[256];
    uint8_t *const reconRows[1] = {recon};
    int32_t best = limit;
    trovDecideIntra8x8Modes(&cc, e.ctx, &rec, e.srcY.row(y0) + x0, e.srcY.stride, reconRows, topLine, leftColumn,
                            &best);
    if (rec.mbType != TROV_MB_I8x8)
        return false;
    e.ctx->kernels.copyFromMbBuffer()(R.row(y0) + x0, recon, R.stride);
    int8_t modes[16];
    bool codedQ[4];
    for (int q = 0; q < 4; ++q) {
        const int qx = q & 1, qy = q >> 1;
        for (int i = 0; i < 4; ++i)
            modes[4 * (2 * qy + (i >> 1)) + 2 * qx + (i & 1)] = rec.intra8x8Modes[q];
        e.work.i8Coded[q] = rec.remIntra8x8PredMode[q];
        codedQ[q] = (rec.cbpLuma >> q & 1) != 0;
        if (e.cabac)
            e.work.luma8x8[q] = cc.luma8x8Lists[q];
        else
            for (int j = 0; j < 4; ++j)
                e.work.luma8x8Cavlc[q][j] = cc.lumaLists[q][j];
    }
    const int cbp = rec.cbpLuma;
    for (int q = 0; q < 4; ++q)
        setCounts8x8(e, mb, q, codedQ[q]);
    std::memcpy(mb.i4Modes, modes, 16);
    const int cbpChroma = codeChroma(e, addr, mb.qp, &g, mb);
    mb.type = TROV_MB_I8x8;
    mb.transform8x8 = true;
    mb.refIdx = -1;
    mb.mvx = mb.mvy = 0;
    mb.cbp = cbp | (cbpChroma << 4);
    return true;
}

// Predictions of a P 8x8 macroblock: each quadrant from its own vector.
void interPrediction8x8(Encoder &e, int addr, int refIdx, const int qmv[4][2], uint8_t luma[256],
                        uint8_t *const chroma[2])
{
    const int mx = addr % e.mbWidth, my = addr / e.mbWidth;
    const RefPicture &r = *e.refList[refIdx];
    const int shift = e.ctx->coding.chromaShift;
    for (int q = 0; q < 4; ++q) {
        const int ox = 8 * (q & 1), oy = 8 * (q >> 1);
        predictLuma8x8(e, r, mx * 16, my * 16, q, qmv[q][0], qmv[q][1], luma + 16 * oy + ox);
        const int at = 16 * (oy >> shift) + (ox >> shift), n = 8 >> shift;
        predictChromaBlock(e, refIdx, 4 * mx + ox / 4, 4 * my + oy / 4, qmv[q][0], qmv[q][1], n, n, chroma[0] + at,
                           chroma[1] + at);
    }
}

// Chroma predictions of an inter 16x16 macroblock.
void interPredictionChroma(Encoder &e, int addr, int refIdx, int mvx, int mvy, uint8_t *const chroma[2])
{
    const int mx = addr % e.mbWidth, my = addr / e.mbWidth;
    const int n = e.ctx->coding.chromaMbSize;
    predictChromaBlock(e, refIdx, 4 * mx, 4 * my, mvx, mvy, n, n, chroma[0], chroma[1]);
}

// Predictions of an inter 16x16 macroblock.
void interPrediction(Encoder &e, int addr, int refIdx, int mvx, int mvy, uint8_t luma[256], uint8_t *const chroma[2])
{
    const int mx = addr % e.mbWidth, my = addr / e.mbWidth;
    predictLuma16x16(e, *e.refList[refIdx], mx * 16, my * 16, mvx, mvy, luma);
    interPredictionChroma(e, addr, refIdx, mvx, mvy, chroma);
}

void copyPrediction(Encoder &e, int addr, const uint8_t luma[256], const uint8_t *const chroma[2])
{
    const int mx = addr % e.mbWidth, my = addr / e.mbWidth;
    const TrovKernelTable &k = e.ctx->kernels;
    k.copyMb16x16(e.cur->luma.row(my * 16) + mx * 16, luma, e.cur->luma.stride, 16);
    const int n = e.ctx->coding.chromaMbSize;
    k.copyChromaBlock(e.cur->cb.row(my * n) + mx * n, chroma[0], e.cur->cb.stride, 16);
    k.copyChromaBlock(e.cur->cr.row(my * n) + mx * n, chroma[1], e.cur->cr.stride, 16);
}

// The skip test's luma part against the P_Skip luma prediction: false when
// the residual is too costly to leave uncoded, else its cost in *sum.
bool skipLumaPasses(const Encoder &e, int addr, const uint8_t luma[256], int qp, int *sum)
{
    const int x = (addr % e.mbWidth) * 16, y = (addr / e.mbWidth) * 16;
    const QuantParams &q = quantFor(e, qp, false, false, 0);
    TrovKernelTable &k = e.ctx->kernels;
    // A residual (or a block of it) whose magnitude sum bounds every level
    // to 0 costs nothing.
    *sum = 0;
    const uint32_t blocks = blocksOverZeroBound(k, e.srcY.row(y) + x, e.srcY.stride, luma, q);
    if (!blocks)
        return true;
    alignas(16) int16_t coef[256];
    k.forwardTransform16x16(e.srcY.row(y) + x, luma, e.srcY.stride, 16, coef);
    // A 4:4:4 table has no 4x4 quantiser: its area quantiser gives the same
    // levels for every block at once.
    const bool area = e.ctx->coding.yuv444 != 0;
    if (area) {
        alignas(16) int16_t deq[256];
        k.quantDequant16(coef, deq, q.factors, q.ls, q.offsets, q.bits, q.div);
    }
    int cost = 0;
    for (uint32_t m = blocks; m; m &= m - 1) {
        const int b = __builtin_ctz(m);
        int coded = 0;
        if (!area)
            k.quantize4x4(coef + 16 * b, q.factors, q.offsets, q.bits);
        cost += trovCoeffCost4x4(coef + 16 * b, &coded);
        if (cost >= 6)
            return false;
    }
    *sum = cost;
    return true;
}

// The 4:4:4 chroma part: true when neither plane leaves a level in the
// 4:4:4 chroma pipeline's quantisers (its DC stage after the 4x4 Hadamard,
// and its AC positions), so that nothing the chroma coder would keep is
// dropped with the residual.
bool skipChromaPasses444(const Encoder &e, int addr, const uint8_t *const chroma[2], int qp)
{
    TrovKernelTable &k = e.ctx->kernels;
    const int chromaQp = chromaQpOf(qp);
    const Plane *S[2] = {&e.srcCb, &e.srcCr};
    const int cx = (addr % e.mbWidth) * 16, cy = (addr / e.mbWidth) * 16;
    const int qbits = 15 + chromaQp / 6;
    const int32_t rounding = trovDefaultRoundingOffset(qbits, false);
    alignas(16) int32_t flat[16], offsets[16];
    for (int i = 0; i < 16; ++i) {
        flat[i] = trovFlatQuantFactor(chromaQp % 6, i);
        offsets[i] = rounding;
    }
    for (int c = 0; c < 2; ++c) {
        alignas(16) int16_t coef[256], deq[256];
        k.forwardTransformChroma(S[c]->row(cy) + cx, chroma[c], S[c]->stride, 16, coef);
        int16_t dc[16];
        k.chromaDcTransform(coef, dc);
        if (trovAnyNonZeroAfterQuant(dc, flat, rounding, qbits + 1, 16))
            return false;
        // The DC terms are weighed above; the AC levels of every block come
        // from the area quantiser.
        for (int b = 0; b < 16; ++b)
            coef[16 * b] = 0;
        k.quantDequant16(coef, deq, flat, quantFor(e, chromaQp, false, false, 1 + c).ls, offsets, qbits, chromaQp / 6);
        for (int i = 0; i < 256; ++i)
            if (coef[i])
                return false;
    }
    return true;
}

// Its chroma part, with the luma cost sum: true when the macroblock can be
// left uncoded. A DC level refuses at once; the AC levels, quantised
// without rounding at twice the step, add their cost to the luma's.
bool skipChromaPasses(const Encoder &e, int addr, const uint8_t *const chroma[2], int qp, int sum)
{
    TrovKernelTable &k = e.ctx->kernels;
    const int chromaQp = chromaQpOf(qp);
    const Plane *S[2] = {&e.srcCb, &e.srcCr};
    const int cx = (addr % e.mbWidth) * 8, cy = (addr / e.mbWidth) * 8;
    const int qbits = 15 + chromaQp / 6;
    int32_t flat[16];
    for (int i = 0; i < 16; ++i)
        flat[i] = trovFlatQuantFactor(chromaQp % 6, i);
    for (int c = 0; c < 2; ++c) {
        const QuantParams &qc = quantFor(e, chromaQp, false, false, 1 + c);
        const int32_t rounding = trovDefaultRoundingOffset(qbits, false);
        const int32_t sad = k.sad(TROV_BLOCK_8x8)(S[c]->row(cy) + cx, S[c]->stride, chroma[c], 16);
        // A plane whose magnitude sum bounds its DC levels (the DC terms'
        // transform is at most that sum) and its AC levels to 0 costs nothing.
        if (sad < qc.zeroSumLimit && dcLevelsZeroBySum(sad, flat[0], 2 * rounding, qbits + 1))
            continue;
        alignas(16) int16_t coef[64];
        k.forwardTransformChroma(S[c]->row(cy) + cx, chroma[c], S[c]->stride, 16, coef);
        int16_t dc[4];
        k.chromaDcTransform(coef, dc);
        if (trovAnyNonZeroAfterQuant(dc, flat, rounding, qbits + 1, 4))
            return false;
        // The AC levels, quantised at twice the step without rounding, are
        // all 0 where the rounded quantiser's bound says so.
        if (sad >= qc.zeroSumLimit)
            for (int b = 0; b < 4; ++b) {
                int coded = 0;
                // The DC position is cleared once quantised, which leaves the
                // level a cleared DC gives (positions are quantised apart) and
                // lets the quantiser read the block as the transform stored it.
                k.quantizeDc(coef + 16 * b, qc.factors, qc.div);
                coef[16 * b] = 0;
                sum += trovCoeffCost4x4(coef + 16 * b, &coded);
            }
        if (sum >= 7)
            return false;
    }
    return true;
}

// The P_Skip predictions of reference 0 at the vector (mvx, mvy) and the
// skip test on them: true when the residual is small enough to leave
// uncoded. The chroma predictions are made only once the luma passes (most
// failing tests fail on luma); *chromaMade, when given, tells whether they
// were.
bool trovTestPSkip(Encoder &e, int addr, int mvx, int mvy, uint8_t luma[256], uint8_t *const chroma[2], int qp,
                   bool *chromaMade = nullptr)
{
    const int mx = addr % e.mbWidth, my = addr / e.mbWidth;
    predictLuma16x16(e, *e.refList[0], mx * 16, my * 16, mvx, mvy, luma);
    if (chromaMade)
        *chromaMade = false;
    int sum = 0;
    if (!skipLumaPasses(e, addr, luma, qp, &sum))
        return false;
    interPredictionChroma(e, addr, 0, mvx, mvy, chroma);
    if (chromaMade)
        *chromaMade = true;
    if (e.ctx->coding.yuv444)
        return skipChromaPasses444(e, addr, chroma, qp);
    return skipChromaPasses(e, addr, chroma, qp, sum);
}

bool neighbourSkipped(const Encoder &e, int addr)
{
    const int d[4][2] = {{-1, 0}, {0, -1}, {1, -1}, {-1, -1}};
    for (auto &o : d) {
        const MbInfo *n = neighbourMb(e, addr, o[0], o[1]);
        if (n && n->type == TROV_MB_P_SKIP)
            return true;
    }
    return false;
}

void setSkipped(Encoder &e, int addr, int mvx, int mvy)
{
    MbInfo &mb = e.mbs[addr];
    mb.type = TROV_MB_P_SKIP;
    mb.transform8x8 = false;
    mb.refIdx = 0;
    mb.mvx = mvx;
    mb.mvy = mvy;
    mb.cbp = 0;
    std::memset(mb.nnz, 0, sizeof mb.nnz);
    mb.qp = e.prevQp;
}

void countMacroblock(Encoder &e, int addr, const MbInfo &mb)
{
    if (mb.type >= 0 && mb.type < 13)
        ++e.mbTypeCount[mb.type];
    e.transform8x8Count += mb.transform8x8;
    // The picture's intra mode map, which the predicted Intra 8x8 mode of
    // later macroblocks reads: a macroblock coded in neither Intra 4x4 nor
    // Intra 8x8 leaves no mode to predict from.
    const TrovCodingContext &cc = e.ctx->coding;
    const bool nxn = mb.type == TROV_MB_I4x4 || mb.type == TROV_MB_I8x8;
    int8_t *row = cc.intraModeMap + (4 * (addr / e.mbWidth) + 1) * cc.intraModeStride + 4 * e.mbColumn[addr] + 1;
    for (int by = 0; by < 4; ++by, row += cc.intraModeStride)
        for (int bx = 0; bx < 4; ++bx)
            row[bx] = nxn ? mb.i4Modes[4 * by + bx] : -1;
}

// After coding: macroblocks without coded residual keep the running QP.
void settleQp(Encoder &e, int addr)
{
    MbInfo &mb = e.mbs[addr];
    if (mb.type == TROV_MB_P_SKIP || (mb.cbp == 0 && mb.type != TROV_MB_I16x16))
        mb.qp = e.prevQp;
}

} // namespace

namespace trovenc {

void trovEncodeMacroblockI(Encoder &e, int addr)
{
    MbInfo &mb = e.mbs[addr];
    mb.qp = e.qp;
    trovSetMbNeighbours(e, addr);
    IntraEdges g = gatherEdges(e, addr);
    int mode = 2;
    const int cost16 = chooseIntra16(e, addr, g, &mode);
    int cost4 = kCostMax;
    const bool i4 = trovDecideIntra4x4Modes(e, addr, g, cost16, true, &cost4);
    // Intra 8x8 replaces the choice when it is cheaper still.
    const bool i8 = e.transform8x8Intra && tryIntra8x8(e, addr, g, i4 ? cost4 : cost16);
    if (!i4 && !i8)
        codeIntra16(e, addr, g, mode);
    e.skipCounter[addr] = 0;
    e.qpLowering[addr] = 0;
    settleQp(e, addr);
    countMacroblock(e, addr, mb);
}

namespace {

// A P 8x8 macroblock from the four blocks' vectors the search found.
void codeP8x8(Encoder &e, int addr, const MotionResult &mr, uint8_t luma[256], uint8_t *const chroma[2])
{
    MbInfo &mb = e.mbs[addr];
    interPrediction8x8(e, addr, mr.refIdx, mr.qmv, luma, chroma);
    mb.type = TROV_MB_P8x8;
    mb.refIdx = mr.refIdx;
    mb.mvx = mr.qmv[0][0];
    mb.mvy = mr.qmv[0][1];
    std::memcpy(mb.qmv, mr.qmv, sizeof mb.qmv);
    int cbpLuma;
    if (mr.use8x8Transform) {
        cbpLuma = trovCodeLumaInter8x8(e, addr, luma, mb.qp, mb);
    } else {
        mb.transform8x8 = false;
        cbpLuma = trovCodeLumaInter4x4(e, addr, luma, quantFor(e, mb.qp, false, false, 0), mb);
    }
    const int cbpChroma = codeChroma(e, addr, mb.qp, nullptr, mb);
    mb.cbp = cbpLuma | (cbpChroma << 4);
    e.work.refIdx = mr.refIdx;
    for (int k = 0; k < 4; ++k) {
        e.work.qmvd[k][0] = mr.qmv[k][0] - mr.qpred[k][0];
        e.work.qmvd[k][1] = mr.qmv[k][1] - mr.qpred[k][1];
    }
}

// Static refinement: a macroblock skipped for long in the skip-refresh
// window is coded once more at a lower QP, so that a still picture sharpens
// over time. True when it was; otherwise it stays P_Skip.
bool refineStaticMacroblock(Encoder &e, int addr, uint8_t luma[256], uint8_t *const chroma[2])
{
    MbInfo &mb = e.mbs[addr];
    bool refined = false;
    const int remembered = e.qpLowering[addr];
    int px = 0, py = 0;
    trovPredictMotionVector(e, addr, 0, &px, &py);
    interPrediction(e, addr, 0, px, py, luma, chroma);
    for (int lowering = remembered;; ++lowering) {
        const int qp = std::max(0, e.qp - lowering);
        MbInfo trial = mb;
        trial.qp = qp;
        trial.type = TROV_MB_P16x16;
        trial.transform8x8 = false;
        const QuantParams &q = quantFor(e, qp, false, false, 0);
        const int cbpLuma = trovCodeLumaInter4x4(e, addr, luma, q, trial);
        const int cbpChroma = codeChroma(e, addr, qp, nullptr, trial);
        trial.cbp = cbpLuma | (cbpChroma << 4);
        if (trial.cbp) {
            trial.refIdx = 0;
            trial.mvx = px;
            trial.mvy = py;
            mb = trial;
            e.work.refIdx = 0;
            e.work.mvdx = 0;
            e.work.mvdy = 0;
            e.qpLowering[addr] = lowering;
            ++e.refinedCount;
            refined = true;
            break;
        }
        if (lowering >= e.ctx->config.maxQpLowering || qp == 0)
            break;
    }
    if (!refined) {
        // Back to the skip prediction.
        interPrediction(e, addr, 0, mb.mvx, mb.mvy, luma, chroma);
        copyPrediction(e, addr, luma, chroma);
        e.qpLowering[addr] = remembered;
    }
    return refined;
}

} // namespace

void trovEncodeMacroblockP(Encoder &e, int addr)
{
    MbInfo &mb = e.mbs[addr];
    mb.qp = e.qp;
    // Neighbour availability and the motion of A, B, C and D, which the
    // vector predictions of this macroblock read.
    trovSetMbNeighboursP(e.cc.get(), placeRecord(e, addr), nullptr);
    const bool intraWindow = e.layer == 0 && addr >= e.intraRefreshStart && addr < e.intraRefreshEnd;
    const bool skipWindow =
        e.layer == 0 && e.skipRefreshCountdown == 0 && addr >= e.skipRefreshStart && addr < e.skipRefreshEnd;
    const bool inter = e.ctx->config.motionMethod != 3 && e.ctx->config.motionMethod != 5;
    int skipX = 0, skipY = 0;
    trovGetSkipMotionVector(e, addr, &skipX, &skipY);
    alignas(16) uint8_t luma[256];
    // The chroma predictions go straight into the context's buffers, which
    // the chroma coder reads.
    uint8_t *const chroma[2] = {e.ctx->coding.mbPredCb, e.ctx->coding.mbPredCr};
    bool done = false;

    auto tryIntra = [&](int limit) -> bool {
        IntraEdges g = gatherEdges(e, addr);
        int mode = 2;
        int cost = kCostMax;
        if (e.ctx->config.intraInP || limit == kCostMax)
            cost = chooseIntra16(e, addr, g, &mode);
        const bool i16 = cost < limit;
        int cost4 = kCostMax;
        const bool i4 = trovDecideIntra4x4Modes(e, addr, g, i16 ? cost : limit, false, &cost4);
        if (e.transform8x8Intra && tryIntra8x8(e, addr, g, i4 ? cost4 : i16 ? cost : limit))
            return true;
        if (i4)
            return true;
        if (!i16)
            return false;
        codeIntra16(e, addr, g, mode);
        return true;
    };

    if (intraWindow) {
        if (e.ctx->config.motionMethod > 0 && e.skipCounter[addr] >= e.ctx->config.staticThreshold &&
            neighbourSkipped(e, addr)) {
            if (trovTestPSkip(e, addr, skipX, skipY, luma, chroma, mb.qp)) {
                copyPrediction(e, addr, luma, chroma);
                setSkipped(e, addr, skipX, skipY);
                ++e.intraRefreshStart;
                ++e.intraRefreshEnd;
                done = true;
            }
        }
        if (!done) {
            if (!tryIntra(kCostMax)) {
                // Intra 16x16 DC is always possible.
                codeIntra16Dc(e, addr);
            }
            done = true;
        }
    }
    // Set while luma holds the P_Skip prediction (reference 0 at the skip
    // vector), which a search ending on that vector reuses, and chroma too
    // when skipChromaMade is.
    bool skipPredicted = false, skipChromaMade = false;
    if (!done && e.ctx->config.motionMethod > 0 && neighbourSkipped(e, addr)) {
        skipPredicted = true;
        if (trovTestPSkip(e, addr, skipX, skipY, luma, chroma, mb.qp, &skipChromaMade)) {
            copyPrediction(e, addr, luma, chroma);
            setSkipped(e, addr, skipX, skipY);
            done = true;
        }
    }
    if (!done) {
        MotionResult mr;
        if (inter)
            mr = runMotionMethod(e, addr);
        bool intraChosen = false;
        if (!inter || mr.cost > e.intraThreshold)
            intraChosen = tryIntra(inter ? mr.cost : kCostMax);
        if (!intraChosen) {
            if (!inter) {
                // Intra 16x16 DC is always possible.
                codeIntra16Dc(e, addr);
            } else if (mr.partitions8x8) {
                codeP8x8(e, addr, mr, luma, chroma);
            } else {
                if (!(skipPredicted && mr.refIdx == 0 && mr.mvx == skipX && mr.mvy == skipY))
                    interPrediction(e, addr, mr.refIdx, mr.mvx, mr.mvy, luma, chroma);
                else if (!skipChromaMade)
                    interPredictionChroma(e, addr, 0, skipX, skipY, chroma);
                const QuantParams &q = quantFor(e, mb.qp, false, false, 0);
                mb.type = TROV_MB_P16x16;
                mb.refIdx = mr.refIdx;
                mb.mvx = mr.mvx;
                mb.mvy = mr.mvy;
                int cbpLuma;
                if (mr.use8x8Transform) {
                    cbpLuma = trovCodeLumaInter8x8(e, addr, luma, mb.qp, mb);
                } else {
                    mb.transform8x8 = false;
                    cbpLuma = trovCodeLumaInter4x4(e, addr, luma, q, mb);
                }
                const int cbpChroma = codeChroma(e, addr, mb.qp, nullptr, mb);
                mb.cbp = cbpLuma | (cbpChroma << 4);
                e.work.refIdx = mr.refIdx;
                e.work.mvdx = mr.mvx - mr.predx;
                e.work.mvdy = mr.mvy - mr.predy;
                if (mb.cbp == 0 && mr.mvx == skipX && mr.mvy == skipY) {
                    // P_Skip always predicts from reference 0. A block found on
                    // an older reference becomes P_Skip only when reference 0
                    // with the same vector passes the skip test; otherwise its
                    // prediction (often a picture several steps back in
                    // another position) would replace the one the search found.
                    if (mr.refIdx == 0) {
                        setSkipped(e, addr, skipX, skipY);
                    } else {
                        alignas(16) uint8_t skipLuma[256], skipCb[kChromaPredBytes], skipCr[kChromaPredBytes];
                        uint8_t *const skipChroma[2] = {skipCb, skipCr};
                        if (trovTestPSkip(e, addr, skipX, skipY, skipLuma, skipChroma, mb.qp)) {
                            copyPrediction(e, addr, skipLuma, skipChroma);
                            setSkipped(e, addr, skipX, skipY);
                        }
                    }
                }
            }
        }
    }

    if (mb.type != TROV_MB_P_SKIP) {
        e.skipCounter[addr] = 0;
        e.qpLowering[addr] = 0;
    } else {
        bool refined = false;
        if (e.skipCounter[addr] >= e.ctx->config.staticThreshold && skipWindow && neighbourSkipped(e, addr) && inter)
            refined = refineStaticMacroblock(e, addr, luma, chroma);
        if (skipWindow && !refined)
            ++e.skipRefreshEnd;
        ++e.skipCounter[addr];
    }
    settleQp(e, addr);
    countMacroblock(e, addr, mb);
}

} // namespace trovenc

namespace trovenc {

void trovSetupFrameCosts(Encoder &e)
{
    TrovContext &c = *e.ctx;
    const int lambda = c.lambda32[e.qp];
    c.intra4x4Bias = 24 * lambda;
    c.intra4x4ModeCost = 4 * lambda;
    c.intra4x4PredModeCost = lambda;
    c.intra8x8MbCost = 6 * lambda;
    c.intra8x8ModeCost = 4 * lambda;
}

void prepareQuantisers(Encoder &e)
{
    for (int intraPicture = 0; intraPicture < 2; ++intraPicture)
        for (int intraMb = 0; intraMb < 2; ++intraMb)
            for (int plane = 0; plane < 3; ++plane)
                for (int qp = 0; qp < 52; ++qp)
                    e.quantisers[intraPicture][intraMb][plane][qp] = buildQuant(e, qp, intraMb != 0, plane);
}

void configureTools8x8(Encoder &e, bool transform8x8Intra, bool transform8x8Inter, bool partitions8x8)
{
    e.transform8x8Intra = transform8x8Intra;
    e.transform8x8Inter = transform8x8Inter;
    e.partitions8x8 = partitions8x8;
    // The parameter sets (High profile and transform_8x8_mode_flag when
    // either switch is on) and the 8x8 quantiser tables follow.
    TrovContext *ctx = e.ctx;
    TrovEncoderConfig &c = ctx->config;
    c.transform8x8Intra = transform8x8Intra ? 1 : 0;
    c.transform8x8Inter = transform8x8Inter ? 1 : 0;
    c.transform8x8Mode = (transform8x8Intra || transform8x8Inter) ? 1 : 0;
    trovInitParameterSetsEnc(ctx);
    trovAssignQuantMatrices(ctx);
    ctx->coding.transform8x8Mode = c.transform8x8Mode;
    ctx->kernels.profileIdc = c.profileIdc;
    ctx->kernels.levelIdc = c.levelIdc;
    if (e.cc)
        e.cc->transform8x8Mode = c.transform8x8Mode;
}

} // namespace trovenc

int trovEncSetTools8x8(TrovEncoderInstance *enc, int transform8x8Intra, int transform8x8Inter, int partitions8x8)
{
    // The parameter sets are fixed once the first picture is out.
    if (!enc || enc->e.decodeCounter != 0)
        return -1;
    configureTools8x8(enc->e, transform8x8Intra != 0, transform8x8Inter != 0, partitions8x8 != 0);
    return 0;
}

long long trovEncMbCount(const TrovEncoderInstance *enc, int type)
{
    if (!enc)
        return 0;
    if (type < 0)
        return enc->e.transform8x8Count;
    return type < 13 ? enc->e.mbTypeCount[type] : 0;
}
