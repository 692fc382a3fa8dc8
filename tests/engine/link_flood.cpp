// Opens many ENet links to a client's UDP port and sends one oversized
// packet over each, as a stranger trying to make the client buffer
// megabytes would. Prints "CONNECTED N" once the links stand and
// "FLOODED SENT_BYTES" when it stops sending.
//
// Usage: korvalin_test_link_flood PORT LINKS PACKET_BYTES SECONDS
#include "MessageFormat.h"
#include "NetworkState.h"

#include <enet/enet.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 5 || std::atoi(argv[1]) <= 0 || std::atoi(argv[2]) <= 0 || std::atoi(argv[3]) <= 0 ||
        std::atoi(argv[4]) <= 0) {
        std::fprintf(stderr, "usage: korvalin_test_link_flood PORT LINKS PACKET_BYTES SECONDS (all positive)\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int links = std::atoi(argv[2]);
    const size_t bytes = size_t(std::atol(argv[3]));
    const uint32_t seconds = uint32_t(std::atoi(argv[4]));
    if (enet_initialize() != 0)
        return 2;
    ENetHost *host = enet_host_create(nullptr, size_t(links), CHANNEL_COUNT, 0, 0);
    if (!host) {
        std::fprintf(stderr, "link_flood: cannot create the ENet host\n");
        return 2;
    }
    // The client drops datagrams without its checksum before looking at them.
    host->checksum = enetChecksum;
    host->mtu = 1400;
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = uint16_t(port);
    std::vector<ENetPeer *> peers;
    for (int i = 0; i < links; ++i)
        peers.push_back(enet_host_connect(host, &address, CHANNEL_COUNT, 0));
    int connected = 0;
    ENetEvent ev;
    uint32_t start = enet_time_get();
    while (connected < links && enet_time_get() - start < 10000) {
        if (enet_host_service(host, &ev, 50) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT)
            ++connected;
    }
    std::printf("CONNECTED %d\n", connected);
    std::fflush(stdout);
    // One packet shared by every link: the sender keeps a single copy.
    ENetPacket *packet = enet_packet_create(nullptr, bytes, ENET_PACKET_FLAG_RELIABLE);
    for (ENetPeer *p : peers)
        if (p->state == ENET_PEER_STATE_CONNECTED)
            enet_peer_send(p, CHANNEL_BULK, packet);
    if (packet->referenceCount == 0)
        enet_packet_destroy(packet);
    start = enet_time_get();
    while (enet_time_get() - start < seconds * 1000)
        enet_host_service(host, &ev, 20);
    std::printf("FLOODED %u\n", host->totalSentData);
    std::fflush(stdout);
    for (ENetPeer *p : peers)
        enet_peer_reset(p);
    enet_host_destroy(host);
    enet_deinitialize();
    return 0;
}
