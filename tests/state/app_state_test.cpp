// AppState: defaults, the announcement contract, and the members of the tuning, display,
// demodulator, RF-gain, source and rate groups.
#include "state/app_state.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bm {
namespace {

// Pins down the rules of AppState: its defaults, when it announces a change, and how tuning,
// demodulator, gain and source affect one another. A test gets its state from state(), assigns
// published members or calls a method, then reads members back with get(), often next to an
// Announcements counter. Many tests are tables of rows run against one shared state, so a row must
// first set up what it depends on. That order matters, because assigning a source, span or
// frequency can itself move other tuning values.
class AppStateTest : public test::StoreTest {
protected:
    // Builds the state on the first call and returns the same object afterwards. Construction is
    // when the launch message is logged, so a test decides when that happens, and later calls keep
    // the values already assigned.
    AppState& state() {
        if (!state_) state_ = std::make_unique<AppState>(store());
        return *state_;
    }
    test::LogCapture log_;
    // Declared last and so destroyed first, while the log capture and the fixture's store still
    // exist.
    std::unique_ptr<AppState> state_;
};

TEST_F(AppStateTest, EmptyStoreIsFirstLaunchWithDefaults) {
    AppState& s = state();
    // A launch is reported either as a first one or as loaded settings; an empty store must give
    // the first message once and the second not at all.
    EXPECT_EQ(log_.count("First launch — using defaults"), 1) << log_.all();
    EXPECT_EQ(log_.count("Settings loaded"), 0);
    EXPECT_EQ(test::appStateWarnings(log_), 0);

    const AppState::TuneSteps steps{{TuneStepGroup::off, 5000}, {TuneStepGroup::am, 5000},
                                    {TuneStepGroup::ssb, 25},   {TuneStepGroup::cw, 10},
                                    {TuneStepGroup::nfm, 5000}, {TuneStepGroup::wfm, 100000},
                                    {TuneStepGroup::sam, 5000}};
    EXPECT_EQ(s.tuneSteps.get(), steps);
    // Each marker carries its own position as its index, so the expected value differs from slot
    // to slot.
    for (std::int64_t i = 0; i < 4; ++i) {
        const SpectrumMarker& m = s.markers.get()[static_cast<std::size_t>(i)];
        EXPECT_EQ(m, (SpectrumMarker{.index = i, .frequency = 0, .dbValue = -200, .enabled = false}));
    }
    // Default passbands are not stored as saved filters: the entry stays empty until a mode has
    // been in use and left.
    for (DemodMode m : allCases<DemodMode>()) EXPECT_FALSE(s.savedFilter(m));
    // Pointers to the published members let one loop check connection states that are separate
    // fields; a new receiver's state has to be added here to be covered.
    const std::vector<const Published<TesmerConnectionState>*> states{
        &s.tesmerConnectionState,   &s.tesmer4CHConnectionState,  &s.tesmer4CHIConnectionState,
        &s.pavlixConnectionState,   &s.pavlix2CHConnectionState,  &s.wenhartConnectionState,
        &s.hollowquestConnectionState, &s.plutoConnectionState,   &s.b210ConnectionState,
        &s.rtlsdrConnectionState,   &s.r8600ConnectionState,      &s.krelbyConnectionState,
        &s.vrtConnectionState};
    for (const auto* c : states) EXPECT_EQ(c->get(), TesmerConnectionState::disconnected());
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::idle());
    EXPECT_EQ(s.tesmer4CHSpectra.get(), AppState::Spectra4{});
    EXPECT_EQ(s.tesmer4CHPacketsReceived.get(), (AppState::Int64x4{0, 0, 0, 0}));
    EXPECT_EQ(s.krelbySampleRateIndex.get(), 4);
    EXPECT_EQ(s.cursor.frequency.get(), 0.0);
    EXPECT_FALSE(s.cursor.active.get());
}

TEST_F(AppStateTest, DefaultsOfEachGroup) {
    AppState& s = state();
    EXPECT_EQ(s.centerFrequency.get(), 10000000.0);
    EXPECT_EQ(s.sampleRate.get(), 2000000.0);
    // The span starts equal to the sample rate, so the whole received band is in view.
    EXPECT_EQ(s.span.get(), 2000000.0);
    EXPECT_EQ(s.fftSize.get(), 4096);
    EXPECT_EQ(s.windowType.get(), WindowType::hann);
    EXPECT_EQ(s.fftOverlap.get(), 0);
    EXPECT_EQ(s.spectrumScalePerDiv.get(), 10.0f);
    EXPECT_EQ(s.persistenceLevel.get(), PersistenceLevel::crt);
    EXPECT_EQ(s.waterfallSpeed.get(), WaterfallSpeed::medium);
    EXPECT_EQ(s.colormap.get(), ColormapType::magma);
    EXPECT_EQ(s.traceColor.get(), (RGBColor{1, 0.6, 0.25}));
    EXPECT_EQ(s.spanFreqColor.get(), (RGBColor{0.91, 0.91, 0.93}));
    EXPECT_EQ(s.cursorLineColor.get(), (RGBColor{1, 1, 1}));
    EXPECT_FALSE(s.activePanel.get());
    EXPECT_EQ(s.numDivisions.get(), 10);
    EXPECT_EQ(s.displayMode.get(), DisplayMode::combo);
    EXPECT_EQ(s.cursorReadoutMode.get(), CursorReadoutMode::box);
    EXPECT_EQ(s.tuningMode.get(), TuningMode::center);
    EXPECT_EQ(s.demodMode.get(), DemodMode::off);
    // The cuts are offsets in Hz from the demodulator frequency, so the default passband lies
    // symmetrically around it.
    EXPECT_EQ(s.demodLoCut.get(), -5000.0);
    EXPECT_EQ(s.demodHiCut.get(), 5000.0);
    EXPECT_EQ(s.demodVolume.get(), 0.8);
    EXPECT_EQ(s.demodNBMode.get(), NBMode::off);
    EXPECT_TRUE(s.demodAGCOn.get());
    EXPECT_EQ(s.demodAGCThreshold.get(), -100);
    EXPECT_EQ(s.source.get(), SourceType::testSignal);
    EXPECT_TRUE(s.isRunning.get());
    EXPECT_FALSE(s.isPaused.get());
    EXPECT_EQ(s.audioOutputDeviceName.get(), "System Default");
    EXPECT_EQ(s.fps.get(), 0.0);
    // Read without get(): these are plain members, whose assignment is not announced.
    EXPECT_EQ(s.wf3DTargetElevation, 0.349f);
    EXPECT_EQ(s.sphereTargetDistance, 7.0f);
    EXPECT_EQ(s.plutoPort.get(), 30431);
    EXPECT_EQ(s.rtlsdrGainTenths.get(), 240);
    EXPECT_EQ(s.chirpBW.get(), -18.381);
    EXPECT_EQ(s.forwardMode.get(), "VRT360-CS16LE");
    EXPECT_EQ(s.dfPeakDOAText.get(), "---");
    EXPECT_EQ(s.sigprocSourceName.get(), "Brindlemoor");
}

// Counts AppState's object-level announcements.
struct Announcements {
    // The callback captures this, so a counter must stay where it was built. The count is declared
    // before the subscription and is therefore ready before the first callback can arrive.
    explicit Announcements(AppState& s) : sub(s.subscribeWillChange([this] { ++count; })) {}
    int count = 0;
    Subscription sub;
};

TEST_F(AppStateTest, EveryAssignmentAnnouncesOnceEvenWhenEqual) {
    AppState& s = state();
    Announcements a(s);
    std::vector<double> delivered;
    // Subscribers run before the store and receive the new value as an argument. During the second
    // assignment the callback is handed 10.5 MHz while get() still returns 10 MHz, so a subscriber
    // that reads the member sees the old value.
    auto sub = s.centerFrequency.subscribe([&](const double& v) {
        delivered.push_back(v);
        EXPECT_EQ(s.centerFrequency.get(), 10000000.0);  // not stored yet
    });
    s.centerFrequency = 10000000.0;
    // With a 2 MHz span the band becomes 9.5 to 11.5 MHz and still holds the demodulator at 10
    // MHz. A jump that left it outside would add an announcement of its own and break the count.
    s.centerFrequency = 10500000.0;  // the demodulator stays in the band: no rule assigns it
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(delivered, (std::vector<double>{10000000.0, 10500000.0}));
    EXPECT_EQ(s.centerFrequency.changeCount(), 2u);
}

TEST_F(AppStateTest, PlainPropertiesAndCursorDoNotAnnounce) {
    AppState& s = state();
    Announcements a(s);
    s.wf3DTargetAzimuth = 1.0f;
    s.sphereTransitionActive = true;
    s.chirpSavedDemodMode = DemodMode::am;
    // The cursor publishes its own members, and its updates are not passed on to subscribers of
    // the whole state.
    s.cursor.update(100.0, -20.0f);
    CursorState* before = &s.cursor;
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(&s.cursor, before);
}

TEST_F(AppStateTest, OneMarkerChangeIsOneAnnouncement) {
    AppState& s = state();
    Announcements a(s);
    // The edit runs on the array in place and is announced once for the whole call, not per
    // marker.
    s.markers.modify([](AppState::Markers& m) { m[2].enabled = true; });
    EXPECT_EQ(a.count, 1);
    EXPECT_TRUE(s.markers.get()[2].enabled);
}

TEST_F(AppStateTest, CurrentTuneStepFollowsTheModeGroup) {
    AppState& s = state();
    // USB and LSB share the SSB entry, hence 25 for both, and off has a group of its own.
    const std::vector<std::pair<DemodMode, double>> cases{{DemodMode::usb, 25},  {DemodMode::lsb, 25},
                                                          {DemodMode::wfm, 100000}, {DemodMode::off, 5000},
                                                          {DemodMode::cw, 10}};
    for (const auto& [mode, step] : cases) {
        s.demodMode = mode;
        EXPECT_EQ(s.currentTuneStep(), step) << rawValue(mode);
    }
    // With the entry gone from the map, the lookup must fall back to 10 instead of failing.
    s.tuneSteps.modify([](AppState::TuneSteps& t) { t.erase(TuneStepGroup::cw); });
    s.demodMode = DemodMode::cw;
    EXPECT_EQ(s.currentTuneStep(), 10);
}

TEST_F(AppStateTest, TuneStepLadderAndTypedSteps) {
    // A step between rungs goes to the nearest rung in the asked direction: 7000 lies between 6250
    // and 8333.33, so up and down give those two. At 10 and 200000 the ladder ends and the step
    // stays. The comparison is exact, so the result must be the same double as the one written
    // here.
    const std::vector<std::tuple<double, bool, double>> ladder{
        {8333.333333333334, true, 10000}, {10, false, 10}, {200000, true, 200000}, {7000, true, 8333.333333333334},
        {7000, false, 6250}, {25, true, 50}};
    for (const auto& [from, up, to] : ladder) EXPECT_EQ(AppState::steppedTuneStep(from, up), to) << from << up;
    // A k in either case multiplies by 1000, and the result is limited to 0.1 to 10000000: 50000k
    // would be 50000000 and is cut to the upper limit, 0.05 is raised to the lower one. Zero is
    // refused, not raised, and 1.2.3 is refused as a whole instead of being read as 1.2.
    const std::vector<std::pair<std::string, std::optional<double>>> typed{
        {"2.5k", 2500}, {"2.5K", 2500}, {"12.5", 12.5}, {"50000k", 10000000}, {"0.05", 0.1},
        {"0", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {"1.2.3", std::nullopt}};
    for (const auto& [text, value] : typed) EXPECT_EQ(AppState::parseTuneStep(text), value) << text;
}

TEST_F(AppStateTest, DbRangesFollowReferenceAndScale) {
    AppState& s = state();
    // The top is the reference level and the bottom lies ten divisions below it: 0 - 10 · 10 =
    // -100.
    EXPECT_EQ(s.spectrumDbMin(), -100.0f);
    EXPECT_EQ(s.spectrumDbMax(), 0.0f);
    s.spectrumRefLevel = -20.0f;
    s.spectrumScalePerDiv = 5.0f;
    // The waterfall uses the same reference and scale as the spectrum: -20 - 10 · 5 = -70.
    EXPECT_EQ(s.waterfallDbMin(), -70.0f);
    EXPECT_EQ(s.waterfallDbMax(), -20.0f);
}

TEST_F(AppStateTest, TogglePanelOpensSwitchesAndCloses) {
    AppState& s = state();
    Announcements a(s);
    s.togglePanel(SettingsPanel::bw);
    EXPECT_EQ(s.activePanel.get(), SettingsPanel::bw);
    // Switching panels is a single assignment with no closed state in between, which is why three
    // toggles make three announcements.
    s.togglePanel(SettingsPanel::rec);
    EXPECT_EQ(s.activePanel.get(), SettingsPanel::rec);
    s.togglePanel(SettingsPanel::rec);
    EXPECT_FALSE(s.activePanel.get());
    EXPECT_EQ(a.count, 3);
}

TEST_F(AppStateTest, PhosphorValuesOfTheLevel) {
    AppState& s = state();
    EXPECT_TRUE(s.showPersistence());
    EXPECT_EQ(s.phosphorDecay(), 0.985f);
    EXPECT_EQ(s.phosphorRise(), 0.25f);
    EXPECT_EQ(s.phosphorRiseTarget(), 0.5f);
    // The phosphor values are derived from the level when asked for, so they change with this
    // assignment alone.
    s.persistenceLevel = PersistenceLevel::off;
    EXPECT_FALSE(s.showPersistence());
    EXPECT_EQ(s.phosphorDecay(), 0.0f);
    EXPECT_EQ(s.phosphorRiseTarget(), 1.0f);
}

TEST_F(AppStateTest, TraceMathSavesAndRestoresTheScale) {
    AppState& s = state();
    // Set away from the default of 0, so that a restored scale can be told from one reset to
    // defaults.
    s.spectrumRefLevel = -20.0f;
    int captures = 0;
    // Switching on runs the capture callback once, keeps the current reference and scale (-20 and
    // 10) aside, and then applies 25 and 5.
    s.setTraceMath(true, false, [&] { ++captures; });
    EXPECT_EQ(captures, 1);
    EXPECT_TRUE(s.showMemoryTrace.get());
    EXPECT_EQ(s.spectrumRefLevel.get(), 25.0f);
    EXPECT_EQ(s.spectrumScalePerDiv.get(), 5.0f);
    EXPECT_TRUE(s.showTraceMath.get());
    // Switching off writes the saved pair back and empties both optionals. No capture is needed
    // here, so a null callback is fine.
    s.setTraceMath(false, true, nullptr);
    EXPECT_EQ(s.spectrumRefLevel.get(), -20.0f);
    EXPECT_EQ(s.spectrumScalePerDiv.get(), 10.0f);
    EXPECT_FALSE(s.traceMathSavedRef);
    EXPECT_FALSE(s.traceMathSavedScale);
    // The emptied optionals are what protect this value: a second switch-off that restored again
    // would overwrite 3 with -20.
    s.spectrumRefLevel = 3.0f;
    s.setTraceMath(false, true, nullptr);  // nothing saved: nothing restored
    EXPECT_EQ(s.spectrumRefLevel.get(), 3.0f);
}

TEST_F(AppStateTest, SwitchDemodModeRemembersPassbands) {
    AppState& s = state();
    // A mode without a saved passband gets its default one, here 300 to 2700 Hz above the
    // demodulator frequency.
    s.switchDemodMode(DemodMode::usb);
    EXPECT_EQ(s.demodLoCut.get(), 300.0);
    EXPECT_EQ(s.demodHiCut.get(), 2700.0);
    EXPECT_EQ(s.demodFrequency.get(), 10000000.0);

    // These edits live only in the current cuts. They are filed under USB by the next mode switch,
    // which stores the passband of the mode being left before loading the new one.
    s.demodLoCut = 200.0;
    s.demodHiCut = 3000.0;
    s.demodFrequency = 10001000.0;
    s.switchDemodMode(DemodMode::lsb);
    EXPECT_EQ(s.demodLoCut.get(), -2700.0);
    EXPECT_EQ(s.demodHiCut.get(), -300.0);
    EXPECT_EQ(s.demodFrequency.get(), 10001000.0);  // not from off: stays
    // Brings back the edited 200 to 3000. The LSB passband was filed on the way out although
    // nobody had changed it.
    s.switchDemodMode(DemodMode::usb);
    EXPECT_EQ(s.demodLoCut.get(), 200.0);
    EXPECT_EQ(s.demodHiCut.get(), 3000.0);
    EXPECT_EQ(s.savedFilter(DemodMode::lsb), (Passband{-2700, -300}));

    // Same mode again: stores and restores the same entry.
    s.switchDemodMode(DemodMode::usb);
    EXPECT_EQ(s.demodLoCut.get(), 200.0);

    // To off keeps the passband; back from off restores and recentres.
    s.switchDemodMode(DemodMode::am);
    s.demodLoCut = -4000.0;
    s.switchDemodMode(DemodMode::off);
    EXPECT_EQ(s.demodLoCut.get(), -4000.0);
    // In off the cuts are kept but the passband has no width: both edges fall on the demodulator
    // frequency.
    EXPECT_EQ(s.demodPassbandLow(), s.demodFrequency.get());
    EXPECT_EQ(s.demodPassbandHigh(), s.demodFrequency.get());
    // Moved while the mode is off, to show that coming back from off puts the demodulator on the
    // centre, whereas the change from USB to LSB left its 1 kHz offset alone.
    s.centerFrequency = 20000000.0;
    s.switchDemodMode(DemodMode::am);
    EXPECT_EQ(s.demodLoCut.get(), -4000.0);
    EXPECT_EQ(s.demodFrequency.get(), 20000000.0);
    EXPECT_EQ(s.demodPassbandLow(), 20000000.0 - 4000.0);

    // This clear does not last. AM is still active, so the switch to CW files its passband of
    // -4000 again.
    s.clearSavedFilter(DemodMode::am);
    s.switchDemodMode(DemodMode::cw);
    // Clearing once AM has been left does hold, and the next switch to AM finds no entry and takes
    // the defaults.
    s.clearSavedFilter(DemodMode::am);
    s.switchDemodMode(DemodMode::am);
    EXPECT_EQ(s.demodLoCut.get(), -5000.0);
    EXPECT_EQ(s.demodHiCut.get(), 5000.0);
}

TEST_F(AppStateTest, ClampDemodFrequencyKeepsItInTheSpan) {
    AppState& s = state();
    s.centerFrequency = 100e6;
    s.span = 2e6;
    const std::vector<std::pair<double, double>> cases{{102e6, 101e6}, {98e6, 99e6}, {100.5e6, 100.5e6}};
    for (const auto& [in, out] : cases) {
        // The counter is created after this assignment, so the one announcement belongs to the
        // clamp. The clamp assigns even when nothing needs to move, as with 100.5 MHz in a band of
        // 99 to 101 MHz.
        s.demodFrequency = in;
        Announcements a(s);
        s.clampDemodFrequency();
        EXPECT_EQ(s.demodFrequency.get(), out);
        EXPECT_EQ(a.count, 1);
    }
}

struct GainCase {
    std::string name;
    SourceType source;
    // Called twice per row, before the step up and again before the step down, so both start from
    // the same gain.
    std::function<void(AppState&)> set;
    // Reads the raw member, which may be an index or tenths of a dB, while db and text below hold
    // what is displayed.
    std::function<std::int64_t(const AppState&)> value;
    std::int64_t start, afterUp, afterDown;
    std::int64_t db;
    std::string text;
};

// Up always means more gain, whatever the member stores. For an attenuator index that means
// counting down: Tesmer at 3 goes to 2 on up and to 4 on down.
TEST_F(AppStateTest, RfGainRulesPerSource) {
    using S = SourceType;
    // Returns a setter that holds its own copy of v, since the parameter is gone by the time the
    // setter runs. The index runs from 0 to 6 in steps of 5 dB of attenuation, so 3 reads -15 dB.
    const auto tesmer = [](std::int64_t v) { return [v](AppState& s) { s.tesmerGainIndex = v; }; };
    // The highest index is 5 and reads -30 dB, so a step is worth 6 dB here, not 5.
    const auto pavlix = [](std::int64_t v) { return [v](AppState& s) { s.pavlixGainIndex = v; }; };
    // Moves by 5 dB within -1 to 73: from 70 up stops at 73, and from 2 down stops at -1.
    const auto pluto = [](std::int64_t v) { return [v](AppState& s) { s.plutoGain = v; }; };
    // Moves by 8 within 0 to 255 and is shown as a bare number, without dB.
    const auto r8600 = [](std::int64_t v) { return [v](AppState& s) { s.r8600RFGain = v; }; };
    // No tuner steps are set in this test, so the gain moves by 10 tenths, limited to 0 to 500.
    // For display halves round up: 245 tenths reads 25 dB and 5 tenths reads 1 dB.
    const auto tenths = [](std::int64_t v) { return [v](AppState& s) { s.rtlsdrGainTenths = v; }; };
    const std::vector<GainCase> cases{
        {"tesmer at 0", S::tesmer, tesmer(0), [](const AppState& s) { return s.tesmerGainIndex.get(); }, 0, 0, 1, 0, "0 dB"},
        {"tesmer at 3", S::tesmer4CH, tesmer(3), [](const AppState& s) { return s.tesmerGainIndex.get(); }, 3, 2, 4, -15, "-15 dB"},
        {"tesmer at 6", S::tesmer, tesmer(6), [](const AppState& s) { return s.tesmerGainIndex.get(); }, 6, 5, 6, -30, "-30 dB"},
        {"pavlix at 5", S::pavlix, pavlix(5), [](const AppState& s) { return s.pavlixGainIndex.get(); }, 5, 4, 5, -30, "-30 dB"},
        {"pluto at 70", S::plutoSDR, pluto(70), [](const AppState& s) { return s.plutoGain.get(); }, 70, 73, 65, 70, "70 dB"},
        {"pluto at 73", S::plutoSDR, pluto(73), [](const AppState& s) { return s.plutoGain.get(); }, 73, 73, 68, 73, "73 dB"},
        {"pluto at 2", S::plutoSDR, pluto(2), [](const AppState& s) { return s.plutoGain.get(); }, 2, 7, -1, 2, "2 dB"},
        {"pluto at -1", S::plutoSDR, pluto(-1), [](const AppState& s) { return s.plutoGain.get(); }, -1, 4, -1, -1, "-1 dB"},
        {"r8600 at 250", S::icR8600, r8600(250), [](const AppState& s) { return s.r8600RFGain.get(); }, 250, 255, 242, 250, "250"},
        {"r8600 at 5", S::icR8600, r8600(5), [](const AppState& s) { return s.r8600RFGain.get(); }, 5, 13, 0, 5, "5"},
        {"rtl at 240", S::rtlSDR, tenths(240), [](const AppState& s) { return s.rtlsdrGainTenths.get(); }, 240, 250, 230, 24, "24 dB"},
        {"rtl at 495", S::rtlSDR, tenths(495), [](const AppState& s) { return s.rtlsdrGainTenths.get(); }, 495, 500, 485, 50, "50 dB"},
        {"rtl at 5", S::rtlSDR, tenths(5), [](const AppState& s) { return s.rtlsdrGainTenths.get(); }, 5, 15, 0, 1, "1 dB"},
        {"rtl at 245", S::rtlSDR, tenths(245), [](const AppState& s) { return s.rtlsdrGainTenths.get(); }, 245, 255, 235, 25, "25 dB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one state, so source and gain have to be set anew in each of them.
        AppState& s = state();
        s.source = c.source;
        c.set(s);
        EXPECT_TRUE(s.hasRFGain());
        EXPECT_EQ(s.rfGainDB(), c.db);
        EXPECT_EQ(s.rfGainValueString(), c.text);
        s.rfGainUp();
        EXPECT_EQ(c.value(s), c.afterUp);
        c.set(s);
        s.rfGainDown();
        EXPECT_EQ(c.value(s), c.afterDown);
    }
    AppState& s = state();
    s.source = S::tesmer;
    EXPECT_EQ(s.rfGainLabel(), "RF ATTENUATOR");
    s.source = S::icR8600;
    EXPECT_EQ(s.rfGainLabel(), "RF GAIN");
    // For sources without RF gain, a reading of 0 only fills the gap. Since an attenuator at index
    // 0 also reads 0 dB, hasRFGain has to be asked to tell the two apart.
    for (S none : {S::testSignal, S::wavFile, S::hollowquest, S::krelby, S::vrtReceiver}) {
        s.source = none;
        EXPECT_FALSE(s.hasRFGain());
        EXPECT_EQ(s.rfGainDB(), 0);
        Announcements a(s);
        s.rfGainUp();
        s.rfGainDown();
        // The step calls must return before assigning anything, as even an equal value would be
        // announced.
        EXPECT_EQ(a.count, 0);
    }
}

TEST_F(AppStateTest, B210GainStepsAndTruncation) {
    AppState& s = state();
    s.source = SourceType::b210;
    // The gain is held within 0 to 76, and a step that would pass an end lands exactly on it: 74.5
    // up gives 76, 3.7 down gives 0.
    const std::vector<std::tuple<double, bool, double>> cases{{74.5, true, 76}, {3.7, false, 0}, {76, true, 76}, {0, false, 0}};
    for (const auto& [start, up, end] : cases) {
        s.b210Gain = start;
        up ? s.rfGainUp() : s.rfGainDown();
        EXPECT_EQ(s.b210Gain.get(), end) << start;
    }
    // The dB reading drops the fraction here, unlike the RTL-SDR reading, which rounds.
    s.b210Gain = 74.9;
    EXPECT_EQ(s.rfGainDB(), 74);
}

TEST_F(AppStateTest, RtlGainFollowsTunerSteps) {
    AppState& s = state();
    s.source = SourceType::rtlSDR;
    s.rtlsdrGainStepsTenths = AppState::IntArray{0, 90, 200, 300};
    // A step starts from the listed value nearest to the current gain. 240 counts as 200, so up
    // gives 300 and down gives 90, not 200. At 250 the distance to 200 and 300 is equal and the
    // lower one is taken, hence 90 again on the way down. The first and last entries stay put.
    const std::vector<std::tuple<std::int64_t, bool, std::int64_t>> cases{
        {240, true, 300}, {240, false, 90}, {250, true, 300}, {250, false, 90}, {300, true, 300}, {0, false, 0}};
    for (const auto& [start, up, end] : cases) {
        s.rtlsdrGainTenths = start;
        up ? s.rfGainUp() : s.rfGainDown();
        EXPECT_EQ(s.rtlsdrGainTenths.get(), end) << start << (up ? " up" : " down");
    }
}

TEST_F(AppStateTest, DemodAvailablePerSource) {
    AppState& s = state();
    s.source = SourceType::testSignal;
    EXPECT_FALSE(s.demodAvailable());
    s.source = SourceType::wavFile;
    // A file can be demodulated only while it plays, not merely because it is the selected source.
    s.wavPlaybackState = WAVPlaybackState::stopped();
    EXPECT_FALSE(s.demodAvailable());
    s.wavPlaybackState = WAVPlaybackState::playing();
    EXPECT_TRUE(s.demodAvailable());
    s.source = SourceType::rtlSDR;
    EXPECT_TRUE(s.demodAvailable());
    // A rate this high rules out demodulation for the RTL-SDR. It stays set for the checks below,
    // so the limit evidently does not apply to Hollowquest, which depends on its stream instead.
    s.sampleRate = 2e9;
    EXPECT_FALSE(s.demodAvailable());
    s.source = SourceType::hollowquest;
    EXPECT_FALSE(s.demodAvailable());
    s.hollowquestConnectionState = TesmerConnectionState::streaming();
    EXPECT_TRUE(s.demodAvailable());
}

TEST_F(AppStateTest, MinCenterFrequencyPerSource) {
    AppState& s = state();
    // The result is the larger of half the span and the device's own lower limit. For the PlutoSDR
    // a 2 MHz span gives its limit of 70 MHz, while 200 MHz gives half the span, 100 MHz. The B210
    // and the test signal have no such bound and give 0.
    const std::vector<std::tuple<SourceType, double, double>> cases{{SourceType::plutoSDR, 2e6, 70e6},
                                                                    {SourceType::plutoSDR, 200e6, 100e6},
                                                                    {SourceType::rtlSDR, 2.4e6, 1.2e6},
                                                                    {SourceType::b210, 2e6, 0},
                                                                    {SourceType::testSignal, 2e6, 0},
                                                                    {SourceType::tesmer, 10e6, 5e6}};
    for (const auto& [src, span, min] : cases) {
        s.source = src;
        s.span = span;
        EXPECT_EQ(s.minCenterFrequency(), min) << rawValue(src);
    }
}

TEST_F(AppStateTest, SelectingASourceStopsTheRunAndDisconnectsThePrevious) {
    AppState& s = state();
    std::vector<SourceType> disconnected;
    const auto disconnect = [&](SourceType prev) { disconnected.push_back(prev); };
    Announcements a(s);
    // Selecting the current source must return early: a repeated click would otherwise stop the
    // run and disconnect a working receiver.
    s.selectSource(SourceType::testSignal, disconnect);  // already selected: nothing
    EXPECT_EQ(a.count, 0);
    EXPECT_TRUE(s.isRunning.get());

    // Puts the demodulator off the centre and the tuning in demodulator mode, so that the checks
    // inside the callback have something to detect.
    s.demodFrequency = 5e6;
    s.tuningMode = TuningMode::demod;
    // The callback gets the source being left, and it runs only after tuning mode and demodulator
    // frequency have been changed for the new one.
    s.selectSource(SourceType::hollowquest, [&](SourceType prev) {
        // The remote receiver's tuning is set before the old source goes.
        EXPECT_EQ(s.tuningMode.get(), TuningMode::center);
        EXPECT_EQ(s.demodFrequency.get(), s.centerFrequency.get());
        disconnect(prev);
    });
    EXPECT_EQ(s.source.get(), SourceType::hollowquest);
    EXPECT_FALSE(s.isRunning.get());
    s.selectSource(SourceType::rtlSDR, disconnect);
    // One entry per real change, in order; the repeated selection at the start left none.
    EXPECT_EQ(disconnected, (std::vector<SourceType>{SourceType::testSignal, SourceType::hollowquest}));
}

// A source whose band may not reach below 0 Hz, selected at a centre that would put it there:
// the centre rises to its lowest allowed (the demodulator with it in centre tuning); a source
// whose band may start anywhere keeps the centre.
TEST_F(AppStateTest, SelectingASourceKeepsTheCentreAllowedForIt) {
    AppState& s = state();
    struct Row {
        SourceType kind;
        TuningMode mode;
        // With a 10 MHz span the lowest centre is 5 MHz for Tesmer and Trummock, and 70 MHz for
        // the PlutoSDR because of its own limit. In demodulator tuning 2 MHz stays as it is, since
        // it lies within the new band of 0 to 10 MHz.
        double centreAfter, demodAfter;
    } rows[] = {
        {SourceType::tesmer, TuningMode::center, 5e6, 5e6},
        {SourceType::trummock, TuningMode::demod, 5e6, 2e6},
        {SourceType::plutoSDR, TuningMode::center, 70e6, 70e6},
        {SourceType::b210, TuningMode::center, 1e6, 1e6},
        {SourceType::vrtReceiver, TuningMode::center, 1e6, 1e6},
    };
    for (const Row& r : rows) {
        // The test signal accepts any centre. Without going back to it, the source of the previous
        // row would raise the 1 MHz set below, whose band reaches down to -4 MHz. Null is accepted
        // as the disconnect callback.
        s.selectSource(SourceType::testSignal, nullptr);
        s.span = 10e6;
        s.tuningMode = r.mode;
        s.centerFrequency = 1e6;
        s.demodFrequency = r.mode == TuningMode::center ? 1e6 : 2e6;
        s.selectSource(r.kind, nullptr);
        EXPECT_EQ(s.centerFrequency.get(), r.centreAfter) << rawValue(r.kind);
        EXPECT_EQ(s.demodFrequency.get(), r.demodAfter) << rawValue(r.kind);
        // The centre is what gives way, never the span.
        EXPECT_EQ(s.span.get(), 10e6) << rawValue(r.kind);
    }
}

// The centre rule is the state's own: a plain assignment of the source or the span, as any
// panel, route or connect makes it, raises a centre the band would take below what the source
// allows (the demodulator with it in centre tuning); nothing else changes.
TEST_F(AppStateTest, AnyChangeOfSourceOrSpanKeepsTheCentreAllowed) {
    AppState& s = state();
    struct Row {
        const char* what;
        SourceType from;
        double span, centre;
        // Uses plain assignments, not selectSource, to show that the rule hangs on the members
        // themselves.
        std::function<void(AppState&)> change;
        // Also the expected demodulator frequency, as these rows run in centre tuning. The rule
        // only raises: narrowing the Tesmer span from 10 to 2 MHz lowers the limit to 1 MHz, yet
        // the centre stays at 5 MHz.
        double centreAfter;
    } rows[] = {
        {"listener to Tesmer at 10 MHz", SourceType::vrtReceiver, 10e6, 0.5e6, [](AppState& a) { a.source = SourceType::tesmer; }, 5e6},
        {"listener to PlutoSDR", SourceType::vrtReceiver, 10e6, 0.5e6, [](AppState& a) { a.source = SourceType::plutoSDR; }, 70e6},
        {"listener to B210", SourceType::vrtReceiver, 10e6, 0.5e6, [](AppState& a) { a.source = SourceType::b210; }, 0.5e6},
        {"Tesmer span widened", SourceType::tesmer, 2e6, 1e6, [](AppState& a) { a.span = 10e6; }, 5e6},
        {"RTL-SDR span widened", SourceType::rtlSDR, 1e6, 0.6e6, [](AppState& a) { a.span = 2.4e6; }, 1.2e6},
        {"Tesmer span narrowed", SourceType::tesmer, 10e6, 5e6, [](AppState& a) { a.span = 2e6; }, 5e6},
        {"test signal span widened", SourceType::testSignal, 2e6, 1e6, [](AppState& a) { a.span = 10e6; }, 1e6},
    };
    for (const Row& r : rows) {
        s.tuningMode = TuningMode::center;
        // Span and centre are set under the test signal, which has no lower limit, and the row's
        // source comes after them; the other way round, the previous source could move the centre
        // during setup.
        s.source = SourceType::testSignal;
        s.span = r.span;
        s.centerFrequency = r.centre;
        s.demodFrequency = r.centre;
        s.source = r.from;
        // Stops the test if the starting point is itself not allowed, because the change would
        // then prove nothing.
        ASSERT_EQ(s.centerFrequency.get(), r.centre) << r.what;
        r.change(s);
        EXPECT_EQ(s.centerFrequency.get(), r.centreAfter) << r.what;
        EXPECT_EQ(s.demodFrequency.get(), r.centreAfter) << r.what << ": centre tuning, the demodulator follows";
    }
}

// The demodulator frequency stays inside the band (centre ± span/2) whatever moves what: where a
// rule or a source's range moves the centre, the demodulator moves with it; a frequency set
// outside is brought to the nearest edge; a narrower span pulls it in.
TEST_F(AppStateTest, TheDemodulatorStaysInsideTheBand) {
    AppState& s = state();
    struct Row {
        const char* what;
        SourceType source;
        // The demodulator starts off the centre in many rows, which shows whether a move keeps the
        // offset: Tesmer asked for 0.3 MHz with a 2 MHz span is raised to 1 MHz, and an offset of
        // 0.2 MHz puts the demodulator at 1.2 MHz.
        double span, centre, demod;
        // Connecting applies the device's tuning range, which can be stricter than the rule for
        // plain assignments: the B210 takes a 10 MHz centre when assigned but is moved to 70 MHz
        // on connect.
        std::function<void(AppState&)> change;
        // The demodulator moves only if it has to. Widening to 10 MHz raises the centre from 1 to
        // 5 MHz, but 1.5 MHz is inside 0 to 10 MHz and stays. The band edges count as inside: 97
        // MHz is kept for a centre of 102 MHz and a 10 MHz span.
        double centreAfter, demodAfter;
    } rows[] = {
        {"a PlutoSDR centre assigned below its range", SourceType::plutoSDR, 2e6, 100e6, 100e6,
         [](AppState& a) { a.centerFrequency = 10e6; }, 70e6, 70e6},
        {"a Tesmer centre assigned below half the span keeps the offset", SourceType::tesmer, 2e6, 10e6, 10.2e6,
         [](AppState& a) { a.centerFrequency = 0.3e6; }, 1e6, 1.2e6},
        {"B210 connect keeps the offset", SourceType::b210, 2e6, 10e6, 10.3e6,
         [](AppState& a) { a.limitCenterFrequencyForConnect(SourceType::b210); }, 70e6, 70.3e6},
        {"RTL-SDR connect lowers 2 GHz", SourceType::rtlSDR, 2e6, 2e9, 2e9 - 0.5e6,
         [](AppState& a) { a.limitCenterFrequencyForConnect(SourceType::rtlSDR); }, 1.766e9, 1.766e9 - 0.5e6},
        {"wider span raises the centre", SourceType::tesmer, 2e6, 1e6, 1.5e6, [](AppState& a) { a.span = 10e6; }, 5e6, 1.5e6},
        {"a tune past the demodulator", SourceType::testSignal, 2e6, 100e6, 100.5e6,
         [](AppState& a) { a.centerFrequency = 200e6; }, 200e6, 200.5e6},
        {"a tune that keeps it in the band", SourceType::testSignal, 10e6, 100e6, 97e6,
         [](AppState& a) { a.centerFrequency = 102e6; }, 102e6, 97e6},
        {"set above the band", SourceType::testSignal, 2e6, 100e6, 100e6, [](AppState& a) { a.demodFrequency = 150e6; }, 100e6, 101e6},
        {"set below the band", SourceType::testSignal, 2e6, 100e6, 100e6, [](AppState& a) { a.demodFrequency = 10e6; }, 100e6, 99e6},
        {"narrower span", SourceType::testSignal, 10e6, 100e6, 104e6, [](AppState& a) { a.span = 2e6; }, 100e6, 101e6},
        {"a tune of both below the PlutoSDR's range", SourceType::plutoSDR, 2e6, 70e6, 70.2e6,
         [](AppState& a) { a.tuneCentreAndDemod(10.2e6); }, 70e6, 70e6},
        {"a tune of both", SourceType::tesmer, 2e6, 70e6, 70.2e6, [](AppState& a) { a.tuneCentreAndDemod(10.2e6); }, 10.2e6, 10.2e6},
        {"a tune of both below half the span", SourceType::tesmer, 10e6, 70e6, 70.2e6, [](AppState& a) { a.tuneCentreAndDemod(1e6); },
         5e6, 1e6},
    };
    for (const Row& r : rows) {
        // Removes the previous source's lower limit before the span changes. The row's source
        // follows, then the centre, and the demodulator last, because it is held to the band that
        // the others define.
        s.source = SourceType::testSignal;
        s.span = r.span;
        s.source = r.source;
        s.centerFrequency = r.centre;  // an allowed centre, which a connect's range may still move
        // Demodulator tuning allows a frequency away from the centre, which most rows need.
        s.tuningMode = TuningMode::demod;
        s.demodFrequency = r.demod;
        ASSERT_EQ(s.centerFrequency.get(), r.centre) << r.what;
        ASSERT_EQ(s.demodFrequency.get(), r.demod) << r.what;
        r.change(s);
        EXPECT_EQ(s.centerFrequency.get(), r.centreAfter) << r.what;
        EXPECT_EQ(s.demodFrequency.get(), r.demodAfter) << r.what;
        // Bringing a frequency into the band must leave one that is already inside unchanged, so
        // equality proves that the final value is in the band.
        EXPECT_EQ(s.demodFrequencyInBand(s.demodFrequency.get()), s.demodFrequency.get()) << r.what;
    }
}

// The rules assign only what they change: a change that leaves everything inside announces once.
TEST_F(AppStateTest, TuningRulesAssignOnlyWhatTheyChange) {
    AppState& s = state();
    s.span = 2e6;
    s.centerFrequency = 100e6;
    s.demodFrequency = 100.5e6;
    // Taken after the setup, whose own assignments count as changes too.
    const auto demodChanges = s.demodFrequency.changeCount();
    const auto centreChanges = s.centerFrequency.changeCount();
    Announcements a(s);
    // The demodulator at 100.5 MHz stays inside throughout: the band is 99.2 to 101.2 MHz after
    // this line and 99.45 to 100.95 MHz after the next. Tesmer then needs a centre of only 0.75
    // MHz. The three announcements are thus the three assignments, and the centre's single change
    // is this one.
    s.centerFrequency = 100.2e6;
    s.span = 1.5e6;
    s.source = SourceType::tesmer;
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(s.demodFrequency.changeCount(), demodChanges);
    EXPECT_EQ(s.centerFrequency.changeCount(), centreChanges + 1);
}

TEST_F(AppStateTest, RbwIsSampleRateOverFftSize) {
    AppState& s = state();
    // 2000000 / 4096. Dividing by a power of two is exact in a double, so plain equality works,
    // and doubling the FFT size halves the result.
    EXPECT_EQ(s.rbw(), 488.28125);
    s.fftSize = 8192;
    EXPECT_EQ(s.rbw(), 244.140625);
}

}  // namespace
}  // namespace bm
