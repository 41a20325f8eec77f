// The engine's control of the device sources against their stand-ins: the IIOD server for the
// PlutoSDR, the stub librtlsdr and libuhd, the fake USB bus for the IC-R8600 and the FX3 HF
// receiver, and the remote-receiver server simulator. The test drains the main queue and runs
// the per-frame calls the way the frame loop does, on a manual clock for the throttles and the
// watchdog. What a source's device queue does (a connect sequence) is waited for, not timed: on a
// busy machine it may take longer than any deadline the test could set.
#include "engine/control/device_sources.h"
#include "engine/display_engine.h"
#include "engine/service_control.h"
#include "platform/thread.h"

#include "dsp/iq_ring_buffer.h"
#include "fake_iiod/fake_iiod.h"
#include "hollowquest_server_sim.h"
#include "sources/devices/rtl_sdr_library.h"
#include "sources/devices/uhd_library.h"
#include "sources/remote/hollowquest_client.h"
#include "sources/remote/hollowquest_protocol.h"
#include "sources/remote/remote_audio_sink.h"
#include "sources/usb/fake_usb_transport.h"
#include "sources/usb/fx3_boot.h"
#include "sources/usb/r8600_connection.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/frame_loop.h"
#include "support/program.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

namespace bm {
namespace {

using namespace std::chrono_literals;
using Phase = DeviceSourceControl::Phase;
using Kind = TesmerConnectionState::Kind;

class DeviceSourcesTest : public test::StoreTest {
protected:
    DeviceSourcesTest() : s(store()), engine(nullptr) {
        MainQueue::shared().clear();
        auto& d = engine.deviceSources().devices;
        d.ringCapacity = 1 << 20;
        d.clock = &clock;
        d.remoteAudio = {};
        d.usb = [this] { return usb; };
        d.remoteKeepalive = 60s;
        s.isRunning = false;
        s.isPaused = false;
    }
    ~DeviceSourcesTest() override {
        engine.shutdown(s);
        MainQueue::shared().clear();
    }

    DeviceSourceControl& control() { return engine.deviceSources(); }
    const TesmerConnectionState& state(SourceType kind) { return s.connectionStateOf(kind)->get(); }

    // One frame of the program: the main queue, then the engine's per-frame calls.
    void frame() {
        MainQueue::shared().drain();
        engine.deviceSourcesTick(s);
        engine.deviceWatchdog(s);
    }
    bool runFrames(const std::function<bool()>& done, std::chrono::milliseconds timeout = 8000ms) {
        return bmtest::runFrames([this] { frame(); }, done, timeout);
    }
    // Waits until the source's device queue has run what was posted to it so far (a connect
    // sequence and what it queued behind), then runs the frame that lands its completions.
    void finishDeviceWork(SourceType kind) {
        std::promise<void> done;
        control().postDeviceWork(kind, [&done] { done.set_value(); });
        done.get_future().wait();
        frame();
    }
    // A connect's outcome is there once its sequence has ended; a loss once the watchdog saw it.
    bool reaches(SourceType kind, Kind k) {
        finishDeviceWork(kind);
        return runFrames([&] { return state(kind).kind() == k; });
    }
    // Waits until the connect's completions have landed (or failed).
    void settle(SourceType kind) {
        finishDeviceWork(kind);
        runFrames([&] { return control().phase(kind) != Phase::connecting; });
        MainQueue::shared().drain();
    }

    // Disconnect leaves nothing reading the ring and the published values at rest.
    void expectIdleAfterDisconnect(SourceType kind) {
        EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
        EXPECT_FALSE(engine.demodRunning());
        EXPECT_FALSE(engine.lastAdsbActive);
        EXPECT_FALSE(engine.lastAisActive);
        EXPECT_EQ(control().phase(kind), Phase::idle);
        EXPECT_EQ(state(kind).kind(), Kind::disconnected);
    }

    std::shared_ptr<bmtest::FakeUsbTransport> usb = std::make_shared<bmtest::FakeUsbTransport>();
    ManualClock clock;
    AppState s;
    DisplayEngine engine;
};

// ---------------------------------------------------------------------------------------------
// Starts when no thread can be had

// Each device whose connect makes a queue of its own: with no thread to be had the start is
// refused with the reason (the state says it, nothing is under way), and the same start begins
// once threads can be had again.
TEST_F(DeviceSourcesTest, AConnectWhoseQueueHasNoThreadIsARefusedStartWithItsReason) {
    const std::string reason(kNoThreadReason);
    s.plutoIP = std::string("127.0.0.1");
    s.plutoPort = 1;  // nobody listens: the connect, once it begins, fails at once
    for (const SourceType kind : {SourceType::plutoSDR, SourceType::icR8600, SourceType::krelby}) {
        SCOPED_TRACE(displayName(kind));
        s.source = kind;
        refuseThreadsForTesting(true);
        const std::optional<std::string> refused = engine.startSource(kind, s);
        refuseThreadsForTesting(false);
        EXPECT_EQ(refused, reason);
        EXPECT_EQ(state(kind), TesmerConnectionState::error(reason)) << state(kind).description();
        EXPECT_EQ(control().phase(kind), Phase::idle);

        EXPECT_EQ(engine.startSource(kind, s), std::nullopt);
        EXPECT_EQ(control().phase(kind), Phase::connecting);
        settle(kind);
        EXPECT_NE(state(kind), TesmerConnectionState::error(reason)) << state(kind).description();
        engine.stopSource(kind, s);
        frame();
    }
}

// Each device whose queue has its thread but whose stream cannot have one (the thread limit
// reached once the source was made): the connect ends refused with that reason, not "Stream
// start failed", the device closed; with threads again the same start streams.
TEST_F(DeviceSourcesTest, AStreamWithNoThreadToBeHadIsARefusedStartWithItsReason) {
    RTLSDRLibrary rtlsdr{STUB_RTLSDR_FULL};
    UHDLibrary uhd{STUB_UHD_FULL};
    control().devices.rtlsdr = &rtlsdr;
    control().devices.uhd = &uhd;
    tools::FakeIIOD iiod;
    ASSERT_TRUE(iiod.start());
    s.plutoIP = std::string("127.0.0.1");
    s.plutoPort = iiod.port();
    const std::string reason(kNoThreadReason);
    struct Case {
        SourceType kind;
        int threadsBeforeTheStream;  // made again by the connect (the PlutoSDR's control queue)
    };
    for (const auto [kind, threadsBeforeTheStream] : {Case{SourceType::rtlSDR, 0}, Case{SourceType::b210, 0}, Case{SourceType::plutoSDR, 1}}) {
        SCOPED_TRACE(displayName(kind));
        s.source = kind;
        // A first run makes the source's objects and their threads, as before the limit.
        ASSERT_EQ(engine.startSource(kind, s), std::nullopt);
        ASSERT_TRUE(reaches(kind, Kind::streaming)) << state(kind).description();
        settle(kind);
        engine.stopSource(kind, s);
        frame();

        allowThreadsForTesting(threadsBeforeTheStream);
        const std::optional<std::string> refused = engine.startSource(kind, s);
        const bool ended = runFrames([&] { return state(kind).kind() == Kind::error; });
        refuseThreadsForTesting(false);
        EXPECT_EQ(refused, std::nullopt) << "taken up: the queue has its thread";
        ASSERT_TRUE(ended) << state(kind).description();
        EXPECT_EQ(state(kind), TesmerConnectionState::error(reason)) << state(kind).description();
        EXPECT_EQ(control().phase(kind), Phase::failed);
        EXPECT_EQ(control().runningRing(kind), nullptr);
        EXPECT_FALSE(s.isRunning.get());

        ASSERT_EQ(engine.startSource(kind, s), std::nullopt);
        ASSERT_TRUE(reaches(kind, Kind::streaming)) << state(kind).description();
        settle(kind);
        engine.stopSource(kind, s);
        frame();
    }
    engine.shutdown(s);  // the receive threads end before the libraries are unloaded
}

// ---------------------------------------------------------------------------------------------
// PlutoSDR

class PlutoTest : public DeviceSourcesTest {
protected:
    PlutoTest() {
        EXPECT_TRUE(iiod.start());
        s.source = SourceType::plutoSDR;
        s.plutoIP = std::string("127.0.0.1");
        s.plutoPort = iiod.port();
    }
    // The attribute writes, without the device prefixes, in order.
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        for (const auto& w : iiod.writes())
            if (w.find("filter_fir") == std::string::npos) out.push_back(w);
        return out;
    }
    bool wrote(const std::string& w) {
        const auto all = iiod.writes();
        if (std::getenv("BM_SHOW_WRITES"))
            for (const auto& x : all) std::fprintf(stderr, "write %s\n", x.c_str());
        return std::find(all.begin(), all.end(), w) != all.end();
    }
    tools::FakeIIOD iiod;
};

constexpr const char* kLO = "ad9361-phy/out/altvoltage0/frequency";

TEST_F(PlutoTest, ConnectSequenceClampsTunesAndStreams) {
    s.centerFrequency = 10e6;
    s.plutoSampleRateIndex = 2;
    s.plutoGainMode = std::string("manual");
    s.plutoGain = 42;
    engine.connectPluto(s);
    // The range limit is applied before any device traffic.
    EXPECT_EQ(s.centerFrequency.get(), 70e6);
    ASSERT_TRUE(reaches(SourceType::plutoSDR, Kind::streaming)) << state(SourceType::plutoSDR).message();
    settle(SourceType::plutoSDR);
    EXPECT_TRUE(s.isRunning.get());
    EXPECT_EQ(s.sampleRate.get(), 2e6);
    EXPECT_EQ(s.span.get(), 2e6);
    EXPECT_FALSE(s.plutoDeviceName.get().empty());

    // Rate, bandwidth (0.8 of it), LO, gain mode, gain, port, TX power-down, in this order.
    const std::vector<std::string> order = {"sampling_frequency=2000000", "rf_bandwidth=1600000", "frequency=70000000",
                                            "gain_control_mode=manual",   "hardwaregain=42",       "rf_port_select=A_BALANCED",
                                            "powerdown=1"};
    const auto w = writes();
    std::size_t at = 0;
    for (const auto& want : order) {
        auto it = std::find_if(w.begin() + static_cast<std::ptrdiff_t>(at), w.end(),
                               [&](const std::string& x) { return x.find(want) != std::string::npos; });
        ASSERT_NE(it, w.end()) << want << " missing or out of order";
        at = static_cast<std::size_t>(it - w.begin()) + 1;
    }
    // Samples arrive on the ring the display reads.
    ASSERT_TRUE(runFrames([&] { return engine.activeRingBuffer(s) && engine.activeRingBuffer(s)->samplesReceived() > 0; }));
    EXPECT_EQ(control().retune(SourceType::plutoSDR).lastSentFrequency, 70e6);

    // A second connect while streaming changes nothing.
    const int opens = iiod.openCount();
    engine.connectPluto(s);
    frame();
    EXPECT_EQ(state(SourceType::plutoSDR).kind(), Kind::streaming);
    EXPECT_EQ(iiod.openCount(), opens);

    engine.disconnectPluto(s);
    frame();
    expectIdleAfterDisconnect(SourceType::plutoSDR);
    EXPECT_EQ(s.plutoSamplesReceived.get(), 0);
    EXPECT_EQ(s.plutoADCPeakDbFS.get(), -100.0f);
    EXPECT_EQ(s.plutoDeviceName.get(), "");
    EXPECT_EQ(s.sampleRate.get(), 2e6);  // left alone
}

TEST_F(PlutoTest, RetunesAreThrottledClampedAndOneInFlight) {
    s.centerFrequency = 100e6;
    s.plutoGainMode = std::string("slow_attack");
    engine.connectPluto(s);
    ASSERT_TRUE(reaches(SourceType::plutoSDR, Kind::streaming));
    settle(SourceType::plutoSDR);
    for (const auto& w : iiod.writes()) EXPECT_EQ(w.find("hardwaregain"), std::string::npos) << "no gain outside manual";

    // The first frame after the connect sends nothing: the connect's frequency counts as sent.
    iiod.clearCommands();
    clock.advance(1s);
    frame();
    EXPECT_EQ(control().retune(SourceType::plutoSDR).lastSentFrequency, 100e6);

    s.centerFrequency = 101e6;
    frame();
    EXPECT_EQ(control().retune(SourceType::plutoSDR).lastSentFrequency, 101e6);
    ASSERT_TRUE(runFrames([&] { return wrote(std::string(kLO) + "=101000000"); }));
    // 20 ms later: held back by the throttle, whatever the pending flag.
    runFrames([&] { return !control().retune(SourceType::plutoSDR).pending; });
    clock.advance(20ms);
    s.centerFrequency = 102e6;
    frame();
    s.centerFrequency = 103e6;
    frame();
    EXPECT_EQ(control().retune(SourceType::plutoSDR).lastSentFrequency, 101e6);
    clock.advance(30ms);
    frame();
    EXPECT_EQ(control().retune(SourceType::plutoSDR).lastSentFrequency, 103e6);
    ASSERT_TRUE(runFrames([&] { return wrote(std::string(kLO) + "=103000000"); }));
    EXPECT_FALSE(wrote(std::string(kLO) + "=102000000"));

    // Below the device's range: limited and written back, as the connect does.
    runFrames([&] { return !control().retune(SourceType::plutoSDR).pending; });
    clock.advance(1s);
    s.centerFrequency = 5e6;
    frame();
    EXPECT_EQ(s.centerFrequency.get(), 70e6);
    ASSERT_TRUE(runFrames([&] { return wrote(std::string(kLO) + "=70000000"); }));

    // While paused nothing is sent; the newest value goes on the first frame after.
    runFrames([&] { return !control().retune(SourceType::plutoSDR).pending; });
    clock.advance(1s);
    s.isPaused = true;
    s.centerFrequency = 200e6;
    frame();
    EXPECT_EQ(control().retune(SourceType::plutoSDR).lastSentFrequency, 70e6);
    s.isPaused = false;
    frame();
    EXPECT_EQ(control().retune(SourceType::plutoSDR).lastSentFrequency, 200e6);
}

TEST_F(PlutoTest, GainChangesGoOffTheFrameLoop) {
    engine.connectPluto(s);
    ASSERT_TRUE(reaches(SourceType::plutoSDR, Kind::streaming));
    settle(SourceType::plutoSDR);
    for (int g : {10, 20, 30}) {
        s.plutoGain = g;
        engine.updateRFGain(s);
    }
    // The newest value arrives; the writes queued behind one in flight merged into it.
    ASSERT_TRUE(runFrames([&] { return wrote("ad9361-phy/in/voltage0/hardwaregain=30.000000"); }));
}

// Stands in for the UDP forwarder: counts starts and stops.
class CountingForwarder : public IQForwarderService {
public:
    CountingForwarder(int& started, int& stopped) : started_(started), stopped_(stopped) {}
    bool start(IQRingBuffer&, const std::string&, std::uint16_t, const std::string&, double, double) override {
        ++started_;
        return true;
    }
    void stop() override { ++stopped_; }
    std::int64_t packetCount() const override { return 0; }
    std::int64_t byteCount() const override { return 0; }

private:
    int& started_;
    int& stopped_;
};

TEST_F(PlutoTest, DisconnectStopsForwardingAndBothDecoders) {
    int started = 0, stopped = 0;
    engine.serviceFactories.forwarder = [&] { return std::make_unique<CountingForwarder>(started, stopped); };
    s.forwardIP = std::string("127.0.0.1");
    engine.connectPluto(s);
    ASSERT_TRUE(reaches(SourceType::plutoSDR, Kind::streaming));
    settle(SourceType::plutoSDR);
    IQRingBuffer* ring = engine.activeRingBuffer(s);
    ASSERT_NE(ring, nullptr);
    engine.startForward(s);
    ASSERT_TRUE(s.forwardEnabled.get());
    s.adsbActive = true;
    s.aisActive = true;
    engine.decodersTick(s);  // both decoders start on the source's ring
    EXPECT_TRUE(engine.lastAdsbActive);
    EXPECT_TRUE(engine.lastAisActive);

    // The ring goes with the client: nothing may keep reading it.
    engine.disconnectPluto(s);
    frame();
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_EQ(started, 1);
    EXPECT_EQ(stopped, 1);
    expectIdleAfterDisconnect(SourceType::plutoSDR);
}

TEST_F(PlutoTest, FailuresEndInTheirTexts) {
    // Nobody listening.
    const std::uint16_t closed = iiod.port();
    iiod.stop();
    engine.connectPluto(s);
    ASSERT_TRUE(reaches(SourceType::plutoSDR, Kind::error));
    EXPECT_EQ(state(SourceType::plutoSDR).message(), "Connect failed 127.0.0.1:" + std::to_string(closed));
    EXPECT_FALSE(s.isRunning.get());

    // The stream device refuses to open.
    tools::FakeIIOD refusing;
    ASSERT_TRUE(refusing.start());
    refusing.setReplyHook([](const std::string& line) -> std::optional<std::string> {
        if (line.rfind("OPEN", 0) == 0) return std::string("-19");
        return std::nullopt;
    });
    s.plutoPort = refusing.port();
    engine.connectPluto(s);
    ASSERT_TRUE(reaches(SourceType::plutoSDR, Kind::error));
    EXPECT_EQ(state(SourceType::plutoSDR).message(), "Stream start failed");
    EXPECT_EQ(s.sampleRate.get(), 2e6);  // published before the stream start
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
}

// The server goes away mid-stream: the watchdog says "Device lost" and the run flag goes off, so
// nothing (the web status among them) reports the source as running.
TEST_F(PlutoTest, AServerThatGoesAwayIsLost) {
    s.demodMode = DemodMode::am;
    engine.connectPluto(s);
    ASSERT_TRUE(reaches(SourceType::plutoSDR, Kind::streaming)) << state(SourceType::plutoSDR).message();
    settle(SourceType::plutoSDR);
    ASSERT_TRUE(runFrames([&] { return engine.activeRingBuffer(s) && engine.activeRingBuffer(s)->samplesReceived() > 0; }));
    EXPECT_TRUE(s.isRunning.get());
    const std::uint64_t stops = engine.sourceReaderStops;
    iiod.stop();
    // Either the stream ends or it falls silent for the stall time.
    ASSERT_TRUE(runFrames([&] {
        clock.advance(100ms);
        return state(SourceType::plutoSDR).isError();
    }, 20000ms)) << state(SourceType::plutoSDR).description();
    EXPECT_EQ(state(SourceType::plutoSDR).message(), "Device lost");
    EXPECT_FALSE(s.isRunning.get());
    EXPECT_FALSE(engine.demodRunning());
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
    EXPECT_EQ(engine.sourceReaderStops - stops, 1u) << "the loss stopped the readers other than once";
}

// ---------------------------------------------------------------------------------------------
// RTL-SDR

struct RtlStub {
    explicit RtlStub(RTLSDRLibrary& lib) {
        reset = reinterpret_cast<void (*)()>(dlsym(lib.handle, "stub_rtlsdr_reset"));
        failAfter = reinterpret_cast<void (*)(int)>(dlsym(lib.handle, "stub_rtlsdr_fail_after"));
        value = reinterpret_cast<long (*)(int)>(dlsym(lib.handle, "stub_rtlsdr_value"));
        shortReads = reinterpret_cast<void (*)(int)>(dlsym(lib.handle, "stub_rtlsdr_set_short_reads"));
        reset();
    }
    void (*reset)();
    void (*failAfter)(int);
    void (*shortReads)(int);
    long (*value)(int);
    enum { freq, rate, bandwidth, gainMode, gain, agc, biasTee, gainSets, closes };
};

class RtlTest : public DeviceSourcesTest {
protected:
    RtlTest() {
        control().devices.rtlsdr = &lib;
        s.source = SourceType::rtlSDR;
    }
    // The library stays loaded until the receive thread has ended.
    ~RtlTest() override { engine.shutdown(s); }
    RTLSDRLibrary lib{STUB_RTLSDR_FULL};
    RtlStub stub{lib};
};

// The connect tunes within the dongle's range; once the rate sets the span, a centre that puts
// the band below 0 Hz is raised to half the span and the dongle retuned there.
TEST_F(RtlTest, ConnectClampsPicksTheRateAndPublishesTheDongle) {
    struct Case {
        double asked, tuned;
        std::int64_t rateIndex;
        double rate, allowed;
    };
    for (const Case c : {Case{100e3, 500e3, 9, 2048000, 1.024e6}, Case{2e9, 1.766e9, 0, 250000, 1.766e9},
                         Case{100e6, 100e6, 2, 1536000, 100e6}}) {
        s.span = 200e3;  // every asked centre is allowed until the dongle's rate widens the span
        s.centerFrequency = c.asked;
        s.rtlsdrSampleRateIndex = c.rateIndex;
        engine.connectRTLSDR(s);
        EXPECT_EQ(s.centerFrequency.get(), c.tuned);
        ASSERT_TRUE(reaches(SourceType::rtlSDR, Kind::streaming)) << state(SourceType::rtlSDR).message();
        settle(SourceType::rtlSDR);
        EXPECT_EQ(s.centerFrequency.get(), c.allowed);
        s.isRunning = true;
        clock.advance(1s);
        ASSERT_TRUE(runFrames([&] { return stub.value(RtlStub::freq) == static_cast<long>(c.allowed); }))
            << stub.value(RtlStub::freq);
        EXPECT_EQ(s.sampleRate.get(), c.rate);
        EXPECT_EQ(s.rtlsdrSerial.get(), "00000001");
        EXPECT_FALSE(s.rtlsdrGainStepsTenths.get().empty());
        EXPECT_EQ(control().retune(SourceType::rtlSDR).lastSentFrequency, c.allowed);
        engine.disconnectRTLSDR(s);
        frame();
        expectIdleAfterDisconnect(SourceType::rtlSDR);
        EXPECT_EQ(s.rtlsdrSerial.get(), "");
        EXPECT_FALSE(s.rtlsdrGainStepsTenths.get().empty());  // kept
    }
}

// A stored gain between the tuner's steps: the dongle is set to the nearest step (of two
// equally near, the lower), and that step is what the setting holds (and the row shows) after
// the connect. A gain on a step keeps it; in the automatic mode nothing is sent, and the stored
// gain becomes the step that MANUAL will set.
TEST_F(RtlTest, AStoredGainBetweenStepsBecomesTheStepTheDongleSet) {
    struct Case {
        std::int64_t stored;
        bool manual;
        std::int64_t shown;
        long sent;  // -1: no gain sent
    };
    // The stub's steps near these: 77, 87, 125, 144, 157 tenths.
    for (const Case c : {Case{100, true, 87, 87}, Case{135, true, 144, 144}, Case{106, true, 87, 87},
                         Case{157, true, 157, 157}, Case{100, false, 87, -1}}) {
        SCOPED_TRACE(c.stored);
        stub.reset();
        s.rtlsdrGainTenths = c.stored;
        s.rtlsdrManualGain = c.manual;
        engine.connectRTLSDR(s);
        ASSERT_TRUE(reaches(SourceType::rtlSDR, Kind::streaming)) << state(SourceType::rtlSDR).message();
        settle(SourceType::rtlSDR);
        EXPECT_EQ(stub.value(RtlStub::gain), c.sent);
        EXPECT_EQ(s.rtlsdrGainTenths.get(), c.shown);
        EXPECT_EQ(s.rfGainValueString(), std::to_string((c.shown + 5) / 10) + " dB");
        engine.disconnectRTLSDR(s);
        frame();
    }
}

TEST_F(RtlTest, RetuneThrottleAndClampWhileStreaming) {
    s.centerFrequency = 100e6;
    engine.connectRTLSDR(s);
    ASSERT_TRUE(reaches(SourceType::rtlSDR, Kind::streaming));
    settle(SourceType::rtlSDR);
    s.isRunning = true;
    clock.advance(1s);
    s.centerFrequency = 101e6;
    frame();
    EXPECT_EQ(control().retune(SourceType::rtlSDR).lastSentFrequency, 101e6);
    clock.advance(10ms);
    s.centerFrequency = 102e6;
    frame();
    s.centerFrequency = 103e6;
    frame();
    EXPECT_EQ(control().retune(SourceType::rtlSDR).lastSentFrequency, 101e6);
    clock.advance(30ms);
    frame();
    EXPECT_EQ(control().retune(SourceType::rtlSDR).lastSentFrequency, 103e6);
    ASSERT_TRUE(runFrames([&] { return stub.value(RtlStub::freq) == 103000000; }));
    clock.advance(1s);
    s.centerFrequency = 3e9;
    frame();
    EXPECT_EQ(s.centerFrequency.get(), 1.766e9);
    ASSERT_TRUE(runFrames([&] { return stub.value(RtlStub::freq) == 1766000000; }));
}

TEST_F(RtlTest, OpenFailureAndSecondConnect) {
    s.rtlsdrDeviceIndex = 3;
    engine.connectRTLSDR(s);
    ASSERT_TRUE(reaches(SourceType::rtlSDR, Kind::error));
    EXPECT_EQ(state(SourceType::rtlSDR).message(), "Open failed");
    s.rtlsdrDeviceIndex = 0;
    engine.connectRTLSDR(s);
    ASSERT_TRUE(reaches(SourceType::rtlSDR, Kind::streaming));
    settle(SourceType::rtlSDR);
    // A web start of the running source does not turn it into an error.
    engine.webStartSource(s);
    engine.connectRTLSDR(s);
    runFrames([] { return false; }, 100ms);
    EXPECT_EQ(state(SourceType::rtlSDR).kind(), Kind::streaming);
    EXPECT_NE(engine.activeRingBuffer(s), nullptr);
}

TEST_F(RtlTest, WatchdogReportsADongleThatDies) {
    // 2048 samples a millisecond, about the dongle's rate. Unpaced, the stub writes eight times
    // faster and laps a demodulator slowed by load; the ring drops the torn block, but under
    // ThreadSanitizer the overwrite during its copy fails the test.
    stub.shortReads(4096);
    s.demodMode = DemodMode::usb;
    engine.connectRTLSDR(s);
    ASSERT_TRUE(reaches(SourceType::rtlSDR, Kind::streaming));
    settle(SourceType::rtlSDR);
    ASSERT_TRUE(engine.demodRunning());
    stub.failAfter(0);  // the next read fails: the receive thread ends
    ASSERT_TRUE(reaches(SourceType::rtlSDR, Kind::error));
    EXPECT_EQ(state(SourceType::rtlSDR).message(), "Device lost");
    EXPECT_FALSE(s.isRunning.get()) << "a lost source is not running";
    EXPECT_FALSE(engine.demodRunning());
    EXPECT_EQ(engine.activeRingBuffer(s), nullptr);
    // A connect after the loss takes the old connection down and opens the dongle again.
    stub.failAfter(-1);
    engine.connectRTLSDR(s);
    ASSERT_TRUE(reaches(SourceType::rtlSDR, Kind::streaming));
}

TEST_F(DeviceSourcesTest, MissingLibrariesSaySoAndCreateNothing) {
    static RTLSDRLibrary missing("libbm-no-such-rtlsdr.so.0");
    static UHDLibrary noUhd("libbm-no-such-uhd.so.0");
    engine.deviceSources().devices.rtlsdr = &missing;
    engine.deviceSources().devices.uhd = &noUhd;
    std::vector<Kind> seen;
    auto watch = s.rtlsdrConnectionState.subscribe([&](const TesmerConnectionState& st) { seen.push_back(st.kind()); });
    engine.connectRTLSDR(s);
    engine.connectB210(s);
    MainQueue::shared().drain();
    EXPECT_EQ(s.rtlsdrConnectionState.get().message(), "librtlsdr not installed");
    EXPECT_EQ(s.b210ConnectionState.get().message(), "UHD library not installed");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Kind::connecting), 0);
    EXPECT_EQ(control().phase(SourceType::rtlSDR), Phase::idle);
}

// ---------------------------------------------------------------------------------------------
// B210

class B210Test : public DeviceSourcesTest {
protected:
    B210Test() {
        control().devices.uhd = &lib;
        s.source = SourceType::b210;
        reset = reinterpret_cast<void (*)()>(dlsym(lib.handle, "stub_uhd_reset"));
        failRecvAfter = reinterpret_cast<void (*)(int)>(dlsym(lib.handle, "stub_uhd_fail_recv_after"));
        value = reinterpret_cast<double (*)(int)>(dlsym(lib.handle, "stub_uhd_value"));
        reset();
    }
    ~B210Test() override { engine.shutdown(s); }
    UHDLibrary lib{STUB_UHD_FULL};
    void (*reset)();
    void (*failRecvAfter)(int);
    double (*value)(int);
    enum { rate, freq, rfFreq, rfPolicy, gain };
};

TEST_F(B210Test, ConnectRetuneClampAndDisconnect) {
    s.centerFrequency = 10e6;
    s.b210SampleRateIndex = 99;
    s.b210Gain = 33;
    s.b210DeviceArgs = std::string("serial=31B92DE");
    engine.connectB210(s);
    EXPECT_EQ(s.centerFrequency.get(), 70e6);
    ASSERT_TRUE(reaches(SourceType::b210, Kind::streaming)) << state(SourceType::b210).message();
    settle(SourceType::b210);
    EXPECT_EQ(value(rate), 40e6);  // an index beyond the table takes the last rate
    EXPECT_EQ(value(freq), 70e6);
    EXPECT_EQ(value(gain), 33);
    EXPECT_EQ(s.b210DeviceName.get(), "B210");
    EXPECT_EQ(s.b210Serial.get(), "31B92DE");
    EXPECT_FALSE(s.b210PPSAligned.get());

    s.isRunning = true;
    clock.advance(1s);
    s.centerFrequency = 100e6;
    frame();
    clock.advance(30ms);
    s.centerFrequency = 5e6;  // below the range, and within the throttle
    frame();
    EXPECT_EQ(control().retune(SourceType::b210).lastSentFrequency, 100e6);
    ASSERT_TRUE(runFrames([&] { return !control().retune(SourceType::b210).pending && value(freq) == 100e6; }));
    clock.advance(50ms);
    frame();
    EXPECT_EQ(s.centerFrequency.get(), 70e6);
    ASSERT_TRUE(runFrames([&] { return value(freq) == 70e6; }));

    engine.disconnectB210(s);
    frame();
    expectIdleAfterDisconnect(SourceType::b210);
    EXPECT_EQ(s.b210Serial.get(), "");
}

// A centre below the B210's range with the demodulator on: the connect raises the centre and the
// demodulator with it, so the demodulator starts on its own offset, never 60 MHz outside the
// band; a tune of both below the range (the web's /api/freq), limited by the retune poller,
// leaves both inside too.
TEST_F(B210Test, TheDemodulatorMovesWithACentreTheRangeRaises) {
    test::LogCapture log;
    s.centerFrequency = 10e6;
    s.tuningMode = TuningMode::demod;
    s.demodFrequency = 10.25e6;
    s.demodMode = DemodMode::am;
    engine.connectB210(s);
    EXPECT_EQ(s.centerFrequency.get(), 70e6);
    EXPECT_EQ(s.demodFrequency.get(), 70.25e6);
    ASSERT_TRUE(reaches(SourceType::b210, Kind::streaming)) << state(SourceType::b210).message();
    settle(SourceType::b210);
    ASSERT_TRUE(runFrames([&] { return engine.demodRunning(); }));
    EXPECT_EQ(log.count("DemodProcessor: Started — offset 250000 Hz"), 1) << log.all();

    s.isRunning = true;
    clock.advance(1s);
    s.tuneCentreAndDemod(10.2e6);
    frame();
    EXPECT_EQ(s.centerFrequency.get(), 70e6);
    EXPECT_EQ(s.demodFrequency.get(), 70e6);
    ASSERT_TRUE(runFrames([&] { return value(freq) == 70e6; }));
    EXPECT_EQ(log.count("demodulator offset"), 0) << log.all();
}

TEST_F(B210Test, TheBrowserStartsAndStopsIt) {
    engine.webStartSource(s);
    ASSERT_TRUE(reaches(SourceType::b210, Kind::streaming)) << state(SourceType::b210).message();
    settle(SourceType::b210);
    EXPECT_TRUE(s.isRunning.get());
    engine.webStopSource(s);
    frame();
    EXPECT_FALSE(s.isRunning.get());
    expectIdleAfterDisconnect(SourceType::b210);
}

TEST_F(B210Test, WatchdogReportsAStoppedReceiveLoop) {
    engine.connectB210(s);
    ASSERT_TRUE(reaches(SourceType::b210, Kind::streaming));
    settle(SourceType::b210);
    failRecvAfter(0);
    ASSERT_TRUE(reaches(SourceType::b210, Kind::error));
    EXPECT_EQ(state(SourceType::b210).message(), "Device lost");
}

// ---------------------------------------------------------------------------------------------
// IC-R8600 on the fake USB bus

class R8600Test : public DeviceSourcesTest {
protected:
    R8600Test() { s.source = SourceType::icR8600; }
};

TEST_F(R8600Test, OpenFailureThenConnectClampAndStall) {
    s.centerFrequency = 4e9;
    engine.connectR8600(s);
    EXPECT_EQ(s.centerFrequency.get(), 3e9);
    ASSERT_TRUE(reaches(SourceType::icR8600, Kind::error));
    EXPECT_EQ(state(SourceType::icR8600).message(), "Open failed (radio in I/Q mode?)");

    usb->setPresent(R8600Usb::pidStream, true);
    s.span = 10e3;  // 5 kHz is then an allowed centre, below the radio's range
    s.centerFrequency = 5e3;
    s.r8600SampleRateIndex = 8;
    engine.connectR8600(s);
    EXPECT_EQ(s.centerFrequency.get(), 10e3);
    ASSERT_TRUE(reaches(SourceType::icR8600, Kind::streaming)) << state(SourceType::icR8600).message();
    settle(SourceType::icR8600);
    EXPECT_EQ(s.sampleRate.get(), 5120000);
    // At 10 kHz the rate's span would reach below 0 Hz: the centre rises to half of it, and the
    // radio is retuned there.
    EXPECT_EQ(s.centerFrequency.get(), 2.56e6);
    s.isRunning = true;
    clock.advance(1s);
    EXPECT_TRUE(runFrames([&] {
        const RetuneTracker& r = control().retune(SourceType::icR8600);
        return r.lastSentFrequency == 2.56e6 && !r.pending;
    })) << control().retune(SourceType::icR8600).lastSentFrequency;

    // The retune's command is written by the radio's queue after the tracker counts it sent:
    // cleared only once it has landed, so what follows holds only the throttled retune's.
    const auto sentToRadio = [&](const Bytes& command) {
        const auto outs = usb->bulkOuts();
        return std::any_of(outs.begin(), outs.end(), [&](const auto& b) { return b.data == command; });
    };
    const Bytes freq256{0xFE, 0xFE, 0x96, 0xE0, 0x05, 0x00, 0x00, 0x56, 0x02, 0x00, 0xFD, 0xFF};
    ASSERT_TRUE(runFrames([&] { return sentToRadio(freq256); }));

    // Throttled retune: the CI-V frequency command of the newest value only.
    s.isRunning = true;
    clock.advance(1s);
    usb->clearBulkOuts();
    s.centerFrequency = 145.5e6;
    frame();
    clock.advance(20ms);
    s.centerFrequency = 7.1e6;
    frame();
    EXPECT_EQ(control().retune(SourceType::icR8600).lastSentFrequency, 145.5e6);
    clock.advance(30ms);
    frame();
    EXPECT_EQ(control().retune(SourceType::icR8600).lastSentFrequency, 7.1e6);
    const Bytes freq7{0xFE, 0xFE, 0x96, 0xE0, 0x05, 0x00, 0x00, 0x10, 0x07, 0x00, 0xFD, 0xFF};
    ASSERT_TRUE(runFrames([&] { return sentToRadio(freq7); }));
    EXPECT_FALSE(sentToRadio(freq256));

    // The radio goes quiet: after the stall time the watchdog reports it.
    clock.advance(DeviceSourceControl::defaultStallTimeout + 1s);
    ASSERT_TRUE(reaches(SourceType::icR8600, Kind::error));
    EXPECT_EQ(state(SourceType::icR8600).message(), "Device lost");
    engine.disconnectR8600(s);
    frame();
    expectIdleAfterDisconnect(SourceType::icR8600);
    EXPECT_EQ(usb->openDevices(), 0);
}

// ---------------------------------------------------------------------------------------------
// FX3 HF receiver on the fake USB bus

class KrelbyTest : public DeviceSourcesTest {
protected:
    KrelbyTest() {
        s.source = SourceType::krelby;
        usb->controlInReply[FX3::TESTFX3] = {0x02, 0, 0, 0};
        FX3RadioConfig c;
        c.numBuffers = 4;
        c.bufferBytes = 8192;
        c.maxBacklogBlocks = 64;
        control().devices.krelbyRadio = c;
    }
};

TEST_F(KrelbyTest, StartFailureConnectRetuneAndUnplug) {
    engine.connectKrelby(s);
    ASSERT_TRUE(reaches(SourceType::krelby, Kind::error));
    EXPECT_EQ(state(SourceType::krelby).message(), "Start failed (Krelby plugged in?)");

    usb->setPresent(FX3::pidRunning, true);
    s.centerFrequency = 50e6;
    s.krelbySampleRateIndex = 10;
    s.demodMode = DemodMode::am;
    engine.connectKrelby(s);
    EXPECT_EQ(s.centerFrequency.get(), 40e6);
    ASSERT_TRUE(reaches(SourceType::krelby, Kind::streaming)) << state(SourceType::krelby).message();
    settle(SourceType::krelby);
    EXPECT_EQ(s.sampleRate.get(), 625000);
    EXPECT_TRUE(s.isRunning.get());
    EXPECT_TRUE(engine.demodRunning());
    EXPECT_EQ(usb->controlsWith(FX3::STARTFX3).size(), 1u);

    // A second connect while streaming builds nothing new.
    engine.connectKrelby(s);
    frame();
    EXPECT_EQ(usb->controlsWith(FX3::STARTFX3).size(), 1u);

    // Retunes are unthrottled, limited to the receiver's range and written back.
    s.centerFrequency = 7e6;
    frame();
    EXPECT_EQ(control().retune(SourceType::krelby).lastSentFrequency, 7e6);
    s.centerFrequency = 45e6;
    frame();
    EXPECT_EQ(s.centerFrequency.get(), 40e6);
    EXPECT_EQ(control().retune(SourceType::krelby).lastSentFrequency, 40e6);

    // Unplugged: the reads end and the watchdog says so; the readers stop.
    usb->unplug();
    ASSERT_TRUE(reaches(SourceType::krelby, Kind::error));
    EXPECT_EQ(state(SourceType::krelby).message(), "Device lost");
    EXPECT_FALSE(s.isRunning.get()) << "a lost source is not running";
    EXPECT_FALSE(engine.demodRunning());
    engine.disconnectKrelby(s);
    frame();
    expectIdleAfterDisconnect(SourceType::krelby);
    EXPECT_EQ(s.krelbySamplesReceived.get(), 0);
    EXPECT_EQ(s.krelbyInputRateMSps.get(), 0);
}

// ---------------------------------------------------------------------------------------------
// Remote receiver against the server simulator

TEST(RemoteValues, Conversions) {
    using namespace remote_values;
    using namespace hlwq;
    const std::pair<DemodMode, std::uint8_t> codes[] = {
        {DemodMode::off, HLWQ_DEMOD_AM}, {DemodMode::am, HLWQ_DEMOD_AM},   {DemodMode::usb, HLWQ_DEMOD_USB},
        {DemodMode::lsb, HLWQ_DEMOD_LSB}, {DemodMode::cw, HLWQ_DEMOD_CWL}, {DemodMode::nfm, HLWQ_DEMOD_FM},
        {DemodMode::wfm, HLWQ_DEMOD_WFM}, {DemodMode::sam, HLWQ_DEMOD_SAM}};
    for (auto [mode, code] : codes) EXPECT_EQ(demodCode(mode), code);
    EXPECT_EQ(audioLevel(0.8, false), 79);
    EXPECT_EQ(audioLevel(1.0, false), 99);
    EXPECT_EQ(audioLevel(0.8, true), 0);
    EXPECT_EQ(squelchThreshold(false, 30), -160);
    EXPECT_EQ(squelchThreshold(true, 30), -112);
    EXPECT_EQ(squelchThreshold(true, 0), -160);
    EXPECT_EQ(squelchThreshold(true, 100), 0);
    EXPECT_EQ(passbandEdge(-100000), -32768);
    EXPECT_EQ(passbandEdge(100000), 32767);
    EXPECT_EQ(passbandEdge(-2999.7), -2999);
    EXPECT_EQ(rfGain(2), -20);
}

class RemoteTest : public DeviceSourcesTest {
protected:
    void startSim(HollowquestServerSim::Options o = {}) {
        sim = std::make_unique<HollowquestServerSim>(std::move(o));
        std::string error;
        ASSERT_TRUE(sim->start(0, error)) << error;
        s.source = SourceType::hollowquest;
        s.hollowquestIP = std::string("127.0.0.1");
        s.hollowquestPort = sim->port();
    }
    // The control items the client sent (set items only), in order.
    std::vector<std::uint16_t> items() {
        std::vector<std::uint16_t> out;
        for (auto v : sim->receivedItems()) out.push_back(static_cast<std::uint16_t>(v & 0xFFFF));
        return out;
    }
    std::unique_ptr<HollowquestServerSim> sim;
};

TEST_F(RemoteTest, ConnectStreamsSpectraAndDisconnects) {
    startSim();
    s.span = 1.0;  // below the server's minimum: the connect takes the maximum
    s.demodMode = DemodMode::off;
    engine.connectHollowquest(s);
    ASSERT_TRUE(reaches(SourceType::hollowquest, Kind::streaming)) << state(SourceType::hollowquest).message();
    settle(SourceType::hollowquest);
    EXPECT_EQ(s.span.get(), 2'000'000);
    EXPECT_EQ(s.hollowquestDeviceName.get(), "SimReceiver");
    EXPECT_TRUE(s.isRunning.get());
    // With the mode off no mode and no filter were sent.
    auto sent = items();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), hlwq::itemDemodMode), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), hlwq::itemDemodFilter), 0);

    // Switching to USB sends the mode, then the filter, then the audio level.
    s.demodMode = DemodMode::usb;
    frame();
    ASSERT_TRUE(runFrames([&] {
        const auto v = items();
        return std::count(v.begin(), v.end(), hlwq::itemDemodMode) == 1;
    }));
    // The filter and the audio level follow the mode on the client's own queue.
    EXPECT_TRUE(runFrames([&] {
        sent = items();
        auto mode = std::find(sent.begin(), sent.end(), hlwq::itemDemodMode);
        auto filter = std::find(mode, sent.end(), hlwq::itemDemodFilter);
        return std::find(filter, sent.end(), hlwq::itemAFGain) != sent.end();
    })) << "mode, filter and audio level in that order";

    // Spectra from the server reach the engine's display.
    ASSERT_TRUE(runFrames([&] { return control().remoteClient() && control().remoteClient()->spectrumPacketsReceived() > 2; }));
    // Their count reaches AppState through the statistics poller.
    ASSERT_TRUE(runFrames([&] {
        engine.networkSourcesTick(s);
        return s.hollowquestSpectrumPackets.get() > 0;
    }));

    // A second connect while streaming keeps the one client.
    HollowquestClient* first = control().remoteClient();
    engine.connectHollowquest(s);
    frame();
    EXPECT_EQ(control().remoteClient(), first);

    engine.disconnectHollowquest(s);
    frame();
    EXPECT_EQ(control().remoteClient(), nullptr);
    EXPECT_EQ(state(SourceType::hollowquest).kind(), Kind::disconnected);
    EXPECT_EQ(s.hollowquestSMeterDB.get(), -200.0f);
    EXPECT_EQ(s.hollowquestSpectrumPackets.get(), 0);
    EXPECT_EQ(s.hollowquestDeviceName.get(), "");
    EXPECT_EQ(s.span.get(), 2'000'000);
}

// Stands in for the audio device the remote receiver's audio plays on: says when it is let go.
class HeldAudioSink : public RemoteAudioSink {
public:
    explicit HeldAudioSink(std::shared_ptr<bool> held) : held_(std::move(held)) { *held_ = true; }
    ~HeldAudioSink() override { *held_ = false; }
    std::int64_t capacity() const override { return 48000; }
    std::int64_t available() const override { return 0; }
    void write(const float*, std::int64_t) override {}

private:
    std::shared_ptr<bool> held_;
};

// The server goes away mid-stream: the client's receive loop ends and says why; the source ends
// in "Device lost" with the run flag off, not "streaming" until the next command, and its audio
// stops with it rather than playing on until the next connect.
TEST_F(RemoteTest, AServerThatGoesAwayIsLost) {
    startSim();
    auto audioHeld = std::make_shared<bool>(false);
    control().devices.remoteAudio = [audioHeld](const std::string&) -> std::unique_ptr<RemoteAudioSink> {
        return std::make_unique<HeldAudioSink>(audioHeld);
    };
    s.demodMode = DemodMode::off;
    engine.connectHollowquest(s);
    ASSERT_TRUE(reaches(SourceType::hollowquest, Kind::streaming)) << state(SourceType::hollowquest).message();
    settle(SourceType::hollowquest);
    EXPECT_TRUE(s.isRunning.get());
    EXPECT_TRUE(*audioHeld);
    EXPECT_TRUE(engine.sourceStreams(s));
    sim->stop();
    ASSERT_TRUE(reaches(SourceType::hollowquest, Kind::error)) << state(SourceType::hollowquest).description();
    EXPECT_EQ(state(SourceType::hollowquest).message(), "Device lost");
    EXPECT_FALSE(s.isRunning.get());
    EXPECT_EQ(control().phase(SourceType::hollowquest), Phase::lost);
    EXPECT_FALSE(*audioHeld) << "the lost receiver's audio plays on";
    EXPECT_FALSE(engine.sourceStreams(s));
    engine.disconnectHollowquest(s);
    frame();
    EXPECT_EQ(state(SourceType::hollowquest).kind(), Kind::disconnected);
}

TEST_F(RemoteTest, RejectedPasswordEndsInAnError) {
    HollowquestServerSim::Options o;
    o.password = "right";
    startSim(o);
    s.hollowquestPassword = SecretBuffer("wrong");
    engine.connectHollowquest(s);
    ASSERT_TRUE(reaches(SourceType::hollowquest, Kind::error));
    EXPECT_EQ(state(SourceType::hollowquest).message(), "Password rejected");
    EXPECT_EQ(control().remoteClient(), nullptr);
    EXPECT_FALSE(s.isRunning.get());

    s.hollowquestPassword = SecretBuffer("right");
    engine.connectHollowquest(s);
    ASSERT_TRUE(reaches(SourceType::hollowquest, Kind::streaming)) << state(SourceType::hollowquest).message();
}

// A step of the connect that throws (here the audio output, as when no memory is left): the
// connect ends refused with its reason, not left connecting, and the next one streams.
TEST_F(RemoteTest, AConnectStepThatThrowsEndsRefusedWithItsReason) {
    startSim();
    control().devices.remoteAudio = [](const std::string&) -> std::unique_ptr<RemoteAudioSink> { throw std::bad_alloc(); };
    engine.connectHollowquest(s);
    ASSERT_TRUE(runFrames([&] { return control().phase(SourceType::hollowquest) != Phase::connecting; }))
        << "left connecting";
    MainQueue::shared().drain();
    EXPECT_EQ(state(SourceType::hollowquest), TesmerConnectionState::error("not enough memory"))
        << state(SourceType::hollowquest).description();
    EXPECT_EQ(control().phase(SourceType::hollowquest), Phase::failed);
    EXPECT_EQ(control().remoteClient(), nullptr);
    EXPECT_FALSE(s.isRunning.get());

    control().devices.remoteAudio = {};
    engine.connectHollowquest(s);
    ASSERT_TRUE(reaches(SourceType::hollowquest, Kind::streaming)) << state(SourceType::hollowquest).message();
}

TEST_F(RemoteTest, NoServerAndNoAnswer) {
    startSim();
    const auto port = sim->port();
    sim->stop();
    engine.connectHollowquest(s);
    ASSERT_TRUE(reaches(SourceType::hollowquest, Kind::error));
    EXPECT_EQ(state(SourceType::hollowquest).message(), "Connect failed 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace bm
