#pragma once
// The spatial part of direction finding: the 4 × 4 covariance of the decimated snapshots, the
// Bartlett (conventional beamformer) power over the 360 azimuth bins, and the peak picking.
// Pure computation, no thread.

#include "decoders/doa/array_model.h"
#include "decoders/doa/doa_types.h"

#include <array>
#include <vector>

namespace bm::doa {

class BartlettEstimator {
public:
    // Adds n snapshots of the four channels (interleaved I/Q each): x_i · conj(x_j), i ≤ j.
    void accumulate(const std::array<const float*, elements>& channels, int n);
    int snapshots() const { return snapshots_; }

    // The average covariance (lower triangle the conjugate of the upper), then the spectrum in
    // dB (10 log10 of the power, at least 1e-20); clears the accumulator.
    std::vector<float> estimate(const SteeringTable& steering);

    // The average covariance of the snapshots summed so far (tests).
    struct Covariance {
        std::array<std::array<float, elements>, elements> re{}, im{};
    };
    Covariance covariance() const;

private:
    Covariance sum_{};
    int snapshots_ = 0;
};

// Up to five peaks, strongest first: a bin counts when it reaches halfway from the median to
// the maximum and no bin within 10 on either side (around the circle) is higher. Any length
// other than 360 gives none.
std::vector<DOAPeak> findPeaks(const std::vector<float>& spectrum, DOAScanMode mode);

}  // namespace bm::doa
