// Forwarding control with the real forwarder and publisher the program uses: forwardEnabled
// only after a real start, an occupied ZMTP port or a refused UDP destination switches back to
// off, context changes reach the UDP stream, the counters follow either transport, and stop
// zeroes them.
#include "engine/service_control.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/socket.h"
#include "services/forward/forward_fixtures.h"
#include "services/forward/iq_forwarder.h"
#include "services/forward/iq_zmq_publisher.h"
#include "services/forward/peer.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>

namespace bm {
namespace {

using namespace std::chrono_literals;

class ForwardControlTest : public test::StoreTest {
protected:
    ForwardControlTest() : s(store()) {
        ServiceControl::Factories f;
        f.forwarder = [] { return std::make_unique<IQForwarder>(); };
        f.publisher = [] { return std::make_unique<IQZMQPublisher>(); };
        control = std::make_unique<ServiceControl>(std::move(f), [this](const AppState&) { return ring.get(); });
        s.source = SourceType::rtlSDR;
        s.centerFrequency = 100e6;
        s.sampleRate = 2e6;
    }
    ~ForwardControlTest() override {
        control.reset();
        MainQueue::shared().clear();
    }

    bmtest::LogCapture log;
    AppState s;
    std::shared_ptr<IQRingBuffer> ring = std::make_shared<IQRingBuffer>(1 << 20);
    std::unique_ptr<ServiceControl> control;
};

TEST_F(ForwardControlTest, OccupiedZmqPortLeavesForwardingOff) {
    std::string error;
    auto holder = TcpListener::listen(in_addr{htonl(INADDR_LOOPBACK)}, 0, error);
    ASSERT_TRUE(holder) << error;
    s.forwardTransport = ForwardTransport::zmq;
    s.forwardZMQPort = holder->port();
    control->startForward(s);
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_FALSE(control->forwarding());
    EXPECT_TRUE(log.contains("IQZMQPublisher: bind() port")) << log.all();

    // A free port: on, counters follow the publisher, stop zeroes them.
    holder.reset();
    control->startForward(s);
    EXPECT_TRUE(s.forwardEnabled.get());
    std::vector<std::int16_t> v(2 * IQZMQPublisher::samplesPerPacket, 7);
    ring->writeIQ(v.data(), static_cast<std::int64_t>(v.size()));
    ASSERT_TRUE(bmtest::waitUntil([&] {
        control->afterSamples(s);
        return s.forwardPacketCount.get() == 1;
    }));
    control->stopForward(s);
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_EQ(s.forwardPacketCount.get(), 0);
    EXPECT_EQ(s.forwardByteCount.get(), 0);
}

TEST_F(ForwardControlTest, RefusedUdpDestinationLeavesForwardingOff) {
    for (const char* bad : {"localhost", "10.0.0", "fe80::1"}) {
        s.forwardIP = std::string(bad);
        s.forwardEnabled = true;  // a stale on must not survive a failed start
        control->startForward(s);
        EXPECT_FALSE(s.forwardEnabled.get()) << bad;
        EXPECT_FALSE(control->forwarding()) << bad;
    }
}

TEST_F(ForwardControlTest, UdpForwardingFollowsTheContext) {
    bmtest::TempDir dir;
    const std::string dump = dir.path() + "/d.bin";
    bmtest::RunningPeer rx({"/usr/bin/python3", bmtest::forwardPeerPath("udp_receive.py"), "2", dump, "progress"});
    const std::string port = rx.readLine();
    ASSERT_FALSE(port.empty()) << rx.rest();
    s.forwardIP = std::string("127.0.0.1");
    s.forwardPort = std::stoi(port);
    control->startForward(s);
    ASSERT_TRUE(s.forwardEnabled.get());
    std::vector<std::int16_t> v(720, 1);
    ring->writeIQ(v.data(), 720);
    // The first packet has gone out (and arrived) before the change.
    ASSERT_EQ(rx.readLine(20s), "1") << rx.rest();
    control->updateForwardContext(101e6, std::nullopt, std::nullopt);
    ring->writeIQ(v.data(), 720);
    ASSERT_TRUE(rx.exited(20s));
    const auto got = bmtest::readDatagrams(dump);
    ASSERT_EQ(got.size(), 4u);
    // The IQ output panel's counters are the forwarder's: the two data packets the receiver got.
    ASSERT_TRUE(bmtest::waitUntil([&] {
        control->afterSamples(s);
        return s.forwardPacketCount.get() == 2;
    })) << s.forwardPacketCount.get();
    EXPECT_EQ(s.forwardByteCount.get(), static_cast<std::int64_t>(got[1].size() + got[3].size()));
    control->stopForward(s);
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_EQ(s.forwardPacketCount.get(), 0);
    EXPECT_EQ(got[2][0], 0x40);
    EXPECT_EQ(got[2][8], 0x88);
    EXPECT_EQ(bmtest::be(got[2], 12, 8), static_cast<std::uint64_t>(101e6 * 1048576.0));
}

}  // namespace
}  // namespace bm
