// The X11 screen grabber. Pixels come from the root window of one screen
// (the default one unless another is asked for): through a shared-memory image when the server offers MIT-SHM on
// this machine (one copy, no socket traffic), else through XGetImage. The
// root holds only what is visible, so covered parts of a window read as
// whatever covers them. Pixel values are turned into 0xAARRGGBB by the
// visual's channel masks, so 24/32-bit, 16-bit and 15-bit servers all work.
#include "screengrab_x11conn.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
// X.h names a constant after our cursor type.
#undef CursorShape

#include "screengrab.h"
#include "screengrab_fake.h"
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// One channel of the visual: where its bits lie and how to widen them to 8.
struct Channel {
    unsigned long mask = 0;
    int shift = 0;
    unsigned long max = 0;

    explicit Channel(unsigned long m = 0) : mask(m)
    {
        if (!mask)
            return;
        while (!((mask >> shift) & 1))
            ++shift;
        max = mask >> shift;
    }
    uint32_t eight(unsigned long pixel) const
    {
        if (!max)
            return 0;
        const unsigned long v = (pixel & mask) >> shift;
        return uint32_t((v * 255 + max / 2) / max);
    }
};

// Converts the rows of an XImage (any depth the server uses for true or
// direct colour) into ARGB words at (dx, dy) of out.
void convertImage(XImage *image, const Channel &r, const Channel &g, const Channel &b, GrabbedImage &out, int dx,
                  int dy)
{
    const int w = image->width;
    const int h = image->height;
    const bool plain32 = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && r.mask == 0xFF0000 &&
                         g.mask == 0xFF00 && b.mask == 0xFF;
    for (int row = 0; row < h; ++row) {
        uint32_t *dst = out.pixels.data() + size_t(dy + row) * size_t(out.width) + size_t(dx);
        const uint8_t *src =
            reinterpret_cast<const uint8_t *>(image->data) + size_t(row) * size_t(image->bytes_per_line);
        if (plain32) {
            const uint32_t *s = reinterpret_cast<const uint32_t *>(src);
            for (int col = 0; col < w; ++col)
                dst[col] = s[col] | 0xFF000000u;
            continue;
        }
        const int bytes = image->bits_per_pixel / 8;
        for (int col = 0; col < w; ++col) {
            const uint8_t *p = src + size_t(col) * size_t(bytes);
            unsigned long pixel = 0;
            if (image->byte_order == LSBFirst) {
                for (int i = bytes - 1; i >= 0; --i)
                    pixel = (pixel << 8) | p[i];
            } else {
                for (int i = 0; i < bytes; ++i)
                    pixel = (pixel << 8) | p[i];
            }
            dst[col] = 0xFF000000u | (r.eight(pixel) << 16) | (g.eight(pixel) << 8) | b.eight(pixel);
        }
    }
}

class X11ScreenGrabber : public ScreenGrabber {
public:
    X11ScreenGrabber(Display *display, int screen) : m_display(display)
    {
        m_screen = screen >= 0 && screen < ScreenCount(m_display) ? screen : DefaultScreen(m_display);
        m_root = RootWindow(m_display, m_screen);
        m_visual = DefaultVisual(m_display, m_screen);
        m_depth = DefaultDepth(m_display, m_screen);
        m_red = Channel(m_visual->red_mask);
        m_green = Channel(m_visual->green_mask);
        m_blue = Channel(m_visual->blue_mask);
        int eventBase = 0, errorBase = 0;
        m_fixes = XFixesQueryExtension(m_display, &eventBase, &errorBase);
        attachSharedMemory();
    }

    ~X11ScreenGrabber() override
    {
        if (m_shmAttached) {
            XShmDetach(m_display, &m_shm);
            XSync(m_display, False);
        }
        if (m_shm.shmaddr && m_shm.shmaddr != reinterpret_cast<char *>(-1))
            shmdt(m_shm.shmaddr);
        XCloseDisplay(m_display);
    }

    bool desktopSize(int &width, int &height) override
    {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, m_root, &attributes))
            return false;
        width = attributes.width;
        height = attributes.height;
        return true;
    }

    bool grab(int x, int y, int width, int height, GrabbedImage &out) override
    {
        if (width <= 0 || height <= 0 || !trueColour())
            return false;
        int rootW = 0, rootH = 0;
        if (!desktopSize(rootW, rootH))
            return false;
        out.width = width;
        out.height = height;
        out.pixels.assign(size_t(width) * size_t(height), 0xFF000000u);
        // The server reads only inside the root; the rest stays black.
        const int left = std::max(x, 0), top = std::max(y, 0);
        const int right = int(std::min<int64_t>(int64_t(x) + width, rootW));
        const int bottom = int(std::min<int64_t>(int64_t(y) + height, rootH));
        if (right <= left || bottom <= top)
            return true;
        const int w = right - left, h = bottom - top;
        if (m_shmAttached && size_t(w) * size_t(h) * 4 <= m_shmBytes &&
            grabShared(left, top, w, h, out, left - x, top - y))
            return true;
        XImage *image = XGetImage(m_display, m_root, left, top, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        if (!image)
            return false;
        convertImage(image, m_red, m_green, m_blue, out, left - x, top - y);
        XDestroyImage(image);
        return true;
    }

    bool cursor(CursorShape &out) override
    {
        if (!m_fixes)
            return false;
        XFixesCursorImage *image = XFixesGetCursorImage(m_display);
        if (!image)
            return false;
        fitCursor(image, out);
        XFree(image);
        return true;
    }

private:
    bool trueColour() const { return m_visual->c_class == TrueColor || m_visual->c_class == DirectColor; }

    // One segment as large as the whole root; every grab reads into its start.
    void attachSharedMemory()
    {
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (!XShmQueryVersion(m_display, &major, &minor, &pixmaps) || std::getenv("KORVALIN_NO_SHM"))
            return;
        int w = 0, h = 0;
        if (!desktopSize(w, h))
            return;
        m_shmBytes = size_t(w) * size_t(h) * 4;
        m_shm.shmid = shmget(IPC_PRIVATE, m_shmBytes, IPC_CREAT | 0600);
        if (m_shm.shmid < 0)
            return;
        m_shm.shmaddr = static_cast<char *>(shmat(m_shm.shmid, nullptr, 0));
        // Marked for removal now: it goes when both sides have detached,
        // even if this process dies.
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (m_shm.shmaddr == reinterpret_cast<char *>(-1)) {
            m_shm.shmaddr = nullptr;
            return;
        }
        m_shm.readOnly = False;
        X11ErrorTrap trap(m_display);
        XShmAttach(m_display, &m_shm);
        // A server on another machine cannot reach the segment.
        m_shmAttached = !trap.failed();
    }

    bool grabShared(int left, int top, int w, int h, GrabbedImage &out, int dx, int dy)
    {
        XImage *image = XShmCreateImage(m_display, m_visual, unsigned(m_depth), ZPixmap, m_shm.shmaddr, &m_shm,
                                        unsigned(w), unsigned(h));
        if (!image)
            return false;
        bool ok;
        {
            X11ErrorTrap trap(m_display);
            ok = XShmGetImage(m_display, m_root, image, left, top, AllPlanes) && !trap.failed();
        }
        if (ok)
            convertImage(image, m_red, m_green, m_blue, out, dx, dy);
        image->data = nullptr; // the segment is ours, not the image's
        XDestroyImage(image);
        return ok;
    }

    // XFixes gives premultiplied ARGB in longs; the interface wants straight
    // alpha and at most 32 x 32, so a larger cursor is scaled down (nearest
    // pixel) with its hot spot.
    static void fitCursor(const XFixesCursorImage *image, CursorShape &out)
    {
        const int sw = std::max<int>(image->width, 1), sh = std::max<int>(image->height, 1);
        const int largest = std::max(sw, sh);
        const int w = largest > 32 ? std::max(1, sw * 32 / largest) : sw;
        const int h = largest > 32 ? std::max(1, sh * 32 / largest) : sh;
        out.width = w;
        out.height = h;
        out.hotX = std::min(w - 1, int(image->xhot) * w / sw);
        out.hotY = std::min(h - 1, int(image->yhot) * h / sh);
        out.x = image->x;
        out.y = image->y;
        out.serial = image->cursor_serial;
        out.pixels.assign(size_t(w) * size_t(h), 0);
        if (!image->pixels || image->width == 0 || image->height == 0)
            return;
        for (int row = 0; row < h; ++row) {
            for (int col = 0; col < w; ++col) {
                const int sx = col * sw / w, sy = row * sh / h;
                const uint32_t p = uint32_t(image->pixels[size_t(sy) * image->width + size_t(sx)]);
                const uint32_t a = p >> 24;
                uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                if (a && a < 255) {
                    r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
                    g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
                    b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
                } else if (!a) {
                    r = g = b = 0;
                }
                out.pixels[size_t(row) * size_t(w) + size_t(col)] = (a << 24) | (r << 16) | (g << 8) | b;
            }
        }
    }

    Display *m_display;
    int m_screen = 0;
    Window m_root = 0;
    Visual *m_visual = nullptr;
    int m_depth = 0;
    Channel m_red, m_green, m_blue;
    bool m_fixes = false;
    XShmSegmentInfo m_shm = {};
    size_t m_shmBytes = 0;
    bool m_shmAttached = false;
};

} // namespace

std::unique_ptr<ScreenGrabber> createScreenGrabber(int screen)
{
    const char *which = std::getenv("KORVALIN_SCREEN");
    if (which && std::strcmp(which, "fake") == 0)
        return createFakeScreenGrabber();
    Display *display = openX11Display();
    if (!display)
        return nullptr;
    return std::make_unique<X11ScreenGrabber>(display, screen);
}
