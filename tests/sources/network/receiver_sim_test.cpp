// The simulator's own promises to the tests that run it, several at once on one host.
#include "receiver_sim/receiver_sim.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

using sim::ReceiverSim;
using sim::ReceiverSimConfig;

// A 4-channel client binds UDP data ports at the control port and the three above it, with
// address reuse, so a second client bound to one of them takes the first one's packets. A
// simulator on a kernel-picked port holds the three TCP ports above it: no other simulator, in
// this process or another, can take a port among them.
TEST(ReceiverSim, AKernelPickedPortComesWithTheThreePortsAboveItHeld) {
    ReceiverSim first{ReceiverSimConfig{}};
    ASSERT_TRUE(first.start());
    ASSERT_LE(first.port(), 65532);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        ReceiverSimConfig c;
        c.port = static_cast<std::uint16_t>(first.port() + k);
        ReceiverSim second{c};
        EXPECT_FALSE(second.start()) << "a simulator on the first one's data port";
    }
}

}  // namespace
}  // namespace bm
