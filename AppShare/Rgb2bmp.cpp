#include "Rgb2bmp.h"

#include "colorconv.h"

// A 0xAARRGGBB word in memory is the bytes B, G, R, A: the 32-bit bitmap
// layout the rectangle converter reads.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "grabbed words are read as B G R A bytes");

void argbToI420Rect(uint8_t *picture, int pictureWidth, int pictureHeight, int x, int y, const uint32_t *pixels,
                    int width, int height)
{
    rgb32RectToI420(picture, pictureWidth, pictureHeight, x, y, reinterpret_cast<const uint8_t *>(pixels), width,
                    height);
}
