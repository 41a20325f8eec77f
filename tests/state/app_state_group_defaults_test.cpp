// A fresh state of the view, decoder, source, playback, recording, chirp and service groups
// holds the defaults those groups promise (the same after a save of the defaults and a load).
#include "state/app_state.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bm {
namespace {

// Checks the defaults of AppState group by group against written-out values. groups() pairs a
// group's name with a function that reads a given state, and the single test runs the whole table
// twice: on a state built from a new store, and on one loaded after the defaults were saved and
// the store reopened. A default that changes on purpose has to be changed here too, and one that
// does not survive the save fails in the second pass alone.
struct GroupDefaults {
    std::string group;
    std::function<void(const AppState&)> check;
};

const std::vector<GroupDefaults>& groups() {
    // The checks capture nothing and take the state as an argument, so one table, built once,
    // serves both passes.
    static const std::vector<GroupDefaults> g{
        {"3-D and spherical views", [](const AppState& s) {
             EXPECT_EQ(s.wf3DAzimuth.get(), 0.0f);
             // EXPECT_EQ compares floats exactly, so the f suffix is needed: 0.349 as a double is
             // not equal to the float 0.349f.
             EXPECT_EQ(s.wf3DElevation.get(), 0.349f);
             EXPECT_EQ(s.wf3DDistance.get(), 2.5f);
             EXPECT_EQ(s.wf3DHeightScale.get(), 0.25f);
             EXPECT_EQ(s.wf3DLightMode.get(), 1);
             EXPECT_FALSE(s.wf3DShowHUD.get());
             EXPECT_TRUE(s.wf3DFreqMarkersOn.get());
             EXPECT_TRUE(s.wf3DDemodMarkerOn.get());
             EXPECT_EQ(s.wf3DAutoOrbitSpeed.get(), 0);
             // Read without get(), as it is a plain member and not a published value; the same
             // goes for the sphere's target and transition fields below.
             EXPECT_FALSE(s.wf3DTransitionActive);
             EXPECT_EQ(s.sphereElevation.get(), 1.484f);
             EXPECT_EQ(s.sphereDistance.get(), 7.0f);
             EXPECT_EQ(s.sphereHeightScale.get(), 0.15f);
             EXPECT_EQ(s.spherePoleDeg.get(), 8.0f);
             EXPECT_EQ(s.sphereLightMode.get(), 2);
             EXPECT_FALSE(s.sphereShowInterior.get());
             // The target starts at the current elevation, so the view has no movement pending.
             // After a load it has to match the loaded elevation as well.
             EXPECT_EQ(s.sphereTargetElevation, s.sphereElevation.get());
             EXPECT_FALSE(s.sphereTransitionActive);
             // The limits are compared by their bits, so a change in the last binary place is
             // caught, which a rounded decimal literal might hide.
             EXPECT_EQ(std::bit_cast<std::uint32_t>(AppState::sphereMinElevation), 0x3E0EFA35u);
             EXPECT_EQ(std::bit_cast<std::uint32_t>(AppState::sphereMaxElevation), 0x3FC90FDAu);
         }},
        {"continuum, taps and IQ view", [](const AppState& s) {
             EXPECT_EQ(s.continuumBW.get(), 10000.0);
             EXPECT_EQ(s.continuumBWLabel(), "10 kHz");
             EXPECT_EQ(s.continuumPowerDB.get(), -200.0f);
             // The minimum starts above the maximum, which marks an empty range: a first reading
             // of, say, -90 is below 300 and above -300, so it can replace both.
             EXPECT_EQ(s.continuumMinDB.get(), 300.0f);
             EXPECT_EQ(s.continuumMaxDB.get(), -300.0f);
             EXPECT_EQ(s.continuumAveraging.get(), 1);
             EXPECT_EQ(s.wfFlickerMode.get(), WFFlickerMode::off);
             EXPECT_EQ(s.auxDemodOutputRate.get(), 31250.0);
             // Half of the output rate above, 31250 / 2 = 15625, the highest audio frequency that
             // rate can carry.
             EXPECT_EQ(s.auxAudioMaxFreq.get(), 15625.0);
             EXPECT_EQ(s.iqFilterTaps.get(), 0);
             EXPECT_FALSE(s.ncoVernierActive.get());
         }},
        {"Doppler and markers", [](const AppState& s) {
             EXPECT_FALSE(s.dopplerEnabled.get());
             EXPECT_EQ(s.dopplerSource.get(), DopplerSource::off);
             EXPECT_FALSE(s.dopplerRamping.get());
             EXPECT_FALSE(s.anyMarkerEnabled());
             // A marker can be asked for even when none is enabled; the answer is then the first
             // one.
             EXPECT_EQ(s.activeMarker().index, 0);
             EXPECT_EQ(s.markerPeakExcursion.get(), 6.0f);
         }},
        {"ADS-B and AIS", [](const AppState& s) {
             EXPECT_FALSE(s.aisActive.get());
             // The server switch is a setting and may be on while the decoder itself is off. The
             // ADS-B pair below starts the same way.
             EXPECT_TRUE(s.aisServerEnabled.get());
             EXPECT_EQ(s.aisServerPort.get(), 10110);
             // The two channels lie evenly around the tuned centre, at -25000 and +25000 Hz, thus
             // 50 kHz apart.
             EXPECT_EQ(s.aisChannelAOffsetHz.get(), -25000.0);
             EXPECT_EQ(s.aisChannelBOffsetHz.get(), 25000.0);
             EXPECT_TRUE(s.aisVessels.get().empty());
             EXPECT_FALSE(s.adsbActive.get());
             EXPECT_TRUE(s.adsbBeastEnabled.get());
             EXPECT_EQ(s.adsbBeastPort.get(), 30005);
             EXPECT_EQ(s.adsbObserverLat.get(), 33.86);
             EXPECT_EQ(s.adsbObserverLon.get(), -84.34);
             EXPECT_EQ(s.adsbDecoderMode.get(), ADSBDecoderMode::preamble);
             EXPECT_EQ(s.adsbCrcScanMsgs.get(), 0);
         }},
        {"1- and 4-channel receiver", [](const AppState& s) {
             EXPECT_EQ(s.tesmerPort.get(), 50000);
             EXPECT_EQ(s.tesmerPacketMode.get(), TesmerPacketMode::sv256);
             EXPECT_EQ(s.tesmerSampleRateIndex.get(), 7);
             // -100 is also what a quiet input publishes, so a source that has not yet run reads
             // the same as one without signal.
             EXPECT_EQ(s.tesmerADCPeakDbFS.get(), -100.0f);
             EXPECT_EQ(s.tesmer4CHPacketsReceived.get(), AppState::Int64x4{});
             EXPECT_EQ(s.tesmer4CHISampleRateIndex.get(), 0);
         }},
        {"single- and 2-channel receiver", [](const AppState& s) {
             EXPECT_EQ(s.pavlixPort.get(), 50000);
             EXPECT_EQ(s.pavlix2CHSampleRateIndex.get(), 0);
             EXPECT_EQ(s.pavlix2CHBaselineMag.get(), 0.0f);
         }},
        {"compact and remote receivers", [](const AppState& s) {
             EXPECT_EQ(s.wenhartPort.get(), 50000);
             EXPECT_EQ(s.wenhartAntennaPort.get(), 1);
             EXPECT_EQ(s.hollowquestPort.get(), 50000);
             EXPECT_EQ(s.hollowquestAudioCompression.get(), 2);
             EXPECT_EQ(s.hollowquestVideoCompression.get(), 2);
             EXPECT_EQ(s.hollowquestSMeterDB.get(), -200.0f);
             EXPECT_EQ(s.hollowquestPassword.get(), "");
         }},
        {"PlutoSDR and B210", [](const AppState& s) {
             EXPECT_EQ(s.plutoPort.get(), 30431);
             EXPECT_EQ(s.plutoSampleRateIndex.get(), 2);
             EXPECT_EQ(s.plutoGain.get(), 50);
             EXPECT_EQ(s.plutoGainMode.get(), "manual");
             EXPECT_EQ(s.b210SampleRateIndex.get(), 3);
             EXPECT_EQ(s.b210Gain.get(), 50.0);
             EXPECT_EQ(s.b210ClockSource.get(), "internal");
             EXPECT_FALSE(s.b210StartOnPPS.get());
             EXPECT_EQ(s.b210DeviceArgs.get(), "");
             EXPECT_EQ(s.plutoADCPeakDbFS.get(), -100.0f);
             EXPECT_EQ(s.b210ADCPeakDbFS.get(), -100.0f);
         }},
        {"RTL-SDR and IC-R8600", [](const AppState& s) {
             EXPECT_EQ(s.rtlsdrSampleRateIndex.get(), 4);
             EXPECT_TRUE(s.rtlsdrManualGain.get());
             EXPECT_TRUE(s.rtlsdrGainStepsTenths.get().empty());
             EXPECT_EQ(s.r8600SampleRateIndex.get(), 3);
             EXPECT_EQ(s.r8600RFGain.get(), 255);
             EXPECT_TRUE(s.r8600Preamp.get());
             EXPECT_TRUE(s.r8600HFBPF.get());
             EXPECT_TRUE(s.r8600DCRemoval.get());
             EXPECT_EQ(s.r8600ADCPeakDbFS.get(), -100.0f);
         }},
        {"HF receiver and VITA-49 listener", [](const AppState& s) {
             EXPECT_EQ(s.krelbySampleRateIndex.get(), 4);
             EXPECT_EQ(s.vrtListenPort.get(), 50100);
             EXPECT_EQ(s.vrtManualSampleRate.get(), 2e6);
             EXPECT_FALSE(s.vrtContextFrequency.get());
             EXPECT_EQ(s.vrtADCPeakDbFS.get(), -100.0f);
         }},
        {"file playback", [](const AppState& s) {
             // Idle is a state of its own, distinct from the stopped state that the end of
             // playback leaves.
             EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::idle());
             EXPECT_TRUE(s.wavIsLooping.get());
             EXPECT_FALSE(s.wavSwapIQ.get());
             // Tested for presence, not for its text: without an opened file there is no value at
             // all.
             EXPECT_FALSE(s.wavFileURL.get());
         }},
        {"recording", [](const AppState& s) {
             EXPECT_FALSE(s.isRecording.get());
             // Kept with the tilde unexpanded, so the default is the same text for any user and on
             // any machine.
             EXPECT_EQ(s.recordingDirectory.get(), "~/Desktop");
             EXPECT_EQ(s.recordingFormat.get(), RecordingFormat::wav);
             EXPECT_EQ(s.recordingMaxGB.get(), 2.0);
             EXPECT_EQ(s.recordingMaxTotalGB.get(), 50.0);
             EXPECT_EQ(s.biqMantissaBits.get(), 6);
             EXPECT_EQ(s.spectrogramFFTSize.get(), 4096);
             EXPECT_TRUE(s.spectrogramIntSecond.get());
             EXPECT_EQ(s.spectrogramFileDuration.get(), 60.0);
         }},
        {"chirp sounder", [](const AppState& s) {
             EXPECT_FALSE(s.chirpActive.get());
             EXPECT_EQ(s.chirpPRF.get(), 1.0);
             // What the chirp sounder holds as the saved modes are plain members, read without
             // get(), and they need defined values before a first run as well.
             EXPECT_EQ(s.chirpSavedDemodMode, DemodMode::off);
             EXPECT_EQ(s.chirpSavedTuningMode, TuningMode::center);
         }},
        {"network services", [](const AppState& s) {
             EXPECT_FALSE(s.rigctldEnabled.get());
             EXPECT_EQ(s.rigctldPort.get(), 4532);
             EXPECT_TRUE(s.rigctldResetOnConnect.get());
             EXPECT_EQ(s.forwardTransport.get(), ForwardTransport::udp);
             // The ZMQ port is a separate field from forwardPort, so the two keep their own
             // defaults, 50100 and 50001.
             EXPECT_EQ(s.forwardZMQPort.get(), 50100);
             EXPECT_FALSE(s.forwardEnabled.get());
             // The loopback address: until another is entered, forwarding is aimed at this
             // machine.
             EXPECT_EQ(s.forwardIP.get(), "127.0.0.1");
             EXPECT_EQ(s.forwardPort.get(), 50001);
             EXPECT_FALSE(s.webServerEnabled.get());
             EXPECT_EQ(s.webServerPort.get(), 8080);
         }},
    };
    return g;
}

class GroupDefaultsTest : public test::StoreTest {};

TEST_F(GroupDefaultsTest, FreshAndAfterSavingTheDefaults) {
    {
        // The inner block destroys this state before the store is reopened, so the second state
        // can get its values only through the store.
        AppState fresh(store());
        for (const auto& g : groups()) {
            SCOPED_TRACE("fresh: " + g.group);
            g.check(fresh);
        }
        // Stops the test if the save fails. A state loaded from a store without saved settings
        // could show the defaults anyway, and the second pass would prove nothing.
        ASSERT_TRUE(fresh.saveSettings());
    }
    reopen();
    AppState loaded(store());
    for (const auto& g : groups()) {
        // The prefix tells which pass failed, since both run the same checks.
        SCOPED_TRACE("loaded: " + g.group);
        g.check(loaded);
    }
}

}  // namespace
}  // namespace bm
