// The analysis pages in the whole program, headless: CONTINUUM, CHIRP and 4CH reached with the
// v key and photographed, the auxiliary column beside the display, and a chirp sounder run on
// a recording made here (a linear sweep repeated at the PRF with two delayed echoes) that puts
// the echoes at their ranges in the range-time picture.
#include "app/application.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/analysis/chirp_page.h"
#include "ui/analysis/chirp_rti.h"
#include "ui/analysis/tesmer4ch_grid_view.h"
#include "ui/imgui/fonts.h"
#include "ui/window/layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::keep;
using bmtest::Image;

// Pixels of a rectangle (points) in a colour, not grey or black (grids and labels are grey),
// sampled every 2 points.
int colouredPixels(const Image& img, const UIRect& r) {
    int n = 0;
    for (double y = r.y + 1; y < r.bottom() - 1; y += 2)
        for (double x = r.x + 1; x < r.right() - 1; x += 2) {
            const auto* p = img.at(x, y);
            n += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 40;
        }
    return n;
}
// Pixels that differ from a background colour.
int pixelsOtherThan(const Image& img, const UIRect& r, const ThemeColor& bg) {
    int n = 0;
    for (double y = r.y + 1; y < r.bottom() - 1; y += 2)
        for (double x = r.x + 1; x < r.right() - 1; x += 2) {
            const auto* p = img.at(x, y);
            n += std::abs(p[0] - bg.red * 255) + std::abs(p[1] - bg.green * 255) + std::abs(p[2] - bg.blue * 255) > 12;
        }
    return n;
}

bool pressVUntil(AppDriver& d, DisplayMode mode) {
    for (int i = 0; i < 20 && d.state().displayMode.get() != mode; ++i) d.key(SDLK_v);
    d.frames(3);
    return d.state().displayMode.get() == mode;
}

TEST(AnalysisPagesE2E, EachPageByTheVKey) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);

    // CONTINUUM: the engine's band power of the test signal becomes the strip chart.
    ASSERT_TRUE(pressVUntil(d, DisplayMode::continuum));
    d.frames(40);
    const WindowLayout l = d.layout();
    const UIRect chart{l.page.x, l.page.y, l.page.w, l.page.h - 26};
    const UIRect rightEdge{chart.right() - 40, chart.y, 40, chart.h};
    // The power value and the trace it draws arrive over frames: wait for both.
    Image shot = d.capture();
    bmtest::runUntil(d, [&] {
        return d.state().continuumMinDB.get() < 300.0f && colouredPixels(shot = d.capture(), rightEdge) > 3;
    });
    EXPECT_LT(d.state().continuumMinDB.get(), 300.0f) << "no power value reached the page";
    keep(shot, "continuum");
    EXPECT_GT(colouredPixels(shot, rightEdge), 3) << "no trace at the right edge";
    EXPECT_EQ(colouredPixels(shot, {chart.x, chart.y + 30, chart.w - 120, chart.h - 60}), 0) << "the waterfall shows through";
    const auto* bar = shot.at(l.page.x + l.page.w / 2, l.page.bottom() - 5);
    EXPECT_NEAR(bar[2], 0.09 * 255, 4) << "no control bar";
    // The grid where no sample is yet (the chart's left edge): 11 lines, each one row of pixels,
    // all equally bright.
    std::vector<std::pair<int, int>> lines;  // first row, rows
    std::vector<int> level;
    const int top = static_cast<int>(chart.y * shot.pixelsPerPoint), bottom = static_cast<int>((chart.bottom() - 18) * shot.pixelsPerPoint);
    const int column = static_cast<int>((chart.x + 3) * shot.pixelsPerPoint);
    for (int y = top; y <= bottom; ++y) {
        const std::uint8_t g = shot.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(column)) * 4];
        if (g == 0) continue;
        if (!lines.empty() && lines.back().first + lines.back().second == y) {
            ++lines.back().second;
        } else {
            lines.push_back({y, 1});
            level.push_back(g);
        }
    }
    EXPECT_EQ(lines.size(), 11u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].second, 1) << "the line at row " << lines[i].first << " is split over rows";
        EXPECT_EQ(level[i], level[0]) << "the line at row " << lines[i].first;
    }

    // CHIRP: START in green on black, an empty picture.
    ASSERT_TRUE(pressVUntil(d, DisplayMode::chirp));
    shot = d.capture();
    keep(shot, "chirp");
    ImFont* title = Fonts::get(9, FontWeight::bold, true);
    const double startX = l.page.x + 6 + Fonts::measure(title, "CHIRP DECHIRPER").x + 8 + 4;
    EXPECT_GT(shot.at(startX, l.page.y + 12)[1], 20) << "START not drawn";
    const UIRect plot = ChirpPage::plotRect(l.page);
    EXPECT_EQ(colouredPixels(shot, {plot.x + 4, plot.y + 4, plot.w - 8, plot.h - 8}), 0);
    // Leaving the page with the sounder requested stops it.
    d.state().chirpActive = true;
    d.frames(2);

    // 4CH, offered with a 4-channel source: four rings fed here, their spectra and waterfalls.
    std::array<std::unique_ptr<IQRingBuffer>, 4> rings;
    for (auto& r : rings) r = std::make_unique<IQRingBuffer>(1 << 16);
    d.state().source = SourceType::tesmer4CHInterleaved;
    DisplayEngine& engine = *d.app().engine();
    engine.tesmer4CHIRingsHook = [&](const AppState&) {
        DisplayEngine::ChannelRings in;
        for (auto& r : rings) in.rings.push_back(r.get());
        in.running.assign(4, true);
        return std::optional(in);
    };
    ASSERT_TRUE(pressVUntil(d, DisplayMode::tesmer4ch));
    EXPECT_FALSE(d.state().chirpActive.get());
    std::vector<std::int16_t> tone(2 * 4096);
    int phase = 0;
    auto feed = [&] {
        for (std::size_t i = 0; i < 4096; ++i, ++phase) {
            tone[2 * i] = static_cast<std::int16_t>(8000 * std::cos(0.3 * phase));
            tone[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(0.3 * phase));
        }
        for (auto& r : rings) r->writeIQ(tone.data(), static_cast<std::int64_t>(tone.size()));
    };
    for (int f = 0; f < 30; ++f) {
        feed();
        d.frames(1);
    }
    EXPECT_GT(engine.tesmer4CHDisplayVersion, 0);
    // The fed blocks reach the four views over frames: wait until every view drew them.
    const auto cells = GridPage::cells(l.page);
    auto gridDrawn = [&](const Image& img) {
        for (const auto& cell : cells) {
            const auto b = GridPage::bands(cell);
            if (colouredPixels(img, {b.waterfall.x, b.waterfall.y, b.waterfall.w, 20}) <= 3 ||
                colouredPixels(img, b.spectrum) <= 20)
                return false;
        }
        return true;
    };
    bmtest::runUntil(d, [&] {
        feed();
        return gridDrawn(shot = d.capture());
    });
    keep(shot, "grid");
    for (int ch = 0; ch < 4; ++ch) {
        const auto b = GridPage::bands(cells[static_cast<std::size_t>(ch)]);
        EXPECT_GT(colouredPixels(shot, {b.waterfall.x, b.waterfall.y, b.waterfall.w, 20}), 3) << "channel " << ch << " waterfall";
        EXPECT_GT(colouredPixels(shot, b.spectrum), 20) << "channel " << ch << " spectrum";
    }
    // The counters are read without taking the ADC peak another reader shows.
    EXPECT_GT(rings[0]->getStats().adcPeakRaw, 0);
    engine.tesmer4CHIRingsHook = nullptr;
    d.state().source = SourceType::testSignal;
    d.frames(2);
}

// The window is kept between frames and a page draws again only what changed: on each page
// the picture equals the same frame drawn from scratch. CONTINUUM's newest value stands at
// the chart's right edge at its level, with the band under it.
TEST(AnalysisPagesE2E, EachPageDrawnByPartsEqualsTheFrameDrawnWhole) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.app().keepFramesForChecks(true);
    d.frames(5);
    auto sameAsWhole = [&](const char* name) -> Image {
        const Image shot = d.capture();
        EXPECT_TRUE(d.app().lastFrameDrawnByParts()) << name;
        const bmtest::FrameDifference diff = bmtest::differenceFromWhole(d, shot);
        EXPECT_EQ(diff.pixels, 0u) << name << ", first at (" << diff.x << ", " << diff.y << ")";
        return shot;
    };

    // CONTINUUM on the test signal: a value a spectrum, the chart moving on each frame.
    ASSERT_TRUE(pressVUntil(d, DisplayMode::continuum));
    const WindowLayout l = d.layout();
    const UIRect chart{l.page.x, l.page.y, l.page.w, l.page.h - 26};
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.app().mainWindow() && d.state().continuumVersion.get() > 300; }));
    d.frames(3);
    keep(sameAsWhole("CONTINUUM"), "continuum_parts");
    // Paused, no value comes in after the page's last one: on a loaded machine a value posted
    // between that frame and the read below would otherwise stand for one the page never drew.
    d.state().isPaused = true;
    d.frames(5);
    const Image shot = d.capture();
    // The newest value at the right edge, as the chart scales it: 0 … −100 dB over the plot
    // from y = 4 down.
    const float ref = d.state().spectrumRefLevel.get(), bottom = ref - 10 * d.state().spectrumScalePerDiv.get();
    const double plotH = chart.h - 22;
    const double t = std::clamp((d.state().continuumPowerDB.get() - bottom) / (ref - bottom), 0.0f, 1.0f);
    const double y = chart.y + plotH + 4 - plotH * t;
    const auto table = colormapColors(d.state().colormap.get());
    const ColormapEntry& trace = (*table)[216];
    auto near = [](const std::uint8_t* p, double r, double g, double b, int tol) {
        return std::abs(p[0] - r * 255) <= tol && std::abs(p[1] - g * 255) <= tol && std::abs(p[2] - b * 255) <= tol;
    };
    bool traced = false;
    for (double dy = -2; dy <= 2; dy += 1) traced |= near(shot.at(chart.right() - 1.5, y + dy), trace.r, trace.g, trace.b, 40);
    EXPECT_TRUE(traced) << "no trace at " << y << " for " << d.state().continuumPowerDB.get() << " dB";
    // Under the trace, past the step from the value before (as tall as the noise makes it), the
    // band down to the plot's bottom.
    const double plotBottom = chart.y + plotH + 4;
    double below = y + 3;
    while (below < plotBottom && near(shot.at(chart.right() - 1.5, below), trace.r, trace.g, trace.b, 40)) below += 1;
    below += 2;  // past the trace's blended edge
    // The test signal's level stands well above the plot's bottom: room for the band there.
    EXPECT_LT(below + 4, plotBottom) << "the trace runs down to the plot's bottom";
    // Within a few rows: a grid line may cross just there.
    const ColormapEntry& band = (*table)[128];
    bool banded = false;
    for (int k = 0; k < 4; ++k)
        banded |= near(shot.at(chart.right() - 1.5, below + k), 0.2 * band.r, 0.2 * band.g, 0.2 * band.b, 12);
    EXPECT_TRUE(banded) << "no band under the trace at " << below;
    // A column a sample, and the test signal gives one a frame (the count takes in those before
    // the page too): the history reaches nowhere near the left edge, and left of it is black.
    const std::int64_t samples = d.state().continuumVersion.get();
    EXPECT_LT(samples + 8, static_cast<std::int64_t>(chart.w)) << "the history reaches the chart's left edge";
    EXPECT_TRUE(near(shot.at(chart.x + 2, chart.y + 30), 0, 0, 0, 0)) << "the chart left of the history is not black";
    d.state().isPaused = false;

    // CHIRP with the sounder stopped: nothing of the page changes.
    ASSERT_TRUE(pressVUntil(d, DisplayMode::chirp));
    d.frames(10);
    keep(sameAsWhole("CHIRP"), "chirp_parts");

    // 4CH with four rings fed here.
    std::array<std::unique_ptr<IQRingBuffer>, 4> rings;
    for (auto& r : rings) r = std::make_unique<IQRingBuffer>(1 << 16);
    d.state().source = SourceType::tesmer4CHInterleaved;
    DisplayEngine& engine = *d.app().engine();
    engine.tesmer4CHIRingsHook = [&](const AppState&) {
        DisplayEngine::ChannelRings in;
        for (auto& r : rings) in.rings.push_back(r.get());
        in.running.assign(4, true);
        return std::optional(in);
    };
    ASSERT_TRUE(pressVUntil(d, DisplayMode::tesmer4ch));
    std::vector<std::int16_t> tone(2 * 4096);
    int phase = 0;
    for (int f = 0; f < 40; ++f) {
        for (std::size_t i = 0; i < 4096; ++i, ++phase) {
            tone[2 * i] = static_cast<std::int16_t>(8000 * std::cos(0.3 * phase));
            tone[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(0.3 * phase));
        }
        for (auto& r : rings) r->writeIQ(tone.data(), static_cast<std::int64_t>(tone.size()));
        d.frames(1);
    }
    keep(sameAsWhole("4CH"), "grid_parts");
    engine.tesmer4CHIRingsHook = nullptr;
    d.state().source = SourceType::testSignal;

    // DOPPLER and DF (waiting: no 4-channel source).
    d.state().displayMode = DisplayMode::doppler;
    d.frames(10);
    sameAsWhole("DOPPLER");
    d.state().displayMode = DisplayMode::df;
    d.frames(10);
    keep(sameAsWhole("DF"), "df_parts");
}

TEST(AnalysisPagesE2E, AShortPressOnAnArrowIsOneStepAndNothingRepeatsAfterwards) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    ASSERT_TRUE(pressVUntil(d, DisplayMode::chirp));
    const WindowLayout l = d.layout();
    d.click(l.page.x + 6 + 76 + 8, l.page.y + 4 + 18 + 10);  // "◀" of the BW row, step 0.1
    EXPECT_NEAR(d.state().chirpBW.get(), -18.481, 1e-9);
    d.frames(20);
    EXPECT_NEAR(d.state().chirpBW.get(), -18.481, 1e-9);
    d.key(SDLK_v);
    d.frames(10);
    EXPECT_NEAR(d.state().chirpBW.get(), -18.481, 1e-9);
    EXPECT_EQ(d.savedSettings()["chirpBW"], d.state().chirpBW.get());
}

// A looping 16-bit I/Q recording made here, played as the source.
void playRecording(AppDriver& d, double rate, const std::vector<std::int16_t>& iq) {
    const std::string path = d.home() + "/recording.wav";
    bmtest::writeBytes(path, bmtest::plainWav(static_cast<std::uint32_t>(rate), iq));
    AppState& a = d.state();
    DisplayEngine& engine = *d.app().engine();
    a.source = SourceType::wavFile;
    a.wavIsLooping = true;
    ASSERT_TRUE(engine.openWAVFile(path, a));
    d.frames(2);
    engine.startWAVPlayback(a);
    d.frames(2);
}

TEST(AnalysisPagesE2E, AuxiliaryColumnBesideTheDisplay) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    // A carrier amplitude-modulated at 1 kHz, at the centre.
    constexpr double kRate = 250000;
    std::vector<std::int16_t> iq(2 * 250000);
    for (std::size_t s = 0; s < iq.size() / 2; ++s)
        iq[2 * s] = static_cast<std::int16_t>(8000 * (1 + 0.8 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(s) / kRate)));
    playRecording(d, kRate, iq);
    d.state().demodMode = DemodMode::am;
    d.state().showAuxPanel = true;
    d.frames(60);
    const WindowLayout l = d.layout();
    ASSERT_TRUE(l.auxColumn);
    EXPECT_DOUBLE_EQ(l.auxColumn->w, 250);
    EXPECT_DOUBLE_EQ(l.auxColumn->right(), l.displayStack.right());
    const UIRect& c = *l.auxColumn;
    const double q = c.h / 4;
    auto quarter = [&](int i) { return UIRect{c.x + 2, c.y + i * (q + 1) + 20, c.w - 4, q - 34}; };
    // Each view fills at its own pace (the level chart grows by a point per spectrum, the audio
    // waterfall by a line per audio block) while the recording plays in real time: look again
    // until every view has drawn what is checked below (or 30 s have passed; a count of frames
    // is no measure of time here).
    const UIRect audioWaterfall{c.x + 2, c.y + 2 * (q + 1) + 20, c.w - 4, q - 34};
    auto allDrawn = [&](const Image& img) {
        for (int i = 0; i < 4; ++i)
            if (colouredPixels(img, quarter(i)) <= 10) return false;
        return pixelsOtherThan(img, audioWaterfall, AppTheme::panelBg) > 1000;
    };
    Image shot = d.capture();
    bmtest::runUntil(d, [&] { return allDrawn(shot = d.capture()); }, std::chrono::seconds(30));
    keep(shot, "aux");
    // Each quarter draws data, not its "NO DATA" marker on the bare background.
    for (int i = 0; i < 4; ++i) EXPECT_GT(colouredPixels(shot, quarter(i)), 10) << "view " << i;
    EXPECT_GT(pixelsOtherThan(shot, audioWaterfall, AppTheme::panelBg), 1000) << "no audio waterfall";
    d.state().showAuxPanel = false;
    d.frames(2);
    EXPECT_FALSE(d.layout().auxColumn);
}

// A recording of a chirp sounder: a sweep of `bwHz` repeated `prf` times a second, heard
// directly and as two echoes, 16-bit I/Q at `rate`, `periods` periods long.
std::vector<std::int16_t> sounderRecording(double rate, double bwHz, double prf, int periods,
                                           const std::vector<std::pair<double, double>>& echoes) {
    const auto n = static_cast<std::size_t>(rate / prf);
    const double k = bwHz * prf;
    std::vector<double> i(n * static_cast<std::size_t>(periods)), q(i.size());
    for (const auto& [delayMs, amp] : echoes) {
        const auto shift = static_cast<std::size_t>(std::llround(delayMs / 1000 * rate));
        for (std::size_t s = 0; s < i.size(); ++s) {
            const double t = static_cast<double>((s + n - shift % n) % n) / rate;
            const double phi = 2 * std::numbers::pi * (k * t * t / 2 - bwHz / 2 * t);
            i[s] += amp * std::cos(phi);
            q[s] += amp * std::sin(phi);
        }
    }
    std::vector<std::int16_t> out(2 * i.size());
    for (std::size_t s = 0; s < i.size(); ++s) {
        out[2 * s] = static_cast<std::int16_t>(std::lround(6000 * i[s]));
        out[2 * s + 1] = static_cast<std::int16_t>(std::lround(6000 * q[s]));
    }
    return out;
}

TEST(AnalysisPagesE2E, ChirpRunShowsTheEchoesAtTheirRanges) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    AppState& a = d.state();
    d.frames(3);

    // 1 kHz swept 12.5 times a second (an echo then spans a few points of the picture's height,
    // and a period is a whole number of samples at the recording's and the sounder's rates);
    // echoes 20 ms (2998 km) and 45 ms (6745 km) after the direct path.
    constexpr double kRate = 250000, kPRF = 12.5, kPeriodMs = 80;
    const auto iq = sounderRecording(kRate, 1000, kPRF, 25, {{0, 1.0}, {20, 0.5}, {45, 0.35}});
    playRecording(d, kRate, iq);
    a.demodMode = DemodMode::am;
    d.frames(5);
    ASSERT_TRUE(pressVUntil(d, DisplayMode::chirp));

    // BW and PRF typed into the page's fields, then START clicked.
    const WindowLayout l = d.layout();
    const double bwY = l.page.y + 4 + 18 + 10, prfY = bwY + 22;
    const double bwX = l.page.x + 6 + 76 + 16 + 6 + 50;
    auto typeInto = [&](double x, double y, const char* text) {
        d.click(x, y);
        bmtest::typeInto(d, text);
    };
    typeInto(bwX, bwY, "1");
    EXPECT_EQ(a.chirpBW.get(), 1.0);
    typeInto(l.page.x + 6 + 76 + 25, prfY, "0");  // refused: the PRF stays
    EXPECT_EQ(a.chirpPRF.get(), 1.0);
    typeInto(l.page.x + 6 + 76 + 25, prfY, "12.5");
    EXPECT_EQ(a.chirpPRF.get(), kPRF);
    ImFont* title = Fonts::get(9, FontWeight::bold, true);
    d.click(l.page.x + 6 + Fonts::measure(title, "CHIRP DECHIRPER").x + 8 + 12, l.page.y + 12);
    ASSERT_TRUE(a.chirpActive.get());

    // Profiles arrive: the direct path is the strongest echo.
    // The recording plays in real time: wait by the clock, not by a count of frames.
    bmtest::runUntil(d, [&] { return a.chirpPeakSNR.get() > 20; }, std::chrono::seconds(30));
    ASSERT_GT(a.chirpPeakSNR.get(), 20) << "no profile with a clear peak";
    EXPECT_DOUBLE_EQ(a.chirpRangeStopMs.get(), kPeriodMs);  // one period
    const double direct = a.chirpPeakDelayMs.get();
    a.chirpDbRef = static_cast<float>(a.chirpPeakLevel.get()) + 5;  // as AUTO sets them
    a.chirpDbRange = 50.0f;
    // A column keeps the colours of the scale it was drawn with; one comes with each profile
    // (12.5 a second), whatever the frame rate. Wait until every column read below came after
    // the new scale: frames here are not paced, so a count of them says nothing about time.
    const UIRect plot = ChirpPage::plotRect(l.page);
    const double x = plot.x + 6;
    const auto columnsRead = static_cast<std::uint64_t>(std::ceil((x + 3 - plot.x) / plot.w * ChirpRTIBitmap::width)) + 1;
    const std::uint64_t profilesBefore = a.chirpPeakLevel.changeCount();
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return a.chirpPeakLevel.changeCount() - profilesBefore >= columnsRead; },
                                 std::chrono::seconds(30)));
    d.frames(2);
    const Image shot = d.capture();
    keep(shot, "chirp_run");

    // The newest columns of the picture: the rows of the three echoes stand out.
    // Colour, not brightness: the grid lines and the frame are grey.
    auto colour = [](const std::uint8_t* p) { return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}); };
    std::vector<std::pair<double, int>> rows;  // delay, colour
    for (double y = plot.y + 1; y < plot.bottom() - 1; y += 0.5)
        rows.push_back({ChirpPage::delayAt(plot, y, 0, kPeriodMs), std::max(colour(shot.at(x, y)), colour(shot.at(x + 2, y)))});
    auto strongestNear = [&](double ms) {
        int best = 0;
        for (const auto& [delay, b] : rows) {
            const double dist = std::fabs(std::remainder(delay - ms, kPeriodMs));
            if (dist < 1.0) best = std::max(best, b);
        }
        return best;
    };
    auto typical = [&] {
        std::vector<int> v;
        for (const auto& r : rows) v.push_back(r.second);
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }();
    for (double echo : {0.0, 20.0, 45.0}) {
        const double ms = std::fmod(direct + echo, kPeriodMs);
        EXPECT_GT(strongestNear(ms), typical + 60) << "echo " << echo << " ms after the direct path at " << ms << " ms";
    }
    EXPECT_LT(strongestNear(std::fmod(direct + 70, kPeriodMs)), typical + 30) << "a bright row where no echo is";

    // CENTER: three periods later the strongest echo sits at 5 ms, the others keep their spacing.
    const UIRect numbers = ChirpPage::rowsRect(l.page);
    const double phaseY = numbers.y + 4 + 20 + 4 * 20 + 10;
    double cx = numbers.x + 6 + 76 + 16 + 6 + 70 + 6 + 16 + 6 + Fonts::measure(Fonts::get(9, FontWeight::regular, true), "ms").x + 6;
    cx += Fonts::measure(Fonts::get(10, FontWeight::bold, true), "0").x + 8 + 6;
    d.click(cx + 10, phaseY);
    EXPECT_EQ(a.chirpPhaseOffsetMs.get(), 0.0);
    bmtest::runUntil(d, [&] { return a.chirpPhaseOffsetMs.get() != 0.0; }, std::chrono::seconds(30));
    EXPECT_NEAR(a.chirpPhaseOffsetMs.get(), 5 - direct, 0.5);
    // The next profiles (80 ms each, as the recording plays) show the moved peak.
    bmtest::runUntil(d, [&] { return std::fabs(a.chirpPeakDelayMs.get() - 5.0) <= 0.3; }, std::chrono::seconds(20));
    EXPECT_NEAR(a.chirpPeakDelayMs.get(), 5.0, 0.3);
    keep(d.capture(), "chirp_centred");

    // STOP restores the demodulator.
    d.click(l.page.x + 6 + Fonts::measure(title, "CHIRP DECHIRPER").x + 8 + 12, l.page.y + 12);
    d.frames(3);
    EXPECT_FALSE(a.chirpActive.get());
    EXPECT_EQ(a.demodMode.get(), DemodMode::am);
}

}  // namespace
}  // namespace bm
