// AppState's settings save and load: the keys, kinds and order written, the round trip of
// every saved setting, the load rules with bad, wrong-kind and absent values, and the store
// files that must never be lost.
#include "state/app_state.h"
#include "state_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace bm {
namespace {

// The keys every save writes, in the order they are written (the remote-receiver password goes
// to the keyring, never to this file).
const std::vector<std::string> kSaveOrder{
    "centerFrequency", "sampleRate", "span", "fftSize", "windowType",
    "fftOverlap", "spectrumRefLevel", "spectrumScalePerDiv", "traceAveraging", "traceSmoothing",
    "traceAveragingWF", "traceSmoothingWF", "markerPeakExcursion", "tuneStep_OFF", "tuneStep_AM",
    "tuneStep_SSB", "tuneStep_CW", "tuneStep_NFM", "tuneStep_WFM", "tuneStep_SAM",
    "persistenceLevel", "showFill", "showDemodOnWaterfall", "waterfallSpeed", "colormap",
    "showTrace", "showPeakHold", "showMinHold", "showAverage", "showPeakDecay",
    "showMinDecay", "showTraceMath", "showSlowAvg", "showAuxPanel", "spectrumWhiteBG",
    "spectrumTraceColormap", "spectrumFillGradient", "wfFlickerMode", "cursorReadoutMode", "displayMode",
    "wf3DAzimuth", "wf3DElevation", "wf3DDistance", "wf3DHeightScale", "wf3DPanX",
    "wf3DPanZ", "wf3DLightMode", "wf3DShowHUD", "wf3DFreqMarkersOn", "wf3DDemodMarkerOn",
    "sphereAzimuth", "sphereElevation", "sphereDistance", "sphereHeightScale", "spherePoleDeg",
    "sphereLightMode", "sphereFreqLabelsOn", "sphereDemodBarOn", "sphereShowInterior", "continuumBW",
    "continuumAveraging", "color.cursorLine", "color.trace", "color.peakHold", "color.peakDecay",
    "color.minHold", "color.minDecay", "color.avg", "color.slowAvg", "color.memory",
    "color.centerFreq", "color.demodFreq", "color.spanFreq", "tesmerIP", "tesmerPort",
    "tesmerPacketMode", "tesmerSampleRateIndex", "tesmerGainIndex", "tesmer4CHISampleRateIndex", "pavlixIP",
    "pavlixPort", "pavlixSampleRateIndex", "pavlixGainIndex", "wenhartIP", "wenhartPort",
    "wenhartSampleRateIndex", "wenhartGainIndex", "wenhartAntennaPort", "adsbObserverLat", "adsbObserverLon",
    "observerAltitude", "adsbBeastEnabled", "adsbBeastPort", "adsbDecoderMode", "adsbFilterEnabled",
    "dfArrayRadiusM", "dfNorthOffsetDeg", "dfScanMode", "dfDbRange", "vrtListenPort",
    "vrtManualSampleRate", "hollowquestIP", "hollowquestPort", "hollowquestGainIndex",
    "hollowquestAudioCompression", "hollowquestVideoCompression", "plutoIP", "plutoPort", "plutoSampleRateIndex",
    "plutoGain", "plutoGainMode", "b210DeviceArgs", "b210SampleRateIndex", "b210Gain",
    "b210ClockSource", "b210StartOnPPS", "rtlsdrDeviceIndex", "rtlsdrSampleRateIndex", "rtlsdrGainTenths",
    "rtlsdrManualGain", "rtlsdrAgc", "rtlsdrBiasTee", "r8600SampleRateIndex", "r8600RFGain",
    "r8600Preamp", "r8600AttenIndex", "r8600Antenna", "r8600IPPlus", "r8600HFBPF",
    "r8600DCRemoval", "krelbySampleRateIndex", "source", "wavIsLooping", "wavSwapIQ",
    "recordingDirectory", "recordingFormat", "recordingMaxGB", "continuousRecording", "recordDopplerCorrected",
    "recordingMaxTotalGB", "biqMantissaBits", "spectrogramFFTSize", "strfIntTime", "sigprocIntegrations",
    "spectrogramFileDuration", "spectrogramIntSecond", "sigprocTelescopeId", "sigprocSourceName", "chirpBW",
    "chirpPRF", "sigmfAuthor", "sigmfDescription", "rigctldEnabled", "rigctldPort",
    "rigctldIQTune", "rigctldResetOnConnect", "forwardIP", "forwardPort", "forwardTransport",
    "forwardZMQPort", "forwardMode", "webServerEnabled", "webServerPort", "screenshotMetadata",
    "audioOutputDeviceUID", "tuningMode", "demodMode", "demodFrequency", "demodVolume",
    "demodMuted", "demodNBMode", "demodNBThreshold", "demodNROn", "demodNRLevel",
    "demodNRMode", "demodSquelchOn", "demodSquelchLevel", "cwPitch", "demodAGCOn",
    "demodAGCDecay", "demodAGCThreshold", "demodAGCHang", "demodAGCSlope", "demodAGCManualGain",
    "recordObserverPosition", "servicesOpenToNetwork",
};

// The tests build AppState themselves because it loads its settings in the constructor: the store
// has to hold the wanted keys before make() is called.
class SettingsTest : public test::StoreTest {
protected:
    std::unique_ptr<AppState> make() { return std::make_unique<AppState>(store()); }
    test::LogCapture log_;
};

TEST_F(SettingsTest, SaveWritesEveryKeyInOrderWithItsKind) {
    auto s = make();
    ASSERT_TRUE(s->saveSettings());
    EXPECT_EQ(log_.count("Settings saved"), 1);
    // The keys are read through a reopened store, so the test judges what reached the file and not
    // what the first store still held in memory.
    DefaultsStore& d = reopen();
    std::vector<std::string> keys = d.keys();
    ASSERT_FALSE(keys.empty());
    // The flag comes after the settings themselves and is not part of kSaveOrder, so it is checked
    // and taken off before the lists are compared.
    EXPECT_EQ(keys.back(), "settingsSaved");
    EXPECT_TRUE(d.boolean("settingsSaved"));
    keys.pop_back();
    EXPECT_EQ(keys, kSaveOrder);  // no passband memory yet: nothing else is written

    // savedKeys() must give the same keys in the same order as the file, with the kind the file
    // really holds. A new saved setting therefore has to be added to kSaveOrder at the place where
    // it is written, or both comparisons fail.
    const auto described = AppState::savedKeys();
    ASSERT_EQ(described.size(), kSaveOrder.size());
    for (std::size_t i = 0; i < described.size(); ++i) {
        EXPECT_EQ(described[i].key, kSaveOrder[i]);
        EXPECT_EQ(static_cast<int>(d.kind(described[i].key)), described[i].kind) << described[i].key;
    }
}

TEST_F(SettingsTest, SaveEncodings) {
    auto s = make();
    // The property is a float but is stored as a double, so its kind is floating and 30 comes back
    // exactly through doubleValue().
    s->dfDbRange = 30.0f;
    s->spectrumScalePerDiv = 10.0f;
    s->colormap = ColormapType::magma;
    s->demodNBMode = NBMode::nb2;
    // The mode has to be chosen before the cuts are set: the cuts belong to the current mode and
    // are saved under its suffix, here _AM. Switching afterwards would replace them with the new
    // mode's own.
    s->switchDemodMode(DemodMode::am);
    s->demodLoCut = -4000.0;
    s->demodHiCut = 4000.0;
    s->saveSettings();
    DefaultsStore& d = reopen();
    EXPECT_EQ(d.kind("dfDbRange"), DefaultsKind::floating);
    EXPECT_EQ(d.doubleValue("dfDbRange"), 30.0);
    EXPECT_EQ(d.floatValue("spectrumScalePerDiv"), 10.0f);
    EXPECT_EQ(d.kind("tesmerPort"), DefaultsKind::integer);
    EXPECT_EQ(d.integer("tesmerPort"), 50000);
    // The two enums are stored differently: the colormap by its name, the NB mode by its number.
    // Renaming a colormap's text or renumbering NBMode would make stored settings unreadable or
    // change their meaning.
    EXPECT_EQ(d.string("colormap"), "Magma");
    EXPECT_EQ(d.kind("demodNBMode"), DefaultsKind::integer);
    EXPECT_EQ(d.integer("demodNBMode"), 2);
    EXPECT_EQ(d.doubleArray("color.trace"), (std::vector<double>{1.0, 0.6, 0.25}));
    EXPECT_EQ(d.doubleValue("demodLoCut_AM"), -4000.0);
    EXPECT_EQ(d.doubleValue("demodHiCut_AM"), 4000.0);
    // The plain names carry no value of their own; a passband is written with its mode's suffix.
    EXPECT_FALSE(d.contains("demodLoCut"));
    EXPECT_FALSE(d.contains("demodHiCut"));
    EXPECT_FALSE(d.contains("demodLoCut_OFF"));
    EXPECT_FALSE(d.contains("demodLoCut_USB"));  // never selected
}

TEST_F(SettingsTest, SaveWithModeOffWritesOnlyRememberedPassbands) {
    auto s = make();
    // CW and NFM are both left with their default cuts, and leaving a mode remembers its passband.
    // So two pairs are written, low edge before high, and off adds none.
    s->switchDemodMode(DemodMode::cw);
    s->switchDemodMode(DemodMode::nfm);
    s->switchDemodMode(DemodMode::off);
    s->saveSettings();
    std::vector<std::string> passbandKeys;
    for (const auto& k : reopen().keys())
        if (k.starts_with("demodLoCut_") || k.starts_with("demodHiCut_")) passbandKeys.push_back(k);
    EXPECT_EQ(passbandKeys,
              (std::vector<std::string>{"demodLoCut_CW", "demodHiCut_CW", "demodLoCut_NFM", "demodHiCut_NFM"}));
}

// ---- Round trip ------------------------------------------------------------------------------

// A valid value of the property's domain that differs from `cur`.
template <typename T>
T changedNumber(T cur, const LoadRule& r) {
    // Candidate values, best first. The loop below takes the first that differs from cur and that
    // the rule hands back unchanged, so a clamped or refused candidate is passed over.
    std::vector<double> c;
    // The floored middle gives whole-number types something that survives the cast. For a range of
    // 0 to 5 it is 2, while the plain middle of 2.5 suits a floating type.
    const double mid = std::floor((r.lo + r.hi) / 2);
    switch (r.kind) {
    case LoadRule::Kind::range:
    case LoadRule::Kind::clamp: c = {r.lo, r.hi, mid, (r.lo + r.hi) / 2}; break;
    case LoadRule::Kind::openRange: c = {(r.lo + r.hi) / 2, mid}; break;
    case LoadRule::Kind::atLeast: c = {r.lo + 1, r.lo}; break;
    // The bound itself is not accepted here. For an integer with lo = 0, the 0.5 is cut to 0 and
    // refused, so 1 is its one usable candidate.
    case LoadRule::Kind::above: c = {r.lo + 1, r.lo + 0.5}; break;
    case LoadRule::Kind::clampMin: c = {r.lo + 1000, r.lo}; break;
    case LoadRule::Kind::steps: c = {r.lo + r.step, r.hi}; break;
    // Doubling the lowest value gives the next power of two; lo itself is the fallback when the
    // setting already holds the doubled value.
    case LoadRule::Kind::powerOfTwo: c = {r.lo * 2, r.lo}; break;
    default: c = {static_cast<double>(cur) + 1, static_cast<double>(cur) - 1}; break;
    }
    for (double x : c) {
        // The value is narrowed to T before the rule sees it, because the property will hold the
        // narrowed value. A candidate of 0.1 for a float is judged as that float, not as the
        // double.
        const T t = static_cast<T>(x);
        // An empty result means refused, a different number means clamped. Both would make the
        // comparison after loading fail or prove nothing, so only an exact match will do.
        const auto ok = r.apply(static_cast<double>(t));
        if (t != cur && ok && *ok == static_cast<double>(t)) return t;
    }
    // Without this failure the setting would keep its old value, and the round trip would pass for
    // it even if it was not saved.
    ADD_FAILURE() << "no other valid value for " << cur;
    return cur;
}

template <typename T>
void change(Published<T>& p, const LoadRule& r) {
    // A custom rule does not tell here which values are valid, so such settings are left alone;
    // the round-trip test gives values by hand to settings with rules of their own.
    if (r.kind == LoadRule::Kind::custom) return;
    const T cur = p.get();
    // bool is tested first because it also counts as arithmetic and would otherwise reach
    // changedNumber(). Text gets an x appended unless the rule wants an address. An enum moves to
    // its next case, with the last one wrapping round to the first. The colour's 0.125 and 0.625
    // are exact in binary.
    if constexpr (std::is_same_v<T, bool>) p = !cur;
    else if constexpr (std::is_arithmetic_v<T>) p = changedNumber(cur, r);
    else if constexpr (std::is_same_v<T, std::string>) p = r.kind == LoadRule::Kind::ipv4 ? std::string("10.1.2.3") : cur + "x";
    else if constexpr (std::is_same_v<T, RGBColor>) p = RGBColor{0.125, cur.g / 2, 0.625};
    else if constexpr (SettingsEnum<T>) p = static_cast<T>((static_cast<std::size_t>(cur) + 1) % caseCount<T>());
    else ADD_FAILURE() << "no change for this type";
}

// The property table is a macro that calls its argument once per row. Rows whose k is P become a
// change() call on a local named s; the L, C and V forms expand to nothing, so those rows are
// skipped at compile time.
#define BM_CHANGE_P(n, r) change(s.n, r);
#define BM_CHANGE_L(n, r)
#define BM_CHANGE_C(n, r)
#define BM_CHANGE_V(n, r)
// The ## joins the row's k to the prefix and so picks one of the four macros above. A new k in the
// table needs its own form here, or this no longer compiles.
#define BM_CHANGE(n, t, k, d, sv, row, r) BM_CHANGE_##k(n, r)

// #sv turns the column into text and [0] takes its first letter, which becomes a template
// argument. The expansion needs locals named saved and loaded.
#define BM_SAME_P(n, sv) expectSame<#sv[0]>(#n, saved.n, loaded.n);
#define BM_SAME_L(n, sv)
#define BM_SAME_C(n, sv)
#define BM_SAME_V(n, sv)
#define BM_SAME(n, t, k, d, sv, row, r) BM_SAME_##k(n, sv)

// The letter is a template argument so that rows marked N drop out at compile time: the loaded
// state need not agree with the saved one for them.
template <char Save, typename T>
void expectSame(const char* name, const Published<T>& a, const Published<T>& b) {
    if constexpr (Save != 'N') {
        EXPECT_TRUE(a.get() == b.get()) << name;
    }
}

TEST_F(SettingsTest, EverySavedSettingRoundTripsThroughTheFile) {
    auto a = make();
    {
        // The name s matters, since BM_CHANGE expands to code that uses it.
        AppState& s = *a;
        // This goes first so that the hand-set values below win wherever a setting is touched
        // twice.
        BM_APP_STATE_PROPERTIES(BM_CHANGE)
        // Keys with rules of their own.
        s.tuneSteps = AppState::TuneSteps{{TuneStepGroup::off, 1000},  {TuneStepGroup::am, 9000},
                                          {TuneStepGroup::ssb, 100},   {TuneStepGroup::cw, 0.1},
                                          {TuneStepGroup::nfm, 12500}, {TuneStepGroup::wfm, 10000000},
                                          {TuneStepGroup::sam, 8333.333333333334}};
        // The span stays below the rate because loading trims a wider one for sources such as
        // RTL-SDR; the loaded value would then differ from the saved one.
        s.sampleRate = 4e6;
        s.span = 3e6;
        s.tesmerPacketMode = TesmerPacketMode::vrt360;
        s.adsbObserverLat = 51.5;
        s.adsbObserverLon = -0.125;
        s.demodNRMode = 2;
        s.b210ClockSource = "external";
        s.recordingFormat = RecordingFormat::sigproc;
        s.audioOutputDeviceUID = "hw:1";
        // Off is written directly and not through switchDemodMode(), so the mode that was there is
        // not left in the usual way. Off has no passband, so the switch to CW that follows
        // remembers nothing stale.
        s.demodMode = DemodMode::off;
        s.switchDemodMode(DemodMode::cw);
        // These cuts are set while CW is current; the switch to USB then puts them into the
        // memory, from which saveSettings() writes them. The USB pair below is still current when
        // it is saved, so the test covers both ways a passband reaches the file.
        s.demodLoCut = -300.0;
        s.demodHiCut = 350.0;
        s.switchDemodMode(DemodMode::usb);
        s.demodLoCut = 250.0;
        s.demodHiCut = 2800.0;
    }
    ASSERT_TRUE(a->saveSettings());
    reopen();
    // Clears what the first instance logged, so the counts below speak of the second load alone.
    log_.clear();
    auto bp = make();
    // A value that loading refuses would leave a warning, so this also finds a setting whose saved
    // form breaks its own load rule.
    EXPECT_EQ(test::appStateWarnings(log_), 0) << log_.all();
    EXPECT_EQ(log_.count("Settings loaded — CF: "), 1);
    {
        // The two names are those that BM_SAME uses. Both instances are alive at once, because the
        // comparison goes property by property between them.
        const AppState& saved = *a;
        const AppState& loaded = *bp;
        BM_APP_STATE_PROPERTIES(BM_SAME)
    }
    auto& b = bp;
    // USB is the current mode after loading, so its pair shows in the live cuts, while the CW pair
    // is found through savedFilter().
    EXPECT_EQ(b->demodLoCut.get(), 250.0);
    EXPECT_EQ(b->demodHiCut.get(), 2800.0);
    EXPECT_EQ(b->savedFilter(DemodMode::cw), (Passband{-300, 350}));
    EXPECT_EQ(b->audioOutputDeviceName.get(), "hw:1");  // no device list: the id itself
}

TEST_F(SettingsTest, DefaultsRoundTripWithoutWarnings) {
    make()->saveSettings();
    reopen();
    log_.clear();
    auto b = make();
    EXPECT_EQ(test::appStateWarnings(log_), 0) << log_.all();
    // The last line must be the summary: 10000000 Hz shown in MHz with one decimal is 10.0.
    EXPECT_EQ(log_.lines().back(), "Settings loaded — CF: 10.0 MHz, FFT: 4096, Colormap: Magma");
}

TEST_F(SettingsTest, RestoredDeviceIdTakesTheDeviceName) {
    // Without the flag the constructor treats the store as a first launch and takes the defaults,
    // so the stored id would not be looked at.
    store().setBool("settingsSaved", true);
    store().setString("audioOutputDeviceUID", "usb-2");
    // The device list comes in as a function. The stored id usb-2 matches its second entry, whose
    // name becomes the shown one; with no list to go by, the round-trip test gets the id itself.
    AppState s(store(), [] { return std::vector<AudioDeviceInfo>{{"Speakers", "usb-1"}, {"Headset", "usb-2"}}; });
    EXPECT_EQ(s.audioOutputDeviceUID.get(), "usb-2");
    EXPECT_EQ(s.audioOutputDeviceName.get(), "Headset");
}

// ---- Load rules ------------------------------------------------------------------------------

struct Stored {
    // The kind stored matters as much as the value: I{90} is written as an integer, 90.0 as a
    // floating number, and text as text. That lets a case put a value of the wrong kind under a
    // key. The empty monostate writes nothing.
    std::variant<std::monostate, std::int64_t, double, bool, std::string, std::vector<double>> value;
};

void put(DefaultsStore& d, const std::string& key, const Stored& v) {
    // visit() hands over the held type itself, and the branches compare it exactly, so true is not
    // written as 1. For monostate no branch applies and the key stays absent.
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::int64_t>) d.setInteger(key, x);
            else if constexpr (std::is_same_v<X, double>) d.setDouble(key, x);
            else if constexpr (std::is_same_v<X, bool>) d.setBool(key, x);
            else if constexpr (std::is_same_v<X, std::string>) d.setString(key, x);
            else if constexpr (std::is_same_v<X, std::vector<double>>) d.setDoubleArray(key, x);
        },
        v.value);
}

struct RuleCase {
    // Also becomes the test's name once everything but letters and digits is turned into an
    // underscore, so two names that differ only in punctuation would clash.
    std::string name;
    // A case may write several keys, because some rules look at more than one: a span depends on
    // the source and the rate, a passband on both its edges.
    std::vector<std::pair<std::string, Stored>> stored;
    std::function<void(const AppState&)> check;
    std::string warnedKey;  // empty: no warning expected
};

using I = std::int64_t;

const std::vector<RuleCase>& ruleCases() {
    // A static local is built on the first call, so it is ready whether the test body or the suite
    // registration asks first. In the rows, a refused value keeps the default and names its key
    // for the warning, while a clamped one is changed quietly and ends in an empty string.
    static const std::vector<RuleCase> cases{
        {"overlap 90 taken", {{"fftOverlap", {I{90}}}}, [](const AppState& s) { EXPECT_EQ(s.fftOverlap.get(), 90); }, ""},
        {"overlap 15 refused", {{"fftOverlap", {I{15}}}}, [](const AppState& s) { EXPECT_EQ(s.fftOverlap.get(), 0); }, "fftOverlap"},
        {"overlap 100 refused", {{"fftOverlap", {I{100}}}}, [](const AppState& s) { EXPECT_EQ(s.fftOverlap.get(), 0); }, "fftOverlap"},
        {"averaging 1024 taken", {{"traceAveraging", {I{1024}}}}, [](const AppState& s) { EXPECT_EQ(s.traceAveraging.get(), 1024); }, ""},
        {"averaging 0 refused", {{"traceAveraging", {I{0}}}}, [](const AppState& s) { EXPECT_EQ(s.traceAveraging.get(), 1); }, "traceAveraging"},
        {"averaging 1025 refused", {{"traceAveragingWF", {I{1025}}}}, [](const AppState& s) { EXPECT_EQ(s.traceAveragingWF.get(), 1); }, "traceAveragingWF"},
        {"smoothing 10.5 refused", {{"traceSmoothing", {10.5}}}, [](const AppState& s) { EXPECT_EQ(s.traceSmoothing.get(), 0.0f); }, "traceSmoothing"},
        {"3-D distance 20 refused", {{"wf3DDistance", {20.0}}}, [](const AppState& s) { EXPECT_EQ(s.wf3DDistance.get(), 2.5f); }, "wf3DDistance"},
        {"3-D distance 0.5 refused", {{"wf3DDistance", {0.5}}}, [](const AppState& s) { EXPECT_EQ(s.wf3DDistance.get(), 2.5f); }, "wf3DDistance"},
        // A float setting is checked as the float it becomes, not as the double in the file.
        {"3-D distance just above 0.5 refused as the float 0.5", {{"wf3DDistance", {0.5000000000000001}}}, [](const AppState& s) {
             // Floats near 0.5 are about 6e-8 apart, so 0.5000000000000001 narrows to 0.5. That is
             // the open lower end, and accepting the double would let a refused float in.
             EXPECT_EQ(s.wf3DDistance.get(), 2.5f);
         }, "wf3DDistance"},
        {"3-D height 1e-320 refused as the float 0", {{"wf3DHeightScale", {1e-320}}}, [](const AppState& s) {
             // The smallest positive float is about 1.4e-45, so 1e-320 narrows to 0, which is not
             // above the lower limit.
             EXPECT_EQ(s.wf3DHeightScale.get(), 0.25f);
         }, "wf3DHeightScale"},
        {"DF range 1e-50 refused as the float 0", {{"dfDbRange", {1e-50}}}, [](const AppState& s) { EXPECT_EQ(s.dfDbRange.get(), 30.0f); }, "dfDbRange"},
        {"3-D height 1e-7 taken", {{"wf3DHeightScale", {1e-7}}}, [](const AppState& s) { EXPECT_EQ(s.wf3DHeightScale.get(), 1e-7f); }, ""},
        {"sphere distance 20 taken", {{"sphereDistance", {20.0}}}, [](const AppState& s) {
             // This view takes 20, whereas the 3-D view's distance refuses the same number.
             EXPECT_EQ(s.sphereDistance.get(), 20.0f);
             // The target is a field of its own and has to follow the loaded distance, or the two
             // would disagree right after the start.
             EXPECT_EQ(s.sphereTargetDistance, 20.0f);
         }, ""},
        {"sphere distance 2.5 taken", {{"sphereDistance", {2.5}}}, [](const AppState& s) { EXPECT_EQ(s.sphereDistance.get(), 2.5f); }, ""},
        {"3-D elevation past the top clamped", {{"wf3DElevation", {1.5707963}}}, [](const AppState& s) {
             // 1.5707963 is a quarter turn; the clamp brings it down to about 85 degrees, and the
             // next case brings -2 up to about 5.
             EXPECT_EQ(s.wf3DElevation.get(), 1.4835298f);
         }, ""},
        {"3-D elevation below the floor clamped", {{"wf3DElevation", {-2.0}}}, [](const AppState& s) {
             EXPECT_EQ(s.wf3DElevation.get(), 0.087266453f);
         }, ""},
        {"3-D pans clamped", {{"wf3DPanX", {40.0}}, {"wf3DPanZ", {-1e30}}}, [](const AppState& s) {
             // Both pans are limited to -5 ... 5, so 40 gives 5 and even -1e30 gives -5 without a
             // warning: it is finite, and so it is clamped instead of refused.
             EXPECT_EQ(s.wf3DPanX.get(), 5.0f);
             EXPECT_EQ(s.wf3DPanZ.get(), -5.0f);
         }, ""},
        {"azimuths wrapped into one turn", {{"wf3DAzimuth", {7.0}}, {"sphereAzimuth", {-40.0}}}, [](const AppState& s) {
             // Whole turns are removed and the sign stays: 7.0 - 6.283185 is about 0.717, and -40
             // plus six turns is about -2.301, not moved up to a positive angle. Hence -3.0 in the
             // next case is kept as it is.
             EXPECT_NEAR(s.wf3DAzimuth.get(), 7.0 - 6.283185, 1e-5);
             EXPECT_NEAR(s.sphereAzimuth.get(), -40.0 + 6 * 6.283185, 1e-4);
             EXPECT_EQ(s.sphereTargetAzimuth, s.sphereAzimuth.get());
         }, ""},
        {"azimuth within a turn kept", {{"wf3DAzimuth", {-3.0}}}, [](const AppState& s) { EXPECT_EQ(s.wf3DAzimuth.get(), -3.0f); }, ""},
        {"sphere elevation at the top taken", {{"sphereElevation", {double(AppState::sphereMaxElevation)}}}, [](const AppState& s) {
             // The stored double is the float constant widened, so it narrows back to the limit
             // itself and shows that the limit is accepted.
             EXPECT_EQ(s.sphereElevation.get(), AppState::sphereMaxElevation);
         }, ""},
        {"3-D height 2 refused", {{"wf3DHeightScale", {2.0}}}, [](const AppState& s) { EXPECT_EQ(s.wf3DHeightScale.get(), 0.25f); }, "wf3DHeightScale"},
        {"sphere elevation 0.1 refused", {{"sphereElevation", {0.1}}}, [](const AppState& s) { EXPECT_EQ(s.sphereElevation.get(), 1.484f); }, "sphereElevation"},
        {"sphere height clamped", {{"sphereHeightScale", {0.8}}}, [](const AppState& s) { EXPECT_EQ(s.sphereHeightScale.get(), 0.6f); }, ""},
        {"light mode 7 gives 4", {{"wf3DLightMode", {I{7}}}}, [](const AppState& s) { EXPECT_EQ(s.wf3DLightMode.get(), 4); }, ""},
        {"light mode -3 gives 0", {{"sphereLightMode", {I{-3}}}}, [](const AppState& s) { EXPECT_EQ(s.sphereLightMode.get(), 0); }, ""},
        {"antenna 9 gives 2", {{"r8600Antenna", {I{9}}}}, [](const AppState& s) { EXPECT_EQ(s.r8600Antenna.get(), 2); }, ""},
        {"rtl rate 99 gives last", {{"rtlsdrSampleRateIndex", {I{99}}}}, [](const AppState& s) { EXPECT_EQ(s.rtlsdrSampleRateIndex.get(), 4); }, ""},
        {"cw pitch 100 gives 300", {{"cwPitch", {100.0}}}, [](const AppState& s) { EXPECT_EQ(s.cwPitch.get(), 300.0); }, ""},
        {"cw pitch 5000 gives 1200", {{"cwPitch", {5000.0}}}, [](const AppState& s) { EXPECT_EQ(s.cwPitch.get(), 1200.0); }, ""},
        {"total GB 250 gives 100", {{"recordingMaxTotalGB", {250.0}}}, [](const AppState& s) { EXPECT_EQ(s.recordingMaxTotalGB.get(), 100.0); }, ""},
        {"total GB -5 gives 0", {{"recordingMaxTotalGB", {-5.0}}}, [](const AppState& s) { EXPECT_EQ(s.recordingMaxTotalGB.get(), 0.0); }, ""},
        {"NR mode 0 gives 1", {{"demodNRMode", {I{0}}}}, [](const AppState& s) { EXPECT_EQ(s.demodNRMode.get(), 1); }, ""},
        {"NR mode 7 gives 2", {{"demodNRMode", {I{7}}}}, [](const AppState& s) { EXPECT_EQ(s.demodNRMode.get(), 2); }, ""},
        {"AGC off is read as stored", {{"demodAGCOn", {false}}}, [](const AppState& s) { EXPECT_FALSE(s.demodAGCOn.get()); }, ""},
        {"absent int-second stays on", {}, [](const AppState& s) { EXPECT_TRUE(s.spectrogramIntSecond.get()); }, ""},
        {"packet mode VRT2048", {{"tesmerPacketMode", {std::string("VRT2048")}}}, [](const AppState& s) {
             EXPECT_EQ(s.tesmerPacketMode.get(), TesmerPacketMode::vrt2048);
         }, ""},
        {"unknown packet mode with jumbo", {{"tesmerPacketMode", {std::string("X")}}, {"tesmerUseJumbo", {true}}},
         [](const AppState& s) { EXPECT_EQ(s.tesmerPacketMode.get(), TesmerPacketMode::sv2048); }, "tesmerPacketMode"},
        {"no packet mode, no jumbo", {{"tesmerUseJumbo", {false}}}, [](const AppState& s) {
             // With no stored mode the jumbo flag decides: false gives sv256 here. In the case
             // above an unknown name also falls back to the flag, and true gives sv2048, but that
             // one warns because a value was there and could not be used.
             EXPECT_EQ(s.tesmerPacketMode.get(), TesmerPacketMode::sv256);
         }, ""},
        {"recording format biq", {{"recordingFormat", {std::string("biq")}}}, [](const AppState& s) {
             EXPECT_EQ(s.recordingFormat.get(), RecordingFormat::biq);
         }, ""},
        {"recording format bIQ refused", {{"recordingFormat", {std::string("bIQ")}}}, [](const AppState& s) {
             // Names are compared with their case, so bIQ is not biq and the default wav stays.
             EXPECT_EQ(s.recordingFormat.get(), RecordingFormat::wav);
         }, "recordingFormat"},
        {"unknown source", {{"source", {std::string("Nope")}}}, [](const AppState& s) {
             EXPECT_EQ(s.source.get(), SourceType::testSignal);
         }, "source"},
        {"remote receiver span 500", {{"source", {std::string("Hollowquest")}}, {"span", {500.0}}}, [](const AppState& s) {
             EXPECT_EQ(s.span.get(), 1000.0);
         }, ""},
        {"remote receiver keeps a wide span", {{"source", {std::string("Hollowquest")}}, {"span", {5e6}}, {"sampleRate", {2e6}}},
         [](const AppState& s) { EXPECT_EQ(s.span.get(), 5e6); }, ""},
        {"other source limits the span", {{"source", {std::string("RTL-SDR")}}, {"span", {5e6}}, {"sampleRate", {2e6}}},
         [](const AppState& s) {
             EXPECT_EQ(s.source.get(), SourceType::rtlSDR);
             // The span may not pass the sample rate of 2e6 for this source; the case above stores
             // the same numbers with the remote receiver and keeps 5e6.
             EXPECT_EQ(s.span.get(), 2e6);
         }, ""},
        {"sample rate raised to 1000", {{"sampleRate", {10.0}}}, [](const AppState& s) {
             EXPECT_EQ(s.sampleRate.get(), 1000.0);
             // No span is stored, so the default of 2000000 is what gets cut to the raised rate of
             // 1000.
             EXPECT_EQ(s.span.get(), 1000.0);
         }, ""},
        {"colour of two numbers refused", {{"color.trace", {std::vector<double>{0.5, 0.5}}}}, [](const AppState& s) {
             EXPECT_EQ(s.traceColor.get(), (RGBColor{1, 0.6, 0.25}));
         }, "color.trace"},
        {"colour of four numbers", {{"color.avg", {std::vector<double>{0.1, 0.2, 0.3, 0.4}}}}, [](const AppState& s) {
             // Three numbers are needed and the fourth is ignored, so a longer array is no reason
             // for a warning.
             EXPECT_EQ(s.avgColor.get(), (RGBColor{0.1, 0.2, 0.3}));
         }, ""},
        {"USB without a pair gets its default", {{"demodMode", {std::string("USB")}}}, [](const AppState& s) {
             EXPECT_EQ(s.demodLoCut.get(), 300.0);
             EXPECT_EQ(s.demodHiCut.get(), 2700.0);
         }, ""},
        {"USB with a pair", {{"demodMode", {std::string("USB")}}, {"demodLoCut_USB", {200.0}}, {"demodHiCut_USB", {3000.0}}},
         [](const AppState& s) {
             EXPECT_EQ(s.demodLoCut.get(), 200.0);
             EXPECT_EQ(s.demodHiCut.get(), 3000.0);
         }, ""},
        {"reversed pair refused", {{"demodMode", {std::string("USB")}}, {"demodLoCut_USB", {3000.0}}, {"demodHiCut_USB", {200.0}}},
         [](const AppState& s) {
             EXPECT_EQ(s.demodLoCut.get(), 300.0);
             EXPECT_EQ(s.demodHiCut.get(), 2700.0);
             // The pair is dropped as a whole and warned about once, under its low-edge key. USB
             // falls back to 300 and 2700, and nothing is remembered for it.
             EXPECT_FALSE(s.savedFilter(DemodMode::usb));
         }, "demodLoCut_USB"},
        {"pair beyond the mode's limits refused", {{"demodLoCut_NFM", {-50000.0}}, {"demodHiCut_NFM", {5000.0}}},
         [](const AppState& s) { EXPECT_FALSE(s.savedFilter(DemodMode::nfm)); }, "demodLoCut_NFM"},
        {"lone passband edge ignored", {{"demodLoCut_AM", {-3000.0}}}, [](const AppState& s) {
             // One edge is no pair, so it counts as absent and does not warn.
             EXPECT_FALSE(s.savedFilter(DemodMode::am));
         }, ""},
        {"observer 0 / 10", {{"adsbObserverLat", {0.0}}, {"adsbObserverLon", {10.0}}}, [](const AppState& s) {
             // A zero in one coordinate is a real place, on the equator or the zero meridian. Only
             // both at 0 count as not set, which the next case shows.
             EXPECT_EQ(s.adsbObserverLat.get(), 0.0);
             EXPECT_EQ(s.adsbObserverLon.get(), 10.0);
         }, ""},
        {"observer 0 / 0 keeps defaults", {{"adsbObserverLat", {0.0}}, {"adsbObserverLon", {0.0}}}, [](const AppState& s) {
             EXPECT_EQ(s.adsbObserverLat.get(), 33.86);
             EXPECT_EQ(s.adsbObserverLon.get(), -84.34);
         }, ""},
        {"remote gain 2 taken", {{"hollowquestGainIndex", {I{2}}}}, [](const AppState& s) { EXPECT_EQ(s.hollowquestGainIndex.get(), 2); }, ""},
        {"remote gain 4 refused", {{"hollowquestGainIndex", {I{4}}}}, [](const AppState& s) { EXPECT_EQ(s.hollowquestGainIndex.get(), 0); }, "hollowquestGainIndex"},
        {"clock source other text", {{"b210ClockSource", {std::string("gps")}}}, [](const AppState& s) {
             EXPECT_EQ(s.b210ClockSource.get(), "internal");
         }, "b210ClockSource"},
        // Values used unchecked before: each now keeps its default with a warning.
        {"FFT size not a power of two", {{"fftSize", {I{1000}}}}, [](const AppState& s) { EXPECT_EQ(s.fftSize.get(), 4096); }, "fftSize"},
        {"FFT size 0", {{"fftSize", {I{0}}}}, [](const AppState& s) { EXPECT_EQ(s.fftSize.get(), 4096); }, "fftSize"},
        {"FFT size 2^21 taken", {{"fftSize", {I{2097152}}}}, [](const AppState& s) { EXPECT_EQ(s.fftSize.get(), 2097152); }, ""},
        {"FFT size 2^22 refused", {{"fftSize", {I{4194304}}}}, [](const AppState& s) { EXPECT_EQ(s.fftSize.get(), 4096); }, "fftSize"},
        {"scale 0 per division", {{"spectrumScalePerDiv", {0.0}}}, [](const AppState& s) { EXPECT_EQ(s.spectrumScalePerDiv.get(), 10.0f); }, "spectrumScalePerDiv"},
        {"scale -3 per division", {{"spectrumScalePerDiv", {-3.0}}}, [](const AppState& s) { EXPECT_EQ(s.spectrumScalePerDiv.get(), 10.0f); }, "spectrumScalePerDiv"},
        {"scale 0.01 per division gives 0.1", {{"spectrumScalePerDiv", {0.01}}}, [](const AppState& s) { EXPECT_EQ(s.spectrumScalePerDiv.get(), 0.1f); }, ""},
        {"scale 500 per division gives 20", {{"spectrumScalePerDiv", {500.0}}}, [](const AppState& s) { EXPECT_EQ(s.spectrumScalePerDiv.get(), 20.0f); }, ""},
        {"scale 0.5 per division taken", {{"spectrumScalePerDiv", {0.5}}}, [](const AppState& s) { EXPECT_EQ(s.spectrumScalePerDiv.get(), 0.5f); }, ""},
        {"scale infinite refused", {{"spectrumScalePerDiv", {std::numeric_limits<double>::infinity()}}}, [](const AppState& s) {
             // Infinity is refused before any clamping; otherwise it would turn into 20 like the
             // 500 above.
             EXPECT_EQ(s.spectrumScalePerDiv.get(), 10.0f);
         }, "spectrumScalePerDiv"},
        {"reference level NaN refused", {{"spectrumRefLevel", {std::nan("")}}}, [](const AppState& s) { EXPECT_EQ(s.spectrumRefLevel.get(), 0.0f); }, "spectrumRefLevel"},
        {"rate index past its table", {{"tesmerSampleRateIndex", {I{13}}}}, [](const AppState& s) { EXPECT_EQ(s.tesmerSampleRateIndex.get(), 7); }, "tesmerSampleRateIndex"},
        {"negative rate index", {{"plutoSampleRateIndex", {I{-1}}}}, [](const AppState& s) { EXPECT_EQ(s.plutoSampleRateIndex.get(), 2); }, "plutoSampleRateIndex"},
        {"gain index past its table", {{"pavlixGainIndex", {I{5}}}}, [](const AppState& s) { EXPECT_EQ(s.pavlixGainIndex.get(), 0); }, "pavlixGainIndex"},
        {"port above 65535", {{"tesmerPort", {I{70000}}}}, [](const AppState& s) { EXPECT_EQ(s.tesmerPort.get(), 50000); }, "tesmerPort"},
        {"port 65535 taken", {{"webServerPort", {I{65535}}}}, [](const AppState& s) { EXPECT_EQ(s.webServerPort.get(), 65535); }, ""},
        {"forward port 0", {{"forwardPort", {I{0}}}}, [](const AppState& s) { EXPECT_EQ(s.forwardPort.get(), 50001); }, "forwardPort"},
        {"forward port 70000", {{"forwardPort", {I{70000}}}}, [](const AppState& s) { EXPECT_EQ(s.forwardPort.get(), 50001); }, "forwardPort"},
        {"forward port 65535 taken", {{"forwardPort", {I{65535}}}}, [](const AppState& s) { EXPECT_EQ(s.forwardPort.get(), 65535); }, ""},
        // A NaN distance would break the aircraft list's order: non-finite positions keep the default.
        {"NaN observer latitude", {{"adsbObserverLat", {std::numeric_limits<double>::quiet_NaN()}}, {"adsbObserverLon", {10.0}}},
         [](const AppState& s) {
             // The coordinates are judged one by one: the bad latitude falls back to 33.86 while
             // the good longitude is still taken.
             EXPECT_EQ(s.adsbObserverLat.get(), 33.86);
             EXPECT_EQ(s.adsbObserverLon.get(), 10.0);
         }, "adsbObserverLat"},
        {"infinite observer longitude", {{"adsbObserverLon", {-std::numeric_limits<double>::infinity()}}}, [](const AppState& s) {
             EXPECT_EQ(s.adsbObserverLon.get(), -84.34);
         }, "adsbObserverLon"},
        {"observer latitude 91", {{"adsbObserverLat", {91.0}}}, [](const AppState& s) { EXPECT_EQ(s.adsbObserverLat.get(), 33.86); }, "adsbObserverLat"},
        {"NaN observer altitude", {{"observerAltitude", {std::numeric_limits<double>::quiet_NaN()}}}, [](const AppState& s) {
             EXPECT_EQ(s.observerAltitude.get(), 0.0);
         }, "observerAltitude"},
        {"infinite north offset", {{"dfNorthOffsetDeg", {std::numeric_limits<double>::infinity()}}}, [](const AppState& s) {
             EXPECT_EQ(s.dfNorthOffsetDeg.get(), 0.0);
         }, "dfNorthOffsetDeg"},
        {"north offset -45 taken", {{"dfNorthOffsetDeg", {-45.0}}}, [](const AppState& s) { EXPECT_EQ(s.dfNorthOffsetDeg.get(), -45.0); }, ""},
        {"NaN centre frequency", {{"centerFrequency", {std::numeric_limits<double>::quiet_NaN()}}}, [](const AppState& s) {
             EXPECT_EQ(s.centerFrequency.get(), 10000000.0);
         }, "centerFrequency"},
        {"infinite demod frequency", {{"demodFrequency", {std::numeric_limits<double>::infinity()}}}, [](const AppState& s) {
             EXPECT_EQ(s.demodFrequency.get(), 10000000.0);
         }, "demodFrequency"},
        // The rule every outside frequency meets: finite, 1 Hz … 100 GHz.
        {"centre frequency 1e300", {{"centerFrequency", {1e300}}}, [](const AppState& s) {
             EXPECT_EQ(s.centerFrequency.get(), 10000000.0);
         }, "centerFrequency"},
        {"centre frequency 0", {{"centerFrequency", {0.0}}}, [](const AppState& s) { EXPECT_EQ(s.centerFrequency.get(), 10000000.0); }, "centerFrequency"},
        {"centre frequency 1e-320", {{"centerFrequency", {1e-320}}}, [](const AppState& s) { EXPECT_EQ(s.centerFrequency.get(), 10000000.0); }, "centerFrequency"},
        {"centre frequency 1e12", {{"centerFrequency", {I{1000000000000}}}}, [](const AppState& s) { EXPECT_EQ(s.centerFrequency.get(), 10000000.0); }, "centerFrequency"},
        {"centre frequency 1 taken", {{"centerFrequency", {1.0}}, {"demodFrequency", {1.0}}}, [](const AppState& s) {
             // Both ends of the range are accepted, 1 here and 1e11 in the next case. The
             // demodulator is stored with the same value because it has to lie within the band
             // around the centre; its default of 10 MHz would be moved for a centre of 1e11.
             EXPECT_EQ(s.centerFrequency.get(), 1.0);
             EXPECT_EQ(s.demodFrequency.get(), 1.0);
         }, ""},
        {"centre and demod frequency 1e11 taken", {{"centerFrequency", {1e11}}, {"demodFrequency", {1e11}}}, [](const AppState& s) {
             EXPECT_EQ(s.centerFrequency.get(), 1e11);
             EXPECT_EQ(s.demodFrequency.get(), 1e11);
         }, ""},
        // The demodulator within the restored band, moved with a centre its source's range moved.
        {"demod frequency outside the band", {{"centerFrequency", {100e6}}, {"demodFrequency", {150e6}}}, [](const AppState& s) {
             // With the default span of 2 MHz the band runs from 99 to 101 MHz, so 150 MHz is
             // pulled to its upper edge, quietly.
             EXPECT_EQ(s.centerFrequency.get(), 100e6);
             EXPECT_EQ(s.demodFrequency.get(), 101e6);
         }, ""},
        {"PlutoSDR centre and demodulator at 10 MHz", {{"source", {std::string("PlutoSDR")}}, {"tuningMode", {std::string("demod")}},
                                                      {"centerFrequency", {10e6}}, {"demodFrequency", {10.2e6}}},
         [](const AppState& s) {
             // The source's range starts at 70 MHz, so the centre rises by 60 MHz. The demodulator
             // moves by the same 60 MHz and keeps its 0.2 MHz offset, instead of being clamped to
             // a band edge.
             EXPECT_EQ(s.centerFrequency.get(), 70e6);
             EXPECT_EQ(s.demodFrequency.get(), 70.2e6);
         }, ""},
        {"B210 centre and demodulator at 10 MHz", {{"source", {std::string("USRP B210")}}, {"demodMode", {std::string("AM")}},
                                                   {"centerFrequency", {10e6}}, {"demodFrequency", {10e6}}},
         [](const AppState& s) {
             EXPECT_EQ(s.centerFrequency.get(), 70e6);
             EXPECT_EQ(s.demodFrequency.get(), 70e6);
         }, ""},
        {"demod frequency 0.5", {{"demodFrequency", {0.5}}}, [](const AppState& s) { EXPECT_EQ(s.demodFrequency.get(), 10000000.0); }, "demodFrequency"},
        {"demod frequency 1e300", {{"demodFrequency", {1e300}}}, [](const AppState& s) { EXPECT_EQ(s.demodFrequency.get(), 10000000.0); }, "demodFrequency"},
        // Then the restored source's own limits, as its connect applies them.
        {"RTL-SDR centre above 1.766 GHz", {{"source", {std::string("RTL-SDR")}}, {"centerFrequency", {5e9}}}, [](const AppState& s) {
             EXPECT_EQ(s.centerFrequency.get(), 1766000000.0);
         }, ""},
        {"PlutoSDR centre below 70 MHz", {{"source", {std::string("PlutoSDR")}}, {"centerFrequency", {1e6}}}, [](const AppState& s) {
             EXPECT_EQ(s.centerFrequency.get(), 70000000.0);
         }, ""},
        {"test signal keeps 5 GHz", {{"centerFrequency", {5e9}}}, [](const AppState& s) { EXPECT_EQ(s.centerFrequency.get(), 5e9); }, ""},
        // And the band at or above 0 Hz, as every tune keeps it.
        {"Tesmer centre 1 MHz at a 10 MHz span", {{"source", {std::string("Tesmer")}}, {"sampleRate", {20e6}}, {"span", {10e6}},
                                                  {"centerFrequency", {1e6}}, {"demodFrequency", {1e6}}},
         [](const AppState& s) {
             // Half of the 10 MHz span is 5 MHz, so a lower centre would put part of the band
             // below 0 Hz. In the same way the RTL-SDR case moves to 2.4 / 2 = 1.2 MHz, while the
             // test signal is exempt.
             EXPECT_EQ(s.centerFrequency.get(), 5e6);
             EXPECT_EQ(s.demodFrequency.get(), 5e6);  // centre tuning: the demodulator follows
         }, ""},
        {"RTL-SDR centre 1 MHz at a 2.4 MHz span", {{"source", {std::string("RTL-SDR")}}, {"sampleRate", {2.4e6}}, {"span", {2.4e6}},
                                                    {"centerFrequency", {1e6}}},
         [](const AppState& s) { EXPECT_EQ(s.centerFrequency.get(), 1.2e6); }, ""},
        {"test signal keeps 1 MHz at a 10 MHz span", {{"sampleRate", {20e6}}, {"span", {10e6}}, {"centerFrequency", {1e6}}},
         [](const AppState& s) { EXPECT_EQ(s.centerFrequency.get(), 1e6); }, ""},
        {"volume above 1", {{"demodVolume", {1.5}}}, [](const AppState& s) { EXPECT_EQ(s.demodVolume.get(), 0.8); }, "demodVolume"},
        {"FFT size stored as text", {{"fftSize", {std::string("4096")}}}, [](const AppState& s) { EXPECT_EQ(s.fftSize.get(), 4096); }, "fftSize"},
        {"FFT size 4096.5", {{"fftSize", {4096.5}}}, [](const AppState& s) { EXPECT_EQ(s.fftSize.get(), 4096); }, "fftSize"},
        {"FFT size stored as 8192.0", {{"fftSize", {8192.0}}}, [](const AppState& s) { EXPECT_EQ(s.fftSize.get(), 8192); }, ""},
        {"Boolean stored as a number", {{"showFill", {I{0}}}}, [](const AppState& s) { EXPECT_TRUE(s.showFill.get()); }, "showFill"},
        {"window stored as a number", {{"windowType", {I{2}}}}, [](const AppState& s) { EXPECT_EQ(s.windowType.get(), WindowType::hann); }, "windowType"},
        {"NB mode 3", {{"demodNBMode", {I{3}}}}, [](const AppState& s) { EXPECT_EQ(s.demodNBMode.get(), NBMode::off); }, "demodNBMode"},
        {"NB mode 2", {{"demodNBMode", {I{2}}}}, [](const AppState& s) { EXPECT_EQ(s.demodNBMode.get(), NBMode::nb2); }, ""},
        {"tune step 0.05 refused", {{"tuneStep_CW", {0.05}}}, [](const AppState& s) {
             // 0.05 is below the smallest step, so it is refused and CW keeps its default of 10.
             // The next case takes 0.1 itself.
             EXPECT_EQ(s.tuneSteps.get().at(TuneStepGroup::cw), 10.0);
         }, "tuneStep_CW"},
        {"tune step 0.1 and 1e7 taken", {{"tuneStep_CW", {0.1}}, {"tuneStep_WFM", {10000000.0}}}, [](const AppState& s) {
             EXPECT_EQ(s.tuneSteps.get().at(TuneStepGroup::cw), 0.1);
             EXPECT_EQ(s.tuneSteps.get().at(TuneStepGroup::wfm), 10000000.0);
         }, ""},
        {"colour with NaN", {{"color.memory", {std::vector<double>{0.5, std::nan(""), 0.5}}}}, [](const AppState& s) {
             // One bad component refuses the whole colour; taking the two good ones would mix
             // stored and default parts.
             EXPECT_EQ(s.memoryColor.get(), (RGBColor{1, 1, 1}));
         }, "color.memory"},
        {"float too large for a float", {{"spectrumRefLevel", {1e300}}}, [](const AppState& s) {
             // A float ends near 3.4e38, so 1e300 cannot be held and is refused instead of
             // becoming infinity.
             EXPECT_EQ(s.spectrumRefLevel.get(), 0.0f);
         }, "spectrumRefLevel"},
        {"empty directory keeps the default quietly", {{"recordingDirectory", {std::string("")}}}, [](const AppState& s) {
             // Empty text counts as nothing stored, so unlike other unusable text it gives no
             // warning.
             EXPECT_EQ(s.recordingDirectory.get(), "~/Desktop");
         }, ""},
        // Views, continuum and markers.
        {"3-D height 0 refused", {{"wf3DHeightScale", {0.0}}}, [](const AppState& s) { EXPECT_EQ(s.wf3DHeightScale.get(), 0.25f); }, "wf3DHeightScale"},
        {"sphere height -1 gives 0", {{"sphereHeightScale", {-1.0}}}, [](const AppState& s) { EXPECT_EQ(s.sphereHeightScale.get(), 0.0f); }, ""},
        {"pole 75 gives 60", {{"spherePoleDeg", {75.0}}}, [](const AppState& s) { EXPECT_EQ(s.spherePoleDeg.get(), 60.0f); }, ""},
        {"sphere distance NaN refused", {{"sphereDistance", {std::nan("")}}}, [](const AppState& s) {
             EXPECT_EQ(s.sphereDistance.get(), 7.0f);
             EXPECT_EQ(s.sphereTargetDistance, 7.0f);
         }, "sphereDistance"},
        {"3-D azimuth infinite refused", {{"wf3DAzimuth", {std::numeric_limits<double>::infinity()}}}, [](const AppState& s) {
             EXPECT_EQ(s.wf3DAzimuth.get(), 0.0f);
         }, "wf3DAzimuth"},
        {"continuum BW 0 is the whole span", {{"continuumBW", {0.0}}}, [](const AppState& s) { EXPECT_EQ(s.continuumBW.get(), 0.0); }, ""},
        {"continuum averaging 0 refused", {{"continuumAveraging", {I{0}}}}, [](const AppState& s) { EXPECT_EQ(s.continuumAveraging.get(), 1); }, "continuumAveraging"},
        {"excursion 0.5 refused", {{"markerPeakExcursion", {0.5}}}, [](const AppState& s) { EXPECT_EQ(s.markerPeakExcursion.get(), 6.0f); }, "markerPeakExcursion"},
        {"excursion 25 refused", {{"markerPeakExcursion", {25.0}}}, [](const AppState& s) { EXPECT_EQ(s.markerPeakExcursion.get(), 6.0f); }, "markerPeakExcursion"},
        {"excursion 20 taken", {{"markerPeakExcursion", {20.0}}}, [](const AppState& s) { EXPECT_EQ(s.markerPeakExcursion.get(), 20.0f); }, ""},
        {"DF north offset NaN refused", {{"dfNorthOffsetDeg", {std::nan("")}}}, [](const AppState& s) { EXPECT_EQ(s.dfNorthOffsetDeg.get(), 0.0); }, "dfNorthOffsetDeg"},
        {"DF north offset infinite refused", {{"dfNorthOffsetDeg", {-std::numeric_limits<double>::infinity()}}}, [](const AppState& s) {
             EXPECT_EQ(s.dfNorthOffsetDeg.get(), 0.0);
         }, "dfNorthOffsetDeg"},
        {"DF radius infinite refused", {{"dfArrayRadiusM", {std::numeric_limits<double>::infinity()}}}, [](const AppState& s) { EXPECT_EQ(s.dfArrayRadiusM.get(), 0.5); }, "dfArrayRadiusM"},
        {"DF radius 100 refused", {{"dfArrayRadiusM", {100.0}}}, [](const AppState& s) { EXPECT_EQ(s.dfArrayRadiusM.get(), 0.5); }, "dfArrayRadiusM"},
        {"DF north offset -30 taken", {{"dfNorthOffsetDeg", {-30.0}}}, [](const AppState& s) { EXPECT_EQ(s.dfNorthOffsetDeg.get(), -30.0); }, ""},
        {"Beast port 70000 refused", {{"adsbBeastPort", {I{70000}}}}, [](const AppState& s) { EXPECT_EQ(s.adsbBeastPort.get(), 30005); }, "adsbBeastPort"},
        // Receiver sources.
        {"rtl rate -2 gives 0", {{"rtlsdrSampleRateIndex", {I{-2}}}}, [](const AppState& s) { EXPECT_EQ(s.rtlsdrSampleRateIndex.get(), 0); }, ""},
        {"rtl gain 501 refused", {{"rtlsdrGainTenths", {I{501}}}}, [](const AppState& s) { EXPECT_EQ(s.rtlsdrGainTenths.get(), 240); }, "rtlsdrGainTenths"},
        {"rtl gain -1 refused", {{"rtlsdrGainTenths", {I{-1}}}}, [](const AppState& s) { EXPECT_EQ(s.rtlsdrGainTenths.get(), 240); }, "rtlsdrGainTenths"},
        {"R8600 RF gain 256 refused", {{"r8600RFGain", {I{256}}}}, [](const AppState& s) { EXPECT_EQ(s.r8600RFGain.get(), 255); }, "r8600RFGain"},
        {"R8600 attenuator -1 gives 0", {{"r8600AttenIndex", {I{-1}}}}, [](const AppState& s) { EXPECT_EQ(s.r8600AttenIndex.get(), 0); }, ""},
        {"Krelby rate 12 gives 6", {{"krelbySampleRateIndex", {I{12}}}}, [](const AppState& s) { EXPECT_EQ(s.krelbySampleRateIndex.get(), 6); }, ""},
        {"listener port 0 refused", {{"vrtListenPort", {I{0}}}}, [](const AppState& s) { EXPECT_EQ(s.vrtListenPort.get(), 50100); }, "vrtListenPort"},
        {"listener rate 0 refused", {{"vrtManualSampleRate", {0.0}}}, [](const AppState& s) { EXPECT_EQ(s.vrtManualSampleRate.get(), 2e6); }, "vrtManualSampleRate"},
        {"listener rate NaN refused", {{"vrtManualSampleRate", {std::nan("")}}}, [](const AppState& s) { EXPECT_EQ(s.vrtManualSampleRate.get(), 2e6); }, "vrtManualSampleRate"},
        {"Pluto gain 80 refused", {{"plutoGain", {I{80}}}}, [](const AppState& s) { EXPECT_EQ(s.plutoGain.get(), 50); }, "plutoGain"},
        {"Pluto gain -1 taken", {{"plutoGain", {I{-1}}}}, [](const AppState& s) { EXPECT_EQ(s.plutoGain.get(), -1); }, ""},
        {"B210 gain 80 refused", {{"b210Gain", {80.0}}}, [](const AppState& s) { EXPECT_EQ(s.b210Gain.get(), 50.0); }, "b210Gain"},
        {"audio compression 7 refused", {{"hollowquestAudioCompression", {I{7}}}}, [](const AppState& s) {
             EXPECT_EQ(s.hollowquestAudioCompression.get(), 2);
         }, "hollowquestAudioCompression"},
        {"audio compression 0 refused", {{"hollowquestAudioCompression", {I{0}}}}, [](const AppState& s) {
             // 0 and 7 both lie outside the accepted values, so a stored 0 is not a valid choice
             // here, though the antenna port below takes its 0.
             EXPECT_EQ(s.hollowquestAudioCompression.get(), 2);
         }, "hollowquestAudioCompression"},
        {"video compression 3 refused", {{"hollowquestVideoCompression", {I{3}}}}, [](const AppState& s) {
             EXPECT_EQ(s.hollowquestVideoCompression.get(), 2);
         }, "hollowquestVideoCompression"},
        {"antenna Auto survives", {{"wenhartAntennaPort", {I{0}}}}, [](const AppState& s) { EXPECT_EQ(s.wenhartAntennaPort.get(), 0); }, ""},
        // Recording, chirp and services.
        {"mantissa 17 refused", {{"biqMantissaBits", {I{17}}}}, [](const AppState& s) { EXPECT_EQ(s.biqMantissaBits.get(), 6); }, "biqMantissaBits"},
        {"chirp BW 0 refused", {{"chirpBW", {0.0}}}, [](const AppState& s) { EXPECT_EQ(s.chirpBW.get(), -18.381); }, "chirpBW"},
        {"chirp BW -5 taken", {{"chirpBW", {-5.0}}}, [](const AppState& s) { EXPECT_EQ(s.chirpBW.get(), -5.0); }, ""},
        {"chirp PRF 0 refused", {{"chirpPRF", {0.0}}}, [](const AppState& s) { EXPECT_EQ(s.chirpPRF.get(), 1.0); }, "chirpPRF"},
        {"rigctld port 0 refused", {{"rigctldPort", {I{0}}}}, [](const AppState& s) { EXPECT_EQ(s.rigctldPort.get(), 4532); }, "rigctldPort"},
        {"ZMQ port 70000 refused", {{"forwardZMQPort", {I{70000}}}}, [](const AppState& s) { EXPECT_EQ(s.forwardZMQPort.get(), 50100); }, "forwardZMQPort"},
        {"transport ZMQ taken", {{"forwardTransport", {std::string("ZMQ")}}}, [](const AppState& s) {
             EXPECT_EQ(s.forwardTransport.get(), ForwardTransport::zmq);
         }, ""},
        {"transport zmq refused", {{"forwardTransport", {std::string("zmq")}}}, [](const AppState& s) {
             EXPECT_EQ(s.forwardTransport.get(), ForwardTransport::udp);
         }, "forwardTransport"},
        {"empty forward address refused", {{"forwardIP", {std::string("")}}}, [](const AppState& s) {
             EXPECT_EQ(s.forwardIP.get(), "127.0.0.1");
         }, ""},
        // Hosts are held to the rule of the address rows and of every connect.
        {"stored host 127.1 refused", {{"tesmerIP", {std::string("127.1")}}}, [](const AppState& s) {
             // Lenient address parsers expand a two-part form to four parts. This case and the
             // next three (hex, one whole number, a leading zero for octal) are refused, so text
             // that looks like one host cannot end up meaning another.
             EXPECT_EQ(s.tesmerIP.get(), "192.168.1.100");
         }, "tesmerIP"},
        {"stored host 0x7f.0.0.1 refused", {{"pavlixIP", {std::string("0x7f.0.0.1")}}}, [](const AppState& s) {
             EXPECT_EQ(s.pavlixIP.get(), "192.168.1.101");
         }, "pavlixIP"},
        {"stored host 2130706433 refused", {{"wenhartIP", {std::string("2130706433")}}}, [](const AppState& s) {
             // 2130706433 is 127 * 16777216 + 1, the loopback address written as one number.
             EXPECT_EQ(s.wenhartIP.get(), "192.168.1.102");
         }, "wenhartIP"},
        {"stored host 0177.0.0.1 refused", {{"plutoIP", {std::string("0177.0.0.1")}}}, [](const AppState& s) {
             EXPECT_EQ(s.plutoIP.get(), std::string(PlutoSDRConfig::defaultIP));
         }, "plutoIP"},
        {"stored host with a space refused", {{"hollowquestIP", {std::string("sdr.example.org ")}}}, [](const AppState& s) {
             EXPECT_EQ(s.hollowquestIP.get(), "");
         }, "hollowquestIP"},
        {"stored host name taken", {{"hollowquestIP", {std::string("sdr-1.example.org")}}}, [](const AppState& s) {
             EXPECT_EQ(s.hollowquestIP.get(), "sdr-1.example.org");
         }, ""},
        {"empty stored host keeps the default quietly", {{"tesmerIP", {std::string("")}}}, [](const AppState& s) {
             EXPECT_EQ(s.tesmerIP.get(), "192.168.1.100");
         }, ""},
        {"forward address 127.1 refused", {{"forwardIP", {std::string("127.1")}}}, [](const AppState& s) {
             EXPECT_EQ(s.forwardIP.get(), "127.0.0.1");
         }, "forwardIP"},
        {"forward address by name refused", {{"forwardIP", {std::string("localhost")}}}, [](const AppState& s) {
             // Forwarding takes a numeric address only, so a name is refused here although the
             // receiver host above accepts one.
             EXPECT_EQ(s.forwardIP.get(), "127.0.0.1");
         }, "forwardIP"},
        // Absent keys keep their defaults instead of reading as 0 or false.
        {"only the flag", {}, [](const AppState& s) {
             // No setting is stored besides the flag. If absent keys were read as 0 or false, the
             // frequency would be 0 and the trace switched off.
             EXPECT_EQ(s.centerFrequency.get(), 10000000.0);
             EXPECT_EQ(s.fftSize.get(), 4096);
             EXPECT_EQ(s.sampleRate.get(), 2000000.0);
             EXPECT_EQ(s.span.get(), 2000000.0);
             EXPECT_TRUE(s.showTrace.get());
             EXPECT_TRUE(s.showFill.get());
             EXPECT_EQ(s.spectrumScalePerDiv.get(), 10.0f);
         }, ""},
    };
    return cases;
}

// The parameter is an index into ruleCases(), so each row runs and reports as a test of its own.
class LoadRuleTest : public test::StoreTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LoadRuleTest, StoredValueMeetsItsRule) {
    const RuleCase& c = ruleCases()[GetParam()];
    // Started before AppState is built, since the warnings come from its constructor.
    test::LogCapture log;
    store().setBool("settingsSaved", true);
    for (const auto& [key, value] : c.stored) put(store(), key, value);
    // The values go through the file and come back, so NaN and infinity have to survive there too
    // before a rule can refuse them.
    reopen();
    AppState s(store());
    c.check(s);
    if (c.warnedKey.empty()) {
        EXPECT_EQ(test::appStateWarnings(log), 0) << log.all();
    } else {
        // The total is checked besides the key's own line, so a second warning about a related key
        // also fails the case.
        EXPECT_EQ(test::appStateWarnings(log), 1) << log.all();
        EXPECT_EQ(log.count("AppState: ⚠️ ignoring stored \"" + c.warnedKey + "\""), 1) << log.all();
    }
    EXPECT_EQ(log.count("Settings loaded — CF: "), 1);
    // Nothing connects at launch: only the test signal runs.
    EXPECT_EQ(s.isRunning.get(), s.source.get() == SourceType::testSignal);
    EXPECT_FALSE(s.isPaused.get());
}

// The upper bound is exclusive, so a new row is picked up through the table's size without a
// change here.
INSTANTIATE_TEST_SUITE_P(Rules, LoadRuleTest, ::testing::Range<std::size_t>(0, ruleCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string n;
                             // The cast is needed because std::isalnum is undefined for negative
                             // values, which a plain char may hold.
                             for (char ch : ruleCases()[info.param].name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// Every saved float of the property table, stored as doubles at and beside its rule's bounds
// and at values that narrow to 0 or to a bound: what loads is the default or a float the rule
// itself accepts as it stands.
std::vector<double> floatProbes(const LoadRule& rule) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e-320, 1e-50 and 1e-46 narrow to the float 0 though the doubles are not 0. 3e38 is close to
    // the largest float.
    std::vector<double> probes{1e-320, -1e-320, 1e-50, -1e-50, 1e-46, 3e38, -3e38, 0.0};
    for (double bound : {rule.lo, rule.hi}) {
        // The bound as a float need not equal the bound: 0.1 becomes about 0.1000000015. Eight
        // values per bound cover both forms and their neighbours one double or one float step
        // away, so there are 8 + 2 * 8 = 24 probes in all.
        const double f = static_cast<double>(static_cast<float>(bound));
        for (double v : {bound, f, std::nextafter(bound, inf), std::nextafter(bound, -inf), std::nextafter(f, inf),
                         std::nextafter(f, -inf),
                         static_cast<double>(std::nextafter(static_cast<float>(bound), static_cast<float>(inf))),
                         static_cast<double>(std::nextafter(static_cast<float>(bound), static_cast<float>(-inf)))})
            probes.push_back(v);
    }
    return probes;
}

struct FloatRow {
    std::string key;
    LoadRule rule;
    // A pointer to member, so one row can read its setting from the default instance and from the
    // one made in each round.
    Published<float> AppState::*member;
};

template <char Save, typename T>
void addFloatRow(std::vector<FloatRow>& rows, const char* name, const LoadRule& rule, Published<T> AppState::*member) {
    // if constexpr drops the body for other types; the push_back would not compile for a setting
    // that is not a float.
    if constexpr (std::is_same_v<T, float> && (Save == 'S' || Save == 'D')) {
        if (rule.kind != LoadRule::Kind::custom) rows.push_back({name, rule, member});
    }
}

std::vector<FloatRow> savedFloatRows() {
    std::vector<FloatRow> rows;
// #n gives the key, so this relies on the store key being the same as the property name.
#define BM_FLOAT_ROW_P(n, sv, r) addFloatRow<#sv[0]>(rows, #n, r, &AppState::n);
#define BM_FLOAT_ROW_L(n, sv, r)
#define BM_FLOAT_ROW_C(n, sv, r)
#define BM_FLOAT_ROW_V(n, sv, r)
#define BM_FLOAT_ROW(n, t, k, dv, sv, row, r) BM_FLOAT_ROW_##k(n, sv, r)
    BM_APP_STATE_PROPERTIES(BM_FLOAT_ROW)
#undef BM_FLOAT_ROW
#undef BM_FLOAT_ROW_P
#undef BM_FLOAT_ROW_L
#undef BM_FLOAT_ROW_C
#undef BM_FLOAT_ROW_V
    return rows;
}

TEST_F(SettingsTest, EverySavedFloatLoadsAsAFloatItsRuleAccepts) {
    const std::vector<FloatRow> rows = savedFloatRows();
    // An empty list would let the loops below pass without checking anything.
    ASSERT_FALSE(rows.empty());
    std::vector<float> defaults;
    {
        const auto first = make();  // first launch: the defaults
        // Needed later to tell a refused probe, which leaves the default, from one that was
        // loaded.
        for (const FloatRow& row : rows) defaults.push_back(((*first).*row.member).get());
    }
    std::size_t rounds = 0;
    for (const FloatRow& row : rows) rounds = std::max(rounds, floatProbes(row.rule).size());
    for (std::size_t i = 0; i < rounds; ++i) {
        // One file per round, every float with its own i-th probe.
        store_.reset();
        // The file goes after its store has been let go, so the next store() starts without the
        // keys of the previous round.
        std::filesystem::remove(path());
        store().setBool("settingsSaved", true);
        for (const FloatRow& row : rows) {
            const auto probes = floatProbes(row.rule);
            store().setDouble(row.key, probes[i % probes.size()]);
        }
        reopen();
        auto s = make();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const FloatRow& row = rows[r];
            const auto probes = floatProbes(row.rule);
            const double stored = probes[i % probes.size()];
            const float loaded = ((*s).*row.member).get();
            // Equal to the default means the probe was refused, or that it happened to be the
            // default; neither needs a check.
            if (loaded == defaults[r]) continue;
            // The loaded float is put through its rule once more and must come back the same. A
            // 3-D distance loaded as exactly 0.5 would be refused here, which is how a check made
            // on the double alone would show.
            const auto again = row.rule.apply(static_cast<double>(loaded));
            EXPECT_TRUE(again && static_cast<float>(*again) == loaded)
                << row.key << ": stored " << fmt::format("{}", stored) << " loaded as " << loaded << ", which "
                << row.rule.describe() << " refuses";
        }
    }
}

// Loading and saving a file of many keys (others' keys, or a file grown by hand) costs each key
// a bounded number of steps, however many keys there are: a file of 100,000 keys once took 35 s.
TEST_F(SettingsTest, LoadAndSaveWorkGrowsWithTheKeyCountNotItsSquare) {
    // Writes the file by hand rather than through a store, so the steps spent on building it are
    // not counted. fftSize stands before the foreign keys and centerFrequency after them, so
    // lookups at both ends are covered.
    const auto workFor = [this](int extra) {
        store_.reset();
        std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
        {
            // The inner block closes the stream, and so flushes the file, before make() reads it.
            std::ofstream out(path());
            out << "{\"settingsSaved\": true, \"fftSize\": 8192";
            for (int i = 0; i < extra; ++i) out << ", \"other" << i << "\": " << i;
            out << ", \"centerFrequency\": 14074000.0}";
        }
        auto s = make();
        EXPECT_EQ(s->fftSize.get(), 8192);
        EXPECT_EQ(s->centerFrequency.get(), 14074000.0);
        EXPECT_TRUE(s->saveSettings());
        // The last foreign key has to survive the save, which would fail if only known keys were
        // written.
        EXPECT_EQ(store().integer("other" + std::to_string(extra - 1)), extra - 1);
        return store().keyWork();
    };
    const std::size_t small = workFor(1000);
    const std::size_t large = workFor(100000);
    // Taking the difference removes the fixed cost of the program's own keys. 99,000 more keys may
    // add 4 steps each, 396,000 in total, while a scan of the list for each key would add
    // billions.
    EXPECT_LE(large - small, 4u * 99000) << small << " steps with 1,000 other keys, " << large << " with 100,000";
}

TEST_F(SettingsTest, FlagFalseIsFirstLaunch) {
    // The flag's value counts, not just its presence.
    store().setBool("settingsSaved", false);
    auto s = make();
    EXPECT_EQ(log_.count("First launch — using defaults"), 1);
    EXPECT_EQ(log_.count("Settings loaded"), 0);
}

// ---- Files that must never be lost -------------------------------------------------------------

TEST_F(SettingsTest, CorruptFileIsKeptAsideAndNotOverwritten) {
    std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
    { std::ofstream(path()) << "{ \"centerFrequency\": 14"; }
    auto s = make();
    EXPECT_EQ(store().loadStatus(), DefaultsStore::LoadStatus::corruptMovedAside);
    const std::string aside = store().corruptBackupPath();
    EXPECT_GE(log_.count("⚠️"), 1) << log_.all();
    EXPECT_EQ(log_.count("First launch — using defaults"), 1);
    // Saving is allowed here because the broken text has already been moved; the check after it
    // reads the moved file to see that the save did not touch it.
    ASSERT_TRUE(s->saveSettings());
    std::ifstream in(aside);
    // The parentheses keep the line from being read as a function declaration; {} is the
    // end-of-stream iterator.
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "{ \"centerFrequency\": 14");
}

TEST_F(SettingsTest, UnreadableFileIsNeitherReplacedNorReportedSaved) {
    // A folder where the file should be cannot be read as settings.
    std::filesystem::create_directories(path());
    auto s = make();
    EXPECT_FALSE(s->saveSettings());
    EXPECT_EQ(log_.count("Settings saved"), 0);
    EXPECT_EQ(log_.count("AppState: ⚠️ Settings not saved"), 1) << log_.all();
    // The folder must still be there: a save that replaced it would destroy whatever stood at that
    // path.
    EXPECT_TRUE(std::filesystem::is_directory(path()));
}

}  // namespace
}  // namespace bm

namespace bm {
namespace {

class LoadWarningText : public test::StoreTest {};

TEST_F(LoadWarningText, NonZeroRuleReadsPlainly) {
    test::LogCapture log;
    store().setBool("settingsSaved", true);
    put(store(), "chirpBW", {0.0});
    reopen();
    AppState s(store());
    // The rule's description is placed after "is not", so it has to be a phrase such as "a number
    // other than 0". One that began with "not" would give the "not not" looked for below.
    EXPECT_NE(log.all().find("AppState: ⚠️ ignoring stored \"chirpBW\": 0 is not a number other than 0; keeping -18.381"),
              std::string::npos)
        << log.all();
    EXPECT_EQ(log.all().find("not not"), std::string::npos) << log.all();
}

}  // namespace
}  // namespace bm
