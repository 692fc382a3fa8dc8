// The client's process-wide network state (one ENet host, the relay link,
// the direct links) and the ENet service step that takes the network mutex
// only around each of its phases.
#pragma once

#include "LinkTimeouts.h"
#include "ParticipantTable.h"

#include <enet/enet.h>

#include <atomic>
#include <cstdint>
#include <string>

// Participant id of the member at the other end of a link; 0 when not known.
uint32_t peerUserValue(const ENetPeer *peer);
void setPeerUserValue(ENetPeer *peer, uint32_t id);
bool peerConnected(const ENetPeer *peer);
// Reliable commands queued and not yet sent / sent and not yet acknowledged.
// Call with the network mutex held.
size_t peerReliableQueued(ENetPeer *peer);
size_t peerReliableUnacknowledged(ENetPeer *peer);

// Addresses a member announced for a direct link (all 0 when none).
struct AnnouncedAddress {
    uint32_t publicIp = 0;
    uint32_t lanIp = 0;
    uint16_t port = 0;
};

struct NetworkState {
    std::atomic<ENetHost *> host{nullptr};
    std::atomic<ENetPeer *> serverPeer{nullptr};
    std::atomic<ENetPeer *> callPeer{nullptr};
    std::atomic<ENetPeer *> peerLinks[kParticipantSlots] = {};
    AnnouncedAddress announced[kParticipantSlots];
    // A link whose hello arrived before the member's announcement; it is
    // matched once the announcement names its address.
    std::atomic<ENetPeer *> pendingHello[kParticipantSlots] = {};
    // Whether the own addresses went back to a member that announced its own.
    std::atomic<bool> answeredAnnouncement[kParticipantSlots] = {};
    // The relay reached through the TCP byte stream: the socket descriptor
    // while connected, -1 otherwise. Changed under the network mutex.
    std::atomic<int> tcpFd{-1};
    // Set the first time the relay answers over UDP; never cleared.
    std::atomic<bool> serverReached{false};
    // The relay's UDP address as resolved by the network thread.
    std::atomic<uint32_t> relayIp{0};
    std::atomic<uint16_t> relayPort{0};
};

extern NetworkState networkState;

void lockNetwork();
void unlockNetwork();

// The datagram checksum: CRC over 0x04C11DB7 fed most significant bit first,
// preset all ones, inverted, in network byte order.
uint32_t wireChecksum(const void *data, size_t length);
uint32_t ENET_CALLBACK enetChecksum(const ENetBuffer *buffers, size_t bufferCount);

// Peers of the host: a link to each of the 99 members, the relay, the call
// peer and one spare.
constexpr size_t kHostPeers = 102;
// Longest packet the host takes or sends: a relayed message with its
// envelope stays below 2100 bytes.
constexpr size_t kMaxHostPacket = 4096;
// Received data one link may hold waiting for delivery, reordered reliable
// packets included. ENet refuses every packet beyond it, even the one that
// fills a gap, so a link whose queue fills up behind a lost packet stalls
// for good: with 1 MB a file transfer on a loopback losing a quarter of its
// packets stalled, so this stays at ENet's own bound. What a stranger can
// make us hold is bounded by the packet size above instead.
constexpr size_t kMaxWaitingData = 32u << 20;

// Creates the client's host on the given local port (0.0.0.0, without address
// reuse) with kHostPeers peers, 5 channels, MTU 1400, 256 KB socket buffers,
// the limits above, the checksum and connect ids from the system's random
// source; null on failure.
ENetHost *createClientHost(uint16_t port);

// One service step of at most timeoutMs: dispatch queued events, send, wait
// on the socket without the mutex until a datagram comes or the time is up,
// then receive with a zero timeout (each step but the wait under the network
// mutex; after the receive the retransmission time-outs are bounded,
// LinkTimeouts.h). Returns 1 with an event, 0 on timeout, < 0 on a socket
// error. Call without holding the network mutex.
int serviceHost(ENetHost *host, ENetEvent *event, uint32_t timeoutMs);

// Called, with the network mutex held, whenever a peer's 10 s packet-loss
// interval ends with packets sent in it.
using QualityTextFunction = void (*)(float loss, int roundTripMs, int queueLength);
void setQualityTextFunction(QualityTextFunction fn);

// Relay host name and ports: the host is the process-wide uslHost text; the
// ports default to 3443 (UDP) and 443 (TCP) and may be moved for tests
// through KORVALIN_RELAY_PORT and KORVALIN_RELAY_TCP_PORT.
extern char uslHost[2550];
void setRelayHost(const std::string &host);
std::string relayHost();
uint16_t relayUdpPort();
uint16_t relayTcpPort();
