// Connect retries on an unreachable host, inside namespaces the test makes: a route marked
// unreachable answers connect() with EHOSTUNREACH at once, as a receiver's link does while its
// address is still being resolved.
#include "sources/network/tesmer_connection.h"

#include "platform/socket.h"
#include "receiver_sim/receiver_sim.h"
#include "sources/network/netns_pair.h"
#include "support/log_capture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

namespace bm {
namespace {

using namespace std::chrono_literals;

ControlTimeouts retryTimeouts() {
    ControlTimeouts t;
    t.connectWait = 2000ms;
    t.io = 2000ms;
    t.retryPause = 300ms;
    return t;
}

class ControlNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!ns.create(whyNot)) GTEST_SKIP() << "connect-retry test skipped: " << whyNot;
        ASSERT_EQ(bmtest::NetnsPair::run({"ip", "-n", ns.client, "route", "add", "unreachable", "10.88.0.5/32"}), 0);
    }
    bmtest::LogCapture log;
    bmtest::NetnsPair ns;
};

TEST_F(ControlNetnsTest, UnreachableHostIsTriedThreeTimes) {
    bool ok = true;
    TesmerConnectionState state;
    std::chrono::steady_clock::duration took{};
    std::thread t = bmtest::NetnsPair::runIn(ns.client, [&] {
        TesmerConnection c(retryTimeouts());
        const auto t0 = std::chrono::steady_clock::now();
        ok = c.connect("10.88.0.5", 50000);
        took = std::chrono::steady_clock::now() - t0;
        state = c.state();
    });
    t.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(state, TesmerConnectionState::error(fmt::format("Connect failed (errno {})", EHOSTUNREACH)));
    EXPECT_TRUE(log.contains(fmt::format("TesmerConnection: Attempt 1 — errno {} (ARP resolving), retrying in 300ms...",
                                         EHOSTUNREACH)))
        << log.all();
    EXPECT_TRUE(log.contains("TesmerConnection: Attempt 2 — errno"));
    EXPECT_FALSE(log.contains("Attempt 3"));
    EXPECT_TRUE(log.contains(fmt::format("TesmerConnection: TCP connect to 10.88.0.5:50000 failed, errno={}", EHOSTUNREACH)));
    EXPECT_GE(took, 600ms);  // two pauses
}

TEST_F(ControlNetnsTest, HostThatBecomesReachableIsConnectedOnTheThirdAttempt) {
    // The device namespace owns 10.88.0.5; the client reaches it through the veth once the
    // unreachable route is gone.
    ASSERT_EQ(bmtest::NetnsPair::run({"ip", "-n", ns.client, "route", "add", "10.88.0.0/24", "via", "10.77.0.2"}), 0);
    ASSERT_EQ(bmtest::NetnsPair::run({"ip", "-n", ns.device, "addr", "add", "10.88.0.5/32", "dev", "lo"}), 0);
    std::unique_ptr<sim::ReceiverSim> device;
    std::thread d = bmtest::NetnsPair::runIn(ns.device, [&] {
        device = std::make_unique<sim::ReceiverSim>(
            sim::ReceiverSimConfig{sim::SimModel::tesmer, "", "N1", "10.88.0.5", 0});
        device->start();  // its threads stay in this namespace
    });
    d.join();
    ASSERT_TRUE(device && device->port() != 0);

    std::thread watcher([&] {
        // Lift the block once the second attempt has failed.
        if (bmtest::waitFor([&] { return log.contains("Attempt 2 —"); }, 20000ms))
            bmtest::NetnsPair::run({"ip", "-n", ns.client, "route", "del", "unreachable", "10.88.0.5/32"});
    });
    bool ok = false;
    std::string name;
    // The watcher must start `ip` and have the route gone within one pause: give a loaded
    // machine seconds for that, not the 300 ms a device gets.
    ControlTimeouts patient = retryTimeouts();
    patient.retryPause = 3000ms;
    std::thread t = bmtest::NetnsPair::runIn(ns.client, [&] {
        TesmerConnection c(patient);
        ok = c.connect("10.88.0.5", device->port());
        c.queryDeviceInfo();
        name = c.deviceName();
        c.disconnect();
    });
    t.join();
    watcher.join();
    EXPECT_TRUE(ok) << log.all();
    EXPECT_EQ(name, "TESMER-SDR");
    EXPECT_TRUE(log.contains(fmt::format("TesmerConnection: TCP connected to 10.88.0.5:{} (on attempt 3)", device->port())))
        << log.all();
    device.reset();
}

// The clients take their data on the UDP ports numbered as the simulator's TCP ports. A UDP
// port that something else holds when the kernel picks the simulator's port (here one of the
// four a namespace allows) is passed over.
TEST(SimulatorPorts, ADataPortThatUdpHoldsIsPassedOver) {
    bmtest::NetnsPair ns;
    std::string whyNot;
    if (!ns.create(whyNot)) GTEST_SKIP() << "port-pick test skipped: " << whyNot;
    ASSERT_EQ(bmtest::NetnsPair::run({"ip", "netns", "exec", ns.client, "sh", "-c",
                                      "echo 40000 40003 > /proc/sys/net/ipv4/ip_local_port_range"}),
              0);
    auto udpSocketOn = [](int port) {
        Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? std::move(fd) : Fd{};
    };
    std::vector<int> taken;
    int port = 0;
    std::thread t = bmtest::NetnsPair::runIn(ns.client, [&] {
        const Fd held = udpSocketOn(40001);
        if (!held) return;
        sim::ReceiverSim sim(sim::ReceiverSimConfig{sim::SimModel::tesmer, "", "N1", "127.0.0.1", 0});
        if (!sim.start()) return;
        port = sim.port();
        for (int k = 0; k < 4; ++k)
            if (!udpSocketOn(port + k)) taken.push_back(port + k);
    });
    t.join();
    ASSERT_NE(port, 0);
    EXPECT_EQ(taken, std::vector<int>{});
}

}  // namespace
}  // namespace bm
