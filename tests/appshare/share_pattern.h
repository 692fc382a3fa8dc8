// The known picture of the window a test shares: smooth gradients with a
// few hard-edged blocks, as a desktop window has, as 0xAARRGGBB pixels of a
// point (x, y) inside the window. `block` is the colour of the block that a
// key press repaints (0: not painted yet).
#pragma once

#include <cstdint>

inline uint32_t sharePatternPixel(int x, int y, uint32_t block = 0)
{
    if (block && x >= 16 && x < 80 && y >= 16 && y < 64)
        return block;
    const int bx = (x / 64) & 1, by = (y / 48) & 1;
    const uint32_t r = uint32_t((x * 255) / 640) & 0xFF;
    const uint32_t g = uint32_t((y * 255) / 480) & 0xFF;
    const uint32_t b = (bx ^ by) ? 200u : 40u;
    return 0xFF000000u | r << 16 | g << 8 | b;
}
