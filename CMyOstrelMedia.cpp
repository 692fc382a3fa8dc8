/*
 * Decides which tile shows whose stream and when the own audio and video are sent, and keeps
 * member rows, link quality and the chat log up to date. Decoder threads call videoWindow and get
 * a tile index back; tile changes made through onTile run on the controller's thread. sendAudio
 * and sendVideo choose between sending, raising a hand and muting by two permission flags, which
 * avSwitched and resumeOwnMediaAfterCall change. A window must be released before
 * clearDepartedTiles runs, and placeholders return only once no window is in use.
 */
#include "CMyOstrelMedia.h"

#include "CMyOstrel.h"
#include "CMyOstrelCalls.h"
#include "CMyOstrelFiles.h"

#include "CAudioIO.h"
#include "MessageFormat.h"
#include "MessageLogModel.h"
#include "MySettings.h"
#include "MyVideoItem.h"
#include "NetworkState.h"
#include "ParticipantListModel.h"
#include "ParticipantTable.h"
#include "QMLManager.h"
#include "VideoSink.h"
#include "desktop.h"
#include "globals.h"
#include "xml.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QThread>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <memory>

namespace {

// A tile whose stream ended: no picture, no quality, no voice mark.
void clearReleasedTile(MyVideoItem *t)
{
    t->setHasVideo(false);
    t->setQuality(-1);
    t->setVoiceActivity(false);
}

// The tile that shows a member's camera: 0 for the own one, -1 while the
// member has no window.
int cameraTileOf(int num)
{
    if (num == 0)
        return 0;
    // Tile 0 is the own picture, so window n shows in tile n + 1: a camera in window 2 is on tile
    // 3.
    const int index = num > 0 ? findVideoWindow(num, 0) : -1;
    return index >= 0 ? index + 1 : -1;
}

// Pictures larger than any camera or decoder delivers get no tile.
constexpr int kMaxTileSide = 4096;

// The controller that takes the link-quality texts of the network thread.
std::atomic<CMyOstrel *> qualityTarget{nullptr};

void addSystemMessage(const QString &participant, const QString &message, bool own)
{
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addSystemMessage(participant, message, own);
}

// Escapes every character that could start markup or end an attribute.
QString escaped(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

// Levels up to 3 start without permission, so their first wish to send becomes a raised hand.
CMyOstrelMedia::CMyOstrelMedia(CMyOstrel &controller)
    : m_c(controller), m_audioPermitted(moderatorLevel > 3), m_videoPermitted(moderatorLevel > 3)
{ }

CMyOstrelMedia::~CMyOstrelMedia() = default;

QString CMyOstrelMedia::tr(const char *text) { return CMyOstrel::tr(text); }

// ---- Tiles ---------------------------------------------------------------

void CMyOstrelMedia::onTile(int index, std::function<void(MyVideoItem *)> fn)
{
    // Index and function are captured by value because a queued run outlives the caller. The tile
    // is looked up when it runs, so one that does not exist then is skipped.
    auto run = [index, fn] {
        MyVideoItem *tile = index == CMyOstrel::kShareTile ? appShareVideoItem() : videoItem(index);
        if (tile)
            fn(tile);
    };
    // On the controller's own thread the change is done when onTile returns. From other threads it
    // is queued, and dropped if the controller is destroyed first.
    if (QThread::currentThread() == m_c.thread())
        run();
    else
        QMetaObject::invokeMethod(&m_c, run, Qt::QueuedConnection);
}

QByteArray CMyOstrelMedia::blankFrame(int width, int height)
{
    if (width <= 0 || height <= 0 || width > kMaxTileSide || height > kMaxTileSide)
        return QByteArray();
    // Planar 4:2:0 layout: 320 x 192 gives a full-size plane of 61440 bytes and two quarter planes
    // of 15360, 92160 in all. The array is filled with 129 first, so the last plane keeps that
    // value after the other two are overwritten. The side limit keeps the size within int.
    const size_t pixels = size_t(width) * size_t(height);
    const size_t quarter = pixels / 4;
    QByteArray frame(int(pixels * 3 / 2), char(129));
    char *p = frame.data();
    std::memset(p, 222, pixels);
    std::memset(p + pixels, 126, quarter);
    return frame;
}

void CMyOstrelMedia::showBlankFrame(int tile, int width, int height)
{
    const QByteArray frame = blankFrame(width, height);
    if (frame.isEmpty())
        return;
    const auto *data = reinterpret_cast<const uint8_t *>(frame.constData());
    const bool pushed = tile == CMyOstrel::kShareTile ? pushToAppShareVideoItem(data, width, height, false)
                                                      : pushToVideoItem(tile, data, width, height, false);
    if (!pushed)
        return;
    onTile(tile, [](MyVideoItem *t) { t->setHasVideo(true); });
}

void CMyOstrelMedia::resetVideoItems()
{
    // Takes the placeholders away when the first stream arrives. Once a window is in use the tiles
    // belong to members and must not be cleared.
    if (usedVideoWindows() != 0)
        return;
    for (int i = 1; i <= 5; ++i)
        onTile(i, [](MyVideoItem *t) { t->setHasVideo(false); });
}

void CMyOstrelMedia::applyWideCameraLayout()
{
    if (moderatorLevel < 0 || usedVideoWindows() > 0)
        return;
    const QString device = settings ? settings->videoInDev : QString();
    // Panoramic cameras fill the view on their own.
    if (device == QLatin1String("Vistrom") || device.contains(QLatin1String("Vistrax")))
        return;
    // A height of 480 gives a placeholder 320 high and 2 * 800 / 3 = 533, rounded down to 532,
    // wide. The height is made even and the width a multiple of 4, so the quarter planes come out
    // whole. Without settings the result is 320 x 192.
    const int h = settings ? settings->videoSize.height() : 288;
    const int placeholderHeight = (2 * h / 3) & ~1;
    const int placeholderWidth = (2 * (5 * h / 3) / 3) & ~3;
    for (int i = 1; i <= 5; ++i) {
        onTile(i, [](MyVideoItem *t) {
            t->setNum(-1);
            t->setName(QStringLiteral(" /"));
        });
        showBlankFrame(i, placeholderWidth, placeholderHeight);
    }
}

void CMyOstrelMedia::clearDepartedTiles()
{
    for (int tile = 1; tile <= kVideoWindows; ++tile) {
        MyVideoItem *t = videoItem(tile);
        // Placeholders and never-used tiles have no member.
        if (!t || t->num() < 1)
            continue;
        // A tile stays when either stream of its member still sits in this window. The number on
        // the tile is not enough, as it remains there after the window is released.
        const int window = tile - 1;
        if (findVideoWindow(t->num(), 0) == window || findVideoWindow(t->num(), 1) == window)
            continue;
        clearReleasedTile(t);
    }
}

// A decoder thread asks where its stream goes; the answer is a tile index.
int CMyOstrelMedia::videoWindow(const char *name, int width, int height, int stream)
{
    // 0 is the refusal here: it is the own tile, which a remote stream never gets, since windows
    // start at tile 1.
    if (!name || width <= 0 || height <= 0 || width > kMaxTileSide || height > kMaxTileSide)
        return 0;
    const int slot = findParticipant(name);
    if (slot < 1)
        return 0;
    int index = findVideoWindow(slot, stream);
    if (index < 0) {
        // Has to come before the assignment, because it does nothing once a window is in use. Its
        // queued changes also run before those queued below, so the new tile ends up with video
        // on.
        resetVideoItems();
        // Two decoders asking at once take different windows in order.
        QMutexLocker lock(&videoWindowRequestMutex);
        index = assignVideoWindow(slot, stream);
        if (index < 0)
            return 0;
    }
    const int tile = index + 1;
    if (!hasVideoItem(tile))
        return 0;
    const QString shown = QString::fromUtf8(name);
    onTile(tile, [slot, shown](MyVideoItem *t) {
        t->setNum(slot);
        t->setName(shown);
    });
    // Covers the last picture of an earlier stream, in the new size, until decoded frames come.
    showBlankFrame(tile, width, height);
    return tile;
}

// ---- Participants ----------------------------------------------------------

void CMyOstrelMedia::announceOwnMedia(bool video)
{
    const bool permitted = video ? m_videoPermitted : m_audioPermitted;
    const CMyOstrel::AVState state = video ? m_c.m_ownVideoState : m_c.m_ownAudioState;
    // What the user muted is not announced as on.
    if (permitted && state == CMyOstrel::AV_STATE_SEND)
        m_c.broadcastAvState(nullptr, true, video);
    if (state == CMyOstrel::AV_STATE_MUTE)
        return;
    // A hand raised earlier did not reach the newcomer, so it is raised again. With permission the
    // sender is started, which sendAudio and sendVideo leave out while nobody is there.
    if (!permitted)
        m_c.broadcastHandRaise(true, video);
    else if (video)
        m_c.enableEncoder(0);
    else
        m_c.enableAudioSend();
}

void CMyOstrelMedia::admit(const QString &name, int num)
{
    emit m_c.callCreationEnded();
    m_c.participantModel->addParticipant(num, name, 0);
    m_c.setInCall(true);
    m_c.slot_sendUpdateNow();
    if (name.contains(QLatin1String("sip:")))
        m_c.setIsSip(true);
}

void CMyOstrelMedia::participantJoined(const QString &participant_name, int reason, int num, bool neu)
{
    // Only a new member is logged, worded by the reason: 1 for an outgoing call, 2 for an incoming
    // one, 0 and 3 for joining. The rest of the method runs for known members as well.
    if (neu) {
        if (reason == 1)
            addSystemMessage(participant_name, tr("Call to %1"), true);
        else if (reason == 2)
            addSystemMessage(participant_name, tr("Call from %1"), false);
        else if (reason == 0 || reason == 3)
            addSystemMessage(participant_name, tr("%1 joined the conference"), false);
    }
    admit(participant_name, num);
    if (moderatorLevel >= 0) {
        announceOwnMedia(false);
        announceOwnMedia(true);
    }
}

void CMyOstrelMedia::sipParticipantJoined(const QString &participant_name, int num)
{
    admit(participant_name, num);
    // No permission is checked and no hand raised here: the own state alone decides whether
    // sending starts.
    if (m_c.m_ownAudioState == CMyOstrel::AV_STATE_SEND)
        m_c.enableAudioSend();
    if (m_c.m_ownVideoState == CMyOstrel::AV_STATE_SEND)
        m_c.enableEncoder(0);
}

void CMyOstrelMedia::participantLeft(const QString &participant_name, int num)
{
    emit m_c.callCreationEnded();
    m_c.participantModel->removeParticipant(num);
    m_c.m_files->senderLeft(num);
    if (participant_name.contains(QLatin1String("sip:")) && m_c.m_isSip) {
        // Another SIP member may still be there.
        bool anySip = false;
        for (const QString &name : m_c.participantModel->getParticipantList())
            anySip = anySip || name.contains(QLatin1String("sip:"));
        m_c.setIsSip(anySip);
    }
    // A negative number is a caller who never got a place: there is no window to release, and the
    // call is logged as missed below.
    if (num >= 0)
        for (int stream = 0; stream < 2; ++stream)
            releaseVideoWindow(num, stream);
    clearDepartedTiles();
    applyWideCameraLayout();
    if (num < 0) {
        addSystemMessage(participant_name, tr("Missed call from %1"), false);
        m_c.m_calls->saveCallListEntry(participant_name, 1);
    }
}

void CMyOstrelMedia::closeVideoWindow(const QString &participant_name, int second)
{
    const int slot = findParticipant(participant_name.toUtf8().constData());
    // Only the given stream goes; the member stays in the list. An unknown name releases nothing,
    // but the tiles are still brought in line with the windows.
    if (slot >= 1)
        releaseVideoWindow(slot, second);
    clearDepartedTiles();
    applyWideCameraLayout();
}

// ---- Own media and media state ---------------------------------------------

void CMyOstrelMedia::startPreview(int width, int height, const QString &device_name, bool second)
{
    if (moderatorLevel < 0)
        return;
    // These two devices get a fixed 5:1 picture, 1920 x 384 or 1280 x 256, whatever size was asked
    // for. The blank frame below uses the same size.
    if (device_name == QLatin1String("Vistrom")) {
        width = 1920;
        height = 384;
    }
    if (device_name.contains(QLatin1String("Vistrax"))) {
        width = 1280;
        height = 256;
    }
    if (m_c.startEncoderSession(width, height, device_name, second ? 1 : 0) != 0)
        return;
    const int tile = second ? CMyOstrel::kShareTile : 0;
    const QString own = m_c.nameMail();
    onTile(tile, [second, own](MyVideoItem *t) {
        t->setNum(second ? -1 : 0);
        t->setName(own);
    });
    showBlankFrame(tile, width, height);
}

void CMyOstrelMedia::stopPreview(bool second)
{
    m_c.stopEncoderSession(second ? 1 : 0);
    // The empty name also tells sendVideo that no preview runs, so it does not switch the picture
    // of tile 0 on.
    onTile(second ? CMyOstrel::kShareTile : 0, [](MyVideoItem *t) {
        t->setHasVideo(false);
        t->setName(QString());
        t->setNum(-1);
    });
}

void CMyOstrelMedia::sendAudio(bool status)
{
    // With nobody in the conference only the state changes to sending; announceOwnMedia starts the
    // sender when someone joins. Without permission the wish becomes a raised hand, which
    // avSwitched can later turn into sending.
    if (status && m_audioPermitted) {
        if (m_c.hasParticipants()) {
            m_c.broadcastAvState(nullptr, true, false);
            m_c.enableAudioSend();
        }
        m_c.setAudioState(CMyOstrel::AV_STATE_SEND);
    } else if (status) {
        m_c.broadcastHandRaise(true, false);
        m_c.setAudioState(CMyOstrel::AV_STATE_HAND);
    } else {
        m_c.disableAudioSend();
        m_c.setAudioState(CMyOstrel::AV_STATE_MUTE);
        // Without permission a hand may still be up, so muting takes it down.
        if (!m_audioPermitted)
            m_c.broadcastHandRaise(false, false);
    }
    m_c.participantModel->setAudioState(0, m_c.m_ownAudioState);
}

void CMyOstrelMedia::sendVideo(bool status)
{
    // Same three outcomes as sendAudio, but the own tile follows too: switched on when sending,
    // off when muting, and left alone when the hand goes up.
    if (status && m_videoPermitted) {
        if (m_c.hasParticipants()) {
            m_c.broadcastAvState(nullptr, true, true);
            m_c.enableEncoder(0);
        }
        m_c.setVideoState(CMyOstrel::AV_STATE_SEND);
        // Only a running preview has a picture to show.
        if (MyVideoItem *own = videoItem(0))
            if (!own->name().isEmpty())
                own->setHasVideo(true);
    } else if (status) {
        m_c.broadcastHandRaise(true, true);
        m_c.setVideoState(CMyOstrel::AV_STATE_HAND);
    } else {
        if (MyVideoItem *own = videoItem(0))
            own->setHasVideo(false);
        m_c.disableEncoder(0);
        m_c.setVideoState(CMyOstrel::AV_STATE_MUTE);
        if (!m_videoPermitted)
            m_c.broadcastHandRaise(false, true);
    }
    m_c.participantModel->setVideoState(0, m_c.m_ownVideoState);
}

void CMyOstrelMedia::remoteAudio(int num, bool status)
{
    // Needs a level above 3 and another member; 0, the own row, is excluded. The row changes at
    // once, without waiting for the member to confirm.
    if (moderatorLevel <= 3 || num < 1)
        return;
    m_c.participantModel->setAudioState(num, status ? CMyOstrel::AV_STATE_SEND : CMyOstrel::AV_STATE_MUTE);
    m_c.broadcastAvState(participantName(num).c_str(), status, false);
}

void CMyOstrelMedia::remoteVideo(int num, bool status)
{
    if (moderatorLevel <= 3 || num < 1)
        return;
    m_c.participantModel->setVideoState(num, status ? CMyOstrel::AV_STATE_SEND : CMyOstrel::AV_STATE_MUTE);
    m_c.broadcastAvState(participantName(num).c_str(), status, true);
}

// A moderator switched the own media. "On" is a permission: it starts
// sending only where the user asked to send (hand raised); what the user
// muted stays muted. "Off" always takes effect.
// Status 3 and 2: audio on and off; 1 and 0: video on and off.
void CMyOstrelMedia::avSwitched(int status)
{
    if (status < 0 || status > 3)
        return;
    const bool video = status <= 1;
    const bool on = status % 2 == 1;
    bool &permitted = video ? m_videoPermitted : m_audioPermitted;
    auto send = [this, video](bool sending) {
        if (video)
            m_c.slot_sendVideo(sending);
        else
            m_c.slot_sendAudio(sending);
    };
    if (on) {
        // Set before sending, since sendAudio and sendVideo read it and would only raise the hand
        // again.
        permitted = true;
        if ((video ? m_c.m_ownVideoState : m_c.m_ownAudioState) == CMyOstrel::AV_STATE_HAND)
            send(true);
    } else {
        // Muted before the permission goes: while it is still set, no lowering is broadcast for a
        // hand that was not up. A level above 3 keeps its permission and can switch itself on
        // again.
        send(false);
        if (moderatorLevel <= 3)
            permitted = false;
    }
}

void CMyOstrelMedia::handRaise(const QString &participant_name, int status)
{
    const QByteArray name = participant_name.toUtf8();
    const int slot = findParticipant(name.constData());
    if (slot < 1)
        return;
    // Codes 5, 4 and 3 are audio, 2, 1 and 0 video; within each group they mean hand raised,
    // sending and muted.
    const bool video = status <= 2;
    auto setRow = [this, slot, video](int state) {
        if (video)
            m_c.participantModel->setVideoState(slot, state);
        else
            m_c.participantModel->setAudioState(slot, state);
    };
    switch (status) {
    case 5:
    case 2:
        // In a conference of at most three people every hand is granted.
        if (freeParticipantSlots() >= 97) {
            // The grant goes to the member by name, and the row shows sending at once. In a larger
            // conference the row shows the hand instead, and the sound plays only for levels above
            // 3, who can switch the member on.
            m_c.broadcastAvState(name.constData(), true, video);
            setRow(CMyOstrel::AV_STATE_SEND);
        } else {
            setRow(CMyOstrel::AV_STATE_HAND);
            if (moderatorLevel > 3)
                playSoundFile(QStringLiteral("hand.wav"));
        }
        break;
    case 4:
    case 1: setRow(CMyOstrel::AV_STATE_SEND); break;
    case 3:
    case 0: setRow(CMyOstrel::AV_STATE_MUTE); break;
    default: break;
    }
}

void CMyOstrelMedia::voiceActivity(int num, bool active)
{
    m_c.participantModel->setVoiceActivity(num, active);
    const int tile = cameraTileOf(num);
    if (tile >= 0)
        onTile(tile, [active](MyVideoItem *t) { t->setVoiceActivity(active); });
}

void CMyOstrelMedia::connQuality(int num, int quality)
{
    const int tile = cameraTileOf(num);
    if (tile >= 0)
        onTile(tile, [quality](MyVideoItem *t) { t->setQuality(quality); });
    m_c.participantModel->setQuality(num, quality);
}

void CMyOstrelMedia::resumeOwnMediaAfterCall()
{
    // Up to level 3 a permission lasts for one call: it is withdrawn here, and asking to send then
    // leaves the state at hand raised, so the next conference has to grant it again. Higher levels
    // keep what they have.
    if (moderatorLevel <= 3)
        m_audioPermitted = false;
    m_c.slot_sendAudio(true);
    if (moderatorLevel <= 3)
        m_videoPermitted = false;
    m_c.slot_sendVideo(true);
}

int CMyOstrelMedia::qualityFromFigures(int queue, int jitterMs)
{
    // Starts at 4 and loses one step for each limit exceeded: a queue of 12 and a jitter of 120 ms
    // give 4 - 1 - 2 = 1. A value equal to a limit costs nothing. All nine limits exceeded would
    // give -5, hence the floor of 0.
    int quality = 4;
    for (int limit : {10, 15, 20, 25})
        if (queue > limit)
            --quality;
    for (int limit : {50, 100, 150, 200, 250})
        if (jitterMs > limit)
            --quality;
    return quality < 0 ? 0 : quality;
}

void CMyOstrelMedia::checkQuality()
{
    if (m_c.m_isClosing)
        return;
    // These defaults exceed all limits, so having no connected peer counts as quality 0.
    int queue = 50;
    int jitter = 500;
    {
        std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
        ENetPeer *call = networkState.callPeer.load();
        ENetPeer *server = networkState.serverPeer.load();
        // With at most two people the direct peer is measured, if it is connected and its user
        // value is not 0; otherwise the server link is.
        if (freeParticipantSlots() >= 98 && call && peerConnected(call) && peerUserValue(call) != 0) {
            queue = int(peerReliableUnacknowledged(call));
            jitter = int(call->highestRoundTripTimeVariance);
        } else if (server && peerConnected(server)) {
            queue = int(peerReliableUnacknowledged(server));
            jitter = int(server->highestRoundTripTimeVariance);
        }
    }
    const int quality = qualityFromFigures(queue, jitter);
    m_c.event_conn_quality(0, quality);
    if (m_c.hasParticipants()) {
        uint8_t msg[kHeaderSize];
        MessageHeader(MsgConnQuality, m_c.ownId(), uint32_t(quality)).write(msg);
        m_c.sendToAll(msg, sizeof msg, CHANNEL_CONTROL, false, false);
    }
}

QString CMyOstrelMedia::qualityTextFor(float loss, int roundTripMs, bool tcpFallback)
{
    if (tcpFallback)
        return tr("HTTPS connection to server only.\nQuality could suffer!");
    // The 0.49 makes small losses visible after rounding: no loss gives 99.51 and shows 100%, a
    // loss of 0.001 gives 99.41 and shows 99%. The cap keeps the result from going below 0.
    float p = loss * 100.0f + 0.49f;
    if (p > 100.0f)
        p = 100.0f;
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%.0f%% %ims", double(100.0f - p), roundTripMs);
    return QString::fromLatin1(buffer);
}

void CMyOstrelMedia::takeQualityTexts(bool on)
{
    // Held for both changes, so the network thread, which calls qualityText under this mutex, sees
    // both or neither. After a call with false returns, no new text is queued to this controller.
    std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
    qualityTarget.store(on ? &m_c : nullptr);
    setQualityTextFunction(on ? qualityText : nullptr);
}

void qualityText(float loss, int roundTripMs, int)
{
    const QString text = CMyOstrel::qualityTextFor(loss, roundTripMs, networkState.tcpFd.load() >= 0);
    // The network thread holds the network mutex, which the controller
    // takes to leave; it takes the text on its own thread.
    if (CMyOstrel *c = qualityTarget.load()) {
        QPointer<CMyOstrel> target(c);
        QMetaObject::invokeMethod(
            c,
            [target, text] {
                if (target)
                    target->setQualityInfo(text);
            },
            Qt::QueuedConnection);
    }
}

void CMyOstrelMedia::applyAudioDevices(const QString &inDeviceWanted, const QString &outDeviceWanted)
{
    CAudioIO *audio = m_c.audioIO();
    if (!audio)
        return;
    QString inDevice = inDeviceWanted;
    QString outDevice = outDeviceWanted;
    // A device that is gone falls back to the system's default.
    if (!audio->setCurrentInDevice(inDevice)) {
        // The name is emptied with the fallback, so a failure message further down does not blame
        // the device that is gone.
        audio->setCurrentInDevice(QString());
        inDevice.clear();
    }
    if (!audio->setCurrentOutDevice(outDevice)) {
        audio->setCurrentOutDevice(QString());
        outDevice.clear();
    }
    if (!audio->startAudioIn())
        m_c.event_notification(tr("%1 audio input device is not working").arg(inDevice).toUtf8().constData(),
                               "Korvalin");
    if (!audio->startAudioOut())
        m_c.event_notification(tr("%1 audio output device is not working").arg(outDevice).toUtf8().constData(),
                               "Korvalin");
    std::printf("out: %s\n in: %s\n", audio->currentOutDevice().toLocal8Bit().constData(),
                audio->currentInDevice().toLocal8Bit().constData());
    std::fflush(stdout);
}

// ---- Chat ------------------------------------------------------------------

QString CMyOstrelMedia::chatRichText(const QString &text, bool markLinks)
{
    static const QString open = QStringLiteral("<span style='white-space:pre-wrap'>");
    static const QString close = QStringLiteral("</span>");
    if (markLinks) {
        // Only one link is marked. The kinds are tried in a fixed order, http, https, then www,
        // and position counts only within a kind.
        int pos = text.indexOf(QLatin1String("http://"), 0, Qt::CaseInsensitive);
        if (pos < 0)
            pos = text.indexOf(QLatin1String("https://"), 0, Qt::CaseInsensitive);
        QString scheme;
        if (pos < 0) {
            pos = text.indexOf(QLatin1String("www."), 0, Qt::CaseInsensitive);
            scheme = QStringLiteral("http://");
        }
        if (pos >= 0) {
            static const QRegularExpression space(QStringLiteral("\\s+"));
            // The link runs to the next whitespace, so punctuation right after it belongs to it.
            // When the link ends the text, a single blank is put behind it.
            const int end = text.indexOf(space, pos);
            const QString left = text.left(pos);
            const QString url = end < 0 ? text.mid(pos) : text.mid(pos, end - pos);
            const QString right = end < 0 ? QStringLiteral(" ") : text.mid(end);
            // Each part is escaped on its own, so the span and the anchor are the only markup and
            // a quote in the address cannot end the attribute.
            return open + escaped(left) + QStringLiteral("<a href='") + escaped(scheme + url) + QStringLiteral("'>") +
                   escaped(url) + QStringLiteral("</a>") + escaped(right) + close;
        }
    }
    return open + escaped(text) + close;
}

void CMyOstrelMedia::sendChat(const QString &to, const QString &message)
{
    // The engine reports the sent text back like a received one.
    const QByteArray body = message.toUtf8();
    if (to.isEmpty()) {
        m_c.sendChatText(nullptr, body.constData());
    } else {
        const QByteArray addressee = to.toUtf8();
        m_c.sendChatText(addressee.constData(), body.constData());
    }
}

void CMyOstrelMedia::chatMessage(const QString &from, const QString &to, const QString &message, bool is_direct)
{
    playSoundFile(QStringLiteral("hand.wav"));
    if (qmlManager)
        qmlManager->alert(0);
    // The own text comes back here too: it is logged as own and raises no tray notice, though the
    // sound plays for both. The notice gets the plain text, the log the escaped one.
    const bool own = from == m_c.nameMail();
    if (!own && trayIcon)
        trayIcon->showMessage(tr("new Message"), from.section(QLatin1Char('/'), 0, 0) + QStringLiteral(":\n") + message,
                              QSystemTrayIcon::NoIcon, 10000);
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addChatMessage(from, to, chatRichText(message, true), is_direct, own);
}

void CMyOstrelMedia::datagram(int num, const QByteArray &buffer, int all)
{
    playSoundFile(QStringLiteral("hand.wav"));
    const QString to = all != 0 ? QString() : m_c.nameMail();
    // The text ends at the first zero byte, or with the buffer when there is none, so padding
    // behind it does not reach the log.
    const int zero = buffer.indexOf('\0');
    const QString message = QString::fromUtf8(zero < 0 ? buffer : buffer.left(zero));
    const QString from = QString::fromUtf8(participantName(num).c_str());
    // Unlike in chat messages, addresses in the text are not turned into links.
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addChatMessage(from, to, chatRichText(message, false), all == 0, false);
}
