// The 4-channel cross-correlation image and its engine call.
#include "engine/control/xcorr_control.h"

#include "dsp/fftw_plan.h"
#include "engine/display_engine.h"
#include "state/app_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace bm {

namespace {

// Element positions of the square array in units of the spacing: channel 0 at the origin,
// 1 along x, 2 along y, 3 on the diagonal.
constexpr std::array<std::array<float, 2>, 4> kElement{{{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
constexpr int kCentre = XCorrControl::gridSize / 2;
// Tied to a grid of 128: 0x2040 is 64 * 128 + 64, so an XOR flips the top bit of row and column.
// Cell (64, 64) goes to 0, and a second XOR brings it back.
constexpr int kSwap = 0x2040;  // row and column each moved by half the grid

}  // namespace

// The plan is bound to this buffer's address, so the two are kept together. The destructor's body
// destroys the plan before the member buffer is freed.
struct XCorrControl::Plan {
    FFTWComplexBuffer data = makeComplexBuffer(cellCount);
    fftwf_plan plan = nullptr;

    Plan() {
        if (!data) return;
        // FFTW's planner is not thread-safe; making and destroying plans both take the shared
        // lock.
        std::lock_guard lock(fftwPlannerMutex());
        plan = fftwf_plan_dft_2d(gridSize, gridSize, data.get(), data.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    ~Plan() {
        if (!plan) return;
        std::lock_guard lock(fftwPlannerMutex());
        fftwf_destroy_plan(plan);
    }
};

XCorrControl::XCorrControl() = default;
XCorrControl::~XCorrControl() = default;

std::pair<int, int> XCorrControl::gridOffset(double dxLambda, double dyLambda, float spacingLambda) {
    // One spacing becomes 128 / 3 = 42.67, rounded to 43 cells, whatever the spacing is. Below 0.1
    // the divisor stays at its floor, which avoids a division by zero, and the offsets shrink:
    // 0.05 gives 21 cells.
    const float scale = 128.0f / (3.0f * std::max(spacingLambda, 0.1f));
    // lround: halves go away from zero.
    return {static_cast<int>(std::lround(scale * static_cast<float>(dxLambda))),
            static_cast<int>(std::lround(scale * static_cast<float>(dyLambda)))};
}

// Correlates the channel pairs, lays the results on a grid by element offset, tapers it and
// transforms it into an image of magnitudes.
void XCorrControl::compute(const std::vector<FFTProcessor::ComplexBins>& x, int n, float s, Result out) {
    const auto pairs = DisplayEngine::baselinePairs(4);
    // Leaves the earlier results and version untouched. Only channel 0's real part must have n
    // bins; a shorter array elsewhere shortens the sums below.
    if (x.size() != 4 || n <= 0 || x[0].real.size() != static_cast<std::size_t>(n)) return;

    std::vector<float> vre(pairs.size()), vim(pairs.size());
    out.phases.assign(pairs.size(), 0.0f);
    out.mags.assign(pairs.size(), 0.0f);
    const float fn = static_cast<float>(n);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto& a = x[static_cast<std::size_t>(pairs[k].first)];
        const auto& b = x[static_cast<std::size_t>(pairs[k].second)];
        const std::size_t m = std::min({static_cast<std::size_t>(n), a.real.size(), a.imag.size(), b.real.size(),
                                        b.imag.size()});
        // Sums a times the conjugate of b, so the phase is a's lead over b: a = i and b = 1 give
        // +90 degrees.
        float re = 0, im = 0;
        for (std::size_t i = 0; i < m; ++i) {
            re += a.real[i] * b.real[i] + a.imag[i] * b.imag[i];
            im += a.imag[i] * b.real[i] - a.real[i] * b.imag[i];
        }
        vre[k] = re / fn;
        vim[k] = im / fn;
        out.phases[k] = std::atan2(im, re) * 180.0f / 3.1415925f;
        out.mags[k] = std::sqrt(im * im + re * re) / fn;
    }
    // Scales the strongest pair to 1, so 2 and 4 become 0.5 and 1. The image is built from vre and
    // vim, which keep their level.
    const float largest = out.mags.empty() ? 1.0f : *std::max_element(out.mags.begin(), out.mags.end());
    if (largest > 0)
        for (float& v : out.mags) v /= largest;

    std::vector<float> gre(cellCount, 0.0f), gim(cellCount, 0.0f);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto& pa = kElement[static_cast<std::size_t>(pairs[k].first)];
        const auto& pb = kElement[static_cast<std::size_t>(pairs[k].second)];
        // Neighbours along x land at (43, 0), the diagonal pair 0 and 3 at (43, 43). Pairs with
        // equal offsets add up in one cell.
        const auto [u, v] = gridOffset((pb[0] - pa[0]) * s, (pb[1] - pa[1]) * s, s);
        auto inside = [](int c) { return c >= 0 && c < gridSize; };
        if (inside(u + kCentre) && inside(v + kCentre)) {
            const int cell = (u + kCentre) + gridSize * (v + kCentre);
            gre[static_cast<std::size_t>(cell)] += vre[k];
            gim[static_cast<std::size_t>(cell)] += vim[k];
        }
        // The mirrored cell gets the conjugate, which is the same pair seen from its other
        // element. This symmetry makes the transform real apart from rounding.
        if (inside(kCentre - u) && inside(kCentre - v)) {
            const int cell = (kCentre - u) + gridSize * (kCentre - v);
            gre[static_cast<std::size_t>(cell)] += vre[k];
            gim[static_cast<std::size_t>(cell)] -= vim[k];
        }
    }
    float power = 0;
    for (const auto& c : x) {
        const std::size_t m = std::min({static_cast<std::size_t>(n), c.real.size(), c.imag.size()});
        float p = 0;
        for (std::size_t i = 0; i < m; ++i) p += c.real[i] * c.real[i] + c.imag[i] * c.imag[i];
        power += p / fn;
    }
    // The zero offset gets the mean power of the four channels.
    gre[kCentre + gridSize * kCentre] += 0.25f * power;

    for (int r = 0; r < gridSize; ++r)
        for (int c = 0; c < gridSize; ++c) {
            const float d2 = static_cast<float>((r - kCentre) * (r - kCentre) + (c - kCentre) * (c - kCentre));
            // A Gaussian taper: 1 at the centre, about 0.60 at 43 cells along an axis and 0.36 at
            // (43, 43).
            const float w = std::exp(-d2 / 3640.8892f);
            gre[static_cast<std::size_t>(r * gridSize + c)] *= w;
            gim[static_cast<std::size_t>(r * gridSize + c)] *= w;
        }

    if (!plan_) plan_ = std::make_unique<Plan>();
    // On this exit the phases and magnitudes are already new, while the image and version stay as
    // they were.
    if (!plan_->plan) {
        plan_.reset();  // tried again by the next image
        return;
    }
    fftwf_complex* f = plan_->data.get();
    for (int i = 0; i < cellCount; ++i) {
        // Moves the zero offset from the grid's centre to index 0, where the FFT expects it. The
        // buffer is refilled for each image because the transform overwrites it.
        f[i][0] = gre[static_cast<std::size_t>(i ^ kSwap)];
        f[i][1] = gim[static_cast<std::size_t>(i ^ kSwap)];
    }
    fftwf_execute(plan_->plan);
    out.image.resize(cellCount);
    for (int i = 0; i < cellCount; ++i) {
        // The same swap puts the transform's zero term in the middle of the image.
        const fftwf_complex& z = f[i ^ kSwap];
        out.image[static_cast<std::size_t>(i)] = std::sqrt(z[0] * z[0] + z[1] * z[1]);
    }
    // Raised last, so a new version number stands for a finished image.
    ++out.version;
}

// ---------------------------------------------------------------------------------------------
// The engine's facade

void DisplayEngine::computeXCorr(int fftSize, AppState& appState) {
    // Kept between calls, so the FFT plan is reused.
    if (!xcorr_) xcorr_ = std::make_shared<XCorrControl>();
    xcorr_->compute(tesmer4CHComplexFFT, fftSize, appState.xcorrSpacingLambda.get(),
                    {tesmer4CHXCorrImage, tesmer4CHXCorrVersion, tesmer4CHBaselinePhases, tesmer4CHBaselineMags});
}

}  // namespace bm
