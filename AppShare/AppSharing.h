// Application sharing as the controller sees it: the registry of windows
// that can be shared (the share list), which of them are shared, the
// Qt-side sharing thread, and the steps of starting and ending a share that
// the controller's share slots take.
#pragma once

#include "Thread.h"
#include "windowsystem.h"

#include <QImage>
#include <QMutex>
#include <QObject>
#include <QRect>
#include <QString>

#include <atomic>
#include <list>
#include <string>
#include <vector>

class AppListModel;

// The one exception of application sharing; thrown and caught inside it.
struct OstrelException {
    std::string text;
    std::string code; // always empty
};

struct SharedWindowEntry {
    std::string title; // UTF-8
    WsWindow window;
    int state = 0; // 0 registered, 1 shared
};

class AppSharingThread : public Thread {
public:
    void run() override;
    std::atomic<bool> runFlag{false};
};

class AppSharing : public QObject {
    Q_OBJECT
public:
    AppSharing();
    ~AppSharing() override;

    // Registry operations; each holds the registry lock for its whole work.
    void refreshWindowList();
    std::vector<WsWindow> allWindows();
    std::vector<WsWindow> sharedWindows();
    bool containsWindow(const WsWindow &window);
    int indexOfWindow(const WsWindow &window);
    SharedWindowEntry windowRecord(const WsWindow &window); // throws when not registered
    QString windowTitle(const WsWindow &window);
    void setWindowState(const WsWindow &window, int state);
    void updateWindowTitle(const SharedWindowEntry &entry);
    bool isWindowShared(const WsWindow &window); // throws when registry and capture table disagree
    // 0, or 2048 when the capture table is full.
    int shareWindow(const WsWindow &window);
    // 0, or 4096 when the window was not being captured.
    int unshareWindow(const WsWindow &window, bool notify);

    // The sharing thread and the share encoder's lifetime.
    void startSharing();
    void stopSharing();
    // A full picture next (a member joined).
    void requestRefresh();

    // Steps of the controller's share slots. The main window's geometry is
    // (x1, y1)-(x2, y2) with x2, y2 its last pixels.
    // Shares the first unshared window of that title (placing an ordinary
    // window in the main window's free area); false when there is none.
    bool shareByTitle(const QString &title, const QRect &mainWindow);
    void unshareByTitle(const QString &title);
    void unshareAll();
    // Rebuilds the registry and the view's list (own windows left out).
    void fillListModel(AppListModel *model);
    // True while a registered window is shared.
    bool anyWindowShared();
    // After the shared window went: takes it out of the capture table (the
    // viewers are told it stopped).
    void endCapturedShare();
    int sharedWindowWidth() const { return m_sharedWindowWidth.load(); }
    void setSharedWindowWidth(int width) { m_sharedWindowWidth.store(width); }

    // The placement of a window of outer rectangle r inside the main
    // window's free area: where it goes and its size.
    static QRect placement(const QRect &mainWindow, const WsRect &r);

    // The grab pass and cursor tracking of the sharing thread.
    void grabAndSendAll(bool fullPicture);
    void trackCursor();

signals:
    void signal_RefreshGui(QImage img);

private:
    int indexOfUnlocked(const WsWindow &window) const;
    void updateTitleUnlocked(const SharedWindowEntry &entry);
    void grabWindow(const WsWindow &window);
    void encodeWindowFrame(const WsWindow &window, int mode);

    QImage image;
    QMutex registryMutex;
    std::list<SharedWindowEntry> windows;
    QRect sharedArea{0, 0, 0, 0};
    std::vector<uint8_t> rgbFrame;
    std::vector<uint8_t> i420Frame;
    void *encoder = nullptr; // TrovHandle
    int encoderWidth = 0;
    int encoderHeight = 0;
    AppSharingThread thread;
    std::atomic<int> m_sharedWindowWidth{0};
    QPoint m_lastCursor{-1, -1};
};

extern AppSharing appSharing;
