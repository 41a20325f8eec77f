/*
 * Gives each marker its fixed overlay colour by index and a label that counts from 1, so index 0
 * reads "MKR 1".
 */
#include "state/spectrum_marker.h"

namespace bm {

std::array<float, 4> SpectrumMarker::color() const {
    switch (index) {
    case 0: return {1.0f, 0.2f, 0.2f, 1.0f};
    case 1: return {1.0f, 0.6f, 0.2f, 1.0f};
    case 2: return {0.4f, 0.8f, 1.0f, 1.0f};
    case 3: return {0.6f, 1.0f, 0.4f, 1.0f};
    default: return {1.0f, 1.0f, 1.0f, 1.0f};
    }
}

std::string SpectrumMarker::label() const { return "MKR " + std::to_string(index + 1); }

}  // namespace bm
