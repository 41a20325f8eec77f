// The source panel in the whole program, headless, as a person uses it: open SRC, pick the
// 1-channel receiver, type the simulator's address, CONNECT, see the tone in the spectrum,
// STOP; then pick the IQ file source, open a recording through the browser and play it, and
// open a damaged one.
#include "app/application.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "engine/service_control.h"
#include "files/wav_header.h"
#include "platform/socket.h"
#include "receiver_sim/receiver_sim.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "ui/analysis/tesmer4ch_grid_view.h"
#include "ui/source/source_panel.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/toolbar.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <optional>
#include <thread>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::keep;
using bmtest::runUntil;
using bmtest::clickSourceRow;
using bmtest::openSourcePanel;
using bmtest::typeIntoSourceRow;
using bmtest::sourcePanel;
using bmtest::Image;

// Mean brightness of a column strip of `r` around x.
double strip(const Image& img, const UIRect& r, double x) {
    double sum = 0;
    int n = 0;
    for (double y = r.y + 2; y < r.bottom() - 2; y += 1)
        for (double dx = -1; dx <= 1; dx += 1) {
            const auto* p = img.at(x + dx, y);
            sum += p[0] + p[1] + p[2];
            ++n;
        }
    return n ? sum / n : 0;
}

// A 16-bit stereo WAV of our own writer's form: a tone `toneHz` off the centre.
void writeWAV(const std::string& path, double rate, double seconds, double toneHz) {
    const auto header = makeWAVHeader(static_cast<uint32_t>(rate), 10e6, currentTimeRecord());
    const auto frames = static_cast<std::int64_t>(rate * seconds);
    std::vector<std::int16_t> data(2 * frames);
    for (std::int64_t k = 0; k < frames; ++k) {
        const double ph = 2 * std::numbers::pi * toneHz * static_cast<double>(k) / rate;
        data[2 * k] = static_cast<std::int16_t>(8000 * std::cos(ph));
        data[2 * k + 1] = static_cast<std::int16_t>(8000 * std::sin(ph));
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

TEST(SourcePanelE2E, ConnectTheSimulatedReceiverThenPlayARecording) {
    sim::ReceiverSimConfig c;
    c.model = sim::SimModel::tesmer;
    c.streamData = true;
    sim::ReceiverSim rx(c);
    ASSERT_TRUE(rx.start());

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    writeWAV(d.home() + "/tone.wav", 48000, 3, 6000);
    std::ofstream(d.home() + "/damaged.wav", std::ios::binary) << "RIFF\x24\0\0\0WAVEfmt nonsense";
    d.frames(5);

    ASSERT_NE(openSourcePanel(d), nullptr) << "SRC shows no source panel";
    ASSERT_TRUE(clickSourceRow(d, "source:Tesmer 1CH"));
    EXPECT_EQ(d.state().source.get(), SourceType::tesmer);

    // The address typed into its row: click, clear, type, Enter.
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(rx.port())));
    EXPECT_EQ(d.state().tesmerIP.get(), "127.0.0.1");
    ASSERT_EQ(d.state().tesmerPort.get(), rx.port());
    // One Rate tap: 5 MS/s to 2 MS/s.
    ASSERT_TRUE(clickSourceRow(d, "row:Rate"));
    EXPECT_EQ(d.state().tesmerSampleRateIndex.get(), 8);

    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    EXPECT_FALSE(d.state().activePanel.get().has_value()) << "CONNECT closes the panel";
    ASSERT_TRUE(runUntil(d, [&] { return d.state().tesmerConnectionState.get() == TesmerConnectionState::streaming(); }))
        << d.state().tesmerConnectionState.get().description();

    // The simulator's carrier sits 100 kHz above the centre: the spectrum and waterfall are
    // brightest in that column. How many frames the waterfall needs for that depends on how
    // fast the samples come in and frames are drawn, so look until it shows.
    const WindowLayout l = d.layout();  // a copy: the layout is made anew each frame
    ASSERT_TRUE(l.spectrumPane.has_value());
    const UIRect pane = *l.spectrumPane;
    const double cf = d.state().centerFrequency.get(), span = d.state().span.get();
    const auto xOf = [&](double hz) { return pane.x + pane.w * ((hz - (cf - span / 2)) / span); };
    const auto toneStandsOut = [&](const Image& img) {
        for (const auto& r : {l.spectrumPane, l.waterfallPane}) {
            if (!r) continue;
            const double tone = strip(img, *r, xOf(cf + 100e3));
            for (double off : {-600e3, -300e3, 350e3, 600e3})
                if (!(tone > strip(img, *r, xOf(cf + off)) + 3)) return false;
        }
        return true;
    };
    Image shot;
    runUntil(d, [&] { return toneStandsOut(shot = d.capture()); }, std::chrono::seconds(30));
    keep(shot, "source_streaming");
    for (const auto& r : {l.spectrumPane, l.waterfallPane}) {
        if (!r) continue;
        const double tone = strip(shot, *r, xOf(cf + 100e3));
        for (double off : {-600e3, -300e3, 350e3, 600e3}) EXPECT_GT(tone, strip(shot, *r, xOf(cf + off)) + 3) << off;
    }

    // STOP from the panel.
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    EXPECT_EQ(d.state().tesmerConnectionState.get().kind(), TesmerConnectionState::Kind::disconnected);

    // The IQ file: open the recording through the browser and play it.
    ASSERT_TRUE(clickSourceRow(d, "source:IQ File (WAV/SigMF/.wv)"));
    ASSERT_TRUE(clickSourceRow(d, "button:OPEN FILE"));
    d.frames(2);
    ASSERT_TRUE(clickSourceRow(d, "browser:tone.wav")) << "the browser starts in the home folder";
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
    EXPECT_EQ(d.state().wavSampleRate.get(), 48000);
    d.frames(2);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));  // PLAY
    EXPECT_EQ(d.state().wavPlaybackState.get(), WAVPlaybackState::playing());
    EXPECT_FALSE(d.state().activePanel.get().has_value());
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavCurrentFrame.get() > 0; }));
    EXPECT_TRUE(d.state().isRunning.get());

    // A damaged recording: the error line under OPEN FILE, in red.
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));  // STOP
    ASSERT_TRUE(clickSourceRow(d, "button:OPEN FILE"));
    d.frames(2);
    ASSERT_TRUE(clickSourceRow(d, "browser:damaged.wav"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get().kind() == WAVPlaybackState::Kind::error; }));
    EXPECT_EQ(d.state().wavPlaybackState.get().message(), "Failed to open WAV file");
    d.frames(3);
    shot = d.capture();
    keep(shot, "source_file_error");
    const auto it = sourcePanel(d)->hitRects().find("error");
    ASSERT_NE(it, sourcePanel(d)->hitRects().end());
    bool red = false;
    for (double y = it->second.y; y < it->second.bottom(); y += 1)
        for (double x = it->second.x + 16; x < it->second.x + 120; x += 1) {
            const auto* p = shot.at(x, y);
            if (p[0] > 180 && p[1] < 120 && p[2] < 120) red = true;
        }
    EXPECT_TRUE(red) << "no red error text";
}

struct UnreadableFile {
    const char* name;
    const char* message;
};

void PrintTo(const UnreadableFile& f, std::ostream* os) { *os << f.name; }

class FailedOpenE2E : public ::testing::TestWithParam<UnreadableFile> {};

// A file that cannot be read, opened over tone.wav, says why in red and leaves tone.wav open with
// its rows and PLAY above the error: PLAY plays it, as RUN would.
TEST_P(FailedOpenE2E, PlayAboveTheErrorPlaysTheFileThatStaysOpen) {
    const UnreadableFile broken = GetParam();
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    writeWAV(d.home() + "/tone.wav", 48000, 3, 6000);
    std::ofstream(d.home() + "/" + broken.name, std::ios::binary) << "not a recording at all, just text";
    d.frames(5);
    const auto open = [&](const std::string& name) {
        ASSERT_TRUE(clickSourceRow(d, "button:OPEN FILE"));
        d.frames(2);
        ASSERT_TRUE(clickSourceRow(d, "browser:" + name));
    };
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:IQ File (WAV/SigMF/.wv)"));
    ASSERT_NO_FATAL_FAILURE(open("tone.wav"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
    ASSERT_NO_FATAL_FAILURE(open(broken.name));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get().kind() == WAVPlaybackState::Kind::error; }));
    EXPECT_EQ(d.state().wavPlaybackState.get().message(), broken.message);
    d.frames(2);
    {
        const auto& rects = sourcePanel(d)->hitRects();
        ASSERT_EQ(rects.count("row:File"), 1u) << "tone.wav's rows went";
        ASSERT_EQ(rects.count("button:connect"), 1u) << "no PLAY";
        ASSERT_EQ(rects.count("error"), 1u) << "no error line";
        EXPECT_LE(rects.at("button:connect").bottom(), rects.at("error").y) << "PLAY is not above the error";
    }
    keep(d.capture(), "source_failed_open_play");

    bmtest::LogCapture log;
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));  // PLAY
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavCurrentFrame.get() > 0; })) << d.state().wavPlaybackState.get().message();
    EXPECT_EQ(d.state().wavPlaybackState.get(), WAVPlaybackState::playing());
    EXPECT_TRUE(d.state().isRunning.get());
    EXPECT_EQ(d.state().wavFilePath.get(), "tone.wav");
    EXPECT_EQ(log.count("WAVFilePlayer: Playback started"), 1);
    EXPECT_FALSE(d.state().activePanel.get().has_value()) << "PLAY closes the panel";

    // tone.wav's 6 kHz tone in the spectrum: its column brighter than those beside it.
    const WindowLayout l = d.layout();
    ASSERT_TRUE(l.spectrumPane.has_value());
    const UIRect pane = *l.spectrumPane;
    const double cf = d.state().centerFrequency.get(), span = d.state().span.get();
    const auto xOf = [&](double hz) { return pane.x + pane.w * ((hz - (cf - span / 2)) / span); };
    const auto toneShows = [&](const Image& img) {
        const double tone = strip(img, pane, xOf(cf + 6000));
        for (double off : {-12000.0, -6000.0, 12000.0, 18000.0})
            if (!(tone > strip(img, pane, xOf(cf + off)) + 3)) return false;
        return true;
    };
    Image shot;
    EXPECT_TRUE(runUntil(d, [&] { return toneShows(shot = d.capture()); })) << "the tone is not in the spectrum";
    keep(shot, "source_failed_open_playing");
}

INSTANTIATE_TEST_SUITE_P(WAVAndBIQ, FailedOpenE2E,
                         ::testing::Values(UnreadableFile{"damaged.wav", "Failed to open WAV file"},
                                           UnreadableFile{"damaged.biq", "Failed to open .biq file"}),
                         [](const ::testing::TestParamInfo<UnreadableFile>& i) {
                             return std::string(i.param.name) == "damaged.wav" ? std::string("WAV") : std::string("BIQ");
                         });

// A port nobody holds now, for a server whose port is a setting.
std::uint16_t freeTcpPort() {
    std::string error;
    std::optional<TcpListener> l = TcpListener::listen(*parseIPv4("127.0.0.1"), 0, error);
    return l ? l->port() : 0;
}

// The receiver program killed mid-stream (SIGKILL: no goodbye, the kernel closes its sockets):
// the program notices at once, the source panel shows the error, and /api/status, read by curl,
// no longer says it runs.
TEST(SourcePanelE2E, AReceiverKilledMidStreamIsSeenAtOnce) {
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0"});
    const std::uint16_t simPort = rx.waitForPort();
    ASSERT_NE(simPort, 0) << rx.output();

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    AppState& a = d.state();
    const std::uint16_t webPort = freeTcpPort();
    ASSERT_NE(webPort, 0);
    a.webServerPort = webPort;
    a.webServerEnabled = true;
    d.app().engine()->serviceControl().startWebServer(a);  // as the settings panel's switch does
    a.tesmerIP = std::string("127.0.0.1");
    a.tesmerPort = simPort;
    d.frames(5);
    auto status = [&] {
        // The server answers through the main thread: frames go on while curl waits.
        bmtest::ChildProcess curl({"curl", "-s", "--max-time", "20", "http://127.0.0.1:" + std::to_string(webPort) + "/api/status"});
        runUntil(d, [&] { return curl.done(); }, std::chrono::seconds(30));
        return curl.output();
    };

    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:Tesmer 1CH"));
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return a.tesmerConnectionState.get() == TesmerConnectionState::streaming(); }))
        << a.tesmerConnectionState.get().description();
    EXPECT_NE(status().find("\"isRunning\":true"), std::string::npos);

    rx.signal(SIGKILL);
    ASSERT_TRUE(runUntil(d, [&] { return a.tesmerConnectionState.get().isError(); }, std::chrono::seconds(30)))
        << a.tesmerConnectionState.get().description();
    // The closed control link says it (a silent stream would read "Device lost").
    EXPECT_EQ(a.tesmerConnectionState.get().message(), "Connection closed by device");
    EXPECT_FALSE(a.isRunning.get());
    const std::string after = status();
    EXPECT_NE(after.find("\"isRunning\":false"), std::string::npos) << after;

    // The panel says so where the person looks.
    ASSERT_NE(openSourcePanel(d), nullptr);
    d.frames(3);
    keep(d.capture(), "source_lost");
    EXPECT_EQ(a.tesmerConnectionState.get().message(), "Connection closed by device") << "still the error, not streaming";
}

// A source picked in the panel takes the centre rule with it at once: from the listener (whose
// band may start anywhere) at a 10 MHz span and a 0.5 MHz centre, picking the 1-channel receiver
// (whose band may not reach below 0 Hz) raises the centre to half the span, the demodulator
// with it in centre tuning, before any connect; picking the listener again keeps it there.
TEST(SourcePanelE2E, PickingASourceRaisesACentreItsBandWouldTakeBelowZero) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    AppState& a = d.state();
    d.frames(3);
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:VRT Receiver"));
    ASSERT_EQ(a.source.get(), SourceType::vrtReceiver);
    a.sampleRate = 10e6;
    a.span = 10e6;
    a.tuningMode = TuningMode::center;
    a.centerFrequency = 0.5e6;
    a.demodFrequency = 0.5e6;
    d.frames(2);
    ASSERT_EQ(a.centerFrequency.get(), 0.5e6) << "the listener's band may start below 0 Hz";

    ASSERT_NE(bmtest::showSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:Tesmer 1CH"));
    EXPECT_EQ(a.source.get(), SourceType::tesmer);
    EXPECT_EQ(a.centerFrequency.get(), 5e6);
    EXPECT_EQ(a.demodFrequency.get(), 5e6);
    EXPECT_EQ(a.span.get(), 10e6);
    EXPECT_EQ(a.tesmerConnectionState.get().kind(), TesmerConnectionState::Kind::disconnected) << "nothing connects";
    d.frames(2);
    EXPECT_EQ(a.centerFrequency.get(), 5e6);

    ASSERT_NE(bmtest::showSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:VRT Receiver"));
    EXPECT_EQ(a.centerFrequency.get(), 5e6);
}

// The 4-channel coherent receiver from the panel: every channel's spectrum shows its own carrier
// (the simulator puts channel c's carrier one channel step above channel c - 1's), and the
// cross-correlation image is computed while that page is shown.
TEST(SourcePanelE2E, FourChannelCoherentReceiverShowsEachChannelsSignal) {
    sim::ReceiverSimConfig c;
    c.model = sim::SimModel::tesmer;
    c.streamData = true;
    c.channelStepHz = 100e3;
    sim::ReceiverSim rx(c);
    ASSERT_TRUE(rx.start());
    ASSERT_LE(rx.port(), 65532);

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:Tesmer 4CH Coherent"));
    EXPECT_EQ(d.state().source.get(), SourceType::tesmer4CH);
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(rx.port())));
    ASSERT_EQ(d.state().tesmerPort.get(), rx.port());
    // 1 MS/s: this mode's table at the rate index the 1-channel receiver used for 5 MS/s.
    for (int i = 0; i < 13 && d.state().tesmerSampleRateIndex.get() != 7; ++i) ASSERT_TRUE(clickSourceRow(d, "row:Rate"));
    ASSERT_EQ(d.state().tesmerSampleRateIndex.get(), 7);

    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().tesmer4CHConnectionState.get() == TesmerConnectionState::streaming(); }))
        << d.state().tesmer4CHConnectionState.get().description();
    EXPECT_EQ(d.state().sampleRate.get(), 1e6);

    // The four channel spectra belong to the 4-channel page (and the cross-correlation page).
    d.state().displayMode = DisplayMode::tesmer4ch;
    DisplayEngine& engine = *d.app().engine();
    const auto version = engine.tesmer4CHDisplayVersion;
    ASSERT_TRUE(runUntil(d, [&] { return engine.tesmer4CHDisplayVersion > version + 30; }));
    const double span = d.state().span.get();
    ASSERT_GT(span, 0);
    for (int ch = 0; ch < 4; ++ch) {
        const auto& spectrum = engine.tesmer4CHDisplaySpectra[static_cast<std::size_t>(ch)];
        ASSERT_EQ(spectrum.size(), 256u) << "channel " << ch;
        const auto peak = std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin();
        const double offset = sim::channelSignal(rx.config(), ch).offsetHz;
        const double expected = (offset + span / 2) / span * 256.0;
        EXPECT_NEAR(static_cast<double>(peak), expected, 3.0) << "channel " << ch;
        // The other channels' carriers are not in this channel.
        for (int other = 0; other < 4; ++other) {
            if (other == ch) continue;
            const double at = (sim::channelSignal(rx.config(), other).offsetHz + span / 2) / span * 256.0;
            EXPECT_GT(spectrum[static_cast<std::size_t>(peak)], spectrum[static_cast<std::size_t>(std::lround(at))] + 20)
                << "channel " << ch << " shows channel " << other << "'s carrier";
        }
    }
    EXPECT_TRUE(runUntil(d, [&] {
        const auto p = d.state().tesmer4CHPacketsReceived.get();
        return std::all_of(p.begin(), p.end(), [](std::int64_t v) { return v > 0; });
    }));

    d.state().displayMode = DisplayMode::xcorr;
    const auto images = engine.tesmer4CHXCorrVersion;
    EXPECT_TRUE(runUntil(d, [&] { return engine.tesmer4CHXCorrVersion > images + 5; }));
    EXPECT_EQ(engine.tesmer4CHXCorrImage.size(), 16384u);

    // STOP from the panel (the 4-channel CONNECT leaves it open).
    d.state().displayMode = DisplayMode::spectrum;
    ASSERT_NE(showSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    d.frames(2);
    EXPECT_EQ(d.state().tesmer4CHConnectionState.get().kind(), TesmerConnectionState::Kind::disconnected);
    EXPECT_TRUE(runUntil(d, [&] { return !rx.snapshot().streaming; }));
}

// The 4-channel interleaved receiver set to packets longer than 512 vectors (514, 8,240 bytes
// here), with the simulator as a program of its own: the 4CH page shows each channel's own
// carrier, its panes count packets and no drops, and the status line counts transforms.
TEST(SourcePanelE2E, FourChannelInterleavedLongPacketsShowEachChannelsSignalWithoutDrops) {
    bmtest::SimProcess rx({"--model", "tesmer", "--port", "0", "--vectors", "514"});
    const std::uint16_t port = rx.waitForPort();
    ASSERT_NE(port, 0) << rx.output();
    bmtest::LogCapture log;
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "source:Tesmer 4CH Interleaved"));
    ASSERT_EQ(d.state().source.get(), SourceType::tesmer4CHInterleaved);
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(port)));
    ASSERT_EQ(d.state().tesmerPort.get(), port);
    // 1 MS/s per channel.
    for (int i = 0; i < 11 && d.state().tesmer4CHISampleRateIndex.get() != 7; ++i) ASSERT_TRUE(clickSourceRow(d, "row:Rate"));
    ASSERT_EQ(d.state().tesmer4CHISampleRateIndex.get(), 7);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().tesmer4CHIConnectionState.get() == TesmerConnectionState::streaming(); }, std::chrono::seconds(30)))
        << d.state().tesmer4CHIConnectionState.get().description() << "\n" << rx.output();
    EXPECT_EQ(d.state().sampleRate.get(), 1e6);
    EXPECT_TRUE(log.contains("TesmerInterleavedReceiver: First packet — 514 vectors (514 samples/ch), 8240 bytes"))
        << log.all();

    // SRC again closes the panel, which lies over the right-hand channels; then the 4CH page by
    // the v key, as a person reaches it.
    ASSERT_TRUE(bmtest::clickToolbarButton(d, "SRC"));
    ASSERT_TRUE(runUntil(d, [&] { return !d.state().activePanel.get().has_value(); }));
    for (int i = 0; i < 20 && d.state().displayMode.get() != DisplayMode::tesmer4ch; ++i) d.key(SDLK_v);
    ASSERT_EQ(d.state().displayMode.get(), DisplayMode::tesmer4ch);
    DisplayEngine& engine = *d.app().engine();
    const auto version = engine.tesmer4CHDisplayVersion;
    ASSERT_TRUE(runUntil(d, [&] { return engine.tesmer4CHDisplayVersion > version + 30; }))
        << "no spectra from the four rings";
    ASSERT_TRUE(runUntil(d, [&] { return d.state().fftRate.get() > 0 && d.state().tesmer4CHIPacketsReceived.get() > 100; }))
        << d.state().fftRate.get() << " FFT/s, " << d.state().tesmer4CHIPacketsReceived.get() << " packets, "
        << d.state().tesmer4CHIPacketsDropped.get() << " dropped";

    const double span = d.state().span.get();
    ASSERT_GT(span, 0);
    for (int ch = 0; ch < 4; ++ch) {
        const auto& spectrum = engine.tesmer4CHDisplaySpectra[static_cast<std::size_t>(ch)];
        ASSERT_EQ(spectrum.size(), 256u) << "channel " << ch;
        const auto peak = std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin();
        const double expected = (sim::channelSignal(sim::ReceiverSimConfig{}, ch).offsetHz + span / 2) / span * 256.0;
        EXPECT_NEAR(static_cast<double>(peak), expected, 3.0) << "channel " << ch << " does not show its own carrier";
    }

    // What the panes show: a trace in every spectrum and the packet counter without a drop
    // count (a drop turns the counter red and adds "Nd").
    const WindowLayout l = d.layout();
    const auto cells = GridPage::cells(l.page);
    const auto rings = GridPage::channelRings(d.state(), &engine);
    auto tracePixels = [](const bmtest::Image& img, const UIRect& r) {
        int n = 0;
        for (double y = r.y + 1; y < r.bottom() - 1; y += 2)
            for (double x = r.x + 1; x < r.right() - 1; x += 2) {
                const auto* p = img.at(x, y);
                n += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 40;
            }
        return n;
    };
    // Pixels of the counter's corner in the red of a drop count, and in its usual dim white.
    auto counterPixels = [](const bmtest::Image& img, const UIRect& cell, bool red) {
        int n = 0;
        for (double y = cell.y + 2; y < cell.y + 18; y += 0.5)
            for (double x = cell.right() - 110; x < cell.right() - 1; x += 0.5) {
                const auto* p = img.at(x, y);
                const int r = p[0], g = p[1], b = p[2];
                if (red)
                    n += r > 150 && g < 0.4 * r && b < 0.4 * r;
                else
                    n += r > 60 && std::abs(r - g) < 12 && std::abs(g - b) < 12;
            }
        return n;
    };
    bmtest::Image shot = d.capture();
    const bool drawn = runUntil(d, [&] {
        shot = d.capture();
        for (const auto& cell : cells)
            if (tracePixels(shot, GridPage::bands(cell).spectrum) <= 20 || counterPixels(shot, cell, false) == 0) return false;
        return true;
    });
    keep(shot, "interleaved_514");
    ASSERT_TRUE(drawn) << "the four panes are not all drawn";
    for (int ch = 0; ch < 4; ++ch) {
        const auto& cell = cells[static_cast<std::size_t>(ch)];
        ASSERT_NE(rings[static_cast<std::size_t>(ch)], nullptr);
        IQRingBuffer& ring = *rings[static_cast<std::size_t>(ch)];
        EXPECT_GT(ring.packetsReceived(), 100) << "channel " << ch;
        EXPECT_EQ(ring.packetsDropped(), 0) << "channel " << ch;
        EXPECT_EQ(GridPage::counters(ring.packetsReceived(), ring.packetsDropped()).text.find('d'), std::string::npos);
        EXPECT_EQ(counterPixels(shot, cell, true), 0) << "channel " << ch << "'s counter shows drops in red";
    }
    EXPECT_EQ(d.state().tesmer4CHIPacketsDropped.get(), 0);
    EXPECT_GT(d.state().fftRate.get(), 0);

    ASSERT_NE(showSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    d.frames(2);
    EXPECT_EQ(d.state().tesmer4CHIConnectionState.get().kind(), TesmerConnectionState::Kind::disconnected);
}

}  // namespace
}  // namespace bm
