// A device source in the whole program, headless, as a person uses it: the PlutoSDR's saved
// address points at an IIOD server on loopback; open SRC, pick PlutoSDR, CONNECT, see its
// samples become the displayed spectrum, STOP.
#include "app/application.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "fake_iiod/fake_iiod.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/source/source_panel.h"
#include "ui/window/main_window.h"
#include "ui/window/toolbar.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::runUntil;
using bmtest::clickSourceRow;
using bmtest::openSourcePanel;
using bmtest::sourcePanel;

// READBUF answers of an AM carrier `carrierHz` off the centre, its level swung ±80 % by a 1 kHz
// tone, at `rate`; the samples run on from one answer to the next.
tools::FakeIIOD::ReadbufHook amCarrier(double rate, double carrierHz) {
    auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
    return [=](int, int bytes) -> std::optional<std::string> {
        const int n = bytes & ~3;
        std::string out = std::to_string(n) + "\n00000003\n";
        std::uint64_t k = next->fetch_add(static_cast<std::uint64_t>(n / 4));
        for (int i = 0; i < n / 4; ++i, ++k) {
            const double t = static_cast<double>(k) / rate;
            const double a = 1200 * (1 + 0.8 * std::cos(2 * std::numbers::pi * 1000 * t));
            const double ph = 2 * std::numbers::pi * std::fmod(carrierHz * t, 1.0);
            for (double v : {a * std::cos(ph), a * std::sin(ph)}) {
                const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
                out += static_cast<char>(u & 0xff);
                out += static_cast<char>(u >> 8);
            }
        }
        return out;
    };
}

// The frequency of the strongest bin of the demodulator's audio spectrum (0 … its top).
double audioPeakHz(const AppState& a) {
    const auto& s = a.auxAudioSpectrum.get();
    if (s.size() < 8) return -1;
    const auto peak = std::max_element(s.begin() + 2, s.end());
    return static_cast<double>(peak - s.begin()) * a.auxAudioMaxFreq.get() / static_cast<double>(s.size());
}

TEST(DeviceSourceE2E, ConnectThePlutoFromTheSourcePanel) {
    tools::FakeIIOD iiod;
    ASSERT_TRUE(iiod.start());

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    // The saved settings of the device: its address and a centre below its range.
    d.state().plutoIP = std::string("127.0.0.1");
    d.state().plutoPort = iiod.port();
    d.state().plutoSampleRateIndex = 2;
    d.frames(5);
    DisplayEngine& engine = *d.app().engine();

    ASSERT_NE(openSourcePanel(d), nullptr) << "SRC shows no source panel";
    ASSERT_TRUE(clickSourceRow(d, "source:PlutoSDR (CDC-NCM mode)"));
    EXPECT_EQ(d.state().source.get(), SourceType::plutoSDR);
    d.state().centerFrequency = 50e6;
    const std::vector<float> before = engine.spectrumBuffer;

    ASSERT_TRUE(clickSourceRow(d, "button:connect")) << "the panel offers no CONNECT for the PlutoSDR";
    EXPECT_EQ(d.state().centerFrequency.get(), 70e6) << "the connect limits the centre to the device's range";
    ASSERT_TRUE(runUntil(d, [&] { return d.state().plutoConnectionState.get() == TesmerConnectionState::streaming(); }))
        << d.state().plutoConnectionState.get().description();
    EXPECT_TRUE(d.state().isRunning.get());
    EXPECT_EQ(d.state().sampleRate.get(), 2e6);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().plutoSamplesReceived.get() > 0; }));

    // The display shows the device's samples: the server's sawtooth pattern puts strong lines
    // into the spectrum, far above its floor, where the test signal was before. (How many frames
    // that takes depends on how fast the samples arrive: wait for it.)
    const auto lineAboveFloor = [&] {
        std::vector<float> sorted(engine.spectrumBuffer);
        std::sort(sorted.begin(), sorted.end());
        return !sorted.empty() && sorted.back() - sorted[sorted.size() / 2] > 20.f;
    };
    runUntil(d, [&] { return engine.spectrumBuffer != before && lineAboveFloor(); }, std::chrono::seconds(30));
    const std::vector<float>& now = engine.spectrumBuffer;
    ASSERT_FALSE(now.empty());
    EXPECT_NE(now, before);
    std::vector<float> sorted(now);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GT(sorted.back() - sorted[sorted.size() / 2], 20.f);
    if (const char* dir = std::getenv("BM_SHOT_DIR")) AppDriver::savePNG(d.capture(), std::string(dir) + "/pluto_streaming.png");

    // STOP from the panel: the source and its ring are gone.
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    d.frames(3);
    EXPECT_EQ(d.state().plutoConnectionState.get().kind(), TesmerConnectionState::Kind::disconnected);
    EXPECT_EQ(engine.activeRingBuffer(d.state()), nullptr);
    EXPECT_EQ(d.state().plutoDeviceName.get(), "");
}

// A PlutoSDR saved with its centre below its range (10.3 MHz) and AM on 200 kHz above it: the
// start raises the centre to 70 MHz and the demodulator with it, so it demodulates the carrier
// 200 kHz above the new centre (the 1 kHz tone comes out), never 60 MHz outside the band; the
// page sees both in the band, and a tune from it below the range leaves both there.
TEST(DeviceSourceE2E, APlutoSavedBelowItsRangeDemodulatesInsideTheBand) {
    tools::FakeIIOD iiod;
    iiod.setReadbufHook(amCarrier(2e6, 200e3));
    ASSERT_TRUE(iiod.start());
    const std::uint16_t web = bmtest::freeLoopbackPort(SOCK_STREAM);
    ASSERT_NE(web, 0);
    bmtest::LogCapture log;
    AppDriver d("offscreen", {{"settingsSaved", true},
                              {"source", "PlutoSDR"},
                              {"plutoIP", "127.0.0.1"},
                              {"plutoPort", iiod.port()},
                              {"plutoSampleRateIndex", 2},
                              {"centerFrequency", 10.3e6},
                              {"tuningMode", "demod"},
                              {"demodFrequency", 10.5e6},
                              {"demodMode", "AM"},
                              {"showAuxPanel", true},
                              {"webServerEnabled", true},
                              {"webServerPort", web}});
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    AppState& a = d.state();
    EXPECT_EQ(a.centerFrequency.get(), 70e6);
    EXPECT_EQ(a.demodFrequency.get(), 70.2e6) << "the demodulator moves with the centre";

    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return a.plutoConnectionState.get() == TesmerConnectionState::streaming(); }))
        << a.plutoConnectionState.get().description();
    ASSERT_TRUE(runUntil(d, [&] { return log.count("DemodProcessor: Started") > 0; })) << log.all();
    EXPECT_EQ(log.count("DemodProcessor: Started — offset 200000 Hz, rate 2000000 Hz"), 1) << log.all();
    EXPECT_EQ(log.count("demodulator offset"), 0) << log.all();
    // The demodulated audio is the carrier's tone.
    ASSERT_TRUE(runUntil(d, [&] { return std::fabs(audioPeakHz(a) - 1000) < 100; }, std::chrono::seconds(30)))
        << "audio peak at " << audioPeakHz(a) << " Hz";

    const auto curl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-s", "--max-time", "20"});
        bmtest::ChildProcess c(args);
        runUntil(d, [&] { return c.done(); }, std::chrono::seconds(30));
        return c.output();
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(web);
    auto status = nlohmann::json::parse(curl({base + "/api/status"}), nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["centerFrequency"].get<double>(), 70e6);
    EXPECT_EQ(status["demodFrequency"].get<double>(), 70.2e6);

    // A tune from the page below the range: both at the raised centre.
    const std::string reply = curl({"-H", "Content-Type: application/json", "-d", "{\"frequency\":10200000}", base + "/api/freq"});
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    ASSERT_TRUE(runUntil(d, [&] { return a.demodFrequency.get() != 70.2e6; }));
    d.frames(3);
    EXPECT_EQ(a.centerFrequency.get(), 70e6);
    EXPECT_EQ(a.demodFrequency.get(), 70e6);
    status = nlohmann::json::parse(curl({base + "/api/status"}), nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["centerFrequency"].get<double>(), 70e6);
    EXPECT_EQ(status["demodFrequency"].get<double>(), 70e6);
}

}  // namespace
}  // namespace bm
