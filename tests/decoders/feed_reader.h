#pragma once
// A client of a TCP feed (Beast, AIVDM) for the tests of slow readers: a small receive buffer
// set before connecting, and reads in small pieces until the server ends the stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace bmtest::feed {

// Connected to 127.0.0.1:port with SO_RCVBUF asked to be `receiveBuffer` bytes; -1 on failure.
inline int connectSmall(uint16_t port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class End { timeout, clean, reset, enough };

struct Stream {
    std::vector<uint8_t> bytes;
    End end = End::timeout;
};

// Reads `piece` bytes at a time, pausing `pause()` after each read (a slow consumer, not a
// synchronisation), until the peer ends the stream, `enough` says the bytes are all it wants,
// or `limit` passes.
template <typename Pause, typename Enough>
Stream readUntil(int fd, std::size_t piece, Pause pause, Enough enough,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Stream s;
    std::vector<uint8_t> buffer(piece);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) {
            s.end = End::clean;
            return s;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            s.end = End::reset;
            return s;
        }
        s.bytes.insert(s.bytes.end(), buffer.begin(), buffer.begin() + n);
        if (enough(s.bytes)) {
            s.end = End::enough;
            return s;
        }
        if (const std::chrono::microseconds p = pause(); p.count() > 0) std::this_thread::sleep_for(p);
    }
    return s;
}

// Waits until `done` holds or `limit` passes (a fast reader that stalls that long has a fault
// of its own, which the caller's checks then show).
template <typename Done>
void waitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

inline Stream readToEnd(int fd, std::size_t piece, std::chrono::microseconds pause,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return readUntil(
        fd, piece, [pause] { return pause; }, [](const std::vector<uint8_t>&) { return false; }, limit);
}

}  // namespace bmtest::feed
