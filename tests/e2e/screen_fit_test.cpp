// The window on laptop screens with a window manager (Xvfb at the screen's size and openbox):
// at start and maximized (a double click on the title bar), the window and its frame lie on the
// screen, the front panel's rows and the status bar inside the window, and the dB labels apart.
// At the smallest window (1229 x 640) the pages whose labels crowded show them apart and whole,
// and the toolbar shows where it is cut and scrolls by its cue.
#include "app/application.h"
#include "engine/display_engine.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/x_server.h"
#include "ui/analysis/chirp_page.h"
#include "ui/analysis/continuum_page.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/imgui/label_fit.h"
#include "ui/signal_pages/scene_painter.h"
#include "ui/signal_pages/xcorr_model.h"
#include "ui/waterfall3d/overlays.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/toolbar.h"

#include <gtest/gtest.h>

#include <SDL_syswm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

namespace bm {
namespace screen_fit_e2e {

using bmtest::AppDriver;
using namespace std::chrono_literals;

// A program's standard output (its end waited for).
std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

int number(const std::string& text, const char* label) {
    std::smatch m;
    const std::regex re(std::string(label) + R"(:\s*(-?\d+))");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -100000;
}

struct XGeometry {
    int x = 0, y = 0, w = 0, h = 0;           // the window (client area) on the screen
    int left = 0, right = 0, top = 0, bottom = 0;  // the window manager's frame
};

// What the X server says of the window, not what the program believes.
std::optional<XGeometry> geometryOf(const std::string& window) {
    const std::string info = output("/usr/bin/xwininfo -id " + window);
    const std::string frame = output("/usr/bin/xprop -id " + window + " _NET_FRAME_EXTENTS");
    std::smatch m;
    if (!std::regex_search(frame, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) return std::nullopt;
    XGeometry g;
    g.x = number(info, "Absolute upper-left X");
    g.y = number(info, "Absolute upper-left Y");
    g.w = number(info, "Width");
    g.h = number(info, "Height");
    g.left = std::stoi(m[1]);
    g.right = std::stoi(m[2]);
    g.top = std::stoi(m[3]);
    g.bottom = std::stoi(m[4]);
    return g;
}

std::string xWindow(SDL_Window* w) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(w, &info) ? std::to_string(info.info.x11.window) : std::string();
}

struct Screen {
    const char* name;
    int w, h;
};

void PrintTo(const Screen& s, std::ostream* os) { *os << s.name; }

class ScreenFitE2E : public ::testing::TestWithParam<Screen> {};

TEST_P(ScreenFitE2E, TheWholeWindowIsOnScreenAtStartAndMaximized) {
    const Screen screen = GetParam();
    const std::string size = std::to_string(screen.w) + "x" + std::to_string(screen.h) + "x24";
    bmtest::XServer x(size.c_str());
    ASSERT_TRUE(x.ok()) << "Xvfb did not start (xvfb, tools/deps/packages/display.txt)";
    ASSERT_EQ(access("/usr/bin/openbox", X_OK), 0) << "openbox is needed (tools/deps/packages/display.txt)";
    ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is needed (tools/deps/packages/display.txt)";
    setenv("DISPLAY", x.display().c_str(), 1);
    bmtest::ChildProcess wm({"/usr/bin/openbox", "--sm-disable"});
    // Managing once it has named itself on the root window.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (output("/usr/bin/xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "openbox did not start";
        std::this_thread::sleep_for(50ms);
    }

    AppDriver d("x11");
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context on " << x.display();
    const std::string window = xWindow(d.app().window());
    ASSERT_FALSE(window.empty());

    // Frames until the server's geometry and the program's layout agree (the window manager
    // answers in its own time).
    auto settled = [&](auto&& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::optional<XGeometry> g;
        while (std::chrono::steady_clock::now() < deadline) {
            d.frames(2);
            g = geometryOf(window);
            if (g && d.layout().statusBar.right() == g->w && d.layout().statusBar.bottom() == g->h && done(*g)) return g;
            std::this_thread::sleep_for(50ms);
        }
        return g;
    };
    auto check = [&](const XGeometry& g, const char* when) {
        SCOPED_TRACE(when);
        // The frame, title bar included, on the screen.
        EXPECT_GE(g.x - g.left, 0);
        EXPECT_GE(g.y - g.top, 0) << "the title bar above the screen";
        EXPECT_LE(g.x + g.w + g.right, screen.w) << "the window wider than the screen";
        EXPECT_LE(g.y + g.h + g.bottom, screen.h) << "the window's foot below the screen";
        // Every control inside the window: the front panel's rows, its zones apart, the status bar.
        const WindowLayout& l = d.layout();
        EXPECT_EQ(l.statusBar.h, WindowMetrics::statusBarHeight);
        EXPECT_EQ(l.frontPanel.h, WindowMetrics::frontPanelHeight);
        EXPECT_LE(l.statusBar.bottom(), g.h);
        const FrontPanelModel::StripLayout strip = FrontPanelModel::stripLayout(l.frontPanel);
        EXPECT_LE(strip.left.right(), strip.centre.x);
        EXPECT_LE(strip.centre.right(), strip.right.x);
        EXPECT_LE(strip.right.right(), g.w);
        EXPECT_LE(strip.left.bottom(), l.frontPanel.bottom());
        // COMBO's dB labels apart.
        ASSERT_TRUE(l.yAxisLabels);
        const auto labels = FrontPanelModel::yAxisLabels(d.state().spectrumDbMax(), d.state().spectrumScalePerDiv.get(),
                                                         static_cast<int>(d.state().numDivisions.get()), l.yAxisLabels->h);
        ASSERT_GE(labels.size(), 3u);
        for (std::size_t i = 1; i < labels.size(); ++i)
            EXPECT_GE(labels[i].pos - labels[i - 1].pos, FrontPanelModel::axisLabelHeight + 2) << labels[i].text;
    };

    const auto atStart = settled([](const XGeometry&) { return true; });
    ASSERT_TRUE(atStart) << "no frame extents: is openbox managing the window?";
    EXPECT_GT(atStart->top, 0) << "no title bar";
    check(*atStart, "at start");

    // Maximized as a person does: a double click on the title bar.
    const std::string tx = std::to_string(atStart->x + atStart->w / 2), ty = std::to_string(atStart->y - atStart->top / 2);
    ASSERT_EQ(std::system(("/usr/bin/xdotool mousemove " + tx + " " + ty + " click --repeat 2 --delay 80 1").c_str()), 0);
    const auto maximized = settled([&](const XGeometry& g) {
        return g.x + g.w + g.right == screen.w && output("/usr/bin/xprop -id " + window + " _NET_WM_STATE").find("MAXIMIZED_VERT") != std::string::npos;
    });
    ASSERT_TRUE(maximized);
    ASSERT_NE(output("/usr/bin/xprop -id " + window + " _NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos)
        << "the double click did not maximize the window";
    check(*maximized, "maximized");
    const WindowSize least = minimumWindowSize();
    EXPECT_GE(maximized->w, least.width);
    EXPECT_GE(maximized->h, least.height);
}

INSTANTIATE_TEST_SUITE_P(Laptops, ScreenFitE2E,
                         ::testing::Values(Screen{"1366x768", 1366, 768}, Screen{"1280x800", 1280, 800}, Screen{"1280x720", 1280, 720}),
                         [](const auto& info) { return std::string("screen") + std::to_string(info.param.w) + "x" + std::to_string(info.param.h); });


// ---- the pages at the smallest window ------------------------------------------------------------

int brightness(const std::uint8_t* p) { return p[0] + p[1] + p[2]; }

bool meet(const LabelFit::Box& a, const LabelFit::Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// Pixels of a box (points, window coordinates) for which `test` holds.
template <class Test>
int pixelsIn(const bmtest::Image& img, double x0, double y0, double x1, double y1, Test test) {
    int n = 0;
    for (double y = std::max(y0, 0.0); y < y1; y += 1)
        for (double x = std::max(x0, 0.0); x < x1; x += 1)
            if (test(img.at(x, y))) ++n;
    return n;
}

TEST(ScreenFitPagesE2E, AtTheSmallestWindowThePagesShowTheirLabelsApartAndWhole) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    const WindowSize least = minimumWindowSize();
    SDL_SetWindowSize(d.app().window(), least.width, least.height);
    d.frames(5);
    ASSERT_EQ(d.layout().statusBar.right(), least.width);
    ASSERT_EQ(d.layout().statusBar.bottom(), least.height);
    const auto name = [](const char* page) { return std::string("labels-") + page + "-1229x640"; };

    // WATERFALL 3D: the floor's labels apart, the centre's (reddish) drawn where the model puts it.
    {
        SCOPED_TRACE("WATERFALL 3D");
        ASSERT_TRUE(bmtest::clickTab(d, DisplayMode::waterfall3D));
        d.frames(10);
        const UIRect page = d.layout().page;
        const auto labels = Waterfall3DLabelOverlay::labels(d.state(), page.w, page.h);
        const bmtest::Image shot = d.capture();
        bmtest::keep(shot, name("wf3d").c_str());
        ASSERT_GE(labels.size(), 3u);
        for (std::size_t i = 0; i < labels.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                EXPECT_FALSE(meet(overlayLabelBox(labels[i].text, labels[i].centre), overlayLabelBox(labels[j].text, labels[j].centre)))
                    << labels[j].text << " over " << labels[i].text;
        const auto centre = std::find_if(labels.begin(), labels.end(), [&](const auto& l) { return l.index == static_cast<int>(d.state().numDivisions.get()) / 2; });
        ASSERT_NE(centre, labels.end());
        const LabelFit::Box b = overlayLabelBox(centre->text, centre->centre);
        EXPECT_GT(pixelsIn(shot, page.x + b.x0, page.y + b.y0, page.x + b.x1, page.y + b.y1,
                           [](const std::uint8_t* p) { return p[0] > 150 && p[0] > p[1] + 60; }), 5)
            << "the centre's label is not on the screen where its model puts it";
    }

    // SPHERICAL WF: the ring's labels apart, the seam's high label among them.
    {
        SCOPED_TRACE("SPHERICAL WF");
        ASSERT_TRUE(bmtest::clickTab(d, DisplayMode::sphericalWF));
        d.frames(10);
        const UIRect page = d.layout().page;
        const auto pic = SphericalWFRingOverlay::draw(d.state(), page.w, page.h);
        bmtest::keep(d.capture(), name("spherical").c_str());
        EXPECT_TRUE(std::any_of(pic.labels.begin(), pic.labels.end(), [](const auto& l) { return l.major == -1; }));
        for (std::size_t i = 0; i < pic.labels.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                EXPECT_FALSE(meet(overlayLabelBox(pic.labels[i].text, pic.labels[i].centre),
                                  overlayLabelBox(pic.labels[j].text, pic.labels[j].centre)))
                    << pic.labels[j].text << " over " << pic.labels[i].text;
    }

    // CHIRP: the rows stand in a column at the right; the line under the controls stops short of it.
    {
        SCOPED_TRACE("CHIRP");
        ASSERT_TRUE(bmtest::clickTab(d, DisplayMode::chirp));
        d.frames(5);
        const UIRect page = d.layout().page, rows = ChirpPage::rowsRect(page), line = ChirpPage::separatorRect(page);
        const bmtest::Image shot = d.capture();
        bmtest::keep(shot, name("chirp").c_str());
        ASSERT_LT(rows.y, ChirpPage::canvasRect(page).y) << "the rows are not beside the canvas at this size";
        EXPECT_GT(brightness(shot.at(line.x + line.w / 2, line.y)), 20) << "the line over the canvas";
        // Right of the dB RANGE row's own texts, on the line's height.
        EXPECT_LT(brightness(shot.at(rows.right() - 20, line.y)), 10) << "the line runs through the side column";
    }

    // CONTINUUM: the time labels whole, the newest's included.
    {
        SCOPED_TRACE("CONTINUUM");
        ASSERT_TRUE(bmtest::clickTab(d, DisplayMode::continuum));
        ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.state().continuumVersion.get() > 200; }));
        d.state().isPaused = true;
        d.frames(5);
        const UIRect page = d.layout().page;
        const bmtest::Image shot = d.capture();
        bmtest::keep(shot, name("continuum").c_str());
        const double canvasBottom = page.bottom() - ContinuumPage::barHeight, base = canvasBottom - 18;
        const auto lit = [](const std::uint8_t* p) { return brightness(p) > 150; };
        EXPECT_GT(pixelsIn(shot, page.x, base + 4, page.right(), canvasBottom, lit), 20) << "no time labels";
        // The newest time is drawn whole, held inside the right edge: its ink starts nearly a
        // label's width in (one centred on the edge would show only its first half).
        double firstInk = page.right();
        for (double x = page.right() - ContinuumPage::timeLabelWidth; x < page.right() && firstInk == page.right(); x += 1)
            if (pixelsIn(shot, x, base + 4, x + 1, canvasBottom, lit) > 0) firstInk = x;
        EXPECT_LE(firstInk, page.right() - 0.75 * ContinuumPage::timeLabelWidth) << "the newest time cut at the right edge";
        EXPECT_EQ(pixelsIn(shot, page.right() - 1, base + 4, page.right(), canvasBottom, lit), 0) << "a label cut at the right edge";
        d.state().isPaused = false;
    }

    // XCORR with a sky: its colours stay inside the ring, off the degree labels; "N" whole.
    {
        SCOPED_TRACE("XCORR");
        d.state().source = SourceType::tesmer4CH;
        d.frames(3);
        ASSERT_TRUE(bmtest::clickTab(d, DisplayMode::xcorr));
        DisplayEngine& e = *d.app().engine();
        constexpr int g = DisplayEngine::xcorrGridSize;
        std::vector<float> image(static_cast<std::size_t>(g * g), 1.0f);  // a bright sky everywhere
        e.tesmer4CHXCorrImage = image;
        e.tesmer4CHXCorrVersion += 1;
        const UIRect page = d.layout().page;
        const auto sc = signal_pages::xcorrScene(signal_pages::xcorrInputs(d.state(), e), page.w, page.h, signal_pages::measureBaked);
        const double cx = page.x + sc.sky.x + sc.sky.w / 2, cy = page.y + sc.sky.y + sc.sky.h / 2;
        const auto coloured = [](const std::uint8_t* p) { return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60; };
        bmtest::Image shot;
        // The sky is rebuilt 15 times a second by the clock, not by the frame.
        ASSERT_TRUE(bmtest::runUntil(d, [&] { return coloured((shot = d.capture()).at(cx, cy)); })) << "no sky drawn";
        bmtest::keep(shot, name("xcorr").c_str());
        int labels = 0;
        for (const auto& t : sc.scene.texts) {
            if (!t.text.ends_with("°") || t.text.find("|V|") != std::string::npos) continue;
            ++labels;
            const double tw = signal_pages::measureBaked(t.font, t.text), th = t.font.size * 1.2;
            EXPECT_EQ(pixelsIn(shot, page.x + t.at.x - tw / 2, page.y + t.at.y - th / 2, page.x + t.at.x + tw / 2,
                               page.y + t.at.y + th / 2, coloured), 0)
                << "the sky's colours under " << t.text;
        }
        EXPECT_EQ(labels, 8);
        const auto* n = sc.scene.find("N");
        ASSERT_NE(n, nullptr);
        EXPECT_GE(n->at.y, 0) << "\"N\" cut at the page's top";
        EXPECT_GT(pixelsIn(shot, page.x + n->at.x, page.y + n->at.y, page.x + n->at.x + 12, page.y + n->at.y + 6,
                           [](const std::uint8_t* p) { return p[0] > 150 && p[1] < 130; }), 3)
            << "the top of \"N\" not drawn";
    }

    // The toolbar: 3 of its 13 buttons show whole above an arrow at the bottom that says there are
    // more, and clicks on it bring SET into reach.
    {
        SCOPED_TRACE("toolbar");
        const UIRect tb = d.layout().toolbar;
        ASSERT_FALSE(Toolbar::fits(tb));
        d.moveTo(tb.x - 100, tb.y + 10);  // the pointer off the toolbar: no hover, no tooltip
        d.frames(2);
        const bmtest::Image shot = d.capture();
        bmtest::keep(shot, name("toolbar").c_str());
        auto cues = Toolbar::cues(tb, 0);
        ASSERT_EQ(cues.size(), 1u);
        const UIRect down = cues[0].rect;
        const auto white = [](const std::uint8_t* p) { return brightness(p) > 500; };
        EXPECT_GT(pixelsIn(shot, down.x + down.w / 2 - 6, down.y, down.x + down.w / 2 + 6, down.bottom(), white), 10)
            << "no arrow at the cut end";
        EXPECT_EQ(pixelsIn(shot, tb.x, tb.y, tb.right(), tb.y + Toolbar::cueHeight, white), 0) << "an arrow at the top before any scroll";
        int first = 0;
        while (first < Toolbar::lastFirst(tb)) {
            d.click(down.x + down.w / 2, down.y + down.h / 2);
            d.frames(1);
            ++first;
        }
        EXPECT_EQ(d.app().mainWindow()->toolbar().first, first) << "a click on the cue did not move the column a button";
        EXPECT_EQ(d.state().activePanel.get(), std::nullopt) << "a click on the cue reached a button under it";
        d.moveTo(tb.x - 100, tb.y + 10);
        d.frames(2);
        const bmtest::Image end = d.capture();
        bmtest::keep(end, name("toolbar-end").c_str());
        cues = Toolbar::cues(tb, first);
        ASSERT_EQ(cues.size(), 1u);
        ASSERT_TRUE(cues[0].up);
        EXPECT_GT(pixelsIn(end, tb.x + tb.w / 2 - 6, tb.y, tb.x + tb.w / 2 + 6, tb.y + Toolbar::cueHeight, white), 10)
            << "no arrow at the top once scrolled to the end";
        const auto buttons = Toolbar::buttons(d.state(), tb, false, first);
        const UIRect set = buttons.back().rect;
        ASSERT_EQ(buttons.back().label, "SET");
        ASSERT_TRUE(buttons.back().shown);
        ASSERT_LE(set.bottom(), tb.bottom());
        d.click(set.x + set.w / 2, set.y + set.h / 2);
        d.frames(2);
        EXPECT_EQ(d.state().activePanel.get(), SettingsPanel::settings) << "the cue's clicks did not bring SET into reach";
    }
}

}  // namespace screen_fit_e2e
}  // namespace bm
