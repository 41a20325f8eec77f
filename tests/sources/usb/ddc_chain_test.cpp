#include "sources/usb/ddc_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numeric>

namespace bm {
namespace {

TEST(HalfbandTaps, ShapeOf63Taps) {
    const auto t = halfbandTaps(63);
    ASSERT_EQ(t.size(), 63u);
    EXPECT_NEAR(t[31], 0.5000003f, 2e-7f);
    EXPECT_NEAR(t[30], 0.3169722f, 2e-7f);
    EXPECT_FLOAT_EQ(t[30], t[32]);
    for (int d = 2; d <= 30; d += 2) EXPECT_NEAR(t[static_cast<std::size_t>(31 + d)], 0.f, 1e-8f) << d;
    EXPECT_NEAR(t[0], 0.f, 1e-8f);
    EXPECT_NEAR(std::accumulate(t.begin(), t.end(), 0.0), 1.0, 1e-6);
}

TEST(DDCChain, OutputCountsKeepSamplePhaseAcrossBlocks) {
    DDCChain ddc(1e6, 80e6, 2, 63);
    std::vector<float> x(262144, 1.f);
    std::vector<std::size_t> counts;
    auto emit = [&](std::span<const float> i, std::span<const float>) { counts.push_back(i.size()); };
    ddc.process(x, emit);
    ddc.process(x, emit);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], 131041u);
    EXPECT_EQ(counts[1], 131072u);
}

TEST(DDCChain, ShortBlockWaitsInTheHistory) {
    DDCChain ddc(0, 80e6, 2, 63);
    std::vector<std::size_t> counts;
    auto emit = [&](std::span<const float> i, std::span<const float>) { counts.push_back(i.size()); };
    std::vector<float> big(4096, 1.f), one(1, 1.f);
    ddc.process(big, emit);  // leaves 62 samples of history
    ddc.process(one, emit);  // 63: one output, 61 left
    ddc.process(one, emit);  // 62: too short, no call
    ddc.process(one, emit);  // 63 again
    EXPECT_EQ(counts, (std::vector<std::size_t>{2017, 1, 1}));
}

struct ToneCase {
    double tune, offset;
    int decim;
};

class DDCTone : public ::testing::TestWithParam<ToneCase> {};

// A real tone of amplitude A at tune + offset comes out as a complex tone at +offset with
// amplitude A, at fs / decim.
TEST_P(DDCTone, FrequencyLevelAndRate) {
    const auto [tune, offset, decim] = GetParam();
    const double fs = 80e6, amp = 1000;
    DDCChain ddc(tune, fs, decim, 63);
    std::vector<std::complex<double>> out;
    std::size_t inputs = 0;
    const std::size_t block = 65536;
    std::vector<float> x(block);
    for (int b = 0; b < 16; ++b) {
        for (std::size_t k = 0; k < block; ++k, ++inputs)
            x[k] = static_cast<float>(amp * std::cos(2 * M_PI * (tune + offset) * static_cast<double>(inputs) / fs));
        ddc.process(x, [&](std::span<const float> i, std::span<const float> q) {
            for (std::size_t k = 0; k < i.size(); ++k) out.emplace_back(i[k], q[k]);
        });
    }
    // Rate: one output per `decim` inputs once the filters have filled.
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(inputs) / decim, 63.0);
    const std::size_t skip = 200;  // filter start-up
    double level = 0, turn = 0;
    for (std::size_t k = skip; k + 1 < out.size(); ++k) {
        level += std::abs(out[k]);
        turn += std::arg(out[k + 1] * std::conj(out[k]));
    }
    const double n = static_cast<double>(out.size() - skip - 1);
    EXPECT_NEAR(level / n, amp, amp * 1e-3);
    const double measured = turn / n / (2 * M_PI) * fs / decim;
    EXPECT_NEAR(measured, offset, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, DDCTone,
                         ::testing::Values(ToneCase{7.1e6, 100e3, 32}, ToneCase{14.2e6, -250e3, 32},
                                           ToneCase{3.5e6, 1e6, 8}, ToneCase{10e6, 3e3, 128}));

TEST(DDCChain, RetuneKeepsPhaseAndTuneZeroMixesToTwiceInput) {
    DDCChain ddc(1e6, 80e6, 2, 63);
    std::vector<float> x(1000, 0.f);
    ddc.process(x, [](auto, auto) {});
    const double expected = std::fmod(-2 * M_PI * 1e6 / 80e6 * 1000, 2 * M_PI);
    EXPECT_NEAR(ddc.phase(), expected, 1e-9);
    ddc.setTune(2e6);
    ddc.process(x, [](auto, auto) {});
    EXPECT_NEAR(ddc.phase(), std::fmod(expected - 2 * M_PI * 2e6 / 80e6 * 1000, 2 * M_PI), 1e-9);

    // Tune 0: a DC input of 1 leaves every stage as 2 on I and 0 on Q.
    DDCChain dc(0, 80e6, 2, 63);
    std::vector<float> ones(512, 1.f);
    dc.process(ones, [](std::span<const float> i, std::span<const float> q) {
        EXPECT_NEAR(i[10], 2.f, 1e-5f);
        EXPECT_EQ(q[10], 0.f);
    });
}

}  // namespace
}  // namespace bm
