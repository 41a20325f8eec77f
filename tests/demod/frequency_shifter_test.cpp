// Frequency shifter against the direct per-sample formula.
#include "demod/frequency_shifter.h"
#include "signal_tools.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

// The shifter rotates the samples in uneven blocks and must agree with a double-precision formula;
// a phase lost at a block edge would show as a mismatch in the next block.
TEST(FrequencyShifter, MatchesTheExactPhaseAcrossBlocks) {
    const double rate = 2e6;
    for (double shift : {123'456.7, -600'000.0, 0.3}) {
        SCOPED_TRACE(shift);
        FrequencyShifter sh;
        auto iq = bmtest::toneIQ(20'000, rate, 5'000, 0.7);
        auto out = iq;
        double phase = 0;
        std::size_t off = 0;
        // These lengths add up to the 20,000 samples of the tone.
        for (std::size_t block : {1000ul, 37ul, 4096ul, 513ul, 9000ul, 5354ul}) {
            sh.process(out.data() + 2 * off, out.data() + 2 * off, block, shift, rate);  // in place
            const double w = -2.0 * std::numbers::pi * shift / rate;
            for (std::size_t i = 0; i < block; ++i) {
                const double phi = phase + w * static_cast<double>(i);
                const double I = iq[2 * (off + i)], Q = iq[2 * (off + i) + 1];
                ASSERT_NEAR(out[2 * (off + i)], I * std::cos(phi) - Q * std::sin(phi), 2e-7) << off + i;
                ASSERT_NEAR(out[2 * (off + i) + 1], I * std::sin(phi) + Q * std::cos(phi), 2e-7) << off + i;
            }
            // std::fmod keeps the sign, so a positive shift leaves this phase between −2π and 0,
            // and the shifter must wrap the same way to match.
            phase = std::fmod(phase + w * static_cast<double>(block), 2.0 * std::numbers::pi);
            EXPECT_NEAR(sh.phase(), phase, 1e-9);
            off += block;
        }
    }
}

// At 0.05 Hz, 1000 samples would turn the phase by only about 0.00016 rad, yet the exact
// comparisons demand an untouched copy and a phase of 0.
TEST(FrequencyShifter, ShiftBelowATenthOfAHertzCopiesAndKeepsThePhase) {
    FrequencyShifter sh;
    auto iq = bmtest::toneIQ(1000, 2e6, 5'000, 0.7);
    std::vector<float> out(iq.size());
    sh.process(iq.data(), out.data(), 1000, 0.05, 2e6);
    EXPECT_EQ(out, iq);
    EXPECT_EQ(sh.phase(), 0.0);
}

}  // namespace
}  // namespace bm
