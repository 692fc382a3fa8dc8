// The controller's side of what a call carries: who is in it and which tile
// shows whom, the own microphone and camera with everybody's media state
// and link quality, the chat log, and the files that come and go.
#include "CMyOstrel.h"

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
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMutexLocker>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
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
    const int index = num > 0 ? findVideoWindow(num, 0) : -1;
    return index >= 0 ? index + 1 : -1;
}

// Pictures larger than any camera or decoder delivers get no tile.
constexpr int kMaxTileSide = 4096;
constexpr int kFileReadBuffer = 25500;
constexpr int kFilePiece = 960;
// Announced lengths are signed 32-bit on the wire.
constexpr qint64 kMaxFileLength = 0x7fffffff;

const QString receivedFolderName = QStringLiteral("My Korvalin Received Files");

// The documents folder, looked up at the first incoming file and kept.
QString documentsFolder;

// The controller that takes the link-quality texts of the network thread.
std::atomic<CMyOstrel *> qualityTarget{nullptr};

void addSystemMessage(const QString &participant, const QString &message, bool own)
{
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addSystemMessage(participant, message, own);
}

// "Ann/ann@example.org" -> "Ann": the user name without its mail address.
QString userPart(const QString &nameMail)
{
    const int slash = nameMail.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? nameMail : nameMail.left(slash);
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

// ---- Tiles ---------------------------------------------------------------

void CMyOstrel::onTile(int index, std::function<void(MyVideoItem *)> fn)
{
    auto run = [index, fn] {
        MyVideoItem *tile = index == kShareTile ? appShareVideoItem() : videoItem(index);
        if (tile)
            fn(tile);
    };
    if (QThread::currentThread() == thread())
        run();
    else
        QMetaObject::invokeMethod(this, run, Qt::QueuedConnection);
}

QByteArray CMyOstrel::blankFrame(int width, int height)
{
    if (width <= 0 || height <= 0 || width > kMaxTileSide || height > kMaxTileSide)
        return QByteArray();
    const size_t pixels = size_t(width) * size_t(height);
    const size_t quarter = pixels / 4;
    QByteArray frame(int(pixels * 3 / 2), char(129));
    char *p = frame.data();
    std::memset(p, 222, pixels);
    std::memset(p + pixels, 126, quarter);
    return frame;
}

void CMyOstrel::showBlankFrame(int tile, int width, int height)
{
    const QByteArray frame = blankFrame(width, height);
    if (frame.isEmpty())
        return;
    const auto *data = reinterpret_cast<const uint8_t *>(frame.constData());
    const bool pushed = tile == kShareTile ? pushToAppShareVideoItem(data, width, height, false)
                                           : pushToVideoItem(tile, data, width, height, false);
    if (!pushed)
        return;
    onTile(tile, [](MyVideoItem *t) { t->setHasVideo(true); });
}

void CMyOstrel::resetVideoItems()
{
    if (usedVideoWindows() != 0)
        return;
    for (int i = 1; i <= 5; ++i)
        onTile(i, [](MyVideoItem *t) { t->setHasVideo(false); });
}

void CMyOstrel::applyWideCameraLayout()
{
    if (moderatorLevel < 0 || usedVideoWindows() > 0)
        return;
    const QString device = settings ? settings->videoInDev : QString();
    // Panoramic cameras fill the view on their own.
    if (device == QLatin1String("Vistrom") || device.contains(QLatin1String("Vistrax")))
        return;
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

void CMyOstrel::clearDepartedTiles()
{
    for (int tile = 1; tile <= kVideoWindows; ++tile) {
        MyVideoItem *t = videoItem(tile);
        // Placeholders and never-used tiles have no member.
        if (!t || t->num() < 1)
            continue;
        const int window = tile - 1;
        if (findVideoWindow(t->num(), 0) == window || findVideoWindow(t->num(), 1) == window)
            continue;
        clearReleasedTile(t);
    }
}

// A decoder thread asks where its stream goes; the answer is a tile index.
int CMyOstrel::get_video_window(const char *name, int width, int height, int stream)
{
    if (!name || width <= 0 || height <= 0 || width > kMaxTileSide || height > kMaxTileSide)
        return 0;
    const int slot = findParticipant(name);
    if (slot < 1)
        return 0;
    int index = findVideoWindow(slot, stream);
    if (index < 0) {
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
    showBlankFrame(tile, width, height);
    return tile;
}

// ---- Participants ----------------------------------------------------------

void CMyOstrel::announceOwnMedia(bool video)
{
    const bool permitted = video ? videoPermitted : audioPermitted;
    const AVState state = video ? m_ownVideoState : m_ownAudioState;
    // What the user muted is not announced as on.
    if (permitted && state == AV_STATE_SEND)
        broadcastAvState(nullptr, true, video);
    if (state == AV_STATE_MUTE)
        return;
    if (!permitted)
        broadcastHandRaise(true, video);
    else if (video)
        enableEncoder(0);
    else
        enableAudioSend();
}

void CMyOstrel::p_event_new_participant(QString participant_name, int reason, int num, bool neu)
{
    if (neu) {
        if (reason == 1)
            addSystemMessage(participant_name, tr("Call to %1"), true);
        else if (reason == 2)
            addSystemMessage(participant_name, tr("Call from %1"), false);
        else if (reason == 0 || reason == 3)
            addSystemMessage(participant_name, tr("%1 joined the conference"), false);
    }
    emit callCreationEnded();
    participantModel->addParticipant(num, participant_name, 0);
    setInCall(true);
    slot_sendUpdateNow();
    if (participant_name.contains(QLatin1String("sip:")))
        setIsSip(true);
    if (moderatorLevel >= 0) {
        announceOwnMedia(false);
        announceOwnMedia(true);
    }
}

void CMyOstrel::p_event_new_sip_participant(QString participant_name, int num)
{
    emit callCreationEnded();
    participantModel->addParticipant(num, participant_name, 0);
    setInCall(true);
    slot_sendUpdateNow();
    if (participant_name.contains(QLatin1String("sip:")))
        setIsSip(true);
    if (m_ownAudioState == AV_STATE_SEND)
        enableAudioSend();
    if (m_ownVideoState == AV_STATE_SEND)
        enableEncoder(0);
}

void CMyOstrel::p_event_leave_conference(QString participant_name, int num)
{
    emit callCreationEnded();
    participantModel->removeParticipant(num);
    // A sender that leaves never completes its file.
    if (num > 0 && num == receiveFileSender)
        endReceive(true);
    if (participant_name.contains(QLatin1String("sip:")) && m_isSip) {
        // Another SIP member may still be there.
        bool anySip = false;
        for (const QString &name : participantModel->getParticipantList())
            anySip = anySip || name.contains(QLatin1String("sip:"));
        setIsSip(anySip);
    }
    if (num >= 0)
        for (int stream = 0; stream < 2; ++stream)
            releaseVideoWindow(num, stream);
    clearDepartedTiles();
    applyWideCameraLayout();
    if (num < 0) {
        addSystemMessage(participant_name, tr("Missed call from %1"), false);
        saveCallListEntry(participant_name, 1);
    }
}

void CMyOstrel::p_event_close_video_window(QString participant_name, int second)
{
    const int slot = findParticipant(participant_name.toUtf8().constData());
    if (slot >= 1)
        releaseVideoWindow(slot, second);
    clearDepartedTiles();
    applyWideCameraLayout();
}

// ---- Own media and media state ---------------------------------------------

void CMyOstrel::start_preview_video(int width, int height, QString device_name, bool second)
{
    if (moderatorLevel < 0)
        return;
    if (device_name == QLatin1String("Vistrom")) {
        width = 1920;
        height = 384;
    }
    if (device_name.contains(QLatin1String("Vistrax"))) {
        width = 1280;
        height = 256;
    }
    if (startEncoderSession(width, height, device_name, second ? 1 : 0) != 0)
        return;
    const int tile = second ? kShareTile : 0;
    const QString own = nameMail();
    onTile(tile, [second, own](MyVideoItem *t) {
        t->setNum(second ? -1 : 0);
        t->setName(own);
    });
    showBlankFrame(tile, width, height);
}

void CMyOstrel::stop_preview_video(bool second)
{
    stopEncoderSession(second ? 1 : 0);
    onTile(second ? kShareTile : 0, [](MyVideoItem *t) {
        t->setHasVideo(false);
        t->setName(QString());
        t->setNum(-1);
    });
}

void CMyOstrel::slot_sendAudio(bool status)
{
    if (status && audioPermitted) {
        if (hasParticipants()) {
            broadcastAvState(nullptr, true, false);
            enableAudioSend();
        }
        setAudioState(AV_STATE_SEND);
    } else if (status) {
        broadcastHandRaise(true, false);
        setAudioState(AV_STATE_HAND);
    } else {
        disableAudioSend();
        setAudioState(AV_STATE_MUTE);
        if (!audioPermitted)
            broadcastHandRaise(false, false);
    }
    participantModel->setAudioState(0, m_ownAudioState);
}

void CMyOstrel::slot_sendVideo(bool status)
{
    if (status && videoPermitted) {
        if (hasParticipants()) {
            broadcastAvState(nullptr, true, true);
            enableEncoder(0);
        }
        setVideoState(AV_STATE_SEND);
        // Only a running preview has a picture to show.
        if (MyVideoItem *own = videoItem(0))
            if (!own->name().isEmpty())
                own->setHasVideo(true);
    } else if (status) {
        broadcastHandRaise(true, true);
        setVideoState(AV_STATE_HAND);
    } else {
        if (MyVideoItem *own = videoItem(0))
            own->setHasVideo(false);
        disableEncoder(0);
        setVideoState(AV_STATE_MUTE);
        if (!videoPermitted)
            broadcastHandRaise(false, true);
    }
    participantModel->setVideoState(0, m_ownVideoState);
}

void CMyOstrel::slot_remoteAudio(int num, bool status)
{
    if (moderatorLevel <= 3 || num < 1)
        return;
    participantModel->setAudioState(num, status ? AV_STATE_SEND : AV_STATE_MUTE);
    broadcastAvState(participantName(num).c_str(), status, false);
}

void CMyOstrel::slot_remoteVideo(int num, bool status)
{
    if (moderatorLevel <= 3 || num < 1)
        return;
    participantModel->setVideoState(num, status ? AV_STATE_SEND : AV_STATE_MUTE);
    broadcastAvState(participantName(num).c_str(), status, true);
}

// A moderator switched the own media. "On" is a permission: it starts
// sending only where the user asked to send (hand raised); what the user
// muted stays muted. "Off" always takes effect.
// Status 3 and 2: audio on and off; 1 and 0: video on and off.
void CMyOstrel::p_event_AV(int status)
{
    if (status < 0 || status > 3)
        return;
    const bool video = status <= 1;
    const bool on = status % 2 == 1;
    bool &permitted = video ? videoPermitted : audioPermitted;
    auto send = [this, video](bool sending) {
        if (video)
            slot_sendVideo(sending);
        else
            slot_sendAudio(sending);
    };
    if (on) {
        permitted = true;
        if ((video ? m_ownVideoState : m_ownAudioState) == AV_STATE_HAND)
            send(true);
    } else {
        send(false);
        if (moderatorLevel <= 3)
            permitted = false;
    }
}

void CMyOstrel::p_event_handraise(QString participant_name, int status)
{
    const QByteArray name = participant_name.toUtf8();
    const int slot = findParticipant(name.constData());
    if (slot < 1)
        return;
    const bool video = status <= 2;
    auto setRow = [this, slot, video](int state) {
        if (video)
            participantModel->setVideoState(slot, state);
        else
            participantModel->setAudioState(slot, state);
    };
    switch (status) {
    case 5:
    case 2:
        // In a conference of at most three people every hand is granted.
        if (freeParticipantSlots() >= 97) {
            broadcastAvState(name.constData(), true, video);
            setRow(AV_STATE_SEND);
        } else {
            setRow(AV_STATE_HAND);
            if (moderatorLevel > 3)
                playSoundFile(QStringLiteral("hand.wav"));
        }
        break;
    case 4:
    case 1:
        setRow(AV_STATE_SEND);
        break;
    case 3:
    case 0:
        setRow(AV_STATE_MUTE);
        break;
    default:
        break;
    }
}

void CMyOstrel::p_event_voice_activity(int num, bool active)
{
    participantModel->setVoiceActivity(num, active);
    const int tile = cameraTileOf(num);
    if (tile >= 0)
        onTile(tile, [active](MyVideoItem *t) { t->setVoiceActivity(active); });
}

void CMyOstrel::p_event_conn_quality(int num, int quality)
{
    const int tile = cameraTileOf(num);
    if (tile >= 0)
        onTile(tile, [quality](MyVideoItem *t) { t->setQuality(quality); });
    participantModel->setQuality(num, quality);
}

int CMyOstrel::qualityFromFigures(int queue, int jitterMs)
{
    int quality = 4;
    for (int limit : {10, 15, 20, 25})
        if (queue > limit)
            --quality;
    for (int limit : {50, 100, 150, 200, 250})
        if (jitterMs > limit)
            --quality;
    return quality < 0 ? 0 : quality;
}

void CMyOstrel::slot_checkQuality()
{
    if (m_isClosing)
        return;
    int queue = 50;
    int jitter = 500;
    {
        QMutexLocker lock(&networkMutex);
        ENetPeer *call = networkState.callPeer.load();
        ENetPeer *server = networkState.serverPeer.load();
        if (freeParticipantSlots() >= 98 && call && peerConnected(call) && peerUserValue(call) != 0) {
            queue = int(peerReliableUnacknowledged(call));
            jitter = int(call->highestRoundTripTimeVariance);
        } else if (server && peerConnected(server)) {
            queue = int(peerReliableUnacknowledged(server));
            jitter = int(server->highestRoundTripTimeVariance);
        }
    }
    const int quality = qualityFromFigures(queue, jitter);
    event_conn_quality(0, quality);
    if (hasParticipants()) {
        uint8_t msg[kHeaderSize];
        MessageHeader(MsgConnQuality, ownId(), uint32_t(quality)).write(msg);
        sendToAll(msg, sizeof msg, CHANNEL_CONTROL, false, false);
    }
}

QString CMyOstrel::qualityTextFor(float loss, int roundTripMs, bool tcpFallback)
{
    if (tcpFallback)
        return tr("HTTPS connection to server only.\nQuality could suffer!");
    float p = loss * 100.0f + 0.49f;
    if (p > 100.0f)
        p = 100.0f;
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%.0f%% %ims", double(100.0f - p), roundTripMs);
    return QString::fromLatin1(buffer);
}

void CMyOstrel::takeQualityTexts(bool on)
{
    QMutexLocker lock(&networkMutex);
    qualityTarget.store(on ? this : nullptr);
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
            c, [target, text] {
                if (target)
                    target->setQualityInfo(text);
            },
            Qt::QueuedConnection);
    }
}

void CMyOstrel::applyAudioDevices(const QString &inDeviceWanted, const QString &outDeviceWanted)
{
    CAudioIO *audio = audioIO();
    if (!audio)
        return;
    QString inDevice = inDeviceWanted;
    QString outDevice = outDeviceWanted;
    // A device that is gone falls back to the system's default.
    if (!audio->setCurrentInDevice(inDevice)) {
        audio->setCurrentInDevice(QString());
        inDevice.clear();
    }
    if (!audio->setCurrentOutDevice(outDevice)) {
        audio->setCurrentOutDevice(QString());
        outDevice.clear();
    }
    if (!audio->startAudioIn())
        event_notification(tr("%1 audio input device is not working").arg(inDevice).toUtf8().constData(), "Korvalin");
    if (!audio->startAudioOut())
        event_notification(tr("%1 audio output device is not working").arg(outDevice).toUtf8().constData(),
                           "Korvalin");
    std::printf("out: %s\n in: %s\n", audio->currentOutDevice().toLocal8Bit().constData(),
                audio->currentInDevice().toLocal8Bit().constData());
    std::fflush(stdout);
}

// ---- Chat ------------------------------------------------------------------

QString CMyOstrel::chatRichText(const QString &text, bool markLinks)
{
    static const QString open = QStringLiteral("<span style='white-space:pre-wrap'>");
    static const QString close = QStringLiteral("</span>");
    if (markLinks) {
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
            const int end = text.indexOf(space, pos);
            const QString left = text.left(pos);
            const QString url = end < 0 ? text.mid(pos) : text.mid(pos, end - pos);
            const QString right = end < 0 ? QStringLiteral(" ") : text.mid(end);
            return open + escaped(left) + QStringLiteral("<a href='") + escaped(scheme + url) + QStringLiteral("'>") +
                   escaped(url) + QStringLiteral("</a>") + escaped(right) + close;
        }
    }
    return open + escaped(text) + close;
}

void CMyOstrel::send_chat_message(QString to, QString message)
{
    // The engine reports the sent text back like a received one.
    const QByteArray body = message.toUtf8();
    if (to.isEmpty()) {
        sendChatText(nullptr, body.constData());
    } else {
        const QByteArray addressee = to.toUtf8();
        sendChatText(addressee.constData(), body.constData());
    }
}

void CMyOstrel::p_event_new_chat_message(QString from, QString to, QString message, bool is_direct)
{
    playSoundFile(QStringLiteral("hand.wav"));
    if (qmlManager)
        qmlManager->alert(0);
    const bool own = from == nameMail();
    if (!own && trayIcon)
        trayIcon->showMessage(tr("new Message"), from.section(QLatin1Char('/'), 0, 0) + QStringLiteral(":\n") + message,
                              QSystemTrayIcon::NoIcon, 10000);
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addChatMessage(from, to, chatRichText(message, true), is_direct, own);
}

void CMyOstrel::p_event_new_datagram(int num, QByteArray buffer, int all)
{
    playSoundFile(QStringLiteral("hand.wav"));
    const QString to = all != 0 ? QString() : nameMail();
    const int zero = buffer.indexOf('\0');
    const QString message = QString::fromUtf8(zero < 0 ? buffer : buffer.left(zero));
    const QString from = QString::fromUtf8(participantName(num).c_str());
    if (MessageLogModel *log = QMLManager::messageLog())
        log->addChatMessage(from, to, chatRichText(message, false), all == 0, false);
}

// ---- File transfer -----------------------------------------------------------

int CMyOstrel::fileChunkBytes(float kbps)
{
    const double bytes = double(kbps) * 1000.0 * 0.125 / 30.0;
    if (!(bytes >= 1.0))
        return kFilePiece;
    return bytes > kFileReadBuffer ? kFileReadBuffer : int(bytes);
}

void CMyOstrel::slot_send_file(QString participant_addresse, QUrl fileUrl)
{
    if (fileUrl.isEmpty() || !fileUrl.isLocalFile())
        return;
    QFile file(fileUrl.toLocalFile());
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return;
    const qint64 size = file.size();
    if (size > kMaxFileLength) {
        emit messagePopup(tr("%1 is too large to be sent (2 GB and more).").arg(QFileInfo(file).fileName()),
                          QStringLiteral("Korvalin"));
        return;
    }
    const QString name = QFileInfo(file).fileName();

    QProgressDialog dialog;
    dialog.setObjectName(QStringLiteral("fileSendDialog"));
    dialog.setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowStaysOnTopHint);
    dialog.setWindowTitle(tr(" File Transfer"));
    dialog.setMaximum(int(size));
    auto *label = new QLabel(tr("send:\t") + name + tr("\nto:\t") + userPart(participant_addresse), &dialog);
    label->setTextFormat(Qt::PlainText);
    dialog.setLabel(label);
    auto *cancel = new QPushButton(tr("cancel"), &dialog);
    cancel->setDefault(true);
    dialog.setCancelButton(cancel);
    dialog.setAutoReset(false);
    dialog.setAutoClose(false);
    dialog.setMinimumDuration(0);
    dialog.setValue(0);
    dialog.show();
    dialog.raise();

    const QByteArray to = participant_addresse.toUtf8();
    const char *addressee = to.isEmpty() ? nullptr : to.constData();
    sendFileStart(addressee, name.toUtf8().constData(), uint32_t(size));
    const int chunk = fileChunkBytes(totalBitRate.load());
    QByteArray buffer(kFileReadBuffer, '\0');
    QPointer<CMyOstrel> self(this);
    qint64 sent = 0;
    while (sent < size) {
        dialog.setValue(int(sent));
        QCoreApplication::processEvents();
        if (!self || m_isClosing)
            return;
        if (dialog.wasCanceled()) {
            sendFileStop(addressee);
            break;
        }
        if (!hasParticipants())
            break;
        // Exactly the announced length: a file that grew is cut, one that
        // shrank under us is stopped, so the receiver removes it.
        const qint64 want = qMin<qint64>(chunk, size - sent);
        const qint64 got = file.read(buffer.data(), want);
        if (got <= 0) {
            sendFileStop(addressee);
            break;
        }
        for (qint64 done = 0; done < got; done += kFilePiece)
            sendFileData(addressee, buffer.constData() + done, int(qMin<qint64>(kFilePiece, got - done)));
        sent += got;
        waitWithEvents(40, nullptr);
        if (!self)
            return;
    }
    dialog.setValue(int(size));
}

QString CMyOstrel::receivedFilesFolder()
{
    return documentsFolder + QLatin1Char('/') + receivedFolderName + QLatin1Char('/');
}

QString CMyOstrel::receivedFileName(const QString &announced)
{
    const int cut = qMax(announced.lastIndexOf(QLatin1Char('/')), announced.lastIndexOf(QLatin1Char('\\')));
    const QString name = announced.mid(cut + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QString();
    return name;
}

void CMyOstrel::refuseReceive(const QString &path)
{
    delete receiveFile;
    receiveFile = nullptr;
    receiveFileSender = 0;
    receiveFilePath.clear();
    fileProgressLabel->setText(tr("could not write to:\n") + path + tr("\n\nYou can close this dialog now."));
    fileProgressDialog->setMaximum(1);
    fileProgressDialog->setMinimumDuration(0);
    fileOpenButton->setEnabled(false);
    fileProgressDialog->setValue(0);
    fileProgressDialog->show();
    fileProgressDialog->raise();
}

void CMyOstrel::endReceive(bool removePartial)
{
    if (receiveFileSender == 0 && !receiveFile)
        return;
    receiveFileSender = 0;
    if (receiveFile) {
        receiveFile->close();
        if (removePartial)
            receiveFile->remove();
        delete receiveFile;
        receiveFile = nullptr;
    }
    receiveFilePath.clear();
    if (removePartial)
        fileProgressDialog->cancel();
}

void CMyOstrel::p_event_file_start(int num, QString filename, int file_length)
{
    // One transfer at a time.
    if (receiveFileSender != 0 || num < 1)
        return;
    if (documentsFolder.isEmpty())
        documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString folder = documentsFolder + QLatin1Char('/') + receivedFolderName;
    QDir().mkpath(folder);
    const QString name = receivedFileName(filename);
    const QString path = folder + QLatin1Char('/') + name;
    if (name.isEmpty() || file_length < 0) {
        qWarning().noquote() << "file transfer: refused the name" << filename.left(200) << "or length" << file_length;
        refuseReceive(path);
        return;
    }
    // An existing regular file is replaced; nothing is written through a
    // link or into anything else that has the name.
    const QFileInfo target(path);
    if (target.isSymLink() || (target.exists() && !target.isFile()) || QFileInfo(folder).isSymLink()) {
        qWarning().noquote() << "file transfer: not writing through" << path;
        refuseReceive(path);
        return;
    }
    delete receiveFile;
    receiveFile = new QFile(path);
    if (!receiveFile->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        refuseReceive(path);
        return;
    }
    receiveFileLength = file_length;
    receiveFileSender = num;
    receiveFilePath = path;
    receiveFileWritten = 0;
    fileProgressLabel->setText(tr("receive:\t") + filename + tr("\nfrom:\t") +
                               userPart(QString::fromUtf8(participantName(num).c_str())));
    fileProgressDialog->setMaximum(receiveFileLength);
    fileProgressDialog->setMinimumDuration(0);
    fileOpenButton->setEnabled(false);
    fileProgressDialog->setValue(0);
    fileProgressDialog->show();
    fileProgressDialog->raise();
    if (receiveFileLength == 0)
        p_event_file(num, QByteArray(), 0);
}

void CMyOstrel::p_event_file(int num, QByteArray buffer, int buffer_length)
{
    if (num == 0 || num != receiveFileSender || !receiveFile)
        return;
    // Never past the announced length, never past what arrived.
    const qint64 room = qint64(receiveFileLength) - receiveFileWritten;
    const qint64 n = qMin<qint64>(qMin<qint64>(buffer_length, buffer.size()), room);
    if (n > 0) {
        if (receiveFile->write(buffer.constData(), n) != n) {
            const QString path = receiveFilePath;
            endReceive(true);
            refuseReceive(path);
            return;
        }
        receiveFile->flush();
        receiveFileWritten += n;
    }
    fileProgressDialog->setValue(int(receiveFileWritten));
    if (receiveFileWritten < receiveFileLength)
        return;
    receiveFileSender = 0;
    receiveFile->close();
    delete receiveFile;
    receiveFile = nullptr;
    receiveFilePath.clear();
    fileOpenButton->setEnabled(true);
    fileProgressDialog->setValue(receiveFileLength);
    fileProgressDialog->show();
    fileProgressDialog->raise();
}

void CMyOstrel::p_event_file_stop(int num)
{
    if (num == 0 || num != receiveFileSender)
        return;
    endReceive(true);
}

void CMyOstrel::slot_open_file()
{
    if (documentsFolder.isEmpty())
        documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    desktopServices().openUrl(QUrl::fromLocalFile(receivedFilesFolder()));
}
