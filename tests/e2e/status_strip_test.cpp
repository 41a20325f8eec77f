// The status strip in the whole program, headless: a wide-FM recording with RDS played from the
// source panel and demodulated; the strip shows the station's call sign, name and programme type
// after "RDS", each apart from the next as a person reads them.
#include "app/application.h"
#include "demod/rds_signal.h"
#include "files/file_fixtures.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/window/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::Image;
using bmtest::runUntil;

constexpr double kStationRate = 1'000'000;

// Three seconds of a wide-FM station on the centre: programme identification 0x54A8 (call
// letters WAAA), programme type 1 (News), name BRINDLMR.
std::vector<int16_t> rdsStation() {
    const auto mpx = bmtest::rdsMultiplex(kStationRate, 3.0, bmtest::rdsCycleBits(0x54A8, 1, "BRINDLMR", "Brindlemoor test radiotext"));
    const auto iq = bmtest::fmModulate(mpx, kStationRate, 75'000, 0.5);
    std::vector<int16_t> out(iq.size());
    std::transform(iq.begin(), iq.end(), out.begin(), [](float v) { return static_cast<int16_t>(std::lround(v * 30000)); });
    return out;
}

// One column of the strip's text line: what kind of text pixel it holds, if any.
enum class StripInk { none, green, red, white, grey, other };

StripInk stripInkAt(const Image& img, const UIRect& strip, double x) {
    StripInk ink = StripInk::none;
    for (double y = strip.y + 4; y < strip.bottom() - 4; y += 1) {
        const std::uint8_t* p = img.at(x, y);
        const int r = p[0], g = p[1], b = p[2];
        const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
        if (hi < 90) continue;  // the background and the faint dividers
        if (g > 150 && r < 120 && b < 150) return StripInk::green;
        if (r > 180 && g < 120 && b < 120) return StripInk::red;
        if (lo > 230) return StripInk::white;
        ink = hi - lo < 20 ? StripInk::grey : StripInk::other;
    }
    return ink;
}

// A run of text columns, gaps of less than `wordGap` points inside it.
struct StripWord {
    double x0, x1;
    std::vector<StripInk> inks;
    bool has(StripInk i) const { return std::find(inks.begin(), inks.end(), i) != inks.end(); }
};

std::vector<StripWord> stripWords(const Image& img, const UIRect& strip, double from, double wordGap) {
    std::vector<StripWord> words;
    double lastInk = -1e9;
    for (double x = from; x < strip.right(); x += 1) {
        const StripInk ink = stripInkAt(img, strip, x);
        if (ink == StripInk::none) continue;
        if (words.empty() || x - lastInk > wordGap) words.push_back({x, x, {}});
        words.back().x1 = x;
        words.back().inks.push_back(ink);
        lastInk = x;
    }
    return words;
}

TEST(StatusStripE2E, RdsCallSignNameAndProgrammeTypeReadApart) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::writeBytes(std::filesystem::path(d.home()) / "station.wav", bmtest::auxiWav(static_cast<uint32_t>(kStationRate), 98.5e6, rdsStation()));
    d.frames(5);
    AppState& s = d.state();
    ASSERT_TRUE(s.wavIsLooping.get());

    ASSERT_NE(bmtest::openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:IQ File (WAV/SigMF/.wv)"));
    ASSERT_TRUE(clickSourceRow(d, "button:OPEN FILE"));
    d.frames(2);
    ASSERT_TRUE(clickSourceRow(d, "browser:station.wav"));
    ASSERT_TRUE(runUntil(d, [&] { return s.wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
    ASSERT_EQ(s.centerFrequency.get(), 98.5e6);
    s.switchDemodMode(DemodMode::wfm);
    s.demodFrequency = 98.5e6;
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));  // PLAY
    ASSERT_TRUE(runUntil(d, [&] { return s.rdsStationName.get() == "BRINDLMR" && s.rdsProgramType.get() == "News"; },
                         std::chrono::seconds(30)))
        << "RDS not decoded: \"" << s.rdsStationName.get() << "\"";
    ASSERT_EQ(s.rdsCallSign.get(), "WAAA");
    d.frames(2);

    const Image shot = d.capture();
    bmtest::keep(shot, "status_strip_rds");
    const UIRect bar = d.layout().statusStrip;
    // "RDS" is the strip's first green text; from there, words apart by a blank at least (a
    // character of the 10 pt monospaced font is 6 points wide; the letters of a word are less
    // than 3 apart).
    double rds = -1;
    for (double x = bar.x; x < bar.right() && rds < 0; x += 1)
        if (stripInkAt(shot, bar, x) == StripInk::green) rds = x;
    ASSERT_GE(rds, 0) << "no RDS in the strip";
    const auto words = stripWords(shot, bar, rds, 3);
    ASSERT_GE(words.size(), 4u) << "RDS, its call sign, name and programme type do not read as four words";
    EXPECT_TRUE(words[0].has(StripInk::green) && !words[0].has(StripInk::red)) << "\"RDS\" runs into the call sign";
    EXPECT_TRUE(words[1].has(StripInk::red) && !words[1].has(StripInk::white)) << "the call sign runs into the name";
    EXPECT_TRUE(words[2].has(StripInk::white)) << "no name after the call sign";
    EXPECT_TRUE(words[3].has(StripInk::grey) && !words[3].has(StripInk::white)) << "the name runs into the programme type";
    for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(words[i].x0 - words[i - 1].x1, 6) << "word " << i;
}

}  // namespace
}  // namespace bm
