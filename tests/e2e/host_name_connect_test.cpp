// Host names in the source panel's Address rows, in the whole program, headless, typed as a
// person types them: "localhost:PORT" connects each kind of source with an address row to its
// stand-in on loopback (the network receiver, the remote receiver, the PlutoSDR), and a name
// that has no address ends in "Cannot resolve …" under CONNECT while the program carries on.
// The resolver's numeric forms ("127.1", "0x7f.0.0.1" …) are refused as typed and at connect.
#include "app/application.h"
#include "fake_iiod/fake_iiod.h"
#include "hollowquest_server_sim.h"
#include "receiver_sim/receiver_sim.h"
#include "platform/socket.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/source/source_panel.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::openSourcePanel;
using bmtest::typeIntoSourceRow;
using bmtest::runUntil;
using bmtest::sourcePanel;
using Kind = TesmerConnectionState::Kind;

// A stand-in for one source kind, started on a free loopback port.
struct Target {
    const char* name;
    const char* row;  // the source row's label in the panel
    SourceType source;
    Published<std::string> AppState::*host;  // the setting the Address row writes
    // Starts the stand-in; its port, and `keep` holds it for the test's length.
    std::function<std::uint16_t(std::shared_ptr<void>& keep)> start;
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::uint16_t startReceiver(std::shared_ptr<void>& keep) {
    sim::ReceiverSimConfig c;
    c.model = sim::SimModel::tesmer;
    c.streamData = true;
    auto rx = std::make_shared<sim::ReceiverSim>(c);
    if (!rx->start()) return 0;
    keep = rx;
    return rx->port();
}

std::uint16_t startRemote(std::shared_ptr<void>& keep) {
    auto server = std::make_shared<HollowquestServerSim>(HollowquestServerSim::Options{});
    std::string error;
    if (!server->start(0, error)) return 0;
    keep = server;
    return server->port();
}

std::uint16_t startIIOD(std::shared_ptr<void>& keep) {
    auto iiod = std::make_shared<tools::FakeIIOD>();
    if (!iiod->start()) return 0;
    keep = iiod;
    return iiod->port();
}

const Target kTargets[] = {
    {"NetworkReceiver", "source:Tesmer 1CH", SourceType::tesmer, &AppState::tesmerIP, startReceiver},
    {"RemoteReceiver", "source:Hollowquest", SourceType::hollowquest, &AppState::hollowquestIP, startRemote},
    {"PlutoSDR", "source:PlutoSDR (CDC-NCM mode)", SourceType::plutoSDR, &AppState::plutoIP, startIIOD},
};

// Picks the source and replaces its Address row's text with `address`, then Enter.
void typeAddress(AppDriver& d, const Target& t, const std::string& address) {
    ASSERT_NE(openSourcePanel(d), nullptr) << "SRC shows no source panel";
    ASSERT_TRUE(clickSourceRow(d, t.row));
    ASSERT_EQ(d.state().source.get(), t.source);
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", address));
}

const TesmerConnectionState& connection(AppDriver& d, SourceType s) { return d.state().connectionStateOf(s)->get(); }

class HostNameConnect : public ::testing::TestWithParam<Target> {};

TEST_P(HostNameConnect, LocalhostReachesTheStandIn) {
    const Target& t = GetParam();
    std::shared_ptr<void> standIn;
    const std::uint16_t port = t.start(standIn);
    ASSERT_NE(port, 0) << "the stand-in did not start";

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    typeAddress(d, t, "localhost:" + std::to_string(port));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ((d.state().*t.host).get(), "localhost") << "the row keeps the name as typed";

    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return connection(d, t.source).kind() == Kind::streaming || connection(d, t.source).isError(); },
                         std::chrono::seconds(60)));
    EXPECT_EQ(connection(d, t.source), TesmerConnectionState::streaming()) << connection(d, t.source).description();
    EXPECT_EQ((d.state().*t.host).get(), "localhost") << "the setting keeps the name too";
}

TEST_P(HostNameConnect, ANameWithoutAnAddressSaysCannotResolve) {
    const Target& t = GetParam();
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    typeAddress(d, t, "no-such-host.invalid:50000");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return connection(d, t.source).kind() != Kind::connecting &&
                                         connection(d, t.source).kind() != Kind::disconnected; },
                         std::chrono::seconds(60)));
    ASSERT_TRUE(connection(d, t.source).isError()) << connection(d, t.source).description();
    EXPECT_EQ(connection(d, t.source).message(), "Cannot resolve no-such-host.invalid");

    // What a person sees: the red line under CONNECT in the panel says so.
    ASSERT_NE(openSourcePanel(d), nullptr);
    d.frames(2);
    EXPECT_TRUE(sourcePanel(d)->hitRects().count("error")) << "no error line in the panel";
    bool shown = false;
    for (const auto& r : sourcePanel(d)->model().rows())
        if (r.kind == SrcRowKind::errorLine) shown = shown || r.label == "Cannot resolve no-such-host.invalid";
    EXPECT_TRUE(shown);
    d.frames(3);  // the program carries on
}

// The resolver's numeric forms of 127.0.0.1: not a dotted quad and not a name.
const char* const kNumericForms[] = {"127.1", "0x7f.0.0.1", "2130706433", "0177.0.0.1"};

// True when something connected to the listener (the kernel completes a connect to a listening
// socket before anyone accepts it, so a finished connect attempt shows at once).
bool anyoneConnected(const TcpListener& listener) {
    pollfd p{listener.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Typed into the Address row, each numeric form is refused with the rule's message under the
// row, and the setting keeps the host it had.
TEST_P(HostNameConnect, NumericFormsTypedIntoTheAddressRowAreRefused) {
    const Target& t = GetParam();
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    const std::string before = (d.state().*t.host).get();
    typeAddress(d, t, "localhost:50000");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ((d.state().*t.host).get(), "localhost");
    for (const char* form : kNumericForms) {
        ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", std::string(form) + ":50000")) << form;
        EXPECT_EQ((d.state().*t.host).get(), "localhost") << form;
        d.frames(2);
        ASSERT_NE(sourcePanel(d), nullptr);
        EXPECT_TRUE(sourcePanel(d)->hitRects().count("row:" + std::string(kNotAHostText))) << form << ": no message shown";
    }
    // A name typed after them is taken, and the message goes.
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", before.empty() ? "sdr.example:50000" : before + ":50000"));
    EXPECT_EQ((d.state().*t.host).get(), before.empty() ? "sdr.example" : before);
    d.frames(2);
    ASSERT_NE(sourcePanel(d), nullptr);
    EXPECT_FALSE(sourcePanel(d)->hitRects().count("row:" + std::string(kNotAHostText)));
}

// A numeric form that reached the setting some other way is refused again by the connect,
// before any look-up: CONNECT ends in the rule's message and nothing connects to 127.0.0.1.
TEST_P(HostNameConnect, ANumericFormInTheSettingIsRefusedByTheConnect) {
    const Target& t = GetParam();
    std::string error;
    auto listener = TcpListener::listen(*parseIPv4("127.0.0.1"), 0, error);
    ASSERT_TRUE(listener) << error;

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    typeAddress(d, t, "localhost:" + std::to_string(listener->port()));
    ASSERT_FALSE(HasFatalFailure());
    d.state().*t.host = std::string("127.1");
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return connection(d, t.source).kind() != Kind::connecting &&
                                         connection(d, t.source).kind() != Kind::disconnected; },
                         std::chrono::seconds(60)));
    ASSERT_TRUE(connection(d, t.source).isError()) << connection(d, t.source).description();
    EXPECT_EQ(connection(d, t.source).message(), std::string(kNotAHostText) + ": 127.1");
    EXPECT_FALSE(anyoneConnected(*listener)) << "a connection was attempted";
    ASSERT_NE(openSourcePanel(d), nullptr);
    d.frames(2);
    EXPECT_TRUE(sourcePanel(d)->hitRects().count("error")) << "no error line in the panel";
    bool shown = false;
    for (const auto& r : sourcePanel(d)->model().rows())
        if (r.kind == SrcRowKind::errorLine) shown = shown || r.label == std::string(kNotAHostText) + ": 127.1";
    EXPECT_TRUE(shown) << "the error line under CONNECT does not say why";
}

INSTANTIATE_TEST_SUITE_P(Sources, HostNameConnect, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bm
