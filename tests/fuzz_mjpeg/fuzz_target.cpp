// Fuzz target of the camera MJPEG decoder: one input is one camera sample
// of exactly the bytes the camera filled. The picture size the caller
// expects is the one the frame header names (when small), so the input
// reaches the entropy decoder and the writers.
#include "mjpeg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> out;
    int w = 0, h = 0;
    if (jpegDecode(out, data, size, w, h) == JpegOtherSize && w > 0 && h > 0 && w * h <= 256 * 256)
        jpegDecode(out, data, size, w, h);
    return 0;
}
