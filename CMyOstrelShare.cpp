#include "CMyOstrelShare.h"

#include "CMyOstrel.h"

#include "AppListModel.h"
#include "AppShareReceiver.h"
#include "AppSharing.h"
#include "MessageFormat.h"
#include "MyVideoItem.h"
#include "ParticipantListModel.h"
#include "ParticipantTable.h"
#include "QMLManager.h"
#include "RemoteControl.h"
#include "ShareTile.h"
#include "UiRegistration.h"
#include "globals.h"
#include "xml.h"

#include <QCoreApplication>
#include <QQuickView>

#include <atomic>

namespace {

// The last mouse position sent as a remote-control move.
int lastRemoteMouseX = 0;
int lastRemoteMouseY = 0;

// The main window's geometry, or an empty rectangle without a view (then
// a shared window stays where it is).
QRect mainWindowGeometry()
{
    if (qmlManager && qmlManager->view())
        return qmlManager->view()->geometry();
    return QRect();
}

// The share tile's state is written on the network and capture threads;
// the tile item lives on the GUI thread. One queued copy at a time carries
// the latest state over.
std::atomic<bool> tileCopyPending{false};

void copyShareTileToItem()
{
    tileCopyPending.store(false);
    MyVideoItem *item = appShareVideoItem();
    if (!item)
        return;
    const ShareTileView view = shareTileView();
    item->setHasVideo(view.hasVideo);
    if (!view.name.isEmpty())
        item->setName(view.name);
    if (!view.cursor.isNull()) {
        item->setCursorImage(view.cursor);
        item->setCursorOffs(QPointF(view.hotX, view.hotY));
    }
    item->setCursorPos(QPointF(view.cursorX, view.cursorY));
}

void connectShareTile()
{
    static bool connected = false;
    if (connected)
        return;
    connected = true;
    setShareTileListener([] {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app || tileCopyPending.exchange(true))
            return;
        QMetaObject::invokeMethod(app, &copyShareTileToItem, Qt::QueuedConnection);
    });
    copyShareTileToItem();
}

} // namespace

void CMyOstrelShare::shareApp(const QString &target)
{
    connectShareTile();
    // Only one window is shared at a time: the others go without telling
    // the viewers, who keep seeing one share.
    if (appSharing.shareByTitle(target, mainWindowGeometry()) && !m_c.m_isShare) {
        m_c.setIsShare(true);
        m_c.sendControlToAll(MessageHeader(MsgAppShareState, m_c.ownId(), 2), CHANNEL_CONTROL, false, false);
    }
    m_c.slot_checkAppShare();
    try {
        appSharing.startSharing();
    } catch (const OstrelException &e) {
        std::fprintf(stdout, "CMyOstrel::slot_shareApp: %s\n", e.text.c_str());
    }
}

void CMyOstrelShare::unshareApp(const QString &target)
{
    // The sharing thread stays stopped; the capture side tells the viewers.
    appSharing.unshareByTitle(target);
    m_c.slot_checkAppShare();
}

void CMyOstrelShare::checkAppShare()
{
    connectShareTile();
    if (m_c.m_isClosing || !myOstrel || moderatorLevel <= 0)
        return;
    AppListModel *model = appListModel();
    if (!model)
        return;
    appSharing.fillListModel(model);
    if (!m_c.m_isShare || appSharing.anyWindowShared())
        return;
    // The shared window was closed or unshared: the share ends.
    appSharing.endCapturedShare();
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgAppShareState, m_c.ownId(), 3).write(msg);
    m_c.sendToAll(msg, sizeof msg, CHANNEL_CONTROL, false, false);
    // Nobody steers a share that is gone; held input is let go.
    releaseRemoteInput();
    clearRemoteControlGrants();
    appSharing.setSharedWindowWidth(0);
    m_c.setAppSpace(0);
    m_c.setIsShare(false);
    shareTileSetHasVideo(false);
    if (MyVideoItem *tile = appShareVideoItem())
        tile->setHasVideo(false);
}

void CMyOstrelShare::setAppCtrl(int num, bool on)
{
    if (moderatorLevel <= 0 || num <= 0)
        return;
    if (m_c.participantModel)
        m_c.participantModel->setAppCtrlState(num, on);
    const std::string name = participantName(num);
    if (on)
        m_c.Costrel::enableAppCtrl(name.c_str());
    else
        m_c.Costrel::disableAppCtrl(name.c_str());
}

void CMyOstrelShare::enableAppCtrl(int num) { setAppCtrl(num, true); }

void CMyOstrelShare::disableAppCtrl(int num) { setAppCtrl(num, false); }

void CMyOstrelShare::sendKey(int key, const QString &text, bool isUp)
{
    if (!m_c.m_isAppCtrl)
        return;
    const int unit = text.isEmpty() ? 0 : int(text.at(0).unicode());
    sendRemoteControlEvent(isUp ? RC_KEY_UP : RC_KEY_DOWN, key, unit);
}

void CMyOstrelShare::mouseMoved(int x, int y)
{
    if (!m_c.m_isAppCtrl || (x == lastRemoteMouseX && y == lastRemoteMouseY))
        return;
    lastRemoteMouseX = x;
    lastRemoteMouseY = y;
    sendRemoteControlEvent(RC_MOVE, x, y);
}

void CMyOstrelShare::sendButton(int button, bool down, int x, int y)
{
    if (!m_c.m_isAppCtrl)
        return;
    // Each button's (down, up) pair of events; other buttons send nothing.
    static const struct {
        int button;
        int down;
        int up;
    } buttons[] = {
        {Qt::LeftButton, RC_LEFT_DOWN, RC_LEFT_UP},
        {Qt::RightButton, RC_RIGHT_DOWN, RC_RIGHT_UP},
        {Qt::MiddleButton, RC_MIDDLE_DOWN, RC_MIDDLE_UP},
    };
    for (const auto &b : buttons)
        if (b.button == button)
            sendRemoteControlEvent(down ? b.down : b.up, x, y);
}

void CMyOstrelShare::mousePressed(int button, int x, int y) { sendButton(button, true, x, y); }

void CMyOstrelShare::mouseReleased(int button, int x, int y) { sendButton(button, false, x, y); }

void CMyOstrelShare::mouseWheel(int x, int y)
{
    if (!m_c.m_isAppCtrl)
        return;
    sendRemoteControlEvent(RC_WHEEL, x, y);
}

void CMyOstrelShare::receiving(bool state)
{
    connectShareTile();
    m_c.setAllowAppShare(state ? false : moderatorLevel > 0);
}

void CMyOstrelShare::controlling(bool state)
{
    connectShareTile();
    m_c.setIsAppCtrl(state);
}
