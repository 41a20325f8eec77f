#pragma once
// The 4-channel cross-correlation image: the six baselines' cross-spectra of the square array,
// placed on a 128 x 128 grid by baseline vector (with their mirrored conjugates), tapered and
// inverse-transformed; the image is the magnitude, zero direction at the centre cell. Main
// thread only (the compute pass and the views share the engine's fields there).

#include "dsp/fft_processor.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bm {

class XCorrControl {
public:
    static constexpr int gridSize = 128;
    static constexpr int cellCount = gridSize * gridSize;

    struct Result {
        std::vector<float>& image;
        std::int64_t& version;
        std::vector<float>& phases;  // degrees, one per baseline
        std::vector<float>& mags;    // relative to the largest
    };

    XCorrControl();
    ~XCorrControl();
    XCorrControl(const XCorrControl&) = delete;
    XCorrControl& operator=(const XCorrControl&) = delete;

    // Does nothing unless `channels` holds four spectra and channel 0 holds exactly fftSize
    // bins; a channel shorter than fftSize counts only its own bins.
    void compute(const std::vector<FFTProcessor::ComplexBins>& channels, int fftSize, float spacingLambda, Result out);

    // The grid cell (column u, row v from the centre) of a baseline vector in wavelengths.
    static std::pair<int, int> gridOffset(double dxLambda, double dyLambda, float spacingLambda);

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;  // made by the first image, kept
};

}  // namespace bm
