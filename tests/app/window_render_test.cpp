// The main window's painters put on screen what the models say: probes at robust points of the
// read-back frame (no text goldens), the one-pass-per-frame rule per display mode, and pointer
// input reaching the displays through the window's layout.
#include "app/application.h"
#include "engine/display_engine.h"
#include "engine/gl/gl_display_gpu.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/status_views.h"
#include "ui/window/tab_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bm {
namespace {

using bmtest::AppDriver;

int brightness(const std::uint8_t* p) { return p[0] + p[1] + p[2]; }

TEST(WindowRender, MarkerReadoutBoxStandsWhereTheModelPutsIt) {
    AppDriver d;
    ASSERT_TRUE(d.ok());
    auto m = d.state().markers.get();
    m[0].enabled = true;
    m[0].frequency = 10'100'000;
    d.state().markers = m;
    d.frames(5);
    const WindowLayout l = d.layout();
    ASSERT_TRUE(l.spectrumPane);
    const UIRect box = MarkerReadout::boxRect(MarkerReadout::rows(d.state()), *l.spectrumPane);
    ASSERT_GT(box.w, 60);
    EXPECT_NEAR(box.right(), l.spectrumPane->right() - 6, 1e-9);
    EXPECT_NEAR(box.y, l.spectrumPane->y + 6, 1e-9);
    const auto shot = d.capture();
    // The yellow outline (at 0.3 over black) at the middle of the box's top edge; below the text
    // rows the black fill.
    const auto* edge = shot.at(box.x + box.w / 2, box.y);
    EXPECT_GT(edge[0], 40);
    EXPECT_GT(edge[1], 40);
    EXPECT_LT(edge[2], edge[0]);
    EXPECT_LT(brightness(shot.at(box.x + 8, box.bottom() - 2)), 50);
    // Outside the box, 3 pt right of it, the spectrum's background again.
    EXPECT_LT(brightness(shot.at(box.right() + 3, box.y + 2)), 60);
}

TEST(WindowRender, SelectedTabIsLighterThanTheOthers) {
    AppDriver d;
    ASSERT_TRUE(d.ok());
    const auto shot = d.capture();
    const auto cells = TabBar::cells(d.layout().tabBar, d.state());
    ASSERT_EQ(cells.size(), 10u);
    ASSERT_TRUE(cells[0].selected);
    // A corner of each cell, away from its label.
    const int selected = brightness(shot.at(cells[0].rect.x + 4, cells[0].rect.y + 4));
    const int other = brightness(shot.at(cells[1].rect.x + 4, cells[1].rect.y + 4));
    EXPECT_GT(selected, other + 40);
}

// One engine pass a frame in every mode but DF. A page view paints over its whole rectangle:
// the waterfall beneath keeps the pass going (spectra, rows) but is not drawn under it.
TEST(WindowRender, OneEnginePassPerFrameAndNoneInDF) {
    AppDriver d;
    ASSERT_TRUE(d.ok());
    const auto* gpu = dynamic_cast<const GLDisplayGpu*>(d.app().engine()->gpu());
    ASSERT_NE(gpu, nullptr);
    struct Case {
        DisplayMode mode;
        bool runs;
        bool drawn;  // the engine draws a pane or a 3-D picture
    };
    const Case cases[] = {
        {DisplayMode::combo, true, true},      {DisplayMode::spectrum, true, true},
        {DisplayMode::waterfall, true, true},  {DisplayMode::waterfall3D, true, true},
        {DisplayMode::audio, true, false},     {DisplayMode::doppler, true, false},
        {DisplayMode::continuum, true, false}, {DisplayMode::iq, true, false},
        {DisplayMode::chirp, true, false},     {DisplayMode::tesmer4ch, true, false},
        {DisplayMode::xcorr, true, false},     {DisplayMode::pavlix2ch, true, false},
        {DisplayMode::df, false, false},       {DisplayMode::combo, true, true},
    };
    for (const auto& c : cases) {
        d.state().displayMode = c.mode;
        d.frames(2);
        const uint64_t before = d.app().engine()->frameCounter, drawnBefore = gpu->passesDrawn();
        const uint32_t rows = d.app().engine()->waterfallRowsWritten;
        d.frames(10);
        const uint64_t passes = d.app().engine()->frameCounter - before;
        EXPECT_EQ(passes, c.runs ? 10u : 0u) << rawValue(c.mode);
        EXPECT_EQ(d.app().engine()->waterfallRowsWritten > rows, c.runs) << rawValue(c.mode);
        EXPECT_EQ(gpu->passesDrawn() > drawnBefore, c.drawn) << rawValue(c.mode);
    }
}

TEST(WindowRender, DopplerHidesTheWaterfallAndEveryPageIsBuilt) {
    AppDriver d;
    ASSERT_TRUE(d.ok());
    d.state().displayMode = DisplayMode::doppler;
    d.frames(20);
    auto shot = d.capture();
    const UIRect page = d.layout().page;
    // The invisible underlay: the DOPPLER page's dark backdrop (test tones would show as bright
    // columns in a visible waterfall at 0.55 of the width).
    const auto* p = shot.at(page.x + page.w * 0.55, page.y + page.h * 0.6);
    EXPECT_LT(brightness(p), 40);
    // No mode is left to a placeholder notice: each page mode has its page.
    for (DisplayMode mode : {DisplayMode::waterfall3D, DisplayMode::sphericalWF, DisplayMode::continuum,
                             DisplayMode::audio, DisplayMode::iq, DisplayMode::chirp, DisplayMode::doppler,
                             DisplayMode::tesmer4ch, DisplayMode::xcorr, DisplayMode::df, DisplayMode::pavlix2ch}) {
        d.state().displayMode = mode;
        d.frames(2);
        EXPECT_NE(d.app().mainWindow()->currentPage(), nullptr) << rawValue(mode);
    }
}

TEST(WindowRender, WheelOverTheSpectrumRetunesUnlessAPanelIsOpen) {
    AppDriver d;
    ASSERT_TRUE(d.ok());
    d.state().tuningMode = TuningMode::center;
    d.frames(3);
    const UIRect pane = *d.layout().spectrumPane;
    const double before = d.state().centerFrequency.get();
    d.wheel(pane.x + pane.w / 3, pane.y + pane.h / 2, 1);
    EXPECT_GT(d.state().centerFrequency.get(), before);
    const double tuned = d.state().centerFrequency.get();
    d.key(SDLK_d);
    d.frames(15);
    d.wheel(pane.x + pane.w / 3, pane.y + pane.h / 2, 1);
    EXPECT_EQ(d.state().centerFrequency.get(), tuned);
}

// The window is kept between frames and only what changed is drawn again; in every state the
// picture equals the same frame drawn from scratch (background, the panes as drawn this frame,
// every ImGui window whole).
TEST(WindowRender, PictureDrawnByPartsEqualsTheFrameDrawnWhole) {
    AppDriver d;
    ASSERT_TRUE(d.ok());
    d.app().keepFramesForChecks(true);
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"defaults", [] {}},
        {"a marker and its readout over the spectrum",
         [&] {
             auto m = d.state().markers.get();
             m[0].enabled = true;
             m[0].frequency = 10'100'000;
             d.state().markers = m;
         }},
        {"a panel open", [&] { d.key(SDLK_d); }},
        {"the panel closed again", [&] { d.key(SDLK_ESCAPE); }},
        {"the waterfall running alone", [&] { d.state().displayMode = DisplayMode::waterfall; }},
        {"a page with textured images", [&] { d.state().displayMode = DisplayMode::audio; }},
        {"a page of plots", [&] { d.state().displayMode = DisplayMode::iq; }},
        {"the Doppler page", [&] { d.state().displayMode = DisplayMode::doppler; }},
        {"back to both displays", [&] { d.state().displayMode = DisplayMode::combo; }},
    };
    for (const Step& s : steps) {
        s.act();
        d.frames(20);
        // A panel slides for 0.2 s of clock time, which 20 fast frames do not give: the picture
        // is compared once it has stopped.
        bmtest::runUntil(d, [&] {
            const double slide = d.app().mainWindow()->panels().slide();
            return slide == 0.0 || slide == 1.0;
        });
        const bmtest::Image shot = d.capture();
        EXPECT_TRUE(d.app().lastFrameDrawnByParts()) << s.name;
        const bmtest::FrameDifference diff = bmtest::differenceFromWhole(d, shot);
        EXPECT_EQ(diff.pixels, 0u) << s.name << ", first at (" << diff.x << ", " << diff.y << ")";
    }
}

// The persistence glow under the default CRT level on the test signal: around the trace (the
// noise floor's band, the tones' columns) the glow lights the spectrum pane, well beyond what
// the trace alone lights once persistence is off (and the trace's fill, which takes its place,
// off too).
TEST(WindowRender, PersistenceGlowLightsTheBandAroundTheTrace) {
    AppDriver d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.state().persistenceLevel.get(), PersistenceLevel::crt);
    d.frames(90);
    const WindowLayout l = d.layout();
    ASSERT_TRUE(l.spectrumPane);
    const UIRect pane = *l.spectrumPane;
    // Pixels brighter than the background and graticule, away from the pane's edges.
    auto lit = [&](const bmtest::Image& shot, double fromY, double toY) {
        long n = 0;
        for (double y = fromY; y < toY; y += 1)
            for (double x = pane.x + 4; x < pane.right() - 4; x += 1) n += brightness(shot.at(x, y)) > 100;
        return n;
    };
    const bmtest::Image on = d.capture();
    const long glowing = lit(on, pane.y + 2, pane.bottom() - 2);
    d.state().persistenceLevel = PersistenceLevel::off;
    d.state().showFill = false;
    d.frames(10);
    const long traceOnly = lit(d.capture(), pane.y + 2, pane.bottom() - 2);
    EXPECT_GT(traceOnly, 0);
    EXPECT_GT(glowing, 3 * traceOnly) << glowing << " pixels lit with the glow, " << traceOnly << " by the trace alone";
}

// BM_README_SHOT=path: the README's picture of the window on the test signal.
TEST(WindowRender, ReadmeScreenshot) {
    const char* path = std::getenv("BM_README_SHOT");
    if (!path) GTEST_SKIP() << "set BM_README_SHOT to write the README's screenshot";
    AppDriver d;
    ASSERT_TRUE(d.ok());
    auto m = d.state().markers.get();
    m[0].enabled = true;
    m[0].frequency = 10'100'000;
    d.state().markers = m;
    d.frames(240);
    ASSERT_TRUE(AppDriver::savePNG(d.capture(), path));
}

// BM_FIT_SHOTS=folder: the window at its minimum, at 1366 × 705 (a 1366 × 768 screen less a
// title bar and a panel) and at 1400 × 900, on COMBO, and the other pages of the test signal at the minimum.
TEST(WindowRender, FitScreenshots) {
    const char* folder = std::getenv("BM_FIT_SHOTS");
    if (!folder) GTEST_SKIP() << "set BM_FIT_SHOTS to write the window-fit screenshots";
    AppDriver d;
    ASSERT_TRUE(d.ok());
    const WindowSize least = minimumWindowSize();
    auto shoot = [&](const char* page, int w, int h) {
        SDL_SetWindowSize(d.app().window(), w, h);
        d.frames(90);
        const std::string path = std::string(folder) + "/fit87-" + page + "-" + std::to_string(w) + "x" + std::to_string(h) + ".png";
        ASSERT_TRUE(AppDriver::savePNG(d.capture(), path)) << path;
    };
    for (const auto& [w, h] : {std::pair{least.width, least.height}, std::pair{1366, 705}, std::pair{1400, 900}}) shoot("combo", w, h);
    for (const auto& [mode, name] : {std::pair{DisplayMode::df, "df"}, std::pair{DisplayMode::chirp, "chirp"},
                                     std::pair{DisplayMode::audio, "audio"}, std::pair{DisplayMode::spectrum, "2d"},
                                     std::pair{DisplayMode::continuum, "continuum"}, std::pair{DisplayMode::iq, "iq"},
                                     std::pair{DisplayMode::doppler, "doppler"}}) {
        d.state().displayMode = mode;
        // DOPPLER in its tallest mode, RIGCTLD; FIXED and RAMP after.
        if (mode == DisplayMode::doppler) d.state().dopplerSource = DopplerSource::rigctld;
        shoot(name, least.width, least.height);
    }
    for (const auto& [source, name] : {std::pair{DopplerSource::fixed, "doppler-fixed"}, std::pair{DopplerSource::ramp, "doppler-ramp"}}) {
        d.state().dopplerSource = source;
        shoot(name, least.width, least.height);
    }
}

}  // namespace
}  // namespace bm
