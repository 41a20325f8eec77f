// The engine's control of the multi-channel and compact network receivers against
// bm-receiver-sim on loopback: the channel set-up on the wire, the four data ports, the warm-up
// cycle, bind failures, each channel's own samples in its own ring, the alignment line, rate
// clamps, the 2-channel and compact connects and the live gain and antenna. The test drains the
// main queue and runs the per-frame tick the way the frame loop does.
#include "engine/control/multichannel_sources.h"
#include "engine/control/network_sources.h"
#include "engine/display_engine.h"

#include "dsp/fft_processor.h"
#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "receiver_sim/receiver_sim.h"
#include "receiver_sim/udp_streamer.h"
#include "sources/network/ascp_protocol.h"
#include "state/app_state.h"
#include "state/connection_texts.h"
#include "state/state_test_support.h"

#include "receiver_sim_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;
using sim::ReceiverSim;
using sim::ReceiverSimConfig;
using sim::SimModel;
using test::occupyUdp;
using test::udpPortTaken;

// Message type in the top three bits of a message's second byte. Zero marks the messages that set
// an item; the helpers and tests below use it to leave out everything else the simulator received.
constexpr std::uint8_t kSet = 0;

// The item code is in bytes 2 and 3, low byte first, so 19 00 is 0x0019. Nothing is checked here:
// the message must have at least four bytes.
std::uint16_t itemOf(const Bytes& m) { return static_cast<std::uint16_t>(m[2] | (m[3] << 8)); }

// Index of the first message at or after `from` with this item (and, if given, these
// parameters); -1 when none.
int find(const std::vector<Bytes>& msgs, std::uint16_t item, std::size_t from = 0, const Bytes* params = nullptr) {
    for (std::size_t i = from; i < msgs.size(); ++i) {
        // The length is tested first because itemOf reads bytes 2 and 3. Shorter messages are
        // passed over, not treated as an error.
        if (msgs[i].size() < 4 || itemOf(msgs[i]) != item || (msgs[i][1] >> 5) != kSet) continue;
        // Everything after the four header bytes must be equal, so a message with further
        // parameters behind the wanted ones does not match.
        if (params && Bytes(msgs[i].begin() + 4, msgs[i].end()) != *params) continue;
        return static_cast<int>(i);
    }
    return -1;
}

// Reads n bytes at `off`, low byte first: 40 42 0F 00 gives 0x000F4240 = 1,000,000. Each byte is
// widened to 64 bits before the shift, since shifting an int by 32 or more is undefined. The
// caller must make sure that off + n lies within the message.
std::uint64_t le(const Bytes& b, std::size_t off, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t(b[off + i]) << (8 * i);
    return v;
}

// The sample rate each connect asked for.
std::vector<std::uint32_t> ratesSent(const std::vector<Bytes>& msgs) {
    std::vector<std::uint32_t> out;
    // The rate occupies bytes 5 to 8, behind the header and one more parameter byte, hence the
    // minimum of nine bytes.
    for (const Bytes& m : msgs)
        if (m.size() >= 9 && itemOf(m) == 0x00B8 && (m[1] >> 5) == kSet) out.push_back(static_cast<std::uint32_t>(le(m, 5, 4)));
    return out;
}

// Every sample of the ring's newest `n` is channel `channel`'s known pattern, in order.
::testing::AssertionResult holdsPatternOf(IQRingBuffer& ring, int channel, int n) {
    ring.skipTo(n);
    std::vector<float> iq(2 * static_cast<std::size_t>(n));
    if (ring.readSequential(n, iq.data()) != n) return ::testing::AssertionFailure() << "fewer than " << n << " samples";
    constexpr std::uint16_t kInverse7 = 28087;  // 7 * 28087 = 1 (mod 65536)
    std::uint16_t previousK = 0;
    for (int j = 0; j < n; ++j) {
        // Undoes the scaling of 16-bit samples to floats. Rounding matters: cutting off the
        // fraction would turn a value a hair below a whole number into its neighbour, and the
        // exact comparison below would fail.
        const auto i = static_cast<std::int16_t>(std::lround(iq[2 * std::size_t(j)] * 32768.0f));
        const auto q = static_cast<std::int16_t>(std::lround(iq[2 * std::size_t(j) + 1] * 32768.0f));
        const auto k = static_cast<std::uint16_t>(static_cast<std::uint16_t>(i - channel * 1000) * kInverse7);
        // Some k can be computed from any I, so a sample of another channel is not noticed until
        // its Q is compared with the one belonging to this channel and k.
        if (q != sim::patternQ(channel, k))
            return ::testing::AssertionFailure() << "sample " << j << " is not channel " << channel << "'s";
        // The first sample may start anywhere in the pattern; from then on k must grow by one. The
        // cast lets 65535 be followed by 0.
        if (j > 0 && k != static_cast<std::uint16_t>(previousK + 1))
            return ::testing::AssertionFailure() << "sample " << j << " does not follow its predecessor";
        previousK = k;
    }
    return ::testing::AssertionSuccess();
}

// The strongest bin's frequency offset of `iq` (n complex samples) at `rate`.
double peakOffset(const std::vector<float>& iq, int n, double rate) {
    FFTProcessor fft(n);
    const auto bins = fft.processIQComplex(iq.data(), n, WindowType::blackmanHarris);
    int best = 0;
    // Below any possible power, so bin 0 is taken first even if the whole spectrum is zero.
    float bestPower = -1;
    for (int k = 0; k < n; ++k) {
        // The squared magnitude ranks the bins just as the magnitude would, so no square root is
        // needed.
        const float p = bins.real[std::size_t(k)] * bins.real[std::size_t(k)] + bins.imag[std::size_t(k)] * bins.imag[std::size_t(k)];
        if (p > bestPower) {
            bestPower = p;
            best = k;
        }
    }
    // The upper half of a complex spectrum holds the negative frequencies: with n = 4096, bin 4095
    // becomes -1, one bin width of rate / n below the centre.
    const int signedBin = best < n / 2 ? best : best - n;
    return signedBin * rate / n;
}

// Runs a DisplayEngine against a simulated receiver, with the test's own thread as the main
// thread. A test starts a simulator, points the state at it with `use`, connects, and then runs
// frames until the state it waits for is reached. Log lines are collected on the side, because
// several rules, such as which model a line names or why a receiver was lost, can be seen only
// there.
class MultiChannelSourcesTest : public test::ReceiverSimTest {
protected:
    MultiChannelSourcesTest() : ReceiverSimTest(8000ms) {
        useLoopbackTimeouts(engine.multiChannelSources().timeouts);
        s.centerFrequency = 100e6;
        s.span = 0.0;
        // The sink takes the mutex because lines can come from worker threads while the test reads
        // the list. It captures the fixture, so it has to be removed before the fixture goes away.
        setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex);
            // Stored before the throw, so the line that throws is in the list as well.
            logLines.emplace_back(line);
            // The step that logs this line throws, once, as one short of memory would.
            if (!throwAt.empty() && line.find(throwAt) != std::string_view::npos) {
                // Disarmed before throwing, so the next start gets past the same line. A test can
                // also read the emptied text as proof that the step was reached.
                throwAt.clear();
                throw std::bad_alloc();
            }
        });
    }
    ~MultiChannelSourcesTest() override {
        // The order matters. The engine shuts down while the sink and the members it writes to
        // still exist, then whatever is left in the main queue is discarded instead of run, and
        // the sink is removed last.
        engine.shutdown(s);
        MainQueue::shared().clear();
        setLogSink({});
    }

    ReceiverSim& startSim(SimModel model, bool stream = true, bool pattern = false, std::string name = {}) {
        ReceiverSimConfig c;
        c.model = model;
        c.streamData = stream;
        c.knownPattern = pattern;
        c.deviceName = std::move(name);
        // Four ports in a row are asked for with every model, because the coherent mode listens on
        // the receiver's port and the three after it.
        return startSimWithFreePorts(c, 4);
    }
    // Fills in all three address pairs whatever the kind, so tests can loop over kinds without
    // knowing which pair a connect reads. Both compact models use the wenhart pair.
    void use(SourceType kind, const ReceiverSim& rx) {
        s.source = kind;
        s.tesmerIP = std::string("127.0.0.1");
        s.tesmerPort = rx.port();
        s.pavlixIP = std::string("127.0.0.1");
        s.pavlixPort = rx.port();
        s.wenhartIP = std::string("127.0.0.1");
        s.wenhartPort = rx.port();
    }
    // The pointer is used unchecked, so the kind must be one that has a connection state.
    const TesmerConnectionState& state(SourceType kind) { return s.connectionStateOf(kind)->get(); }
    void connect(SourceType kind) {
        switch (kind) {
            case SourceType::tesmer4CH: return engine.connectTesmer4CH(s);
            case SourceType::tesmer4CHInterleaved: return engine.connectTesmer4CHInterleaved(s);
            case SourceType::pavlix2CH: return engine.connectPavlix2CH(s);
            // Covers both compact models. The call gets nothing but the state, so `use` must have
            // set s.source to the wanted model beforehand.
            default: return engine.connectWenhart(s);
        }
    }
    void disconnect(SourceType kind) {
        switch (kind) {
            case SourceType::tesmer4CH: return engine.disconnectTesmer4CH(s);
            case SourceType::tesmer4CHInterleaved: return engine.disconnectTesmer4CHInterleaved(s);
            case SourceType::pavlix2CH: return engine.disconnectPavlix2CH(s);
            default: return engine.disconnectWenhart(s);
        }
    }
    void frame() override {
        // The queue goes first: results posted by workers are then in the state before the ticks
        // and the watchdog look at it. After a disconnect, the tests run one frame so that posted
        // work is done before they check.
        MainQueue::shared().drain();
        engine.networkSourcesTick(s);
        engine.multiChannelSourcesTick(s);
        engine.sourceWatchdog(s);
    }
    // Compares only the kind of state. An error counts whatever its message, so tests check the
    // message separately.
    bool settlesIn(SourceType kind, TesmerConnectionState::Kind k) {
        return runFrames([&] { return state(kind).kind() == k; });
    }
    bool streams(SourceType kind) { return settlesIn(kind, TesmerConnectionState::Kind::streaming); }
    // Returns copies, so a caller can walk through them while other threads go on logging. It
    // takes logMutex, which is not recursive: calling it with the mutex held would block forever.
    std::vector<std::string> logged(std::string_view prefix) {
        std::lock_guard lock(logMutex);
        std::vector<std::string> out;
        // rfind with position 0 can match only at the start of the line, so a prefix in the middle
        // of a line does not count.
        for (const auto& l : logLines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    // Arms the sink to throw at the next line that contains the text anywhere, not just at its
    // start. An empty text means disarmed. Call it right before the start under test, or an
    // earlier line may use it up.
    void throwWhereLogged(std::string text) {
        std::lock_guard lock(logMutex);
        throwAt = std::move(text);
    }

    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::string throwAt;  // guarded by logMutex
};

// --- 4-channel coherent -------------------------------------------------------------------------

TEST_F(MultiChannelSourcesTest, CoherentConnectConfiguresWarmsUpAndFillsEachRingWithItsOwnChannel) {
    // The known pattern is needed here: holdsPatternOf can tell the channels apart only by it.
    ReceiverSim& rx = startSim(SimModel::tesmer, true, true);
    use(SourceType::tesmer4CH, rx);
    s.tesmerSampleRateIndex = 7;  // 1 MS/s in this mode's table
    s.tesmerGainIndex = 2;
    connect(SourceType::tesmer4CH);
    ASSERT_TRUE(streams(SourceType::tesmer4CH)) << state(SourceType::tesmer4CH).description();
    EXPECT_EQ(s.tesmer4CHDeviceName.get(), "TESMER-SDR");
    EXPECT_EQ(s.sampleRate.get(), 1e6);
    EXPECT_EQ(engine.tesmer4CHXCorrBlankFrames, 10) << "set through the main queue by the connect";

    // The raw configuration in order, then the warm-up start and stop and the final start.
    const auto msgs = rx.received();
    const auto at = rx.receivedTimes();
    // Messages and times are fetched by two calls. A message arriving in between would make the
    // lists differ in length, and the indexes below would pair messages with the wrong times.
    ASSERT_EQ(msgs.size(), at.size());
    // The leading 7 is the message's own length in bytes, followed by item 0x0019. The interleaved
    // mode sends the same message with 03 in place of the 01.
    const Bytes setup{0x07, 0x00, 0x19, 0x00, 0x04, 0x01, 0x00};
    const auto setupAt = std::find(msgs.begin(), msgs.end(), setup);
    ASSERT_NE(setupAt, msgs.end()) << "channel set-up message";
    // Positions are counted from the channel set-up message, so requests the connect made before
    // it do not matter.
    const std::size_t i0 = static_cast<std::size_t>(setupAt - msgs.begin());
    // Start and stop share item 0x0018 and differ only in their second parameter byte, so the
    // searches below have to compare the parameters too.
    const Bytes stop{0x80, 0x01, 0x00, 0x00}, start{0x80, 0x02, 0x00, 0x00};
    EXPECT_EQ(msgs[i0 + 1], ASCPProtocol::buildStopStreaming());
    EXPECT_EQ(msgs[i0 + 2], ASCPProtocol::buildSetDataFormat(true));
    EXPECT_EQ(msgs[i0 + 3], ASCPProtocol::buildSetPacketSize(2));
    EXPECT_EQ(itemOf(msgs[i0 + 4]), 0x00B8);
    EXPECT_EQ(le(msgs[i0 + 4], 5, 4), 1'000'000u);
    EXPECT_EQ(itemOf(msgs[i0 + 5]), 0x0020);
    EXPECT_EQ(itemOf(msgs[i0 + 6]), 0x0038);
    const int start1 = find(msgs, 0x0018, i0 + 7, &start);
    // If the search before found nothing, start1 is -1 and this one begins at 0 again, which could
    // find the stop sent before the configuration. The check that start1, stop1 and start2 are
    // positive and rising rules that out.
    const int stop1 = find(msgs, 0x0018, static_cast<std::size_t>(start1 + 1), &stop);
    const int start2 = find(msgs, 0x0018, static_cast<std::size_t>(stop1 + 1), &start);
    ASSERT_TRUE(start1 > 0 && stop1 > start1 && start2 > stop1) << start1 << " " << stop1 << " " << start2;
    EXPECT_EQ(start1, static_cast<int>(i0) + 7) << "nothing between the gain and the warm-up start";
    EXPECT_EQ(start2, stop1 + 1);
    auto ms = [&](int a, int b) {
        // The cast drops fractions of a millisecond, so a wait of 195.9 ms counts as 195 and still
        // meets the limit.
        return std::chrono::duration_cast<std::chrono::milliseconds>(at[std::size_t(b)] - at[std::size_t(a)]).count();
    };
    EXPECT_GE(ms(static_cast<int>(i0) + 6, start1), 195) << "settle before the receivers open";
    EXPECT_GE(ms(start1, stop1), 195) << "warm-up run";
    EXPECT_GE(ms(stop1, start2), 145) << "warm-up stop";

    // UDP listeners on port … port+3, one per channel.
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(udpPortTaken(static_cast<std::uint16_t>(rx.port() + k))) << k;
    // Has a value only while the coherent mode holds its receivers. The ring pointers are used
    // only up to the disconnect, after which this has no value.
    const auto rings = engine.multiChannelSources().coherentRings();
    ASSERT_TRUE(rings.has_value());
    ASSERT_EQ(rings->rings.size(), 4u);
    ASSERT_TRUE(runFrames([&] {
        // Waits for twice the 4096 samples that are read below, on every ring, since the four
        // streams fill up independently.
        return std::all_of(rings->rings.begin(), rings->rings.end(), [](IQRingBuffer* r) { return r->availableSamples() >= 8192; });
    }));
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(holdsPatternOf(*rings->rings[std::size_t(c)], c, 4096)) << "channel " << c;

    const auto alignment = logged("DisplayEngine: Tesmer 4CH alignment check — pkts=[");
    ASSERT_EQ(alignment.size(), 1u);
    EXPECT_NE(alignment[0].find(" countSpread="), std::string::npos) << alignment[0];
    EXPECT_NE(alignment[0].find(" tsSpread="), std::string::npos) << alignment[0];

    // Per-channel packet counts reach the state; the disconnect puts them back.
    ASSERT_TRUE(runFrames([&] {
        const auto p = s.tesmer4CHPacketsReceived.get();
        return std::all_of(p.begin(), p.end(), [](std::int64_t v) { return v > 0; });
    }));
    // A retune goes out once and holds the cross-correlation back for three passes; a vernier
    // change alone goes out without that wait.
    engine.tesmer4CHXCorrBlankFrames = 0;
    s.centerFrequency = 120e6;
    // One frame is enough for the engine to notice the new frequency and set the count. The
    // message itself takes its way over the network, so its arrival is waited for below.
    frame();
    EXPECT_EQ(engine.tesmer4CHXCorrBlankFrames, 3);
    EXPECT_TRUE(runFrames([&] { return rx.snapshot().frequencyHz == 120'000'000u; }));
    // Waits until the first retune is finished, so that the vernier change is sent as a retune of
    // its own.
    EXPECT_TRUE(runFrames([&] { return !engine.multiChannelSources().retune(SourceType::tesmer4CH).pending; }));
    engine.tesmer4CHXCorrBlankFrames = 0;
    s.ncoVernierActive = true;
    s.ncoVernierHz = 500.0;
    // The vernier is added to the centre frequency: 120 MHz + 500 Hz.
    EXPECT_TRUE(runFrames([&] { return rx.snapshot().frequencyHz == 120'000'500u; }));
    EXPECT_EQ(engine.tesmer4CHXCorrBlankFrames, 0);

    disconnect(SourceType::tesmer4CH);
    // Runs the work the disconnect left in the queue, so the state can be checked right after it.
    frame();
    EXPECT_EQ(state(SourceType::tesmer4CH).kind(), TesmerConnectionState::Kind::disconnected);
    EXPECT_EQ(s.tesmer4CHPacketsReceived.get(), (AppState::Int64x4{}));
    EXPECT_FALSE(engine.multiChannelSources().coherentRings().has_value());
    EXPECT_TRUE(runFrames([&] { return !rx.snapshot().streaming && rx.snapshot().openConnections == 0; }));
}

// One signal on all four coherent streams (no channel step), the streams started 100 ms apart
// as on a busy host: their packet counts and timestamps lie tens of packets apart. The display
// path's cross-correlation compares the channels at one moment of the stream whatever the timing
// of the run: zero phase and full magnitude on every baseline.
TEST_F(MultiChannelSourcesTest, CoherentStreamsStartedApartAreCorrelatedAtOneMoment) {
    ReceiverSimConfig c;
    c.model = SimModel::tesmer;
    c.streamData = true;
    c.channelStepHz = 0;
    c.channelStartStaggerMs = 100;
    ReceiverSim& rx = startSimWithFreePorts(c, 4);
    use(SourceType::tesmer4CH, rx);
    s.tesmerSampleRateIndex = 7;  // 1 MS/s: a packet's slip turns the 100 kHz carrier by 72°
    connect(SourceType::tesmer4CH);
    ASSERT_TRUE(streams(SourceType::tesmer4CH)) << state(SourceType::tesmer4CH).description();

    engine.isSetUp = true;  // the compute pass without a GPU: no display rows, the channels' spectra
    engine.installMultiChannelHooks();
    s.displayMode = DisplayMode::xcorr;
    s.fftSize = 4096;
    std::vector<std::pair<std::vector<float>, std::vector<float>>> made;
    // Wraps the real correlation instead of replacing it, and keeps a copy of the phases and
    // magnitudes after each pass. Every pass is checked that way, not just the last one.
    engine.computeXCorrHook = [&](int n, AppState& st) {
        engine.computeXCorr(n, st);
        made.emplace_back(engine.tesmer4CHBaselinePhases, engine.tesmer4CHBaselineMags);
    };
    ASSERT_TRUE(runFrames([&] {
        // The test does the display's part here: it advances the frame count and runs the compute
        // pass itself. That all happens on this thread, so `made` needs no lock.
        ++engine.frameCounter;
        engine.runComputePass(s);
        return made.size() >= 20;
    })) << made.size() << " correlations";
    for (std::size_t i = 0; i < made.size(); ++i)
        for (std::size_t k = 0; k < 6; ++k) {
            // A slip of a single packet would turn the phase by the 72° named above, far outside
            // this tolerance.
            EXPECT_NEAR(made[i].first[k], 0, 1) << "correlation " << i << ", baseline " << k;
            EXPECT_GE(made[i].second[k], 0.99f) << "correlation " << i << ", baseline " << k;
        }
}

TEST_F(MultiChannelSourcesTest, CoherentBindFailureOnTheThirdPortClosesTheControlLink) {
    ReceiverSim& rx = startSim(SimModel::tesmer, false);
    use(SourceType::tesmer4CH, rx);
    s.tesmerSampleRateIndex = 7;
    const auto third = static_cast<std::uint16_t>(rx.port() + 2);
    // Taken before the connect, so the receivers on the first two ports open and the third fails.
    // The connect then has something to undo: two receivers and an open control link.
    const int holder = occupyUdp(third);
    ASSERT_GE(holder, 0);
    connect(SourceType::tesmer4CH);
    ASSERT_TRUE(settlesIn(SourceType::tesmer4CH, TesmerConnectionState::Kind::error));
    EXPECT_EQ(state(SourceType::tesmer4CH).message(), "UDP bind failed port " + std::to_string(third));
    EXPECT_TRUE(runFrames([&] { return rx.snapshot().openConnections == 0; })) << "control socket closed";
    EXPECT_FALSE(engine.multiChannelSources().coherentRings().has_value()) << "the first two receivers stopped";
    // Both ports can be bound again, so the receivers that had opened really gave up their
    // sockets.
    EXPECT_FALSE(udpPortTaken(rx.port()));
    EXPECT_FALSE(udpPortTaken(static_cast<std::uint16_t>(rx.port() + 1)));
    // Item 0x0018 carries starts as well as stops, so a count of 1 also shows that no stream was
    // started.
    EXPECT_EQ(rx.count(0x0018), 1) << "only the pre-configuration stop";
    ::close(holder);
}

TEST_F(MultiChannelSourcesTest, CoherentPortsBeyond65535AreRefusedBeforeConnecting) {
    s.source = SourceType::tesmer4CH;
    s.tesmerIP = std::string("127.0.0.1");
    // The mode needs four ports in a row, and 65534 + 3 = 65537 is past the highest port number.
    // No simulator runs yet, so the error cannot come from a reply.
    s.tesmerPort = 65534;
    connect(SourceType::tesmer4CH);
    ASSERT_TRUE(settlesIn(SourceType::tesmer4CH, TesmerConnectionState::Kind::error));
    EXPECT_EQ(state(SourceType::tesmer4CH).message(), connection_texts::portRangeTooHigh(65534, 4));
    // The line above compares with the shared helper; this one pins the wording itself, so a
    // change to the helper's text is noticed.
    EXPECT_EQ(state(SourceType::tesmer4CH).message(), "Data ports 65534-65537 exceed 65535");
    // A corrected port connects: the refusal left nothing behind.
    ReceiverSim& rx = startSim(SimModel::tesmer, false);
    use(SourceType::tesmer4CH, rx);
    s.tesmerSampleRateIndex = 10;
    connect(SourceType::tesmer4CH);
    EXPECT_TRUE(streams(SourceType::tesmer4CH)) << state(SourceType::tesmer4CH).description();
}

// --- 4-channel interleaved ------------------------------------------------------------------------

TEST_F(MultiChannelSourcesTest, InterleavedConnectSplitsOneStreamIntoFourRingsAndCountsFromTheFlush) {
    ReceiverSim& rx = startSim(SimModel::tesmer, true, true);
    use(SourceType::tesmer4CHInterleaved, rx);
    s.tesmer4CHISampleRateIndex = 7;  // 1 MS/s per channel
    connect(SourceType::tesmer4CHInterleaved);
    ASSERT_TRUE(streams(SourceType::tesmer4CHInterleaved)) << state(SourceType::tesmer4CHInterleaved).description();
    const auto msgs = rx.received();
    // Ends in 03 00 where the coherent mode has 01 00; this is what selects one interleaved stream
    // over four separate ones.
    const Bytes setup{0x07, 0x00, 0x19, 0x00, 0x04, 0x03, 0x00};
    const auto setupAt = std::find(msgs.begin(), msgs.end(), setup);
    ASSERT_NE(setupAt, msgs.end());
    const std::size_t i0 = static_cast<std::size_t>(setupAt - msgs.begin());
    EXPECT_EQ(msgs[i0 + 1], ASCPProtocol::buildStopStreaming());
    EXPECT_EQ(msgs[i0 + 2], ASCPProtocol::buildSetDataFormat(true));
    EXPECT_EQ(msgs[i0 + 3], ASCPProtocol::buildSetPacketSize(2));
    // Counts item 0x0018 over the whole connect. The coherent mode sends it four times, because of
    // the extra start and stop of its warm-up.
    EXPECT_EQ(rx.count(0x0018), 2) << "one stop before configuring, one start, no warm-up";
    EXPECT_TRUE(udpPortTaken(rx.port()));
    EXPECT_FALSE(udpPortTaken(static_cast<std::uint16_t>(rx.port() + 1))) << "one port for all four channels";

    const auto rings = engine.multiChannelSources().interleavedRings();
    ASSERT_TRUE(rings.has_value());
    ASSERT_EQ(rings->rings.size(), 4u);
    // All four rings are filled from the same stream, so the level of the last one stands for the
    // others.
    ASSERT_TRUE(runFrames([&] { return rings->rings[3]->availableSamples() >= 8192; }));
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(holdsPatternOf(*rings->rings[std::size_t(c)], c, 4096)) << "channel " << c;

    // Counted from the flush: fewer packets than the simulator sent in all.
    ASSERT_TRUE(runFrames([&] { return s.tesmer4CHIPacketsReceived.get() > 0; }));
    // The simulator's total also holds what it sent before the flush. It goes on sending
    // meanwhile, which only widens the gap.
    EXPECT_LT(s.tesmer4CHIPacketsReceived.get(), rx.packetsStreamed());
    disconnect(SourceType::tesmer4CHInterleaved);
    frame();
    EXPECT_EQ(s.tesmer4CHIPacketsReceived.get(), 0);
    EXPECT_EQ(state(SourceType::tesmer4CHInterleaved).kind(), TesmerConnectionState::Kind::disconnected);
}

// --- rate tables ----------------------------------------------------------------------------------

TEST_F(MultiChannelSourcesTest, RateIndexesBeyondEachTableUseItsLastEntry) {
    struct Case {
        SourceType kind;
        SimModel model;
        std::int64_t index;
        double expected;
    };
    // The literal rates pin both ends of the coherent table and the end of the interleaved one.
    // The other modes are compared with the first or last entry of their own protocol table, so an
    // index of 12, 7 or 9 must come out as that entry.
    const Case cases[] = {
        {SourceType::tesmer4CH, SimModel::tesmer, 0, 62'500'000},
        {SourceType::tesmer4CH, SimModel::tesmer, 12, 100'000},
        {SourceType::tesmer4CHInterleaved, SimModel::tesmer, 11, 100'000},
        {SourceType::pavlix2CH, SimModel::pavlix, 0, ASCPProtocol::pavlix2CHSampleRates.front()},
        {SourceType::pavlix2CH, SimModel::pavlix, 12, ASCPProtocol::pavlix2CHSampleRates.back()},
        {SourceType::wenhart, SimModel::wenhart, 7, ASCPProtocol::wenhartSampleRates.back()},
        {SourceType::trummock, SimModel::trummock, 9, ASCPProtocol::trummockSampleRates.back()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)) + " index " + std::to_string(c.index));
        // No sample data is needed: the connect reaches streaming through the replies on the
        // control link alone.
        ReceiverSim& rx = startSim(c.model, false);
        use(c.kind, rx);
        // Each connect reads its own index field, so all of them get the same value. The compact
        // models share the wenhart one.
        s.tesmerSampleRateIndex = c.index;
        s.tesmer4CHISampleRateIndex = c.index;
        s.pavlix2CHSampleRateIndex = c.index;
        s.wenhartSampleRateIndex = c.index;
        connect(c.kind);
        ASSERT_TRUE(streams(c.kind)) << state(c.kind).description();
        // Comparing with a list of one also shows that the rate was requested exactly once, not
        // set first and corrected afterwards.
        EXPECT_EQ(ratesSent(rx.received()), std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.expected)});
        EXPECT_EQ(s.sampleRate.get(), c.expected);
        disconnect(c.kind);
        frame();
    }
}

// --- 2-channel mode -------------------------------------------------------------------------------

TEST_F(MultiChannelSourcesTest, TwoChannelConnectAddressesBothChannelsAndEachCarriesItsOwnSignal) {
    ReceiverSim& rx = startSim(SimModel::pavlix);
    use(SourceType::pavlix2CH, rx);
    s.pavlix2CHSampleRateIndex = 0;
    s.pavlix2CHGainIndex = 5;  // beyond the table: -30 dB
    connect(SourceType::pavlix2CH);
    ASSERT_TRUE(streams(SourceType::pavlix2CH)) << state(SourceType::pavlix2CH).description();
    EXPECT_EQ(s.pavlix2CHDeviceName.get(), "Pavlix");

    const auto msgs = rx.received();
    std::vector<std::uint16_t> sets;
    for (const Bytes& m : msgs)
        if ((m[1] >> 5) == kSet) sets.push_back(itemOf(m));
    // The full order of set messages. The gain, 0x0038, goes out three times: first of all, after
    // the rate and frequency, and once more after the stream start, 0x0018. Item 0x0044 appears
    // twice, with the parameters 00 00 and 02 00 checked below.
    EXPECT_EQ(sets, (std::vector<std::uint16_t>{0x0038, 0x0019, 0x0044, 0x0044, 0x00B8, 0x0020, 0x0038, 0x0018, 0x0038}));
    const Bytes mode6{0x06}, f0{0x00, 0x00}, f2{0x02, 0x00};
    EXPECT_NE(find(msgs, 0x0019, 0, &mode6), -1);
    EXPECT_NE(find(msgs, 0x0044, 0, &f0), -1);
    EXPECT_NE(find(msgs, 0x0044, 0, &f2), -1);
    for (const Bytes& m : msgs) {
        if ((m[1] >> 5) != kSet) continue;
        if (itemOf(m) == 0x0038) {
            // The first byte addresses the channels, the second is a signed number of dB: E2 is
            // 226, and 226 - 256 = -30. Every one of the three gain messages must say the same.
            EXPECT_EQ(Bytes(m.begin() + 4, m.end()), (Bytes{0xFF, 0xE2})) << "both channels, -30 dB";
        }
        if (itemOf(m) == 0x0020) {
            EXPECT_EQ(m[4], 0xFF);
        }
    }
    EXPECT_EQ(s.isRunning.get(), true);
    EXPECT_FALSE(engine.demodRunning()) << "the 2-channel mode starts no demodulation";

    // A0 B0 A1 B1 …: channel A at the carrier, channel B one channel step above it.
    IQRingBuffer* ring = engine.multiChannelSources().twoChannelRing();
    ASSERT_NE(ring, nullptr);
    constexpr int n = 4096;
    ASSERT_TRUE(runFrames([&] { return ring->availableSamples() >= 2 * n; }));
    ring->skipTo(2 * n);
    std::vector<float> both(4 * n), a(2 * n), b(2 * n);
    ASSERT_EQ(ring->readSequential(2 * n, both.data()), 2 * n);
    for (int i = 0; i < n; ++i) {
        a[2 * std::size_t(i)] = both[4 * std::size_t(i)];
        a[2 * std::size_t(i) + 1] = both[4 * std::size_t(i) + 1];
        b[2 * std::size_t(i)] = both[4 * std::size_t(i) + 2];
        b[2 * std::size_t(i) + 1] = both[4 * std::size_t(i) + 3];
    }
    // The state holds the rate of a single channel, not of the combined stream, so it fits the
    // separated samples. One bin is that rate divided by 4096.
    const double rate = s.sampleRate.get(), bin = rate / n;
    const auto& cfg = rx.config();
    // Two bins of tolerance, since a signal rarely falls exactly on a bin. Swapped channels would
    // show up as the other channel's offset.
    EXPECT_NEAR(peakOffset(a, n, rate), sim::channelSignal(cfg, 0).offsetHz, 2 * bin);
    EXPECT_NEAR(peakOffset(b, n, rate), sim::channelSignal(cfg, 1).offsetHz, 2 * bin);

    // Live gain: both channels again.
    s.pavlix2CHGainIndex = 1;
    engine.updateRFGain(s);
    EXPECT_TRUE(runFrames([&] { return rx.snapshot().gainDb == -10 && rx.snapshot().gainChannel == 0xFF; }));
}

// --- compact receivers ----------------------------------------------------------------------------

TEST_F(MultiChannelSourcesTest, CompactConnectPlaysTheSelectedModelAndRefusesTheOther) {
    struct Case {
        SourceType kind;
        SimModel model;
        const char* name;
        bool accepted;
    };
    // The first two pair each model with itself, the last two select one model while the other
    // answers. `name` is what the device calls itself, so in the refused cases it is the name the
    // error must give.
    const Case cases[] = {
        {SourceType::wenhart, SimModel::wenhart, "Wenhart", true},
        {SourceType::trummock, SimModel::trummock, "Trummock", true},
        {SourceType::trummock, SimModel::wenhart, "Wenhart", false},
        {SourceType::wenhart, SimModel::trummock, "Trummock", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)) + " against " + c.name);
        ReceiverSim& rx = startSim(c.model);
        use(c.kind, rx);
        s.wenhartSampleRateIndex = 2;
        s.wenhartAntennaPort = 1;
        s.wenhartGainIndex = 2;
        {
            // The block ends before the connect because the sink needs the same mutex for every
            // line. The list is emptied since the counts below expect exactly one matching line
            // per case.
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        connect(c.kind);
        // The two models share one sequence; its lines name the selected one, never the other.
        const std::string model(displayName(c.kind));
        const std::string other = c.kind == SourceType::trummock ? "Wenhart" : "Trummock";
        // Used for the accepted and the refused cases alike. It runs after the outcome is known,
        // so it covers every line of the connect up to then.
        auto expectLinesNameTheModel = [&] {
            EXPECT_EQ(logged("DisplayEngine: Connecting to " + model + " at 127.0.0.1:" + std::to_string(rx.port())).size(), 1u);
            for (const auto& line : logged("DisplayEngine: ")) {
                EXPECT_FALSE(line.starts_with("DisplayEngine: " + other)) << line;
                EXPECT_EQ(line.find("to " + other + " at"), std::string::npos) << line;
            }
            // The protocol client's own lines too: one client drives both models.
            for (const auto& line : logged(other + ": ")) ADD_FAILURE() << line;
        };
        if (!c.accepted) {
            ASSERT_TRUE(settlesIn(c.kind, TesmerConnectionState::Kind::error));
            EXPECT_EQ(state(c.kind).message(), std::string("Wrong device: ") + c.name);
            EXPECT_EQ(logged("DisplayEngine: " + model + " source connected to wrong device: '" + c.name + "' — disconnecting").size(), 1u);
            expectLinesNameTheModel();
            EXPECT_TRUE(runFrames([&] { return rx.snapshot().openConnections == 0; }));
            // A refused connect stays in its error state, so it is disconnected like a working one
            // before the next case begins.
            disconnect(c.kind);
            frame();
            continue;
        }
        ASSERT_TRUE(streams(c.kind)) << state(c.kind).description();
        EXPECT_EQ(logged("DisplayEngine: " + model + " fully connected and streaming ✓").size(), 1u);
        EXPECT_EQ(logged(model + ": Antenna port → 1").size(), 1u);
        expectLinesNameTheModel();
        EXPECT_EQ(s.wenhartDeviceName.get(), c.name);
        std::vector<std::uint16_t> sets;
        for (const Bytes& m : rx.received())
            if ((m[1] >> 5) == kSet) sets.push_back(itemOf(m));
        // Rate, frequency and gain come before the stream start, 0x0018, and the gain is sent once
        // more after it, as in the 2-channel mode.
        EXPECT_EQ(sets, (std::vector<std::uint16_t>{0x00B8, 0x0020, 0x0030, 0x0038, 0x00C4, 0x0018, 0x0038}));
        const auto snap = rx.snapshot();
        EXPECT_EQ(snap.antennaPort, 1);
        EXPECT_EQ(snap.gainDb, -20);
        // The compact models use size code 0, whereas the coherent and interleaved modes ask for
        // packet size 2.
        EXPECT_EQ(snap.packetSizeCode, 0) << "large packets";
        ASSERT_NE(engine.activeRingBuffer(s), nullptr) << "the compact receiver's ring is the active ring";
        ASSERT_TRUE(runFrames([&] { return s.wenhartPacketsReceived.get() > 0; }));

        // Live antenna and gain from the panel's setters.
        s.wenhartAntennaPort = 2;
        engine.updateWenhartAntenna(s);
        s.wenhartGainIndex = 3;
        engine.updateWenhartGain(s);
        EXPECT_TRUE(runFrames([&] { return rx.snapshot().antennaPort == 2 && rx.snapshot().gainDb == -30; }));

        // A retune goes out once.
        s.centerFrequency = 101e6;
        EXPECT_TRUE(runFrames([&] { return rx.snapshot().frequencyHz == 101'000'000u; }));

        disconnect(c.kind);
        frame();
        EXPECT_EQ(state(c.kind).kind(), TesmerConnectionState::Kind::disconnected);
        EXPECT_EQ(s.wenhartPacketsReceived.get(), 0);
        // With the receiver gone there must be no active ring either, or a reader could go on
        // using one that nobody fills.
        EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
    }
}

// --- receivers that die, and clean streams ----------------------------------------------------------

// Every multi-channel and compact kind, killed mid-stream or with its data stopped and its control
// connection open: the error state, a line saying which, the run flag off, demodulation stopped
// and no ring left to read.
TEST_F(MultiChannelSourcesTest, AReceiverThatDiesIsLostAndItsReadersStop) {
    struct Kind {
        SourceType kind;
        SimModel model;
    };
    const Kind kinds[] = {{SourceType::tesmer4CH, SimModel::tesmer},
                          {SourceType::tesmer4CHInterleaved, SimModel::tesmer},
                          {SourceType::pavlix2CH, SimModel::pavlix},
                          {SourceType::wenhart, SimModel::wenhart}};
    struct Fault {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*apply)(ReceiverSim&);
        const char* why;
    };
    const Fault faults[] = {{"killed", [](ReceiverSim& rx) { rx.stop(); }, "control"},
                            {"data stopped", [](ReceiverSim& rx) { rx.stallStreams(); }, "no UDP data for 2 s"}};
    // Must agree with the "2 s" in the expected log text, which names this limit.
    engine.multiChannelSources().stallTimeout = 2000ms;
    // Shortens the settling waits of the connect, which this test would otherwise sit through in
    // all eight runs.
    engine.multiChannelSources().settle = {20, 20, 20, 20, 20};
    for (const Kind& k : kinds)
        for (const Fault& f : faults) {
            SCOPED_TRACE(std::string(rawValue(k.kind)) + ", " + f.name);
            ReceiverSim& rx = startSim(k.model);
            use(k.kind, rx);
            // Demodulation is switched on wherever the mode supports it, so that the loss has
            // something to stop. The 2-channel mode starts none.
            s.demodMode = k.kind == SourceType::pavlix2CH ? DemodMode::off : DemodMode::am;
            // Cleared first, so the true seen after the connect is the connect's own doing.
            s.isRunning = false;
            connect(k.kind);
            ASSERT_TRUE(streams(k.kind)) << state(k.kind).description();
            EXPECT_TRUE(s.isRunning.get());
            runFor(2500ms);  // longer than the watchdog's time: a stream that flows is never lost
            ASSERT_EQ(state(k.kind), TesmerConnectionState::streaming());

            // The counter runs on across all cases, so only the difference counts. It must be 1: a
            // loss noticed on two paths, by the control link and by the watchdog, may stop the
            // readers only once.
            const std::uint64_t stops = engine.sourceReaderStops;
            f.apply(rx);
            ASSERT_TRUE(settlesIn(k.kind, TesmerConnectionState::Kind::error)) << state(k.kind).description();
            EXPECT_EQ(engine.sourceReaderStops - stops, 1u) << "the loss stopped the readers other than once";
            EXPECT_FALSE(s.isRunning.get());
            EXPECT_FALSE(engine.demodRunning());
            // Lost is a phase of its own, so the control still tells a dead receiver from one that
            // was disconnected on request.
            EXPECT_EQ(engine.multiChannelSources().phase(k.kind), MultiChannelSourceControl::Phase::lost);
            EXPECT_FALSE(engine.multiChannelSources().coherentRings().has_value());
            EXPECT_FALSE(engine.multiChannelSources().interleavedRings().has_value());
            EXPECT_EQ(engine.multiChannelSources().twoChannelRing(), nullptr);
            EXPECT_EQ(engine.multiChannelSources().compactRing(), nullptr);
            const std::string prefix = "DisplayEngine: " + std::string(rawValue(k.kind)) + " receiver lost — " + f.why;
            EXPECT_FALSE(logged(prefix).empty()) << "no line starting " << prefix;
            disconnect(k.kind);
            frame();
            EXPECT_EQ(state(k.kind), TesmerConnectionState::disconnected());
            // Emptied at the end of each run, so a line about an earlier loss cannot satisfy the
            // check of a later one. The lock is taken only here because `logged` above needs the
            // mutex itself.
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
}

// The warm-up cycle restarts the device's packet count: that is no loss. A clean stream shows no
// dropped packets on any channel, and the channels nobody reads report no overflow.
TEST_F(MultiChannelSourcesTest, CoherentCleanStreamCountsNoDropsAndNoOverflow) {
    ReceiverSim& rx = startSim(SimModel::tesmer, true, true);
    use(SourceType::tesmer4CH, rx);
    s.tesmerSampleRateIndex = 7;  // 1 MS/s per channel
    connect(SourceType::tesmer4CH);
    ASSERT_TRUE(streams(SourceType::tesmer4CH)) << state(SourceType::tesmer4CH).description();
    // More than 600 packets on every channel, not in sum. A single slow channel holds the test
    // back, hence the longer limit of 20 s.
    const auto enough = [&] {
        const auto p = s.tesmer4CHPacketsReceived.get();
        return std::all_of(p.begin(), p.end(), [](std::int64_t v) { return v > 600; });
    };
    ASSERT_TRUE(runFrames(enough, 20000ms));
    EXPECT_EQ(s.tesmer4CHPacketsDropped.get(), (AppState::Int64x4{})) << "counted from each channel's first packet";
    const auto rings = engine.multiChannelSources().coherentRings();
    ASSERT_TRUE(rings.has_value());
    for (IQRingBuffer* r : rings->rings) EXPECT_EQ(r->overflowCount(), 0);
}

// Every mode's Address row takes host names: the connect resolves the name and streams; a name
// without an address ends in "Cannot resolve …" before any socket is opened.
TEST_F(MultiChannelSourcesTest, EveryModeConnectsByHostNameAndRefusesANameWithoutAddress) {
    struct Case {
        SourceType kind;
        SimModel model;
    };
    for (const Case c : {Case{SourceType::tesmer4CH, SimModel::tesmer}, Case{SourceType::tesmer4CHInterleaved, SimModel::tesmer},
                         Case{SourceType::pavlix2CH, SimModel::pavlix}, Case{SourceType::wenhart, SimModel::wenhart}}) {
        SCOPED_TRACE(rawValue(c.kind));
        ReceiverSim& rx = startSim(c.model);
        use(c.kind, rx);
        // Replaces the numeric addresses set by `use` in all three fields and leaves the ports as
        // they are.
        for (auto* ip : {&s.tesmerIP, &s.pavlixIP, &s.wenhartIP}) *ip = std::string("localhost");
        connect(c.kind);
        ASSERT_TRUE(streams(c.kind)) << state(c.kind).description();
        disconnect(c.kind);
        frame();

        // The top-level name .invalid is reserved and never has an address, so this fails on every
        // machine, whatever its network.
        for (auto* ip : {&s.tesmerIP, &s.pavlixIP, &s.wenhartIP}) *ip = std::string("no-such-host.invalid");
        connect(c.kind);
        // The answer depends on the system's resolver, which may take its time before giving up,
        // so the limit is far longer than for the loopback steps.
        ASSERT_TRUE(runFrames([&] { return state(c.kind).isError(); }, 30000ms));
        EXPECT_EQ(state(c.kind), TesmerConnectionState::error("Cannot resolve no-such-host.invalid"));
        // The one connection is that of the localhost run before. A second would mean that the
        // failed name had still led to a connect.
        EXPECT_EQ(rx.snapshot().connectionsAccepted, 1);
        disconnect(c.kind);
        frame();
    }
}

// A receiver that answers every request with a NAK: every network receiver's connect, started
// the way the panel and the web page start it, ends at its first set-up step in the error that
// names it, without ever reporting the source as streaming or running.
TEST_F(MultiChannelSourcesTest, EveryConnectSequenceRefusesADeviceThatNaksItsSetUp) {
    // The single-channel kinds in this test belong to the other control, whose timeouts the
    // constructor leaves alone.
    useLoopbackTimeouts(engine.networkSources().timeouts);
    struct Case {
        SourceType kind;
        SimModel model;
        const char* firstStep;
    };
    // The step named is the first one whose reply is checked in that sequence, and it differs by
    // mode: the 2-channel mode starts with its gain, the compact models with their rate.
    const Case cases[] = {
        {SourceType::tesmer, SimModel::tesmer, "Sample rate"},
        {SourceType::tesmer4CH, SimModel::tesmer, "Channel setup"},
        {SourceType::tesmer4CHInterleaved, SimModel::tesmer, "Channel setup"},
        {SourceType::pavlix, SimModel::pavlix, "Channel setup"},
        {SourceType::pavlix2CH, SimModel::pavlix, "Gain"},
        {SourceType::wenhart, SimModel::wenhart, "Sample rate"},
        {SourceType::trummock, SimModel::trummock, "Sample rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.kind));
        ReceiverSim& rx = startSim(c.model);
        rx.nakEverything();
        use(c.kind, rx);
        s.isRunning = false;  // as the switch to the source leaves it
        {
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        // No value means that the start was accepted. The refusal by the device comes later,
        // through the connection state.
        EXPECT_EQ(engine.startSource(c.kind, s), std::nullopt);
        bool everRan = false;
        ASSERT_TRUE(runFrames([&] {
            // Looked at in every frame, before the error ends the wait, so even a single frame in
            // which the source seemed to run is caught.
            everRan = everRan || s.isRunning.get() || state(c.kind).kind() == TesmerConnectionState::Kind::streaming;
            return state(c.kind).isError();
        })) << state(c.kind).description();
        EXPECT_EQ(state(c.kind), TesmerConnectionState::error(connection_texts::setupNotAccepted(c.firstStep)));
        if (c.kind == SourceType::wenhart || c.kind == SourceType::trummock) {  // one sequence, each model's name
            const std::string line = "DisplayEngine: " + std::string(displayName(c.kind)) + " " + c.firstStep +
                                     " not accepted by device — disconnecting";
            EXPECT_EQ(logged(line).size(), 1u);
        }
        EXPECT_FALSE(everRan);
        EXPECT_FALSE(s.isRunning.get());
        for (const auto& line : logged("DisplayEngine:")) EXPECT_EQ(line.find("fully connected"), std::string::npos) << line;
        EXPECT_TRUE(runFrames([&] { return rx.snapshot().openConnections == 0; })) << "the link is closed";
        engine.stopSource(c.kind, s);
        frame();
    }
}

// A step of a network receiver's connect that throws (here where it logs a line, as a log line
// short of memory would): the start ends refused with its reason, said in the log, with what it
// opened taken down (the device's stream, its link, the receivers), never left connecting; the
// next start streams.
TEST_F(MultiChannelSourcesTest, EveryConnectSequenceThatThrowsEndsRefusedWithItsReason) {
    useLoopbackTimeouts(engine.networkSources().timeouts);
    engine.multiChannelSources().settle = {20, 20, 20, 20, 20};
    engine.vrtRingCapacity = 1 << 20;
    // Port 0 lets the system choose a free port, so the listener cannot collide with one already
    // in use.
    s.vrtListenPort = 0;
    s.vrtManualSampleRate = 1e6;
    // This line comes when everything is open, so a throw there leaves the most to take down: the
    // device's stream, the link and the receivers.
    constexpr const char* kAllOpen = "fully connected and streaming";
    struct Case {
        SourceType kind;
        SimModel model;
        const char* name;     // in the refusal line
        const char* throwAt;  // the line whose step throws
    };
    const Case cases[] = {
        {SourceType::tesmer, SimModel::tesmer, "Tesmer", kAllOpen},
        {SourceType::tesmer, SimModel::tesmer, "Tesmer", "DisplayEngine: Setting sample rate to"},  // link open, no receiver
        {SourceType::tesmer4CH, SimModel::tesmer, "Tesmer 4CH", kAllOpen},
        {SourceType::tesmer4CHInterleaved, SimModel::tesmer, "Tesmer 4CHI", kAllOpen},
        {SourceType::pavlix, SimModel::pavlix, "Pavlix", kAllOpen},
        {SourceType::pavlix2CH, SimModel::pavlix, "Pavlix 2CH", kAllOpen},
        {SourceType::wenhart, SimModel::wenhart, "Wenhart", kAllOpen},
        {SourceType::trummock, SimModel::trummock, "Trummock", kAllOpen},
        // The first listen follows the receiver made on a worker; the next one runs at once.
        {SourceType::vrtReceiver, SimModel::tesmer, "VRT Receiver", "TesmerReceiver: Started on port"},
        {SourceType::vrtReceiver, SimModel::tesmer, "VRT Receiver", "TesmerReceiver: Started on port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)) + " throwing at \"" + c.throwAt + "\"");
        ReceiverSim& rx = startSim(c.model);
        use(c.kind, rx);
        s.isRunning = false;  // as the switch to the source leaves it
        {
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        // Armed only now, after the log was emptied and the simulator started, so the start under
        // test is the one that meets the line.
        throwWhereLogged(c.throwAt);
        EXPECT_EQ(engine.startSource(c.kind, s), std::nullopt);
        ASSERT_TRUE(runFrames([&] { return state(c.kind).isError(); })) << "left " << state(c.kind).description();
        // The bad_alloc thrown by the sink must come out as this readable reason.
        EXPECT_EQ(state(c.kind), TesmerConnectionState::error("not enough memory"));
        EXPECT_EQ(logged("DisplayEngine: ⚠️ " + std::string(c.name) + " not started — not enough memory").size(), 1u);
        EXPECT_FALSE(s.isRunning.get());
        // The VRT receiver only listens and opens no link to the simulator, so its ring is checked
        // here and not the simulator's connections.
        if (c.kind == SourceType::vrtReceiver) {
            EXPECT_EQ(engine.vrtRing(), nullptr) << "the listener is stopped";
        } else {
            EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
            EXPECT_FALSE(engine.multiChannelSources().coherentRings().has_value());
            EXPECT_FALSE(engine.multiChannelSources().interleavedRings().has_value());
            EXPECT_TRUE(runFrames([&] { return rx.snapshot().openConnections == 0; })) << "the link is closed";
            EXPECT_FALSE(rx.snapshot().streaming);
        }

        {
            // The sink clears the text when it throws; were it still set, the error would have
            // come from somewhere else. The block releases the mutex before the next start logs
            // its first line.
            std::lock_guard lock(logMutex);
            ASSERT_TRUE(throwAt.empty()) << "the step ran";
        }
        // Started again without a stop in between: the refused start must have left the source in
        // a state from which it can begin afresh.
        EXPECT_EQ(engine.startSource(c.kind, s), std::nullopt);
        ASSERT_TRUE(streams(c.kind)) << state(c.kind).description();
        engine.stopSource(c.kind, s);
        frame();
    }
}

// Each set-up reply of the coherent connect counts: a NAK to any one item ends it in that item's
// error, and the stream is never started.
TEST_F(MultiChannelSourcesTest, CoherentConnectChecksEverySetUpReply) {
    // Pairs each item with the step its refusal must name. Item 0x0018 is both stop and start; the
    // stop before the configuration comes first, so refusing the item ends the connect as "Stream
    // stop".
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x0019, "Channel setup"}, {0x0018, "Stream stop"}, {0x00C6, "Data format"}, {0x00C4, "Packet size"},
        {0x00B8, "Sample rate"},   {0x0020, "Frequency"},   {0x0038, "Gain"},
    };
    for (const auto& [item, step] : cases) {
        SCOPED_TRACE(step);
        ReceiverSim& rx = startSim(SimModel::tesmer);
        // Refuses this one item and answers the others normally, so the connect gets as far as the
        // step under test.
        rx.setNak(item, true);
        use(SourceType::tesmer4CH, rx);
        connect(SourceType::tesmer4CH);
        ASSERT_TRUE(runFrames([&] { return state(SourceType::tesmer4CH).isError(); }))
            << state(SourceType::tesmer4CH).description();
        EXPECT_EQ(state(SourceType::tesmer4CH), TesmerConnectionState::error(connection_texts::setupNotAccepted(step)));
        EXPECT_FALSE(rx.snapshot().streaming);
        EXPECT_FALSE(s.isRunning.get());
        disconnect(SourceType::tesmer4CH);
        frame();
    }
}

// Sizes are in complex samples, so 4096 means 8192 floats in each of the four buffers. The request
// for 1024 changes neither the recorded size nor the buffers, so switching between transform sizes
// allocates only when a larger one than before is asked for.
TEST_F(MultiChannelSourcesTest, ScratchBuffersOnlyGrow) {
    engine.ensure4CHIQBuffers(2048);
    EXPECT_EQ(engine.tesmer4CHIQBufferSize, 2048);
    engine.ensure4CHIQBuffers(4096);
    EXPECT_EQ(engine.tesmer4CHIQBufferSize, 4096);
    ASSERT_EQ(engine.tesmer4CHIQBuffers.size(), 4u);
    for (const auto& b : engine.tesmer4CHIQBuffers) EXPECT_EQ(b.size(), 8192u);
    engine.ensure4CHIQBuffers(1024);
    EXPECT_EQ(engine.tesmer4CHIQBufferSize, 4096);
    for (const auto& b : engine.tesmer4CHIQBuffers) EXPECT_EQ(b.size(), 8192u);
}

}  // namespace
}  // namespace bm
