#include "Rgb2bmp.h"

#include <cstddef>
#include <initializer_list>

namespace {

inline uint8_t lumaOf(uint32_t p)
{
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

} // namespace

void argbToI420Rect(uint8_t *picture, int pictureWidth, int pictureHeight, int x, int y, const uint32_t *pixels,
                    int width, int height)
{
    if (!picture || !pixels || width <= 0 || height <= 0)
        return;
    uint8_t *lumaPlane = picture;
    uint8_t *uPlane = picture + size_t(pictureWidth) * size_t(pictureHeight);
    uint8_t *vPlane = uPlane + size_t(pictureWidth / 2) * size_t(pictureHeight / 2);
    // Only the part inside the picture is written.
    const int col0 = x < 0 ? -x : 0, row0 = y < 0 ? -y : 0;
    const int cols = (x + width > pictureWidth ? pictureWidth - x : width);
    const int rows = (y + height > pictureHeight ? pictureHeight - y : height);
    for (int row = row0; row < rows; ++row) {
        const uint32_t *src = pixels + size_t(row) * size_t(width);
        uint8_t *dst = lumaPlane + size_t(y + row) * size_t(pictureWidth) + size_t(x);
        for (int col = col0; col < cols; ++col)
            dst[col] = lumaOf(src[col]);
    }
    // Chroma samples whose block starts inside the rectangle; a block cut
    // by an odd edge takes the pixels it has.
    for (int row = ((y + row0) & 1) ? row0 + 1 : row0; row < rows; row += 2) {
        const uint32_t *a = pixels + size_t(row) * size_t(width);
        const uint32_t *b = row + 1 < rows ? a + width : a;
        const int py = y + row;
        for (int col = ((x + col0) & 1) ? col0 + 1 : col0; col < cols; col += 2) {
            const int c1 = col + 1 < cols ? col + 1 : col;
            int r = 0, g = 0, bl = 0;
            for (uint32_t p : {a[col], a[c1], b[col], b[c1]}) {
                r += (p >> 16) & 0xFF;
                g += (p >> 8) & 0xFF;
                bl += p & 0xFF;
            }
            r = (r + 2) >> 2;
            g = (g + 2) >> 2;
            bl = (bl + 2) >> 2;
            const size_t at = size_t(py / 2) * size_t(pictureWidth / 2) + size_t((x + col) / 2);
            uPlane[at] = uint8_t(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
            vPlane[at] = uint8_t(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
        }
    }
}
