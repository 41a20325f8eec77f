// FFTProcessor and the window generators: levels, bin placement, floors, the test spectrum,
// set-up on change, and processors made on several threads at once.

#include "dsp/fft_processor.h"
#include "dsp/fft_window.h"

#include "dsp/signal_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace bm {
namespace {

using testsignal::complexTone;

// Index of the largest level. Among equal values the first wins, and an empty vector gives 0, so
// callers check the size where that matters.
int argmax(const std::vector<float>& v) {
    return int(std::max_element(v.begin(), v.end()) - v.begin());
}

// A window and the level a full-scale tone must read through it. A mean of 0.42, for example,
// lowers the tone by about 7.5 dB.
struct ToneLevelCase {
    WindowType window;
    double expectDb;  // 20·log10 of the window's mean (coherent gain)
};

TEST(FFTProcessor, FullScaleToneOnABinReadsTheWindowsCoherentGain) {
    const ToneLevelCase cases[] = {
        {WindowType::rectangular, 0.0},
        {WindowType::hann, 20 * std::log10(0.5)},      // −6.02 dB
        {WindowType::hamming, 20 * std::log10(0.54)},
        {WindowType::blackman, 20 * std::log10(0.42)},
        {WindowType::flatTop, 20 * std::log10(0.21557895)},
    };
    const int n = 4096;
    const int bin = 300;  // +300 bins: index n/2 + 300
    // With the sample rate set to n, a frequency in Hz is also a bin number, so the tone falls
    // exactly on bin 300 and loses nothing between bins.
    const auto tone = complexTone(n, bin, n);
    // One processor serves all the windows, so each pass also checks that changing the window
    // replaces the previous coefficients.
    FFTProcessor fft(n);
    for (const auto& c : cases) {
        const auto db = fft.processIQ(tone.data(), n, c.window);
        ASSERT_EQ(db.size(), size_t(n));
        EXPECT_EQ(argmax(db), n / 2 + bin) << rawValue(c.window);
        // Symmetric windows sum to slightly more than N·a0; allow for it.
        EXPECT_NEAR(db[size_t(n / 2 + bin)], c.expectDb, 0.01) << rawValue(c.window);
    }
}

TEST(FFTProcessor, DcIsInTheMiddleAndMinusHalfTheRateFirst) {
    const int n = 1024;
    FFTProcessor fft(n);
    std::vector<float> dc(2 * n);
    // Only the real parts are set, which makes a constant 0.5 + 0j: 20·log10(0.5) = -6.02 dB.
    for (int i = 0; i < n; ++i) dc[size_t(2 * i)] = 0.5f;
    auto db = fft.processIQ(dc.data(), n, WindowType::rectangular);
    EXPECT_EQ(argmax(db), n / 2);
    EXPECT_NEAR(db[size_t(n / 2)], 20 * std::log10(0.5), 1e-3);

    // Levels are ordered from -n/2 upwards, so the tone at minus half the rate belongs at index 0.
    const auto nyquist = complexTone(n, -n / 2.0, n);  // −fs/2
    db = fft.processIQ(nyquist.data(), n, WindowType::rectangular);
    EXPECT_EQ(argmax(db), 0);
    EXPECT_NEAR(db[0], 0.0, 1e-3);
}

TEST(FFTProcessor, ZeroBlockReadsTheFloorNotMinusInfinity) {
    for (int n : {256, 4096}) {
        FFTProcessor fft(n);
        std::vector<float> zeros(size_t(2 * n), 0.0f);
        const auto db = fft.processIQ(zeros.data(), n, WindowType::hann);
        // The power is held at 1e-20 or more, which is -200 dB, and the scaling by N comes after
        // that. The floor therefore depends on the size: about -248.2 dB for 256 points and -272.2
        // for 4096.
        const float expect = float(-200.0 - 20.0 * std::log10(double(n)));
        for (float v : db) ASSERT_NEAR(v, expect, 1e-3) << n;
    }
    EXPECT_NEAR(-200.0 - 20.0 * std::log10(4096.0), -272.25, 0.01);
}

TEST(FFTProcessor, LevelsMatchAReferenceDftAcrossTheRange) {
    // Two tones 80 dB apart plus a DC offset, against a direct DFT in double precision.
    const int n = 256;
    auto x = complexTone(n, 17, n, 0.9);
    // Half a bin off the grid, so this tone leaks into its neighbours and many bins carry a level
    // worth comparing.
    const auto weak = complexTone(n, -60.5, n, 0.9e-4);
    // Even indices are the real parts, so the offset is 0.01 + 0j.
    for (size_t i = 0; i < x.size(); ++i) x[i] += weak[i] + (i % 2 == 0 ? 0.01f : 0.0f);
    FFTProcessor fft(n);
    const auto db = fft.processIQ(x.data(), n, WindowType::blackmanHarris);
    // The reference uses the library's own window, so a difference below points to the transform
    // or the scaling. The coefficients have their own tests further down.
    const auto w = makeWindow(WindowType::blackmanHarris, n);
    for (int k = 0; k < n; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < n; ++i) {
            const double a = -2 * M_PI * double(k) * i / n;
            // Each windowed sample is multiplied by e^{ja}, with a negative for a forward
            // transform; the next two sums are the real and imaginary parts of that product.
            const double xr = double(x[size_t(2 * i)]) * w[size_t(i)];
            const double xi = double(x[size_t(2 * i + 1)]) * w[size_t(i)];
            re += xr * std::cos(a) - xi * std::sin(a);
            im += xr * std::sin(a) + xi * std::cos(a);
        }
        // The same limit and the same order as in the processor: clamp the raw power first, then
        // take off 20·log10(n).
        const double ref = 10 * std::log10(std::max(re * re + im * im, 1e-20)) - 20 * std::log10(n);
        // Single-precision rounding (which depends on the plan FFTW picks) reaches about
        // −170 dB; compare where it cannot move a level by 0.01 dB.
        if (ref > -100) {
            // The direct DFT counts bins from 0, while the levels start at minus half the rate.
            // Bin 0 is found at index 128 and bin 128 at index 0.
            ASSERT_NEAR(db[size_t((k + n / 2) % n)], ref, 0.01) << k;
        }
    }
}

// The constructor alone must leave a usable set-up with the Hann window. A call with another size
// or window then replaces it, and the reported size, log2 and coefficients must all follow: 4096
// gives 12, 2048 gives 11.
TEST(FFTProcessor, NewSizeOrWindowRebuildsTheSetup) {
    FFTProcessor fft(4096);
    EXPECT_EQ(fft.fftSize(), 4096);
    EXPECT_EQ(fft.log2n(), 12u);
    EXPECT_EQ(fft.currentWindowType(), WindowType::hann);
    EXPECT_TRUE(fft.hasSetup());
    const auto tone = complexTone(2048, 10, 2048);
    const auto db = fft.processIQ(tone.data(), 2048, WindowType::kaiser);
    EXPECT_EQ(db.size(), 2048u);
    EXPECT_EQ(fft.fftSize(), 2048);
    EXPECT_EQ(fft.log2n(), 11u);
    EXPECT_EQ(fft.currentWindowType(), WindowType::kaiser);
    EXPECT_EQ(fft.window(), makeWindow(WindowType::kaiser, 2048));
    EXPECT_EQ(fft.processIQ(tone.data(), 2048, WindowType::kaiser), db) << "same set-up again";
}

// Unlike the levels, these values are not divided by N and not reordered: a constant 1 sums to 512
// and stands in bin 0, not in the middle.
TEST(FFTProcessor, ComplexBinsAreRawAndUnshifted) {
    const int n = 512;
    FFTProcessor fft(n);
    std::vector<float> dc(2 * n);
    for (int i = 0; i < n; ++i) dc[size_t(2 * i)] = 1.0f;
    auto bins = fft.processIQComplex(dc.data(), n, WindowType::rectangular);
    ASSERT_EQ(bins.real.size(), size_t(n));
    EXPECT_NEAR(bins.real[0], float(n), 1e-3);
    EXPECT_NEAR(bins.imag[0], 0.0f, 1e-3);
    EXPECT_NEAR(bins.real[1], 0.0f, 1e-3);
    // On its own bin the tone's turning cancels and every term is +j, so the sum is 512j. This
    // fixes the sign of the phase, which a level in dB cannot show.
    const auto tone = complexTone(n, 5, n, 1.0, M_PI / 2);  // starts at +j
    bins = fft.processIQComplex(tone.data(), n, WindowType::rectangular);
    EXPECT_NEAR(bins.real[5], 0.0f, 1e-2);
    EXPECT_NEAR(bins.imag[5], float(n), 1e-2);
}

TEST(FFTProcessor, EmptyCountGivesNoLevels) {
    FFTProcessor fft(1024);
    // Two floats, enough for one sample, give the calls a real address although the count is 0.
    std::vector<float> none(2);
    EXPECT_TRUE(fft.processIQ(none.data(), 0, WindowType::hann).empty());
    // The constructor made a set-up for 1024; a count of 0 replaces it with none instead of
    // keeping the old one.
    EXPECT_FALSE(fft.hasSetup());
    const auto bins = fft.processIQComplex(none.data(), 0, WindowType::hann);
    EXPECT_TRUE(bins.real.empty());
}

TEST(FFTProcessor, TestSpectrumTonesAndPhase) {
    FFTProcessor fft(4096);
    // Passed by reference: the call starts the strong tone at this phase and leaves in it the
    // phase for the next block.
    double phase = 0.5;
    const auto db = fft.generateTestSpectrum(4096, 1e6, 100e6, phase, WindowType::hann);
    ASSERT_EQ(db.size(), 4096u);
    // +100 kHz at 2048 + 409.6, −200 kHz at 2048 − 819.2.
    const int strong = argmax(db);
    // The tone lies at 2457.6, between two bins, so either neighbour may be the peak. In the same
    // way the weak one lies at 1228.8.
    EXPECT_TRUE(strong == 2457 || strong == 2458) << strong;
    // Only the half below DC is searched, because the strong tone above it would otherwise win
    // again.
    const std::vector<float> lower(db.begin(), db.begin() + 2048);
    const int weak = argmax(lower);
    EXPECT_TRUE(weak == 1228 || weak == 1229) << weak;
    // −3 dB and −26 dB tones, less the Hann gain (6 dB) and up to 1.5 dB of scalloping.
    EXPECT_NEAR(db[size_t(strong)], -3.0 - 6.02 - 0.7, 0.9);
    EXPECT_NEAR(db[size_t(weak)], -26.0 - 6.02 - 0.7, 0.9);
    // The noise floor sits far below, around −110 dB per bin.
    EXPECT_LT(db[100], -90.0f);
    const double w1 = 2 * M_PI * 100000 / 1e6;
    // One block makes 409.6 turns of the strong tone; the phase handed back is what remains after
    // whole turns are removed.
    EXPECT_NEAR(phase, std::fmod(0.5 + w1 * 4096, 2 * M_PI), 1e-12);
}

// The test signal's two tones come from turned phasors: around each tone its spectrum is the
// one exact sines and cosines give (its noise is its own), over blocks of a running phase.
TEST(FFTProcessor, TestSpectrumTonesAreThoseOfExactSines) {
    // 1000 is not a power of two, so the comparison also covers such a length.
    for (const int n : {1000, 4096, 65536}) {
        SCOPED_TRACE(n);
        FFTProcessor fft(n), reference(n);
        const double rate = 2.4e6, w1 = 2 * M_PI * 100000 / rate, w2 = 2 * M_PI * 200000 / rate;
        // Close to a full turn, so the phase has to wrap within the first block. Both copies start
        // equal and are advanced separately, one by the processor and one by the formula below.
        double phase = 5.9, referencePhase = 5.9;
        std::vector<float> block(size_t(2 * n));
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < n; ++i) {
                // Only the strong tone's phase is carried between blocks. The weak one starts each
                // block at 2.1 times that value, so the reference must use the same factor, or
                // their relative phase would differ.
                const double t1 = referencePhase + w1 * i, t2 = 2.1 * referencePhase - w2 * i;
                block[size_t(2 * i)] = static_cast<float>(0.707 * std::cos(t1) + 0.05 * std::cos(t2));
                block[size_t(2 * i + 1)] = static_cast<float>(0.707 * std::sin(t1) + 0.05 * std::sin(t2));
            }
            referencePhase = std::fmod(referencePhase + w1 * n, 2 * M_PI);
            const auto expected = reference.processIQ(block.data(), n, WindowType::hann);
            const auto db = fft.generateTestSpectrum(n, rate, 100e6, phase, WindowType::hann);
            ASSERT_EQ(db.size(), expected.size());
            // The strong tone (+100 kHz) and the bins beside it, and the weak one's peak (-200 kHz),
            // each within six times what the noise moves them by.
            auto binOf = [&](double hz) { return n / 2 + static_cast<int>(std::lround(hz / rate * n)); };
            const int strong = binOf(100e3), weak = binOf(-200e3);
            for (int k = strong - 2; k <= strong + 2; ++k)
                EXPECT_NEAR(db[size_t(k)], expected[size_t(k)], 0.15) << "round " << round << ", bin " << k;
            EXPECT_NEAR(db[size_t(weak)], expected[size_t(weak)], 0.1) << "round " << round;
            EXPECT_DOUBLE_EQ(phase, referencePhase);
        }
    }
}

TEST(FFTProcessor, ProcessorsMadeOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The starting value -1 cannot pass the check, where peaks run from 1 to 8.
    std::vector<int> peaks(8, -1);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &peaks] {
            // Four sizes, 256 to 2048, each used by two threads, so both equal and different sizes
            // are set up at the same time.
            const int n = 256 << (t % 4);
            const auto tone = complexTone(n, t + 1, n);
            for (int round = 0; round < 5; ++round) {
                // Made anew in each round, so that processors are built and destroyed while other
                // threads transform.
                FFTProcessor fft(n);
                const auto db = fft.processIQ(tone.data(), n, WindowType::rectangular);
                peaks[size_t(t)] = argmax(db) - n / 2;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(peaks[size_t(t)], t + 1);
}

// ---- Windows ------------------------------------------------------------------------------------

struct WindowValueCase {
    WindowType type;
    int n, i;
    double expect;
};

TEST(FFTWindow, CoefficientsFollowTheirFormulas) {
    // The Kaiser window is scaled by the Bessel function I0 at its shape value, here 9. Its ends
    // are therefore 1/I0(9), while the middle is 1.
    const double i0of9 = std::cyl_bessel_i(0.0, 9.0);
    // Lengths fit the two forms. The periodic windows use 8 points and reach their maximum at
    // index 4, half the length. The symmetric ones use 9, so that index 4 is the true middle and
    // indices 0 and 8 are the ends.
    const WindowValueCase cases[] = {
        {WindowType::rectangular, 8, 3, 1.0},
        {WindowType::hann, 8, 0, 0.0},
        {WindowType::hann, 8, 2, 0.5},
        {WindowType::hann, 8, 4, 1.0},
        {WindowType::hamming, 8, 0, 0.08},
        {WindowType::blackman, 8, 0, 0.0},
        {WindowType::blackman, 8, 4, 1.0},
        {WindowType::blackmanHarris, 9, 0, 0.35875 - 0.48829 + 0.14128 - 0.01168},
        {WindowType::blackmanHarris, 9, 4, 1.0},
        {WindowType::blackmanNuttall, 9, 8, 0.3635819 - 0.4891775 + 0.1365995 - 0.0106411},
        {WindowType::nuttall, 9, 4, 1.0},
        {WindowType::flatTop, 9, 4, 0.21557895 + 0.41663158 + 0.277263158 + 0.083578947 + 0.006947368},
        {WindowType::flatTop, 9, 0, 0.21557895 - 0.41663158 + 0.277263158 - 0.083578947 + 0.006947368},
        {WindowType::kaiser, 9, 0, 1.0 / i0of9},
        {WindowType::kaiser, 9, 4, 1.0},
        {WindowType::gaussian, 9, 0, std::exp(-0.5 * 2.5 * 2.5)},
        {WindowType::gaussian, 9, 4, 1.0},
    };
    for (const auto& c : cases) {
        const auto w = makeWindow(c.type, c.n);
        ASSERT_EQ(w.size(), size_t(c.n));
        EXPECT_NEAR(w[size_t(c.i)], c.expect, 2e-6) << rawValue(c.type) << " i=" << c.i;
    }
}

TEST(FFTWindow, PeriodicAndSymmetricForms) {
    const int n = 64;
    for (WindowType t : {WindowType::hann, WindowType::hamming, WindowType::blackman}) {
        const auto w = makeWindow(t, n);
        // A periodic window divides by n, so index i mirrors n - i. Index 0 has no partner inside
        // the array, which is why the loop starts at 1.
        for (int i = 1; i < n; ++i) ASSERT_NEAR(w[size_t(i)], w[size_t(n - i)], 1e-6) << rawValue(t);
    }
    for (WindowType t : {WindowType::blackmanHarris, WindowType::blackmanNuttall,
                         WindowType::nuttall, WindowType::flatTop, WindowType::kaiser,
                         WindowType::gaussian}) {
        const auto w = makeWindow(t, n);
        // A symmetric window divides by n - 1 and mirrors end to end: index 0 matches 63.
        for (int i = 0; i < n; ++i) ASSERT_NEAR(w[size_t(i)], w[size_t(n - 1 - i)], 1e-6) << rawValue(t);
    }
}

// With one point, n - 1 is 0, and a formula that divides by it would give NaN or infinity. The
// loop runs over the table of window types, so a type added there is checked as well.
TEST(FFTWindow, SinglePointWindowsAreFinite) {
    for (const auto& row : kWindowTypeTable) {
        const auto w = makeWindow(row.value, 1);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_TRUE(std::isfinite(w[0])) << row.raw;
    }
    EXPECT_TRUE(makeWindow(WindowType::hann, 0).empty());
}

}  // namespace
}  // namespace bm
