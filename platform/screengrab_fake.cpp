/*
 * Simulates a screen in memory: test functions paint it and set its cursor, and grabbers copy from
 * it and log each successful grab. One process-wide FakeScreen holds all of this, so every grabber
 * sees the same desktop and a reset affects them all. Each function takes the screen's mutex once
 * for its whole work, so tests may paint while a capture thread grabs. The mutex is not recursive,
 * so none of these functions may call another while holding it.
 */
#include "screengrab_fake.h"

#include <mutex>
#include <vector>

namespace {

struct FakeScreen {
    std::mutex mutex;
    int width = 1280;
    int height = 720;
    // Row by row, always width x height words; the index calculations rely on that, so the three
    // change together, as in fakeScreenReset.
    std::vector<uint32_t> pixels = std::vector<uint32_t>(size_t(1280) * 720, 0xFF000000u);
    bool readable = true;
    bool hasCursor = false;
    CursorShape cursor;
    std::vector<FakeGrab> grabs;
};

// Built on first use, so it is ready even for a call made during static initialisation.
FakeScreen &screen()
{
    static FakeScreen s;
    return s;
}

class FakeScreenGrabber : public ScreenGrabber {
public:
    bool desktopSize(int &width, int &height) override
    {
        FakeScreen &s = screen();
        std::lock_guard<std::mutex> lock(s.mutex);
        width = s.width;
        height = s.height;
        return true;
    }

    bool grab(int x, int y, int width, int height, GrabbedImage &out) override
    {
        FakeScreen &s = screen();
        std::lock_guard<std::mutex> lock(s.mutex);
        // A refused grab returns before the log entry and leaves out untouched.
        if (!s.readable || width <= 0 || height <= 0)
            return false;
        s.grabs.push_back({x, y, width, height});
        out.width = width;
        out.height = height;
        // Starts all black, then only pixels inside the desktop are copied over. For x = -2 and
        // width = 4, columns 0 and 1 stay black and columns 2 and 3 take desktop columns 0 and 1.
        out.pixels.assign(size_t(width) * size_t(height), 0xFF000000u);
        for (int row = 0; row < height; ++row) {
            const int sy = y + row;
            if (sy < 0 || sy >= s.height)
                continue;
            for (int col = 0; col < width; ++col) {
                const int sx = x + col;
                if (sx >= 0 && sx < s.width)
                    out.pixels[size_t(row) * size_t(width) + size_t(col)] =
                        s.pixels[size_t(sy) * size_t(s.width) + size_t(sx)];
            }
        }
        return true;
    }

    bool cursor(CursorShape &out) override
    {
        FakeScreen &s = screen();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.hasCursor)
            return false;
        out = s.cursor;
        return true;
    }
};

} // namespace

void fakeScreenReset(int width, int height)
{
    FakeScreen &s = screen();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A size of zero or less becomes 1, so the desktop always has at least one pixel.
    s.width = width > 0 ? width : 1;
    s.height = height > 0 ? height : 1;
    s.pixels.assign(size_t(s.width) * size_t(s.height), 0xFF000000u);
    s.readable = true;
    s.hasCursor = false;
    s.cursor = CursorShape();
    s.grabs.clear();
}

void fakeScreenFill(int x, int y, int width, int height, uint32_t argb)
{
    FakeScreen &s = screen();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Clipped to the desktop on all sides: x = -5 with width 10 paints columns 0 to 4.
    for (int row = y < 0 ? 0 : y; row < y + height && row < s.height; ++row)
        for (int col = x < 0 ? 0 : x; col < x + width && col < s.width; ++col)
            s.pixels[size_t(row) * size_t(s.width) + size_t(col)] = argb;
}

uint32_t fakeScreenPixel(int x, int y)
{
    FakeScreen &s = screen();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (x < 0 || y < 0 || x >= s.width || y >= s.height)
        return 0;
    return s.pixels[size_t(y) * size_t(s.width) + size_t(x)];
}

void fakeScreenSetCursor(const CursorShape &shape)
{
    FakeScreen &s = screen();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cursor = shape;
    s.hasCursor = true;
}

void fakeScreenClearCursor()
{
    FakeScreen &s = screen();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The stored shape stays but is no longer reported until one is set again.
    s.hasCursor = false;
}

void fakeScreenSetReadable(bool readable)
{
    FakeScreen &s = screen();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Affects grab() only; desktopSize() and cursor() keep answering.
    s.readable = readable;
}

int fakeScreenGrabCount()
{
    FakeScreen &s = screen();
    std::lock_guard<std::mutex> lock(s.mutex);
    return int(s.grabs.size());
}

FakeGrab fakeScreenGrabAt(int index)
{
    FakeScreen &s = screen();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (index < 0 || index >= int(s.grabs.size()))
        return {0, 0, 0, 0};
    return s.grabs[size_t(index)];
}

std::unique_ptr<ScreenGrabber> createFakeScreenGrabber() { return std::make_unique<FakeScreenGrabber>(); }
