// Array response of the four-element circular array.
#include "decoders/doa/array_model.h"

#include <cmath>
#include <numbers>

namespace bm::doa {

// Turns the array geometry into phases, then into one unit phasor per azimuth bin and element.
// buildSteering fills its table from elementPhase, which takes the scan-mode scaling from
// elevationFactor, so a change of mode, radius or north offset makes an existing table stale.
double elevationFactor(DOAScanMode mode) {
    return mode == DOAScanMode::fullSky ? 1.0 : 0.7071067811865475;
}

double elementPhase(int k, double azimuthRad, double radiusWavelengths, DOAScanMode mode) {
    return elevationFactor(mode) * 2 * std::numbers::pi * radiusWavelengths *
           std::cos(azimuthRad - k * std::numbers::pi / 2);
}

double radiusInWavelengths(double radiusMeters, double centerFrequencyHz) {
    return radiusMeters * centerFrequencyHz / speedOfLight;
}

SteeringTable buildSteering(double radiusWavelengths, double northOffsetDeg, DOAScanMode mode) {
    SteeringTable t;
    t.re.resize(azimuthBins);
    t.im.resize(azimuthBins);
    for (int b = 0; b < azimuthBins; ++b) {
        const double theta = (northOffsetDeg + b) * std::numbers::pi / 180;
        for (int k = 0; k < elements; ++k) {
            // With no offset, bin 90 gives θ = π/2: element 1 then has cos 0 = 1 and the largest
            // phase, element 3 its negative.
            const double psi = elementPhase(k, theta, radiusWavelengths, mode);
            t.re[b][k] = static_cast<float>(std::cos(psi));
            t.im[b][k] = static_cast<float>(std::sin(psi));
        }
    }
    return t;
}

}  // namespace bm::doa
