// Motion search of the encoder: motion-vector prediction as the decoder
// derives it, a predictive integer search (predictors, a small cross, rounds
// of a 16-point pattern) and the half- and quarter-sample refinement on the
// interpolated reference planes. Vectors are in quarter samples.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "block_metrics.h"
#include "encoder_state.h"
#include "trov_types.h"

namespace trovenc {

int signedExpGolombBits(int v)
{
    const unsigned k = v > 0 ? 2u * static_cast<unsigned>(v) - 1u : 2u * static_cast<unsigned>(-v);
    int m = 0;
    while (((k + 1) >> (m + 1)) != 0)
        ++m;
    return 2 * m + 1;
}

}  // namespace trovenc

using namespace trovenc;

namespace {

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

inline int unsignedExpGolombBits(int v)
{
    int m = 0;
    while (((static_cast<unsigned>(v) + 1) >> (m + 1)) != 0)
        ++m;
    return 2 * m + 1;
}

inline int tap6(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

struct Neighbour {
    bool available = false;
    int refIdx = -1;
    int mvx = 0, mvy = 0;
};

Neighbour neighbourMotion(const Encoder& e, int addr, int dx, int dy)
{
    Neighbour n;
    const MbInfo* m = neighbourMb(e, addr, dx, dy);
    if (!m)
        return n;
    n.available = true;
    if (!m->intra()) {
        n.refIdx = m->refIdx;
        n.mvx = m->mvx;
        n.mvy = m->mvy;
    }
    return n;
}

inline int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

void predictFrom(Neighbour a, Neighbour b, Neighbour c, int refIdx, int* px, int* py)
{
    if (!b.available && !c.available && a.available) {
        b = a;
        c = a;
    }
    const int matches = (a.refIdx == refIdx) + (b.refIdx == refIdx) + (c.refIdx == refIdx);
    if (matches == 1) {
        const Neighbour& n = a.refIdx == refIdx ? a : b.refIdx == refIdx ? b : c;
        *px = n.mvx;
        *py = n.mvy;
        return;
    }
    *px = median3(a.mvx, b.mvx, c.mvx);
    *py = median3(a.mvy, b.mvy, c.mvy);
}

struct SearchCtx {
    Encoder* e;
    const RefPicture* ref;
    const uint8_t* src;
    int srcStride;
    int x, y;                // macroblock position in samples
    int minX, maxX, minY, maxY;  // window, quarter samples
    int predx, predy;
    int lambda;
    int refCost;

    int mvCost(int mvx, int mvy) const
    {
        return lambda * (signedExpGolombBits(mvx - predx) + signedExpGolombBits(mvy - predy)) + refCost;
    }
    bool inside(int mvx, int mvy) const { return mvx >= minX && mvx <= maxX && mvy >= minY && mvy <= maxY; }
    int sadCost(int mvx, int mvy) const
    {
        // The SAD at the nearest integer position.
        const int ix = x + ((mvx + 2) >> 2), iy = y + ((mvy + 2) >> 2);
        const uint8_t* r = ref->luma.row(iy) + ix;
        return 32 * e->kernels.sad(TROV_BLOCK_16x16)(src, srcStride, r, ref->luma.stride) + mvCost(mvx, mvy);
    }
    int satdCost(int mvx, int mvy) const
    {
        uint8_t pred[256];
        predictLuma16x16(*ref, x, y, mvx, mvy, pred);
        return 32 * e->kernels.satd(TROV_BLOCK_16x16)(src, srcStride, pred, 16) + mvCost(mvx, mvy);
    }
};

void clampToWindow(const SearchCtx& s, int* mvx, int* mvy)
{
    *mvx = std::clamp(*mvx, s.minX, s.maxX);
    *mvy = std::clamp(*mvy, s.minY, s.maxY);
}

}  // namespace

namespace trovenc {

void predictMotionVector(const Encoder& e, int addr, int refIdx, int* px, int* py)
{
    const Neighbour a = neighbourMotion(e, addr, -1, 0);
    const Neighbour b = neighbourMotion(e, addr, 0, -1);
    Neighbour c = neighbourMotion(e, addr, 1, -1);
    if (!c.available)
        c = neighbourMotion(e, addr, -1, -1);
    predictFrom(a, b, c, refIdx, px, py);
}

void skipMotionVector(const Encoder& e, int addr, int* px, int* py)
{
    const Neighbour a = neighbourMotion(e, addr, -1, 0);
    const Neighbour b = neighbourMotion(e, addr, 0, -1);
    if (!a.available || !b.available || (a.refIdx == 0 && a.mvx == 0 && a.mvy == 0) ||
        (b.refIdx == 0 && b.mvx == 0 && b.mvy == 0)) {
        *px = 0;
        *py = 0;
        return;
    }
    predictMotionVector(e, addr, 0, px, py);
}

void buildHalfSamplePlanes(RefPicture& ref)
{
    const Plane& G = ref.luma;
    if (ref.halfH.storage.empty()) {
        ref.halfH.allocate(G.width, G.height);
        ref.halfV.allocate(G.width, G.height);
        ref.halfC.allocate(G.width, G.height);
    }
    const int x0 = -kBorder + 2, x1 = G.width + kBorder - 3;  // [x0, x1)
    const int y0 = -kBorder + 2, y1 = G.height + kBorder - 3;
    const int w = x1 - x0;
    // Unrounded horizontal half samples of every row, for the centre plane.
    static thread_local std::vector<int16_t> b1;
    b1.resize(static_cast<size_t>(w) * (G.height + 2 * kBorder));
    auto b1row = [&](int y) { return b1.data() + static_cast<size_t>(y + kBorder) * w - x0; };
    for (int y = -kBorder; y < G.height + kBorder; ++y) {
        const uint8_t* r = G.row(y);
        int16_t* o = b1row(y);
        for (int x = x0; x < x1; ++x)
            o[x] = static_cast<int16_t>(tap6(r[x - 2], r[x - 1], r[x], r[x + 1], r[x + 2], r[x + 3]));
        uint8_t* h = ref.halfH.row(y);
        for (int x = x0; x < x1; ++x)
            h[x] = clip255((o[x] + 16) >> 5);
    }
    for (int y = y0; y < y1; ++y) {
        uint8_t* v = ref.halfV.row(y);
        uint8_t* c = ref.halfC.row(y);
        const uint8_t* rm2 = G.row(y - 2), *rm1 = G.row(y - 1), *r0 = G.row(y), *r1 = G.row(y + 1),
                      *r2 = G.row(y + 2), *r3 = G.row(y + 3);
        for (int x = -kBorder; x < G.width + kBorder; ++x)
            v[x] = clip255((tap6(rm2[x], rm1[x], r0[x], r1[x], r2[x], r3[x]) + 16) >> 5);
        const int16_t *bm2 = b1row(y - 2), *bm1 = b1row(y - 1), *b0 = b1row(y), *bp1 = b1row(y + 1),
                      *bp2 = b1row(y + 2), *bp3 = b1row(y + 3);
        for (int x = x0; x < x1; ++x)
            c[x] = clip255((tap6(bm2[x], bm1[x], b0[x], bp1[x], bp2[x], bp3[x]) + 512) >> 10);
    }
}

void predictLuma16x16(const RefPicture& refIn, int x, int y, int mvx, int mvy, uint8_t* dst)
{
    RefPicture& ref = const_cast<RefPicture&>(refIn);
    const int ix = x + (mvx >> 2), iy = y + (mvy >> 2);
    const int fx = mvx & 3, fy = mvy & 3;
    const Plane& G = ref.luma;
    if (fx == 0 && fy == 0) {
        for (int i = 0; i < 16; ++i)
            std::memcpy(dst + 16 * i, G.row(iy + i) + ix, 16);
        return;
    }
    if (ref.halfH.storage.empty())
        buildHalfSamplePlanes(ref);
    const Plane& H = ref.halfH;  // b
    const Plane& V = ref.halfV;  // h
    const Plane& C = ref.halfC;  // j
    // The two planes (and offsets) averaged for each quarter position.
    const uint8_t* p1 = nullptr;
    const uint8_t* p2 = nullptr;
    int s1 = 0, s2 = 0;
    auto at = [&](const Plane& pl, int dx, int dy, const uint8_t** p, int* s) {
        *p = pl.row(iy + dy) + ix + dx;
        *s = pl.stride;
    };
    switch (fy * 4 + fx) {
    case 1: at(G, 0, 0, &p1, &s1); at(H, 0, 0, &p2, &s2); break;   // a
    case 2: at(H, 0, 0, &p1, &s1); break;                           // b
    case 3: at(H, 0, 0, &p1, &s1); at(G, 1, 0, &p2, &s2); break;   // c
    case 4: at(G, 0, 0, &p1, &s1); at(V, 0, 0, &p2, &s2); break;   // d
    case 5: at(H, 0, 0, &p1, &s1); at(V, 0, 0, &p2, &s2); break;   // e
    case 6: at(H, 0, 0, &p1, &s1); at(C, 0, 0, &p2, &s2); break;   // f
    case 7: at(H, 0, 0, &p1, &s1); at(V, 1, 0, &p2, &s2); break;   // g
    case 8: at(V, 0, 0, &p1, &s1); break;                           // h
    case 9: at(V, 0, 0, &p1, &s1); at(C, 0, 0, &p2, &s2); break;   // i
    case 10: at(C, 0, 0, &p1, &s1); break;                          // j
    case 11: at(C, 0, 0, &p1, &s1); at(V, 1, 0, &p2, &s2); break;  // k
    case 12: at(V, 0, 0, &p1, &s1); at(G, 0, 1, &p2, &s2); break;  // n
    case 13: at(V, 0, 0, &p1, &s1); at(H, 0, 1, &p2, &s2); break;  // p
    case 14: at(C, 0, 0, &p1, &s1); at(H, 0, 1, &p2, &s2); break;  // q
    default: at(H, 0, 1, &p1, &s1); at(V, 1, 0, &p2, &s2); break;  // r
    }
    for (int i = 0; i < 16; ++i) {
        const uint8_t* a = p1 + static_cast<ptrdiff_t>(i) * s1;
        uint8_t* o = dst + 16 * i;
        if (!p2) {
            std::memcpy(o, a, 16);
        } else {
            const uint8_t* b = p2 + static_cast<ptrdiff_t>(i) * s2;
            for (int j = 0; j < 16; ++j)
                o[j] = static_cast<uint8_t>((a[j] + b[j] + 1) >> 1);
        }
    }
}

void predictChroma8x8(const Plane& ref, int cx, int cy, int mvx, int mvy, uint8_t* dst)
{
    const int ix = cx + (mvx >> 3), iy = cy + (mvy >> 3);
    const int fx = mvx & 7, fy = mvy & 7;
    const int wA = (8 - fx) * (8 - fy), wB = fx * (8 - fy), wC = (8 - fx) * fy, wD = fx * fy;
    for (int i = 0; i < 8; ++i) {
        const uint8_t* r0 = ref.row(iy + i) + ix;
        const uint8_t* r1 = ref.row(iy + i + 1) + ix;
        for (int j = 0; j < 8; ++j)
            dst[8 * i + j] = static_cast<uint8_t>((wA * r0[j] + wB * r0[j + 1] + wC * r1[j] + wD * r1[j + 1] + 32) >> 6);
    }
}

MotionResult searchMotion16x16(Encoder& e, int addr)
{
    const int col = addr % e.mbWidth, row = addr / e.mbWidth;
    const int lambda = e.lambda32[e.mbs[addr].qp];
    auto clipS = [](int v) { return std::clamp(v, -512, 512); };
    SearchCtx s{};
    s.e = &e;
    s.x = col * 16;
    s.y = row * 16;
    s.src = e.srcY.row(s.y) + s.x;
    s.srcStride = e.srcY.stride;
    s.minX = 4 * clipS(-16 * col - 8) - 64;
    s.maxX = 4 * clipS(16 * (e.mbWidth - col) - 8) + 64;
    s.minY = 4 * clipS(-16 * row - 8) - 64;
    s.maxY = 4 * clipS(16 * (e.mbHeight - row) - 8) + 64;
    s.lambda = lambda;

    // Candidates from the neighbours.
    Neighbour cand[3] = {neighbourMotion(e, addr, -1, 0), neighbourMotion(e, addr, 0, -1),
                         neighbourMotion(e, addr, 1, -1)};
    if (!cand[2].available)
        cand[2] = neighbourMotion(e, addr, -1, -1);

    MotionResult best;
    const int nRefs = std::max(1, e.activeRefs);
    const int method = e.cfg.motionMethod;
    for (int ref = 0; ref < nRefs; ++ref) {
        if (method == 0 && ref > 0)
            break;
        s.ref = e.refList[ref];
        int px = 0, py = 0;
        predictMotionVector(e, addr, ref, &px, &py);
        s.predx = px;
        s.predy = py;
        const int n = nRefs - 1;
        // te(v) length of ref_idx_l0.
        s.refCost = lambda * (n == 0 ? 0 : n == 1 ? 1 : unsignedExpGolombBits(ref));

        int bx, by, bc;
        if (method == 0) {
            bx = 0;
            by = 0;
        } else {
            const int T1 = 32 * 256 + lambda;
            bx = px;
            by = py;
            clampToWindow(s, &bx, &by);
            bc = s.sadCost(bx, by);
            if (bc >= T1) {
                for (const Neighbour& c : cand) {
                    if (!c.available || c.refIdx < 0)
                        continue;
                    int cx = c.mvx, cy = c.mvy;
                    clampToWindow(s, &cx, &cy);
                    if (cx == bx && cy == by)
                        continue;
                    const int cc = s.sadCost(cx, cy);
                    if (cc < bc) {
                        bc = cc;
                        bx = cx;
                        by = cy;
                    }
                }
                if (bx != 0 || by != 0) {
                    if (s.inside(0, 0)) {
                        const int cc = s.sadCost(0, 0);
                        if (cc < bc) {
                            bc = cc;
                            bx = 0;
                            by = 0;
                        }
                    }
                }
                bool searchRounds = true;
                if (bx == 0 && by == 0) {
                    static const int cross[4][2] = {{0, -4}, {0, 4}, {-4, 0}, {4, 0}};
                    for (auto& o : cross) {
                        if (!s.inside(o[0], o[1]))
                            continue;
                        const int cc = s.sadCost(o[0], o[1]);
                        if (cc < bc) {
                            bc = cc;
                            bx = o[0];
                            by = o[1];
                        }
                    }
                    searchRounds = bx != 0 || by != 0;
                }
                static const int pattern[16][2] = {{0, -4}, {0, 4},  {-4, 0}, {4, 0},  {-4, -4}, {4, -4},
                                                   {4, 4},  {-4, 4}, {0, -8}, {0, 8},  {-8, 0},  {8, 0},
                                                   {8, 4},  {-8, 4}, {8, -4}, {-8, -4}};
                for (int round = 0; searchRounds && round < e.cfg.searchRounds; ++round) {
                    const int cx = bx, cy = by;
                    for (auto& o : pattern) {
                        const int mx = cx + o[0], my = cy + o[1];
                        if (!s.inside(mx, my))
                            continue;
                        const int cc = s.sadCost(mx, my);
                        if (cc < bc) {
                            bc = cc;
                            bx = mx;
                            by = my;
                        }
                    }
                    if (bx == cx && by == cy)
                        break;
                }
            }
            if (e.cfg.subPelLevel <= 0) {
                // Integer vectors only: round toward zero to whole samples.
                bx = bx / 4 * 4;
                by = by / 4 * 4;
            }
        }

        int cost;
        if (e.cfg.subPelLevel > 0 && method != 0) {
            // Half-sample then quarter-sample refinement around the vector.
            int cx = bx, cy = by;
            cost = s.satdCost(cx, cy);
            const int T2 = 64 * 256 + 2 * lambda;
            static const int cross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
            static const int ring[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            bool moved = false;
            for (int pass = 0; pass < 2; ++pass) {
                int nx = cx, ny = cy;
                for (auto& o : cross) {
                    const int mx = cx + 2 * o[0], my = cy + 2 * o[1];
                    if (!s.inside(mx, my))
                        continue;
                    const int cc = s.satdCost(mx, my);
                    if (cc < cost) {
                        cost = cc;
                        nx = mx;
                        ny = my;
                    }
                }
                if (nx == cx && ny == cy)
                    break;
                moved = true;
                cx = nx;
                cy = ny;
            }
            if (moved || cost > T2) {
                int nx = cx, ny = cy;
                for (auto& o : ring) {
                    const int mx = cx + o[0], my = cy + o[1];
                    if (!s.inside(mx, my))
                        continue;
                    const int cc = s.satdCost(mx, my);
                    if (cc < cost) {
                        cost = cc;
                        nx = mx;
                        ny = my;
                    }
                }
                cx = nx;
                cy = ny;
            }
            bx = cx;
            by = cy;
        } else {
            clampToWindow(s, &bx, &by);
            if (method != 0) {
                bx = bx / 4 * 4;
                by = by / 4 * 4;
            }
            cost = s.satdCost(bx, by);
        }
        if (cost < best.cost) {
            best.cost = cost;
            best.refIdx = ref;
            best.mvx = bx;
            best.mvy = by;
            best.predx = px;
            best.predy = py;
        }
    }
    return best;
}

}  // namespace trovenc
