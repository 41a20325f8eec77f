// The IQ file browser in the whole program: listing a folder shows each recording's duration
// from its header without opening it for play and without a word in the log, a damaged file
// included; only the file clicked is opened (and a damaged one reported) by the player. OPEN FILE
// at the foot of the panel opens the browser in view.
#include "app/application.h"
#include "state/app_state.h"
#include "ui/source/file_browser.h"
#include "ui/source/source_panel.h"
#include "ui/window/layout.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/log_capture.h"

#include "files/file_fixtures.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::openSourcePanel;
using bmtest::runUntil;
using bmtest::sourcePanel;
namespace fs = std::filesystem;

// Gold text (a recording's name) drawn in a rectangle of the frame.
int goldPixels(const bmtest::Image& img, const UIRect& r) {
    int n = 0;
    for (double y = r.y + 0.5; y < r.bottom(); y += 1)
        for (double x = r.x + 0.5; x < r.right(); x += 1) {
            const std::uint8_t* p = img.at(x, y);
            if (p[0] > 180 && p[1] > 90 && p[1] < 190 && p[2] < 120) ++n;
        }
    return n;
}

// At 1400 x 900 OPEN FILE lies at the foot of the source panel, under the list of sources: the
// browser it opens is scrolled into view, its rows inside the panel's column and drawn there.
TEST(FileBrowserE2E, OpenFileShowsItsBrowserInThePanel) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    const fs::path home = d.home();
    for (int k = 1; k <= 3; ++k)
        bmtest::writeBytes(home / ("tone" + std::to_string(k) + ".wav"),
                           bmtest::auxiWav(48000, 7.1e6, bmtest::iqPattern(12000)));
    SDL_SetWindowSize(d.app().window(), 1400, 900);
    ASSERT_TRUE(runUntil(d, [&] { return d.layout().toolbar.right() > 1390 && d.layout().toolbar.right() <= 1400; }));
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:IQ File (WAV/SigMF/.wv)"));
    d.frames(3);
    const UIRect col = d.layout().panelColumn;
    const auto inView = [&](const UIRect& r) { return r.y >= col.y - 0.5 && r.bottom() <= col.bottom() + 0.5; };
    ASSERT_TRUE(clickSourceRow(d, "button:OPEN FILE"));
    const std::vector<std::string> rows = {"browser:folder", "browser:path", "browser:..", "browser:tone1.wav",
                                           "browser:tone2.wav", "browser:tone3.wav"};
    const auto allInView = [&] {
        const SourcePanel* p = sourcePanel(d);
        if (!p || !p->hitRects().count("button:OPEN FILE")) return false;
        for (const auto& key : rows)
            if (!p->hitRects().count(key) || !inView(p->hitRects().at(key))) return false;
        return inView(p->hitRects().at("button:OPEN FILE"));
    };
    runUntil(d, allInView, std::chrono::seconds(5));
    d.frames(2);
    ASSERT_NE(sourcePanel(d), nullptr);
    ASSERT_NE(sourcePanel(d)->browser(), nullptr) << "no browser under OPEN FILE";
    const auto& rects = sourcePanel(d)->hitRects();
    for (const auto& key : rows) {
        ASSERT_EQ(rects.count(key), 1u) << key;
        const UIRect r = rects.at(key);
        EXPECT_TRUE(inView(r)) << key << " at y " << r.y << " .. " << r.bottom() << ", the panel shows " << col.y
                               << " .. " << col.bottom();
    }
    EXPECT_TRUE(inView(rects.at("button:OPEN FILE"))) << "OPEN FILE went out of sight";
    // What a person sees: each recording's name drawn in gold in its row.
    const bmtest::Image shot = d.capture();
    bmtest::keep(shot, "open_file_browser");
    for (const char* name : {"browser:tone1.wav", "browser:tone2.wav", "browser:tone3.wav"})
        EXPECT_GT(goldPixels(shot, rects.at(name)), 8) << name << " is not drawn where its row is";
}

TEST(FileBrowserE2E, ListingReadsHeadersQuietlyAndOnlyTheChosenFileOpens) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    const fs::path home = d.home();
    for (int k = 1; k <= 4; ++k)
        bmtest::writeBytes(home / ("tone" + std::to_string(k) + ".wav"),
                           bmtest::auxiWav(48000, 7.1e6, bmtest::iqPattern(12000 * std::size_t(k))));
    bmtest::writeText(home / "damaged.wav", "not a recording at all");
    bmtest::writeText(home / "pair.sigmf-meta",
                      R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 2000000}, )"
                      R"("captures": [{"core:frequency": 14200000}]})");
    bmtest::writeBytes(home / "pair.sigmf-data", std::vector<uint8_t>(4 * 1'000'000, 0));
    d.frames(5);

    bmtest::LogCapture log;
    ASSERT_NE(openSourcePanel(d), nullptr) << "SRC shows no source panel";
    ASSERT_TRUE(clickSourceRow(d, "source:IQ File (WAV/SigMF/.wv)"));
    ASSERT_TRUE(clickSourceRow(d, "button:OPEN FILE"));
    d.frames(2);
    FileBrowserModel* browser = sourcePanel(d)->browser();
    ASSERT_NE(browser, nullptr) << "no browser under OPEN FILE";

    // The columns: each recording's duration from its header, none for the damaged one.
    std::map<std::string, std::optional<double>> shown;
    for (const BrowserEntry& e : browser->entries())
        if (!e.isFolder) shown[e.name] = e.duration;
    const std::map<std::string, std::optional<double>> expected = {
        {"damaged.wav", std::nullopt}, {"pair.sigmf-data", 0.5}, {"pair.sigmf-meta", 0.5},
        {"tone1.wav", 0.25},           {"tone2.wav", 0.5},       {"tone3.wav", 0.75},
        {"tone4.wav", 1.0},
    };
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(log.count("WAVFilePlayer"), 0) << "listing the folder opened files:\n" << log.lines().front();

    // The chosen file, and only it, is opened.
    ASSERT_TRUE(clickSourceRow(d, "browser:tone3.wav"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
    EXPECT_EQ(log.count("WAVFilePlayer: Opened"), 1);
    EXPECT_EQ(log.count("Not a valid RIFF/WAVE file"), 0);

    // A damaged file the person chose is reported. (The panel stays open after a file is chosen.)
    if (!sourcePanel(d)) {
        ASSERT_NE(openSourcePanel(d), nullptr);
    }
    ASSERT_TRUE(clickSourceRow(d, "button:OPEN FILE"));
    d.frames(2);
    ASSERT_TRUE(clickSourceRow(d, "browser:damaged.wav"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get().kind() == WAVPlaybackState::Kind::error; }));
    EXPECT_EQ(log.count("WAVFilePlayer: Not a valid RIFF/WAVE file"), 1);
    EXPECT_EQ(log.count("WAVFilePlayer: Opened"), 1);
}

}  // namespace
}  // namespace bm
