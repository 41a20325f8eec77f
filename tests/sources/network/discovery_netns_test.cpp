// Both discovery protocols over a real broadcast, inside namespaces the test makes: a crafted
// device answers with good, repeated, malformed and hostile replies.
#include "sources/network/kolvane_discovery.h"
#include "sources/network/tesmer_discovery.h"
#include "support/log_capture.h"

#include "sources/network/netns_pair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

namespace bm {
namespace {

using namespace std::chrono_literals;

// Runs both discovery clients against a scripted device over real UDP broadcast, with the two
// sides in separate network namespaces. A device thread binds its sockets, raises a ready flag,
// records the requests it receives and, where the test calls for it, answers the first one with a
// mix of good and bad replies. The client runs in its own thread, and the test joins it, sets
// clientDone and joins the device before reading what either side collected. That order is what
// makes the plain vectors shared between threads free of races. The helper here returns -1 when it
// cannot bind, and otherwise a socket whose reads give up after 100 ms.
int udpSocket(const char* bindIp, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, bindIp, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this timeout a device loop would block in its receive call after the last request
    // and never see clientDone or its deadline.
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void sendTo(int fd, const sockaddr_in& to, const std::vector<std::uint8_t>& payload) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class DiscoveryNetnsTest : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so no test goes on without its
    // namespaces.
    void SetUp() override {
        std::string whyNot;
        if (!ns.create(whyNot)) GTEST_SKIP() << "broadcast discovery test skipped: " << whyNot;
    }
    bmtest::LogCapture log;
    bmtest::NetnsPair ns;
    std::atomic<bool> clientDone{false};  // ends the device side early
};

TEST_F(DiscoveryNetnsTest, TesmerBroadcastDiscovery) {
    // Holds the client back until the device has bound its port; a broadcast sent earlier would be
    // lost.
    std::atomic<bool> ready{false};
    std::vector<std::vector<std::uint8_t>> requests;
    // The device side: answers the first request from two of its addresses.
    std::thread device = bmtest::NetnsPair::runIn(ns.device, [&] {
        // Bound to the wildcard address because Linux does not deliver broadcasts to a socket
        // bound to one unicast address.
        const int fd = udpSocket("0.0.0.0", TesmerDiscovery::discoveryPort);
        const int other = udpSocket("10.77.0.3", 0);
        // Raised even when a bind failed, since the test thread waits for it without a time limit.
        // The failure then surfaces as an empty request list.
        ready = true;
        if (fd < 0 || other < 0) return;
        std::vector<std::uint8_t> buf(2048);
        const auto deadline = std::chrono::steady_clock::now() + 15s;  // the client's end stops it sooner
        while (!clientDone && std::chrono::steady_clock::now() < deadline) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            requests.emplace_back(buf.begin(), buf.begin() + n);
            // The client sends more than one request, and answering each would repeat the whole
            // script. Later requests are only recorded.
            if (requests.size() > 1) continue;
            sendTo(fd, from, bytes(R"({"device":"TESMER-SDR","serial":"T1","ps_ip":"10.77.0.2","control_port":50123,)"
                                   R"("channels":4,"modes":["1CH","4CH"],"pl_version":"3.1","sfp_link":"down"})"));
            sendTo(other, from, bytes(R"({"device":"TESMER-SDR","serial":"T1","ps_ip":"10.77.0.3"})"));  // repeat
            // The next three must add nothing to the list: a foreign device name, broken JSON, and
            // 6000 opening brackets, which are both oversized and deeply nested.
            sendTo(fd, from, bytes(R"({"device":"OTHER-SDR","serial":"Z"})"));
            sendTo(fd, from, bytes("{not json"));
            sendTo(fd, from, std::vector<std::uint8_t>(6000, '['));
            // Hostile: claims to be a host elsewhere; the list must show where it really is.
            sendTo(other, from, bytes(R"({"device":"TESMER-SDR","serial":"T2","ps_ip":"10.77.0.200","control_port":99999})"));
        }
        ::close(fd);
        ::close(other);
    });
    while (!ready) std::this_thread::sleep_for(1ms);

    std::vector<TesmerDiscoveredDevice> found;
    std::thread client = bmtest::NetnsPair::runIn(ns.client, [&] { found = TesmerDiscovery::discover(1.0); });
    client.join();
    // Set only after the client has finished, so the device keeps answering for the whole search.
    clientDone = true;
    device.join();

    ASSERT_FALSE(requests.empty()) << log.all();
    EXPECT_EQ(std::string(requests[0].begin(), requests[0].end()), "TESMER_DISCOVER");
    // Six datagrams leave two devices. The second T1 reply is dropped although it comes from
    // another address, because this protocol identifies a device by serial alone.
    ASSERT_EQ(found.size(), 2u) << log.all();
    EXPECT_EQ(found[0].serial, "T1");
    EXPECT_EQ(found[0].psIP, "10.77.0.2");
    EXPECT_EQ(found[0].controlPort, 50123);
    EXPECT_EQ(found[0].sfpLink, "down");
    EXPECT_EQ(found[1].serial, "T2");
    EXPECT_EQ(found[1].psIP, "10.77.0.3");
    // The reply claimed port 99999, which does not fit 16 bits; the default is used, not the
    // truncated value 34463.
    EXPECT_EQ(found[1].controlPort, 50000);
    // One global broadcast plus the client's one interface.
    EXPECT_TRUE(log.contains("TesmerDiscovery: sent 2 discovery requests to port 50011, waiting 1s..."));
    EXPECT_TRUE(log.contains("TesmerDiscovery: ignoring non-Tesmer device: OTHER-SDR"));
    EXPECT_TRUE(log.contains("names ps_ip 10.77.0.200; using the sender's address"));
    EXPECT_TRUE(log.contains("TesmerDiscovery: discovery complete, found 2 device(s)"));
}

TEST_F(DiscoveryNetnsTest, TesmerAsyncDeliversOnTheMainQueue) {
    MainQueue main;
    // The optional tells "not delivered yet" from "delivered an empty list", which is the expected
    // outcome because no device side runs in this test.
    std::optional<std::vector<TesmerDiscoveredDevice>> result;
    std::thread client = bmtest::NetnsPair::runIn(ns.client, [&] {
        WorkQueue work(1, "test-discovery");  // its thread starts in this namespace
        TesmerDiscovery::discoverAsync(0.0, [&](std::vector<TesmerDiscoveredDevice> d) { result = std::move(d); },
                                       work, main);
    });
    client.join();
    // The callback runs here, on the test thread, while the main queue is being driven. The client
    // thread has already ended by then, so the delivery must not depend on it.
    ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }, 10000ms));
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(log.contains("TesmerDiscovery: discovery complete, found 0 device(s)"));
}

TEST_F(DiscoveryNetnsTest, SndpDiscovery) {
    std::atomic<bool> ready{false};
    std::vector<std::vector<std::uint8_t>> requests;
    // Lays out a 56-byte reply: length byte 0x38, mark 5A A5, operation, name from byte 5, serial
    // from 21, address from 37 with its last byte first, and port from 53, low byte first. Port
    // 50000 is 0xC350, so byte 53 is 0x50 and byte 54 is 0xC3. The first byte stays 0x38 when a
    // test asks for another size, which lets a datagram be shorter than it claims.
    auto reply = [](const std::string& name, const std::string& serial, std::array<std::uint8_t, 4> ip,
                    std::uint16_t port, std::uint8_t op = 0x01, std::size_t size = 56) {
        std::vector<std::uint8_t> p(size, 0);
        p[0] = 0x38;
        p[2] = 0x5A;
        p[3] = 0xA5;
        p[4] = op;
        std::copy(name.begin(), name.end(), p.begin() + 5);
        std::copy(serial.begin(), serial.end(), p.begin() + 21);
        std::copy(ip.begin(), ip.end(), p.begin() + 37);
        if (size > 54) {
            p[53] = static_cast<std::uint8_t>(port & 0xFF);
            p[54] = static_cast<std::uint8_t>(port >> 8);
        }
        return p;
    };
    std::thread device = bmtest::NetnsPair::runIn(ns.device, [&] {
        const int fd = udpSocket("0.0.0.0", KolvaneDiscovery::requestPort);
        const int other = udpSocket("10.77.0.3", 0);
        ready = true;
        if (fd < 0 || other < 0) return;
        std::vector<std::uint8_t> buf(2048);
        const auto deadline = std::chrono::steady_clock::now() + 15s;  // the client's end stops it sooner
        while (!clientDone && std::chrono::steady_clock::now() < deadline) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            requests.emplace_back(buf.begin(), buf.begin() + n);
            if (requests.size() > 1) continue;
            const auto good = reply("Pavlix", "PV77", {2, 0, 77, 10}, 50000);
            sendTo(fd, from, good);
            sendTo(fd, from, good);                                                  // repeated
            sendTo(fd, from, reply("Pavlix", "PV78", {2, 0, 77, 10}, 50000, 0x00));  // a request
            // One byte short of a full reply, so it must be ignored even though every field is
            // present.
            sendTo(fd, from, reply("Pavlix", "PV79", {2, 0, 77, 10}, 50000, 0x01, 55));
            sendTo(other, from, good);  // same serial from another address, body claiming .2
        }
        ::close(fd);
        ::close(other);
    });
    while (!ready) std::this_thread::sleep_for(1ms);

    std::vector<DiscoveredDevice> found;
    std::thread client = bmtest::NetnsPair::runIn(ns.client, [&] {
        found = KolvaneDiscovery::discover(1.0, std::string("Pavlix"));
    });
    client.join();
    clientDone = true;
    device.join();

    ASSERT_FALSE(requests.empty()) << log.all();
    ASSERT_EQ(requests[0].size(), 56u);
    // The length of 7 is given so that the NUL after the name is compared too; a plain literal
    // would stop before it.
    EXPECT_EQ(std::string(requests[0].begin() + 5, requests[0].begin() + 12), std::string("Pavlix\0", 7));
    // Unlike the JSON protocol, the sender's address is part of the identity here, so the same
    // serial at .2 and .3 counts as two devices.
    ASSERT_EQ(found.size(), 2u) << log.all();
    EXPECT_EQ(found[0].ip, "10.77.0.2");
    EXPECT_EQ(found[0].serial, "PV77");
    EXPECT_EQ(found[0].port, 50000);
    EXPECT_EQ(found[1].ip, "10.77.0.3");
    // Either form of the line is accepted, with the class prefix or with the warning sign in front
    // of the text.
    EXPECT_TRUE(log.contains("KolvaneDiscovery: reply from 10.77.0.3 names address 10.77.0.2") ||
                log.contains("⚠️ reply from 10.77.0.3 names address 10.77.0.2"));
    EXPECT_TRUE(log.contains("KolvaneDiscovery: discovery complete, found 2 device(s)"));
}

TEST_F(DiscoveryNetnsTest, SndpAllModelNamesInOrder) {
    std::atomic<bool> ready{false};
    std::vector<std::string> names;
    std::thread device = bmtest::NetnsPair::runIn(ns.device, [&] {
        const int fd = udpSocket("0.0.0.0", KolvaneDiscovery::requestPort);
        ready = true;
        if (fd < 0) return;
        std::vector<std::uint8_t> buf(2048);
        const auto deadline = std::chrono::steady_clock::now() + 15s;  // the client's end stops it sooner
        while (!clientDone && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            // The name ends at its first NUL. The size check makes sure the bytes belong to a
            // complete request and are not left over from an earlier one.
            if (n == 56) names.emplace_back(reinterpret_cast<const char*>(buf.data() + 5));
        }
        ::close(fd);
    });
    while (!ready) std::this_thread::sleep_for(1ms);
    // With no model given, the client asks for every model name in turn. Nothing answers, so its
    // result is not looked at.
    std::thread client = bmtest::NetnsPair::runIn(ns.client, [&] { KolvaneDiscovery::discover(0.5, std::nullopt); });
    client.join();
    clientDone = true;
    device.join();
    // Each name reaches the device once per destination that routes to it.
    std::vector<std::string> distinct;
    // Only neighbouring repeats are merged: Pavlix, Pavlix, Trummock becomes Pavlix, Trummock. A
    // name that came back later would stay in the list and fail the comparison, so the order of
    // sending is checked too.
    for (const auto& n : names) {
        if (distinct.empty() || distinct.back() != n) distinct.push_back(n);
    }
    EXPECT_EQ(distinct, (std::vector<std::string>{"Pavlix", "Trummock", "Wenhart"})) << log.all();
}

}  // namespace
}  // namespace bm
