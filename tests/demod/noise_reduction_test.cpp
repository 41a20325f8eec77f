// LMS line enhancer and spectral noise reduction: set-up figures, SNR gain on a noisy tone,
// overlap-add completeness and gain at high SNR.
#include "demod/audio_noise_reduction.h"
#include "demod/lms_noise_reduction.h"
#include "demod/spectral_nr.h"
#include "platform/log.h"
#include "signal_tools.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace bm {
namespace {

using bmtest::LogCapture;

// ---- LMS ----

TEST(LMSNoiseReduction, ClampsItsConfiguration) {
    LMSNoiseReduction nr;
    nr.configure(8, 1, 50);
    EXPECT_EQ(nr.numTaps(), 16);
    EXPECT_EQ(nr.delay(), 2);
    EXPECT_EQ(nr.delayLineLen(), 18);
    EXPECT_NEAR(nr.mu(), 7.07e-6, 0.01e-6);
    nr.configure(500, 500, 150);
    EXPECT_EQ(nr.numTaps(), 128);
    EXPECT_EQ(nr.delay(), 128);
    EXPECT_EQ(nr.delayLineLen(), 256);
    EXPECT_EQ(nr.level(), 100.0f);
    EXPECT_NEAR(nr.mu(), 0.005, 1e-6);
    nr.updateLevel(-5);
    EXPECT_EQ(nr.level(), 0.0f);
    EXPECT_NEAR(nr.mu(), 1e-8, 1e-12);
}

TEST(LMSNoiseReduction, PassesAudioUntilConfiguredThenStartsFromSilence) {
    LMSNoiseReduction nr;
    auto x = bmtest::tone(256, 48'000, 700, 0.5);
    auto y = x;
    nr.process(y.data(), y.size());
    EXPECT_EQ(x, y);
    nr.configure(64, 16, 50);
    nr.process(y.data(), 17);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(y[static_cast<std::size_t>(i)], 0.0f);
}

TEST(LMSNoiseReduction, ImprovesSnrOfANoisyToneAndKeepsAdaptationBounded) {
    const double rate = 12'000;
    const std::size_t n = 12'000 * 6;
    auto clean = bmtest::tone(n, rate, 700, 0.2);
    auto noisy = clean;
    bmtest::addNoise(noisy, 0.1, 7);  // about 3 dB SNR over the whole band
    auto out = noisy;
    LMSNoiseReduction nr;
    nr.configure(64, 16, 70);
    for (std::size_t off = 0; off < n; off += 500) nr.process(out.data() + off, std::min<std::size_t>(500, n - off));
    std::span<const float> tailIn(noisy.data() + n / 2, n / 2), tailOut(out.data() + n / 2, n / 2);
    const auto before = bmtest::fitTone(tailIn, rate, 700);
    const auto after = bmtest::fitTone(tailOut, rate, 700);
    EXPECT_GT(after.snrDb(), before.snrDb() + 6.0) << before.snrDb() << " → " << after.snrDb();
    EXPECT_GT(after.amplitude, 0.1);
    EXPECT_GE(nr.adaptiveGamma(), 0.0001f);
    EXPECT_LE(nr.adaptiveGamma(), 10.0f);

    // Huge errors cannot push the leakage factor out of its range.
    std::vector<float> wild(2000);
    for (std::size_t i = 0; i < wild.size(); ++i) wild[i] = (i % 2 ? 1e6f : -1e6f) * static_cast<float>(i % 7);
    nr.process(wild.data(), wild.size());
    EXPECT_GE(nr.adaptiveGamma(), 0.0001f);
    EXPECT_LE(nr.adaptiveGamma(), 10.0f);
}

// ---- Spectral ----

TEST(SpectralNR, FiguresFollowTheRate) {
    struct Case {
        int rate, U, D, ramp;
        const char* line;
    };
    const Case cases[] = {
        {48'000, 93, 744, 375, "SpectralNR: 256-pt FFT, 48000 Hz, OSMS 744 frames (~2.0s)"},
        {15'360, 30, 240, 120, "SpectralNR: 256-pt FFT, 15360 Hz, OSMS 240 frames (~2.0s)"},
        {62'500, 122, 976, 488, "SpectralNR: 256-pt FFT, 62500 Hz, OSMS 976 frames (~2.0s)"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        SpectralNR nr(256, c.rate);
        EXPECT_EQ(nr.hopLen, 128);
        EXPECT_EQ(nr.numBins, 129);
        EXPECT_EQ(nr.subWinLen, c.U);
        EXPECT_EQ(nr.totalWinLen, c.D);
        EXPECT_EQ(nr.rampLength, c.ramp);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], c.line);
    }
}

TEST(SpectralNR, RefusesBadSizesAndPassesAudioThrough) {
    for (auto [size, rate] : {std::pair{255, 48'000}, std::pair{0, 48'000}, std::pair{256, 0}, std::pair{4, 48'000}}) {
        LogCapture log;
        SpectralNR nr(size, rate);
        EXPECT_FALSE(nr.isConfigured());
        ASSERT_EQ(log.lines().size(), 1u);
        auto x = bmtest::tone(1000, 48'000, 440, 0.5);
        auto y = x;
        nr.reset();
        nr.process(y.data(), y.size());
        EXPECT_EQ(x, y);
    }
    LogCapture log;
    SpectralNR off(256, 48'000);
    off.setConfigured(false);
    auto x = bmtest::tone(1000, 48'000, 440, 0.5);
    auto y = x;
    off.process(y.data(), y.size());
    EXPECT_EQ(x, y);
}

// With every gain held at 1 the reducer is a pure delay of frameLen − 1 samples, and every
// sample read out is complete, whatever the block size (a block size that is not a multiple of
// the hop used to be read before its second overlap-add half arrived).
class UnityGainNR : public SpectralNR {
public:
    using SpectralNR::SpectralNR;

protected:
    void computeSpectralGain() override { std::fill(gainMask.begin(), gainMask.end(), 1.0); }
};

TEST(SpectralNR, OutputIsCompleteWhateverTheBlockSize) {
    LogCapture quiet;
    auto x = bmtest::tone(20'000, 48'000, 1'234, 0.5);
    bmtest::addNoise(x, 0.05, 3);
    for (std::size_t block : {1ul, 37ul, 100ul, 128ul, 129ul, 256ul, 1000ul, 3000ul}) {
        SCOPED_TRACE(block);
        UnityGainNR nr(256, 48'000);
        nr.reset();
        const std::size_t L = static_cast<std::size_t>(nr.latency());
        EXPECT_EQ(L, 255u);
        auto y = x;
        for (std::size_t off = 0; off < y.size(); off += block) nr.process(y.data() + off, std::min(block, y.size() - off));
        for (std::size_t i = 0; i < L; ++i) ASSERT_EQ(y[i], 0.0f) << i;
        // From the first full overlap on, the output is the input delayed.
        for (std::size_t i = L + 128; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - L], 1e-6) << i;
    }
}

class BoostingNR : public SpectralNR {
public:
    using SpectralNR::SpectralNR;

protected:
    void computeSpectralGain() override { std::fill(gainMask.begin(), gainMask.end(), 1.5); }
};

TEST(SpectralNR, OutputIsClampedToFullScale) {
    LogCapture quiet;
    BoostingNR nr(256, 8'000);
    nr.reset();
    auto x = bmtest::tone(8'000 * 3, 8'000, 300, 0.95);
    nr.process(x.data(), x.size());
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    EXPECT_EQ(peak, 1.0f);
}

// A tone keyed 250 ms on, 250 ms off in white noise (so that the minimum tracker sees the noise
// between bursts). Returns the tone's amplitude over the settled part of the bursts and the
// noise power over the gaps, both in the second half of the run.
struct KeyedToneResult {
    double amplitude = 0, gapNoisePower = 0;
    double snrDb() const { return 10 * std::log10(amplitude * amplitude / 2 / gapNoisePower); }
};

KeyedToneResult measureKeyedTone(std::span<const float> x, int rate, double freq, std::size_t latency) {
    const std::size_t half = static_cast<std::size_t>(rate) / 4;
    const std::size_t settle = static_cast<std::size_t>(rate) * 15 / 100;
    KeyedToneResult r;
    int bursts = 0;
    std::size_t gapSamples = 0;
    for (std::size_t start = x.size() / 2 - (x.size() / 2) % (2 * half); start + 2 * half + latency <= x.size(); start += 2 * half) {
        auto on = x.subspan(start + latency + settle, half - settle);
        std::vector<float> onCopy(on.begin(), on.end());
        // Phase is irrelevant to the fit; the fit is over this window's own time origin.
        r.amplitude += bmtest::fitTone(onCopy, rate, freq).amplitude;
        ++bursts;
        auto off = x.subspan(start + half + latency + settle / 2, half - settle / 2);
        for (float v : off) r.gapNoisePower += static_cast<double>(v) * v;
        gapSamples += off.size();
    }
    r.amplitude /= bursts;
    r.gapNoisePower /= static_cast<double>(gapSamples);
    return r;
}

std::vector<float> keyedTone(std::size_t n, int rate, double freq, double amp) {
    const std::size_t half = static_cast<std::size_t>(rate) / 4;
    std::vector<float> x(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        if ((i / half) % 2 == 0) x[i] = static_cast<float>(amp * std::sin(bmtest::kTwoPi * freq * static_cast<double>(i) / rate));
    return x;
}

// A tone far above the noise keeps its level: the gain stays finite and near 1 at high SNR
// instead of falling to the 0.01 floor (−40 dB) once the exponential overflows.
TEST(SpectralNR, KeepsAHighSnrToneAtItsLevel) {
    LogCapture quiet;
    const int rate = 48'000;
    const std::size_t n = static_cast<std::size_t>(rate) * 6;
    auto x = keyedTone(n, rate, 1'500, 0.5);
    bmtest::addNoise(x, 0.0005, 5);  // about 57 dB SNR
    SpectralNR nr(256, rate);
    nr.reset();
    auto y = x;
    for (std::size_t off = 0; off < n; off += 1024) nr.process(y.data() + off, std::min<std::size_t>(1024, n - off));
    const auto r = measureKeyedTone(y, rate, 1'500, static_cast<std::size_t>(nr.latency()));
    EXPECT_NEAR(20 * std::log10(r.amplitude / 0.5), 0.0, 1.0);
    for (double g : nr.gainMask) {
        EXPECT_TRUE(std::isfinite(g));
        EXPECT_LE(g, 1.5);
    }
}

TEST(SpectralNR, GainStaysFiniteAndNearOneForVeryHighSnr) {
    // Bessel terms scaled by e^(−x) never overflow.
    for (double x : {0.0, 1.0, 3.74, 3.75, 100.0, 709.0, 800.0, 5'000.0}) {
        EXPECT_TRUE(std::isfinite(scaledBesselI0(x))) << x;
        EXPECT_TRUE(std::isfinite(scaledBesselI1(x))) << x;
    }
    EXPECT_NEAR(scaledBesselI0(1.0), 0.4657596, 1e-6);
    EXPECT_NEAR(scaledBesselI1(1.0), 0.2079104, 1e-6);
    EXPECT_NEAR(scaledBesselI0(10.0), 0.1278333, 1e-6);
}

// Keyed tone in white noise: the reducer lowers the noise and keeps the tone.
TEST(SpectralNR, ImprovesSnrOfANoisyKeyedTone) {
    LogCapture quiet;
    for (int rate : {12'000, 48'000, 62'500}) {
        SCOPED_TRACE(rate);
        const std::size_t n = static_cast<std::size_t>(rate) * 8;
        auto noisy = keyedTone(n, rate, 800, 0.2);
        bmtest::addNoise(noisy, 0.05, 11);
        SpectralNR nr(256, rate);
        nr.reset();
        auto out = noisy;
        for (std::size_t off = 0; off < n; off += 300) nr.process(out.data() + off, std::min<std::size_t>(300, n - off));
        const auto before = measureKeyedTone(noisy, rate, 800, 0);
        const auto after = measureKeyedTone(out, rate, 800, static_cast<std::size_t>(nr.latency()));
        EXPECT_GT(after.snrDb(), before.snrDb() + 6.0) << before.snrDb() << " → " << after.snrDb();
        EXPECT_NEAR(20 * std::log10(after.amplitude / before.amplitude), 0.0, 3.0);
    }
}

// ---- The audio noise-reduction stage ----

TEST(AudioNoiseReduction, ConfiguresLmsOnceAndMakesSpectralAtTheAudioRate) {
    LogCapture log;
    AudioNoiseReduction nr;
    nr.update(true, 40, 1);
    EXPECT_TRUE(nr.lms().isConfigured());
    EXPECT_EQ(nr.lms().numTaps(), 64);
    EXPECT_EQ(nr.lms().delay(), 16);
    nr.update(true, 80, 1);
    EXPECT_EQ(nr.lms().level(), 80.0f);

    std::vector<float> audio(512, 0.1f);
    nr.update(true, 80, 2);
    EXPECT_EQ(nr.spectral(), nullptr);  // made by the thread on its next block
    nr.process(audio.data(), audio.size(), 62'500);
    ASSERT_NE(nr.spectral(), nullptr);
    EXPECT_EQ(nr.spectral()->audioRate, 62'500);
    const SpectralNR* first = nr.spectral();
    nr.update(true, 80, 1);  // LMS leaves the spectral reducer idle
    nr.process(audio.data(), audio.size(), 62'500);
    EXPECT_EQ(nr.spectral(), first);
    nr.update(false, 80, 2);
    nr.process(audio.data(), audio.size(), 62'500);
    EXPECT_EQ(nr.spectral(), nullptr);
}

}  // namespace
}  // namespace bm
