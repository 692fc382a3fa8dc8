/*
 * Connects the calling engine with the user interface. An engine event may arrive on an engine
 * thread; its override copies the arguments and queues the p_ slot of the same name, which runs on
 * the controller's own thread and hands the event to one of five parts: recording, media, files,
 * calls or sharing. The view's slots lead mostly to the same parts directly. State goes back to
 * the view through setters that emit on a change. Teardown has a fixed order, since the engine's
 * threads must end while the parts they reach still exist.
 */
#include "CMyOstrel.h"

#include "CMyOstrelCalls.h"
#include "CMyOstrelFiles.h"
#include "CMyOstrelMedia.h"
#include "CMyOstrelRecord.h"
#include "CMyOstrelShare.h"
#include "ListenTCP.h"
#include "MySettings.h"
#include "MyVideoItem.h"
#include "ParticipantListModel.h"
#include "ParticipantTable.h"
#include "QMLManager.h"
#include "globals.h"
#include "xml.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickView>
#include <QSemaphore>
#include <QThread>

CMyOstrel *myOstrel = nullptr;

// Shared by the whole class, so these values outlast a controller and the next one starts with
// what they hold by then.
QPoint CMyOstrel::lastCursorPos(0, 0);
int CMyOstrel::idleCountdown = 50;
int CMyOstrel::presenceTickCount = 0;
int CMyOstrel::presenceRequestMinMs = 5000;

namespace {

// Engine texts are zero-terminated UTF-8; a null pointer is an empty text.
QString text(const char *p) { return QString::fromUtf8(p ? p : ""); }

} // namespace

// The parts get a reference to a controller that is still being built. participantModel is set
// only in the body below, so a part's constructor cannot count on it.
CMyOstrel::CMyOstrel(const char *ownName, void *mainWindow)
    : Costrel(ownName, mainWindow), m_record(std::make_unique<CMyOstrelRecord>(*this)),
      m_media(std::make_unique<CMyOstrelMedia>(*this)), m_files(std::make_unique<CMyOstrelFiles>(*this)),
      m_calls(std::make_unique<CMyOstrelCalls>(*this)), m_share(std::make_unique<CMyOstrelShare>(*this))
{
    participantModel = new ParticipantListModel(this);
    // The own name is entered under number 0; stopCallbackThreads accordingly removes receivers
    // from slot 1 on.
    participantModel->addParticipant(0, nameMail(), 0);
    // Both switches go through m_media, so they can be set only once the parts exist.
    slot_sendAudio(true);
    slot_sendVideo(true);
    // Connected by name at run time: if slot_cleanup is renamed, this still compiles, but the
    // cleanup at exit no longer runs.
    connect(QCoreApplication::instance(), SIGNAL(aboutToQuit()), this, SLOT(slot_cleanup()));
    if (settings) {
        connect(settings, SIGNAL(bitRateChanged(int)), this, SLOT(bitrateSettingsChanged(int)));
        // The function captures this controller, so the destructor has to take it out of settings
        // again, which may outlive the controller.
        settings->controllerNameMail = [this] { return nameMail(); };
    }
    m_media->takeQualityTexts(true);
    // Comes last, so that pictures are accepted only when the controller is fully set up.
    setVideoItemsAccepting(true);
}

CMyOstrel::~CMyOstrel()
{
    // The reverse of the constructor's last step, done first because decoders may deliver pictures
    // until their threads have ended.
    setVideoItemsAccepting(false);
    m_media->takeQualityTexts(false);
    // Needs m_calls, so it comes before the resets below. p_ calls still queued when the object is
    // destroyed are discarded by Qt.
    stopCallbackThreads();
    stopAudio();
    // Cleared only if it points here, so that destroying one controller does not take away another
    // that has been installed since.
    if (myOstrel == this)
        myOstrel = nullptr;
    if (settings)
        settings->controllerNameMail = nullptr;
    // The calls part goes while the participant model still exists. The files part goes after it,
    // and the other three follow as members after this body, so those four must not use the model
    // in their destructors.
    m_calls.reset();
    delete participantModel;
    participantModel = nullptr;
    m_files.reset();
}

// The engine's threads call the overridden callbacks; they must be gone
// before this part of the object is, or a late callback would reach the
// engine base's pure functions.
void CMyOstrel::stopCallbackThreads()
{
    // The call thread is waited for before the encoder sessions, the network and the receivers are
    // taken down.
    m_calls->waitForCallThread();
    for (int stream = 0; stream < 2; ++stream)
        stopEncoderSession(stream);
    // There may be no network object, for which there is then nothing to stop.
    if (network())
        network()->stop(5000);
    for (int s = 1; s < kParticipantSlots; ++s)
        deleteReceivers(s);
}

int CMyOstrel::accountLevel() const { return moderatorLevel; }

// ---- Re-posting of the engine callbacks -------------------------------

void CMyOstrel::get_invitation_acception(const char *caller)
{
    // The slot is looked up by name at run time. Its name and parameter types must match this
    // string and the Q_ARG types exactly, or Qt only prints a warning and the event is lost.
    // text() copies the characters, so the engine may reuse its buffer as soon as this returns.
    QMetaObject::invokeMethod(this, "p_get_invitation_acception", Qt::QueuedConnection, Q_ARG(QString, text(caller)));
}

void CMyOstrel::get_sip_invitation_acception(const char *caller)
{
    QMetaObject::invokeMethod(this, "p_get_sip_invitation_acception", Qt::QueuedConnection,
                              Q_ARG(QString, text(caller)));
}

void CMyOstrel::event_new_participant(const char *name, int mode, int slot, bool isNew)
{
    // The numbers travel by value. The p_ slot receives mode under the name reason and isNew under
    // the name neu.
    QMetaObject::invokeMethod(this, "p_event_new_participant", Qt::QueuedConnection, Q_ARG(QString, text(name)),
                              Q_ARG(int, mode), Q_ARG(int, slot), Q_ARG(bool, isNew));
}

void CMyOstrel::event_new_sip_participant(const char *name, int slot)
{
    QMetaObject::invokeMethod(this, "p_event_new_sip_participant", Qt::QueuedConnection, Q_ARG(QString, text(name)),
                              Q_ARG(int, slot));
}

void CMyOstrel::event_call_failed(const char *name, int code, const char *message)
{
    QMetaObject::invokeMethod(this, "p_event_call_failed", Qt::QueuedConnection, Q_ARG(QString, text(name)),
                              Q_ARG(int, code), Q_ARG(QString, text(message)));
}

void CMyOstrel::event_leave_conference(const char *name, int slot)
{
    QMetaObject::invokeMethod(this, "p_event_leave_conference", Qt::QueuedConnection, Q_ARG(QString, text(name)),
                              Q_ARG(int, slot));
}

// Queued even when the caller is already on the controller's thread, so callEnded() never runs
// inside the engine function that reports the hang-up.
void CMyOstrel::event_hangup() { QMetaObject::invokeMethod(this, "p_event_hangup", Qt::QueuedConnection); }

void CMyOstrel::event_close_video_window(const char *name, int stream)
{
    QMetaObject::invokeMethod(this, "p_event_close_video_window", Qt::QueuedConnection, Q_ARG(QString, text(name)),
                              Q_ARG(int, stream));
}

void CMyOstrel::event_file_start(int slot, const char *fileName, int fileLength)
{
    // Qt delivers calls queued from one thread in the order they were posted, so a start, its data
    // and its stop reported by the same thread stay in sequence.
    QMetaObject::invokeMethod(this, "p_event_file_start", Qt::QueuedConnection, Q_ARG(int, slot),
                              Q_ARG(QString, text(fileName)), Q_ARG(int, fileLength));
}

void CMyOstrel::event_file(int slot, const char *data, int length)
{
    // Copied by length, as file data may contain zero bytes. Null data or a length of 0 or less
    // gives an empty array, yet the original length is still passed on: null with length 10
    // arrives as 0 bytes and the number 10. The length is therefore no bound for reading the
    // array.
    const QByteArray copy = data && length > 0 ? QByteArray(data, length) : QByteArray();
    QMetaObject::invokeMethod(this, "p_event_file", Qt::QueuedConnection, Q_ARG(int, slot), Q_ARG(QByteArray, copy),
                              Q_ARG(int, length));
}

void CMyOstrel::event_file_stop(int slot)
{
    QMetaObject::invokeMethod(this, "p_event_file_stop", Qt::QueuedConnection, Q_ARG(int, slot));
}

void CMyOstrel::event_new_datagram(int slot, const char *data, int all)
{
    // There is no length here, so the copy ends at the first zero byte; a null pointer becomes an
    // empty array.
    const QByteArray copy = data ? QByteArray(data) : QByteArray();
    QMetaObject::invokeMethod(this, "p_event_new_datagram", Qt::QueuedConnection, Q_ARG(int, slot),
                              Q_ARG(QByteArray, copy), Q_ARG(int, all));
}

void CMyOstrel::event_new_chat_message(const char *from, const char *to, const char *message, bool direct)
{
    QMetaObject::invokeMethod(this, "p_event_new_chat_message", Qt::QueuedConnection, Q_ARG(QString, text(from)),
                              Q_ARG(QString, text(to)), Q_ARG(QString, text(message)), Q_ARG(bool, direct));
}

void CMyOstrel::event_server_connection(int connectionId)
{
    QMetaObject::invokeMethod(this, "p_event_server_connection", Qt::QueuedConnection, Q_ARG(int, connectionId));
}

void CMyOstrel::event_refreshAppShare()
{
    // Carries no data: the p_ slot starts the same check that the view can ask for through
    // slot_checkAppShare.
    QMetaObject::invokeMethod(this, "p_event_refreshAppShare", Qt::QueuedConnection);
}

void CMyOstrel::event_recvAppShare(bool on)
{
    QMetaObject::invokeMethod(this, "p_event_recvAppShare", Qt::QueuedConnection, Q_ARG(bool, on));
}

void CMyOstrel::event_ctrlAppShare(bool on)
{
    QMetaObject::invokeMethod(this, "p_event_ctrlAppShare", Qt::QueuedConnection, Q_ARG(bool, on));
}

void CMyOstrel::event_handraise(const char *name, int status)
{
    QMetaObject::invokeMethod(this, "p_event_handraise", Qt::QueuedConnection, Q_ARG(QString, text(name)),
                              Q_ARG(int, status));
}

void CMyOstrel::event_AV(int status)
{
    QMetaObject::invokeMethod(this, "p_event_AV", Qt::QueuedConnection, Q_ARG(int, status));
}

void CMyOstrel::event_moderator(const char *name, int status)
{
    QMetaObject::invokeMethod(this, "p_event_moderator", Qt::QueuedConnection, Q_ARG(QString, text(name)),
                              Q_ARG(int, status));
}

void CMyOstrel::event_record(const char *name, int status)
{
    QMetaObject::invokeMethod(this, "p_event_record", Qt::QueuedConnection, Q_ARG(QString, text(name)),
                              Q_ARG(int, status));
}

void CMyOstrel::event_voice_activity(int slot, bool active)
{
    QMetaObject::invokeMethod(this, "p_event_voice_activity", Qt::QueuedConnection, Q_ARG(int, slot),
                              Q_ARG(bool, active));
}

void CMyOstrel::event_videofile_ended()
{
    // Used by the engine and by slot_stop_videoplay alike. As the call is queued, fileEnded() runs
    // only after the stop slot has returned.
    QMetaObject::invokeMethod(this, "p_event_videofile_ended", Qt::QueuedConnection);
}

void CMyOstrel::event_conn_quality(int slot, int quality)
{
    QMetaObject::invokeMethod(this, "p_event_conn_quality", Qt::QueuedConnection, Q_ARG(int, slot),
                              Q_ARG(int, quality));
}

void CMyOstrel::event_notification(const char *message, const char *caption)
{
    QMetaObject::invokeMethod(this, "p_event_notification", Qt::QueuedConnection, Q_ARG(QString, text(message)),
                              Q_ARG(QString, text(caption)));
}

void CMyOstrel::event_lock(bool locked)
{
    QMetaObject::invokeMethod(this, "p_event_lock", Qt::QueuedConnection, Q_ARG(bool, locked));
}

void CMyOstrel::event_contact_list_update()
{
    QMetaObject::invokeMethod(this, "p_event_contact_list_update", Qt::QueuedConnection);
}

void CMyOstrel::event_database_update()
{
    QMetaObject::invokeMethod(this, "p_event_database_update", Qt::QueuedConnection);
}

void CMyOstrel::event_callto(const char *name)
{
    // Ends in createCall() with retry set to true, whereas create_call leaves that choice to its
    // caller.
    QMetaObject::invokeMethod(this, "p_event_callto", Qt::QueuedConnection, Q_ARG(QString, text(name)));
}

void CMyOstrel::event_resize(int width, int height)
{
    // The view belongs to the GUI thread, so only the wanted size is posted from here and the
    // resizing is done there.
    QMetaObject::invokeMethod(this, "p_event_resize", Qt::QueuedConnection, Q_ARG(int, width), Q_ARG(int, height));
}

// ---- Setters: compare, store, emit once --------------------------------

#define KORVALIN_CONTROLLER_SETTER(fn, type, member, signal) \
    void CMyOstrel::fn(type value)                           \
    {                                                        \
        if (member == value)                                 \
            return;                                          \
        member = value;                                      \
        emit signal(member);                                 \
    }

// These setters do not check the thread, so they have to be called on the controller's own. The
// member is stored before the signal goes out, so a handler that reads the property sees the new
// value. Calling setInCall(true) twice emits once, which also ends loops between bound properties.
KORVALIN_CONTROLLER_SETTER(setIsConnected, bool, m_isConnected, isConnectedChanged)
KORVALIN_CONTROLLER_SETTER(setAudioState, CMyOstrel::AVState, m_ownAudioState, ownAudioStateChanged)
KORVALIN_CONTROLLER_SETTER(setVideoState, CMyOstrel::AVState, m_ownVideoState, ownVideoStateChanged)
KORVALIN_CONTROLLER_SETTER(setIsLocked, bool, m_isLocked, isLockedChanged)
KORVALIN_CONTROLLER_SETTER(setInCall, bool, m_inCall, inCallStateChanged)
KORVALIN_CONTROLLER_SETTER(setIsSip, bool, m_isSip, isSipStateChanged)
KORVALIN_CONTROLLER_SETTER(setIsShare, bool, m_isShare, isShareStateChanged)
KORVALIN_CONTROLLER_SETTER(setIsAppCtrl, bool, m_isAppCtrl, isAppCtrlChanged)
KORVALIN_CONTROLLER_SETTER(setIsRecorded, bool, m_isRecorded, isRecordedChanged)
KORVALIN_CONTROLLER_SETTER(setInfo, QString, m_info, infoChanged)
KORVALIN_CONTROLLER_SETTER(setQualityInfo, QString, m_qualityInfo, qualityInfoChanged)
KORVALIN_CONTROLLER_SETTER(setAllowAppShare, bool, m_allowAppShare, allowAppShareChanged)
KORVALIN_CONTROLLER_SETTER(setAllowedLightTarget, QString, m_allowedLightTarget, allowedLightTargetChanged)
#undef KORVALIN_CONTROLLER_SETTER

// Once closing, the tiles drop every picture: the decoders and the
// preview may still be running while the controller goes away.
void CMyOstrel::setIsClosing(bool value)
{
    if (m_isClosing == value)
        return;
    m_isClosing = value;
    // The tiles are switched before the signal, so its handlers already find them closed. A change
    // back to false opens them again.
    setVideoItemsAccepting(!value);
    emit isClosingChanged(value);
}

// The media threads report through these three; off the GUI thread they
// post themselves there with a copy of the value.
#define KORVALIN_MEDIA_THREAD_SETTER(fn, type, member, signal)             \
    void CMyOstrel::fn(type value)                                         \
    {                                                                      \
        if (QThread::currentThread() != thread()) {                        \
            QMetaObject::invokeMethod(                                     \
                this, [this, value] { fn(value); }, Qt::QueuedConnection); \
            return;                                                        \
        }                                                                  \
        if (member == value)                                               \
            return;                                                        \
        member = value;                                                    \
        emit signal(value);                                                \
    }

// A call from another thread re-enters the same setter later on the controller's thread, so the
// member is compared and written there alone. The lambda holds its own copy of the value, which
// matters for the two QString setters: their reference may be gone by the time the call is
// delivered.
KORVALIN_MEDIA_THREAD_SETTER(setAppSpace, int, m_appSpace, appSpaceChanged)
KORVALIN_MEDIA_THREAD_SETTER(setVideoInfo, const QString &, m_sendVideoInfo, videoInfoChanged)
KORVALIN_MEDIA_THREAD_SETTER(setAudioInfo, const QString &, m_sendAudioInfo, audioInfoChanged)
#undef KORVALIN_MEDIA_THREAD_SETTER

void CMyOstrel::setVideoplayDuration(double time) { emit videoplayDurationChanged(time); }

void CMyOstrel::setVideoplayTime(double time)
{
    // The view's time line seeks the played file (nothing without one).
    seekVideoFile(time);
    // Announces the requested time as it was given, whether or not a file is playing; the position
    // is not read back from the player.
    emit videoplayTimeChanged(time);
}

// Waits up to ms milliseconds while the interface stays alive. Returns true only when the
// semaphore was acquired; without one it is a plain delay that ends in false. Other slots can run
// inside this call, so a caller must expect its state to have changed afterwards.
bool CMyOstrel::waitWithEvents(int ms, QSemaphore *semaphore)
{
    QElapsedTimer clock;
    clock.start();
    // A first try of up to 10 ms before any event is handled: a quick answer then lets no other
    // slot run in between. It is made even when ms is 0.
    if (semaphore && semaphore->tryAcquire(1, 10))
        return true;
    // With a semaphore, up to 10 ms of events alternate with up to 10 ms of waiting for it.
    // Without one, a delay of 200 ms gives the events up to 190 and leaves 10 for the sleep; below
    // 10 ms the slice is 0, not negative.
    const int slice = semaphore ? 10 : qMax(0, ms - 10);
    // The time is tested only between rounds, so the wait can run over by a round, or longer if
    // one event handler takes long.
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, slice);
        if (semaphore) {
            if (semaphore->tryAcquire(1, 10))
                return true;
        } else {
            // processEvents returns as soon as the queue is empty, so without this sleep the loop
            // would keep a processor core busy until the time is up.
            QThread::msleep(10);
        }
    }
    return false;
}

// ---- What the engine, the tests and the view ask of the parts --------------

int CMyOstrel::get_video_window(const char *name, int width, int height, int stream)
{
    // Called directly instead of being queued, because the caller needs the result; it runs on
    // whichever thread asks.
    return m_media->videoWindow(name, width, height, stream);
}

void CMyOstrel::playDtmfTone(int key) { m_calls->playDtmfTone(key); }
CallTCP *CMyOstrel::currentCallObject() const { return m_calls->currentCall(); }
void CMyOstrel::applyAudioDevices(const QString &in, const QString &out) { m_media->applyAudioDevices(in, out); }
void CMyOstrel::resetVideoItems() { m_media->resetVideoItems(); }
void CMyOstrel::showBlankFrame(int tile, int width, int height) { m_media->showBlankFrame(tile, width, height); }
void CMyOstrel::applyWideCameraLayout() { m_media->applyWideCameraLayout(); }
void CMyOstrel::clearDepartedTiles() { m_media->clearDepartedTiles(); }
// Called on the class and not through m_media, so it needs no media part; the other calls written
// with a class name below work the same way.
QByteArray CMyOstrel::blankFrame(int width, int height) { return CMyOstrelMedia::blankFrame(width, height); }
int CMyOstrel::qualityFromFigures(int queue, int jitter) { return CMyOstrelMedia::qualityFromFigures(queue, jitter); }
QString CMyOstrel::qualityTextFor(float loss, int roundTripMs, bool tcpFallback)
{
    return CMyOstrelMedia::qualityTextFor(loss, roundTripMs, tcpFallback);
}
QString CMyOstrel::chatRichText(const QString &text, bool links) { return CMyOstrelMedia::chatRichText(text, links); }
QString CMyOstrel::receivedFilesFolder() { return CMyOstrelFiles::receivedFilesFolder(); }
QString CMyOstrel::receivedFileName(const QString &announced) { return CMyOstrelFiles::receivedFileName(announced); }
int CMyOstrel::fileChunkBytes(float kbps) { return CMyOstrelFiles::fileChunkBytes(kbps); }
int CMyOstrel::presenceState() const { return m_calls->presenceState(); }
double CMyOstrel::videoFileDurationMs() const { return m_record->durationMs(); }
double CMyOstrel::videoFilePositionMs() const { return m_record->positionMs(); }
// setVideoplayTime passes the view's time on to here without converting it, so the view and the
// recording part must use the same unit.
void CMyOstrel::seekVideoFile(double ms) { m_record->seek(ms); }
// Only reports the position. Going through setVideoplayTime instead would seek the file to its own
// position at every update.
void CMyOstrel::updateVideoplayTime() { emit videoplayTimeChanged(videoFilePositionMs()); }

// ---- The view's slots, forwarded to their concern ------------------------

void CMyOstrel::slot_start_call(QString target) { m_calls->startCall(target); }
void CMyOstrel::slot_start_sipcall(QString target) { m_calls->startSipCall(target); }
void CMyOstrel::slot_cancel_call(QString target) { m_calls->cancelCall(target); }
// Goes straight to hangup(); the calls part does its share in callEnded(), once event_hangup has
// been reported.
void CMyOstrel::slot_hangup() { hangup(); }
void CMyOstrel::slot_lock() { m_calls->lock(); }
void CMyOstrel::slot_accept_call(QString caller) { m_calls->acceptCall(caller); }
void CMyOstrel::slot_reject_call(QString caller, int reason) { m_calls->rejectCall(caller, reason); }
void CMyOstrel::slot_sendRefresh(QString target, bool update) { m_calls->sendRefresh(target, update); }
void CMyOstrel::slot_emailInvite(bool sendEmail) { m_calls->emailInvite(sendEmail); }
void CMyOstrel::slot_kickoff(int num) { m_calls->kickoff(num); }
void CMyOstrel::slot_shareApp(QString target) { m_share->shareApp(target); }
void CMyOstrel::slot_unshareApp(QString target) { m_share->unshareApp(target); }
void CMyOstrel::slot_enableAppCtrl(int num) { m_share->enableAppCtrl(num); }
void CMyOstrel::slot_disableAppCtrl(int num) { m_share->disableAppCtrl(num); }
void CMyOstrel::slot_sendAppShareKey(int key, QString text, bool isUp) { m_share->sendKey(key, text, isUp); }
// The four mouse slots take the same five numbers, and each passes on only what it needs. A move
// sends its position without a button, so the receiving end has to know from the press before it
// that this is a drag.
void CMyOstrel::slot_sendAppShareMouseMoved(int, int, int x, int y) { m_share->mouseMoved(x, y); }
void CMyOstrel::slot_sendAppShareMousePressed(int button, int, int x, int y) { m_share->mousePressed(button, x, y); }
void CMyOstrel::slot_sendAppShareMouseReleased(int button, int, int x, int y) { m_share->mouseReleased(button, x, y); }
void CMyOstrel::slot_sendAppShareMouseWheel(int, int, int x, int y) { m_share->mouseWheel(x, y); }
void CMyOstrel::slot_sendAudio(bool status) { m_media->sendAudio(status); }
void CMyOstrel::slot_sendVideo(bool status) { m_media->sendVideo(status); }
void CMyOstrel::slot_remoteAudio(int num, bool status) { m_media->remoteAudio(num, status); }
void CMyOstrel::slot_remoteVideo(int num, bool status) { m_media->remoteVideo(num, status); }
void CMyOstrel::slot_record(bool status) { m_record->record(status); }
void CMyOstrel::slot_playRecord() { m_record->playRecord(); }
void CMyOstrel::slot_openRecord() { m_record->openRecord(); }
void CMyOstrel::slot_open_file() { m_files->openFolder(); }
void CMyOstrel::slot_send_file(QString addressee, QUrl fileUrl) { m_files->sendFile(addressee, fileUrl); }
void CMyOstrel::slot_send_video(QUrl fileUrl) { m_record->sendVideo(fileUrl); }
// Pausing and resuming are one method of the recording part, told apart by the flag.
void CMyOstrel::slot_pause_videoplay() { m_record->pause(true); }
void CMyOstrel::slot_resume_videoplay() { m_record->pause(false); }
// A stop takes the road of the file's own end.
void CMyOstrel::slot_stop_videoplay() { event_videofile_ended(); }
void CMyOstrel::slot_playSound(QString wav, bool beep) { m_calls->playSound(wav, beep); }
// Only sends the digit; a tone to be heard here is a separate call, playDtmfTone().
void CMyOstrel::slot_sendDtmf(int key) { sendDtmf(key); }
void CMyOstrel::slot_sendUpdate(bool now, bool doListUpdate) { m_calls->sendUpdate(now, doListUpdate); }
// Has no parameters, so a signal or timer without arguments can be connected to it; both flags are
// set.
void CMyOstrel::slot_sendUpdateNow() { slot_sendUpdate(true, true); }
void CMyOstrel::slot_listUpdate() { m_calls->listUpdate(); }
void CMyOstrel::slot_checkAppShare() { m_share->checkAppShare(); }
void CMyOstrel::slot_checkQuality() { m_media->checkQuality(); }
// Also runs when the application is about to quit, through the constructor's connection. m_calls
// is still there at that point, as only the destructor releases it.
void CMyOstrel::slot_cleanup() { m_calls->cleanup(); }
void CMyOstrel::send_chat_message(QString to, QString text) { m_media->sendChat(to, text); }
void CMyOstrel::create_call(QString to, bool retry) { m_calls->createCall(to, retry); }
void CMyOstrel::stop_preview_video(bool second) { m_media->stopPreview(second); }
void CMyOstrel::start_preview_video(int width, int height, QString device_name, bool second)
{
    m_media->startPreview(width, height, device_name, second);
}
void CMyOstrel::ostrelViewCreated() { m_calls->viewCreated(); }
// Connected by signature in the constructor, so the int parameter must stay; the conversion to
// float is done here.
void CMyOstrel::bitrateSettingsChanged(int kbps) { setBitrate(float(kbps), false); }

// ---- The re-posted callbacks on the GUI thread, forwarded -------------------

void CMyOstrel::p_get_invitation_acception(QString anrufer) { m_calls->invitation(anrufer, false); }
void CMyOstrel::p_get_sip_invitation_acception(QString anrufer) { m_calls->invitation(anrufer, true); }
void CMyOstrel::p_event_new_participant(QString participant_name, int reason, int num, bool neu)
{
    m_media->participantJoined(participant_name, reason, num, neu);
}
void CMyOstrel::p_event_new_sip_participant(QString name, int num) { m_media->sipParticipantJoined(name, num); }
void CMyOstrel::p_event_leave_conference(QString name, int num) { m_media->participantLeft(name, num); }
// second is the engine's stream number, kept as an int.
void CMyOstrel::p_event_close_video_window(QString name, int second) { m_media->closeVideoWindow(name, second); }
void CMyOstrel::p_event_new_datagram(int num, QByteArray buffer, int all) { m_media->datagram(num, buffer, all); }
void CMyOstrel::p_event_new_chat_message(QString from, QString to, QString text, bool is_direct)
{
    m_media->chatMessage(from, to, text, is_direct);
}
void CMyOstrel::p_event_call_failed(QString name, int err, QString text) { m_calls->callFailed(name, err, text); }
void CMyOstrel::p_event_hangup() { m_calls->callEnded(); }
void CMyOstrel::p_event_callto(QString participant_name) { m_calls->createCall(participant_name, true); }
void CMyOstrel::p_event_file_start(int num, QString filename, int length) { m_files->fileStart(num, filename, length); }
void CMyOstrel::p_event_file(int num, QByteArray buffer, int length) { m_files->fileData(num, buffer, length); }
void CMyOstrel::p_event_file_stop(int num) { m_files->fileStop(num); }
void CMyOstrel::p_event_handraise(QString name, int status) { m_media->handRaise(name, status); }
void CMyOstrel::p_event_AV(int status) { m_media->avSwitched(status); }
void CMyOstrel::p_event_moderator(QString, int) { }
void CMyOstrel::p_event_record(QString name, int status) { m_record->recordChanged(name, status); }
void CMyOstrel::p_event_voice_activity(int num, bool active) { m_media->voiceActivity(num, active); }
void CMyOstrel::p_event_videofile_ended() { m_record->fileEnded(); }
void CMyOstrel::p_event_conn_quality(int num, int quality) { m_media->connQuality(num, quality); }
void CMyOstrel::p_event_notification(QString text, QString caption) { emit messagePopup(text, caption); }
void CMyOstrel::p_event_lock(bool status) { m_calls->lockChanged(status); }
void CMyOstrel::p_event_contact_list_update() { m_calls->contactListUpdate(); }
void CMyOstrel::p_event_database_update() { m_calls->databaseUpdate(); }
void CMyOstrel::p_event_server_connection(int id) { m_calls->serverConnection(id); }
void CMyOstrel::p_event_refreshAppShare() { slot_checkAppShare(); }
void CMyOstrel::p_event_ctrlAppShare(bool state) { m_share->controlling(state); }
void CMyOstrel::p_event_recvAppShare(bool state) { m_share->receiving(state); }
void CMyOstrel::p_event_resize(int width, int height)
{
    // Tested when the queued call is delivered, as the manager or its view may not exist at that
    // time. The request is then dropped and not kept for later.
    if (qmlManager && qmlManager->view())
        qmlManager->view()->resize(width, height);
}
