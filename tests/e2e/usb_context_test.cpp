// The IC-R8600 and the HF receiver on a fake libusb bus in the whole program, in this process,
// each started first while no thread can be had (the test hook, which libusb's own thread obeys
// on this bus): the USB transport is made then without its libusb context. Every start after says
// why it did not start, the thread's reason or libusb's own words, under the buttons, in the
// sub-panel and in the page's answer, never that the receiver is missing; once libusb can be
// initialised, RUN opens the receiver and it streams.
#include "app/application.h"
#include "engine/control/device_sources.h"
#include "engine/display_engine.h"
#include "engine/service_control.h"
#include "fake_libusb.h"
#include "platform/thread.h"
#include "sources/usb/fx3_boot.h"
#include "sources/usb/r8600_connection.h"
#include "sources/usb/usb_transport.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/program.h"
#include "support/web_requests.h"
#include "ui/frontpanel/front_panel.h"
#include "ui/source/source_panel.h"

#include <libusb-1.0/libusb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::has;
using namespace std::chrono_literals;

// The selected sub-panel's first row of this kind (and label), as a person reads it there.
std::optional<SrcRow> panelRow(AppDriver& d, SrcRowKind kind, const std::string& label = {}) {
    SourcePanel* panel = bmtest::showSourcePanel(d);
    if (!panel) return std::nullopt;
    d.frames(2);
    for (const auto& r : panel->model().rows())
        if (r.kind == kind && (label.empty() || r.label == label)) return r;
    return std::nullopt;
}

bool closeThePanel(AppDriver& d) {
    d.state().activePanel = std::nullopt;
    return bmtest::runUntil(d, [&] { return !bmtest::sourcePanel(d); });
}

struct Receiver {
    SourceType source;
    std::uint16_t vid, pid;
    SrcRowKind liveKind;  // a row its sub-panel shows only while it streams
    std::string liveLabel;
};

TEST(UsbContextE2E, AUsbReceiverStartedWhileLibusbCouldHaveNoThreadSaysWhyAndALaterRunOpensIt) {
    bmtest::FakeLibusb libusb;  // outlives the program's devices
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    const auto web = static_cast<std::uint16_t>(bmtest::freeTcpPort());
    ASSERT_NE(web, 0);
    d.state().webServerPort = web;
    d.state().webServerEnabled = true;
    d.app().engine()->serviceControl().startWebServer(d.state());  // as the settings switch does
    d.frames(3);
    const std::string noThread(kNoThreadReason);
    const std::string libusbError = "libusb could not be initialised: Other error";

    const Receiver receivers[] = {{SourceType::icR8600, R8600Usb::vid, R8600Usb::pidStream, SrcRowKind::info, "Device"},
                                  {SourceType::krelby, FX3::vid, FX3::pidRunning, SrcRowKind::countLine, "DSP Backlog"}};
    for (const Receiver& rx : receivers) {
        SCOPED_TRACE(displayName(rx.source));
        libusb.addDevice(rx.vid, rx.pid, std::string(displayName(rx.source)));
        const int contexts = libusb.contextsMade();
        // The IC-R8600 on the program's own transport; the HF receiver, which comes second, on
        // one made as that is, at its first use (the program's keeps the context it made).
        if (rx.source == SourceType::krelby)
            d.app().engine()->deviceSources().devices.usb = [made = std::shared_ptr<UsbTransport>()]() mutable {
                if (!made) made = makeLibusbTransport();
                return made;
            };
        ASSERT_NE(bmtest::openSourcePanel(d), nullptr);
        ASSERT_TRUE(bmtest::clickSourceRow(d, "source:" + std::string(displayName(rx.source))));
        ASSERT_TRUE(closeThePanel(d));
        const auto [runX, runY] = bmtest::frontPanelButton(d, 1, 0);
        const auto& state = *d.state().connectionStateOf(rx.source);

        // RUN while no thread can be had: the transport is made now, without libusb.
        refuseThreadsForTesting(true);
        d.click(runX, runY);
        const bool refused = bmtest::runUntil(d, [&] { return state.get().isError(); });
        refuseThreadsForTesting(false);
        ASSERT_TRUE(refused) << state.get().description();
        d.frames(2);
        EXPECT_EQ(state.get(), TesmerConnectionState::error(noThread)) << state.get().description();
        EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), noThread);
        EXPECT_GT(bmtest::redUnderTheButtons(d), 50) << "the reason is not on the main window";

        // Threads again, but libusb fails its own way: the page's start is answered with its
        // words, and the sub-panel shows them.
        libusb.failInit(LIBUSB_ERROR_OTHER);
        const std::string reply = bmtest::run(web, "start", &d);
        libusb.failInit(0);
        EXPECT_TRUE(has(reply, "409 Conflict")) << reply;
        EXPECT_TRUE(has(reply, "{\"error\":\"" + libusbError + "\"}")) << reply;
        const std::optional<SrcRow> error = panelRow(d, SrcRowKind::errorLine);
        ASSERT_TRUE(error) << "the sub-panel shows no error";
        EXPECT_EQ(error->label, libusbError);
        ASSERT_TRUE(closeThePanel(d));

        // No thread again (the page's route needs none of its own): the thread's reason.
        refuseThreadsForTesting(true);
        const std::string page = bmtest::run(web, "start", &d);
        refuseThreadsForTesting(false);
        EXPECT_TRUE(has(page, "409 Conflict")) << page;
        EXPECT_TRUE(has(page, "{\"error\":\"" + noThread + "\"}")) << page;
        EXPECT_EQ(state.get(), TesmerConnectionState::error(noThread)) << state.get().description();
        EXPECT_EQ(libusb.contextsMade(), contexts);

        // libusb can be initialised: RUN makes the context and opens the receiver, which streams.
        d.click(runX, runY);
        ASSERT_TRUE(bmtest::runUntil(d, [&] { return state.get() == TesmerConnectionState::streaming(); }, 30s))
            << state.get().description();
        d.frames(2);
        EXPECT_EQ(bmtest::frontPanel(d)->runRefusal(), "");
        EXPECT_EQ(libusb.contextsMade(), contexts + 1);
        EXPECT_TRUE(has(bmtest::status(web, &d), "\"isRunning\":true"));
        EXPECT_TRUE(panelRow(d, rx.liveKind, rx.liveLabel)) << "the sub-panel shows no " << rx.liveLabel;
        bmtest::keep(d.capture(), rx.source == SourceType::icR8600 ? "r8600_opened_after_the_limit" : "krelby_opened_after_the_limit");

        d.app().engine()->stopSource(rx.source, d.state());
        d.frames(2);
        EXPECT_EQ(libusb.openDevices(), 0);
        ASSERT_TRUE(closeThePanel(d));
    }
    d.app().engine()->deviceSources().shutdown();  // the receivers' devices closed while the bus is there
}

}  // namespace
}  // namespace bm
