// The 1/4-channel control client against the receiver simulator on loopback.
#include "sources/network/tesmer_connection.h"

#include "receiver_sim/receiver_sim.h"
#include "sources/network/net_test_support.h"
#include "support/log_capture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace bm {
namespace {

using sim::ReceiverSim;

// Generous for replies that do come (tests share the machine and may run under TSan); the few
// tests with a silent device wait one `io` each.
ControlTimeouts fastTimeouts() {
    // `drainLimit` keeps its default, and DrainEndsWhileTheDeviceKeepsSending reads it from here
    // for its time bound.
    ControlTimeouts t;
    t.connectWait = std::chrono::milliseconds(2000);
    t.io = std::chrono::milliseconds(2000);
    t.drain = std::chrono::milliseconds(200);
    t.retryPause = std::chrono::milliseconds(20);
    return t;
}

class TesmerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a
        // simulator that did not start.
        ASSERT_TRUE(sim.start());
    }
    void connectClient() {
        // ASSERT in a helper leaves only the helper; the calling test goes on, with the failure
        // already recorded.
        ASSERT_TRUE(client.connect("127.0.0.1", sim.port())) << log.all();
    }
    Bytes lastReceived() const {
        const auto r = sim.received();
        return r.empty() ? Bytes{} : r.back();
    }

    // Declared first so that it is destroyed last: the client goes before the simulator, and the
    // capture outlasts both.
    bmtest::LogCapture log;
    // Port 0 lets the kernel choose, so tests can run side by side; the tests take the real number
    // from `sim.port()` after start.
    ReceiverSim sim{sim::ReceiverSimConfig{sim::SimModel::tesmer, "", "TS123456", "127.0.0.1", 0}};
    TesmerConnection client{fastTimeouts()};
};

TEST_F(TesmerConnectionTest, FullConnectSequence) {
    sim.setUnsolicitedOnConnect(3);
    connectClient();
    EXPECT_EQ(client.state(), TesmerConnectionState::connected());
    // All three unsolicited messages (3 × 6 bytes) queued, or flush and drain would split them.
    ASSERT_TRUE(bmtest::waitFor([&] { return bmtest::bytesQueuedFrom(sim.port()) == 18; }));
    client.flushReceiveBuffer();
    client.drainUnsolicited();
    // Either call may be the one that takes the 18 bytes, so one of the two messages is enough,
    // but it must account for all of them.
    EXPECT_TRUE(log.contains("TesmerConnection: Flushed 18 stale bytes from TCP buffer") ||
                log.contains("TesmerConnection: Drained 18 unsolicited bytes"))
        << log.all();

    client.queryDeviceInfo();
    EXPECT_EQ(client.deviceName(), "TESMER-SDR");
    EXPECT_EQ(client.serialNumber(), "TS123456");
    EXPECT_TRUE(log.contains("TesmerConnection: Device='TESMER-SDR' Serial='TS123456'"));

    EXPECT_EQ(client.setSampleRate(2'000'000), 2'000'000u);
    EXPECT_EQ(client.actualSampleRate(), 2'000'000u);
    EXPECT_EQ(client.querySampleRate(), 2'000'000u);
    EXPECT_EQ(client.setFrequency(14'200'000), 14'200'000u);
    EXPECT_TRUE(log.contains("TesmerConnection: Freq set → 14200000 Hz"));
    EXPECT_EQ(client.queryFrequency(), 14'200'000u);
    EXPECT_TRUE(log.contains("TesmerConnection: Query freq → 14200000 Hz (14.200000 MHz)"));
    EXPECT_TRUE(client.setGain(-20));
    EXPECT_EQ(client.actualGain(), -20);

    // Drops the earlier exchanges so that the list below can be compared whole, order included.
    sim.clearReceived();
    ASSERT_TRUE(client.startStreaming(TesmerPacketMode::vrt360, false));
    EXPECT_EQ(client.state(), TesmerConnectionState::streaming());
    // Each message opens with its total length, low byte first, then the item code, low byte
    // first: 08 00 18 00 is an 8-byte message for item 0x0018.
    const std::vector<Bytes> expected = {
        {0x08, 0x00, 0x18, 0x00, 0x80, 0x01, 0x00, 0x00},  // stop before config
        {0x06, 0x00, 0xC6, 0x00, 0x00, 0x01},              // VITA-49 framing
        {0x05, 0x00, 0xC4, 0x00, 0x03},                    // packet size code of VRT360
        {0x08, 0x00, 0x18, 0x00, 0x80, 0x02, 0x00, 0x00},  // start
    };
    EXPECT_EQ(sim.received(), expected);
    const auto snap = sim.snapshot();
    EXPECT_TRUE(snap.streaming);
    EXPECT_TRUE(snap.vrtFraming);
    EXPECT_EQ(snap.packetSizeCode, 3);
    EXPECT_TRUE(log.contains("TesmerConnection: Streaming started ✓"));

    EXPECT_TRUE(client.stopStreaming());
    EXPECT_EQ(client.state(), TesmerConnectionState::connected());
    EXPECT_FALSE(sim.snapshot().streaming);
    client.disconnect();
    EXPECT_EQ(client.state(), TesmerConnectionState::disconnected());
    EXPECT_FALSE(client.isConnected());
    // The device's identity goes with the link, while the last tuned frequency stays.
    EXPECT_EQ(client.deviceName(), "");
    EXPECT_EQ(client.actualFrequency(), 14'200'000u);  // kept across disconnect
    // Polled, because the simulator sees the close on its own side, some time after `disconnect`
    // has returned.
    EXPECT_TRUE(bmtest::waitFor([&] { return sim.snapshot().openConnections == 0; }));
}

TEST_F(TesmerConnectionTest, BasicModeSendsOnlyStart) {
    connectClient();
    // The second argument is what selects basic mode: the same call with false sends a stop, the
    // framing and the packet size first, as FullConnectSequence shows. The mode asked for here
    // leaves no trace on the wire.
    ASSERT_TRUE(client.startStreaming(TesmerPacketMode::vrt2048, true));
    const std::vector<Bytes> expected = {{0x08, 0x00, 0x18, 0x00, 0x80, 0x02, 0x00, 0x00}};
    EXPECT_EQ(sim.received(), expected);
}

TEST_F(TesmerConnectionTest, FrequencyReadBackAndResendOnMismatch) {
    connectClient();
    // Only the next tune is off: 7,100,000 Hz lands on 7,102,500 Hz, and the client must report
    // where the device is, not what was asked.
    sim.setFrequencyErrorOnce(+2500);
    const std::uint64_t want = 7'100'000;
    // The engine's rule: read back, re-send once when the device landed elsewhere.
    std::uint64_t got = client.setFrequency(want);
    EXPECT_EQ(got, want + 2500);
    EXPECT_EQ(client.actualFrequency(), want + 2500);
    if (got != want) got = client.setFrequency(want);
    EXPECT_EQ(got, want);
    EXPECT_EQ(client.queryFrequency(), want);
    // Two sets and one query; both kinds use item 0x0020, so the simulator counts them together.
    EXPECT_EQ(sim.count(0x0020), 3);
}

TEST_F(TesmerConnectionTest, GainIsSnappedToDeviceSteps) {
    connectClient();
    // Steps are 10 dB from -30 to 0. A request halfway between two goes to the higher one (-15 to
    // -10, -5 to 0), and one outside the range goes to the nearer end.
    const std::pair<int, int> cases[] = {{-15, -10}, {-25, -20}, {-100, -30}, {7, 0}, {-5, 0}};
    for (auto [requested, sent] : cases) {
        ASSERT_TRUE(client.setGain(requested));
        // The gain travels as a signed byte at the end of the message: -10 is 0xF6, so without the
        // cast it would read as 246.
        EXPECT_EQ(static_cast<std::int8_t>(lastReceived().back()), sent) << requested;
        EXPECT_EQ(client.actualGain(), sent) << requested;
    }
    // A bare acknowledgement keeps the snapped value, not the request.
    sim.setBareAcks(true);
    // The gain was 0 after the last case, so -10 here can only come from this request, snapped.
    ASSERT_TRUE(client.setGain(-14));
    EXPECT_EQ(client.actualGain(), -10);
    EXPECT_TRUE(log.contains("TesmerConnection: Gain set → -10 dB (no response payload)"));
}

TEST_F(TesmerConnectionTest, ShortRepliesAreAcknowledgements) {
    connectClient();
    // Three parameter bytes are too few for the value set, so the client takes the reply as a
    // plain acknowledgement and keeps the value it asked for.
    sim.setReplyParamLimit(3);
    log.clear();
    EXPECT_EQ(client.setFrequency(9'000'000), 9'000'000u);
    EXPECT_EQ(client.actualFrequency(), 9'000'000u);
    EXPECT_FALSE(log.contains("Freq set"));
    EXPECT_EQ(client.setSampleRate(200'000), 200'000u);
    EXPECT_EQ(client.actualSampleRate(), 200'000u);
    EXPECT_NEAR(client.setFrequency64(5'000'000.5), 5'000'000.5, 1e-6);
    EXPECT_TRUE(log.contains("TesmerConnection: Freq64 ACK → 5000000.500000 Hz"));
    // The stored frequency is in whole hertz: 5,000,000.5 is kept as 5,000,000.
    EXPECT_EQ(client.actualFrequency(), 5'000'000u);
    sim.setReplyParamLimit(5);
    // A query has no requested value to fall back on, so a reply that is too short gives 0, the
    // same as no reply.
    EXPECT_EQ(client.queryFrequency(), 0u);
    EXPECT_TRUE(log.contains("TesmerConnection: Query freq → no response"));
    sim.setReplyParamLimit(4);
    EXPECT_EQ(client.querySampleRate(), 0u);
    EXPECT_TRUE(log.contains("TesmerConnection: Query rate → no response"));
    EXPECT_TRUE(client.isConnected());
}

TEST_F(TesmerConnectionTest, NakIsReportedAsFailure) {
    connectClient();
    // Gives the refused request below a known earlier value that must survive it.
    ASSERT_TRUE(client.setGain(-10));
    sim.setNak(0x0038, true);
    EXPECT_FALSE(client.setGain(-30));
    EXPECT_EQ(client.actualGain(), -10);
    EXPECT_TRUE(log.contains("TesmerConnection: NAK for CI 0x38"));

    sim.setNak(0x0020, true);
    // 0 is the failure value of the setters that return what the device confirmed.
    EXPECT_EQ(client.setFrequency(10'000'000), 0u);
    sim.setNak(0x00B8, true);
    EXPECT_EQ(client.setSampleRate(1'000'000), 0u);

    ASSERT_TRUE(client.startStreaming(TesmerPacketMode::sv256, true));
    sim.setNak(0x0018, true);
    // A refused stop means the device may still be sending, so the state has to stay at streaming.
    EXPECT_FALSE(client.stopStreaming());
    EXPECT_EQ(client.state(), TesmerConnectionState::streaming());
    // Basic mode sends only the start item, so the NAK on 0x0018 hits the start itself. The failed
    // start replaces the streaming state with an error.
    EXPECT_FALSE(client.startStreaming(TesmerPacketMode::sv256, true));
    EXPECT_EQ(client.state(), TesmerConnectionState::error("Start streaming failed"));
    EXPECT_TRUE(client.isConnected());  // a NAK is an answer: the link stays up
    // A stop that is answered leaves an error state as it is.
    sim.setNak(0x0018, false);
    EXPECT_TRUE(client.stopStreaming());
    EXPECT_EQ(client.state(), TesmerConnectionState::error("Start streaming failed"));
}

TEST_F(TesmerConnectionTest, Frequency64ConfirmedAndFallbacks) {
    connectClient();
    // A quarter of a hertz is exact in a double and lies below what whole-hertz tuning can
    // express.
    const double hz = 14'074'000.25;
    const double got = client.setFrequency64(hz);
    EXPECT_NEAR(got, hz, 1e-6);
    EXPECT_EQ(client.actualFrequency(), 14'074'000u);
    EXPECT_TRUE(log.contains("TesmerConnection: Freq64 confirmed → 14074000.250000 Hz"));

    // Refused 64-bit item: tuned through the 40-bit item instead of pretending success.
    sim.setNak(0x0021, true);
    // The fall-back tunes in whole hertz, so the .75 is dropped, and the result reports what was
    // really set. The simulator's own frequency confirms that the second command arrived.
    EXPECT_EQ(client.setFrequency64(7'000'000.75), 7'000'000.0);
    EXPECT_EQ(sim.snapshot().frequencyHz, 7'000'000u);
    sim.setNak(0x0021, false);

    // No reply at all: the same fall-back.
    sim.setSilent(0x0021, true);
    // Costs one full `io` wait before the fall-back starts.
    EXPECT_EQ(client.setFrequency64(3'500'000.0), 3'500'000.0);
    EXPECT_TRUE(log.contains("TesmerConnection: Freq64 no response — falling back to CI 0x0020"));
    sim.setSilent(0x0021, false);

    // Beyond the NCO the phase would alias to 0 Hz: the 40-bit item is used.
    EXPECT_EQ(client.setFrequency64(600e6), 600e6);
    EXPECT_EQ(sim.snapshot().frequencyHz, 600'000'000u);
    EXPECT_EQ(client.setFrequency64(-1.0), 0.0);
    // NaN compares false with everything, so a check for negative values alone would not catch it.
    EXPECT_EQ(client.setFrequency64(std::nan("")), 0.0);
}

TEST_F(TesmerConnectionTest, TimeoutKeepsConnectionButPeerCloseEndsIt) {
    connectClient();
    sim.setSilent(0x0020, true);
    // An unanswered command returns 0 after the `io` wait, but the stream is still aligned on a
    // message boundary, so the link can be kept.
    EXPECT_EQ(client.setFrequency(10'000'000), 0u);
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(client.state(), TesmerConnectionState::connected());
    EXPECT_EQ(client.setSampleRate(500'000), 500'000u);  // the link still works

    // errno still says EAGAIN from the time-out; a closed peer must not be taken for another.
    sim.setSilent(0x0020, false);
    // The close is tied to the sample rate item, which has just worked, so the failure below comes
    // from the close and nothing else.
    sim.setCloseOn(0x00B8, true);
    EXPECT_EQ(client.setSampleRate(1'000'000), 0u);
    EXPECT_FALSE(client.isConnected());
    // The state names the cause, which sets this apart from a time-out, where it stays connected.
    EXPECT_EQ(client.state(), TesmerConnectionState::error("Connection closed by device"));
    EXPECT_TRUE(log.contains("TesmerConnection: connection closed by device")) << log.all();
    // Everything after a closed link fails at once.
    EXPECT_EQ(client.setFrequency(1), 0u);
    EXPECT_EQ(client.queryFrequency(), 0u);
    EXPECT_TRUE(log.contains("TesmerConnection: Query freq → no response"));
}

TEST_F(TesmerConnectionTest, ReplyCutShortEndsTheLink) {
    connectClient();
    // Reading on after half a message would pair later replies with the wrong requests.
    sim.setTruncateNextReply(true);
    EXPECT_EQ(client.setSampleRate(1'000'000), 0u);
    EXPECT_FALSE(client.isConnected());
    // A different error from an orderly close: here the rest of a message that had begun did not
    // come within the wait.
    EXPECT_EQ(client.state(), TesmerConnectionState::error("Recv failed"));
    EXPECT_TRUE(log.contains("TesmerConnection: recv timed out inside a message")) << log.all();
}

TEST_F(TesmerConnectionTest, UnsolicitedMessagesBeforeReply) {
    connectClient();
    // Four strays are skipped and the fifth message read is the reply. With five strays the fifth
    // is still not the reply, and the client gives up.
    sim.setUnsolicitedBeforeReply(4);
    EXPECT_EQ(client.setSampleRate(1'000'000), 1'000'000u);
    EXPECT_EQ(log.count("TesmerConnection: Skipping CI=0x9 (4b) while waiting for CI=0xb8"), 4);
    sim.setUnsolicitedBeforeReply(5);
    // The reply to this request is still on its way when the client gives up, so nothing more is
    // asked on this link.
    EXPECT_EQ(client.setSampleRate(2'000'000), 0u);
    EXPECT_TRUE(log.contains("TesmerConnection: No matching response for CI 0xb8"));
}

TEST_F(TesmerConnectionTest, RawCommands) {
    connectClient();
    // A reply with parameters, a NAK, and no reply, each told apart.
    const auto stop = client.sendRawCommand(ASCPProtocol::buildStopStreaming());
    ASSERT_TRUE(stop.isReply());
    // The simulator's reply carries the parameters of the stop message itself, the last four of
    // its eight bytes.
    EXPECT_EQ(stop.params, (Bytes{0x80, 0x01, 0x00, 0x00}));
    sim.setNak(0x00C4, true);
    const auto nak = client.sendRawCommand(ASCPProtocol::buildSetPacketSize(2));
    EXPECT_TRUE(nak.isNak());
    EXPECT_TRUE(nak.params.empty());
    sim.setSilent(0x00C6, true);
    // Silence gives status `none`, distinct from a NAK, which also comes without parameters.
    EXPECT_EQ(client.sendRawCommand(ASCPProtocol::buildSetDataFormat(true)).status, ControlReply::Status::none);
    // A message too short to name an item takes whatever answer comes first.
    const auto any = client.sendRawCommand(Bytes{0x02, 0x00});
    EXPECT_NE(any.status, ControlReply::Status::none);
}

TEST_F(TesmerConnectionTest, ConnectFailures) {
    TesmerConnection other(fastTimeouts());
    // Only a complete dotted IPv4 address is accepted: a host name, an empty text, a number above
    // 255 and a trailing blank are each refused with the text quoted in the state.
    for (const char* bad : {"localhost", "", "256.1.1.1", "127.0.0.1 "}) {
        EXPECT_FALSE(other.connect(bad, 50000));
        EXPECT_EQ(other.state(), TesmerConnectionState::error(std::string("Invalid IP: ") + bad));
        EXPECT_FALSE(other.isConnected());
    }

    // A port nobody listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t closedPort = ntohs(addr.sin_port);
    ::close(probe);
    EXPECT_FALSE(other.connect("127.0.0.1", closedPort));
    EXPECT_EQ(other.state(), TesmerConnectionState::error(fmt::format("Refused 127.0.0.1:{}", closedPort)));

    // Connecting twice keeps the first connection.
    connectClient();
    EXPECT_TRUE(client.connect("127.0.0.1", sim.port()));
    EXPECT_TRUE(log.contains("TesmerConnection: Already connected"));
    // The simulator accepts on a thread of its own: the first accept may come late.
    ASSERT_TRUE(bmtest::waitFor([&] { return sim.snapshot().connectionsAccepted >= 1; }));
    // A second connection, had there been one, gets time to be accepted; checking at once could
    // miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim.snapshot().connectionsAccepted, 1);
}

TEST_F(TesmerConnectionTest, ConcurrentCallersNeverCrossReplies) {
    connectClient();
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2 == 0) {
                    // Thread number and round make each value unique: thread 2 sends 102,000 to
                    // 102,049. A reply handed to the wrong caller therefore shows as a mismatch.
                    const std::uint32_t rate = 100'000u + static_cast<std::uint32_t>(t * 1000 + i);
                    if (client.setSampleRate(rate) != rate) ++mismatches;
                } else {
                    const std::uint64_t f = 1'000'000u + static_cast<std::uint64_t>(t * 1000 + i);
                    if (client.setFrequency(f) != f) ++mismatches;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0) << log.all();
    EXPECT_TRUE(client.isConnected());
}

TEST_F(TesmerConnectionTest, DisconnectWakesAWaitingExchange) {
    ControlTimeouts slow = fastTimeouts();
    slow.io = std::chrono::milliseconds(30000);  // far beyond the bound below, even on a loaded machine
    TesmerConnection patient(slow);
    ASSERT_TRUE(patient.connect("127.0.0.1", sim.port()));
    sim.setSilent(0x0020, true);
    std::thread waiter([&] { EXPECT_EQ(patient.setFrequency(1'000'000), 0u); });
    // Waits until the command has reached the simulator, so that the disconnect falls into an
    // exchange under way and not before it.
    ASSERT_TRUE(bmtest::waitFor([&] { return sim.count(0x0020) == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    // Called from this thread while the other one is waiting for its reply; it must not have to
    // wait for that exchange to end.
    patient.disconnect();
    waiter.join();
    // The exchange alone would last 30 s, so returning within 10 s shows that the disconnect ended
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10000));
    EXPECT_EQ(patient.state(), TesmerConnectionState::disconnected());
    // A link closed from this side must not be logged as one the device closed.
    EXPECT_FALSE(log.contains("closed by device"));
}

TEST_F(TesmerConnectionTest, ConnectTimesOutWhenNobodyAnswers) {
    // A listener whose accept queue is full drops further handshakes: the connect hangs.
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing here ever calls accept, so finished handshakes stay in the queue and fill it.
    ASSERT_EQ(::listen(lfd, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    // Keeps the clients that did connect alive, since each holds a place in the accept queue.
    std::vector<std::unique_ptr<TesmerConnection>> fillers;
    bool timedOut = false;
    ControlTimeouts quick = fastTimeouts();
    quick.connectWait = std::chrono::milliseconds(500);
    for (int i = 0; i < 4 && !timedOut; ++i) {
        auto c = std::make_unique<TesmerConnection>(quick);
        if (!c->connect("127.0.0.1", port)) {
            // Only a time-out for this very address counts; a connect that fails in another way
            // does not end the loop.
            timedOut = c->state() == TesmerConnectionState::error(fmt::format("Timeout 127.0.0.1:{}", port));
        }
        fillers.push_back(std::move(c));
    }
    ::close(lfd);
    if (!timedOut) GTEST_SKIP() << "this kernel accepted every handshake; no time-out to observe";
    // The message gives the wait in seconds: 500 ms is logged as 0.5s.
    EXPECT_TRUE(log.contains("timed out (0.5s)"));
}

TEST_F(TesmerConnectionTest, DrainEndsWhileTheDeviceKeepsSending) {
    // A device that never stops sending: the drain must give the exchange lock back.
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::atomic<bool> stop{false};
    // The device side runs on its own thread, because both the accept and the sending have to go
    // on while the test is inside `drainUnsolicited`.
    std::thread flooder([&] {
        const int c = ::accept(lfd, nullptr, nullptr);
        // The remaining bytes are zero, so the short sends are 04 00 00 00, a message whose length
        // field gives its own 4 bytes.
        const std::uint8_t chunk[64] = {0x04, 0x00};
        // Slow drips keep each quiet-time wait short of ending; fast ones fill any byte budget.
        for (int i = 0; c >= 0 && !stop.load(); ++i) {
            // MSG_NOSIGNAL turns a send on a closed link into an error that ends the loop;
            // otherwise SIGPIPE would kill the test process.
            if (::send(c, chunk, i % 2 ? 64 : 4, MSG_NOSIGNAL) < 0) break;
            // 20 ms is far below the 200 ms `drain` wait, so the line never looks quiet and only
            // the overall limit can end the drain.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c >= 0) ::close(c);
    });
    ControlTimeouts t = fastTimeouts();
    TesmerConnection flooded{t};
    ASSERT_TRUE(flooded.connect("127.0.0.1", ntohs(addr.sin_port)));
    const auto begin = std::chrono::steady_clock::now();
    flooded.drainUnsolicited();
    const auto took = std::chrono::steady_clock::now() - begin;
    // Must come before the join: the sender checks the flag once per round, and the disconnect
    // after it also makes its sends fail.
    stop = true;
    flooded.disconnect();
    flooder.join();
    ::close(lfd);
    // The two extra seconds allow for a loaded machine; the limit itself comes from the same
    // timeouts the client was given.
    EXPECT_LT(took, t.drainLimit + std::chrono::seconds(2));
    EXPECT_TRUE(log.contains("the device keeps sending")) << log.all();
}

}  // namespace
}  // namespace bm
