#include "data_collector.h"

#include <atomic>

#include "AudioMixRing.h"
#include "FrameSemaphores.h"
#include "WmvWriterWrapper.h"
#include "colorconv.h"
#include "globals.h"
#include "screengrab.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QReadWriteLock>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>

namespace {

// The published recorder. The audio code and the log reach it under the
// read lock; the destructor takes it for writing to unpublish, so no
// mixAudio or time stamp runs into a recorder being deleted.
QReadWriteLock publishLock;
data_collector *published = nullptr;

// The cursor image, rebuilt only when its shape changes; kept across ticks
// and recordings.
struct CursorCache {
    std::mutex mutex;
    bool valid = false;
    uint64_t serial = 0;
    QImage image;
    int hotX = 0;
    int hotY = 0;
};

CursorCache &cursorCache()
{
    static CursorCache cache;
    return cache;
}

// Down to a multiple of m, also for negative values.
int floorTo(int v, int m) { return v >= 0 ? v / m * m : -((-v + m - 1) / m * m); }

constexpr int kStartupTakes = 32;
// While there is no clock (no sound engine, or between two), the thread
// looks for a new one this often.
constexpr int kClockPollMs = 20;

} // namespace

bool data_collector::grabArea(const QRect &window, const RecordedDesktop &desktop, QRect &area)
{
    if (window.isEmpty())
        return false;
    int left = floorTo(window.left(), 2);
    int top = floorTo(window.top(), 2);
    int right = floorTo(window.right() + 1, 2);
    int bottom = floorTo(window.bottom() + 1, 2);
    if (left < desktop.virtualLeft)
        left = floorTo(desktop.virtualLeft, 8);
    if (top < desktop.virtualTop)
        top = floorTo(desktop.virtualTop, 4);
    if (right > desktop.virtualLeft + desktop.maxWidth)
        right = floorTo(desktop.virtualLeft + desktop.maxWidth, 8);
    if (bottom > desktop.virtualTop + desktop.maxHeight)
        bottom = floorTo(desktop.virtualTop + desktop.maxHeight, 4);
    const int w = right - left;
    const int h = bottom - top;
    if (w <= 0 || h <= 0 || int64_t(w) * h > kMaxPixels)
        return false;
    area = QRect(left, top, w, h);
    return true;
}

namespace {
// The window the user sees of the call; the user-interface host hands it
// down when it makes its view, so this layer never reaches up to it.
std::atomic<QWindow *> recordedMainWindow{nullptr};
} // namespace

void data_collector::setMainWindow(QWindow *window) { recordedMainWindow.store(window); }

data_collector::data_collector(bool self) : data_collector(self, recordedMainWindow.load()) { }

data_collector::data_collector(bool self, QWindow *mainWindow) : m_self(self)
{
    init(mainWindow);
    const QString file = QString::fromStdString(recordingFolder()) + QStringLiteral("all-in-one.wmv");
    m_mixRing = std::make_unique<AudioMixRing>();
    m_writer = std::make_unique<WmvWriterWrapper>(
        file, self ? QStringLiteral("/dco/wmenc_self.prx") : QStringLiteral("/dco/wmenc.prx"), m_recordWidth,
        m_recordHeight);
    logRecorderStarted(file, m_recordWidth, m_recordHeight, m_frameRate);
    {
        QWriteLocker locker(&publishLock);
        published = this;
    }
    start(QThread::HighestPriority);
}

void data_collector::init(QWindow *mainWindow)
{
    // The grabber opens its own connection to the display; only the
    // recording thread uses it after this.
    m_grabber = createScreenGrabber();
    m_grabbed = std::make_unique<GrabbedImage>();
    int dw = 0, dh = 0;
    if (m_grabber && m_grabber->desktopSize(dw, dh)) {
        m_desktop.maxWidth = dw;
        m_desktop.maxHeight = dh;
    } else if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect v = screen->virtualGeometry();
        m_desktop = RecordedDesktop{v.left(), v.top(), v.width(), v.height()};
    }

    if (mainWindow) {
        std::shared_ptr<WindowSnapshot> shared = m_window;
        auto snapshot = [shared, mainWindow] {
            RecordedWindowState s;
            s.geometry = mainWindow->geometry();
            s.minimised = !mainWindow->isVisible() || (mainWindow->windowStates() & Qt::WindowMinimized);
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->state = s;
        };
        snapshot();
        // The watcher lives on the window's thread; the snapshot follows every
        // move, resize and change of state there.
        m_watcher = new QObject;
        m_watcher->moveToThread(mainWindow->thread());
        QObject::connect(mainWindow, &QWindow::xChanged, m_watcher, snapshot);
        QObject::connect(mainWindow, &QWindow::yChanged, m_watcher, snapshot);
        QObject::connect(mainWindow, &QWindow::widthChanged, m_watcher, snapshot);
        QObject::connect(mainWindow, &QWindow::heightChanged, m_watcher, snapshot);
        QObject::connect(mainWindow, &QWindow::windowStateChanged, m_watcher, snapshot);
        QObject::connect(mainWindow, &QWindow::visibleChanged, m_watcher, snapshot);
        // A window that goes first leaves a minimised snapshot behind.
        QObject::connect(mainWindow, &QObject::destroyed, m_watcher, [shared] {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->state = RecordedWindowState();
        });
    }

    grabScreen(true);
    // A recording started minimised has no size: it records sound only.
    m_recordWidth = m_grabArea.isEmpty() ? -1 : m_grabArea.width();
    m_recordHeight = m_grabArea.isEmpty() ? -1 : m_grabArea.height();
    std::fprintf(stdout, "data_collector: recording %d x %d at %d pictures per second\n", m_recordWidth, m_recordHeight,
                 m_frameRate);
    std::fflush(stdout);

    m_rgbFrame.assign(kFrameBufferBytes, 0);
    m_i420Frame.assign(kFrameBufferBytes, 0);
    if (m_recordWidth > 0) {
        const size_t luma = size_t(m_recordWidth) * m_recordHeight;
        std::memset(m_i420Frame.data(), 212, luma);
        std::memset(m_i420Frame.data() + luma, 126, luma / 4);
        std::memset(m_i420Frame.data() + luma + luma / 4, 129, luma / 4);
        std::memcpy(m_rgbFrame.data(), m_i420Frame.data(), luma * 3 / 2);
    }
}

data_collector::~data_collector()
{
    m_running = false;
    m_stop = true;
    {
        std::lock_guard<std::mutex> lock(m_clockMutex);
        if (m_clock)
            m_clock->release();
    }
    // The thread leaves after the tick it is in, never inside one.
    wait();
    logRecorderStopped(int64_t(m_tick.load()) * 40);
    {
        QWriteLocker locker(&publishLock);
        if (published == this)
            published = nullptr;
    }
    if (m_watcher) {
        // Its connections end with it; on another thread it goes there.
        if (m_watcher->thread() == QThread::currentThread())
            delete m_watcher;
        else
            m_watcher->deleteLater();
    }
    m_writer->endWriting();
    m_writer.reset();
    m_mixRing.reset();
}

void data_collector::mixAudio(const int16_t *samples, int count, int source)
{
    QReadLocker locker(&publishLock);
    if (published && published->m_running.load() && published->m_mixRing)
        published->m_mixRing->add(samples, count, source);
}

int64_t data_collector::recordedMs()
{
    QReadLocker locker(&publishLock);
    return published ? int64_t(published->m_tick.load()) * 40 : 0;
}

RecordedWindowState data_collector::windowState()
{
    std::lock_guard<std::mutex> lock(m_window->mutex);
    return m_window->state;
}

void data_collector::grabScreen(bool force)
{
    if (!m_writer && !force)
        return;
    const RecordedWindowState window = windowState();
    if (window.minimised)
        return;
    QRect area;
    if (!grabArea(window.geometry, m_desktop, area))
        return;
    m_grabArea = area;
    if (!m_writer || !m_grabber || m_recordWidth <= 0)
        return;

    // The grab reuses the buffer of the picture before last, so no grab
    // allocates or copies more than the grabber's own read.
    if (!m_grabber->grab(area.x(), area.y(), area.width(), area.height(), *m_grabbed) ||
        m_grabbed->pixels.size() < size_t(m_grabbed->width) * size_t(m_grabbed->height))
        return;
    QImage image(reinterpret_cast<uchar *>(m_grabbed->pixels.data()), m_grabbed->width, m_grabbed->height,
                 m_grabbed->width * 4, QImage::Format_RGB32);

    // The cursor, drawn in when it is over the window, straight into the
    // grabbed pixels (they are ours until the next grab).
    CursorShape cursor;
    if (m_grabber->cursor(cursor)) {
        CursorCache &cache = cursorCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        const QRect windowRect = window.geometry;
        if (windowRect.contains(cursor.x, cursor.y) && (!cache.valid || cache.serial != cursor.serial) &&
            cursor.width > 0 && cursor.height > 0 &&
            cursor.pixels.size() >= size_t(cursor.width) * size_t(cursor.height)) {
            cache.image = QImage(reinterpret_cast<const uchar *>(cursor.pixels.data()), cursor.width, cursor.height,
                                 cursor.width * 4, QImage::Format_ARGB32)
                              .copy();
            cache.serial = cursor.serial;
            cache.hotX = cursor.hotX;
            cache.hotY = cursor.hotY;
            cache.valid = true;
        }
        if (cache.valid) {
            QPainter painter(&image);
            painter.drawImage(cursor.x - cache.hotX - area.x(), cursor.y - cache.hotY - area.y(), cache.image);
        }
    }

    const int rw = m_recordWidth, rh = m_recordHeight;
    if (image.width() == rw && image.height() == rh) {
        // Already the recording size: converted where it is, and kept as
        // the picture the next one is compared with.
        convertChangedRows(m_grabbed->pixels.data(), false);
        m_lastPicture.swap(m_grabbed->pixels);
    } else {
        // Into the fixed recording size, keeping the aspect ratio; the rest
        // stays black.
        QImage frame(m_rgbFrame.data(), rw, rh, rw * 4, QImage::Format_RGB32);
        frame.fill(Qt::black);
        const QImage scaled = image.scaled(rw, rh, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&frame);
        painter.drawImage(0, 0, scaled);
        painter.end();
        convertChangedRows(reinterpret_cast<const uint32_t *>(m_rgbFrame.data()), true);
    }
    m_writer->writeVideoSample(m_i420Frame.data(), rw * rh * 3 / 2);
}

void data_collector::convertChangedRows(const uint32_t *picture, bool keepCopy)
{
    // The client's one RGB to I420 rule (full-range BT.601), as for shared
    // windows. It works on whole 2 x 2 blocks, so a pair of rows equal to
    // the same pair of the last picture gives the I420 rows i420Frame
    // already holds: only the pairs that changed are converted (a call
    // mostly changes its video tiles, seldom the whole window).
    const int rw = m_recordWidth, rh = m_recordHeight;
    const size_t pixels = size_t(rw) * size_t(rh);
    const bool compare = m_lastPicture.size() == pixels;
    if (keepCopy && !compare)
        m_lastPicture.assign(pixels, 0);
    // Rows y and y + 1 (or the last row alone) differ from the last picture.
    auto pairChanged = [&](int y) {
        const size_t bytes = size_t(std::min(2, rh - y)) * size_t(rw) * 4;
        return !compare || std::memcmp(picture + size_t(y) * rw, m_lastPicture.data() + size_t(y) * rw, bytes) != 0;
    };
    for (int y = 0; y < rh;) {
        if (!pairChanged(y)) {
            y += 2;
            continue;
        }
        int end = y + 2;
        while (end < rh && pairChanged(end))
            end += 2;
        end = std::min(end, rh);
        const uint32_t *from = picture + size_t(y) * rw;
        rgb32RectToI420(m_i420Frame.data(), rw, rh, 0, y, reinterpret_cast<const uint8_t *>(from), rw, end - y);
        if (keepCopy)
            std::memcpy(m_lastPicture.data() + size_t(y) * rw, from, size_t(end - y) * size_t(rw) * 4);
        y = end;
    }
}

void data_collector::doTick(bool grab)
{
    if (!m_running)
        return;
    if (m_tick.load() % 2 == 0) {
        if (grab)
            grabScreen(false);
        else if (m_recordWidth > 0)
            m_writer->writeVideoSample(m_i420Frame.data(), m_recordWidth * m_recordHeight * 3 / 2);
    }
    m_mixRing->read(m_audioBlock);
    m_writer->writeAudioSample(reinterpret_cast<const uint8_t *>(m_audioBlock), int(sizeof m_audioBlock));
    m_tick.fetch_add(1);
}

bool data_collector::waitForTick()
{
    std::shared_ptr<CountingSemaphore> clock = recordFrameSemaphore();
    {
        std::lock_guard<std::mutex> lock(m_clockMutex);
        m_clock = clock;
    }
    if (m_stop)
        return false;
    if (clock && !clock->isClosed() && clock->wait(-1))
        return true;
    // No clock, or the sound engine went: wait for the next engine's clock.
    QThread::msleep(kClockPollMs);
    return false;
}

void data_collector::run()
{
    // Drain what built up before the start (a running call stands at the
    // ceiling of 32, so this returns at once); with fewer pending, the rest
    // are waited for and not recorded.
    for (int taken = 0; taken < kStartupTakes && !m_stop;)
        if (waitForTick())
            ++taken;
    if (m_stop)
        return;
    m_running = true;
    while (!m_stop) {
        if (!waitForTick())
            continue;
        if (m_stop)
            break;
        doTick(true);
        // Catch-up: releases that came while the thread was held up are
        // ticked at once, repeating the last picture.
        std::shared_ptr<CountingSemaphore> clock;
        {
            std::lock_guard<std::mutex> lock(m_clockMutex);
            clock = m_clock;
        }
        while (!m_stop && clock && clock->tryWait())
            doTick(false);
    }
}
