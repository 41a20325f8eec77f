// NB1 and NB2: set-up figures, impulse removal, steady tone untouched.
#include "demod/noise_blanker.h"
#include "platform/log.h"
#include "signal_tools.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace bm {
namespace {

using bmtest::LogCapture;

TEST(NoiseBlanker, SetUpFiguresFollowTheRate) {
    struct Case {
        double rate;
        int nb1Width, nb1Delay, nb1Mag, nb2Trans, nb2Adv, nb2Hang, nb2Dline;
    };
    const Case cases[] = {
        {2'000'000, 4, 2, 10'000, 200, 200, 200, 401},
        {10'000'000, 20, 10, 50'000, 500, 500, 500, 1'001},
        {8'000, 2, 0, 40, 2, 1, 1, 4},  // width raised so the impulse itself is blanked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        LogCapture log;
        NoiseBlanker nb;
        nb.setup(NBMode::nb2, 50, c.rate);
        EXPECT_EQ(nb.nb1WidthSamples, c.nb1Width);
        EXPECT_EQ(nb.nb1DelaySamples, c.nb1Delay);
        EXPECT_EQ(nb.nb1MagSamples, c.nb1Mag);
        EXPECT_EQ(nb.nb2TransCount, c.nb2Trans);
        EXPECT_EQ(nb.nb2AdvCount, c.nb2Adv);
        EXPECT_EQ(nb.nb2HangCount, c.nb2Hang);
        EXPECT_EQ(nb.nb2DlineSize, c.nb2Dline);
        EXPECT_FLOAT_EQ(nb.nb2Threshold, 11.0f);
        ASSERT_EQ(log.lines().size(), 1u);
    }
    LogCapture log;
    NoiseBlanker nb;
    nb.setup(NBMode::nb1, 100, 2'000'000);
    EXPECT_FLOAT_EQ(nb.nb2Threshold, 2.0f);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "NB2 ANB: trans=200 smp, adv=200 smp, hang=200 smp, thresh=2.0×, backmult=0.999990, dline=401, "
              "rate=2000000 Hz");
}

// A steady carrier with one impulse: NB1 at threshold 50 zeroes exactly the blanking width and
// otherwise only delays the signal by delay + 1 samples.
TEST(NoiseBlanker, Nb1ZeroesExactlyItsWidthAroundAnImpulse) {
    const double rate = 2'000'000;
    NoiseBlanker nb;
    { LogCapture quiet; nb.setup(NBMode::nb1, 50, rate); }
    const std::size_t n = 40'000;
    auto iq = bmtest::toneIQ(n, rate, 10'000, 0.1);
    auto in = iq;
    const std::size_t at = 30'000;
    iq[2 * at] = 0.9f;
    iq[2 * at + 1] = 0.9f;
    auto ref = iq;
    nb.process(iq.data(), n);
    const std::size_t lag = static_cast<std::size_t>(nb.nb1DelaySamples) + 1;
    // The magnitude window fills first (the sum starts at 0, so early samples trigger).
    const std::size_t warm = static_cast<std::size_t>(nb.nb1MagSamples) + 1;
    int zeroed = 0;
    for (std::size_t i = warm; i < n; ++i) {
        if (iq[2 * i] == 0 && iq[2 * i + 1] == 0) {
            ++zeroed;
            EXPECT_GE(i, at);
            EXPECT_LT(i, at + 4);
        } else {
            ASSERT_EQ(iq[2 * i], ref[2 * (i - lag)]) << i;
        }
    }
    EXPECT_EQ(zeroed, nb.nb1WidthSamples);
    // The impulse itself never comes out.
    for (std::size_t i = warm; i < n; ++i) EXPECT_LE(std::hypot(iq[2 * i], iq[2 * i + 1]), 0.11f);
}

// At low rates the blank is widened so that it still covers the impulse when the impulse
// leaves the delay ring.
TEST(NoiseBlanker, Nb1BlanksTheImpulseItselfAtLowRates) {
    for (double rate : {8'000.0, 600'000.0, 1'000'000.0, 1'400'000.0, 2'000'000.0, 3'000'000.0}) {
        SCOPED_TRACE(rate);
        NoiseBlanker nb;
        { LogCapture quiet; nb.setup(NBMode::nb1, 50, rate); }
        const std::size_t n = static_cast<std::size_t>(nb.nb1MagSamples) * 3;
        std::vector<float> iq(2 * n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) iq[2 * i] = 0.1f;
        const std::size_t at = n - 50;
        iq[2 * at] = 5.0f;
        nb.process(iq.data(), n);
        for (std::size_t i = n / 2; i < n; ++i) ASSERT_LE(iq[2 * i], 0.1f) << i;
    }
}

TEST(NoiseBlanker, Nb1AtThresholdZeroOnlyDelays) {
    NoiseBlanker nb;
    { LogCapture quiet; nb.setup(NBMode::nb1, 0, 8'000); }
    std::vector<float> iq = {1, 2, 3, 4, 500, 600, 7, 8};
    nb.process(iq.data(), 4);
    EXPECT_EQ(iq, (std::vector<float>{0, 0, 1, 2, 3, 4, 500, 600}));
}

// One isolated impulse with NB2: a delayed sample still passes, then T + 1 fade-out samples
// (the last at factor 0), A + 1 zeros, H + 1 zeros and T + 1 fade-in samples (the first at 0).
TEST(NoiseBlanker, Nb2FadesOutHoldsAndFadesInAroundAnImpulse) {
    const double rate = 100'000;  // T = 10, A = H = 10, delay line 21
    NoiseBlanker nb;
    { LogCapture quiet; nb.setup(NBMode::nb2, 50, rate); }
    const int T = nb.nb2TransCount, A = nb.nb2AdvCount, H = nb.nb2HangCount;
    ASSERT_EQ(T, 10);
    const std::size_t n = 20'000;
    std::vector<float> iq(2 * n);
    for (std::size_t i = 0; i < n; ++i) iq[2 * i] = 1.0f;  // steady DC carrier, average settles at 1
    const std::size_t at = 15'000;
    iq[2 * at] = 50.0f;
    nb.process(iq.data(), n);
    const std::size_t lag = static_cast<std::size_t>(T + A);
    for (std::size_t i = lag; i < at; ++i) ASSERT_FLOAT_EQ(iq[2 * i], 1.0f) << i;
    EXPECT_FLOAT_EQ(iq[2 * at], 1.0f);  // the arrival sample passes a delayed sample
    std::size_t i = at + 1;
    for (int k = 0; k <= T; ++k, ++i) EXPECT_NEAR(iq[2 * i], 0.5 + 0.5 * std::cos(std::numbers::pi * k / T), 1e-6) << "fade out " << k;
    EXPECT_NEAR(iq[2 * (i - 1)], 0.0f, 1e-6);
    for (int k = 0; k < (A + 1) + (H + 1); ++k, ++i) EXPECT_EQ(iq[2 * i], 0.0f) << "zero " << k;
    for (int k = 0; k <= T; ++k, ++i) EXPECT_NEAR(iq[2 * i], 0.5 - 0.5 * std::cos(std::numbers::pi * k / T), 1e-6) << "fade in " << k;
    for (; i < n; ++i) ASSERT_FLOAT_EQ(iq[2 * i], 1.0f) << i;
}

// Impulses on a steady tone: both blankers remove them and leave the tone as it was.
TEST(NoiseBlanker, RemovesImpulsesWithoutHarmingASteadyTone) {
    for (NBMode mode : {NBMode::nb1, NBMode::nb2}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const double rate = 1'000'000;
        NoiseBlanker nb;
        { LogCapture quiet; nb.setup(mode, 50, rate); }
        const std::size_t n = 1 << 20;
        auto clean = bmtest::toneIQ(n, rate, 12'345, 0.2);
        auto noisy = clean;
        // NB2's 50 ms average starts at 1 and needs a few time constants to settle.
        for (std::size_t at = 400'000; at < n; at += 20'011) {
            noisy[2 * at] += 2.0f;
            noisy[2 * at + 1] -= 2.0f;
        }
        auto out = noisy;
        nb.process(out.data(), n);
        const std::size_t warm = 10'000;  // NB1's 5 ms magnitude window fills first
        float peak = 0;
        for (std::size_t i = warm; i < n; ++i) peak = std::max(peak, std::hypot(out[2 * i], out[2 * i + 1]));
        EXPECT_LT(peak, 0.2001f);

        // Without impulses the tone comes through bit for bit, only delayed.
        NoiseBlanker quietNb;
        { LogCapture quiet; quietNb.setup(mode, 50, rate); }
        auto steady = clean;
        quietNb.process(steady.data(), n);
        const std::size_t lag = mode == NBMode::nb1 ? static_cast<std::size_t>(quietNb.nb1DelaySamples) + 1
                                                    : static_cast<std::size_t>(quietNb.nb2TransCount + quietNb.nb2AdvCount);
        for (std::size_t i = warm; i < n; ++i) ASSERT_EQ(steady[2 * i], clean[2 * (i - lag)]) << i;
    }
}

TEST(NoiseBlanker, NonsenseRatesGiveTheSmallestBlankers) {
    for (double rate : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(rate);
        LogCapture log;
        NoiseBlanker nb;
        nb.setup(NBMode::nb2, std::nanf(""), rate);
        EXPECT_EQ(nb.nb2TransCount, 2);
        EXPECT_EQ(nb.nb2DlineSize, 4);
        EXPECT_EQ(nb.nb1MagSamples, 1);
        auto iq = bmtest::toneIQ(1000, 8'000, 100, 0.5);
        nb.process(iq.data(), 1000);
        for (float v : iq) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(NoiseBlanker, OffLeavesTheBlockAloneAndSetUpAgainClearsState) {
    NoiseBlanker nb;
    LogCapture quiet;
    nb.setup(NBMode::off, 50, 2'000'000);
    auto iq = bmtest::toneIQ(1000, 2'000'000, 1000, 0.5);
    auto ref = iq;
    nb.process(iq.data(), 1000);
    EXPECT_EQ(iq, ref);

    // A second set-up at a lower rate restarts NB1 from silence: the first outputs are zeros.
    nb.setup(NBMode::nb1, 50, 4'000'000);
    nb.process(iq.data(), 1000);
    nb.setup(NBMode::nb1, 0, 1'000'000);
    auto again = ref;
    nb.process(again.data(), 10);
    EXPECT_EQ(again[0], 0.0f);
    EXPECT_EQ(again[2], 0.0f);
    EXPECT_EQ(again[4], ref[0]);
}

}  // namespace
}  // namespace bm
