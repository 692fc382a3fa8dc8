// The X11 grabber against a real X server: known colour blocks in a window
// of our own, read back through shared memory and through XGetImage, at
// 24 and 16 bits per pixel, and the same rectangle as ffmpeg's x11grab
// reads it; the cursor as XFixes reports it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef CursorShape

#include "screengrab.h"
#include "screengrab_fake.h"
#include "x11_fixture.h"
#include "test_folder_path.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct Block {
    // Relative to the window, not to the desktop; rgb is 0xRRGGBB.
    int x, y, w, h;
    uint32_t rgb;
};

// A window at (40, 30) of 200 x 120 painted with these blocks.
const Block kBlocks[] = {
    {0, 0, 100, 60, 0xFF0000},   {100, 0, 100, 60, 0x00FF00}, {0, 60, 100, 60, 0x0000FF},
    {100, 60, 50, 60, 0xFFFFFF}, {150, 60, 50, 60, 0x808040},
};
constexpr int kWinX = 40, kWinY = 30, kWinW = 200, kWinH = 120;

// Turns 0xRRGGBB into the pixel value of the screen's own format, so the same blocks can be
// painted at 24 and 16 bits. X colour channels have 16 bits: times 257 maps 0xFF to 0xFFFF and
// 0x80 to 0x8080. At 16 bits XAllocColor settles for the nearest colour the screen can show.
unsigned long pixelFor(Display *d, uint32_t rgb)
{
    XColor c;
    c.red = uint16_t(((rgb >> 16) & 0xFF) * 257);
    c.green = uint16_t(((rgb >> 8) & 0xFF) * 257);
    c.blue = uint16_t((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
    return c.pixel;
}

// Opens a painted, mapped window and keeps the connection for the test.
class PaintedWindow {
public:
    bool open()
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return false;
        XSetWindowAttributes a;
        // Keeps a window manager from moving or framing the window, as the tests count on its
        // exact place.
        a.override_redirect = True;
        a.background_pixel = BlackPixel(m_display, DefaultScreen(m_display));
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), kWinX, kWinY, kWinW, kWinH, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        // Selected before the window is mapped, otherwise the first Expose could be missed and the
        // loop below would wait forever.
        XSelectInput(m_display, m_window, ExposureMask);
        XMapWindow(m_display, m_window);
        XEvent e;
        // What is drawn into a window before it is visible is lost, so painting waits for the
        // first Expose.
        do
            XNextEvent(m_display, &e);
        while (e.type != Expose);
        paint();
        return true;
    }
    void paint()
    {
        GC gc = XCreateGC(m_display, m_window, 0, nullptr);
        for (const Block &b : kBlocks) {
            XSetForeground(m_display, gc, pixelFor(m_display, b.rgb));
            XFillRectangle(m_display, m_window, gc, b.x, b.y, unsigned(b.w), unsigned(b.h));
        }
        XFreeGC(m_display, gc);
        // Waits until the server has carried out the drawing; without it the requests could still
        // sit in this connection's buffer while another client reads the screen.
        XSync(m_display, False);
    }
    ~PaintedWindow()
    {
        // Closing the connection also destroys the window, so the blocks stay on the screen only
        // as long as this object lives. The pointer is null if open() was not called or failed.
        if (m_display)
            XCloseDisplay(m_display);
    }
    Display *display() const { return m_display; }
    Window window() const { return m_window; }

private:
    Display *m_display = nullptr;
    Window m_window = 0;
};

// The largest difference over red, green and blue; the top byte is ignored. For 0x848242 against
// 0x808040 the channels differ by 4, 2 and 2, which gives 4.
int channelError(uint32_t a, uint32_t b)
{
    int worst = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int d = std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF));
        worst = std::max(worst, d);
    }
    return worst;
}

struct DepthCase {
    const char *name;
    const char *screen;
    int tolerance; // per channel, for colours the depth cannot hold exactly
    const char *noShm; // KORVALIN_NO_SHM value or null
};

class GrabberDepths : public ::testing::TestWithParam<DepthCase> { };

TEST_P(GrabberDepths, ReadsTheBlocksAndBlackOutsideTheDesktop)
{
    const DepthCase &c = GetParam();
    XvfbServer server;
    ASSERT_TRUE(server.start({c.screen}));
    // Has to come before the window and the grabber are made: XOpenDisplay(nullptr) takes the
    // server from the environment.
    server.makeCurrent();
    // Set or cleared in every case, because the environment outlives a case when several run in
    // one process.
    if (c.noShm)
        setenv("KORVALIN_NO_SHM", "1", 1);
    else
        unsetenv("KORVALIN_NO_SHM");
    unsetenv("KORVALIN_SCREEN");
    PaintedWindow window;
    ASSERT_TRUE(window.open());
    std::unique_ptr<ScreenGrabber> grabber = createScreenGrabber();
    ASSERT_TRUE(grabber);
    int w = 0, h = 0;
    ASSERT_TRUE(grabber->desktopSize(w, h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);

    GrabbedImage image;
    ASSERT_TRUE(grabber->grab(kWinX, kWinY, kWinW, kWinH, image));
    ASSERT_EQ(image.width, kWinW);
    ASSERT_EQ(image.height, kWinH);
    for (const Block &b : kBlocks) {
        // Pure primaries and white survive every depth exactly.
        const bool exact = b.rgb != 0x808040;
        // Every seventh pixel is sampled, starting with the block's first row and column, so a
        // picture shifted right or down by one pixel is noticed at the block edges.
        for (int y = b.y; y < b.y + b.h; y += 7)
            for (int x = b.x; x < b.x + b.w; x += 7) {
                const uint32_t got = image.pixels[size_t(y) * kWinW + size_t(x)];
                ASSERT_EQ(got >> 24, 0xFFu);
                ASSERT_LE(channelError(got, b.rgb), exact ? 0 : c.tolerance)
                    << std::hex << got << " for " << b.rgb << " at " << std::dec << x << "," << y;
            }
    }

    // A rectangle hanging over the bottom-right corner: the outside is black,
    // the inside still read.
    ASSERT_TRUE(grabber->grab(600, 440, 80, 80, image));
    // Only 40 x 40 pixels of this rectangle lie on the 640 x 480 desktop; its last pixel would be
    // desktop (679, 519).
    EXPECT_EQ(image.pixels[size_t(79) * 80 + 79], 0xFF000000u);
    ASSERT_TRUE(grabber->grab(-20, -10, 100, 60, image));
    EXPECT_EQ(image.pixels[0], 0xFF000000u);
    // Desktop column 0 is image column 20 and desktop row 0 is image row 10. The sample at column
    // 65, row 45 is therefore desktop (45, 35), which is (5, 5) in the window's red block.
    EXPECT_EQ(channelError(image.pixels[size_t(10 + kWinY + 5) * 100 + size_t(20 + kWinX + 5)], 0xFF0000), 0);
    EXPECT_FALSE(grabber->grab(0, 0, 0, 10, image));
    unsetenv("KORVALIN_NO_SHM");
}

// The tolerance of 8 is one step of a five-bit channel (256 / 32); only the mixed colour 0x808040
// makes use of it. Each depth runs with shared memory allowed and with it turned off.
INSTANTIATE_TEST_SUITE_P(Depths, GrabberDepths,
                         ::testing::Values(DepthCase{"Depth24Shm", "0 640x480x24", 0, nullptr},
                                           DepthCase{"Depth24GetImage", "0 640x480x24", 0, "1"},
                                           DepthCase{"Depth16Shm", "0 640x480x16", 8, nullptr},
                                           DepthCase{"Depth16GetImage", "0 640x480x16", 8, "1"}),
                         [](const ::testing::TestParamInfo<DepthCase> &i) { return std::string(i.param.name); });

TEST(Grabber, EqualsFfmpegX11grabOfTheSameRectangle)
{
    XvfbServer server;
    ASSERT_TRUE(server.start({"0 640x480x24"}));
    server.makeCurrent();
    unsetenv("KORVALIN_SCREEN");
    PaintedWindow window;
    ASSERT_TRUE(window.open());
    std::unique_ptr<ScreenGrabber> grabber = createScreenGrabber();
    ASSERT_TRUE(grabber);
    GrabbedImage image;
    // Starts inside the window and runs across parts of all five blocks, so swapped channels or a
    // shifted origin would differ from ffmpeg's picture.
    ASSERT_TRUE(grabber->grab(kWinX + 10, kWinY + 20, 160, 90, image));

    const std::string raw = testsupport::testFilePath("x11grab.bgra");
    // A file left by an earlier run would otherwise be compared if ffmpeg wrote nothing.
    std::remove(raw.c_str());
    ChildPid ffmpeg;
    ASSERT_TRUE(ffmpeg.start({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                              "160x90", "-i",
                              server.display() + "+" + std::to_string(kWinX + 10) + "," + std::to_string(kWinY + 20),
                              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", raw}));
    // At most about 30 s; stop() then ends an ffmpeg that hangs, and the size check below catches
    // an incomplete file.
    for (int i = 0; i < 3000 && ffmpeg.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ffmpeg.stop();
    FILE *f = std::fopen(raw.c_str(), "rb");
    ASSERT_TRUE(f);
    std::vector<uint32_t> theirs(size_t(160) * 90);
    const size_t n = std::fread(theirs.data(), 4, theirs.size(), f);
    std::fclose(f);
    ASSERT_EQ(n, theirs.size());
    // The bytes B, G, R, A read as a little-endian word give 0xAARRGGBB, the grabber's layout. The
    // top byte is masked out, as only the colours are compared.
    for (size_t i = 0; i < theirs.size(); ++i)
        ASSERT_EQ(image.pixels[i] & 0xFFFFFFu, theirs[i] & 0xFFFFFFu) << "pixel " << i;
}

// A two-colour pixmap cursor: the set bits of the shape red, the rest of
// the mask blue, outside the mask transparent.
Cursor makeCursor(Display *d, Window w, int size, int hotX, int hotY)
{
    // Bitmap rows are padded to whole bytes: 2 bytes for 16 pixels, 8 for 64.
    const int stride = (size + 7) / 8;
    std::vector<char> shape(size_t(stride) * size, 0), mask(size_t(stride) * size, 0);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // The lowest bit is the leftmost pixel, as XCreateBitmapFromData expects. The mask
            // covers the left half and the shape the left quarter: at size 16, columns 0 to 3 are
            // red, 4 to 7 blue and 8 to 15 transparent.
            if (x < size / 2)
                mask[size_t(y * stride + x / 8)] |= char(1 << (x % 8));
            if (x < size / 4)
                shape[size_t(y * stride + x / 8)] |= char(1 << (x % 8));
        }
    Pixmap ps = XCreateBitmapFromData(d, w, shape.data(), unsigned(size), unsigned(size));
    Pixmap pm = XCreateBitmapFromData(d, w, mask.data(), unsigned(size), unsigned(size));
    XColor fg, bg;
    fg.red = 0xFFFF;
    fg.green = 0;
    fg.blue = 0;
    bg.red = 0;
    bg.green = 0;
    bg.blue = 0xFFFF;
    Cursor c = XCreatePixmapCursor(d, ps, pm, &fg, &bg, unsigned(hotX), unsigned(hotY));
    // The cursor no longer needs its pixmaps once it has been created.
    XFreePixmap(d, ps);
    XFreePixmap(d, pm);
    return c;
}

TEST(Grabber, CursorShapeHotSpotPositionAndSerial)
{
    XvfbServer server;
    ASSERT_TRUE(server.start({"0 640x480x24"}));
    server.makeCurrent();
    unsetenv("KORVALIN_SCREEN");
    PaintedWindow window;
    ASSERT_TRUE(window.open());
    Display *d = window.display();
    Cursor small = makeCursor(d, window.window(), 16, 3, 5);
    XDefineCursor(d, window.window(), small);
    // The cursor belongs to the window, so the server shows it only while the pointer is inside;
    // (50, 40) in the window is well within.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, kWinX + 50, kWinY + 40);
    XSync(d, False);
    std::unique_ptr<ScreenGrabber> grabber = createScreenGrabber();
    ASSERT_TRUE(grabber);
    CursorShape shape;
    ASSERT_TRUE(grabber->cursor(shape));
    EXPECT_EQ(shape.width, 16);
    EXPECT_EQ(shape.height, 16);
    EXPECT_EQ(shape.hotX, 3);
    EXPECT_EQ(shape.hotY, 5);
    // The position is that of the hot spot, where the pointer was put, not the picture's top-left
    // corner, which lies 3 left and 5 above.
    EXPECT_EQ(shape.x, kWinX + 50);
    EXPECT_EQ(shape.y, kWinY + 40);
    EXPECT_EQ(shape.pixels[0], 0xFFFF0000u); // shape bit: foreground
    EXPECT_EQ(shape.pixels[6], 0xFF0000FFu); // mask only: background
    EXPECT_EQ(shape.pixels[15] >> 24, 0u); // outside the mask
    // Kept aside because the same shape object is filled again below.
    const uint64_t first = shape.serial;

    // Larger than the 32 x 32 a shape may have, with a hot spot at column 40: the column too has
    // to be brought inside the smaller picture.
    Cursor big = makeCursor(d, window.window(), 64, 40, 20);
    XDefineCursor(d, window.window(), big);
    XSync(d, False);
    ASSERT_TRUE(grabber->cursor(shape));
    EXPECT_NE(shape.serial, first);
    EXPECT_LE(shape.width, 32);
    EXPECT_LE(shape.height, 32);
    EXPECT_LT(shape.hotX, shape.width);
    EXPECT_LT(shape.hotY, shape.height);
    XFreeCursor(d, small);
    XFreeCursor(d, big);
}

TEST(FakeScreen, PaintsGrabsAndRecordsRectangles)
{
    // Read when the grabber is created, so it is set first; no X server is started for this test.
    setenv("KORVALIN_SCREEN", "fake", 1);
    fakeScreenReset(64, 48);
    fakeScreenFill(10, 10, 4, 4, 0xFF123456u);
    std::unique_ptr<ScreenGrabber> grabber = createScreenGrabber();
    ASSERT_TRUE(grabber);
    GrabbedImage image;
    ASSERT_TRUE(grabber->grab(8, 8, 60, 4, image));
    // The grab starts at (8, 8), so the square painted at (10, 10) begins at column 2, row 2 of a
    // picture 60 wide.
    EXPECT_EQ(image.pixels[2 * 60 + 2], 0xFF123456u);
    // Column 59 is desktop column 67, past the 64 the fake screen has.
    EXPECT_EQ(image.pixels[2 * 60 + 59], 0xFF000000u); // beyond the desktop
    ASSERT_EQ(fakeScreenGrabCount(), 1);
    EXPECT_EQ(fakeScreenGrabAt(0).width, 60);
    CursorShape shape;
    EXPECT_FALSE(grabber->cursor(shape));
    // From here a grab has to report failure, although its rectangle lies fully on the desktop.
    fakeScreenSetReadable(false);
    EXPECT_FALSE(grabber->grab(0, 0, 4, 4, image));
    unsetenv("KORVALIN_SCREEN");
}

} // namespace
