// The conference recorder: the picture of the main window (what the user
// sees of the call, with the mouse cursor drawn in) every 80 ms and the mixed
// conference sound every 40 ms, written into "all-in-one.wmv" in the folder
// of the recording log. Its clock is the audio engine: every captured 40 ms
// frame releases recordFrameSemaphore, and the recording thread does one
// tick per release. The engine creates the recorder when recording starts
// (after openLog) and deletes it when recording stops (before closeLog).
#pragma once

#include "RecordingLog.h"

#include <QRect>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class AudioMixRing;
class ScreenGrabber;
struct GrabbedImage;
class WmvWriterWrapper;
class QWindow;
class QObject;
class CountingSemaphore;

// The main window as the recording thread sees it: its geometry in screen
// coordinates and whether it is minimised (or hidden). The GUI thread
// publishes it; the recording thread only reads the copy.
struct RecordedWindowState {
    QRect geometry;
    bool minimised = true;
};

// The desktop the grab area is clipped to.
struct RecordedDesktop {
    int virtualLeft = 0;
    int virtualTop = 0;
    int maxWidth = 0;
    int maxHeight = 0;
};

class data_collector : public QThread {
public:
    // The largest picture a recording takes: 2560 x 1920 (4,915,200 pixels).
    static constexpr int kMaxPixels = 4915200;
    static constexpr int kFrameBufferBytes = 2560 * 1920 * 4;

    // Starts a recording of the main view (the user interface's window).
    // self picks the single-user profile "/dco/wmenc_self.prx", else the
    // conference profile "/dco/wmenc.prx".
    // The main window the recorder grabs (set by the user-interface host).
    static void setMainWindow(QWindow *window);
    explicit data_collector(bool self);
    // The same with the window to record given (null: sound only).
    data_collector(bool self, QWindow *mainWindow);
    // Stops the recording: the thread ends after its current tick, the file
    // is finished and the stop is logged.
    ~data_collector() override;

    bool self() const { return m_self; }
    int recordWidth() const { return m_recordWidth; }
    int recordHeight() const { return m_recordHeight; }
    int ticks() const { return m_tick.load(); }
    bool isRunning() const { return m_running.load(); }

    // Called by the audio code for every 40 ms block of a source (0 the own
    // microphone, 1..99 a participant's slot): count samples (640). Ignored
    // while no recording runs or before its start-up.
    static void mixAudio(const int16_t *samples, int count, int source);
    // The recorded time of the running recorder (tick x 40 ms), 0 without one.
    static int64_t recordedMs();

    // The grab area of a window whose inclusive rectangle is given: edges on
    // even numbers, clipped to the desktop; false when it is empty or larger
    // than kMaxPixels.
    static bool grabArea(const QRect &window, const RecordedDesktop &desktop, QRect &area);

protected:
    void run() override;

private:
    void init(QWindow *mainWindow);
    void grabScreen(bool force);
    // Converts the rows of picture (recordWidth x recordHeight) that differ
    // from m_lastPicture into m_i420Frame; keepCopy also copies them there
    // (else the caller swaps the picture in).
    void convertChangedRows(const uint32_t *picture, bool keepCopy);
    void doTick(bool grab);
    bool waitForTick();
    RecordedWindowState windowState();

    const bool m_self;
    std::atomic<int> m_tick{0};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::vector<uint8_t> m_rgbFrame;
    std::vector<uint8_t> m_i420Frame;
    // The grabber's buffer, reused from grab to grab.
    std::unique_ptr<GrabbedImage> m_grabbed;
    // The RGB picture m_i420Frame holds, to find the rows that changed;
    // empty until the first conversion.
    std::vector<uint32_t> m_lastPicture;
    std::unique_ptr<AudioMixRing> m_mixRing;
    std::unique_ptr<WmvWriterWrapper> m_writer;
    std::unique_ptr<ScreenGrabber> m_grabber;
    int16_t m_audioBlock[640] = {};
    int m_frameRate = 12;
    int m_recordWidth = -1;
    int m_recordHeight = -1;
    QRect m_grabArea;
    RecordedDesktop m_desktop;

    // The GUI thread's snapshot of the main window, shared with the watcher
    // on that thread, which may still run a last update after the recorder
    // is gone.
    struct WindowSnapshot {
        std::mutex mutex;
        RecordedWindowState state;
    };
    std::shared_ptr<WindowSnapshot> m_window = std::make_shared<WindowSnapshot>();
    QObject *m_watcher = nullptr;

    // The clock the thread waits on; the destructor releases it once more
    // so a waiting thread wakes and sees the stop.
    std::mutex m_clockMutex;
    std::shared_ptr<CountingSemaphore> m_clock;
};
