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

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::runUntil;
using bmtest::clickSourceRow;
using bmtest::openSourcePanel;
using bmtest::sourcePanel;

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

}  // namespace
}  // namespace bm
