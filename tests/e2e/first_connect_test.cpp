// The first connect of each network receiver in the whole program, headless: the IQ rings it makes
// (seconds of samples, hundreds of megabytes) are made on the main thread, and zeroing them there
// froze the window for seconds. The simulator answers the control protocol and sends no samples,
// so no page of a ring is written by its receive thread: whatever is resident after the connect
// was touched by the connect itself, on the main thread.
#include "app/application.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/control/multichannel_sources.h"
#include "engine/control/network_sources.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "receiver_sim/receiver_sim.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/network_families.h"
#include "support/resident_pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;
using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::runUntil;

std::vector<IQRingBuffer*> ringsOf(DisplayEngine& e, SourceType source) {
    const auto channels = [](const std::optional<DisplayEngine::ChannelRings>& r) {
        return r ? r->rings : std::vector<IQRingBuffer*>{};
    };
    const auto one = [](IQRingBuffer* r) { return r ? std::vector<IQRingBuffer*>{r} : std::vector<IQRingBuffer*>{}; };
    switch (source) {
        case SourceType::tesmer:
        case SourceType::pavlix: return one(e.networkSources().runningRing(source));
        case SourceType::tesmer4CH: return channels(e.multiChannelSources().coherentRings());
        case SourceType::tesmer4CHInterleaved: return channels(e.multiChannelSources().interleavedRings());
        case SourceType::pavlix2CH: return one(e.multiChannelSources().twoChannelRing());
        default: return one(e.multiChannelSources().compactRing());
    }
}

class FirstConnectE2E : public ::testing::TestWithParam<bmtest::NetworkFamily> {};

TEST_P(FirstConnectE2E, TheConnectTouchesNoPageOfItsRings) {
    const bmtest::NetworkFamily f = GetParam();
    sim::ReceiverSimConfig c;
    c.model = f.model;
    c.streamData = false;
    sim::ReceiverSim rx(c);
    ASSERT_TRUE(rx.start());

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    DisplayEngine& engine = *d.app().engine();
    // No samples come: the watchdog must not take the source down before its rings are looked at.
    engine.networkSources().stallTimeout = std::chrono::hours(1);
    engine.multiChannelSources().stallTimeout = std::chrono::hours(1);
    d.frames(5);

    ASSERT_TRUE(bmtest::pickNetworkSource(d, f.source, rx.port()));
    ASSERT_EQ(d.state().source.get(), f.source);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    const auto& connection = *d.state().connectionStateOf(f.source);
    ASSERT_TRUE(runUntil(d, [&] { return connection.get() == TesmerConnectionState::streaming(); }, 30s))
        << connection.get().description();
    d.frames(5);

    const auto rings = ringsOf(engine, f.source);
    ASSERT_FALSE(rings.empty()) << "no running ring";
    for (IQRingBuffer* ring : rings) {
        ASSERT_EQ(ring->packetsReceived(), 0) << "the simulator sent samples";
        const auto storage = ring->storageForTesting();
        const std::int64_t resident = bmtest::residentBytes(storage);
        ASSERT_GE(resident, 0);
        // A handful of pages at most (a read of the empty ring's start); zeroing touched all.
        EXPECT_LT(resident, static_cast<std::int64_t>(storage.size_bytes() / 64))
            << resident << " of " << storage.size_bytes() << " bytes touched by the connect";
    }
}

// The file source's ring, made on the main thread when a recording is opened, likewise.
TEST(FirstConnectE2E, OpeningARecordingTouchesNoPageOfItsRing) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    const std::string path = d.home() + "/tone.wav";
    bmtest::writeBytes(path, bmtest::plainWav(48000, bmtest::iqPattern(48000)));
    d.frames(2);
    ASSERT_TRUE(d.app().engine()->openWAVFile(path, d.state()));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
    d.frames(5);

    IQRingBuffer* ring = d.app().engine()->filePlayerRing();
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(ring->packetsReceived(), 0) << "a recording only opened plays nothing";
    const auto storage = ring->storageForTesting();
    EXPECT_LT(bmtest::residentBytes(storage), static_cast<std::int64_t>(storage.size_bytes() / 64));
}

INSTANTIATE_TEST_SUITE_P(Families, FirstConnectE2E, ::testing::ValuesIn(bmtest::kNetworkFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bm
