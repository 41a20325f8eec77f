// The AMPLITUDE, DISPLAY, BANDWIDTH and DEMODULATOR panels and the DOPPLER page in the whole
// program, headless: opened with their shortcut keys (the page from the tab bar), changed with
// clicks and typing, and checked in AppState, in the saved settings and on screen.
#include "app/application.h"
#include "engine/display_engine.h"
#include "services/rigctld/rigctld_server.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/doppler/doppler_page.h"
#include "ui/settings/settings_panels.h"
#include "ui/window/layout.h"
#include "ui/panels/panel_rows.h"
#include "ui/window/main_window.h"
#include "ui/window/tab_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::keep;
using bmtest::Image;
using bmtest::typeInto;

// Null means the panel column shows no view or one of another type, so one null check tells a
// caller that P is not the open panel.
template <typename P>
P* panel(AppDriver& d) {
    return dynamic_cast<P*>(d.app().mainWindow()->panels().view());
}

// Opens a panel with its shortcut and waits out the slide.
template <typename P>
P* open(AppDriver& d, SDL_Keycode key) {
    d.key(key);
    // The key alone proves nothing: the wait ends on the type of the view now shown, so a panel
    // left open by an earlier step does not count as P.
    bmtest::waitForSlideIn(d, [&] { return panel<P>(d) != nullptr; });
    // The view is looked up again after the wait, so a panel that did not come gives null here,
    // and the tests stop on it with ASSERT_NE.
    return panel<P>(d);
}

// The rectangle of `key` in the open panel, scrolled into the column first.
template <typename P>
std::optional<UIRect> rectOf(AppDriver& d, const std::string& key) {
    const UIRect col = d.layout().panelColumn;
    // The cap ends the search when scrolling cannot bring the row inside, as with a row taller
    // than the column less its margins, which fails one of the two edge tests at every position.
    for (int tries = 0; tries < 40; ++tries) {
        // Panel and rectangle are read afresh on each pass, because the wheel moves the rows and a
        // rectangle from the pass before would be out of date.
        P* p = panel<P>(d);
        if (!p) return std::nullopt;
        const auto it = p->hitRects().find(key);
        // An unknown key gives up at once without scrolling. The demodulator test relies on this
        // to show that a row is hidden, not just scrolled away.
        if (it == p->hitRects().end()) return std::nullopt;
        const UIRect r = it->second;
        // A row must keep 4 points clear of both ends of the column. In a column from 100 to 600,
        // a row ending at 598 counts as below and one ending at 596 is accepted.
        const bool below = r.bottom() > col.bottom() - 4, above = r.y < col.y + 4;
        if (!below && !above) return r;
        // The wheel turns over the middle of the column, so that the panel gets it and not the
        // page. A row that sticks out at both ends is treated as below.
        d.wheel(col.x + col.w / 2, col.y + col.h / 2, below ? -1.0f : 1.0f);
        d.frames(3);
    }
    return std::nullopt;
}

// fx and fy are fractions of the row's width and height: 0.9 across hits the value at the right
// end of a row, 0.2 and 0.8 down hit the upper and lower part of a stepper. True says only that
// the row was found and clicked; whether the click did anything is for the caller to check.
template <typename P>
bool clickIn(AppDriver& d, const std::string& key, double fx = 0.5, double fy = 0.5) {
    const auto r = rectOf<P>(d, key);
    if (!r) return false;
    d.click(r->x + r->w * fx, r->y + r->h * fy);
    // The click is handled in the frames that follow, so callers can read AppState right after the
    // return.
    d.frames(2);
    return true;
}

// Clicks the middle of a smaller control inside a row. `part` gets the row's rectangle after
// scrolling, so what it derives, such as a stepper button, is where the control stands at the
// click.
template <typename P>
bool clickAt(AppDriver& d, const std::string& key, const std::function<UIRect(const UIRect&)>& part) {
    const auto r = rectOf<P>(d, key);
    if (!r) return false;
    const UIRect p = part(*r);
    d.click(p.x + p.w / 2, p.y + p.h / 2);
    d.frames(2);
    return true;
}

// Draws frames for a span of wall-clock time, where frames(n) takes as long as the machine needs.
// It can overrun by a frame and a sleep, so tests must not expect an exact duration.
void runFor(AppDriver& d, std::chrono::milliseconds t) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        d.frames(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The y (points) of the highest trace-gold pixel in columns x0 … x1 of `pane`, as a fraction of
// the pane's height from its top (median over the columns); 1 when a column shows none.
double traceLevel(const Image& img, const UIRect& pane, double x0, double x1) {
    std::vector<double> ys;
    // Every third column is enough for a median and keeps the scan short. x1 must lie right of x0:
    // without a column there would be no median to read.
    for (double x = x0; x < x1; x += 3) {
        // 1 stands for the pane's foot, so a column without a trace sorts as the lowest level. A
        // found pixel gives less than 1, as the scan stops short of the bottom, which lets callers
        // compare with exactly 1.0.
        double found = 1;
        for (double y = pane.y + 2; y < pane.bottom() - 1; y += 1) {
            const auto* p = img.at(x, y);
            // All three channels are needed: white text fails on blue, pure red fails on green,
            // while a gold such as (230, 160, 40) passes.
            if (p[0] > 180 && p[1] > 80 && p[1] < 200 && p[2] < 120) {
                found = (y - pane.y) / pane.h;
                break;
            }
        }
        ys.push_back(found);
    }
    std::sort(ys.begin(), ys.end());
    // With an even count this is the upper of the two middle values: 0.3, 0.4, 1, 1 gives 1. A
    // result of 1 therefore means that at least half the columns show no trace, and a few stray
    // pixels do not change it.
    return ys[ys.size() / 2];
}

// Only neighbouring channels are compared, which leaves room for rounding in the drawing: (100,
// 106, 112) passes, (100, 107, 107) does not. Black and white pass too.
bool isGray(const std::uint8_t* p) { return std::abs(p[0] - p[1]) <= 6 && std::abs(p[1] - p[2]) <= 6; }

// Stops at the first match. An empty rectangle gives false, so expecting no pixel proves something
// only where the rectangle has an area.
bool anyPixel(const Image& img, const UIRect& r, const std::function<bool(const std::uint8_t*)>& pred) {
    for (double y = r.y; y < r.bottom(); y += 1)
        for (double x = r.x; x < r.right(); x += 1)
            if (pred(img.at(x, y))) return true;
    return false;
}

// The limits on red and blue keep white and grey text from counting as green.
bool isGreen(const std::uint8_t* p) { return p[1] > 150 && p[0] < 120 && p[2] < 140; }

// The steps build on each other: the reference and scale set by the first ones make the narrow
// grid, AUTO SCALE starts from that grid, and the values it picks are the baseline for the coarser
// scale and for the saved settings.
TEST(SettingsPanelsE2E, AmplitudeAndDisplayChangeWhatTheSpectrumShows) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    using A = AmptPanel;
    ASSERT_NE(open<A>(d, SDLK_a), nullptr) << "A shows no amplitude panel";

    // A typed reference level; a word is refused and the level stays.
    ASSERT_TRUE(clickIn<A>(d, "row:Ref Level", 0.9));
    typeInto(d, "-40");
    EXPECT_EQ(d.state().spectrumRefLevel.get(), -40.0f);
    ASSERT_TRUE(clickIn<A>(d, "row:Ref Level", 0.9));
    // Common C and C++ number parsers accept "inf", so a successful parse alone would not keep it
    // out; the value must also be finite.
    typeInto(d, "inf");
    EXPECT_EQ(d.state().spectrumRefLevel.get(), -40.0f);
    ASSERT_TRUE(clickIn<A>(d, "row:Ref Level", 0.9));
    typeInto(d, "45");
    // A number beyond the range is held to its limit, unlike the refused word above, which leaves
    // the old value.
    EXPECT_EQ(d.state().spectrumRefLevel.get(), 30.0f);

    // The scale stepper: 10 → 15, then down to the table's end.
    ASSERT_TRUE(clickAt<A>(d, "row:Scale dB/div", stepperIncrementRect));
    EXPECT_EQ(d.state().spectrumScalePerDiv.get(), 15.0f);
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(clickAt<A>(d, "row:Scale dB/div", stepperDecrementRect));
    // With the reference at 30, ten divisions of 0.1 dB cover 1 dB, which is the 29 … 30 dB grid
    // used below.
    EXPECT_EQ(d.state().spectrumScalePerDiv.get(), 0.1f);
    EXPECT_EQ(d.state().spectrumRefLevel.get(), 30.0f) << "the stepper never moves the reference";

    // A grid of 29 … 30 dB shows no trace; AUTO SCALE fits the grid to the spectrum.
    const WindowLayout l = d.layout();
    ASSERT_TRUE(l.spectrumPane.has_value());
    const UIRect pane = *l.spectrumPane;
    const double x0 = pane.x + pane.w * 0.08, x1 = pane.x + pane.w * 0.3;  // noise only, left of the tones
    d.frames(5);
    Image shot = d.capture();
    keep(shot, "ampt_narrow");
    EXPECT_EQ(traceLevel(shot, pane, x0, x1), 1.0) << "the noise lies far below a 29 … 30 dB grid";
    ASSERT_TRUE(clickIn<A>(d, "button:AUTO SCALE"));
    // Both values are kept as baselines: the reference must survive the later change of scale and
    // turn up in the saved file.
    const float scale = d.state().spectrumScalePerDiv.get(), ref = d.state().spectrumRefLevel.get();
    EXPECT_GE(scale, 1.0f);
    EXPECT_LE(ref, 100.0f);
    // fmod keeps the sign of the reference, but -0.0 equals 0.0, so a negative multiple passes as
    // well: -20 with a scale of 5.
    EXPECT_EQ(std::fmod(ref, scale), 0.0f) << ref << " is no multiple of " << scale;
    // The trace is drawn from the spectra as they come: wait until it shows in the new grid.
    bmtest::runUntil(d, [&] { return traceLevel(shot = d.capture(), pane, x0, x1) < 1.0; });
    keep(shot, "ampt_auto");
    // Measured on the last capture the wait took. The wait's own result is not asserted, so a
    // timeout shows in the next expectation, with the picture already kept.
    const double fitted = traceLevel(shot, pane, x0, x1);
    EXPECT_LT(fitted, 1.0) << "AUTO SCALE brings the noise into the grid";
    // A coarser scale at the same reference lifts the noise floor on screen.
    while (d.state().spectrumScalePerDiv.get() < 20.0f)
        ASSERT_TRUE(clickAt<A>(d, "row:Scale dB/div", stepperIncrementRect));
    // A smaller fraction is higher on the pane. With the reference 0 at the top, ten divisions and
    // noise at -80 dB, 10 dB per division puts it at 0.8 and 20 dB at 0.4.
    bmtest::runUntil(d, [&] { return traceLevel(shot = d.capture(), pane, x0, x1) < fitted - 0.1; });
    keep(shot, "ampt_coarse");
    EXPECT_LT(traceLevel(shot, pane, x0, x1), fitted - 0.1);
    // The reference stood still, so the lift on screen came from the scale alone.
    EXPECT_EQ(d.state().spectrumRefLevel.get(), ref);

    // DISPLAY: the colormap cycled from Magma to Grayscale shows in the legend at once.
    using D = DispPanel;
    ASSERT_NE(open<D>(d, SDLK_d), nullptr) << "D shows no display panel";
    ASSERT_TRUE(l.colormapLegend.has_value());
    const UIRect legend = *l.colormapLegend;
    const double lx = legend.x + legend.w / 2;
    shot = d.capture();
    EXPECT_FALSE(isGray(shot.at(lx, legend.y + legend.h * 0.5))) << "Magma's middle is no grey";
    int clicks = 0;
    // The limit of 30 clicks ends the loop if Grayscale does not come round.
    while (d.state().colormap.get() != ColormapType::grayscale && clicks < 30) {
        ASSERT_TRUE(clickIn<D>(d, "row:Colormap"));
        ++clicks;
    }
    // The exact count pins the order of the colormaps between Magma and Grayscale; adding one
    // between them changes this number.
    EXPECT_EQ(clicks, 23);
    d.frames(3);
    shot = d.capture();
    keep(shot, "disp_grayscale");
    for (double f : {0.2, 0.5, 0.8}) {
        const auto* p = shot.at(lx, legend.y + legend.h * f);
        EXPECT_TRUE(isGray(p)) << f << ": " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
    }
    // Grey alone could be one flat colour. The step of more than 40 shows a ramp, with the bright
    // end at the top.
    EXPECT_GT(shot.at(lx, legend.y + legend.h * 0.2)[0], shot.at(lx, legend.y + legend.h * 0.8)[0] + 40);
    // PEAK HOLD on, TRC-MEM on and off again.
    ASSERT_TRUE(clickIn<D>(d, "switch:PEAK HOLD"));
    EXPECT_TRUE(d.state().showPeakHold.get());
    ASSERT_TRUE(clickIn<D>(d, "row:TRC-MEM"));
    EXPECT_TRUE(d.state().showTraceMath.get());
    // Turning TRC-MEM on puts its own scale of 5 dB in place; turning it off must bring back the
    // 20 dB set before, not a default.
    EXPECT_EQ(d.state().spectrumScalePerDiv.get(), 5.0f);
    ASSERT_TRUE(clickIn<D>(d, "row:TRC-MEM"));
    EXPECT_EQ(d.state().spectrumScalePerDiv.get(), 20.0f);

    const auto saved = d.savedSettings();
    EXPECT_EQ(saved["spectrumScalePerDiv"].get<double>(), 20.0);
    // A float widens to double without loss, so the comparison can be exact.
    EXPECT_EQ(saved["spectrumRefLevel"].get<double>(), ref);
    EXPECT_EQ(saved["colormap"], "Grayscale");
    EXPECT_EQ(saved["showPeakHold"], true);
    EXPECT_EQ(saved["showTraceMath"], false);
}

// The single clicks expect the value that follows the program's default, so a changed default or a
// reordered choice changes the numbers here.
TEST(SettingsPanelsE2E, BandwidthAndDemodulatorWriteTheSettings) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    using B = BwPanel;
    ASSERT_NE(open<B>(d, SDLK_b), nullptr) << "B shows no bandwidth panel";
    ASSERT_TRUE(clickIn<B>(d, "row:FFT Size"));
    EXPECT_EQ(d.state().fftSize.get(), 8192);
    ASSERT_TRUE(clickIn<B>(d, "row:Window"));
    EXPECT_EQ(d.state().windowType.get(), WindowType::hamming);
    ASSERT_TRUE(clickIn<B>(d, "row:Overlap"));
    EXPECT_EQ(d.state().fftOverlap.get(), 10);
    ASSERT_TRUE(clickAt<B>(d, "row:SSB", stepperIncrementRect));
    EXPECT_EQ(d.state().tuneSteps.get().at(TuneStepGroup::ssb), 50.0);
    // The AM step typed into its value.
    ASSERT_TRUE(clickAt<B>(d, "row:AM", [](const UIRect& r) {
        // The value has no rectangle of its own in hitRects, so it is worked out leftwards from
        // the increment button. If that button began at 300, with a spacing of 4 and a value width
        // of 60, the field would run from 236 to 296.
        const UIRect inc = stepperIncrementRect(r);
        return UIRect{inc.x - PanelRowMetrics::stepperSpacing - PanelRowMetrics::stepperValueWidth, inc.y,
                      PanelRowMetrics::stepperValueWidth, inc.h};
    }));
    // The suffix k multiplies by a thousand, so this is 12500 Hz.
    typeInto(d, "12.5k");
    EXPECT_EQ(d.state().tuneSteps.get().at(TuneStepGroup::am), 12500.0);
    // AppState changes with the click, but the engine takes the new size up in its own work, hence
    // the extra frames before looking at it.
    d.frames(30);
    EXPECT_EQ(d.app().engine()->lastFFTSize, 8192) << "the engine follows the new FFT size";

    using M = DemodPanel;
    ASSERT_NE(open<M>(d, SDLK_m), nullptr) << "M shows no demodulator panel";
    // Set before the mode is chosen, because switching the demodulator on takes its frequency from
    // the centre.
    d.state().centerFrequency = 10.05e6;
    ASSERT_TRUE(clickIn<M>(d, "mode:USB"));
    EXPECT_EQ(d.state().demodMode.get(), DemodMode::usb);
    EXPECT_EQ(d.state().demodFrequency.get(), 10.05e6);
    // The upper part of the stepper raises the value, and the lower part, used for HI, lowers it;
    // both clicks narrow the passband.
    ASSERT_TRUE(clickIn<M>(d, "stepper:LO", 0.5, 0.2));
    EXPECT_EQ(d.state().demodLoCut.get(), 350.0);
    ASSERT_TRUE(clickIn<M>(d, "stepper:HI", 0.5, 0.8));
    EXPECT_EQ(d.state().demodHiCut.get(), 2650.0);
    ASSERT_TRUE(clickIn<M>(d, "toggle:MUTE"));
    EXPECT_TRUE(d.state().demodMuted.get());
    ASSERT_TRUE(clickIn<M>(d, "button:NB"));
    EXPECT_EQ(d.state().demodNBMode.get(), NBMode::nb1);
    ASSERT_TRUE(clickIn<M>(d, "decay:SLOW"));
    EXPECT_EQ(d.state().demodAGCDecay.get(), 1000);
    ASSERT_TRUE(clickIn<M>(d, "stepper:THRESH", 0.5, 0.2));
    EXPECT_EQ(d.state().demodAGCThreshold.get(), -95);
    ASSERT_TRUE(clickIn<M>(d, "mode:CW"));
    EXPECT_TRUE(rectOf<M>(d, "stepper:PITCH").has_value()) << "CW shows the pitch row";
    // Going to CW and back shows that each mode keeps its own passband: the low cut changed by
    // hand for USB must return, not USB's default.
    ASSERT_TRUE(clickIn<M>(d, "mode:USB"));
    EXPECT_EQ(d.state().demodLoCut.get(), 350.0) << "the passband came back with the mode";
    ASSERT_TRUE(clickIn<M>(d, "mode:OFF"));
    EXPECT_FALSE(rectOf<M>(d, "toggle:MUTE").has_value()) << "OFF hides the settings";

    const auto saved = d.savedSettings();
    EXPECT_EQ(saved["fftSize"], 8192);
    EXPECT_EQ(saved["windowType"], "Hamming");
    EXPECT_EQ(saved["fftOverlap"], 10);
    EXPECT_EQ(saved["tuneStep_SSB"].get<double>(), 50.0);
    EXPECT_EQ(saved["tuneStep_AM"].get<double>(), 12500.0);
    EXPECT_EQ(saved["demodMuted"], true);
    EXPECT_EQ(saved["demodNBMode"], 1);
    EXPECT_EQ(saved["demodAGCDecay"], 1000);
    EXPECT_EQ(saved["demodAGCThreshold"], -95);
    // The mode is OFF by now, yet the cuts stay stored under USB's own keys, where a later start
    // can find them.
    EXPECT_EQ(saved["demodLoCut_USB"].get<double>(), 350.0);
    EXPECT_EQ(saved["demodHiCut_USB"].get<double>(), 2650.0);
}

// One offset in AppState serves all the sources, so the order matters: the FIXED value is there to
// be cleared by RAMP, and RIGCTLD comes last because its server then keeps running.
TEST(SettingsPanelsE2E, DopplerPageSourcesStepsRampAndRigctld) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.state().rigctldPort = 0;  // the kernel picks the port
    d.frames(10);
    for (const auto& c : TabBar::cells(d.layout().tabBar, d.state()))
        if (c.mode == DisplayMode::doppler) d.click(c.rect.x + c.rect.w / 2, c.rect.y + c.rect.h / 2);
    d.frames(3);
    ASSERT_EQ(d.state().displayMode.get(), DisplayMode::doppler);
    // The pointer is held to the end of the test, which works because no later step leaves the
    // DOPPLER tab.
    auto* page = dynamic_cast<DopplerPage*>(d.app().mainWindow()->page());
    ASSERT_NE(page, nullptr) << "DOPPLER shows no page";
    // A missing key is recorded with EXPECT and answered with an empty rectangle, as ASSERT cannot
    // be used in a lambda that returns a value. The rectangle is looked up at each call because
    // the rows change with the source.
    const auto at = [&](const std::string& key) {
        const auto it = page->hitRects().find(key);
        EXPECT_NE(it, page->hitRects().end()) << key;
        return it == page->hitRects().end() ? UIRect{} : it->second;
    };
    const auto tap = [&](const std::string& key) {
        const UIRect r = at(key);
        d.click(r.x + r.w / 2, r.y + r.h / 2);
        d.frames(2);
    };

    Image shot = d.capture();
    keep(shot, "doppler_off");
    const UIRect readout = at("readout");
    // The title has no key of its own. This strip lies above the readout, from 24 to 4 points over
    // its top, and reaches 40 points further on each side.
    const UIRect title{readout.x - 40, readout.y - 24, readout.w + 80, 20};
    EXPECT_FALSE(anyPixel(shot, readout, isGreen)) << "disabled: the readout is muted";

    tap("source:FIXED");
    EXPECT_TRUE(d.state().dopplerEnabled.get());
    EXPECT_EQ(d.state().dopplerSource.get(), DopplerSource::fixed);
    tap("fixed:up");
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), 10.0) << "one click, one step";
    // Held: a step at the press and more while held; none after the release.
    const UIRect up = at("fixed:up");
    // The one-point move keeps the pointer on the arrow between press and release. How many steps
    // fall in that time depends on the machine, so the value is read back, not fixed.
    d.drag(up.x + up.w / 2, up.y + up.h / 2, up.x + up.w / 2 + 1, up.y + up.h / 2);
    const double held = d.state().dopplerOffsetHz.get();
    EXPECT_GE(held, 20.0);
    runFor(d, std::chrono::milliseconds(300));
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), held) << "the arrow repeats only while held";
    tap("fixed:step");  // 10 → 1
    tap("fixed:down");
    // The step is now 1, so this click takes off exactly 1 Hz whatever the hold had reached.
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), held - 1);
    tap("fixed:field");
    typeInto(d, "1e3");
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), 1000.0);
    // A unit typed after the number is refused: the offset stays.
    tap("fixed:field");
    d.frames(2);
    // END puts the cursor behind the number already in the field, so the text becomes a number
    // followed by a unit.
    d.key(SDLK_END);
    d.text(" Hz");
    d.key(SDLK_RETURN);
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), 1000.0);
    d.frames(3);
    shot = d.capture();
    keep(shot, "doppler_fixed");
    EXPECT_TRUE(anyPixel(shot, readout, isGreen)) << "enabled: the readout is green";
    EXPECT_TRUE(anyPixel(shot, title, isGreen));

    // RAMP at 1 Hz/s for a while, then STOP freezes the offset.
    tap("source:RAMP");
    // Choosing RAMP clears the 1000 Hz left by FIXED, so the bounds below can count from zero.
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), 0.0);
    tap("ramp:up");
    EXPECT_EQ(d.state().dopplerRateHzPerSec.get(), 1.0);
    // The ramp follows the wall clock: bound it by the time from before START to after STOP,
    // which on a loaded machine can be much more than the 1.2 s waited between them.
    const auto rampFrom = std::chrono::steady_clock::now();
    tap("ramp:startStop");
    EXPECT_TRUE(d.state().dopplerRamping.get());
    runFor(d, std::chrono::milliseconds(1200));
    tap("ramp:startStop");
    const double rampSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - rampFrom).count();
    EXPECT_FALSE(d.state().dopplerRamping.get());
    const double reached = d.state().dopplerOffsetHz.get();
    EXPECT_GT(reached, 0.5);
    // At 1 Hz/s the offset about equals the seconds passed. A run of 1.25 s is held below 5, one
    // stretched to 10 s below 10.5.
    EXPECT_LT(reached, std::max(5.0, rampSeconds + 0.5)) << "over " << rampSeconds << " s";
    runFor(d, std::chrono::milliseconds(200));
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), reached);

    // RIGCTLD starts the server; the chip and RESET.
    d.state().centerFrequency = 145825500.0;
    // The click takes the base from the centre frequency as it stands now, so the centre had to be
    // set first.
    tap("source:RIGCTLD");
    EXPECT_TRUE(d.state().rigctldEnabled.get());
    EXPECT_TRUE(d.state().rigctldIQTune.get());
    // The base is not the centre itself: 145825.5 kHz is rounded up to 145826 kHz.
    EXPECT_EQ(d.state().dopplerBaseFrequency.get(), 145826000.0);
    d.frames(5);
    // Read again after some frames, because right after the click the flag says only that the
    // server was asked for.
    EXPECT_TRUE(d.state().rigctldEnabled.get()) << "the server started";
    EXPECT_TRUE(d.app().engine()->serviceControl().rigctldRunning());
    tap("rigctld:chip");
    EXPECT_FALSE(d.state().rigctldResetOnConnect.get());
    // Hamlib's rigctl tunes 4 kHz above the base: the section shows the offset it set.
    auto* server = dynamic_cast<RigctldServer*>(d.app().engine()->serviceControl().rigctldServer());
    ASSERT_NE(server, nullptr);
    // The port comes from the running server, since the setting is 0 and does not name the one in
    // use. Model 2 is Hamlib's network client, and F sets the frequency.
    const std::string cmd = "rigctl -m 2 -r 127.0.0.1:" + std::to_string(server->port()) + " F 145830000 >/dev/null 2>&1";
    // Frames go on until rigctl is done (starting it can take seconds on a loaded machine).
    std::atomic<int> rc{-1};
    // Set after rc, so once the main thread sees it, the exit code is there to read.
    std::atomic<bool> peerDone{false};
    std::thread peer([&] {
        rc = std::system(cmd.c_str());
        peerDone = true;
    });
    bmtest::runUntil(d, [&] { return peerDone.load(); }, std::chrono::seconds(60));
    // The join is needed even if the wait ran out: the thread uses locals by reference, and
    // destroying a std::thread that is still joinable ends the program.
    peer.join();
    d.frames(3);
    EXPECT_EQ(rc.load(), 0) << cmd;
    // 145830000 less the base of 145826000.
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), 4000.0);
    EXPECT_EQ(page->model().rigOffsetText(), (DopplerText{"+4000.0 Hz", DopplerModel::blue}));
    EXPECT_EQ(page->model().baseText().text, "145.826 MHz");
    tap("rigctld:reset");
    d.frames(3);
    // RESET drops the base to 0 but leaves the source chosen.
    EXPECT_EQ(d.state().dopplerBaseFrequency.get(), 0.0);
    EXPECT_EQ(d.state().dopplerSource.get(), DopplerSource::rigctld);
    keep(d.capture(), "doppler_rigctld");

    const auto saved = d.savedSettings();
    EXPECT_EQ(saved["displayMode"], "DOPPLER");
    EXPECT_EQ(saved["rigctldEnabled"], true);
    EXPECT_EQ(saved["rigctldIQTune"], true);
    EXPECT_EQ(saved["rigctldResetOnConnect"], false);
}

// At the smallest window the program allows (a 207-pt page) every mode's lowest row is on the
// page, clear of the strip at its foot, and takes the click at the page's own rectangle.
TEST(SettingsPanelsE2E, DopplerPagesLowestRowsTakeTheirClicksAtTheSmallestWindow) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.state().rigctldPort = 0;  // the kernel picks the port
    const WindowSize least = minimumWindowSize();
    SDL_SetWindowSize(d.app().window(), least.width, least.height);
    // The layout follows the new size only in later frames. Clicking before that would aim at the
    // tab's old place.
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.layout().statusBar.bottom() <= least.height && d.layout().tabBar.y < 600; }));
    d.frames(3);
    for (const auto& c : TabBar::cells(d.layout().tabBar, d.state()))
        if (c.mode == DisplayMode::doppler) d.click(c.rect.x + c.rect.w / 2, c.rect.y + c.rect.h / 2);
    d.frames(3);
    ASSERT_EQ(d.state().displayMode.get(), DisplayMode::doppler);
    auto* page = dynamic_cast<DopplerPage*>(d.app().mainWindow()->page());
    ASSERT_NE(page, nullptr) << "DOPPLER shows no page";
    const UIRect pageRect = d.layout().page;
    // On a taller page the rows would fit easily and the test would prove nothing.
    ASSERT_LE(pageRect.h, 210) << "not the smallest window";
    // Besides finding the rectangle, this checks that it lies inside the page and above the strip,
    // so each tap below also tests the layout. Without a strip, the page's bottom is the limit.
    const auto at = [&](const std::string& key) {
        const auto it = page->hitRects().find(key);
        EXPECT_NE(it, page->hitRects().end()) << key;
        const UIRect r = it == page->hitRects().end() ? UIRect{} : it->second;
        const auto strip = page->hitRects().find("strip");
        const double foot = strip == page->hitRects().end() ? pageRect.bottom() : strip->second.y;
        EXPECT_TRUE(r.x >= pageRect.x && r.y >= pageRect.y && r.right() <= pageRect.right() && r.bottom() <= foot)
            << key << " at " << r.x << ", " << r.y << " " << r.w << " x " << r.h << ": off the page or under the strip";
        return r;
    };
    const auto tap = [&](const std::string& key) {
        const UIRect r = at(key);
        d.click(r.x + r.w / 2, r.y + r.h / 2);
        d.frames(2);
    };
    // Matches a dark red fill such as (140, 30, 30); light text on the button fails on green and
    // blue.
    const auto isRedFill = [](const std::uint8_t* p) { return p[0] > 90 && p[1] < 60 && p[2] < 60; };

    tap("source:FIXED");
    ASSERT_EQ(d.state().dopplerSource.get(), DopplerSource::fixed);
    tap("fixed:up");
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), 10.0);
    tap("fixed:zero");
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), 0.0);
    keep(d.capture(), "doppler_fixed_smallest");

    tap("source:RAMP");
    ASSERT_EQ(d.state().dopplerSource.get(), DopplerSource::ramp);
    tap("ramp:up");
    EXPECT_EQ(d.state().dopplerRateHzPerSec.get(), 1.0);
    // The button must show no red before the start, or the red found later would not prove that
    // the ramp is running.
    EXPECT_FALSE(anyPixel(d.capture(), at("ramp:startStop"), isRedFill));
    tap("ramp:startStop");
    EXPECT_TRUE(d.state().dopplerRamping.get()) << "START at the foot of the page took no click";
    d.frames(2);
    Image shot = d.capture();
    keep(shot, "doppler_ramp_smallest");
    EXPECT_TRUE(anyPixel(shot, at("ramp:startStop"), isRedFill)) << "running: STOP shows red";
    // Tapped while the ramp runs: zero has to stop it as well as clear the offset, or the offset
    // would climb again at once.
    tap("ramp:zero");
    EXPECT_FALSE(d.state().dopplerRamping.get());
    EXPECT_EQ(d.state().dopplerOffsetHz.get(), 0.0);

    d.state().centerFrequency = 145825500.0;
    tap("source:RIGCTLD");
    ASSERT_EQ(d.state().dopplerSource.get(), DopplerSource::rigctld);
    EXPECT_EQ(d.state().dopplerBaseFrequency.get(), 145826000.0);
    d.frames(5);
    tap("rigctld:chip");
    EXPECT_FALSE(d.state().rigctldResetOnConnect.get());
    tap("rigctld:reset");
    d.frames(3);
    EXPECT_EQ(d.state().dopplerBaseFrequency.get(), 0.0) << "RESET at the foot of the page took no click";
    EXPECT_EQ(d.state().dopplerSource.get(), DopplerSource::rigctld);
    keep(d.capture(), "doppler_rigctld_smallest");
    // The chip's state reaches the saved settings from the smallest window too, and RESET did not
    // turn it back on.
    EXPECT_EQ(d.savedSettings()["rigctldResetOnConnect"], false);
}

}  // namespace
}  // namespace bm
