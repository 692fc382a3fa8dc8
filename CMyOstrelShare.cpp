// The controller's application-sharing slots and events: the share list,
// starting and ending a share, remote-control grants, and on a viewer with
// control the view's input over the shared picture turned into
// remote-control events. Everything here runs on the GUI thread.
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

void CMyOstrel::slot_shareApp(QString target)
{
    connectShareTile();
    // Only one window is shared at a time: the others go without telling
    // the viewers, who keep seeing one share.
    if (appSharing.shareByTitle(target, mainWindowGeometry())) {
        sharedWindowWidth = appSharing.sharedWindowWidth();
        if (!m_isShare) {
            setIsShare(true);
            sendControlToAll(MessageHeader(MsgAppShareState, ownId(), 2), CHANNEL_CONTROL, false, false);
        }
    }
    slot_checkAppShare();
    try {
        appSharing.startSharing();
    } catch (const OstrelException &e) {
        std::fprintf(stdout, "CMyOstrel::slot_shareApp: %s\n", e.text.c_str());
    }
}

void CMyOstrel::slot_unshareApp(QString target)
{
    // The sharing thread stays stopped; the capture side tells the viewers.
    appSharing.unshareByTitle(target);
    slot_checkAppShare();
}

void CMyOstrel::slot_checkAppShare()
{
    connectShareTile();
    if (m_isClosing || !myOstrel || moderatorLevel <= 0)
        return;
    AppListModel *model = appListModel();
    if (!model)
        return;
    appSharing.fillListModel(model);
    if (!m_isShare || appSharing.anyWindowShared())
        return;
    // The shared window was closed or unshared: the share ends.
    appSharing.endCapturedShare();
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgAppShareState, ownId(), 3).write(msg);
    sendToAll(msg, sizeof msg, CHANNEL_CONTROL, false, false);
    // Nobody steers a share that is gone; held input is let go.
    releaseRemoteInput();
    clearRemoteControlGrants();
    sharedWindowWidth = 0;
    appSharing.setSharedWindowWidth(0);
    setAppSpace(0);
    setIsShare(false);
    shareTileSetHasVideo(false);
    if (MyVideoItem *tile = appShareVideoItem())
        tile->setHasVideo(false);
}

void CMyOstrel::slot_enableAppCtrl(int num)
{
    if (moderatorLevel <= 0 || num <= 0)
        return;
    if (participantModel)
        participantModel->setAppCtrlState(num, true);
    const std::string name = participantName(num);
    enableAppCtrl(name.c_str());
}

void CMyOstrel::slot_disableAppCtrl(int num)
{
    if (moderatorLevel <= 0 || num <= 0)
        return;
    if (participantModel)
        participantModel->setAppCtrlState(num, false);
    const std::string name = participantName(num);
    disableAppCtrl(name.c_str());
}

void CMyOstrel::slot_sendAppShareKey(int key, QString text, bool isUp)
{
    if (!m_isAppCtrl)
        return;
    const int unit = text.isEmpty() ? 0 : int(text.at(0).unicode());
    sendRemoteControlEvent(isUp ? RC_KEY_UP : RC_KEY_DOWN, key, unit);
}

void CMyOstrel::slot_sendAppShareMouseMoved(int, int, int x, int y)
{
    if (!m_isAppCtrl || (x == lastRemoteMouseX && y == lastRemoteMouseY))
        return;
    lastRemoteMouseX = x;
    lastRemoteMouseY = y;
    sendRemoteControlEvent(RC_MOVE, x, y);
}

void CMyOstrel::slot_sendAppShareMousePressed(int button, int, int x, int y)
{
    if (!m_isAppCtrl)
        return;
    switch (button) {
    case Qt::LeftButton:
        sendRemoteControlEvent(RC_LEFT_DOWN, x, y);
        break;
    case Qt::RightButton:
        sendRemoteControlEvent(RC_RIGHT_DOWN, x, y);
        break;
    case Qt::MiddleButton:
        sendRemoteControlEvent(RC_MIDDLE_DOWN, x, y);
        break;
    default:
        break;
    }
}

void CMyOstrel::slot_sendAppShareMouseReleased(int button, int, int x, int y)
{
    if (!m_isAppCtrl)
        return;
    switch (button) {
    case Qt::LeftButton:
        sendRemoteControlEvent(RC_LEFT_UP, x, y);
        break;
    case Qt::RightButton:
        sendRemoteControlEvent(RC_RIGHT_UP, x, y);
        break;
    case Qt::MiddleButton:
        sendRemoteControlEvent(RC_MIDDLE_UP, x, y);
        break;
    default:
        break;
    }
}

void CMyOstrel::slot_sendAppShareMouseWheel(int, int, int x, int y)
{
    if (!m_isAppCtrl)
        return;
    sendRemoteControlEvent(RC_WHEEL, x, y);
}

void CMyOstrel::p_event_refreshAppShare() { slot_checkAppShare(); }

void CMyOstrel::p_event_recvAppShare(bool state)
{
    connectShareTile();
    setAllowAppShare(state ? false : moderatorLevel > 0);
}

void CMyOstrel::p_event_ctrlAppShare(bool state)
{
    connectShareTile();
    setIsAppCtrl(state);
}
