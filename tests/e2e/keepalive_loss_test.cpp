// The single-channel network receiver's keep-alive in the whole program: connected from the
// source panel to the receiver simulator, which then stops answering keep-alive requests (and
// only those, as a proxy in between might). Each request waits for the control connection's
// 5-s time-out; the next goes out as soon as it has failed, not at the timer's next 1-s slot,
// so the third miss comes three time-outs after the first unanswered request went out.
#include "app/application.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/log_capture.h"
#include "support/network_families.h"

#include "receiver_sim/receiver_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::runUntil;
using Kind = TesmerConnectionState::Kind;
using Clock = std::chrono::steady_clock;

TEST(KeepaliveLossE2E, ASilentReceiverIsDeclaredLostThreeTimeOutsAfterTheFirstMiss) {
    sim::ReceiverSimConfig c;
    c.model = sim::SimModel::pavlix;
    c.streamData = true;
    sim::ReceiverSim rx(c);
    ASSERT_TRUE(rx.start());

    bmtest::LogCapture log;
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    ASSERT_TRUE(bmtest::pickNetworkSource(d, SourceType::pavlix, rx.port()));
    ASSERT_EQ(d.state().source.get(), SourceType::pavlix);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    const auto& state = d.state().pavlixConnectionState;
    ASSERT_TRUE(runUntil(d, [&] { return state.get().kind() == Kind::streaming || state.get().isError(); },
                         std::chrono::seconds(60)));
    ASSERT_EQ(state.get(), TesmerConnectionState::streaming()) << state.get().description();

    // Answered keep-alives first: the timer runs.
    ASSERT_TRUE(runUntil(d, [&] { return rx.count(0x0005) >= 2; }, std::chrono::seconds(30)));
    rx.setSilent(0x0005, true);
    const int answered = rx.count(0x0005);

    // When each unanswered request reached the receiver, as a frame saw it.
    std::vector<Clock::time_point> misses;
    const std::string lost = "Pavlix: Keepalive failed 3 times — connection lost";
    ASSERT_TRUE(runUntil(d, [&] {
        while (static_cast<int>(misses.size()) < rx.count(0x0005) - answered) misses.push_back(Clock::now());
        return log.has(lost);
    }, std::chrono::seconds(60))) << "never declared lost";
    const auto declared = Clock::now();
    ASSERT_EQ(misses.size(), 3u) << "unanswered requests before the loss";

    // Three time-outs of 5 s, back to back. Waiting for the next slot after each would add a
    // second per gap (17 s); the bound leaves a second for a loaded machine.
    const double seconds = std::chrono::duration<double>(declared - misses.front()).count();
    EXPECT_GE(seconds, 14.0);
    EXPECT_LT(seconds, 16.0);
    for (std::size_t i = 1; i < misses.size(); ++i) {
        const double gap = std::chrono::duration<double>(misses[i] - misses[i - 1]).count();
        EXPECT_GE(gap, 4.5) << "request " << i;
    }
    d.frames(3);  // the program carries on
}

}  // namespace
}  // namespace bm
