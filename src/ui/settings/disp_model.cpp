/*
 * Turns clicks on the display settings into writes to AppState properties, with a DisplayEngine
 * call where storing the value is not enough. The row tables pair each label with pointers to
 * AppState members, so setSwitch and pickColour serve any row without knowing which property it
 * stands for. In nextColormap and setSwitch the property is written before the engine is called.
 */
#include "ui/settings/disp_model.h"

#include "engine/colormap_cache.h"
#include "engine/display_engine.h"

namespace bm {

// DispPanel::draw relies on this order: it draws the first row on its own, dimmed when needed, and
// the rest in a loop after three toggles. The static table is built on the first call, so the
// returned reference stays valid.
const std::array<DispModel::ColourRow, 8>& DispModel::traceRows() {
    using S = SwitchKind;
    static const std::array<ColourRow, 8> rows{{
        {"TRACE", &AppState::showTrace, &AppState::traceColor, S::plain},
        {"PEAK HOLD", &AppState::showPeakHold, &AppState::peakHoldColor, S::trace},
        {"PEAK DECAY", &AppState::showPeakDecay, &AppState::peakDecayColor, S::trace},
        {"MIN HOLD", &AppState::showMinHold, &AppState::minHoldColor, S::trace},
        {"MIN DECAY", &AppState::showMinDecay, &AppState::minDecayColor, S::trace},
        {"AVG", &AppState::showAverage, &AppState::avgColor, S::trace},
        {"SLOW AVG", &AppState::showSlowAvg, &AppState::slowAvgColor, S::trace},
        {"MEMORY", &AppState::showMemoryTrace, &AppState::memoryColor, S::memory},
    }};
    return rows;
}

const std::array<DispModel::ColourRow, 3>& DispModel::frequencyRows() {
    static const std::array<ColourRow, 3> rows{{
        {"CENTER FREQ", nullptr, &AppState::centerFreqColor, SwitchKind::plain},
        {"DEMOD FREQ", nullptr, &AppState::demodFreqColor, SwitchKind::plain},
        {"SPAN FREQ", nullptr, &AppState::spanFreqColor, SwitchKind::plain},
    }};
    return rows;
}

void DispModel::nextColormap() {
    // Kept in a local so that the stored case and the uploaded table are sure to match.
    const ColormapType next = nextInCycle(a_.colormap.get());
    a_.colormap = next;
    if (engine_) engine_->updateColormap(*colormapColors(next));
}

// These four only store the new case and make no engine call. With three cases, index 2 gives (2 +
// 1) % 3 = 0, the first one.
void DispModel::nextPersistence() { a_.persistenceLevel = nextInCycle(a_.persistenceLevel.get()); }
void DispModel::nextWaterfallSpeed() { a_.waterfallSpeed = nextInCycle(a_.waterfallSpeed.get()); }
void DispModel::nextFlicker() { a_.wfFlickerMode = nextInCycle(a_.wfFlickerMode.get()); }
void DispModel::nextCursor() { a_.cursorReadoutMode = nextInCycle(a_.cursorReadoutMode.get()); }

void DispModel::setSwitch(const ColourRow& row, bool on) {
    // This test has to come first, since a null member pointer must not be dereferenced below.
    if (!row.isOn) return;
    a_.*row.isOn = on;
    // Switching off only stores the value; the engine calls below belong to switching on.
    if (!on || !engine_) return;
    if (row.kind == SwitchKind::trace) engine_->resetTraceOverlays();
    if (row.kind == SwitchKind::memory) engine_->captureMemoryTrace();
}

void DispModel::setTraceMath(bool on) {
    // Without an engine this is false, as when nothing has been captured. AppState gets the
    // capture as a callback and decides about it there.
    const bool captured = engine_ && engine_->memoryTraceInitialized;
    a_.setTraceMath(on, captured, [this] {
        if (engine_) engine_->captureMemoryTrace();
    });
}

void DispModel::pickColour(const ColourRow& row, const std::array<float, 4>& rgba) {
    // The colour pointer is used untested, so every row needs one, even a row without a switch.
    if (const auto c = RGBColor::fromPicked(rgba)) a_.*row.color = *c;
}

}  // namespace bm
