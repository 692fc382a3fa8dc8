#include "NetworkState.h"

#include "globals.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

NetworkState networkState;
char uslHost[2550] = {};

namespace {

std::atomic<QualityTextFunction> qualityText{nullptr};
QMutex hostNameMutex;

const uint32_t *msbCrcTable()
{
    static uint32_t table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
    });
    return table;
}

uint32_t crcUpdate(uint32_t crc, const uint8_t *p, size_t n)
{
    const uint32_t *table = msbCrcTable();
    for (size_t i = 0; i < n; ++i)
        crc = (crc << 8) ^ table[(crc >> 24) ^ p[i]];
    return crc;
}

// Probes for hole punching are bare 12-byte datagrams outside ENet; the host
// drops them before ENet parses them.
int ENET_CALLBACK dropPunchProbes(ENetHost *host, ENetEvent *)
{
    const uint8_t *d = host->receivedData;
    if (host->receivedDataLength == 12 && d[0] == 1 && d[1] == 0 && d[2] == 0 && d[3] == 0)
        return 1;
    return 0;
}

struct LossSnapshot {
    uint32_t epoch;
    uint32_t sent;
    uint32_t lost;
};

// Watches each peer's loss interval across one phase of the service step,
// for the quality function set when the watch began; without one it notes
// nothing.
class LossWatch {
public:
    explicit LossWatch(ENetHost *host) : m_host(host), m_report(qualityText.load())
    {
        if (!m_report)
            return;
        m_before.resize(host->peerCount);
        for (size_t i = 0; i < host->peerCount; ++i) {
            const ENetPeer &p = host->peers[i];
            m_before[i] = {p.packetLossEpoch, p.packetsSent, p.packetsLost};
        }
    }
    ~LossWatch()
    {
        if (!m_report)
            return;
        for (size_t i = 0; i < m_host->peerCount; ++i) {
            ENetPeer &p = m_host->peers[i];
            const LossSnapshot &b = m_before[i];
            if (b.epoch != 0 && p.packetLossEpoch != b.epoch && b.sent > 0 && p.state == ENET_PEER_STATE_CONNECTED)
                m_report(float(b.lost) / float(b.sent), int(p.roundTripTime),
                         int(enet_list_size(&p.sentReliableCommands)));
        }
    }

private:
    ENetHost *m_host;
    QualityTextFunction m_report;
    std::vector<LossSnapshot> m_before;
};

uint16_t portFromEnv(const char *name, uint16_t fallback)
{
    const char *v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    long p = std::strtol(v, nullptr, 10);
    return (p > 0 && p < 65536) ? uint16_t(p) : fallback;
}

} // namespace

uint32_t peerUserValue(const ENetPeer *peer) { return peer ? uint32_t(reinterpret_cast<uintptr_t>(peer->data)) : 0; }

void setPeerUserValue(ENetPeer *peer, uint32_t id)
{
    if (peer)
        peer->data = reinterpret_cast<void *>(uintptr_t(id));
}

bool peerConnected(const ENetPeer *peer) { return peer && peer->state == ENET_PEER_STATE_CONNECTED; }

size_t peerReliableQueued(ENetPeer *peer)
{
    size_t n = 0;
    for (ENetListIterator it = enet_list_begin(&peer->outgoingCommands); it != enet_list_end(&peer->outgoingCommands);
         it = enet_list_next(it)) {
        const ENetOutgoingCommand *c = reinterpret_cast<const ENetOutgoingCommand *>(it);
        if (c->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE)
            ++n;
    }
    return n;
}

size_t peerReliableUnacknowledged(ENetPeer *peer) { return enet_list_size(&peer->sentReliableCommands); }

void lockNetwork() { networkMutex.lock(); }

void unlockNetwork() { networkMutex.unlock(); }

uint32_t wireChecksum(const void *data, size_t length)
{
    return htonl(~crcUpdate(0xFFFFFFFFu, static_cast<const uint8_t *>(data), length));
}

uint32_t ENET_CALLBACK enetChecksum(const ENetBuffer *buffers, size_t bufferCount)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < bufferCount; ++i)
        crc = crcUpdate(crc, static_cast<const uint8_t *>(buffers[i].data), buffers[i].dataLength);
    return htonl(~crc);
}

ENetHost *createClientHost(uint16_t port)
{
    ENetAddress address;
    address.host = ENET_HOST_ANY;
    address.port = port;
    ENetHost *host = enet_host_create(&address, kHostPeers, 5, 0, 0);
    if (!host)
        return nullptr;
    // ENet seeds the connect ids of its links with the host's address and
    // the time in seconds: two clients started in the same second with the
    // same memory layout gave their crossing links one id, and each side
    // then took the other's connect for a repeat of its own link and
    // ignored it until that link went down.
    host->randomSeed = QRandomGenerator::system()->generate();
    host->mtu = 1400;
    // No valid message is longer than a couple of kilobytes: a longer packet
    // is refused at its first fragment, before anything is allocated for it.
    host->maximumPacketSize = kMaxHostPacket;
    host->maximumWaitingData = kMaxWaitingData;
    host->checksum = enetChecksum;
    host->intercept = dropPunchProbes;
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, 262144);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, 262144);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_BROADCAST, 1);
    // No SO_REUSEADDR: on Linux it would let any local user bind the same
    // port and take our datagrams.
    return host;
}

int serviceHost(ENetHost *host, ENetEvent *event, uint32_t timeoutMs)
{
    const uint32_t start = enet_time_get();
    for (;;) {
        int r;
        {
            std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
            r = enet_host_check_events(host, event);
        }
        if (r != 0)
            return r;
        {
            std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
            LossWatch watch(host);
            enet_host_flush(host);
        }
        // The wait comes before ENet's service, not after it: a service reads
        // the socket until it is empty before it hands out what it read, so
        // a call that followed an event would otherwise begin with a read that
        // finds nothing. The service still runs once the wait ends, whether a
        // datagram came or the time ran out (ENet's retransmissions, pings and
        // time-outs run in it).
        const uint32_t elapsed = enet_time_get() - start;
        uint32_t condition = ENET_SOCKET_WAIT_RECEIVE | ENET_SOCKET_WAIT_INTERRUPT;
        if (enet_socket_wait(host->socket, &condition, elapsed < timeoutMs ? timeoutMs - elapsed : 0) != 0)
            return -1;
        {
            std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
            LossWatch watch(host);
            r = enet_host_service(host, event, 0);
            boundRetransmitTimeouts(host);
        }
        if (r != 0)
            return r;
        if (enet_time_get() - start >= timeoutMs)
            return 0;
    }
}

void setQualityTextFunction(QualityTextFunction fn) { qualityText.store(fn); }

void setRelayHost(const std::string &host)
{
    QMutexLocker lock(&hostNameMutex);
    size_t n = host.size() < sizeof uslHost - 1 ? host.size() : sizeof uslHost - 1;
    std::memcpy(uslHost, host.data(), n);
    uslHost[n] = 0;
}

std::string relayHost()
{
    QMutexLocker lock(&hostNameMutex);
    return std::string(uslHost);
}

uint16_t relayUdpPort() { return portFromEnv("KORVALIN_RELAY_PORT", 3443); }

uint16_t relayTcpPort() { return portFromEnv("KORVALIN_RELAY_TCP_PORT", 443); }
