// The sub-panels' live settings through the real engine to the device stand-ins: a PlutoSDR's
// IIOD server and the remote-receiver server. A tap returns while the device still holds its
// answer, and the radio ends in the state of the last tap.
#include "engine/control/device_sources.h"
#include "engine/display_engine.h"
#include "fake_iiod/fake_iiod.h"
#include "hollowquest_server_sim.h"
#include "platform/dispatch.h"
#include "sources/remote/hollowquest_protocol.h"
#include "state/app_state.h"
#include "support/frame_loop.h"
#include "ui/source/source_panel_model.h"
#include "ui_fixture.h"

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

class NoDiscovery : public SourceDiscovery {
public:
    void tesmer(double, std::function<void(std::vector<TesmerDiscoveredDevice>)>) override {}
    void kolvane(double, std::optional<std::string>, std::function<void(std::vector<DiscoveredDevice>)>) override {}
};

class LiveSetterTest : public UIStateTest {
protected:
    LiveSetterTest() {
        MainQueue::shared().clear();
        auto& d = engine.deviceSources().devices;
        d.ringCapacity = 1 << 20;
        d.remoteAudio = {};
        d.remoteKeepalive = 60s;
    }
    ~LiveSetterTest() override {
        engine.shutdown(a);
        MainQueue::shared().clear();
    }
    // One frame of the program: the main queue, then the engine's per-frame calls. The bound is
    // for connects and exchanges over loopback on a loaded machine, under ThreadSanitizer too.
    bool runFrames(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
        const auto frame = [this] {
            MainQueue::shared().drain();
            engine.deviceSourcesTick(a);
        };
        return bmtest::runFrames(frame, done, timeout);
    }
    void tap(const std::string& label) {
        for (const auto& r : model.rows())
            if (r.label == label && r.kind == SrcRowKind::cycle) return r.action();
        ADD_FAILURE() << "no row " << label;
    }

    DisplayEngine engine{nullptr};
    FacadeSourceEngine calls{engine};
    NoDiscovery disc;
    SourcePanelModel model{a, calls, disc};
};

// The fake holds the answer to one gain-control write until the test lets it go (well inside
// the client's 2 s reply limit).
struct HeldAnswer {
    std::mutex lock;
    std::condition_variable cv;
    bool armed = false, entered = false, released = false;

    std::optional<std::string> hook(const std::string& line) {
        std::unique_lock l(lock);
        if (!armed || entered || line.find("gain_control_mode") == std::string::npos) return std::nullopt;
        entered = true;
        cv.notify_all();
        cv.wait_for(l, 1500ms, [&] { return released; });
        return std::nullopt;
    }
    bool waitEntered() {
        std::unique_lock l(lock);
        return cv.wait_for(l, 5s, [&] { return entered; });
    }
    void release() {
        std::lock_guard l(lock);
        released = true;
        cv.notify_all();
    }
};

TEST_F(LiveSetterTest, PlutoTapsReturnAtOnceAndTheRadioEndsInTheLastTappedState) {
    tools::FakeIIOD iiod;
    ASSERT_TRUE(iiod.start());
    a.source = SourceType::plutoSDR;
    a.plutoIP = std::string("127.0.0.1");
    a.plutoPort = iiod.port();
    a.plutoGainMode = std::string("manual");
    a.plutoGain = 50;
    engine.connectPluto(a);
    ASSERT_TRUE(runFrames([&] { return a.plutoConnectionState.get().kind() == Kind::streaming; }))
        << a.plutoConnectionState.get().description();
    ASSERT_TRUE(runFrames([&] { return engine.deviceSources().phase(SourceType::plutoSDR) == DeviceSourceControl::Phase::streaming; }));

    HeldAnswer held;
    iiod.setReplyHook([&](const std::string& line) { return held.hook(line); });
    iiod.clearCommands();
    {
        std::lock_guard l(held.lock);
        held.armed = true;
    }
    // AGC to fast_attack: its write reaches the radio, which does not answer yet.
    tap("AGC");
    ASSERT_TRUE(held.waitEntered()) << "the mode never reached the radio";
    // The frame loop goes on meanwhile: a Gain tap (mode manual, 55 dB) and another AGC tap.
    tap("Gain");
    tap("AGC");
    EXPECT_EQ(a.plutoGain.get(), 55);
    EXPECT_EQ(a.plutoGainMode.get(), "fast_attack");
    {
        std::lock_guard l(held.lock);
        EXPECT_FALSE(held.released) << "a tap waited for the radio";
    }
    held.release();

    // The taps made while one was in flight merge into the newest: the radio ends in AGC.
    const std::string last = "ad9361-phy/in/voltage0/gain_control_mode=fast_attack";
    ASSERT_TRUE(runFrames([&] {
        const auto w = iiod.writes();
        return std::count(w.begin(), w.end(), last) == 2;
    })) << "the last tap's mode never reached the radio";
    runFrames([] { return false; }, 300ms);
    const auto w = iiod.writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), last);

    // A Gain tap in AGC: the radio gets manual and the gain, in that order.
    iiod.setReplyHook({});
    tap("Gain");
    EXPECT_EQ(a.plutoGainMode.get(), "manual");
    ASSERT_TRUE(runFrames([&] {
        const auto v = iiod.writes();
        return !v.empty() && v.back() == "ad9361-phy/in/voltage0/hardwaregain=60.000000";
    }));
    const auto v = iiod.writes();
    EXPECT_EQ(v[v.size() - 2], "ad9361-phy/in/voltage0/gain_control_mode=manual");
}

TEST_F(LiveSetterTest, RemoteReceiverRFGainStepsReachTheServerWhileStreamingOnly) {
    HollowquestServerSim sim({});
    std::string error;
    ASSERT_TRUE(sim.start(0, error)) << error;
    a.source = SourceType::hollowquest;
    a.hollowquestIP = std::string("127.0.0.1");
    a.hollowquestPort = sim.port();
    a.demodMode = DemodMode::off;
    auto gainItems = [&] {
        const auto all = sim.receivedItems();
        return std::count_if(all.begin(), all.end(), [](std::uint32_t v) { return (v & 0xFFFF) == hlwq::itemRFGain; });
    };
    engine.connectHollowquest(a);
    ASSERT_TRUE(runFrames([&] { return a.hollowquestConnectionState.get().kind() == Kind::streaming; }))
        << a.hollowquestConnectionState.get().description();
    ASSERT_TRUE(runFrames([&] { return engine.deviceSources().remoteClient() != nullptr; }));
    // The stored step reaches the server some time after the client is up; then a while for a
    // second one to show, if the connect sent it twice.
    ASSERT_TRUE(runFrames([&] { return gainItems() >= 1; })) << "the connect sends no gain step";
    runFrames([] { return false; }, 200ms);
    const auto atConnect = gainItems();
    EXPECT_EQ(atConnect, 1) << "the connect sends the stored step once";

    tap("RF Gain");
    tap("RF Gain");
    EXPECT_EQ(a.hollowquestGainIndex.get(), 2);
    ASSERT_TRUE(runFrames([&] { return gainItems() == atConnect + 2; })) << gainItems();

    engine.disconnectHollowquest(a);
    runFrames([&] { return a.hollowquestConnectionState.get().kind() == Kind::disconnected; });
    tap("RF Gain");
    EXPECT_EQ(a.hollowquestGainIndex.get(), 3);
    runFrames([] { return false; }, 200ms);
    EXPECT_EQ(gainItems(), atConnect + 2);
}

}  // namespace
}  // namespace bm
