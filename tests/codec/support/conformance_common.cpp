// Sequences, byte streams and the picture comparison of the harness.
#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/md5.h>
}

#include "conformance_harness.h"

namespace conformance {

size_t i420Bytes(int width, int height)
{
    // Chroma sizes round up, so an odd edge still gets a sample: 5x3 has 15 luma bytes and two 3x2
    // planes, 27 in all.
    const size_t cw = static_cast<size_t>((width + 1) / 2), ch = static_cast<size_t>((height + 1) / 2);
    return static_cast<size_t>(width) * height + 2 * cw * ch;
}

std::vector<Picture> makeSequence(int width, int height, int frames, Content content)
{
    std::vector<Picture> seq;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    // The seed depends only on the size and runs on from frame to frame, so equal arguments give
    // equal sequences while the noise differs between frames.
    uint32_t seed = 0x9e3779b9u ^ static_cast<uint32_t>(width * 131 + height);
    for (int t = 0; t < frames; ++t) {
        Picture p;
        p.width = width;
        p.height = height;
        p.planes.resize(i420Bytes(width, height));
        uint8_t *y = p.planes.data();
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i) {
                // The generator wraps modulo 2^32, and its high bits are used because the low bits
                // of such a generator repeat quickly. Noise gets -16 to 15, the other contents 0
                // to 3.
                seed = seed * 1664525u + 1013904223u;
                const int noise = content == Content::Noise ? static_cast<int>((seed >> 24) & 31) - 16
                                                            : static_cast<int>((seed >> 29) & 3);
                // A gradient panning by a non-integer step, so motion needs
                // sub-sample vectors.
                double v = 110 + 50 * std::sin((i + 1.75 * t) * 0.07) * std::cos((j + 0.6 * t) * 0.05);
                // The whole pattern moves 7.3 samples across and 5.1 down per frame, in place of
                // the slow gradient. Noise content takes the other branch and so has the disc and
                // box too.
                if (content == Content::FastPan) {
                    const double x = i + 7.3 * t, yy = j + 5.1 * t;
                    v = 128 + 45 * std::sin(x * 0.21) * std::cos(yy * 0.17) + 30 * std::sin((x + yy) * 0.045) +
                        20 * std::cos(x * 0.61 - yy * 0.33);
                } else if (content != Content::Gradient) {
                    // A bright disc and a dark box moving against the background.
                    const double cx = width * (0.3 + 0.25 * std::sin(t * 0.21));
                    const double cy = height * (0.45 + 0.2 * std::cos(t * 0.17));
                    const double dx = i - cx, dy = j - cy, r = std::min(width, height) / 5.0;
                    if (dx * dx + dy * dy < r * r)
                        v = 215 + 15 * std::sin((dx - dy) * 0.4);
                    // The box wraps round: at width 176 it starts at 117 and is back at 1 by frame
                    // 20. Near the right edge it is cut off, not continued on the left.
                    const int bx = (width * 2 / 3 + 3 * t) % std::max(1, width), by = height / 5 + t % 7;
                    if (i >= bx && i < bx + width / 6 && j >= by && j < by + height / 4)
                        v = 30 + ((i ^ j) & 8);
                }
                y[static_cast<size_t>(j) * width + i] =
                    static_cast<uint8_t>(std::clamp(static_cast<int>(v) + noise, 0, 255));
            }
        uint8_t *cb = y + static_cast<size_t>(width) * height;
        uint8_t *cr = cb + static_cast<size_t>(cw) * ch;
        for (int j = 0; j < ch; ++j)
            for (int i = 0; i < cw; ++i) {
                // Chroma ignores the content kind. Cb varies only across and Cr only down, so
                // swapped planes or axes show up in a comparison.
                cb[j * cw + i] = static_cast<uint8_t>(128 + 40 * std::sin((i + t) * 0.09));
                cr[j * cw + i] = static_cast<uint8_t>(128 + 35 * std::cos((j - 2 * t) * 0.08));
            }
        seq.push_back(std::move(p));
    }
    return seq;
}

std::vector<uint8_t> joinAccessUnits(const Stream &s)
{
    std::vector<uint8_t> out;
    for (const auto &au : s.accessUnits)
        out.insert(out.end(), au.begin(), au.end());
    return out;
}

std::string md5Hex(const Picture &p)
{
    uint8_t digest[16];
    av_md5_sum(digest, p.planes.data(), p.planes.size());
    char text[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator fills byte 33.
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

namespace {

std::string firstDifference(const Picture &a, const Picture &b)
{
    const size_t luma = static_cast<size_t>(a.width) * a.height;
    const int cw = (a.width + 1) / 2;
    const size_t chroma = static_cast<size_t>(cw) * ((a.height + 1) / 2);
    for (size_t k = 0; k < a.planes.size() && k < b.planes.size(); ++k) {
        if (a.planes[k] == b.planes[k])
            continue;
        const char *plane = "Y";
        int stride = a.width;
        size_t off = k;
        // Cr is tested first, since its offsets also lie beyond the end of luma.
        if (k >= luma + chroma) {
            plane = "Cr";
            stride = cw;
            off = k - luma - chroma;
        } else if (k >= luma) {
            plane = "Cb";
            stride = cw;
            off = k - luma;
        }
        char text[160];
        // For 176x144, byte 25441 is Cb offset 97, which with stride 88 is (9,1) in macroblock
        // 1,0. Chroma divides by 8 because a macroblock covers 8x8 samples there.
        std::snprintf(text, sizeof text, "%s at (%d,%d) [macroblock %d,%d]: expected %d, got %d", plane,
                      static_cast<int>(off % stride), static_cast<int>(off / stride),
                      static_cast<int>(off % stride) / (stride == a.width ? 16 : 8),
                      static_cast<int>(off / stride) / (stride == a.width ? 16 : 8), a.planes[k], b.planes[k]);
        return text;
    }
    return "sizes of the planes differ";
}

} // namespace

std::string comparePictures(const std::vector<Picture> &expected, const std::vector<Picture> &got)
{
    // An empty report means the sequences match. Only the first differing frame is described in
    // full, and later ones are just counted.
    std::string report;
    int differing = 0;
    const size_t n = std::min(expected.size(), got.size());
    for (size_t f = 0; f < n; ++f) {
        const Picture &a = expected[f];
        const Picture &b = got[f];
        // Sizes are compared first, because firstDifference takes the plane layout from the
        // expected picture alone.
        if (a.width != b.width || a.height != b.height) {
            if (report.empty())
                report = "frame " + std::to_string(f) + ": size " + std::to_string(b.width) + "x" +
                         std::to_string(b.height) + ", expected " + std::to_string(a.width) + "x" +
                         std::to_string(a.height);
            ++differing;
            continue;
        }
        if (md5Hex(a) != md5Hex(b)) {
            if (report.empty())
                report = "frame " + std::to_string(f) + " md5 " + md5Hex(b) + ", expected " + md5Hex(a) +
                         "; first difference " + firstDifference(a, b);
            ++differing;
        }
    }
    // Only the frames both sides have were compared, so a missing or extra picture shows up here
    // alone. The counts go in front of any frame report.
    if (expected.size() != got.size())
        report = std::to_string(got.size()) + " pictures, expected " + std::to_string(expected.size()) +
                 (report.empty() ? std::string() : "; " + report);
    if (differing)
        report += "; " + std::to_string(differing) + " of " + std::to_string(n) + " frames differ";
    return report;
}

} // namespace conformance
