// Pieces of the encoder tests' synthetic I420 content: the frame buffer and
// the slowly changing chroma both test programs put under their own moving
// luma.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// A w x h I420 frame (chroma rounded up), tight planar.
inline std::vector<uint8_t> makeI420Frame(int w, int h)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    return std::vector<uint8_t>(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
}

// Chroma of frame t: a horizontal wave in Cb and a vertical one in Cr,
// drifting one sample a frame.
inline void fillMovingChroma(std::vector<uint8_t> &f, int w, int h, int t)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t *cb = f.data() + static_cast<size_t>(w) * h;
    uint8_t *cr = cb + static_cast<size_t>(cw) * ch;
    for (int j = 0; j < ch; ++j)
        for (int i = 0; i < cw; ++i) {
            cb[j * cw + i] = static_cast<uint8_t>(128 + 40 * std::sin((i + t) * 0.05));
            cr[j * cw + i] = static_cast<uint8_t>(128 + 40 * std::cos((j - t) * 0.06));
        }
}
