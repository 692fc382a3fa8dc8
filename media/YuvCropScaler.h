// Fits an I420 picture of any camera size into the fixed send size of a
// call: crops to fill when it shrinks to the usual 5:3 send shapes,
// stretches when it shrinks to any other shape, enlarges by whole-pixel
// repetition, and letterboxes on grey what still does not fill the target.
// Planes are packed: luma w x h, then U and V of (w/2) x (h/2) each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Area-averaging down-scale of one 8-bit plane (dW <= sW, dH <= sH; rows
// packed), in 16.16 positions and 14-bit weights. Nothing for empty sizes.
void scaleImage(const uint8_t *src, int sW, int sH, uint8_t *dst, int dW, int dH);

class YuvCropScaler {
public:
    // The target size; the intermediate picture starts mid-grey.
    void init(int targetWidth, int targetHeight);
    // Writes the tW x tH destination. False, with the destination all 128,
    // for a source under 128x96 or above 2560 x 1920 pixels.
    bool process(int sW, int sH, const uint8_t *src, uint8_t *dst);

    int targetWidth() const { return m_tW; }
    int targetHeight() const { return m_tH; }

private:
    uint8_t *ensureWork(size_t bytes);
    void cropShrink(int sW, int sH, const uint8_t *src, uint8_t *dst);
    void fit(int sW, int sH, const uint8_t *src, uint8_t *dst);

    int m_tW = 0;
    int m_tH = 0;
    std::vector<uint8_t> m_work;
};
