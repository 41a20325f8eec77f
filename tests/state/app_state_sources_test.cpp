// Receiver-source members: ADC peak levels, resets after a disconnect, the address and rate
// entries, and the VITA-49 context packets.
#include "state/app_state.h"
#include "state/vrt_context_tracker.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace bm {
namespace {

// Checks how receiver-related state reacts to device events, with a fresh AppState on the
// fixture's store for each test. The tests assign published members, run one rule on them (a
// disconnect reset or a context packet) and read the result back with get(). Context packets pass
// through a VRTContextTracker, which remembers what it accepted last, so the order of the apply
// calls within a test matters. The log capture is declared before the state and so already exists
// while the state is built.
class SourcesTest : public test::StoreTest {
protected:
    SourcesTest() : s(store()) {}
    test::LogCapture log_;
    AppState s;
};

// The level is 20·log10(n / 32768): 16384 is half scale, about -6.02 dB. The tight tolerance at
// 32767 tells a divisor of 32768 from 32767, which would give exactly 0. Zero and negative peaks
// have no logarithm and give the floor of -100.
TEST_F(SourcesTest, AdcPeakLevels) {
    EXPECT_EQ(AppState::adcPeakDbFS(0), -100.0f);
    EXPECT_EQ(AppState::adcPeakDbFS(-3), -100.0f);
    EXPECT_NEAR(AppState::adcPeakDbFS(32767), -0.000265f, 1e-5f);
    EXPECT_NEAR(AppState::adcPeakDbFS(16384), -6.0206f, 1e-3f);
    EXPECT_NEAR(AppState::adcPeakDbFS(1), -90.309f, 1e-3f);
}

TEST_F(SourcesTest, DisconnectResetsLiveValuesButKeepsSettings) {
    s.tesmerConnectionState = TesmerConnectionState::streaming();
    s.tesmerPacketsReceived = 100;
    s.tesmerGapsSkipped = 3;
    s.tesmerDeviceName = std::string("Tesmer X");
    s.tesmerADCPeakDbFS = -12.0f;
    // A setting, not a live reading: the reset must leave it at 4.
    s.tesmerGainIndex = 4;
    s.resetAfterDisconnect(SourceType::tesmer);
    EXPECT_EQ(s.tesmerConnectionState.get(), TesmerConnectionState::disconnected());
    EXPECT_EQ(s.tesmerPacketsReceived.get(), 0);
    EXPECT_EQ(s.tesmerGapsSkipped.get(), 0);
    EXPECT_EQ(s.tesmerDeviceName.get(), "");
    EXPECT_EQ(s.tesmerADCPeakDbFS.get(), -100.0f);  // no stale peak after a disconnect
    EXPECT_EQ(s.tesmerGainIndex.get(), 4);

    // Two of the four spectra are filled, so equality with a default Spectra4 shows that they were
    // emptied.
    s.tesmer4CHSpectra = AppState::Spectra4{{{1.0f}, {2.0f}, {}, {}}};
    s.resetAfterDisconnect(SourceType::tesmer4CHInterleaved);
    EXPECT_EQ(s.tesmer4CHSpectra.get(), AppState::Spectra4{});

    s.hollowquestSMeterDB = -40.0f;
    s.hollowquestGainIndex = 2;
    s.resetAfterDisconnect(SourceType::hollowquest);
    // The S-meter rests at -200, not at the -100 used for ADC peaks.
    EXPECT_EQ(s.hollowquestSMeterDB.get(), -200.0f);
    EXPECT_EQ(s.hollowquestGainIndex.get(), 2);

    s.rtlsdrGainStepsTenths = AppState::IntArray{0, 90};
    s.rtlsdrADCPeakDbFS = -3.0f;
    s.resetAfterDisconnect(SourceType::rtlSDR);
    EXPECT_EQ(s.rtlsdrADCPeakDbFS.get(), -100.0f);
    EXPECT_EQ(s.rtlsdrGainStepsTenths.get().size(), 2u);  // kept for the gain row

    s.b210PPSAligned = true;
    s.resetAfterDisconnect(SourceType::b210);
    EXPECT_FALSE(s.b210PPSAligned.get());

    s.vrtContextGain = 10.0;
    s.resetAfterDisconnect(SourceType::vrtReceiver);
    EXPECT_FALSE(s.vrtContextGain.get());
}

TEST_F(SourcesTest, RateEntry) {
    // The suffixes k and m scale by 1e3 and 1e6 in either case, and blanks around the number are
    // dropped. 1e400 does not fit a double and is refused like zero, negative or empty text.
    const std::vector<std::pair<std::string, std::optional<double>>> cases{
        {"2.4m", 2400000}, {"250K", 250000}, {" 48000 ", 48000}, {"0", std::nullopt}, {"-5", std::nullopt},
        {"abc", std::nullopt}, {"1e400", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, value] : cases) EXPECT_EQ(AppState::parseRateEntry(text), value) << text;
}

TEST_F(SourcesTest, ContextPacketsRetuneAndResetTheSpan) {
    VRTContextTracker t;
    t.apply(s, 7100000.0, std::nullopt, std::nullopt);
    EXPECT_EQ(s.vrtContextFrequency.get(), 7100000.0);
    EXPECT_EQ(s.centerFrequency.get(), 7100000.0);
    // Moved by hand so that a retune would show. The next packet is 0.5 Hz from the remembered
    // frequency but far from this centre, so the tracker compares with its own memory.
    s.centerFrequency = 1.0;
    t.apply(s, 7100000.5, std::nullopt, std::nullopt);  // within 1 Hz: nothing
    EXPECT_EQ(s.centerFrequency.get(), 1.0);

    t.apply(s, std::nullopt, 1000000.0, std::nullopt);
    EXPECT_EQ(s.sampleRate.get(), 1000000.0);
    EXPECT_EQ(s.span.get(), 1000000.0);
    // Stands for a zoomed view, which small rate corrections must not undo. The step from 1000000
    // to 1000500 is 0.0005 of the rate, the one from 1000500 to 1002500 about 0.002.
    s.span = 800000.0;
    t.apply(s, std::nullopt, 1000500.0, std::nullopt);  // 0.05 %: rate only
    EXPECT_EQ(s.sampleRate.get(), 1000500.0);
    EXPECT_EQ(s.span.get(), 800000.0);
    t.apply(s, std::nullopt, 1002500.0, std::nullopt);  // 0.2 %: both
    EXPECT_EQ(s.span.get(), 1002500.0);

    int gains = 0;
    auto sub = s.vrtContextGain.subscribe([&](const std::optional<double>&) { ++gains; });
    // Gain has no equality filter: the same 12.5 twice is published twice.
    t.apply(s, std::nullopt, std::nullopt, 12.5);
    t.apply(s, std::nullopt, std::nullopt, 12.5);
    EXPECT_EQ(gains, 2);
    EXPECT_EQ(s.vrtContextGain.get(), 12.5);

    t.reset();
    t.apply(s, 7100000.0, std::nullopt, std::nullopt);  // remembered nothing: applied again
    EXPECT_EQ(s.centerFrequency.get(), 7100000.0);
}

TEST_F(SourcesTest, ImplausibleContextValuesAreIgnoredWithOneWarningEach) {
    VRTContextTracker t;
    const double bad[] = {0.0, -5.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    // Five calls bring fifteen bad values but only three warnings, one per kind of value.
    for (double v : bad) t.apply(s, v, v, std::numeric_limits<double>::infinity());
    EXPECT_EQ(s.centerFrequency.get(), 10000000.0);
    EXPECT_EQ(s.sampleRate.get(), 2000000.0);
    EXPECT_FALSE(s.vrtContextFrequency.get());
    EXPECT_FALSE(s.vrtContextSampleRate.get());
    EXPECT_FALSE(s.vrtContextGain.get());
    EXPECT_EQ(log_.count("VRT Receiver: ⚠️"), 3) << log_.all();
    // Earlier bad values do not block good ones, and a negative gain is valid.
    t.apply(s, 145e6, 2.4e6, -3.0);
    EXPECT_EQ(s.centerFrequency.get(), 145e6);
    EXPECT_EQ(s.sampleRate.get(), 2.4e6);
    EXPECT_EQ(s.vrtContextGain.get(), -3.0);
    // After a real centre, one the tuning rule refuses is ignored too (not taken as a move).
    const long before = t.ignoredCount();
    // Here the count rises for each refused value, unlike the log, which warns once per kind.
    for (double v : {0.0, 0.5, 1e-320, 1.5e11}) t.apply(s, v, std::nullopt, std::nullopt);
    EXPECT_EQ(s.centerFrequency.get(), 145e6);
    EXPECT_EQ(s.vrtContextFrequency.get(), 145e6);
    EXPECT_EQ(t.ignoredCount(), before + 4);
}

}  // namespace
}  // namespace bm
