// The shared decimating front end: the factor per rate, the band kept and what would fold onto
// it stopped, block-size independence, and how the two channels are served by it.

#include "decoders/ais/ais_channels.h"
#include "decoders/ais/ais_front_end.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

using bm::AISChannels;
using bm::AISFrontEnd;

TEST(AisFrontEnd, DecimationPerRate) {
    struct Case {
        double rate;
        int decimation;
    };
    const Case cases[] = {
        {96'000, 1},       // nothing to gain: the demodulators take the stream as it is
        {191'999, 1},      //
        {192'000, 2},      //
        {240'000, 2},      // 120 kS/s
        {2'048'000, 21},   // 3 x 7, 97.5 kS/s
        {2'400'000, 25},   // 5 x 5, 96 kS/s
        {2'500'000, 25},   // 26 = 2 x 13 passed over: 100 kS/s
        {10'000'000, 100}, // 104 = 8 x 13 passed over: 100 kS/s
        {61'440'000, 640},
        {std::numeric_limits<double>::infinity(), 1},
        {std::numeric_limits<double>::quiet_NaN(), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(AISFrontEnd::decimationFor(c.rate, 96'000), c.decimation) << c.rate;
    const AISFrontEnd fe(2'400'000, 0, 37'500, 96'000);
    EXPECT_EQ(fe.description(), "1/25 front end (23+83 taps) to 96000 Hz");
    EXPECT_DOUBLE_EQ(fe.outputRate, 96'000);
}

// Gain of a tone at `hz` after the front end, in dB (the tone's power at the output against the
// input's, after the filters have filled).
double gainDb(AISFrontEnd& fe, double hz) {
    const size_t n = static_cast<size_t>(fe.inputRate * 0.02);
    std::vector<float> in(2 * n), out;
    for (size_t k = 0; k < n; ++k) {
        const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(k) / fe.inputRate;
        in[2 * k] = static_cast<float>(std::cos(ph));
        in[2 * k + 1] = static_cast<float>(std::sin(ph));
    }
    fe.process(in.data(), n, out);
    double power = 0.0;
    const size_t skip = out.size() / 4;  // the filters filling
    for (size_t k = skip; k < out.size(); ++k) power += static_cast<double>(out[k]) * out[k];
    return 10.0 * std::log10(power / static_cast<double>((out.size() - skip) / 2));
}

TEST(AisFrontEnd, KeepsTheBandAndStopsWhatWouldFoldOntoIt) {
    struct Case {
        double centre, toneHz;
        bool kept;
    };
    // Channels at ±25 kHz (band ±37.5 kHz) from 2.4 MS/s to 96 kS/s: what lies 96 kHz from a
    // channel lands on it.
    const Case cases[] = {
        {0, 25'000, true},  {0, -32'000, true},   {0, 0, true},
        {0, 71'000, false}, {0, -121'000, false}, {0, 500'000, false}, {0, -1'100'000, false},
        // A band centred off the tuned frequency: the mixer moves it to zero first.
        {-400'000, -400'000 + 20'000, true}, {-400'000, -400'000 + 96'000 - 20'000, false}, {-400'000, 0, false},
    };
    for (const auto& c : cases) {
        AISFrontEnd fe(2'400'000, c.centre, 37'500, 96'000);
        const double g = gainDb(fe, c.toneHz);
        if (c.kept) EXPECT_NEAR(g, 0.0, 0.05) << c.centre << " " << c.toneHz;
        else EXPECT_LT(g, -58.0) << c.centre << " " << c.toneHz;
    }
}

TEST(AisFrontEnd, BlocksOfAnySizeGiveTheSameOutput) {
    const size_t n = 60'000;
    std::vector<float> in(2 * n);
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 0.1f);
    for (auto& v : in) v = g(rng);
    AISFrontEnd whole(2'400'000, -12'000, 37'500, 96'000), pieces(2'400'000, -12'000, 37'500, 96'000);
    std::vector<float> a, b;
    whole.process(in.data(), n, a);
    std::uniform_int_distribution<size_t> len(0, 700);
    for (size_t pos = 0; pos < n;) {
        const size_t k = std::min(len(rng), n - pos);
        pieces.process(in.data() + 2 * pos, k, b);
        pos += k;
    }
    ASSERT_EQ(a.size(), 2 * n / 25);
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) ASSERT_EQ(a[k], b[k]) << k;
}

TEST(AisChannels, ChainPerRateAndChannels) {
    struct Case {
        double rate, a, b;
        const char* description;
        double demodRate;
    };
    const Case cases[] = {
        {96'000, -25'000, 25'000, "no pre, 89-tap channel, 48000 Hz, 5.0000 sps", 48'000},
        {2'400'000, -25'000, 25'000, "1/25 front end (23+83 taps) to 96000 Hz, no pre, 89-tap channel, 48000 Hz, 5.0000 sps",
         48'000},
        // Channels 900 kHz apart: a front end around each.
        {2'400'000, -400'000, 500'000,
         "per channel 1/25 front end (21+25 taps) to 96000 Hz, no pre, 89-tap channel, 48000 Hz, 5.0000 sps", 48'000},
    };
    for (const auto& c : cases) {
        const AISChannels ch(c.rate, c.a, c.b);
        EXPECT_EQ(ch.description(), c.description) << c.rate;
        EXPECT_DOUBLE_EQ(ch.demodA->workingRate, c.demodRate);
        EXPECT_DOUBLE_EQ(ch.demodB->workingRate, c.demodRate);
        EXPECT_EQ(ch.demodA->channel, 'A');
        EXPECT_EQ(ch.demodB->channel, 'B');
    }
}

}  // namespace
