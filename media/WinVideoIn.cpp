#include "WinVideoIn.h"

#include "camera.h"
#include "colorconv.h"
#include "mediaclock.h"

#include <cstdio>
#include <vector>

struct CaptureState {
    std::unique_ptr<CameraDevice> device;
    int requestedWidth = 0;
    int requestedHeight = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rawBuffer;
    std::vector<uint8_t> i420Buffer;
    int format = -1;
    float frameRate = 30;
    // When a sample last converted into its own picture (or the capture
    // started), and whether the failure since has been reported.
    uint32_t lastPictureMs = 0;
    bool failureReported = false;
};

namespace {

// The formats tried, in order; the MJPEG attempt 2 only for wide pictures,
// so large sizes prefer MJPEG and small ones YUY2. (Bayer is not tried: no
// converter here can take it.)
struct Attempt {
    CameraPixel pixel;
    int format;
    const char *info;
    int minimumWidth;
};

const Attempt kAttempts[] = {
    {CameraPixel::I420, FormatI420, "Capture Mode: YUV 4:2:0", 0},
    {CameraPixel::Mjpeg, FormatMjpeg, "Capture Mode: MJPEG", 801},
    {CameraPixel::Yuyv, FormatYuy2, "Capture Mode: YUV 4:2:2", 0},
    {CameraPixel::Mjpeg, FormatMjpeg, "Capture Mode: MJPEG", 0},
    {CameraPixel::Uyvy, FormatUyvy, "Capture Mode: UYVY", 0},
    {CameraPixel::Bgr24, FormatRgb24, "Capture Mode: RGB 24 bit", 0},
    {CameraPixel::Bgr32, FormatRgb32, "Capture Mode: RGB 32 bit", 0},
};

constexpr int kFrameWaitMs = 500;
// Pictures that fail to decode for this long are reported.
constexpr uint32_t kFailureReportMs = 2000;

} // namespace

WinVideoIn::WinVideoIn() = default;

WinVideoIn::~WinVideoIn() { exit(); }

void WinVideoIn::cameraSize(int W, int H, const QString &name, int &w, int &h)
{
    const bool tandberg = name == QLatin1String("TANDBERG Video");
    if (W <= 320) {
        w = tandberg ? 512 : 320;
        h = tandberg ? 288 : 240;
    } else if (W >= 385 && W <= 640) {
        w = tandberg ? 512 : 640;
        h = tandberg ? 288 : 480;
    } else if (H >= 385 && W <= 1280) {
        w = 1280;
        h = 720;
    } else if (W == 1056 && H == 144) {
        w = 1056;
        h = 144;
    } else {
        w = 1920;
        h = 1080;
    }
    if ((name == QLatin1String("Decklink Video Capture") ||
         name == QLatin1String("AVerMedia BDA Analog Capture Secondary")) &&
        W < 1280 && H < 720) {
        w = 1280;
        h = 720;
    }
    if (name == QLatin1String("Vistrom")) {
        w = 1920;
        h = 1080;
    }
}

bool WinVideoIn::init(int width, int height, float fps, const QByteArray &deviceName)
{
    if (m_state)
        exit();
    auto state = std::make_unique<CaptureState>();
    state->requestedWidth = width;
    state->requestedHeight = height;
    initColorTables();
    m_info.clear();

    // The name is compared in its 8-bit form, at most 2048 bytes of it.
    const std::string name = deviceName.left(2048).toStdString();
    state->device = cameraSystem().open(name);
    if (!state->device)
        return false;
    cameraSize(width, height, QString::fromStdString(name), state->width, state->height);

    CameraMode delivered;
    for (const Attempt &a : kAttempts) {
        if (state->width < a.minimumWidth)
            continue;
        if (state->device->tryMode({a.pixel, state->width, state->height}, delivered)) {
            state->format = a.format;
            m_info = QString::fromLatin1(a.info);
            break;
        }
    }
    // No camera format the converters know: nothing can be shown.
    if (state->format < 0)
        return false;
    // Pictures are walked in 2x2 blocks; an odd delivered size cannot be.
    if (delivered.width < 2 || delivered.height < 2 || (delivered.width & 1) || (delivered.height & 1))
        return false;
    state->device->setFrameRate(fps);
    const float reported = state->device->frameRate();
    state->frameRate = reported > 0 ? reported : (fps > 0 ? fps : 30);
    state->width = delivered.width;
    state->height = delivered.height;
    if (state->width != width || state->height != height)
        m_info += QStringLiteral(" %1x%2").arg(state->width).arg(state->height);
    // An I420 camera fills the output itself (its conversion is a copy).
    if (state->format != FormatI420)
        state->rawBuffer.assign(size_t(state->width) * state->height * 4, 0);
    state->i420Buffer.assign(size_t(state->width) * state->height * 3 / 2, 0);
    if (!state->device->start())
        return false;
    m_deviceName = QString::fromStdString(state->device->name());
    state->lastPictureMs = timeGetTime();
    {
        QMutexLocker lock(&m_noteMutex);
        m_note.clear();
    }
    m_state = std::move(state);
    return true;
}

int WinVideoIn::getFrame(uint8_t **frame, int *width, int *height)
{
    CaptureState *s = m_state.get();
    if (!s)
        return 1;
    std::vector<uint8_t> &raw = s->format == FormatI420 ? s->i420Buffer : s->rawBuffer;
    const long bytes = s->device->wait(raw.data(), raw.size(), kFrameWaitMs);
    if (bytes <= 0)
        return 2;
    notePictures(
        ConversionMatrix[s->format](s->i420Buffer.data(), s->width, raw.data(), size_t(bytes), s->width, s->height));
    *frame = s->i420Buffer.data();
    *width = s->width;
    *height = s->height;
    return 0;
}

// A camera whose samples keep failing to decode shows the last good
// picture (or grey) for ever: after 2 s of that the user is told, once, in
// the log and in the capture-mode text, until pictures come again.
void WinVideoIn::notePictures(bool decoded)
{
    CaptureState *s = m_state.get();
    const uint32_t now = timeGetTime();
    if (decoded) {
        s->lastPictureMs = now;
        if (!s->failureReported)
            return;
        s->failureReported = false;
        {
            QMutexLocker lock(&m_noteMutex);
            m_note.clear();
        }
        std::fprintf(stdout, "WinVideoIn::getFrame: the camera's pictures decode again\n");
        captureInfoChanged();
        return;
    }
    if (s->failureReported || now - s->lastPictureMs < kFailureReportMs)
        return;
    s->failureReported = true;
    {
        QMutexLocker lock(&m_noteMutex);
        m_note = QStringLiteral(" - pictures do not decode");
    }
    std::fprintf(stdout,
                 "WinVideoIn::getFrame: the camera's pictures have not decoded for %u ms; showing the last "
                 "good one\n",
                 unsigned(now - s->lastPictureMs));
    std::fflush(stdout);
    captureInfoChanged();
}

QString WinVideoIn::info() const
{
    QMutexLocker lock(&m_noteMutex);
    return m_info + m_note;
}

float WinVideoIn::frameRate() const { return m_state ? m_state->frameRate : 30.0f; }

void WinVideoIn::exit()
{
    if (!m_state)
        return;
    m_state->device->stop();
    m_state.reset();
}

void WinVideoIn::wakeFrameWait()
{
    if (m_state)
        m_state->device->wake();
}

QStringList WinVideoIn::captureDevices() const
{
    QStringList names;
    for (const std::string &n : cameraSystem().list())
        names << QString::fromStdString(n);
    return names;
}

QString WinVideoIn::currentDevice() const { return m_state ? m_deviceName : QString(); }
