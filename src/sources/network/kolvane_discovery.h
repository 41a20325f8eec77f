#pragma once
// Finds the maker's other network receivers with SNDP: a 56-byte request per model name
// broadcast to UDP port 48321, 56-byte replies received on the bound port 48322. A reply's
// address is the datagram's source, not the address written in its body.

#include "sources/network/ascp_protocol.h"

#include "platform/dispatch.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace bm {

struct DiscoveredDevice {
    std::string id;  // new for every reply taken
    std::string name;
    std::string serial;
    std::string ip;  // dotted IPv4
    std::uint16_t port = 0;

    friend bool operator==(const DiscoveredDevice& a, const DiscoveredDevice& b) {
        return a.name == b.name && a.serial == b.serial && a.ip == b.ip;
    }
};

namespace KolvaneDiscovery {

inline constexpr std::uint16_t requestPort = 48321;
inline constexpr std::uint16_t replyPort = 48322;
inline constexpr std::size_t packetBytes = 56;
inline constexpr std::array<std::string_view, 3> deviceNames = {"Pavlix", "Trummock", "Wenhart"};

// The request for one model name (the name's bytes plus a NUL, cut to 16 bytes).
std::array<std::uint8_t, packetBytes> buildRequest(std::string_view modelName);

// One reply datagram judged on its own, without sockets: the device, or nothing when the
// datagram is short, not an SNDP reply, or names no usable port.
struct ParsedReply {
    std::optional<DiscoveredDevice> device;
    std::vector<std::string> logLines;  // what to log about it (without prefix)
};
ParsedReply parseReply(std::span<const std::uint8_t> datagram, const std::string& sourceIP);

// The replies of one call: one row per (name, serial, address), in arrival order.
class ReplyCollector {
public:
    bool add(std::span<const std::uint8_t> datagram, const std::string& sourceIP);
    const std::vector<DiscoveredDevice>& devices() const { return devices_; }

private:
    std::set<std::string> keys_;
    std::vector<DiscoveredDevice> devices_;
};

// Blocks for `timeoutSeconds`; a filter requests that one model name only (replies of every
// model are taken).
std::vector<DiscoveredDevice> discover(double timeoutSeconds, const std::optional<std::string>& deviceFilter);

void discoverAsync(double timeoutSeconds, std::optional<std::string> deviceFilter,
                   std::function<void(std::vector<DiscoveredDevice>)> completion,
                   WorkQueue& work = WorkQueue::shared(), MainQueue& main = MainQueue::shared());

}  // namespace KolvaneDiscovery
}  // namespace bm
