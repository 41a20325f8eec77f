// IQout across a source switch in the whole program, headless, as a person does it: a receiver
// (a network receiver or the VITA-49 listener) runs and IQout forwards it over UDP or ZMTP to a
// peer on loopback (python3-zmq for ZMTP); then another receiver is picked in SRC and run. IQout
// is then off and shown off (its button unlit, the web's state saying so), never lit with nothing
// sent; pressed again, it forwards the new receiver's samples.
#include "app/application.h"
#include "engine/display_engine.h"
#include "engine/service_control.h"
#include "files/file_fixtures.h"
#include "platform/socket.h"
#include "receiver_sim/receiver_sim.h"
#include "receiver_sim/udp_streamer.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/forward_peer.h"
#include "support/network_families.h"
#include "support/program.h"
#include "ui/frontpanel/front_panel.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/window/layout.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::runUntil;
using namespace std::chrono_literals;

struct SwitchCase {
    const char* name;
    SourceType from;
    ForwardTransport transport;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// IQout's button is filled (lit) where no text is drawn: just inside its left edge.
bool iqoutLit(AppDriver& d) {
    const auto z = FrontPanelModel::stripLayout(d.layout().frontPanel);
    const double third = (z.centre.w - 8) / 3;
    const auto [cx, cy] = bmtest::frontPanelButton(d, 0, 1);
    const bmtest::Image shot = d.capture();
    const auto* p = shot.at(cx - third / 2 + 5, cy);
    return p[0] < 150 && p[1] > 170 && p[2] > 200;  // the theme's cyan
}

using bmtest::ForwardPeer;

class SourceSwitchForward : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SourceSwitchForward, IQoutIsOffAndShownOffAfterASwitchThenForwardsTheNewSource) {
    const SwitchCase c = GetParam();
    sim::ReceiverSimConfig simConfig;
    simConfig.streamData = true;
    simConfig.model = sim::SimModel::tesmer;
    sim::ReceiverSim first(simConfig);
    simConfig.model = sim::SimModel::pavlix;
    sim::ReceiverSim second(simConfig);
    ASSERT_TRUE(first.start() && second.start());

    const std::uint16_t listenPort = bmtest::freeLoopbackPort(SOCK_DGRAM);
    ASSERT_TRUE(listenPort != 0);
    nlohmann::json saved = {{"settingsSaved", true}};
    if (c.from == SourceType::vrtReceiver) {
        saved["source"] = "VRT Receiver";
        saved["vrtListenPort"] = listenPort;
        saved["vrtManualSampleRate"] = 1'000'000.0;
    }
    AppDriver d("offscreen", saved);
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    ForwardPeer peer(c.transport);
    peer.pointAt(d.state());

    // The first receiver runs.
    std::unique_ptr<sim::UdpStreamer> sender;
    if (c.from == SourceType::vrtReceiver) {
        ASSERT_TRUE(bmtest::startListener(d)) << d.state().vrtConnectionState.get().description();
        sim::StreamConfig stream;
        stream.format = sim::StreamFormat::vrt;
        sender = std::make_unique<sim::UdpStreamer>(stream);
        ASSERT_TRUE(sender->start(listenPort, -1));
    } else {
        ASSERT_TRUE(bmtest::pickNetworkSource(d, c.from, first.port()));
        ASSERT_TRUE(bmtest::clickSourceRow(d, "button:connect"));
        ASSERT_TRUE(runUntil(d, [&] { return d.state().connectionStateOf(c.from)->get() == TesmerConnectionState::streaming(); }, 30s));
    }
    if (d.state().activePanel.get()) d.state().activePanel = std::nullopt;
    ASSERT_TRUE(runUntil(d, [&] { return d.app().engine()->activeRingBuffer(d.state()) != nullptr; }, 30s));

    // IQout on: the peer receives.
    const auto [ix, iy] = bmtest::frontPanelButton(d, 0, 1);
    d.click(ix, iy);
    d.frames(2);
    ASSERT_TRUE(d.state().forwardEnabled.get()) << bmtest::frontPanel(d)->iqoutRefusal();
    EXPECT_TRUE(iqoutLit(d));
    peer.subscribe();
    ASSERT_TRUE(runUntil(d, [&] { return peer.received() > 3; }, 30s)) << "nothing forwarded from the first source";

    // Another receiver picked in SRC and run.
    ASSERT_TRUE(bmtest::pickNetworkSource(d, SourceType::pavlix, second.port()));
    ASSERT_TRUE(bmtest::clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().pavlixConnectionState.get() == TesmerConnectionState::streaming(); }, 30s));
    if (d.state().activePanel.get()) d.state().activePanel = std::nullopt;
    d.frames(3);

    // IQout is off and shown off.
    EXPECT_FALSE(d.state().forwardEnabled.get()) << "IQout lit after the switch";
    EXPECT_FALSE(d.app().engine()->serviceControl().forwarding()) << "a forwarder runs on the old source's ring";
    EXPECT_FALSE(iqoutLit(d));
    bmtest::keep(d.capture(), (std::string("iqout_after_switch_") + c.name).c_str());

    // Pressed again, it forwards the new receiver.
    const std::int64_t before = peer.received();
    d.click(ix, iy);
    d.frames(2);
    ASSERT_TRUE(d.state().forwardEnabled.get()) << bmtest::frontPanel(d)->iqoutRefusal();
    EXPECT_TRUE(iqoutLit(d));
    EXPECT_TRUE(runUntil(d, [&] { return peer.received() > before + 3; }, 30s)) << "nothing forwarded from the new source";
    if (sender) sender->stop();
}

INSTANTIATE_TEST_SUITE_P(
    NetworkAndListener, SourceSwitchForward,
    ::testing::Values(SwitchCase{"Tesmer1CHToPavlixUDP", SourceType::tesmer, ForwardTransport::udp},
                      SwitchCase{"Tesmer1CHToPavlixZMTP", SourceType::tesmer, ForwardTransport::zmq},
                      SwitchCase{"ListenerToPavlixUDP", SourceType::vrtReceiver, ForwardTransport::udp},
                      SwitchCase{"ListenerToPavlixZMTP", SourceType::vrtReceiver, ForwardTransport::zmq}),
    [](const ::testing::TestParamInfo<SwitchCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace bm
