#pragma once
// Shared helpers of the network tests: bytes queued on a socket.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <linux/sock_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace bmtest {

// Calls `visit` with each of this process's sockets of `type` (SOCK_STREAM, SOCK_DGRAM).
template <typename Visit>
void forEachSocket(int type, Visit visit) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == ::dirfd(dir)) continue;
        int got = 0;
        socklen_t len = sizeof got;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &got, &len) == 0 && got == type) visit(fd);
    }
    ::closedir(dir);
}

// Bytes waiting to be read on this process's TCP sockets connected to 127.0.0.1:`port`: what a
// peer has sent that the client has not taken yet. Lets a test wait until a device's
// unsolicited messages have all arrived before it checks how the client discards them.
inline int bytesQueuedFrom(std::uint16_t port) {
    int total = 0;
    forEachSocket(SOCK_STREAM, [&](int fd) {
        sockaddr_in peer{}, self{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return;
        len = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return;
        // The server's side of the same connection has the port as its own, not as its peer's.
        if (ntohs(peer.sin_port) != port || ntohs(self.sin_port) == port) return;
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == 0) total += queued;
    });
    return total;
}

// Receive-buffer bytes held by this process's UDP socket bound to `port` (-1 when none): grows
// with each datagram queued there while no thread reads it, so a test can wait until what it
// sent has arrived.
inline int udpBytesQueuedAt(std::uint16_t port) {
    int total = -1;
    forEachSocket(SOCK_DGRAM, [&](int fd) {
        sockaddr_in self{};
        socklen_t len = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET ||
            ntohs(self.sin_port) != port)
            return;
        std::uint32_t mem[SK_MEMINFO_VARS] = {};
        len = sizeof mem;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0) total = static_cast<int>(mem[SK_MEMINFO_RMEM_ALLOC]);
    });
    return total;
}

}  // namespace bmtest
