// FractResampler: kernel, impulse delay, rates, the caller's capacity, block continuity.

#include "dsp/fract_resampler.h"

#include "dsp/signal_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace bm {
namespace {

TEST(FractResampler, KernelIsOneAtTheCentreAndZeroAtWholeSamples) {
    FractResampler r(16);
    EXPECT_EQ(r.kernelAt(140000), 1.0);
    for (int64_t k = 0; k <= 28; ++k) {
        if (k != 14) {
            EXPECT_LT(std::fabs(r.kernelAt(k * 10000)), 1e-15) << k;
        }
    }
    EXPECT_GT(r.kernelAt(135000), 0.6);
}

TEST(FractResampler, ImpulseComesOut14SamplesLaterAtRateOne) {
    FractResampler r(100);
    std::vector<float> in(100, 0.0f), out(200, -1.0f);
    in[0] = 1.0f;
    ASSERT_EQ(r.resample(in.data(), 100, out.data(), 200, 1.0), 100);
    for (int k = 0; k < 100; ++k) {
        if (k == 14) {
            EXPECT_EQ(out[14], 1.0f);
        } else {
            EXPECT_LT(std::fabs(out[size_t(k)]), 1e-15) << k;
        }
    }
}

struct RateCase {
    double rate;
    int64_t inputs;
    int64_t expectOutputs;
    double expectFloatTime;
};

TEST(FractResampler, OutputCountFollowsTheRate) {
    const RateCase cases[] = {{0.5, 1000, 2000, 0.0}, {2.0, 1000, 500, 0.0},
                              {1.0, 999, 999, 0.0}, {0.75, 10, 14, 0.5}};
    for (const auto& c : cases) {
        FractResampler r(4096);
        std::vector<float> in(size_t(c.inputs), 0.1f), out(4096);
        EXPECT_EQ(r.resample(in.data(), c.inputs, out.data(), 4096, c.rate), c.expectOutputs)
            << c.rate;
        EXPECT_DOUBLE_EQ(r.floatTime(), c.expectFloatTime) << c.rate;
    }
}

TEST(FractResampler, LongRunRateIsExactForADriftingRatio) {
    // 48 kHz to 44.1 kHz with a slight drift correction, in uneven blocks.
    FractResampler r(2048);
    const double rate = 48000.0 / 44100.0 * (1.0 + 25e-6);
    std::vector<float> in(2048, 0.0f), out(4096);
    int64_t inputs = 0, outputs = 0;
    for (int i = 0; i < 500; ++i) {
        const int64_t n = 1000 + (i * 131) % 1000;
        outputs += r.resample(in.data(), n, out.data(), 4096, rate);
        inputs += n;
    }
    EXPECT_NEAR(double(outputs), double(inputs) / rate, 1.0);
}

TEST(FractResampler, StopsAtTheCallersCapacityAndKeepsTheTiming) {
    FractResampler bounded(1000), free(1000);
    std::vector<float> in(1000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01 * double(i));
    std::vector<float> out(3000, 0.0f), ref(3000);
    out[1500] = 42.0f;  // guard just beyond the capacity
    EXPECT_EQ(bounded.resample(in.data(), 1000, out.data(), 1500, 0.5), 1500);
    EXPECT_EQ(out[1500], 42.0f);
    EXPECT_EQ(free.resample(in.data(), 1000, ref.data(), 3000, 0.5), 2000);
    EXPECT_EQ(bounded.floatTime(), free.floatTime());
    // The next call continues exactly where the unbounded one does.
    std::vector<float> a(3000), b(3000);
    ASSERT_EQ(bounded.resample(in.data(), 1000, a.data(), 3000, 0.5), 2000);
    ASSERT_EQ(free.resample(in.data(), 1000, b.data(), 3000, 0.5), 2000);
    EXPECT_EQ(a, b);
    EXPECT_EQ(bounded.resample(in.data(), 1000, a.data(), 0, 0.5), 0);
    // A rate so small that the outputs of one call cannot even be counted.
    FractResampler tiny(1000);
    EXPECT_EQ(tiny.resample(in.data(), 1000, a.data(), 3000, 1e-300), 3000);
    EXPECT_TRUE(std::isfinite(tiny.floatTime()));
    EXPECT_EQ(tiny.resample(in.data(), 1000, a.data(), 100, 1.0), 100);
}

TEST(FractResampler, InputBeyondCapacityIsIgnored) {
    FractResampler r(100);
    std::vector<float> in(500, 0.2f), out(1000);
    EXPECT_EQ(r.capacity(), 100);
    EXPECT_EQ(r.resample(in.data(), 500, out.data(), 1000, 1.0), 100);
}

TEST(FractResampler, BadCallsReturnNothing) {
    FractResampler r(100), empty(0);
    std::vector<float> in(100, 0.2f), out(1000);
    EXPECT_EQ(r.resample(in.data(), 0, out.data(), 1000, 1.0), 0);
    EXPECT_EQ(r.resample(in.data(), 100, out.data(), 1000, 0.0), 0);
    EXPECT_EQ(r.resample(in.data(), 100, out.data(), 1000, -1.0), 0);
    EXPECT_EQ(r.resample(in.data(), 100, out.data(), 1000, NAN), 0);
    EXPECT_EQ(r.resample(in.data(), 100, out.data(), 1000, INFINITY), 0);
    EXPECT_EQ(empty.resample(in.data(), 100, out.data(), 1000, 1.0), 0);
}

TEST(FractResampler, BlocksAndOneCallGiveTheSameOutputEvenWithShortBlocks) {
    std::vector<float> in(3000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(0.05 * double(i)) * 0.8);
    const double rate = 0.9173;
    FractResampler whole(3000), pieces(3000);
    std::vector<float> a(4000), b(4000);
    const int64_t na = whole.resample(in.data(), 3000, a.data(), 4000, rate);
    int64_t nb = 0, pos = 0;
    for (int64_t s : {5, 1, 27, 28, 29, 1000, 3, 1907}) {
        nb += pieces.resample(in.data() + pos, s, b.data() + nb, 4000 - nb, rate);
        pos += s;
    }
    ASSERT_EQ(pos, 3000);
    ASSERT_EQ(na, nb);
    // Positions are carried relative to each call's window, so their rounding may pick the
    // neighbouring kernel point (1/10000 sample): a difference of at most slope × 1e-4.
    for (int64_t i = 0; i < na; ++i) ASSERT_NEAR(a[size_t(i)], b[size_t(i)], 1e-5) << i;
}

TEST(FractResampler, ToneSurvivesUpsampling) {
    // A 1 kHz tone at 8 kHz resampled to 48 kHz is still a clean 1 kHz tone of the same level.
    FractResampler r(8000);
    std::vector<float> in(8000), out(60000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(0.5 * std::sin(2 * M_PI * 1000 * double(i) / 8000));
    const int64_t n = r.resample(in.data(), 8000, out.data(), 60000, 8000.0 / 48000.0);
    ASSERT_EQ(n, 48000);
    // Compare with the ideal tone, delayed by 14 input samples.
    double err = 0;
    for (int64_t m = 1000; m < 47000; ++m) {
        const double t = double(m) / 48000.0 - 14.0 / 8000.0;
        err = std::max(err, std::fabs(out[size_t(m)] - 0.5 * std::sin(2 * M_PI * 1000 * t)));
    }
    EXPECT_LT(err, 1e-3);
}

}  // namespace
}  // namespace bm
