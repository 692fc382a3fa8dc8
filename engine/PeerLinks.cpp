// Direct links between members: the address exchange, the decision to
// connect, matching a new link to its member, and hole-punch requests.
#include "BaseTCP.h"

#include "Costrel.h"
#include "ListenTCP.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "ParticipantTable.h"
#include "globals.h"
#include "netlayer.h"


#include <cstdio>
#include <cstring>

namespace {

bool sameSlash24(uint32_t a, uint32_t b)
{
    // Words hold the address bytes in memory order: the first three bytes
    // are the /24 network.
    return (a & 0x00FFFFFFu) == (b & 0x00FFFFFFu);
}

} // namespace

void Costrel::announceAddresses(int slot)
{
    BaseTCP *links = this->links();
    if (!links)
        return;
    std::string pub = links->publicAddress();
    std::string lan = links->lanAddress();
    if (pub.empty() || pub == "<unknown>")
        return;
    std::vector<uint8_t> payload;
    appendText(payload, pub);
    appendText(payload, lan);
    std::vector<uint8_t> msg = buildMessage(MsgPeerAddress, ownId(), uint32_t(links->udpPort()) << 16, payload);
    sendToParticipant(msg.data(), msg.size(), slot, CHANNEL_CONTROL, false);
}

void BaseTCP::handlePeerAddress(ENetPeer *, const ReceivedMessage &m, int slot)
{
    uint16_t port = uint16_t(m.word2() >> 16);
    std::string theirPublic, theirLan;
    size_t off = 0;
    if (!m.readText(off, theirPublic, 256) || !m.readText(off, theirLan, 256)) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: malformed peer address dropped\n");
        return;
    }
    uint32_t pubIp = 0, lanIp = 0;
    bool pubOk = parseDottedIPv4(theirPublic, pubIp);
    bool lanOk = parseDottedIPv4(theirLan, lanIp);
    // What the member announced is what its links may come from.
    networkState.announced[slot].publicIp = pubOk ? pubIp : 0;
    networkState.announced[slot].lanIp = lanOk ? lanIp : 0;
    networkState.announced[slot].port = port;

    // A link is matched to a member only from an address that member
    // announced, so each side must hear the other's addresses: answer the
    // first announcement of a member with the own.
    if (!networkState.answeredAnnouncement[slot].exchange(true))
        m_engine->announceAddresses(slot);

    // A hello that overtook this announcement is matched now.
    if (ENetPeer *early = networkState.pendingHello[slot].exchange(nullptr)) {
        uint32_t from = 0;
        std::memcpy(&from, &early->address.host, 4);
        ENetPeer *existing = networkState.peerLinks[slot].load();
        bool linkWorks = peerConnected(existing) && peerUserValue(existing) == m.word1();
        if (peerConnected(early) && early->address.port == port &&
            ((lanOk && from == lanIp) || (pubOk && from == pubIp))) {
            // The member's link even when ours is the one we send on: what
            // the member sends over it must count as the member's.
            setPeerUserValue(early, m.word1());
            if (!linkWorks)
                networkState.peerLinks[slot].store(early);
        }
    }

    std::string ownPublic = publicAddress();
    std::string ownLan = lanAddress();
    if (ownPublic == "<unknown>" || ownPublic.empty())
        return;
    int policy = settings ? settings->useP2P.load() : 1;
    bool connect = false;
    if (policy == 3) {
        connect = true;
    } else if (policy >= 1 && ownPublic == theirPublic) {
        connect = true;
    } else if (policy >= 2 && ownPublic == ownLan && theirPublic == theirLan) {
        uint32_t ownIp = 0;
        connect = pubOk && parseDottedIPv4(ownPublic, ownIp) && sameSlash24(ownIp, pubIp);
    }
    if (!connect)
        return;
    // Only a dotted address is taken: no name lookups of peer text here.
    if (!lanOk || port == 0 || netIsRefusedTarget(lanIp)) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: unusable peer address (port %u) refused\n", unsigned(port));
        return;
    }
    ENetHost *host = networkState.host.load();
    if (!host)
        return;
    ENetPeer *existing = networkState.peerLinks[slot].load();
    if (peerConnected(existing) && peerUserValue(existing) == m.word1())
        return; // a working link stays
    ENetAddress address;
    std::memcpy(&address.host, &lanIp, 4);
    address.port = port;
    ENetPeer *peer;
    {
        std::lock_guard<PriorityInheritingMutex> lock(networkMutex);
        peer = enet_host_connect(host, &address, CHANNEL_COUNT, 0);
        if (peer) {
            setPeerUserValue(peer, m.word1());
            setPeerTimeouts(peer);
        }
    }
    if (peer)
        networkState.peerLinks[slot].store(peer);
    std::fprintf(stdout, "BaseTCP: link %p opened to member %08x\n", static_cast<void *>(peer), unsigned(m.word1()));
}

bool BaseTCP::fromAnnouncedAddress(const ENetPeer *peer, int slot)
{
    const AnnouncedAddress &a = networkState.announced[slot];
    uint32_t from = 0;
    std::memcpy(&from, &peer->address.host, 4);
    return a.port != 0 && peer->address.port == a.port &&
           ((a.lanIp != 0 && from == a.lanIp) || (a.publicIp != 0 && from == a.publicIp));
}

void BaseTCP::handlePeerHello(ENetPeer *peer, const ReceivedMessage &m, int slot)
{
    if (!fromAnnouncedAddress(peer, slot)) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: hello for slot %d from an address it did not announce\n", slot);
        networkState.pendingHello[slot].store(peer);
        return;
    }
    // When both sides connect at once, each has two links to the other: the
    // one it opened and the one the other opened. Each side sends on one of
    // them and may pick the other's, so both count as the member's.
    setPeerUserValue(peer, m.word1());
    ENetPeer *existing = networkState.peerLinks[slot].load();
    const bool keep = existing && existing != peer && peerConnected(existing) && peerUserValue(existing) == m.word1();
    std::fprintf(stdout, "BaseTCP: link %p matched to member %08x%s\n", static_cast<void *>(peer), unsigned(m.word1()),
                 keep ? ", the own link stays in use" : "");
    if (keep)
        return; // never replace a connected link
    networkState.peerLinks[slot].store(peer);
}

void BaseTCP::handleCallPeerHello(ENetPeer *peer, const ReceivedMessage &m)
{
    if (!peer || networkState.callPeer.load())
        return;
    if (!m_engine->callPending() || m_engine->pendingCallId() == 0 || m_engine->pendingCallId() != m.word1()) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: call hello without a pending call to that user\n");
        return;
    }
    setPeerUserValue(peer, m.word1());
    networkState.callPeer.store(peer);
}

void BaseTCP::handleHolePunch(const ReceivedMessage &m)
{
    uint16_t port = uint16_t(m.word1() >> 16);
    if (port == 0)
        port = uint16_t(m.word1() & 0xFFFF);
    std::string first, second;
    size_t off = 0;
    if (!m.readText(off, first, 256)) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: hole punch without an address dropped\n");
        return;
    }
    m.readText(off, second, 256);
    uint32_t ip = 0;
    if (!parseDottedIPv4(first, ip) || port == 0 || netIsRefusedTarget(ip)) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: hole punch towards %s:%u refused\n",
                     parseDottedIPv4(first, ip) ? first.c_str() : "(not a dotted address)", unsigned(port));
        return;
    }
    requestHolePunch(ip, port);
}
