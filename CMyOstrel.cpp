#include "CMyOstrel.h"

#include "AddressClass.h"
#include "BaseTCP.h"
#include "CAudioIO.h"
#include "CallState.h"
#include "CallTCP.h"
#include "ListenTCP.h"
#include "MessageFormat.h"
#include "MyVideoItem.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "ParticipantTable.h"
#include "QMLManager.h"
#include "UrlHandler.h"
#include "desktop.h"
#include "globals.h"
#include "xml.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QQuickView>
#include <QSemaphore>
#include <QThread>

CMyOstrel *myOstrel = nullptr;

QPoint CMyOstrel::lastCursorPos(0, 0);
int CMyOstrel::idleCountdown = 50;
int CMyOstrel::presenceTickCount = 0;
int CMyOstrel::presenceRequestMinMs = 5000;

namespace {

// Engine texts are zero-terminated UTF-8; a null pointer is an empty text.
QString text(const char *p)
{
    return QString::fromUtf8(p ? p : "");
}

QString lastPart(const QString &name)
{
    return name.section(QLatin1Char('/'), -1);
}

void addSystemMessage(const QString &participant, const QString &message, bool own)
{
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addSystemMessage(participant, message, own);
}

qint64 monotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

} // namespace

CMyOstrel::CMyOstrel(const char *ownName, void *mainWindow) : Costrel(ownName, mainWindow)
{
    audioPermitted = videoPermitted = moderatorLevel > 3;
    participantModel = new ParticipantListModel(this);
    participantModel->addParticipant(0, nameMail(), 0);
    slot_sendAudio(true);
    slot_sendVideo(true);
    connect(QCoreApplication::instance(), SIGNAL(aboutToQuit()), this, SLOT(slot_cleanup()));
    if (settings)
        connect(settings, SIGNAL(bitRateChanged(int)), this, SLOT(bitrateSettingsChanged(int)));
    contactListTimer.setInterval(500);
    contactListTimer.setSingleShot(true);
    connect(&contactListTimer, SIGNAL(timeout()), this, SIGNAL(doContactListUpdate()));

    fileProgressDialog = new QProgressDialog();
    fileProgressDialog->setObjectName(QStringLiteral("fileReceiveDialog"));
    fileProgressDialog->setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                       Qt::WindowStaysOnTopHint);
    fileProgressDialog->setWindowTitle(tr(" File Transfer"));
    fileOpenButton = new QPushButton(tr("open"), fileProgressDialog);
    fileOpenButton->setObjectName(QStringLiteral("fileOpenButton"));
    fileOpenButton->setDefault(true);
    fileOpenButton->setEnabled(false);
    connect(fileOpenButton, SIGNAL(clicked()), this, SLOT(slot_open_file()));
    fileProgressDialog->setCancelButton(fileOpenButton);
    fileProgressDialog->setAutoReset(false);
    fileProgressDialog->setAutoClose(false);
    fileProgressDialog->setMinimumDuration(0);
    fileProgressLabel = new QLabel(fileProgressDialog);
    // The label shows a peer's file name and name: never read as markup.
    fileProgressLabel->setTextFormat(Qt::PlainText);
    fileProgressDialog->setLabel(fileProgressLabel);
    // A progress dialog shows itself after its minimum duration; nothing is
    // transferred yet.
    fileProgressDialog->reset();
    fileProgressDialog->hide();

    if (settings)
        settings->controllerNameMail = [this] { return nameMail(); };
    takeQualityTexts(true);
    setVideoItemsAccepting(true);
}

CMyOstrel::~CMyOstrel()
{
    setVideoItemsAccepting(false);
    takeQualityTexts(false);
    stopCallbackThreads();
    stopAudio();
    if (myOstrel == this)
        myOstrel = nullptr;
    if (settings)
        settings->controllerNameMail = nullptr;
    delete currentCall;
    currentCall = nullptr;
    delete participantModel;
    participantModel = nullptr;
    delete fileProgressDialog;
    delete receiveFile;
}

// The engine's threads call the overridden callbacks; they must be gone
// before this part of the object is, or a late callback would reach the
// engine base's pure functions.
void CMyOstrel::stopCallbackThreads()
{
    if (currentCall)
        currentCall->wait(5000);
    for (int stream = 0; stream < 2; ++stream)
        stopEncoderSession(stream);
    if (network())
        network()->stop(5000);
    for (int s = 1; s < kParticipantSlots; ++s)
        deleteReceivers(s);
}

int CMyOstrel::accountLevel() const
{
    return moderatorLevel;
}

// ---- Re-posting of the engine callbacks -------------------------------

void CMyOstrel::get_invitation_acception(const char *caller)
{
    QMetaObject::invokeMethod(this, "p_get_invitation_acception", Qt::QueuedConnection, Q_ARG(QString, text(caller)));
}

void CMyOstrel::get_sip_invitation_acception(const char *caller)
{
    QMetaObject::invokeMethod(this, "p_get_sip_invitation_acception", Qt::QueuedConnection,
                              Q_ARG(QString, text(caller)));
}

void CMyOstrel::event_new_participant(const char *name, int mode, int slot, bool isNew)
{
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

void CMyOstrel::event_hangup()
{
    QMetaObject::invokeMethod(this, "p_event_hangup", Qt::QueuedConnection);
}

void CMyOstrel::event_close_video_window(const char *name, int stream)
{
    QMetaObject::invokeMethod(this, "p_event_close_video_window", Qt::QueuedConnection, Q_ARG(QString, text(name)),
                              Q_ARG(int, stream));
}

void CMyOstrel::event_file_start(int slot, const char *fileName, int fileLength)
{
    QMetaObject::invokeMethod(this, "p_event_file_start", Qt::QueuedConnection, Q_ARG(int, slot),
                              Q_ARG(QString, text(fileName)), Q_ARG(int, fileLength));
}

void CMyOstrel::event_file(int slot, const char *data, int length)
{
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
    QMetaObject::invokeMethod(this, "p_event_callto", Qt::QueuedConnection, Q_ARG(QString, text(name)));
}

void CMyOstrel::event_resize(int width, int height)
{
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
    setVideoItemsAccepting(!value);
    emit isClosingChanged(value);
}

// The media threads report through these three; off the GUI thread they
// post themselves there with a copy of the value.
#define KORVALIN_MEDIA_THREAD_SETTER(fn, type, member, signal)                                          \
    void CMyOstrel::fn(type value)                                                                      \
    {                                                                                                   \
        if (QThread::currentThread() != thread()) {                                                     \
            QMetaObject::invokeMethod(this, [this, value] { fn(value); }, Qt::QueuedConnection);        \
            return;                                                                                     \
        }                                                                                               \
        if (member == value)                                                                            \
            return;                                                                                     \
        member = value;                                                                                 \
        emit signal(value);                                                                             \
    }

KORVALIN_MEDIA_THREAD_SETTER(setAppSpace, int, m_appSpace, appSpaceChanged)
KORVALIN_MEDIA_THREAD_SETTER(setVideoInfo, const QString &, m_sendVideoInfo, videoInfoChanged)
KORVALIN_MEDIA_THREAD_SETTER(setAudioInfo, const QString &, m_sendAudioInfo, audioInfoChanged)
#undef KORVALIN_MEDIA_THREAD_SETTER

void CMyOstrel::setVideoplayDuration(double time)
{
    emit videoplayDurationChanged(time);
}

void CMyOstrel::setVideoplayTime(double time)
{
    // The view's time line seeks the played file (nothing without one).
    seekVideoFile(time);
    emit videoplayTimeChanged(time);
}

// ---- Placing and answering calls --------------------------------------

bool CMyOstrel::waitWithEvents(int ms, QSemaphore *semaphore)
{
    QElapsedTimer clock;
    clock.start();
    if (semaphore && semaphore->tryAcquire(1, 10))
        return true;
    const int slice = semaphore ? 10 : qMax(0, ms - 10);
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, slice);
        if (semaphore) {
            if (semaphore->tryAcquire(1, 10))
                return true;
        } else {
            QThread::msleep(10);
        }
    }
    return false;
}

void CMyOstrel::create_call(QString to, bool retry)
{
    if (qmlManager)
        qmlManager->showView(QStringLiteral("PopUpCalling.qml"),
                                  {{QStringLiteral("retry"), retry}, {QStringLiteral("callee"), to}});
}

void CMyOstrel::slot_start_call(QString target)
{
    if (target.isEmpty())
        return;
    if (lastPart(target).startsWith(QLatin1String("sip:"))) {
        slot_start_sipcall(target);
        return;
    }
    slot_playSound(QStringLiteral("dial.wav"), false);
    if (!network())
        return;
    std::string addressA, addressB;
    uint16_t portA = 0, portB = 0;
    const QByteArray name = target.toUtf8();
    // Not found: the engine reports the failure itself (code 5).
    if (!network()->lookupUser(name.constData(), addressA, portA, addressB, portB))
        return;
    if (classifyAddress(addressA.c_str()) != ADDRESS_IPV4) {
        // The calling pop-up waits for an answer; tell it the call cannot start.
        event_call_failed(name.constData(), REJECT_REASON_FAILED,
                          tr("%1 cannot be reached.").arg(target.section(QLatin1Char('/'), 0, 0)).toUtf8().constData());
        return;
    }
    std::string address;
    uint16_t port;
    if (addressA != network()->publicAddress()) {
        address = addressA;
        port = portB ? portB : portA;
    } else {
        address = addressB;
        port = portA;
    }
    delete currentCall;
    currentCall = startCall(address.c_str(), port, name.constData());
    if (currentCall)
        emit callCreated(target);
    else
        event_call_failed(name.constData(), REJECT_REASON_FAILED,
                          tr("The call to %1 could not be started.").arg(target).toUtf8().constData());
}

void CMyOstrel::slot_start_sipcall(QString target)
{
    if (target.isEmpty())
        return;
    const QString name = target.section(QLatin1Char('/'), 0, 0);
    QString uri = lastPart(target);
    if (!uri.startsWith(QLatin1String("sip:")))
        uri.prepend(QStringLiteral("sip:"));
    const QString callee = name + QLatin1Char('/') + uri;
    const QString display = QLatin1Char('"') + name + QStringLiteral("\" <") + uri + QLatin1Char('>');
    delete currentCall;
    currentCall = startSipCall(display.toUtf8().constData(), callee.toUtf8().constData());
    slot_playSound(QStringLiteral("dial.wav"), false);
    if (currentCall)
        emit callCreated(callee);
}

void CMyOstrel::slot_cancel_call(QString target)
{
    addSystemMessage(target, tr("Call to %1 canceled"), true);
    if (!currentCall || CallState.load() == CALL_IDLE)
        return;
    if (target.contains(QLatin1String("sip:"))) {
        kickParticipant(target.toUtf8().constData());
    } else if (network()) {
        // While calling, the pending call's other side is the callee.
        network()->rejectCall(REJECT_REASON_CALL_CANCELED);
    }
    CallState.store(CALL_IDLE);
    delete currentCall;
    currentCall = nullptr;
}

void CMyOstrel::p_get_invitation_acception(QString anrufer)
{
    if (m_isClosing) {
        if (network())
            network()->rejectCall(REJECT_REASON_CALL_CANCELED);
        return;
    }
    if (m_isLocked) {
        if (network())
            network()->rejectCall(REJECT_REASON_CONF_LOCKED);
        return;
    }
    slot_playSound(QStringLiteral("ring.wav"), false);
    if (qmlManager)
        qmlManager->restoreWindow(QSystemTrayIcon::DoubleClick);
    if (settings && settings->autoaccept)
        slot_accept_call(anrufer);
    else
        emit invited(anrufer);
}

void CMyOstrel::p_get_sip_invitation_acception(QString anrufer)
{
    if (m_isClosing || m_isLocked) {
        if (network())
            network()->rejectSipCall();
        return;
    }
    slot_playSound(QStringLiteral("ring.wav"), false);
    if (qmlManager)
        qmlManager->restoreWindow(QSystemTrayIcon::DoubleClick);
    if (settings && settings->autoaccept)
        slot_accept_call(anrufer);
    else
        emit invited(anrufer);
}

void CMyOstrel::slot_accept_call(QString caller)
{
    if (!network())
        return;
    if (caller.contains(QLatin1String("sip:")))
        network()->acceptSipCall();
    else
        network()->acceptCall();
}

void CMyOstrel::slot_reject_call(QString caller, int reason)
{
    addSystemMessage(caller, tr("Call from %1 rejected"), false);
    if (!network())
        return;
    if (caller.contains(QLatin1String("sip:"))) {
        network()->rejectSipCall();
        return;
    }
    if (reason == 0)
        saveCallListEntry(caller, 3);
    network()->rejectCall(reason);
}

void CMyOstrel::saveCallListEntry(const QString &participant, int mode)
{
    const QString own = settings ? settings->user_mail : QString();
    new CMyXML(QStringLiteral("listeneintrag_save.php?teilnehmer_mail=") + queryValue(own) +
               QStringLiteral("&anrufer_mail=") + queryValue(lastPart(participant)) + QStringLiteral("&datum=") +
               queryValue(QDateTime::currentDateTime().toString(Qt::ISODate).left(19)) + QStringLiteral("&modus=") +
               QString::number(mode));
}

void CMyOstrel::p_event_callto(QString participant_name)
{
    create_call(participant_name, true);
}

void CMyOstrel::slot_playSound(QString wav, bool beep)
{
    playSoundFile(wav);
    if (qmlManager)
        qmlManager->alert(0);
    if (beep)
        desktopServices().beep(440, 400);
}

void CMyOstrel::playDtmfTone(int key)
{
    playSoundFile(QStringLiteral("dtmf-%1.wav").arg(key));
}

void CMyOstrel::slot_sendDtmf(int key)
{
    sendDtmf(key);
}

// ---- Call end, failures and the server link ----------------------------

void CMyOstrel::slot_hangup()
{
    hangup();
}

void CMyOstrel::slot_kickoff(int num)
{
    if (num > 0)
        kickParticipant(participantName(num).c_str());
}

void CMyOstrel::slot_lock()
{
    m_isLocked = !m_isLocked;
    emit isLockedChanged(m_isLocked);
    slot_sendUpdateNow();
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgLock, participantId(0), m_isLocked ? 1 : 0).write(msg);
    sendToAll(msg, sizeof msg, CHANNEL_CONTROL, false, false);
}

void CMyOstrel::p_event_hangup()
{
    // Whatever was still coming in is incomplete now.
    endReceive(true);
    participantModel->clear();
    participantModel->addParticipant(0, nameMail(), 0);
    setInCall(false);
    setIsSip(false);
    setIsLocked(false);
    setIsRecorded(false);
    clearDepartedTiles();
    applyWideCameraLayout();
    if (moderatorLevel <= 3)
        audioPermitted = false;
    slot_sendAudio(true);
    if (moderatorLevel <= 3)
        videoPermitted = false;
    slot_sendVideo(true);
    event_refreshAppShare();
    event_ctrlAppShare(false);
    event_recvAppShare(false);
    slot_sendUpdateNow();
}

void CMyOstrel::p_event_call_failed(QString participant_name, int err, QString err_text)
{
    if (err == REJECT_REASON_CALL_REJECTED || err == REJECT_REASON_CONF_LOCKED) {
        addSystemMessage(participant_name, tr("Call to %1 was rejected"), true);
        saveCallListEntry(participant_name, 2);
    }
    emit callFailed(participant_name, REJECT_REASONS(err), err_text);
}

void CMyOstrel::p_event_server_connection(int id)
{
    if (id == -2) {
        m_isClosing = true;
        setVideoItemsAccepting(false);
        playSoundFile(QStringLiteral("hand.wav"));
        if (qmlManager)
            qmlManager->showView(
                QStringLiteral("PopUp.qml"),
                {{QStringLiteral("body"), tr("You are logged in on an other PC. Close your running Korvalin and start again.")},
                 {QStringLiteral("doQuit"), true}});
    } else if (id > 0 && !m_isConnected) {
        m_isConnected = true;
        emit isConnectedChanged(true);
        event_ctrlAppShare(false);
        event_recvAppShare(false);
        if (qmlManager)
            qmlManager->showOstrelView(this);
        if (settings)
            applyAudioDevices(settings->audioInDev, settings->audioOutDev);
        connect(&presenceTimer, SIGNAL(timeout()), this, SLOT(slot_sendUpdate()), Qt::QueuedConnection);
        connect(&appShareCheckTimer, SIGNAL(timeout()), this, SLOT(slot_checkAppShare()), Qt::QueuedConnection);
        connect(&qualityTimer, SIGNAL(timeout()), this, SLOT(slot_checkQuality()), Qt::QueuedConnection);
        presenceTimer.start(12000);
        appShareCheckTimer.start(5000);
        qualityTimer.start(3000);
    }
    QString port;
    if (network())
        port = QString::number(network()->udpPort());
    m_info = tr("My USL:") + QLatin1Char(' ') + QString::fromStdString(relayHost()) + QLatin1Char('\n') +
             tr("My IP:") + QLatin1Char(' ') + QString::fromStdString(network() ? network()->publicAddress() : "") +
             QLatin1Char('\n') + tr("Private IP:") + QLatin1Char(' ') +
             QString::fromStdString(network() ? network()->lanAddress() : "") + QStringLiteral(" : ") + port;
    emit infoChanged(m_info);
    if (port == QLatin1String("443"))
        setQualityInfo(tr("HTTPS connection to server only.\nQuality could suffer!"));
}

void CMyOstrel::ostrelViewCreated()
{
    applyWideCameraLayout();
    if (qmlManager && qmlManager->view() && qmlManager->view()->isVisible() && settings)
        start_preview_video(settings->videoSize.width(), settings->videoSize.height(), settings->videoInDev, false);
    if (urlHandler)
        urlHandler->connectedToServer();
}

void CMyOstrel::slot_cleanup()
{
    m_isClosing = true;
    setVideoItemsAccepting(false);
    presenceTimer.stop();
    qualityTimer.stop();
    QPointer<CMyXML> logout;
    if (settings)
        logout = new CMyXML(QStringLiteral("data_logout.php?login_mail=") + queryValue(settings->user_mail) +
                            QStringLiteral("&login_pass=") + queryValue(settings->password));
    if (network()) {
        const int state = CallState.load();
        if (state == CALL_CALLING)
            network()->rejectCall(REJECT_REASON_CALL_CANCELED);
        else if (state == CALL_RINGING)
            network()->rejectCall(REJECT_REASON_CALL_REJECTED);
    }
    if (hasParticipants())
        hangup();
    slot_listUpdate();
    shutdown();
    waitWithEvents(500, nullptr);
    // The logout is the directory's only word that we went offline: it gets
    // its answer (the request deletes itself then), or at most 5 s more on
    // a slow link or a loaded machine.
    QElapsedTimer logoutWait;
    logoutWait.start();
    while (logout && logoutWait.elapsed() < 5000)
        waitWithEvents(50, nullptr);
    deleteLater();
}

// ---- Presence -----------------------------------------------------------

int CMyOstrel::presenceState() const
{
    return (hasParticipants() ? 1 : 0) + (m_isLocked ? 10 : 0) + (idleCountdown == 0 ? 100 : 0);
}

void CMyOstrel::slot_sendUpdate(bool now, bool doListUpdate)
{
    if (m_isClosing)
        return;
    if (network())
        network()->registerAtServer();
    const QPoint p = desktopServices().cursorPos();
    if (p != lastCursorPos) {
        lastCursorPos = p;
        if (idleCountdown == 0)
            now = true;
        idleCountdown = 50;
    } else if (idleCountdown > 0) {
        --idleCountdown;
    }
    if (presenceTickCount % 8 == 0 || now) {
        presenceTickCount = 0;
        new CMyXML(QStringLiteral("data_update.php?login_mail=") + queryValue(settings ? settings->user_mail : QString()) +
                   QStringLiteral("&login_pass=") + queryValue(settings ? settings->password : QString()) +
                   QStringLiteral("&inKonf=") + QString::number(presenceState()) + QStringLiteral("&time_zone=") +
                   queryValue(QString::number(utcOffsetHours)));
        if (now && doListUpdate)
            slot_listUpdate();
    }
    ++presenceTickCount;
}

void CMyOstrel::slot_sendUpdateNow()
{
    slot_sendUpdate(true, true);
}

void CMyOstrel::slot_listUpdate()
{
    if (!qmlManager || qmlManager->isLight())
        return;
    const QStringList contacts = qmlManager->getContacts();
    std::vector<QByteArray> utf8;
    utf8.reserve(size_t(contacts.size()));
    for (const QString &c : contacts)
        utf8.push_back(c.toUtf8());
    std::vector<const char *> names;
    for (const QByteArray &b : utf8)
        names.push_back(b.constData());
    names.push_back(nullptr);
    if (contacts.isEmpty())
        return;
    sendContactListUpdate(names.data());
}

void CMyOstrel::slot_sendRefresh(QString target, bool update)
{
    if (network() && network()->serverLinkUp()) {
        const uint32_t id = nameHash(target.toUtf8().toStdString());
        uint8_t msg[kHeaderSize];
        MessageHeader(update ? MsgContactListUpdate : MsgDatabaseUpdate, id, 0).write(msg);
        network()->sendViaServer(&id, 1, CHANNEL_CONTROL, msg, sizeof msg, true);
    }
    event_contact_list_update();
}

void CMyOstrel::p_event_contact_list_update()
{
    contactListTimer.start();
}

void CMyOstrel::p_event_database_update()
{
    // Members may ask for this as often as they like; the directory hears
    // at most one request per interval from here.
    const qint64 now = monotonicMs();
    if (lastDatabaseUpdateMs >= 0 && now - lastDatabaseUpdateMs < presenceRequestMinMs)
        return;
    lastDatabaseUpdateMs = now;
    slot_sendUpdate(true, false);
}

void CMyOstrel::p_event_notification(QString message, QString caption)
{
    emit messagePopup(message, caption);
}

void CMyOstrel::p_event_moderator(QString, int) {}

void CMyOstrel::p_event_lock(bool status)
{
    if (m_isLocked == status)
        return;
    m_isLocked = status;
    emit isLockedChanged(status);
    slot_sendUpdateNow();
}

void CMyOstrel::slot_emailInvite(bool sendEmail)
{
    if (!sendEmail) {
        desktopServices().setClipboardText(callUrl);
        return;
    }
    const QString subject = nameMail().section(QLatin1Char('/'), 0, 0) + QLatin1Char(' ') +
                            tr(" invites you to a Korvalin conference");
    const QString body = QStringLiteral("\n\n") + tr("Just click on the link below to join the conference:") +
                         QLatin1Char('\n') + callUrl + QStringLiteral("\n\n");
    const QString link = QStringLiteral("mailto:?subject=") + QString::fromLatin1(QUrl::toPercentEncoding(subject)) +
                         QStringLiteral("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(body));
    desktopServices().openUrl(QUrl::fromEncoded(link.toLatin1()));
}

// ---- The rest ------------------------------------------------------------

void CMyOstrel::p_event_resize(int width, int height)
{
    if (qmlManager && qmlManager->view())
        qmlManager->view()->resize(width, height);
}

void CMyOstrel::bitrateSettingsChanged(int kbps)
{
    setBitrate(float(kbps), false);
}

