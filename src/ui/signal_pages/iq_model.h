#pragma once
// The IQ page: I and Q against sample index, the I/Q plane and the wrapped phase, from the raw
// input (decimated by the engine) or the demodulator's points, with a moving-average smoothing;
// its control bar, and the NCO vernier that bar carries for the network receivers.

#include "engine/colormap.h"
#include "state/settings_enums.h"
#include "ui/panels/repeat_button.h"
#include "ui/panels/ui_types.h"
#include "ui/signal_pages/scene.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {
class AppState;
}

namespace bm::signal_pages {

// The centred moving mean of an odd window (taps with its lowest bit set); the first and last
// taps/2 values repeat the nearest full-window mean. taps ≥ count: x unchanged.
std::vector<float> smoothFilter(const std::vector<float>& x, int taps);

// What a plot shows: the chosen lists, smoothed, cut to the shorter length.
struct IQData {
    std::vector<float> i, q;
    std::size_t n = 0;
};
IQData iqPlotData(const AppState& a);

inline constexpr std::array<int, 7> kIQFilterChoices{0, 3, 5, 9, 15, 25, 51};
// The filter button's next value (a value off the list goes to 0).
std::int64_t nextIQFilterTaps(std::int64_t current);

// "pk N" of a largest magnitude (× 32768, truncated; not finite counts 0) and its colour.
struct PeakReadout {
    std::string text;
    ThemeColor color;
};
PeakReadout iqPeakReadout(float largestMagnitude);

inline constexpr ThemeColor kIColor{0.2, 0.9, 0.3};
inline constexpr ThemeColor kQColor{0.2, 0.7, 1.0};
inline constexpr ThemeColor kPhaseColor{1.0, 0.85, 0.2};

Scene iqWaveform(const IQData& d, double w, double h);
Scene iqConstellation(const IQData& d, double w, double h, const ColormapTable& lut);
Scene iqPhase(const IQData& d, double w, double h);

struct IQLayout {
    UIRect waveform, hDivider, constellation, vDivider, phase, bar;
};
IQLayout iqLayout(const UIRect& page);

// One item of a control row: its text, where it sits, its look, and what a click on it means.
struct BarItem {
    std::string id;  // "raw", "demod", "filter", "nco", "down", "value", "up", "step", "zero"; empty: no input
    UIRect rect;
    std::string text;
    ThemeFont font{10, FontWeight::regular, true};
    ThemeColor textColor{1, 1, 1};
    std::optional<ThemeColor> outline;
    std::optional<ThemeColor> fill;
    double textX = 0, textY = 0;  // top left of the text
    bool separator = false;       // a 1 pt bar filled in textColor
};

// The NCO vernier: a switch and, while it is on, ◀ value ▶ Hz, the step and ZERO. Its own state
// (the step index and the held arrows) lives as long as the control is shown.
class NCOVernier {
public:
    static constexpr std::array<double, 4> steps{1.0, 0.1, 0.01, 0.001};
    static constexpr std::array<const char*, 4> stepLabels{"1", "0.1", "0.01", "0.001"};
    static constexpr double valueFieldWidth = 72;

    int stepIndex() const { return stepIndex_; }
    double step() const { return steps[static_cast<std::size_t>(stepIndex_)]; }

    // The switch: on → off zeroes the offset.
    static void tapSwitch(AppState& a);
    // The step selector: 0.1 → 0.01 → 0.001 → 1 → 0.1.
    void tapStep() { stepIndex_ = (stepIndex_ + 1) % 4; }
    static void tapZero(AppState& a);
    // One signed step (-1 down, +1 up).
    void stepOnce(AppState& a, int direction) const;
    // A typed text: only a whole finite number in the C locale is written (unclamped); anything
    // else changes nothing. True when written.
    static bool typed(AppState& a, std::string_view text);
    // "%+.3f" of the offset.
    static std::string valueText(double hz);

    // Held arrows: they act at the press and every 0.05 s while held and drawn.
    RepeatClock downClock{0}, upClock{0};

    // The row's items from `x`, centred on `yCentre`.
    std::vector<BarItem> items(const AppState& a, double x, double yCentre, const MeasureText& measure) const;

private:
    int stepIndex_ = 1;
};

// True for the sources whose NCO the vernier tunes (1-channel and both 4-channel receivers).
bool sourceHasVernier(SourceType s);

// The control bar: SOURCE: RAW DEMOD | FILTER: n [| vernier] … caption.
std::vector<BarItem> iqBarItems(const AppState& a, const UIRect& bar, const NCOVernier& vernier,
                                const MeasureText& measure);
// The action of a click on a bar item (the vernier's own items are handled by the vernier).
void iqBarTap(AppState& a, std::string_view id);

}  // namespace bm::signal_pages
