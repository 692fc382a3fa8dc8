#include "ListenTCP.h"

#include "Costrel.h"
#include "MessageFormat.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "PayloadCipher.h"
#include "globals.h"
#include "netlayer.h"
#include "threadpriority.h"

#include <QAuthenticator>
#include <QHostAddress>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kConnectWaitMs = 3000;
constexpr int kConnectAttempts = 4;
constexpr uint32_t kServiceStepMs = 100;
constexpr int kProbeCount = 5;
constexpr uint32_t kProbeSpacingMs = 100;
// Between two tries to reach the relay before it ever accepted a registration.
constexpr int kRetryPauseMs = 3000;

// Whether a hello came over the link and did not count (from an address
// its member had not announced): it stays nobody's until the announcement
// names the address.
bool helloRefused(const ENetPeer *peer)
{
    for (int s = 1; s < kParticipantSlots; ++s)
        if (networkState.pendingHello[s].load() == peer)
            return true;
    return false;
}

} // namespace

bool decodeReceivedPacket(const uint8_t *data, size_t n, std::vector<uint8_t> &clear)
{
    if (!data || n < kHeaderSize || n > kMaxWireMessage) {
        std::fprintf(stdout, "ListenTCP::run: packet of %zu bytes dropped\n", n);
        return false;
    }
    clear.assign(data, data + kHeaderSize);
    if (n == kHeaderSize)
        return true;
    clear.resize(n);
    size_t clearLength = 0;
    if (!decryptPayload(data + kHeaderSize, n - kHeaderSize, clear.data() + kHeaderSize, &clearLength)) {
        std::fprintf(stdout, "ListenTCP::run: payload of type %d with a malformed wire form dropped\n", int(data[0]));
        return false;
    }
    clear.resize(kHeaderSize + clearLength);
    return true;
}

bool decodeRelayedPacket(const uint8_t *data, size_t n, uint32_t &stamp, std::vector<uint8_t> &clear)
{
    if (!data || n < kRelayStampSize + kHeaderSize) {
        std::fprintf(stdout, "ListenTCP::run: relay packet of %zu bytes dropped\n", n);
        return false;
    }
    stamp = readLe32(data);
    return decodeReceivedPacket(data + kRelayStampSize, n - kRelayStampSize, clear);
}

size_t consumeStreamFrames(const uint8_t *data, size_t length,
                           const std::function<void(uint32_t, const uint8_t *, size_t)> &onMessage)
{
    size_t used = 0;
    std::vector<uint8_t> clear;
    while (length - used >= kRelayStampSize + kHeaderSize) {
        const uint32_t stamp = readLe32(data + used);
        const uint8_t *h = data + used + kRelayStampSize;
        MessageHeader header = MessageHeader::read(h);
        size_t p = header.payloadLength();
        size_t wire = (typeCarriesPayload(header.type) && p) ? wireFormLength(p) : 0;
        if (length - used < kRelayStampSize + kHeaderSize + wire)
            break;
        if (wire == 0) {
            onMessage(stamp, h, kHeaderSize);
        } else {
            clear.assign(kHeaderSize + wire, 0);
            std::memcpy(clear.data(), h, kHeaderSize);
            size_t clearLength = 0;
            if (decryptPayload(h + kHeaderSize, wire, clear.data() + kHeaderSize, &clearLength))
                onMessage(stamp, clear.data(), kHeaderSize + clearLength);
            else
                std::fprintf(stdout, "ListenTCP::run: TCP frame of type %d with a malformed wire form dropped\n",
                             int(header.type));
        }
        used += kRelayStampSize + kHeaderSize + wire;
    }
    return used;
}

uint16_t ListenTCP::udpPortFor(uint16_t basePort, uint32_t lanAddress)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&lanAddress);
    return uint16_t(basePort + 4u * b[3]);
}

ListenTCP::ListenTCP(uint16_t basePort, const char *ownName, Costrel *engine) : BaseTCP(engine, ownName, basePort)
{
    setPublicAddress("");
    setLanAddress("<unknown>");
    m_udpPort = 0;

    // The LAN address is the one the system picks towards the relay.
    const std::string host = relayHost();
    std::vector<uint32_t> addresses = netLayer().resolveIPv4(host);
    for (uint32_t a : addresses) {
        uint32_t local = 0;
        if (netLayer().localAddressToward(a, relayUdpPort(), local)) {
            setLanAddress(dottedIPv4(local));
            networkState.relayIp.store(a);
            networkState.relayPort.store(relayUdpPort());
            m_udpPort = udpPortFor(basePort, local);
            break;
        }
    }
    if (m_udpPort.load() != 0 && !networkState.host.load()) {
        ENetHost *h = createClientHost(m_udpPort.load());
        if (!h)
            std::fprintf(stdout, "ListenTCP::ListenTCP: cannot open UDP port %u\n", unsigned(m_udpPort.load()));
        networkState.host.store(h);
    }
}

ListenTCP::~ListenTCP()
{
    stop(5000);
    std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
    int fd = networkState.tcpFd.exchange(-1);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (!isRunning()) {
        // The host is only destroyed once nobody services it any more.
        if (ENetHost *h = networkState.host.exchange(nullptr))
            enet_host_destroy(h);
        networkState.serverPeer.store(nullptr);
        networkState.callPeer.store(nullptr);
        for (auto &link : networkState.peerLinks)
            link.store(nullptr);
    }
}

bool ListenTCP::stop(unsigned long waitMs)
{
    m_running = false;
    if (QThread::currentThread() == this)
        return false;
    if (wait(waitMs))
        return true;
    std::fprintf(stdout, "ListenTCP::stop: the network thread did not end within %lu ms\n", waitMs);
    return false;
}

void ListenTCP::restartLink()
{
    if (QThread::currentThread() == this) {
        // Never wait for ourselves: the thread body starts over on its own.
        m_restartRequested = true;
        return;
    }
    if (m_connecting.load() && isRunning()) {
        // Still trying to reach the relay, and it registers as soon as it
        // does. A new start would only begin UDP's 12 s of waits again: a
        // registration every 12 s would then keep a client that can only
        // take TCP from ever getting there.
        return;
    }
    m_running = false;
    if (!wait(5000)) {
        std::fprintf(stdout, "ListenTCP::restartLink: the network thread did not end; not restarted\n");
        return;
    }
    setPublicAddress("<unknown>");
    QThread::msleep(200);
    start(QThread::HighPriority);
    if (m_engine)
        m_engine->event_server_connection(0);
}

void ListenTCP::run()
{
    // The members' sound comes in on this thread, and every frame the
    // sound engine sends waits for the link's lock this thread holds while
    // it services the link: held up behind a busy machine's other work, a
    // packet comes after its turn at the loudspeaker, the member's jitter
    // buffer grows a frame for it, and the microphone's frame leaves late.
    // So it runs above normal work, as the sound engine's frame thread does.
    nameCurrentThread("network");
    raiseCurrentThreadPriority(ThreadPriority::AboveNormal);
    m_running = true;
    for (;;) {
        m_restartRequested = false;
        const bool registeredBefore = m_registered.load();
        runOnce();
        if (!m_running.load())
            break;
        if (!m_restartRequested.load()) {
            // The relay was reached neither over UDP nor over TCP. Once a
            // registration went through, the periodic one restarts the link;
            // before that nothing would, and the client would stay offline
            // for good: so it tries again itself, after a pause that keeps a
            // refused connect from turning into a busy loop.
            if (registeredBefore || m_registered.load())
                break;
            std::fprintf(stdout, "ListenTCP::run: the relay was not reached; trying again\n");
            for (int waited = 0; waited < kRetryPauseMs && m_running.load(); waited += 50)
                QThread::msleep(50);
            if (!m_running.load())
                break;
            continue;
        }
        setPublicAddress("<unknown>");
        QThread::msleep(200);
        if (m_engine)
            m_engine->event_server_connection(0);
    }
}

bool ListenTCP::isRelayAddress(const ENetAddress &a) const
{
    uint32_t ip = 0;
    std::memcpy(&ip, &a.host, 4);
    return ip == networkState.relayIp.load() && a.port == networkState.relayPort.load();
}

ENetPeer *ListenTCP::startServerConnection()
{
    ENetHost *host = networkState.host.load();
    if (!host || networkState.relayIp.load() == 0)
        return nullptr;
    ENetAddress address;
    uint32_t ip = networkState.relayIp.load();
    std::memcpy(&address.host, &ip, 4);
    address.port = networkState.relayPort.load();
    std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
    ENetPeer *peer = enet_host_connect(host, &address, CHANNEL_COUNT, 0);
    if (peer) {
        setPeerUserValue(peer, 0);
        setPeerTimeouts(peer);
    }
    networkState.serverPeer.store(peer);
    return peer;
}

void ListenTCP::runOnce()
{
    if (networkState.host.load()) {
        startServerConnection();
        if (!networkState.serverReached.load()) {
            m_connecting = true; // until UDP reaches the relay or TCP's connect ends
            if (!connectUdp()) {
                tcpFallback();
                return;
            }
            m_connecting = false;
        }
        serviceLoop();
        if (networkState.serverReached.load() || m_restartRequested.load())
            return;
    }
    tcpFallback();
}

// Waits for the relay's answer: at most four waits of 3 s, a new attempt after
// each silent one. A late answer to any attempt counts.
bool ListenTCP::connectUdp()
{
    ENetHost *host = networkState.host.load();
    bool socketFailed = false;
    for (int attempt = 0; attempt < kConnectAttempts && m_running.load(); ++attempt) {
        uint32_t start = enet_time_get();
        while (m_running.load()) {
            uint32_t elapsed = enet_time_get() - start;
            if (elapsed >= kConnectWaitMs)
                break;
            // In steps: ENet sends a lost connect command again only while it
            // is serviced, and a wait for the whole attempt would sleep
            // through every retransmission of it.
            ENetEvent ev;
            int r = serviceHost(host, &ev, std::min(kServiceStepMs, kConnectWaitMs - elapsed));
            if (r < 0) {
                // A datagram the system refused to send (a firewall that
                // drops it says so): ENet sends it again, as after a loss,
                // and UDP keeps its waits. No spin meanwhile.
                if (!socketFailed)
                    std::fprintf(stdout, "ListenTCP::run: a UDP send or receive failed while reaching the relay (%s)\n",
                                 std::strerror(errno));
                socketFailed = true;
                QThread::msleep(10);
                continue;
            }
            if (r == 0)
                continue;
            if (ev.type == ENET_EVENT_TYPE_CONNECT && isRelayAddress(ev.peer->address)) {
                networkState.serverPeer.store(ev.peer);
                networkState.serverReached = true;
                // Other attempts still pending towards the relay are dropped.
                {
                    std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
                    for (size_t i = 0; i < host->peerCount; ++i) {
                        ENetPeer *p = &host->peers[i];
                        if (p != ev.peer && p->state != ENET_PEER_STATE_DISCONNECTED && isRelayAddress(p->address))
                            enet_peer_reset(p);
                    }
                }
                registerAtServer();
                return true;
            }
            handleEvent(ev);
        }
        std::fprintf(stdout, "ListenTCP::run: no answer from the relay over UDP in %u ms (attempt %d of %d)\n",
                     unsigned(kConnectWaitMs), attempt + 1, kConnectAttempts);
        if (attempt + 1 < kConnectAttempts)
            startServerConnection();
    }
    // Give up on UDP: drop the pending attempts.
    std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
    for (size_t i = 0; i < host->peerCount; ++i) {
        ENetPeer *p = &host->peers[i];
        if (p->state != ENET_PEER_STATE_DISCONNECTED && isRelayAddress(p->address))
            enet_peer_reset(p);
    }
    networkState.serverPeer.store(nullptr);
    return false;
}

void ListenTCP::serviceLoop()
{
    ENetHost *host = networkState.host.load();
    while (host && m_running.load() && !m_restartRequested.load()) {
        ENetEvent ev;
        int r = serviceHost(host, &ev, nextProbeDelay());
        if (r > 0)
            handleEvent(ev);
        else if (r < 0)
            QThread::msleep(10); // a socket error: do not spin
        sendDueProbes();
        if (m_engine)
            m_engine->sendDueNonMemberAnswers();
        if (!networkState.serverReached.load())
            return;
    }
}

void ListenTCP::handleEvent(ENetEvent &ev)
{
    ENetPeer *peer = ev.peer;
    switch (ev.type) {
    case ENET_EVENT_TYPE_CONNECT: {
        // A new link in the slot of one reset here without an event: what
        // the old one held is not the new one's.
        m_held.forget(peer);
        {
            // Links others opened to us get the same time-outs as ours.
            std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
            setPeerTimeouts(peer);
        }
        if (peer == networkState.serverPeer.load() ||
            (isRelayAddress(peer->address) && !networkState.serverPeer.load())) {
            networkState.serverPeer.store(peer);
            networkState.serverReached = true;
            registerAtServer();
            break;
        }
        if (peer == networkState.callPeer.load()) {
            uint8_t hello[kHeaderSize];
            MessageHeader(MsgCallPeerHello, ownId(), 0).write(hello);
            sendDirect(peer, CHANNEL_CONTROL, hello, sizeof hello);
            setPeerUserValue(peer, m_engine ? m_engine->pendingCallId() : 0);
            break;
        }
        std::fprintf(stdout, "ListenTCP: link %p up from port %u (member %08x)\n", static_cast<void *>(peer),
                     unsigned(peer->address.port), unsigned(peerUserValue(peer)));
        // A link we opened carries the member it was opened to (every link
        // that goes down is cleared). It says hello even when a link the
        // member opened to us has taken its place meanwhile: the member
        // may send on this one, and must know it as ours.
        const uint32_t openedTo = peerUserValue(peer);
        for (int s = 1; s < kParticipantSlots; ++s) {
            if (networkState.peerLinks[s].load() == peer || (openedTo != 0 && participantId(s) == openedTo)) {
                uint8_t hello[kHeaderSize];
                MessageHeader(MsgPeerHello, ownId(), 0).write(hello);
                sendDirect(peer, CHANNEL_CONTROL, hello, sizeof hello);
                return;
            }
        }
        // An incoming link: nobody's until its hello matches it to a member.
        setPeerUserValue(peer, 0);
        break;
    }
    case ENET_EVENT_TYPE_DISCONNECT:
        m_held.forget(peer);
        if (peer == networkState.serverPeer.load()) {
            networkState.serverPeer.store(nullptr);
            // The relay's link went down after the relay was reached: the
            // link starts over, as from the start (UDP, then TCP). The
            // periodic registration would start it again only once one went
            // through, and the link may end before that: its registration
            // unanswered, or the relay given up on a connect whose answer it
            // never saw acknowledged while this side took the link as up.
            if (networkState.serverReached.exchange(false))
                m_restartRequested = true;
        } else {
            std::fprintf(stdout, "ListenTCP: link %p down (member %08x)\n", static_cast<void *>(peer),
                         unsigned(peerUserValue(peer)));
            setPeerUserValue(peer, 0);
        }
        break;
    case ENET_EVENT_TYPE_RECEIVE: {
        std::vector<uint8_t> clear;
        if (peer == networkState.serverPeer.load()) {
            uint32_t stamp = 0;
            if (decodeRelayedPacket(ev.packet->data, ev.packet->dataLength, stamp, clear))
                dispatchMessage(peer, stamp, clear.data(), clear.size());
        } else if (decodeReceivedPacket(ev.packet->data, ev.packet->dataLength, clear) &&
                   !holdUntilMatched(peer, clear)) {
            dispatchMessage(peer, 0, clear.data(), clear.size());
        }
        enet_packet_destroy(ev.packet);
        // A hello, or an address that confirms one, may have matched a link
        // whose messages wait.
        if (!m_held.empty())
            m_held.releaseSettled(helloRefused, [this](ENetPeer *link, const std::vector<uint8_t> &message) {
                dispatchMessage(link, 0, message.data(), message.size());
            });
        break;
    }
    default: break;
    }
}

// Keeps a message of a direct link that no hello has matched to a member
// yet, when the link comes from where a member said it would (its hello,
// which then counts, is on its way); true when kept. Hellos go on at once,
// and so does everything of a link from anywhere else: it is nobody's, and
// the dispatcher refuses what it claims.
bool ListenTCP::holdUntilMatched(ENetPeer *peer, std::vector<uint8_t> &message)
{
    if (peerUserValue(peer) != 0 || peer == networkState.callPeer.load())
        return false;
    const ReceivedMessage m(message.data(), message.size());
    if (!m.valid() || m.type() == MsgPeerHello || m.type() == MsgCallPeerHello)
        return false;
    if (helloRefused(peer))
        return false;
    bool expected = false;
    for (int s = 1; s < kParticipantSlots && !expected; ++s)
        expected = fromAnnouncedAddress(peer, s);
    return expected && m_held.hold(peer, message);
}

void ListenTCP::requestHolePunch(uint32_t address, uint16_t port)
{
    if (!networkState.host.load())
        return;
    QMutexLocker lock(&m_probeMutex);
    if (m_probes.size() >= 16) {
        std::fprintf(stdout, "ListenTCP: too many hole-punch requests; one dropped\n");
        return;
    }
    m_probes.push_back({address, port, kProbeCount, enet_time_get()});
}

uint32_t ListenTCP::nextProbeDelay() const
{
    QMutexLocker lock(const_cast<QMutex *>(&m_probeMutex));
    uint32_t delay = kServiceStepMs;
    uint32_t now = enet_time_get();
    for (const Probe &p : m_probes) {
        uint32_t d = int32_t(p.due - now) > 0 ? p.due - now : 0;
        if (d < delay)
            delay = d;
    }
    return delay;
}

// Sends the probes that are due: a bare 12-byte datagram from the host's own
// socket, five per request, 100 ms apart, without holding up the loop.
void ListenTCP::sendDueProbes()
{
    ENetHost *host = networkState.host.load();
    if (!host)
        return;
    uint8_t probe[kHeaderSize];
    MessageHeader(MsgPunchProbe, ownId(), 0).write(probe);
    QMutexLocker lock(&m_probeMutex);
    uint32_t now = enet_time_get();
    for (auto it = m_probes.begin(); it != m_probes.end();) {
        if (int32_t(it->due - now) > 0) {
            ++it;
            continue;
        }
        {
            std::lock_guard<PriorityInheritingMutex> net(networkMutex);
            netLayer().sendDatagram(int(host->socket), it->address, it->port, probe, sizeof probe);
        }
        if (--it->remaining <= 0) {
            it = m_probes.erase(it);
        } else {
            it->due = now + kProbeSpacingMs;
            ++it;
        }
    }
}

void ListenTCP::tcpFallback()
{
    if (!m_running.load()) {
        m_connecting = false;
        return;
    }
    m_connecting = true;
    QTcpSocket socket;
    if (settings)
        QObject::connect(&socket, &QTcpSocket::proxyAuthenticationRequired, settings, &MySettings::proxyAuthentication,
                         Qt::BlockingQueuedConnection);
    const std::string host = relayHost();
    const uint16_t port = relayTcpPort();
    QNetworkProxy proxy(QNetworkProxy::NoProxy);
    if (settings) {
        if (settings->useIEProxy.load()) {
            QList<QNetworkProxy> list = QNetworkProxyFactory::systemProxyForQuery(
                QNetworkProxyQuery(QString::fromStdString(host), port, QString(), QNetworkProxyQuery::TcpSocket));
            if (!list.isEmpty())
                proxy = list.first();
        } else {
            proxy = QNetworkProxy(QNetworkProxy::HttpProxy, settings->proxyAddr(), quint16(settings->proxyPort.load()));
        }
        proxy.setUser(settings->proxyUser());
        proxy.setPassword(settings->proxyPasswd());
    }
    if (!proxy.hostName().isEmpty() && proxy.type() != QNetworkProxy::NoProxy &&
        proxy.type() != QNetworkProxy::DefaultProxy)
        socket.setProxy(proxy);
    else
        socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QString::fromStdString(host), port);
    const bool connected = socket.waitForConnected(5000);
    m_connecting = false;
    if (!connected) {
        std::fprintf(stdout, "ListenTCP::run: TCP link to %s:%u failed: %s\n", host.c_str(), unsigned(port),
                     socket.errorString().toLocal8Bit().constData());
        return;
    }
    const int fd = int(socket.socketDescriptor());
    if (fd < 0)
        return;
    setLanAddress(socket.localAddress().toString().toStdString());
    m_udpPort = socket.peerPort();
    int size = 32768, one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
        networkState.tcpFd.store(fd);
    }
    std::fprintf(stdout, "ListenTCP::run: relay reached over TCP\n");
    registerAtServer();

    // Reader: gather bytes until a whole header and its wire form are there.
    std::vector<uint8_t> buffer;
    bool open = true;
    while (open && m_running.load() && !m_restartRequested.load() && networkState.tcpFd.load() == fd) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 5);
        if (ready < 0 && errno != EINTR)
            break;
        if (m_engine)
            m_engine->sendDueNonMemberAnswers();
        if (ready <= 0)
            continue;
        {
            std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
            uint8_t chunk[4096];
            for (;;) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) {
                    buffer.insert(buffer.end(), chunk, chunk + n);
                    if (buffer.size() > (1u << 20))
                        break;
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    open = false;
                break;
            }
        }
        size_t used =
            consumeStreamFrames(buffer.data(), buffer.size(), [this](uint32_t stamp, const uint8_t *m, size_t n) {
                dispatchMessage(nullptr, stamp, m, n);
            });
        buffer.erase(buffer.begin(), buffer.begin() + long(used));
    }
    {
        std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
        if (networkState.tcpFd.load() == fd)
            networkState.tcpFd.store(-1);
    }
    std::fprintf(stdout, "ListenTCP::run: TCP link to the relay ended\n");
    socket.abort();
}
