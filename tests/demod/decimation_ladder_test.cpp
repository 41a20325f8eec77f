// Ladder choice, half-band tables, CIC3/half-band stages and audio halving.
#include "demod/audio_halving.h"
#include "demod/decimation_ladder.h"
#include "dsp/halfband_tables.h"
#include "signal_tools.h"

#include <gtest/gtest.h>

#include <complex>
#include <numeric>
#include <string>

namespace bm {
namespace {

TEST(HalfBandTables, AreSymmetricHalfBandsWithUnitGain) {
    // The lengths are 11, 15, 19 up to 51, each 4k + 3, so the outermost taps lie at an odd
    // distance from the centre and need not be zero.
    for (int taps = 11; taps <= 51; taps += 4) {
        SCOPED_TRACE(taps);
        auto h = halfBandTable(taps);
        ASSERT_EQ(h.size(), static_cast<std::size_t>(taps));
        const int c = taps / 2;
        EXPECT_FLOAT_EQ(h[static_cast<std::size_t>(c)], 0.5f);
        for (int i = 0; i < taps; ++i) {
            EXPECT_EQ(h[static_cast<std::size_t>(i)], h[static_cast<std::size_t>(taps - 1 - i)]);
            const int d = std::abs(i - c);
            // Apart from the centre, taps at an even distance vanish: with 11 taps the centre is
            // 5, so 1, 3, 7 and 9 are zero.
            if (d != 0 && d % 2 == 0) {
                EXPECT_EQ(h[static_cast<std::size_t>(i)], 0.0f);
            }
        }
        EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-6);
    }
    // 13 is not among the tabled lengths, and the answer is an empty table.
    EXPECT_TRUE(halfBandTable(13).empty());
}

// Response of a half-band at its stage limit: the passband is flat and what folds onto it
// after halving is well attenuated.
TEST(HalfBandTables, PassCleanlyUpToTheirLimit) {
    const std::pair<int, double> limits[] = {{11, HB11TAP_MAX}, {15, HB15TAP_MAX}, {19, HB19TAP_MAX},
                                              {23, HB23TAP_MAX}, {27, HB27TAP_MAX}, {31, HB31TAP_MAX},
                                              {35, HB35TAP_MAX}, {39, HB39TAP_MAX}, {43, HB43TAP_MAX},
                                              {47, HB47TAP_MAX}, {51, HB51TAP_MAX}};
    for (auto [taps, maxFraction] : limits) {
        SCOPED_TRACE(taps);
        auto h = halfBandTable(taps);
        // Magnitude of the filter's response at f, in cycles per input sample.
        auto response = [&](double f) {
            std::complex<double> s = 0;
            for (std::size_t i = 0; i < h.size(); ++i) s += static_cast<double>(h[i]) * std::polar(1.0, -bmtest::kTwoPi * f * static_cast<double>(i));
            return std::abs(s);
        };
        for (double f = 0; f <= maxFraction; f += maxFraction / 20) {
            EXPECT_NEAR(20 * std::log10(response(f)), 0.0, 0.05) << "pass " << f;
            // Dropping every second sample folds 0.5 - f onto the magnitude f: 0.4 lands on -0.1.
            // The stopband therefore has to mirror the passband up to the same limit.
            EXPECT_LT(20 * std::log10(response(0.5 - f)), -60.0) << "alias " << 0.5 - f;
        }
    }
}

// Writes a plan as text such as "HB19 HB27"; a plan without stages gives an empty string.
std::string labels(const std::vector<DecimStage>& stages) {
    std::string s;
    for (const auto& st : stages) s += (s.empty() ? "" : " ") + (st.isCIC3 ? std::string("CIC3") : "HB" + std::to_string(st.tapCount));
    return s;
}

TEST(DecimationLadder, ChoosesTheTabledStages) {
    struct Case {
        double rate, bandwidth;
        const char* stages;
    };
    // Each stage halves the rate, so the count fixes the output: 2 MHz through two stages gives
    // 500 kHz, through seven 15 625 Hz. The channel's share of the rate doubles at each step,
    // which is why the filters grow longer towards the end: 5 kHz is 0.0025 of 2 MHz but 0.16 of
    // the 31 250 Hz entering the last stage.
    const Case cases[] = {
        {2'000'000, 100'000, "HB19 HB27"},                                         // wide FM
        {2'000'000, 5'000, "HB11 HB11 HB11 HB11 HB15 HB23 HB51"},                  // AM ±5 kHz
        {2'000'000, 7'500, "HB11 HB11 HB11 HB15 HB19 HB31"},  // NFM
        {10'000'000, 2'700, "CIC3 CIC3 CIC3 HB11 HB11 HB11 HB11 HB15 HB19 HB39"},  // USB
        {250'000, 100'000, ""},
        {15'800, 2'700, ""},
        {12'000, 500, ""},
        {192'000, 100'000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.bandwidth));
        EXPECT_EQ(labels(DecimationLadder::plan(c.rate, c.bandwidth)), c.stages);
    }
}

TEST(DecimationLadder, StagesCarryTheirTablesAndClearedDelays) {
    DecimationLadder ladder;
    ladder.configure(2'000'000, 100'000);
    ASSERT_EQ(ladder.stages().size(), 2u);
    EXPECT_EQ(ladder.totalDecimation(), 4);
    EXPECT_EQ(ladder.describe(), "HB19 → HB27");
    const auto& st = ladder.stages()[1];
    EXPECT_EQ(st.tapCount, 27);
    EXPECT_EQ(st.delayI, std::vector<float>(26, 0.0f));
    EXPECT_EQ(st.delayQ.size(), 26u);
}

// A tone inside the band keeps its level through CIC3 and half-band stages alike, and a block
// cut into pieces gives the same samples as the whole.
TEST(DecimationLadder, KeepsInBandToneAndIsBlockSizeIndependent) {
    const double rate = 10'000'000;
    // Two ladders, because the delay lines carry state from block to block and one run would
    // colour the other.
    DecimationLadder whole, pieces;
    whole.configure(rate, 2'700);
    pieces.configure(rate, 2'700);
    ASSERT_EQ(whole.totalDecimation(), 1024);
    // 131 072 samples are 128 times the decimation of 1024, so 128 complex outputs, or 256 floats,
    // come out.
    const std::size_t n = 1 << 17;
    auto iq = bmtest::toneIQ(n, rate, 1'000, 0.5);

    // prepare comes before run: it gives the place for n interleaved samples, which run then
    // filters.
    std::copy(iq.begin(), iq.end(), whole.prepare(n));
    auto outWhole = whole.run(n);
    std::vector<float> a(outWhole.begin(), outWhole.end());
    ASSERT_EQ(a.size(), 2 * n / 1024);

    std::vector<float> b;
    // Each block of 4096 yields 4 complex outputs, so 32 blocks make up the same 128.
    for (std::size_t off = 0; off < n; off += 4096) {
        std::copy(iq.begin() + static_cast<std::ptrdiff_t>(2 * off), iq.begin() + static_cast<std::ptrdiff_t>(2 * (off + 4096)), pieces.prepare(4096));
        auto o = pieces.run(4096);
        b.insert(b.end(), o.begin(), o.end());
    }
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << i;

    // Skip the filters' start-up, then the magnitude is the input's.
    for (std::size_t i = 40; i < a.size() / 2; ++i) EXPECT_NEAR(std::hypot(a[2 * i], a[2 * i + 1]), 0.5, 0.005) << i;
}

TEST(DecimationLadder, RejectsToneThatWouldAliasIntoTheChannel) {
    const double rate = 2'000'000;
    DecimationLadder ladder;
    // Seven stages bring 2 MHz down to 15 625 Hz. A tone 3 kHz below that rate would fold into the
    // 5 kHz channel if the filters let it through.
    ladder.configure(rate, 5'000);
    const std::size_t n = 1 << 16;
    // 15 625 Hz − 3 kHz at the output aliases onto +3 kHz after the final halving.
    auto iq = bmtest::toneIQ(n, rate, 15'625.0 - 3'000.0, 0.5);
    std::copy(iq.begin(), iq.end(), ladder.prepare(n));
    auto out = ladder.run(n);
    // Drops the first 100 of the 512 complex outputs, where the filters are still filling.
    std::vector<float> tail(out.begin() + 200, out.end());
    EXPECT_LT(20 * std::log10(bmtest::rms(tail) / 0.5), -50.0);
}

// Blocks of any length, also odd ones and ones shorter than the total decimation, give the
// same stream: a stage left with an odd sample keeps it for the next block.
TEST(DecimationLadder, CarriesOddSamplesAcrossBlocks) {
    const double rate = 10'000'000;
    const std::size_t n = 1 << 16;
    auto iq = bmtest::toneIQ(n, rate, 1'000, 0.5);
    DecimationLadder whole;
    whole.configure(rate, 2'700);
    ASSERT_EQ(whole.stages().size(), 10u);
    std::copy(iq.begin(), iq.end(), whole.prepare(n));
    auto w = whole.run(n);
    const std::vector<float> ref(w.begin(), w.end());
    ASSERT_EQ(ref.size(), 2 * n / 1024);
    // One sample at a time, an odd size, half the total decimation, a size that does not divide
    // it, and one just over a power of two.
    for (std::size_t block : {1ul, 37ul, 512ul, 1000ul, 4097ul}) {
        SCOPED_TRACE(block);
        DecimationLadder ladder;
        ladder.configure(rate, 2'700);
        std::vector<float> got;
        for (std::size_t off = 0; off < n; off += block) {
            // The last block takes what is left: with 37 that is 9 samples, with 4097 it is 4081.
            const std::size_t len = std::min(block, n - off);
            std::copy_n(iq.begin() + static_cast<std::ptrdiff_t>(2 * off), 2 * len, ladder.prepare(len));
            auto o = ladder.run(len);
            // Many runs add nothing: with blocks of 1, only one run in 1024 completes an output.
            got.insert(got.end(), o.begin(), o.end());
        }
        ASSERT_EQ(got.size(), ref.size());
        for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], 1e-6) << i;
    }
    // 512 samples through 10 stages: nothing yet; the next 512 complete one output.
    DecimationLadder ladder;
    // A fresh ladder, since samples held over from earlier blocks would shift the count.
    ladder.configure(rate, 2'700);
    // The comma operator calls prepare first and then passes 512 to run. The samples are not
    // filled in because only the output size is checked. Nine halvings leave a single sample,
    // which the tenth stage holds until its partner arrives.
    EXPECT_EQ(ladder.run((ladder.prepare(512), 512)).size(), 0u);
    EXPECT_EQ(ladder.run((ladder.prepare(512), 512)).size(), 2u);
}

TEST(AudioHalving, CountsStagesAndHalvesBursts) {
    // The rates end at 62 500, 96 000, 96 000 and 62 500 Hz: 192 kHz is halved once and 96 kHz is
    // left as it is.
    EXPECT_EQ(AudioHalving::stagesFor(500'000), 3);
    EXPECT_EQ(AudioHalving::stagesFor(192'000), 1);
    EXPECT_EQ(AudioHalving::stagesFor(96'000), 0);
    EXPECT_EQ(AudioHalving::stagesFor(250'000), 2);

    AudioHalving none;
    // With no stages the samples must come back bit for bit.
    none.configure(0);
    auto x = bmtest::tone(1024, 48'000, 1'000, 0.3);
    auto y = x;
    EXPECT_EQ(none.process(y.data(), y.size()), 1024u);
    EXPECT_EQ(x, y);

    AudioHalving three;
    three.configure(3);
    auto z = bmtest::tone(8192, 500'000, 1'000, 0.3);
    std::vector<float> out;
    // The same object takes all eight blocks, so its filter state has to carry over. Each block is
    // halved in place, and its first 1024 / 8 = 128 values are the result.
    for (std::size_t off = 0; off < z.size(); off += 1024) {
        std::vector<float> block(z.begin() + static_cast<std::ptrdiff_t>(off), z.begin() + static_cast<std::ptrdiff_t>(off + 1024));
        ASSERT_EQ(three.process(block.data(), block.size()), 128u);
        out.insert(out.end(), block.begin(), block.begin() + 128);
    }
    // Skips 64 outputs of start-up and fits at 500 000 / 8 = 62 500 Hz. A break at a block joint
    // would show as a lower signal-to-noise ratio.
    auto fit = bmtest::fitTone(std::span<const float>(out).subspan(64), 62'500, 1'000);
    EXPECT_NEAR(fit.amplitude, 0.3, 0.003);
    EXPECT_GT(fit.snrDb(), 60.0);
}

}  // namespace
}  // namespace bm
