#include "YuvCropScaler.h"

#include "ScaleKernels.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

struct Planes {
    uint8_t *y, *u, *v;
};

Planes planesOf(uint8_t *base, int w, int h)
{
    const size_t luma = size_t(w) * h, chroma = size_t(w / 2) * (h / 2);
    return {base, base + luma, base + luma + chroma};
}

const uint8_t *chromaOf(const uint8_t *base, int w, int h, int plane)
{
    return base + size_t(w) * h + size_t(plane) * (w / 2) * (h / 2);
}

size_t pictureBytes(int w, int h) { return size_t(w) * h + 2 * size_t(w / 2) * (h / 2); }

// Position and weight tables of one direction of scaleImage.
struct AxisTable {
    std::vector<int> start;
    std::vector<int> first;
    int full = 0;
};

AxisTable axisTable(int s, int d)
{
    AxisTable t;
    t.start.resize(size_t(d));
    t.first.resize(size_t(d));
    const uint32_t step = uint32_t((uint64_t(s) << 16) / uint32_t(d));
    t.full = int(int64_t(d) * 16384 / s + 1);
    for (int j = 0; j < d; ++j) {
        const uint32_t pos = uint32_t(j) * step;
        t.start[size_t(j)] = int(pos >> 16);
        const int frac8 = int((pos >> 8) & 0xFF);
        t.first[size_t(j)] = ((256 - frac8) * t.full) >> 8;
    }
    return t;
}

// The same rule as taps: output j reads `count[j]` samples, tap k at the
// source index index[j x n + k] (a run reaching past the edge reads the last
// sample) with weight weight[j x n + k]; n is the largest count, the unused
// taps weigh 0. The first tap weighs `first`, the middle ones `full`, the
// last what is left of 16384.
struct Taps {
    int n = 0;
    std::vector<int> count, index, weight;
    std::vector<int> indexByTap, weightByTap; // the same, tap-major (k x d + j)
};

Taps tapsOf(int s, int d)
{
    const AxisTable a = axisTable(s, d);
    std::vector<std::vector<std::pair<int, int>>> runs(static_cast<size_t>(d));
    Taps t;
    for (int j = 0; j < d; ++j) {
        auto &run = runs[size_t(j)];
        int i = a.start[size_t(j)];
        const int first = a.first[size_t(j)];
        run.push_back({std::min(i, s - 1), first});
        int remaining = 16384 - first;
        ++i;
        while (remaining > a.full) {
            run.push_back({std::min(i++, s - 1), a.full});
            remaining -= a.full;
        }
        if (remaining > 0)
            run.push_back({std::min(i, s - 1), remaining});
        t.n = std::max(t.n, int(run.size()));
    }
    t.count.resize(size_t(d));
    t.index.assign(size_t(d) * t.n, 0);
    t.weight.assign(size_t(d) * t.n, 0);
    for (int j = 0; j < d; ++j) {
        const auto &run = runs[size_t(j)];
        t.count[size_t(j)] = int(run.size());
        for (int k = 0; k < t.n; ++k) {
            const auto &tap = run[std::min(size_t(k), run.size() - 1)];
            t.index[size_t(j) * t.n + k] = tap.first;
            t.weight[size_t(j) * t.n + k] = k < int(run.size()) ? tap.second : 0;
        }
    }
    t.indexByTap.resize(t.index.size());
    t.weightByTap.resize(t.weight.size());
    for (int j = 0; j < d; ++j)
        for (int k = 0; k < t.n; ++k) {
            t.indexByTap[size_t(k) * d + j] = t.index[size_t(j) * t.n + k];
            t.weightByTap[size_t(k) * d + j] = t.weight[size_t(j) * t.n + k];
        }
    return t;
}

// A call scales the same few shapes for every picture: the tables of the
// last ones are kept per thread (shared, so that one leaving the cache
// stays valid for the call that holds it).
std::shared_ptr<const Taps> cachedTaps(int s, int d)
{
    struct Entry {
        int s, d;
        std::shared_ptr<const Taps> taps;
    };
    thread_local std::vector<Entry> cache;
    for (const Entry &e : cache)
        if (e.s == s && e.d == d)
            return e.taps;
    if (cache.size() >= 8)
        cache.erase(cache.begin());
    cache.push_back({s, d, std::make_shared<const Taps>(tapsOf(s, d))});
    return cache.back().taps;
}

// Copies w x h bytes between planes of the given strides.
void copyRect(const uint8_t *src, int srcStride, uint8_t *dst, int dstStride, int w, int h)
{
    if (w <= 0)
        return;
    for (int r = 0; r < h; ++r)
        std::memcpy(dst + size_t(r) * dstStride, src + size_t(r) * srcStride, size_t(w));
}

} // namespace

void scaleImage(const uint8_t *src, int sW, int sH, uint8_t *dst, int dW, int dH)
{
    if (!src || !dst || sW <= 0 || sH <= 0 || dW <= 0 || dH <= 0)
        return;
    const std::shared_ptr<const Taps> colTaps = cachedTaps(sW, dW), rowTaps = cachedTaps(sH, dH);
    const Taps &cols = *colTaps, &rows = *rowTaps;
    // Horizontal sums of every source row (at most 8160 each), then the
    // vertical sums of each output row through the kernel table.
    thread_local std::vector<uint16_t> horizontal;
    thread_local std::vector<const uint16_t *> rowPointers;
    if (horizontal.size() < size_t(sH) * dW)
        horizontal.resize(size_t(sH) * dW);
    const ScaleKernels &kernels = scaleKernels();
    for (int r = 0; r < sH; ++r)
        // A row with at least 3 more bytes of the plane behind it may be
        // read past its end.
        kernels.horizontalRow(src + size_t(r) * sW, cols.indexByTap.data(), cols.weightByTap.data(), cols.n,
                              horizontal.data() + size_t(r) * dW, dW, size_t(sH - 1 - r) * size_t(sW) >= 3);
    rowPointers.resize(size_t(rows.n));
    for (int i = 0; i < dH; ++i) {
        const int taps = rows.count[size_t(i)];
        for (int k = 0; k < taps; ++k)
            rowPointers[size_t(k)] = horizontal.data() + size_t(rows.index[size_t(i) * rows.n + k]) * dW;
        kernels.verticalRow(rowPointers.data(), rows.weight.data() + size_t(i) * rows.n, taps, dst + size_t(i) * dW,
                            dW);
    }
}

void YuvCropScaler::init(int targetWidth, int targetHeight)
{
    m_tW = std::max(targetWidth, 0);
    m_tH = std::max(targetHeight, 0);
    m_work.assign(size_t(m_tW) * m_tH * 4, 0);
    std::fill(m_work.begin(), m_work.begin() + std::ptrdiff_t(size_t(m_tW) * m_tH * 3 / 2), uint8_t(128));
}

uint8_t *YuvCropScaler::ensureWork(size_t bytes)
{
    // Only shapes no call uses need more than the planned 4 bytes a pixel.
    if (m_work.size() < bytes)
        m_work.resize(bytes, 128);
    return m_work.data();
}

bool YuvCropScaler::process(int sW, int sH, const uint8_t *src, uint8_t *dst)
{
    const int tW = m_tW, tH = m_tH;
    if (!dst || tW <= 0 || tH <= 0)
        return false;
    if (!src || sW < 128 || sH < 96 || int64_t(sW) * sH > 4915200) {
        std::memset(dst, 128, pictureBytes(tW, tH));
        return false;
    }
    const float rH = float(tH) / float(sH), rW = float(tW) / float(sW);
    float s;
    if ((rH >= 1.0f) != (rW >= 1.0f))
        s = rH >= 1.0f ? rH : rW;
    else
        s = std::min(rH, rW);

    if (s < 1.0f) {
        if (tW == ((tH * 5 / 3) & ~15)) {
            cropShrink(sW, sH, src, dst);
        } else {
            const Planes d = planesOf(dst, tW, tH);
            scaleImage(src, sW, sH, d.y, tW, tH);
            scaleImage(chromaOf(src, sW, sH, 0), sW / 2, sH / 2, d.u, tW / 2, tH / 2);
            scaleImage(chromaOf(src, sW, sH, 1), sW / 2, sH / 2, d.v, tW / 2, tH / 2);
        }
        return true;
    }

    int f = s < 2.0f ? 1 : std::min(int(s), 6);
    // An enlargement that would not fit the intermediate picture (shapes
    // far narrower than the source and taller) repeats less.
    while (f > 1 && pictureBytes(sW * f, sH * f) > m_work.size())
        --f;
    if (f == 1) {
        fit(sW, sH, src, dst);
        return true;
    }
    const int eW = sW * f, eH = sH * f;
    uint8_t *work = m_work.data();
    const Planes e = planesOf(work, eW, eH);
    auto enlarge = [f](const uint8_t *p, int w, int h, uint8_t *out) {
        const int ow = w * f;
        for (int r = 0; r < h; ++r) {
            uint8_t *first = out + size_t(r) * f * ow;
            const uint8_t *in = p + size_t(r) * w;
            for (int c = 0; c < w; ++c)
                std::memset(first + size_t(c) * f, in[c], size_t(f));
            for (int k = 1; k < f; ++k)
                std::memcpy(first + size_t(k) * ow, first, size_t(ow));
        }
    };
    enlarge(src, sW, sH, e.y);
    enlarge(chromaOf(src, sW, sH, 0), sW / 2, sH / 2, e.u);
    enlarge(chromaOf(src, sW, sH, 1), sW / 2, sH / 2, e.v);
    fit(eW, eH, work, dst);
    return true;
}

// Shrink to cover the 5:3 target, then keep its middle.
void YuvCropScaler::cropShrink(int sW, int sH, const uint8_t *src, uint8_t *dst)
{
    const int tW = m_tW, tH = m_tH;
    const Planes d = planesOf(dst, tW, tH);
    const uint8_t *su = chromaOf(src, sW, sH, 0), *sv = chromaOf(src, sW, sH, 1);
    if (float(sW) / float(sH) <= float(tW) / float(tH)) {
        int h = (tW * sH / sW) & ~3;
        // Clearing the low bits must not leave fewer rows than the target.
        if (h < tH)
            h = tH;
        uint8_t *work = ensureWork(pictureBytes(tW, h));
        const Planes w = planesOf(work, tW, h);
        scaleImage(src, sW, sH, w.y, tW, h);
        scaleImage(su, sW / 2, sH / 2, w.u, tW / 2, h / 2);
        scaleImage(sv, sW / 2, sH / 2, w.v, tW / 2, h / 2);
        const int row = (h - tH) / 2, chromaRow = ((h / 2) - (tH / 2)) / 2;
        copyRect(w.y + size_t(row) * tW, tW, d.y, tW, tW, tH);
        copyRect(w.u + size_t(chromaRow) * (tW / 2), tW / 2, d.u, tW / 2, tW / 2, tH / 2);
        copyRect(w.v + size_t(chromaRow) * (tW / 2), tW / 2, d.v, tW / 2, tW / 2, tH / 2);
    } else {
        int wide = (sW * tH / sH) & ~1;
        if (wide < tW)
            wide = tW;
        uint8_t *work = ensureWork(pictureBytes(wide, tH));
        const Planes w = planesOf(work, wide, tH);
        scaleImage(src, sW, sH, w.y, wide, tH);
        scaleImage(su, sW / 2, sH / 2, w.u, wide / 2, tH / 2);
        scaleImage(sv, sW / 2, sH / 2, w.v, wide / 2, tH / 2);
        const int col = (wide - tW) / 2, chromaCol = ((wide / 2) - (tW / 2)) / 2;
        copyRect(w.y + col, wide, d.y, tW, tW, tH);
        copyRect(w.u + chromaCol, wide / 2, d.u, tW / 2, tW / 2, tH / 2);
        copyRect(w.v + chromaCol, wide / 2, d.v, tW / 2, tW / 2, tH / 2);
    }
}

// Places a picture that is not shrunk: its middle when it is larger than
// the target in a direction, centred on grey when it is smaller.
void YuvCropScaler::fit(int sW, int sH, const uint8_t *src, uint8_t *dst)
{
    const int tW = m_tW, tH = m_tH;
    const Planes d = planesOf(dst, tW, tH);
    const int copyW = std::min(sW, tW), copyH = std::min(sH, tH);
    const bool fills = copyW == tW && copyH == tH;
    if (!fills) {
        std::memset(d.y, 212, size_t(tW) * tH);
        std::memset(d.u, 126, size_t(tW / 2) * (tH / 2));
        std::memset(d.v, 129, size_t(tW / 2) * (tH / 2));
    }
    // Source offsets: the middle of what does not fit.
    const int srcX = (sW - copyW) / 2, srcY = (sH - copyH) / 2;
    const int srcCX = ((sW / 2) - (copyW / 2)) / 2, srcCY = ((sH / 2) - (copyH / 2)) / 2;
    // Destination offsets: centred, chroma rows in steps of two.
    const int dstX = (tW - copyW) / 2, dstY = (tH - copyH) / 2;
    const int dstCX = (tW - copyW) / 4, dstCY = 2 * ((tH - copyH) / 8);
    const int pairs = copyH / 2;
    const int chromaW = std::min(copyW / 2, tW / 2 - dstCX);
    copyRect(src + size_t(srcY) * sW + srcX, sW, d.y + size_t(dstY) * tW + dstX, tW, copyW, 2 * pairs);
    const uint8_t *su = chromaOf(src, sW, sH, 0) + size_t(srcCY) * (sW / 2) + srcCX;
    const uint8_t *sv = chromaOf(src, sW, sH, 1) + size_t(srcCY) * (sW / 2) + srcCX;
    copyRect(su, sW / 2, d.u + size_t(dstCY) * (tW / 2) + dstCX, tW / 2, chromaW, pairs);
    copyRect(sv, sW / 2, d.v + size_t(dstCY) * (tW / 2) + dstCX, tW / 2, chromaW, pairs);
}
