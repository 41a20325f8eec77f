/*
 * Carries a UDP receiver's descriptor from creation to close. openUdpReceiveSocket hands the
 * caller a bound socket whose queue has just been emptied; launchReceiveThread starts the loop
 * that is to read it, and stopReceiveThread ends that loop. The last two take the descriptor by
 * reference and set it to -1 after closing it, so the caller is not left with the number of a
 * closed socket.
 */
#include "sources/network/udp_receive_socket.h"

#include "platform/log.h"
#include "platform/thread.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace bm {

namespace {

constexpr int kRcvBufLadder[] = {33554432, 16777216, 12582912, 8388608, 7340032, 6291456, 4194304};

}  // namespace

int openUdpReceiveSocket(const char* prefix, bool interleaved, uint16_t port, uint16_t& boundPort, int& granted,
                         uint32_t address, bool shared) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logf("{}: Failed to create UDP socket, errno={}", prefix, errno);
        return -1;
    }
    // Stops at the first size accepted. Linux accepts a request above rmem_max but caps it, so the
    // size really in force has to be read back below.
    for (int size : kRcvBufLadder)
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) break;
    granted = 0;
    socklen_t len = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    if (interleaved) {
        logf("{}: SO_RCVBUF = {} bytes ({:.1f} MB)", prefix, granted, granted / 1048576.0);
        if (granted < 16777216) logf("{}: TIP — sudo sysctl -w net.core.rmem_max=33554432", prefix);
    } else {
        // 5e8 bytes per second is 125 MS/s at 4 bytes per sample: 33554432 bytes last about 67 ms.
        logf("{}: SO_RCVBUF = {} bytes ({:.1f} MB, ~{}ms at 125 MS/s)", prefix, granted, granted / 1048576.0,
             static_cast<int64_t>(granted / 5e8 * 1000));
        if (granted < 16777216)
            logf("{}: TIP — Increase buffer with: sudo sysctl -w net.core.rmem_max=33554432", prefix);
    }
    // Has to come before bind(), which is where the option takes effect.
    if (shared) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is logged before close() can overwrite it.
        if (interleaved)
            logf("{}: Failed to bind to port {}, errno={}", prefix, port, errno);
        else
            logf("{}: Failed to bind UDP socket to port {}, errno={}", prefix, port, errno);
        ::close(fd);
        return -1;
    }
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    boundPort = ntohs(local.sin_port);
    const int drained = drainStalePackets(fd);
    if (drained > 0) {
        if (interleaved)
            logf("{}: Drained {} stale packets", prefix, drained);
        else
            logf("{}: Drained {} stale packets from socket buffer", prefix, drained);
    }
    return fd;
}

int drainStalePackets(int fd) {
    // A datagram longer than this is cut but still leaves the queue whole, so one successful
    // recv() discards exactly one. MSG_DONTWAIT ends the loop on an empty queue instead of
    // blocking.
    uint8_t scratch[9000];
    int drained = 0;
    while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) ++drained;
    return drained;
}

bool launchReceiveThread(const char* prefix, int& socketFD, std::atomic<bool>& running, std::thread& thread,
                         std::function<void()> loop) {
    // Set before the thread exists, so a loop that tests the flag at once does not quit.
    running.store(true, std::memory_order_release);
    if (std::optional<std::thread> t = tryStartThread(std::move(loop))) {
        thread = std::move(*t);
    } else {
        logf("{}: ⚠️ not receiving — {}", prefix, kNoThreadReason);
        running = false;
        ::close(socketFD);
        socketFD = -1;
        return false;
    }
    return true;
}

void stopReceiveThread(int& socketFD, std::thread& thread) {
    if (socketFD >= 0) ::shutdown(socketFD, SHUT_RDWR);
    // Not joinable when no thread was started or it was already joined, so a repeated stop does
    // nothing.
    if (thread.joinable()) thread.join();
    // Closed earlier, the number could be reused by another descriptor while the loop still reads
    // it.
    if (socketFD >= 0) ::close(socketFD);
    socketFD = -1;
}

}  // namespace bm
