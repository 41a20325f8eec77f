#pragma once
// Shared helpers of the network tests: bytes queued on a socket.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace bmtest {

// Bytes waiting to be read on this process's TCP sockets connected to 127.0.0.1:`port`: what a
// peer has sent that the client has not taken yet. Lets a test wait until a device's
// unsolicited messages have all arrived before it checks how the client discards them.
inline int bytesQueuedFrom(std::uint16_t port) {
    int total = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (const dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == ::dirfd(dir)) continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in peer{}, self{};
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
        len = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) continue;
        // The server's side of the same connection has the port as its own, not as its peer's.
        if (ntohs(peer.sin_port) != port || ntohs(self.sin_port) == port) continue;
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == 0) total += queued;
    }
    ::closedir(dir);
    return total;
}

}  // namespace bmtest
