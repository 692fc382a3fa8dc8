// Sockets as the engine needs them: name resolution to IPv4, the local
// address the system picks towards a host, and single UDP datagrams sent
// from an already bound socket. Addresses are 32-bit words holding the four
// address bytes in network order as they lie in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class NetLayer {
public:
    virtual ~NetLayer() = default;
    // IPv4 addresses of a host name or dotted text; empty when it does not resolve.
    virtual std::vector<uint32_t> resolveIPv4(const std::string &host) = 0;
    // The local address of a UDP socket connected towards address:port.
    virtual bool localAddressToward(uint32_t address, uint16_t port, uint32_t &local) = 0;
    // One datagram from the given socket descriptor.
    virtual bool sendDatagram(int socketFd, uint32_t address, uint16_t port, const void *data, size_t length) = 0;
};

// The layer in use (the Linux one unless a test installed another).
NetLayer &netLayer();
// Installs a layer (tests); null restores the Linux layer.
void setNetLayer(NetLayer *layer);

// True for addresses a hole-punch datagram must never go to: 0.0.0.0,
// multicast, the limited broadcast and the class E range.
bool netIsRefusedTarget(uint32_t address);
