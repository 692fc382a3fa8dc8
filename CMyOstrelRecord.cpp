// The controller's recording and video-file play slots and events.
#include "CMyOstrel.h"

void CMyOstrel::slot_record(bool) {}
void CMyOstrel::slot_playRecord() {}
void CMyOstrel::slot_openRecord() {}
void CMyOstrel::slot_send_video(QUrl) {}
void CMyOstrel::slot_resume_videoplay() {}
void CMyOstrel::slot_pause_videoplay() {}
void CMyOstrel::slot_stop_videoplay() {}
void CMyOstrel::p_event_record(QString, int) {}
void CMyOstrel::p_event_videofile_ended() {}
