// The 3-D and spherical waterfall pages in the whole program, headless: reached with the v key,
// the camera orbited with mouse drags, moved by a preset key and by the pages' buttons, the
// picture drawn, and the camera values found in the saved settings.
#include "engine/camera.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/log_capture.h"
#include "support/x_server.h"
#include "app/application.h"
#include "engine/display_engine.h"
#include "ui/waterfall3d/camera_buttons.h"
#include "ui/waterfall3d/waterfall3d_pages.h"
#include "ui/window/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::keep;
using bmtest::Image;
using bmtest::runUntil;

// A glide takes a few dozen frames; a 3-D frame on a loaded software renderer can take a second.
constexpr std::chrono::seconds kGlide{240};

void switchTo(AppDriver& d, DisplayMode mode) {
    for (int i = 0; i < 20 && d.state().displayMode.get() != mode; ++i) d.key(SDLK_v);
    ASSERT_EQ(d.state().displayMode.get(), mode);
    d.frames(3);
}

const CameraButton& button(const CameraPanel& p, const std::string& text) {
    for (const auto& b : p.buttons)
        if (b.text == text) return b;
    ADD_FAILURE() << "no button " << text;
    return p.buttons.front();
}

bool isClear(const std::uint8_t* p) { return std::abs(p[0] - 5) <= 2 && std::abs(p[1] - 5) <= 2 && std::abs(p[2] - 8) <= 2; }

// Pixels of the page that are neither the pass's clear colour nor near black.
int drawnPixels(const Image& img, const UIRect& r) {
    int n = 0;
    for (double y = r.y + 40; y < r.bottom() - 100; y += 8)
        for (double x = r.x + 8; x < r.right() - 8; x += 8)
            if (!isClear(img.at(x, y))) ++n;
    return n;
}

// Threads of Mesa's software rasteriser in this process.
int llvmpipeThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("llvmpipe-", 0) == 0) ++n;
    }
    return n;
}

// Without a GPU the window's rasteriser gets no threads of its own (they cost the 2-D pages
// more than they save). A 3-D page opened mid-session still draws with two: its passes run on
// a screen of their own, opened with them at start, and show what they show when drawn in the
// window (see Render3DTest).
TEST(Waterfall3DE2E, APageOpenedMidSessionDrawsWithRasteriserThreadsOfItsOwn) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no rasteriser threads";
    unsetenv("LP_NUM_THREADS");
    bmtest::LogCapture log;
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    if (!log.contains("OpenGL device: llvmpipe")) GTEST_SKIP() << "not on Mesa's software rasteriser";
    EXPECT_TRUE(log.contains("Brindlemoor: software rasteriser threads: none for the 2-D passes, drawn on the main "
                             "thread (LP_NUM_THREADS=0); 2 for the 3-D passes, on a screen of their own"));
    d.frames(20);
    ASSERT_EQ(d.state().displayMode.get(), DisplayMode::combo);
    EXPECT_FALSE(log.contains("3-D pass drawn"));
    for (const DisplayMode mode : {DisplayMode::waterfall3D, DisplayMode::sphericalWF}) {
        switchTo(d, mode);
        const UIRect page = d.layout().page;
        Image shot = d.capture();
        bmtest::runUntil(d, [&] { return drawnPixels(shot = d.capture(), page) > 100; });
        EXPECT_GT(drawnPixels(shot, page), 100) << "page " << static_cast<int>(mode);
    }
    EXPECT_EQ(log.count("Brindlemoor: 3-D pass drawn on its own screen with 2 rasteriser threads (llvmpipe"), 1);
    EXPECT_EQ(llvmpipeThreads(), 2) << "the 3-D screen's two, none for the window";
}

// The topmost row of the page showing the surface in column x (page.h when none does), in
// points from the page's top; the bottom bar's band left out.
double skylineAt(const Image& img, const UIRect& page, double x) {
    for (double y = 40; y < page.h - 100; y += 1)
        if (!isClear(img.at(page.x + x, page.y + y))) return y;
    return page.h;
}

// On a 1920 x 1080 window without a GPU the 3-D pages' scene, larger than the cap, is drawn at
// the cap and scaled up, which the log names once: it fills the page as the scene drawn at the
// page's own size does (the same outline across the page), and the terrain's ridge stands where
// the camera maths puts the carrier on the page.
TEST(Waterfall3DE2E, OnALargeWindowTheSceneIsDrawnSmallerAndScaledUpToFillThePage) {
    bmtest::XServer x("2000x1200x24");
    ASSERT_TRUE(x.ok()) << "Xvfb did not start (xvfb, tools/deps/packages/display.txt)";
    setenv("DISPLAY", x.display().c_str(), 1);
    unsetenv("LP_NUM_THREADS");
    bmtest::LogCapture log;
    AppDriver d("x11");
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context on " << x.display();
    if (!log.contains("OpenGL device: llvmpipe")) GTEST_SKIP() << "not on Mesa's software rasteriser";
    SDL_SetWindowSize(d.app().window(), 1920, 1080);
    ASSERT_TRUE(runUntil(d, [&] {
        int w = 0, h = 0;
        SDL_GL_GetDrawableSize(d.app().window(), &w, &h);
        return w == 1920 && h == 1080;
    }));
    d.frames(20);  // some history from the test signal
    DisplayEngine& engine = *d.app().engine();
    ASSERT_EQ(engine.threeDPixelCap, DisplayEngine::softwareThreeDPixels);

    for (const DisplayMode mode : {DisplayMode::waterfall3D, DisplayMode::sphericalWF}) {
        SCOPED_TRACE(mode == DisplayMode::waterfall3D ? "WATERFALL 3D" : "SPHERICAL WF");
        switchTo(d, mode);
        const UIRect page = d.layout().page;
        ASSERT_GT(page.w * page.h, DisplayEngine::softwareThreeDPixels);
        const GpuSceneSize scene = engine.threeDSceneSize(static_cast<int>(page.w), static_cast<int>(page.h),
                                                          mode == DisplayMode::sphericalWF);
        EXPECT_LT(scene.width, page.w);
        Image scaled = d.captureBackBuffer();
        bmtest::runUntil(d, [&] { return drawnPixels(scaled = d.captureBackBuffer(), page) > 100; });
        keep(scaled, mode == DisplayMode::waterfall3D ? "waterfall3d_1920x1080_scaled" : "spherical_1920x1080_scaled");
        // Drawn whole again, as without the cap: the same outline, column by column.
        engine.threeDPixelCap = 0;
        d.frames(3);
        const Image whole = d.captureBackBuffer();
        keep(whole, mode == DisplayMode::waterfall3D ? "waterfall3d_1920x1080_whole" : "spherical_1920x1080_whole");
        engine.threeDPixelCap = DisplayEngine::softwareThreeDPixels;
        // Not the empty picture a lost buffer gives: the pass's clear colour beside the surface.
        ASSERT_TRUE(isClear(scaled.at(page.x + 3, page.y + 60)));
        ASSERT_TRUE(isClear(whole.at(page.x + 3, page.y + 60)));
        int columns = 0, apart = 0;
        double firstScaled = page.w, lastScaled = 0, firstWhole = page.w, lastWhole = 0;
        for (double cx = 8; cx < page.w - 8; cx += 16) {
            const double a = skylineAt(scaled, page, cx), b = skylineAt(whole, page, cx);
            if (a < page.h) firstScaled = std::min(firstScaled, cx), lastScaled = std::max(lastScaled, cx);
            if (b >= page.h) continue;
            firstWhole = std::min(firstWhole, cx);
            lastWhole = std::max(lastWhole, cx);
            ++columns;
            apart += std::abs(a - b) > 6;
        }
        // As wide on the page as drawn whole (not a corner of it), the outline in its place.
        EXPECT_GT(lastWhole - firstWhole, page.w * 0.3);
        EXPECT_NEAR(firstScaled, firstWhole, 16);
        EXPECT_NEAR(lastScaled, lastWhole, 16);
        EXPECT_LT(apart, columns / 10 + 1) << apart << " of " << columns << " columns with the outline moved";
        if (mode != DisplayMode::waterfall3D) continue;
        const double centre = d.state().centerFrequency.get(), halfSpan = d.state().span.get() / 2;
        auto brightestAbove = [&](double hz) {
            const auto foot =
                projectWorldToView({static_cast<float>((hz - centre) / halfSpan), 0, 1}, d.state(), page.w, page.h);
            int most = 0;
            if (!foot) return most;
            for (double dy = 0; dy < 100; dy += 1)
                for (double dx = -3; dx <= 3; dx += 1) {
                    const auto* p = scaled.at(page.x + foot->x + dx, page.y + foot->y - dy);
                    most = std::max(most, p[0] + p[1] + p[2]);
                }
            return most;
        };
        EXPECT_GT(brightestAbove(centre - 200e3), brightestAbove(centre - 100e3) + 150) << "no ridge where the carrier is";
    }
    EXPECT_EQ(log.count("Brindlemoor: 3-D pages of more than 600000 pixels are drawn at that many and scaled up"), 1);
}

TEST(Waterfall3DE2E, BothPagesDrawOrbitWithTheMouseAndKeepTheCameraInTheSettings) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(20);  // some history from the test signal

    // WATERFALL 3D, reached with "v".
    switchTo(d, DisplayMode::waterfall3D);
    const UIRect page = d.layout().page;
    // The terrain is built from the spectra that have come in: wait until it is drawn.
    Image shot = d.capture();
    bmtest::runUntil(d, [&] { return drawnPixels(shot = d.capture(), page) > 100; });
    keep(shot, "waterfall3d");
    EXPECT_GT(drawnPixels(shot, page), 100) << "no terrain";
    EXPECT_TRUE(isClear(shot.at(page.x + 3, page.y + 60))) << "clear colour beside the terrain";
    // The test signal's carrier 200 kHz below the centre stands as a ridge from the terrain's
    // front edge; between the carriers the floor stays dark. (On this software renderer the mesh
    // is coarser than the spectrum: a carrier narrower than its spacing must not fall between
    // its points.)
    const double centre = d.state().centerFrequency.get(), halfSpan = d.state().span.get() / 2;
    auto brightestAbove = [&](double hz) {
        const auto foot = projectWorldToView({static_cast<float>((hz - centre) / halfSpan), 0, 1}, d.state(), page.w, page.h);
        int most = 0;
        if (!foot) return most;
        for (double dy = 0; dy < 80; dy += 1)
            for (double dx = -3; dx <= 3; dx += 1) {
                const auto* p = shot.at(page.x + foot->x + dx, page.y + foot->y - dy);
                most = std::max(most, p[0] + p[1] + p[2]);
            }
        return most;
    };
    EXPECT_GT(brightestAbove(centre - 200e3), brightestAbove(centre - 100e3) + 150) << "no ridge where the carrier is";

    // A drag to the right across a quarter of the page turns the camera by a quarter of π the
    // other way; upward raises it.
    const float az0 = d.state().wf3DAzimuth.get(), el0 = d.state().wf3DElevation.get();
    const double y0 = page.y + page.h * 0.45;
    d.drag(page.x + page.w * 0.3, y0, page.x + page.w * 0.55, y0 - 40);
    d.frames(2);
    EXPECT_NEAR(d.state().wf3DAzimuth.get(), AppState::wrappedAzimuth(az0 - 0.25f * 3.1415925f), 0.02);
    EXPECT_NEAR(d.state().wf3DElevation.get(), el0 + 40 / page.h * 1.5707963, 0.02);

    // The front preset key glides to its view; the HUD button shows the read-out.
    d.key(SDLK_1);
    EXPECT_TRUE(runUntil(d, [&] { return !d.state().wf3DTransitionActive; }, kGlide));
    EXPECT_FLOAT_EQ(d.state().wf3DAzimuth.get(), 0.0f);
    EXPECT_FLOAT_EQ(d.state().wf3DElevation.get(), 0.13962634f);
    const auto bar = Waterfall3DResetOverlay::layout(d.state(), page, cameraTextWidth);
    const UIRect hud = button(bar, "HUD").rect;
    d.click(hud.x + hud.w / 2, hud.y + hud.h / 2);
    EXPECT_TRUE(d.state().wf3DShowHUD.get());
    const auto nudge = Waterfall3DNudgeCluster::layout(page, cameraTextWidth);
    UIRect zoomOut;
    for (const auto& b : nudge.buttons)
        if (b.help == "Zoom out (move farther)") zoomOut = b.rect;
    const float dist = d.state().wf3DDistance.get();
    d.click(zoomOut.x + zoomOut.w / 2, zoomOut.y + zoomOut.h / 2);
    EXPECT_FLOAT_EQ(d.state().wf3DDistance.get(), std::min(dist * 1.1f, 8.0f));
    // A wheel turn over the free area moves the camera closer.
    const float before = d.state().wf3DDistance.get();
    d.wheel(page.x + page.w * 0.4, page.y + page.h * 0.5, 1);
    d.frames(1);
    EXPECT_FLOAT_EQ(d.state().wf3DDistance.get(), std::max(before * 0.92f, 1.0f));
    shot = d.capture();
    keep(shot, "waterfall3d_front");

    // SPHERICAL WF.
    switchTo(d, DisplayMode::sphericalWF);
    bmtest::runUntil(d, [&] { return drawnPixels(shot = d.capture(), page) > 100; });
    keep(shot, "spherical");
    EXPECT_GT(drawnPixels(shot, page), 100) << "no dome";
    const float saz0 = d.state().sphereAzimuth.get();
    d.state().sphereElevation = 0.8f;
    d.drag(page.x + page.w * 0.3, y0, page.x + page.w * 0.4, y0 + 30);  // down: the camera rises
    d.frames(2);
    EXPECT_NEAR(d.state().sphereAzimuth.get(), AppState::wrappedAzimuth(saz0 - 0.1f * 3.1415925f), 0.02);
    EXPECT_NEAR(d.state().sphereElevation.get(), 0.8 + 30 / page.h * 1.5707963, 0.02);
    const auto sbar = SphericalWFPresetOverlay::layout(d.state(), page, cameraTextWidth);
    const UIRect cf = button(sbar, "CF").rect;
    d.click(cf.x + cf.w / 2, cf.y + cf.h / 2);
    EXPECT_TRUE(runUntil(d, [&] { return !d.state().sphereTransitionActive; }, kGlide));
    EXPECT_NEAR(d.state().sphereElevation.get(), 0.61086524f, 1e-6);
    // The arrow key is the view's; "r" stays the router's (the REC panel).
    const float before2 = d.state().sphereAzimuth.get();
    d.key(SDLK_RIGHT);
    EXPECT_NEAR(d.state().sphereAzimuth.get(), AppState::wrappedAzimuth(before2 + 0.08726646f), 1e-5);
    d.key(SDLK_r);
    EXPECT_EQ(d.state().activePanel.get(), SettingsPanel::rec);
    d.key(SDLK_ESCAPE);
    shot = d.capture();
    keep(shot, "spherical_cf");

    const auto saved = d.savedSettings();
    EXPECT_EQ(saved["displayMode"], "SPHERICAL WF");
    EXPECT_FLOAT_EQ(saved["wf3DAzimuth"].get<float>(), d.state().wf3DAzimuth.get());
    EXPECT_FLOAT_EQ(saved["wf3DElevation"].get<float>(), 0.13962634f);
    EXPECT_FLOAT_EQ(saved["wf3DDistance"].get<float>(), d.state().wf3DDistance.get());
    EXPECT_EQ(saved["wf3DShowHUD"], true);
    EXPECT_FLOAT_EQ(saved["sphereAzimuth"].get<float>(), d.state().sphereAzimuth.get());
    EXPECT_FLOAT_EQ(saved["sphereElevation"].get<float>(), 0.61086524f);
    EXPECT_FLOAT_EQ(saved["sphereDistance"].get<float>(), 6.0f);
}

}  // namespace
}  // namespace bm
