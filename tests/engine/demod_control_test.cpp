// Demodulation and chirp-sounder control against a fake processor that records its calls, and
// the frame tick that drives it.
#include "dsp/iq_ring_buffer.h"
#include "engine/control/demod_control.h"
#include "engine/display_engine.h"
#include "engine/recording_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <mutex>
#include <string>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

// Everything the fakes were asked, across restarts (each start makes a new fake).
struct Calls {
    // One entry per call of start, written on entry, so a start that fails or throws is counted as
    // well. That lets the tests tell a retry from no retry by the size of the list alone.
    struct Start {
        double rate, offset;
        DemodProcessor::Settings settings;
        std::string device;
    };
    std::vector<Start> starts;
    int stops = 0;
    std::vector<double> offsets;
    std::vector<std::array<float, 3>> squelch;  // enabled, threshold, raw level
    int agcCalls = 0, blankerCalls = 0, nrCalls = 0;
    std::vector<float> volumes;
    std::vector<bool> aux;
    // The first number is the on flag as 1 or 0, then the two doubles as they were passed.
    std::vector<std::array<double, 3>> doppler;
    std::vector<std::array<double, 2>> chirpStarts;
    int chirpStops = 0;
    std::vector<std::string> devices;
    std::vector<std::shared_ptr<WebAudioRingBuffer>> webRings;
    int measureStarts = 0;
    // Kept so that a test can play the sounder and deliver a slope at a moment of its choosing.
    std::function<void(double)> measureCallback;
    ChirpSounder::ProfileCallback profileCallback;
    std::vector<double> phaseOffsets;

    // What the next fakes report.
    bool startSucceeds = true, audioPlays = true;
    std::function<void()> startThrows;  // set: the start throws this way
    // Read by the fake on each call rather than copied at a start, so a test can change a rate
    // under a running processor, as the chirp test does when it sets the channel rate to 0.
    double channelRate = 125000, outputRate = 24000;
    bool measureCanStart = true;
    std::vector<float> audioSpectrum;
    DemodBackend::RdsTexts rds;
};

class FakeBackend final : public DemodBackend {
public:
    // The fake holds only a reference. The control destroys and remakes backends on a restart,
    // while the record lives in the fixture and keeps what all of them were asked.
    explicit FakeBackend(Calls& c) : c_(c) {}
    bool start(IQRingBuffer&, double rate, double offset, const DemodProcessor::Settings& s,
               const std::string& device) override {
        c_.starts.push_back({rate, offset, s, device});
        // Throws after the entry above was pushed, so refused tries show up in starts. When the
        // function is set and throws, startSucceeds is never looked at.
        if (c_.startThrows) c_.startThrows();
        return c_.startSucceeds;
    }
    void stop() override { ++c_.stops; }
    bool audioPlaying() const override { return c_.audioPlays; }
    void setWebAudioBuffer(std::shared_ptr<WebAudioRingBuffer> r) override { c_.webRings.push_back(std::move(r)); }
    void updateOffset(double hz) override { c_.offsets.push_back(hz); }
    void updateSquelch(bool on, float t, float raw) override { c_.squelch.push_back({on ? 1.0f : 0.0f, t, raw}); }
    void updateAGC(bool, bool, int, int, int, int) override { ++c_.agcCalls; }
    void updateNoiseBlanker(NBMode, float, double) override { ++c_.blankerCalls; }
    void updateNR(bool, float, int) override { ++c_.nrCalls; }
    void setVolume(float v) override { c_.volumes.push_back(v); }
    void setMuted(bool) override {}
    void setAuxEnabled(bool on) override { c_.aux.push_back(on); }
    void setDoppler(bool on, double f, double r) override { c_.doppler.push_back({on ? 1.0 : 0.0, f, r}); }
    float squelchSmoothedLevel() const override { return -42.0f; }
    RdsTexts rdsTexts() const override { return c_.rds; }
    std::vector<std::array<float, 2>> iqScatterPoints() const override { return {{0.5f, -0.5f}}; }
    std::vector<float> audioFFTSpectrum() const override { return c_.audioSpectrum; }
    std::vector<float> audioScopeBuffer() const override { return {0.25f}; }
    double demodOutputRate() const override { return c_.outputRate; }
    double channelRate() const override { return c_.channelRate; }
    bool startChirp(double bwHz, double prf) override {
        c_.chirpStarts.push_back({bwHz, prf});
        return true;
    }
    void stopChirp() override { ++c_.chirpStops; }
    void setOutputDevice(const std::string& uid) override { c_.devices.push_back(uid); }
    // An empty function replaces the stored one too, which is how a test sees that the sounder was
    // disconnected.
    void setChirpProfileCallback(ChirpSounder::ProfileCallback cb) override { c_.profileCallback = std::move(cb); }
    void setChirpPhaseOffsetMs(double ms) override { c_.phaseOffsets.push_back(ms); }
    void setChirpMeasureCallback(std::function<void(double)> cb) override { c_.measureCallback = std::move(cb); }
    bool startChirpMeasure() override {
        ++c_.measureStarts;
        return c_.measureCanStart;
    }

private:
    Calls& c_;
};

class DemodControlTest : public ::testing::Test {
protected:
    // The control gets its three ways out replaced: the factory makes fakes that write to calls_,
    // delayed work goes to a queue on a manual clock, and the time is read from now_. The two
    // clocks are separate: advancing clock_ releases delayed tasks, while raising now_ drives the
    // retry and the measuring timeout.
    DemodControlTest()
        : store_(home_.path() + "/settings.json"),
          state_(store_),
          engine_(std::make_unique<RecordingGpu>()),
          queue_(clock_),
          control_(engine_, [this] { return std::make_unique<FakeBackend>(calls_); }, queue_, [this] { return now_; }) {
        ring_ = std::make_shared<IQRingBuffer>(1 << 16);
        // Hands out a bare pointer while ring_ keeps the ownership. Clearing ringActive_ makes the
        // hook return null, which is how a test takes the sample source away.
        engine_.activeRingBufferHook = [this](const AppState&) { return ringActive_ ? ring_.get() : nullptr; };
        state_.source = SourceType::tesmer;
        state_.sampleRate = 2'000'000.0;
        state_.centerFrequency = 100'000'000.0;
        // Lies 100 kHz above the centre, so the offset a first start receives is 100,000 Hz.
        state_.demodFrequency = 100'100'000.0;
    }
    // One frame as the control sees it. Draining runs only what is due on clock_, so a task posted
    // with a delay stays queued until a test advances that clock.
    void tick() {
        control_.updateDemodState(state_);
        queue_.drain();
    }

    // The order of the members matters. The directory comes before the store whose file lies in
    // it, the clock before the queue built on it, and calls_ before control_, so a fake still held
    // by the control at the end of a test has a live record to write to.
    bmtest::TempDir home_;
    DefaultsStore store_;
    AppState state_;
    DisplayEngine engine_;
    ManualClock clock_;
    MainQueue queue_;
    Calls calls_;
    double now_ = 100;
    DemodControl control_;
    std::shared_ptr<IQRingBuffer> ring_;
    bool ringActive_ = true;
};

// ---- tables ----

TEST(DemodControlTables, ModeGivesTypeAndDeviation) {
    using T = FMDemodulator::DemodType;
    struct Row {
        DemodMode mode;
        T type;
        double deviation;
    };
    // Narrow and wide FM share one demodulator type and differ in deviation alone, 5 kHz against
    // 75 kHz, so the type by itself cannot tell the two modes apart.
    for (const Row& r : {Row{DemodMode::am, T::am, 5000}, Row{DemodMode::usb, T::usb, 5000},
                         Row{DemodMode::lsb, T::lsb, 5000}, Row{DemodMode::cw, T::cw, 5000},
                         Row{DemodMode::nfm, T::fm, 5000}, Row{DemodMode::wfm, T::fm, 75000},
                         Row{DemodMode::sam, T::sam, 5000}}) {
        const auto s = DemodControl::modeSetup(r.mode);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->type, r.type);
        EXPECT_EQ(s->deviation, r.deviation);
    }
    EXPECT_FALSE(DemodControl::modeSetup(DemodMode::off).has_value());
}

TEST(DemodControlTables, AudioSpectrumCrop) {
    struct Row {
        std::size_t bins;
        double rate, lo, hi;
        std::size_t keep;
        double top;
    };
    // The 256 bins cover 0 to half the rate, here 12,000 Hz or 46.875 Hz a bin. The passband edge
    // gets a fifth on top: 3000 becomes 3600 Hz, and 3600 / 46.875 = 76.8 is cut down to 76 bins.
    // The top frequency stays 3600 and is not rounded to a bin. At 48,000 a bin is 93.75 Hz, so
    // 2700 gives 3240 Hz and 34 bins.
    for (const Row& r : {Row{256, 24000, -3000, 3000, 76, 3600},
                         Row{256, 24000, -15000, 15000, 256, 12000},  // wider than Nyquist: all of it
                         Row{256, 24000, -10, 10, 8, 12},             // never fewer than 8 bins
                         Row{256, 48000, 0, 2700, 34, 3240}}) {
        const auto c = DemodControl::audioSpectrumCrop(r.bins, r.rate, r.lo, r.hi);
        EXPECT_EQ(c.keep, r.keep) << r.lo << " " << r.hi;
        EXPECT_DOUBLE_EQ(c.topHz, r.top);
    }
}

TEST(DemodControlTables, RawIQPick) {
    struct Row {
        int n, step, count;
    };
    // At most 1024 points are picked, with a whole-number step of n / 1024 that never falls below
    // 1. 65536 gives a step of 64. 1536 still gives 1, so its points are the first 1024 samples
    // and not a spread over the block. An empty block keeps a step of 1 with a count of 0.
    for (const Row& r : {Row{65536, 64, 1024}, Row{4096, 4, 1024}, Row{1024, 1, 1024}, Row{512, 1, 512},
                         Row{1536, 1, 1024}, Row{0, 1, 0}}) {
        const auto p = DemodControl::rawIQPick(r.n);
        EXPECT_EQ(p.step, r.step) << r.n;
        EXPECT_EQ(p.count, r.count) << r.n;
    }
}

TEST(DemodControlTables, ChirpTapCapacityFromPRF) {
    struct Row {
        double rate, prf;
        std::size_t capacity;
    };
    // The capacity holds three pulse periods of samples and has a floor of 65536. At 125000 and 1
    // Hz that is 375000. At 10 Hz three periods need only 37500, so the floor applies. A zero
    // rate, a zero PRF and a PRF that is not a number all end at the floor instead of in a
    // division that yields no usable size.
    for (const Row& r : {Row{125000, 1, 375000}, Row{125000, 10, 65536}, Row{125000, 0.5, 750000},
                         Row{0, 1, 65536}, Row{125000, 0, 65536},
                         Row{125000, std::numeric_limits<double>::quiet_NaN(), 65536}})
        EXPECT_EQ(DemodProcessor::chirpTapCapacity(r.rate, r.prf), r.capacity) << r.rate << " / " << r.prf;
}

// ---- start, stop, settings ----

TEST_F(DemodControlTest, SquelchLevelBecomesThresholdAndRawLevel) {
    struct Row {
        double level;
        float threshold;
    };
    state_.demodMode = DemodMode::am;
    tick();
    // The level of 0 to 100 maps in a straight line onto -160 to 0 dB, 1.6 dB a step: 30 gives 48
    // - 160 = -112. The raw level travels along unchanged as the third value.
    for (const Row& r : {Row{0, -160.0f}, Row{100, 0.0f}, Row{30, -112.0f}, Row{50, -80.0f}}) {
        state_.demodSquelchLevel = r.level;
        tick();
        ASSERT_FALSE(calls_.squelch.empty());
        EXPECT_FLOAT_EQ(calls_.squelch.back()[1], r.threshold) << r.level;
        EXPECT_FLOAT_EQ(calls_.squelch.back()[2], static_cast<float>(r.level));
    }
    const auto n = calls_.squelch.size();
    tick();  // nothing changed: nothing forwarded
    EXPECT_EQ(calls_.squelch.size(), n);
}

TEST_F(DemodControlTest, StartAppliesEverySettingAndReportsPlaying) {
    state_.demodMode = DemodMode::usb;
    state_.demodLoCut = 300.0;
    state_.demodHiCut = 2700.0;
    state_.audioOutputDeviceUID = std::string("Speakers");
    tick();
    ASSERT_EQ(calls_.starts.size(), 1u);
    const auto& s = calls_.starts[0];
    EXPECT_EQ(s.rate, 2'000'000.0);
    EXPECT_EQ(s.offset, 100'000.0);
    EXPECT_EQ(s.settings.demodType, FMDemodulator::DemodType::usb);
    // The bandwidth handed over is the far edge of the passband, 2700 Hz, and not its width of
    // 2400 Hz.
    EXPECT_EQ(s.settings.bandwidth, 2700.0);
    EXPECT_EQ(s.device, "Speakers");
    // The fake counts one call for each of these settings, so a single start pushes them once and
    // the rest of the tick does not push them again.
    EXPECT_EQ(calls_.agcCalls, 1);
    EXPECT_EQ(calls_.blankerCalls, 1);
    EXPECT_EQ(calls_.nrCalls, 1);
    EXPECT_TRUE(state_.demodIsPlaying.get());
    EXPECT_EQ(control_.lastDemodMode(), DemodMode::usb);
}

TEST_F(DemodControlTest, NfmToWfmRestartsWithWideDeviationAndOffStopsAndClearsRds) {
    state_.demodMode = DemodMode::nfm;
    tick();
    ASSERT_EQ(calls_.starts.size(), 1u);
    EXPECT_EQ(calls_.starts[0].settings.deviation, 5000);
    // The type stays fm here, so the change must be noticed by the mode. The wide deviation
    // travels in the start settings, which is why the switch costs a stop and a new start.
    state_.demodMode = DemodMode::wfm;
    tick();
    ASSERT_EQ(calls_.starts.size(), 2u);
    EXPECT_EQ(calls_.stops, 1);
    EXPECT_EQ(calls_.starts[1].settings.deviation, 75000);
    EXPECT_EQ(calls_.starts[1].settings.demodType, FMDemodulator::DemodType::fm);

    // The texts are polled: they reach the state on the next tick without a restart or a callback.
    calls_.rds = {"RADIO 1", "Hello", "Pop", "ABCD"};
    tick();
    EXPECT_EQ(state_.rdsStationName.get(), "RADIO 1");
    EXPECT_EQ(state_.rdsCallSign.get(), "ABCD");

    // The fake still reports the four texts at this point, so the empty strings below come from
    // the control clearing the state and not from the backend running dry.
    state_.demodMode = DemodMode::off;
    tick();
    EXPECT_EQ(calls_.stops, 2);
    EXPECT_EQ(control_.processor(), nullptr);
    EXPECT_FALSE(state_.demodIsPlaying.get());
    EXPECT_EQ(state_.rdsStationName.get(), "");
    EXPECT_EQ(state_.rdsRadioText.get(), "");
    EXPECT_EQ(state_.rdsProgramType.get(), "");
    EXPECT_EQ(state_.rdsCallSign.get(), "");
}

TEST_F(DemodControlTest, OffsetMovesOfMoreThanATenthOfAHertzRetuneInPlace) {
    state_.demodMode = DemodMode::am;
    tick();
    struct Row {
        double move;
        std::size_t calls;
    };
    // The distance counts from the offset last forwarded, and a move must exceed 0.1 Hz to count.
    // The 5000 Hz move shows that even a large one goes through updateOffset while the processor
    // keeps running.
    for (const Row& r : {Row{0.1, 0}, Row{0.2, 1}, Row{-0.05, 0}, Row{5000, 1}}) {
        const auto before = calls_.offsets.size();
        state_.demodFrequency = state_.demodFrequency.get() + r.move;
        tick();
        EXPECT_EQ(calls_.offsets.size() - before, r.calls) << r.move;
        // The frequency is moved on from where the last forwarded one was.
        if (r.calls == 0) state_.demodFrequency = state_.demodFrequency.get() - r.move;
    }
    EXPECT_EQ(calls_.starts.size(), 1u);  // never a restart
}

// The demodulator hears only the band the samples hold (± rate/2): an offset beyond it, at a
// start or a retune, reaches the processor at the band's edge with a line, never as an alias.
TEST_F(DemodControlTest, TheOffsetGivenStaysWithinTheRatesBand) {
    state_.span = 10'000'000.0;  // wider than the 2 MHz rate: the state's band holds ±5 MHz
    struct Row {
        double offset, given;
    };
    // With a rate of 2 MHz the band ends at 1 MHz on either side, so 3 MHz is handed over as 1 MHz
    // and -60 MHz as -1 MHz. The last row sits exactly on the edge: it belongs to the band and
    // passes without a line.
    for (const Row& r : {Row{3e6, 1e6}, Row{-60e6, -1e6}, Row{0.5e6, 0.5e6}, Row{-1e6, -1e6}}) {
        SCOPED_TRACE(r.offset);
        LogCapture log;
        // Switching off first makes the later change to AM a fresh start in each row, so both the
        // start and the retune are exercised with the same offset.
        state_.demodMode = DemodMode::off;
        tick();
        state_.centerFrequency = 100e6;
        // The row at -60 MHz needs a span that reaches 100 MHz to each side. The assertion below
        // makes sure that the state holds the full offset, so the limiting seen afterwards is the
        // control's work.
        state_.span = r.offset < -5e6 ? 200e6 : 10e6;
        state_.demodFrequency = 100e6 + r.offset;
        ASSERT_EQ(state_.demodOffset(), r.offset);
        state_.demodMode = DemodMode::am;
        tick();
        ASSERT_FALSE(calls_.starts.empty());
        EXPECT_EQ(calls_.starts.back().offset, r.given);
        // A retune there from the centre.
        state_.demodFrequency = 100e6;
        // This tick forwards an offset of 0. Without it the next one would find the offset it
        // already handed over at the start and forward nothing.
        tick();
        state_.demodFrequency = 100e6 + r.offset;
        tick();
        ASSERT_FALSE(calls_.offsets.empty());
        EXPECT_EQ(calls_.offsets.back(), r.given);
        // Two lines for a row outside the band, one from the start and one from the retune.
        EXPECT_EQ(log.count("lies outside the band"), r.given != r.offset ? 2 : 0);
    }
}

TEST_F(DemodControlTest, PassbandAndPitchRebuildOnlyBeyondHalfAHertz) {
    state_.demodMode = DemodMode::usb;
    tick();
    state_.demodHiCut = state_.demodHiCut.get() + 0.5;
    tick();
    EXPECT_EQ(calls_.starts.size(), 1u);
    // The cut now lies 1.1 Hz above the one the processor was built with. Unlike an offset, a
    // changed passband is not applied in place: it takes a new start.
    state_.demodHiCut = state_.demodHiCut.get() + 0.6;
    tick();
    EXPECT_EQ(calls_.starts.size(), 2u);
    state_.cwPitch = 900.0;  // not CW: ignored
    tick();
    EXPECT_EQ(calls_.starts.size(), 2u);
    // Entering CW is a mode change and accounts for the third start. From then on the pitch
    // counts, and moving it by 1 Hz is enough for a fourth.
    state_.demodMode = DemodMode::cw;
    tick();
    ASSERT_EQ(calls_.starts.size(), 3u);
    state_.cwPitch = 901.0;
    tick();
    EXPECT_EQ(calls_.starts.size(), 4u);
}

TEST_F(DemodControlTest, CentreRetuneFlushesTheDemodReaderEvenWithoutDemodulation) {
    // Switched on by hand, since this test never sets a mode and so no processor is started.
    ring_->enableDemodReader();
    std::vector<std::int16_t> block(2 * 4096, 1000);
    ring_->writeIQ(block.data(), static_cast<std::int64_t>(block.size()));
    tick();  // first tick records the centre
    // These samples are still unread when the centre moves. They were taken at the old centre, so
    // a reader that went on with them would hear the wrong frequencies. The size passed counts
    // single values, two for each I/Q pair.
    ring_->writeIQ(block.data(), static_cast<std::int64_t>(block.size()));
    state_.centerFrequency = state_.centerFrequency.get() + 0.2;
    tick();
    std::vector<float> out(2 * 4096);
    EXPECT_EQ(ring_->readDemod(4096, out.data()), 0);  // what came before the retune is skipped
    EXPECT_EQ(control_.lastDemodCenterFreq(), 100'000'000.2);
}

// A missing ring counts as a finished attempt, unlike a start that throws, which is tried again by
// the clock.
TEST_F(DemodControlTest, WithoutARingOnlyTheModeIsRecorded) {
    ringActive_ = false;
    state_.demodMode = DemodMode::am;
    tick();
    EXPECT_TRUE(calls_.starts.empty());
    EXPECT_EQ(control_.lastDemodMode(), DemodMode::am);
    ringActive_ = true;
    tick();
    EXPECT_TRUE(calls_.starts.empty());  // not retried until the mode changes
}

// In contrast to a missing ring, not even the mode is recorded: the tick leaves the control as it
// was.
TEST_F(DemodControlTest, RemoteReceiverChangesNothing) {
    state_.source = SourceType::hollowquest;
    state_.demodMode = DemodMode::am;
    tick();
    EXPECT_TRUE(calls_.starts.empty());
    EXPECT_EQ(control_.lastDemodMode(), DemodMode::off);
}

TEST_F(DemodControlTest, TapsAreCroppedAndOnlyCopiedWhenWanted) {
    // Filled before the panel is shown, so the empty spectrum in the state at first means that it
    // was not copied, not that there was nothing to copy.
    calls_.audioSpectrum.assign(256, -50.0f);
    state_.demodMode = DemodMode::am;
    state_.demodLoCut = -3000.0;
    state_.demodHiCut = 3000.0;
    tick();
    EXPECT_FALSE(calls_.aux.back());
    EXPECT_TRUE(state_.auxAudioSpectrum.get().empty());

    state_.showAuxPanel = true;
    tick();
    EXPECT_TRUE(calls_.aux.back());
    // The same crop as in the table above: 256 bins at an output rate of 24,000 Hz and edges at 3
    // kHz keep 76 bins, with 3600 Hz as the top of the axis.
    EXPECT_EQ(state_.auxAudioSpectrum.get().size(), 76u);
    EXPECT_DOUBLE_EQ(state_.auxAudioMaxFreq.get(), 3600.0);
    EXPECT_DOUBLE_EQ(state_.auxDemodOutputRate.get(), 24000.0);
    EXPECT_EQ(state_.auxIQScatterPoints.get().size(), 1u);
    EXPECT_EQ(state_.auxAudioScopeBuffer.get().size(), 1u);

    // The level meter: at most every 0.1 s.
    EXPECT_FLOAT_EQ(state_.demodSquelchSignalDB.get(), -42.0f);
}

// The row is the peak trace minus the minimum trace, bin by bin: -40 - (-60) = 20 dB. In bin 3 the
// minimum lies above the peak, and -10 is raised to 0.
TEST_F(DemodControlTest, ActivityRowEveryTwelfthQualifyingTick) {
    engine_.setup(256);
    engine_.peakDecayBuffer.assign(256, -40.0f);
    engine_.minDecayBuffer.assign(256, -60.0f);
    engine_.minDecayBuffer[3] = -30.0f;  // never negative
    // The buffers are filled by hand here and not by frames, so their flags have to be set by hand
    // as well.
    engine_.peakDecayInitialized = engine_.minDecayInitialized = true;
    // The audio page is enough for a tick to qualify. Demodulation stays off in this test.
    state_.displayMode = DisplayMode::audio;
    for (int i = 0; i < 11; ++i) tick();
    EXPECT_EQ(state_.auxActivityCounter.get(), 0);
    tick();
    EXPECT_EQ(state_.auxActivityCounter.get(), 1);
    ASSERT_EQ(state_.auxActivityRow.get().size(), 256u);
    EXPECT_FLOAT_EQ(state_.auxActivityRow.get()[0], 20.0f);
    EXPECT_FLOAT_EQ(state_.auxActivityRow.get()[3], 0.0f);
}

// ---- faults ----

TEST_F(DemodControlTest, AFailedStartIsNotReportedAsPlaying) {
    LogCapture log;
    calls_.startSucceeds = false;
    // Set beforehand so that the false below must have been written by the failed start.
    state_.demodIsPlaying = true;
    state_.demodMode = DemodMode::am;
    tick();
    EXPECT_FALSE(state_.demodIsPlaying.get());
    EXPECT_EQ(control_.processor(), nullptr);
    EXPECT_EQ(log.count("Demodulation failed to start"), 1);
    tick();
    EXPECT_EQ(calls_.starts.size(), 1u);  // not retried every frame

    // The second kind of fault: the start succeeds but no audio comes out. The processor is kept,
    // the state still says not playing, and the log names the output and not the demodulator. The
    // mode has to change for this, since the failed AM start is not tried again.
    calls_.startSucceeds = true;
    calls_.audioPlays = false;
    state_.demodMode = DemodMode::nfm;
    tick();
    EXPECT_NE(control_.processor(), nullptr);
    EXPECT_FALSE(state_.demodIsPlaying.get());
    EXPECT_EQ(log.count("No audio output could be opened"), 1);
}

// A start refused for want of a thread (or memory) says why, is tried again once a second while
// its mode stays on (not every frame, and logged once), and starts by itself once it can; OFF
// ends the tries and the reason.
TEST_F(DemodControlTest, ARefusedStartSaysWhyAndIsTriedAgainOnceASecondUntilItStarts) {
    struct Case {
        const char* name;
        std::function<void()> refuse;
        std::string reason;
    };
    const Case cases[] = {
        {"no thread", [] { throw ThreadsRefused(); }, std::string(kNoThreadReason)},
        {"no memory", [] { throw std::bad_alloc(); }, "not enough memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        calls_.starts.clear();
        calls_.startThrows = c.refuse;
        state_.demodIsPlaying = true;
        state_.demodMode = DemodMode::am;
        tick();
        ASSERT_EQ(calls_.starts.size(), 1u);
        EXPECT_EQ(control_.processor(), nullptr);
        EXPECT_EQ(control_.startRefusal(), c.reason);
        EXPECT_FALSE(state_.demodIsPlaying.get());
        // Thirty frames at an unchanged time: the retry goes by the clock and not by the number of
        // ticks.
        for (int i = 0; i < 30; ++i) tick();
        now_ += DemodControl::startRetrySeconds * 0.5;
        tick();
        EXPECT_EQ(calls_.starts.size(), 1u) << "tried again within the second";
        // Completes the full interval, so the first of the two ticks tries again. The second finds
        // that the wait has begun anew.
        now_ += DemodControl::startRetrySeconds * 0.5;
        tick();
        tick();
        EXPECT_EQ(calls_.starts.size(), 2u);
        EXPECT_EQ(control_.startRefusal(), c.reason);
        // Two refusals have happened by now, yet the line was written once. The general message
        // for a start that returns false stays out, because the thrown cause has a line of its
        // own.
        EXPECT_EQ(log.count("Demodulation not started — " + c.reason), 1) << "said once, not at each try";
        EXPECT_EQ(log.count("Demodulation failed to start"), 0);

        // What it needs is there again: the next try starts it, and the reason goes.
        calls_.startThrows = {};
        // The obstacle is gone, but the control cannot know that before its next try is due, so
        // this tick starts nothing.
        tick();
        EXPECT_EQ(calls_.starts.size(), 2u);
        now_ += DemodControl::startRetrySeconds;
        tick();
        ASSERT_EQ(calls_.starts.size(), 3u);
        EXPECT_NE(control_.processor(), nullptr);
        EXPECT_EQ(control_.startRefusal(), "");
        EXPECT_TRUE(state_.demodIsPlaying.get());
        now_ += 10 * DemodControl::startRetrySeconds;
        tick();
        EXPECT_EQ(calls_.starts.size(), 3u) << "a running demodulator is not started again";

        // Refused again, then OFF: no more tries, no reason.
        state_.demodMode = DemodMode::off;
        tick();
        calls_.startThrows = c.refuse;
        state_.demodMode = DemodMode::nfm;
        tick();
        ASSERT_EQ(calls_.starts.size(), 4u);
        EXPECT_EQ(control_.startRefusal(), c.reason);
        state_.demodMode = DemodMode::off;
        tick();
        EXPECT_EQ(control_.startRefusal(), "");
        // Well past the interval. With the mode off there is nothing left to retry, so the count
        // stays at 4.
        now_ += 10 * DemodControl::startRetrySeconds;
        tick();
        EXPECT_EQ(calls_.starts.size(), 4u);
        calls_.startThrows = {};
    }
}

TEST_F(DemodControlTest, NonFiniteValuesNeverReachTheProcessor) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    state_.demodMode = DemodMode::am;
    tick();
    ASSERT_EQ(calls_.starts.size(), 1u);
    // Only the comparison of offsets is at stake in this tick: an infinite offset differs from the
    // last one by more than any threshold and would be forwarded if it were not checked.
    state_.centerFrequency = inf;  // offset = demod − centre becomes −inf
    tick();
    EXPECT_TRUE(calls_.offsets.empty());
    state_.centerFrequency = 100'000'000.0;

    state_.dopplerEnabled = true;
    state_.dopplerOffsetHz = nan;
    // Called directly, because a tick of this fixture runs only updateDemodState. The ticks before
    // it left no Doppler entry.
    control_.handOverDoppler(state_);
    ASSERT_EQ(calls_.doppler.size(), 1u);
    // A bad value turns the correction off with an offset of 0. The processor is told so
    // explicitly and does not keep running on an earlier value.
    EXPECT_EQ(calls_.doppler[0][0], 0.0);  // switched off
    EXPECT_EQ(calls_.doppler[0][1], 0.0);

    // A start with an offset that is not a number refuses with a line instead of starting.
    LogCapture log;
    state_.demodMode = DemodMode::off;
    tick();
    state_.centerFrequency = inf;
    state_.demodMode = DemodMode::am;
    tick();
    EXPECT_EQ(calls_.starts.size(), 1u);
    EXPECT_EQ(log.count("Demodulation not started"), 1);
}

// ---- chirp sounder and audio device ----

TEST_F(DemodControlTest, ChirpBandwidthBecomesTheAMPassband) {
    struct Row {
        double bwKHz, half;
    };
    state_.demodMode = DemodMode::usb;
    tick();
    // The passband is symmetrical and ignores the sign of the bandwidth. The rows fit half the
    // bandwidth rounded up to a whole kHz plus 1 kHz: 18.381 / 2 = 9.19 goes to 10 and gives 11
    // kHz, 20 / 2 = 10 gives the same, and 0.25 goes to 1 and gives 2 kHz.
    for (const Row& r : {Row{-18.381, 11000}, Row{20, 11000}, Row{0.5, 2000}}) {
        state_.demodMode = DemodMode::usb;
        state_.demodLoCut = 300.0;
        state_.demodHiCut = 2700.0;
        state_.tuningMode = TuningMode::demod;
        state_.chirpBW = r.bwKHz;
        // The flag is raised before the call, as the user's switch would do it. startChirp itself
        // only lowers it, when it has to refuse.
        state_.chirpActive = true;
        control_.startChirp(state_);
        EXPECT_EQ(state_.demodMode.get(), DemodMode::am);
        EXPECT_EQ(state_.demodLoCut.get(), -r.half) << r.bwKHz;
        EXPECT_EQ(state_.demodHiCut.get(), r.half);
        EXPECT_EQ(state_.tuningMode.get(), TuningMode::center);
        control_.stopChirp(state_);
        EXPECT_EQ(state_.demodMode.get(), DemodMode::usb);
        EXPECT_EQ(state_.demodLoCut.get(), 300.0);
        EXPECT_EQ(state_.demodHiCut.get(), 2700.0);
        EXPECT_EQ(state_.tuningMode.get(), TuningMode::demod);
        // The wide passband belongs to the sounder. It must not be remembered as the user's own AM
        // filter, or the next switch to AM would bring it back.
        EXPECT_FALSE(state_.savedFilter(DemodMode::am).has_value());
        // startChirp has posted its delayed part. Dropping it keeps it from running in the next
        // row, after this one has already stopped.
        queue_.clear();
    }
}

TEST_F(DemodControlTest, DelayedChirpStartUsesTheRateAfterThePassbandChange) {
    struct Row {
        double prf, stopMs;
    };
    LogCapture log;
    state_.demodMode = DemodMode::am;
    tick();
    // The range ends after one pulse period, 1000 / PRF in ms, and is capped at 10 s: a PRF of
    // 0.05 would give 20,000 ms and is held at 10,000.
    for (const Row& r : {Row{1, 1000}, Row{10, 100}, Row{0.05, 10000}}) {
        state_.chirpPRF = r.prf;
        state_.chirpBW = -18.381;
        state_.chirpActive = true;
        control_.startChirp(state_);
        tick();  // the new passband rebuilds the processor during the delay
        const auto before = calls_.chirpStarts.size();
        // Together with the 1 ms below this pins the delay at exactly 300 ms. The wait leaves time
        // for the rebuild, so that the rate read afterwards belongs to the processor that will run
        // the chirp.
        clock_.advance(std::chrono::milliseconds(299));
        queue_.drain();
        EXPECT_EQ(calls_.chirpStarts.size(), before);
        clock_.advance(std::chrono::milliseconds(1));
        queue_.drain();
        ASSERT_EQ(calls_.chirpStarts.size(), before + 1);
        EXPECT_DOUBLE_EQ(calls_.chirpStarts.back()[0], -18381.0);  // the sign stays
        EXPECT_EQ(calls_.chirpStarts.back()[1], r.prf);
        EXPECT_DOUBLE_EQ(state_.chirpDemodRate.get(), 125000.0);
        EXPECT_DOUBLE_EQ(state_.chirpRangeStartMs.get(), 0.0);
        EXPECT_DOUBLE_EQ(state_.chirpRangeStopMs.get(), r.stopMs);
        control_.stopChirp(state_);
        // Lets the control take in the restored passband before the next row begins.
        tick();
    }
    EXPECT_EQ(log.count("DisplayEngine: Chirp — actual demod rate = 125000.0 Hz"), 3);
    // Three chirps were started, but the line carries the PRF and only the first row has 1.0 Hz.
    EXPECT_EQ(log.count("DisplayEngine: Chirp started (BW=-18.381 kHz, PRF=1.0 Hz, demodRate=125000.0 Hz)"), 1);

    // A rate of 0 aborts the start and lets the next frame restore the settings.
    calls_.channelRate = 0;
    state_.chirpActive = true;
    control_.startChirp(state_);
    clock_.advance(std::chrono::milliseconds(300));
    queue_.drain();
    EXPECT_FALSE(state_.chirpActive.get());
    EXPECT_EQ(log.count("DisplayEngine: Chirp — demod rate is 0, aborting start"), 1);
}

TEST_F(DemodControlTest, ChirpWithoutDemodulationSavesNothingAndRestoresNothing) {
    LogCapture log;
    state_.demodMode = DemodMode::off;
    state_.demodLoCut = 300.0;
    state_.demodHiCut = 2700.0;
    state_.tuningMode = TuningMode::demod;
    state_.chirpActive = true;
    control_.startChirp(state_);
    EXPECT_FALSE(state_.chirpActive.get());
    EXPECT_EQ(log.count("DisplayEngine: No demod processor for chirp"), 1);
    // The start was refused before it saved anything, so this stop has nothing to put back.
    // Restoring regardless would overwrite the user's passband and tuning mode.
    control_.stopChirp(state_);
    // Not the empty save slots (mode off, a zero-width passband).
    EXPECT_EQ(state_.demodLoCut.get(), 300.0);
    EXPECT_EQ(state_.demodHiCut.get(), 2700.0);
    EXPECT_EQ(state_.tuningMode.get(), TuningMode::demod);
    // No tick ran with a mode set, so there was never a backend that could be stopped.
    EXPECT_EQ(calls_.chirpStops, 0);
}

TEST_F(DemodControlTest, AStartWithoutDemodulationLeavesAVisibleReason) {
    LogCapture log;
    state_.demodMode = DemodMode::off;
    state_.chirpActive = true;
    control_.startChirp(state_);
    EXPECT_FALSE(state_.chirpActive.get());
    EXPECT_EQ(control_.chirpStartRefusal(), "NO DEMODULATOR - TURN DEMODULATION ON");
    // A start that runs clears it.
    state_.demodMode = DemodMode::am;
    tick();
    state_.chirpActive = true;
    control_.startChirp(state_);
    // The reason is gone as soon as the start is accepted, 300 ms before the sounder itself runs.
    EXPECT_EQ(control_.chirpStartRefusal(), "");
    clock_.advance(std::chrono::milliseconds(300));
    queue_.drain();
    EXPECT_TRUE(state_.chirpActive.get());
    EXPECT_EQ(calls_.chirpStarts.size(), 1u);
}

TEST_F(DemodControlTest, MeasuringLastsFromARealStartToItsResultTimeoutOrStop) {
    LogCapture log;
    // Sounder off, or no demodulator: nothing starts and nothing says MEASURING.
    EXPECT_FALSE(control_.startChirpMeasure(state_));
    state_.chirpActive = true;
    EXPECT_FALSE(control_.startChirpMeasure(state_));
    EXPECT_FALSE(state_.chirpMeasuring.get());
    EXPECT_EQ(log.count("ChirpMeasure: No demod"), 1);

    state_.demodMode = DemodMode::am;
    tick();
    // The sounder is not configured yet: the capture cannot start.
    calls_.measureCanStart = false;
    // The demodulator exists now and is asked, but its refusal must not leave the state saying
    // that a measurement is under way.
    EXPECT_FALSE(control_.startChirpMeasure(state_));
    EXPECT_FALSE(state_.chirpMeasuring.get());

    struct Case {
        const char* name;
        std::function<void()> end;
        double slopeAfter;
    };
    calls_.measureCanStart = true;
    // A value no case delivers, so that the first one visibly replaces it.
    state_.chirpMeasuredSlope = 7.0;
    // The cases run in order and share the slope. Only the first delivers one. A result of 0 means
    // that none was found, and like the timeout and the stop it ends the measurement but keeps the
    // earlier slope. No drain follows, so a result takes effect within the callback itself.
    const std::vector<Case> cases{
        {"result", [&] { calls_.measureCallback(-36.762); }, -36.762},
        {"no slope", [&] { calls_.measureCallback(0); }, -36.762},
        {"timeout", [&] { now_ += DemodControl::measureTimeoutSeconds; tick(); }, -36.762},
        {"stop", [&] { control_.stopChirp(state_); }, -36.762},
    };
    for (const Case& c : cases) {
        state_.chirpActive = true;
        const int before = calls_.measureStarts;
        ASSERT_TRUE(control_.startChirpMeasure(state_)) << c.name;
        EXPECT_TRUE(state_.chirpMeasuring.get()) << c.name;
        EXPECT_FALSE(control_.startChirpMeasure(state_)) << c.name;  // one at a time
        EXPECT_EQ(calls_.measureStarts, before + 1);
        // One second is still within the time limit, so an ordinary frame in between must not end
        // the measurement.
        now_ += 1;
        tick();
        EXPECT_TRUE(state_.chirpMeasuring.get()) << c.name;
        c.end();
        EXPECT_FALSE(state_.chirpMeasuring.get()) << c.name;
        EXPECT_EQ(state_.chirpMeasuredSlope.get(), c.slopeAfter) << c.name;
    }
    EXPECT_EQ(log.count("ChirpMeasure: No result in time, measurement ended"), 1);
}

TEST_F(DemodControlTest, ProfilesReachTheMainQueueUntilTheSounderStops) {
    EXPECT_FALSE(control_.connectChirpProfiles([](ChirpProfile) {}));
    state_.demodMode = DemodMode::am;
    tick();
    std::vector<ChirpProfile> got;
    ASSERT_TRUE(control_.connectChirpProfiles([&](ChirpProfile p) { got.push_back(std::move(p)); }));
    ASSERT_TRUE(calls_.profileCallback);
    // Plays the demodulation thread. The values are copied into a ChirpProfile and posted, and the
    // receiver runs when the main queue is drained.
    calls_.profileCallback({-10, -3, -20}, 8.5, 17, -3);
    EXPECT_TRUE(got.empty());  // not on the demodulation thread
    queue_.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].row, (std::vector<float>{-10, -3, -20}));
    EXPECT_EQ(got[0].peakDelayMs, 8.5);
    EXPECT_EQ(got[0].snrDb, 17);
    EXPECT_EQ(got[0].peakDb, -3);
    // Dropped by the control, so the list below holds only the finite offset.
    control_.setChirpPhaseOffset(std::numeric_limits<double>::infinity());
    control_.setChirpPhaseOffset(-4);
    EXPECT_EQ(calls_.phaseOffsets, (std::vector<double>{-4}));
    state_.chirpActive = true;
    // startChirp was never called in this test, yet stopping still removes the callback. Otherwise
    // the backend could go on posting profiles to a receiver that no longer expects them.
    control_.stopChirp(state_);
    EXPECT_FALSE(calls_.profileCallback);
}

TEST_F(DemodControlTest, AudioDeviceGoesToTheRunningOutputOnly) {
    LogCapture log;
    control_.applyAudioDevice("Headphones");
    EXPECT_TRUE(calls_.devices.empty());
    state_.demodMode = DemodMode::am;
    tick();
    control_.applyAudioDevice("Headphones");
    control_.applyAudioDevice("");
    // The first call came before any processor existed and is not passed on later. The empty name
    // is logged as the system default and does not reach setOutputDevice.
    EXPECT_EQ(calls_.devices, std::vector<std::string>{"Headphones"});
    EXPECT_EQ(log.count("DisplayEngine: Audio output → System Default"), 1);
}

TEST_F(DemodControlTest, WebAudioRingIsEmptiedAndHandedToEachStart) {
    auto web = std::make_shared<WebAudioRingBuffer>(4096);
    std::vector<float> old(100, 0.5f);
    // Leftovers from an earlier run. They would be heard ahead of the new audio if the start did
    // not empty the ring.
    web->write(old.data(), 100);
    control_.webAudioRing = [web] { return web; };
    state_.demodMode = DemodMode::am;
    tick();
    ASSERT_EQ(calls_.webRings.size(), 1u);
    EXPECT_EQ(calls_.webRings[0], web);
    EXPECT_EQ(web->available(), 0);
}

// ---- the frame tick ----

class FrameTickTest : public ::testing::Test {
protected:
    FrameTickTest() : store_(home_.path() + "/settings.json"), state_(store_) {
        auto gpu = std::make_unique<RecordingGpu>();
        engine_ = std::make_unique<DisplayEngine>(std::move(gpu));
        // Set before the hooks are installed, so that the control they lead to makes fakes and
        // opens no real audio.
        engine_->demodBackendFactory = [this] { return std::make_unique<FakeBackend>(calls_); };
        engine_->installControlHooks();
        ring_ = std::make_shared<IQRingBuffer>(1 << 18);
        // Only the first source is connected.
        engine_->activeRingBufferHook = [this](const AppState& s) {
            return s.source.get() == SourceType::tesmer ? ring_.get() : nullptr;
        };
        engine_->setup(256);
        state_.source = SourceType::tesmer;
        // Tells the engine that this source was already in use, so the first frame does not take
        // it for a change of source.
        engine_->lastSource = SourceType::tesmer;
        state_.sampleRate = 2'000'000.0;
        state_.isRunning = true;
        MainQueue::shared().clear();
    }
    ~FrameTickTest() override { MainQueue::shared().clear(); }
    void frame() {
        ++engine_->frameCounter;
        engine_->runComputePass(state_);
        MainQueue::shared().drain();
    }

    bmtest::TempDir home_;
    DefaultsStore store_;
    AppState state_;
    Calls calls_;
    std::unique_ptr<DisplayEngine> engine_;
    std::shared_ptr<IQRingBuffer> ring_;
};

TEST_F(FrameTickTest, DemodulationFollowsTheSettingsAlsoWhilePaused) {
    state_.isPaused = true;
    state_.demodMode = DemodMode::am;
    frame();
    EXPECT_EQ(calls_.starts.size(), 1u);
    EXPECT_TRUE(engine_->demodRunning());
    // The Doppler offset is handed over by the frame itself, which is why no direct call is needed
    // here, and pausing the display does not hold it back.
    state_.dopplerEnabled = true;
    state_.dopplerOffsetHz = 250.0;
    frame();
    ASSERT_FALSE(calls_.doppler.empty());
    EXPECT_EQ(calls_.doppler.back()[1], 250.0);
}

TEST_F(FrameTickTest, ChirpToggledOnAndOffCallsStartAndStopOnce) {
    LogCapture log;
    state_.demodMode = DemodMode::am;
    frame();
    state_.chirpActive = true;
    // The sounder is started by the change of the flag, seen in the first of these frames. The
    // second sees no change. The same holds for the two frames after switching off, hence the
    // single line below.
    frame();
    frame();
    state_.chirpActive = false;
    frame();
    frame();
    EXPECT_EQ(log.count("DisplayEngine: Chirp stopped, demod restored"), 1);
    EXPECT_EQ(state_.demodMode.get(), DemodMode::am);
    MainQueue::shared().clear();  // the delayed start is not waited for
}

TEST_F(FrameTickTest, SourceChangeStopsDemodulationAndFFTSizeChangeRestartsIt) {
    state_.demodMode = DemodMode::nfm;
    frame();
    ASSERT_EQ(calls_.starts.size(), 1u);
    state_.fftSize = 8192;
    frame();
    EXPECT_EQ(calls_.stops, 1);
    EXPECT_EQ(calls_.starts.size(), 2u);
    // A switch as the source panel makes it: leaving the source stops what read it.
    state_.selectSource(SourceType::pavlix, [&](SourceType old) { engine_->leaveSource(old, state_); });
    frame();
    EXPECT_EQ(calls_.stops, 2);
    EXPECT_FALSE(engine_->demodRunning());
}

TEST_F(FrameTickTest, RawIQPointsOfTheIQPageAreEvery64thSampleAtFFT65536) {
    state_.fftSize = 65536;
    // Set together with the state's size so that the frame does not treat it as a change of FFT
    // size.
    engine_->lastFFTSize = 65536;
    state_.displayMode = DisplayMode::iq;
    std::vector<std::int16_t> iq(2 * 65536);
    for (std::size_t k = 0; k < 65536; ++k) {
        iq[2 * k] = static_cast<std::int16_t>(k % 30000);
        iq[2 * k + 1] = static_cast<std::int16_t>(-static_cast<int>(k % 20000));
    }
    ring_->writeIQ(iq.data(), static_cast<std::int64_t>(iq.size()));
    frame();
    const auto& i = state_.iqRawI.get();
    const auto& q = state_.iqRawQ.get();
    ASSERT_EQ(i.size(), 1024u);
    ASSERT_EQ(q.size(), 1024u);
    for (std::size_t k = 0; k < 1024; ++k) {
        ASSERT_FLOAT_EQ(i[k], static_cast<float>((64 * k) % 30000) / 32768.0f) << k;
        ASSERT_FLOAT_EQ(q[k], -static_cast<float>((64 * k) % 20000) / 32768.0f) << k;
    }
}

TEST_F(FrameTickTest, RawIQPointsAreNeverReadPastTheBlockTheDisplayTransformed) {
    state_.fftSize = 1024;
    engine_->lastFFTSize = 1024;
    state_.displayMode = DisplayMode::iq;
    std::vector<std::int16_t> iq(2 * 1024, 1000);
    ring_->writeIQ(iq.data(), static_cast<std::int64_t>(iq.size()));
    frame();
    ASSERT_EQ(state_.iqRawI.get().size(), 1024u);
    // Remembered because the points alone cannot show a second write of the same values, while the
    // version can.
    const auto version = state_.auxDataVersion.get();
    // A larger FFT size before any block of that size was read (no ring this frame): the block
    // holds 1024 samples, not 65536, so no points are taken from it.
    engine_->activeRingBufferHook = [](const AppState&) -> IQRingBuffer* { return nullptr; };
    state_.fftSize = 65536;
    frame();
    EXPECT_EQ(state_.iqRawI.get().size(), 1024u);
    // The points of the last good block stay in place. With a step of 64, as 65536 would ask for,
    // the second point at index 64 would still exist, but those from the 16th on would lie beyond
    // the 1024 samples held.
    EXPECT_FLOAT_EQ(state_.iqRawI.get()[5], 1000.0f / 32768.0f);
    EXPECT_EQ(state_.auxDataVersion.get(), version);
}

}  // namespace
}  // namespace bm
