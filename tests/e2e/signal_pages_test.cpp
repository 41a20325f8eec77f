// The AUDIO, IQ, XCORR and 2CH pages in the whole program, headless, driven by SDL events:
// a tone recording played from the SRC panel and demodulated shows its pitch on the AUDIO
// page; the IQ page's NCO vernier retunes the simulated 1-channel receiver; the XCORR and 2CH
// views show the engine's cross-correlation and 2-channel fields.
#include "app/application.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/colormap.h"
#include "engine/display_engine.h"
#include "files/wav_header.h"
#include "receiver_sim/receiver_sim.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/analysis/aux_column.h"
#include "ui/analysis/continuum_page.h"
#include "ui/analysis/tesmer4ch_grid_view.h"
#include "ui/signal_pages/audio_model.h"
#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/scene_painter.h"
#include "ui/signal_pages/two_channel_model.h"
#include "ui/signal_pages/xcorr_model.h"
#include "ui/source/source_panel.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/toolbar.h"
#include "ui/imgui/plot_layer.h"
#include "ui/imgui/redraw_region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <utility>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::clickTab;
using bmtest::keep;
using bmtest::runUntil;
using bmtest::clickSourceRow;
using bmtest::openSourcePanel;
using bmtest::typeIntoSourceRow;
using bmtest::sourcePanel;
using bmtest::Image;
namespace sp = signal_pages;

// The 4-channel source's XCORR page.
bool openXCorrPage(AppDriver& d) {
    d.state().source = SourceType::tesmer4CH;
    d.frames(3);
    return clickTab(d, DisplayMode::xcorr);
}

// A 16-bit stereo WAV: a complex tone `toneHz` above the recording's centre frequency.
void writeToneWAV(const std::string& path, double rate, double seconds, double toneHz) {
    const auto header = makeWAVHeader(static_cast<uint32_t>(rate), 10e6, currentTimeRecord());
    const auto frames = static_cast<std::int64_t>(rate * seconds);
    std::vector<std::int16_t> data(static_cast<std::size_t>(2 * frames));
    for (std::int64_t k = 0; k < frames; ++k) {
        const double ph = 2 * std::numbers::pi * toneHz * static_cast<double>(k) / rate;
        data[static_cast<std::size_t>(2 * k)] = static_cast<std::int16_t>(8000 * std::cos(ph));
        data[static_cast<std::size_t>(2 * k + 1)] = static_cast<std::int16_t>(8000 * std::sin(ph));
    }
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 2));
    const auto sizes = wavSizes(static_cast<std::int64_t>(data.size() * 2));
    f.seekp(4);
    f.write(reinterpret_cast<const char*>(&sizes.riffSize), 4);
    f.seekp(static_cast<std::streamoff>(kWAVDataSizeOffset));
    f.write(reinterpret_cast<const char*>(&sizes.dataSize), 4);
}

int brightness(const std::uint8_t* p) { return p[0] + p[1] + p[2]; }

// Pixels of the column at x within [y0, y1) tinted like the trace or its fill (warm, unlike
// the grey grid).
int tracePixels(const Image& img, double x, double y0, double y1) {
    int n = 0;
    for (double y = y0; y < y1; y += 1)
        if (const auto* p = img.at(x, y); p[0] > p[2] + 20) ++n;
    return n;
}

// Pixels of a column strip (x ± 1) within [y0, y1) brighter than `level`.
int brightPixels(const Image& img, double x, double y0, double y1, int level) {
    int n = 0;
    for (double y = y0; y < y1; y += 1)
        for (double dx = -1; dx <= 1; dx += 1)
            if (brightness(img.at(x + dx, y)) > level) ++n;
    return n;
}

double meanBrightness(const Image& img, double x, double y0, double y1) {
    double sum = 0;
    int n = 0;
    for (double y = y0; y < y1; y += 1) {
        sum += brightness(img.at(x, y));
        ++n;
    }
    return n ? sum / n : 0;
}

// The vernier's or bar's item `id` as the page lays it out now (a vernier of `stepTaps` taps).
std::optional<UIRect> barItem(AppDriver& d, const std::string& id, int stepTaps = 0) {
    sp::NCOVernier v;
    for (int k = 0; k < stepTaps; ++k) v.tapStep();
    const sp::IQLayout l = sp::iqLayout(d.layout().page);
    for (const auto& b : sp::iqBarItems(d.state(), l.bar, v, sp::measureBaked))
        if (b.id == id) return b.rect;
    return std::nullopt;
}

void mouseButton(AppDriver& d, double x, double y, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = SDL_GetWindowID(d.app().window());
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = static_cast<int>(std::lround(x));
    e.button.y = static_cast<int>(std::lround(y));
    SDL_PushEvent(&e);
}

// Opens `name` in the home folder from the SRC panel and presses PLAY.
void playFromSourcePanel(AppDriver& d, const std::string& name) {
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:IQ File (WAV/SigMF/.wv)"));
    ASSERT_TRUE(clickSourceRow(d, "button:OPEN FILE"));
    d.frames(2);
    ASSERT_TRUE(clickSourceRow(d, "browser:" + name));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));  // PLAY
}

TEST(SignalPagesE2E, DemodulatedToneOnTheAudioPageThenTheVernierRetunesTheReceiver) {
    sim::ReceiverSimConfig c;
    c.model = sim::SimModel::tesmer;
    c.streamData = true;
    sim::ReceiverSim rx(c);
    ASSERT_TRUE(rx.start());

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    constexpr double kTone = 1000;  // above the centre: USB audio at 1 kHz
    writeToneWAV(d.home() + "/tone.wav", 48000, 6, kTone);
    d.frames(3);

    // The recording, played from the SRC panel, demodulated as USB on its centre.
    ASSERT_NO_FATAL_FAILURE(playFromSourcePanel(d, "tone.wav"));
    ASSERT_EQ(d.state().wavPlaybackState.get(), WAVPlaybackState::playing());
    d.state().switchDemodMode(DemodMode::usb);
    EXPECT_EQ(d.state().demodFrequency.get(), d.state().centerFrequency.get());

    ASSERT_TRUE(clickTab(d, DisplayMode::audio));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().auxAudioSpectrum.get().size() >= 8; }));

    // The strongest bin of the published spectrum lies at the tone's pitch; on screen the
    // spectrum trace climbs high at the pitch and the waterfall's newest rows are bright there.
    // How soon after the first spectrum that holds depends on how fast the demodulator and the
    // frames run: look until it does (or 30 s have passed), then check that picture.
    const sp::AudioLayout l = sp::audioLayout(d.layout().page);
    const double pw = l.spectrum.w - 48, ph = l.spectrum.h - 22;
    const double plotTop = l.spectrum.y + 4;
    const double ww = l.waterfall.w - 48;
    const auto peakHz = [&] {
        const std::vector<float> audio = d.state().auxAudioSpectrum.get();
        const auto peak = static_cast<double>(std::max_element(audio.begin(), audio.end()) - audio.begin());
        return peak * d.state().auxAudioMaxFreq.get() / static_cast<double>(audio.size() - 1);
    };
    const auto specX = [&](double hz) { return l.spectrum.x + 40 + pw * hz / d.state().auxAudioMaxFreq.get(); };
    const auto wfX = [&](double hz) { return l.waterfall.x + 40 + ww * hz / d.state().auxAudioMaxFreq.get(); };
    // The newest rows are at the top (400 rows over the view's height: a few points so far).
    const auto newestRows = [&](const Image& img, double hz) {
        return meanBrightness(img, wfX(hz), l.waterfall.y + 0.5, l.waterfall.y + 2.5);
    };
    Image shot;
    runUntil(
        d,
        [&] {
            const double binHz = d.state().auxAudioMaxFreq.get() / static_cast<double>(d.state().auxAudioSpectrum.get().size() - 1);
            if (std::abs(peakHz() - kTone) > 2 * binHz) return false;
            shot = d.capture();
            return tracePixels(shot, specX(kTone), plotTop, plotTop + ph / 2) > static_cast<int>(ph / 4) &&
                   tracePixels(shot, specX(2000), plotTop, plotTop + ph / 2) == 0 &&
                   tracePixels(shot, specX(2800), plotTop, plotTop + ph / 2) == 0 &&
                   newestRows(shot, kTone) > newestRows(shot, 2500) + 60;
        },
        std::chrono::seconds(30));

    const std::vector<float> audio = d.state().auxAudioSpectrum.get();
    const double top = d.state().auxAudioMaxFreq.get();
    ASSERT_GE(audio.size(), 8u);
    const auto peak = static_cast<double>(std::max_element(audio.begin(), audio.end()) - audio.begin());
    const double binHz = top / static_cast<double>(audio.size() - 1);
    EXPECT_NEAR(peak * binHz, kTone, 2 * binHz);

    if (shot.rgba.empty()) shot = d.capture();
    keep(shot, "audio_page_tone");
    const int atTone = tracePixels(shot, specX(kTone), plotTop, plotTop + ph / 2);
    EXPECT_GT(atTone, static_cast<int>(ph / 4)) << "the trace and its fill reach the upper half at the pitch";
    for (double off : {2000.0, 2800.0}) EXPECT_EQ(tracePixels(shot, specX(off), plotTop, plotTop + ph / 2), 0) << off;
    EXPECT_GT(newestRows(shot, kTone), newestRows(shot, 2500) + 60);
    // The scope's title is drawn, so its trace has data.
    EXPECT_GT(d.state().auxAudioScopeBuffer.get().size(), 2u);

    // The IQ page: the decimated raw samples of the recording (full scale 8000 / 32768).
    ASSERT_TRUE(clickTab(d, DisplayMode::iq));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().iqRawI.get().size() == 1024; }));
    const float mag = std::hypot(d.state().iqRawI.get()[10], d.state().iqRawQ.get()[10]);
    EXPECT_NEAR(mag, 8000.0f / 32768, 0.01);
    EXPECT_FALSE(barItem(d, "nco")) << "no vernier for a recording";
    const std::optional<UIRect> filter = barItem(d, "filter");
    ASSERT_TRUE(filter);
    d.click(filter->x + filter->w / 2, filter->y + filter->h / 2);
    EXPECT_EQ(d.state().iqFilterTaps.get(), 3);

    // The simulated 1-channel receiver, connected from the SRC panel.
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));  // STOP the recording
    ASSERT_TRUE(clickSourceRow(d, "source:Tesmer 1CH"));
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(rx.port())));
    ASSERT_EQ(d.state().tesmerPort.get(), rx.port());
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().tesmerConnectionState.get() == TesmerConnectionState::streaming(); }))
        << d.state().tesmerConnectionState.get().description();
    ASSERT_EQ(d.state().displayMode.get(), DisplayMode::iq);
    d.frames(5);
    const auto cf = static_cast<std::uint64_t>(d.state().centerFrequency.get());
    ASSERT_TRUE(runUntil(d, [&] { return rx.snapshot().frequencyHz == cf; }));

    // NCO on, the step to 1 Hz, one click on ▶: the receiver is tuned 1 Hz higher.
    std::optional<UIRect> r = barItem(d, "nco");
    ASSERT_TRUE(r) << "the vernier shows for the 1-channel receiver";
    d.click(r->x + r->w / 2, r->y + r->h / 2);
    ASSERT_TRUE(d.state().ncoVernierActive.get());
    for (int k = 0; k < 3; ++k) {
        r = barItem(d, "step", k);
        ASSERT_TRUE(r);
        d.click(r->x + r->w / 2, r->y + r->h / 2);
    }
    r = barItem(d, "up", 3);
    ASSERT_TRUE(r);
    d.click(r->x + r->w / 2, r->y + r->h / 2);
    const double afterClick = d.state().ncoVernierHz.get();
    EXPECT_GE(afterClick, 1.0);
    EXPECT_EQ(afterClick, std::round(afterClick)) << "whole steps of 1 Hz";
    EXPECT_TRUE(runUntil(d, [&] { return rx.snapshot().frequencyHz == cf + static_cast<std::uint64_t>(afterClick); }))
        << rx.snapshot().frequencyHz;
    EXPECT_EQ(d.state().centerFrequency.get(), static_cast<double>(cf)) << "the centre stays";

    // Held ▶ repeats (each frame of the hold adds at most one step); after the release nothing
    // more. (A pushed press lasts one frame for the back-end, so the hold presses again each frame.)
    d.moveTo(r->x + r->w / 2, r->y + r->h / 2);
    const auto holdEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < holdEnd && d.state().ncoVernierHz.get() < afterClick + 4) {
        mouseButton(d, r->x + r->w / 2, r->y + r->h / 2, true);
        d.frames(1);
    }
    mouseButton(d, r->x + r->w / 2, r->y + r->h / 2, false);
    d.frames(2);
    const double afterHold = d.state().ncoVernierHz.get();
    EXPECT_GE(afterHold - afterClick, 4.0) << "the held arrow repeats";
    runUntil(d, [] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(d.state().ncoVernierHz.get(), afterHold);

    keep(d.capture(), "iq_page_vernier");

    // Typed text: a finite number is taken, anything else changes nothing.
    r = barItem(d, "value", 3);
    ASSERT_TRUE(r);
    d.click(r->x + r->w / 2, r->y + r->h / 2);
    d.key(SDLK_END);
    for (int i = 0; i < 12; ++i) d.key(SDLK_BACKSPACE);
    for (const char* ch : {"-", "1", "2", ".", "5"}) d.text(ch);
    EXPECT_EQ(d.state().ncoVernierHz.get(), -12.5);
    d.text("x");  // "-12.5x": not a number
    EXPECT_EQ(d.state().ncoVernierHz.get(), -12.5);
    d.key(SDLK_ESCAPE);
    d.frames(2);

    // ZERO, then the switch off: the receiver is back on the whole-hertz centre.
    r = barItem(d, "zero", 3);
    ASSERT_TRUE(r);
    d.click(r->x + r->w / 2, r->y + r->h / 2);
    EXPECT_EQ(d.state().ncoVernierHz.get(), 0.0);
    r = barItem(d, "nco");
    d.click(r->x + r->w / 2, r->y + r->h / 2);
    EXPECT_FALSE(d.state().ncoVernierActive.get());
    EXPECT_TRUE(runUntil(d, [&] { return rx.snapshot().frequencyHz == cf; }));
    shot = d.capture();
    keep(shot, "iq_page_receiver");
}

// Whether a pixel of the rectangle (points, scale 1) is drawn again by the last frame.
bool redrawnWithin(AppDriver& d, const UIRect& r) {
    for (const ImGuiDraw::PixelRect& p : d.app().lastRedrawnRects())
        if (p.x0 < r.right() && p.x1 > r.x && p.y0 < r.bottom() && p.y1 > r.y) return true;
    return false;
}

// Pixels of a rectangle that `test` accepts.
int pixelsWhere(const Image& img, const UIRect& r, const std::function<bool(const std::uint8_t*)>& test) {
    int n = 0;
    for (double y = r.y + 0.5; y < r.bottom(); y += 1)
        for (double x = r.x + 0.5; x < r.right(); x += 1)
            if (test(img.at(x, y))) ++n;
    return n;
}

// The frame just drawn by parts (only where something changed) shows what the same frame drawn
// whole does.
void expectDrawnByPartsAsWhole(AppDriver& d, const Image& shot, const char* what) {
    EXPECT_TRUE(d.app().lastFrameDrawnByParts()) << what;
    const bmtest::FrameDifference diff = bmtest::differenceFromWhole(d, shot);
    EXPECT_EQ(diff.pixels, 0u) << what << ", first at (" << diff.x << ", " << diff.y << ")";
}

// The IQ and AUDIO pages on the simulated receiver's live WFM stream, then XCORR and 2CH on
// their engine fields: the traces, dots and images are on screen in their colours where the
// models put them; each frame drawn by parts equals the frame drawn whole; and once the stream
// stops, the IQ page's plots, whose data no longer change, are not drawn again.
TEST(SignalPagesE2E, LivePagesShowTheirPlotsAndDrawAgainOnlyWhatChanged) {
    sim::ReceiverSimConfig c;
    c.model = sim::SimModel::tesmer;
    c.streamData = true;
    c.signal.modulation = sim::SignalModulation::wfm;
    sim::ReceiverSim rx(c);
    ASSERT_TRUE(rx.start());

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.app().keepFramesForChecks(true);
    d.frames(3);
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:Tesmer 1CH"));
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(rx.port())));
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().tesmerConnectionState.get() == TesmerConnectionState::streaming(); }))
        << d.state().tesmerConnectionState.get().description();
    d.key(SDLK_ESCAPE);  // the panel away from the page
    bmtest::runUntil(d, [&] { return d.app().mainWindow()->panels().slide() == 0.0; });
    d.state().demodFrequency = d.state().centerFrequency.get() + c.signal.offsetHz;
    d.state().switchDemodMode(DemodMode::wfm);

    // IQ: the raw samples of a carrier 100 kHz off the centre, the I and Q traces in their
    // green and blue, the constellation's ring of dots, the phase ramp in yellow.
    ASSERT_TRUE(clickTab(d, DisplayMode::iq));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().iqRawI.get().size() == 1024; }));
    d.frames(5);
    Image shot = d.capture();
    keep(shot, "iq_page_live");
    expectDrawnByPartsAsWhole(d, shot, "IQ, live");
    const sp::IQLayout l = sp::iqLayout(d.layout().page);
    const auto near = [](const std::uint8_t* p, ThemeColor c, int tolerance) {
        return std::abs(p[0] - 255 * c.red) < tolerance && std::abs(p[1] - 255 * c.green) < tolerance &&
               std::abs(p[2] - 255 * c.blue) < tolerance;
    };
    // Drawn at 0.8 opacity over black (and over each other): their hue, a fifth darker.
    const auto dim = [](ThemeColor c) { return ThemeColor{0.8 * c.red, 0.8 * c.green, 0.8 * c.blue}; };
    const int iPixels = pixelsWhere(shot, l.waveform, [&](const std::uint8_t* p) { return near(p, dim(sp::kIColor), 40); });
    const int qPixels = pixelsWhere(shot, l.waveform, [&](const std::uint8_t* p) { return near(p, dim(sp::kQColor), 40); });
    EXPECT_GT(iPixels, static_cast<int>(l.waveform.w)) << "the I trace crosses the pane";
    EXPECT_GT(qPixels, static_cast<int>(l.waveform.w)) << "the Q trace crosses the pane";
    const int phasePixels = pixelsWhere(shot, l.phase, [&](const std::uint8_t* p) { return near(p, sp::kPhaseColor, 40); });
    EXPECT_GT(phasePixels, static_cast<int>(l.phase.w / 2)) << "the phase ramps";
    // The grid is crisp: the phase pane's π/2 line is one grey row (white at 0.1 over black)
    // between black ones, wherever the trace does not cross it (left of the labels).
    int crisp = 0;
    const double gridY = l.phase.y + l.phase.h / 4;
    for (double x = l.phase.x + 1.5; x < l.phase.right() - 60; x += 1) {
        int grey = 0, black = 0;
        for (double y = gridY - 2.5; y <= gridY + 2.5; y += 1) {
            const std::uint8_t* p = shot.at(x, y);
            if (p[0] == p[1] && p[1] == p[2] && p[0] >= 22 && p[0] <= 30) ++grey;
            if (brightness(p) == 0) ++black;
        }
        if (grey == 1 && black == 5) ++crisp;
    }
    EXPECT_GT(crisp, static_cast<int>(l.phase.w / 8)) << "columns where the grid line is one crisp row";
    // A constant-envelope carrier: its dots lie on one ring near 1/1.1 of the plot's radius,
    // none at the centre.
    const double cx = l.constellation.x + l.constellation.w / 2, cy = l.constellation.y + l.constellation.h / 2;
    const double radius = (std::min(l.constellation.w, l.constellation.h) - 20) / 2 / 1.1;
    const auto lit = [](const std::uint8_t* p) { return brightness(p) > 200; };
    int onRing = 0, inside = 0;
    for (int k = 0; k < 72; ++k) {
        const double a = 2 * std::numbers::pi * k / 72;
        for (double dr = -3; dr <= 3; dr += 1)
            if (lit(shot.at(cx + (radius + dr) * std::cos(a), cy + (radius + dr) * std::sin(a)))) {
                ++onRing;
                break;
            }
        if (lit(shot.at(cx + 0.5 * radius * std::cos(a), cy + 0.5 * radius * std::sin(a)))) ++inside;
    }
    EXPECT_GT(onRing, 60) << "dots all round the ring";
    EXPECT_EQ(inside, 0) << "none half way in";

    // AUDIO: the demodulated tone's scope and spectrum traces and the waterfall's rows.
    ASSERT_TRUE(clickTab(d, DisplayMode::audio));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().auxAudioSpectrum.get().size() >= 8 && d.state().auxAudioScopeBuffer.get().size() > 2; }));
    d.frames(30);
    shot = d.capture();
    keep(shot, "audio_page_live");
    expectDrawnByPartsAsWhole(d, shot, "AUDIO, live");
    const sp::AudioLayout al = sp::audioLayout(d.layout().page);
    const ThemeColor trace = sp::analysisTraceColor(d.state().colormap.get());
    EXPECT_GT(pixelsWhere(shot, al.scope, [&](const std::uint8_t* p) { return near(p, trace, 40); }), static_cast<int>(al.scope.w / 2))
        << "the scope's trace";
    EXPECT_GT(pixelsWhere(shot, al.spectrum, [&](const std::uint8_t* p) { return near(p, trace, 40); }), static_cast<int>(al.spectrum.w / 2))
        << "the spectrum's trace";

    // Back on IQ with the stream stopped: the plots' data stand still and are not drawn again.
    ASSERT_TRUE(clickTab(d, DisplayMode::iq));
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));  // STOP
    d.key(SDLK_ESCAPE);
    bmtest::runUntil(d, [&] { return d.app().mainWindow()->panels().slide() == 0.0; });
    const std::vector<float> rawI = d.state().iqRawI.get();
    d.frames(10);
    ASSERT_EQ(d.state().iqRawI.get(), rawI) << "the stream has stopped";
    d.frames(1);
    EXPECT_TRUE(d.app().lastFrameDrawnByParts());
    EXPECT_FALSE(redrawnWithin(d, l.waveform)) << "the waveform's data did not change";
    EXPECT_FALSE(redrawnWithin(d, l.constellation)) << "the constellation's";
    EXPECT_FALSE(redrawnWithin(d, l.phase)) << "the phase's";
    shot = d.capture();
    expectDrawnByPartsAsWhole(d, shot, "IQ, still");
    EXPECT_GT(pixelsWhere(shot, l.phase, [&](const std::uint8_t* p) { return near(p, sp::kPhaseColor, 40); }), static_cast<int>(l.phase.w / 2))
        << "the kept picture still shows the phase";

    // XCORR and 2CH with new engine data every frame.
    DisplayEngine& e = *d.app().engine();
    ASSERT_TRUE(openXCorrPage(d));
    constexpr int g = DisplayEngine::xcorrGridSize;
    for (int f = 0; f < 20; ++f) {
        std::vector<float> image(static_cast<std::size_t>(g * g), 0.001f);
        image[static_cast<std::size_t>((20 + f) * g + 40 + 2 * f)] = 1;
        e.tesmer4CHXCorrImage = image;
        e.tesmer4CHXCorrVersion += 1;
        e.tesmer4CHBaselineMags = {1, 0.95f, 0.8f, 0.75f, 0.5f, 0.2f * static_cast<float>(f % 4)};
        e.tesmer4CHBaselinePhases = {12.34f, -5, 0, 90, -90, static_cast<float>(f)};
        d.frames(1);
    }
    shot = d.capture();
    expectDrawnByPartsAsWhole(d, shot, "XCORR");

    d.state().source = SourceType::pavlix2CH;
    d.frames(3);
    ASSERT_TRUE(clickTab(d, DisplayMode::pavlix2ch));
    for (int f = 0; f < 20; ++f) {
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<float> s(256);
            for (std::size_t k = 0; k < s.size(); ++k) s[k] = -90 + 40 * std::sin(0.05f * static_cast<float>(k) + 0.3f * static_cast<float>(f + ch));
            e.pavlix2CHDisplaySpectra[static_cast<std::size_t>(ch)] = s;
        }
        e.pavlix2CHDisplayVersion += 1;
        d.frames(1);
    }
    shot = d.capture();
    keep(shot, "two_channel_live");
    expectDrawnByPartsAsWhole(d, shot, "2CH");
    const sp::TwoChannelLayout tl = sp::twoChannelLayout(d.layout().page, 11 * 1.2 + 12);
    const UIRect spectrum0{tl.channel0.x, tl.channel0.y, tl.channel0.w, 0.35 * tl.channel0.h};
    EXPECT_GT(pixelsWhere(shot, spectrum0, [&](const std::uint8_t* p) { return near(p, trace, 40); }), static_cast<int>(spectrum0.w / 2))
        << "channel 0's spectrum trace";
}

// A new sky on XCORR and new rows of the 2CH waterfalls come in several times a second: the
// pictures are copied into the window, not shaded from textures (on a software rasteriser each
// such frame cost several): the sky not at all, a waterfall only in its new rows.
TEST(SignalPagesE2E, NewSkiesAndWaterfallRowsAreCopiedIntoTheWindowNotShaded) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    DisplayEngine& e = *d.app().engine();
    // Frames with new data before each until the page has drawn `where` again 15 times (it
    // takes the data on its own clock, not every frame), counted from the sixth frame on; the
    // most pixels shaded in a frame from then on. The clock bound only guards a hang: reached,
    // the test fails.
    const auto busiestFrame = [&](const UIRect& where, const std::function<void(int)>& feed) {
        constexpr int kRedraws = 15, kFirstFrames = 5;
        std::int64_t most = 0;
        int redraws = 0, frames = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (; redraws < kRedraws && std::chrono::steady_clock::now() < limit; ++frames) {
            feed(frames);
            d.frames(1);
            if (frames < kFirstFrames) continue;
            most = std::max(most, ImGuiDraw::shadedImagePixels());
            redraws += redrawnWithin(d, where);
        }
        EXPECT_EQ(redraws, kRedraws) << "drawn again " << redraws << " times in " << frames << " frames";
        return most;
    };

    ASSERT_TRUE(openXCorrPage(d));
    constexpr int g = DisplayEngine::xcorrGridSize;
    const UIRect page = d.layout().page;
    const sp::XCorrScene sc = sp::xcorrScene(sp::xcorrInputs(d.state(), e), page.w, page.h, sp::measureBaked);
    const UIRect square{page.x + sc.square.x, page.y + sc.square.y, sc.square.w, sc.square.h};
    std::int64_t skies = 0;
    const std::int64_t sky = busiestFrame(square, [&](int f) {
        std::vector<float> image(static_cast<std::size_t>(g * g), 0.001f);
        image[static_cast<std::size_t>((20 + f % 20) * g + 40 + f % 30)] = 1;
        e.tesmer4CHXCorrImage = image;
        e.tesmer4CHXCorrVersion += 1;
        ++skies;
    });
    EXPECT_EQ(sky, 0) << "pixels of the sky shaded in a frame, over " << skies << " new skies";

    d.state().source = SourceType::pavlix2CH;
    d.frames(3);
    ASSERT_TRUE(clickTab(d, DisplayMode::pavlix2ch));
    const sp::TwoChannelLayout tl = sp::twoChannelLayout(d.layout().page, 11 * 1.2 + 12);
    const std::int64_t rows = busiestFrame(tl.channel0, [&](int f) {
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<float> s(256);
            for (std::size_t k = 0; k < s.size(); ++k) s[k] = -90 + 40 * std::sin(0.05f * static_cast<float>(k) + 0.3f * static_cast<float>(f + ch));
            e.pavlix2CHDisplaySpectra[static_cast<std::size_t>(ch)] = s;
        }
        e.pavlix2CHDisplayVersion += 1;
    });
    EXPECT_LT(rows, tl.channel0.w * tl.channel0.h / 10) << "pixels of the waterfalls shaded in a frame";
}

// The pages whose pictures are kept between frames and moved by a copy as rows (or CONTINUUM's
// columns) come in, and the aux column's waterfall beside a page: the display mode and the
// source that bring each up, and a part of the window drawn again only when the picture moved.
struct KeptPicturePage {
    const char* name;
    DisplayMode mode;
    SourceType source;
    bool auxColumn;
    UIRect (*picture)(const WindowLayout&);
};
const KeptPicturePage kKeptPicturePages[] = {
    {"2CH", DisplayMode::pavlix2ch, SourceType::pavlix2CH, false,
     [](const WindowLayout& l) {
         // Below the spectrum's top 35 % (and its trace's edge).
         const UIRect c = sp::twoChannelLayout(l.page, 11 * 1.2 + 12).channel0;
         return UIRect{c.x, c.y + 0.35 * c.h + 2, c.w, 0.65 * c.h - 2};
     }},
    {"AUDIO", DisplayMode::audio, SourceType::testSignal, false,
     [](const WindowLayout& l) { return sp::audioLayout(l.page).waterfall; }},
    {"4CH", DisplayMode::tesmer4ch, SourceType::tesmer4CH, false,
     [](const WindowLayout& l) { return GridPage::bands(GridPage::cells(l.page)[0]).waterfall; }},
    {"CONTINUUM", DisplayMode::continuum, SourceType::testSignal, false,
     [](const WindowLayout& l) { return UIRect{l.page.x, l.page.y, l.page.w, l.page.h - ContinuumPage::barHeight}; }},
    {"aux column", DisplayMode::spectrum, SourceType::testSignal, true,
     [](const WindowLayout& l) { return AuxViews::quarters(l.auxColumn.value_or(UIRect{}))[2]; }},
};

// New data for every picture of the table: 2CH's and 4CH's spectra as the engine publishes
// them, the demodulated audio's spectrum (AUDIO and the aux column); CONTINUUM takes the test
// signal's power on its own.
void feedKeptPictures(AppDriver& d, int f) {
    DisplayEngine& e = *d.app().engine();
    const auto spectrum = [f](std::size_t n, int k0) {
        std::vector<float> s(n);
        for (std::size_t k = 0; k < n; ++k)
            s[k] = -90 + 40 * std::sin(0.05f * static_cast<float>(k) + 0.3f * static_cast<float>(f + k0));
        return s;
    };
    for (std::size_t ch = 0; ch < 2; ++ch) e.pavlix2CHDisplaySpectra[ch] = spectrum(256, static_cast<int>(ch));
    e.pavlix2CHDisplayVersion += 1;
    for (std::size_t ch = 0; ch < 4; ++ch) e.tesmer4CHDisplaySpectra[ch] = spectrum(1024, static_cast<int>(ch));
    e.tesmer4CHDisplayVersion += 1;
    d.state().auxAudioSpectrum = spectrum(512, 0);
}

// With new rows every frame and no resizing, at two window sizes: every frame drawn by parts
// in which the picture moved equals the same frame drawn whole, over many such frames, so that
// nothing a copy gets wrong can pile up unseen.
TEST(SignalPagesE2E, KeptPicturesMovedByACopyStayTheFrameDrawnWhole) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.app().keepFramesForChecks(true);
    constexpr int kChecks = 16, kMovesBetween = 2;
    int fed = 0;
    for (const auto& [w, h] : {std::pair{1400, 900}, std::pair{1920, 1080}}) {
        SDL_SetWindowSize(d.app().window(), w, h);
        ASSERT_TRUE(runUntil(d, [&] { return d.layout().statusStrip.w == w; })) << w << " x " << h;
        for (const KeptPicturePage& p : kKeptPicturePages) {
            SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(w) + " x " + std::to_string(h));
            d.state().source = p.source;
            d.state().showAuxPanel = p.auxColumn;
            d.frames(2);
            d.state().displayMode = p.mode;
            d.frames(2);
            ASSERT_EQ(d.state().displayMode.get(), p.mode);
            const UIRect where = p.picture(d.layout());
            ASSERT_GT(where.w * where.h, 0);
            // Frames drawn by parts in which the picture moved, counted until kChecks of them
            // were compared (a few moves apart, so that what copies do adds up in between). The
            // clock only guards a hang: reached, the test fails.
            int checks = 0, moves = 0, worst = 0;
            bmtest::FrameDifference first;
            const auto moved = [&] { return d.app().lastFrameDrawnByParts() && redrawnWithin(d, where); };
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
            while (checks < kChecks && std::chrono::steady_clock::now() < limit) {
                feedKeptPictures(d, fed++);
                if (moves < kMovesBetween) {
                    d.frames(1);
                    moves += moved();
                    continue;
                }
                const Image shot = d.capture();
                if (!moved()) continue;
                const bmtest::FrameDifference diff = bmtest::differenceFromWhole(d, shot);
                if (diff.pixels && !first.pixels) first = diff;
                worst = std::max(worst, static_cast<int>(diff.pixels));
                ++checks;
                moves = 0;
            }
            EXPECT_EQ(checks, kChecks);
            EXPECT_EQ(worst, 0) << "pixels unlike the frame drawn whole, first at (" << first.x << ", " << first.y << ")";
        }
    }
    d.state().showAuxPanel = false;
}

// Light grey pixels (text in the muted label colour) within a rectangle.
int greyTextPixels(const Image& img, double x0, double y0, double x1, double y1) {
    int n = 0;
    for (double y = y0; y < y1; y += 1)
        for (double x = x0; x < x1; x += 1) {
            const auto* p = img.at(x, y);
            if (brightness(p) > 180 && std::abs(p[0] - p[1]) < 24 && std::abs(p[1] - p[2]) < 24) ++n;
        }
    return n;
}

TEST(SignalPagesE2E, AudioWaterfallSaysItWaitsUntilDemodDataArrive) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    writeToneWAV(d.home() + "/tone.wav", 48000, 6, 1000);
    d.frames(3);
    ASSERT_TRUE(clickTab(d, DisplayMode::audio));
    d.frames(3);
    // The middle of the waterfall, where its waiting text is centred (the picture fills from the top).
    const sp::AudioLayout l = sp::audioLayout(d.layout().page);
    const double cx = l.waterfall.x + l.waterfall.w / 2, cy = l.waterfall.y + l.waterfall.h / 2;
    const auto textThere = [&](const Image& img) { return greyTextPixels(img, cx - 160, cy - 9, cx + 160, cy + 9); };
    Image shot = d.capture();
    keep(shot, "audio_page_waiting");
    EXPECT_GT(textThere(shot), 40) << "no waiting text on the waterfall before any demodulated audio";
    EXPECT_TRUE(d.state().auxAudioSpectrum.get().empty());

    // The recording demodulated: with the first rows the text goes.
    ASSERT_NO_FATAL_FAILURE(playFromSourcePanel(d, "tone.wav"));
    d.state().activePanel = std::nullopt;  // the panel slides away (0.2 s) off the page
    runUntil(d, [] { return false; }, std::chrono::milliseconds(400));
    d.state().switchDemodMode(DemodMode::usb);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().auxAudioSpectrum.get().size() >= 8; }));
    d.frames(2);
    shot = d.capture();
    keep(shot, "audio_page_first_rows");
    EXPECT_EQ(textThere(shot), 0) << "the waiting text stays after demodulated audio arrived";
}

// The turbo entry nearest to a pixel's colour: how far below the peak the sky is there.
int turboIndexOf(const std::uint8_t* p) {
    static const ColormapTable lut = ColormapLUT::turbo();
    int best = 0;
    double bestD = 1e9;
    for (int k = 0; k < 256; ++k) {
        const auto& e = lut[static_cast<std::size_t>(k)];
        const double d = std::pow(e.r * 255 - p[0], 2) + std::pow(e.g * 255 - p[1], 2) + std::pow(e.b * 255 - p[2], 2);
        if (d < bestD) bestD = d, best = k;
    }
    return best;
}

// Where the sky picture is hottest (screen points), scanning the square inside the horizon.
// Point it at the simulated 4-channel receiver to find the direction it puts its source in.
struct SkyPeak {
    double x, y;
    int index;
};
SkyPeak skyPeak(const Image& img, const UIRect& square) {
    SkyPeak best{0, 0, -1};
    const double cx = square.x + square.w / 2, cy = square.y + square.h / 2, r = square.w * 0.43;
    for (double y = cy - r; y <= cy + r; y += 2)
        for (double x = cx - r; x <= cx + r; x += 2) {
            if (std::hypot(x - cx, y - cy) > r) continue;
            const int k = turboIndexOf(img.at(x, y));
            if (k > best.index) best = {x, y, k};
        }
    return best;
}

TEST(SignalPagesE2E, XCorrAndTwoChannelViewsShowTheEngineFields) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    DisplayEngine& e = *d.app().engine();
    ASSERT_TRUE(openXCorrPage(d)) << "XCORR is offered for the 4-channel source";

    // A source at image row 32, column 96: up and to the right of the zenith.
    constexpr int g = DisplayEngine::xcorrGridSize;
    std::vector<float> image(static_cast<std::size_t>(g * g));
    for (int row = 0; row < g; ++row)
        for (int col = 0; col < g; ++col)
            image[static_cast<std::size_t>(row * g + col)] =
                0.001f + std::exp(-static_cast<float>((row - 32) * (row - 32) + (col - 96) * (col - 96)) / 18.0f);
    e.tesmer4CHXCorrImage = image;
    e.tesmer4CHXCorrVersion += 1;
    e.tesmer4CHBaselineMags = {1, 0.95f, 0.8f, 0.75f, 0.5f, 0.2f};
    e.tesmer4CHBaselinePhases = {12.34f, -5, 0, 90, -90, 180};
    const UIRect page = d.layout().page;
    const sp::XCorrScene sc = sp::xcorrScene(sp::xcorrInputs(d.state(), e), page.w, page.h, sp::measureBaked);
    const UIRect square{page.x + sc.square.x, page.y + sc.square.y, sc.square.w, sc.square.h};
    // The sky is rebuilt by the clock (15 times a second), not by the frame: looked for over
    // frames, however fast they come.
    Image shot;
    runUntil(d, [&] { return skyPeak(shot = d.capture(), square).index > 200; });
    keep(shot, "xcorr_view");

    const SkyPeak p = skyPeak(shot, square);
    EXPECT_GT(p.index, 200);
    EXPECT_NEAR(p.x, square.x + square.w * 96 * 2.0 / 127 / 2, square.w * 0.04);
    EXPECT_NEAR(p.y, square.y + square.h * 32 * 2.0 / 127 / 2, square.h * 0.04);
    EXPECT_LT(turboIndexOf(shot.at(square.x + square.w * 0.55, square.y + square.h * 0.8)), 40) << "30 dB down is the bottom";
    EXPECT_EQ(brightness(shot.at(square.x + 3, square.y + 3)), 0) << "outside the horizon";
    // The list row of the strongest baseline is green, the weakest red.
    const auto hasColour = [&](double x0, double y0, const std::function<bool(const std::uint8_t*)>& test) {
        for (double y = y0; y < y0 + 12; y += 1)
            for (double x = x0; x < x0 + 150; x += 1)
                if (test(shot.at(x, y))) return true;
        return false;
    };
    EXPECT_TRUE(hasColour(page.x + 12, page.bottom() - 78, [](const std::uint8_t* q) { return q[1] > 150 && q[0] < 120; }));
    EXPECT_TRUE(hasColour(page.x + 232, page.bottom() - 46, [](const std::uint8_t* q) { return q[0] > 150 && q[1] < 120; }));

    // RANGE, the wheel for REF, then RESET: engine emptied, the picture stays.
    const auto clickButton = [&](sp::XCorrButton b) {
        const UIRect r = sp::xcorrScene(sp::xcorrInputs(d.state(), e), page.w, page.h, sp::measureBaked)
                             .buttons[static_cast<std::size_t>(b)];
        d.click(page.x + r.x + r.w / 2, page.y + r.y + r.h / 2);
    };
    clickButton(sp::XCorrButton::range);
    EXPECT_FLOAT_EQ(d.state().xcorrDbRange.get(), 40);
    d.wheel(square.x + square.w / 2, square.y + square.h / 2, -1);
    EXPECT_FLOAT_EQ(d.state().xcorrDbRef.get(), -5);
    clickButton(sp::XCorrButton::reset);
    EXPECT_GT(e.tesmer4CHXCorrBlankFrames, 100);
    EXPECT_TRUE(e.tesmer4CHXCorrImage.empty());
    EXPECT_EQ(e.tesmer4CHBaselineMags, std::vector<float>(6, 0.0f));
    d.frames(5);
    shot = d.capture();
    EXPECT_GT(skyPeak(shot, square).index, 200) << "the last picture stays until a new image";

    // 2CH: each channel's spectrum and waterfall from the engine's spectra, and the strip.
    d.state().source = SourceType::pavlix2CH;
    d.frames(3);
    ASSERT_TRUE(clickTab(d, DisplayMode::pavlix2ch)) << "2CH is offered for the 2-channel source";
    for (int c = 0; c < 2; ++c) {
        e.pavlix2CHDisplaySpectra[static_cast<std::size_t>(c)] = std::vector<float>(256, -100);
        e.pavlix2CHDisplaySpectra[static_cast<std::size_t>(c)][c == 0 ? 64 : 192] = -5;
    }
    d.state().pavlix2CHBaselineMag = 0.95f;
    d.state().pavlix2CHBaselinePhase = 12.34f;
    const sp::TwoChannelLayout tl = sp::twoChannelLayout(page, 11 * 1.2 + 12);
    // A new spectrum each frame until both waterfalls show their bins (rows come by the clock,
    // not by the frame): what is checked below, looked for over frames.
    const auto bothDrawn = [&](const Image& img) {
        for (int c = 0; c < 2; ++c) {
            const UIRect r = c == 0 ? tl.channel0 : tl.channel1;
            const double wfTop = r.y + 0.35 * r.h;
            const auto colX = [&](int bin) { return r.x + r.w * (bin + 0.5) / 256; };
            const int mine = c == 0 ? 64 : 192, other = c == 0 ? 192 : 64;
            if (meanBrightness(img, colX(mine), wfTop + 1, wfTop + 10) <= meanBrightness(img, colX(other), wfTop + 1, wfTop + 10) + 60 ||
                brightPixels(img, r.x + r.w * mine / 255.0, r.y + 2, r.y + 0.35 * r.h * 0.5, 150) <= 2)
                return false;
        }
        return true;
    };
    runUntil(d, [&] {
        e.pavlix2CHDisplayVersion += 1;
        return bothDrawn(shot = d.capture());
    });
    keep(shot, "two_channel_view");
    for (int c = 0; c < 2; ++c) {
        const UIRect r = c == 0 ? tl.channel0 : tl.channel1;
        const double wfTop = r.y + 0.35 * r.h;
        const auto colX = [&](int bin) { return r.x + r.w * (bin + 0.5) / 256; };
        const int mine = c == 0 ? 64 : 192, other = c == 0 ? 192 : 64;
        EXPECT_GT(meanBrightness(shot, colX(mine), wfTop + 1, wfTop + 10), meanBrightness(shot, colX(other), wfTop + 1, wfTop + 10) + 60)
            << "channel " << c;
        // The spectrum's peak reaches the top 10 % of its area at the channel's own bin only.
        EXPECT_GT(brightPixels(shot, r.x + r.w * mine / 255.0, r.y + 2, r.y + 0.35 * r.h * 0.5, 150), 2) << c;
        EXPECT_EQ(brightPixels(shot, r.x + r.w * other / 255.0, r.y + 0.35 * r.h * 0.2, r.y + 0.35 * r.h * 0.5, 150), 0) << c;
    }
    // |V| 0.95: the strip's magnitude and phase in green.
    bool green = false;
    for (double y = tl.strip.y; y < tl.strip.bottom(); y += 1)
        for (double x = tl.strip.x; x < tl.strip.x + 300; x += 1)
            if (const auto* q = shot.at(x, y); q[1] > 150 && q[0] < 120 && q[2] < 150) green = true;
    EXPECT_TRUE(green);
}

// The XCORR page in the window of the default size, 1400 × 900 (a page of 1270 × 467): the UV
// panel stands above the baseline list, not over it or the control row. Read back: the panel is
// drawn where the model puts it; below it, the left edge where its outline ran is dark, and in
// the band of the list rows every lit pixel is a row's own green (no outline, cross or uv point
// of a panel among them). The buttons there still answer clicks.
TEST(SignalPagesE2E, XCorrPageAtTheDefaultSizeKeepsThePanelsOffTheListAndTheControls) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    DisplayEngine& e = *d.app().engine();
    ASSERT_TRUE(openXCorrPage(d)) << "XCORR is offered for the 4-channel source";
    const UIRect page = d.layout().page;
    ASSERT_EQ(page.h, 467) << "the default window";
    e.tesmer4CHBaselineMags = std::vector<float>(6, 1.0f);  // six green rows
    e.tesmer4CHBaselinePhases = std::vector<float>(6, 0.0f);
    d.frames(10);
    const Image shot = d.capture();
    keep(shot, "xcorr_default_size");

    const sp::XCorrScene sc = sp::xcorrScene(sp::xcorrInputs(d.state(), e), page.w, page.h, sp::measureBaked);
    ASSERT_GT(sc.uvPanel.w, 0) << "the UV panel has room";
    EXPECT_LE(sc.uvPanel.bottom(), page.h - 96) << "above the list";
    // The UV plot's centre point (white at half opacity) is on screen where the model has it.
    const double pcx = page.x + sc.uvPanel.x + sc.uvPanel.w / 2, pcy = page.y + sc.uvPanel.y + 20 + (sc.uvPanel.h - 34) / 2;
    EXPECT_GT(brightness(shot.at(pcx, pcy)), 3 * 90) << "the UV panel is drawn";

    const double listTop = page.bottom() - 96;
    int lit = 0, foreign = 0;
    for (double y = listTop; y < page.bottom(); y += 1) {
        if (brightness(shot.at(page.x + 4.5, y)) > 45) ++foreign;  // a panel's left outline
        if (y < page.bottom() - 78 || y >= page.bottom() - 34) continue;
        for (double x = page.x; x < page.x + 400; x += 1) {
            const std::uint8_t* q = shot.at(x, y);
            if (brightness(q) <= 60) continue;
            ++lit;
            if (!(q[1] > q[0] + 20 && q[1] > q[2] + 20)) ++foreign;
        }
    }
    EXPECT_GT(lit, 500) << "the rows are drawn";
    EXPECT_EQ(foreign, 0) << "nothing of a panel in the list or the control row";

    const UIRect spacing = sc.buttons[static_cast<std::size_t>(sp::XCorrButton::spacing)];
    d.click(page.x + spacing.x + spacing.w / 2, page.y + spacing.y + spacing.h / 2);
    EXPECT_FLOAT_EQ(d.state().xcorrSpacingLambda.get(), 0.55f);
}

}  // namespace
}  // namespace bm
