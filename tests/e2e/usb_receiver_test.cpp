// A USB receiver in the whole program, headless, as a person sets it up: the RTL-SDR on the
// stub librtlsdr. Open SRC, pick RTL-SDR, type a device number, FIND, pick the listed stick,
// change the rate and the bias tee, CONNECT; then, while it streams, switch the digital AGC
// from the panel; the settings file keeps what was chosen.
#include "app/application.h"
#include "engine/control/device_sources.h"
#include "engine/display_engine.h"
#include "sources/devices/rtl_sdr_library.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/source/source_panel.h"
#include "ui/source/usb_subpanels.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::keep;
using bmtest::openSourcePanel;
using bmtest::typeIntoSourceRow;
using bmtest::runUntil;
using bmtest::sourcePanel;

std::string rowValue(AppDriver& d, const std::string& label) {
    for (const auto& r : sourcePanel(d)->model().rows())
        if (r.label == label && r.kind != SrcRowKind::source) return r.value;
    return "<absent>";
}

TEST(UsbReceiverE2E, FindPickSetUpAndConnectTheRTLSDR) {
    RTLSDRLibrary stub(STUB_RTLSDR_FULL);
    ASSERT_TRUE(stub.isAvailable);
    const auto value = reinterpret_cast<long (*)(int)>(dlsym(stub.handle, "stub_rtlsdr_value"));
    const auto reset = reinterpret_cast<void (*)()>(dlsym(stub.handle, "stub_rtlsdr_reset"));
    ASSERT_TRUE(value && reset);
    reset();
    constexpr int rate = 1, agc = 5, biasTee = 6;

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.app().engine()->deviceSources().devices.rtlsdr = &stub;
    d.frames(5);

    ASSERT_NE(openSourcePanel(d), nullptr) << "SRC shows no source panel";
    ASSERT_TRUE(clickSourceRow(d, "source:RTL-SDR (RTL2832U)"));
    ASSERT_EQ(d.state().source.get(), SourceType::rtlSDR);
    EXPECT_EQ(rowValue(d, "Driver"), stub.versionString);

    // A device number typed into its row.
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Device #", " 3 "));
    EXPECT_EQ(d.state().rtlsdrDeviceIndex.get(), 3);
    EXPECT_EQ(rowValue(d, "Device #"), "3");

    // FIND lists the attached stick; a tap on it chooses it.
    ASSERT_TRUE(clickSourceRow(d, "find"));
    ASSERT_TRUE(runUntil(d, [&] { return sourcePanel(d)->hitRects().count("device:0") == 1; })) << "no device listed";
    EXPECT_EQ(rowValue(d, "FIND"), "") << "the search has finished";
    EXPECT_EQ(rowValue(d, "#0 RTL2838UHIDIR"), "SN 00000001");
    ASSERT_TRUE(clickSourceRow(d, "device:0"));
    EXPECT_EQ(d.state().rtlsdrDeviceIndex.get(), 0);
    EXPECT_EQ(rowValue(d, "Device #"), "0");

    // Rate 2.048 MS/s to 250 kS/s, bias tee on.
    ASSERT_TRUE(clickSourceRow(d, "row:Rate"));
    EXPECT_EQ(rowValue(d, "Rate"), "250 kS/s");
    ASSERT_TRUE(clickSourceRow(d, "row:Bias Tee"));
    EXPECT_TRUE(d.state().rtlsdrBiasTee.get());
    d.frames(2);
    keep(d.capture(), "rtlsdr_subpanel");

    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    EXPECT_FALSE(d.state().activePanel.get().has_value()) << "CONNECT closes the panel";
    ASSERT_TRUE(runUntil(d, [&] { return d.state().rtlsdrConnectionState.get() == TesmerConnectionState::streaming(); }))
        << d.state().rtlsdrConnectionState.get().description();
    EXPECT_EQ(value(rate), 250000);
    EXPECT_EQ(value(biasTee), 1);
    EXPECT_EQ(d.state().sampleRate.get(), 250000);

    // While it streams: the panel shows the stick and STOP; the AGC switch reaches the dongle.
    ASSERT_NE(openSourcePanel(d), nullptr);
    EXPECT_EQ(rowValue(d, "Serial"), "00000001");
    EXPECT_EQ(sourcePanel(d)->model().buttonLabel(SourceType::rtlSDR), "STOP");
    ASSERT_TRUE(clickSourceRow(d, "row:Digital AGC"));
    EXPECT_TRUE(d.state().rtlsdrAgc.get());
    ASSERT_TRUE(runUntil(d, [&] { return value(agc) == 1; })) << "the AGC switch never reached the dongle";
    keep(d.capture(), "rtlsdr_streaming");

    const auto saved = d.savedSettings();
    EXPECT_EQ(saved.value("rtlsdrDeviceIndex", -1), 0);
    EXPECT_EQ(saved.value("rtlsdrSampleRateIndex", -1), 0);
    EXPECT_EQ(saved.value("rtlsdrBiasTee", false), true);
    EXPECT_EQ(saved.value("rtlsdrAgc", false), true);

    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    d.frames(3);
    EXPECT_EQ(d.state().rtlsdrConnectionState.get().kind(), TesmerConnectionState::Kind::disconnected);
}

}  // namespace
}  // namespace bm
