// The whole program in this process, headless: shortcut keys and clicks arrive as SDL events,
// the window is read back and the saved settings are read from the file.
#include "app/application.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/tab_bar.h"
#include "ui/window/toolbar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::keep;
using bmtest::Image;

bool near(const std::uint8_t* p, double r, double g, double b, int tol = 6) {
    return std::abs(p[0] - static_cast<int>(std::lround(r * 255))) <= tol &&
           std::abs(p[1] - static_cast<int>(std::lround(g * 255))) <= tol &&
           std::abs(p[2] - static_cast<int>(std::lround(b * 255))) <= tol;
}

TEST(MainWindowE2E, ShortcutsSwitchModeAndPanelsAndTheWindowShowsThem) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    const WindowLayout l = d.layout();
    ASSERT_EQ(l.statusStrip, (UIRect{0, 0, 1400, 28}));
    ASSERT_EQ(l.toolbar, (UIRect{1322, 28, 78, 467}));

    Image shot = d.capture();
    keep(shot, "start");
    // The strip's background in its gaps, the toolbar's background beside its buttons.
    EXPECT_TRUE(near(shot.at(700, 2), 0.067, 0.067, 0.09)) << int(shot.at(700, 2)[0]);
    EXPECT_TRUE(near(shot.at(1323, 300), 0.067, 0.067, 0.09));
    // The strip: the gold title at its left, the test signal's orange label at its right.
    auto anyPixel = [&](const Image& img, UIRect r, auto pred) {
        for (double y = r.y; y < r.bottom(); y += 1)
            for (double x = r.x; x < r.right(); x += 1)
                if (pred(img.at(x, y))) return true;
        return false;
    };
    auto goldOrOrange = [](const std::uint8_t* p) { return p[0] > 200 && p[1] > 110 && p[1] < 190 && p[2] < 110; };
    EXPECT_TRUE(anyPixel(shot, {10, 6, 140, 16}, goldOrOrange)) << "no title";
    EXPECT_TRUE(anyPixel(shot, {1330, 6, 60, 16}, goldOrOrange)) << "no source label";
    EXPECT_FALSE(anyPixel(shot, {600, 6, 600, 16}, goldOrOrange)) << "the flexible middle is empty";
    // Every toolbar button that is on screen shows its grey outline at its left edge.
    const auto buttons = Toolbar::buttons(d.state(), l.toolbar, false);
    for (const auto& b : buttons) {
        if (!b.shown) continue;
        const auto* p = shot.at(b.rect.x + 0.5, b.rect.y + b.rect.h / 2);
        const auto* inside = shot.at(b.rect.x + 5, b.rect.y + 5);
        const auto* outside = shot.at(b.rect.x - 2, b.rect.y + b.rect.h / 2);
        EXPECT_GT(p[0] + p[1] + p[2], inside[0] + inside[1] + inside[2] + 15) << b.label;
        EXPECT_GT(inside[0] + inside[1] + inside[2], outside[0] + outside[1] + outside[2]) << b.label;
    }
    const UIRect src = buttons[0].rect;

    // "v" twice: COMBO → 2D → WATERFALL.
    d.key(SDLK_v);
    EXPECT_EQ(d.state().displayMode.get(), DisplayMode::spectrum);
    d.key(SDLK_v);
    EXPECT_EQ(d.state().displayMode.get(), DisplayMode::waterfall);
    // Ctrl+V is not "v".
    d.key(SDLK_v, KMOD_LCTRL);
    EXPECT_EQ(d.state().displayMode.get(), DisplayMode::waterfall);

    // "s" opens the source panel; the SRC button lights up in the toolbar's active orange.
    d.key(SDLK_s);
    ASSERT_EQ(d.state().activePanel.get(), SettingsPanel::src);
    // The probe of the column's background needs the slide done.
    ASSERT_TRUE(bmtest::waitForSlideIn(d));
    shot = d.capture();
    keep(shot, "panel");
    bool orange = false;
    for (double y = src.y + 10; y < src.bottom() - 10; y += 1)
        for (double x = src.x + 8; x < src.right() - 8; x += 1) {
            const auto* p = shot.at(x, y);
            if (p[0] > 200 && p[1] > 110 && p[1] < 190 && p[2] < 110) orange = true;
        }
    EXPECT_TRUE(orange) << "SRC label not drawn in the active colour";
    // The panel column covers the display area's right edge with its opaque background.
    const UIRect col = l.panelColumn;
    EXPECT_TRUE(near(shot.at(col.x + 4, col.bottom() - 4), 0.067 * 0.94 + 0.051 * 0.06, 0.067 * 0.94 + 0.051 * 0.06,
                     0.09 * 0.94 + 0.078 * 0.06, 12) ||
                near(shot.at(col.x + 4, col.bottom() - 4), 0.067, 0.067, 0.09, 12));

    // Escape closes it; a tab click chooses IQ.
    d.key(SDLK_ESCAPE);
    EXPECT_FALSE(d.state().activePanel.get().has_value());
    d.frames(15);
    for (const auto& c : TabBar::cells(d.layout().tabBar, d.state()))
        if (c.mode == DisplayMode::iq) d.click(c.rect.x + c.rect.w / 2, c.rect.y + c.rect.h / 2);
    EXPECT_EQ(d.state().displayMode.get(), DisplayMode::iq);

    // A toolbar click opens AMPT; a backdrop click closes it.
    const UIRect ampt = Toolbar::buttons(d.state(), d.layout().toolbar, false)[1].rect;
    d.click(ampt.x + ampt.w / 2, ampt.y + ampt.h / 2);
    EXPECT_EQ(d.state().activePanel.get(), SettingsPanel::ampt);
    d.frames(15);
    d.click(d.layout().displayStack.x + 50, d.layout().displayStack.y + 50);
    EXPECT_FALSE(d.state().activePanel.get().has_value());

    // The space bar stops and starts acquisition.
    d.key(SDLK_SPACE);
    EXPECT_FALSE(d.state().isRunning.get());
    d.key(SDLK_SPACE);
    EXPECT_TRUE(d.state().isRunning.get());

    d.key(SDLK_k);
    const nlohmann::json saved = d.savedSettings();
    EXPECT_EQ(saved.value("displayMode", ""), "IQ");
    EXPECT_EQ(d.state().activePanel.get(), SettingsPanel::mkr);
}

// A panel opened from the toolbar stays open while the pointer rests on the toolbar: the pointer
// was never on the panel, though the column slides in under its place there.
TEST(MainWindowE2E, APanelOpenedFromTheToolbarStaysWhileThePointerRestsThere) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    const UIRect ampt = Toolbar::buttons(d.state(), d.layout().toolbar, false)[1].rect;
    d.click(ampt.x + ampt.w / 2, ampt.y + ampt.h / 2);
    ASSERT_EQ(d.state().activePanel.get(), SettingsPanel::ampt);
    const SettingsPanelContainer& panels = d.app().mainWindow()->panels();
    ASSERT_TRUE(bmtest::waitForSlideIn(d));
    EXPECT_FALSE(panels.dismissPending()) << "the pointer on the toolbar armed the panel's auto-close";
    // Past the auto-close's delay by the clock.
    const auto past = std::chrono::milliseconds(static_cast<int>(SettingsPanelContainer::dismissDelay * 1000) + 500);
    bmtest::runUntil(d, [] { return false; }, past);
    EXPECT_EQ(d.state().activePanel.get(), SettingsPanel::ampt);
}

struct ToolbarWindowSize {
    int w, h;
};

void PrintTo(const ToolbarWindowSize& s, std::ostream* os) { *os << s.w << " x " << s.h; }

class ToolbarLabelsE2E : public ::testing::TestWithParam<ToolbarWindowSize> {};

// Where the toolbar's column is cut, its cues scroll it: a person reads the labels that show and
// clicks one. Wherever a label shows (its grey letters, not the cue's white arrow), a click there
// opens that button's panel, at every place the cues bring the column to; and the cues bring
// every button to where it can be clicked.
TEST_P(ToolbarLabelsE2E, AClickOnAnyLabelThatShowsOpensItsPanel) {
    const ToolbarWindowSize size = GetParam();
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    SDL_SetWindowSize(d.app().window(), size.w, size.h);
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.layout().statusStrip.w == size.w && d.layout().statusBar.bottom() == size.h; }));
    const UIRect tb = d.layout().toolbar;
    ASSERT_FALSE(Toolbar::fits(tb)) << "the column is whole: nothing to scroll";
    // The grey of a label, faded or not, well clear of the toolbar's dark ground.
    const auto labelGrey = [](const std::uint8_t* p) { return std::max({p[0], p[1], p[2]}) >= 45 && std::max({p[0], p[1], p[2]}) <= 200; };
    const auto white = [](const std::uint8_t* p) { return std::min({p[0], p[1], p[2]}) > 205; };

    std::set<std::string> opened;
    for (int rest = 0; rest < 20; ++rest) {
        SCOPED_TRACE(::testing::Message() << "rest " << rest);
        d.moveTo(tb.x - 200, tb.y + 10);  // no hover, no tooltip
        d.frames(2);
        const Image shot = d.capture();
        keep(shot, ("toolbar-" + std::to_string(size.w) + "x" + std::to_string(size.h) + "-" + std::to_string(rest)).c_str());
        const auto& bar = d.app().mainWindow()->toolbar();
        const int at = bar.first;
        for (const auto& b : Toolbar::buttons(d.state(), tb, false, at)) {
            if (!b.panel) continue;  // PHOTO saves a picture
            // The label's grey letters, not the edge of a white arrow over them.
            const double cx = b.rect.x + b.rect.w / 2, cy = b.rect.y + b.rect.h / 2;
            std::optional<std::pair<double, double>> letter;
            double nearest = 1e9;
            int shown = 0;
            for (double y = std::max(cy - 9, tb.y); y < std::min(cy + 9, tb.bottom()); y += 1)
                for (double x = b.rect.x + 4; x < b.rect.right() - 4; x += 1) {
                    if (!labelGrey(shot.at(x, y))) continue;
                    bool byArrow = false;
                    for (double dy = -1; dy <= 1; ++dy)
                        for (double dx = -1; dx <= 1; ++dx) byArrow = byArrow || white(shot.at(x + dx, y + dy));
                    if (byArrow) continue;
                    ++shown;
                    const double dist = std::hypot(x - cx, y - cy);
                    if (dist < nearest) {
                        nearest = dist;
                        letter = std::pair{x + 0.5, y + 0.5};
                    }
                }
            if (shown < 4) continue;
            d.click(letter->first, letter->second);
            EXPECT_EQ(d.state().activePanel.get(), b.panel) << b.label << "'s label clicked at " << letter->first << ", "
                                                            << letter->second << " (" << shown << " of its pixels show)";
            ASSERT_EQ(bar.first, at) << "the click on " << b.label << "'s label scrolled the column";
            if (d.state().activePanel.get() != b.panel) continue;
            opened.insert(b.label);
            d.click(letter->first, letter->second);  // and closed again
            ASSERT_EQ(d.state().activePanel.get(), std::nullopt) << b.label;
            d.frames(2);
        }
        // On to the next place: the cue at the cut bottom, while there is one.
        std::optional<UIRect> down;
        for (const auto& c : Toolbar::cues(tb, at))
            if (!c.up) down = c.rect;
        if (!down) break;
        d.click(down->x + down->w / 2, down->bottom() - 3);
    }
    EXPECT_EQ(opened.size(), 12u) << "not every panel's button could be clicked";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ToolbarLabelsE2E,
                         ::testing::Values(ToolbarWindowSize{1400, 900}, ToolbarWindowSize{1366, 705}, ToolbarWindowSize{1280, 720},
                                           ToolbarWindowSize{1229, 640}),
                         [](const auto& info) { return std::to_string(info.param.w) + "x" + std::to_string(info.param.h); });

}  // namespace
}  // namespace bm
