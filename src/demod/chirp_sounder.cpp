/*
 * Cuts an I/Q stream into sweep periods and turns each one into a delay profile in dB with its
 * peak and noise level. Feeding fills the period buffer; a full buffer is transformed in place,
 * multiplied by the stored replica spectrum and transformed back. Configuring must come first,
 * because it fixes N and sizes the buffers, plans and replica, and it leaves the sounder disabled
 * until the caller enables it. A replica for another offset waits under its own lock until the
 * next period, and results leave both as a locked copy and through the callback.
 */
#include "demod/chirp_sounder.h"

#include "platform/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace bm {
namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;
}

// Refuses before it changes a member, so an earlier configuration survives a bad value. A rate
// below prf would give a period of zero samples. N is rounded down to whole samples: 12000 S/s at
// prf 7 gives 1714.
bool ChirpSounder::configureChirp(double bwHz, double prf, double decimatedRate) {
    if (!std::isfinite(bwHz) || !std::isfinite(prf) || !std::isfinite(decimatedRate) || prf <= 0 || decimatedRate <= 0 ||
        decimatedRate / prf < 1.0) {
        logf("ChirpDechirp: Refused BW={} Hz, PRF={} Hz, rate={} Hz", bwHz, prf, decimatedRate);
        return false;
    }
    // Feeding ignores samples from here on, and an offset change is only stored, not built, until
    // the caller enables the sounder again.
    chirpEnabled_.store(false, std::memory_order_release);
    chirpBW_ = bwHz;
    chirpPRF_ = prf;
    chirpDecimatedRate_ = decimatedRate;
    const auto n = static_cast<std::size_t>(std::floor(decimatedRate / prf));
    chirpSamplesPerPeriod_ = n;
    // The correlation is circular over exactly one period, so the transform has N points
    // (FFTW handles any length); zero-padding to a power of two would make it linear and
    // split each echo.
    work_ = makeComplexBuffer(n);
    // FFTW may overwrite the array while planning, so the period count restarts at zero below.
    forward_ = FFTWPlan(static_cast<int>(n), work_.get(), work_.get(), FFTW_FORWARD, plannerFlagsFor(static_cast<int>(n)));
    inverse_ = FFTWPlan(static_cast<int>(n), work_.get(), work_.get(), FFTW_BACKWARD, plannerFlagsFor(static_cast<int>(n)));
    replica_ = buildReplicaSpectrum(chirpPhaseOffsetMs_.load(std::memory_order_relaxed));
    // Drops a replica still waiting from the previous configuration: it may have another length,
    // and the one just built already uses the stored offset.
    replicaPending_.store(false, std::memory_order_relaxed);
    profile_.assign(n, 0.0f);
    sorted_.assign(n, 0.0f);
    chirpPeriodCount_ = 0;
    logf("ChirpDechirp: Configured BW={:.3f} Hz, PRF={} Hz, rate={:.1f} Hz, N={}, FFT={}", bwHz, prf, decimatedRate, n, n);
    return true;
}

// Returns an empty vector when there is no period length or no plan; the matched filter then
// produces no profile, because the sizes differ. A negative bandwidth flips both the start
// frequency and the rate, which reverses the sweep.
std::vector<fftwf_complex> ChirpSounder::buildReplicaSpectrum(double offsetMs) const {
    const std::size_t n = chirpSamplesPerPeriod_;
    std::vector<fftwf_complex> spectrum(n);
    if (n == 0) return spectrum;
    const double fs = chirpDecimatedRate_, b = chirpBW_, k = b * chirpPRF_;
    // Reference: Hann-windowed sweep from −B/2 to +B/2 over one period, circularly advanced by
    // the offset, so every echo of the profiles moves later by the offset (CENTER relies on
    // that to bring the strongest echo to a chosen delay).
    const auto shift = -static_cast<long long>(std::llround(offsetMs / 1000.0 * fs));
    const auto nn = static_cast<long long>(n);
    auto buf = makeComplexBuffer(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The mean square of 1 − cos is 1.5 and 0.8165² × 1.5 is about 1, so the window leaves the
        // mean power of the sweep unchanged.
        const double w = 0.8165 * (1 - std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n)));
        const double t = static_cast<double>(i) / fs;
        // The frequency is the slope of the phase, k·t − b/2. With b = 10000 and prf = 2, k is
        // 20000 Hz/s, so it runs from −5000 Hz at t = 0 to +5000 Hz at 0.5 s.
        const double phi = kTwoPi * (k * t * t / 2 - (b / 2) * t);
        // The remainder of a negative number is negative in C++, hence the added N and the second
        // remainder: −80 with N = 8000 becomes 7920.
        const auto j = static_cast<std::size_t>((((static_cast<long long>(i) + shift) % nn) + nn) % nn);
        buf[j][0] = static_cast<float>(w * std::cos(phi));
        buf[j][1] = static_cast<float>(w * std::sin(phi));
    }
    {
        // FFTW_ESTIMATE leaves the array untouched while planning, which matters here because the
        // sweep is already in it.
        const FFTWPlan plan(static_cast<int>(n), buf.get(), buf.get(), FFTW_FORWARD, FFTW_ESTIMATE);
        if (!plan) return {};
        plan.execute();
    }
    // Correlation = product with the conjugate spectrum.
    for (std::size_t i = 0; i < n; ++i) {
        spectrum[i][0] = buf[i][0];
        spectrum[i][1] = -buf[i][1];
    }
    logf("ChirpDechirp: Replica generated ({} samples, chirpRate={:.6f} Hz/s)", n, k);
    return spectrum;
}

void ChirpSounder::setChirpPhaseOffsetMs(double ms) {
    if (!std::isfinite(ms) || ms == chirpPhaseOffsetMs_.load(std::memory_order_relaxed)) return;
    chirpPhaseOffsetMs_.store(ms, std::memory_order_relaxed);
    if (!chirpEnabled()) return;
    auto spectrum = buildReplicaSpectrum(ms);
    if (spectrum.empty()) return;
    // The flag is raised while the lock is held, so a reader that sees it and gets the lock finds
    // the complete replica.
    std::lock_guard lock(pendingLock_);
    pendingReplica_ = std::move(spectrum);
    replicaPending_.store(true, std::memory_order_release);
}

// The period count belongs to the feeding thread, so only a request is left here; feeding checks
// it before the enabled flag and so honours it even while disabled.
void ChirpSounder::resetChirpState() {
    chirpEnabled_.store(false, std::memory_order_release);
    resetRequested_.store(true, std::memory_order_release);  // the thread clears its period
    chirpDebugCount_.store(0, std::memory_order_relaxed);
    std::lock_guard lock(chirpOutputLock_);
    output_ = Output{};
}

// An unfinished period is kept between calls, so block sizes need not match N, and one long call
// can yield several profiles.
void ChirpSounder::feedChirpIQ(const float* iq, std::size_t complexCount) {
    if (resetRequested_.exchange(false, std::memory_order_acq_rel)) {
        chirpPeriodCount_ = 0;
        chirpLastProfileTime_ = 0;
    }
    const std::size_t n = chirpSamplesPerPeriod_;
    if (!chirpEnabled() || n < 1 || !work_) return;
    for (std::size_t i = 0; i < complexCount; ++i) {
        work_[chirpPeriodCount_][0] = iq[2 * i];
        work_[chirpPeriodCount_][1] = iq[2 * i + 1];
        if (++chirpPeriodCount_ >= n) {
            runChirpMatchedFilter();
            chirpPeriodCount_ = 0;
        }
    }
}

void ChirpSounder::runChirpMatchedFilter() {
    const std::size_t n = chirpSamplesPerPeriod_;
    if (!forward_ || !inverse_) return;
    if (replicaPending_.load(std::memory_order_acquire)) {
        // Never waits for the thread that sets the offset: if the lock is taken, the flag stays
        // up, this period uses the old replica and the next one tries again.
        std::unique_lock lock(pendingLock_, std::try_to_lock);
        if (lock.owns_lock()) {
            replica_.swap(pendingReplica_);
            replicaPending_.store(false, std::memory_order_relaxed);
        }
    }
    if (replica_.size() != n) return;
    fftwf_complex* w = work_.get();
    forward_.execute();
    for (std::size_t m = 0; m < n; ++m) {
        const float pr = w[m][0], pi = w[m][1], rr = replica_[m][0], ri = replica_[m][1];
        w[m][0] = pr * rr - pi * ri;
        w[m][1] = pr * ri + pi * rr;
    }
    inverse_.execute();
    // FFTW does not normalise, so a forward and an inverse transform scale amplitudes by N and
    // power by N². The 1e-30 floor turns silence into −300 dB instead of minus infinity.
    const double scale = 1.0 / (static_cast<double>(n) * static_cast<double>(n));
    std::size_t iPeak = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = (static_cast<double>(w[i][0]) * w[i][0] + static_cast<double>(w[i][1]) * w[i][1]) * scale;
        profile_[i] = static_cast<float>(10.0 * std::log10(std::max(p, 1e-30)));
        if (profile_[i] > profile_[iPeak]) iPeak = i;
    }
    const double peak = profile_[iPeak];
    std::copy(profile_.begin(), profile_.end(), sorted_.begin());
    // The lower quartile serves as the noise level, so strong echoes over a small part of the
    // profile do not raise it. The selection reorders its input, hence the copy.
    std::nth_element(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(n / 4), sorted_.end());
    const double noise = sorted_[n / 4];
    const double peakMs = static_cast<double>(iPeak) / chirpDecimatedRate_ * 1000.0;
    const double snr = peak - noise;

    const long count = chirpDebugCount_.fetch_add(1, std::memory_order_relaxed) + 1;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double dt = now - chirpLastProfileTime_;
    chirpLastProfileTime_ = now;
    if (count <= 20 || count % 10 == 0)
        logf("ChirpDechirp: #{} Δ{:.3f}s peak={:.1f}dB @{:.1f}ms SNR={:.1f}dB", count, dt, peak, peakMs, snr);
    {
        std::lock_guard lock(chirpOutputLock_);
        output_.row = profile_;
        output_.peakMs = peakMs;
        output_.peakSNR = snr;
    }
    ProfileCallback callback;
    {
        std::lock_guard lock(callbackLock_);
        // Called from a copy after the lock is released, so the callback may install another one
        // without deadlock. For the same reason a replaced callback can still be finishing a call
        // after setOnNewProfile returns.
        callback = onNewProfile_;
    }
    if (callback) callback(profile_, peakMs, snr, peak);
    // The work buffer now holds the correlation; the next period overwrites it from index 0.
}

void ChirpSounder::setOnNewProfile(ProfileCallback cb) {
    std::lock_guard lock(callbackLock_);
    onNewProfile_ = std::move(cb);
}

ChirpSounder::Output ChirpSounder::getChirpOutput() const {
    std::lock_guard lock(chirpOutputLock_);
    return output_;
}

}  // namespace bm
