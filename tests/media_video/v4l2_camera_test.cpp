// The V4L2 camera code against scripted devices that answer by the V4L2
// rules (S_FMT adjusts the request and returns what the device will
// deliver): the format negotiation, the sizes and info texts of the camera
// object, the frame rate a device reports or leaves out, and frames copied
// from padded rows.
#include "CVideoIn.h"
#include "camera_v4l2.h"
#include "colorconv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct ScriptedMode {
    uint32_t fourcc;
    int width, height;
};

// One capture device: its modes, its row padding and its frame interval.
class ScriptedDevice : public V4l2Syscalls {
public:
    std::string card = "Scripted Camera";
    // Must hold at least one entry before S_FMT arrives, because the first one supplies the
    // fallback format.
    std::vector<ScriptedMode> modes;
    int padding = 0; // bytes after each row
    bool reportsRate = true; // false: G_PARM gives 0/0
    uint8_t fill = 0;

    std::vector<std::string> nodes() override { return {"/dev/video0"}; }
    int open(const std::string &) override { return 42; }
    int close(int) override { return 0; }
    int ioctl(int, unsigned long request, void *arg) override
    {
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto *cap = static_cast<v4l2_capability *>(arg);
            std::memset(cap, 0, sizeof *cap);
            // The memset above and the size less one keep the name terminated; a name over 31
            // characters would come back cut and no longer equal card.
            std::strncpy(reinterpret_cast<char *>(cap->card), card.c_str(), sizeof cap->card - 1);
            cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
            cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto *f = static_cast<v4l2_format *>(arg);
            // Unknown formats fall back to the first; the size to the
            // largest mode that fits the request, else the smallest.
            uint32_t fourcc = modes[0].fourcc;
            for (const ScriptedMode &m : modes)
                if (m.fourcc == f->fmt.pix.pixelformat)
                    fourcc = m.fourcc;
            const ScriptedMode *best = nullptr, *smallest = nullptr;
            // With uvcLike's modes an MJPEG request for 1300x800 gets 1280x720, the largest that
            // fits both ways, while 352x288 fits none and gets 640x480, the smallest.
            for (const ScriptedMode &m : modes) {
                if (m.fourcc != fourcc)
                    continue;
                if (!smallest || m.width * m.height < smallest->width * smallest->height)
                    smallest = &m;
                const bool fits = m.width <= int(f->fmt.pix.width) && m.height <= int(f->fmt.pix.height);
                if (fits && (!best || m.width * m.height > best->width * best->height))
                    best = &m;
            }
            if (!best)
                best = smallest;
            f->fmt.pix.pixelformat = fourcc;
            f->fmt.pix.width = uint32_t(best->width);
            f->fmt.pix.height = uint32_t(best->height);
            // Each S_FMT replaces the mode, so DQBUF builds its frame from the last one
            // negotiated.
            current = *best;
            const int bpp = fourcc == V4L2_PIX_FMT_BGR24 ? 3 : fourcc == V4L2_PIX_FMT_YUYV ? 2 : 1;
            f->fmt.pix.bytesperline = uint32_t(best->width * bpp + padding);
            f->fmt.pix.sizeimage = f->fmt.pix.bytesperline * uint32_t(best->height);
            return 0;
        }
        case VIDIOC_S_PARM: return 0;
        case VIDIOC_G_PARM: {
            auto *p = static_cast<v4l2_streamparm *>(arg);
            p->parm.capture.timeperframe.numerator = reportsRate ? 1 : 0;
            p->parm.capture.timeperframe.denominator = reportsRate ? 25 : 0;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto *r = static_cast<v4l2_requestbuffers *>(arg);
            // A count of 0 asks to release the buffers and must stay 0. Other counts are answered
            // with 2, the least that lets DQBUF hand out index 1.
            if (r->count)
                r->count = 2;
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto *b = static_cast<v4l2_buffer *>(arg);
            b->length = 8 << 20;
            // Offsets lie 8 MiB, or 2^23 bytes, apart, so that mmap can recover the index by
            // shifting: buffer 1 is at 8388608, and 8388608 >> 23 is 1.
            b->m.offset = b->index * (8u << 20);
            return 0;
        }
        case VIDIOC_QBUF:
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: return 0;
        case VIDIOC_DQBUF: {
            // One frame per poll: a second dequeue before the next poll gets EAGAIN, as from a
            // non-blocking device with no filled buffer.
            if (dequeued) {
                errno = EAGAIN;
                return -1;
            }
            dequeued = true;
            auto *b = static_cast<v4l2_buffer *>(arg);
            // Index 1 rather than 0, so code that ignored the returned index would read the
            // untouched buffer 0. Buffer 1 must be mapped by now, since the bytes go straight into
            // that mapping.
            b->index = 1;
            const int bpp = current.fourcc == V4L2_PIX_FMT_BGR24 ? 3 : 2;
            b->bytesused = uint32_t((current.width * bpp + padding) * current.height);
            uint8_t *p = static_cast<uint8_t *>(buffers[1]);
            // Picture bytes hold their row number modulo 256, so row 300 holds 44, and padding
            // holds 0xEE; a copy with the wrong stride shifts these values and shows up.
            for (int r = 0; r < current.height; ++r)
                for (int x = 0; x < current.width * bpp + padding; ++x)
                    p[r * (current.width * bpp + padding) + x] = x < current.width * bpp ? uint8_t(r) : 0xEE;
            return 0;
        }
        }
        errno = EINVAL;
        return -1;
    }
    void *mmap(size_t length, int, off_t offset) override
    {
        // Anonymous memory, because the descriptor is not a real one. It starts zeroed and is a
        // genuine mapping, so munmap below can pass its address to the system.
        void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        buffers[int(offset >> 23)] = p;
        return p;
    }
    int munmap(void *address, size_t length) override { return ::munmap(address, length); }
    int poll(pollfd *fds, int, int) override
    {
        // The caller must pass two entries. The first reports a frame at once whatever the
        // timeout, the second never fires, and clearing dequeued lets the next DQBUF succeed.
        fds[0].revents = POLLIN;
        fds[1].revents = 0;
        dequeued = false;
        return 1;
    }

private:
    ScriptedMode current{};
    std::map<int, void *> buffers;
    bool dequeued = false;
};

ScriptedDevice uvcLike()
{
    ScriptedDevice d;
    d.card = "UVC Camera";
    d.modes = {{V4L2_PIX_FMT_YUYV, 320, 240},
               {V4L2_PIX_FMT_YUYV, 640, 480},
               {V4L2_PIX_FMT_MJPEG, 640, 480},
               {V4L2_PIX_FMT_MJPEG, 1280, 720},
               {V4L2_PIX_FMT_MJPEG, 1920, 1080}};
    return d;
}

TEST(V4l2Camera, NegotiationSizesAndInfo)
{
    ScriptedDevice bgrOnly;
    bgrOnly.modes = {{V4L2_PIX_FMT_BGR24, 640, 480}};
    ScriptedDevice uvc = uvcLike();
    struct Row {
        const char *name;
        ScriptedDevice *device;
        int w, h;
        // The text names the captured size only where it differs from the asked one: 640x384 gets
        // 640x480 appended, 1280x720 gets nothing.
        const char *info;
        int capturedW, capturedH;
    } rows[] = {
        {"UVC at 640x480 prefers YUY2", &uvc, 640, 480, "Capture Mode: YUV 4:2:2", 640, 480},
        {"UVC at 640x384 asks 640x480", &uvc, 640, 384, "Capture Mode: YUV 4:2:2 640x480", 640, 480},
        {"UVC at 1280x720 prefers MJPEG", &uvc, 1280, 720, "Capture Mode: MJPEG", 1280, 720},
        {"UVC at 1920x1080", &uvc, 1920, 1080, "Capture Mode: MJPEG", 1920, 1080},
        {"UVC at 352x288 asks 1920x1080", &uvc, 352, 288, "Capture Mode: MJPEG 1920x1080", 1920, 1080},
        {"RGB only", &bgrOnly, 640, 480, "Capture Mode: RGB 24 bit", 640, 480},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<CameraSystem> system = makeV4l2CameraSystem(*row.device);
        // Takes a plain pointer while the unique_ptr keeps ownership, so it is set back to null
        // before system is destroyed at the end of the round.
        setCameraSystem(system.get());
        CVideoIn in;
        // A name that matches no camera is no error: Init succeeds and, as the check on
        // currentDevice shows, takes the one camera there is.
        EXPECT_TRUE(in.Init(row.w, row.h, 15, QStringLiteral("no such camera")));
        EXPECT_EQ(in.info(), QString::fromLatin1(row.info));
        EXPECT_EQ(in.currentDevice(), QString::fromStdString(row.device->card));
        EXPECT_EQ(in.captureDevices(), QStringList{QString::fromStdString(row.device->card)});
        // The device's 1/25 s wins over the 15 asked for; after Exit the rate returns to 30 and
        // the device name to empty.
        EXPECT_FLOAT_EQ(in.frameRate(), 25.0f);
        in.Exit();
        EXPECT_EQ(in.currentDevice(), QString());
        EXPECT_FLOAT_EQ(in.frameRate(), 30.0f);
        setCameraSystem(nullptr);
    }
}

// Padded rows and no reported interval: rows are packed for the
// converter, the rate is the one asked; each output row keeps its value.
TEST(V4l2Camera, PaddedRowsAreCopiedPacked)
{
    ScriptedDevice padded;
    padded.modes = {{V4L2_PIX_FMT_YUYV, 640, 480}};
    padded.padding = 64;
    padded.reportsRate = false;
    std::unique_ptr<CameraSystem> system = makeV4l2CameraSystem(padded);
    setCameraSystem(system.get());
    CVideoIn in;
    ASSERT_TRUE(in.Init(640, 480, 15, QString()));
    // The 0/0 interval yields no rate, so the 15 passed to Init is reported.
    EXPECT_FLOAT_EQ(in.frameRate(), 15.0f);
    uint8_t *picture = nullptr;
    ASSERT_EQ(in.nextFrame(&picture), 0);
    // The step of 97 samples seven columns of each row. Were the padding taken for picture data,
    // row 1 would start with 238 (0xEE) instead of 1.
    for (int r = 0; r < 480; ++r)
        for (int x = 0; x < 640; x += 97)
            ASSERT_EQ(picture[r * 640 + x], uint8_t(r)) << r << "," << x;
    in.Exit();
    EXPECT_EQ(in.nextFrame(&picture), 1);
    setCameraSystem(nullptr);
}

TEST(V4l2Camera, BgrRowsArriveBottomUpForTheConverter)
{
    ScriptedDevice bgr;
    bgr.modes = {{V4L2_PIX_FMT_BGR24, 320, 240}};
    std::unique_ptr<CameraSystem> system = makeV4l2CameraSystem(bgr);
    setCameraSystem(system.get());
    CVideoIn in;
    ASSERT_TRUE(in.Init(320, 240, 30, QString()));
    uint8_t *picture = nullptr;
    ASSERT_EQ(in.nextFrame(&picture), 0);
    // Grey rows of value r: luma of row r is about r, top row first.
    EXPECT_LE(picture[0], 1);
    // Upside-down output would show 239 - 200 = 39 here and 239 at the first pixel. The tolerance
    // of 3 leaves room for rounding in the conversion to luma.
    EXPECT_NEAR(picture[200 * 320 + 10], 200, 3);
    in.Exit();
    setCameraSystem(nullptr);
}

// The real thing, where this machine has one: the first capture node is
// opened through the real system calls at 640x480, negotiates a mode and
// delivers pictures at the send size. Skipped, saying so, where there is
// no /dev/video* node or none of them captures.
TEST(V4l2Camera, RealDeviceDeliversPictures)
{
    // QDir::System is needed, as device nodes are neither plain files nor directories and would be
    // left out otherwise.
    const QFileInfoList nodes = QDir("/dev").entryInfoList({"video*"}, QDir::System);
    if (nodes.isEmpty())
        GTEST_SKIP() << "no /dev/video* node on this machine: the real-camera test needs a camera";
    if (std::none_of(nodes.begin(), nodes.end(), [](const QFileInfo &f) { return f.isReadable(); }))
        GTEST_SKIP() << "the /dev/video* nodes are not readable by this user";
    std::unique_ptr<CameraSystem> system = makeV4l2CameraSystem(linuxV4l2Syscalls());
    const std::vector<std::string> cameras = system->list();
    if (cameras.empty())
        GTEST_SKIP() << "no /dev/video* node offers video capture with streaming";
    setCameraSystem(system.get());
    CVideoIn in;
    ASSERT_TRUE(in.Init(640, 480, 15, QString::fromStdString(cameras.front())));
    EXPECT_EQ(in.currentDevice(), QString::fromStdString(cameras.front()));
    EXPECT_TRUE(in.info().startsWith("Capture Mode: ")) << in.info().toStdString();
    EXPECT_GT(in.frameRate(), 0.0f);
    int got = 0;
    // Failed tries are tolerated, since a camera may need time for its first picture. The 20 s of
    // the message correspond to half a second for each of the 40 tries.
    for (int tries = 0; tries < 40 && got < 3; ++tries) {
        uint8_t *picture = nullptr;
        if (in.nextFrame(&picture) == 0 && picture)
            ++got;
    }
    EXPECT_EQ(got, 3) << "the camera delivered no pictures within 20 s";
    in.Exit();
    setCameraSystem(nullptr);
}

} // namespace
