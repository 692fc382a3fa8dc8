// Motion search of the encoder: motion-vector prediction as the decoder
// derives it, a predictive integer search (predictors, a small cross, rounds
// of a 16-point pattern) and the half- and quarter-sample refinement on the
// interpolated reference planes. Vectors are in quarter samples.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "block_metrics.h"
#include "hadamard_cost.h"
#include "intra_pred8x8.h"
#include "neighbour.h"
#include "encoder_state.h"
#include "trov_types.h"

using namespace trovenc;

namespace {

inline int unsignedExpGolombBits(int v)
{
    int m = 0;
    while (((static_cast<unsigned>(v) + 1) >> (m + 1)) != 0)
        ++m;
    return 2 * m + 1;
}

struct Neighbour {
    bool available = false;
    int refIdx = -1;
    int mvx = 0, mvy = 0;
};

// Motion of the neighbouring 4x4 block (x, y) outside the current
// macroblock (x or y -1, or x 4 with y -1) from the motion cache its P set-up
// filled: reference -2 where the neighbour is not available, -1 intra.
inline TrovMvCandidate cachedMotion(const TrovCodingContext &cc, int x, int y)
{
    TrovMvCandidate c;
    const int32_t *mv;
    if (x < 0 && y < 0) {
        c.ref = cc.refCacheD;
        mv = cc.mvCacheD;
    } else if (x < 0) {
        c.ref = cc.refCacheA[y >> 1];
        mv = cc.mvCacheA[y];
    } else if (x > 3) {
        c.ref = cc.refCacheC;
        mv = cc.mvCacheC;
    } else {
        c.ref = cc.refCacheB[x >> 1];
        mv = cc.mvCacheB[x];
    }
    c.mv[0] = mv[0];
    c.mv[1] = mv[1];
    return c;
}

inline TrovMvCandidate candidateOf(const Neighbour &n)
{
    TrovMvCandidate c;
    if (n.available) {
        c.ref = n.refIdx;
        c.mv[0] = n.mvx;
        c.mv[1] = n.mvy;
    }
    return c;
}

void predictFrom(Neighbour a, Neighbour b, Neighbour c, int refIdx, int *px, int *py)
{
    int32_t mv[2];
    trovMedianMotionVector(candidateOf(a), candidateOf(b), candidateOf(c), refIdx, mv);
    *px = mv[0];
    *py = mv[1];
}

inline Neighbour neighbourOf(const TrovMvCandidate &c)
{
    Neighbour n;
    n.available = c.ref != -2;
    n.refIdx = n.available ? c.ref : -1;
    n.mvx = c.mv[0];
    n.mvy = c.mv[1];
    return n;
}

// Neighbours A, B and C (D when C is not available) of the partition at 4x4
// block (x4, y4), w4 blocks wide, of the macroblock at addr. Inside the
// macroblock only the quadrants before `coded` are coded, each with its
// vector in qmv on reference refIdx; the macroblocks right of and below it
// are not coded yet.
inline __attribute__((always_inline)) void partitionNeighbours(const Encoder &e, int addr, int x4, int y4, int w4,
                                                               int coded, int refIdx, const int qmv[4][2],
                                                               Neighbour out[3])
{
    auto at = [&](int x, int y) {
        TrovMvCandidate c;
        if (y > 3 || (y >= 0 && x > 3))
            return c;
        if (x >= 0 && y >= 0) {
            const int k = 2 * (y >> 1) + (x >> 1);
            if (k < coded) {
                c.ref = refIdx;
                c.mv[0] = qmv[k][0];
                c.mv[1] = qmv[k][1];
            }
            return c;
        }
        // A neighbouring macroblock's block, from the motion cache.
        return cachedMotion(*e.cc, x, y);
    };
    TrovMvCandidate c[3];
    trovPartitionNeighbours(at, x4, y4, w4, c);
    for (int k = 0; k < 3; ++k)
        out[k] = neighbourOf(c[k]);
}

// A 16x16 partition's neighbours.
void partitionNeighbours(const Encoder &e, int addr, Neighbour out[3])
{
    partitionNeighbours(e, addr, 0, 0, 4, 0, 0, nullptr, out);
}

// Neighbours of quadrant q of a P 8x8 macroblock on reference refIdx; the
// quadrants before q are taken from qmv (same macroblock, same reference).
void quadrantNeighbours(const Encoder &e, int addr, int refIdx, int q, const int qmv[4][2], Neighbour out[3])
{
    partitionNeighbours(e, addr, 2 * (q & 1), 2 * (q >> 1), 2, q, refIdx, qmv, out);
}

// The vector rates at lambda, filled once per lambda.
const int32_t *vectorRatesAt(VectorRates &r, int lambda)
{
    if (r.lambda != lambda) {
        for (int d = -VectorRates::kRange; d <= VectorRates::kRange; ++d)
            r.rate[d + VectorRates::kRange] = lambda * signedExpGolombBits(d);
        r.lambda = lambda;
    }
    return r.rate + VectorRates::kRange;
}

// The integer search's 16-point pattern; its first four points are the
// cross tried around the zero vector.
constexpr int kPattern[16][2] = {{0, -4}, {0, 4}, {-4, 0}, {4, 0}, {-4, -4}, {4, -4}, {4, 4},  {-4, 4},
                                 {0, -8}, {0, 8}, {-8, 0}, {8, 0}, {8, 4},   {-8, 4}, {8, -4}, {-8, -4}};

// The multiplier of the SATD cache's hash below.
constexpr uint32_t kHashMultiplier = 0x9E3779B1u;

// The SATDs the 16x16 search's refinement measured, by vector and
// reference, for the refinements of the four 8x8 blocks that follow: an
// 8x8 block's SATD at a vector is its quadrant's part of the 16x16 SATD
// there, and those refinements mostly visit vectors the 16x16 one measured.
// (Their SADs the 8x8 searches measure themselves: in one kernel call a
// round's points cost less than looking them up.) Direct-mapped: an entry
// overwritten only means measuring that vector again. The entries live in
// the encoder's store; those of earlier macroblocks' searches carry another
// search number and so never match.
struct QuadrantCache {
    static constexpr int kBits = SearchMetricStore::kBits;
    SearchMetricStore *store = nullptr; // null: the search keeps no cache
    uint64_t number = 0; // this search's number, in the keys' upper half

    QuadrantCache() = default;
    explicit QuadrantCache(SearchMetricStore &s) : store(&s)
    {
        if (++s.searchNumber == 0) {
            std::memset(s.keys, 0, sizeof s.keys);
            s.searchNumber = 1;
        }
        number = static_cast<uint64_t>(s.searchNumber) << 32;
    }
    explicit operator bool() const { return store != nullptr; }
    // The lower half of a key: the quarter-sample vector, x + 4096 and
    // y + 4096 in 13 bits each (both in 1..8191 for every vector of the
    // window), then the reference; the search's number makes the upper
    // half. tag(...) + x + 8192 y is the key of (x, y), which never leaves
    // its lower half.
    uint64_t tag(int ref) const { return number + 4096u + (4096u << 13) + (static_cast<uint32_t>(ref) << 26); }
    static uint64_t key(uint64_t tag, int x, int y)
    {
        return tag + static_cast<uint64_t>(static_cast<int64_t>(x) + static_cast<int64_t>(y) * 8192);
    }
    static unsigned index(uint64_t k) { return (static_cast<uint32_t>(k) * kHashMultiplier) >> (32 - kBits); }
    void put(uint64_t k, const int32_t q[4]) const
    {
        const unsigned i = index(k);
        store->keys[i] = k;
        std::memcpy(store->quads[i], q, sizeof store->quads[i]);
    }
    const int32_t *find(uint64_t k) const
    {
        bool holds;
        const int32_t *q = entry(k, &holds);
        return holds ? q : nullptr;
    }
    // The entry where key k would be, and whether it holds k.
    const int32_t *entry(uint64_t k, bool *holds) const
    {
        const unsigned i = index(k);
        *holds = store->keys[i] == k;
        return store->quads[i];
    }
};

// A reference's four planes (integer, half horizontal, half vertical,
// centre) at sample (x, y), as the fetch and metric kernels take them. An
// encoder that searches whole samples only keeps no half-sample planes:
// those stay null (whole-sample vectors read the integer plane alone).
void planesAt(const RefPicture &r, int x, int y, uint8_t *out[4])
{
    const Plane *p[4] = {&r.luma, &r.halfH, &r.halfV, &r.halfC};
    for (int i = 0; i < 4; ++i)
        out[i] = p[i]->at ? const_cast<uint8_t *>(p[i]->row(y) + x) : nullptr;
}

// The fields a block search reads in its loops that need no working out
// per block: the macroblock's searches keep them in their context, and each
// block search takes them over in one copy.
struct BlockSearchFields {
    int srcStride = 0;
    int minX = 0, maxX = 0, minY = 0, maxY = 0; // window, quarter samples
    int predx = 0, predy = 0;
    int lambda = 0;
    int refCost = 0;
    // The vector rates at lambda (centred), and those of each component
    // from the predictor: rateX[mvx] is lambda x the length of mvx - predx,
    // rateY[mvy] that of mvy - predy (both point inside the table: the
    // predictor is within the range the table has to spare).
    const int32_t *rates = nullptr;
    const int32_t *rateX = nullptr;
    const int32_t *rateY = nullptr;
    // Costs with the 8x8-transform metric instead of the 4x4 SATD.
    bool metric8 = false;
    // The reference planes' common stride.
    int planeStride = 0;
    // The metric kernels, taken from the instance's table once per macroblock.
    TrovSadRefsFn sad16Refs = nullptr, sad8Refs = nullptr;
    // The SAD of one position (16x16, 8x8).
    TrovBlockMetricFn sad16 = nullptr, sad8 = nullptr;
    TrovQpelQuadsFn qpelSatd16 = nullptr;
    TrovQpelMetricFn qpelSatd8 = nullptr;
    // The 16x16 search's SATDs by quadrant when 8x8 blocks are searched
    // after it (else empty), and the keys' part for the reference searched.
    QuadrantCache cache;
    uint64_t satdTag = 0;
};

struct SearchCtx : BlockSearchFields {
    Encoder *e = nullptr;
    const RefPicture *ref = nullptr;
    const uint8_t *src = nullptr; // the macroblock's source
    int x = 0, y = 0; // macroblock position in samples
    // The block searched: the whole macroblock, or the 8x8 block at (ox, oy).
    bool block8 = false;
    int ox = 0, oy = 0;
    // The metric and fetch kernels of the final costs.
    TrovBlockMetricFn satd16 = nullptr, satd8 = nullptr, satd8x8 = nullptr;
    // The index of the reference searched.
    int refIdx = 0;
    TrovFetchLumaRefFn fetch = nullptr;
    // The reference's four planes (integer, half horizontal, half vertical,
    // centre) at the macroblock's position.
    uint8_t *planes[4] = {};
    // The integer search's pattern points from their centre in the planes.
    ptrdiff_t patternStep[16] = {};

    void setReference(const RefPicture *r)
    {
        ref = r;
        // The references share one stride: the steps are taken again only
        // when it differs from the last reference's.
        if (planeStride != r->luma.stride) {
            planeStride = r->luma.stride;
            for (int p = 0; p < 16; ++p)
                patternStep[p] = static_cast<ptrdiff_t>(kPattern[p][1] / 4) * planeStride + kPattern[p][0] / 4;
        }
        planesAt(*r, x, y, planes);
    }
    void setReferenceIndex(int i)
    {
        refIdx = i;
        satdTag = cache.tag(i);
    }

    int mvCost(int mvx, int mvy) const { return rateX[mvx] + rateY[mvy] + refCost; }
    void setPredictor(int px, int py)
    {
        predx = px;
        predy = py;
        rateX = rates - px;
        rateY = rates - py;
    }
    // The prediction of the searched block only (an 8x8 block needs no
    // more of the macroblock): whole and half positions in place in their
    // plane, quarter positions averaged into buf (stride 16).
    const uint8_t *prediction(int mvx, int mvy, uint8_t *buf, int *ps) const
    {
        // The planes are at the macroblock: the block's offset goes into the
        // vector as whole samples.
        *ps = 16;
        const int size = block8 ? 8 : 16;
        return fetch(planes, planeStride, buf, ps, mvx + 4 * ox, mvy + 4 * oy, size, size);
    }
    // Metric of the searched block against its prediction.
    int metric(const uint8_t *pred, int ps, bool with8x8) const
    {
        if (!with8x8) {
            if (block8)
                return satd8(src + oy * srcStride + ox, srcStride, pred, ps);
            return satd16(src, srcStride, pred, ps);
        }
        const TrovBlockMetricFn k = satd8x8;
        if (block8)
            return (k(src + oy * srcStride + ox, srcStride, pred, ps) + 2) >> 2;
        int sum = 0;
        for (int b = 0; b < 4; ++b) {
            const int bx = 8 * (b & 1), by = 8 * (b >> 1);
            sum += (k(src + by * srcStride + bx, srcStride, pred + by * ps + bx, ps) + 2) >> 2;
        }
        return sum;
    }
    // 32 x the 8x8-transform metric, on a fetched prediction.
    int satd8x8TransformAt(int mvx, int mvy) const
    {
        alignas(16) uint8_t buf[256];
        int ps = 16;
        const uint8_t *pred = prediction(mvx, mvy, buf, &ps);
        return 32 * metric(pred, ps, true);
    }
    // Both final costs at a vector: the 4x4-transform one and the
    // 8x8-transform one.
    void finalCosts(int mvx, int mvy, int *cost4, int *cost8) const
    {
        alignas(16) uint8_t buf[256];
        int ps = 16;
        const uint8_t *pred = prediction(mvx, mvy, buf, &ps);
        const int v = mvCost(mvx, mvy);
        *cost4 = 32 * metric(pred, ps, false) + v;
        *cost8 = 32 * metric(pred, ps, true) + v;
    }
};

void clampToWindow(const SearchCtx &s, int *mvx, int *mvy)
{
    *mvx = std::clamp(*mvx, s.minX, s.maxX);
    *mvy = std::clamp(*mvy, s.minY, s.maxY);
}

// A cost depends on the vector alone and the best cost of a search stage
// only falls, so a vector measured before in the stage can never become the
// best: it is not measured again. For a round of the pattern around the
// point the last round (or the cross) moved to, the points that round
// measured already: afterRound[w] (afterCross[w]) has bit p set when
// pattern point w plus pattern point p is the old centre or one of its
// pattern (cross) points.
struct RepeatMasks {
    uint16_t afterRound[16] = {};
    uint16_t afterCross[4] = {};
};

constexpr RepeatMasks makeRepeatMasks()
{
    RepeatMasks m;
    for (int w = 0; w < 16; ++w)
        for (int p = 0; p < 16; ++p) {
            const int x = kPattern[w][0] + kPattern[p][0], y = kPattern[w][1] + kPattern[p][1];
            bool inRound = x == 0 && y == 0, inCross = inRound;
            for (int q = 0; q < 16; ++q)
                if (kPattern[q][0] == x && kPattern[q][1] == y) {
                    inRound = true;
                    inCross = inCross || q < 4;
                }
            if (inRound)
                m.afterRound[w] = static_cast<uint16_t>(m.afterRound[w] | 1u << p);
            if (w < 4 && inCross)
                m.afterCross[w] = static_cast<uint16_t>(m.afterCross[w] | 1u << p);
        }
    return m;
}

constexpr RepeatMasks kRepeat = makeRepeatMasks();


int patternIndex(int dx, int dy)
{
    for (int p = 0; p < 16; ++p)
        if (kPattern[p][0] == dx && kPattern[p][1] == dy)
            return p;
    return -1;
}

// The costs one block search measures: 32 x the SAD at the vector's nearest
// integer position, or 32 x the SATD at the quarter-sample vector (the
// 8x8-transform metric when the context asks for it), plus the rate. The
// context's fields are copied once: read through the context they would be
// loaded again after every kernel call.
template<bool Block8> struct BlockCosts : BlockSearchFields {
    const SearchCtx *s;
    const uint8_t *src;
    const uint8_t *ref; // the integer plane at the block's position
    uint8_t *const *planes;
    int offX, offY; // the block's offset in the macroblock, quarter samples
    // The 8x8 block's quadrant (raster order), -1 for the macroblock.
    int quadrant;
    const ptrdiff_t *patternStep; // each pattern point from the centre in the integer plane

    explicit BlockCosts(const SearchCtx &c)
        : BlockSearchFields(c), s(&c), src(c.src + c.oy * c.srcStride + c.ox),
          ref(c.planes[0] + c.oy * c.planeStride + c.ox), planes(c.planes), offX(4 * c.ox), offY(4 * c.oy),
          quadrant(Block8 ? (c.oy >> 3) * 2 + (c.ox >> 3) : -1), patternStep(c.patternStep)
    { }
    bool inside(int mvx, int mvy) const { return mvx >= minX && mvx <= maxX && mvy >= minY && mvy <= maxY; }
    int mvCost(int mvx, int mvy) const { return rateX[mvx] + rateY[mvy] + refCost; }
    int sadCost(int mvx, int mvy) const { return sadAt(mvx, mvy) + mvCost(mvx, mvy); }
    // The SAD is taken at the vector's nearest integer position.
    const uint8_t *refAt(int mvx, int mvy) const
    {
        return ref + static_cast<ptrdiff_t>((mvy + 2) >> 2) * planeStride + ((mvx + 2) >> 2);
    }
    // The block's SAD kernel.
    TrovSadRefsFn sads() const { return Block8 ? sad8Refs : sad16Refs; }
    // 32 x the SAD alone, for a caller that has the rate already.
    int sadAt(int mvx, int mvy) const
    {
        return 32 * (Block8 ? sad8 : sad16)(src, srcStride, refAt(mvx, mvy), planeStride);
    }
    // The costs (32 x the SAD plus rate[p]) of the pattern points in todo
    // around (cx, cy), in pattern order: point which[i] costs costs[i], and
    // *least is the lowest of them (INT_MAX for none); returns their number.
    // The points lie whole samples from the centre: their positions are the
    // centre's plus a fixed step.
    int patternCosts(int cx, int cy, unsigned todo, const int rate[16], int which[16], int costs[16], int *least) const
    {
        int low = INT_MAX;
        const uint8_t *base = refAt(cx, cy);
        const uint8_t *refs[16];
        int n = 0;
        for (int p = 0; p < 16; ++p)
            if (todo >> p & 1) {
                refs[n] = base + patternStep[p];
                which[n++] = p;
            }
        int32_t sad[16];
        sads()(src, srcStride, refs, planeStride, n, sad);
        for (int i = 0; i < n; ++i) {
            costs[i] = 32 * sad[i] + rate[which[i]];
            low = std::min(low, costs[i]);
        }
        *least = low;
        return n;
    }
    void satdMetrics(const int (*mvs)[2], int n, int *metrics) const;
    int satdCost(int mvx, int mvy) const { return satdAt(mvx, mvy) + mvCost(mvx, mvy); }
    // 32 x the SATD (or the 8x8-transform metric) alone.
    int satdAt(int mvx, int mvy) const
    {
        if (metric8)
            return s->satd8x8TransformAt(mvx, mvy);
        const uint64_t key = QuadrantCache::key(satdTag, mvx, mvy);
        int32_t metric;
        if (!Block8) {
            const int mv[1][2] = {{mvx, mvy}};
            int32_t quads[1][4];
            qpelSatd16(src, srcStride, planes, planeStride, mv, 1, quads);
            if (cache)
                cache.put(key, quads[0]);
            metric = quads[0][0] + quads[0][1] + quads[0][2] + quads[0][3];
        } else {
            if (const int32_t *q = cache ? cache.find(key) : nullptr) {
                metric = q[quadrant];
            } else {
                const int mv[1][2] = {{mvx + offX, mvy + offY}};
                qpelSatd8(src, srcStride, planes, planeStride, mv, 1, &metric);
            }
        }
        return 32 * metric;
    }
};

// The metrics (32 x SATD, or the 8x8-transform metric) of n (at most 8)
// vectors into metrics[i]: the macroblock's SATDs in one kernel call.
template<bool Block8> void BlockCosts<Block8>::satdMetrics(const int (*mvs)[2], int n, int *metrics) const
{
    if (metric8) {
        for (int i = 0; i < n; ++i)
            metrics[i] = satdAt(mvs[i][0], mvs[i][1]);
        return;
    }
    if (Block8) {
        // The vectors the 16x16 search measured come from the cache; the
        // others in one kernel call, the block's offset in their whole
        // samples.
        // (Without a branch on each lookup's outcome, which the processor
        // mispredicts: every vector takes its entry's metric and goes on
        // the list, which only a miss lengthens.)
        int missed[8], m = 0;
        int at[8][2];
        for (int i = 0; i < n; ++i) {
            bool hit = false;
            if (cache)
                metrics[i] = 32 * cache.entry(QuadrantCache::key(satdTag, mvs[i][0], mvs[i][1]), &hit)[quadrant];
            at[m][0] = mvs[i][0] + offX;
            at[m][1] = mvs[i][1] + offY;
            missed[m] = i;
            m += !hit;
        }
        int32_t measured[8];
        if (m)
            qpelSatd8(src, srcStride, planes, planeStride, at, m, measured);
        for (int k = 0; k < m; ++k)
            metrics[missed[k]] = 32 * measured[k];
        return;
    }
    int32_t quads[8][4];
    qpelSatd16(src, srcStride, planes, planeStride, mvs, n, quads);
    for (int i = 0; i < n; ++i) {
        if (cache)
            cache.put(QuadrantCache::key(satdTag, mvs[i][0], mvs[i][1]), quads[i]);
        metrics[i] = 32 * (quads[i][0] + quads[i][1] + quads[i][2] + quads[i][3]);
    }
}

// One step of every search pattern: the vector (mx, my) whose metric part
// of the cost (SAD or SATD, rate not included) is metric becomes the best
// when its cost is below *best. (Skipping the rate when the metric alone
// reaches *best measured slower: one more branch the processor mispredicts.)
template<class Costs> inline void takeIfCheaper(const Costs &s, int mx, int my, int metric, int *best, int *bx, int *by)
{
    const int cc = metric + s.mvCost(mx, my);
    if (cc < *best) {
        *best = cc;
        *bx = mx;
        *by = my;
    }
}

// takeIfCheaper on (mx, my) when it lies in the window, Metric measuring it.
template<class Costs, int (Costs::*Metric)(int, int) const>
inline void tryVector(const Costs &s, int mx, int my, int *best, int *bx, int *by)
{
    if (!s.inside(mx, my))
        return;
    takeIfCheaper(s, mx, my, (s.*Metric)(mx, my), best, bx, by);
}

// tryVector on n (at most 8) vectors of the sub-sample refinement in
// order; with the whole neighbourhood in the window their costs are taken
// first, together.
template<class Costs>
inline void tryVectors(const Costs &s, const int (*mvs)[2], int n, bool knownInside, int *best, int *bx, int *by)
{
    if (!knownInside) {
        for (int i = 0; i < n; ++i)
            tryVector<Costs, &Costs::satdAt>(s, mvs[i][0], mvs[i][1], best, bx, by);
        return;
    }
    int metrics[8];
    s.satdMetrics(mvs, n, metrics);
    for (int i = 0; i < n; ++i)
        takeIfCheaper(s, mvs[i][0], mvs[i][1], metrics[i], best, bx, by);
}

// The sub-sample refinement of a block search from the integer vector
// (*bx, *by): half-sample steps, then quarter-sample ones; the vector it
// ends at goes back to *bx, *by, and its cost is returned.
template<class Costs> int trovMotionSearchSubBlock(const Costs &s, int samples, int lambda, int *bx, int *by)
{
    int cost = 0;
    int cx = *bx, cy = *by;
    // Every vector the refinement measures lies within 7 quarter
    // samples of where it starts.
    const bool near = s.inside(cx - 8, cy - 8) && s.inside(cx + 8, cy + 8);
    const int T2 = 64 * samples + 2 * lambda;
    static const int cross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    static const int ring[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    // The winning direction of a step that moved from (fromX, fromY) to
    // (toX, toY), scale times a unit offset of ring[], as its index
    // (-1: the centre held).
    static const int kDirection[3][3] = {{4, 0, 5}, {2, -1, 3}, {7, 1, 6}};
    auto winner = [](int fromX, int fromY, int toX, int toY, int scale) {
        return kDirection[(toY - fromY) / scale + 1][(toX - fromX) / scale + 1];
    };
    bool moved = false;
    int lastDir = -1;
    // The centre the last half-sample pass started from (measured).
    int fromX = cx, fromY = cy;
    for (int pass = 0; pass < 2; ++pass) {
        int nx = cx, ny = cy;
        int mvs[5][2], n = 0;
        for (auto &o : cross)
            if (pass == 0 || cx + 2 * o[0] != fromX || cy + 2 * o[1] != fromY) {
                mvs[n][0] = cx + 2 * o[0];
                mvs[n++][1] = cy + 2 * o[1];
            }
        if (pass == 0 && near) {
            // The centre's metric in the same kernel call as its cross.
            mvs[n][0] = cx;
            mvs[n][1] = cy;
            int metrics[5];
            s.satdMetrics(mvs, n + 1, metrics);
            cost = metrics[n] + s.mvCost(cx, cy);
            for (int i = 0; i < n; ++i)
                takeIfCheaper(s, mvs[i][0], mvs[i][1], metrics[i], &cost, &nx, &ny);
        } else {
            if (pass == 0)
                cost = s.satdCost(cx, cy);
            tryVectors(s, mvs, n, near, &cost, &nx, &ny);
        }
        if (nx == cx && ny == cy)
            break;
        lastDir = winner(cx, cy, nx, ny, 2);
        moved = true;
        fromX = cx;
        fromY = cy;
        cx = nx;
        cy = ny;
    }
    if (moved || cost > T2) {
        // The ring measures every neighbour of its centre.
        const int ringX = cx, ringY = cy;
        auto inRing = [&](int mx, int my) { return std::abs(mx - ringX) <= 1 && std::abs(my - ringY) <= 1; };
        int nx = cx, ny = cy;
        int mvs[8][2];
        for (int k = 0; k < 8; ++k) {
            mvs[k][0] = cx + ring[k][0];
            mvs[k][1] = cy + ring[k][1];
        }
        tryVectors(s, mvs, 8, near, &cost, &nx, &ny);
        const int quarterDir = winner(cx, cy, nx, ny, 1);
        cx = nx;
        cy = ny;
        // Still far from a match and moving: one more quarter sample on
        // in the direction that won last (the half-sample one when the
        // quarter step held), and the cross around that position.
        const int dir = quarterDir >= 0 ? quarterDir : lastDir;
        if (cost > T2 && dir >= 0) {
            const int px = cx + ring[dir][0], py = cy + ring[dir][1];
            nx = cx;
            ny = cy;
            int n = 0;
            if (!inRing(px, py)) {
                mvs[n][0] = px;
                mvs[n++][1] = py;
            }
            for (auto &o : cross)
                if ((px + o[0] != cx || py + o[1] != cy) && !inRing(px + o[0], py + o[1])) {
                    mvs[n][0] = px + o[0];
                    mvs[n++][1] = py + o[1];
                }
            tryVectors(s, mvs, n, near, &cost, &nx, &ny);
            cx = nx;
            cy = ny;
        }
    }
    *bx = cx;
    *by = cy;
    return cost;
}

// The predictive integer search and the sub-sample refinement of one block
// from its predicted vector; the costs are those of the context's metric.
// Returns the cost at the vector left in *outX, *outY. bound, when not
// negative, is the cost (less this reference's cost) that the block has to
// beat on an earlier reference: when 7/8 of the integer search's cost is
// already above it, the sub-sample refinement, which rarely gains more than
// that, is not run. *boundStopped tells whether that happened.
template<bool Block8>
int trovMotionSearchBlock(const Encoder &e, const SearchCtx &ctx, const Neighbour cand[3], int samples, int *outX,
                          int *outY, int bound = -1, bool *boundStopped = nullptr)
{
    using Costs = BlockCosts<Block8>;
    const Costs s(ctx);
    const int lambda = s.lambda;
    const int method = e.ctx->config.motionMethod;
    int bx, by, bc = 0;
    if (method == 0) {
        bx = 0;
        by = 0;
    } else {
        const int T1 = 32 * samples + lambda;
        bx = s.predx;
        by = s.predy;
        clampToWindow(ctx, &bx, &by);
        bc = s.sadCost(bx, by);
        if (bc >= T1) {
            // The vectors measured before the pattern rounds.
            // The predictor, three candidates, the zero vector and the cross.
            int seenX[9], seenY[9], seen = 0;
            auto measuredBefore = [&](int mx, int my) {
                for (int k = 0; k < seen; ++k)
                    if (seenX[k] == mx && seenY[k] == my)
                        return true;
                seenX[seen] = mx;
                seenY[seen] = my;
                ++seen;
                return false;
            };
            measuredBefore(bx, by);
            for (int i = 0; i < 3; ++i) {
                const Neighbour &c = cand[i];
                if (!c.available || c.refIdx < 0)
                    continue;
                int cx = c.mvx, cy = c.mvy;
                clampToWindow(ctx, &cx, &cy);
                if (measuredBefore(cx, cy))
                    continue;
                takeIfCheaper(s, cx, cy, s.sadAt(cx, cy), &bc, &bx, &by);
            }
            // Every window holds 24 whole samples around the zero vector
            // (see searchMotion16x16): the zero vector and the cross need
            // no window test.
            if ((bx != 0 || by != 0) && !measuredBefore(0, 0))
                takeIfCheaper(s, 0, 0, s.sadAt(0, 0), &bc, &bx, &by);
            bool searchRounds = true;
            // Pattern points of the next round measured already.
            unsigned repeated = 0;
            if (bx == 0 && by == 0) {
                for (int p = 0; p < 4; ++p)
                    if (!measuredBefore(kPattern[p][0], kPattern[p][1]))
                        takeIfCheaper(s, kPattern[p][0], kPattern[p][1], s.sadAt(kPattern[p][0], kPattern[p][1]), &bc,
                                      &bx, &by);
                searchRounds = bx != 0 || by != 0;
                if (searchRounds)
                    repeated = kRepeat.afterCross[patternIndex(bx, by)];
            }
            for (int round = 0; searchRounds && round < e.ctx->config.searchRounds; ++round) {
                const int cx = bx, cy = by;
                // The pattern reaches 8 quarter samples from its centre.
                if (s.inside(cx - 8, cy - 8) && s.inside(cx + 8, cy + 8)) {
                    // The round's costs first (a cost depends on its
                    // vector alone), then the comparisons in pattern order.
                    int rate[16], which[16], costs[16];
                    const int32_t *rx = s.rateX + cx, *ry = s.rateY + cy;
                    for (int p = 0; p < 16; ++p)
                        rate[p] = rx[kPattern[p][0]] + ry[kPattern[p][1]] + s.refCost;
                    // Taken in pattern order, a point replaces the best
                    // only when strictly cheaper: the move goes to the first
                    // of the round's cheapest points when it beats the centre.
                    int least = INT_MAX;
                    s.patternCosts(cx, cy, ~repeated & 0xFFFFu, rate, which, costs, &least);
                    if (least < bc) {
                        int i = 0;
                        while (costs[i] != least)
                            ++i;
                        const int moveTo = which[i];
                        bc = least;
                        bx = cx + kPattern[moveTo][0];
                        by = cy + kPattern[moveTo][1];
                    }
                } else {
                    for (int p = 0; p < 16; ++p)
                        if (!(repeated >> p & 1))
                            tryVector<Costs, &Costs::sadAt>(s, cx + kPattern[p][0], cy + kPattern[p][1], &bc, &bx, &by);
                }
                if (bx == cx && by == cy)
                    break;
                repeated = kRepeat.afterRound[patternIndex(bx - cx, by - cy)];
            }
        }
        if (e.ctx->config.subPelLevel <= 0) {
            // Integer vectors only: round toward zero to whole samples.
            bx = bx / 4 * 4;
            by = by / 4 * 4;
        }
    }

    // Multi-reference bound: the integer cost, less this reference's own
    // cost, against the best the earlier references reached.
    bool refine = e.ctx->config.subPelLevel > 0 && method != 0;
    if (refine && bound >= 0) {
        // bc is the SAD cost at (bx, by): refinement runs only after a search.
        const int integerCost = bc - s.refCost;
        if (integerCost - integerCost / 8 > bound) {
            refine = false;
            if (boundStopped)
                *boundStopped = true;
        }
    }

    int cost;
    if (refine) {
        cost = trovMotionSearchSubBlock(s, samples, lambda, &bx, &by);
    } else {
        clampToWindow(ctx, &bx, &by);
        if (method != 0) {
            bx = bx / 4 * 4;
            by = by / 4 * 4;
        }
        cost = s.satdCost(bx, by);
    }
    *outX = bx;
    *outY = by;
    return cost;
}

// The te(v) length of ref_idx_l0 for reference ref of the picture's
// references, times lambda.
int referenceCost(int lambda, int nRefs, int ref)
{
    const int n = nRefs - 1;
    return lambda * (n == 0 ? 0 : n == 1 ? 1 : unsignedExpGolombBits(ref));
}

int activeReferences(const Encoder &e) { return std::max(1, e.activeRefs); }

// The macroblock's search context: where its source is, the window the
// searches keep to (at least 24 whole samples either side of the zero
// vector on each axis, whatever the macroblock's position) and the vector
// cost tables of its QP.
void trovSetSearchWindow(Encoder &e, int addr, SearchCtx &s)
{
    const int col = addr % e.mbWidth, row = addr / e.mbWidth;
    auto clipS = [](int v) { return std::clamp(v, -512, 512); };
    s.e = &e;
    s.x = col * 16;
    s.y = row * 16;
    s.src = e.srcY.row(s.y) + s.x;
    s.srcStride = e.srcY.stride;
    s.minX = 4 * clipS(-16 * col - 8) - 64;
    s.maxX = 4 * clipS(16 * (e.mbWidth - col) - 8) + 64;
    s.minY = 4 * clipS(-16 * row - 8) - 64;
    s.maxY = 4 * clipS(16 * (e.mbHeight - row) - 8) + 64;
    s.lambda = e.ctx->lambda32[e.mbs[addr].qp];
    s.rates = vectorRatesAt(e.vectorRates, s.lambda);
}

// The 16x16 search over the active references (only reference 0 for the
// zero-vector method); the cheapest reference wins, the first on ties.
MotionResult trovSearchMotion16x16(Encoder &e, int addr, SearchCtx &s)
{
    const int lambda = s.lambda;
    const int method = e.ctx->config.motionMethod;
    const int nRefs = activeReferences(e);
    MotionResult best;
    // Candidates from the neighbours, which also give each reference's
    // predicted vector.
    Neighbour cand[3];
    partitionNeighbours(e, addr, cand);
    for (int ref = 0; ref < nRefs; ++ref) {
        if (method == 0 && ref > 0)
            break;
        s.setReference(e.refList[ref]);
        s.setReferenceIndex(ref);
        int px = 0, py = 0;
        predictFrom(cand[0], cand[1], cand[2], ref, &px, &py);
        s.setPredictor(px, py);
        s.refCost = referenceCost(lambda, nRefs, ref);
        int bx = 0, by = 0;
        // With several references the best so far bounds the search of
        // the next one.
        const int bound = ref > 0 && best.cost < kCostMax ? std::max(0, best.cost - s.refCost) : -1;
        bool stopped = false;
        int cost = trovMotionSearchBlock<false>(e, s, cand, 256, &bx, &by, bound, &stopped);
        e.boundStops += stopped ? 1 : 0;
        bool use8 = false;
        if (e.transform8x8Inter) {
            int cost4 = 0, cost8 = 0;
            s.finalCosts(bx, by, &cost4, &cost8);
            use8 = cost8 < cost4;
            cost = use8 ? cost8 : cost4;
        }
        if (cost < best.cost) {
            best.cost = cost;
            best.refIdx = ref;
            best.mvx = bx;
            best.mvy = by;
            best.predx = px;
            best.predy = py;
            best.use8x8Transform = use8;
        }
    }
    return best;
}

// Four 8x8 blocks in raster order on the reference the 16x16 search chose
// (reference 0 without it), each from its own predicted vector; the 8x8
// type when it is cheaper than the 16x16 result best.
MotionResult trovSearchMotionSubPartitions(Encoder &e, int addr, SearchCtx &s, const MotionResult &best, bool with16x16)
{
    const int lambda = s.lambda;
    const int ref = with16x16 ? best.refIdx : 0;
    s.setReference(e.refList[ref]);
    s.setReferenceIndex(ref);
    s.block8 = true;
    s.metric8 = e.transform8x8Inter;
    s.refCost = referenceCost(lambda, activeReferences(e), ref);
    MotionResult part;
    part.refIdx = ref;
    part.partitions8x8 = true;
    int sum4 = 0, sum8 = 0;
    // A block's cost is at least its vector's rate, each component's
    // difference at least one bit: once the blocks searched so far and that
    // least rate of the others reach the 16x16 cost, the 8x8 type cannot
    // win and the other blocks need no search.
    const int leastRate = 2 * lambda + s.refCost;
    for (int q = 0; q < 4; ++q) {
        const int left = 4 - q;
        if (with16x16 && sum4 + left * (leastRate + lambda) >= best.cost &&
            (!e.transform8x8Inter || sum8 + 4 * lambda + left * leastRate >= best.cost))
            return best;
        Neighbour cand[3];
        quadrantNeighbours(e, addr, ref, q, part.qmv, cand);
        int px = 0, py = 0;
        predictFrom(cand[0], cand[1], cand[2], ref, &px, &py);
        s.setPredictor(px, py);
        s.ox = 8 * (q & 1);
        s.oy = 8 * (q >> 1);
        int bx = 0, by = 0;
        // Without the 8x8 transform the search's own cost is the 4x4 one.
        int cost4 = trovMotionSearchBlock<true>(e, s, cand, 64, &bx, &by), cost8 = 0;
        if (e.transform8x8Inter)
            s.finalCosts(bx, by, &cost4, &cost8);
        // The sub-macroblock type's bit.
        sum4 += cost4 + lambda;
        sum8 += cost8;
        part.qmv[q][0] = bx;
        part.qmv[q][1] = by;
        part.qpred[q][0] = px;
        part.qpred[q][1] = py;
    }
    const bool use8 = e.transform8x8Inter && sum8 + 4 * lambda < sum4;
    part.use8x8Transform = use8;
    part.cost = sum4;
    part.mvx = part.qmv[0][0];
    part.mvy = part.qmv[0][1];
    const int cost8x8Type = use8 ? sum8 + 4 * lambda : sum4;
    if (!with16x16 || cost8x8Type < best.cost)
        return part;
    return best;
}

} // namespace

namespace trovenc {

void trovPredictMotionVector(const Encoder &e, int addr, int refIdx, int *px, int *py)
{
    Neighbour n[3];
    partitionNeighbours(e, addr, n);
    predictFrom(n[0], n[1], n[2], refIdx, px, py);
}

void trovGetSkipMotionVector(const Encoder &e, int addr, int *px, int *py)
{
    Neighbour n[3];
    partitionNeighbours(e, addr, n);
    int32_t mv[2];
    trovSkipMotionVector(candidateOf(n[0]), candidateOf(n[1]), candidateOf(n[2]), mv);
    *px = mv[0];
    *py = mv[1];
}

// The decoder extends a reference's edge samples without end, the encoder's
// planes only by their padding, and a coded vector (the P_Skip one above
// all, which the neighbours dictate) may point further out than that. Past
// a block position of 24 samples before the edge (8 beyond it on the far
// side) every sample the block and its interpolation taps reach repeats the
// edge sample of its row or column, exactly what the padding repeats: the
// prediction there equals the prediction at that position. The vector the
// block is fetched with is held to that range, the coded vector is not.
// Luma in quarter samples from the block at (x, y); chroma (scale 8, half
// the reach) in eighth samples from the chroma block at (x, y).
int fetchVector(int mv, int pos, int size, int scale)
{
    const int reach = scale == 4 ? 24 : 12, beyond = scale == 4 ? 8 : 4;
    return std::clamp(mv, -scale * (pos + reach), scale * (size + beyond - pos));
}

void predictLuma16x16(const Encoder &e, const RefPicture &ref, int x, int y, int mvx, int mvy, uint8_t *dst)
{
    uint8_t *planes[4];
    planesAt(ref, x, y, planes);
    e.ctx->kernels.fetchLumaCopy(planes, ref.luma.stride, dst, 16, fetchVector(mvx, x, ref.luma.width, 4),
                                 fetchVector(mvy, y, ref.luma.height, 4), 16, 16);
}

void predictLuma8x8(const Encoder &e, const RefPicture &ref, int x, int y, int q, int mvx, int mvy, uint8_t *dst)
{
    // The planes at the macroblock, the block's offset as whole samples of
    // the vector.
    uint8_t *planes[4];
    planesAt(ref, x, y, planes);
    const int ox = 8 * (q & 1), oy = 8 * (q >> 1);
    e.ctx->kernels.fetchLumaCopy(planes, ref.luma.stride, dst, 16, 4 * ox + fetchVector(mvx, x + ox, ref.luma.width, 4),
                                 4 * oy + fetchVector(mvy, y + oy, ref.luma.height, 4), 8, 8);
}

void predictChromaBlock(Encoder &e, int refIdx, int bx, int by, int mvx, int mvy, int width, int height, uint8_t *cb,
                        uint8_t *cr)
{
    TrovPartitionRecord part;
    part.refIndex = refIdx;
    part.mvx = mvx;
    part.mvy = mvy;
    e.ctx->kernels.predictChromaEnc()(&e.ctx->coding, cb, cr, &part, refIdx, bx, by, width, height);
}

void predictMotionVector8x8(const Encoder &e, int addr, int refIdx, int q, const int qmv[4][2], int *px, int *py)
{
    Neighbour n[3];
    quadrantNeighbours(e, addr, refIdx, q, qmv, n);
    predictFrom(n[0], n[1], n[2], refIdx, px, py);
}

MotionResult runMotionMethod(Encoder &e, int addr)
{
    SearchCtx s{};
    trovSetSearchWindow(e, addr, s);
    s.sad16Refs = e.ctx->kernels.sad16x16Refs;
    s.sad8Refs = e.ctx->kernels.sad8x8Refs;
    s.sad16 = e.ctx->kernels.sad(TROV_BLOCK_16x16);
    s.sad8 = e.ctx->kernels.sad(TROV_BLOCK_8x8);
    s.satd16 = e.ctx->kernels.meCost(TROV_BLOCK_16x16);
    s.satd8 = e.ctx->kernels.meCost(TROV_BLOCK_8x8);
    s.satd8x8 = e.ctx->kernels.satd8x8Pred();
    s.qpelSatd16 = e.ctx->kernels.qpelSatd16x16;
    s.qpelSatd8 = e.ctx->kernels.qpelSatd8x8;
    s.fetch = e.ctx->kernels.fetchLumaRef;
    // With the 8x8 transform for inter blocks the refinement measures the
    // 8x8-transform metric, and both final costs are taken.
    s.metric8 = e.transform8x8Inter;

    const int method = e.ctx->config.motionMethod;
    const bool with8x8Partitions = e.partitions8x8 && (method == 2 || method == 4);
    const bool with16x16 = method != 2 || !with8x8Partitions;
    if (with8x8Partitions)
        s.cache = QuadrantCache(e.searchMetrics);
    MotionResult best;
    if (with16x16)
        best = trovSearchMotion16x16(e, addr, s);
    if (!with8x8Partitions)
        return best;
    return trovSearchMotionSubPartitions(e, addr, s, best, with16x16);
}

} // namespace trovenc
