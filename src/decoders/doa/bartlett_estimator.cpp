// Covariance, Bartlett spectrum and peak picking of the direction finder.
#include "decoders/doa/bartlett_estimator.h"

#include <algorithm>
#include <cmath>

namespace bm::doa {

// Sums channel products over successive blocks, averages them into a covariance matrix and scans
// that with the steering vectors. Only the upper triangle is summed here; covariance() mirrors it,
// because estimate() reads the whole matrix. estimate() also clears the sums, and findPeaks then
// works on the returned spectrum alone.
void BartlettEstimator::accumulate(const std::array<const float*, elements>& x, int n) {
    for (int i = 0; i < elements; ++i) {
        for (int j = i; j < elements; ++j) {
            float re = 0, im = 0;
            const float* xi = x[i];
            const float* xj = x[j];
            for (int s = 0; s < n; ++s) {
                const float a = xi[2 * s], b = xi[2 * s + 1], c = xj[2 * s], d = xj[2 * s + 1];
                re += a * c + b * d;
                im += b * c - a * d;
            }
            sum_.re[i][j] += re;
            sum_.im[i][j] += im;
        }
    }
    snapshots_ += n;
}

BartlettEstimator::Covariance BartlettEstimator::covariance() const {
    Covariance r{};
    // Without snapshots the matrix stays zero instead of being divided by zero; estimate() then
    // gives −200 dB in each bin.
    if (snapshots_ == 0) return r;
    const float n = static_cast<float>(snapshots_);
    for (int i = 0; i < elements; ++i) {
        for (int j = i; j < elements; ++j) {
            r.re[i][j] = sum_.re[i][j] / n;
            r.im[i][j] = sum_.im[i][j] / n;
            r.re[j][i] = r.re[i][j];
            r.im[j][i] = -r.im[i][j];
        }
    }
    return r;
}

std::vector<float> BartlettEstimator::estimate(const SteeringTable& steering) {
    const Covariance r = covariance();
    std::vector<float> spectrum(azimuthBins);
    for (int b = 0; b < azimuthBins; ++b) {
        const auto& ar = steering.re[b];
        const auto& ai = steering.im[b];
        // P = Re(aᴴ R a)
        float p = 0;
        for (int i = 0; i < elements; ++i) {
            float yr = 0, yi = 0;
            for (int j = 0; j < elements; ++j) {
                yr += r.re[i][j] * ar[j] - r.im[i][j] * ai[j];
                yi += r.re[i][j] * ai[j] + r.im[i][j] * ar[j];
            }
            // The imaginary part is not summed, since it cancels for a conjugate-symmetric R.
            // Nothing is normalised by the element count: four unit-power channels that match the
            // steering vector exactly give P = 16, about 12 dB.
            p += ar[i] * yr + ai[i] * yi;
        }
        spectrum[b] = 10.0f * std::log10(std::max(p, 1e-20f));
    }
    sum_ = {};
    snapshots_ = 0;
    return spectrum;
}

std::vector<DOAPeak> findPeaks(const std::vector<float>& spectrum, DOAScanMode mode) {
    std::vector<DOAPeak> peaks;
    if (spectrum.size() != static_cast<size_t>(azimuthBins)) return peaks;
    std::vector<float> sorted = spectrum;
    std::sort(sorted.begin(), sorted.end());
    const float median = sorted[180], maximum = sorted[359];
    // The midpoint is taken in dB: a median of 20 and a maximum of 40 give a threshold of 30.
    const float threshold = median + (maximum - median) * 0.5f;
    const float elevation = mode == DOAScanMode::fullSky ? 0.0f : 45.0f;
    for (int i = 0; i < azimuthBins; ++i) {
        const float v = spectrum[i];
        if (v < threshold) continue;
        // Bin 0 is compared with bins 1 to 10 and 350 to 359. Equal neighbours don't disqualify a
        // bin.
        bool highest = true;
        for (int d = 1; d <= 10 && highest; ++d)
            highest = v >= spectrum[(i + d) % azimuthBins] && v >= spectrum[(i - d + azimuthBins) % azimuthBins];
        if (highest) peaks.push_back({static_cast<float>(i), elevation, v});
    }
    // Stable, so peaks of equal power stay in ascending azimuth.
    std::stable_sort(peaks.begin(), peaks.end(), [](const DOAPeak& a, const DOAPeak& b) { return a.power > b.power; });
    if (peaks.size() > 5) peaks.resize(5);
    return peaks;
}

}  // namespace bm::doa
