// Every display mode at any window size, as a person drags the window's edges: each page with the
// source that brings it up goes through 1400 × 400, 400 × 1400, 120 × 90 and 1 × 1 and back to
// the default size; frames keep coming, the kept picture equals the frame drawn whole at every
// size, and back at the default size the page shows what it showed before. The window has a
// minimum size, which a window manager may ignore; so does this test. And the real binary, shown
// the DF page at a tiny size under Xvfb, exits on SIGTERM with its settings saved.
#include "app/application.h"
#include "decoders/doa/doa_processor.h"
#include "decoders/doa/doa_signal.h"
#include "engine/display_engine.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/program.h"
#include "support/x_server.h"
#include "ui/df/doa_polar_page.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace window_sizes_e2e {

using bmtest::AppDriver;
using bmtest::Image;
using namespace std::chrono_literals;

// A page that loops on its size never returns from its frame, and the test would hang with it:
// a step that has not ended long after any frame could (minutes, on a loaded machine) ends the
// test process, naming the step.
class HangWatch {
public:
    HangWatch() : thread_([this] { watch(); }) {}
    ~HangWatch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void step(std::string what) {
        std::lock_guard lock(mutex_);
        what_ = std::move(what);
        since_ = std::chrono::steady_clock::now();
    }

private:
    static constexpr auto kBound = 180s;
    void watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (wake_.wait_until(lock, since_ + kBound, [&] { return done_; })) return;
            if (std::chrono::steady_clock::now() - since_ >= kBound) {
                std::fprintf(stderr, "no frame returned at: %s\n", what_.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::string what_ = "start";
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    std::thread thread_;
};

struct Size {
    int w, h;
};

std::string named(const Size& s) { return std::to_string(s.w) + " x " + std::to_string(s.h); }

// Sets the window's size and runs frames until the drawable has it (a bound on frames).
bool resizeTo(AppDriver& d, Size s) {
    SDL_SetWindowSize(d.app().window(), s.w, s.h);
    for (int k = 0; k < 20; ++k) {
        d.frames(1);
        int w = 0, h = 0;
        SDL_GetWindowSize(d.app().window(), &w, &h);
        if (w == s.w && h == s.h && d.layout().statusStrip.w == s.w) return true;
    }
    return false;
}

// How many of the page's pixels are far (in any channel) from the page's most common colour:
// a page drawn shows its traces, grid, text and pictures over its background.
double shownFraction(const Image& img, const UIRect& page) {
    std::map<std::uint32_t, int> counts;
    std::vector<std::uint32_t> pixels;
    for (double y = page.y + 0.5; y < page.bottom(); y += 2)
        for (double x = page.x + 0.5; x < page.right(); x += 2) {
            const std::uint8_t* p = img.at(x, y);
            const std::uint32_t c = p[0] | p[1] << 8 | p[2] << 16;
            pixels.push_back(c);
            ++counts[c];
        }
    if (pixels.empty()) return 0;
    std::uint32_t common = 0;
    int most = 0;
    for (const auto& [c, n] : counts)
        if (n > most) most = n, common = c;
    auto channel = [](std::uint32_t c, int k) { return static_cast<int>(c >> (8 * k) & 0xFF); };
    int far = 0;
    for (std::uint32_t c : pixels)
        for (int k = 0; k < 3; ++k)
            if (std::abs(channel(c, k) - channel(common, k)) > 24) {
                ++far;
                break;
            }
    return static_cast<double>(far) / static_cast<double>(pixels.size());
}

// A display mode with the source that brings it up (and data where the page has a picture).
struct Row {
    const char* name;
    DisplayMode mode;
    SourceType source;
    bool fourChannelRings = false;  // the DF finder on rings fed a plane wave (its test source first)
    bool sideColumns = false;       // the auxiliary column and a settings panel beside the page
};

constexpr Row kRows[] = {
    {"COMBO", DisplayMode::combo, SourceType::testSignal},
    {"2D", DisplayMode::spectrum, SourceType::testSignal},
    {"WATERFALL", DisplayMode::waterfall, SourceType::testSignal},
    {"WATERFALL 3D", DisplayMode::waterfall3D, SourceType::testSignal},
    {"SPHERICAL WF", DisplayMode::sphericalWF, SourceType::testSignal},
    {"CONTINUUM", DisplayMode::continuum, SourceType::testSignal},
    {"AUDIO", DisplayMode::audio, SourceType::testSignal},
    {"IQ", DisplayMode::iq, SourceType::testSignal},
    {"CHIRP", DisplayMode::chirp, SourceType::testSignal},
    {"DOPPLER", DisplayMode::doppler, SourceType::testSignal},
    {"4CH", DisplayMode::tesmer4ch, SourceType::tesmer4CH},
    {"XCORR", DisplayMode::xcorr, SourceType::tesmer4CH},
    {"2CH", DisplayMode::pavlix2ch, SourceType::pavlix2CH},
    {"DF, test signal", DisplayMode::df, SourceType::testSignal},
    {"DF, waiting", DisplayMode::df, SourceType::tesmer4CH},
    {"DF, estimates", DisplayMode::df, SourceType::tesmer4CH, true},
    {"DF, estimates, side columns", DisplayMode::df, SourceType::tesmer4CH, true, true},
    {"COMBO, side columns", DisplayMode::combo, SourceType::testSignal, false, true},
};

// New pictures for XCORR and 2CH, as their sources deliver them.
void feedPictures(DisplayEngine& e, int f) {
    constexpr int g = DisplayEngine::xcorrGridSize;
    std::vector<float> image(static_cast<std::size_t>(g * g), 0.001f);
    image[static_cast<std::size_t>((20 + f % 20) * g + 40 + f % 30)] = 1;
    e.tesmer4CHXCorrImage = image;
    e.tesmer4CHXCorrVersion += 1;
    e.tesmer4CHBaselineMags = {1, 0.95f, 0.8f, 0.75f, 0.5f, 0.2f};
    e.tesmer4CHBaselinePhases = {12.34f, -5, 0, 90, -90, static_cast<float>(f)};
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<float> s(256);
        for (std::size_t k = 0; k < s.size(); ++k)
            s[k] = -90 + 40 * std::sin(0.05f * static_cast<float>(k) + 0.3f * static_cast<float>(f + ch));
        e.pavlix2CHDisplaySpectra[static_cast<std::size_t>(ch)] = s;
    }
    e.pavlix2CHDisplayVersion += 1;
}

TEST(WindowSizesE2E, EveryDisplayModeKeepsDrawingDownToOnePixelAndBack) {
    HangWatch watch;
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.app().keepFramesForChecks(true);
    SDL_Window* window = d.app().window();

    // The program's minimum: a smaller size asked for is held at it, and the front panel's zones
    // and a page fit there.
    const WindowSize smallest = minimumWindowSize();
    int minW = 0, minH = 0;
    SDL_GetWindowMinimumSize(window, &minW, &minH);
    ASSERT_EQ(minW, smallest.width);
    ASSERT_EQ(minH, smallest.height);
    SDL_SetWindowSize(window, 1, 1);
    d.frames(2);
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, smallest.width);
    EXPECT_EQ(h, smallest.height);
    const WindowLayout& atMinimum = d.layout();
    const FrontPanelModel::StripLayout strip = FrontPanelModel::stripLayout(atMinimum.frontPanel);
    EXPECT_LE(strip.left.right(), strip.centre.x);
    EXPECT_LE(strip.centre.right(), strip.right.x);
    EXPECT_LE(strip.right.right(), atMinimum.frontPanel.right() - 8) << "the right zone cut off";
    ASSERT_EQ(d.state().displayMode.get(), DisplayMode::combo);
    // The dB labels as drawn there keep a label's height and 2 pt between them.
    ASSERT_TRUE(atMinimum.yAxisLabels);
    const auto labels = FrontPanelModel::yAxisLabels(d.state().spectrumDbMax(), d.state().spectrumScalePerDiv.get(),
                                                     static_cast<int>(d.state().numDivisions.get()), atMinimum.yAxisLabels->h);
    ASSERT_GE(labels.size(), 3u);
    for (std::size_t i = 1; i < labels.size(); ++i)
        EXPECT_GE(labels[i].pos - labels[i - 1].pos, FrontPanelModel::axisLabelHeight + 2) << labels[i].text;

    // A window manager that ignores the minimum hands any size.
    SDL_SetWindowMinimumSize(window, 1, 1);
    const Size normal{1400, 900};
    ASSERT_TRUE(resizeTo(d, normal));

    DisplayEngine& engine = *d.app().engine();
    std::vector<std::shared_ptr<IQRingBuffer>> rings = bmtest::makeRings();
    std::optional<bmtest::PlaneWaveFeeder> feeder;
    int fed = 0;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        watch.step(std::string(row.name) + ", entered");
        engine.tesmer4CHRingsHook = nullptr;
        feeder.reset();
        if (row.fourChannelRings) {
            engine.tesmer4CHRingsHook = [&](const AppState&) -> std::optional<DisplayEngine::ChannelRings> {
                DisplayEngine::ChannelRings c;
                for (auto& r : rings) c.rings.push_back(r.get());
                c.running.assign(4, true);
                return c;
            };
            feeder.emplace(rings, bmtest::PlaneWave{});
        }
        d.state().source = row.source;
        d.state().showAuxPanel = row.sideColumns;
        d.state().activePanel = row.sideColumns ? std::optional(SettingsPanel::disp) : std::nullopt;
        d.frames(2);
        d.state().displayMode = row.mode;
        // Pictures for XCORR and 2CH before the sizes and at each of them.
        for (int f = 0; f < 5; ++f, ++fed) {
            feedPictures(engine, fed);
            d.frames(1);
        }
        if (row.fourChannelRings) {
            auto* page = dynamic_cast<DOAPolarPage*>(d.app().mainWindow()->currentPage());
            ASSERT_NE(page, nullptr);
            ASSERT_TRUE(bmtest::runUntil(d, [&] { return !page->model().waiting; }, 30s)) << "no estimate";
        }
        // The 3-D pages show their scene some frames after they are made.
        double before = 0;
        bmtest::runUntil(d, [&] {
            const Image shot = d.capture();  // a frame, and with it a new layout
            return (before = shownFraction(shot, d.layout().page)) > 0.002;
        });

        for (const Size s : {Size{1400, 400}, Size{400, 1400}, Size{120, 90}, Size{1, 1}, normal}) {
            SCOPED_TRACE(named(s));
            watch.step(std::string(row.name) + " at " + named(s));
            ASSERT_TRUE(resizeTo(d, s));
            const std::uint64_t drawn = d.app().framesDrawn();
            for (int f = 0; f < 4; ++f, ++fed) {
                feedPictures(engine, fed);
                d.frames(1);
            }
            ASSERT_EQ(d.app().framesDrawn(), drawn + 4);
            ASSERT_EQ(d.state().displayMode.get(), row.mode);
            const bmtest::FrameDifference diff = bmtest::differenceFromWhole(d, d.capture());
            EXPECT_EQ(diff.pixels, 0u) << "the kept picture is not the frame, first at (" << diff.x << ", " << diff.y << ")";
        }

        // Back at the default size the page shows as much as it did before.
        watch.step(std::string(row.name) + ", back");
        d.frames(3);
        const Image back = d.capture();
        bmtest::keep(back, (std::string("sizes_back_") + row.name).c_str());
        const double after = shownFraction(back, d.layout().page);
        EXPECT_GT(before, 0.002) << "nothing shown before the sizes";
        EXPECT_GT(after, 0.5 * before) << "shown before " << before << ", after " << after;
        if (row.mode == DisplayMode::df) {
            auto* page = dynamic_cast<DOAPolarPage*>(d.app().mainWindow()->currentPage());
            ASSERT_NE(page, nullptr);
            const DOAPolarModel& m = page->model();
            EXPECT_EQ(m.bounds, d.layout().page);
            // The north letter in red above the disc.
            bool red = false;
            for (double dx = -5; dx <= 5; dx += 1)
                for (double dy = -8; dy <= 8; dy += 1) {
                    const std::uint8_t* p = back.at(m.cx + dx, m.cy - m.radius - 18 + dy);
                    red |= p[0] > 150 && p[1] < 100 && p[2] < 100;
                }
            EXPECT_TRUE(red) << "no red N above the compass";
        }
    }
    watch.step("done");
    engine.tesmer4CHRingsHook = nullptr;
}

// A helper program run to its end; its output, or the exit code with it.
std::string runPeer(std::vector<std::string> argv) {
    bmtest::ChildProcess p(std::move(argv));
    const int code = p.waitExit(20s);
    return code == 0 ? p.output() : "exit " + std::to_string(code) + ": " + p.output();
}

nlohmann::json readSettings(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// The real program saved on the DF page, its window made smaller than its minimum by another
// program (xdotool, as a window manager may), then retuned over the web: a frame at that size
// applies the tune (read back on /api/status), and SIGTERM ends the program with both saved.
TEST(WindowSizesE2E, SIGTERMOnTheDFPageAtATinySizeExitsWithTheSettingsSaved) {
    bmtest::XServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start (xvfb, tools/deps/packages/display.txt)";
    ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is needed (tools/deps/packages/display.txt)";
    setenv("DISPLAY", x.display().c_str(), 1);
    constexpr auto kProgramBound = 60s;

    for (const Size s : {Size{1400, 400}, Size{1, 1}}) {
        SCOPED_TRACE(named(s));
        bmtest::TempDir home;
        const std::string config = home.path() + "/config", file = config + "/brindlemoor/settings.json";
        std::filesystem::create_directories(config + "/brindlemoor");
        const std::uint16_t web = bmtest::freeLoopbackPort(SOCK_STREAM);
        ASSERT_NE(web, 0);
        std::ofstream(file) << nlohmann::json{{"settingsSaved", true},
                                              {"displayMode", "DF"},
                                              {"webServerEnabled", true},
                                              {"webServerPort", web}}
                                   .dump();

        bmtest::Program program({{"HOME", home.path()},
                                 {"XDG_CONFIG_HOME", config},
                                 {"SDL_VIDEODRIVER", "x11"},
                                 {"DISPLAY", x.display()}});
        ASSERT_TRUE(program.waitForLine("first frame drawn", kProgramBound)) << program.output();
        ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), kProgramBound))
            << program.output();
        std::string window = runPeer({"/usr/bin/xdotool", "search", "--sync", "--name", "^Brindlemoor$"});
        ASSERT_EQ(window.find("exit"), std::string::npos) << window;
        window = window.substr(0, window.find('\n'));
        ASSERT_EQ(runPeer({"/usr/bin/xdotool", "windowsize", "--sync", window, std::to_string(s.w), std::to_string(s.h)}), "");
        const std::string geometry = runPeer({"/usr/bin/xdotool", "getwindowgeometry", window});
        ASSERT_NE(geometry.find("Geometry: " + std::to_string(s.w) + "x" + std::to_string(s.h)), std::string::npos)
            << geometry;

        const std::string tuned = runPeer({"curl", "-s", "-i", "--max-time", "20", "-X", "POST", "-H",
                                           "Content-Type: application/json", "--data", R"({"frequency":7074000})",
                                           "http://127.0.0.1:" + std::to_string(web) + "/api/freq"});
        ASSERT_NE(tuned.find("200 OK"), std::string::npos) << tuned;
        // The status reads the state once the main thread has applied the tune, at a frame.
        double shown = 0;
        for (int k = 0; k < 30 && shown != 7'074'000.0; ++k) {
            const auto status = nlohmann::json::parse(
                runPeer({"curl", "-s", "--max-time", "20", "http://127.0.0.1:" + std::to_string(web) + "/api/status"}),
                nullptr, /*allow_exceptions=*/false);
            shown = status.is_object() ? status.value("centerFrequency", 0.0) : 0;
        }
        ASSERT_EQ(shown, 7'074'000.0) << "no frame applied the tune\n" << program.output();
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait(kProgramBound), 0) << "no exit on SIGTERM\n" << program.output();
        EXPECT_EQ(program.afterExitSummary(), "Settings saved\n") << program.output();

        const nlohmann::json saved = readSettings(file);
        ASSERT_TRUE(saved.is_object()) << file;
        EXPECT_EQ(saved.value("displayMode", ""), "DF");
        EXPECT_EQ(saved.value("centerFrequency", 0.0), 7'074'000.0) << "the tune after the resize was not applied";
    }
}

}  // namespace window_sizes_e2e
}  // namespace bm
