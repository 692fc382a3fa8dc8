// Tries to take a UDP port the way another local user might: with address
// reuse set, on the wildcard address and on loopback. Prints "BOUND ADDRESS"
// when a bind succeeds or "REFUSED ADDRESS ERRNO" when it fails, and exits 0
// only when every bind was refused.
//
// Usage: korvalin_test_bind_port PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

int main(int argc, char **argv)
{
    if (argc != 2 || std::atoi(argv[1]) <= 0 || std::atoi(argv[1]) > 65535) {
        std::fprintf(stderr, "usage: korvalin_test_bind_port PORT (1-65535)\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    bool anyBound = false;
    for (const char *address : {"0.0.0.0", "127.0.0.1"}) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            std::perror("socket");
            return 2;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            std::printf("BOUND %s\n", address);
            anyBound = true;
        } else {
            std::printf("REFUSED %s %d\n", address, errno);
        }
        ::close(fd);
    }
    return anyBound ? 1 : 0;
}
