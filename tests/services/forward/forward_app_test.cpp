// The running program forwards: the application's engine gets the real forwarder and publisher,
// so the IQ-out switch sends the selected source's ring to a receiver on loopback, the context
// follows a retune within a frame, and a ZMTP port in use leaves the switch off.
#include "app/application.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/socket.h"
#include "services/forward/forward_fixtures.h"
#include "services/forward/peer.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;

TEST(ForwardApp, IqOutSendsTheSourcesRingAndFollowsRetunes) {
    bmtest::AppDriver d;
    ASSERT_TRUE(d.ok());
    d.frames(2);
    bm::DisplayEngine& engine = *d.app().engine();
    auto ring = std::make_shared<bm::IQRingBuffer>(1 << 18);
    engine.activeRingBufferHook = [&](const bm::AppState&) { return ring.get(); };  // a delivering source
    bm::AppState& s = d.state();

    bmtest::TempDir dir;
    const std::string dump = dir.path() + "/d.bin";
    bmtest::RunningPeer rx({"/usr/bin/python3", bmtest::forwardPeerPath("udp_receive.py"), "2", dump, "progress"});
    const std::string port = rx.readLine();
    ASSERT_FALSE(port.empty()) << rx.rest();
    s.forwardTransport = bm::ForwardTransport::udp;
    s.forwardIP = std::string("127.0.0.1");
    s.forwardPort = std::stoi(port);
    s.forwardMode = std::string("VRT2048-CS16LE");
    s.centerFrequency = 100e6;
    engine.startForward(s);
    ASSERT_TRUE(s.forwardEnabled.get());

    const auto first = bmtest::pattern(0, 4096);
    ring->writeIQ(first.data(), 4096);
    // The first packet has gone out (and arrived) before the retune.
    ASSERT_EQ(rx.readLine(20s), "1") << rx.rest();
    s.centerFrequency = 101e6;
    d.frames(1);  // the frame tick passes the new centre frequency on
    const auto second = bmtest::pattern(4096, 4096);
    ring->writeIQ(second.data(), 4096);
    ASSERT_TRUE(rx.exited(20s));
    engine.stopForward(s);
    EXPECT_FALSE(s.forwardEnabled.get());

    const auto got = bmtest::readDatagrams(dump);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].size(), 8208u);
    EXPECT_EQ(std::memcmp(got[1].data() + 16, first.data(), 8192), 0);
    EXPECT_EQ(got[2][8], 0x88);
    EXPECT_EQ(bmtest::be(got[2], 12, 8), static_cast<std::uint64_t>(101e6 * 1048576.0));
    EXPECT_EQ(std::memcmp(got[3].data() + 16, second.data(), 8192), 0);
    engine.activeRingBufferHook = nullptr;
}

TEST(ForwardApp, ZmqPortInUseLeavesTheSwitchOffAndTheNetworkSettingOpensIt) {
    bmtest::AppDriver d;
    ASSERT_TRUE(d.ok());
    d.frames(2);
    bm::DisplayEngine& engine = *d.app().engine();
    auto ring = std::make_shared<bm::IQRingBuffer>(1 << 16);
    engine.activeRingBufferHook = [&](const bm::AppState&) { return ring.get(); };
    std::string error;
    auto holder = bm::TcpListener::listen(in_addr{htonl(INADDR_LOOPBACK)}, 0, error);
    ASSERT_TRUE(holder) << error;
    bm::AppState& s = d.state();
    s.forwardTransport = bm::ForwardTransport::zmq;
    s.forwardZMQPort = holder->port();
    engine.startForward(s);
    d.frames(2);
    EXPECT_FALSE(s.forwardEnabled.get());
    // Opened to the network, the publisher listens on every interface.
    holder.reset();
    s.servicesOpenToNetwork = true;
    bmtest::LogCapture log;
    engine.startForward(s);
    EXPECT_TRUE(log.contains("IQZMQPublisher: ⚠️ open to the network: listening on 0.0.0.0:")) << log.all();
    EXPECT_TRUE(s.forwardEnabled.get());
    EXPECT_TRUE(bm::tcpConnect("127.0.0.1", static_cast<std::uint16_t>(s.forwardZMQPort.get()), 10s).fd);
    engine.stopForward(s);
    s.servicesOpenToNetwork = false;
    engine.activeRingBufferHook = nullptr;
}

}  // namespace
