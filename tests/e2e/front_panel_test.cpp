// The front panel and screenshots in the whole program, headless: tuning by scrolling a digit
// and by typing a frequency, RUN / PAUSE / STOP, IQout saying why it started nothing, and PHOTO
// writing a PNG of the window.
#include "app/application.h"
#include "engine/control/demod_control.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/network_families.h"
#include "support/program.h"
#include "ui/frontpanel/front_panel.h"
#include "ui/function_panels/iq_output_panel.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/toolbar.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::digitCell;
using bmtest::keep;
using bmtest::Image;
namespace M = FrontPanelModel;

// The column of the highest point of the gold trace in the spectrum pane (points from its left).
double peakColumn(const Image& img, const UIRect& pane) {
    double bestX = -1, bestY = 1e9;
    for (double x = pane.x + 2; x < pane.right() - 2; x += 1)
        for (double y = pane.y + 2; y < pane.bottom() - 2; y += 1) {
            const auto* p = img.at(x, y);
            if (p[0] > 200 && p[1] > 100 && p[1] < 200 && p[2] < 140) {
                if (y < bestY) bestY = y, bestX = x - pane.x;
                break;
            }
        }
    return bestX;
}

// A checksum of the waterfall pane: it changes while rows scroll in.
long waterfallSum(const Image& img, const UIRect& pane) {
    long sum = 0;
    for (double y = pane.y + 1; y < pane.bottom() - 1; y += 2)
        for (double x = pane.x + 1; x < pane.right() - 1; x += 3) {
            const auto* p = img.at(x, y);
            sum = sum * 31 + p[0] + p[1] * 7 + p[2] * 13;
        }
    return sum;
}

TEST(FrontPanelE2E, TuningByScrollingADigitAndByTypingMovesTheDisplay) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(20);
    const WindowLayout l = d.layout();
    ASSERT_TRUE(l.spectrumPane);
    // The trace appears once the first spectra have come through, however fast frames are drawn.
    Image shot = d.capture();
    bmtest::runUntil(d, [&] { return peakColumn(shot = d.capture(), *l.spectrumPane) > 0; });
    const double before = peakColumn(shot, *l.spectrumPane);
    ASSERT_GT(before, 0);

    // One notch up on the units-of-megahertz digit: 10 MHz → 11 MHz.
    const UIRect mhz = digitCell(l, false, 4);
    d.wheel(mhz.x + mhz.w / 2, mhz.y + mhz.h / 2, 1);
    EXPECT_EQ(d.savedSettings()["centerFrequency"], 11e6);
    // A click on the upper half of the hundreds-of-kilohertz digit: 11.1 MHz; lower half back.
    const UIRect khz = digitCell(l, false, 5);
    d.click(khz.x + khz.w / 2, khz.y + 5);
    EXPECT_EQ(d.state().centerFrequency.get(), 11.1e6);
    d.click(khz.x + khz.w / 2, khz.bottom() - 5);
    EXPECT_EQ(d.state().centerFrequency.get(), 11e6);

    // Typing over the digits: "14.2" and Enter tunes to 14.2 MHz.
    d.moveTo(mhz.x + mhz.w / 2, mhz.y + mhz.h / 2);
    d.text("14.2");
    d.frames(2);
    d.key(SDLK_RETURN);
    EXPECT_EQ(d.savedSettings()["centerFrequency"], 14.2e6);
    EXPECT_EQ(d.state().demodFrequency.get(), 14.2e6);
    // Refused text changes nothing and the program keeps running.
    d.moveTo(mhz.x + mhz.w / 2, mhz.y + mhz.h / 2);
    d.text("1e999");
    d.frames(2);
    d.key(SDLK_RETURN);
    EXPECT_EQ(d.state().centerFrequency.get(), 14.2e6);
    // So is a frequency no receiver tunes to, here one that would round to 0 Hz.
    for (const char* text : {"1e-320", "0"}) {
        d.moveTo(mhz.x + mhz.w / 2, mhz.y + mhz.h / 2);
        d.text(text);
        d.frames(2);
        d.key(SDLK_RETURN);
        EXPECT_EQ(d.state().centerFrequency.get(), 14.2e6) << text;
        EXPECT_EQ(d.state().demodFrequency.get(), 14.2e6) << text;
    }

    // The span typed as 1 MHz: the test signal's rate follows, so its tones spread out and the
    // peak moves away from the centre of the display.
    const UIRect spanDigit = digitCell(l, true, 4);
    d.moveTo(spanDigit.x + spanDigit.w / 2, spanDigit.y + spanDigit.h / 2);
    d.text("1");
    d.frames(2);
    d.key(SDLK_RETURN);
    const auto saved = d.savedSettings();
    EXPECT_EQ(saved["span"], 1e6);
    EXPECT_EQ(saved["sampleRate"], 1e6);
    // The trace moves once spectra at the new rate arrive: wait for that, not for a frame count.
    const double centre = l.spectrumPane->w / 2;
    Image after = d.capture();
    bmtest::runUntil(d, [&] {
        return std::fabs(peakColumn(after = d.capture(), *l.spectrumPane) - centre - 2 * (before - centre)) <= 4;
    });
    keep(after, "tuned");
    const double moved = peakColumn(after, *l.spectrumPane);
    EXPECT_NEAR(moved - centre, 2 * (before - centre), 4) << before << " → " << moved;
}

// A frequency typed onto the digits a key at a time, as a keyboard sends it, from a fresh start:
// every key counts, the first of the run's first entry too, on the tuned digits and on the span,
// whether the next key comes in the next frame or a few frames later.
TEST(FrontPanelE2E, EveryKeyTypedOntoTheDigitsCounts) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    const WindowLayout l = d.layout();
    struct Case {
        bool span;
        std::string typed;
        int framesBetween;
        double hz;
    };
    const std::vector<Case> cases{
        {false, "14.2", 0, 14.2e6}, {true, "1.5", 0, 1.5e6},   {false, "7.1", 3, 7.1e6},
        {true, "1.25", 6, 1.25e6},  {false, "14,2", 0, 14.2e6}, {true, "0,75", 2, 0.75e6},
        {false, "7,1", 3, 7.1e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const UIRect digit = digitCell(l, c.span, 4);
        d.moveTo(digit.x + digit.w / 2, digit.y + digit.h / 2);
        for (char ch : c.typed) {
            d.text(std::string(1, ch));
            d.frames(c.framesBetween);
        }
        d.key(SDLK_RETURN);
        d.frames(1);  // ImGui tells of the keyboard's owner a frame late
        EXPECT_EQ(c.span ? d.state().span.get() : d.state().centerFrequency.get(), c.hz);
        EXPECT_FALSE(ImGui::GetIO().WantTextInput) << "Return left the entry open";
    }
    EXPECT_EQ(d.savedSettings()["centerFrequency"], 7.1e6);
}

using bmtest::frontPanel;
using bmtest::redUnderTheButtons;

// IQout pressed on the front panel when it can start nothing: the reason under the buttons.
TEST(FrontPanelE2E, IQoutSaysUnderTheButtonsWhyItStartedNothing) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    ASSERT_NE(frontPanel(d), nullptr);
    EXPECT_EQ(redUnderTheButtons(d), 0);
    const auto [ix, iy] = bmtest::frontPanelButton(d, 0, 1);
    d.click(ix, iy);
    d.frames(2);
    EXPECT_FALSE(d.state().forwardEnabled.get());
    EXPECT_EQ(frontPanel(d)->iqoutRefusal(), "No IQ source to forward: start a receiver or play a recording");
    EXPECT_GT(redUnderTheButtons(d), 50) << "the reason is not on screen";
    keep(d.capture(), "iqout_test_signal");

    // Stopped, the reason is still the test signal's: RUN would not make it forward. It stays after RUN.
    const auto [sx, sy] = bmtest::frontPanelButton(d, 1, 2);
    d.click(sx, sy);
    ASSERT_FALSE(d.state().isRunning.get());
    d.click(ix, iy);
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->iqoutRefusal(), "No IQ source to forward: start a receiver or play a recording");
    EXPECT_GT(redUnderTheButtons(d), 50);
    const auto [rx, ry] = bmtest::frontPanelButton(d, 1, 0);
    d.click(rx, ry);
    d.frames(2);
    ASSERT_TRUE(d.state().isRunning.get());
    EXPECT_EQ(frontPanel(d)->iqoutRefusal(), "No IQ source to forward: start a receiver or play a recording");
    EXPECT_GT(redUnderTheButtons(d), 50);

    // A receiver that forwards once it runs, stopped: being stopped is the reason.
    d.state().source = SourceType::tesmer;
    d.state().isRunning = false;  // as the switch to it leaves the run
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->iqoutRefusal(), "") << "another source: the last one's reason goes";
    d.click(ix, iy);
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->iqoutRefusal(), "Nothing to forward while stopped: press RUN first");
    d.state().source = SourceType::testSignal;
    d.frames(2);
    d.click(rx, ry);
    d.frames(2);
    ASSERT_TRUE(d.state().isRunning.get());
    EXPECT_EQ(redUnderTheButtons(d), 0);
    d.click(ix, iy);
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->iqoutRefusal(), "No IQ source to forward: start a receiver or play a recording");

    // Another source: the reason given for the last one goes.
    d.state().source = SourceType::wavFile;
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->iqoutRefusal(), "");
    EXPECT_EQ(redUnderTheButtons(d), 0);
}

// RECORD on the test signal records nothing, as the record set says, and says why under the
// buttons, running or stopped; IQout's reason then takes its place, and RECORD's comes back.
TEST(FrontPanelE2E, RecordOnTheTestSignalSaysWhyItRecordsNothing) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    ASSERT_NE(frontPanel(d), nullptr);
    ASSERT_EQ(d.state().source.get(), SourceType::testSignal);
    const std::string reason = "The test signal is not recorded: start a receiver or play a recording";
    const auto [rx, ry] = bmtest::frontPanelButton(d, 0, 0);
    d.click(rx, ry);
    d.frames(2);
    EXPECT_FALSE(d.state().isRecording.get());
    EXPECT_EQ(frontPanel(d)->recordRefusal(), reason);
    EXPECT_GT(redUnderTheButtons(d), 50) << "the reason is not on screen";
    keep(d.capture(), "record_test_signal");

    const auto [ix, iy] = bmtest::frontPanelButton(d, 0, 1);
    d.click(ix, iy);
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->recordRefusal(), "");
    EXPECT_EQ(frontPanel(d)->iqoutRefusal(), "No IQ source to forward: start a receiver or play a recording");

    // Stopped, the reason is still the source's: RUN would not make it record. It stays after RUN.
    const auto [sx, sy] = bmtest::frontPanelButton(d, 1, 2);
    d.click(sx, sy);
    d.click(rx, ry);
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->recordRefusal(), reason);
    const auto [gx, gy] = bmtest::frontPanelButton(d, 1, 0);
    d.click(gx, gy);
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->recordRefusal(), reason);
    EXPECT_GT(redUnderTheButtons(d), 50);
    EXPECT_FALSE(d.state().isRecording.get());
}

// Red pixels of the caption line under a readout's digits (the tuned frequency's or the span's).
int redUnderTheDigits(AppDriver& d, bool span) {
    const Image img = d.capture();
    const M::StripLayout z = M::stripLayout(d.layout().frontPanel);
    const UIRect digit = digitCell(d.layout(), span, 4);
    int red = 0;
    for (double y = digit.bottom() + 1; y < digit.bottom() + 15; y += 1)
        for (double x = z.centre.x; x < z.centre.right(); x += 1) {
            const auto* p = img.at(x, y);
            if (p[0] > 170 && p[1] < 110 && p[2] < 110) ++red;
        }
    return red;
}

// A text with two decimal marks is refused, and a refused entry says why under the readout it
// was typed on: the span's reason under the span, the frequency's under the frequency.
TEST(FrontPanelE2E, ARefusedEntrySaysWhyUnderItsOwnReadout) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    const WindowLayout l = d.layout();
    auto type = [&](bool span, const std::string& text) {
        const UIRect digit = digitCell(l, span, 4);
        d.moveTo(digit.x + digit.w / 2, digit.y + digit.h / 2);
        d.text(text);
        d.frames(2);
        d.key(SDLK_RETURN);
        d.frames(2);
        d.moveTo(l.frontPanel.x + 2, l.frontPanel.y + 2);  // off the digits, so they show no hover
        d.frames(2);
    };
    EXPECT_EQ(redUnderTheDigits(d, false), 0);
    EXPECT_EQ(redUnderTheDigits(d, true), 0);
    const double centre = d.state().centerFrequency.get(), span = d.state().span.get();

    type(false, "1,2.5");
    EXPECT_EQ(d.state().centerFrequency.get(), centre);
    EXPECT_EQ(frontPanel(d)->entryError(), "more than one decimal mark");
    EXPECT_GT(redUnderTheDigits(d, false), 50);
    EXPECT_EQ(redUnderTheDigits(d, true), 0);

    type(true, "99999");
    EXPECT_EQ(d.state().span.get(), span);
    EXPECT_EQ(frontPanel(d)->entryError().rfind("outside ", 0), 0u) << frontPanel(d)->entryError();
    EXPECT_GT(redUnderTheDigits(d, true), 50) << "the span's reason is not under the span";
    EXPECT_EQ(redUnderTheDigits(d, false), 0) << "the span's reason is under the frequency";
    keep(d.capture(), "span_refused");

    type(true, "1,5");  // taken: the reason goes
    EXPECT_EQ(d.state().span.get(), 1.5e6);
    EXPECT_EQ(frontPanel(d)->entryError(), "");
    EXPECT_EQ(redUnderTheDigits(d, true), 0);
}

// A streaming 4-channel receiver (the simulator as a process of its own): IQout on the front panel
// and in its own panel both say that multi-channel sources are not forwarded, not that no source
// runs.
TEST(FrontPanelE2E, IQoutOnAStreamingFourChannelReceiverSaysWhyItIsNotForwarded) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    ASSERT_NE(bmtest::openSourcePanel(d), nullptr);
    ASSERT_TRUE(bmtest::clickSourceRow(d, "source:Tesmer 4CH Coherent"));
    ASSERT_TRUE(bmtest::typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(port)));
    const auto [rx0, ry0] = bmtest::frontPanelButton(d, 1, 0);
    d.click(rx0, ry0);  // RUN connects the selected receiver
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.state().tesmer4CHConnectionState.get() == TesmerConnectionState::streaming(); },
                                 std::chrono::seconds(30)))
        << d.state().tesmer4CHConnectionState.get().description();

    const std::string reason = "Multi-channel sources are not forwarded (Tesmer 4CH Coherent)";
    const auto [ix, iy] = bmtest::frontPanelButton(d, 0, 1);
    d.click(ix, iy);
    d.frames(2);
    EXPECT_FALSE(d.state().forwardEnabled.get());
    EXPECT_EQ(frontPanel(d)->iqoutRefusal(), reason);
    EXPECT_GT(redUnderTheButtons(d), 50);
    keep(d.capture(), "iqout_four_channel");

    d.key(SDLK_i);  // the IQout panel
    auto rects = [&]() -> const std::map<std::string, UIRect>* {
        auto* p = dynamic_cast<IQOutPanel*>(d.app().mainWindow()->panels().view());
        return p ? &p->hitRects() : nullptr;
    };
    ASSERT_TRUE(bmtest::waitForSlideIn(d, [&] { return rects() != nullptr; }));
    ASSERT_TRUE(bmtest::clickPanelRect(d, rects, "button:STOPPED"));
    d.frames(2);
    EXPECT_FALSE(d.state().forwardEnabled.get());
    auto* panel = dynamic_cast<IQOutPanel*>(d.app().mainWindow()->panels().view());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->model().error(), reason);
    EXPECT_EQ(rects()->count("text:" + reason), 1u);
    EXPECT_EQ(rects()->count("text:No IQ source to forward: start a receiver or play a recording"), 0u);
}

// A source stopped when RECORD or IQout was pressed: being stopped was the reason, so it goes
// once the source runs (the receiver simulator as a process of its own).
TEST(FrontPanelE2E, AStoppedSourcesReasonGoesOnceTheSourceRuns) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    ASSERT_TRUE(bmtest::pickNetworkSource(d, SourceType::tesmer, port));
    d.frames(2);
    ASSERT_FALSE(d.state().isRunning.get());
    const auto [rx0, ry0] = bmtest::frontPanelButton(d, 1, 0);
    const auto [sx, sy] = bmtest::frontPanelButton(d, 1, 2);
    struct Press {
        int button;  // in the function row: RECORD 0, IQout 1
        const char* reason;
        const std::string& (FrontPanel::*shown)() const;
    };
    const Press presses[] = {{0, "Nothing to record while stopped: press RUN first", &FrontPanel::recordRefusal},
                             {1, "Nothing to forward while stopped: press RUN first", &FrontPanel::iqoutRefusal}};
    for (const Press& p : presses) {
        SCOPED_TRACE(p.reason);
        const auto [fx, fy] = bmtest::frontPanelButton(d, 0, p.button);
        d.click(fx, fy);
        d.frames(2);
        EXPECT_EQ((frontPanel(d)->*p.shown)(), p.reason);
        EXPECT_GT(redUnderTheButtons(d), 50) << "the reason is not on screen";
        d.click(rx0, ry0);  // RUN connects the receiver
        ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.state().tesmerConnectionState.get() == TesmerConnectionState::streaming(); },
                                     std::chrono::seconds(30)))
            << d.state().tesmerConnectionState.get().description();
        d.frames(2);
        EXPECT_EQ((frontPanel(d)->*p.shown)(), "") << "running, the reason no longer holds";
        EXPECT_EQ(redUnderTheButtons(d), 0);
        d.click(sx, sy);
        ASSERT_TRUE(bmtest::runUntil(d, [&] { return !d.state().isRunning.get(); }));
    }
}

// A mode button of the demodulation zone: row 0 AM USB LSB CW, row 1 NFM WFM SAM OFF. While a
// mode is on, the S-meter stands above the grid.
void clickMode(AppDriver& d, int row, int column) {
    const M::StripLayout z = M::stripLayout(d.layout().frontPanel);
    const double top = d.state().demodMode.get() == DemodMode::off ? z.right.y : z.right.y - 26 + 58 + 4;
    const double w = (z.right.w - 9) / 4;
    d.click(z.right.x + column * (w + 3) + w / 2, top + row * (36 + 3) + 18);
    d.frames(10);
}

// A demodulator on a source that cannot feed it is silent and says why under the buttons, as
// RECORD and IQout do: on the test signal, and on the streaming multi-channel modes (the
// receiver simulator as a process of its own). A press of RECORD says its own reason; a mode
// set since brings the demodulator's back; OFF, or a source that feeds it, takes it away.
TEST(FrontPanelE2E, ADemodulatorTheSourceCannotFeedSaysWhyUnderTheButtons) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    ASSERT_NE(frontPanel(d), nullptr);
    ASSERT_EQ(d.state().source.get(), SourceType::testSignal);
    ASSERT_EQ(d.state().demodMode.get(), DemodMode::off);
    EXPECT_EQ(redUnderTheButtons(d), 0);

    const std::string testSignal = "The test signal is not demodulated: start a receiver or play a recording";
    clickMode(d, 0, 0);
    ASSERT_EQ(d.state().demodMode.get(), DemodMode::am);
    EXPECT_FALSE(d.app().engine()->demodRunning());
    EXPECT_EQ(frontPanel(d)->demodRefusal(), testSignal);
    EXPECT_GT(redUnderTheButtons(d), 50) << "the reason is not on screen";
    keep(d.capture(), "demod_test_signal");
    const auto [recx, recy] = bmtest::frontPanelButton(d, 0, 0);
    d.click(recx, recy);
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->recordRefusal(), "The test signal is not recorded: start a receiver or play a recording");
    clickMode(d, 1, 1);  // WFM
    ASSERT_EQ(d.state().demodMode.get(), DemodMode::wfm);
    EXPECT_EQ(frontPanel(d)->recordRefusal(), "") << "the mode was asked for since";
    EXPECT_EQ(frontPanel(d)->demodRefusal(), testSignal);
    EXPECT_GT(redUnderTheButtons(d), 50);
    clickMode(d, 1, 3);  // OFF
    ASSERT_EQ(d.state().demodMode.get(), DemodMode::off);
    EXPECT_EQ(frontPanel(d)->demodRefusal(), "");
    EXPECT_EQ(redUnderTheButtons(d), 0);

    struct Case {
        SourceType source;
        const char* model;
        const char* shot;
    };
    const auto [runx, runy] = bmtest::frontPanelButton(d, 1, 0);
    const auto [stopx, stopy] = bmtest::frontPanelButton(d, 1, 2);
    for (const Case& c : {Case{SourceType::tesmer4CH, "tesmer", "demod_tesmer4ch"},
                          Case{SourceType::tesmer4CHInterleaved, "tesmer", "demod_tesmer4ch_interleaved"},
                          Case{SourceType::pavlix2CH, "pavlix", "demod_pavlix2ch"}}) {
        const std::string name(displayName(c.source));
        SCOPED_TRACE(name);
        bmtest::SimProcess rx({"--model", c.model, "--port", "0"});
        const std::uint16_t port = rx.waitForPort();
        ASSERT_NE(port, 0) << rx.output();
        ASSERT_NE(bmtest::showSourcePanel(d), nullptr);
        ASSERT_TRUE(bmtest::clickSourceRow(d, "source:" + name));
        ASSERT_TRUE(bmtest::typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(port)));
        d.click(runx, runy);
        const auto& state = *d.state().connectionStateOf(c.source);
        ASSERT_TRUE(bmtest::runUntil(d, [&] { return state.get() == TesmerConnectionState::streaming(); }, std::chrono::seconds(30)))
            << state.get().description();
        d.frames(2);
        EXPECT_EQ(redUnderTheButtons(d), 0) << "streaming, no mode on: nothing to say";

        clickMode(d, 0, 0);
        ASSERT_EQ(d.state().demodMode.get(), DemodMode::am);
        d.frames(5);
        EXPECT_FALSE(d.app().engine()->demodRunning());
        EXPECT_EQ(frontPanel(d)->demodRefusal(), "Multi-channel sources are not demodulated (" + name + ")");
        EXPECT_GT(redUnderTheButtons(d), 50) << "the reason is not on screen";
        keep(d.capture(), c.shot);
        clickMode(d, 1, 3);
        EXPECT_EQ(frontPanel(d)->demodRefusal(), "");
        EXPECT_EQ(redUnderTheButtons(d), 0);
        d.click(stopx, stopy);
        ASSERT_TRUE(bmtest::runUntil(d, [&] { return !d.state().isRunning.get(); }));
    }

    // AM left on, then a source that feeds a demodulator once it runs: nothing to say.
    clickMode(d, 0, 0);
    EXPECT_NE(frontPanel(d)->demodRefusal(), "");
    ASSERT_NE(bmtest::showSourcePanel(d), nullptr);
    ASSERT_TRUE(bmtest::clickSourceRow(d, "source:" + std::string(displayName(SourceType::tesmer))));
    d.frames(2);
    EXPECT_EQ(frontPanel(d)->demodRefusal(), "");
    EXPECT_EQ(redUnderTheButtons(d), 0);
}

// A recording of noise opened and played with RUN: a source whose ring a demodulator and IQout
// can take.
void playNoiseRecording(AppDriver& d) {
    const std::string path = d.home() + "/noise.wav";
    bmtest::writeBytes(path, bmtest::plainWav(48000, bmtest::iqPattern(48000 * 60)));
    ASSERT_TRUE(d.app().engine()->openWAVFile(path, d.state()));
    d.state().source = SourceType::wavFile;
    d.state().activePanel = std::nullopt;
    d.frames(3);
    const auto [runx, runy] = bmtest::frontPanelButton(d, 1, 0);
    d.click(runx, runy);
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::playing(); }))
        << d.state().wavPlaybackState.get().message();
    EXPECT_EQ(redUnderTheButtons(d), 0);
}

// AM pressed while no thread can be had (the test hook, as at the system's thread limit): the
// mode stays lit, silent, with its reason under the buttons, said once in the log; its tries (at
// most once a second) log nothing of the demodulator's set-up, and once threads are free it
// starts by itself: the set-up is logged once, the reason goes and audio plays.
TEST(FrontPanelE2E, ADemodulatorWithNoThreadToBeHadSaysWhyAndStartsOnceOneIsFree) {
    using Steady = std::chrono::steady_clock;
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    ASSERT_NO_FATAL_FAILURE(playNoiseRecording(d));
    bmtest::LogCapture log;
    const std::string reason(kNoThreadReason);

    const Steady::time_point refusedFrom = Steady::now();
    refuseThreadsForTesting(true);
    clickMode(d, 0, 0);
    int frames = 10;
    for (; Steady::now() - refusedFrom < std::chrono::milliseconds(2500); ++frames) d.frames(1);
    const bmtest::Image shot = d.capture();
    const int red = redUnderTheButtons(d);
    const std::string shown = frontPanel(d)->demodRefusal();
    const bool running = d.app().engine()->demodRunning();
    const std::vector<std::string> setUp = {"FastFIR: configured", "Demodulator[", "DemodProcessor: blockSize=",
                                            "FractResampler:", "AudioOutput:"};
    const auto setUpLines = [&] {
        int n = 0;
        for (const std::string& line : setUp) n += log.count(line);
        return n;
    };
    const int refusedSetUp = setUpLines();
    refuseThreadsForTesting(false);
    keep(shot, "demod_no_thread");
    EXPECT_EQ(d.state().demodMode.get(), DemodMode::am);
    EXPECT_FALSE(running);
    EXPECT_EQ(shown, reason);
    EXPECT_GT(red, 50) << "the reason is not on screen";
    EXPECT_EQ(refusedSetUp, 0) << frames << " frames:\n" << log.all();
    EXPECT_EQ(log.count("Demodulation not started — " + reason), 1) << log.all();

    const std::string played = d.home() + "/sdlaudio.raw";
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return d.app().engine()->demodRunning(); }, std::chrono::seconds(10)))
        << log.all();
    EXPECT_EQ(log.count("DemodProcessor: blockSize="), 1) << log.all();
    EXPECT_EQ(log.count("Demodulation not started — " + reason), 1) << log.all();
    EXPECT_EQ(frontPanel(d)->demodRefusal(), "");
    EXPECT_EQ(redUnderTheButtons(d), 0);
    ASSERT_TRUE(bmtest::runUntil(d, [&] {
        std::error_code ec;
        return std::filesystem::file_size(played, ec) >= 48'000 * sizeof(float) / 2;
    }, std::chrono::seconds(30))) << "no audio played";
    EXPECT_TRUE(d.state().demodIsPlaying.get());
    std::ifstream in(played, std::ios::binary);
    std::vector<float> audio(48'000 / 2);
    in.read(reinterpret_cast<char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
    EXPECT_TRUE(std::any_of(audio.begin(), audio.end(), [](float v) { return v != 0.0f; })) << "only silence";
}

// IQout pressed while no thread can be had, by UDP and by ZMTP: the reason under the buttons is
// that one; a later press, with threads free again, starts forwarding and the reason goes.
TEST(FrontPanelE2E, IQoutWithNoThreadToBeHadSaysWhyAndALaterPressStartsIt) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    ASSERT_NO_FATAL_FAILURE(playNoiseRecording(d));
    d.state().forwardIP = std::string("127.0.0.1");
    d.state().forwardPort = bmtest::freeLoopbackPort(SOCK_DGRAM);
    d.state().forwardZMQPort = bmtest::freeLoopbackPort(SOCK_STREAM);
    const auto [iqx, iqy] = bmtest::frontPanelButton(d, 0, 1);
    for (const ForwardTransport transport : {ForwardTransport::udp, ForwardTransport::zmq}) {
        SCOPED_TRACE(rawValue(transport));
        d.state().forwardTransport = transport;
        d.frames(2);
        refuseThreadsForTesting(true);
        d.click(iqx, iqy);
        refuseThreadsForTesting(false);
        d.frames(2);
        EXPECT_FALSE(d.state().forwardEnabled.get());
        EXPECT_EQ(frontPanel(d)->iqoutRefusal(), kNoThreadReason);
        EXPECT_GT(redUnderTheButtons(d), 50) << "the reason is not on screen";

        d.click(iqx, iqy);
        d.frames(2);
        EXPECT_TRUE(d.state().forwardEnabled.get());
        EXPECT_EQ(frontPanel(d)->iqoutRefusal(), "");
        EXPECT_EQ(redUnderTheButtons(d), 0);
        d.click(iqx, iqy);
        d.frames(2);
        EXPECT_FALSE(d.state().forwardEnabled.get());
    }
}

TEST(FrontPanelE2E, RunPauseAndStopChangeWhatTheDisplayDoes) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    const WindowLayout l = d.layout();
    ASSERT_TRUE(l.waterfallPane);
    const M::StripLayout z = M::stripLayout(l.frontPanel);
    // The transport row is the last of the centre column: find RUN, PAUSE, STOP by colour.
    const double third = (z.centre.w - 8) / 3;
    auto button = [&](int i) { return bmtest::frontPanelButton(d, 1, i); };
    auto scrolls = [&] {
        const long a = waterfallSum(d.capture(), *l.waterfallPane);
        d.frames(10);
        return a != waterfallSum(d.capture(), *l.waterfallPane);
    };
    // Running: RUN lit (filled green), the waterfall moves.
    Image shot = d.capture();
    auto [rx, ry] = button(0);
    EXPECT_GT(shot.at(rx - third / 2 + 4, ry)[1], 150) << "RUN not lit";
    // Rows come in with the samples, not with each frame: look until one has.
    EXPECT_TRUE(bmtest::runUntil(d, scrolls)) << "running, yet the waterfall stands still";

    auto [sx, sy] = button(2);
    d.click(sx, sy);
    EXPECT_FALSE(d.state().isRunning.get());
    EXPECT_FALSE(scrolls()) << "stopped, yet the waterfall moves";
    shot = d.capture();
    EXPECT_LT(shot.at(rx - third / 2 + 4, ry)[1], 100) << "RUN still lit";
    EXPECT_GT(shot.at(sx - third / 2 + 4, sy)[0], 150) << "STOP not lit";

    // PAUSE does nothing while stopped.
    auto [px, py] = button(1);
    d.click(px, py);
    EXPECT_FALSE(d.state().isPaused.get());

    d.click(rx, ry);
    EXPECT_TRUE(d.state().isRunning.get());
    EXPECT_TRUE(bmtest::runUntil(d, scrolls)) << "running again, yet the waterfall stands still";
    d.click(px, py);
    EXPECT_TRUE(d.state().isPaused.get());
    EXPECT_FALSE(scrolls()) << "paused, yet the waterfall moves";
    d.click(px, py);
    EXPECT_FALSE(d.state().isPaused.get());
    EXPECT_TRUE(bmtest::runUntil(d, scrolls)) << "resumed, yet the waterfall stands still";
}

// The AM button, first of the demodulation zone's mode grid (first row AM USB LSB CW; second
// row NFM WFM SAM OFF).
void clickAM(AppDriver& d) {
    const M::StripLayout z = M::stripLayout(d.layout().frontPanel);
    d.click(z.right.x + (z.right.w - 9) / 8, z.right.y + 18);
    d.frames(10);
}

// The LO stepper of the passband row while a mode is on.
UIRect loStepper(const M::StripLayout& z) {
    const double groupW = 14 + 3 + 80, x0 = z.right.x + (z.right.w - (2 * groupW + 8)) / 2;
    return {x0 + 17, z.right.y - 26 + 58 + 4 + 2 * (36 + 3) + 1, 80, 22};
}

TEST(FrontPanelE2E, AModeButtonSelectsTheModeWithItsPassbandAndOffLeavesIt) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    const M::StripLayout z = M::stripLayout(d.layout().frontPanel);
    const double cellW = (z.right.w - 9) / 4;
    clickAM(d);
    EXPECT_EQ(d.state().demodMode.get(), DemodMode::am);
    EXPECT_EQ(d.state().demodLoCut.get(), -5000);
    EXPECT_EQ(d.state().demodHiCut.get(), 5000);
    // The LO stepper, one click on its upper half: -4950 Hz.
    const UIRect lo = loStepper(z);
    d.click(lo.x + lo.w / 2, lo.y + 4);
    EXPECT_EQ(d.state().demodLoCut.get(), -4950);
    // With the S-meter shown the grid moves down by the meter's height.
    const double gridY = z.right.y - 26 + 58 + 4;
    d.click(z.right.x + 3 * (cellW + 3) + cellW / 2, gridY + 36 + 3 + 18);
    d.frames(10);
    EXPECT_EQ(d.state().demodMode.get(), DemodMode::off);
}

// A passband edge just below the carrier: the LO stepper reads "−0 Hz", one character wider
// than the "0 Hz" of an edge just above it (the text is centred in the stepper).
TEST(FrontPanelE2E, FilterStepperShowsTheSignOfAnEdgeJustBelowZero) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    clickAM(d);  // the steppers show
    ASSERT_EQ(d.state().demodMode.get(), DemodMode::am);
    const UIRect lo = loStepper(M::stripLayout(d.layout().frontPanel));
    // The leftmost and rightmost columns of the stepper's text.
    const auto textSpan = [&](double value) {
        d.state().demodLoCut = value;
        d.frames(3);
        const Image shot = d.capture();
        const auto* bg = shot.at(lo.x + 1, lo.y + 1);
        double left = 1e9, right = -1e9;
        for (double y = lo.y + 2; y < lo.bottom() - 2; y += 1)
            for (double x = lo.x + 1; x < lo.right() - 1; x += 1) {
                const auto* p = shot.at(x, y);
                if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 150) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        return std::pair{left, right};
    };
    const auto above = textSpan(0.4);
    const auto below = textSpan(-0.4);
    ASSERT_LT(above.first, above.second) << "no text in the LO stepper";
    // One more character of the 13 pt monospaced font (about 8 points), half on each side.
    EXPECT_LT(below.first, above.first - 2) << "\"-0 Hz\" drawn as \"0 Hz\"";
    EXPECT_GT(below.second - below.first, above.second - above.first + 5);
    EXPECT_EQ(d.state().demodLoCut.get(), -0.4);
}

TEST(FrontPanelE2E, PhotoAndThePKeyWritePicturesOfTheWindow) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    const std::string desk = d.home() + "/Desk";
    std::filesystem::create_directories(desk);
    ::setenv("XDG_DESKTOP_DIR", desk.c_str(), 1);
    d.frames(10);
    const WindowLayout l = d.layout();

    // PHOTO sits below the fold of the toolbar: scroll it into view first.
    for (int i = 0; i < 10; ++i) d.wheel(l.toolbar.x + l.toolbar.w / 2, l.toolbar.y + 100, -1);
    const auto buttons = Toolbar::buttons(d.state(), l.toolbar, false, d.app().mainWindow()->toolbar().first);
    const auto photo = std::find_if(buttons.begin(), buttons.end(), [](const auto& b) { return b.label == "PHOTO"; });
    ASSERT_NE(photo, buttons.end());
    ASSERT_TRUE(photo->shown) << d.app().mainWindow()->toolbar().first;
    ASSERT_GE(photo->rect.y, l.toolbar.y);
    ASSERT_LE(photo->rect.bottom(), l.toolbar.bottom());
    // The button's label in the active orange, counted in its rectangle.
    const auto lit = [&](const bmtest::Image& img) {
        int n = 0;
        for (double y = photo->rect.y + 2; y < photo->rect.bottom() - 2; y += 1)
            for (double x = photo->rect.x + 2; x < photo->rect.right() - 2; x += 1) {
                const auto* p = img.at(x, y);
                if (p[0] > 180 && p[1] > 90 && p[1] < 190 && p[2] < 110) ++n;
            }
        return n;
    };
    EXPECT_EQ(lit(d.capture()), 0) << "PHOTO is lit before the click";
    // The log lines with the thread that said them: the PNG is encoded and written off the
    // frame loop, whose thread is this one.
    std::mutex logLock;
    std::vector<std::pair<std::string, std::thread::id>> said;
    bm::setLogSink([&](std::string_view line) {
        std::lock_guard lock(logLock);
        said.emplace_back(std::string(line), std::this_thread::get_id());
    });
    struct ResetSink {
        ~ResetSink() { bm::setLogSink(nullptr); }
    } resetSink;
    const auto savedLines = [&] {
        std::lock_guard lock(logLock);
        std::vector<std::pair<std::string, std::thread::id>> out;
        for (const auto& l : said)
            if (l.first.starts_with("Screenshot saved: ")) out.push_back(l);
        return out;
    };
    d.click(photo->rect.x + photo->rect.w / 2, photo->rect.y + photo->rect.h / 2);
    // The frames after the click show PHOTO lit.
    const bmtest::Image afterClick = d.capture();
    keep(afterClick, "photo_flash");
    EXPECT_GT(lit(afterClick), 20) << "PHOTO does not light after a successful screenshot";

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(desk)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("Brindlemoor_", 0), 0u);
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return savedLines().size() == 1; }));
    EXPECT_EQ(savedLines()[0].first, "Screenshot saved: " + files[0].filename().string());
    EXPECT_NE(savedLines()[0].second, std::this_thread::get_id()) << "the PNG was written on the frame loop";
    if (const char* dir = std::getenv("BM_SHOT_DIR"))
        std::filesystem::copy_file(files[0], std::string(dir) + "/photo.png", std::filesystem::copy_options::overwrite_existing);
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(files[0].c_str(), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 1400);
    EXPECT_EQ(h, 900 + 36);  // with the band of settings
    auto at = [&](int x, int y) { return px + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4; };
    // The front panel's background and the lit RUN button's green are in the picture.
    const auto* bg = at(30, static_cast<int>(l.frontPanel.y + 200));
    EXPECT_NEAR(bg[0], 17, 3);
    EXPECT_NEAR(bg[2], 23, 3);
    bool green = false;
    const M::StripLayout z = M::stripLayout(l.frontPanel);
    for (int y = static_cast<int>(z.centre.y); y < static_cast<int>(z.centre.bottom()) && !green; ++y) {
        const auto* p = at(static_cast<int>(z.centre.x + 10), y);
        green = p[1] > 180 && p[0] < 120 && p[2] < 120;
    }
    EXPECT_TRUE(green);
    // The band is dark, with light text in it.
    EXPECT_NEAR(at(700, 900 + 2)[0], 20, 2);
    bool text = false;
    for (int x = 12; x < 400 && !text; ++x)
        for (int y = 900 + 10; y < 900 + 30; ++y)
            if (at(x, y)[0] > 150) text = true;
    EXPECT_TRUE(text);
    stbi_image_free(px);

    // The p key, without the band: the window's own size, and a name of its own.
    d.state().screenshotMetadata = false;
    d.key(SDLK_p);
    files.clear();
    for (const auto& e : std::filesystem::directory_iterator(desk)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 2u);
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return savedLines().size() == 2; }));
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return std::filesystem::file_size(a) < std::filesystem::file_size(b); });
    for (const auto& f : files) {
        ASSERT_TRUE(stbi_info(f.c_str(), &w, &h, &n));
        EXPECT_TRUE(h == 900 || h == 936) << f;
    }
    EXPECT_NE(files[0].filename(), files[1].filename());
}

}  // namespace
}  // namespace bm
