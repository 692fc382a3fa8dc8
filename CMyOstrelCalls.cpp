/*
 * Runs the life of a call for the controller and keeps the directory informed of this user's
 * presence. A call goes from startCall or startSipCall into m_currentCall, the one outgoing call
 * object, and ends through cancelCall, callFailed or callEnded; invitation handles the incoming
 * side. The flags for locked, closing and connected live in the controller, m_c, and are read here
 * before acting. The first server connection starts the timers that drive sendUpdate. cleanup
 * comes last: it marks the controller as closing, logs out and schedules the controller's
 * deletion.
 */
#include "CMyOstrelCalls.h"

#include "AddressClass.h"
#include "CMyOstrel.h"
#include "CMyOstrelFiles.h"
#include "CMyOstrelMedia.h"
#include "CallState.h"
#include "CallTCP.h"
#include "ListenTCP.h"
#include "MessageFormat.h"
#include "MessageLogModel.h"
#include "MyVideoItem.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "ParticipantListModel.h"
#include "ParticipantTable.h"
#include "QMLManager.h"
#include "UrlHandler.h"
#include "desktop.h"
#include "globals.h"
#include "xml.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QQuickView>

namespace {

// Names have the form "display/address": "Desk/sip:100" gives "sip:100". A name without a slash is
// returned whole.
QString lastPart(const QString &name) { return name.section(QLatin1Char('/'), -1); }

void addSystemMessage(const QString &participant, const QString &message, bool own)
{
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addSystemMessage(participant, message, own);
}

// Milliseconds since the first call, which starts the clock and so returns about 0. Changes of the
// system time do not affect it, which the interval check in databaseUpdate relies on.
qint64 monotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

} // namespace

CMyOstrelCalls::CMyOstrelCalls(CMyOstrel &controller) : m_c(controller)
{
    // Single shot with 500 ms: each start() begins the wait anew, so a burst of requests ends in
    // one doContactListUpdate. Requests at 0, 300 and 600 ms give one signal at about 1100 ms.
    m_contactListTimer.setInterval(500);
    m_contactListTimer.setSingleShot(true);
    QObject::connect(&m_contactListTimer, SIGNAL(timeout()), &m_c, SIGNAL(doContactListUpdate()));
}

CMyOstrelCalls::~CMyOstrelCalls() { delete m_currentCall; }

QString CMyOstrelCalls::tr(const char *text) { return CMyOstrel::tr(text); }

// Gives a running call object a bounded time to finish; the result of the wait is not evaluated,
// so callers cannot assume that it has ended.
void CMyOstrelCalls::waitForCallThread()
{
    if (m_currentCall)
        m_currentCall->wait(5000);
}

// ---- Placing and answering calls --------------------------------------

void CMyOstrelCalls::createCall(const QString &to, bool retry)
{
    // Nothing is dialled here. The pop-up only receives the callee and the retry flag; the call
    // itself begins with startCall.
    if (qmlManager)
        qmlManager->showView(QStringLiteral("PopUpCalling.qml"),
                             {{QStringLiteral("retry"), retry}, {QStringLiteral("callee"), to}});
}

// Looks the callee up at the server, picks an address and starts the call. SIP targets are handed
// to the SIP slot before any lookup. The dial sound plays first, so it is heard even when the
// lookup then fails.
void CMyOstrelCalls::startCall(const QString &target)
{
    if (target.isEmpty())
        return;
    if (lastPart(target).startsWith(QLatin1String("sip:"))) {
        m_c.slot_start_sipcall(target);
        return;
    }
    m_c.slot_playSound(QStringLiteral("dial.wav"), false);
    ListenTCP *network = m_c.network();
    if (!network)
        return;
    std::string addressA, addressB;
    uint16_t portA = 0, portB = 0;
    const QByteArray name = target.toUtf8();
    // Not found: the engine reports the failure itself (code 5).
    if (!network->lookupUser(name.constData(), addressA, portA, addressB, portB))
        return;
    if (classifyAddress(addressA.c_str()) != ADDRESS_IPV4) {
        // The calling pop-up waits for an answer; tell it the call cannot start.
        m_c.event_call_failed(
            name.constData(), CMyOstrel::REJECT_REASON_FAILED,
            tr("%1 cannot be reached.").arg(target.section(QLatin1Char('/'), 0, 0)).toUtf8().constData());
        return;
    }
    // Behind the same public address the callee is reached on its own
    // network's address.
    const bool samePublic = addressA == network->publicAddress();
    const std::string address = samePublic ? addressB : addressA;
    const uint16_t port = samePublic ? portA : (portB ? portB : portA);
    // One outgoing call object exists at a time, so the previous one is deleted before the pointer
    // is overwritten. Deleting null is harmless.
    delete m_currentCall;
    m_currentCall = m_c.Costrel::startCall(address.c_str(), port, name.constData());
    // Both results reach the user interface: callCreated on success, otherwise a failure that
    // takes the same re-posted path as one reported by the engine.
    if (m_currentCall)
        emit m_c.callCreated(target);
    else
        m_c.event_call_failed(name.constData(), CMyOstrel::REJECT_REASON_FAILED,
                              tr("The call to %1 could not be started.").arg(target).toUtf8().constData());
}

// Accepts a target with or without the "sip:" prefix. "Desk/100" gives the callee "Desk/sip:100"
// and the display form "Desk" <sip:100>, with the name in quotes. A bare "sip:100" has no slash,
// so it serves as both name and address: "sip:100/sip:100".
void CMyOstrelCalls::startSipCall(const QString &target)
{
    if (target.isEmpty())
        return;
    const QString name = target.section(QLatin1Char('/'), 0, 0);
    QString uri = lastPart(target);
    if (!uri.startsWith(QLatin1String("sip:")))
        uri.prepend(QStringLiteral("sip:"));
    // The prefix must be part of the callee name, because cancelCall, acceptCall and rejectCall
    // recognise a SIP call by finding "sip:" in it.
    const QString callee = name + QLatin1Char('/') + uri;
    const QString display = QLatin1Char('"') + name + QStringLiteral("\" <") + uri + QLatin1Char('>');
    delete m_currentCall;
    m_currentCall = m_c.Costrel::startSipCall(display.toUtf8().constData(), callee.toUtf8().constData());
    m_c.slot_playSound(QStringLiteral("dial.wav"), false);
    if (m_currentCall)
        emit m_c.callCreated(callee);
}

// The log entry is written even if nothing is left to cancel. After that a missing call object or
// an idle state ends the method, so a second cancel adds a log line but sends nothing to the other
// side.
void CMyOstrelCalls::cancelCall(const QString &target)
{
    addSystemMessage(target, tr("Call to %1 canceled"), true);
    if (!m_currentCall || CallState.load() == CALL_IDLE)
        return;
    if (target.contains(QLatin1String("sip:"))) {
        m_c.kickParticipant(target.toUtf8().constData());
    } else if (m_c.network()) {
        // While calling, the pending call's other side is the callee.
        m_c.network()->rejectCall(CMyOstrel::REJECT_REASON_CALL_CANCELED);
    }
    CallState.store(CALL_IDLE);
    delete m_currentCall;
    m_currentCall = nullptr;
}

// While closing or locked, the invitation is declined without a sound, a window or a signal.
// Closing takes precedence over locked when the reason is chosen; a SIP rejection carries no
// reason. Otherwise it rings and, depending on the autoaccept setting, either accepts at once or
// leaves the decision to the view through invited.
void CMyOstrelCalls::invitation(const QString &caller, bool sip)
{
    if (m_c.m_isClosing || m_c.m_isLocked) {
        if (ListenTCP *network = m_c.network()) {
            if (sip)
                network->rejectSipCall();
            else
                network->rejectCall(m_c.m_isClosing ? CMyOstrel::REJECT_REASON_CALL_CANCELED
                                                    : CMyOstrel::REJECT_REASON_CONF_LOCKED);
        }
        return;
    }
    m_c.slot_playSound(QStringLiteral("ring.wav"), false);
    if (qmlManager)
        qmlManager->restoreWindow(QSystemTrayIcon::DoubleClick);
    if (settings && settings->autoaccept)
        m_c.slot_accept_call(caller);
    else
        emit m_c.invited(caller);
}

void CMyOstrelCalls::acceptCall(const QString &caller)
{
    if (!m_c.network())
        return;
    if (caller.contains(QLatin1String("sip:")))
        m_c.network()->acceptSipCall();
    else
        m_c.network()->acceptCall();
}

// Only a non-SIP rejection with reason 0, the default of slot_reject_call, is entered in the
// directory's call list, with mode 3. Other reasons go to the caller without an entry.
void CMyOstrelCalls::rejectCall(const QString &caller, int reason)
{
    addSystemMessage(caller, tr("Call from %1 rejected"), false);
    if (!m_c.network())
        return;
    if (caller.contains(QLatin1String("sip:"))) {
        m_c.network()->rejectSipCall();
        return;
    }
    if (reason == 0)
        saveCallListEntry(caller, 3);
    m_c.network()->rejectCall(reason);
}

// Files a call list entry at the directory and does not wait for the answer; the request object
// deletes itself. callFailed uses mode 2 for outgoing calls that were turned down, rejectCall uses
// mode 3 for incoming ones.
void CMyOstrelCalls::saveCallListEntry(const QString &participant, int mode)
{
    const QString own = settings ? settings->user_mail : QString();
    new CMyXML(QStringLiteral("listeneintrag_save.php?teilnehmer_mail=") + queryValue(own) +
               QStringLiteral("&anrufer_mail=") + queryValue(lastPart(participant)) + QStringLiteral("&datum=") +
               queryValue(QDateTime::currentDateTime().toString(Qt::ISODate).left(19)) + QStringLiteral("&modus=") +
               QString::number(mode));
}

void CMyOstrelCalls::playSound(const QString &wav, bool beep)
{
    playSoundFile(wav);
    if (qmlManager)
        qmlManager->alert(0);
    if (beep)
        desktopServices().beep(440, 400);
}

void CMyOstrelCalls::playDtmfTone(int key) { playSoundFile(QStringLiteral("dtmf-%1.wav").arg(key)); }

// ---- Call end, failures and the server link ----------------------------

void CMyOstrelCalls::kickoff(int num)
{
    // Slot 0 is the own entry, as callEnded sets it up, so it cannot be kicked.
    if (num > 0)
        m_c.kickParticipant(participantName(num).c_str());
}

// Toggles the lock locally, updates the presence, then tells the members with MsgLock. A lock
// change made elsewhere arrives in lockChanged, which sends no MsgLock of its own, so the message
// is not echoed back and forth.
void CMyOstrelCalls::lock()
{
    m_c.m_isLocked = !m_c.m_isLocked;
    emit m_c.isLockedChanged(m_c.m_isLocked);
    m_c.slot_sendUpdateNow();
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgLock, participantId(0), m_c.m_isLocked ? 1 : 0).write(msg);
    m_c.sendToAll(msg, sizeof msg, CHANNEL_CONTROL, false, false);
}

// Returns the controller to the state without a conference: the own entry alone in the list, flags
// cleared, placeholder pictures shown. The presence update comes last because presenceState reads
// the lock flag, which has to be reset by then.
void CMyOstrelCalls::callEnded()
{
    // Whatever was still coming in is incomplete now.
    m_c.m_files->endReceive(true);
    m_c.participantModel->clear();
    m_c.participantModel->addParticipant(0, m_c.nameMail(), 0);
    m_c.setInCall(false);
    m_c.setIsSip(false);
    m_c.setIsLocked(false);
    m_c.setIsRecorded(false);
    m_c.clearDepartedTiles();
    m_c.applyWideCameraLayout();
    m_c.m_media->resumeOwnMediaAfterCall();
    m_c.event_refreshAppShare();
    m_c.event_ctrlAppShare(false);
    m_c.event_recvAppShare(false);
    m_c.slot_sendUpdateNow();
}

void CMyOstrelCalls::callFailed(const QString &participant, int err, const QString &errText)
{
    // Only these two reasons count as a refusal by the callee and are logged and filed. Every
    // reason, these included, still reaches the view through the signal.
    if (err == CMyOstrel::REJECT_REASON_CALL_REJECTED || err == CMyOstrel::REJECT_REASON_CONF_LOCKED) {
        addSystemMessage(participant, tr("Call to %1 was rejected"), true);
        saveCallListEntry(participant, 2);
    }
    emit m_c.callFailed(participant, CMyOstrel::REJECT_REASONS(err), errText);
}

void CMyOstrelCalls::serverConnection(int id)
{
    // An id of -2 means that the same login is active on another PC. Setting the closing flag
    // makes sendUpdate return early and invitation decline from now on, while the pop-up asks the
    // user to quit.
    if (id == -2) {
        m_c.m_isClosing = true;
        setVideoItemsAccepting(false);
        playSoundFile(QStringLiteral("hand.wav"));
        if (qmlManager)
            qmlManager->showView(
                QStringLiteral("PopUp.qml"),
                {{QStringLiteral("body"),
                  tr("You are logged in on an other PC. Close your running Korvalin and start again.")},
                 {QStringLiteral("doQuit"), true}});
    } else if (id > 0 && !m_c.m_isConnected) {
        firstConnection();
    }
    showOwnAddresses();
}

// Runs while m_isConnected is still false and sets it first, so that later positive ids only
// refresh the address text. Running it twice would connect each timer a second time and double
// every tick.
void CMyOstrelCalls::firstConnection()
{
    m_c.m_isConnected = true;
    emit m_c.isConnectedChanged(true);
    m_c.event_ctrlAppShare(false);
    m_c.event_recvAppShare(false);
    if (qmlManager)
        qmlManager->showOstrelView(&m_c);
    if (settings)
        m_c.applyAudioDevices(settings->audioInDev, settings->audioOutDev);
    // The slot is connected without arguments, so a timer tick uses its defaults: now is false and
    // doListUpdate is true.
    QObject::connect(&m_presenceTimer, SIGNAL(timeout()), &m_c, SLOT(slot_sendUpdate()), Qt::QueuedConnection);
    QObject::connect(&m_appShareCheckTimer, SIGNAL(timeout()), &m_c, SLOT(slot_checkAppShare()), Qt::QueuedConnection);
    QObject::connect(&m_qualityTimer, SIGNAL(timeout()), &m_c, SLOT(slot_checkQuality()), Qt::QueuedConnection);
    m_presenceTimer.start(12000);
    m_appShareCheckTimer.start(5000);
    m_qualityTimer.start(3000);
}

void CMyOstrelCalls::showOwnAddresses()
{
    // Without a network object the text is still published, with empty addresses and an empty
    // port.
    ListenTCP *network = m_c.network();
    QString port;
    if (network)
        port = QString::number(network->udpPort());
    m_c.m_info = tr("My USL:") + QLatin1Char(' ') + QString::fromStdString(relayHost()) + QLatin1Char('\n') +
                 tr("My IP:") + QLatin1Char(' ') + QString::fromStdString(network ? network->publicAddress() : "") +
                 QLatin1Char('\n') + tr("Private IP:") + QLatin1Char(' ') +
                 QString::fromStdString(network ? network->lanAddress() : "") + QStringLiteral(" : ") + port;
    emit m_c.infoChanged(m_c.m_info);
    if (port == QLatin1String("443"))
        m_c.setQualityInfo(tr("HTTPS connection to server only.\nQuality could suffer!"));
}

void CMyOstrelCalls::viewCreated()
{
    m_c.applyWideCameraLayout();
    // The camera preview starts here only if the window is visible and settings exist.
    if (qmlManager && qmlManager->view() && qmlManager->view()->isVisible() && settings)
        m_c.start_preview_video(settings->videoSize.width(), settings->videoSize.height(), settings->videoInDev, false);
    if (urlHandler)
        urlHandler->connectedToServer();
}

// The order matters: the closing flag goes first so that no presence update follows the logout,
// then a pending call is answered, members are left and the engine is shut down. Events keep
// running during the waits, so slots can still be called until the method ends.
void CMyOstrelCalls::cleanup()
{
    m_c.m_isClosing = true;
    setVideoItemsAccepting(false);
    m_presenceTimer.stop();
    m_qualityTimer.stop();
    // The request deletes itself after its answer. The QPointer then becomes null, which ends the
    // wait loop below; a plain pointer would be left dangling.
    QPointer<CMyXML> logout;
    if (settings)
        logout = new CMyXML(QStringLiteral("data_logout.php?login_mail=") + queryValue(settings->user_mail) +
                            QStringLiteral("&login_pass=") + queryValue(settings->password));
    if (ListenTCP *network = m_c.network()) {
        // A call still being placed is withdrawn as cancelled, one that is ringing here is turned
        // down as rejected. In other states there is no pending side to answer.
        const int state = CallState.load();
        if (state == CALL_CALLING)
            network->rejectCall(CMyOstrel::REJECT_REASON_CALL_CANCELED);
        else if (state == CALL_RINGING)
            network->rejectCall(CMyOstrel::REJECT_REASON_CALL_REJECTED);
    }
    if (m_c.hasParticipants())
        m_c.hangup();
    m_c.slot_listUpdate();
    m_c.shutdown();
    CMyOstrel::waitWithEvents(500, nullptr);
    // The logout is the directory's only word that we went offline: it gets
    // its answer (the request deletes itself then), or at most 5 s more on
    // a slow link or a loaded machine.
    QElapsedTimer logoutWait;
    logoutWait.start();
    while (logout && logoutWait.elapsed() < 5000)
        CMyOstrel::waitWithEvents(50, nullptr);
    // Deferred, because this object belongs to the controller and its method is still running.
    m_c.deleteLater();
}

// ---- Presence -----------------------------------------------------------

int CMyOstrelCalls::presenceState() const
{
    // One decimal digit per fact: ones for being in a conference, tens for locked, hundreds for
    // idle. In a conference, unlocked and idle gives 101; locked, alone and active gives 10.
    return (m_c.hasParticipants() ? 1 : 0) + (m_c.m_isLocked ? 10 : 0) + (CMyOstrel::idleCountdown == 0 ? 100 : 0);
}

// Called on every 12 s timer tick and directly on changes. Each call renews the registration at
// the server, but the directory is asked only on every eighth count or when now is set. A sent
// request resets the count, so with timer ticks alone requests are 96 s apart.
void CMyOstrelCalls::sendUpdate(bool now, bool doListUpdate)
{
    if (m_c.m_isClosing)
        return;
    if (m_c.network())
        m_c.network()->registerAtServer();
    const QPoint p = desktopServices().cursorPos();
    if (p != CMyOstrel::lastCursorPos) {
        CMyOstrel::lastCursorPos = p;
        // The directory may still show this user as idle, so the first movement afterwards is
        // reported at once.
        if (CMyOstrel::idleCountdown == 0)
            now = true;
        // 50 calls without cursor movement make the user idle: about 10 minutes at 12 s per tick,
        // sooner if other updates come in between. Reaching 0 does not force a request; the idle
        // digit goes out with the next one.
        CMyOstrel::idleCountdown = 50;
    } else if (CMyOstrel::idleCountdown > 0) {
        --CMyOstrel::idleCountdown;
    }
    if (CMyOstrel::presenceTickCount % 8 == 0 || now) {
        CMyOstrel::presenceTickCount = 0;
        new CMyXML(QStringLiteral("data_update.php?login_mail=") +
                   queryValue(settings ? settings->user_mail : QString()) + QStringLiteral("&login_pass=") +
                   queryValue(settings ? settings->password : QString()) + QStringLiteral("&inKonf=") +
                   QString::number(presenceState()) + QStringLiteral("&time_zone=") +
                   queryValue(QString::number(utcOffsetHours)));
        if (now && doListUpdate)
            m_c.slot_listUpdate();
    }
    ++CMyOstrel::presenceTickCount;
}

void CMyOstrelCalls::listUpdate()
{
    if (!qmlManager || qmlManager->isLight())
        return;
    const QStringList contacts = qmlManager->getContacts();
    // names holds pointers into these buffers, so utf8 must stay alive and unchanged until the
    // send call returns.
    std::vector<QByteArray> utf8;
    utf8.reserve(size_t(contacts.size()));
    for (const QString &c : contacts)
        utf8.push_back(c.toUtf8());
    std::vector<const char *> names;
    for (const QByteArray &b : utf8)
        names.push_back(b.constData());
    // The receiver gets no count; the null pointer marks the end of the list.
    names.push_back(nullptr);
    if (contacts.isEmpty())
        return;
    m_c.sendContactListUpdate(names.data());
}

// Sends one member either a contact list or a database notice, addressed by the hash of the name.
// The own contact list is refreshed in any case, even while the server link is down.
void CMyOstrelCalls::sendRefresh(const QString &target, bool update)
{
    if (m_c.network() && m_c.network()->serverLinkUp()) {
        const uint32_t id = nameHash(target.toUtf8().toStdString());
        uint8_t msg[kHeaderSize];
        MessageHeader(update ? MsgContactListUpdate : MsgDatabaseUpdate, id, 0).write(msg);
        m_c.network()->sendViaServer(&id, 1, CHANNEL_CONTROL, msg, sizeof msg, true);
    }
    m_c.event_contact_list_update();
}

void CMyOstrelCalls::contactListUpdate() { m_contactListTimer.start(); }

void CMyOstrelCalls::databaseUpdate()
{
    // Members may ask for this as often as they like; the directory hears
    // at most one request per interval from here.
    const qint64 now = monotonicMs();
    // A negative value means that no request was made yet, since 0 is a valid clock reading.
    // Requests that come too early are dropped, not postponed, and do not extend the interval
    // because the stored time stays as it was.
    if (m_lastDatabaseUpdateMs >= 0 && now - m_lastDatabaseUpdateMs < CMyOstrel::presenceRequestMinMs)
        return;
    m_lastDatabaseUpdateMs = now;
    // The second argument leaves out the contact list query that an immediate update would
    // otherwise trigger.
    m_c.slot_sendUpdate(true, false);
}

void CMyOstrelCalls::lockChanged(bool status)
{
    // An unchanged state ends here, so repeated notices cause neither a signal nor a directory
    // request.
    if (m_c.m_isLocked == status)
        return;
    m_c.m_isLocked = status;
    emit m_c.isLockedChanged(status);
    m_c.slot_sendUpdateNow();
}

void CMyOstrelCalls::emailInvite(bool sendEmail)
{
    if (!sendEmail) {
        desktopServices().setClipboardText(callUrl);
        return;
    }
    const QString subject =
        m_c.nameMail().section(QLatin1Char('/'), 0, 0) + QLatin1Char(' ') + tr(" invites you to a Korvalin conference");
    const QString body = QStringLiteral("\n\n") + tr("Just click on the link below to join the conference:") +
                         QLatin1Char('\n') + callUrl + QStringLiteral("\n\n");
    // Subject and body are encoded separately, so that characters such as "&" in a name cannot end
    // a field early: "A & B" becomes "A%20%26%20B". fromEncoded then takes the link as already
    // encoded.
    const QString link = QStringLiteral("mailto:?subject=") + QString::fromLatin1(QUrl::toPercentEncoding(subject)) +
                         QStringLiteral("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(body));
    desktopServices().openUrl(QUrl::fromEncoded(link.toLatin1()));
}
