// The IQout panel's model: what forwarding locks, the format cycle, the port entries, the run
// button against an engine that starts or refuses, and the error line of a start that did not take.
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/function_panels/iq_output_panel.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

// Stands in for the forwarding engine without opening a socket. The model's run() reaches start()
// or stop() here, these write the outcome into AppState, and the tests then read the rows the
// model builds from that state. Setting refuse before run() chooses whether the start takes.
class FakeForward : public ForwardEngine {
public:
    std::string refuse;  // why the next start does not take; empty: it takes
    int starts = 0, stops = 0;
    // Holds the port captured when a ZMQ start takes. It stays empty over UDP and is emptied by
    // stop(), so it can differ from the port typed into the state meanwhile.
    std::optional<std::uint16_t> listening;
    void start(AppState& a) override {
        ++starts;
        // Must be settled before the next check, which records a publisher port only for a start
        // that took.
        a.forwardEnabled = refuse.empty();
        if (a.forwardEnabled.get() && a.forwardTransport.get() == ForwardTransport::zmq)
            listening = static_cast<std::uint16_t>(a.forwardZMQPort.get());
    }
    void stop(AppState& a) override {
        ++stops;
        a.forwardEnabled = false;
        // Both counters go back to zero with the stop, so the next run counts afresh.
        a.forwardPacketCount = 0;
        a.forwardByteCount = 0;
        listening.reset();
    }
    // The same text decides the failure and explains it, so a start that took reports an empty
    // reason.
    std::string refusal() const override { return refuse; }
    std::optional<std::uint16_t> publisherPort() const override { return listening; }
};

class IQOutPanelTest : public UIStateTest {
protected:
    // Declared before m because members are initialised in declaration order and m is built from
    // e.
    FakeForward e;
    IQOutPanelModel m{a, e};
    bool has(const std::string& label) { return findRow(m.rows(), label) != nullptr; }
    std::string value(const std::string& label) {
        // The rows stay in a local because the pointer found in them is read after the lookup
        // statement ends.
        const auto rows = m.rows();
        const FRow* r = findRow(rows, label);
        // The marker keeps a missing row distinct from a row whose value is empty.
        return r ? r->value : "<absent>";
    }
};

TEST_F(IQOutPanelTest, FormatCycleAndTransportRows) {
    // Four steps make the full circle: the last name is the mode a fresh state starts with.
    for (const char* next : {"VRT2048-CS16LE", "VRT180-CF32LE", "VRT1024-CF32LE", "VRT360-CS16LE"}) {
        m.cycleMode();
        EXPECT_EQ(a.forwardMode.get(), next);
    }
    a.forwardMode = std::string("bogus");
    EXPECT_NE(findButton(m.rows(), "bogus"), nullptr) << "an unknown name is shown as it is";
    // A mode outside the cycle has no successor, so stepping from it lands on VRT360-CS16LE.
    m.cycleMode();
    EXPECT_EQ(a.forwardMode.get(), "VRT360-CS16LE");
    for (const char* z : {"Bind port", "Format", "Subscribers"}) EXPECT_FALSE(has(z)) << z;
    m.chooseTransport(ForwardTransport::zmq);
    EXPECT_EQ(value("Format"), "VRT10000-CS16LE");
    EXPECT_TRUE(has("IP"));
    EXPECT_TRUE(has("Port"));
    // Entries run in order on one model, and each bad text meets a port of 5555 and must leave
    // 5555. Accepted ports run from 1 to 65535: 0 and 65536 fall just outside. Surrounding spaces
    // and a leading plus are allowed, while trailing letters spoil the whole entry.
    const std::vector<std::pair<std::string, std::int64_t>> bind{{" 5555 ", 5555}, {"0", 5555}, {"65536", 5555}, {"-1", 5555},
                                                                  {"12ab", 5555},  {"", 5555},  {"   ", 5555},  {"65535", 65535}, {"+1", 1}};
    for (const auto& [t, p] : bind) {
        m.commitBindPort(t);
        EXPECT_EQ(a.forwardZMQPort.get(), p) << t;
    }
}

TEST_F(IQOutPanelTest, UDPPortOutsideItsRangeIsRefusedWithAReason) {
    // The flag says whether an error must be showing afterwards. 70000 leaves the 50002 committed
    // before it and sets the error; 65535, coming after three refusals, must also clear it.
    const std::vector<std::tuple<std::string, std::int64_t, bool>> ports{
        {"50002", 50002, false}, {"70000", 50002, true}, {"0", 50002, true}, {"abc", 50002, true}, {"65535", 65535, false}};
    for (const auto& [t, p, error] : ports) {
        m.commitPort(t);
        EXPECT_EQ(a.forwardPort.get(), p) << t;
        EXPECT_EQ(!m.error().empty(), error) << t;
    }
    m.commitAddress("not-an-ip");
    EXPECT_EQ(a.forwardIP.get(), "127.0.0.1");
    // The error is a row whose label is the whole message, so has() can look it up by its text.
    EXPECT_TRUE(has("\"not-an-ip\" is not an IPv4 address"));
    m.commitAddress("192.168.1.20");
    EXPECT_EQ(a.forwardIP.get(), "192.168.1.20");
    EXPECT_TRUE(m.error().empty());
}

TEST_F(IQOutPanelTest, RunButtonShowsWhatTheEngineDid) {
    EXPECT_EQ(findButton(m.rows(), "STOPPED")->color, AppTheme::labelMedium);
    m.run();
    EXPECT_EQ(e.starts, 1);
    EXPECT_TRUE(a.forwardEnabled.get());
    // The fake engine never counts traffic, so the test sets the counters by hand. 1572864 bytes
    // is 1.5 times 1048576, hence "1.5 MB".
    a.forwardPacketCount = 12;
    a.forwardByteCount = 1572864;
    EXPECT_EQ(findButton(m.rows(), "RUNNING")->color, StandardColor::green);
    EXPECT_EQ(value("Packets"), "12");
    EXPECT_EQ(value("Sent"), "1.5 MB");
    EXPECT_EQ(value("Dest"), "127.0.0.1:50001");
    // Locked while running.
    m.chooseTransport(ForwardTransport::zmq);
    m.cycleMode();
    m.commitPort("50009");
    m.commitAddress("10.0.0.1");
    // The four edits above are dropped while forwarding runs, so the state still holds its
    // starting values.
    EXPECT_EQ(a.forwardTransport.get(), ForwardTransport::udp);
    EXPECT_EQ(a.forwardMode.get(), "VRT360-CS16LE");
    EXPECT_EQ(a.forwardPort.get(), 50001);
    EXPECT_EQ(a.forwardIP.get(), "127.0.0.1");
    // The row remains visible while locked; only its enabled flag changes.
    EXPECT_FALSE(findRow(m.rows(), "IP")->enabled);
    m.commitBindPort("5000");
    EXPECT_EQ(a.forwardZMQPort.get(), 5000) << "the bind port stays editable";
    // run() is a toggle: with forwarding enabled it calls stop() instead of a second start().
    m.run();
    EXPECT_EQ(e.stops, 1);
    EXPECT_FALSE(has("Packets"));

    // Starts that do not take: STOPPED stays and one line gives the engine's reason.
    for (const std::string reason : {"No IQ source to forward: start a receiver or play a recording",
                                     "Multi-channel sources are not forwarded (Tesmer 4CH Coherent)",
                                     "ZMQ publisher could not listen on port 5000", "UDP forwarder could not start"}) {
        e.refuse = reason;
        // A refused start leaves forwarding off, so each pass through the loop is another start
        // attempt and not a stop.
        m.run();
        EXPECT_FALSE(a.forwardEnabled.get());
        EXPECT_NE(findButton(m.rows(), "STOPPED"), nullptr);
        EXPECT_TRUE(has(reason)) << reason;
    }
    e.refuse.clear();
    // A start that takes removes the reason left by the last refusal.
    m.run();
    EXPECT_TRUE(m.error().empty());
}

TEST_F(IQOutPanelTest, DestShowsThePublishersPortOverZMQ) {
    m.chooseTransport(ForwardTransport::zmq);
    m.commitBindPort("50200");
    m.run();
    ASSERT_TRUE(a.forwardEnabled.get());
    EXPECT_EQ(value("Dest"), "tcp://127.0.0.1:50200") << "not the UDP destination";
    // A bind port typed while it runs waits for the next start; the row keeps the port in use.
    m.commitBindPort("50300");
    // The state now says 50300 while the engine still reports 50200, so the row has to take its
    // port from publisherPort().
    EXPECT_EQ(value("Dest"), "tcp://127.0.0.1:50200");
    // The shown host follows this flag at once, without a restart; the port is unaffected.
    a.servicesOpenToNetwork = true;
    EXPECT_EQ(value("Dest"), "tcp://0.0.0.0:50200");
    // This run stops the publisher, which also lifts the lock that would otherwise make the
    // transport change below do nothing.
    m.run();
    EXPECT_FALSE(has("Dest"));
    // Back on UDP the row shows the destination again.
    m.chooseTransport(ForwardTransport::udp);
    m.run();
    EXPECT_EQ(value("Dest"), "127.0.0.1:50001");
}

}  // namespace
}  // namespace bm
