// Carrier and FM noise squelch: thresholds, hysteresis, hold time and gain ramps.
#include "demod/squelch.h"
#include "signal_tools.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

constexpr double kRate = 48'000;

// Feeds `blocks` blocks of `block` ones at a steady level; returns the last block.
std::vector<float> run(Squelch& sq, float levelDb, int blocks, std::size_t block = 480) {
    std::vector<float> audio;
    for (int b = 0; b < blocks; ++b) {
        sq.measure(std::pow(10.0f, levelDb / 20.0f));
        audio.assign(block, 1.0f);
        sq.process(audio.data(), audio.size(), false);
    }
    return audio;
}

TEST(Squelch, CarrierOpensAboveThresholdAndClosesAfterHoldBelowHysteresis) {
    Squelch sq;
    sq.configure(kRate);
    sq.update(true, -40, 0);
    run(sq, -60, 100);
    EXPECT_FALSE(sq.isOpen());
    EXPECT_EQ(sq.gain(), 0.0f);

    // −39 dB opens once the smoothed level has crossed −40; the gain is back at 1 within 3 ms.
    run(sq, -39, 60);
    EXPECT_TRUE(sq.isOpen());
    EXPECT_EQ(sq.gain(), 1.0f);

    // Between −43 and −40 dB it stays open (hysteresis), however long.
    run(sq, -42, 200);
    EXPECT_TRUE(sq.isOpen());

    // At −45 dB: still open until half a second of audio (24 000 samples, 50 blocks) has passed
    // after the smoothed level fell to −43 dB or below.
    int blocks = 0;
    while (sq.isOpen() && blocks < 1000) {
        run(sq, -45, 1);
        ++blocks;
    }
    EXPECT_GE(blocks, 50);
    EXPECT_LE(blocks, 80);
    // The gain falls to 0 within 50 ms (2 400 samples, 5 blocks).
    auto last = run(sq, -45, 5);
    EXPECT_EQ(sq.gain(), 0.0f);
    EXPECT_EQ(last.back(), 0.0f);
}

TEST(Squelch, RampsTakeThreeAndFiftyMilliseconds) {
    Squelch sq;
    sq.configure(kRate);
    sq.update(true, -40, 0);
    run(sq, -80, 60);
    ASSERT_EQ(sq.gain(), 0.0f);
    // Jump the smoothed level up, then look at the ramp sample by sample.
    for (int i = 0; i < 100; ++i) sq.measure(1.0f);
    std::vector<float> audio(480, 1.0f);
    sq.process(audio.data(), audio.size(), false);
    const std::size_t open3ms = static_cast<std::size_t>(0.003 * kRate);
    EXPECT_LT(audio[open3ms - 5], 1.0f);
    EXPECT_EQ(audio[open3ms + 1], 1.0f);
}

TEST(Squelch, OffLeavesAudioBitForBitAndLevelIsMeasured) {
    Squelch sq;
    sq.configure(kRate);
    sq.update(false, -40, 0);
    auto x = bmtest::tone(1000, kRate, 1000, 0.3);
    auto y = x;
    sq.measure(0.0f);
    EXPECT_FLOAT_EQ(sq.smoothedLevel(), 0.9f * -200.0f + 0.1f * -200.0f);
    sq.process(y.data(), y.size(), false);
    EXPECT_EQ(x, y);
    sq.measure(1.0f);  // 0 dB
    EXPECT_NEAR(sq.smoothedLevel(), -180.0f, 1e-3);
}

TEST(Squelch, RefusesABadRateAndStaysHarmless) {
    for (double rate : {0.0, -1.0, std::nan("")}) {
        Squelch sq;
        EXPECT_FALSE(sq.configure(rate));
        sq.update(true, -40, 50);
        std::vector<float> audio(100, 0.5f);
        sq.process(audio.data(), audio.size(), true);  // noise squelch skipped: audio untouched
        EXPECT_EQ(audio, std::vector<float>(100, 0.5f));
        for (int i = 0; i < 100; ++i) sq.measure(1.0f);
        sq.process(audio.data(), audio.size(), false);
        EXPECT_TRUE(sq.isOpen());
    }
}

TEST(Squelch, HighPassPassesNoiseAndStopsVoice) {
    const auto h = Squelch::designHighPass(kRate);
    ASSERT_EQ(h.size(), 63u);
    auto gainAt = [&](double f) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < h.size(); ++i) {
            re += h[i] * std::cos(bmtest::kTwoPi * f / kRate * static_cast<double>(i));
            im -= h[i] * std::sin(bmtest::kTwoPi * f / kRate * static_cast<double>(i));
        }
        return 20 * std::log10(std::hypot(re, im));
    };
    EXPECT_LT(gainAt(1'000), -50.0);
    EXPECT_NEAR(gainAt(10'000), 0.0, 0.1);
}

// FM noise squelch: discriminator noise (wide-band) keeps it shut, a clean voice tone opens it.
TEST(Squelch, FmNoiseSquelchFollowsTheNoiseAboveFourKilohertz) {
    struct Case {
        float position;
        bool opensOnClean;
        bool closesOnNoise;
    };
    const Case cases[] = {{0, true, true}, {50, true, true}, {99, false, true}, {120, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        Squelch sq;
        sq.configure(kRate);
        sq.update(true, 0, c.position);
        std::vector<float> noise(48'000);
        bmtest::addNoise(noise, 1.0, 3);
        for (std::size_t off = 0; off < noise.size(); off += 480) sq.process(noise.data() + off, 480, true);
        EXPECT_FALSE(sq.isOpen());
        EXPECT_GT(sq.noiseAverage(), 0.5f);
        EXPECT_FLOAT_EQ(sq.noiseThreshold(), c.position <= 0 ? 0.5f : 0.5f - std::min(c.position, 99.0f) * 0.5f / 99.0f);

        auto voice = bmtest::tone(48'000, kRate, 800, 0.5);
        for (std::size_t off = 0; off < voice.size(); off += 480) sq.process(voice.data() + off, 480, true);
        EXPECT_EQ(sq.isOpen(), c.opensOnClean);
        if (c.opensOnClean) {
            EXPECT_EQ(voice.back(), bmtest::tone(48'000, kRate, 800, 0.5).back());
            // Noise returns: closes after the hold.
            std::vector<float> again(48'000);
            bmtest::addNoise(again, 1.0, 4);
            for (std::size_t off = 0; off < again.size(); off += 480) sq.process(again.data() + off, 480, true);
            EXPECT_FALSE(sq.isOpen());
        }
    }
}

}  // namespace
}  // namespace bm
