// The registry of shareable windows and the Qt-side sharing thread. The
// registry is filled from the window system's top-level windows; a window
// enters only when a user could mean it: viewable, at least 7 pixels wide,
// titled, and not one of this program's own.
#include "trov.h"

#include "AppSharing.h"

#include "AppListModel.h"
#include "AppShareReceiver.h"
#include "CaptureEngine.h"
#include "EngineServices.h"
#include "RemoteControl.h"
#include "Rgb2bmp.h"
#include "ShareStream.h"
#include "globals.h"

#include <QMutexLocker>
#include <QThread>

#include <unistd.h>

#include <chrono>
#include <thread>

AppSharing appSharing;

namespace {

// Counted in QString's UTF-16 units, not in the bytes of the UTF-8 title.
constexpr int kMaxTitleChars = 199;

int64_t ownPid() { return int64_t(getpid()); }

bool engineShares()
{
    EngineServices *engine = appShareEngine();
    return engine && engine->isShare();
}

} // namespace

void AppSharingThread::run()
{
    // The flag was raised by startSharing before the thread started, so a
    // stop that comes before this line runs is not lost.
    int tick = 0;
    while (runFlag.load()) {
        // Turns last at least 50 ms and every fifth one grabs, so a grab pass starts at most about
        // four times a second while the cursor is tracked on every turn.
        if (tick % 5 == 0) {
            ThreadMessage message;
            const bool full = getMessage(message) && message.code == THREAD_MSG_KEY_FRAME;
            appSharing.grabAndSendAll(full);
            tick = 0;
        }
        appSharing.trackCursor();
        QThread::usleep(50000);
        ++tick;
    }
}

AppSharing::AppSharing() : sharedArea(QPoint(0, 0), QPoint(-1, -1)) { }

AppSharing::~AppSharing()
{
    // The thread uses encoder in encodeWindowFrame, so it has to end before the encoder is
    // destroyed.
    thread.runFlag.store(false);
    thread.wait();
    if (encoder)
        trovEncoderDestroy(static_cast<TrovHandle>(encoder));
}

// Like updateTitleUnlocked, expects the caller to hold registryMutex. The position it returns is
// also what encodeWindowFrame sends with a frame, so reordering windows changes that index.
int AppSharing::indexOfUnlocked(const WsWindow &window) const
{
    int i = 0;
    for (const SharedWindowEntry &e : windows) {
        if (e.window == window)
            return i;
        ++i;
    }
    return -1;
}

// Updates or appends, so windows keeps one entry per window. A known window keeps its state and
// gets the new title unless that is empty; a null window is ignored.
void AppSharing::updateTitleUnlocked(const SharedWindowEntry &entry)
{
    if (entry.window.isNull())
        return;
    for (SharedWindowEntry &e : windows) {
        if (e.window == entry.window) {
            if (!entry.title.empty())
                e.title = entry.title;
            return;
        }
    }
    windows.push_back(entry);
}

void AppSharing::refreshWindowList()
{
    // Remembered because the list is rebuilt from nothing below. sharedWindows locks registryMutex
    // itself, so it is called before the lock is taken here.
    const std::vector<WsWindow> wasShared = sharedWindows();
    WindowSystem *ws = threadWindowSystem();
    std::vector<WsTopLevel> tops;
    int screens = 1;
    size_t monitors = 1;
    if (ws) {
        tops = ws->topLevels();
        screens = ws->screenCount();
        monitors = ws->monitors().size();
    }
    QMutexLocker lock(&registryMutex);
    windows.clear();
    // The stack's top first, as the user sees the windows.
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
        const WsTopLevel &t = *it;
        if (!t.viewable || t.rect.isEmpty() || t.rect.width() < 7 || t.title.empty() || t.pid == ownPid())
            continue;
        SharedWindowEntry entry;
        entry.title = QString::fromStdString(t.title).left(kMaxTitleChars).toStdString();
        entry.window = t.window;
        updateTitleUnlocked(entry);
    }
    if (ws) {
        // Whole-screen entries follow the windows. With two screens they are Monitor 2 (screen 1),
        // Monitor 1 (screen 0) and Desktop; Desktop is asked for even with a single screen.
        if (monitors > 1)
            updateTitleUnlocked({"Primary Desktop", ws->screenWindow(WS_PRIMARY_MONITOR, 0), 0});
        if (screens > 1)
            for (int s = screens; s >= 1; --s)
                updateTitleUnlocked({"Monitor " + std::to_string(s), ws->screenWindow(WS_SCREEN, s - 1), 0});
        updateTitleUnlocked({"Desktop", ws->screenWindow(WS_DESKTOP, 0), 0});
    }
    // Puts the shared mark back on windows that are still listed; one that has gone is dropped
    // with its state.
    for (SharedWindowEntry &e : windows)
        for (const WsWindow &w : wasShared)
            if (e.window == w)
                e.state = 1;
}

// Returns a copy, so callers can loop over it while calling methods that lock registryMutex
// themselves.
std::vector<WsWindow> AppSharing::allWindows()
{
    QMutexLocker lock(&registryMutex);
    std::vector<WsWindow> out;
    for (const SharedWindowEntry &e : windows)
        out.push_back(e.window);
    return out;
}

std::vector<WsWindow> AppSharing::sharedWindows()
{
    QMutexLocker lock(&registryMutex);
    std::vector<WsWindow> out;
    for (const SharedWindowEntry &e : windows)
        if (e.state != 0)
            out.push_back(e.window);
    return out;
}

bool AppSharing::containsWindow(const WsWindow &window)
{
    QMutexLocker lock(&registryMutex);
    return indexOfUnlocked(window) >= 0;
}

int AppSharing::indexOfWindow(const WsWindow &window)
{
    QMutexLocker lock(&registryMutex);
    return indexOfUnlocked(window);
}

// Throws for an unknown window, where windowTitle returns a null string instead.
SharedWindowEntry AppSharing::windowRecord(const WsWindow &window)
{
    QMutexLocker lock(&registryMutex);
    for (const SharedWindowEntry &e : windows)
        if (e.window == window)
            return e;
    throw OstrelException{"Window does not exist", ""};
}

QString AppSharing::windowTitle(const WsWindow &window)
{
    QMutexLocker lock(&registryMutex);
    for (const SharedWindowEntry &e : windows)
        if (e.window == window)
            return QString::fromStdString(e.title);
    return QString();
}

void AppSharing::setWindowState(const WsWindow &window, int state)
{
    QMutexLocker lock(&registryMutex);
    for (SharedWindowEntry &e : windows)
        if (e.window == window)
            e.state = state;
}

void AppSharing::updateWindowTitle(const SharedWindowEntry &entry)
{
    QMutexLocker lock(&registryMutex);
    updateTitleUnlocked(entry);
}

bool AppSharing::isWindowShared(const WsWindow &window)
{
    // Sharing is recorded twice, in the capture table and in the registry state. shareWindow and
    // unshareWindow change the table first and the state second; a mismatch throws, so callers
    // need a handler like the one in fillListModel.
    const bool captured = findSharedWindow(window) >= 0;
    int state = 0;
    {
        QMutexLocker lock(&registryMutex);
        for (const SharedWindowEntry &e : windows)
            if (e.window == window) {
                state = e.state;
                break;
            }
    }
    if ((state != 0) != captured)
        throw OstrelException{"The registry and the capture table should always agree!", ""};
    return captured;
}

// Returns 0, or 2048 when the capture table does not take the window. The state is set only after
// that succeeds, so a failure leaves the registry as it was. The pause blocks the calling thread.
int AppSharing::shareWindow(const WsWindow &window)
{
    // The window was just raised or placed; its frame settles first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (addSharedWindow(window) < 0)
        return 2048;
    setWindowState(window, 1);
    return 0;
}

int AppSharing::unshareWindow(const WsWindow &window, bool notify)
{
    if (removeSharedWindow(window, notify) < 0)
        return 4096;
    setWindowState(window, 0);
    return 0;
}

void AppSharing::startSharing()
{
    if (encoder)
        trovEncoderDestroy(static_cast<TrovHandle>(encoder));
    encoder = nullptr;
    encoderWidth = encoderHeight = 0;
    if (thread.isRunning())
        throw OstrelException{"AppSharing Thread still running", ""};
    // Raised before start, because run leaves its loop at once when it finds the flag lowered.
    thread.runFlag.store(true);
    thread.start(QThread::InheritPriority);
}

void AppSharing::stopSharing()
{
    // The thread ends at the end of its current turn (at most one grab pass
    // and a 50 ms pause); it is never terminated.
    thread.runFlag.store(false);
    thread.wait();
    if (encoder)
        trovEncoderDestroy(static_cast<TrovHandle>(encoder));
    encoder = nullptr;
    encoderWidth = encoderHeight = 0;
}

// Only queues the request: the sharing thread picks it up at a later grab pass, and grabAndSendAll
// then asks for SHARE_MODE_KEY.
void AppSharing::requestRefresh() { thread.postMessage(THREAD_MSG_KEY_FRAME, 0); }

// Fits a shared window into the main window: fixed margins, width cut to the free part, and
// vertical centring when the window is lower than the space. A 1200 by 800 main window at (0, 0)
// leaves 544 by 703 from (142, 61); an 800 by 300 window becomes 544 by 300 at (142, 262).
QRect AppSharing::placement(const QRect &mainWindow, const WsRect &r)
{
    const int x1 = mainWindow.left(), y1 = mainWindow.top(), x2 = mainWindow.right(), y2 = mainWindow.bottom();
    const int W = x2 - x1 + 1;
    const int w = r.right - r.left, h = r.bottom - r.top;
    const int left = x1 + 142;
    int top = y1 + 61;
    const int bottom = y2 - 35;
    const int availW = x1 + 2 * (W / 3) - 114 - left;
    const int availH = bottom - top;
    if (availH > h)
        top = top + availH / 2 - h / 2;
    const int width = w > availW ? availW : w;
    const int height = h > bottom - top ? bottom - top : h;
    return QRect(left, top, width, height);
}

// Ends the current share, then takes the first registry entry with this title, brings it forward
// and captures it. It returns false when no entry matches or there is no window system, and by
// then the old share is already gone. The sharing thread stays stopped until startSharing is
// called.
bool AppSharing::shareByTitle(const QString &title, const QRect &mainWindow)
{
    stopSharing();
    unshareAll();
    WsWindow target;
    {
        // The lock ends with this block, since shareWindow below takes it again through
        // setWindowState.
        const std::string wanted = title.toStdString();
        QMutexLocker lock(&registryMutex);
        for (const SharedWindowEntry &e : windows)
            if (e.title == wanted && e.state == 0) {
                target = e.window;
                break;
            }
    }
    if (target.isNull())
        return false;
    WindowSystem *ws = threadWindowSystem();
    if (!ws)
        return false;
    const std::vector<WsRect> monitors = ws->monitors();
    auto monitorOf = [&](int x, int y) {
        for (size_t i = 0; i < monitors.size(); ++i)
            if (x >= monitors[i].left && x < monitors[i].right && y >= monitors[i].top && y < monitors[i].bottom)
                return int(i);
        return -1;
    };
    // Whole-screen targets are neither raised nor moved. By title, Primary Desktop qualifies just
    // when the main window's top left corner lies on monitor 0; otherwise isWholeScreen decides.
    const bool wholeScreen = title == QLatin1String("Desktop") || (title == QLatin1String("Primary Desktop") &&
                                                                   monitorOf(mainWindow.left(), mainWindow.top()) == 0);
    if (!target.isWholeScreen() && !wholeScreen) {
        if (ws->isMinimised(target))
            ws->restore(target);
        ws->raise(target);
        WsRect r;
        if (ws->windowRect(target, r)) {
            // Without a main window (a client without a view) nothing is placed.
            const bool placeIt = mainWindow.isValid() && !title.contains(QLatin1String("PowerPoint Viewer")) &&
                                 ws->ownerPid(target) != ownPid() &&
                                 monitorOf((r.left + r.right) / 2, (r.top + r.bottom) / 2) ==
                                     monitorOf(mainWindow.left(), mainWindow.top());
            if (placeIt) {
                const QRect p = placement(mainWindow, r);
                ws->place(target, p.x(), p.y(), p.width(), p.height());
                // Read back because the window may not take exactly the size asked for, and the
                // capture side is given the width it really has.
                ws->windowRect(target, r);
                setSharedWindowWidth(r.right - r.left);
            }
        }
    }
    shareWindow(target);
    return true;
}

void AppSharing::unshareByTitle(const QString &title)
{
    stopSharing();
    const std::string wanted = title.toStdString();
    for (const WsWindow &w : sharedWindows())
        if (windowTitle(w).toStdString() == wanted)
            unshareWindow(w, true);
}

void AppSharing::unshareAll()
{
    for (const WsWindow &w : sharedWindows())
        unshareWindow(w, false);
}

void AppSharing::fillListModel(AppListModel *model)
{
    refreshWindowList();
    if (!model)
        return;
    model->clearApps();
    for (const WsWindow &w : allWindows()) {
        bool shared = false;
        try {
            shared = isWindowShared(w);
        } catch (const OstrelException &e) {
            // A disagreement between registry and capture table costs just the mark: the window is
            // listed as not shared.
            std::fprintf(stdout, "AppSharing::fillListModel: %s\n", e.text.c_str());
        }
        // addApp skips an empty name, so a window that left the registry since allWindows gets no
        // row.
        model->addApp(windowTitle(w), shared);
    }
}

bool AppSharing::anyWindowShared() { return !sharedWindows().empty(); }

void AppSharing::endCapturedShare()
{
    const WsWindow first = capturedWindow(0);
    if (!first.isNull())
        removeSharedWindow(first, true);
}

// ---- the grab pass ----

void AppSharing::grabWindow(const WsWindow &window)
{
    {
        // The window may have been unshared since grabAndSendAll copied its list, so the state is
        // checked again; the lock is released before the picture work.
        QMutexLocker lock(&registryMutex);
        bool shared = false;
        for (const SharedWindowEntry &e : windows)
            if (e.window == window && e.state != 0)
                shared = true;
        if (!shared)
            throw OstrelException{"Window is not shared", ""};
    }
    // This pass has no picture source of its own: the capture engine
    // produces the share's pictures.
    if (image.isNull())
        throw OstrelException{"Could not grab the Window", ""};
    // Widened first, because the product for 50000 by 50000 pixels would overflow a 32-bit int.
    if (int64_t(image.width()) * image.height() > kMaxSharePixels)
        throw OstrelException{"The maximum window size is exceeded", ""};
    // 4:2:0 halves the colour planes in both directions, so odd sizes lose their last column or
    // row: 1367 by 769 becomes 1366 by 768.
    if ((image.width() & 1) || (image.height() & 1))
        image = image.copy(0, 0, image.width() & ~1, image.height() & ~1);
}

void AppSharing::encodeWindowFrame(const WsWindow &window, int mode)
{
    const int w = image.width(), h = image.height();
    // An encoder is created for one size. A change replaces it and overrides the caller's mode;
    // after startSharing the sizes are 0, so the first frame comes this way too.
    if (w != encoderWidth || h != encoderHeight) {
        if (encoder)
            trovEncoderDestroy(static_cast<TrovHandle>(encoder));
        encoder = nullptr;
        encoderWidth = encoderHeight = 0;
        mode = SHARE_MODE_NEW_SIZE;
    }
    if (!encoder) {
        encoder = createShareEncoder(w, h);
        encoderWidth = w;
        encoderHeight = h;
    }
    if (w <= 32 || h <= 32)
        throw OstrelException{"The window is too small: " + std::to_string(w) + "," + std::to_string(h), ""};
    // i420Frame must already hold this window's picture; grabAndSendAll fills it just before the
    // call.
    sendAppShareFrame(static_cast<TrovHandle>(encoder), w, h, i420Frame.data(), mode, 0, 0, indexOfWindow(window));
}

void AppSharing::grabAndSendAll(bool fullPicture)
{
    if (!engineShares())
        return;
    for (const WsWindow &window : sharedWindows()) {
        try {
            grabWindow(window);
            if (image.width() == 0 || image.height() == 0)
                throw OstrelException{"Something is wrong with the image! w or h == 0", ""};
            const QImage frame = image.convertToFormat(QImage::Format_RGB32);
            // RGB32 takes four bytes a pixel with no row padding, so the buffer can be read as
            // width times height 32-bit values.
            rgbFrame.assign(frame.constBits(), frame.constBits() + frame.sizeInBytes());
            // One full brightness plane and two quarter-size colour planes: 1366 by 768 needs
            // 1573632 bytes.
            i420Frame.assign(size_t(frame.width()) * size_t(frame.height()) * 3 / 2, 0);
            argbToI420Rect(i420Frame.data(), frame.width(), frame.height(), 0, 0,
                           reinterpret_cast<const uint32_t *>(rgbFrame.data()), frame.width(), frame.height());
            emit signal_RefreshGui(frame.copy());
            encodeWindowFrame(window, fullPicture ? SHARE_MODE_KEY : SHARE_MODE_NORMAL);
        } catch (const OstrelException &) {
            // Per window: the next window and the next pass go on.
        }
    }
}

void AppSharing::trackCursor()
{
    if (!engineShares())
        return;
    QMutexLocker lock(&cursorMutex);
    WindowSystem *ws = threadWindowSystem();
    if (!ws)
        return;
    // The last position is compared and stored inside the loop, so several shared windows still
    // produce at most one event for each new cursor position.
    for (size_t i = 0, n = sharedWindows().size(); i < n; ++i) {
        int cx = 0, cy = 0;
        if (!ws->cursorPosition(cx, cy) || QPoint(cx, cy) == m_lastCursor)
            continue;
        m_lastCursor = QPoint(cx, cy);
        const int x = cx - sharedArea.left(), y = cy - sharedArea.top();
        if (x < 0 || y < 0 || x > sharedArea.right() - sharedArea.left() || y > sharedArea.bottom() - sharedArea.top())
            continue;
        sendRemoteControlEvent(RC_CURSOR_POS, x, y);
    }
}
