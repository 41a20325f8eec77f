/*
 * Holds the arithmetic behind the demodulator controls: a stepper is built from the current
 * AppState value and its limits, moved one step, and written back only if that gives a new value.
 * Passband limits and step sizes depend on the mode, so steppers are rebuilt on each call and
 * should not be kept across a mode change. The remaining functions turn readings into text and
 * colours or fit a slider value to its grid.
 */
#include "ui/settings/demod_model.h"

#include "ui/panels/formatters.h"

#include <algorithm>
#include <cmath>

namespace bm {

using FrontPanelModel::FilterStepper;

bool DemodModel::showsSMeter() const {
    return a_.source.get() == SourceType::hollowquest &&
           a_.hollowquestConnectionState.get() == TesmerConnectionState::streaming();
}

FilterStepper DemodModel::loStepper() const {
    const DemodMode m = a_.demodMode.get();
    const FilterLimits l = filterLimits(m);
    return {a_.demodLoCut.get(), filterStep(m), l.loMin, l.loMax, false};
}

FilterStepper DemodModel::hiStepper() const {
    const DemodMode m = a_.demodMode.get();
    const FilterLimits l = filterLimits(m);
    return {a_.demodHiCut.get(), filterStep(m), l.hiMin, l.hiMax, false};
}

FilterStepper DemodModel::pitchStepper() const { return {a_.cwPitch.get(), 50, 400, 1000, false}; }

FilterStepper DemodModel::thresholdStepper() const {
    return {static_cast<double>(a_.demodAGCThreshold.get()), 5, -160, 0, true};
}

FilterStepper DemodModel::slopeStepper() const { return {static_cast<double>(a_.demodAGCSlope.get()), 1, 0, 10, true}; }

// Returns 1 and fills `into` only when the stepper yields a value. Callers pass an uninitialised
// double, so they must not read it after a 0. A direction of 0 counts as up.
int DemodModel::stepped(const FilterStepper& s, int direction, double& into) {
    const auto v = s.adjust(direction >= 0 ? s.step : -s.step);
    if (!v) return 0;
    into = *v;
    return 1;
}

void DemodModel::stepLo(int direction) {
    double v;
    if (stepped(loStepper(), direction, v)) a_.demodLoCut = v;
}

void DemodModel::stepHi(int direction) {
    double v;
    if (stepped(hiStepper(), direction, v)) a_.demodHiCut = v;
}

void DemodModel::stepPitch(int direction) {
    double v;
    if (stepped(pitchStepper(), direction, v)) a_.cwPitch = v;
}

// The AGC steppers work on doubles; the Int properties take them truncated toward zero.
void DemodModel::stepThreshold(int direction) {
    double v;
    if (stepped(thresholdStepper(), direction, v)) a_.demodAGCThreshold = static_cast<AppState::Int>(std::trunc(v));
}

void DemodModel::stepSlope(int direction) {
    double v;
    if (stepped(slopeStepper(), direction, v)) a_.demodAGCSlope = static_cast<AppState::Int>(std::trunc(v));
}

void DemodModel::nextBlanker() {
    const auto cases = allCases<NBMode>();
    const auto it = std::find(cases.begin(), cases.end(), a_.demodNBMode.get());
    // A mode missing from the list is left as it is, so the click does nothing.
    if (it == cases.end()) return;
    a_.demodNBMode = cases[static_cast<std::size_t>(it - cases.begin() + 1) % cases.size()];
}

std::string DemodModel::squelchText() const { return Format::fixed(a_.demodSquelchSignalDB.get(), 0); }

bool DemodModel::squelchOpen() const {
    // Maps the 0 to 100 level onto -160 to 0 dB: level 50 gives 80 - 160 = -80. A signal exactly
    // at the threshold does not count as open.
    const double threshold = a_.demodSquelchLevel.get() * 1.6 - 160;
    return a_.demodSquelchSignalDB.get() > static_cast<float>(threshold);
}

std::string DemodModel::sMeterText() const { return Format::fixed(a_.hollowquestSMeterDB.get(), 0) + " dB"; }

ThemeColor DemodModel::sMeterColor() const {
    const float db = a_.hollowquestSMeterDB.get();
    // Both limits are exclusive, so exactly -80 is yellow and exactly -100 is gray.
    if (db > -80) return StandardColor::green;
    if (db > -100) return StandardColor::yellow;
    return StandardColor::gray;
}

double DemodModel::snap(double v, double lo, double hi, double step) {
    if (!std::isfinite(v)) return lo;
    // Grid points are counted from `lo`, and `step` must not be zero. For 0 to 1 in steps of 0.01,
    // 0.237 becomes 0.24.
    const double s = lo + std::round((std::clamp(v, lo, hi) - lo) / step) * step;
    // Rounding can pass the upper end when the step does not divide the range: 10 in 0 to 10 by 4
    // rounds to 12 and is brought back to 10.
    return std::clamp(s, lo, hi);
}

}  // namespace bm
