// The synthetic camera: a driver-like format table and a moving picture
// that carries its own picture number, paced by the media clock. It lets
// calls be tested end to end on machines without a camera. With
// KORVALIN_CAMERA_LOG=PATH it writes "counter media-clock-ms" to PATH for
// every picture it delivers, so that a bench can time each picture from
// the camera to a receiver's tile on the one clock all processes share.
#include "camera.h"
#include "framepacer.h"
#include "mediaclock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int blockSize(int width) { return std::max(8, width / 40); }

uint8_t clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Inverse of the capture side's full-range BT.601 transform.
void toBgr(int y, int u, int v, uint8_t *out)
{
    const int cb = u - 128, cr = v - 128;
    out[0] = clamp255(y + (1772 * cb) / 1000);
    out[1] = clamp255(y - (344 * cb + 714 * cr) / 1000);
    out[2] = clamp255(y + (1402 * cr) / 1000);
}

// A 640x480 mode list like a UVC camera's, ordered by size.
const CameraMode kModes[] = {
    {CameraPixel::I420, 160, 120},  {CameraPixel::I420, 320, 240},   {CameraPixel::I420, 640, 480},
    {CameraPixel::I420, 1280, 720}, {CameraPixel::I420, 1920, 1080},
};

class SyntheticCamera : public CameraDevice {
public:
    bool tryMode(const CameraMode &wanted, CameraMode &delivered) override
    {
        if (wanted.pixel == CameraPixel::Mjpeg)
            return false;
        // Like a driver: the largest mode that fits the request, else the smallest.
        CameraMode best = kModes[0];
        for (const CameraMode &m : kModes)
            if (m.width <= wanted.width && m.height <= wanted.height)
                best = m;
        best.pixel = wanted.pixel;
        m_mode = best;
        delivered = best;
        return true;
    }
    void setFrameRate(float fps) override { m_fps = fps > 0 && fps <= 60 ? fps : 30; }
    float frameRate() const override { return m_fps; }
    bool start() override
    {
        m_i420.resize(size_t(m_mode.width) * m_mode.height * 3 / 2);
        m_pacer.start(m_fps);
        const char *logPath = std::getenv("KORVALIN_CAMERA_LOG");
        if (logPath && *logPath && !m_log)
            m_log = std::fopen(logPath, "a");
        return m_mode.width > 0;
    }
    ~SyntheticCamera() override
    {
        if (m_log)
            std::fclose(m_log);
    }
    long wait(uint8_t *dst, size_t capacity, int timeoutMs) override
    {
        switch (m_pacer.wait(timeoutMs)) {
        case FramePacer::Stopped: return -1;
        case FramePacer::Woken:
        case FramePacer::TimedOut: return 0;
        case FramePacer::Due: break;
        }
        const long bytes = draw(dst, capacity);
        if (m_log) {
            std::fprintf(m_log, "%u %u\n", m_counter, timeGetTime());
            std::fflush(m_log);
        }
        ++m_counter;
        return bytes;
    }
    void wake() override { m_pacer.wake(); }
    void stop() override { m_pacer.stop(); }
    std::string name() const override { return "Synthetic Camera"; }

private:
    // The picture of m_counter in the agreed format: an I420 one is drawn
    // where the caller wants it, the others are drawn and then packed.
    long draw(uint8_t *dst, size_t capacity)
    {
        const int w = m_mode.width, h = m_mode.height;
        const uint8_t *y = m_i420.data(), *u = y + w * h, *v = u + (w / 2) * (h / 2);
        size_t need = 0;
        switch (m_mode.pixel) {
        case CameraPixel::I420: need = m_i420.size(); break;
        case CameraPixel::Yuyv:
        case CameraPixel::Uyvy: need = size_t(w) * h * 2; break;
        case CameraPixel::Bgr24: need = size_t(w) * h * 3; break;
        case CameraPixel::Bgr32: need = size_t(w) * h * 4; break;
        case CameraPixel::Mjpeg: return -1;
        }
        if (need > capacity)
            return -1;
        if (m_mode.pixel == CameraPixel::I420) {
            syntheticPicture(m_counter, w, h, dst);
            return long(need);
        }
        syntheticPicture(m_counter, w, h, m_i420.data());
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) {
                const int Y = y[r * w + x], U = u[(r / 2) * (w / 2) + x / 2], V = v[(r / 2) * (w / 2) + x / 2];
                if (m_mode.pixel == CameraPixel::Yuyv || m_mode.pixel == CameraPixel::Uyvy) {
                    uint8_t *p = dst + (size_t(r) * w + x) * 2;
                    const bool yuyv = m_mode.pixel == CameraPixel::Yuyv;
                    p[yuyv ? 0 : 1] = uint8_t(Y);
                    p[yuyv ? 1 : 0] = uint8_t((x & 1) ? V : U);
                } else {
                    const int bpp = m_mode.pixel == CameraPixel::Bgr24 ? 3 : 4;
                    uint8_t *p = dst + (size_t(h - 1 - r) * w + x) * bpp;
                    toBgr(Y, U, V, p);
                    if (bpp == 4)
                        p[3] = 0;
                }
            }
        return long(need);
    }

    CameraMode m_mode;
    float m_fps = 30;
    std::vector<uint8_t> m_i420;
    FramePacer m_pacer;
    uint32_t m_counter = 0;
    std::FILE *m_log = nullptr;
};

class SyntheticSystem : public CameraSystem {
public:
    std::vector<std::string> list() override { return {"Synthetic Camera"}; }
    std::unique_ptr<CameraDevice> open(const std::string &) override { return std::make_unique<SyntheticCamera>(); }
};

} // namespace

std::unique_ptr<CameraSystem> makeSyntheticCameraSystem() { return std::make_unique<SyntheticSystem>(); }

void syntheticPicture(uint32_t counter, int width, int height, uint8_t *i420)
{
    uint8_t *y = i420, *u = y + width * height, *v = u + (width / 2) * (height / 2);
    const int shift = int(counter * 3);
    // Smooth diagonal bands drifting right, and a square moving across.
    // Luma is 48 + ((x + r / 2 + shift) mod 160): every row is a window
    // into one ramp that repeats every 160 samples.
    std::vector<uint8_t> ramp(size_t(width) + 160);
    for (size_t k = 0; k < ramp.size(); ++k)
        ramp[k] = uint8_t(48 + k % 160);
    for (int r = 0; r < height; ++r)
        std::memcpy(y + r * width, ramp.data() + ((r / 2 + shift) % 160 + 160) % 160, size_t(width));
    const int side = std::max(16, width / 10);
    const int sx = int((counter * 7) % uint32_t(std::max(1, width - side)));
    const int sy = height / 4;
    for (int r = sy; r < std::min(height, sy + side); ++r)
        for (int x = sx; x < sx + side; ++x)
            y[r * width + x] = 220;
    // U runs across (the same in every row), V down (one value a row).
    for (int x = 0; x < width / 2; ++x)
        u[x] = uint8_t(96 + (x * 64) / std::max(1, width / 2));
    for (int r = 0; r < height / 2; ++r) {
        if (r > 0)
            std::memcpy(u + r * (width / 2), u, size_t(width / 2));
        std::memset(v + r * (width / 2), 160 - (r * 64) / std::max(1, height / 2), size_t(width / 2));
    }
    // The counter: 16 blocks across the middle, black 0 and white 1.
    const int b = blockSize(width);
    const int x0 = (width - 16 * b) / 2, y0 = height / 2 - b / 2;
    if (x0 < 0 || y0 < 0)
        return;
    for (int i = 0; i < 16; ++i) {
        const uint8_t value = (counter >> (15 - i)) & 1 ? 255 : 0;
        for (int r = y0; r < y0 + b; ++r)
            std::memset(y + r * width + x0 + i * b, value, size_t(b));
        for (int r = y0 / 2; r < (y0 + b) / 2; ++r)
            for (int x = (x0 + i * b) / 2; x < (x0 + (i + 1) * b) / 2; ++x)
                u[r * (width / 2) + x] = v[r * (width / 2) + x] = 128;
    }
}

int syntheticCounterOf(const uint8_t *i420, int width, int height)
{
    const int b = blockSize(width);
    const int x0 = (width - 16 * b) / 2, y0 = height / 2 - b / 2;
    if (x0 < 0 || y0 < 0)
        return -1;
    int counter = 0;
    for (int i = 0; i < 16; ++i) {
        const int value = i420[(y0 + b / 2) * width + x0 + i * b + b / 2];
        if (value > 80 && value < 176)
            return -1;
        counter = counter << 1 | (value >= 176 ? 1 : 0);
    }
    return counter;
}
