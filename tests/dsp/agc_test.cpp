// AGC: derived lengths, attack with look-ahead, decay with and without hang, state rules on
// re-configuration, refused set-ups and hand-over between threads.

#include "dsp/agc.h"

#include "dsp/signal_test_util.h"
#include "platform/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

using namespace testsignal;

constexpr float kRate = 48000;

// A tone whose amplitude steps: each (samples, amplitude) in turn, phase continuous.
std::vector<float> steppedTone(std::initializer_list<std::pair<int64_t, double>> steps) {
    std::vector<float> v;
    int64_t n0 = 0;
    for (auto [count, amp] : steps) {
        for (int64_t n = n0; n < n0 + count; ++n) {
            const double a = 2.0 * M_PI * 1000.0 * double(n) / kRate;
            v.push_back(static_cast<float>(amp * std::cos(a)));
            v.push_back(static_cast<float>(amp * std::sin(a)));
        }
        n0 += count;
    }
    return v;
}

std::vector<float> run(AGC& agc, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    agc.processData(int64_t(in.size() / 2), in.data(), out.data());
    return out;
}

struct LengthCase {
    float rate;
    int delay, window;
};

TEST(AGC, LookAheadAndWindowFollowTheRate) {
    const LengthCase cases[] = {{48000, 720, 863}, {12000, 180, 215}, {200000, 2047, 2047},
                                {50, 1, 1}};
    for (const auto& c : cases) {
        AGC agc;
        ASSERT_TRUE(agc.setParameters(true, false, -100, 30, 0, 200, c.rate));
        EXPECT_EQ(agc.delaySamples(), c.delay) << c.rate;
        EXPECT_EQ(agc.windowSamples(), c.window) << c.rate;
        EXPECT_EQ(agc.hangTime(), int(c.rate * 0.2f)) << c.rate;
    }
}

TEST(AGC, StepUpIsCaughtByTheLookAhead) {
    AGC agc;
    agc.setParameters(true, false, -100, 30, 0, 200, kRate);
    const int64_t step = 24000;
    const auto out = run(agc, steppedTone({{step, 0.001}, {24000, 0.5}}));
    const int64_t delay = agc.delaySamples();
    // Before the step the weak tone is brought up to 0.7.
    EXPECT_NEAR(magnitudeAt(out, step - 1), 0.7, 0.01);
    // The quiet samples still in the delay line leave with the already falling gain …
    EXPECT_LT(magnitudeAt(out, step + delay / 2), 0.05);
    EXPECT_LT(magnitudeAt(out, step + delay - 1), 0.01);
    // … and the first loud one leaves with a gain that has followed the attack for 15 ms.
    EXPECT_NEAR(magnitudeAt(out, step + delay), 0.7, 0.01);
    double highest = 0;
    for (int64_t n = 0; n < int64_t(out.size() / 2); ++n) highest = std::max(highest, magnitudeAt(out, n));
    EXPECT_LT(highest, 0.72) << "no overshoot";
}

// Level L (log10 units) the AGC computed at sample n, read from output n: that gain is applied
// to the input sample `delaySamples` earlier, of amplitude `amp`.
double levelAt(const std::vector<float>& out, int64_t n, double amp) {
    return std::log10(0.7 * amp / magnitudeAt(out, n));
}

TEST(AGC, DecayRecoversWithTheDecayTime) {
    AGC agc;
    agc.setParameters(true, false, -100, 30, 0, 200, kRate);
    const int64_t drop = 48000;
    const auto out = run(agc, steppedTone({{drop, 0.5}, {30000, 0.001}}));
    // The peak leaves the window `windowSamples` after the drop; from then on the level decays
    // towards the weak tone's with the 200 ms time constant (9600 samples).
    const int64_t t0 = drop + agc.windowSamples();
    const double start = levelAt(out, t0, 0.001);
    const double target = std::log10(0.001);
    const double left = (levelAt(out, t0 + 9600, 0.001) - target) / (start - target);
    EXPECT_NEAR(left, std::exp(-1.0), 0.01);
}

TEST(AGC, HangHoldsTheGainForTheDecayTimeThenRecoversIn50Ms) {
    AGC agc;
    agc.setParameters(true, true, -100, 30, 0, 200, kRate);
    const int64_t drop = 12000;
    const auto out = run(agc, steppedTone({{drop, 0.5}, {30000, 0.001}}));
    const int64_t t0 = drop + agc.windowSamples();
    // The attack average falls below the held decay average within a few samples.
    const double held = levelAt(out, t0 + 300, 0.001);
    EXPECT_NEAR(levelAt(out, t0 + 9590, 0.001), held, 1e-6) << "gain unchanged";
    EXPECT_GT(held, -0.4);
    const double target = std::log10(0.001);
    const double left = (levelAt(out, t0 + 9600 + 2400, 0.001) - target) / (held - target);
    EXPECT_NEAR(left, std::exp(-1.0), 0.01);
}

TEST(AGC, SilenceStaysSilent) {
    AGC agc;
    agc.setParameters(true, false, -100, 30, 0, 200, kRate);
    std::vector<float> in(2 * 5000, 0.0f);
    const auto out = run(agc, in);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(agc.peak(), -8.0f);
}

TEST(AGC, ManualGainWhenOff) {
    AGC agc;
    agc.setParameters(false, false, -100, 30, 0, 200, kRate);
    EXPECT_NEAR(agc.manualAgcGain(), std::pow(10.0, -3.5), 1e-9);
    const auto in = complexTone(100, 1000, kRate, 0.3);
    const auto out = run(agc, in);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i] * agc.manualAgcGain());
}

TEST(AGC, UnconfiguredOutputsSilence) {
    AGC agc;
    const auto in = complexTone(100, 1000, kRate, 0.3);
    for (float v : run(agc, in)) ASSERT_EQ(v, 0.0f);
    // Even the initial values configure it when asked for explicitly.
    ASSERT_TRUE(agc.setParameters(true, false, -100, 30, 0, 200, 100));
    EXPECT_EQ(agc.delaySamples(), 1);
}

TEST(AGC, ReconfigurationKeepsOrClearsTheRunningState) {
    const auto in = steppedTone({{4000, 0.2}});
    for (int variant = 0; variant < 3; ++variant) {
        AGC agc, twin;
        agc.setParameters(true, false, -100, 30, 0, 200, kRate);
        twin.setParameters(true, false, -100, 30, 0, 200, kRate);
        run(agc, in);
        run(twin, in);
        if (variant == 0) agc.setParameters(true, false, -100, 30, 0, 200, kRate);
        if (variant == 1) agc.setParameters(true, false, -100, 30, 0, 500, kRate);
        if (variant == 2) agc.setParameters(true, false, -100, 30, 0, 200, 24000);
        const auto a = run(agc, in);
        const auto b = run(twin, in);
        if (variant == 0) {
            EXPECT_EQ(a, b) << "same values: nothing changes";
        } else if (variant == 1) {
            // Delay line and averages kept: the first output is the delayed old signal, at the
            // same level as the twin's.
            EXPECT_NEAR(magnitudeAt(a, 0), magnitudeAt(b, 0), 1e-3);
            EXPECT_GT(magnitudeAt(a, 0), 0.5);
        } else {
            EXPECT_EQ(magnitudeAt(a, 0), 0.0) << "a new rate clears the delay line";
            EXPECT_EQ(agc.delaySamples(), 360);
        }
    }
}

TEST(AGC, PiecesInPlaceAndOneBlockGiveTheSameOutput) {
    const auto in = steppedTone({{3000, 0.01}, {3000, 0.8}, {3000, 0.05}});
    AGC whole, pieces;
    whole.setParameters(true, true, -60, 30, 20, 100, kRate);
    pieces.setParameters(true, true, -60, 30, 20, 100, kRate);
    const auto a = run(whole, in);
    auto b = in;  // in place
    int64_t pos = 0;
    for (int64_t s : {1, 999, 2000, 17, 5983}) {
        pieces.processData(s, b.data() + 2 * pos, b.data() + 2 * pos);
        pos += s;
    }
    ASSERT_EQ(pos, 9000);
    EXPECT_EQ(a, b);
}

TEST(AGC, InvalidSetupsAreRefused) {
    LogCapture log;
    AGC agc;
    agc.setParameters(true, false, -100, 30, 0, 200, kRate);
    const float badRates[] = {0.0f, -48000.0f, NAN, INFINITY};
    for (float r : badRates) {
        EXPECT_FALSE(agc.setParameters(true, false, -100, 30, 0, 200, r)) << r;
    }
    EXPECT_FALSE(agc.setParameters(true, false, -100, 30, 0, -1, kRate));
    EXPECT_EQ(agc.parameters().sampleRate, kRate);
    EXPECT_EQ(agc.parameters().decay, 200);
    EXPECT_EQ(log.lines().size(), 5u);
}

// Golden outputs from tests/data/dsp/agc_golden.py, an independent sample-by-sample
// implementation in double precision; the input is rebuilt here exactly as the script does.
TEST(AGC, MatchesTheGoldenVectors) {
    std::ifstream file(std::string(BM_SOURCE_DIR) + "/tests/data/dsp/agc_golden.txt");
    ASSERT_TRUE(file.good());
    std::vector<float> in;
    for (int n = 0; n < 6000; ++n) {
        const double a = n < 2000 ? 0.001 : (n < 3500 ? 0.5 : 0.0001);
        in.push_back(static_cast<float>(a * std::cos(0.0625 * n)));
        in.push_back(static_cast<float>(a * std::sin(0.0625 * n)));
    }
    std::string line;
    std::vector<float> out;
    int cases = 0, checked = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        if (line.rfind("case", 0) == 0) {
            std::string word;
            AGCParameters p;
            int on, hang;
            fields >> word >> on >> hang >> p.threshold >> p.manualGain >> p.slope >> p.decay >>
                p.sampleRate;
            p.agcOn = on != 0;
            p.useHang = hang != 0;
            AGC agc;
            ASSERT_TRUE(agc.setParameters(p));
            out = run(agc, in);
            ++cases;
            continue;
        }
        int64_t n;
        double i, q;
        fields >> n >> i >> q;
        ASSERT_FALSE(out.empty());
        ASSERT_NEAR(out[size_t(2 * n)], i, 1e-4 + 1e-3 * std::fabs(i)) << "case " << cases << " n=" << n;
        ASSERT_NEAR(out[size_t(2 * n + 1)], q, 1e-4 + 1e-3 * std::fabs(q)) << "case " << cases << " n=" << n;
        ++checked;
    }
    EXPECT_EQ(cases, 3);
    EXPECT_GT(checked, 400);
}

TEST(AGC, ParametersFromAnotherThreadApplyAtTheNextBlock) {
    AGC agc;
    agc.setParameters(true, false, -100, 30, 0, 200, kRate);
    AGCParameters p;
    p.agcOn = false;
    p.manualGain = 50;
    p.sampleRate = kRate;
    std::thread control([&] { agc.requestParameters(p); });
    control.join();
    EXPECT_TRUE(agc.parameters().agcOn) << "not applied before the next block";
    const auto in = complexTone(10, 1000, kRate, 0.3);
    const auto out = run(agc, in);
    EXPECT_FALSE(agc.parameters().agcOn);
    EXPECT_FLOAT_EQ(out[0], in[0] * std::pow(10.0f, -2.5f)) << "the whole block uses the new gain";
}

}  // namespace
}  // namespace bm
