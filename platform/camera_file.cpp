// The file camera: plays a file as if a camera delivered it, looping at the
// asked rate. An MJPEG stream (JPEG images back to back, as `ffmpeg -f
// mjpeg` writes them) is delivered as MJPEG at the images' own size; any
// other file is raw I420 frames of the asked size.
#include "camera.h"
#include "framepacer.h"

#include <QFile>

#include <algorithm>
#include <cstring>

namespace {

// Start offsets of the JPEG images (each begins with SOI right after the
// previous image's EOI), and the size in the first frame header.
struct MjpegIndex {
    std::vector<size_t> starts;
    int width = 0;
    int height = 0;
};

// A start counts only at offset 0 or straight after an FF D9, so an FF D8 elsewhere inside an
// image, such as an embedded thumbnail's, does not split it. With FF D9 at bytes 998 and 999 and
// FF D8 at 1000, 1000 is added.
MjpegIndex indexMjpeg(const std::vector<uint8_t> &data)
{
    MjpegIndex index;
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] != 0xFF)
            continue;
        if (data[i + 1] == 0xD8 && (i == 0 || (i >= 2 && data[i - 2] == 0xFF && data[i - 1] == 0xD9)))
            index.starts.push_back(i);
        // Height and width are big-endian and follow the marker, two length bytes and one
        // precision byte: 02 D0 gives 720. The first header with a non-zero width sets the size
        // for the whole stream.
        if (!index.width && (data[i + 1] == 0xC0 || data[i + 1] == 0xC2) && i + 9 < data.size()) {
            index.height = data[i + 5] << 8 | data[i + 6];
            index.width = data[i + 7] << 8 | data[i + 8];
        }
    }
    return index;
}

class FileCamera : public CameraDevice {
public:
    explicit FileCamera(std::vector<uint8_t> data) : m_data(std::move(data))
    {
        // An empty list of starts is what marks the file as raw I420 for the other methods.
        if (m_data.size() >= 2 && m_data[0] == 0xFF && m_data[1] == 0xD8)
            m_mjpeg = indexMjpeg(m_data);
    }
    bool tryMode(const CameraMode &wanted, CameraMode &delivered) override
    {
        const bool isMjpeg = !m_mjpeg.starts.empty();
        if (isMjpeg) {
            if (wanted.pixel != CameraPixel::Mjpeg || !m_mjpeg.width)
                return false;
            // The wanted size is ignored here; the caller learns the real one from `delivered`.
            m_mode = {CameraPixel::Mjpeg, m_mjpeg.width, m_mjpeg.height};
        } else {
            if (wanted.pixel != CameraPixel::I420 || wanted.width <= 0 || wanted.height <= 0)
                return false;
            m_mode = wanted;
        }
        delivered = m_mode;
        return true;
    }
    // 60 is kept, while 0, a negative rate or 61 becomes 30.
    void setFrameRate(float fps) override { m_fps = fps > 0 && fps <= 60 ? fps : 30; }
    float frameRate() const override { return m_fps; }
    bool start() override
    {
        // The pacer gets the rate only here, so a later setFrameRate() changes what frameRate()
        // says but not the pace until the next start().
        m_pacer.start(m_fps);
        if (m_mode.pixel == CameraPixel::I420)
            return m_data.size() >= frameBytes();
        return !m_mjpeg.starts.empty();
    }
    long wait(uint8_t *dst, size_t capacity, int timeoutMs) override
    {
        switch (m_pacer.wait(timeoutMs)) {
        case FramePacer::Stopped: return -1;
        case FramePacer::Woken:
        case FramePacer::TimedOut: return 0;
        case FramePacer::Due: break;
        }
        size_t offset = 0, length = 0;
        if (m_mode.pixel == CameraPixel::I420) {
            // A partial frame at the end of the file is not played. At 640x480 a frame is 460800
            // bytes, so a file of 1000000 bytes has 2 frames and the offsets run 0, 460800, 0.
            const size_t frames = m_data.size() / frameBytes();
            offset = (m_next++ % frames) * frameBytes();
            length = frameBytes();
        } else {
            const size_t i = m_next++ % m_mjpeg.starts.size();
            offset = m_mjpeg.starts[i];
            // An image reaches to the next start, and the last one to the end of the file.
            length = (i + 1 < m_mjpeg.starts.size() ? m_mjpeg.starts[i + 1] : m_data.size()) - offset;
        }
        // A frame larger than dst is cut to capacity, not refused.
        length = std::min(length, capacity);
        std::memcpy(dst, m_data.data() + offset, length);
        return long(length);
    }
    void wake() override { m_pacer.wake(); }
    void stop() override { m_pacer.stop(); }
    std::string name() const override { return "File Camera"; }

private:
    size_t frameBytes() const { return size_t(m_mode.width) * m_mode.height * 3 / 2; }

    std::vector<uint8_t> m_data;
    MjpegIndex m_mjpeg;
    CameraMode m_mode;
    float m_fps = 30;
    FramePacer m_pacer;
    // Not reset by start(), so playback goes on from where it stopped.
    size_t m_next = 0;
};

class FileSystem : public CameraSystem {
public:
    explicit FileSystem(std::string path) : m_path(std::move(path)) { }
    std::vector<std::string> list() override { return {"File Camera"}; }
    std::unique_ptr<CameraDevice> open(const std::string &) override
    {
        QFile f(QString::fromStdString(m_path));
        if (!f.open(QIODevice::ReadOnly))
            return nullptr;
        const QByteArray bytes = f.readAll();
        if (bytes.isEmpty())
            return nullptr;
        return std::make_unique<FileCamera>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }

private:
    std::string m_path;
};

} // namespace

std::unique_ptr<CameraSystem> makeFileCameraSystem(const std::string &path)
{
    return std::make_unique<FileSystem>(path);
}
