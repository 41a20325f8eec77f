/*
 * Supplies the texts of the bandwidth rows and works out the value that follows each click. The
 * static functions compute a successor from a plain number, and their member namesakes apply it to
 * AppState. Tuning steps are kept per group in one map, and stepping and typing both write it
 * through the same setter.
 */
#include "ui/settings/bw_model.h"

#include "state/app_state.h"
#include "ui/panels/formatters.h"

#include <algorithm>

namespace bm {

bool BwModel::serverOwnsFFT() const { return a_.source.get() == SourceType::hollowquest; }

std::string BwModel::fftSizeText() const { return Format::fftSize(a_.fftSize.get()); }

std::string BwModel::windowText() const { return std::string(rawValue(a_.windowType.get())); }

std::string BwModel::rbwText() const { return Format::rbw(a_.rbw()); }

std::string BwModel::overlapText() const { return std::to_string(a_.fftOverlap.get()) + "%"; }

int BwModel::nextFFTSize(long long size) {
    const auto it = std::find(fftSizes.begin(), fftSizes.end(), size);
    // A size outside the table restarts the cycle at 4096, while the last entry, 2097152, wraps
    // round to 256.
    if (it == fftSizes.end()) return 4096;
    return fftSizes[static_cast<std::size_t>(it - fftSizes.begin() + 1) % fftSizes.size()];
}

int BwModel::nextOverlap(long long percent) {
    // Only multiples of ten from 0 to 90 advance. So 85 goes to 0, and 90 also goes to 0 through
    // 100 % 100.
    if (percent < 0 || percent > 90 || percent % 10 != 0) return 0;
    return static_cast<int>((percent + 10) % 100);
}

void BwModel::nextFFTSize() { a_.fftSize = nextFFTSize(a_.fftSize.get()); }

void BwModel::nextWindow() {
    const auto cases = allCases<WindowType>();
    const auto it = std::find(cases.begin(), cases.end(), a_.windowType.get());
    // An unlisted window counts as the first entry, so the click selects the second.
    const std::size_t i = it == cases.end() ? 0 : static_cast<std::size_t>(it - cases.begin());
    a_.windowType = cases[(i + 1) % cases.size()];
}

void BwModel::nextOverlap() { a_.fftOverlap = nextOverlap(a_.fftOverlap.get()); }

std::string BwModel::stepLabel(TuneStepGroup g) const {
    const bool current = tuneStepGroupForMode(a_.demodMode.get()) == g;
    return (current ? "\u25B8 " : "   ") + std::string(rawValue(g));
}

double BwModel::step(TuneStepGroup g) const {
    const auto& steps = a_.tuneSteps.get();
    const auto it = steps.find(g);
    return it != steps.end() ? it->second : defaultStep(g);
}

void BwModel::setStep(TuneStepGroup g, double hz) {
    // The map is copied, changed and assigned back whole, so the other groups keep their steps and
    // the property sees one write.
    AppState::TuneSteps steps = a_.tuneSteps.get();
    steps[g] = hz;
    a_.tuneSteps = std::move(steps);
}

void BwModel::stepTune(TuneStepGroup g, int direction) {
    const double current = step(g);
    const double next = AppState::steppedTuneStep(current, direction >= 0);
    // An unchanged step is not written, so a click at the end of the choices does not store a
    // default as an explicit entry.
    if (next != current) setStep(g, next);
}

bool BwModel::commitStep(TuneStepGroup g, std::string_view text) {
    const auto hz = AppState::parseTuneStep(text);
    if (!hz) return false;
    setStep(g, *hz);
    return true;
}

std::string BwModel::formatStep(double hz) {
    // 6250 becomes "6.250" and then "6.25 kHz", while 25 becomes "25.00" and then "25 Hz". Zeros
    // are stripped only after a decimal point is found, which protects those of a whole number.
    const bool kilo = hz >= 1000;
    std::string digits = Format::fixed(kilo ? hz / 1000 : hz, kilo ? 3 : 2);
    if (digits.find('.') != std::string::npos) {
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        if (!digits.empty() && digits.back() == '.') digits.pop_back();
    }
    return digits + (kilo ? " kHz" : " Hz");
}

}  // namespace bm
