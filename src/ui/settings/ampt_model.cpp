/*
 * Turns typed text, step clicks and the measured spectrum into the reference level and scale held
 * in AppState. Nothing is cached: each call reads the current settings and writes the result
 * straight back. Typed and automatic levels share one lower bound, which depends on the scale, and
 * both automatic functions start from the same spectrum reading and leave the settings alone when
 * there is none.
 */
#include "ui/settings/ampt_model.h"

#include "engine/display_engine.h"
#include "platform/number_format.h"
#include "state/app_state.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/panels/formatters.h"

#include <algorithm>
#include <cmath>

namespace bm {

std::string AmptModel::refLevelText() const { return Format::fixed(a_.spectrumRefLevel.get(), 0); }

std::string AmptModel::scaleText() const { return scaleText(a_.spectrumScalePerDiv.get()); }

std::string AmptModel::scaleText(float scale) { return Format::fixed(scale, scale < 1.0f ? 1 : 0); }

// The grid bottom lies scale times divisions below the reference. With 10 dB and 10 divisions the
// lowest reference is 100 - 250 = -150.
float AmptModel::lowestRef(float scale) const {
    return scale * static_cast<float>(a_.numDivisions.get()) + gridFloor;
}

bool AmptModel::commitRefLevel(std::string_view text) {
    const auto v = parseFloat(text);
    if (!v) return false;
    // A number out of range is clamped, not refused: 45 is stored as 30 when the lower bound is
    // below that. The lower bound is applied last, so it wins if the two limits cross.
    a_.spectrumRefLevel = std::max(lowestRef(a_.spectrumScalePerDiv.get()), std::min(*v, typedRefMax));
    return true;
}

std::optional<std::size_t> AmptModel::scaleIndex(float scale) {
    for (std::size_t i = 0; i < scaleSteps.size(); ++i)
        if (std::fabs(scaleSteps[i] - scale) < 0.01f) return i;
    return std::nullopt;
}

void AmptModel::scaleDown() {
    const auto i = scaleIndex(a_.spectrumScalePerDiv.get());
    // The index is unsigned, so the test for zero has to come before the subtraction, which would
    // otherwise wrap.
    if (i && *i > 0) a_.spectrumScalePerDiv = scaleSteps[*i - 1];
}

void AmptModel::scaleUp() {
    const auto i = scaleIndex(a_.spectrumScalePerDiv.get());
    if (i && *i + 1 < scaleSteps.size()) a_.spectrumScalePerDiv = scaleSteps[*i + 1];
}

std::optional<std::pair<float, float>> AmptModel::readSpectrum() const {
    if (!engine_ || !engine_->isSetUp || engine_->spectrumBuffer.empty() || engine_->spectrumWidth <= 0)
        return std::nullopt;
    // Taking the smaller count keeps the read inside the buffer when its length and the spectrum
    // width differ.
    const std::size_t n = std::min(engine_->spectrumBuffer.size(), static_cast<std::size_t>(engine_->spectrumWidth));
    return FrontPanelModel::readSpectrum(engine_->spectrumBuffer.data(), n);
}

void AmptModel::autoLevel() {
    const auto levels = readSpectrum();
    if (!levels) return;
    const float s = a_.spectrumScalePerDiv.get();
    // Written as a negation so that NaN is rejected along with zero and negative scales, before
    // the divisions below.
    if (!(s > 0)) return;
    // The peak is rounded up to a whole grid step: -43 at 10 dB per division gives -40.
    const float ref = std::min(std::max(s * std::ceil(levels->first / s), lowestRef(s)), autoRefMax);
    a_.spectrumRefLevel = ref;
}

void AmptModel::autoScale() {
    const auto levels = readSpectrum();
    if (!levels) return;
    const auto divisions = std::max<AppState::Int>(1, a_.numDivisions.get());
    const float n = static_cast<float>(divisions);
    const float r = (levels->first - levels->second) / n;
    // The largest step stays in place if no entry is big enough. The table ascends, so the first
    // match below is the smallest that fits: levels of -40 and -115 over 10 divisions need 7.5,
    // which selects 8.
    float s = scaleSteps.back();
    for (float step : scaleSteps)
        if (step >= r) {
            s = step;
            break;
        }
    a_.spectrumScalePerDiv = s;
    // The minimum is rounded down to a grid line and the full grid height added. In that example
    // -115 becomes -120, and adding 80 puts the reference at -40.
    const float ref = s * std::floor(levels->second / s) + s * n;
    a_.spectrumRefLevel = std::min(std::max(ref, lowestRef(s)), autoRefMax);
}

}  // namespace bm
