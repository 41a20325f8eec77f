// The window on laptop screens with a window manager (Xvfb at the screen's size and openbox):
// at start and maximized (a double click on the title bar), the window and its frame lie on the
// screen, the front panel's rows and the status bar inside the window, and the dB labels apart.
#include "app/application.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/child_process.h"
#include "support/x_server.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/window/layout.h"

#include <gtest/gtest.h>

#include <SDL_syswm.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

}  // namespace screen_fit_e2e
}  // namespace bm
