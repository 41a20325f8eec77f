/*
 * Designs Kaiser-windowed sinc taps and sizes the buffers that push and dot work on. The padded
 * taps and both histories are derived from the tap count, and push uses taps.size() as its ring
 * length, so taps must keep its size after construction.
 */
#include "decoders/ais/ais_fir_decimator.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace bm {

namespace {

// Modified Bessel function of order 0 by its power series.
double besselI0(double v) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 39; ++k) {
        const double r = v / (2.0 * k);
        term *= r * r;
        sum += term;
        if (term < sum * 1e-16) break;
    }
    return sum;
}

}  // namespace

std::vector<float> AISFIRDecimator::kaiserLowpass(double fs, double fpass, double fstop, double A) {
    const double beta = A > 50.0   ? 0.1102 * (A - 8.7)
                        : A >= 21.0 ? 0.5842 * std::pow(A - 21.0, 0.4) + 0.07886 * (A - 21.0)
                                    : 0.0;
    const double transition = 2.285 * 2.0 * std::numbers::pi * (fstop - fpass) / fs;
    const int m = std::max(static_cast<int>(std::ceil((A - 8.0) / transition)), 9);
    // An odd count puts one tap exactly on the centre: m = 10 gives 11 taps and c = 5.
    const int t = m | 1;
    const double c = (t - 1) / 2.0;
    const double fc = (fpass + fstop) / 2.0;
    const double i0Beta = besselI0(beta);

    std::vector<float> taps(static_cast<size_t>(t));
    double sum = 0.0;
    for (int n = 0; n < t; ++n) {
        const double mm = n - c;
        // At the centre the sinc would be 0 / 0, so its limit is used.
        const double h = mm == 0.0 ? 2.0 * fc / fs : std::sin(2.0 * std::numbers::pi * fc * mm / fs) / (std::numbers::pi * mm);
        const double x = n / c - 1.0;
        // x runs from -1 to 1 over the taps; rounding could push arg below 0 at the ends, hence
        // the test before the root.
        const double arg = 1.0 - x * x;
        const double w = besselI0(beta * (arg > 0.0 ? std::sqrt(arg) : 0.0)) / i0Beta;
        taps[static_cast<size_t>(n)] = static_cast<float>(h * w);
        sum += static_cast<double>(taps[static_cast<size_t>(n)]);
    }
    if (sum != 0.0)
        for (auto& tap : taps) tap = static_cast<float>(tap / sum);
    return taps;
}

AISFIRDecimator::AISFIRDecimator(double inputRate, int decim, double fpass, double fstop, double stopbandDB)
    : decim(decim), outputRate(inputRate / decim) {
    // The negated comparisons also reject NaN.
    if (!(inputRate > 0.0) || decim < 1 || !(fpass > 0.0) || !(fstop > fpass) || !(stopbandDB > 0.0))
        throw std::invalid_argument("AISFIRDecimator: needs inputRate > 0, decim >= 1, 0 < fpass < fstop, stopbandDB > 0");
    taps = kaiserLowpass(inputRate, fpass, fstop, stopbandDB);
    paddedTaps_ = taps;
    paddedTaps_.resize((taps.size() + kLanes - 1) / kLanes * kLanes, 0.0f);
    // With 25 taps the padded length is 32 and the last window starts at 24, so reads reach index
    // 55, past the 50 history entries but within 58.
    histI.assign(taps.size() * 2 + kLanes, 0.0f);
    histQ.assign(taps.size() * 2 + kLanes, 0.0f);
}

}  // namespace bm
