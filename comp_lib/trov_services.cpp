// Small services shared by every stage of the codec.
#include <cstdio>
#include <cstring>

#include "trov_types.h"

#if defined(__x86_64__) || defined(__i386__)
#include <mmintrin.h>
#endif

namespace {
thread_local char lastErrorText[256];
thread_local int lastErrorCode;
} // namespace

void trovReportError(const char *file, int line, const char *text, int code)
{
    // The sink shows and logs nothing; it keeps the last text so that a
    // failure can be inspected by whoever made the call.
    (void)file;
    (void)line;
    std::snprintf(lastErrorText, sizeof lastErrorText, "%s", text ? text : "");
    lastErrorCode = code;
}

const char *trovLastErrorText() { return lastErrorText; }
int trovLastErrorCode() { return lastErrorCode; }

void trovClearMmxState()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_empty();
#endif
}

void trovCopyBlock16x16C(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride)
{
    for (int y = 0; y < 16; ++y)
        std::memcpy(dst + y * dstStride, src + y * srcStride, 16);
}

void trovCopyBlock8x8C(uint8_t *dst, const uint8_t *src, int dstStride, int srcStride)
{
    for (int y = 0; y < 8; ++y)
        std::memcpy(dst + y * dstStride, src + y * srcStride, 8);
}

void trovHadamard2x2ChromaDc(const int16_t *blocks, int16_t *out)
{
    const int b0 = blocks[0], b1 = blocks[16], b2 = blocks[32], b3 = blocks[48];
    out[0] = static_cast<int16_t>(b0 + b1 + b2 + b3);
    out[1] = static_cast<int16_t>(b0 - b1 + b2 - b3);
    out[2] = static_cast<int16_t>(b0 + b1 - b2 - b3);
    out[3] = static_cast<int16_t>(b0 - b1 - b2 + b3);
}
