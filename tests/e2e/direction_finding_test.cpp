// Direction finding in the whole program, headless, as a person uses it: with the 4-channel
// coherent source selected and four channel rings carrying a plane wave from 120° (handed over
// through the engine's 4-channel rings hook, as the receivers' rings are), the v key reaches the
// DF page, the DF panel opens from the toolbar, its test source is switched off and the array
// radius typed in; the panel's status and the polar display then show the peak at 120°.
#include "app/application.h"
#include "decoders/doa/array_model.h"
#include "decoders/doa/doa_processor.h"
#include "decoders/doa/doa_signal.h"
#include "engine/colormap.h"
#include "engine/display_engine.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/log_capture.h"
#include "ui/df/df_panel.h"
#include "ui/df/doa_polar_page.h"
#include "ui/imgui/plot_layer.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/toolbar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

namespace bm {
namespace {

using bmtest::AppDriver;
using namespace std::chrono_literals;

using bmtest::PlaneWaveFeeder;

// The 4-channel receiver at 10 MHz, 2 MS/s, its rings fed a plane wave from `azimuthDeg`.
struct PlaneWaveReceiver {
    std::vector<std::shared_ptr<IQRingBuffer>> rings = bmtest::makeRings(1 << 18);
    std::optional<PlaneWaveFeeder> feeder;
    PlaneWaveReceiver(AppDriver& d, double azimuthDeg) {
        d.app().engine()->tesmer4CHRingsHook = [this](const AppState&) -> std::optional<DisplayEngine::ChannelRings> {
            DisplayEngine::ChannelRings c;
            for (auto& r : rings) c.rings.push_back(r.get());
            c.running.assign(4, true);
            return c;
        };
        AppState& s = d.state();
        s.source = SourceType::tesmer4CH;
        s.sampleRate = 2e6;
        s.span = 2e6;
        s.centerFrequency = 10e6;
        s.demodFrequency = 10e6;
        bmtest::PlaneWave wave;
        wave.azimuthDeg = azimuthDeg;
        wave.toneHz = 10 * 2e6 / 4096;
        feeder.emplace(rings, wave);
    }
};

// v steps through the modes of the 4-channel source to the DF page.
DOAPolarPage* stepToTheDFPage(AppDriver& d) {
    for (int i = 0; i < 20 && d.state().displayMode.get() != DisplayMode::df; ++i) d.key(SDLK_v);
    return d.state().displayMode.get() == DisplayMode::df ? dynamic_cast<DOAPolarPage*>(d.app().mainWindow()->page())
                                                           : nullptr;
}

DFPanel* dfPanel(AppDriver& d) { return dynamic_cast<DFPanel*>(d.app().mainWindow()->panels().view()); }

const std::map<std::string, UIRect>* dfRects(AppDriver& d) {
    DFPanel* p = dfPanel(d);
    return p ? &p->hitRects() : nullptr;
}

// Types into an editable row of the DF panel: a click on its value, the old text erased.
bool typeInto(AppDriver& d, const std::string& label, const std::string& text) {
    const bool typed = bmtest::typeIntoPanelRow(d, [&] { return dfRects(d); }, "row:" + label, text, 30);
    d.frames(2);
    return typed;
}

int peakAzimuth(const std::string& peakText) {
    return peakText == "---" ? -1000 : std::atoi(peakText.c_str());
}

TEST(DirectionFindingE2E, PlaneWaveFrom120DegreesOnTheDFPageAndPanel) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::LogCapture log;
    AppState& s = d.state();
    DisplayEngine* engine = d.app().engine();
    ASSERT_TRUE(engine);
    const double centre = 10e6;
    PlaneWaveReceiver rx(d, 120);
    d.frames(5);

    auto* page = stepToTheDFPage(d);
    ASSERT_TRUE(page);
    d.frames(3);
    ASSERT_TRUE(engine->doaProcessor());
    // The page and the compute pass share one finder: entering the page starts it once.
    EXPECT_EQ(log.count("DOAProcessor: Started"), 1);
    EXPECT_EQ(log.count("DOAProcessor: Stopped"), 0);
    // The built-in test source shows first, at 45°.
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return peakAzimuth(s.dfPeakDOAText.get()) == 45; }, 20s)) << s.dfPeakDOAText.get();

    // The DF panel from the toolbar, scrolled down to its button when the column does not fit.
    ASSERT_TRUE(bmtest::clickToolbarButton(d, "DF"));
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return dfPanel(d) != nullptr; })) << "DF panel not shown";
    // The pointer goes onto the panel (one the pointer has left closes itself), and the rows are
    // typed into once the panel stopped sliding.
    bmtest::settlePanel(d, [&] { return dfRects(d); });
    ASSERT_TRUE(dfPanel(d)) << "DF panel closed";
    const double radius = 0.33 * doa::speedOfLight / centre;
    ASSERT_TRUE(typeInto(d, "Radius (m)", fmt::format("{:.6f}", radius)));
    EXPECT_NEAR(s.dfArrayRadiusM.get(), radius, 1e-6);
    ASSERT_TRUE(typeInto(d, "Sim DOA °", "-1"));
    ASSERT_TRUE(engine->doaProcessor());
    EXPECT_EQ(engine->doaProcessor()->testAzimuthDeg.load(), -1);

    // The received plane wave: status text and polar display at 120°.
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return std::abs(peakAzimuth(s.dfPeakDOAText.get()) - 120) <= 2; }, 20s))
        << s.dfPeakDOAText.get();
    EXPECT_GE(s.dfSignalCount.get(), 1);
    // The page's model follows on its own frames and may pass through other peaks on the way.
    ASSERT_TRUE(bmtest::runUntil(d, [&] {
        return !page->model().peaks.empty() && std::abs(std::atoi(page->model().peaks[0].label.c_str()) - 120) <= 2;
    }, 20s)) << (page->model().peaks.empty() ? "no peak" : page->model().peaks[0].label);
    const DOAPolarModel& m = page->model();
    ASSERT_FALSE(m.waiting);
    const int shown = std::atoi(m.peaks[0].label.c_str());
    EXPECT_NEAR(shown, 120, 2) << m.peaks[0].label;
    EXPECT_EQ(m.statusLine.rfind("PEAK: " + m.peaks[0].label + " az, ", 0), 0u) << m.statusLine;

    // A steady wave says so once, not with every estimate (hundreds a second at 2 MS/s).
    const int lines = log.count("DOA beamformer: ");
    const int estimates = engine->doaProcessor()->getResult().version;
    const auto until = std::chrono::steady_clock::now() + 2s;
    bmtest::runUntil(d, [&] { return std::chrono::steady_clock::now() >= until; }, 10s);
    ASSERT_GT(engine->doaProcessor()->getResult().version, estimates + 60) << "the finder stalled";
    EXPECT_LE(log.count("DOA beamformer: "), lines + 1) << "lines for a wave that did not move";
    EXPECT_EQ(log.count("DOAProcessor: Started"), 1);

    if (const char* dir = std::getenv("BM_SHOT_DIR")) AppDriver::savePNG(d.capture(), std::string(dir) + "/df_panel.png");
    EXPECT_NE(dfPanel(d)->hitRects().count("row:Peak"), 0u);

    // On screen: the yellow peak dot at 0.85 R in the peak's direction.
    d.key(SDLK_ESCAPE);  // the panel out of the way (its slide is 0.2 s of clock time)
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.app().mainWindow()->panels().view() == nullptr; }));
    const bmtest::Image shot = d.capture();
    if (const char* dir = std::getenv("BM_SHOT_DIR")) AppDriver::savePNG(shot, std::string(dir) + "/df_page.png");
    const DOAPolarModel& now = page->model();
    ASSERT_FALSE(now.peaks.empty());
    const auto* px = shot.at(now.peaks[0].center.x, now.peaks[0].center.y);
    EXPECT_GT(px[0], 200);
    EXPECT_GT(px[1], 200);
    EXPECT_LT(px[2], 80);

    // Leaving the page stops the direction finder.
    d.key(SDLK_v);
    d.frames(3);
    EXPECT_FALSE(engine->doaProcessor());
}

// The DF page reached while no thread can be had for the finder (the test hook, as at the
// system's thread limit): where the waiting text stands the page gives the reason, in red, said
// once in the log; the finder is tried again at most once a second, never restarted every frame
// (no "DOA started" meanwhile); once threads are free it starts by itself, once, and the disc
// shows the wave.
TEST(DirectionFindingE2E, AFinderWithNoThreadToBeHadSaysWhyAndStartsOnceOneIsFree) {
    using Steady = std::chrono::steady_clock;
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    PlaneWaveReceiver rx(d, 120);
    d.frames(5);
    bmtest::LogCapture log;
    const std::string reason(kNoThreadReason);

    refuseThreadsForTesting(true);
    DOAPolarPage* page = stepToTheDFPage(d);
    const Steady::time_point refusedFrom = Steady::now();
    while (page && Steady::now() - refusedFrom < 2500ms) d.frames(1);
    const bmtest::Image shot = d.capture();
    const DOAPolarModel refused = page ? page->model() : DOAPolarModel{};
    const int started = log.count("DisplayEngine: DOA started");
    refuseThreadsForTesting(false);
    ASSERT_TRUE(page);
    bmtest::keep(shot, "df_no_thread");
    EXPECT_TRUE(refused.waiting);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.waitingText, reason);
    int red = 0;
    const UIRect& b = refused.bounds;
    for (double y = refused.statusBox.y + 0.5; y < refused.statusBox.y + 12; y += 1)
        for (double x = b.x + 0.5; x < b.right(); x += 1) {
            const auto* p = shot.at(x, y);
            if (p[0] > 170 && p[1] < 110 && p[2] < 110) ++red;
        }
    EXPECT_GT(red, 20) << "the reason is not on the page in red";
    EXPECT_EQ(log.count("Direction finding not started — " + reason), 1) << log.all();
    EXPECT_EQ(started, 0) << "restarted while no thread could be had";

    ASSERT_TRUE(bmtest::runUntil(d, [&] { return !page->model().waiting; }, 20s)) << log.all();
    EXPECT_FALSE(page->model().refused);
    EXPECT_EQ(log.count("DisplayEngine: DOA started"), 1);
    EXPECT_EQ(log.count("Direction finding not started — " + reason), 1);
}

// Neighbouring one-degree wedges share their edge: every pixel on it is one wedge's colour or
// the other's, with no darker seam where the background shows between them (anti-aliased
// wedges each left a fringe of background along both sides).
TEST(DirectionFindingE2E, WedgesMeetWithoutASeamOfBackground) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    PlaneWaveReceiver rx(d, 120);
    d.frames(5);
    auto* page = stepToTheDFPage(d);
    ASSERT_TRUE(page);
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return !page->model().waiting && !page->model().peaks.empty(); }, 20s));

    // The model and the picture of one frame: the finder keeps going, so read the model
    // drawn in the frame captured.
    const bmtest::Image shot = d.capture();
    const DOAPolarModel m = page->model();
    const ColormapTable turbo = ColormapLUT::turbo();
    auto near = [](const std::uint8_t* px, const ColormapEntry& e) {
        const double c[3] = {e.r, e.g, e.b};
        for (int k = 0; k < 3; ++k)
            if (std::abs(px[k] - c[k] * 255) > 3) return false;
        return true;
    };
    auto awayFromOverlays = [&](const PolarPoint& p) {
        for (double ring : {0.333, 0.666, 0.999})
            if (std::abs(std::hypot(p.x - m.cx, p.y - m.cy) - ring * m.radius) < 4) return false;
        for (const PolarPoint& o : m.outline)
            if (std::hypot(p.x - o.x, p.y - o.y) < 8) return false;
        for (const auto& k : m.peaks) {
            if (std::hypot(p.x - k.center.x, p.y - k.center.y) < 12) return false;
            if (UIRect{k.labelPos.x - 4, k.labelPos.y - 4, 48, 22}.contains(p.x, p.y)) return false;  // its label
        }
        return !m.sketchBox.contains(p.x, p.y);
    };
    int checked = 0, seams = 0;
    std::string first;
    for (int i = 0; i < 360; ++i) {
        const int edge = i + 1;
        if (edge % 30 <= 1 || edge % 30 >= 29) continue;  // the compass's spokes
        const ColormapEntry& a = turbo[static_cast<size_t>(m.colorIndex[static_cast<size_t>(i)])];
        const ColormapEntry& b = turbo[static_cast<size_t>(m.colorIndex[static_cast<size_t>(edge % 360)])];
        // Where the wedges are a few pixels wide, out to the outer ring.
        for (double rho = 0.5 * m.radius; rho < 0.97 * m.radius; rho += 3) {
            const PolarPoint p = polarPoint(m.cx, m.cy, rho, edge);
            if (!awayFromOverlays(p)) continue;
            ++checked;
            const std::uint8_t* px = shot.at(p.x, p.y);
            if (!near(px, a) && !near(px, b)) {
                if (seams++ == 0)
                    first = fmt::format("at {}° {:.0f} pt: {} {} {}", edge, rho, int(px[0]), int(px[1]), int(px[2]));
            }
        }
    }
    ASSERT_GT(checked, 500);
    EXPECT_EQ(seams, 0) << "of " << checked << " pixels on wedge edges, first " << first;
}

// A new result recolours the disc: it is copied into the window as it was made, not shaded from
// a texture (which on a software rasteriser made each such frame cost several).
TEST(DirectionFindingE2E, TheDiscIsCopiedIntoTheWindowWhenItsColoursChange) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    PlaneWaveReceiver rx(d, 40);
    d.frames(5);
    auto* page = stepToTheDFPage(d);
    ASSERT_TRUE(page);
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return !page->model().waiting; }, 20s));

    std::int64_t shaded = 0;
    int recoloured = 0;
    std::array<int, 360> colours = page->model().colorIndex;
    ASSERT_TRUE(bmtest::runUntil(d, [&] {
        shaded = std::max(shaded, ImGuiDraw::shadedImagePixels());
        if (page->model().colorIndex != colours) ++recoloured, colours = page->model().colorIndex;
        return recoloured >= 3;
    }, 20s));
    EXPECT_EQ(shaded, 0) << "pixels shaded from textures in one frame";
}

}  // namespace
}  // namespace bm
