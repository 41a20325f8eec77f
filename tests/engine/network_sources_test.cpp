// The engine's control of the single-channel network receivers against bm-receiver-sim on
// loopback: connect sequences on the wire, clamps, wrong device, retune bursts, cancelled
// connects, link loss, gain, the active ring and shutdown. The test drains the main queue and
// runs the per-frame tick the way the frame loop does.
#include "engine/control/network_sources.h"
#include "engine/display_engine.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "receiver_sim/receiver_sim.h"
#include "receiver_sim/udp_streamer.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/child_process.h"

#include "receiver_sim_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <complex>
#include <functional>
#include <mutex>
#include <string>
#include <numbers>
#include <thread>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;
using sim::ReceiverSim;
using sim::ReceiverSimConfig;
using sim::SimModel;

constexpr std::uint8_t kSet = 0, kQuery = 1;

struct Item {
    std::uint16_t code;
    std::uint8_t type;
    bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Item& i) {
    return os << std::hex << "0x" << i.code << (i.type == kSet ? " set" : " query") << std::dec;
}

std::vector<Item> items(const std::vector<Bytes>& messages) {
    std::vector<Item> out;
    for (const Bytes& m : messages) {
        if (m.size() < 4) continue;
        out.push_back({static_cast<std::uint16_t>(m[2] | (m[3] << 8)), static_cast<std::uint8_t>(m[1] >> 5)});
    }
    return out;
}

// The parameters of every message with this item and type, in order.
std::vector<Bytes> paramsOf(const std::vector<Bytes>& messages, std::uint16_t code, std::uint8_t type) {
    std::vector<Bytes> out;
    for (const Bytes& m : messages)
        if (m.size() >= 4 && (m[2] | (m[3] << 8)) == code && (m[1] >> 5) == type) out.emplace_back(m.begin() + 4, m.end());
    return out;
}

std::uint64_t le(const Bytes& b, std::size_t off, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t(b[off + i]) << (8 * i);
    return v;
}

class NetworkSourcesTest : public test::ReceiverSimTest {
protected:
    NetworkSourcesTest() : ReceiverSimTest(10000ms) { useLoopbackTimeouts(engine.networkSources().timeouts); }

    ReceiverSim& startSim(SimModel model, std::string name = {}, bool stream = true) {
        ReceiverSimConfig c;
        c.model = model;
        c.deviceName = std::move(name);
        c.streamData = stream;
        return ReceiverSimTest::startSim(c);
    }
    // Points the source at the simulator and selects it.
    void use(SourceType kind, const ReceiverSim& sim) {
        s.source = kind;
        if (kind == SourceType::tesmer) {
            s.tesmerIP = std::string("127.0.0.1");
            s.tesmerPort = sim.port();
        } else {
            s.pavlixIP = std::string("127.0.0.1");
            s.pavlixPort = sim.port();
        }
    }
    const TesmerConnectionState& state(SourceType kind) { return s.connectionStateOf(kind)->get(); }
    Published<std::string>& address(SourceType kind) { return kind == SourceType::tesmer ? s.tesmerIP : s.pavlixIP; }
    void connect(SourceType kind) { kind == SourceType::tesmer ? engine.connectTesmer(s) : engine.connectPavlix(s); }
    void disconnect(SourceType kind) { kind == SourceType::tesmer ? engine.disconnectTesmer(s) : engine.disconnectPavlix(s); }

    void frame() override {
        MainQueue::shared().drain();
        engine.networkSourcesTick(s);
        engine.sourceWatchdog(s);
    }
    bool streams(SourceType kind) {
        return runFrames([&] { return state(kind) == TesmerConnectionState::streaming(); });
    }
    // Gain sets on the wire: the single-channel model's connect ends with one more half a second
    // after the stream start, so a test waits for all of them before it counts later ones.
    int gainSets(const ReceiverSim& sim) { return static_cast<int>(paramsOf(sim.received(), 0x0038, kSet).size()); }
    bool connectGainsSent(SourceType kind, const ReceiverSim& sim) {
        const int expected = kind == SourceType::tesmer ? 1 : 4;
        return runFrames([&] { return gainSets(sim) >= expected; });
    }

};

// --- connect on the wire ------------------------------------------------------------------------

TEST_F(NetworkSourcesTest, TesmerConnectSendsItsItemsInOrderAndStreamsIntoTheRing) {
    ReceiverSim& sim = startSim(SimModel::tesmer);
    use(SourceType::tesmer, sim);
    s.tesmerSampleRateIndex = 8;  // 2 MS/s
    s.tesmerPacketMode = TesmerPacketMode::sv256;
    s.span = 2e6;
    s.centerFrequency = 7.1e6;
    s.tesmerGainIndex = 1;  // -5 dB, the device's nearest step is 0

    connect(SourceType::tesmer);
    ASSERT_TRUE(streams(SourceType::tesmer)) << state(SourceType::tesmer).description();

    const std::vector<Item> expected = {
        {0x0001, kQuery}, {0x0002, kQuery}, {0x0020, kQuery}, {0x00B8, kQuery}, {0x00B8, kSet}, {0x0020, kSet},
        {0x0020, kQuery}, {0x0038, kSet},   {0x0018, kSet},   {0x00C6, kSet},   {0x00C4, kSet}, {0x0018, kSet},
    };
    EXPECT_EQ(items(sim.received()), expected);
    const auto snap = sim.snapshot();
    EXPECT_EQ(snap.sampleRateHz, 2'000'000u);
    EXPECT_EQ(snap.frequencyHz, 7'100'000u);
    EXPECT_EQ(snap.gainDb, 0);
    EXPECT_TRUE(snap.streaming);
    EXPECT_EQ(s.tesmerDeviceName.get(), "TESMER-SDR");
    EXPECT_EQ(s.sampleRate.get(), 2e6);
    EXPECT_EQ(s.centerFrequency.get(), 7.1e6);
    EXPECT_TRUE(s.isRunning.get());

    IQRingBuffer* ring = engine.activeRingBuffer(s);
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(runFrames([&] { return s.tesmerPacketsReceived.get() > 10; })) << "statistics published";
    // The first statistics can be published a few packets in, before the ring holds a block.
    ASSERT_TRUE(runFrames([&] { return ring->samplesReceived() >= 8192; }));
    // The simulator's carrier sits 100 kHz above the centre.
    std::vector<float> iq(2 * 8192);
    ASSERT_EQ(ring->readDirect(8192, iq.data()), 8192);
    auto power = [&](double hz) {
        std::complex<double> acc;
        for (int k = 0; k < 8192; ++k) {
            const double ph = -2 * std::numbers::pi * hz * k / 2e6;
            acc += std::complex<double>(iq[2 * k], iq[2 * k + 1]) * std::polar(1.0, ph);
        }
        return std::norm(acc);
    };
    EXPECT_GT(power(100e3), 1000 * power(-300e3));
}

TEST_F(NetworkSourcesTest, ARetuneDuringTheStreamStartWaitsForTheConnectToEnd) {
    ReceiverSim& sim = startSim(SimModel::tesmer, {}, false);
    use(SourceType::tesmer, sim);
    s.tesmerSampleRateIndex = 8;
    s.span = 2e6;
    s.centerFrequency = 7.1e6;
    sim.setReplyDelay(0x00C6, 300);  // inside the stream start, with the receiver already running
    connect(SourceType::tesmer);
    ASSERT_TRUE(runFrames([&] { return sim.count(0x00C6) == 1; }));
    frame();  // the connect's publish, posted before the stream start
    ASSERT_EQ(s.centerFrequency.get(), 7.1e6);
    s.centerFrequency = 7.2e6;
    bool tunedWhileConnecting = false;
    ASSERT_TRUE(runFrames([&] {
        const auto& control = engine.networkSources();
        if (control.phase(SourceType::tesmer) == NetworkSourceControl::Phase::connecting &&
            control.retune(SourceType::tesmer).lastSentFrequency != 7.1e6)
            tunedWhileConnecting = true;
        return state(SourceType::tesmer) == TesmerConnectionState::streaming();
    })) << state(SourceType::tesmer).description();
    EXPECT_FALSE(tunedWhileConnecting);
    ASSERT_TRUE(runFrames([&] { return sim.snapshot().frequencyHz == 7'200'000u; })) << "the newest value goes after";

    // Nothing of the frame loop's came between the connect's own items.
    const std::vector<Item> expected = {
        {0x0001, kQuery}, {0x0002, kQuery}, {0x0020, kQuery}, {0x00B8, kQuery}, {0x00B8, kSet}, {0x0020, kSet},
        {0x0020, kQuery}, {0x0038, kSet},   {0x0018, kSet},   {0x00C6, kSet},   {0x00C4, kSet}, {0x0018, kSet},
        {0x0020, kSet},
    };
    EXPECT_EQ(items(sim.received()), expected);
}

TEST_F(NetworkSourcesTest, PavlixConnectSendsItsItemsInOrderWithTheGainFourTimes) {
    ReceiverSim& sim = startSim(SimModel::pavlix);
    use(SourceType::pavlix, sim);
    s.pavlixSampleRateIndex = 2;  // 1 MS/s
    s.centerFrequency = 7.1e6;
    s.pavlixGainIndex = 2;

    connect(SourceType::pavlix);
    ASSERT_TRUE(streams(SourceType::pavlix)) << state(SourceType::pavlix).description();
    ASSERT_TRUE(connectGainsSent(SourceType::pavlix, sim)) << "the delayed gain re-send";

    std::vector<Item> got = items(sim.received());
    std::erase(got, Item{0x0005, kQuery});  // keep-alives, as time allows
    const std::vector<Item> expected = {
        {0x0019, kSet},   {0x0038, kSet}, {0x0001, kQuery}, {0x0002, kQuery}, {0x0020, kQuery},
        {0x00B8, kQuery}, {0x0044, kSet}, {0x00B8, kSet},   {0x0020, kSet},   {0x0020, kQuery},
        {0x0038, kSet},   {0x0018, kSet}, {0x0038, kSet},   {0x0038, kSet},
    };
    EXPECT_EQ(got, expected);
    for (const Bytes& p : paramsOf(sim.received(), 0x0038, kSet)) EXPECT_EQ(static_cast<std::int8_t>(p[1]), -20);
    EXPECT_EQ(s.sampleRate.get(), 1e6);
    EXPECT_EQ(s.span.get(), 1e6);
    EXPECT_EQ(s.centerFrequency.get(), 7.1e6);
    EXPECT_TRUE(runFrames([&] { return s.pavlixPacketsReceived.get() > 10; }));
}

TEST_F(NetworkSourcesTest, SettingsAreClampedOnTheWire) {
    struct Case {
        SourceType kind;
        double center, span;
        std::int64_t rateIndex, gainIndex;
        std::uint64_t wireFrequency;
        std::uint32_t wireRate;
        int wireGain;
    };
    const Case cases[] = {
        // Below span/2 the 1-channel receiver is tuned to span/2; a gain index past the table is its last entry.
        {SourceType::tesmer, 1e6, 10e6, 8, 9, 5'000'000, 2'000'000, -30},
        {SourceType::tesmer, 20e6, 2e6, 99, 3, 20'000'000, 100'000, -10},
        {SourceType::tesmer, 20e6, 0, -4, -1, 125'000'000, 250'000'000, 0},
        {SourceType::pavlix, 7.1e6, 1e6, 50, 9, 7'100'000, 0 /* the table's last entry */, -30},
        // 0 Hz on the wire (a centre below 0 Hz is held there at a span of 0): the device refuses
        // it, and the connect says so.
        {SourceType::pavlix, -3e6, 0, -1, -2, 0, 2'000'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " centre " << c.center << " rate " << c.rateIndex);
        sims.clear();
        ReceiverSim& sim = startSim(c.kind == SourceType::tesmer ? SimModel::tesmer : SimModel::pavlix, {}, false);
        use(c.kind, sim);
        s.span = c.span;  // first: the span's own rule would raise the centre the connect is to clamp
        s.centerFrequency = c.center;
        if (c.kind == SourceType::tesmer) {
            s.tesmerSampleRateIndex = c.rateIndex;
            s.tesmerGainIndex = c.gainIndex;
        } else {
            s.pavlixSampleRateIndex = c.rateIndex;
            s.pavlixGainIndex = c.gainIndex;
        }
        connect(c.kind);
        if (c.wireFrequency == 0) {
            ASSERT_TRUE(runFrames([&] { return state(c.kind).isError(); })) << state(c.kind).description();
            EXPECT_EQ(state(c.kind), TesmerConnectionState::error("Frequency not accepted by device"));
        } else {
            ASSERT_TRUE(streams(c.kind)) << state(c.kind).description();
        }
        const auto msgs = sim.received();
        const auto freq = paramsOf(msgs, 0x0020, kSet);
        ASSERT_FALSE(freq.empty());
        EXPECT_EQ(le(freq.front(), 1, 5), c.wireFrequency);
        const auto rate = paramsOf(msgs, 0x00B8, kSet);
        ASSERT_FALSE(rate.empty());
        if (c.kind == SourceType::pavlix && c.rateIndex == 50) {
            EXPECT_EQ(le(rate.front(), 1, 4), static_cast<std::uint64_t>(ASCPProtocol::pavlixSampleRates.back()));
        } else {
            EXPECT_EQ(le(rate.front(), 1, 4), c.wireRate);
        }
        const auto gain = paramsOf(msgs, 0x0038, kSet);
        ASSERT_FALSE(gain.empty());
        EXPECT_EQ(static_cast<std::int8_t>(gain.front()[1]), c.wireGain);
        disconnect(c.kind);
        frame();
    }
}

// --- failures and cancellation ----------------------------------------------------------------

class NetworkKindsTest : public NetworkSourcesTest, public testing::WithParamInterface<SourceType> {
protected:
    SimModel model() const { return GetParam() == SourceType::tesmer ? SimModel::tesmer : SimModel::pavlix; }
};

TEST_P(NetworkKindsTest, AnotherModelEndsInWrongDeviceWithTheSocketClosed) {
    const std::string other = GetParam() == SourceType::tesmer ? "ZEMBRA-2" : "TESMER-SDR";
    ReceiverSim& sim = startSim(model(), other);
    use(GetParam(), sim);
    connect(GetParam());
    ASSERT_TRUE(runFrames([&] { return state(GetParam()).isError(); }));
    EXPECT_EQ(state(GetParam()), TesmerConnectionState::error("Wrong device: " + other));
    EXPECT_TRUE(runFrames([&] { return sim.snapshot().openConnections == 0; }));
    EXPECT_EQ(sim.count(0x0018), 0);
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
    // Another connect after the failure goes ahead.
    connect(GetParam());
    EXPECT_TRUE(runFrames([&] { return sim.snapshot().connectionsAccepted == 2; }));
}

// A receiver that reports a frequency no receiver tunes to (here 200 GHz above the request, which
// the 40-bit item can carry) is not believed: the centre stays what was asked.
TEST_P(NetworkKindsTest, AReportedFrequencyOutsideTheTuningRuleLeavesTheCentre) {
    ReceiverSim& sim = startSim(model());
    use(GetParam(), sim);
    s.centerFrequency = 7.1e6;
    sim.setFrequencyErrorOnce(200'000'000'000);
    connect(GetParam());
    ASSERT_TRUE(streams(GetParam())) << state(GetParam()).description();
    EXPECT_EQ(s.centerFrequency.get(), 7.1e6);
}

TEST_P(NetworkKindsTest, RefusedStartOrUnreachableDeviceReportTheirErrors) {
    ReceiverSim& sim = startSim(model());
    sim.setNak(0x0018, true);
    use(GetParam(), sim);
    connect(GetParam());
    ASSERT_TRUE(runFrames([&] { return state(GetParam()).isError(); }));
    EXPECT_EQ(state(GetParam()), TesmerConnectionState::error("Start stream failed"));
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr) << "the receiver is stopped";

    disconnect(GetParam());
    sim.stop();
    connect(GetParam());
    ASSERT_TRUE(runFrames([&] { return state(GetParam()).isError(); }));
    EXPECT_NE(state(GetParam()).message().find("Refused"), std::string::npos) << state(GetParam()).description();
}

// A receiver that does not answer is reported as not answering, with its address, whether it is
// silent from the start or falls silent at a set-up step; one that refuses the step with a NAK is
// still reported as refusing it.
TEST_P(NetworkKindsTest, ASilentReceiverIsNotTakenForOneThatRefuses) {
    struct Case {
        const char* name;
        std::function<void(ReceiverSim&)> fault;
        bool silent;
    };
    const Case cases[] = {
        {"silent throughout", [](ReceiverSim& rx) { rx.setAnswering(false); }, true},
        {"silent at the sample rate", [](ReceiverSim& rx) { rx.setSilent(0x00B8, true); }, true},
        {"refuses the sample rate", [](ReceiverSim& rx) { rx.setNak(0x00B8, true); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverSim& sim = startSim(model());
        c.fault(sim);
        use(GetParam(), sim);
        connect(GetParam());
        ASSERT_TRUE(runFrames([&] { return state(GetParam()).isError(); }, 60s)) << state(GetParam()).description();
        const std::string reason =
            c.silent ? "No response from 127.0.0.1:" + std::to_string(sim.port()) : "Sample rate not accepted by device";
        EXPECT_EQ(state(GetParam()), TesmerConnectionState::error(reason)) << state(GetParam()).description();
        EXPECT_FALSE(s.isRunning.get());
        disconnect(GetParam());
        frame();
    }
}

TEST_P(NetworkKindsTest, DisconnectDuringASlowConnectLeavesTheSourceDisconnected) {
    ReceiverSim& sim = startSim(model());
    sim.setReplyDelay(0x0002, 300);  // the serial number query
    use(GetParam(), sim);
    connect(GetParam());
    ASSERT_TRUE(runFrames([&] { return sim.count(0x0002) == 1; }));
    EXPECT_EQ(state(GetParam()), TesmerConnectionState::connecting());
    disconnect(GetParam());
    runFor(800ms);
    EXPECT_EQ(state(GetParam()), TesmerConnectionState::disconnected());
    EXPECT_EQ(s.connectionStateOf(GetParam())->get().description(), "disconnected");
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
    EXPECT_EQ(sim.count(0x00B8), 0) << "the cancelled sequence went no further";
    EXPECT_EQ(sim.count(0x0018), 0) << "no stream was started";
    EXPECT_TRUE(runFrames([&] { return sim.snapshot().openConnections == 0; }));
    EXPECT_EQ(engine.networkSources().phase(GetParam()), NetworkSourceControl::Phase::idle);
}

TEST_P(NetworkKindsTest, ConnectWhileConnectingOrStreamingDoesNothing) {
    ReceiverSim& sim = startSim(model());
    use(GetParam(), sim);
    connect(GetParam());
    connect(GetParam());
    ASSERT_TRUE(streams(GetParam()));
    connect(GetParam());
    runFor(200ms);
    EXPECT_EQ(sim.snapshot().connectionsAccepted, 1);
    EXPECT_EQ(sim.count(0x0001), 1) << "one device query: one sequence";
    EXPECT_EQ(state(GetParam()), TesmerConnectionState::streaming());
}

TEST_P(NetworkKindsTest, BurstOfRetunesKeepsOneCommandInFlightAndSendsTheLastValue) {
    ReceiverSim& sim = startSim(model(), {}, false);
    use(GetParam(), sim);
    s.centerFrequency = 10e6;
    connect(GetParam());
    ASSERT_TRUE(streams(GetParam()));
    sim.clearReceived();
    sim.setReplyDelay(0x0020, 20);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 30; ++i) {
        s.centerFrequency = 10e6 + i * 1000.0;
        frame();
        std::this_thread::sleep_until(start + i * 100ms / 30);
    }
    // A loaded machine stretches the burst: the bound follows the time it took (about 100 ms).
    const auto burst = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(runFrames([&] { return !engine.networkSources().retune(GetParam()).pending &&
                                       sim.snapshot().frequencyHz == 10'030'000u; }));
    const int sent = sim.count(0x0020);
    // One command started per 20 ms reply during the burst, plus the one in flight at its end
    // and the last value after it.
    const int mostSent = static_cast<int>(burst / 20ms) + 2;
    EXPECT_LE(sent, mostSent) << "at most one command per reply time, never one per change";
    EXPECT_GE(sent, 2);
    EXPECT_EQ(sim.overlappedRequests(), 0);
    EXPECT_EQ(engine.networkSources().retune(GetParam()).lastSentFrequency, 10.03e6);
}

TEST_P(NetworkKindsTest, ALostControlLinkReachesTheState) {
    ReceiverSim& sim = startSim(model());
    use(GetParam(), sim);
    connect(GetParam());
    ASSERT_TRUE(streams(GetParam()));
    sim.dropConnections();
    // The single-channel model notices at its next keep-alive, the 1-channel receiver at its next command.
    if (GetParam() == SourceType::tesmer) s.centerFrequency = s.centerFrequency.get() + 5000;
    ASSERT_TRUE(runFrames([&] { return state(GetParam()).isError(); })) << state(GetParam()).description();
    EXPECT_EQ(engine.networkSources().phase(GetParam()), NetworkSourceControl::Phase::lost);

    // Connecting again takes the dead source down first and streams anew, through
    // disconnected and connecting, in that order.
    std::vector<TesmerConnectionState> seen;
    auto sub = s.connectionStateOf(GetParam())->subscribe([&](const TesmerConnectionState& st) { seen.push_back(st); });
    connect(GetParam());
    EXPECT_TRUE(streams(GetParam()));
    const std::vector<TesmerConnectionState> expected = {TesmerConnectionState::disconnected(),
                                                         TesmerConnectionState::connecting(),
                                                         TesmerConnectionState::streaming()};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sim.snapshot().connectionsAccepted, 2);
}

// Data is taken only from the device, whether the Address row names it by address or by a host
// name (resolved at connect, off the frame loop).
TEST_P(NetworkKindsTest, DataFromAnotherAddressIsIgnored) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ReceiverSim& sim = startSim(model(), {}, false);
        use(GetParam(), sim);
        address(GetParam()) = std::string(host);
        connect(GetParam());
        ASSERT_TRUE(streams(GetParam())) << state(GetParam()).description();
        IQRingBuffer* ring = engine.activeRingBuffer(s);
        ASSERT_NE(ring, nullptr);

        sim::UdpStreamer foreign(sim::StreamConfig{.sampleRate = 0});
        ASSERT_TRUE(foreign.start(sim.port(), 50, {}, "127.0.0.2"));
        foreign.wait();
        runFor(100ms);
        EXPECT_EQ(ring->packetsReceived(), 0);

        sim::UdpStreamer device(sim::StreamConfig{.sampleRate = 0});
        ASSERT_TRUE(device.start(sim.port(), 50, {}, "127.0.0.1"));
        device.wait();
        EXPECT_TRUE(runFrames([&] { return ring->packetsReceived() > 0; }));
        disconnect(GetParam());
        frame();
    }
}

// A host name without an address is refused before any socket is opened, and the source is free
// for the next connect.
TEST_P(NetworkKindsTest, ANameWithoutAnAddressSaysCannotResolve) {
    ReceiverSim& sim = startSim(model(), {}, false);
    use(GetParam(), sim);
    address(GetParam()) = std::string("no-such-host.invalid");
    connect(GetParam());
    ASSERT_TRUE(runFrames([&] { return state(GetParam()).isError(); }, 30000ms));
    EXPECT_EQ(state(GetParam()), TesmerConnectionState::error("Cannot resolve no-such-host.invalid"));
    EXPECT_EQ(sim.snapshot().connectionsAccepted, 0);
    address(GetParam()) = std::string("localhost");
    connect(GetParam());
    EXPECT_TRUE(streams(GetParam())) << state(GetParam()).description();
}

TEST_P(NetworkKindsTest, GainChangesReachTheDeviceOnlyWhileConnected) {
    ReceiverSim& sim = startSim(model(), {}, false);
    use(GetParam(), sim);
    engine.updateRFGain(s);  // nothing to send to yet
    connect(GetParam());
    ASSERT_TRUE(streams(GetParam()));
    ASSERT_TRUE(connectGainsSent(GetParam(), sim));
    sim.clearReceived();
    const bool tesmer = GetParam() == SourceType::tesmer;
    if (tesmer) s.tesmerGainIndex = 5;
    else s.pavlixGainIndex = 2;
    engine.updateRFGain(s);
    ASSERT_TRUE(runFrames([&] { return sim.count(0x0038) == 1; }));
    EXPECT_EQ(sim.snapshot().gainDb, -20);

    s.source = SourceType::testSignal;
    engine.updateRFGain(s);
    runFor(100ms);
    EXPECT_EQ(sim.count(0x0038), 1) << "the test signal has no gain";
}

TEST_P(NetworkKindsTest, ShutdownWhileStreamingStopsTheDeviceAndEveryThread) {
    ReceiverSim& sim = startSim(model());
    use(GetParam(), sim);
    connect(GetParam());
    ASSERT_TRUE(streams(GetParam()));
    ASSERT_NE(engine.activeRingBuffer(s), nullptr);
    ASSERT_TRUE(runFrames([&] { return sim.packetsStreamed() > 20; }));

    engine.shutdown(s);
    EXPECT_FALSE(sim.snapshot().streaming) << "stop streaming sent";
    const auto stops = paramsOf(sim.received(), 0x0018, kSet);
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.back()[1], 0x01);
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr) << "receive thread joined";
    EXPECT_TRUE(runFrames([&] { return sim.snapshot().openConnections == 0; }));
    EXPECT_EQ(state(GetParam()), TesmerConnectionState::streaming()) << "shutdown writes nothing to the state";
}

// A receiver that dies mid-stream, either way it can: killed (its sockets close) or its data path
// stopped with the control connection still open. Either way the source ends in its error state
// within the watchdog's time, says which in the log, clears the run flag and stops every reader
// of its ring; a healthy stream meanwhile is never taken for dead.
TEST_P(NetworkKindsTest, AReceiverThatDiesIsLostAndItsReadersStop) {
    struct Case {
        const char* name;
        std::function<void(ReceiverSim&)> fault;
        const char* why;      // the log line's reason starts so
        const char* message;  // the state's text; empty: any error
    };
    const Case cases[] = {
        {"killed", [](ReceiverSim& rx) { rx.stop(); }, "control", ""},
        {"data stopped", [](ReceiverSim& rx) { rx.stallStreams(); }, "no UDP data for 2 s", "Device lost"},
    };
    std::mutex logMutex;
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) {
        std::lock_guard lock(logMutex);
        lines.emplace_back(l);
    });
    const std::string name = GetParam() == SourceType::tesmer ? "Tesmer" : "Pavlix";
    engine.networkSources().stallTimeout = 2000ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverSim& sim = startSim(model());
        use(GetParam(), sim);
        s.demodMode = DemodMode::am;
        s.isRunning = false;
        connect(GetParam());
        ASSERT_TRUE(streams(GetParam())) << state(GetParam()).description();
        EXPECT_TRUE(s.isRunning.get());
        ASSERT_TRUE(runFrames([&] { return engine.demodRunning(); }));
        runFor(2500ms);  // longer than the watchdog's time: a stream that flows is never lost
        ASSERT_EQ(state(GetParam()), TesmerConnectionState::streaming());

        const std::uint64_t stops = engine.sourceReaderStops;
        c.fault(sim);
        ASSERT_TRUE(runFrames([&] { return state(GetParam()).isError(); })) << state(GetParam()).description();
        frame();
        EXPECT_EQ(engine.sourceReaderStops - stops, 1u) << "the loss stopped the readers other than once";
        if (*c.message) {
            EXPECT_EQ(state(GetParam()).message(), c.message);
        }
        EXPECT_FALSE(s.isRunning.get());
        EXPECT_EQ(engine.networkSources().phase(GetParam()), NetworkSourceControl::Phase::lost);
        EXPECT_FALSE(engine.demodRunning());
        EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
        {
            std::lock_guard lock(logMutex);
            const std::string prefix = "DisplayEngine: " + name + " receiver lost — " + c.why;
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }))
                << "no line starting " << prefix;
            lines.clear();
        }
        disconnect(GetParam());
        frame();
        EXPECT_EQ(state(GetParam()), TesmerConnectionState::disconnected());
    }
    setLogSink({});
}

// The simulator process SIGKILLed mid-stream: the kernel closes its sockets and its data stops.
TEST_P(NetworkKindsTest, AKilledSimulatorProcessIsLostAtOnce) {
    bmtest::SimProcess rx({"--model", GetParam() == SourceType::tesmer ? "tesmer" : "pavlix", "--port", "0"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    s.source = GetParam();
    s.tesmerIP = std::string("127.0.0.1");
    s.tesmerPort = port;
    s.pavlixIP = std::string("127.0.0.1");
    s.pavlixPort = port;
    s.demodMode = DemodMode::am;
    s.isRunning = false;
    connect(GetParam());
    ASSERT_TRUE(streams(GetParam())) << state(GetParam()).description();
    ASSERT_TRUE(runFrames([&] { return engine.demodRunning(); }));
    ASSERT_TRUE(s.isRunning.get());
    std::mutex logMutex;
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) {
        std::lock_guard lock(logMutex);
        lines.emplace_back(l);
    });
    rx.signal(SIGKILL);
    ASSERT_TRUE(runFrames([&] { return state(GetParam()).isError(); })) << state(GetParam()).description();
    setLogSink({});
    // Seen by the closed control link, not by the data's silence.
    const std::string prefix = std::string("DisplayEngine: ") + (GetParam() == SourceType::tesmer ? "Tesmer" : "Pavlix") +
                               " receiver lost — control";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }))
        << "no line starting " << prefix;
    EXPECT_FALSE(s.isRunning.get());
    EXPECT_FALSE(engine.demodRunning());
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Receivers, NetworkKindsTest, testing::Values(SourceType::tesmer, SourceType::pavlix),
                         [](const auto& info) { return info.param == SourceType::tesmer ? "Tesmer" : "Pavlix"; });

// --- 1-channel receiver particulars ---------------------------------------------------------------

TEST_F(NetworkSourcesTest, VernierIsSentAgainAfterAReconnect) {
    ReceiverSim& sim = startSim(SimModel::tesmer, {}, false);
    use(SourceType::tesmer, sim);
    s.centerFrequency = 20e6;
    s.span = 2e6;
    s.ncoVernierActive = true;
    s.ncoVernierHz = 12.5;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        connect(SourceType::tesmer);
        ASSERT_TRUE(streams(SourceType::tesmer));
        EXPECT_TRUE(runFrames([&] { return sim.count(0x0021) == round; })) << "fine tuning sent";
        disconnect(SourceType::tesmer);
        frame();
    }
}

TEST_F(NetworkSourcesTest, ActiveRingFollowsTheSelectedSourceAndItsReceiver) {
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr) << "test signal";
    ReceiverSim& sim = startSim(SimModel::tesmer, {}, false);
    use(SourceType::tesmer, sim);
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr) << "never connected";
    connect(SourceType::tesmer);
    ASSERT_TRUE(streams(SourceType::tesmer));
    EXPECT_NE(engine.activeRingBuffer(s), nullptr);
    s.source = SourceType::pavlix;
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
    s.source = SourceType::tesmer;
    disconnect(SourceType::tesmer);
    frame();
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr) << "receiver kept but stopped";
    EXPECT_EQ(state(SourceType::tesmer), TesmerConnectionState::disconnected());
}

}  // namespace
}  // namespace bm
