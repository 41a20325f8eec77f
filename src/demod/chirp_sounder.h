#pragma once
// Receive side of a chirp sounder: the channel (the demodulator's chirp tap) is cut into
// repetition periods of N samples and each period is matched-filtered against the known sweep
// by circular cross-correlation over exactly N samples, so an echo delayed by d samples gives
// one peak at profile index d (also for d near 0 or near N). Runs on the demodulation thread;
// the replica for a new delay offset is built on the caller's thread and swapped in between
// periods; the latest profile is read under a short lock.

#include "dsp/fftw_plan.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace bm {

class ChirpSounder {
public:
    struct Output {
        std::vector<float> row;  // dB per delay sample
        double peakMs = 0;
        double peakSNR = 0;
    };
    using ProfileCallback = std::function<void(const std::vector<float>&, double peakMs, double snrDb, double peakDb)>;

    // Before chirpEnabled is set: sweep of bwHz (sign = direction) repeated prf times a second,
    // received at decimatedRate. Returns false (and stays unconfigured) on a bad value.
    bool configureChirp(double bwHz, double prf, double decimatedRate);
    void resetChirpState();

    void setChirpEnabled(bool on) { chirpEnabled_.store(on, std::memory_order_release); }
    bool chirpEnabled() const { return chirpEnabled_.load(std::memory_order_acquire); }

    // Any thread: rebuilds the replica for this delay offset; the demodulation thread swaps it
    // in before its next profile.
    void setChirpPhaseOffsetMs(double ms);
    double chirpPhaseOffsetMs() const { return chirpPhaseOffsetMs_.load(std::memory_order_relaxed); }

    // Demodulation thread: interleaved I/Q from the tap.
    void feedChirpIQ(const float* iq, std::size_t complexCount);

    // Any thread, also while profiles run (a page installs it while the sounder works); called
    // on the demodulation thread after each profile. An empty callback removes it.
    void setOnNewProfile(ProfileCallback cb);

    Output getChirpOutput() const;
    std::size_t samplesPerPeriod() const { return chirpSamplesPerPeriod_; }
    long profileCount() const { return chirpDebugCount_.load(std::memory_order_relaxed); }

private:
    std::vector<fftwf_complex> buildReplicaSpectrum(double offsetMs) const;
    void runChirpMatchedFilter();

    std::atomic<bool> chirpEnabled_{false};
    double chirpBW_ = 18381;
    double chirpPRF_ = 1;
    std::size_t chirpSamplesPerPeriod_ = 0;
    double chirpDecimatedRate_ = 0;
    std::atomic<double> chirpPhaseOffsetMs_{0};

    std::vector<fftwf_complex> replica_;  // conjugate spectrum of the reference sweep (N values)
    std::mutex pendingLock_;
    std::vector<fftwf_complex> pendingReplica_;
    std::atomic<bool> replicaPending_{false};

    FFTWComplexBuffer work_;
    FFTWPlan forward_, inverse_;
    std::size_t chirpPeriodCount_ = 0;
    std::atomic<bool> resetRequested_{false};
    std::atomic<long> chirpDebugCount_{0};
    double chirpLastProfileTime_ = 0;
    std::vector<float> profile_, sorted_;

    mutable std::mutex chirpOutputLock_;
    Output output_;
    std::mutex callbackLock_;
    ProfileCallback onNewProfile_;
};

}  // namespace bm
