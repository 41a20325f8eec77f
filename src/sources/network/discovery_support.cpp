/*
 * Lists the IPv4 broadcast addresses of the host's interfaces, makes random identifiers and tests
 * text for printable ASCII. The three functions are independent of one another; the only state
 * kept between calls is a random generator per thread.
 */
#include "sources/network/discovery_support.h"

#include "platform/socket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fmt/format.h>
#include <random>

namespace bm::discovery {

std::vector<std::string> interfaceBroadcastAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface can be listed without an address, so the null test must come before the
        // family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (i->ifa_broadaddr == nullptr || i->ifa_broadaddr->sa_family != AF_INET) continue;
        const std::string text = formatIPv4(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr);
        // Two addresses on one subnet share a broadcast address, which is kept once.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

std::string newUUID() {
    // One generator per thread, seeded on that thread's first call, so no lock is needed.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t hi = rng();
    std::uint64_t lo = rng();
    // Bits 12-15 become 4, so the third group reads 4xxx.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF,
                       lo >> 48, lo & 0xFFFFFFFFFFFFULL);
}

// Empty text passes.
bool isPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u <= 0x7E;
    });
}

}  // namespace bm::discovery
