// The keep-alive control clients (compact and single/2-channel models) against the simulator.
#include "sources/network/pavlix_connection.h"
#include "sources/network/wenhart_connection.h"
#include "support/log_capture.h"
#include "support/wait.h"

#include "receiver_sim/receiver_sim.h"
#include "sources/network/net_test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace bm {
namespace {

using namespace std::chrono_literals;
using sim::ReceiverSim;

// Generous for replies that do come (tests share the machine and may run under TSan); a test
// with a silent device waits this long for each miss.
ControlTimeouts fastTimeouts() {
    // These are upper bounds: a reply that arrives ends its wait early, so only silence costs the
    // full time. tickOnce waits 10 s for one tick and needs that to stay well above io, so raise
    // both together.
    ControlTimeouts t;
    t.connectWait = 2000ms;
    t.io = 2000ms;
    t.drain = 200ms;
    t.retryPause = 20ms;
    return t;
}

// What differs between the two clients, for the typed tests.
template <typename C>
struct Model;
// The log checks compare whole strings, so prefix has to match what the client writes, colon and
// trailing space included.
template <>
struct Model<WenhartConnection> {
    static constexpr sim::SimModel sim = sim::SimModel::wenhart;
    static constexpr const char* prefix = "Wenhart: ";
    static std::uint64_t setFrequency(WenhartConnection& c, std::uint64_t hz) { return c.setFrequency(hz); }
    static bool setGain(WenhartConnection& c, int db) { return c.setGain(db); }
};
// This client's setters also take a channel number. The typed tests pass 0 throughout;
// ChannelByteAndOpenExchange covers another value.
template <>
struct Model<PavlixConnection> {
    static constexpr sim::SimModel sim = sim::SimModel::pavlix;
    static constexpr const char* prefix = "Pavlix: ";
    static std::uint64_t setFrequency(PavlixConnection& c, std::uint64_t hz) { return c.setFrequency(hz, 0); }
    static bool setGain(PavlixConnection& c, int db) { return c.setGain(db, 0); }
};

template <typename C>
class KeepaliveClientTest : public ::testing::Test {
protected:
    using M = Model<C>;
    // The observer is set before any connect, so no state change is missed. It runs on whichever
    // thread changes the state, and a loss is found by the keep-alive while the test thread waits,
    // hence the lock around observed.
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        client.setStateObserver([this](const TesmerConnectionState& s) {
            std::lock_guard lock(statesMutex);
            observed.push_back(s);
        });
    }
    // The observer writes to statesMutex and observed, which are declared after client and so
    // destroyed before it. Disconnecting here ends the keep-alive while both still exist.
    void TearDown() override {
        client.disconnect();
    }
    void connectAndStream() {
        ASSERT_TRUE(client.connect("127.0.0.1", sim.port())) << log.all();
        ASSERT_TRUE(client.startStreaming());
    }
    // Searches the whole history, so it holds even when the client has moved on to another state
    // since. It shows that the observer was called, which client.state() alone cannot.
    bool observedState(const TesmerConnectionState& s) {
        std::lock_guard lock(statesMutex);
        return std::find(observed.begin(), observed.end(), s) != observed.end();
    }
    std::string line(const std::string& text) const { return std::string(M::prefix) + text; }
    // Moves the fake clock by a second and waits (real time) until the tick it triggers has
    // run to the end; the step is repeated if no tick came of it.
    void tickOnce(int expectedRequests) { tickOnce(client, expectedRequests); }
    // expectedRequests is the total the simulator has counted since it started, not the number for
    // this tick: the third tick of a test passes 3. A clock step that set off two requests would
    // therefore fail the last check.
    void tickOnce(C& c, int expectedRequests) {
        // Read before the clock moves; read afterwards, it could already include the new tick, and
        // the wait would then look for one more.
        const std::uint64_t before = c.keepaliveTicks();
        bool ran = false;
        for (int tries = 0; tries < 10 && !ran; ++tries) {
            clock.advance(1s);
            // Beyond a silent device's 2 s time-out, so a slow tick is not taken for a merged one.
            ran = bmtest::waitFor([&] { return c.keepaliveTicks() > before; }, 10000ms);
        }
        ASSERT_TRUE(ran) << "no keep-alive tick ran";
        EXPECT_EQ(sim.count(0x0005), expectedRequests);
    }

    bmtest::LogCapture log;
    ManualClock clock;
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number
    // comes from sim.port() once start() has succeeded.
    ReceiverSim sim{sim::ReceiverSimConfig{M::sim, "", "KV000042", "127.0.0.1", 0}};
    // Declared after the clock and the simulator, so it is destroyed before either of them.
    C client{clock, fastTimeouts()};
    std::mutex statesMutex;
    std::vector<TesmerConnectionState> observed;
};

using Clients = ::testing::Types<WenhartConnection, PavlixConnection>;
class ClientNames {
public:
    // GoogleTest calls this for each type to name the suite instance. Every type but the first
    // gets "Pavlix", so a third client needs a branch of its own here.
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, WenhartConnection> ? "Wenhart" : "Pavlix";
    }
};
// Runs each TYPED_TEST below once per type in Clients. A type added there also needs a Model
// specialisation, because the primary template is declared but not defined.
TYPED_TEST_SUITE(KeepaliveClientTest, Clients, ClientNames);

TYPED_TEST(KeepaliveClientTest, FullConnectSequence) {
    auto& c = this->client;
    // Must come before connect: the simulator sends these messages when it accepts the connection.
    this->sim.setUnsolicitedOnConnect(2);
    ASSERT_TRUE(c.connect("127.0.0.1", this->sim.port()));
    EXPECT_EQ(c.state(), TesmerConnectionState::connected());
    // Both unsolicited messages (2 × 6 bytes) queued: a late one would miss the drain.
    ASSERT_TRUE(bmtest::waitFor([&] { return bmtest::bytesQueuedFrom(this->sim.port()) == 12; }));
    // Takes both messages off the socket before the first query, so that what queryDeviceInfo
    // reads next is the reply to its own request.
    c.drainUnsolicited();
    EXPECT_TRUE(this->log.contains(this->line("Drained 2 unsolicited message(s)"))) << this->log.all();
    c.queryDeviceInfo();
    EXPECT_EQ(c.deviceName(), this->sim.deviceName());
    EXPECT_EQ(c.serialNumber(), "KV000042");
    EXPECT_EQ(c.setSampleRate(614'400), 614'400u);
    EXPECT_EQ(c.actualSampleRate(), 614'400u);
    EXPECT_EQ(TestFixture::M::setFrequency(c, 7'074'000), 7'074'000u);
    EXPECT_EQ(c.queryFrequency(), 7'074'000u);
    EXPECT_TRUE(TestFixture::M::setGain(c, -12));
    EXPECT_EQ(c.actualGain(), -12);
    EXPECT_TRUE(this->log.contains(this->line("Gain set → requested -12 dB, confirmed -12 dB")));
    ASSERT_TRUE(c.startStreaming());
    EXPECT_EQ(c.state(), TesmerConnectionState::streaming());
    EXPECT_TRUE(this->sim.snapshot().streaming);
    // The fake clock stands still in this test, so no keep-alive request gets between the
    // exchanges; only starting and ending the keep-alive is checked.
    c.startKeepalive();
    EXPECT_TRUE(c.keepaliveRunning());
    EXPECT_TRUE(c.stopStreaming());
    EXPECT_EQ(c.state(), TesmerConnectionState::connected());
    EXPECT_FALSE(this->sim.snapshot().streaming);
    c.disconnect();
    EXPECT_FALSE(c.keepaliveRunning());
    EXPECT_EQ(c.state(), TesmerConnectionState::disconnected());
    // Disconnecting also clears what was read from the device, so an old name cannot be shown for
    // the next one.
    EXPECT_EQ(c.deviceName(), "");
}

TYPED_TEST(KeepaliveClientTest, KeepaliveFollowsTheClock) {
    this->connectAndStream();
    // An arbitrary value that is easy to recognise: finding it in lastStatusByte shows that the
    // reply was read and not merely that a request went out.
    this->sim.setKeepaliveStatus(0x42);
    this->client.startKeepalive();
    // 999 ms must give no request and the next millisecond exactly one, which pins the period to
    // one second of the injected clock. The real sleep gives a tick that came too early time to
    // show up.
    this->clock.advance(999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(this->sim.count(0x0005), 0);
    this->clock.advance(1ms);
    ASSERT_TRUE(bmtest::waitFor([&] { return this->sim.count(0x0005) == 1; }));
    ASSERT_TRUE(bmtest::waitFor([&] { return this->client.lastStatusByte() == 0x42; }));
    // The simulator counts a request before the client has finished the tick. Without this wait,
    // tickOnce could read the tick count too early and take the end of this tick for the next one.
    ASSERT_TRUE(bmtest::waitFor([&] { return this->client.keepaliveTicks() == 1; }));
    for (int i = 2; i <= 4; ++i) this->tickOnce(i);
    // A long stall gives one late tick, not a burst of the missed ones.
    std::this_thread::sleep_for(20ms);
    // Five periods pass in one step, yet the total goes from 4 to 5, not to 9.
    this->clock.advance(5s);
    ASSERT_TRUE(bmtest::waitFor([&] { return this->sim.count(0x0005) == 5; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(this->sim.count(0x0005), 5);
    EXPECT_EQ(this->client.state(), TesmerConnectionState::streaming());
    this->client.stopKeepalive();
    // Three more periods after the stop must leave the total at 5.
    this->clock.advance(3s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(this->sim.count(0x0005), 5);
}

TYPED_TEST(KeepaliveClientTest, SilentDeviceIsDeclaredLost) {
    // The time-out that makes a miss is also what an answered request has: a shorter one let a
    // loaded machine turn answers into misses.
    TypeParam& c = this->client;
    ASSERT_TRUE(c.connect("127.0.0.1", this->sim.port()));
    ASSERT_TRUE(c.startStreaming());
    c.startKeepalive();
    this->tickOnce(c, 1);
    // The simulator still receives and counts requests while it does not answer, so the expected
    // totals keep rising. Each unanswered tick takes the full io time-out of 2 s in real time.
    this->sim.setAnswering(false);
    this->tickOnce(c, 2);
    EXPECT_EQ(c.keepaliveMissCount(), 1);
    this->tickOnce(c, 3);
    EXPECT_EQ(c.keepaliveMissCount(), 2);
    // One answered request resets the count.
    this->sim.setAnswering(true);
    this->tickOnce(c, 4);
    EXPECT_EQ(c.keepaliveMissCount(), 0);
    EXPECT_EQ(c.state(), TesmerConnectionState::streaming());

    // The two misses before the answered request no longer count, so three new ones are needed:
    // ticks 5 and 6 give counts 1 and 2, and tick 7 loses the connection.
    this->sim.setAnswering(false);
    for (int i = 5; i <= 7; ++i) {
        this->tickOnce(c, i);
        // After the seventh tick the connection is given up, so the count is checked only for the
        // two misses before it.
        if (i < 7) {
            EXPECT_EQ(c.keepaliveMissCount(), i - 4);
        }
    }
    const auto lost = TesmerConnectionState::error("Connection lost");
    ASSERT_TRUE(bmtest::waitFor([&] { return c.state() == lost; }));
    EXPECT_FALSE(c.isConnected());
    EXPECT_TRUE(this->observedState(lost));  // the loss reaches whoever shows the source's state
    EXPECT_TRUE(bmtest::waitFor([&] { return !c.keepaliveRunning(); }));
    EXPECT_TRUE(this->log.contains(this->line("Keepalive failed 3 times — connection lost")));
    // Five more periods bring no eighth request: the loss has ended the keep-alive itself, not
    // just changed the state.
    this->clock.advance(5s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(this->sim.count(0x0005), 7);
}

TYPED_TEST(KeepaliveClientTest, NakedKeepaliveCountsAsMiss) {
    this->connectAndStream();
    // A refusal is a reply, but it counts towards the same limit of three as silence does, without
    // waiting for a time-out.
    this->sim.setNak(0x0005, true);
    this->client.startKeepalive();
    for (int i = 1; i <= 3; ++i) this->tickOnce(i);
    ASSERT_TRUE(bmtest::waitFor(
        [&] { return this->client.state() == TesmerConnectionState::error("Connection lost"); }));
    EXPECT_EQ(this->log.count(this->line("NAK for CI 0x5")), 3);
}

TYPED_TEST(KeepaliveClientTest, PeerCloseDuringKeepaliveIsAnError) {
    this->connectAndStream();
    this->client.startKeepalive();
    this->sim.setCloseOn(0x0005, true);
    // One tick is enough here, unlike the three misses needed for a silent device: a closed socket
    // is certain at once and gets its own error text. The tick is still counted although its
    // exchange failed.
    this->tickOnce(1);
    const auto closed = TesmerConnectionState::error("Connection closed by device");
    ASSERT_TRUE(bmtest::waitFor([&] { return this->client.state() == closed; })) << this->log.all();
    EXPECT_TRUE(this->observedState(closed));
    EXPECT_FALSE(this->client.isConnected());
}

TYPED_TEST(KeepaliveClientTest, NakFailsSetters) {
    ASSERT_TRUE(this->client.connect("127.0.0.1", this->sim.port()));
    // Sets a confirmed value first, so that the refused -20 below can be seen to leave actualGain
    // at -3.
    ASSERT_TRUE(TestFixture::M::setGain(this->client, -3));
    this->sim.setNak(0x0038, true);
    EXPECT_FALSE(TestFixture::M::setGain(this->client, -20));
    EXPECT_EQ(this->client.actualGain(), -3);
    EXPECT_TRUE(this->log.contains(this->line("NAK for CI 0x38")));
    EXPECT_TRUE(this->log.contains(this->line("Gain set FAILED")));
    this->sim.setNak(0x0020, true);
    // The setter returns the frequency in effect, and 0 stands for failure.
    EXPECT_EQ(TestFixture::M::setFrequency(this->client, 1'000'000), 0u);
    EXPECT_TRUE(this->log.contains(this->line("Freq set FAILED")));
    this->sim.setNak(0x0018, true);
    EXPECT_FALSE(this->client.startStreaming());
    EXPECT_EQ(this->client.state(), TesmerConnectionState::error("Start streaming failed"));
    // Start and stop use the same item 0x0018, so the refusal set above fails the stop as well.
    EXPECT_FALSE(this->client.stopStreaming());
}

TYPED_TEST(KeepaliveClientTest, StoresTheClampedGainThatWasSent) {
    ASSERT_TRUE(this->client.connect("127.0.0.1", this->sim.port()));
    // From here replies confirm without repeating the value, so the client can only store what it
    // sent. That has to be the clamped number, not the requested one.
    this->sim.setBareAcks(true);
    const std::pair<int, int> cases[] = {{-200, -128}, {300, 127}, {-40, -40}};
    for (auto [requested, sent] : cases) {
        ASSERT_TRUE(TestFixture::M::setGain(this->client, requested));
        // The gain travels as one signed byte at the end of the message, so it is clamped to
        // -128..127. Read back through int8_t, 0x80 is -128 and 0x7F is 127.
        EXPECT_EQ(static_cast<std::int8_t>(this->sim.received().back().back()), sent);
        EXPECT_EQ(this->client.actualGain(), sent) << requested;
    }
    EXPECT_TRUE(this->log.contains(this->line("Gain set → -128 dB (assumed)")));
    // A bare acknowledgement of a frequency is taken as the requested value.
    EXPECT_EQ(TestFixture::M::setFrequency(this->client, 10'000'000), 10'000'000u);
    EXPECT_TRUE(this->log.contains(this->line("Freq set → 10000000 Hz (assumed)")));
}

TYPED_TEST(KeepaliveClientTest, StopWithoutStartKeepsConnected) {
    ASSERT_TRUE(this->client.connect("127.0.0.1", this->sim.port()));
    EXPECT_TRUE(this->client.stopStreaming());
    EXPECT_EQ(this->client.state(), TesmerConnectionState::connected());
    // The stop request goes out even though nothing was started. The message begins with its own
    // length, 6, then the item 0x0018, both low byte first.
    EXPECT_EQ(this->sim.received().back(), (Bytes{0x06, 0x00, 0x18, 0x00, 0x00, 0x01}));
}

TYPED_TEST(KeepaliveClientTest, DrainStopsAfterTenMessages) {
    this->sim.setUnsolicitedOnConnect(12);
    ASSERT_TRUE(this->client.connect("127.0.0.1", this->sim.port()));
    ASSERT_TRUE(bmtest::waitFor([&] { return bmtest::bytesQueuedFrom(this->sim.port()) == 12 * 6; }));
    // Twelve messages of 6 bytes are queued and the drain takes ten. The limit keeps a device that
    // never stops talking from holding the client here for good.
    this->client.drainUnsolicited();
    EXPECT_EQ(this->log.count(this->line("Drained unsolicited CI=0x9")), 10);
    EXPECT_TRUE(this->log.contains(this->line("Drained 10 unsolicited message(s)")));
    // The other two are still queued: the flush finds them (2 × 6 bytes).
    this->client.flushReceiveBuffer();
    EXPECT_TRUE(this->log.contains(this->line("Flushed 12 stale bytes from TCP buffer")));
}

TYPED_TEST(KeepaliveClientTest, ReconnectClosesTheOldConnection) {
    ASSERT_TRUE(this->client.connect("127.0.0.1", this->sim.port()));
    this->client.startKeepalive();
    // Connects again without a disconnect in between: the client itself has to end the old
    // keep-alive and close the old socket.
    ASSERT_TRUE(this->client.connect("127.0.0.1", this->sim.port()));
    EXPECT_FALSE(this->client.keepaliveRunning());
    // Waits because the simulator notices the closed socket on its own side, some time after
    // connect has returned here.
    ASSERT_TRUE(bmtest::waitFor([&] {
        const auto s = this->sim.snapshot();
        return s.connectionsAccepted == 2 && s.openConnections == 1;
    }));
}

TYPED_TEST(KeepaliveClientTest, DisconnectDoesNotWaitForASilentDevice) {
    ControlTimeouts slow = fastTimeouts();
    slow.io = 30s;  // far beyond the bound below, even on a loaded machine
    // A second client with its own time-outs on the fixture's clock. The fixture's own client
    // never connects in this test, so the request counted below is this one's.
    TypeParam patient(this->clock, slow);
    ASSERT_TRUE(patient.connect("127.0.0.1", this->sim.port()));
    ASSERT_TRUE(patient.startStreaming());
    patient.startKeepalive();
    this->sim.setAnswering(false);
    this->clock.advance(1s);  // the tick now waits on the device, holding the exchange lock
    // Without this wait, disconnect could run before the request was sent, and the test would pass
    // without ever meeting a blocked tick.
    ASSERT_TRUE(bmtest::waitFor([&] { return this->sim.count(0x0005) == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    patient.disconnect();
    // A disconnect that waited for the reply would take about 30 s, so 10 s tells the two apart
    // with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(patient.state(), TesmerConnectionState::disconnected());
    EXPECT_FALSE(patient.keepaliveRunning());
}

TEST(PavlixConnectionTest, ChannelByteAndOpenExchange) {
    bmtest::LogCapture log;
    ReceiverSim sim(sim::ReceiverSimConfig{sim::SimModel::pavlix, "", "P1", "127.0.0.1", 0});
    ASSERT_TRUE(sim.start());
    PavlixConnection c(Clock::real(), fastTimeouts());
    ASSERT_TRUE(c.connect("127.0.0.1", sim.port()));
    EXPECT_EQ(c.setFrequency(5'000'000, 255), 5'000'000u);
    // Length 10, item 0x0020, channel 0xFF, then the frequency in five bytes, low byte first:
    // 5,000,000 is 0x4C4B40, sent as 40 4B 4C 00 00.
    EXPECT_EQ(sim.received().back(), (Bytes{0x0A, 0x00, 0x20, 0x00, 0xFF, 0x40, 0x4B, 0x4C, 0x00, 0x00}));
    ASSERT_TRUE(c.setGain(-6, 255));
    EXPECT_EQ(sim.snapshot().gainChannel, 255);
    // The engine's own channel-mode item through the open exchange.
    const auto r = c.sendAndReceive(0x0019, Bytes{0x01}, 0);
    // The result holds the payload alone, here one byte, with the message header removed. A
    // refused item gives an empty optional instead, as the next exchange shows.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Bytes{0x01});
    sim.setNak(0x0044, true);
    EXPECT_FALSE(c.sendAndReceive(0x0044, Bytes{0x00}, 0).has_value());
    c.disconnect();
}

TEST(WenhartConnectionTest, AntennaPortAndPacketSize) {
    bmtest::LogCapture log;
    ReceiverSim sim(sim::ReceiverSimConfig{sim::SimModel::wenhart, "", "W1", "127.0.0.1", 0});
    ASSERT_TRUE(sim.start());
    WenhartConnection c(Clock::real(), fastTimeouts());
    ASSERT_TRUE(c.connect("127.0.0.1", sim.port()));
    ASSERT_TRUE(c.setAntennaPort(300));
    // The port is sent as one byte, so 300 is clamped to 255 (0xFF) and -4 to 0. The log line
    // shows the requested 300, not the byte that was sent.
    EXPECT_EQ(sim.received().back(), (Bytes{0x06, 0x00, 0x30, 0x00, 0x00, 0xFF}));
    EXPECT_TRUE(log.contains("Wenhart: Antenna port → 300"));
    ASSERT_TRUE(c.setAntennaPort(-4));
    EXPECT_EQ(sim.snapshot().antennaPort, 0);
    ASSERT_TRUE(c.setPacketSize(false));
    // The code runs opposite to the flag: small packets (false) are 1 and large ones (true) are 0.
    EXPECT_EQ(sim.snapshot().packetSizeCode, 1);
    EXPECT_TRUE(log.contains("Wenhart: Packet size → small (128)"));
    ASSERT_TRUE(c.setPacketSize(true));
    EXPECT_EQ(sim.snapshot().packetSizeCode, 0);
    // Only this item goes unanswered, so the call fails after the io time-out of 2 s. One missing
    // reply to a setter does not end the connection, as isConnected confirms.
    sim.setSilent(0x00C4, true);
    EXPECT_FALSE(c.setPacketSize(true));
    EXPECT_TRUE(log.contains("Wenhart: readOneMessage — header recv failed"));
    EXPECT_TRUE(log.contains("Wenhart: Packet size set FAILED"));
    EXPECT_TRUE(c.isConnected());
    c.disconnect();
}

}  // namespace
}  // namespace bm
