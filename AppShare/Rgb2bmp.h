// Pixels of the screen into the share picture: a grabbed rectangle of
// 0xAARRGGBB words written into an I420 picture at (x, y), with BT.601
// studio-range coefficients. Chroma is the average of each 2 x 2 block, so
// rectangles at even positions with even sizes (as the capture engine
// grabs them) convert exactly as the whole picture would.
#pragma once

#include <cstdint>

void argbToI420Rect(uint8_t *picture, int pictureWidth, int pictureHeight, int x, int y, const uint32_t *pixels,
                    int width, int height);
