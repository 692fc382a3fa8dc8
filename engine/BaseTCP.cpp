/*
 * Frames, encrypts and sends the client's messages, and handles the server's replies to
 * registration and user lookups. Traffic through the server goes by ENet while the server peer is
 * connected and otherwise over the TCP stream, with the receivers' ids in front; direct traffic
 * goes to an ENet peer without that list. Sends are made under the network mutex, after the
 * message has been built outside it. A lookup blocks its caller until handleLookupReply, run for
 * the incoming answer, advances the generation counter that the caller watches.
 */
#include "BaseTCP.h"

#include "CallState.h"

#include "Costrel.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "ParticipantTable.h"
#include "PayloadCipher.h"
#include "globals.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A GUI-thread sender never waits long for a congested relay link.
constexpr int kMaxWaitsOnGuiThread = 10;

bool onGuiThread()
{
    // Without an application object there is no GUI thread to protect, and the answer is false.
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Hands a packet to ENet on a peer (network mutex held); destroys it when ENet
// did not take it.
int sendPacketLocked(ENetPeer *peer, int channel, ENetPacket *packet, ENetHost *host)
{
    int r = -1;
    // Tested again here because the peer may have dropped between the caller's first check and its
    // taking the mutex.
    if (peerConnected(peer))
        r = enet_peer_send(peer, uint8_t(channel), packet);
    if (r < 0) {
        // A reference count of 0 means that ENet queued nothing from this packet, so freeing it
        // falls to us; otherwise ENet frees it.
        if (packet->referenceCount == 0)
            enet_packet_destroy(packet);
        return r;
    }
    // Puts the packet on the wire now instead of at the next service call of the host.
    if (host)
        enet_host_flush(host);
    return r;
}

} // namespace

uint32_t packetFlagsFor(int channel, const ENetPeer *peer)
{
    // Above a round trip of 300 ms audio goes unreliably, so lost packets are not sent again and
    // do not hold up later ones. Without a peer the packet is reliable.
    if (channel == CHANNEL_AUDIO && peer && peer->roundTripTime > 300)
        return 0;
    return ENET_PACKET_FLAG_RELIABLE;
}

BaseTCP::BaseTCP(Costrel *engine, const char *ownName, uint16_t basePort)
    : m_engine(engine), m_ownName(ownName ? ownName : ""), m_ownId(nameHash(m_ownName)), m_lanAddress("<unknown>"),
      m_basePort(basePort)
{
    if (m_ownName.size() > 1024)
        m_ownName.resize(1024);
    // Hashed again after the cut, so that the id belongs to the name as it is kept and sent.
    m_ownId = nameHash(m_ownName);
}

BaseTCP::~BaseTCP() = default;

std::string BaseTCP::publicAddress() const
{
    // The text is copied under the mutex, so a setter on another thread cannot change it during
    // the copy.
    QMutexLocker lock(&m_textMutex);
    return m_publicAddress;
}

std::string BaseTCP::lanAddress() const
{
    QMutexLocker lock(&m_textMutex);
    return m_lanAddress;
}

void BaseTCP::setPublicAddress(const std::string &text)
{
    QMutexLocker lock(&m_textMutex);
    m_publicAddress = text.substr(0, 1024);
}

void BaseTCP::setLanAddress(const std::string &text)
{
    QMutexLocker lock(&m_textMutex);
    m_lanAddress = text.substr(0, 1024);
}

bool BaseTCP::serverLinkUp() const
{
    return peerConnected(networkState.serverPeer.load()) || networkState.tcpFd.load() >= 0;
}

// Lays out the receivers' ids as little-endian words, a zero word that ends the list, the header
// in the clear and the encrypted payload. With two receivers the ids are at 0 and 4, the zero at 8
// and the header at 12.
bool BaseTCP::buildEnvelope(const uint32_t *ids, int count, const uint8_t *message, size_t length,
                            std::vector<uint8_t> &out)
{
    // The caller must have checked that length is at least kHeaderSize, or this subtraction wraps.
    size_t payload = length - kHeaderSize;
    out.assign(4 * size_t(count) + 4 + kHeaderSize + wireFormLength(payload), 0);
    for (int i = 0; i < count; ++i)
        writeLe32(&out[4 * size_t(i)], ids[i]);
    writeLe32(&out[4 * size_t(count)], 0);
    uint8_t *hdr = &out[4 * size_t(count) + 4];
    std::memcpy(hdr, message, kHeaderSize);
    // A message that is just a header has nothing to encrypt and is complete here.
    if (payload == 0)
        return true;
    size_t wire = 0;
    return encryptPayload(message + kHeaderSize, payload, hdr + kHeaderSize, &wire);
}

// The same form as buildEnvelope without the id list, as the peer itself is the receiver.
bool BaseTCP::buildDirect(const uint8_t *message, size_t length, std::vector<uint8_t> &out)
{
    size_t payload = length - kHeaderSize;
    out.assign(kHeaderSize + wireFormLength(payload), 0);
    std::memcpy(out.data(), message, kHeaderSize);
    if (payload == 0)
        return true;
    size_t wire = 0;
    return encryptPayload(message + kHeaderSize, payload, out.data() + kHeaderSize, &wire);
}

int BaseTCP::writeStream(const uint8_t *bytes, size_t length)
{
    // Held for the whole frame, so that frames from different threads cannot mix in the stream.
    std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
    int fd = networkState.tcpFd.load();
    if (fd < 0)
        return -1;
    size_t done = 0;
    // One limit of two seconds covers all waits for buffer space in this frame; progress does not
    // extend it.
    QDeadlineTimer deadline(2000);
    while (done < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && (errno == EINTR))
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !deadline.hasExpired()) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        // A frame cut short would desynchronise the stream: close it so the
        // link starts again from a clean state.
        std::fprintf(stdout, "BaseTCP::writeStream: write failed, closing the TCP link\n");
        ::shutdown(fd, SHUT_RDWR);
        // From here on senders see no TCP link, and serverLinkUp reports just the state of the
        // ENet peer.
        networkState.tcpFd.store(-1);
        return -1;
    }
    return 0;
}

// Returns 0 when the message was handed over, -1 on failure and -2 for a MsgVideoDataB on the
// video channel when just TCP is up, as that is not sent over the stream.
int BaseTCP::sendViaServer(const uint32_t *ids, int count, int channel, const uint8_t *message, size_t length,
                           bool wait)
{
    if (!ids || count < 1 || !message || length < kHeaderSize || channel < 0 || channel >= CHANNEL_COUNT)
        return -1;
    const uint8_t type = message[0];
    ENetPeer *server = networkState.serverPeer.load();
    if (peerConnected(server)) {
        if (length > maxRelayedLength(size_t(count)))
            return -1;
        if (wait) {
            // Video and the GUI thread wait at most ten times 30 ms, about 0.3 s. Other senders
            // wait until the queue drains or the peer disconnects.
            const bool bounded = channel == CHANNEL_VIDEO || onGuiThread();
            int waits = 0;
            lockNetwork();
            for (;;) {
                // Loaded anew in each round, since the link can be replaced or lost during the
                // sleep.
                server = networkState.serverPeer.load();
                if (!peerConnected(server))
                    break;
                // The link counts as free with at most 3 reliable packets queued and at most 15
                // unacknowledged.
                if (peerReliableQueued(server) <= 3 && peerReliableUnacknowledged(server) <= 15)
                    break;
                if (bounded && waits >= kMaxWaitsOnGuiThread)
                    break;
                // The network is released during the sleep so that other threads can work on it;
                // holding it would keep the queue from draining.
                unlockNetwork();
                QThread::msleep(30);
                ++waits;
                lockNetwork();
            }
            unlockNetwork();
            // After ten waits this kind of video message is dropped, while others are sent
            // regardless. The 10 matches kMaxWaitsOnGuiThread, which ends the loop, so the two
            // must change together.
            if (channel == CHANNEL_VIDEO && type == MsgVideoDataB && waits >= 10)
                return -1;
        }
        std::vector<uint8_t> bytes;
        if (!buildEnvelope(ids, count, message, length, bytes))
            return -1;
        // ENet copies the bytes, so the vector may go out of scope after the send.
        ENetPacket *packet = enet_packet_create(bytes.data(), bytes.size(), packetFlagsFor(channel, server));
        if (!packet)
            return -1;
        std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
        // The peer may have changed while the message was built; sendPacketLocked tests the fresh
        // pointer and frees the packet if it is no longer connected.
        server = networkState.serverPeer.load();
        return sendPacketLocked(server, channel, packet, networkState.host.load());
    }
    if (networkState.tcpFd.load() >= 0) {
        if (channel == CHANNEL_VIDEO && type == MsgVideoDataB)
            return -2;
        if (length > maxRelayedLength(size_t(count)))
            return -1;
        std::vector<uint8_t> bytes;
        if (!buildEnvelope(ids, count, message, length, bytes))
            return -1;
        return writeStream(bytes.data(), bytes.size());
    }
    return -1;
}

// The variant for one receiver: it does not wait for a congested link, and its ENet packets are
// reliable even for audio.
int BaseTCP::sendToServer(uint32_t id, int channel, const uint8_t *message, size_t length)
{
    if (!message || length < kHeaderSize || channel < 0 || channel >= CHANNEL_COUNT)
        return -1;
    ENetPeer *server = networkState.serverPeer.load();
    if (peerConnected(server)) {
        if (length > maxRelayedLength(1))
            return -1;
        std::vector<uint8_t> bytes;
        if (!buildEnvelope(&id, 1, message, length, bytes))
            return -1;
        ENetPacket *packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (!packet)
            return -1;
        std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
        return sendPacketLocked(networkState.serverPeer.load(), channel, packet, networkState.host.load());
    }
    if (networkState.tcpFd.load() >= 0) {
        if (channel == CHANNEL_VIDEO && message[0] == MsgVideoDataB)
            return -2;
        if (length > maxRelayedLength(1))
            return -1;
        std::vector<uint8_t> bytes;
        if (!buildEnvelope(&id, 1, message, length, bytes))
            return -1;
        return writeStream(bytes.data(), bytes.size());
    }
    return -1;
}

int BaseTCP::sendDirect(ENetPeer *peer, int channel, const uint8_t *message, size_t length)
{
    if (!message || length < kHeaderSize || channel < 0 || channel >= CHANNEL_COUNT)
        return -1;
    if (!peerConnected(peer) || length > kMaxDirectLength)
        return -1;
    std::vector<uint8_t> bytes;
    if (!buildDirect(message, length, bytes))
        return -1;
    // The flags follow the round trip time of this peer, so audio can be unreliable on one link
    // and reliable on another.
    ENetPacket *packet = enet_packet_create(bytes.data(), bytes.size(), packetFlagsFor(channel, peer));
    if (!packet)
        return -1;
    std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
    return sendPacketLocked(peer, channel, packet, networkState.host.load());
}

void BaseTCP::disconnectPeer(ENetPeer *peer, uint32_t data)
{
    if (!peer)
        return;
    std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
    // The order matters: the disconnect queues the notice, the flush sends it, and the reset drops
    // the peer at once without waiting for an answer. A reset before the flush would discard the
    // notice.
    enet_peer_disconnect(peer, data);
    if (ENetHost *host = networkState.host.load())
        enet_host_flush(host);
    enet_peer_reset(peer);
    // Clears the member id, so that disconnectMemberLinks no longer matches this slot.
    setPeerUserValue(peer, 0);
}

void BaseTCP::disconnectMemberLinks(uint32_t memberId, uint32_t data)
{
    ENetHost *host = networkState.host.load();
    // 0 is the value given to released peers, so it cannot name a member.
    if (!host || memberId == 0)
        return;
    std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
    const ENetPeer *server = networkState.serverPeer.load();
    const ENetPeer *call = networkState.callPeer.load();
    for (size_t i = 0; i < host->peerCount; ++i) {
        ENetPeer *p = &host->peers[i];
        // The server and call peers are left alone even if they carry the member's id.
        if (p == server || p == call || p->state == ENET_PEER_STATE_DISCONNECTED || peerUserValue(p) != memberId)
            continue;
        enet_peer_disconnect(p, data);
        enet_host_flush(host);
        enet_peer_reset(p);
        setPeerUserValue(p, 0);
    }
}

// A result of 0 means that the request was sent; the server's answer arrives later in
// handleServerReply.
int BaseTCP::registerAtServer()
{
    if (serverLinkUp()) {
        uint32_t lan = 0;
        parseDottedIPv4(lanAddress(), lan);
        std::vector<uint8_t> payload;
        appendText(payload, m_ownName);
        appendU32(payload, m_connectionId.load());
        appendU32(payload, uint32_t(settings ? settings->bitRate.load() : 320));
        // Bits 12 to 14 hold the flags, bit 15 tells whether there are participants, and bits 16
        // to 31 hold the UDP port. Flags 5 with participants and port 5000 give 0x1388D000.
        uint32_t word2High = uint32_t(m_registrationFlags.load() & 7) << 12 |
                             uint32_t(m_engine && m_engine->hasParticipants() ? 1 : 0) << 15 |
                             uint32_t(m_udpPort.load()) << 16;
        std::vector<uint8_t> msg = buildMessage(MsgServerConnection, lan, word2High, payload);
        if (sendToServer(m_ownId, CHANNEL_SERVER, msg.data(), msg.size()) == 0)
            return 0;
    }
    // Reached both without a link and after a failed send.
    restartLink();
    return -1;
}

void BaseTCP::leaveServer()
{
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgLeaveServer, 0, 0).write(msg);
    // The result is ignored: without a link there is nobody to tell.
    sendToServer(m_ownId, CHANNEL_SERVER, msg, sizeof msg);
}

bool BaseTCP::lookupUser(const std::string &name, int waitMs, UserLookupResult &result)
{
    return lookup(name, waitMs, false, result);
}

bool BaseTCP::lookup(const std::string &name, int waitMs, bool pumpEvents, UserLookupResult &result)
{
    // Waiting for the turn and waiting for the answer may each take waitMs, so the call can last
    // about twice that.
    if (!m_lookupSemaphore.tryAcquire(1, waitMs))
        return false;
    uint64_t generation;
    {
        QMutexLocker lock(&m_lookupMutex);
        // Remembers the count before sending. The state must be ready by then, as the network
        // thread may handle the answer before the send returns.
        generation = ++m_lookupGeneration;
        m_lookupResult = UserLookupResult();
        m_lookupPending = true;
    }
    std::vector<uint8_t> payload;
    appendText(payload, name.substr(0, kPeerNameBytes));
    std::vector<uint8_t> msg = buildMessage(MsgUserLookup, 0, 0, payload);
    bool answered = false;
    if (sendToServer(m_ownId, CHANNEL_SERVER, msg.data(), msg.size()) == 0) {
        QDeadlineTimer deadline(waitMs);
        QMutexLocker lock(&m_lookupMutex);
        // The generation is tested before waiting, so an answer that came before the mutex was
        // taken is not missed, and a wakeup without an answer just loops.
        while (m_lookupGeneration == generation && !deadline.hasExpired()) {
            if (pumpEvents) {
                // The GUI stays alive while the answer is awaited.
                lock.unlock();
                // Runs without the mutex, so that handleLookupReply can store the answer meanwhile
                // and event handlers cannot block on it.
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                lock.relock();
                // An answer stored while the mutex was free has already sent its wakeup, so it
                // must be looked for before waiting again.
                if (m_lookupGeneration != generation)
                    break;
                m_lookupAnswered.wait(&m_lookupMutex, 10);
            } else {
                m_lookupAnswered.wait(&m_lookupMutex, deadline);
            }
        }
        if (m_lookupGeneration != generation) {
            answered = true;
            result = m_lookupResult;
        } else {
            // The server still owes this answer. The count makes handleLookupReply drop it instead
            // of giving it to the next lookup.
            ++m_lookupsTimedOut;
        }
        m_lookupPending = false; // a late answer belongs to nobody
    } else {
        // Nothing was sent, so no late answer is to be expected and the timeout count stays as it
        // is.
        QMutexLocker lock(&m_lookupMutex);
        m_lookupPending = false;
    }
    m_lookupSemaphore.release();
    return answered;
}

bool BaseTCP::lookupUser(const char *name, std::string &addressA, uint16_t &portA, std::string &addressB,
                         uint16_t &portB)
{
    const std::string who = name ? name : "";
    UserLookupResult r;
    // Blocks for the answer, with events processed on the GUI thread. A found user with port A 0
    // counts as not found, and the outputs are written just on success.
    if (lookup(who, 5000, onGuiThread(), r) && r.found && r.portA != 0) {
        addressA = r.addressA;
        addressB = r.addressB;
        portA = r.portA;
        portB = r.portB;
        return true;
    }
    size_t slash = who.rfind('/');
    // The message shows the part before the last slash, so "name/xyz" appears as "name".
    QString shortName = slash == std::string::npos ? QString() : QString::fromStdString(who.substr(0, slash));
    QString text = QCoreApplication::translate("BaseTCP", "Could not find %1 on usl server\nIs %2 online?")
                       .arg(shortName, shortName);
    if (m_engine)
        m_engine->event_call_failed(who.c_str(), 5, text.toUtf8().constData());
    return false;
}

void BaseTCP::acceptCall()
{
    const std::string caller = pendingCallNameText();
    if (caller.empty() || !m_engine)
        return;
    std::vector<uint8_t> payload;
    appendText(payload, m_ownName);
    const uint32_t id = nameHash(caller);
    std::vector<uint8_t> msg = buildMessage(MsgCallAccepted, id, 0, payload);
    // The caller answers the acceptance at once, and our network thread may
    // dispatch that before this thread runs the join: it is a member from
    // before the send. The join sends to it, so it follows the acceptance.
    m_engine->admitCaller(caller.c_str());
    // If the acceptance could not be sent, the early admission is undone; otherwise the join
    // follows.
    if (sendToServer(id, CHANNEL_CONTROL, msg.data(), msg.size()) == -1)
        m_engine->removeParticipantSlot(caller.c_str());
    else
        m_engine->onParticipantJoined(caller.c_str(), 2);
}

void BaseTCP::rejectCall(int reason)
{
    const std::string caller = pendingCallNameText();
    if (!caller.empty()) {
        uint8_t msg[kHeaderSize];
        MessageHeader(MsgCallRefused, uint32_t(reason), 0).write(msg);
        sendToServer(nameHash(caller), CHANNEL_CONTROL, msg, sizeof msg);
    }
    // The state returns to idle even if no caller was pending or the refusal could not be sent.
    CallState.store(CALL_IDLE);
}

void BaseTCP::acceptSipCall()
{
    // Without a pending call there is nothing to accept, and no message goes out.
    if (pendingCallNameText().empty())
        return;
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgSipAccept, m_ownId, 0).write(msg);
    sendToServer(m_ownId, CHANNEL_SERVER, msg, sizeof msg);
}

void BaseTCP::rejectSipCall()
{
    if (!pendingCallNameText().empty()) {
        uint8_t msg[kHeaderSize];
        MessageHeader(MsgSipReject, m_ownId, 0).write(msg);
        sendToServer(m_ownId, CHANNEL_SERVER, msg, sizeof msg);
    }
    // Idle in either case, as in rejectCall; just the message depends on a pending call.
    CallState.store(CALL_IDLE);
}

// Sends the request without looking at the pending call, and leaves CallState as it is.
void BaseTCP::hangupSipCall()
{
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgSipHangup, m_ownId, 0).write(msg);
    sendToServer(m_ownId, CHANNEL_SERVER, msg, sizeof msg);
}

void BaseTCP::sendSipKeyFrameRequest()
{
    uint8_t msg[kHeaderSize];
    MessageHeader(MsgKeyFrameRequest, m_ownId, 0).write(msg);
    // Goes on the control channel, whereas the SIP accept, reject and hangup messages use the
    // server channel.
    sendToServer(m_ownId, CHANNEL_CONTROL, msg, sizeof msg);
}

void BaseTCP::handleLookupReply(const ReceivedMessage &m)
{
    UserLookupResult r;
    // A non-zero second word means found. The first word then holds port A in its low half and
    // port B in its high half, so 0x13890FA0 gives 4000 and 5001; otherwise its low half is the
    // reason.
    r.found = m.word2() != 0;
    if (r.found) {
        size_t off = 0;
        if (!m.readText(off, r.addressA, 256) || !m.readText(off, r.addressB, 256)) {
            std::fprintf(stdout, "BaseTCP::dispatchMessage: malformed user lookup reply dropped\n");
            return;
        }
        r.portA = uint16_t(m.word1() & 0xFFFF);
        r.portB = uint16_t(m.word1() >> 16);
    } else {
        r.reason = m.word1() & 0xFFFF;
    }
    QMutexLocker lock(&m_lookupMutex);
    // Replies are matched by count and not by name. If one lookup timed out and a second is
    // waiting, the first reply lowers the count to 0 and the next one answers the second.
    if (m_lookupsTimedOut > 0) {
        --m_lookupsTimedOut;
        std::fprintf(stdout, "BaseTCP::dispatchMessage: late user lookup reply dropped\n");
        return;
    }
    if (!m_lookupPending)
        return; // nobody asked: an unsolicited answer changes nothing
    // Cleared at once, so that a repeated reply is ignored.
    m_lookupPending = false;
    m_lookupResult = r;
    // This change, and not the wakeup alone, is what tells the waiting lookup that its result is
    // there.
    ++m_lookupGeneration;
    m_lookupAnswered.wakeAll();
}

void BaseTCP::handleServerReply(const ReceivedMessage &m)
{
    setPublicAddress(dottedIPv4(m.word1()));
    // The exchange stores the new id and yields the old one. If they differ, the debt of timed-out
    // lookups is cleared; otherwise the first answers on the new connection would be dropped as
    // late.
    if (m_connectionId.exchange(m.word2()) != m.word2()) {
        // A new relay connection owes nothing to lookups of the old one.
        QMutexLocker lock(&m_lookupMutex);
        m_lookupsTimedOut = 0;
    }
    // Read as signed: zero or an id with its top bit set does not mark the client as registered,
    // but is still passed to the engine below.
    if (int(m.word2()) > 0)
        m_registered = true;
    if (m_engine)
        m_engine->event_server_connection(int(m.word2()));
}
