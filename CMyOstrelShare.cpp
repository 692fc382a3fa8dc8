// The controller's application-sharing slots and events.
#include "CMyOstrel.h"

void CMyOstrel::slot_shareApp(QString) {}
void CMyOstrel::slot_unshareApp(QString) {}
void CMyOstrel::slot_enableAppCtrl(int) {}
void CMyOstrel::slot_disableAppCtrl(int) {}
void CMyOstrel::slot_sendAppShareKey(int, QString, bool) {}
void CMyOstrel::slot_sendAppShareMouseMoved(int, int, int, int) {}
void CMyOstrel::slot_sendAppShareMousePressed(int, int, int, int) {}
void CMyOstrel::slot_sendAppShareMouseReleased(int, int, int, int) {}
void CMyOstrel::slot_sendAppShareMouseWheel(int, int, int, int) {}
void CMyOstrel::slot_checkAppShare() {}
void CMyOstrel::p_event_refreshAppShare() {}
void CMyOstrel::p_event_recvAppShare(bool) {}
void CMyOstrel::p_event_ctrlAppShare(bool state)
{
    setIsAppCtrl(state);
}
