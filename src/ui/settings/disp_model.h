#pragma once
// The DISPLAY panel's rules: colormap, persistence, waterfall and cursor cycles, the trace
// switches (a hold, decay or average trace coming on restarts them all; MEMORY captures the
// spectrum), trace-minus-memory, and the colours of traces and frequency markings.

#include "state/app_state.h"

#include <array>
#include <string>

namespace bm {

class DisplayEngine;

class DispModel {
public:
    // What a colour row's switch does besides writing its property.
    enum class SwitchKind { plain, trace, memory };
    struct ColourRow {
        const char* label;
        Published<bool> AppState::*isOn;  // null: a colour label without a switch
        Published<RGBColor> AppState::*color;
        SwitchKind kind;
    };
    // The TRACES section's colour rows, top to bottom.
    static const std::array<ColourRow, 8>& traceRows();
    // The FREQUENCY COLORS rows.
    static const std::array<ColourRow, 3>& frequencyRows();

    // `engine` may be null: the colormap, reset and capture calls are then skipped.
    DispModel(AppState& appState, DisplayEngine* engine) : a_(appState), engine_(engine) {}

    void nextColormap();  // stores the case, then uploads its table at once
    void nextPersistence();
    void nextWaterfallSpeed();
    void nextFlicker();
    void nextCursor();
    bool showsCursorColour() const { return a_.cursorReadoutMode.get() == CursorReadoutMode::line; }
    // The TRACE row dims while the trace takes the colormap's colour.
    double traceRowOpacity() const { return a_.spectrumTraceColormap.get() ? 0.4 : 1.0; }

    void setSwitch(const ColourRow& row, bool on);
    void setTraceMath(bool on);
    // A picked colour (opacity dropped); a pick that is not a real colour changes nothing.
    void pickColour(const ColourRow& row, const std::array<float, 4>& rgba);

private:
    AppState& a_;
    DisplayEngine* engine_;
};

// The case after `v` in declaration order, the last wrapping to the first.
template <typename E>
E nextInCycle(E v) {
    const auto cases = allCases<E>();
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i] == v) return cases[(i + 1) % cases.size()];
    return v;
}

}  // namespace bm
