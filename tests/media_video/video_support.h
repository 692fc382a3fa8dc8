// Shared makers and references of the video tests: I420 pictures,
// libswscale conversions and scaling, JPEG frames made by libjpeg and
// decoded by it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace videotest {

struct Plane {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;
};

// Largest absolute difference of two equally sized byte ranges.
int maxDiff(const uint8_t *a, const uint8_t *b, size_t n);

// libswscale: srcFormat / dstFormat are AVPixelFormat values; flags as
// SWS_* (the caller adds accurate rounding and bit exactness).
std::vector<uint8_t> swsConvert(const uint8_t *src, int srcFormat, int w, int h, int dstFormat, int flags, int dstW = 0,
                                int dstH = 0);
// One plane through libswscale's area filter (as GRAY8).
std::vector<uint8_t> swsAreaPlane(const uint8_t *src, int sW, int sH, int dW, int dH);

// A test picture of w x h (I420) with gradients and edges in every plane.
std::vector<uint8_t> patternI420(int w, int h, int seed = 0);

struct JpegOptions {
    int width = 64;
    int height = 48;
    int components = 3; // 1 grey, 3 colour
    int hSampling = 2; // of the first component
    int vSampling = 2;
    int restartInterval = 0; // in MCUs
    int quality = 90;
    bool flat = false; // one colour in 8x8 blocks (DC-only blocks)
};
// A baseline JPEG made by libjpeg with the standard tables.
std::vector<uint8_t> makeJpeg(const JpegOptions &o);
// The same frame without its DHT segments.
std::vector<uint8_t> stripDht(const std::vector<uint8_t> &jpeg);
// libjpeg-turbo's decoding as full-size Y, Cb, Cr (chroma replicated, no
// smoothing), each w x h.
bool referenceDecode(const std::vector<uint8_t> &jpeg, Plane &y, Plane &cb, Plane &cr);

} // namespace videotest
