#include "sources/usb/ddc_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <random>

#include "vector_widths.h"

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

namespace bm {
namespace {

// The down-converter as first built (double-precision rotating oscillator, direct-form half-band
// stages, float conversion with the block mean removed), kept here as the reference the faster
// chain must match. With `tableOscillator` it mixes as the chain does (a float phasor table
// turned by the exact phase at each anchor), so the chain must then match it bit for bit.
class ReferenceDDC {
public:
    ReferenceDDC(double tune, double fs, int decim, int tapCount, bool tableOscillator = false)
        : dphi_(-2 * M_PI * tune / fs), taps_(halfbandTaps(tapCount)), t_(static_cast<std::size_t>(tapCount)),
          table_(tableOscillator) {
        for (int d = decim; d > 1; d >>= 1) ++stages_;
        work_.assign(static_cast<std::size_t>(2 * stages_), {});
        hist_.assign(static_cast<std::size_t>(2 * stages_), 0);
    }
    void processInt16(const std::vector<std::int16_t>& raw, std::vector<float>& outI, std::vector<float>& outQ) {
        const std::size_t n = raw.size();
        std::vector<float> x(n);
        double sum = 0;
        for (std::size_t k = 0; k < n; ++k) sum += x[k] = static_cast<float>(raw[k]);
        const auto mean = static_cast<float>(sum / static_cast<double>(n));
        for (float& v : x) v -= mean;
        std::vector<float> i(n), q(n);
        const double p0 = phase_;
        for (std::size_t k0 = 0; k0 < n; k0 += 256) {
            const std::size_t k1 = std::min(n, k0 + 256);
            const double ph = std::fmod(p0 + static_cast<double>(k0) * dphi_, 2 * M_PI);
            double c = std::cos(ph), s = std::sin(ph);
            const double cd = std::cos(dphi_), sd = std::sin(dphi_);
            if (table_) {
                const auto cr = static_cast<float>(c), ci = static_cast<float>(s);
                for (std::size_t k = k0; k < k1; ++k) {
                    const double a = dphi_ * static_cast<double>(k - k0);
                    const auto tr = static_cast<float>(2.0 * std::cos(a)), ti = static_cast<float>(2.0 * std::sin(a));
                    i[k] = x[k] * (cr * tr - ci * ti);
                    q[k] = x[k] * (cr * ti + ci * tr);
                }
                continue;
            }
            for (std::size_t k = k0; k < k1; ++k) {
                i[k] = static_cast<float>(2.0 * c) * x[k];
                q[k] = static_cast<float>(2.0 * s) * x[k];
                const double nc = c * cd - s * sd;
                s = s * cd + c * sd;
                c = nc;
            }
        }
        phase_ = std::fmod(p0 + dphi_ * static_cast<double>(n), 2 * M_PI);
        for (int st = 0; st < stages_; ++st) {
            i = decimate(2 * st, i);
            q = decimate(2 * st + 1, q);
        }
        outI.insert(outI.end(), i.begin(), i.end());
        outQ.insert(outQ.end(), q.begin(), q.end());
    }

    void retune(double tune, double fs) { dphi_ = -2 * M_PI * tune / fs; }

private:
    std::vector<float> decimate(int which, const std::vector<float>& in) {
        auto& w = work_[static_cast<std::size_t>(which)];
        auto& hist = hist_[static_cast<std::size_t>(which)];
        w.resize(hist);
        w.insert(w.end(), in.begin(), in.end());
        const std::size_t len = w.size();
        if (len < t_) {
            hist = len;
            return {};
        }
        const std::size_t count = (len - t_) / 2 + 1, c = (t_ - 1) / 2;
        std::vector<float> y(count);
        for (std::size_t j = 0; j < count; ++j) y[j] = taps_[c] * w[2 * j + c];
        for (std::size_t d = 1; d <= c; d += 2)
            for (std::size_t j = 0; j < count; ++j) y[j] += taps_[c + d] * (w[2 * j + c - d] + w[2 * j + c + d]);
        hist = len - 2 * count;
        w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(2 * count));
        return y;
    }
    double dphi_, phase_ = 0;
    std::vector<float> taps_;
    std::size_t t_;
    bool table_;
    int stages_ = 0;
    std::vector<std::vector<float>> work_;
    std::vector<std::size_t> hist_;
};

// ADC blocks of the given lengths: two tones on a DC offset, with full-scale peaks.
std::vector<std::vector<std::int16_t>> adcBlocks(std::initializer_list<std::size_t> lengths) {
    std::vector<std::vector<std::int16_t>> blocks;
    std::uint64_t t = 0;
    for (std::size_t len : lengths) {
        std::vector<std::int16_t> b(len);
        for (auto& v : b) {
            const double s = 300 + 12000 * std::cos(2 * M_PI * 7.1013e6 * static_cast<double>(t) / 80e6) +
                             9000 * std::sin(2 * M_PI * 3.3e6 * static_cast<double>(t) / 80e6 + 0.3);
            v = static_cast<std::int16_t>(std::clamp(std::lround(s), -32768L, 32767L));
            ++t;
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

// The blocks through both chains, both retuned the same way before block `retuneAt` (only the
// oscillator step changes); their outputs gathered.
void runBoth(const std::vector<std::vector<std::int16_t>>& blocks, std::size_t retuneAt, ReferenceDDC& ref,
             DDCChain& ddc, std::vector<float>& ri, std::vector<float>& rq, std::vector<float>& ni,
             std::vector<float>& nq) {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (b == retuneAt) {
            ddc.setTune(3.3e6);
            ref.retune(3.3e6, 80e6);
        }
        ref.processInt16(blocks[b], ri, rq);
        ddc.processInt16(blocks[b], [&](std::span<const float> i, std::span<const float> q) {
            ni.insert(ni.end(), i.begin(), i.end());
            nq.insert(nq.end(), q.begin(), q.end());
        });
    }
}

// The same ADC blocks (a retune between blocks) through both chains at every output rate: the
// outputs agree to a small fraction of one output LSB.
TEST(DDCChain, MatchesTheReferenceChainAtEveryRate) {
    const auto blocks = adcBlocks({65536u, 4097u, 65536u, 31u, 65536u});
    for (int decim = 2; decim <= 128; decim *= 2) {
        ReferenceDDC ref(7.1e6, 80e6, decim, 63);
        DDCChain ddc(7.1e6, 80e6, decim, 63);
        std::vector<float> ri, rq, ni, nq;
        runBoth(blocks, 3, ref, ddc, ri, rq, ni, nq);
        ASSERT_EQ(ni.size(), ri.size()) << decim;
        ASSERT_GT(ni.size(), 100u) << decim;
        float worst = 0, peak = 0;
        for (std::size_t k = 0; k < ni.size(); ++k) {
            worst = std::max({worst, std::abs(ni[k] - ri[k]), std::abs(nq[k] - rq[k])});
            peak = std::max({peak, std::abs(ri[k]), std::abs(rq[k])});
        }
        EXPECT_GT(peak, 5000.f) << decim;
        EXPECT_LT(worst, 0.05f) << "decimation " << decim;
    }
}

// Mixed as the chain mixes, the reference's direct form gives the chain's output bit for bit:
// slicing a block, blocks of every length (a real bulk read's among them, and blocks longer than
// any before, which must not drop the filters' history) and a retune change nothing.
TEST(DDCChain, EqualsTheDirectFormBitForBit) {
    const auto blocks = adcBlocks({31u, 4097u, 262144u, 1u, 65536u, 300000u});
    for (int decim = 2; decim <= 128; decim *= 2) {
        ReferenceDDC ref(7.1e6, 80e6, decim, 63, true);
        DDCChain ddc(7.1e6, 80e6, decim, 63);
        std::vector<float> ri, rq, ni, nq;
        runBoth(blocks, 4, ref, ddc, ri, rq, ni, nq);
        ASSERT_EQ(ni.size(), ri.size()) << decim;
        std::size_t differ = 0;
        for (std::size_t k = 0; k < ni.size(); ++k) differ += ni[k] != ri[k] || nq[k] != rq[k];
        EXPECT_EQ(differ, 0u) << "decimation " << decim << ", " << ni.size() << " outputs";
    }
}

using bmtest::atEveryVectorWidth;

// Every width gives the direct form's output bit for bit, tails of every length among them.
TEST(DDCChain, EveryVectorWidthEqualsTheDirectForm) {
    const auto blocks = adcBlocks({31u, 4097u, 70001u, 1u, 65536u, 262144u});
    atEveryVectorWidth([&](int width) {
        for (int decim = 2; decim <= 128; decim *= 4) {
            ReferenceDDC ref(7.1e6, 80e6, decim, 63, true);
            DDCChain ddc(7.1e6, 80e6, decim, 63);
            std::vector<float> ri, rq, ni, nq;
            runBoth(blocks, 2, ref, ddc, ri, rq, ni, nq);
            ASSERT_EQ(ni.size(), ri.size()) << width << " " << decim;
            EXPECT_TRUE(ni == ri && nq == rq) << "width " << width << ", decimation " << decim;
        }
    });
}

// Float input goes its own way into the mixer; with no mean to take off it must mix exactly as the
// same ADC values do.
TEST(DDCChain, FloatInputEqualsInt16InputWithoutMean) {
    std::vector<std::int16_t> adc(70001);
    for (std::size_t k = 0; k + 1 < adc.size(); k += 2) {
        adc[k] = static_cast<std::int16_t>(std::lround(12000 * std::cos(0.37 * static_cast<double>(k))));
        adc[k + 1] = static_cast<std::int16_t>(-adc[k]);
    }
    const std::vector<float> x(adc.begin(), adc.end());
    atEveryVectorWidth([&](int width) {
        DDCChain a(7.1e6, 80e6, 8, 63), b(7.1e6, 80e6, 8, 63);
        std::vector<float> ai, aq, bi, bq;
        a.processInt16(adc, [&](std::span<const float> i, std::span<const float> q) {
            ai.assign(i.begin(), i.end());
            aq.assign(q.begin(), q.end());
        });
        b.process(x, [&](std::span<const float> i, std::span<const float> q) {
            bi.assign(i.begin(), i.end());
            bq.assign(q.begin(), q.end());
        });
        ASSERT_GT(ai.size(), 8000u);
        EXPECT_TRUE(ai == bi && aq == bq) << "width " << width;
    });
}

// The oscillator's phasor at each anchor is the floats std::cos and std::sin give, bit for bit, at
// every vector width: over random phases within ±2π, beside every multiple of π/4, at the edges
// of the fast range and beyond it, and at two phases whose cosine or sine lies so near a float
// rounding boundary that only libm may decide it.
TEST(FloatCosSin, GivesLibmsFloatsAtEveryWidth) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> phase = {0x1.a8aef22c2af8p-1, -0x1.f41274b5c8f9bp+1, 0.0, -0.0, 6.9999999, -6.9999999, 7.0,
                                 -7.0, 123456.789, 1e10, -3.3e15, 1e300, inf, -inf, std::nan("")};
    std::mt19937_64 random(20261216);
    std::uniform_real_distribution<double> within(-2 * M_PI, 2 * M_PI);
    for (int k = 0; k < 1000000; ++k) phase.push_back(within(random));
    for (int q = -8; q <= 8; ++q) {
        double up = q * M_PI / 4, down = up;
        for (int s = 0; s < 1000; ++s) {
            phase.push_back(up);
            phase.push_back(down);
            up = std::nextafter(up, 10.0);
            down = std::nextafter(down, -10.0);
        }
    }
    atEveryVectorWidth([&](int width) {
        std::vector<float> re(phase.size()), im(phase.size());
        floatCosSin(phase, re, im);
        std::size_t differ = 0;
        for (std::size_t k = 0; k < phase.size(); ++k) {
            const auto c = static_cast<float>(std::cos(phase[k])), s = static_cast<float>(std::sin(phase[k]));
            const bool same = std::bit_cast<std::uint32_t>(re[k]) == std::bit_cast<std::uint32_t>(c) &&
                              std::bit_cast<std::uint32_t>(im[k]) == std::bit_cast<std::uint32_t>(s);
            if (!same && differ++ < 5)
                ADD_FAILURE() << std::hexfloat << "phase " << phase[k] << " gives " << re[k] << ", " << im[k]
                              << " for " << c << ", " << s << " (width " << std::dec << width << ")";
        }
        EXPECT_EQ(differ, 0u) << "width " << width;
    });
}

}  // namespace
}  // namespace bm
