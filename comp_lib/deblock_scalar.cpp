// The portable deblocking edge filter: the scalar reference its SSE2 twin is
// checked and timed against, written line by line as the standard's sample
// filters read.  Its own file so that it can be built without
// auto-vectorisation while the macroblock pass around it is not.
#include <cstdlib>

#include "deblock.h"

namespace {

// Smooths the samples on both sides of one block edge, line by line, where the step across it is
// small enough to pass the thresholds. trovFilterEdge looks up the thresholds, walks the edge and
// hands each line with a nonzero bS to filterLine, which rewrites the samples in place. Chroma
// changes at most one sample per side, luma up to three.
inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
inline uint8_t clip1(int v) { return static_cast<uint8_t>(clip3(0, 255, v)); }

} // namespace

namespace {

// One line across the edge: p[k] = q0[-(k + 1) * step], q[k] = q0[k * step].
void filterLine(uint8_t *q0p, int step, int bS, int alpha, int beta, int tc0, int chroma)
{
    // All formulas use these unfiltered copies, so the order of the writes below does not matter.
    const int p0 = q0p[-step], p1 = q0p[-2 * step], q0 = q0p[0], q1 = q0p[step];
    // The comparisons are strict, so an alpha or beta of 0 rejects every line.
    if (!(std::abs(p0 - q0) < alpha && std::abs(q1 - q0) < beta && std::abs(p1 - p0) < beta))
        return;
    if (chroma) {
        if (bS < 4) {
            const int tc = tc0 + 1;
            const int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
            q0p[-step] = clip1(p0 + delta);
            q0p[0] = clip1(q0 - delta);
        } else {
            q0p[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
            q0p[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
        }
        return;
    }
    const int p2 = q0p[-3 * step], q2 = q0p[2 * step];
    const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
    if (bS < 4) {
        const int tc = tc0 + (ap < beta) + (aq < beta);
        // With p1 = p0 = 60, q0 = q1 = 68 and tc0 = 1, tc is 3 and (32 - 8 + 4) >> 3 is 3, giving
        // p0 = 63 and q0 = 65.
        const int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
        // The correction is limited by tc0, not tc, and moves p1 towards a mean of samples, so the
        // cast cannot wrap.
        if (ap < beta)
            q0p[-2 * step] = static_cast<uint8_t>(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
        if (aq < beta)
            q0p[step] = static_cast<uint8_t>(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
        q0p[-step] = clip1(p0 + delta);
        q0p[0] = clip1(q0 - delta);
        return;
    }
    const int p3 = q0p[-4 * step], q3 = q0p[3 * step];
    // For alpha 40 the limit is 12: a step of 11 is strong, 12 is not.
    const bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    if (ap < beta && strong) {
        q0p[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        q0p[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
        q0p[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
        q0p[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (aq < beta && strong) {
        q0p[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        q0p[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
        q0p[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
        q0p[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

} // namespace

void trovFilterEdge(uint8_t *q0, const uint8_t bs[4], int indexA, int indexB, int direction, int stride, int chroma,
                    int lineStep)
{
    const int lineStride = direction == 0 ? stride : 1;
    const int step = direction == 0 ? 1 : stride;
    const int alpha = trovDeblockAlphaTable[indexA], beta = trovDeblockBetaTable[indexB];
    const uint8_t *tc0Row = trovDeblockTc0Table[indexA];
    uint8_t *p = q0;
    for (int h = 0; h < 16;) {
        const int bS = bs[h >> 2];
        if (bS == 0) {
            // Skips a whole bS segment: four lines when lineStep is 0, two when it is 1.
            p += lineStride << (2 - lineStep);
            h = (h & ~3) + 4;
            continue;
        }
        filterLine(p, step, bS, alpha, beta, tc0Row[bS], chroma);
        p += lineStride;
        // With lineStep 1, h advances by 2, so eight lines span all four bS entries.
        h += 1 + lineStep;
    }
}
