#pragma once
// The records of direction finding: the array geometry and scan mode handed to the processor,
// and the azimuth spectrum and peaks it publishes.

#include "values/doa_scan_mode.h"

#include <vector>

namespace bm {

struct ArrayConfig {
    double radiusMeters = 0.5;    // radius of the element circle, m
    double northOffsetDeg = 0;    // added to every azimuth bin before the array response
    int elementCount = 4;         // carried; the processor always works with four channels
    DOAScanMode scanMode = DOAScanMode::azimuthOnly;

    bool operator==(const ArrayConfig&) const = default;
};

struct DOAPeak {
    float azimuth = 0;    // bin, degrees
    float elevation = 0;  // assumed: 45 in azimuth-only mode, 0 in full-sky mode
    float power = 0;      // dB
    bool operator==(const DOAPeak&) const = default;
};

struct DOAResult {
    std::vector<float> azSpectrum;  // 360 values in dB, index = azimuth in whole degrees
    std::vector<DOAPeak> peaks;     // at most 5, strongest first
    int version = 0;                // 0 until the first estimate, then +1 per estimate
    float noiseFloor = -100;        // smallest value of azSpectrum, dB
    int signalCount = 0;            // entries of peaks
};

}  // namespace bm
