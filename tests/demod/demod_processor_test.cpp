// The demodulation thread: end to end from a sample ring to what the audio device plays
// (SDL's disk driver, SDL_AUDIODRIVER=disk for this program), and its chain, taps and start-up
// rules block by block.
#include "demod/demod_processor.h"
#include "demod_signal_source.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "signal_tools.h"
#include "support/float_file.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

using Type = FMDemodulator::DemodType;
constexpr double kRate = 2'000'000;

using bmtest::readFloats;

std::vector<float> toFloat(const std::vector<std::int16_t>& iq) {
    std::vector<float> f(iq.size());
    for (std::size_t i = 0; i < iq.size(); ++i) f[i] = static_cast<float>(iq[i]) / 32768.0f;
    return f;
}

const DemodProcessor::Settings kAM{5'000, 5'000, -5'000, 5'000, Type::am, 700};
const DemodProcessor::Settings kNFM{5'000, 5'000, -5'000, 5'000, Type::fm, 700};
const DemodProcessor::Settings kWFM{75'000, 100'000, -100'000, 100'000, Type::fm, 700};

// ---- End to end: ring → thread → device ----

struct EndToEnd {
    const char* name;
    DemodProcessor::Settings settings;
    double offset;
    std::function<double(double)> envelope, frequency;
    double toneHz;
    double expectedAmplitude;  // at volume 1
};

void PrintTo(const EndToEnd& c, std::ostream* os) { *os << c.name; }

class DemodProcessorEndToEnd : public ::testing::TestWithParam<EndToEnd> {};

TEST_P(DemodProcessorEndToEnd, PlaysTheModulatingToneWithoutGaps) {
    const EndToEnd& c = GetParam();
    ASSERT_STREQ(std::getenv("SDL_AUDIODRIVER"), "disk");
    bmtest::TempDir dir;
    const std::string played = dir.path() + "/played.raw";
    setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
    // The disk "device" takes a 2048-sample (43 ms) buffer every 170 ms: quarter speed, so the
    // 6000 samples kept in the device ring last 0.5 s of wall time while a loaded machine holds
    // up the feed or the demodulator (at half speed, CI-like load still starved it a dozen
    // times). What it records is the same 48 kHz stream.
    setenv("SDL_DISKAUDIODELAY", "170", 1);
    LogCapture log;

    auto ring = std::make_shared<IQRingBuffer>(1 << 22);
    auto web = std::make_shared<WebAudioRingBuffer>(1 << 20);
    DemodProcessor p;
    p.setWebAudioBuffer(web);
    ASSERT_TRUE(p.start(ring, kRate, c.offset, c.settings, ""));
    ASSERT_TRUE(p.isRunning());
    ASSERT_EQ(p.blockSize(), 4096);
    p.audioOutput().setVolume(0.5f);

    // A receiver whose clock matches the sound card's: it delivers while the device ring holds
    // less than 6000 samples (playback starts at 5824 with the device's 2048-sample reads), at
    // most 8 blocks ahead of the demodulator. (Narrow channels come
    // out of the passband filter in bursts of 1024 samples, over 3000 at 48 kHz; the ring keeps
    // room for one on top of 8 blocks.)
    bmtest::IQSource source(kRate, c.envelope, c.frequency);
    const double seconds = 2.6;
    const std::int64_t blocks = static_cast<std::int64_t>(seconds * kRate / 4096);
    auto& deviceRing = p.audioOutput().ringBuffer();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Start-up may starve a callback or two; from 0.65 s on, none.
    std::int64_t underrunsAtSteadyState = -1;
    for (std::int64_t b = 0; b < blocks && std::chrono::steady_clock::now() < deadline;) {
        if (b - p.blocksProcessed() < 8 && deviceRing.available() < 6000) {
            const auto packet = source.next(4096);
            ring->writeIQ(packet.data(), static_cast<std::int64_t>(packet.size()));
            if (++b == blocks / 4) underrunsAtSteadyState = deviceRing.underrunEvents();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    while (p.blocksProcessed() < blocks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(p.blocksProcessed(), blocks);
    EXPECT_EQ(deviceRing.underrunEvents(), underrunsAtSteadyState);
    const double r = p.demodOutputRate();
    p.stop();
    EXPECT_FALSE(p.isRunning());
    EXPECT_TRUE(log.has("DemodProcessor: Stopped"));

    // The web ring got the same audio at the demodulator's own rate.
    EXPECT_EQ(web->sampleRate(), r);
    EXPECT_NEAR(static_cast<double>(web->available()), seconds * r, 0.01 * r + FastFIR::maxOutputBurst);

    const auto audio = readFloats(played);
    const auto first = std::find_if(audio.begin(), audio.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, audio.end()) << "nothing was played";
    // Past the filters' and the AGC's start-up, 1.5 s checked in 20 ms pieces.
    const auto start = static_cast<std::size_t>(first - audio.begin()) + 24'000;
    const std::size_t length = 72'000, window = 960;
    ASSERT_GE(audio.size(), start + length) << "played " << audio.size() / 48000.0 << " s";
    const std::span<const float> checked(audio.data() + start, length);
    EXPECT_NEAR(bmtest::zeroCrossingFrequency(checked, 48'000), c.toneHz, 0.2);
    const double expected = 0.5 * c.expectedAmplitude;
    for (std::size_t w = 0; w + window <= length; w += window) {
        const auto fit = bmtest::fitTone(checked.subspan(w, window), 48'000, c.toneHz);
        ASSERT_NEAR(fit.amplitude, expected, 0.05 * expected) << "at " << (w / 48.0) << " ms";
        ASSERT_GT(fit.snrDb(), 30.0) << "at " << (w / 48.0) << " ms";
    }
}

const double kDeemph1k = 1.0 / std::sqrt(1.0 + std::pow(bmtest::kTwoPi * 1'000 * 75e-6, 2));

INSTANTIATE_TEST_SUITE_P(
    Modes, DemodProcessorEndToEnd,
    ::testing::Values(
        // 50 % AM at 700 Hz; the AGC holds the envelope peak at 0.7.
        EndToEnd{"AM", kAM, 100'000, [](double t) { return 0.3 * (1 + 0.5 * std::sin(bmtest::kTwoPi * 700 * t)); },
                 [](double) { return 100'000.0; }, 700, 0.7 * 0.5 / 1.5},
        // Wide FM, 1 kHz at 50 kHz deviation, 75 µs de-emphasis.
        EndToEnd{"WFM", kWFM, -250'000, [](double) { return 0.3; },
                 [](double t) { return -250'000 + 50'000 * std::sin(bmtest::kTwoPi * 1'000 * t); }, 1'000,
                 50.0 / 75.0 * kDeemph1k}),
    [](const ::testing::TestParamInfo<EndToEnd>& info) { return std::string(info.param.name); });

// ---- Start-up ----

class DemodProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("SDL_DISKAUDIOFILE", "/dev/null", 1); }
};

TEST_F(DemodProcessorTest, BlockSizeFollowsTheInputRate) {
    struct Case {
        double rate;
        int block;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {2'000'000, 4096, nullptr},
        {64'000'000, 32'768, nullptr},
        {200'000'000, 65'536, nullptr},
        {48'000, 512, nullptr},
        {20'000, 512, "DemodProcessor: WARNING input rate 20000 Hz gives 26 ms blocks — audio may stutter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(DemodProcessor::blockSizeFor(c.rate), c.block);
        LogCapture log;
        DemodProcessor p;
        ASSERT_TRUE(p.start(std::make_shared<IQRingBuffer>(1 << 16), c.rate, 0, kAM, ""));
        EXPECT_EQ(p.blockSize(), c.block);
        p.stop();
        bool warned = false;
        for (const auto& l : log.lines()) warned = warned || l.find("WARNING") != std::string::npos;
        if (c.warning) {
            EXPECT_TRUE(log.has(c.warning));
        } else {
            EXPECT_FALSE(warned);
        }
    }
}

TEST_F(DemodProcessorTest, StartLogsTheChainAndRefusesWhatItCannotRun) {
    LogCapture log;
    DemodProcessor p;
    auto ring = std::make_shared<IQRingBuffer>(1 << 16);
    ASSERT_TRUE(p.start(ring, kRate, 12'000, kWFM, ""));
    // Wide FM at 2 MS/s: a 500 kHz channel halved three times for audio.
    EXPECT_EQ(p.demodOutputRate(), 62'500);
    EXPECT_TRUE(log.has("DemodProcessor: blockSize=4096 (dec=32x, ~128 audio out/block, 2.0ms/block)"));
    EXPECT_TRUE(log.has("FractResampler: maxInput=5120 maxOutput=5376 demodRate=62500 ratio=1.3021"));
    EXPECT_TRUE(log.has("DemodProcessor: Started — offset 12000 Hz, rate 2000000 Hz"));

    // Starting again while running changes nothing; so does a second stop.
    const auto lines = log.lines().size();
    EXPECT_FALSE(p.start(ring, 48'000, 0, kAM, ""));
    EXPECT_EQ(log.lines().size(), lines);
    EXPECT_EQ(p.blockSize(), 4096);
    p.stop();
    p.stop();
    EXPECT_EQ(log.countExact("DemodProcessor: Stopped"), 1);

    struct Bad {
        const char* name;
        std::shared_ptr<IQRingBuffer> ring;
        double rate;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Bad& b : {Bad{"no ring", nullptr, kRate}, Bad{"zero rate", ring, 0}, Bad{"negative", ring, -1},
                         Bad{"NaN", ring, nan}, Bad{"infinite", ring, std::numeric_limits<double>::infinity()}}) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(p.start(b.ring, b.rate, 0, kAM, ""));
        EXPECT_FALSE(p.isRunning());
        EXPECT_FALSE(p.audioOutput().isPlaying());
    }
    DemodProcessor::Settings refused = kAM;
    refused.deviation = 0;
    EXPECT_FALSE(p.start(ring, kRate, 0, refused, ""));
    EXPECT_FALSE(p.isRunning());
    // And it still starts afterwards.
    EXPECT_TRUE(p.start(ring, kRate, 0, kAM, ""));
}

// ---- The chain, block by block (the thread stopped; blocks fed by hand) ----

// Starts and stops the processor so that its demodulator, resampler and squelch are set up,
// then runs `seconds` of the source through processBlock; returns what the web ring got.
std::vector<float> runBlocks(DemodProcessor& p, const DemodProcessor::Settings& s, double offset,
                             bmtest::IQSource& source, double seconds, std::shared_ptr<WebAudioRingBuffer> web) {
    p.setWebAudioBuffer(web);
    if (!p.start(std::make_shared<IQRingBuffer>(1 << 16), kRate, offset, s, "")) return {};
    p.stop();
    const int blocks = static_cast<int>(seconds * kRate / p.blockSize());
    for (int b = 0; b < blocks; ++b) p.processBlock(toFloat(source.next(static_cast<std::size_t>(p.blockSize()))).data());
    std::vector<float> out(static_cast<std::size_t>(web->available()));
    out.resize(static_cast<std::size_t>(web->read(out.data(), static_cast<int>(out.size()))));
    return out;
}

TEST_F(DemodProcessorTest, TapsShowTheToneItsSpectrumAndTheScatter) {
    LogCapture quiet;
    DemodProcessor p;
    EXPECT_TRUE(p.getIQScatterPoints().empty());
    EXPECT_TRUE(p.getAudioFFTSpectrum().empty());
    EXPECT_TRUE(p.getAudioScopeBuffer().empty());
    p.setAuxEnabled(true);
    bmtest::IQSource source(kRate, [](double t) { return 0.3 * (1 + 0.5 * std::sin(bmtest::kTwoPi * 1'500 * t)); },
                            [](double) { return 100'000.0; });
    auto web = std::make_shared<WebAudioRingBuffer>(1 << 20);
    const auto audio = runBlocks(p, kAM, 100'000, source, 0.5, web);
    ASSERT_FALSE(audio.empty());
    const double r = p.demodOutputRate();

    const auto scatter = p.getIQScatterPoints();
    EXPECT_GE(scatter.size(), 1u);
    EXPECT_LE(scatter.size(), 512u);
    const auto scope = p.getAudioScopeBuffer();
    ASSERT_EQ(scope.size(), 512u);
    EXPECT_GT(bmtest::rms(scope), 0.1);
    const auto spectrum = p.getAudioFFTSpectrum();
    ASSERT_EQ(spectrum.size(), 256u);
    EXPECT_EQ(spectrum[0], spectrum[1]);
    const auto peak = std::max_element(spectrum.begin() + 2, spectrum.end()) - spectrum.begin();
    EXPECT_NEAR(static_cast<double>(peak), 1'500 * 512 / r, 1.0);
    // |DFT|/128 of a sine of amplitude A under the 0.8165 Hann window is 2 · 0.8165 · A on its
    // bin: A = 0.233 gives −8.4 dB (a little less between bins).
    EXPECT_GT(spectrum[static_cast<std::size_t>(peak)], -11.0f);
    EXPECT_LT(spectrum[static_cast<std::size_t>(peak)], -7.5f);
}

TEST_F(DemodProcessorTest, DopplerCorrectionRemovesAFrequencyOffset) {
    // NFM on a steady carrier 2 kHz above the channel: the discriminator gives 2000/5000 = 0.4
    // unless the Doppler oscillator takes the 2 kHz away first.
    struct Case {
        bool enabled;
        double freqHz;
        double expectedMean;
    };
    for (const Case c : {Case{false, 2'000, 0.4}, Case{true, 2'000, 0.0}, Case{true, 0, 0.4}}) {
        SCOPED_TRACE(testing::Message() << c.enabled << " " << c.freqHz);
        LogCapture quiet;
        DemodProcessor p;
        p.setDoppler(c.enabled, c.freqHz, 0);
        bmtest::IQSource source(kRate, [](double) { return 0.3; }, [](double) { return 102'000.0; });
        const auto audio = runBlocks(p, kNFM, 100'000, source, 1.0, std::make_shared<WebAudioRingBuffer>(1 << 20));
        ASSERT_GT(audio.size(), 4000u);
        EXPECT_NEAR(bmtest::mean(std::span<const float>(audio).last(4000)), c.expectedMean, 0.01);
    }
}

TEST_F(DemodProcessorTest, CarrierSquelchGatesTheAudio) {
    // Run once to learn the level the smoothed meter settles on, then squelch just above and
    // just below it.
    float level = 0;
    {
        LogCapture quiet;
        DemodProcessor p;
        bmtest::IQSource source(kRate, [](double t) { return 0.3 * (1 + 0.5 * std::sin(bmtest::kTwoPi * 700 * t)); },
                                [](double) { return 100'000.0; });
        // The level is smoothed once per block; 2 s leave it settled.
        runBlocks(p, kAM, 100'000, source, 2.0, std::make_shared<WebAudioRingBuffer>(1 << 20));
        level = p.squelchSmoothedLevel();
        ASSERT_GT(level, -100.0f);
    }
    struct Case {
        float thresholdAbove;
        bool silent;
    };
    for (const Case c : {Case{10.0f, true}, Case{-10.0f, false}}) {
        SCOPED_TRACE(c.thresholdAbove);
        LogCapture quiet;
        DemodProcessor p;
        p.updateSquelch(true, level + c.thresholdAbove, 0);
        bmtest::IQSource source(kRate, [](double t) { return 0.3 * (1 + 0.5 * std::sin(bmtest::kTwoPi * 700 * t)); },
                                [](double) { return 100'000.0; });
        const auto audio = runBlocks(p, kAM, 100'000, source, 2.0, std::make_shared<WebAudioRingBuffer>(1 << 20));
        ASSERT_GT(audio.size(), 4000u);
        const double tail = bmtest::rms(std::span<const float>(audio).last(4000));
        if (c.silent) {
            EXPECT_EQ(tail, 0.0);
        } else {
            EXPECT_GT(tail, 0.1);
        }
    }
}

TEST_F(DemodProcessorTest, NoiseReductionIsSetUpAsAskedAndRunsAtTheAudioRate) {
    LogCapture quiet;
    DemodProcessor p;
    // LMS: configured with 64 taps and delay 16 the first time, only its level later.
    p.updateNR(true, 30, 1);
    const auto& lms = p.noiseReduction().lms();
    ASSERT_TRUE(lms.isConfigured());
    EXPECT_EQ(lms.numTaps(), 64);
    EXPECT_EQ(lms.delay(), 16);
    EXPECT_EQ(lms.level(), 30.0f);
    p.updateNR(true, 70, 1);
    EXPECT_EQ(lms.level(), 70.0f);

    // Spectral: made on the next block, for the audio the demodulator gives. Wide FM at 2 MS/s
    // leaves a 500 kHz channel but 62.5 kHz audio; the reducer's time and frequency scales
    // must be those of the audio it filters.
    p.updateNR(true, 50, 2);
    EXPECT_EQ(p.noiseReduction().spectral(), nullptr);
    bmtest::IQSource source(kRate, [](double) { return 0.3; }, [](double t) { return 100'000 + 50'000 * std::sin(6283.0 * t); });
    runBlocks(p, kWFM, 100'000, source, 0.1, std::make_shared<WebAudioRingBuffer>(1 << 20));
    ASSERT_NE(p.noiseReduction().spectral(), nullptr);
    EXPECT_EQ(p.demodulator().demodRate(), 500'000);
    EXPECT_EQ(p.noiseReduction().spectral()->audioRate, 62'500);

    // Off: released by the thread on its next block.
    p.updateNR(false, 50, 2);
    p.processBlock(toFloat(source.next(static_cast<std::size_t>(p.blockSize()))).data());
    for (int i = 0; i < 64 && p.noiseReduction().spectral(); ++i)
        p.processBlock(toFloat(source.next(static_cast<std::size_t>(p.blockSize()))).data());
    EXPECT_EQ(p.noiseReduction().spectral(), nullptr);
}

// ---- Chirp slope measurement ----

// Interleaved I/Q of a sweep at `rate`: frequency f0 + slope·t (Hz, Hz/s) for `seconds`.
std::vector<float> sweep(double rate, double seconds, double f0, double slopeHzPerS) {
    const auto n = static_cast<std::size_t>(rate * seconds);
    std::vector<float> iq(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double ph = bmtest::kTwoPi * (f0 * t + 0.5 * slopeHzPerS * t * t);
        iq[2 * i] = static_cast<float>(0.5 * std::cos(ph));
        iq[2 * i + 1] = static_cast<float>(0.5 * std::sin(ph));
    }
    return iq;
}

TEST(ChirpSlopeAnalysis, FitsTheSweepOfEachWholeSecond) {
    struct Case {
        const char* name;
        double rate, seconds, f0, slope;
        double expected;  // kHz/s
        std::size_t measurements;
    };
    const Case cases[] = {
        {"rising sweep", 8'000, 3.0, -3'000, 2'000, 2.0, 3},
        {"channel rate", 15'625, 3.0, -3'300, 2'000, 2.0, 3},
        {"falling sweep", 12'000, 3.0, 4'000, -1'500, -1.5, 3},
        {"steady carrier", 8'000, 3.0, 700, 0, 0.0, 3},
        {"two whole seconds", 8'000, 2.9, -3'000, 2'000, 2.0, 2},
        {"rate too low", 1'500, 3.0, -500, 200, 0.0, 0},
        {"under a second", 8'000, 0.9, -3'000, 2'000, 0.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const double slope = DemodProcessor::analyseChirpSlope(sweep(c.rate, c.seconds, c.f0, c.slope), c.rate);
        EXPECT_NEAR(slope, c.expected, 0.005);
        if (c.measurements == 0) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].rfind(fmt::format("ChirpMeasure: {} measurements, slopes: ", c.measurements), 0), 0u)
                << log.lines()[0];
            EXPECT_NE(log.lines()[0].find(fmt::format(", avg={:.6f} kHz/s", slope)), std::string::npos) << log.lines()[0];
        }
    }
}

TEST_F(DemodProcessorTest, ChirpMeasureCapturesThreeSecondsOfTheTapAndReportsOnTheMainQueue) {
    LogCapture log;
    std::optional<double> measured;
    {
        DemodProcessor p;
        p.startChirpMeasure();  // before the receive path is set up: nothing
        EXPECT_FALSE(log.has("ChirpMeasure: Starting capture (46875 complex samples at 15625.0 Hz)"));
        ASSERT_TRUE(p.start(std::make_shared<IQRingBuffer>(1 << 16), kRate, 100'000, kNFM, ""));
        p.stop();
        ASSERT_TRUE(p.startChirp(18'381, 1));
        p.setChirpMeasureCallback([&](double v) { measured = v; });
        // A sweep through the channel at 2 kHz/s; the capture starts once the filters run.
        bmtest::IQSource source(kRate, [](double) { return 0.3; }, [](double t) { return 100'000 - 3'500 + 2'000 * t; });
        const auto feed = [&](double seconds) {
            for (int b = 0; b < static_cast<int>(seconds * kRate / p.blockSize()); ++b)
                p.processBlock(toFloat(source.next(static_cast<std::size_t>(p.blockSize()))).data());
        };
        feed(0.3);
        p.startChirpMeasure();
        EXPECT_TRUE(log.has("ChirpMeasure: Starting capture (46875 complex samples at 15625.0 Hz)"));
        feed(3.2);
        ASSERT_TRUE(MainQueue::shared().runUntil([&] { return measured.has_value(); }, std::chrono::seconds(20)));
    }
    EXPECT_NEAR(*measured, 2.0, 0.02);
    bool logged = false;
    for (const auto& l : log.lines()) logged = logged || l.rfind("ChirpMeasure: Measured slope = ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(DemodProcessorTest, AMeasurementOutlivingItsProcessorReachesNoCallback) {
    LogCapture quiet;
    bool called = false;
    {
        DemodProcessor p;
        ASSERT_TRUE(p.start(std::make_shared<IQRingBuffer>(1 << 16), kRate, 100'000, kNFM, ""));
        p.stop();
        ASSERT_TRUE(p.startChirp(18'381, 1));
        p.setChirpMeasureCallback([&](double) { called = true; });
        p.startChirpMeasure();
        bmtest::IQSource source(kRate, [](double) { return 0.3; }, [](double) { return 100'000.0; });
        for (int b = 0; b < static_cast<int>(3.1 * kRate / p.blockSize()); ++b)
            p.processBlock(toFloat(source.next(static_cast<std::size_t>(p.blockSize()))).data());
    }
    MainQueue::shared().runUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace bm
