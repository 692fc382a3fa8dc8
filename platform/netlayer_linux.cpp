/*
 * Resolves names, finds local addresses and sends datagrams through plain IPv4 socket calls, and
 * lets tests replace that layer. Callers reach it through netLayer(), which returns the installed
 * layer or else the Linux one. Address words are copied byte by byte to and from sockaddr_in
 * without swapping, while ports arrive in host order and are converted with htons.
 */
#include "netlayer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

class LinuxNetLayer final : public NetLayer {
public:
    std::vector<uint32_t> resolveIPv4(const std::string &host) override
    {
        std::vector<uint32_t> out;
        if (host.empty())
            return out;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Naming one socket type keeps getaddrinfo from listing the same address once per type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
            return out;
        for (addrinfo *a = res; a; a = a->ai_next) {
            if (a->ai_family != AF_INET)
                continue;
            uint32_t w;
            std::memcpy(&w, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, 4);
            out.push_back(w);
        }
        freeaddrinfo(res);
        return out;
    }

    // Connecting a UDP socket sends nothing; it makes the system choose a route and with it a
    // source address, which getsockname then reads. local is written only on success.
    bool localAddressToward(uint32_t address, uint16_t port, uint32_t &local) override
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        std::memcpy(&sa.sin_addr, &address, 4);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        if (ok) {
            sockaddr_in me{};
            socklen_t len = sizeof me;
            ok = getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0;
            if (ok)
                std::memcpy(&local, &me.sin_addr, 4);
        }
        ::close(fd);
        return ok;
    }

    bool sendDatagram(int socketFd, uint32_t address, uint16_t port, const void *data, size_t length) override
    {
        if (socketFd < 0)
            return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        std::memcpy(&sa.sin_addr, &address, 4);
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE. Only a datagram taken whole
        // counts as sent.
        return ::sendto(socketFd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), sizeof sa) ==
               ssize_t(length);
    }
};

LinuxNetLayer linuxLayer;
// Null stands for linuxLayer. The pointer is not owned, so an installed layer must live until it
// is replaced and no longer in use.
std::atomic<NetLayer *> current{nullptr};

} // namespace

NetLayer &netLayer()
{
    // Loaded once, so the null test and the returned reference concern the same layer even if
    // another thread installs one in between.
    NetLayer *l = current.load();
    return l ? *l : linuxLayer;
}

void setNetLayer(NetLayer *layer) { current.store(layer); }

bool netIsRefusedTarget(uint32_t address)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&address);
    if (address == 0)
        return true;
    if (b[0] >= 224) // multicast, class E and 255.255.255.255
        return true;
    // Refuses the rest of the 0.x.x.x block too, such as 0.1.2.3.
    if (b[0] == 0)
        return true;
    return false;
}
