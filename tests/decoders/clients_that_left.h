#pragma once
// Clients of a TCP feed that connect and close cleanly with nothing sent either way, as a
// monitor that checks the port does, and a newcomer that comes after them. Their host holds each
// closed connection (FIN_WAIT2) for two minutes, the longest TCP_LINGER2 allows, and answers
// keepalive meanwhile: the feed cannot tell them from readers that only shut their sending side.

#include "decoders/feed_reader.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace bmtest::feed {

// Well within the two minutes the closed clients' host holds them.
inline constexpr std::chrono::seconds kNewcomerBound{60};

// `n` clients connect and close; each is taken by the feed first (`taken` counts those it took).
inline bool connectAndLeave(uint16_t port, int n, const std::function<int()>& taken) {
    for (int i = 0; i < n; ++i) {
        const int before = taken();
        const int fd = connectSmall(port, 1 << 16);
        if (fd < 0) return false;
        const int hold = 120;
        ::setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &hold, sizeof hold);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (taken() == before && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        ::close(fd);
        if (taken() == before) return false;
    }
    return true;
}

// A newcomer, again and again while the feed refuses it (closes it at once), until the feed
// takes it (`taken` counts up); its descriptor, or -1 when it was still refused after `bound`.
inline int connectUntilTaken(uint16_t port, const std::function<int()>& taken,
                             std::chrono::milliseconds bound = kNewcomerBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const int before = taken();
        const int fd = connectSmall(port, 1 << 16);
        if (fd < 0) return -1;
        bool refused = false;
        while (!refused && taken() == before && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            refused = ::poll(&p, 1, 5) > 0;  // the feed sends nothing before the newcomer is taken
        }
        if (!refused && taken() != before) return fd;
        ::close(fd);
    }
    return -1;
}

}  // namespace bmtest::feed
