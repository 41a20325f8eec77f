/*
 * Compile-time constants with no run-time state, so code can use them in constant expressions and
 * during static initialisation. Colour channels are fractions from 0 to 1, held either as
 * ThemeColor or as plain arrays in the order red, green, blue, opacity. The two namespaces do not
 * refer to each other: clearColor repeats the channels of gridAreaBg, centerLine those of
 * centerRed and traceColor those of traceGold, so changing one of a pair leaves the other as it
 * was.
 */
#pragma once
// The one dark theme, fixed at build time: UI colours, fonts and sizes (AppTheme) and the few
// colours the GPU passes use (Theme).

#include <array>

namespace bm {

// Three values make an opaque colour, because opacity defaults to 1. Equality compares the doubles
// exactly, with no tolerance.
struct ThemeColor {
    double red, green, blue, opacity = 1.0;
    bool operator==(const ThemeColor&) const = default;
};

enum class FontWeight { regular, medium, bold };

struct ThemeFont {
    float size;
    FontWeight weight;
    bool monospaced;
    bool operator==(const ThemeFont&) const = default;
};

namespace AppTheme {
inline constexpr ThemeColor windowBg{0.051, 0.051, 0.078};
inline constexpr ThemeColor panelBg{0.067, 0.067, 0.09};
inline constexpr ThemeColor statusBg{0.055, 0.055, 0.075};
inline constexpr ThemeColor gridAreaBg{0.039, 0.039, 0.071};
inline constexpr ThemeColor dividerColor{0.2, 0.2, 0.25};
inline constexpr ThemeColor labelMuted{0.44, 0.44, 0.47};
inline constexpr ThemeColor labelMedium{0.63, 0.63, 0.66};
inline constexpr ThemeColor labelBright{0.91, 0.91, 0.93};
inline constexpr ThemeColor statusText{0.55, 0.55, 0.58};
inline constexpr ThemeColor traceGold{1.0, 0.6, 0.25};
inline constexpr ThemeColor centerRed{0.8, 0.267, 0.267};
inline constexpr ThemeColor toolbarBg{0.067, 0.067, 0.09};
inline constexpr ThemeColor toolbarButtonActive{1.0, 0.6, 0.25};
inline constexpr ThemeColor toolbarButtonInactive{0.44, 0.44, 0.47};
// The channels of panelBg at opacity 0.94: blended normally, it lets 6 % of what lies behind show
// through.
inline constexpr ThemeColor panelBgOpaque{0.067, 0.067, 0.09, 0.94};

inline constexpr ThemeFont axisFont{10, FontWeight::regular, true};
inline constexpr ThemeFont statusFont{10, FontWeight::regular, true};
inline constexpr ThemeFont panelLabel{10, FontWeight::medium, false};
inline constexpr ThemeFont panelValue{13, FontWeight::medium, true};
inline constexpr ThemeFont panelSectionTitle{11, FontWeight::bold, true};

inline constexpr double freqLargeSize = 54;
inline constexpr double freqSmallSize = 44;
inline constexpr double yAxisWidth = 52;
inline constexpr double xAxisHeight = 22;
inline constexpr double statusHeight = 22;
inline constexpr double freqPanelHeight = 355;
inline constexpr double rightPanelWidth = 44;
inline constexpr double colormapLegendWidth = 16;
inline constexpr double toolbarWidth = 78;
inline constexpr double settingsPanelWidth = 280;
inline constexpr double statusStripHeight = 28;
}  // namespace AppTheme

namespace Theme {
inline constexpr std::array<double, 4> clearColor{0.039, 0.039, 0.071, 1.0};
// The opacity of 0.4 takes effect only where the pass that draws the lines blends.
inline constexpr std::array<float, 4> gridLine{0.165f, 0.165f, 0.208f, 0.4f};
inline constexpr std::array<float, 4> centerLine{0.8f, 0.267f, 0.267f, 0.6f};
inline constexpr std::array<float, 4> traceColor{1.0f, 0.6f, 0.25f, 1.0f};
}  // namespace Theme

}  // namespace bm
