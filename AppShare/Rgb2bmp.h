// Pixels of the screen into the share picture: a grabbed rectangle of
// 0xAARRGGBB words written into an I420 picture at (x, y). The conversion
// is the camera's and the recorder's (media/colorconv's rectangle
// converter); chroma is the average of each 2 x 2 block, so rectangles at
// even positions with even sizes, as the capture engine grabs them,
// convert exactly as the whole picture would. An odd last column or row is
// left out.
#pragma once

#include <cstdint>

void argbToI420Rect(uint8_t *picture, int pictureWidth, int pictureHeight, int x, int y, const uint32_t *pixels,
                    int width, int height);
