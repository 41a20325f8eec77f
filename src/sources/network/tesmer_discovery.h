#pragma once
// Finds the 1/4-channel receivers: broadcasts "TESMER_DISCOVER" to UDP port 50011 on every
// network and collects their JSON replies for a while. Replies come from anyone on the
// network, so each is checked and the receiver's address is the datagram's source, not what
// the reply body claims.

#include "platform/dispatch.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace bm {

struct TesmerDiscoveredDevice {
    std::string id;  // new for every reply taken
    std::string device;
    std::string serial;
    std::string hostname;
    std::string psIP;  // control address: where the reply came from
    std::uint16_t controlPort = 50000;
    std::string sfpIP;
    int channels = 4;
    std::vector<std::string> modes;
    std::string plVersion;
    std::string sfpLink = "unknown";

    // The same receiver: same serial at the same address.
    friend bool operator==(const TesmerDiscoveredDevice& a, const TesmerDiscoveredDevice& b) {
        return a.serial == b.serial && a.psIP == b.psIP;
    }
};

namespace TesmerDiscovery {

inline constexpr std::uint16_t discoveryPort = 50011;
inline constexpr std::string_view requestText = "TESMER_DISCOVER";
inline constexpr std::size_t maxReplyBytes = 4096;

// One reply datagram judged on its own, without sockets.
struct ParsedReply {
    std::optional<TesmerDiscoveredDevice> device;  // absent: the reply is ignored
    std::vector<std::string> logLines;             // what to log about it (without prefix)
};
ParsedReply parseReply(std::span<const std::uint8_t> datagram, const std::string& sourceIP);

// The replies of one discovery call: first reply per serial wins, in arrival order.
class ReplyCollector {
public:
    // Parses, logs and keeps the reply; true when it added a device.
    bool add(std::span<const std::uint8_t> datagram, const std::string& sourceIP);
    const std::vector<TesmerDiscoveredDevice>& devices() const { return devices_; }

private:
    std::set<std::string> serials_;
    std::vector<TesmerDiscoveredDevice> devices_;
};

// Blocks for `timeoutSeconds` and returns the receivers found.
std::vector<TesmerDiscoveredDevice> discover(double timeoutSeconds);

// Runs discover on `work` and hands the list to `completion` on `main`.
void discoverAsync(double timeoutSeconds, std::function<void(std::vector<TesmerDiscoveredDevice>)> completion,
                   WorkQueue& work = WorkQueue::shared(), MainQueue& main = MainQueue::shared());

}  // namespace TesmerDiscovery
}  // namespace bm
