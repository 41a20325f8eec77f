// The simulator's signals: the moving signal's chirp and hops where they should be, at the power
// they should have, the same samples however they are drawn, and files that hold those samples.
#include "receiver_sim/receiver_sim.h"
#include "receiver_sim/udp_streamer.h"

#include "support/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

namespace bm::sim {
namespace {

// Every level check below is relative to this: -20 dBFS is a tenth of full scale, so kAmplitude
// comes to 3276.7.
constexpr double kLevelDbfs = -20.0;
const double kAmplitude = 32767.0 * std::pow(10.0, kLevelDbfs / 20.0);

std::vector<int16_t> draw(const SignalConfig& config, double rate, int64_t samples) {
    SignalGenerator g(config, rate);
    std::vector<int16_t> iq(2 * std::size_t(samples));
    g.fill(iq.data(), static_cast<int>(samples));
    return iq;
}

// The complex amplitude of a tone at `hz` in `n` samples from `start` (Hann-weighted DFT at
// exactly that frequency, scaled so a tone of amplitude A gives A).
std::complex<double> toneAt(const std::vector<int16_t>& iq, int64_t start, int n, double hz, double rate) {
    std::complex<double> sum;
    double weight = 0;
    for (int k = 0; k < n; ++k) {
        // The half-sample shift makes the window symmetric and keeps every weight above zero.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (k + 0.5) / n);
        const std::size_t at = 2 * std::size_t(start + k);
        const std::complex<double> x(iq[at], iq[at + 1]);
        // The reference phase counts from the start of the draw, not of the block, so results for
        // the same `start` and `hz` in two draws can be compared in phase as well as in size.
        sum += w * x * std::polar(1.0, -2 * std::numbers::pi * hz * double(start + k) / rate);
        weight += w;
    }
    // Each product for a matching tone is w times its amplitude, so dividing by the summed weights
    // gives that amplitude back, whatever `n` is.
    return sum / weight;
}

// For ratios of amplitudes, hence 20 and not 10; a tolerance of 0.5 dB is about 6 %.
double db(double ratio) { return 20 * std::log10(ratio); }

struct PlanCase {
    double rate;
    double carrierHz;
};

class MovingPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(MovingPlanTest, TheChirpSweepsMostOfTheSpanOnceASecond) {
    const auto [rate, carrier] = GetParam();
    const MovingPlan plan(rate, carrier);
    ASSERT_EQ(plan.chirpSamples(), std::llround(rate));
    double low = plan.chirpHz(0), high = low;
    // Walks one whole sweep sample by sample: the frequency must rise strictly, which makes the
    // last value the highest and `high - low` the true width.
    for (int64_t n = 1; n < plan.chirpSamples(); ++n) {
        const double f = plan.chirpHz(n);
        ASSERT_GT(f, plan.chirpHz(n - 1)) << "the sweep turns back at sample " << n;
        high = f;
    }
    EXPECT_LE(high - low, rate);
    // At 1 MS/s the sweep must cover between 790 kHz and the full 1 MHz.
    EXPECT_GE(high - low, 0.79 * rate);
    // The sum is twice the midpoint, so this allows the midpoint to be one chirp step away from 0
    // Hz.
    EXPECT_NEAR(low + high, 0, 2 * plan.chirpStep()) << "centred on the tuned frequency";
    // Then it starts again, a second of samples later.
    EXPECT_DOUBLE_EQ(plan.chirpHz(plan.chirpSamples()), low);
    EXPECT_DOUBLE_EQ(plan.chirpHz(7 * plan.chirpSamples() + 5), plan.chirpHz(5));
}

TEST_P(MovingPlanTest, TheHopLandsSomewhereElseEveryHalfSecondAndNeverOnTheCarrier) {
    const auto [rate, carrier] = GetParam();
    const MovingPlan plan(rate, carrier);
    const int64_t slot = plan.hopSamples();
    ASSERT_EQ(slot, std::llround(rate / 2));
    // Both start outside the ±0.45 rate that a hop may reach, so the first hop replaces them both.
    double low = rate, high = -rate;
    // 400 hops stand for 200 s of signal, but only the plan is asked; no samples are drawn.
    for (int64_t h = 0; h < 400; ++h) {
        const double f = plan.hopHz(h * slot);
        EXPECT_EQ(plan.hopHz(h * slot + slot - 1), f) << "hop " << h << " moved within its half second";
        EXPECT_LE(std::abs(f), 0.45 * rate + 1e-6) << "hop " << h;
        // With the rate at 1 MHz and the carrier at 100 kHz, a hop stays within ±450 kHz, at least
        // 50 kHz from the carrier and more than 20 kHz from the hop before. The 1e-6 only absorbs
        // rounding.
        EXPECT_GE(std::abs(f - carrier), 0.05 * rate - 1e-6) << "hop " << h << " on the carrier";
        if (h > 0) {
            EXPECT_GT(std::abs(f - plan.hopHz((h - 1) * slot)), 0.02 * rate) << "hop " << h << " stayed";
        }
        low = std::min(low, f);
        high = std::max(high, f);
    }
    EXPECT_GT(high - low, 0.8 * rate) << "the hops cover the span";
}

INSTANTIATE_TEST_SUITE_P(Rates, MovingPlanTest,
                         ::testing::Values(PlanCase{5e6, 100e3}, PlanCase{1e6, 100e3}, PlanCase{250e3, 0},
                                           PlanCase{2e6, -430e3}, PlanCase{192e3, 90e3}),
                         [](const ::testing::TestParamInfo<PlanCase>& p) {
                             // GoogleTest allows only letters, digits and underscores here, so the
                             // sign is spelt out: the -430 kHz case becomes
                             // rate2000000_carrierminus430000.
                             return "rate" + std::to_string(std::llround(p.param.rate)) + "_carrier" +
                                    (p.param.carrierHz < 0 ? "minus" : "") +
                                    std::to_string(std::llabs(std::llround(p.param.carrierHz)));
                         });

TEST(MovingSignal, EachPartHasTheLevelWhereThePlanPutsItAndNothingElseRises) {
    constexpr double rate = 1e6;
    SignalConfig config;
    config.kind = SignalKind::moving;
    config.modulation = SignalModulation::cw;
    config.offsetHz = 100e3;
    config.levelDbfs = kLevelDbfs;
    // About 0.003 of one 16-bit step, so the noise cannot disturb the levels measured here.
    config.noiseDbfs = -140;
    const auto iq = draw(config, rate, 1'600'000);
    const MovingPlan plan(rate, config.offsetHz);
    constexpr int n = 512;  // ~2 kHz resolution; the chirp climbs 400 Hz meanwhile
    int looked = 0;
    for (int64_t start = 1000; start + n < 1'600'000; start += 37'000) {
        // The chirp moves during the block, so it is looked for at the frequency it has in the
        // middle.
        const int64_t mid = start + n / 2;
        const double chirp = plan.chirpHz(mid), hop = plan.hopHz(start);
        // A chirp lower at the end of the block than at its middle has wrapped to the start of its
        // sweep.
        if (plan.hopHz(start + n) != hop || plan.chirpHz(start + n) < chirp) continue;  // a jump within the block
        // Apart enough for each to be measured alone.
        if (std::abs(chirp - hop) < 30e3 || std::abs(chirp - config.offsetHz) < 30e3) continue;
        ++looked;
        SCOPED_TRACE(testing::Message() << "at sample " << start);
        EXPECT_NEAR(db(std::abs(toneAt(iq, start, n, config.offsetHz, rate)) / kAmplitude), 0, 0.5);
        EXPECT_NEAR(db(std::abs(toneAt(iq, start, n, hop, rate)) / kAmplitude), 0, 0.5);
        // Wider than for the two steady tones: the chirp drifts through the block and a
        // fixed-frequency measurement loses a little of it.
        EXPECT_NEAR(db(std::abs(toneAt(iq, start, n, chirp, rate)) / kAmplitude), 0, 1.0);
        // Well away from all three: only the leakage of the window.
        for (double quiet : {-470e3, -250e3, 330e3, 480e3}) {
            // The quiet places are fixed at 150 kHz or more from the carrier, so only the chirp
            // and the hop can come near one.
            if (std::abs(quiet - chirp) < 20e3 || std::abs(quiet - hop) < 20e3) continue;
            EXPECT_LT(db(std::abs(toneAt(iq, start, n, quiet, rate)) / kAmplitude), -40) << quiet << " Hz";
        }
    }
    // Without this the test would pass if the skips above left nothing to measure; the loop visits
    // 44 blocks.
    EXPECT_GE(looked, 25);
    // Across a hop: the old place goes quiet, the new one lights.
    const int64_t edge = plan.hopSamples();
    const double before = plan.hopHz(edge - 1), after = plan.hopHz(edge);
    // The block starts 100 samples after the edge, so it lies wholly in the new slot and holds
    // nothing of the old hop.
    EXPECT_LT(db(std::abs(toneAt(iq, edge + 100, n, before, rate)) / kAmplitude), -30);
    EXPECT_NEAR(db(std::abs(toneAt(iq, edge + 100, n, after, rate)) / kAmplitude), 0, 0.5);
}

TEST(MovingSignal, TheNoiseKeepsItsLevel) {
    SignalConfig config;
    config.kind = SignalKind::moving;
    // Puts the signal parts far below one 16-bit step, which leaves the noise as the only power to
    // measure.
    config.levelDbfs = -140;
    config.noiseDbfs = -30;
    const auto iq = draw(config, 2e6, 400'000);
    double power = 0;
    for (int16_t v : iq) power += double(v) * v;
    // Divides by samples, not values, so I² and Q² count together: -30 dBFS means a mean of about
    // 1.07 million per I/Q pair.
    power /= double(iq.size() / 2);
    EXPECT_NEAR(10 * std::log10(power / (32767.0 * 32767.0)), -30, 0.2);
}

TEST(MovingSignal, TheSameSamplesHoweverManyAreAskedForAtATime) {
    SignalConfig config;
    config.kind = SignalKind::moving;
    config.modulation = SignalModulation::wfm;
    constexpr double rate = 200e3;
    constexpr int64_t total = 260'000;  // past a sweep's end, two hops and many renormalisations
    const auto whole = draw(config, rate, total);
    // One generator serves all the calls, so the chirp, hop, modulation and noise must carry their
    // state from one fill to the next.
    SignalGenerator g(config, rate);
    std::vector<int16_t> parts(whole.size());
    // One round of these takes 7101 samples, so the cuts between calls fall at ever different
    // places in the sweep and the hop slots.
    const int sizes[] = {1, 7, 256, 4095, 2048, 333, 360, 1};
    int64_t at = 0;
    for (int i = 0; at < total; ++i) {
        const int n = static_cast<int>(std::min<int64_t>(sizes[i % 8], total - at));
        g.fill(parts.data() + 2 * at, n);
        at += n;
    }
    EXPECT_EQ(parts, whole);
}

TEST(MovingSignal, ChannelsSeeTheSameMovingPartsTurnedAndNoiseOfTheirOwn) {
    ReceiverSimConfig rc;
    rc.signal.kind = SignalKind::moving;
    rc.signal.modulation = SignalModulation::cw;
    rc.signal.noiseDbfs = -140;
    constexpr double rate = 1e6;
    const MovingPlan plan(rate, rc.signal.offsetHz);
    std::vector<std::vector<int16_t>> ch;
    for (int c = 0; c < 4; ++c) ch.push_back(draw(channelSignal(rc, c), rate, 800'000));
    // The first two blocks lie in the first half-second slot and the third in the second, so the
    // turn is checked at two hop slots.
    for (int64_t start : {20'000, 300'000, 610'000}) {
        const double hop = plan.hopHz(start);
        const std::complex<double> ref = toneAt(ch[0], start, 512, hop, rate);
        for (int c = 1; c < 4; ++c) {
            const std::complex<double> z = toneAt(ch[std::size_t(c)], start, 512, hop, rate);
            EXPECT_NEAR(std::abs(z) / std::abs(ref), 1, 0.02) << "channel " << c;
            // Each channel is expected 0.37 of a turn further on than the one before: 133.2° for
            // channel 1. Dividing that out leaves a phase near zero, clear of the wrap at ±180°.
            const std::complex<double> turn = z / ref / std::polar(1.0, 2 * std::numbers::pi * 0.37 * c);
            EXPECT_NEAR(std::arg(turn), 0, 0.02) << "channel " << c << " at " << start;
        }
    }
    // The noise alone: no two channels alike.
    rc.signal.levelDbfs = -140;
    rc.signal.noiseDbfs = -20;
    const auto a = draw(channelSignal(rc, 0), rate, 100'000);
    const auto b = draw(channelSignal(rc, 1), rate, 100'000);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        ab += double(a[k]) * b[k];
        aa += double(a[k]) * a[k];
        bb += double(b[k]) * b[k];
    }
    // Normalised correlation: identical noise gives 1, and the same noise merely turned by 0.37 of
    // a turn about -0.68. Independent noise over 200,000 values stays near 0.002.
    EXPECT_LT(std::abs(ab) / std::sqrt(aa * bb), 0.02);
}

TEST(SignalFile, HoldsTheStreamsSamplesInEitherFormat) {
    bmtest::TempDir dir;
    SignalConfig config;
    config.kind = SignalKind::moving;
    config.modulation = SignalModulation::wfm;
    constexpr double rate = 100e3;
    const auto expected = draw(config, rate, 25'000);  // 0.25 s, more than one chunk of the writer
    std::string error;
    const std::string cs16 = dir.path() + "/a.cs16", cf32 = dir.path() + "/a.cf32";
    ASSERT_TRUE(writeSignalFile(config, rate, 0.25, SampleFileFormat::cs16, cs16, error)) << error;
    ASSERT_TRUE(writeSignalFile(config, rate, 0.25, SampleFileFormat::cf32, cf32, error)) << error;

    std::ifstream in16(cs16, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in16)), {});
    ASSERT_EQ(bytes.size(), expected.size() * 2);
    for (std::size_t k = 0; k < expected.size(); ++k) {
        // Puts the bytes together low one first, whatever the host's order; the uint8_t casts stop
        // a negative char from spreading its sign into the high byte.
        const auto v = static_cast<int16_t>(uint8_t(bytes[2 * k]) | (uint8_t(bytes[2 * k + 1]) << 8));
        ASSERT_EQ(v, expected[k]) << "value " << k;
    }
    std::ifstream in32(cf32, std::ios::binary);
    // The spare element shows up a file that is too long: the read would then return more than the
    // expected byte count.
    std::vector<float> floats(expected.size() + 1);
    in32.read(reinterpret_cast<char*>(floats.data()), std::streamsize(floats.size() * sizeof(float)));
    ASSERT_EQ(in32.gcount(), std::streamsize(expected.size() * sizeof(float)));
    // The float file holds the same 16-bit values divided by 32767, so full scale is 1.0.
    for (std::size_t k = 0; k < expected.size(); ++k)
        ASSERT_FLOAT_EQ(floats[k], float(expected[k] / 32767.0)) << "value " << k;
}

TEST(SignalFile, AFileThatCannotBeWrittenIsRefusedWithItsReason) {
    bmtest::TempDir dir;
    std::string error;
    EXPECT_FALSE(writeSignalFile({}, 1e6, 1, SampleFileFormat::cf32, dir.path() + "/no/such/folder/x.cf32", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    // A rate of 0 must be refused before the file is created: the path is writable, and opening it
    // for reading afterwards must fail.
    EXPECT_FALSE(writeSignalFile({}, 0, 1, SampleFileFormat::cf32, dir.path() + "/x.cf32", error));
    std::ifstream none(dir.path() + "/x.cf32");
    EXPECT_FALSE(none.good());
}

}  // namespace
}  // namespace bm::sim
