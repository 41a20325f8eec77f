#include "sources/usb/ddc_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm {

namespace {
constexpr double twoPi = 6.283185307179586;
// The oscillator runs as a rotating phasor in double precision, re-anchored to the exact
// (wrapped) phase at this interval so rounding never accumulates however long the stream runs.
constexpr std::size_t reanchorEvery = 256;
}  // namespace

std::vector<float> halfbandTaps(int tapCount) {
    std::vector<double> h(static_cast<std::size_t>(tapCount));
    const double half = (tapCount - 1) / 2.0;
    double sum = 0;
    for (int k = 0; k < tapCount; ++k) {
        const double n = k - half;
        const double ideal = n == 0 ? 0.5 : std::sin(M_PI * n / 2) / (M_PI * n);
        const double w = tapCount > 1 ? 0.42 - 0.5 * std::cos(twoPi * k / (tapCount - 1)) +
                                            0.08 * std::cos(2 * twoPi * k / (tapCount - 1))
                                      : 1.0;
        h[static_cast<std::size_t>(k)] = ideal * w;
        sum += ideal * w;
    }
    std::vector<float> taps(h.size());
    for (std::size_t k = 0; k < h.size(); ++k) taps[k] = static_cast<float>(h[k] / sum);
    return taps;
}

DDCChain::DDCChain(double tune, double fs, int decim, int tapCount)
    : dphi_(-twoPi * tune / fs), fs_(fs), stages_(0), taps_(halfbandTaps(tapCount)), tapCount_(tapCount) {
    for (int d = decim; d > 1; d >>= 1) ++stages_;
    histI_.assign(static_cast<std::size_t>(stages_), 0);
    histQ_.assign(static_cast<std::size_t>(stages_), 0);
    const int c = (tapCount - 1) / 2;
    for (int d = 1; d <= c; d += 2) oddTaps_.push_back(taps_[static_cast<std::size_t>(c + d)]);
}

void DDCChain::setTune(double tune) { dphi_ = -twoPi * tune / fs_; }

void DDCChain::resize(std::size_t n) {
    cap_ = n;
    mixI_.assign(n, 0.f);
    mixQ_.assign(n, 0.f);
    workI_.clear();
    workQ_.clear();
    outI_.clear();
    outQ_.clear();
    const auto t = static_cast<std::size_t>(tapCount_);
    std::size_t m = n;
    for (int s = 0; s < stages_; ++s) {
        workI_.emplace_back(m + t + 8, 0.f);
        workQ_.emplace_back(m + t + 8, 0.f);
        outI_.emplace_back((m + t + 8) / 2 + 8, 0.f);
        outQ_.emplace_back((m + t + 8) / 2 + 8, 0.f);
        m = t + m / 2;
    }
    std::fill(histI_.begin(), histI_.end(), 0);
    std::fill(histQ_.begin(), histQ_.end(), 0);
}

std::size_t DDCChain::decimate(std::vector<float>& work, std::size_t& hist, const float* in, std::size_t m,
                               std::vector<float>& out) {
    const auto t = static_cast<std::size_t>(tapCount_);
    std::memcpy(work.data() + hist, in, m * sizeof(float));
    const std::size_t len = hist + m;
    if (len < t) {
        hist = len;
        return 0;
    }
    const std::size_t count = (len - t) / 2 + 1;
    const std::size_t c = (t - 1) / 2;
    const float centre = taps_[c];
    const float* b = work.data();
    float* y = out.data();
    for (std::size_t j = 0; j < count; ++j) y[j] = centre * b[2 * j + c];
    // One pass per tap pair keeps the inner loop a plain strided multiply-add that vectorises.
    for (std::size_t p = 0; p < oddTaps_.size(); ++p) {
        const std::size_t d = 2 * p + 1;
        const float h = oddTaps_[p];
        const float* lo = b + c - d;
        const float* hi = b + c + d;
        for (std::size_t j = 0; j < count; ++j) y[j] += h * (lo[2 * j] + hi[2 * j]);
    }
    hist = len - 2 * count;
    std::memmove(work.data(), work.data() + 2 * count, hist * sizeof(float));
    return count;
}

void DDCChain::process(std::span<const float> x, const Emit& emit) {
    const std::size_t n = x.size();
    if (n == 0) return;
    if (n > cap_) resize(n);

    const double p0 = phase_;
    for (std::size_t k0 = 0; k0 < n; k0 += reanchorEvery) {
        const std::size_t k1 = std::min(n, k0 + reanchorEvery);
        const double ph = std::fmod(p0 + static_cast<double>(k0) * dphi_, twoPi);
        double c = std::cos(ph), s = std::sin(ph);
        const double cd = std::cos(dphi_), sd = std::sin(dphi_);
        for (std::size_t k = k0; k < k1; ++k) {
            mixI_[k] = static_cast<float>(2.0 * c) * x[k];
            mixQ_[k] = static_cast<float>(2.0 * s) * x[k];
            const double nc = c * cd - s * sd;
            s = s * cd + c * sd;
            c = nc;
        }
    }
    phase_ = std::fmod(p0 + dphi_ * static_cast<double>(n), twoPi);

    const float* ci = mixI_.data();
    const float* cq = mixQ_.data();
    std::size_t m = n;
    for (std::size_t s = 0; s < static_cast<std::size_t>(stages_); ++s) {
        const std::size_t mi = decimate(workI_[s], histI_[s], ci, m, outI_[s]);
        decimate(workQ_[s], histQ_[s], cq, m, outQ_[s]);
        if (mi == 0) return;
        ci = outI_[s].data();
        cq = outQ_[s].data();
        m = mi;
    }
    emit(std::span<const float>(ci, m), std::span<const float>(cq, m));
}

}  // namespace bm
