// DopplerNCO: frequency removed, ramp, phase continuity across blocks, save/restore, no-ops.

#include "dsp/doppler_nco.h"

#include "dsp/signal_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <thread>
#include <vector>

namespace bm {
namespace {

using namespace testsignal;

// A quarter turn per sample: 12000/48000 advances the phase by π/2. The expected output is 1 ·
// e^{-jπ/2} = -j, so the phase steps before the sample is mixed, and the saved value is the phase
// of the last sample used.
TEST(DopplerNCO, QuarterRateStepOnAConstant) {
    DopplerNCO nco;
    float s[2] = {1.0f, 0.0f};
    nco.apply(s, 1, 48000, 12000, 0);
    EXPECT_NEAR(s[0], 0.0f, 1e-7);
    EXPECT_NEAR(s[1], -1.0f, 1e-7);
    EXPECT_DOUBLE_EQ(nco.savePhase(), M_PI / 2);
}

TEST(DopplerNCO, ToneAtTheOffsetMovesToDcAcrossBlocks) {
    // Several block sizes; the phase carries over so the result is one continuous DC level.
    const double fs = 2.4e6, f = 37123.5;
    auto x = complexTone(100000, f, fs, 0.5, 0.3);
    DopplerNCO nco;
    int64_t pos = 0;
    // The sizes add up to 100000. They run from a single sample to odd lengths and both sides of
    // 64, so a phase lost or stepped twice at a block edge would turn all later samples.
    for (int64_t size : {1, 63, 64, 65, 4096, 33333, 62378}) {
        nco.apply(x.data() + 2 * pos, size, fs, f, 0);
        pos += size;
    }
    ASSERT_EQ(pos, 100000);
    // e^{j(2πfn/fs + 0.3)} · e^{-j 2πf(n+1)/fs} = e^{j(0.3 - 2πf/fs)} for every n.
    const std::complex<double> expect = 0.5 * std::polar(1.0, 0.3 - 2 * M_PI * f / fs);
    for (int64_t n = 0; n < 100000; n += 997) {
        ASSERT_NEAR(x[size_t(2 * n)], expect.real(), 2e-6) << n;
        ASSERT_NEAR(x[size_t(2 * n + 1)], expect.imag(), 2e-6) << n;
    }
}

TEST(DopplerNCO, RampFollowsTheRate) {
    // A linear chirp f(n) = f0 + n·rate/fs, removed exactly by the same ramp.
    const double fs = 96000, f0 = -5000, rate = 40000;  // Hz, Hz/s
    const int64_t count = 50000;
    std::vector<float> x(2 * count);
    // The order matters: the phase steps by the current frequency, the sample is written, then the
    // frequency moves. The oscillator must step in the same order, or the residue would not be
    // exactly 1 + 0j. The chirp runs from -5000 Hz up to about 15833 Hz and crosses zero at sample
    // 12000, so both signs are covered.
    double ph = 0, fr = f0;
    for (int64_t n = 0; n < count; ++n) {
        ph += 2 * M_PI * fr / fs;
        x[size_t(2 * n)] = float(std::cos(ph));
        x[size_t(2 * n + 1)] = float(std::sin(ph));
        fr += rate / fs;
    }
    DopplerNCO nco;
    nco.apply(x.data(), count, fs, f0, rate);
    for (int64_t n = 0; n < count; n += 501) {
        ASSERT_NEAR(x[size_t(2 * n)], 1.0f, 2e-5) << n;
        ASSERT_NEAR(x[size_t(2 * n + 1)], 0.0f, 2e-5) << n;
    }
}

TEST(DopplerNCO, MatchesDirectEvaluationSampleBySample) {
    // The oscillator must give cos/sin of the accumulated phase, as a float, at every sample.
    const double fs = 1e6, f = 123456.789, rate = -2500;
    const int64_t count = 3000;
    std::vector<float> x(2 * count, 0.0f);
    for (int64_t n = 0; n < count; ++n) x[size_t(2 * n)] = 1.0f;
    DopplerNCO nco;
    // A start other than zero shows that the restored phase is really used.
    nco.restorePhase(1.25);
    nco.apply(x.data(), count, fs, f, rate);
    double ph = 1.25, fr = f;
    for (int64_t n = 0; n < count; ++n) {
        ph += 2 * M_PI / fs * fr;
        fr += rate / fs;
        ASSERT_NEAR(x[size_t(2 * n)], float(std::cos(ph)), 2e-7) << n;
        // The input is 1 + 0j, so the output is the oscillator itself, e^{-jφ}: the sine comes out
        // negated.
        ASSERT_NEAR(x[size_t(2 * n + 1)], -float(std::sin(ph)), 2e-7) << n;
    }
}

TEST(DopplerNCO, NoOpsLeaveSamplesAndPhase) {
    DopplerNCO nco;
    nco.restorePhase(100.0);  // outside ±2π on purpose
    float s[4] = {0.25f, -0.5f, 0.75f, 1.0f};
    const std::vector<float> before(s, s + 4);
    // Each of these four calls must return before the phase is touched: no frequency and no ramp,
    // then a rate that is zero, negative or not a number.
    nco.apply(s, 2, 48000, 0, 0);
    nco.apply(s, 2, 0, 1000, 0);
    nco.apply(s, 2, -48000, 1000, 0);
    nco.apply(s, 2, NAN, 1000, 0);
    EXPECT_EQ(std::vector<float>(s, s + 4), before);
    EXPECT_EQ(nco.savePhase(), 100.0);
    nco.apply(s, 0, 48000, 1000, 0);  // an empty block only wraps the phase
    EXPECT_DOUBLE_EQ(nco.savePhase(), std::fmod(100.0, 2 * M_PI));
}

// Wrapping keeps the sign, as fmod does. Here 1000 samples make -145.83 turns, which leaves about
// -5.24 rad rather than +1.05.
TEST(DopplerNCO, NegativeFrequencyKeepsANegativePhase) {
    DopplerNCO nco;
    std::vector<float> x(2 * 1000, 0.5f);
    nco.apply(x.data(), 1000, 48000, -7000, 0);
    EXPECT_LT(nco.savePhase(), 0.0);
    EXPECT_GT(nco.savePhase(), -2 * M_PI);
}

TEST(DopplerNCO, SaveAndRestoreGiveEveryChannelTheSameCorrection) {
    const auto block = complexTone(777, 3000, 48000, 0.9, 1.0);
    DopplerNCO nco;
    // Moves the phase off zero first, so that restoring differs from a plain reset.
    std::vector<float> warm(200, 0.1f);
    nco.apply(warm.data(), 100, 48000, 2500, 10);
    const double saved = nco.savePhase();
    auto a = block, b = block;
    nco.apply(a.data(), 777, 48000, 2500, 10);
    // The first copy advanced the phase; without this rewind the second would go on from there.
    nco.restorePhase(saved);
    nco.apply(b.data(), 777, 48000, 2500, 10);
    EXPECT_EQ(a, b);
}

TEST(DopplerNCO, ResetFromAnotherThreadAppliesAtTheNextBlock) {
    DopplerNCO nco;
    std::vector<float> x(2 * 100, 1.0f);
    nco.apply(x.data(), 100, 48000, 1000, 0);
    ASSERT_NE(nco.savePhase(), 0.0);
    // The join orders the request before the next apply, so the outcome does not depend on timing.
    // The first block left about 0.52 rad, which would show in the sum if the reset were missed.
    std::thread control([&] { nco.requestResetPhase(); });
    control.join();
    float s[2] = {1.0f, 0.0f};
    nco.apply(s, 1, 48000, 12000, 0);
    EXPECT_DOUBLE_EQ(nco.savePhase(), M_PI / 2) << "started again from phase 0";
}

}  // namespace
}  // namespace bm
