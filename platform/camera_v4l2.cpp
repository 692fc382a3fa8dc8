// V4L2 cameras: nodes that can capture and stream, named by their card
// text; each format attempt is S_FMT and counts when the driver keeps the
// pixel format asked; memory-mapped buffers, poll with a wake descriptor,
// and the newest buffer taken when several wait.
#include "camera_v4l2.h"

#include <linux/videodev2.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// tryMode() uses this code both to ask for a format and to check the driver's answer.
uint32_t fourccOf(CameraPixel p)
{
    switch (p) {
    case CameraPixel::I420: return V4L2_PIX_FMT_YUV420;
    case CameraPixel::Mjpeg: return V4L2_PIX_FMT_MJPEG;
    case CameraPixel::Yuyv: return V4L2_PIX_FMT_YUYV;
    case CameraPixel::Uyvy: return V4L2_PIX_FMT_UYVY;
    case CameraPixel::Bgr24: return V4L2_PIX_FMT_BGR24;
    case CameraPixel::Bgr32: return V4L2_PIX_FMT_XBGR32;
    }
    return 0;
}

// Bytes per pixel of the packed formats (0 for planar and compressed).
int packedBytes(CameraPixel p)
{
    switch (p) {
    case CameraPixel::Yuyv:
    case CameraPixel::Uyvy: return 2;
    case CameraPixel::Bgr24: return 3;
    case CameraPixel::Bgr32: return 4;
    default: return 0;
    }
}

// Repeats a request that a signal interrupted. On any other failure errno is left as the call set
// it, which wait() needs to tell an empty queue from a broken camera.
int xioctl(V4l2Syscalls &calls, int fd, unsigned long request, void *arg)
{
    int r;
    do
        r = calls.ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// The card text of a node that captures and streams; empty otherwise.
std::string captureCard(V4l2Syscalls &calls, int fd)
{
    v4l2_capability cap;
    std::memset(&cap, 0, sizeof cap);
    if (xioctl(calls, fd, VIDIOC_QUERYCAP, &cap) < 0)
        return {};
    // `capabilities` covers the whole physical device, `device_caps` just this node. One camera
    // can have several nodes, so the narrower set is used when the driver gives it.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
        return {};
    const char *card = reinterpret_cast<const char *>(cap.card);
    // The card field is a fixed array, so the length is bounded by its size and not by a
    // terminator alone.
    return std::string(card, strnlen(card, sizeof cap.card));
}

// Owns the device descriptor, the wake descriptor and the mapped buffers. A format is agreed with
// tryMode() before start(), because copyOut() lays out rows by m_mode and m_bytesPerLine.
class V4l2Camera : public CameraDevice {
public:
    V4l2Camera(V4l2Syscalls &calls, int fd, std::string name)
        : m_calls(calls), m_fd(fd), m_name(std::move(name)), m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    { }
    ~V4l2Camera() override
    {
        // Stopping comes before closing, since ending the stream and freeing the buffers still
        // need the descriptor.
        stop();
        m_calls.close(m_fd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }

    bool tryMode(const CameraMode &wanted, CameraMode &delivered) override
    {
        v4l2_format f;
        std::memset(&f, 0, sizeof f);
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = uint32_t(wanted.width);
        f.fmt.pix.height = uint32_t(wanted.height);
        f.fmt.pix.pixelformat = fourccOf(wanted.pixel);
        f.fmt.pix.field = V4L2_FIELD_ANY;
        // S_FMT can succeed and yet put another pixel format or size in f. A changed format is
        // refused; a changed size is accepted and reported.
        if (xioctl(m_calls, m_fd, VIDIOC_S_FMT, &f) < 0 || f.fmt.pix.pixelformat != fourccOf(wanted.pixel))
            return false;
        const int w = int(f.fmt.pix.width), h = int(f.fmt.pix.height);
        // A driver answering sizes we cannot hold is not agreed with.
        if (w <= 0 || h <= 0 || w > 4096 || h > 4096)
            return false;
        m_mode = {wanted.pixel, w, h};
        m_bytesPerLine = int(f.fmt.pix.bytesperline);
        delivered = m_mode;
        return true;
    }

    void setFrameRate(float fps) override
    {
        v4l2_streamparm p;
        std::memset(&p, 0, sizeof p);
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        p.parm.capture.timeperframe.numerator = 1000;
        // The interval is a fraction of a second per frame, and the factor 1000 keeps three
        // decimals of the rate: 7.5 fps becomes 1000/7500.
        p.parm.capture.timeperframe.denominator = uint32_t(fps > 0 ? fps * 1000 : 30000);
        xioctl(m_calls, m_fd, VIDIOC_S_PARM, &p);
        std::memset(&p, 0, sizeof p);
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The rate is read back and not assumed, so the result of S_PARM is not needed. An answer
        // of 1/30 gives 30; a failed query or a zero in the fraction leaves 0, meaning unknown.
        m_fps = 0;
        if (xioctl(m_calls, m_fd, VIDIOC_G_PARM, &p) == 0 && p.parm.capture.timeperframe.numerator &&
            p.parm.capture.timeperframe.denominator)
            m_fps = float(p.parm.capture.timeperframe.denominator) / float(p.parm.capture.timeperframe.numerator);
    }
    float frameRate() const override { return m_fps; }

    bool start() override
    {
        v4l2_requestbuffers req;
        std::memset(&req, 0, sizeof req);
        // A request only: the driver writes the number it grants into req.count, and the loop maps
        // up to 8 of those.
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(m_calls, m_fd, VIDIOC_REQBUFS, &req) < 0 || req.count == 0)
            return false;
        for (uint32_t i = 0; i < req.count && i < 8; ++i) {
            v4l2_buffer b;
            std::memset(&b, 0, sizeof b);
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            // Fills in the length and the offset that the mapping below needs.
            if (xioctl(m_calls, m_fd, VIDIOC_QUERYBUF, &b) < 0)
                return fail();
            void *p = m_calls.mmap(b.length, m_fd, off_t(b.m.offset));
            if (p == MAP_FAILED || !p)
                return fail();
            // Recorded before queueing, so that fail() also unmaps this buffer if QBUF is refused.
            // Pushing in index order makes the position in m_buffers equal the driver's buffer
            // index.
            m_buffers.push_back({p, b.length});
            if (xioctl(m_calls, m_fd, VIDIOC_QBUF, &b) < 0)
                return fail();
        }
        // Streaming begins after the buffers are queued, so the driver has somewhere to put the
        // first frames.
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(m_calls, m_fd, VIDIOC_STREAMON, &type) < 0)
            return fail();
        m_streaming = true;
        return true;
    }

    long wait(uint8_t *dst, size_t capacity, int timeoutMs) override
    {
        if (!m_streaming)
            return -1;
        // If eventfd() failed, m_wakeFd is negative and poll ignores that entry; frames still
        // arrive, but wake() has no effect.
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int r = m_calls.poll(fds, 2, timeoutMs);
        if (r < 0)
            return errno == EINTR ? 0 : -1;
        // A wake wins over a waiting frame, which stays queued for the next call. Reading sets the
        // eventfd's counter back to zero, so several wakes end one wait. A wake sent while no wait
        // runs ends the next one at once.
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            (void)!::read(m_wakeFd, &n, sizeof n);
            return 0;
        }
        if (r == 0 || !(fds[0].revents & POLLIN))
            return (fds[0].revents & (POLLERR | POLLHUP)) ? -1 : 0;
        // Drain to the newest buffer, giving the older ones back at once.
        v4l2_buffer newest;
        bool have = false;
        // Ends when DQBUF fails, normally with EAGAIN on an empty queue. With buffers 0, 1 and 2
        // filled, taking 1 gives back 0, taking 2 gives back 1, and 2 is left in `newest`.
        while (true) {
            v4l2_buffer b;
            std::memset(&b, 0, sizeof b);
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(m_calls, m_fd, VIDIOC_DQBUF, &b) < 0)
                break;
            if (b.index >= m_buffers.size())
                continue;
            if (have)
                xioctl(m_calls, m_fd, VIDIOC_QBUF, &newest);
            newest = b;
            have = true;
        }
        if (!have)
            return errno == EAGAIN ? 0 : -1;
        // The copy must be finished before the buffer is queued again, because the driver may then
        // overwrite it.
        const long copied = copyOut(newest, dst, capacity);
        xioctl(m_calls, m_fd, VIDIOC_QBUF, &newest);
        return copied;
    }

    void wake() override
    {
        // An eventfd takes 8-byte writes and adds the value to its counter.
        const uint64_t one = 1;
        (void)!::write(m_wakeFd, &one, sizeof one);
    }

    void stop() override
    {
        if (m_streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(m_calls, m_fd, VIDIOC_STREAMOFF, &type);
            m_streaming = false;
        }
        // Runs even when no stream was on. A second stop() finds no buffers and sends the driver
        // nothing.
        release();
    }

    std::string name() const override { return m_name; }

private:
    struct Mapped {
        void *address;
        size_t length;
    };

    bool fail()
    {
        release();
        return false;
    }

    void release()
    {
        // The mappings go first; REQBUFS with the zeroed count then makes the driver free its
        // buffers. While they exist, a driver may refuse a new format as busy.
        for (const Mapped &m : m_buffers)
            m_calls.munmap(m.address, m.length);
        if (!m_buffers.empty()) {
            v4l2_requestbuffers req;
            std::memset(&req, 0, sizeof req);
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            xioctl(m_calls, m_fd, VIDIOC_REQBUFS, &req);
        }
        m_buffers.clear();
    }

    // At most bytesused bytes of the buffer; rows packed to the picture
    // width and RGB rows reversed (the converters read them bottom-up).
    long copyOut(const v4l2_buffer &b, uint8_t *dst, size_t capacity)
    {
        const Mapped &m = m_buffers[b.index];
        // A bytesused of 0 is taken to mean the whole mapping, and a larger value than the mapping
        // is cut to it.
        const size_t used = std::min<size_t>(b.bytesused ? b.bytesused : m.length, m.length);
        const uint8_t *src = static_cast<const uint8_t *>(m.address);
        const int w = m_mode.width, h = m_mode.height;
        if (m_mode.pixel == CameraPixel::Mjpeg) {
            const size_t n = std::min(used, capacity);
            std::memcpy(dst, src, n);
            return long(n);
        }
        const int bpp = packedBytes(m_mode.pixel);
        // Planes of I420: luma rows at bytesperline, chroma at half of it.
        struct Part {
            int rowBytes, rows, stride;
        };
        std::vector<Part> parts;
        // The driver's line may be longer than the pixels. For YUYV at width 640 a row is 1280
        // bytes; with 1312 reported, 1280 are copied and 32 skipped, and with 0 reported the
        // stride is 1280.
        const int stride = std::max(m_bytesPerLine, bpp ? w * bpp : w);
        if (bpp)
            parts.push_back({w * bpp, h, stride});
        else
            parts = {{w, h, stride}, {w / 2, h / 2, stride / 2}, {w / 2, h / 2, stride / 2}};
        const bool reverse = m_mode.pixel == CameraPixel::Bgr24 || m_mode.pixel == CameraPixel::Bgr32;
        size_t in = 0, out = 0;
        for (const Part &p : parts) {
            const size_t partBytes = size_t(p.rowBytes) * p.rows;
            // A part is copied only if all of it fits. For I420 at 640x480 and a capacity of
            // 400000, Y (307200) and U (76800) fit but V does not, so 384000 is returned. A packed
            // picture that does not fit returns 0.
            if (out + partBytes > capacity)
                return long(out);
            for (int r = 0; r < p.rows; ++r) {
                // A short buffer leaves the rest of the previous picture.
                if (in + size_t(p.rowBytes) > used)
                    break;
                // Of 480 reversed rows, source row 0 lands in row 479.
                const int destRow = reverse ? p.rows - 1 - r : r;
                std::memcpy(dst + out + size_t(destRow) * p.rowBytes, src + in, size_t(p.rowBytes));
                in += size_t(p.stride);
            }
            out += partBytes;
        }
        return long(out);
    }

    V4l2Syscalls &m_calls;
    int m_fd;
    std::string m_name;
    int m_wakeFd;
    CameraMode m_mode;
    int m_bytesPerLine = 0;
    float m_fps = 0;
    bool m_streaming = false;
    std::vector<Mapped> m_buffers;
};

// Keeps no device open itself: list() and open() each go through the nodes afresh, so cameras
// plugged in later are found.
class V4l2System : public CameraSystem {
public:
    explicit V4l2System(V4l2Syscalls &calls) : m_calls(calls) { }

    std::vector<std::string> list() override
    {
        std::vector<std::string> names;
        for (const std::string &node : m_calls.nodes()) {
            const int fd = m_calls.open(node);
            if (fd < 0)
                continue;
            const std::string card = captureCard(m_calls, fd);
            m_calls.close(fd);
            // Two cameras with the same card text appear twice under one name; open() then takes
            // the first of them.
            if (!card.empty())
                names.push_back(card);
        }
        return names;
    }

    std::unique_ptr<CameraDevice> open(const std::string &name) override
    {
        // The first usable camera is held open as the fallback while the search goes on. If the
        // third of three matches, the second has already been closed and the first is closed at
        // the match, so just one descriptor passes to the V4l2Camera.
        int firstFd = -1;
        std::string firstName;
        for (const std::string &node : m_calls.nodes()) {
            const int fd = m_calls.open(node);
            if (fd < 0)
                continue;
            const std::string card = captureCard(m_calls, fd);
            if (card.empty()) {
                m_calls.close(fd);
                continue;
            }
            if (card == name) {
                if (firstFd >= 0)
                    m_calls.close(firstFd);
                return std::make_unique<V4l2Camera>(m_calls, fd, card);
            }
            if (firstFd < 0) {
                firstFd = fd;
                firstName = card;
            } else {
                m_calls.close(fd);
            }
        }
        if (firstFd < 0)
            return nullptr;
        return std::make_unique<V4l2Camera>(m_calls, firstFd, firstName);
    }

private:
    V4l2Syscalls &m_calls;
};

class LinuxCalls : public V4l2Syscalls {
public:
    std::vector<std::string> nodes() override
    {
        std::vector<std::string> out;
        if (DIR *d = opendir("/dev")) {
            while (dirent *e = readdir(d))
                if (std::strncmp(e->d_name, "video", 5) == 0)
                    out.push_back(std::string("/dev/") + e->d_name);
            closedir(d);
        }
        // /dev/video2 after /dev/video10 would surprise a user: order by number.
        std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
            // The names share one prefix, so a shorter name has the smaller number: /dev/video2
            // has 11 characters and /dev/video10 has 12. Equal lengths compare as text.
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return out;
    }
    // O_NONBLOCK is what lets the drain loop in wait() end; without it, DQBUF on an empty queue
    // would block until another frame came.
    int open(const std::string &path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return ::ioctl(fd, request, arg); }
    void *mmap(size_t length, int fd, off_t offset) override
    {
        // The mapping is shared so that what the driver writes is seen here.
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    int munmap(void *address, size_t length) override { return ::munmap(address, length); }
    int poll(pollfd *fds, int count, int timeoutMs) override { return ::poll(fds, nfds_t(count), timeoutMs); }
};

} // namespace

V4l2Syscalls &linuxV4l2Syscalls()
{
    // Lives until the process ends, as the system and its cameras hold references to it.
    static LinuxCalls calls;
    return calls;
}

// `calls` is kept by reference and must outlive the system and each camera it opens.
std::unique_ptr<CameraSystem> makeV4l2CameraSystem(V4l2Syscalls &calls) { return std::make_unique<V4l2System>(calls); }
