// The client against the server simulator on loopback: the whole connect sequence, streaming
// rates, the challenge and password rules, and a server that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "hollowquest_server_sim.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "sources/devices/remote_receiver_codes.h"
#include "sources/remote/hollowquest_client.h"
#include "sources/remote/hollowquest_protocol.h"
#include "sources/remote/test_sinks.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace bm {
namespace {

using bmtest::LogCapture;

using namespace std::chrono_literals;
using Sim = HollowquestServerSim;
using Bytes = std::vector<std::uint8_t>;

// Passes port 0 so that the system picks a free port, which callers read back with port(). A
// failed start is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value.
std::unique_ptr<Sim> startSim(Sim::Options options) {
    auto sim = std::make_unique<Sim>(std::move(options));
    std::string error;
    EXPECT_TRUE(sim->start(0, error)) << error;
    return sim;
}

// The display engine's connect sequence.
void configure(HollowquestClient& client, std::uint8_t audioMode) {
    client.setFrequency(7'100'000);
    client.setRFGain(-5);
    client.setAudioCompression(audioMode);
    client.setVideoCompression(HLWQ_COMP_MODE_8BIT);
    // The 2048 points and 20 lines per second asked for here are what the streaming test later
    // measures.
    client.setSpectrumSettings(200000, 2048, 0, -160, 1, 20);
    client.setAFGain(200);
    client.setSquelchThreshold(-200);
    client.setDemodMode(hlwq::HLWQ_DEMOD_USB);
    client.setDemodFilter(100, 2800, 0);
}

// The parameter is the audio compression mode that configure() asks the server for.
class HollowquestLoopback : public ::testing::TestWithParam<std::uint8_t> {};

// No thread to be had for the receive loop: the start fails and says why, the client is not
// taken for one that streams, and a later start (threads to be had again) streams.
TEST(HollowquestClientThreads, AReceiveLoopThatCannotBeMadeIsAFailedStart) {
    LogCapture log;
    auto sim = startSim({});
    HollowquestClient client;
    bmtest::CollectingSink sink;
    client.setAudioSink(&sink);
    ASSERT_TRUE(client.connect("127.0.0.1", sim->port()));
    ASSERT_TRUE(client.queryDeviceInfo());
    configure(client, HLWQ_COMP_MODE_8BIT);
    const auto before = client.status();
    // Refuses threads around this one call only: the simulator and the connection are already up,
    // and the second startRX needs threads again.
    refuseThreadsForTesting(true);
    const bool started = client.startRX();
    refuseThreadsForTesting(false);
    EXPECT_FALSE(started);
    EXPECT_TRUE(client.rxThreadRefused());  // the connect's reason: no thread, not a refused start
    // A start that failed this way leaves the status as it was, so the same connection can be
    // started again without connecting or configuring anew.
    EXPECT_EQ(client.status(), before);
    EXPECT_TRUE(log.contains("Hollowquest: ⚠️ RX not started — no thread could be made")) << log.lines().size();
    ASSERT_TRUE(client.startRX());
    EXPECT_FALSE(client.rxThreadRefused());
    EXPECT_EQ(client.status(), HollowquestClient::Status::streaming);
    EXPECT_TRUE(bmtest::waitFor([&] { return client.audioPacketsReceived() >= 1; }, 10s));
    client.disconnect();
}

TEST_P(HollowquestLoopback, ConnectsAndStreamsAtTheRightRate) {
    LogCapture log;
    Sim::Options options;
    options.password = "s3cret-pw";
    auto sim = startSim(options);
    HollowquestClient client;
    bmtest::CollectingSink sink;
    client.setAudioSink(&sink);
    ASSERT_TRUE(client.connect("127.0.0.1", sim->port()));
    ASSERT_TRUE(client.queryDeviceInfo());
    EXPECT_EQ(client.deviceName(), "SimReceiver");
    EXPECT_EQ(client.serialNumber(), "SIM-0001");
    EXPECT_EQ(client.serverName(), "HollowquestSim");
    EXPECT_EQ(client.rxSpanMin(), 5000u);
    EXPECT_EQ(client.rxSpanMax(), 2'000'000u);
    EXPECT_EQ(client.minFrequency(), 10'000u);
    EXPECT_EQ(client.maxFrequency(), 30'000'000u);
    // This has to hold before the password step, since tryPassword sends nothing to a server that
    // failed the check.
    EXPECT_TRUE(client.securityVerified());
    EXPECT_EQ(client.tryPassword(SecretBuffer("s3cret-pw")), HollowquestClient::PasswordResult::accepted);
    configure(client, GetParam());
    ASSERT_TRUE(client.startRX());
    EXPECT_EQ(client.status(), HollowquestClient::Status::streaming);

    // Lets the stream settle first, so that the start-up is not part of the measured window.
    ASSERT_TRUE(bmtest::waitFor([&] { return client.audioPacketsReceived() >= 5; }, 10s));
    // Rates over five seconds of the stream, timed by the audio packets themselves (20 ms each at
    // the server): a loaded machine that stalls the server or the client delays the packets but
    // does not change how much each second of the stream carries. After a stall the server
    // catches up on audio at once but on spectra one at a time, so the spectrum count can trail
    // at either end of the window: five seconds keep that inside the tolerance.
    const std::int64_t a0 = sink.total(), s0 = client.spectrumPacketsReceived();
    const std::int64_t p0 = client.audioPacketsReceived();
    ASSERT_TRUE(bmtest::waitFor([&] { return client.audioPacketsReceived() - p0 >= 250; }, 40s));
    const std::int64_t a1 = sink.total(), s1 = client.spectrumPacketsReceived();
    const std::int64_t p1 = client.audioPacketsReceived();
    // Converts packets into stream time: at 20 ms, or 160 samples, a packet, 250 packets are 250 *
    // 160 / 8000 = 5 seconds. More may have arrived by the time p1 is read, so the real difference
    // is used instead of 250.
    const double seconds = static_cast<double>(p1 - p0) * Sim::Options{}.audioPacketSamples / 8000.0;
    const double audioRate = static_cast<double>(a1 - a0) / seconds;
    const double spectrumRate = static_cast<double>(s1 - s0) / seconds;
    // The sink gets 48 kHz, six times the server's 8 kS/s, whichever codec carried the audio. The
    // tolerance is 10 percent.
    EXPECT_NEAR(audioRate, 48000.0, 4800.0);
    // Five seconds at 20 lines per second are about 100 lines, and the tolerance lets the count be
    // off by some 20.
    EXPECT_NEAR(spectrumRate, 20.0, 4.0);
    EXPECT_EQ(client.audioSamplesDropped(), 0);
    EXPECT_FLOAT_EQ(client.sMeterDB(), -73.5f);
    const auto line = client.getLatestSpectrum();
    // A line is handed out once, and nothing has taken one so far, so one must be waiting.
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), 2048u);

    // The server decoded our setters.
    EXPECT_TRUE(sim->received(0, hlwq::itemAudioCompression2));
    EXPECT_TRUE(sim->received(0, hlwq::itemSpectrumCompression));
    EXPECT_FALSE(sim->received(0, hlwq::itemTxPassword)) << "transmit password sent while only receiving";

    client.disconnect();
    EXPECT_EQ(client.status(), HollowquestClient::Status::closed);
    // The simulator handles the stop on its own time, after disconnect() may have returned, so its
    // state is polled.
    EXPECT_TRUE(bmtest::waitFor([&] { return !sim->streaming(); }, 10s)) << "no stop command";
    EXPECT_EQ(log.all().find("s3cret-pw"), std::string::npos) << "password in the log";
}

// The same 160 samples take 160 bytes in G.711 but 80, 40 and 100 in G.726 at 32, 16 and 40
// kbit/s; the rates measured at the sink must not depend on that.
INSTANTIATE_TEST_SUITE_P(AudioModes, HollowquestLoopback,
                         ::testing::Values(HLWQ_COMP_MODE_G711, HLWQ_COMP_MODE_G726_32, HLWQ_COMP_MODE_G726_16,
                                           HLWQ_COMP_MODE_G726_40));

TEST(HollowquestChallenge, UnverifiedServerNeverGetsThePassword) {
    // Covers a server that answers the challenge wrongly and one that does not answer at all. Each
    // gets its own simulator and client, so nothing received in one round counts in the other.
    for (auto mode : {Sim::Options::Challenge::wrong, Sim::Options::Challenge::silent}) {
        LogCapture log;
        Sim::Options options;
        options.challenge = mode;
        auto sim = startSim(options);
        HollowquestClient client;
        ASSERT_TRUE(client.connect("127.0.0.1", sim->port()));
        // The connection itself succeeds; it is this query that fails when the server cannot be
        // verified.
        EXPECT_FALSE(client.queryDeviceInfo());
        EXPECT_FALSE(client.securityVerified());
        EXPECT_EQ(client.status(), HollowquestClient::Status::error);
        // notSent differs from rejected: the client held the password back, so the server never
        // judged it.
        EXPECT_EQ(client.tryPassword(SecretBuffer("hunter2")), HollowquestClient::PasswordResult::notSent);
        EXPECT_FALSE(client.startRX()) << "streaming after a failed check";
        // There is no event to wait for when nothing should arrive, so this gives a wrongly sent
        // password time to reach the simulator before the checks.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(sim->received(0, hlwq::itemRxPassword));
        EXPECT_FALSE(sim->received(0, hlwq::itemTxPassword));
        // Only a wrong answer gives the client two values to report as a mismatch; a silent server
        // gives none.
        if (mode == Sim::Options::Challenge::wrong) {
            EXPECT_NE(log.all().find("Hollowquest: Security mismatch — server="), std::string::npos);
        }
    }
}

TEST(HollowquestPassword, RejectionIsAnErrorAndTransmitPasswordOnlyWhenTransmitting) {
    Sim::Options options;
    options.password = "right";
    auto sim = startSim(options);
    {
        HollowquestClient client;
        ASSERT_TRUE(client.connect("127.0.0.1", sim->port()));
        ASSERT_TRUE(client.queryDeviceInfo());
        EXPECT_EQ(client.tryPassword(SecretBuffer("wrong")), HollowquestClient::PasswordResult::rejected);
        EXPECT_EQ(client.status(), HollowquestClient::Status::error);
        EXPECT_EQ(client.errorText(), "Password rejected");
        // A rejected password blocks streaming even though the server itself was verified.
        EXPECT_FALSE(client.startRX());
        // Has to be checked before the second client below, which does send this item to the same
        // simulator.
        EXPECT_FALSE(sim->received(0, hlwq::itemTxPassword));
    }
    {
        HollowquestClient client;
        // Retried for up to ten seconds, which gives the simulator time to finish with the client
        // just destroyed.
        ASSERT_TRUE(bmtest::waitFor([&] { return client.connect("127.0.0.1", sim->port()); }, 10s));
        ASSERT_TRUE(client.queryDeviceInfo());
        // With the second argument set, the password also goes out as the transmit password; the
        // first client left it at its default.
        EXPECT_EQ(client.tryPassword(SecretBuffer("right"), true), HollowquestClient::PasswordResult::accepted);
        EXPECT_TRUE(bmtest::waitFor([&] { return sim->received(0, hlwq::itemTxPassword); }, 10s));
    }
}

TEST(HollowquestEnded, LostServerIsReported) {
    Sim::Options options;
    options.disconnectAfterMs = 200;
    auto sim = startSim(options);
    HollowquestClient client;
    std::atomic<int> ended{0};
    std::string reason;
    std::mutex m;
    // Runs on another thread while the test polls. The reason is stored before the counter goes
    // up, and the lock guards the string, which is not atomic.
    client.setOnEnded([&](const std::string& r) {
        std::lock_guard lock(m);
        reason = r;
        ++ended;
    });
    ASSERT_TRUE(client.connect("127.0.0.1", sim->port()));
    ASSERT_TRUE(client.queryDeviceInfo());
    ASSERT_TRUE(client.startRX());
    ASSERT_TRUE(bmtest::waitFor([&] { return ended.load() == 1; }, 10s));
    // The client stops by itself when the server goes away, without a call to disconnect().
    EXPECT_FALSE(client.running());
    EXPECT_EQ(client.status(), HollowquestClient::Status::ended);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(reason, "Connection closed by the server");
    }
    EXPECT_GT(client.audioPacketsReceived(), 0);
    client.disconnect();
    // The count must stay at 1: disconnecting after the end does not run the callback a second
    // time.
    EXPECT_EQ(ended.load(), 1) << "a requested disconnect is not an error";
}

TEST(HollowquestEnded, KeepaliveTimeoutWhileAudioFlows) {
    LogCapture log;
    Sim::Options options;
    // The simulator goes on streaming but leaves keepalives unanswered, so arriving audio must not
    // pass for an answer.
    options.answerKeepalive = false;
    auto sim = startSim(options);
    HollowquestClient client;
    // Set before connecting, and short enough for the timeout to fall well inside the ten-second
    // wait.
    client.setKeepaliveInterval(50ms);
    ASSERT_TRUE(client.connect("127.0.0.1", sim->port()));
    ASSERT_TRUE(client.queryDeviceInfo());
    ASSERT_TRUE(client.startRX());
    ASSERT_TRUE(bmtest::waitFor([&] { return client.status() == HollowquestClient::Status::ended; }, 10s));
    EXPECT_FALSE(client.running());
    EXPECT_GT(client.audioPacketsReceived(), 0);
    EXPECT_NE(log.all().find("Hollowquest: Keepalive timeout — disconnecting"), std::string::npos);
    // Shows that keepalives really went out, so the timeout came from missing answers.
    EXPECT_TRUE(sim->received(1, hlwq::itemKeepalive));
}

TEST(HollowquestHostile, InjectedMessagesDoNotStopTheStream) {
    Sim::Options options;
    // Claims 0xFF = 255 frequency ranges, but the ten bytes after the count hold just one, as a
    // pair of 5-byte numbers.
    Bytes hugeRange{0x20, 0x00, 0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    options.injectOnRun = {
        hlwq::message(2, hugeRange),
        hlwq::message(4, Bytes{0x00, 0x00, HLWQ_COMP_MODE_G711, 0xFF, 0xFF}),  // 65,535 silent samples
        hlwq::message(4, Bytes(8192, 0x06)),                                     // biggest G.726-16 message
        hlwq::message(0, {}),                                                    // NAK
        hlwq::message(0, Bytes{0x0E, 0x00, 0x01}),                               // short challenge
    };
    auto sim = startSim(options);
    HollowquestClient client;
    // Nothing drains this ring, and its 9600 samples are 0.2 seconds at 48 kHz, so the injected
    // audio must overflow it.
    bmtest::FullingRing ring(9600);
    client.setAudioSink(&ring);
    ASSERT_TRUE(client.connect("127.0.0.1", sim->port()));
    ASSERT_TRUE(client.queryDeviceInfo());
    ASSERT_TRUE(client.startRX());
    // Spectrum lines that keep coming show that the parser did not lose its place in the stream.
    ASSERT_TRUE(bmtest::waitFor([&] { return client.spectrumPacketsReceived() >= 5; }, 10s));
    EXPECT_TRUE(client.running());
    // Filled by the receive thread, which may still be writing the silence.
    EXPECT_TRUE(bmtest::waitFor([&] { return ring.fill() == 9600; }, 10s)) << ring.fill();
    // The silence alone asks for 6 * 65,535 = 393,210 samples at 48 kHz, of which at most 9,600
    // fit, well above this bound of 192,000.
    EXPECT_GT(client.audioSamplesDropped(), 6 * 32000);
    // The overclaimed range list and the short challenge are the two that must count as malformed.
    EXPECT_GE(client.malformedMessages(), 2);
    // Still the limit from queryDeviceInfo: the bad range list is refused as a whole, not read in
    // part.
    EXPECT_EQ(client.maxFrequency(), 30'000'000u);
    client.disconnect();
}

TEST(HollowquestConnect, FailuresAreClear) {
    LogCapture log;
    HollowquestClient client;
    // The .invalid domain is reserved and never resolves, so this fails with or without a network.
    EXPECT_FALSE(client.connect("no-such-host.invalid", 50000));
    EXPECT_NE(log.all().find("Hollowquest: Cannot resolve 'no-such-host.invalid'"), std::string::npos);

    // Takes a port that was in use a moment ago and lets the simulator go, so that nothing listens
    // there any more.
    std::uint16_t closedPort = 0;
    {
        auto sim = startSim({});
        closedPort = sim->port();
    }
    EXPECT_FALSE(client.connect("127.0.0.1", closedPort));
    EXPECT_NE(log.all().find("Hollowquest: Connection refused — 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(client.status(), HollowquestClient::Status::error);

    // The same client must be able to connect after both failures.
    auto sim = startSim({});
    ASSERT_TRUE(client.connect("127.0.0.1", sim->port()));
    // Connecting again while connected succeeds and only leaves a note in the log.
    EXPECT_TRUE(client.connect("127.0.0.1", sim->port()));
    EXPECT_NE(log.all().find("Hollowquest: Already connected"), std::string::npos);
}

}  // namespace
}  // namespace bm
