// The engine's side of the USB receiver sub-panels against the stand-ins (stub librtlsdr and
// libuhd, the fake USB bus): the device searches and what they report, their place behind a
// connect of the same source, and live settings that reach a streaming device from its own
// thread while the caller goes on.
#include "engine/control/device_sources.h"
#include "engine/display_engine.h"

#include "sources/devices/b210_connection.h"
#include "sources/devices/rtl_sdr_connection.h"
#include "sources/devices/rtl_sdr_library.h"
#include "sources/devices/uhd_library.h"
#include "sources/usb/fake_usb_transport.h"
#include "sources/usb/fx3_boot.h"
#include "sources/usb/fx3_radio.h"
#include "sources/usb/r8600_connection.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/frame_loop.h"
#include "support/program.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace bm {
namespace {

using namespace std::chrono_literals;
using Kind = TesmerConnectionState::Kind;
using Bytes = std::vector<std::uint8_t>;

// Wires a DisplayEngine to the stub libraries and the fake bus. The test body plays the main
// thread: what the engine posts to MainQueue takes effect only when a frame drains it, so a test
// has to run frames before it looks at a result.
class UsbReceiversTest : public test::StoreTest {
protected:
    UsbReceiversTest() : s(store()), engine(nullptr) {
        // The queue is shared by the whole process; tasks left by an earlier test would otherwise
        // run in this test's first frame.
        MainQueue::shared().clear();
        auto& d = engine.deviceSources().devices;
        d.ringCapacity = 1 << 20;
        d.usb = [this] { return usb; };
        d.rtlsdr = &rtl;
        d.uhd = &uhd;
        FX3RadioConfig c;
        c.numBuffers = 4;
        c.bufferBytes = 8192;
        c.maxBacklogBlocks = 64;
        d.krelbyRadio = c;
        s.isRunning = false;
        rtlReset = reinterpret_cast<void (*)()>(dlsym(rtl.handle, "stub_rtlsdr_reset"));
        rtlValue = reinterpret_cast<long (*)(int)>(dlsym(rtl.handle, "stub_rtlsdr_value"));
        rtlSetterWasCaller = reinterpret_cast<int (*)()>(dlsym(rtl.handle, "stub_rtlsdr_setter_was_caller"));
        // The stub keeps its values in the library, so without a reset a gain set by an earlier
        // test could satisfy a later one. dlsym gives null for a missing symbol, hence the check.
        if (rtlReset) rtlReset();
    }
    ~UsbReceiversTest() override {
        // Shutdown needs both the engine and the state alive, so it runs here, before the members
        // are destroyed. Tasks still queued afterwards are dropped, since they could refer to
        // either.
        engine.shutdown(s);
        MainQueue::shared().clear();
    }

    // One frame drains the queue and then ticks the device sources, repeated until done() holds or
    // the time is up.
    bool runFrames(const std::function<bool()>& done, std::chrono::milliseconds timeout = 8000ms) {
        const auto frame = [this] {
            MainQueue::shared().drain();
            engine.deviceSourcesTick(s);
        };
        return bmtest::runFrames(frame, done, timeout);
    }
    // A connection that settles in some other state is noticed only when the timeout runs out.
    bool reaches(SourceType kind, Kind k) {
        return runFrames([&] { return s.connectionStateOf(kind)->get().kind() == k; });
    }
    // Runs a search to its completion on the main queue.
    template <typename R>
    std::optional<R> searched(const std::function<void(std::function<void(R)>)>& start) {
        // Stays empty if no answer came in time, which keeps a search that never reported apart
        // from one that reported an empty list.
        std::optional<R> got;
        start([&](R r) { got = std::move(r); });
        runFrames([&] { return got.has_value(); });
        return got;
    }

    // Members are destroyed in reverse order, so the engine and the state go before the bus and
    // the libraries that the engine points to. Keep these declared first.
    std::shared_ptr<bmtest::FakeUsbTransport> usb = std::make_shared<bmtest::FakeUsbTransport>();
    RTLSDRLibrary rtl{STUB_RTLSDR_FULL};
    UHDLibrary uhd{STUB_UHD_FULL};
    void (*rtlReset)() = nullptr;
    long (*rtlValue)(int) = nullptr;
    int (*rtlSetterWasCaller)() = nullptr;
    AppState s;
    DisplayEngine engine;
};

TEST_F(UsbReceiversTest, SearchesReportWhatIsAttached) {
    ASSERT_TRUE(rtl.isAvailable && uhd.isAvailable);
    const auto b210 = searched<std::vector<B210DiscoveredDevice>>([&](auto done) { engine.findB210Devices(done); });
    ASSERT_TRUE(b210);
    ASSERT_EQ(b210->size(), 2u);
    EXPECT_EQ((*b210)[0].serial, "31B92DE");
    EXPECT_EQ((*b210)[0].name, "MyB210");

    const auto sticks = searched<std::vector<RTLSDRDiscoveredDevice>>([&](auto done) { engine.findRTLSDRDevices(done); });
    ASSERT_TRUE(sticks);
    ASSERT_EQ(sticks->size(), 1u);
    EXPECT_EQ((*sticks)[0].index, 0);
    EXPECT_EQ((*sticks)[0].product, "RTL2838UHIDIR");
    EXPECT_EQ((*sticks)[0].serial, "00000001");

    // With both ids on the bus, the streaming one wins and a single radio is listed, not two.
    const struct {
        std::vector<std::uint16_t> present;
        std::vector<std::pair<std::string, bool>> radios;
    } r8600[] = {
        {{}, {}},
        {{R8600Usb::pidLoader}, {{"IC-R8600 (needs firmware)", true}}},
        {{R8600Usb::pidLoader, R8600Usb::pidStream}, {{"IC-R8600", false}}},
    };
    for (const auto& c : r8600) {
        usb->present_.clear();
        for (auto pid : c.present) usb->setPresent(pid, true);
        const auto found = searched<std::vector<R8600DiscoveredDevice>>([&](auto done) { engine.findR8600Devices(done); });
        ASSERT_TRUE(found);
        std::vector<std::pair<std::string, bool>> radios;
        for (const auto& r : *found) radios.emplace_back(r.productName, r.needsFirmware);
        // The number of ids present (0, 1 or 2) tells which case failed.
        EXPECT_EQ(radios, c.radios) << c.present.size();
    }

    // The same precedence holds here: a running device hides a bootloader. In the comparison below
    // an empty optional equals no state, so a search without an answer fails as well.
    const struct {
        std::vector<std::uint16_t> present;
        FX3DeviceState state;
    } fx3[] = {{{}, FX3DeviceState::absent},
               {{FX3::pidBootloader}, FX3DeviceState::bootloader},
               {{FX3::pidBootloader, FX3::pidRunning}, FX3DeviceState::running}};
    for (const auto& c : fx3) {
        usb->present_.clear();
        for (auto pid : c.present) usb->setPresent(pid, true);
        EXPECT_EQ(searched<FX3DeviceState>([&](auto done) { engine.checkKrelbyDevice(done); }), c.state);
    }
}

TEST_F(UsbReceiversTest, MissingLibrariesGiveEmptySearchesAndTheProgramGoesOn) {
    // Static because the engine keeps these pointers until the fixture's destructor, which runs
    // after the test body's locals are gone.
    static RTLSDRLibrary missingRtl("libbm-no-such-rtlsdr.so.0");
    static UHDLibrary missingUhd("libbm-no-such-uhd.so.0");
    engine.deviceSources().devices.rtlsdr = &missingRtl;
    engine.deviceSources().devices.uhd = &missingUhd;
    EXPECT_FALSE(engine.usbLibrary(SourceType::b210).available);
    EXPECT_FALSE(engine.usbLibrary(SourceType::rtlSDR).available);
    const auto b210 = searched<std::vector<B210DiscoveredDevice>>([&](auto done) { engine.findB210Devices(done); });
    ASSERT_TRUE(b210);
    EXPECT_TRUE(b210->empty());
    const auto sticks = searched<std::vector<RTLSDRDiscoveredDevice>>([&](auto done) { engine.findRTLSDRDevices(done); });
    ASSERT_TRUE(sticks);
    EXPECT_TRUE(sticks->empty());
    // No open connection: a live setting says so instead of reaching anything.
    EXPECT_FALSE(engine.setUsbLive(UsbLiveSetting::rtlsdrGainTenths, 100));
    EXPECT_FALSE(engine.setUsbLive(UsbLiveSetting::r8600RFGain, 100));
}

// A search of a source whose connect is still talking to the device waits for that connect.
TEST_F(UsbReceiversTest, ASearchWaitsForTheConnectOfTheSameSource) {
    usb->setPresent(FX3::pidRunning, true);
    usb->controlInReply[FX3::TESTFX3] = {0x02, 0, 0, 0};
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // Blocks the thread that makes the control transfer until the test releases it. Since release
    // stays true, later transfers pass straight through.
    usb->onControlOut = [&](const bmtest::ControlRecord&) {
        std::unique_lock l(m);
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        return UsbStatus::ok;
    };
    s.source = SourceType::krelby;
    // This has to return while the transfer is held: the release comes from this same thread
    // further down, so a connect that talked to the device here would deadlock.
    engine.connectKrelby(s);
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return held; })) << "the connect never reached the device";
    }
    std::optional<FX3DeviceState> got;
    engine.checkKrelbyDevice([&](FX3DeviceState st) { got = st; });
    // Gives a search that wrongly ran in parallel 300 ms to answer; the outcome is judged by got,
    // not by the return value.
    runFrames([&] { return got.has_value(); }, 300ms);
    EXPECT_FALSE(got) << "the search ran beside the connect";
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(runFrames([&] { return got.has_value(); }));
    EXPECT_EQ(*got, FX3DeviceState::running);
    // The handler refers to this test's mutex and flags, and the fixture's shutdown may still use
    // the bus after they are gone.
    usb->onControlOut = {};
}

TEST_F(UsbReceiversTest, RTLSDRLiveSettingsReachTheDongleFromItsReceiveThread) {
    ASSERT_TRUE(rtlValue && rtlSetterWasCaller);
    s.source = SourceType::rtlSDR;
    // Connecting with a gain of 90 makes sure that the 144 seen later came from the live call.
    s.rtlsdrManualGain = true;
    s.rtlsdrGainTenths = 90;
    engine.connectRTLSDR(s);
    ASSERT_TRUE(reaches(SourceType::rtlSDR, Kind::streaming)) << s.rtlsdrConnectionState.get().description();

    // The calls a tap on Gain, Bias Tee and Digital AGC makes.
    const long want = 144;  // one of the tuner's steps
    // True means only that a connection took the setting, not that the device has it, so the
    // values are polled below.
    EXPECT_TRUE(engine.setUsbLive(UsbLiveSetting::rtlsdrGainTenths, want));
    EXPECT_TRUE(engine.setUsbLive(UsbLiveSetting::rtlsdrBiasTee, 1));
    EXPECT_TRUE(engine.setUsbLive(UsbLiveSetting::rtlsdrAgc, 1));
    constexpr int gain = 4, agc = 5, bias = 6;
    ASSERT_TRUE(runFrames([&] { return rtlValue(gain) == want && rtlValue(agc) == 1 && rtlValue(bias) == 1; }))
        << rtlValue(gain) << " " << rtlValue(agc) << " " << rtlValue(bias);
    EXPECT_EQ(rtlSetterWasCaller(), 0) << "the dongle was set from the caller's thread";
    engine.disconnectRTLSDR(s);
}

TEST_F(UsbReceiversTest, R8600LiveSettingsAreQueuedAndTheCallerNeverWaits) {
    usb->setPresent(R8600Usb::pidStream, true);
    s.source = SourceType::icR8600;
    engine.connectR8600(s);
    ASSERT_TRUE(reaches(SourceType::icR8600, Kind::streaming)) << s.r8600ConnectionState.get().description();
    // The condition is never met, so this runs for the full 50 ms and lets writes left over from
    // the connect go out before the record is cleared.
    runFrames([] { return false; }, 50ms);
    {
        // With the bus held, a call that wrote on the caller's thread could not return.
        auto held = usb->hold();
        held.bulkOuts.clear();
        EXPECT_TRUE(engine.setUsbLive(UsbLiveSetting::r8600AttenDB, 20));
        EXPECT_TRUE(engine.setUsbLive(UsbLiveSetting::r8600RFGain, 255));
        EXPECT_TRUE(held.bulkOuts.empty());
    }
    // The values travel as decimal digits, two to a byte: 20 becomes 0x20, and 255 becomes 0x02
    // 0x55.
    const Bytes atten{0xFE, 0xFE, 0x96, 0xE0, 0x11, 0x20, 0xFD, 0xFF};
    const Bytes gain{0xFE, 0xFE, 0x96, 0xE0, 0x14, 0x02, 0x02, 0x55, 0xFD, 0xFF};
    const auto sent = [&](const Bytes& b) {
        const auto outs = usb->bulkOuts();
        return std::any_of(outs.begin(), outs.end(), [&](const auto& r) { return r.data == b; });
    };
    // The bus was released at the end of the block above, so the queued writes can now go out.
    // Their order, and other writes between them, do not matter.
    EXPECT_TRUE(runFrames([&] { return sent(atten) && sent(gain); }));
    engine.disconnectR8600(s);
}

}  // namespace
}  // namespace bm
