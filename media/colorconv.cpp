#include "colorconv.h"

#include "mjpeg.h"

#include <QMutex>

#include <cstring>
#include <vector>

namespace {

// trunc(c x i) for the seven BT.601 factors.
int YR[256], YG[256], YB[256], UR[256], UG[256], VG[256], VB[256];
// Clamp of -512..511 to 0..255, indexed through clampAt.
uint8_t clampTable[1024];
// The same factors packed per component value: its share of the luma in
// bits 0-9, of Cb + 128 in bits 10-19 and of Cr + 128 from bit 20 (shares
// may be negative). The three shares of a pixel add up, field by field, to
// exactly YR + YG + YB (at most 254), 128 + Cb (1..255) and 128 + Cr
// (2..255): all inside their fields and inside 0..255, so one sum of three
// words gives all three values and the clamps they would pass are no-ops.
int32_t packedR[256], packedG[256], packedB[256];
constexpr int kCbShift = 10;
constexpr int kCrShift = 20;

inline int clampAt(int v) { return clampTable[(v + 512) & 1023]; }

inline int lumaOf(int r, int g, int b) { return clampAt(YR[r] + YG[g] + YB[b]); }
inline int cbOf(int r, int g, int b) { return (b >> 1) - UG[g] - UR[r]; }
inline int crOf(int r, int g, int b) { return (r >> 1) - VB[b] - VG[g]; }

// Packed 4:2:2 to I420: luma at lumaAt within each 2-byte pixel, chroma of
// the even rows only.
void packed422ToI420(uint8_t *dst, const uint8_t *src, int width, int height, int lumaAt, int uAt, int vAt)
{
    uint8_t *yPlane = dst;
    uint8_t *uPlane = dst + width * height;
    uint8_t *vPlane = uPlane + (width / 2) * (height / 2);
    for (int row = 0; row < height; ++row) {
        const uint8_t *s = src + size_t(row) * width * 2;
        uint8_t *y = yPlane + size_t(row) * width;
        for (int col = 0; col < width; ++col)
            y[col] = s[col * 2 + lumaAt];
        if (row & 1)
            continue;
        uint8_t *u = uPlane + size_t(row / 2) * (width / 2);
        uint8_t *v = vPlane + size_t(row / 2) * (width / 2);
        for (int c = 0; c < width / 2; ++c) {
            u[c] = s[c * 4 + uAt];
            v[c] = s[c * 4 + vAt];
        }
    }
}

// Bottom-up B G R [x] to I420; the chroma of each 2x2 block comes from its
// top-left pixel in output orientation.
void bottomUpRgbToI420(uint8_t *dst, const uint8_t *src, int width, int height, int bytesPerPixel)
{
    uint8_t *yPlane = dst;
    uint8_t *uPlane = dst + width * height;
    uint8_t *vPlane = uPlane + (width / 2) * (height / 2);
    const size_t stride = size_t(width) * bytesPerPixel;
    for (int row = 0; row < height; ++row) {
        const uint8_t *s = src + size_t(height - 1 - row) * stride;
        uint8_t *y = yPlane + size_t(row) * width;
        uint8_t *u = uPlane + size_t(row / 2) * (width / 2);
        uint8_t *v = vPlane + size_t(row / 2) * (width / 2);
        for (int col = 0; col < width; ++col) {
            const int b = s[0], g = s[1], r = s[2];
            s += bytesPerPixel;
            y[col] = uint8_t(lumaOf(r, g, b));
            if (!(row & 1) && !(col & 1)) {
                u[col / 2] = uint8_t(clampAt(128 + cbOf(r, g, b)));
                v[col / 2] = uint8_t(clampAt(128 + crOf(r, g, b)));
            }
        }
    }
}

struct Rgb {
    int r, g, b;
};

Rgb readBgr32(const uint8_t *p) { return {p[2], p[1], p[0]}; }
Rgb readBgr24(const uint8_t *p) { return {p[2], p[1], p[0]}; }
// 16-bit words are little-endian; the expanded components keep 0 in their
// low bits (no bit replication).
Rgb read565(const uint8_t *p)
{
    const int lo = p[0], hi = p[1];
    return {hi & 0xF8, ((hi & 7) << 5) | ((lo >> 5) << 2), (lo & 0x1F) << 3};
}
Rgb read555(const uint8_t *p)
{
    const int lo = p[0], hi = p[1];
    return {((hi >> 2) & 0x1F) << 3, (((hi & 3) << 3) | (lo >> 5)) << 3, (lo & 0x1F) << 3};
}

template<Rgb (*Read)(const uint8_t *), int BytesPerPixel>
void rectToI420(uint8_t *frame, int fw, int fh, int x, int y, const uint8_t *bitmap, int bw, int bh)
{
    if (!frame || !bitmap || fw <= 0 || fh <= 0 || bw <= 0 || bh <= 0)
        return;
    const size_t bitmapStride = size_t(bw) * BytesPerPixel;
    // Clip to the frame in whole 2x2 blocks, so the blocks that remain are
    // the ones the unclipped rectangle would have written there.
    int firstCol = 0, firstRow = 0;
    if (x < 0)
        firstCol = (-x + 1) & ~1;
    if (y < 0)
        firstRow = (-y + 1) & ~1;
    int lastCol = bw & ~1, lastRow = bh & ~1;
    if (int64_t(x) + lastCol > fw)
        lastCol = (fw - x) & ~1;
    if (int64_t(y) + lastRow > fh)
        lastRow = (fh - y) & ~1;
    uint8_t *yPlane = frame;
    uint8_t *uPlane = frame + size_t(fw) * fh;
    uint8_t *vPlane = uPlane + size_t(fw) * fh / 4;
    const int chromaStride = fw / 2;
    for (int row = firstRow; row < lastRow; row += 2) {
        const uint8_t *top = bitmap + size_t(row) * bitmapStride;
        const uint8_t *bottom = top + bitmapStride;
        uint8_t *yTop = yPlane + size_t(y + row) * fw + x;
        uint8_t *yBottom = yTop + fw;
        const int chromaRow = y / 2 + row / 2;
        uint8_t *uRow = uPlane + size_t(chromaRow) * chromaStride + x / 2;
        uint8_t *vRow = vPlane + size_t(chromaRow) * chromaStride + x / 2;
        for (int col = firstCol; col < lastCol; col += 2) {
            const Rgb px[4] = {Read(top + col * BytesPerPixel), Read(top + (col + 1) * BytesPerPixel),
                               Read(bottom + col * BytesPerPixel), Read(bottom + (col + 1) * BytesPerPixel)};
            int32_t sum[4];
            for (int k = 0; k < 4; ++k)
                sum[k] = packedR[px[k].r] + packedG[px[k].g] + packedB[px[k].b];
            yTop[col] = uint8_t(sum[0] & 1023);
            yTop[col + 1] = uint8_t(sum[1] & 1023);
            yBottom[col] = uint8_t(sum[2] & 1023);
            yBottom[col + 1] = uint8_t(sum[3] & 1023);
            // Each pixel's quarter of the block's chroma (at most 63 each).
            int u = 0, v = 0;
            for (int k = 0; k < 4; ++k) {
                u += ((sum[k] >> kCbShift) & 1023) >> 2;
                v += (sum[k] >> kCrShift) >> 2;
            }
            uRow[col / 2] = uint8_t(u);
            vRow[col / 2] = uint8_t(v);
        }
    }
}

// The MJPEG converter's buffers: the decoder's packed 4:2:2 output and the
// last picture that decoded, so a broken camera frame repeats the previous
// one instead of showing garbage.
struct MjpegState {
    QMutex mutex;
    std::vector<uint8_t> packed;
    std::vector<uint8_t> lastGood;
    int width = 0;
    int height = 0;
};

MjpegState &mjpegState()
{
    static MjpegState state;
    return state;
}

} // namespace

void initColorTables()
{
    for (int i = 0; i < 256; ++i) {
        YR[i] = int(0.299 * i);
        YG[i] = int(0.587 * i);
        YB[i] = int(0.114 * i);
        UR[i] = int(0.169 * i);
        UG[i] = int(0.3316 * i);
        VG[i] = int(0.4186 * i);
        VB[i] = int(0.0813 * i);
    }
    for (int i = -512; i < 512; ++i)
        clampTable[i + 512] = uint8_t(i < 0 ? 0 : i > 255 ? 255 : i);
    for (int i = 0; i < 256; ++i) {
        packedR[i] = YR[i] - UR[i] * (1 << kCbShift) + ((i >> 1) + 128) * (1 << kCrShift);
        packedG[i] = YG[i] - UG[i] * (1 << kCbShift) - VG[i] * (1 << kCrShift);
        packedB[i] = YB[i] + ((i >> 1) + 128) * (1 << kCbShift) - VB[i] * (1 << kCrShift);
    }
}

bool i420Copy(uint8_t *dst, int, const uint8_t *src, size_t, int width, int height)
{
    if (dst != src)
        std::memcpy(dst, src, size_t(width) * height * 3 / 2);
    return true;
}

bool yuy2ToI420(uint8_t *dst, int, const uint8_t *src, size_t, int width, int height)
{
    packed422ToI420(dst, src, width, height, 0, 1, 3);
    return true;
}

bool uyvyToI420(uint8_t *dst, int, const uint8_t *src, size_t, int width, int height)
{
    packed422ToI420(dst, src, width, height, 1, 0, 2);
    return true;
}

bool rgb32ToI420(uint8_t *dst, int, const uint8_t *src, size_t, int width, int height)
{
    bottomUpRgbToI420(dst, src, width, height, 4);
    return true;
}

bool rgb24ToI420(uint8_t *dst, int, const uint8_t *src, size_t, int width, int height)
{
    bottomUpRgbToI420(dst, src, width, height, 3);
    return true;
}

bool mjpegToI420(uint8_t *dst, int dstWidth, const uint8_t *src, size_t srcBytes, int width, int height)
{
    MjpegState &s = mjpegState();
    QMutexLocker lock(&s.mutex);
    const size_t pictureBytes = size_t(width) * height * 3 / 2;
    if (s.width != width || s.height != height) {
        s.packed.assign(size_t(width) * (height + 8) * 2, 0);
        s.lastGood.assign(pictureBytes, 128);
        s.width = width;
        s.height = height;
    }
    int w = width, h = height;
    if (jpegDecode(s.packed, src, srcBytes, w, h) == JpegOk) {
        yuy2ToI420(dst, dstWidth, s.packed.data(), s.packed.size(), width, height);
        std::memcpy(s.lastGood.data(), dst, pictureBytes);
        return true;
    }
    std::memcpy(dst, s.lastGood.data(), pictureBytes);
    return false;
}

const FrameConverter ConversionMatrix[FormatCount] = {
    i420Copy, yuy2ToI420, rgb32ToI420, rgb24ToI420, nullptr, nullptr, nullptr, uyvyToI420, mjpegToI420,
};

void rgb32RectToI420(uint8_t *frame, int fw, int fh, int x, int y, const uint8_t *bitmap, int bw, int bh)
{
    rectToI420<readBgr32, 4>(frame, fw, fh, x, y, bitmap, bw, bh);
}

void rgb24RectToI420(uint8_t *frame, int fw, int fh, int x, int y, const uint8_t *bitmap, int bw, int bh)
{
    rectToI420<readBgr24, 3>(frame, fw, fh, x, y, bitmap, bw, bh);
}

void rgb565RectToI420(uint8_t *frame, int fw, int fh, int x, int y, const uint8_t *bitmap, int bw, int bh)
{
    rectToI420<read565, 2>(frame, fw, fh, x, y, bitmap, bw, bh);
}

void rgb555RectToI420(uint8_t *frame, int fw, int fh, int x, int y, const uint8_t *bitmap, int bw, int bh)
{
    rectToI420<read555, 2>(frame, fw, fh, x, y, bitmap, bw, bh);
}
