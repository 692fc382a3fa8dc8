/*
 * Runs a client's conference: it admits and removes members, gives them receivers, carries
 * messages to them and divides the bit rate between sound and pictures. Received invitations,
 * answers and joins change CallState and the participant slots, and the event_ functions then
 * report the outcome. Outgoing messages take a member's direct link where one is connected and the
 * relay otherwise. m_engineMutex orders joins, departures, hangup and encoder changes, while
 * audioMixMutex covers the pointers that the audio threads read. start() has to come before
 * sending, because the senders do nothing while m_links is null.
 */
#include "Costrel.h"

#include "AppShareReceiver.h"
#include "CAudioIO.h"
#include "CVideoIn.h"
#include "CallState.h"
#include "CallTCP.h"
#include "data_collector.h"
#include "AudioDec.h"
#include "DecoderSession.h"
#include "EncoderSession.h"
#include "ListenTCP.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "RecordingLog.h"
#include "RemoteControl.h"
#include "VideoFilePlayer.h"
#include "globals.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// One step of the bit rate ladder. The bound in above is exclusive; audio and overhead, in kbit/s,
// are taken off the total before the rest goes to video.
struct LadderRow {
    float above;
    int quality;
    float fps;
    double audio;
    double overhead;
};

// Total rate -> speex quality, frame rate and the audio and overhead shares.
const LadderRow kLadder[] = {
    {320, 10, 30, 42, 28}, {256, 9, 15, 34.4, 28}, {196, 8, 15, 28, 28}, {160, 7, 15, 24, 28}, {128, 6, 10, 20.8, 28},
    {96, 5, 10, 16.8, 28}, {80, 4, 10, 12.8, 28},  {64, 3, 5, 10, 28},   {48, 2, 5, 8, 29},
};
// Serves totals of 48 kbit/s and less, for which no ladder row matches.
const LadderRow kLowest = {0, 1, 5, 6, 30};

// The least video rate (kbit/s) any total bit rate leads to.
constexpr double kLowestVideoKbps = 1.0;

// The rows run from high to low, so the first bound that x exceeds is the closest one. The
// comparison is strict: 320 misses the first row and gets the second, with quality 9 and 15
// pictures a second. Keep the descending order when adding rows, or a low bound will hide the
// higher ones after it.
const LadderRow &ladderRow(float x)
{
    for (const LadderRow &r : kLadder)
        if (x > r.above)
            return r;
    return kLowest;
}

} // namespace

Costrel::Costrel(const char *ownName, void *mainWindow) : QObject(nullptr), m_mainWindow(mainWindow)
{
    // With the buffer zeroed and one byte held back from strncpy, a name that is too long is cut
    // but still ends in a null.
    std::memset(m_ownName, 0, sizeof m_ownName);
    if (ownName)
        std::strncpy(m_ownName, ownName, sizeof m_ownName - 1);
    m_videoIn = new CVideoIn();
    m_audioIO = new CAudioIO(nullptr, this);
}

Costrel::~Costrel()
{
    // Another engine may have been attached since; its attachment is left alone.
    if (appShareEngine() == this)
        attachAppShareEngine(nullptr);
    // The network thread ends first, so that nothing reaches the receivers
    // any more; the links stay until the media threads, which send through
    // them (a decoder's key-frame request, the encoders' pictures), have
    // ended too.
    if (m_network)
        m_network->stop(5000);
    // The audio threads read the receivers and the recorder: they end first.
    delete m_audioIO;
    m_audioIO = nullptr;
    for (int s = 1; s < kParticipantSlots; ++s)
        deleteReceivers(s);
    for (int stream = 0; stream < 2; ++stream)
        delete m_encoder[stream].exchange(nullptr);
    // The senders test m_links, so from here they return without reaching for the network object
    // that is deleted next.
    m_links = nullptr;
    delete m_network;
    m_network = nullptr;
    delete m_recorder;
    delete m_videoIn;
}

void Costrel::start(uint16_t basePort)
{
    static std::once_flag enetStarted;
    // The socket library is started once for the process, however many engines are created or
    // restarted.
    std::call_once(enetStarted, [] {
        if (enet_initialize() != 0)
            std::fprintf(stdout, "Costrel::start: the socket layer did not start\n");
    });
    // The setting's ladder row gives new camera sessions their picture rate
    // as well as their bit rate (15 a second at the default 320 kbit/s, 5 at
    // 64): resetting the rate to 30 afterwards would spread a low rate over
    // 30 pictures a second until the setting next changed.
    m_limit = 0;
    m_limitHolder = 0;
    setBitrate(settings ? float(settings->bitRate.load()) : 320.0f, false);
    attachAppShareEngine(this);
    initAppShareReceiver();
    resetParticipants(m_ownName);
    clearVideoWindows();
    // m_links and m_network name the same object. m_network owns it, while m_links is what the
    // senders test, so the destructor can turn sending off by clearing m_links before the object
    // goes. The participant table is reset before the thread starts, because received messages are
    // matched against it.
    m_network = new ListenTCP(basePort, m_ownName, this);
    m_links = m_network;
    m_network->start(QThread::HighPriority);
    setHookTargetWindow(m_mainWindow);
}

// Ends the encoders and the relay session, and leaves the receivers and the network object to the
// destructor. The encoders go before leaveServer(), since their pictures travel over the links.
void Costrel::shutdown()
{
    for (int stream = 0; stream < 2; ++stream) {
        EncoderSession *s = m_encoder[stream].exchange(nullptr);
        delete s;
    }
    stopHookWindow();
    if (m_links)
        m_links->leaveServer();
}

uint32_t Costrel::ownId() const { return nameHash(m_ownName, std::strlen(m_ownName)); }

bool Costrel::hasParticipants() const
{
    for (int s = 1; s < kParticipantSlots; ++s)
        if (participantId(s) != 0)
            return true;
    return false;
}

int Costrel::sendToAll(const uint8_t *message, size_t length, int channel, bool wait, bool forceRelay)
{
    return sendToMembers(message, length, channel, wait, forceRelay, 0);
}

// Sends on a member's own direct link where possible and gathers the others into one relay message
// with a list of ids. With members in slots 1, 2 and 3 and a direct link only for slot 2, one
// packet goes direct and the relay gets two ids. forceRelay puts everybody on the list. An
// exceptSlot of 0 or -1 leaves nobody out, because the loop starts at 1. The result is 0 even when
// a send fails.
int Costrel::sendToMembers(const uint8_t *message, size_t length, int channel, bool wait, bool forceRelay,
                           int exceptSlot)
{
    if (!m_links)
        return 0;
    uint32_t relay[kParticipantSlots];
    int n = 0;
    for (int s = 1; s < kParticipantSlots; ++s) {
        uint32_t id = participantId(s);
        if (id == 0 || s == exceptSlot)
            continue;
        ENetPeer *link = networkState.peerLinks[s].load();
        // Slots are reused, so a link counts only while its user value equals the id of the member
        // now in the slot.
        if (!forceRelay && peerConnected(link) && peerUserValue(link) == id)
            m_links->sendDirect(link, channel, message, length);
        else
            relay[n++] = id;
    }
    if (n == 0)
        return 0;
    ENetPeer *call = networkState.callPeer.load();
    // The link of the current call can replace the relay when exactly one member is left over and
    // the link belongs to that member.
    if (n == 1 && !forceRelay && peerConnected(call) && peerUserValue(call) == relay[0]) {
        m_links->sendDirect(call, channel, message, length);
        return 0;
    }
    m_links->sendViaServer(relay, n, channel, message, length, wait);
    return 0;
}

// Tries the slot's direct link, then the call link, then the relay. -1 means that the slot is not
// a member's or is vacant; 0 does not prove delivery, as the senders' own results are not passed
// on.
int Costrel::sendToParticipant(const uint8_t *message, size_t length, int slot, int channel, bool wait)
{
    uint32_t id = participantId(slot);
    if (slot < 1 || id == 0)
        return -1;
    if (!m_links)
        return 0;
    ENetPeer *link = networkState.peerLinks[slot].load();
    ENetPeer *call = networkState.callPeer.load();
    if (peerConnected(link) && peerUserValue(link) == id)
        m_links->sendDirect(link, channel, message, length);
    else if (peerConnected(call) && peerUserValue(call) == id)
        m_links->sendDirect(call, channel, message, length);
    else
        m_links->sendViaServer(&id, 1, channel, message, length, wait);
    return 0;
}

// The name need not belong to a participant: its hash is the address, and the message goes through
// the relay without a look at the direct links.
int Costrel::sendToName(const uint8_t *message, size_t length, const char *name, int channel, bool wait)
{
    if (!m_links || !name)
        return 0;
    uint32_t id = nameHash(name, std::strlen(name));
    m_links->sendViaServer(&id, 1, channel, message, length, wait);
    return 0;
}

// The header is the whole message here, so a fixed buffer on the stack is enough.
int Costrel::sendControlToAll(const MessageHeader &header, int channel, bool wait, bool forceRelay)
{
    uint8_t msg[kHeaderSize];
    header.write(msg);
    return sendToAll(msg, sizeof msg, channel, wait, forceRelay);
}

// The engine keeps ownership of the receiver. A slot out of range gives null, just as an empty one
// does, so callers need a single test.
AudioDec *Costrel::audioDec(int slot) const
{
    return slot >= 1 && slot < kParticipantSlots ? m_audioDec[slot].load() : nullptr;
}

DecoderSession *Costrel::decoderSession(int stream, int slot) const
{
    if (stream < 0 || stream > 1 || slot < 1 || slot >= kParticipantSlots)
        return nullptr;
    return m_decoder[stream][slot].load();
}

EncoderSession *Costrel::encoderSession(int stream) const
{
    return stream == 0 || stream == 1 ? m_encoder[stream].load() : nullptr;
}

// Takes ownership of session and deletes the one it replaces; null simply removes the old one. For
// another stream number nothing happens and session stays with the caller.
void Costrel::setEncoderSession(int stream, EncoderSession *session)
{
    if (stream == 0 || stream == 1)
        delete m_encoder[stream].exchange(session);
}

// Fills in what the slot lacks and leaves existing receivers alone. That lets onParticipantJoined
// call it again for a caller whose receivers admitCaller already made.
void Costrel::createReceivers(int slot)
{
    if (slot < 1 || slot >= kParticipantSlots)
        return;
    if (!m_audioDec[slot].load())
        m_audioDec[slot].store(new AudioDec(this, slot));
    for (int stream = 0; stream < 2; ++stream) {
        if (m_decoder[stream][slot].load())
            continue;
        int error = 0;
        DecoderSession *d = new DecoderSession(this, stream, slot, &error);
        // A decoder that cannot be set up is given up alone: the slot keeps its audio and the
        // other stream, and the next call for this slot tries again.
        if (error) {
            delete d;
            continue;
        }
        // Stored before the thread starts, so decoderSession() already finds the session when the
        // thread begins to work.
        m_decoder[stream][slot].store(d);
        d->start(QThread::HighestPriority);
    }
}

// Hands the receiver over to the caller, who deletes it after the lock is released. The mix is
// thus held up for the exchange and not for the destruction.
AudioDec *Costrel::takeAudioDec(int slot)
{
    // The play-out mix reads the receivers under this lock.
    std::lock_guard<PriorityInheritingMutex> lock(audioMixMutex);
    return m_audioDec[slot].exchange(nullptr);
}

void Costrel::recordAudio(const int16_t *samples, int count, int source)
{
    // The callers hold audioMixMutex, under which takeRecorder clears it.
    if (m_recorder)
        data_collector::mixAudio(samples, count, source);
}

void Costrel::logMemberJoined(const QString &name) { logClientJoined(name); }

void Costrel::logMemberLeft(const QString &name, int slot) { logClientLeft(name, slot); }

int Costrel::mixVideoFile(int32_t *sums, bool *moved) { return ::mixVideoFile(sums, moved); }

int Costrel::nextVideoFilePicture(uint8_t **picture) { return videoFileNextPicture(picture); }

void Costrel::captureFrameTick() { sendAppShareEventForFrame(); }

// The caller becomes the owner and deletes the recorder outside the lock. Null comes back when
// nothing is being recorded, which delete accepts.
data_collector *Costrel::takeRecorder()
{
    // The audio threads add to the recording under this lock.
    std::lock_guard<PriorityInheritingMutex> lock(audioMixMutex);
    data_collector *recorder = m_recorder;
    m_recorder = nullptr;
    return recorder;
}

// Each pointer is cleared before its object is deleted, so a later lookup finds null. An empty
// slot passes through without effect.
void Costrel::deleteReceivers(int slot)
{
    if (slot < 1 || slot >= kParticipantSlots)
        return;
    delete takeAudioDec(slot);
    for (int stream = 0; stream < 2; ++stream)
        delete m_decoder[stream][slot].exchange(nullptr);
}

// Forgets everything known about the slot's direct link and then disconnects it. The stored state
// goes first, so that the old announcement cannot match a link while the disconnection is under
// way. The member's id is read from the slot at the end, so call this before removeParticipant()
// or resetParticipants() changes the table.
void Costrel::dropPeerLink(int slot)
{
    if (slot < 1 || slot >= kParticipantSlots)
        return;
    ENetPeer *link = networkState.peerLinks[slot].exchange(nullptr);
    networkState.announced[slot] = AnnouncedAddress();
    networkState.pendingHello[slot].store(nullptr);
    networkState.answeredAnnouncement[slot].store(false);
    if (link && m_links)
        m_links->disconnectPeer(link, 2);
    if (m_links)
        m_links->disconnectMemberLinks(participantId(slot), 2);
}

namespace {

// For spans only: a clock that never steps back with the wall clock's.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// After joining a conference its members are announced to us for a while.
constexpr int64_t kJoinWindowMs = 30000;

float configuredBitrate() { return settings ? float(settings->bitRate.load()) : 320.0f; }

} // namespace

void Costrel::restartEncoders()
{
    for (int stream = 0; stream < 2; ++stream)
        if (EncoderSession *s = m_encoder[stream].load())
            s->postMessage(THREAD_MSG_RESTART_ENCODER);
}

// Takes a member into the conference. Modes 1, 2 and 3 announce a newcomer to the others; modes 1
// and 2 also open the join window and introduce the existing members to it. In other modes the
// member is added without these messages. An accepted outgoing call arrives here as mode 1.
// m_engineMutex is locked by hand because it has to be let go in the middle for the event.
void Costrel::onParticipantJoined(const char *name, int mode)
{
    if (!name || !*name)
        return;
    m_engineMutex.lock();
    if (std::strcmp(name, m_ownName) == 0) {
        m_engineMutex.unlock();
        return;
    }
    // A caller admitted ahead of its join is still new to the conference: the
    // others learn of it now, and it is not told of itself.
    const int admitted = m_admittedSlot >= 1 && findParticipant(name) == m_admittedSlot ? m_admittedSlot : -1;
    if (admitted >= 1)
        m_admittedSlot = -1;
    // Has to be decided before addParticipant(), after which the name would be found in any case.
    const bool isNew = admitted >= 1 || findParticipant(name) < 0;
    if ((mode == 1 || mode == 2 || mode == 3) && isNew) {
        std::vector<uint8_t> payload;
        appendText(payload, name);
        std::vector<uint8_t> msg = buildMessage(MsgParticipantAnnounce, 0, 0, payload);
        // The newcomer is not in the table yet, so it does not hear of itself; one admitted early
        // is there already and is left out by its slot.
        sendToMembers(msg.data(), msg.size(), CHANNEL_CONTROL, false, true, admitted);
    }
    if (mode == 1 || mode == 2)
        m_joinedAtMs.store(nowMs());
    const int slot = addParticipant(name);
    if (slot > 0) {
        // A join always starts the member's direct link afresh; an admitted
        // caller's was started at its admission, and what it announced since
        // stands.
        if (slot != admitted)
            dropPeerLink(slot);
        // The newcomer gets one message for each member already here: if A and B are present when
        // C joins, C receives two. The first word is 3, where the newcomer's own announcement
        // carries 0.
        if (mode == 1 || mode == 2) {
            for (int s = 1; s < kParticipantSlots; ++s) {
                if (s == slot || participantId(s) == 0)
                    continue;
                std::string other = participantName(s);
                if (other.empty() || other == name)
                    continue;
                std::vector<uint8_t> payload;
                appendText(payload, other);
                std::vector<uint8_t> msg = buildMessage(MsgParticipantAnnounce, 3, 0, payload);
                sendToParticipant(msg.data(), msg.size(), slot, CHANNEL_CONTROL, false);
            }
        }
        createReceivers(slot);
        CallState.store(CALL_IDLE);
        // The name is copied while the lock is held, since the slot may change once it is
        // released. The event then runs without m_engineMutex, so its handler does not block other
        // engine work.
        const std::string slotName = participantName(slot);
        m_engineMutex.unlock();
        event_new_participant(slotName.c_str(), mode, slot, isNew);
        m_engineMutex.lock();
        // The slot is filled by now, so the newcomer is among those who receive the moderator and
        // sharing messages.
        if (accountLevel() > 3)
            sendControlToAll(MessageHeader(MsgModerator, ownId(), 1), CHANNEL_CONTROL, false, true);
        if (isShare())
            sendControlToAll(MessageHeader(MsgAppShareState, ownId(), 2), CHANNEL_CONTROL, false, true);
        // Both sides tell each other where they can be reached; a link is only
        // matched to a member from an address that member announced.
        announceAddresses(slot);
    }
    // Also reached when no member slot was obtained, so that a join that came to nothing does not
    // leave the call pending.
    CallState.store(CALL_IDLE);
    restartEncoders();
    m_engineMutex.unlock();
    requestFullAppSharePicture();
}

// Gives a caller a slot and receivers ahead of its join. m_admittedSlot remembers the slot for two
// later decisions: onParticipantJoined still treats the caller as new, and removeParticipantSlot
// does not report the departure of somebody who was never reported as present. Our own name and
// names already in the table are ignored.
void Costrel::admitCaller(const char *name)
{
    QMutexLocker lock(&m_engineMutex);
    if (!name || !*name || std::strcmp(name, m_ownName) == 0 || findParticipant(name) >= 0)
        return;
    const int slot = addParticipant(name);
    if (slot < 1)
        return;
    m_admittedSlot = slot;
    // Its join starts here: no old direct link, and receivers for what it
    // sends first.
    dropPeerLink(slot);
    createReceivers(slot);
}

// Handles a departure and also the end of a call that never became a membership. An unknown name
// still raises the event, with slot -1, and still sets the call state to idle.
void Costrel::removeParticipantSlot(const char *name)
{
    int slot;
    {
        QMutexLocker lock(&m_engineMutex);
        const uint32_t formerId = name ? nameHash(name, std::strlen(name)) : 0;
        slot = name ? findParticipant(name) : -1;
        const bool vacated = slot >= 1;
        // A caller admitted ahead of its join was never reported as a member:
        // it goes as one who never came.
        const bool reported = vacated && slot != m_admittedSlot;
        if (vacated) {
            // The link goes first, because dropPeerLink() needs the id that removeParticipant()
            // takes out of the table.
            dropPeerLink(slot);
            deleteReceivers(slot);
            removeParticipant(name);
            if (!reported)
                m_admittedSlot = -1;
        }
        if (!reported)
            slot = -1;
        event_leave_conference(name ? name : "", slot);
        // A bandwidth limit lasts as long as the member who asked for it. If that member had
        // brought 320 kbit/s down to 64, its departure restores 320.
        if (vacated && m_limitHolder != 0 && m_limitHolder == formerId) {
            m_limit = 0;
            m_limitHolder = 0;
            setBitrate(configuredBitrate(), false);
        }
        CallState.store(CALL_IDLE);
    }
    // Stands outside the block because hangup() takes m_engineMutex itself. The slot is -1 for a
    // caller who was never reported, so such a departure does not end the conference.
    if (slot >= 1 && !hasParticipants())
        hangup();
}

// Ends the conference for this client in a fixed order. The sharing notice goes out while the
// links still stand, then the encoders and the microphone stop, then receivers and links are taken
// down under the lock. Our departure is announced before the participant table is reset. It is
// also called without any members, to clear up after a failed call. The pauses make it take at
// least 400 ms, 200 of them with m_engineMutex held.
void Costrel::hangup()
{
    if (accountLevel() > 0 && isShare())
        sendControlToAll(MessageHeader(MsgAppShareState, ownId(), 3), CHANNEL_CONTROL, false, false);
    event_videofile_ended();
    for (int stream = 0; stream < 2; ++stream) {
        {
            QMutexLocker lock(&m_engineMutex);
            if (EncoderSession *s = m_encoder[stream].load())
                s->postMessage(THREAD_MSG_STOP_SENDING);
            m_sending[stream] = false;
        }
        // The pause lets the encoder act on the message; the lock is released first, so others are
        // not kept waiting.
        QThread::msleep(100);
    }
    disableAudioSend();
    // The decoders are unhooked in the loop and deleted together later, so one pause serves them
    // all.
    std::vector<DecoderSession *> retired;
    {
        QMutexLocker lock(&m_engineMutex);
        stopAppShareCapture();
        delete takeRecorder();
        for (int s = 1; s < kParticipantSlots; ++s) {
            delete takeAudioDec(s);
            for (int stream = 0; stream < 2; ++stream)
                if (DecoderSession *d = m_decoder[stream][s].exchange(nullptr))
                    retired.push_back(d);
            dropPeerLink(s);
        }
        std::vector<uint8_t> payload;
        appendText(payload, m_ownName);
        std::vector<uint8_t> msg = buildMessage(MsgParticipantLeft, ownId(), 0, payload);
        // Goes through the relay because the direct links were dropped in the loop above, and
        // before the reset because sendToAll() takes its receivers from the table.
        sendToAll(msg.data(), msg.size(), CHANNEL_CONTROL, false, true);
        resetParticipants(m_ownName);
        m_admittedSlot = -1;
        // Packets in flight still reach the old decoders; they go after a pause.
        QThread::msleep(200);
        for (DecoderSession *d : retired)
            delete d;
        ENetPeer *call = networkState.callPeer.exchange(nullptr);
        if (call && m_links)
            m_links->disconnectPeer(call, 1);
        clearVideoWindows();
        // Limits requested by members end with the conference, so the configured rate comes back
        // and the holder is forgotten.
        setBitrate(configuredBitrate(), false);
        m_limit = 0;
        m_limitHolder = 0;
        if (isLogOpen())
            closeLog();
        // Zero stands for no join and closes the window that joinInProgress() checks, even if its
        // 30 seconds are not over.
        m_joinedAtMs.store(0);
        CallState.store(CALL_IDLE);
    }
    event_hangup();
}

int64_t Costrel::steadyNowMs() { return nowMs(); }

// Notes that a sender who treats us as a member should be told that we are not. The message waits
// for kNonMemberGraceMs and is sent by sendDueNonMemberAnswers(), which leaves time for a join or
// call to make it needless. Nothing is noted while a call is pending or there are participants.
// Both methods must be given times from the same clock, as they are compared.
void Costrel::answerAsNonMember(uint32_t sender, int64_t now)
{
    if (sender == 0 || sender == ownId() || !m_links || callPending() || hasParticipants())
        return;
    // A member that streams to us is told once a second, not once a packet.
    QMutexLocker lock(&m_toldMutex);
    // Looks for the sender's own entry and meanwhile keeps the one whose latest time lies furthest
    // back. If the sender has no entry, that oldest one is overwritten, so the table never grows.
    Told *slot = &m_told[0];
    for (Told &t : m_told) {
        if (t.id == sender) {
            slot = &t;
            break;
        }
        if (std::max(t.atMs, t.dueMs) < std::max(slot->atMs, slot->dueMs))
            slot = &t;
    }
    // An answer still waiting, or one sent less than a second ago, is enough. After an answer at
    // 5000, a packet at 5900 is passed over and one at 6000 queues the next answer.
    if (slot->id == sender && (slot->dueMs != 0 || now - slot->atMs < 1000))
        return;
    *slot = Told{sender, slot->id == sender ? slot->atMs : 0, now + kNonMemberGraceMs};
}

// Sends the answers whose waiting time is over. They are collected under the lock and sent after
// it is released, so that sending does not hold up answerAsNonMember().
void Costrel::sendDueNonMemberAnswers(int64_t now)
{
    // As long as the table itself, for the case that all entries fall due together.
    uint32_t due[sizeof m_told / sizeof m_told[0]];
    size_t n = 0;
    {
        QMutexLocker lock(&m_toldMutex);
        for (Told &t : m_told) {
            if (t.dueMs != 0 && t.dueMs <= now) {
                // The entry counts as answered from here, even if the check below then holds the
                // message back.
                t.dueMs = 0;
                t.atMs = now;
                due[n++] = t.id;
            }
        }
    }
    // Whoever joined us meanwhile, or called, is not told.
    if (n == 0 || !m_links || callPending() || hasParticipants())
        return;
    std::vector<uint8_t> payload;
    appendText(payload, m_ownName);
    std::vector<uint8_t> msg = buildMessage(MsgParticipantLeft, ownId(), 0, payload);
    for (size_t i = 0; i < n; ++i)
        m_links->sendToServer(due[i], CHANNEL_CONTROL, msg.data(), msg.size());
}

// Asks a member to leave. A name containing "sip:" ends the SIP call through the server instead,
// without looking for a slot. 4 means that there is no such member, 2 that the slot was vacant
// when the message was to go out. The member's slot stays filled here; removeParticipantSlot() is
// what frees it.
int Costrel::kickParticipant(const char *name)
{
    if (name && std::strstr(name, "sip:")) {
        if (m_links)
            m_links->hangupSipCall();
        return 0;
    }
    const int slot = name ? findParticipant(name) : -1;
    if (slot < 1)
        return 4;
    if (sendControlToParticipant(MsgHangup, slot) != 0)
        return 2;
    const std::string member = participantName(slot);
    for (int stream = 0; stream < 2; ++stream) {
        // The decoder is reset and kept, as the member still holds its slot.
        if (DecoderSession *d = decoderSession(stream, slot))
            d->reset();
        event_close_video_window(member.c_str(), stream);
    }
    return 0;
}

int Costrel::sendControlToParticipant(uint8_t type, int slot)
{
    uint8_t msg[kHeaderSize];
    MessageHeader(type, ownId(), 0).write(msg);
    return sendToParticipant(msg, sizeof msg, slot, CHANNEL_CONTROL, false);
}

// The SIP form of a join. It has no direct link to restart, no addresses to exchange and no
// introductions to make; it asks the SIP side for a key frame instead.
void Costrel::onSipParticipantJoined(const char *name)
{
    if (!name || !*name)
        return;
    m_engineMutex.lock();
    // Announced before the slot is filled, so the message goes to the earlier members and not to
    // the SIP participant itself. A repeated join is not announced again.
    if (findParticipant(name) < 0) {
        std::vector<uint8_t> payload;
        appendText(payload, name);
        std::vector<uint8_t> msg = buildMessage(MsgParticipantAnnounce, 0, 0, payload);
        sendToAll(msg.data(), msg.size(), CHANNEL_CONTROL, false, true);
    }
    const int slot = addParticipant(name);
    if (slot > 0) {
        createReceivers(slot);
        CallState.store(CALL_IDLE);
        event_new_sip_participant(name, slot);
        if (m_links)
            m_links->sendSipKeyFrameRequest();
    }
    CallState.store(CALL_IDLE);
    restartEncoders();
    m_engineMutex.unlock();
    requestFullAppSharePicture();
}

// The returned object belongs to the caller. Its thread sends the invitation, so this returns
// without waiting for an answer.
CallTCP *Costrel::startCall(const char *addressText, uint16_t port, const char *targetName)
{
    CallTCP *call = new CallTCP(this, m_ownName, port);
    call->startCall(addressText, targetName);
    return call;
}

CallTCP *Costrel::startSipCall(const char *sipTarget, const char *callName)
{
    // 5060 is the standard SIP port.
    CallTCP *call = new CallTCP(this, m_ownName, 5060);
    call->startSipCall(sipTarget, callName);
    return call;
}

// Sets the state to idle before the event, so that a handler can start another call. An existing
// conference survives the failure; without members, hangup() clears up what the attempt left
// behind.
void Costrel::onCallFailed(const char *name, int code, const char *text)
{
    CallState.store(CALL_IDLE);
    event_call_failed(name ? name : "", code, text ? text : "");
    if (!hasParticipants())
        hangup();
}

bool Costrel::callPending() const { return CallState.load() != CALL_IDLE; }

// The state is tested first because the stored name can outlive its call: going idle does not
// erase it. 0 means that no call is pending or that it has no name.
uint32_t Costrel::pendingCallId() const
{
    if (CallState.load() == CALL_IDLE)
        return 0;
    std::string name = pendingCallNameText();
    return name.empty() ? 0 : nameHash(name);
}

std::string Costrel::pendingCallName() const { return pendingCallNameText(); }

// True during a call attempt and for 30 seconds after a join in mode 1 or 2. For a join at 1000 ms
// it still holds at 30999 and ends at 31000.
bool Costrel::joinInProgress() const
{
    if (callPending())
        return true;
    int64_t joined = m_joinedAtMs.load();
    return joined != 0 && nowMs() - joined < kJoinWindowMs;
}

// Turns a received invitation into a ringing call. The name is checked before the state is
// touched, so an unusable invitation cannot block later ones.
void Costrel::onCallInvitation(const ReceivedMessage &message)
{
    size_t off = 0;
    std::string caller;
    if (!message.readText(off, caller, 1024) || caller.empty()) {
        std::fprintf(stdout, "Costrel::onCallInvitation: invitation without a caller dropped\n");
        return;
    }
    if (!peerNameAcceptable(caller, "Costrel::onCallInvitation"))
        return;
    int idle = CALL_IDLE;
    // Testing for idle and changing to ringing are one atomic step. Of two invitations that come
    // together, one rings and the other is answered as busy.
    if (!CallState.compare_exchange_strong(idle, CALL_RINGING)) {
        uint8_t msg[kHeaderSize];
        MessageHeader(MsgCallRefused, REJECT_BUSY, 0).write(msg);
        if (m_links)
            m_links->sendToServer(nameHash(caller), CHANNEL_CONTROL, msg, sizeof msg);
        return;
    }
    setPendingCallName(caller);
    get_invitation_acception(caller.c_str());
}

// Completes an outgoing call. The acceptance counts only while we are calling and only under the
// exact name that was called; otherwise a late or unasked answer would add a participant.
void Costrel::onCallAccepted(const ReceivedMessage &message)
{
    size_t off = 0;
    std::string callee;
    if (!message.readText(off, callee, 1024) || callee.empty() ||
        !peerNameAcceptable(callee, "Costrel::onCallAccepted"))
        return;
    if (CallState.load() != CALL_CALLING || callee != pendingCallNameText()) {
        std::fprintf(stdout, "Costrel::onCallAccepted: acceptance without a matching call ignored\n");
        return;
    }
    setPendingCallName(callee);
    onParticipantJoined(callee.c_str(), 1);
}

// The three refusal reasons end an outgoing call, each with its own code and text; while a
// received call is ringing they change nothing. Any other reason means that the other side
// withdrew, which removeParticipantSlot() handles in either state, including for a caller who was
// admitted early.
void Costrel::onCallRefused(const ReceivedMessage &message)
{
    // State and name are read once, so the decisions below rest on the same values even if another
    // thread changes them.
    const int state = CallState.load();
    const std::string name = pendingCallNameText();
    if (state == CALL_IDLE || name.empty()) {
        std::fprintf(stdout, "Costrel::onCallRefused: refusal without a pending call ignored\n");
        return;
    }
    const uint32_t reason = message.word1();
    // Why a call ended is otherwise seen only on the caller's side; the
    // callee learns of a cancellation just as the caller leaving.
    std::fprintf(stdout, "Costrel::onCallRefused: reason %u from the pending call's user\n", reason);
    if (state == CALL_CALLING && reason == REJECT_REJECTED)
        onCallFailed(name.c_str(), 0, tr("The call was rejected by the remote party.").toUtf8().constData());
    else if (state == CALL_CALLING && reason == REJECT_BUSY)
        onCallFailed(name.c_str(), 2,
                     tr("Remote party transacts a call.\nTry again in a minute.").toUtf8().constData());
    else if (state == CALL_CALLING && reason == REJECT_LOCKED)
        onCallFailed(name.c_str(), 3, tr("Remote party locked the conference.").toUtf8().constData());
    else if (reason != REJECT_REJECTED && reason != REJECT_BUSY && reason != REJECT_LOCKED)
        removeParticipantSlot(name.c_str());
}

// Follows onCallInvitation() with the same idle-to-ringing step, so ordinary and SIP calls exclude
// each other.
void Costrel::onSipCall(const ReceivedMessage &message)
{
    size_t off = 0;
    std::string caller;
    if (!message.readText(off, caller, 1024) || caller.empty()) {
        std::fprintf(stdout, "Costrel::onSipCall: SIP call without a caller dropped\n");
        return;
    }
    if (!peerNameAcceptable(caller, "Costrel::onSipCall"))
        return;
    int idle = CALL_IDLE;
    if (!CallState.compare_exchange_strong(idle, CALL_RINGING)) {
        // The rejection is addressed to our own id and not to the caller's, unlike the busy answer
        // to an ordinary invitation.
        uint8_t msg[kHeaderSize];
        MessageHeader(MsgSipReject, ownId(), 0).write(msg);
        if (m_links)
            m_links->sendToServer(ownId(), CHANNEL_CONTROL, msg, sizeof msg);
        return;
    }
    setPendingCallName(caller);
    get_sip_invitation_acception(caller.c_str());
}

// The first word is a SIP status code. Five of them get a text and code of their own; any other
// keeps the general text and code 5.
void Costrel::onSipCallFailed(const ReceivedMessage &message)
{
    const char *text = "This SIP call failed.";
    int code = 5;
    switch (message.word1()) {
    case 403:
        code = 0;
        text = "This SIP call failed.\nRemote says: Forbidden";
        break;
    case 404:
        code = 5;
        text = "This SIP call failed.\nParticipant not found.";
        break;
    case 408:
        code = 4;
        text = "This SIP call failed.\nTimeout. Participant didn't answer.";
        break;
    case 486:
        code = 3;
        text = "This SIP call failed.\nParticipant is busy.";
        break;
    case 503:
        code = 5;
        text = "This SIP call failed.\nRemote says: Service unavailable";
        break;
    default: break;
    }
    onCallFailed(pendingCallNameText().c_str(), code, tr(text).toUtf8().constData());
}

int Costrel::speexQualityFor(float kbps) { return ladderRow(kbps).quality; }

// Splits a total rate in kbit/s between sound, overhead and video. At 320 the row takes 34.4 and
// 28, which leaves 257.6 for video at 15 pictures a second; at 64 it takes 8 and 29 and leaves 27
// at 5 pictures. At 30 the remainder would be -6, so the least rate is used. The negated
// comparison also catches a value that is not a number.
void Costrel::setBitrate(float x, bool keep)
{
    const LadderRow &row = ladderRow(x);
    double video = double(x) - row.audio - row.overhead;
    // Below about 37 kbit/s in total the ladder leaves nothing (or less) for
    // video; the encoder still needs a positive rate to work with.
    if (!(video >= kLowestVideoKbps))
        video = kLowestVideoKbps;
    setVideoBitrate(float(video), row.fps, keep);
    if (m_audioIO)
        m_audioIO->setQuality(row.quality);
    totalBitRate.store(x);
}

void Costrel::setVideoBitrate(float video, float fps, bool keep)
{
    if (!keep) {
        m_frameRate = fps;
        m_videoRate = video;
    }
    for (int stream = 0; stream < 2; ++stream)
        if (EncoderSession *s = m_encoder[stream].load())
            s->postMessage(THREAD_MSG_SET_BITRATE, int(video));
}

// Applies a limit requested by a member. A limit above the configured rate would restrict nothing
// and is ignored.
void Costrel::setMaxBandwidth(int limit, uint32_t value, uint32_t holder)
{
    int configured = settings ? settings->bitRate.load() : 320;
    if (limit > configured)
        return;
    std::fprintf(stdout, "NEW_MAX_BANDWIDTH %dkbps\t%u from %u", limit, value, holder);
    // The strictest request stands while its holder is present. If A asks for 128, a later 192
    // from B is ignored, but 96 from B takes over and makes B the holder. The holder may raise its
    // own limit, and one left by somebody no longer in the conference can be replaced by any
    // value.
    if (m_limit != 0 && limit >= m_limit && holder != m_limitHolder && findParticipantById(m_limitHolder) >= 1) {
        std::fprintf(stdout, " ... ignoring\n");
        return;
    }
    std::fprintf(stdout, "\n");
    m_limit = limit;
    m_limitHolder = holder;
    setBitrate(float(limit), true);
}

// ---- chat, files and conference control ----

namespace {

// The longest prefix of at most limit bytes that ends on a character boundary.
size_t utf8Cut(const char *text, size_t length, size_t limit)
{
    if (length <= limit)
        return length;
    // text[cut] is the first byte left out. If a three-byte character occupies bytes 959 to 961
    // and the limit is 960, the byte at 960 is a continuation, so the cut moves back to 959 and
    // the character goes whole into the next piece.
    size_t cut = limit;
    // Continuation bytes are 10xxxxxx; step back to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    // Reaching 0 means that no character start was found, so the text is not valid UTF-8. Cutting
    // at the limit keeps the result above zero, without which the loop in sendChatText() would
    // never end.
    return cut == 0 ? limit : cut;
}

constexpr size_t kChatPiece = 960;

} // namespace

// Sends the text in pieces that repeat the sender's name: 2000 plain ASCII bytes go as 960, 960
// and 80. On a memory failure it returns 1, and pieces already sent stay sent. An empty text sends
// nothing but still raises the event.
int Costrel::sendChatText(const char *to, const char *text)
{
    const std::string body = text ? text : "";
    const bool direct = to && *to;
    size_t done = 0;
    while (done < body.size()) {
        size_t n = utf8Cut(body.data() + done, body.size() - done, kChatPiece);
        std::vector<uint8_t> payload;
        try {
            appendText(payload, m_ownName);
            appendText(payload, body.substr(done, n));
        } catch (const std::bad_alloc &) {
            return 1;
        }
        // Bit 24 of the second word marks a message meant for one person.
        std::vector<uint8_t> msg = buildMessage(MsgChatText, ownId(), direct ? 1u << 24 : 0, payload);
        if (direct)
            sendToName(msg.data(), msg.size(), to, CHANNEL_CONTROL, false);
        else
            sendToAll(msg.data(), msg.size(), CHANNEL_CONTROL, false, false);
        done += n;
    }
    // Our own display gets the whole text once, however many pieces were sent.
    event_new_chat_message(m_ownName, direct ? to : nullptr, body.c_str(), direct);
    return 0;
}

// File messages share the bulk channel and are sent with wait set, unlike chat. An empty or null
// name means everybody. The result is 0 whatever became of the send.
int Costrel::sendFileMessage(const char *to, const std::vector<uint8_t> &msg)
{
    if (to && *to)
        sendToName(msg.data(), msg.size(), to, CHANNEL_BULK, true);
    else
        sendToAll(msg.data(), msg.size(), CHANNEL_BULK, true, false);
    return 0;
}

// The payload is the file length followed by the name, cut to 1024 bytes. A transfer consists of
// this message, its data pieces in order and then sendFileStop().
int Costrel::sendFileStart(const char *to, const char *fileName, uint32_t fileLength)
{
    std::vector<uint8_t> payload;
    try {
        appendU32(payload, fileLength);
        appendText(payload, std::string(fileName ? fileName : "").substr(0, 1024));
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return sendFileMessage(to, buildMessage(MsgFileStart, ownId(), 0, payload));
}

int Costrel::sendFileData(const char *to, const char *data, int length)
{
    // A piece has to fit the payload length mask; larger files must be divided by the caller.
    if (!data || length <= 0 || size_t(length) > kPayloadLengthMask)
        return 1;
    std::vector<uint8_t> payload;
    try {
        payload.assign(data, data + length);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return sendFileMessage(to, buildMessage(MsgFileData, ownId(), 0, payload));
}

int Costrel::sendFileStop(const char *to)
{
    sendFileMessage(to, buildMessage(MsgFileStop, ownId(), 0));
    return 0;
}

int Costrel::broadcastHandRaise(bool raised, bool video)
{
    // Video uses 0 for raised and 1 for lowered, otherwise 2 and 3 are used, so one number carries
    // both choices.
    uint32_t value = video ? (raised ? 0 : 1) : (raised ? 2 : 3);
    return sendControlToAll(MessageHeader(MsgHandRaise, ownId(), value), CHANNEL_CONTROL, false, true);
}

// The id in the message is that of the person the state concerns, who need not be the sender; a
// null name means ourselves. An unknown name gives 4 and nothing is sent.
int Costrel::broadcastAvState(const char *name, bool on, bool video)
{
    uint32_t subject = ownId();
    if (name) {
        int slot = findParticipant(name);
        if (slot < 1)
            return 4;
        subject = participantId(slot);
    }
    uint32_t value = video ? (on ? 0 : 1) : (on ? 2 : 3);
    sendControlToAll(MessageHeader(MsgAvState, subject, value), CHANNEL_CONTROL, false, true);
    return 0;
}

// A value of 0 grants control and any other value withdraws it. The local grant is changed before
// the message is sent, so it is already in force when the member learns of it. Returns 4 for an
// unknown name and 2 for a slot found vacant.
int Costrel::sendAppCtrl(const char *name, uint32_t value)
{
    if (!name)
        return 4;
    int slot = findParticipant(name);
    if (slot < 1)
        return 4;
    setRemoteControlGrantFor(participantId(slot), value == 0);
    raiseSharedWindows(value == 0);
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgAppShareState, participantId(slot), value).write(msg);
    return sendToParticipant(msg, sizeof msg, slot, CHANNEL_CONTROL, false) == -1 ? 2 : 0;
}

int Costrel::enableAppCtrl(const char *name) { return sendAppCtrl(name, 0); }

int Costrel::disableAppCtrl(const char *name) { return sendAppCtrl(name, 1); }

void Costrel::sendDtmf(int key)
{
    uint8_t msg[kHeaderSize];
    // The key sits in the upper half of the word: key 5 is sent as 0x00050000.
    MessageHeader(MsgDtmf, ownId(), uint32_t(key) << 16).write(msg);
    if (m_links)
        m_links->sendToServer(ownId(), CHANNEL_SERVER, msg, sizeof msg);
    // Keys outside 0 to 11 are still sent but have no local tone.
    if (key >= 0 && key < 12)
        playDtmfTone(key);
}

// The list ends at a null pointer or after 299 names, whichever comes first. The ids travel in the
// relay's address list, so the message itself is a bare header.
void Costrel::sendContactListUpdate(const char *const *names)
{
    if (!names || !m_links)
        return;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 299 && names[i]; ++i)
        ids.push_back(nameHash(names[i], std::strlen(names[i])));
    if (ids.empty())
        return;
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgContactListUpdate, ownId(), 0).write(msg);
    m_links->sendViaServer(ids.data(), int(ids.size()), CHANNEL_CONTROL, msg, sizeof msg, true);
}

// ---- media objects ----

int Costrel::enableAudioSend()
{
    // A negative account level may not send sound; 8 reports this to the caller.
    if (accountLevel() < 0)
        return 8;
    m_audioIO->setSending(true);
    return 0;
}

int Costrel::disableAudioSend()
{
    m_audioIO->setSending(false);
    return 0;
}

void Costrel::stopAudio()
{
    m_audioIO->stopAudioIn();
    m_audioIO->stopAudioOut();
}

// Creates the stream's encoder if there is none. An existing session is kept, and width, height
// and source are then not used. 16 reports a wrong stream or a failed setup; a negative account
// level gives 0 although nothing is created.
int Costrel::startEncoderSession(int width, int height, const QString &source, int stream)
{
    if (stream != 0 && stream != 1)
        return 16;
    QMutexLocker lock(&m_engineMutex);
    if (accountLevel() < 0)
        return 0;
    EncoderSession *session = m_encoder[stream].load();
    if (!session) {
        int error = 0;
        session =
            new (std::nothrow) EncoderSession(this, stream, width, height, m_videoRate, m_frameRate, source, &error);
        if (!session || error) {
            delete session;
            m_encoder[stream].store(nullptr);
            return 16;
        }
        m_encoder[stream].store(session);
        session->start(QThread::InheritPriority);
        // Qt applies setPriority() only to a running thread, so it has to follow start().
        session->setPriority(QThread::HighPriority);
        QThread::msleep(100);
    }
    // enableEncoder() may have been called before the session existed; the flag it left behind
    // takes effect here.
    if (m_sending[stream])
        session->postMessage(THREAD_MSG_START_SENDING);
    return 0;
}

// The sending flag is left as it is, so a session started later resumes sending without another
// enableEncoder().
int Costrel::stopEncoderSession(int stream)
{
    if (stream != 0 && stream != 1)
        return 0;
    QMutexLocker lock(&m_engineMutex);
    delete m_encoder[stream].exchange(nullptr);
    return 0;
}

int Costrel::enableEncoder(int stream)
{
    if (stream != 0 && stream != 1)
        return 0;
    QMutexLocker lock(&m_engineMutex);
    m_sending[stream] = true;
    if (EncoderSession *s = m_encoder[stream].load())
        s->postMessage(THREAD_MSG_START_SENDING);
    return 0;
}

int Costrel::disableEncoder(int stream)
{
    if (stream != 0 && stream != 1)
        return 0;
    {
        QMutexLocker lock(&m_engineMutex);
        if (EncoderSession *s = m_encoder[stream].load())
            s->postMessage(THREAD_MSG_STOP_SENDING);
        m_sending[stream] = false;
    }
    // Gives the encoder time to act on the message before the caller goes on, with the lock
    // already released.
    QThread::msleep(100);
    return 0;
}

bool Costrel::sendingEnabled(int stream) const { return (stream == 0 || stream == 1) && m_sending[stream]; }

// Tells the members about the recording and then starts or ends it. An open log marks a recording
// in progress, so switching on twice does not create a second recorder.
void Costrel::setRecording(bool on, const char *command)
{
    sendControlToAll(MessageHeader(MsgRecordState, ownId(), on ? 1 : 0), CHANNEL_CONTROL, false, false);
    if (!on) {
        delete takeRecorder();
        if (isLogOpen())
            closeLog();
        return;
    }
    if (!isLogOpen()) {
        openLog();
        if (!m_recorder) {
            // Built before the lock is taken, so the audio threads wait for an assignment and not
            // for the construction.
            data_collector *recorder = new data_collector(false);
            std::lock_guard<PriorityInheritingMutex> lock(audioMixMutex);
            m_recorder = recorder;
        }
    }
    if (command) {
        // The script gets its arguments as a list, never through a shell.
        const QString dir = QCoreApplication::applicationDirPath();
        const QString script = dir + "/dco/stream.sh";
        if (QFileInfo(script).isExecutable()) {
            QStringList args{QString::fromStdString(recordingFolder()) + "all-in-one.wmv", dir + "/",
                             QString::fromUtf8(command)};
            // The script runs on its own: nothing here waits for it, and it can outlive this
            // program.
            QProcess::startDetached(script, args);
        } else {
            std::fprintf(stdout, "Costrel::setRecording: no recording script in the program folder\n");
        }
    }
}
