#pragma once
// The four-element uniform circular array: element k stands at k × 90° on the circle, in the
// sense of the azimuth angle; a plane wave from azimuth θ reaches it with the phase
// e × 2π (r/λ) × cos(θ − k·π/2) relative to the centre (e: 1/√2 in azimuth-only mode, 1 in
// full-sky mode). Steering vectors and the built-in test source follow this model.

#include "decoders/doa/doa_types.h"

#include <array>
#include <vector>

namespace bm::doa {

inline constexpr double speedOfLight = 299792458.0;  // m/s
inline constexpr int elements = 4;
inline constexpr int azimuthBins = 360;
// Radius of the built-in test source's array, in wavelengths.
inline constexpr double testRadiusWavelengths = 0.33;

// cos 45° in azimuth-only mode, 1 in full-sky mode.
double elevationFactor(DOAScanMode mode);
// Phase (radians) of element k for a plane wave from `azimuthRad`, the radius given in wavelengths.
double elementPhase(int k, double azimuthRad, double radiusWavelengths, DOAScanMode mode);
// r / λ for a centre frequency in Hz (0 Hz gives 0).
double radiusInWavelengths(double radiusMeters, double centerFrequencyHz);

// Steering vectors of the 360 azimuth bins: bin b points at (northOffsetDeg + b) degrees.
struct SteeringTable {
    std::vector<std::array<float, elements>> re, im;
};
SteeringTable buildSteering(double radiusWavelengths, double northOffsetDeg, DOAScanMode mode);

}  // namespace bm::doa
