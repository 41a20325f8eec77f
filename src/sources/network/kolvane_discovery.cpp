/*
 * Broadcasts one fixed-size binary request per model name and gathers the replies that arrive
 * before a deadline. discover() sends every request first, then passes each datagram and its
 * sender's address to a ReplyCollector, which has parseReply() judge it and drops repeats.
 * discoverAsync() runs that blocking call on the work queue and delivers the list through the main
 * queue. Parsing and collecting need no socket, only bytes and an address.
 */
#include "sources/network/kolvane_discovery.h"

#include "sources/network/discovery_support.h"

#include "platform/log.h"
#include "platform/socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace bm::KolvaneDiscovery {

namespace {

// A NUL-ended field of at most 16 bytes; empty when it is not printable ASCII.
std::string field(std::span<const std::uint8_t> d, std::size_t offset) {
    // There is no bounds check here: the caller must have made sure that 16 bytes exist from
    // offset on. A field that uses all 16 bytes has no NUL and is taken whole.
    std::string s;
    for (std::size_t i = 0; i < 16 && d[offset + i] != 0; ++i) s.push_back(static_cast<char>(d[offset + i]));
    return discovery::isPrintableAscii(s) ? s : std::string();
}

}  // namespace

std::array<std::uint8_t, packetBytes> buildRequest(std::string_view modelName) {
    std::array<std::uint8_t, packetBytes> r{};
    r[0] = 0x38;
    r[1] = 0x00;
    r[2] = 0x5A;
    r[3] = 0xA5;
    r[4] = 0x00;
    std::string name(modelName);
    name.push_back('\0');
    // The array starts zeroed, so a short name is NUL-padded: "Pavlix" fills bytes 5 to 10. A name
    // of 16 characters or more fills the field and goes out without its NUL.
    for (std::size_t i = 0; i < name.size() && i < 16; ++i) r[5 + i] = static_cast<std::uint8_t>(name[i]);
    return r;
}

ParsedReply parseReply(std::span<const std::uint8_t> d, const std::string& sourceIP) {
    ParsedReply out;
    // The size test must come first, as the reads up to byte 54 rely on it. Byte 4 is 1 in a reply
    // and 0 in a request, so a request that arrives here is not taken for a device.
    if (d.size() < packetBytes || d[2] != 0x5A || d[3] != 0xA5 || d[4] != 0x01) return out;
    if (!isValidIPv4(sourceIP)) return out;
    // Low byte first: 0x50 at 53 and 0xC3 at 54 give 0xC350, port 50000.
    const std::uint16_t port = static_cast<std::uint16_t>(d[53] | (d[54] << 8));
    if (port == 0) return out;  // nothing to connect to

    DiscoveredDevice dev;
    dev.id = discovery::newUUID();
    dev.name = field(d, 5);
    dev.serial = field(d, 21);
    dev.port = port;
    // Anyone can answer a broadcast and write any address: the sender is the receiver.
    dev.ip = sourceIP;
    // The body holds the address last octet first: 10, 1, 168, 192 in bytes 37 to 40 read as
    // 192.168.1.10.
    const std::string claimed = fmt::format("{}.{}.{}.{}", d[40], d[39], d[38], d[37]);
    if (claimed != sourceIP) {
        out.logLines.push_back(
            fmt::format("⚠️ reply from {} names address {}; using the sender's address", sourceIP, claimed));
    }
    out.device = std::move(dev);
    return out;
}

bool ReplyCollector::add(std::span<const std::uint8_t> datagram, const std::string& sourceIP) {
    ParsedReply r = parseReply(datagram, sourceIP);
    if (!r.device) return false;
    const std::string key = r.device->name + "|" + r.device->serial + "|" + r.device->ip;
    // The id is left out of the key because it differs for every reply. A repeat ends here, before
    // its warnings are logged.
    if (!keys_.insert(key).second) return false;
    for (const std::string& line : r.logLines) logLine("KolvaneDiscovery: " + line);
    const DiscoveredDevice& d = devices_.emplace_back(std::move(*r.device));
    logf("KolvaneDiscovery: found {} serial={} at {}:{}", d.name, d.serial, d.ip, d.port);
    return true;
}

std::vector<DiscoveredDevice> discover(double timeoutSeconds, const std::optional<std::string>& deviceFilter) {
    std::string error;
    const Fd fd = udpSocket(error);
    if (!fd) {
        logf("KolvaneDiscovery: socket() failed: {}", errno);
        return {};
    }
    // SO_REUSEADDR acts only on a later bind(), so it has to be set before the one below. Without
    // SO_BROADCAST the system refuses sends to a broadcast address.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // Lets two discoveries (two source panels) share the reply port.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in local = makeAddress(in_addr{htonl(INADDR_ANY)}, replyPort);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        logf("KolvaneDiscovery: bind() failed: {}", errno);
        return {};
    }

    const std::vector<std::string> broadcasts = discovery::interfaceBroadcastAddresses();
    std::vector<std::string> names;
    if (deviceFilter) {
        names.push_back(*deviceFilter);
    } else {
        names.assign(deviceNames.begin(), deviceNames.end());
    }
    int sent = 0;
    auto sendRequest = [&](const std::string& ip, const std::array<std::uint8_t, packetBytes>& req) {
        const auto a = parseIPv4(ip);
        if (a && sendTo(fd.get(), std::as_bytes(std::span(req)), makeAddress(*a, requestPort)).ok()) ++sent;
    };
    for (const std::string& name : names) {
        const auto req = buildRequest(name);
        sendRequest("255.255.255.255", req);
        for (const std::string& b : broadcasts) sendRequest(b, req);
    }
    logf("KolvaneDiscovery: sent {} SNDP requests, waiting {}s...", sent,
         static_cast<long long>(timeoutSeconds > 0 ? timeoutSeconds : 0));

    ReplyCollector collector;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0));
    std::vector<std::byte> buf(2048);
    while (std::chrono::steady_clock::now() < deadline) {
        sockaddr_in from{};
        // Waiting in slices of 100 ms lets the loop look at the deadline even when nothing
        // arrives.
        const IoResult r = recvFrom(fd.get(), buf, std::chrono::milliseconds(100), &from);
        if (!r.ok() || r.bytes == 0 || from.sin_family != AF_INET) continue;
        collector.add(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), r.bytes),
                      formatIPv4(from.sin_addr));
    }
    logf("KolvaneDiscovery: discovery complete, found {} device(s)", collector.devices().size());
    return collector.devices();
}

void discoverAsync(double timeoutSeconds, std::optional<std::string> deviceFilter,
                   std::function<void(std::vector<DiscoveredDevice>)> completion, WorkQueue& work, MainQueue& main) {
    // main is captured by reference and must outlive the queued job. The completion also runs when
    // the socket or bind() failed, with an empty list.
    work.post([timeoutSeconds, filter = std::move(deviceFilter), completion = std::move(completion), &main]() mutable {
        auto devices = discover(timeoutSeconds, filter);
        main.post([completion = std::move(completion), devices = std::move(devices)]() mutable {
            completion(std::move(devices));
        });
    });
}

}  // namespace bm::KolvaneDiscovery
