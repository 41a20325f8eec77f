#pragma once
// The AMPLITUDE panel's rules: the reference level and the dB-per-division scale of the
// spectrum grid, typed, stepped or fitted to the displayed spectrum (AUTO LEVEL, AUTO SCALE).
// Main thread; reads the engine's display spectrum without a lock (the frame pass runs there too).

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

class AppState;
class DisplayEngine;

class AmptModel {
public:
    static constexpr std::array<float, 14> scaleSteps{0.1f, 0.5f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20};
    static constexpr float typedRefMax = 30, autoRefMax = 100, gridFloor = -250;

    // `engine` may be null: the automatic settings then find nothing to measure.
    AmptModel(AppState& appState, DisplayEngine* engine) : a_(appState), engine_(engine) {}

    // Row texts: "0" (unit "dBFS"), and "0.5" / "10".
    std::string refLevelText() const;
    std::string scaleText() const;
    static std::string scaleText(float scale);

    // The typed reference level: a strict number (no inf or nan), at most 30 dB and not below
    // the level that puts the grid bottom at -250 dB. False (nothing written) when refused.
    bool commitRefLevel(std::string_view text);
    // The scale stepper: the neighbouring table entry; nothing at either end or off the table.
    void scaleDown();
    void scaleUp();
    // AUTO LEVEL and AUTO SCALE; nothing without a displayable spectrum.
    void autoLevel();
    void autoScale();

    // The displayed spectrum's (max, min) in dB above -190, none when nothing shows.
    std::optional<std::pair<float, float>> readSpectrum() const;
    // The step index of `scale` within 0.01, none when it is not a table value.
    static std::optional<std::size_t> scaleIndex(float scale);

private:
    float lowestRef(float scale) const;
    AppState& a_;
    DisplayEngine* engine_;
};

}  // namespace bm
