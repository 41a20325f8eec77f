/*
 * Broadcasts a short text request and turns the JSON answers that arrive before a deadline into a
 * list of receivers. discover() runs the socket and the timing and passes each datagram with its
 * sender's address to ReplyCollector::add(), which has parseReply() check it and keeps the first
 * reply per serial. A bad optional field costs only that field, while a bad source address, an
 * oversized datagram or the wrong device text costs the whole reply. discoverAsync() is the form
 * for callers that must not block.
 */
#include "sources/network/tesmer_discovery.h"

#include "sources/network/discovery_support.h"

#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/socket.h"

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>

namespace bm::TesmerDiscovery {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxText = 64;
constexpr std::size_t kMaxModes = 16;

// A text fit for logs and lists, or nothing.
std::optional<std::string> cleanText(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    const std::string& s = it->get_ref<const std::string&>();
    if (s.size() > kMaxText || !discovery::isPrintableAscii(s)) return std::nullopt;
    return s;
}

// For log lines only: what a hostile text said, defanged.
std::string shown(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, kMaxText)) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u >= 0x20 && u <= 0x7E ? c : '?');
    }
    return out;
}

std::optional<long long> integer(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    // Unsigned must be tested first, since is_number_integer() is true for it as well:
    // 18446744073709551615 read as long long would come out as -1. Clamping to the largest long
    // long lets the caller's range check refuse it. A number such as 50000.0 is a float and gives
    // nothing.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v > 0x7FFFFFFFFFFFFFFFULL ? std::optional<long long>(0x7FFFFFFFFFFFFFFFLL)
                                         : std::optional<long long>(static_cast<long long>(v));
    }
    if (it->is_number_integer()) return it->get<long long>();
    return std::nullopt;
}

}  // namespace

ParsedReply parseReply(std::span<const std::uint8_t> datagram, const std::string& sourceIP) {
    ParsedReply out;
    if (!isValidIPv4(sourceIP) || datagram.size() > maxReplyBytes) return out;
    const json doc = parseJSONText(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
    // Anything but a JSON object is dropped without a log line.
    if (!doc.is_object()) return out;

    const auto dev = doc.find("device");
    if (dev == doc.end() || !dev->is_string()) return out;
    const std::string& device = dev->get_ref<const std::string&>();
    if (device != "TESMER-SDR") {
        out.logLines.push_back("ignoring non-Tesmer device: " + shown(device));
        return out;
    }

    TesmerDiscoveredDevice d;
    d.id = discovery::newUUID();
    d.device = device;
    // This pass only logs. A key that is missing or not a string gets its default below without a
    // warning.
    for (const char* key : {"serial", "hostname", "pl_version", "sfp_link"}) {
        const auto it = doc.find(key);
        if (it != doc.end() && it->is_string() && !cleanText(doc, key)) {
            out.logLines.push_back(fmt::format("⚠️ ignoring unprintable or overlong \"{}\" from {}", key, sourceIP));
        }
    }
    d.serial = cleanText(doc, "serial").value_or("");
    d.hostname = cleanText(doc, "hostname").value_or("");
    d.plVersion = cleanText(doc, "pl_version").value_or("");
    d.sfpLink = cleanText(doc, "sfp_link").value_or("unknown");

    // Anyone can answer a broadcast and name any address: the sender is the receiver.
    d.psIP = sourceIP;
    const auto claimed = doc.find("ps_ip");
    if (claimed != doc.end() && claimed->is_string() && claimed->get_ref<const std::string&>() != sourceIP) {
        out.logLines.push_back(fmt::format("⚠️ reply from {} names ps_ip {}; using the sender's address",
                                           sourceIP, shown(claimed->get_ref<const std::string&>())));
    }
    // Unlike ps_ip, this address is taken from the body, provided it is valid IPv4; otherwise it
    // stays empty.
    if (const auto sfp = cleanText(doc, "sfp_ip"); sfp && isValidIPv4(*sfp)) d.sfpIP = *sfp;

    if (const auto port = integer(doc, "control_port")) {
        // Checked at full width before the cast: 65537 cut to 16 bits would pass as port 1.
        if (*port >= 1 && *port <= 65535) {
            d.controlPort = static_cast<std::uint16_t>(*port);
        } else {
            out.logLines.push_back(fmt::format("⚠️ control_port {} from {} is out of range; using 50000", *port, sourceIP));
        }
    }
    if (const auto ch = integer(doc, "channels"); ch && *ch >= 1 && *ch <= 64) d.channels = static_cast<int>(*ch);

    if (const auto modes = doc.find("modes"); modes != doc.end() && modes->is_array()) {
        for (const json& m : *modes) {
            // Counts the modes kept, so skipped entries do not use up the limit.
            if (d.modes.size() >= kMaxModes) break;
            if (!m.is_string()) continue;
            const std::string& s = m.get_ref<const std::string&>();
            if (s.size() <= kMaxText && discovery::isPrintableAscii(s)) d.modes.push_back(s);
        }
    }
    out.device = std::move(d);
    return out;
}

bool ReplyCollector::add(std::span<const std::uint8_t> datagram, const std::string& sourceIP) {
    ParsedReply r = parseReply(datagram, sourceIP);
    // Logged before the device test because a reply that gives no device can still carry a line,
    // as a non-Tesmer one does.
    for (const std::string& line : r.logLines) logLine("TesmerDiscovery: " + line);
    if (!r.device) return false;
    // A receiver reached over two networks gives one row, with the address its first reply came
    // from. The set takes a copy of the serial, so the device can be moved afterwards.
    if (!serials_.insert(r.device->serial).second) return false;  // first reply per serial wins
    const TesmerDiscoveredDevice& d = devices_.emplace_back(std::move(*r.device));
    logf("TesmerDiscovery: found {} serial={} at {}:{} v{} SFP={}", d.device, d.serial, d.psIP, d.controlPort,
         d.plVersion, d.sfpLink);
    return true;
}

std::vector<TesmerDiscoveredDevice> discover(double timeoutSeconds) {
    std::string error;
    // No bind() follows here: the system picks a local port at the first send, and answers
    // addressed to the sender arrive there.
    const Fd fd = udpSocket(error);
    if (!fd) {
        logf("TesmerDiscovery: socket() failed: {}", errno);
        return {};
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    const auto request = std::as_bytes(std::span(requestText.data(), requestText.size()));
    auto sendRequest = [&](const std::string& ip) {
        if (const auto a = parseIPv4(ip)) sendTo(fd.get(), request, makeAddress(*a, discoveryPort));
    };
    sendRequest("255.255.255.255");
    const std::vector<std::string> broadcasts = discovery::interfaceBroadcastAddresses();
    for (const std::string& b : broadcasts) sendRequest(b);
    logf("TesmerDiscovery: sent {} discovery requests to port {}, waiting {:.0f}s...", 1 + broadcasts.size(),
         discoveryPort, timeoutSeconds);

    ReplyCollector collector;
    // A zero, negative or NaN timeout becomes 0, so the requests go out but no reply is awaited.
    // The steady clock keeps changes of the system time from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0));
    // One byte more than a reply may have, so an oversized datagram shows as such.
    std::vector<std::byte> buf(maxReplyBytes + 1);
    while (std::chrono::steady_clock::now() < deadline) {
        sockaddr_in from{};
        const IoResult r = recvFrom(fd.get(), buf, std::chrono::milliseconds(100), &from);
        if (!r.ok() || r.bytes == 0 || from.sin_family != AF_INET) continue;
        collector.add(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), r.bytes),
                      formatIPv4(from.sin_addr));
    }
    logf("TesmerDiscovery: discovery complete, found {} device(s)", collector.devices().size());
    return collector.devices();
}

void discoverAsync(double timeoutSeconds, std::function<void(std::vector<TesmerDiscoveredDevice>)> completion,
                   WorkQueue& work, MainQueue& main) {
    // The job occupies the work queue for the whole timeout. main is held by reference and must
    // outlive it, while the completion is moved along from one job to the next.
    work.post([timeoutSeconds, completion = std::move(completion), &main]() mutable {
        auto devices = discover(timeoutSeconds);
        main.post([completion = std::move(completion), devices = std::move(devices)]() mutable {
            completion(std::move(devices));
        });
    });
}

}  // namespace bm::TesmerDiscovery
