#pragma once
// One spectrum marker (index 0 … 3) with its fixed colour and label.

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace bm {

struct SpectrumMarker {
    std::int64_t index = 0;
    double frequency = 0;   // Hz
    float dbValue = -200;   // dB, refreshed from the spectrum by the engine
    bool enabled = false;

    bool operator==(const SpectrumMarker&) const = default;

    // Whether the marker has read a level: one placed before any spectrum keeps the no-level
    // value (-200 dB, under the -190 dB floor where no signal is seen) until a spectrum comes.
    bool hasLevel() const { return std::isfinite(dbValue) && dbValue > -190; }

    // Overlay colour (red, green, blue, alpha); white for an index outside 0 … 3.
    std::array<float, 4> color() const;
    // The same colour for the readouts (sRGB, opacity 1).
    std::array<float, 4> displayColor() const { return color(); }
    // "MKR " and index + 1.
    std::string label() const;
};

}  // namespace bm
