/*
 * Pins the theme constants that have to hold exactly or agree with one another: which colours are
 * see-through, and where the GPU colour arrays repeat values of AppTheme.
 */
#include "engine/theme.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(Theme, OnlyTheFloatingPanelColourIsTranslucent) {
    EXPECT_DOUBLE_EQ(AppTheme::panelBgOpaque.opacity, 0.94);
    EXPECT_EQ(AppTheme::panelBgOpaque.red, AppTheme::panelBg.red);
    // The list is kept by hand, so a colour added to AppTheme goes unchecked until it is named
    // here.
    for (const ThemeColor& c : {AppTheme::windowBg, AppTheme::panelBg, AppTheme::statusBg, AppTheme::gridAreaBg,
                                AppTheme::dividerColor, AppTheme::labelMuted, AppTheme::labelMedium,
                                AppTheme::labelBright, AppTheme::statusText, AppTheme::traceGold, AppTheme::centerRed,
                                AppTheme::toolbarBg, AppTheme::toolbarButtonActive, AppTheme::toolbarButtonInactive})
        EXPECT_EQ(c.opacity, 1.0);
}

TEST(Theme, AxisAndStatusFontsAreEqualAndGpuColoursRepeatTheTheme) {
    EXPECT_EQ(AppTheme::axisFont, AppTheme::statusFont);
    EXPECT_EQ(Theme::clearColor[0], AppTheme::gridAreaBg.red);
    EXPECT_FLOAT_EQ(Theme::centerLine[3], 0.6f);
    // The green value is narrowed to float first, so both sides are compared at float precision.
    EXPECT_FLOAT_EQ(Theme::traceColor[1], static_cast<float>(AppTheme::traceGold.green));
}

}  // namespace
}  // namespace bm
