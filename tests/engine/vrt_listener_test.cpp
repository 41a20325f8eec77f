// The VITA-49 listener through the engine's calls, driven by a Python sender on loopback: the
// bind (loopback, not shareable), the context values that become tuning, rate, span and gain,
// the ones that are refused, the lock onto the first sender, the counters, the disconnect reset,
// and a recording of the stream that plays back sample for sample.
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "sources/network/tesmer_receiver.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kPackets = 300;
constexpr int kPerPacket = 256;

std::vector<int16_t> sentStream(int samples) {
    std::vector<int16_t> v;
    for (int n = 0; n < samples; ++n) {
        v.push_back(static_cast<int16_t>((7 * n) % 65536 - 32768));
        v.push_back(static_cast<int16_t>((13 * n + 5) % 65536 - 32768));
    }
    return v;
}

// The local address of a UDP socket on `port` in /proc/net/udp ("0100007F" for 127.0.0.1).
std::string localAddressOfPort(uint16_t port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local;
        in >> sl >> local;
        if (local.size() == 13 && local.substr(8) == want) return local.substr(0, 8);
    }
    return {};
}

int bindUdp(uint32_t address, uint16_t port, bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class VRTListenerTest : public ::testing::Test {
protected:
    VRTListenerTest() : store_(dir_.path() + "/settings.json"), s(store_) {
        engine = std::make_unique<DisplayEngine>(nullptr);
        engine->vrtRingCapacity = 1 << 20;
        s.source = SourceType::vrtReceiver;
        s.vrtListenPort = 0;
        s.vrtManualSampleRate = 1e6;
        s.isPaused = false;
        s.demodMode = DemodMode::off;
        s.recordingDirectory = (fs::path(dir_.path()) / "rec").string();
    }
    ~VRTListenerTest() override {
        engine.reset();
        MainQueue::shared().clear();
    }
    void drain() { MainQueue::shared().drain(); }
    bool frames(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            engine->filesTick(s);
            engine->sourceWatchdog(s);
            if (s.isRecording.get()) engine->updateRecordingStats(s);
            drain();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    // Until the connect has its outcome: the first one makes the receiver on the work queue.
    void settle() {
        frames([&] { return s.vrtConnectionState.get().kind() != TesmerConnectionState::Kind::connecting; });
    }
    void listen() {
        engine->connectVRT(s);
        settle();
    }

    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState s;
    std::unique_ptr<DisplayEngine> engine;
};

TEST_F(VRTListenerTest, SenderDrivesTuningRateSpanAndGainAndItsRecordingPlaysBack) {
    bmtest::LogCapture log;
    engine->connectVRT(s);
    EXPECT_EQ(s.vrtConnectionState.get(), TesmerConnectionState::disconnected()) << "posted, not written";
    settle();
    ASSERT_EQ(s.vrtConnectionState.get(), TesmerConnectionState::streaming());
    EXPECT_TRUE(s.isRunning.get());
    EXPECT_EQ(s.sampleRate.get(), 1e6);
    EXPECT_EQ(s.span.get(), 1e6);
    EXPECT_TRUE(log.has("DisplayEngine: ✓ VRT Receiver listening on port 0")) << log.all();
    const uint16_t port = engine->vrtBoundPort();
    ASSERT_NE(port, 0);

    // Loopback only, and no other socket may share the port.
    EXPECT_EQ(localAddressOfPort(port), "0100007F");
    EXPECT_EQ(bindUdp(INADDR_LOOPBACK, port, true), -1);
    EXPECT_EQ(bindUdp(INADDR_ANY, port, true), -1);

    s.recordingFormat = RecordingFormat::wav;
    engine->startRecording(s);
    drain();
    ASSERT_TRUE(s.isRecording.get());

    const auto r = bmtest::runPeer({"/usr/bin/python3", BM_SOURCE_DIR "/tests/engine/peers/vrt_send.py",
                                    std::to_string(port), std::to_string(kPackets), std::to_string(kPerPacket)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(frames([&] { return s.vrtPacketsReceived.get() >= kPackets; })) << s.vrtPacketsReceived.get();
    // The second sender's packets come after the data; what the listener made of them (nothing)
    // is seen only once they were read and the main queue ran.
    EXPECT_TRUE(frames([&] { return engine->vrtReceiver()->foreignPacketCount() >= 2; }));
    drain();
    EXPECT_EQ(s.centerFrequency.get(), 145e6);
    EXPECT_EQ(s.vrtContextFrequency.get(), std::optional<double>(145e6));
    EXPECT_EQ(s.sampleRate.get(), 2.4e6);
    EXPECT_EQ(s.span.get(), 2.4e6);
    EXPECT_EQ(s.vrtContextSampleRate.get(), std::optional<double>(2.4e6));
    EXPECT_EQ(s.vrtContextGain.get(), std::optional<double>(12.5));
    EXPECT_EQ(engine->vrtIgnoredContextValues(), 3) << "500 MS/s, 0 S/s and -5 MHz";
    EXPECT_EQ(s.vrtPacketsDropped.get(), 0);
    EXPECT_GT(s.vrtADCPeakDbFS.get(), -1.0f);
    EXPECT_EQ(engine->vrtReceiver()->foreignPacketCount(), 2) << "the second sender is not listened to";

    const int64_t wholeBlocks = kPackets * kPerPacket / 16384 * 16384;
    ASSERT_TRUE(frames([&] { return s.recordingSamplesWritten.get() >= wholeBlocks; }));
    engine->stopRecording(s);
    engine->disconnectVRT(s);
    drain();
    EXPECT_FALSE(s.isRecording.get());
    EXPECT_EQ(s.vrtConnectionState.get(), TesmerConnectionState::disconnected());
    EXPECT_EQ(s.vrtPacketsReceived.get(), 0);
    EXPECT_EQ(s.vrtADCPeakDbFS.get(), -100.0f);
    EXPECT_FALSE(s.vrtContextFrequency.get());
    EXPECT_FALSE(s.vrtContextSampleRate.get());
    EXPECT_FALSE(s.vrtContextGain.get());
    EXPECT_EQ(s.sampleRate.get(), 2.4e6) << "the last context values stay";
    EXPECT_EQ(s.centerFrequency.get(), 145e6);
    EXPECT_EQ(engine->vrtBoundPort(), 0);

    // The recording holds the stream from its first sample to its last: the part of a block that
    // was pending at the stop is written too.
    std::vector<fs::path> wavs;
    for (auto& e : fs::directory_iterator(fs::path(dir_.path()) / "rec")) wavs.push_back(e.path());
    ASSERT_EQ(wavs.size(), 1u);
    s.source = SourceType::wavFile;
    s.wavIsLooping = false;
    engine->openWAVFile(wavs[0].string(), s);
    drain();
    ASSERT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::stopped());
    EXPECT_EQ(s.wavTotalFrames.get(), int64_t{kPackets} * kPerPacket);
    engine->startWAVPlayback(s);
    drain();
    ASSERT_TRUE(frames([&] { return s.wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
    IQRingBuffer& ring = *engine->filePlayerRing();
    const int64_t n = ring.availableSamples();
    ASSERT_EQ(n, s.wavTotalFrames.get());
    std::vector<float> f(static_cast<size_t>(2 * n));
    ring.readSequential(n, f.data());
    const auto sent = sentStream(static_cast<int>(n));
    int mismatches = 0;
    for (size_t i = 0; i < f.size(); ++i) mismatches += std::lround(f[i] * 32768.0f) != sent[i];
    EXPECT_EQ(mismatches, 0);
}

// A VITA-49 packet of `words` 32-bit words, big-endian, as vrt_send.py builds them.
std::vector<uint8_t> vrtWords(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(w >> shift));
    return out;
}
std::vector<uint8_t> dataPacket(unsigned count) {
    std::vector<uint32_t> w{(1u << 28) | ((count & 0xF) << 16) | (4 + 16), 0, 0, 0};
    w.resize(4 + 16, 0);
    return vrtWords(w);
}
std::vector<uint8_t> frequencyContext(double hz) {
    const auto fixed = static_cast<uint64_t>(std::llround(hz * 1048576));
    return vrtWords({(4u << 28) | 5, 0, 1u << 27, static_cast<uint32_t>(fixed >> 32), static_cast<uint32_t>(fixed)});
}

// A sender that floods context packets: what waits for the main thread stays a task or two
// (not one per packet), and the newest value is the one applied.
TEST_F(VRTListenerTest, AFloodOfContextPacketsKeepsTheMainQueueShort) {
    listen();
    ASSERT_EQ(s.vrtConnectionState.get(), TesmerConnectionState::streaming());
    const int fd = bindUdp(INADDR_LOOPBACK, 0, false);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(engine->vrtBoundPort());
    auto send = [&](const std::vector<uint8_t>& p) {
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    const IQRingBuffer& ring = engine->vrtReceiver()->ringBuffer();
    auto received = [&](int64_t n) {
        for (int i = 0; i < 20000 && ring.packetsReceived() < n; ++i) std::this_thread::sleep_for(1ms);
        return ring.packetsReceived() >= n;
    };
    send(dataPacket(0));  // the listener locks onto this sender
    ASSERT_TRUE(received(1));
    drain();
    const std::size_t before = MainQueue::shared().pendingCount();
    constexpr int kContexts = 3000;
    for (int i = 0; i < kContexts; ++i) {
        send(frequencyContext(100e6 + 1000.0 * i));
        if (i % 50 == 49) {  // in bursts the socket's buffer takes whole
            send(dataPacket(static_cast<unsigned>(i / 50 + 1)));
            ASSERT_TRUE(received(i / 50 + 2));
        }
    }
    send(frequencyContext(150e6));
    send(dataPacket(kContexts / 50 + 1));
    ASSERT_TRUE(received(kContexts / 50 + 2));
    ::close(fd);
    EXPECT_LE(MainQueue::shared().pendingCount(), before + 1);
    drain();
    EXPECT_EQ(s.centerFrequency.get(), 150e6);
    EXPECT_EQ(s.vrtContextFrequency.get(), std::optional<double>(150e6));
    engine->disconnectVRT(s);
    drain();
}

TEST_F(VRTListenerTest, PortInUseIsABindErrorAndAReconnectTriesAgain) {
    const int holder = bindUdp(INADDR_LOOPBACK, 0, false);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    s.vrtListenPort = port;
    s.isRunning = false;
    listen();
    EXPECT_EQ(s.vrtConnectionState.get(), TesmerConnectionState::error("UDP bind failed on port " + std::to_string(port)));
    EXPECT_FALSE(s.isRunning.get());
    EXPECT_EQ(s.sampleRate.get(), 2e6) << "unchanged";
    ::close(holder);
    listen();
    EXPECT_EQ(s.vrtConnectionState.get(), TesmerConnectionState::streaming());
    EXPECT_EQ(engine->vrtBoundPort(), port);
    engine->disconnectVRT(s);
    drain();
}

TEST_F(VRTListenerTest, OpenToTheNetworkOnlyWhenTheUserSaysSo) {
    s.servicesOpenToNetwork = true;
    listen();
    ASSERT_EQ(s.vrtConnectionState.get(), TesmerConnectionState::streaming());
    EXPECT_EQ(localAddressOfPort(engine->vrtBoundPort()), "00000000");
    engine->disconnectVRT(s);
    drain();
}

// A mode saved on (or chosen before LISTEN) starts demodulating with the listener, as with the
// other sources; a stop that comes before the start was applied leaves none running.
TEST_F(VRTListenerTest, TheSavedDemodulatorStartsWithTheListener) {
    struct Case {
        const char* name;
        DemodMode mode;
        bool stopAtOnce;
        bool runs;
    };
    const Case cases[] = {
        {"AM saved", DemodMode::am, false, true},
        {"demodulation off", DemodMode::off, false, false},
        {"AM, stopped before the start was applied", DemodMode::am, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.demodMode = c.mode;
        engine->connectVRT(s);
        if (c.stopAtOnce) engine->disconnectVRT(s);
        settle();
        EXPECT_EQ(engine->demodRunning(), c.runs);
        if (c.runs) {
            EXPECT_TRUE(engine->vrtReceiver()->isRunning());
        }
        engine->disconnectVRT(s);
        drain();
        EXPECT_FALSE(engine->demodRunning());
    }
}

// The ring outlives a STOP (it is made once), but nothing that reads the source's ring starts on
// it again: not the saved demodulator over the next frames, not a decoder, a recording or IQ
// forwarding.
TEST_F(VRTListenerTest, NothingStartsOnAStoppedListenersRing) {
    bmtest::LogCapture log;
    s.demodMode = DemodMode::am;
    listen();
    ASSERT_TRUE(engine->demodRunning());
    EXPECT_NE(engine->activeRingBuffer(s), nullptr);
    engine->disconnectVRT(s);
    drain();
    ASSERT_FALSE(engine->demodRunning());
    const IQRingBuffer& ring = engine->vrtReceiver()->ringBuffer();
    EXPECT_EQ(engine->activeRingBuffer(s), nullptr);

    s.adsbBeastEnabled = false;
    s.adsbActive = true;
    for (int frame = 0; frame < 5; ++frame) {
        engine->updateDemodState(s);
        engine->decodersTick(s);
        drain();
    }
    EXPECT_FALSE(engine->demodRunning());
    EXPECT_FALSE(s.demodIsPlaying.get());
    EXPECT_FALSE(ring.adsbReaderEnabled());

    s.recordingFormat = RecordingFormat::wav;
    engine->startRecording(s);
    drain();
    EXPECT_FALSE(s.isRecording.get());
    EXPECT_TRUE(log.has("Recorder: No active ring buffer for source VRT Receiver")) << log.all();

    engine->startForward(s);
    drain();
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_TRUE(log.has("DisplayEngine: No ring buffer for IQ forwarding (source VRT Receiver)")) << log.all();
    s.adsbActive = false;
    engine->decodersTick(s);
    drain();
}

}  // namespace
