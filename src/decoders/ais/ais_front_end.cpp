#include "decoders/ais/ais_front_end.h"

#include "decoders/ais/ais_fir_decimator.h"
#include "dsp/simd_clones.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace bm {

namespace {

constexpr int kMaxStageFactor = 8;
constexpr double kStopbandDB = 60;
constexpr size_t kMixRenorm = 1024;  // samples between resets of the mixer's phasor length

int largestPrimeFactor(int d) {
    int largest = 1;
    for (int p = 2; p * p <= d; ++p) {
        while (d % p == 0) {
            largest = p;
            d /= p;
        }
    }
    return std::max(largest, d);
}

// The prime factors packed, largest first, into stages of at most kMaxStageFactor (a larger
// prime makes a stage of its own).
std::vector<int> stageFactors(int d) {
    std::vector<int> primes;
    for (int p = 2; p * p <= d; ++p) {
        while (d % p == 0) {
            primes.push_back(p);
            d /= p;
        }
    }
    if (d > 1) primes.push_back(d);
    std::sort(primes.rbegin(), primes.rend());
    std::vector<int> stages;
    for (int p : primes) {
        if (!stages.empty() && stages.back() * p <= kMaxStageFactor) stages.back() *= p;
        else stages.push_back(p);
    }
    std::sort(stages.rbegin(), stages.rend());
    return stages;
}

// The outputs whose windows end at p, p + factor, ... below total, into out: each the sum of
// taps2[k] * window[k] over len floats (a multiple of kTapBlock), I in the even lanes and Q in
// the odd. Built for wider vector units too.
using F8 = float __attribute__((vector_size(32)));
constexpr size_t kTapBlock = 16;

BM_SIMD_CLONES("avx2", "default")
void decimateRun(const float* taps2, size_t len, const float* work, size_t p, size_t hist, size_t total,
                 size_t factor, float* out) {
    for (; p < total; p += factor, out += 2) {
        const float* window = work + 2 * (p - hist);
        F8 a0{}, a1{};
        for (size_t k = 0; k < len; k += kTapBlock) {
            F8 t0, t1, x0, x1;
            std::memcpy(&t0, taps2 + k, sizeof t0);
            std::memcpy(&t1, taps2 + k + 8, sizeof t1);
            std::memcpy(&x0, window + k, sizeof x0);
            std::memcpy(&x1, window + k + 8, sizeof x1);
            a0 += t0 * x0;
            a1 += t1 * x1;
        }
        const F8 sum = a0 + a1;
        out[0] = (sum[0] + sum[2]) + (sum[4] + sum[6]);
        out[1] = (sum[1] + sum[3]) + (sum[5] + sum[7]);
    }
}

}  // namespace

int AISFrontEnd::decimationFor(double inputRate, double minOutputRate) {
    if (!std::isfinite(inputRate) || !(inputRate > 0.0) || !(minOutputRate > 0.0)) return 1;
    const double most = std::floor(inputRate / minOutputRate);
    if (most < 2.0 || most > 1e6) return 1;  // (no source is that fast: the demodulators cope)
    const int hi = static_cast<int>(most);
    const int lo = std::max(2, static_cast<int>(std::floor(inputRate / (2.0 * minOutputRate))) + 1);
    // The largest (the output rate nearest the least) made of primes up to kMaxStageFactor.
    for (int d = hi; d >= lo; --d) {
        if (largestPrimeFactor(d) <= kMaxStageFactor) return d;
    }
    return hi;
}

AISFrontEnd::AISFrontEnd(double inputRate, double centreHz, double halfBandHz, double minOutputRate)
    : inputRate(inputRate), decimation(decimationFor(inputRate, minOutputRate)), centreHz_(centreHz) {
    if (decimation < 2 || !(halfBandHz > 0.0))
        throw std::invalid_argument("AISFrontEnd: needs an input rate of at least twice the output rate");
    outputRate = inputRate / decimation;
    const double step = -2.0 * std::numbers::pi * centreHz / inputRate;
    stepRe_ = std::cos(step);
    stepIm_ = std::sin(step);
    // Each stage keeps the band and stops only what would fold onto it at its own output rate.
    double rate = inputRate;
    for (int f : stageFactors(decimation)) {
        Stage st;
        st.factor = f;
        const double out = rate / f;
        const auto taps = AISFIRDecimator::kaiserLowpass(rate, halfBandHz, out - halfBandHz, kStopbandDB);
        st.tapCount = taps.size();
        st.taps2.assign((2 * taps.size() + kTapBlock - 1) / kTapBlock * kTapBlock, 0.0f);
        for (size_t k = 0; k < taps.size(); ++k) st.taps2[2 * k] = st.taps2[2 * k + 1] = taps[k];
        st.work.assign(2 * (st.tapCount - 1) + kTapBlock, 0.0f);
        st.skip = static_cast<size_t>(f - 1);  // an output on every factor-th input
        stages.push_back(std::move(st));
        rate = out;
    }
}

void AISFrontEnd::runStage(Stage& st, const float* in, size_t n, std::vector<float>& out) {
    const size_t hist = st.tapCount - 1, total = hist + n, len = st.taps2.size();
    // Room for the dot product's reads past the last window (against zero taps).
    st.work.resize(2 * total + kTapBlock);
    std::copy_n(in, 2 * n, st.work.data() + 2 * hist);
    const size_t first = hist + st.skip;  // the newest input of the next output's window
    const size_t factor = static_cast<size_t>(st.factor);
    const size_t outputs = first < total ? (total - first + factor - 1) / factor : 0;
    const size_t at = out.size();
    out.resize(at + 2 * outputs);
    decimateRun(st.taps2.data(), len, st.work.data(), first, hist, total, factor, out.data() + at);
    st.skip = first + outputs * factor - total;
    std::memmove(st.work.data(), st.work.data() + 2 * (total - hist), 2 * hist * sizeof(float));
}

void AISFrontEnd::process(const float* iq, size_t n, std::vector<float>& out) {
    if (n == 0) return;
    const float* in = iq;
    if (centreHz_ != 0.0) {
        mixed_.resize(2 * n);
        for (size_t done = 0; done < n; done += kMixRenorm) {
            const double norm = 1.0 / std::hypot(phasorRe_, phasorIm_);
            phasorRe_ *= norm;
            phasorIm_ *= norm;
            for (size_t k = done; k < std::min(n, done + kMixRenorm); ++k) {
                const float c = static_cast<float>(phasorRe_), s = static_cast<float>(phasorIm_);
                const float i = iq[2 * k], q = iq[2 * k + 1];
                mixed_[2 * k] = i * c - q * s;
                mixed_[2 * k + 1] = i * s + q * c;
                const double re = phasorRe_ * stepRe_ - phasorIm_ * stepIm_;
                phasorIm_ = phasorRe_ * stepIm_ + phasorIm_ * stepRe_;
                phasorRe_ = re;
            }
        }
        in = mixed_.data();
    }
    // Between stages the outputs go to two buffers in turn: a stage reads one, writes the other.
    std::vector<float>* buffers[2] = {&between_[0], &between_[1]};
    for (size_t s = 0; s < stages.size(); ++s) {
        if (s + 1 == stages.size()) {
            runStage(stages[s], in, n, out);
            break;
        }
        std::vector<float>& next = *buffers[s % 2];
        next.clear();
        runStage(stages[s], in, n, next);
        in = next.data();
        n = next.size() / 2;
    }
}

std::string AISFrontEnd::description() const {
    std::string taps;
    for (const auto& st : stages) taps += (taps.empty() ? "" : "+") + std::to_string(st.tapCount);
    return fmt::format("1/{} front end ({} taps) to {} Hz", decimation, taps, static_cast<int64_t>(outputRate));
}

}  // namespace bm
