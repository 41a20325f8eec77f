// Decoder lists, the Doppler controls and ramp, and the service checks.
#include "state/app_state.h"
#include "state/doppler_ramp.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

class ServicesTest : public test::StoreTest {
protected:
    ServicesTest() : s(store()) {}
    test::LogCapture log_;
    AppState s;
};

// Leaving out a coordinate gives an aircraft whose distance is unknown, which the display order
// has to place.
ADSBAircraft plane(std::uint32_t icao, std::optional<double> lat, std::optional<double> lon) {
    ADSBAircraft a;
    a.icao = icao;
    a.latitude = lat;
    a.longitude = lon;
    return a;
}

TEST_F(ServicesTest, AircraftByDistanceThenDecoderOrderAtMost30) {
    // Static members, so they hold for the whole process and outlast this test; a test that relies
    // on distances sets them itself first.
    ADSBAircraft::observerLat = 33.86;
    ADSBAircraft::observerLon = -84.34;
    // On one meridian the distance follows the latitude: 0.04 degrees is about 2.4 NM for 3, 0.64
    // degrees about 38 NM for 2. 1 and 4 have no position and come last.
    AppState::ADSBAircraftList list{plane(1, std::nullopt, std::nullopt), plane(2, 34.5, -84.34),
                                    plane(3, 33.9, -84.34), plane(4, std::nullopt, std::nullopt)};
    const auto shown = AppState::adsbDisplayList(list);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].icao, 3u);
    EXPECT_EQ(shown[1].icao, 2u);
    EXPECT_EQ(shown[2].icao, 1u);  // unknown distances keep their order
    EXPECT_EQ(shown[3].icao, 4u);
    AppState::ADSBAircraftList many(45, plane(9, std::nullopt, std::nullopt));
    EXPECT_EQ(AppState::adsbDisplayList(many).size(), 30u);
    AppState::AISVesselList vessels(75, std::make_shared<AISVessel>());
    EXPECT_EQ(AppState::aisDisplayList(vessels).size(), 60u);
}

TEST_F(ServicesTest, DecoderStopsClearTheirTablesButKeepBeastClients) {
    s.adsbMessageCount = 10;
    s.adsbBeastClients = 2;
    s.adsbAircraft = AppState::ADSBAircraftList{plane(1, std::nullopt, std::nullopt)};
    // The two stops differ: Beast clients stay counted, AIS server clients go back to 0.
    s.adsbStopped();
    EXPECT_TRUE(s.adsbAircraft.get().empty());
    EXPECT_EQ(s.adsbMessageCount.get(), 0);
    EXPECT_EQ(s.adsbBeastClients.get(), 2);
    s.aisServerClients = 3;
    s.aisStopped();
    EXPECT_EQ(s.aisServerClients.get(), 0);
}

TEST_F(ServicesTest, DecoderRefreshesWriteTheTableFirst) {
    AppState::AISRefresh ais;
    for (int i = 0; i < 75; ++i) ais.vessels.push_back(std::make_shared<AISVessel>());
    ais.vesselCount = 75;
    ais.messageCount = 900;
    ais.messagesA = 500;
    ais.messagesB = 400;
    ais.serverClients = 1;
    std::size_t tableWhenCounted = 0;
    // The callback reads the table at the moment the count changes. If the count were published
    // first, it would still see the empty table and record 0 instead of 60.
    auto sub = s.aisVesselCount.subscribe([&](const AppState::Int&) { tableWhenCounted = s.aisVessels.get().size(); });
    s.publishAISRefresh(ais);
    EXPECT_EQ(tableWhenCounted, 60u);
    EXPECT_EQ(s.aisVesselCount.get(), 75);
    EXPECT_EQ(s.aisMessagesB.get(), 400);
    EXPECT_EQ(s.aisServerClients.get(), 1);

    ADSBAircraft::observerLat = 33.86;
    ADSBAircraft::observerLon = -84.34;
    AppState::ADSBRefresh adsb;
    // The first 10 have no position; from 10 on the latitude offset shrinks from 0.30 to 0.01
    // degrees, so 39 is the nearest. Those 30 fill the list exactly, which fails if the cut to 30
    // comes before the sort.
    for (std::uint32_t i = 0; i < 40; ++i)
        adsb.aircraft.push_back(i < 10 ? plane(i, std::nullopt, std::nullopt) : plane(i, 33.86 + 0.01 * (40 - i), -84.34));
    adsb.messageRate = 120;
    adsb.beastClients = 2;
    adsb.crcScanMsgs = 7;
    std::size_t aircraftWhenRated = 0;
    auto sub2 = s.adsbMessageRate.subscribe([&](const AppState::Int&) { aircraftWhenRated = s.adsbAircraft.get().size(); });
    s.publishADSBRefresh(adsb);
    EXPECT_EQ(aircraftWhenRated, 30u);
    ASSERT_EQ(s.adsbAircraft.get().size(), 30u);
    EXPECT_EQ(s.adsbAircraft.get().front().icao, 39u);  // nearest first
    for (const auto& a : s.adsbAircraft.get()) EXPECT_TRUE(a.distanceNM().has_value());
    EXPECT_EQ(s.adsbBeastClients.get(), 2);
    EXPECT_EQ(s.adsbCrcScanMsgs.get(), 7);
}

TEST_F(ServicesTest, DopplerSourceButtons) {
    int resets = 0, starts = 0;
    s.centerFrequency = 145823456.0;
    s.dopplerRamping = true;
    s.dopplerOffsetHz = 120.0;
    s.chooseDopplerSource(DopplerSource::rigctld, [&] { ++resets; }, [&] { ++starts; });
    EXPECT_FALSE(s.dopplerRamping.get());
    EXPECT_EQ(s.dopplerOffsetHz.get(), 0.0);
    EXPECT_EQ(s.dopplerBaseFrequency.get(), 145823000.0);
    EXPECT_TRUE(s.rigctldIQTune.get());
    EXPECT_TRUE(s.rigctldEnabled.get());
    EXPECT_TRUE(s.dopplerEnabled.get());
    EXPECT_EQ(starts, 1);
    // Off runs the reset callback again but not the start one, hence 2 and 1.
    s.chooseDopplerSource(DopplerSource::off, [&] { ++resets; }, [&] { ++starts; });
    EXPECT_EQ(s.dopplerBaseFrequency.get(), 0.0);
    EXPECT_FALSE(s.dopplerEnabled.get());
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(starts, 1);
}

TEST_F(ServicesTest, RigctldBaseIsTheCentreToTheNearestKilohertz) {
    // Halves go up. 145825499.6 must be rounded in one go: rounding it first to whole hertz would
    // give 145825500 and then 145826000.
    const std::pair<double, double> cases[] = {
        {145825499.6, 145825000.0}, {145825500.0, 145826000.0}, {145825000.0, 145825000.0}, {999.0, 1000.0}, {499.0, 0.0}};
    for (auto [centre, base] : cases) {
        s.centerFrequency = centre;
        s.chooseDopplerSource(DopplerSource::rigctld, {}, {});
        EXPECT_EQ(s.dopplerBaseFrequency.get(), base) << centre;
    }
}

TEST_F(ServicesTest, RampAddsOnlyForShortSteps) {
    DopplerRamp ramp;
    s.dopplerRamping = true;
    s.dopplerRateHzPerSec = 100.0;
    ramp.step(s, 10.0);  // first frame: only the time
    EXPECT_EQ(s.dopplerOffsetHz.get(), 0.0);
    // 100 Hz/s * 1/60 s = 1.6667 Hz.
    ramp.step(s, 10.0 + 1.0 / 60);
    EXPECT_NEAR(s.dopplerOffsetHz.get(), 1.6667, 1e-3);
    // The long gap adds no offset but its time is still taken, so the next step counts 0.5 s from
    // 13.0 and adds exactly 50 Hz.
    ramp.step(s, 13.0);  // after a 3 s gap: nothing
    const double held = s.dopplerOffsetHz.get();
    EXPECT_NEAR(held, 1.6667, 1e-3);
    ramp.step(s, 13.5);
    EXPECT_NEAR(s.dopplerOffsetHz.get(), held + 50.0, 1e-9);
}

TEST_F(ServicesTest, UdpForwardingNeedsAnAddressAndPort) {
    EXPECT_TRUE(s.udpForwardDestinationValid());
    s.forwardIP = std::string("not an address");
    EXPECT_FALSE(s.udpForwardDestinationValid());
    // The address is made valid again so that the port, above 65535, is the only reason for the
    // second refusal. Each refusal logs one line.
    s.forwardIP = std::string("127.0.0.1");
    s.forwardPort = 70000;
    EXPECT_FALSE(s.udpForwardDestinationValid());
    EXPECT_EQ(log_.count("IQ forwarding not started"), 2);
}

TEST_F(ServicesTest, ClientCountsAnnounceOnlyChanges) {
    int changes = 0;
    auto sub = s.rigctldClients.subscribe([&](const AppState::Int&) { ++changes; });
    // The count starts at 0, so writing 0 is no change; of the two writes of 2 only the first
    // notifies.
    AppState::updateCount(s.rigctldClients, 0);
    AppState::updateCount(s.rigctldClients, 2);
    AppState::updateCount(s.rigctldClients, 2);
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace bm
