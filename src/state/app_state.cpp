/*
 * Keeps the receiver's state consistent: tuning and tune steps, demodulator passbands, the
 * selected source and its run state, and RF gain per source. Values are read with get() and
 * changed by assignment; assigning the span, source or centre frequency also runs handlers that
 * may move the centre or the demodulator, so an assignment can change more than its target. Much
 * of the behaviour comes from switches over the selected source whose defaults differ, so a new
 * SourceType has to be checked against each of them.
 */
#include "state/app_state.h"

#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <string>

namespace bm {

AppState::AppState(DefaultsStore& store, AudioDeviceLister audioDevices, SecretKeeper* secrets)
    : store_(store), audioDevices_(std::move(audioDevices)), secrets_(secrets) {
    // Order matters: followTuningRules attaches its limits and handlers after loadSettings, so
    // nothing loaded there passes through them.
    loadSettings();
    followTuningRules();
    keepRestoredTuning();
}

// The tuning rules are the state's own, kept whoever changes what they follow (a panel, the web,
// rigctld, a connect, a restore), so that no caller can leave them out: a centre assigned below
// what the source allows is stored as the lowest it allows, a demodulator frequency assigned
// outside the band as the nearest inside it; after the span or the source the centre is kept
// allowed; after the centre the demodulator moves with it where the band left it behind; after
// the span the demodulator frequency is kept in the band. Each rule assigns only what it changes.
void AppState::followTuningRules() {
    centerFrequency.limitBy([this](double f) { return allowedCenterFrequency(f); });
    demodFrequency.limitBy([this](double f) { return demodFrequencyInBand(f); });
    // The centre goes first because the band is measured from it. Raising it runs the centre's own
    // handler, and keepDemodInBand then clamps what is still outside.
    tuningRules_.push_back(span.subscribeStored([this](const double&) {
        keepCenterAllowed();
        keepDemodInBand();
    }));
    tuningRules_.push_back(source.subscribeStored([this](const SourceType&) { keepCenterAllowed(); }));
    // Runs once the new centre is stored, with the old one in previous. Take a 1 MHz span and the
    // demodulator at 10.3 MHz: a centre going from 10 to 10.2 MHz leaves it alone, as the band is
    // 9.7 to 10.7, while one going from 10 to 12 MHz shifts it by the same 2 MHz to 12.3. A result
    // that is not finite falls back to the centre.
    tuningRules_.push_back(centerFrequency.subscribeStored([this](const double& previous) {
        const double d = demodFrequency.get();
        if (demodFrequencyInBand(d) == d) return;
        const double moved = d + (centerFrequency.get() - previous);
        demodFrequency = std::isfinite(moved) ? moved : centerFrequency.get();
    }));
}

AppState::TuneSteps AppState::defaultTuneSteps() {
    TuneSteps steps;
    for (TuneStepGroup g : allCases<TuneStepGroup>()) steps.emplace(g, defaultStep(g));
    return steps;
}

AppState::Markers AppState::defaultMarkers() {
    return {SpectrumMarker{.index = 0}, SpectrumMarker{.index = 1}, SpectrumMarker{.index = 2},
            SpectrumMarker{.index = 3}};
}

// ---- Tuning and FFT -------------------------------------------------------------------------

double AppState::currentTuneStep() const {
    const TuneStepGroup g = tuneStepGroupForMode(demodMode.get());
    const auto& steps = tuneSteps.get();
    const auto it = steps.find(g);
    return it != steps.end() ? it->second : defaultStep(g);
}

// Takes the first choice beyond current in the given direction, which relies on tuneStepChoices
// being in ascending order. The 0.001 margin keeps a value that differs from a choice only by
// rounding from being stepped onto that same choice. With no choice left on that side, current
// comes back unchanged.
double AppState::steppedTuneStep(double current, bool up) {
    if (up) {
        for (double c : tuneStepChoices)
            if (c > current + 0.001) return c;
    } else {
        for (auto it = tuneStepChoices.rbegin(); it != tuneStepChoices.rend(); ++it)
            if (*it < current - 0.001) return *it;
    }
    return current;
}

// Keeps only digits and dots and notes a k anywhere, so "12.5 kHz" gives 12.5 and then 12500. Text
// without digits, a zero, and a number such as "1.2.3", where strtod stops at the second dot, give
// no value; the rest is clamped to the allowed range.
std::optional<double> AppState::parseTuneStep(std::string_view text) {
    std::string digits;
    bool kilo = false;
    for (char ch : text) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (c == 'k') kilo = true;
        if ((c >= '0' && c <= '9') || c == '.') digits += c;
    }
    if (digits.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size() || !std::isfinite(v) || !(v > 0)) return std::nullopt;
    if (kilo) v *= 1000;
    return std::clamp(v, tuneStepMin, tuneStepMax);
}

// ---- Display --------------------------------------------------------------------------------

void AppState::togglePanel(SettingsPanel panel) {
    const auto open = activePanel.get();
    activePanel = (open && *open == panel) ? std::nullopt : std::optional(panel);
}

void AppState::setTraceMath(bool on, bool memoryTraceInitialized, const std::function<void()>& captureMemoryTrace) {
    if (on) {
        if (!memoryTraceInitialized) {
            if (captureMemoryTrace) captureMemoryTrace();
            showMemoryTrace = true;
        }
        // The present reference and scale are kept before the fixed 25 and 5 overwrite them, so
        // that switching off can put them back.
        traceMathSavedRef = spectrumRefLevel.get();
        traceMathSavedScale = spectrumScalePerDiv.get();
        spectrumScalePerDiv = 5.0f;
        spectrumRefLevel = 25.0f;
    } else {
        if (traceMathSavedRef) spectrumRefLevel = *traceMathSavedRef;
        if (traceMathSavedScale) spectrumScalePerDiv = *traceMathSavedScale;
        traceMathSavedRef.reset();
        traceMathSavedScale.reset();
    }
    showTraceMath = on;
}

// ---- Demodulator ----------------------------------------------------------------------------

double AppState::demodPassbandLow() const {
    // The cuts are signed offsets from the demodulator frequency: at 7100000 Hz with a low cut of
    // -3000 the edge is 7097000. When off, both edges fall on the demodulator frequency and the
    // passband has no width.
    return demodMode.get() == DemodMode::off ? demodFrequency.get() : demodFrequency.get() + demodLoCut.get();
}

double AppState::demodPassbandHigh() const {
    return demodMode.get() == DemodMode::off ? demodFrequency.get() : demodFrequency.get() + demodHiCut.get();
}

// Gives the nearest frequency within half a span of the centre: at 100 MHz with a 2 MHz span, 102
// MHz becomes 101 MHz. A band that is inverted or not finite returns f as it is, because
// std::clamp needs low <= high. NaN becomes the centre, since clamp would pass it through. Callers
// compare the result with f to test whether f is in the band.
double AppState::demodFrequencyInBand(double f) const {
    const double half = span.get() / 2;
    const double low = centerFrequency.get() - half;
    const double high = centerFrequency.get() + half;
    if (!std::isfinite(low) || !std::isfinite(high) || !(low <= high)) return f;
    return std::isnan(f) ? centerFrequency.get() : std::clamp(f, low, high);
}

void AppState::keepDemodInBand() {
    const double d = demodFrequency.get();
    if (const double f = demodFrequencyInBand(d); f != d) demodFrequency = f;
}

// The centre has to be assigned first, since its limit may store a higher value than f and the
// band is then measured from that. If f lies outside the resulting band, the demodulator goes to
// the centre and not to the nearest edge.
void AppState::tuneCentreAndDemod(double f) {
    centerFrequency = f;
    demodFrequency = demodFrequencyInBand(f) == f ? f : centerFrequency.get();
}

void AppState::clampDemodFrequency() { demodFrequency = demodFrequencyInBand(demodFrequency.get()); }

void AppState::switchDemodMode(DemodMode mode) {
    const DemodMode old = demodMode.get();
    // Saved before the cuts change, so the old mode gets its own passband back later. Switching to
    // the current mode saves its cuts and reads the same ones back.
    if (old != DemodMode::off) savedFilters[old] = Passband{demodLoCut.get(), demodHiCut.get()};
    demodMode = mode;
    if (mode == DemodMode::off) return;
    const auto it = savedFilters.find(mode);
    const Passband pb = it != savedFilters.end() ? it->second : defaultPassband(mode);
    demodLoCut = pb.lo;
    demodHiCut = pb.hi;
    if (old == DemodMode::off) demodFrequency = centerFrequency.get();
}

std::optional<Passband> AppState::savedFilter(DemodMode mode) const {
    const auto it = savedFilters.find(mode);
    if (it == savedFilters.end()) return std::nullopt;
    return it->second;
}

// ---- Source selection -----------------------------------------------------------------------

void AppState::selectSource(SourceType kind, const std::function<void(SourceType previous)>& disconnect) {
    const SourceType previous = source.get();
    if (kind == previous) return;
    // source changes before disconnect runs, so the callback already sees the new selection and
    // learns from its argument which source was left.
    source = kind;
    if (kind == SourceType::hollowquest) {
        tuningMode = TuningMode::center;
        demodFrequency = centerFrequency.get();
    }
    if (disconnect) disconnect(previous);
    isRunning = false;
}

bool AppState::sourceDelivers() const {
    switch (source.get()) {
    case SourceType::testSignal: return true;
    case SourceType::wavFile: return wavPlaybackState.get().kind() == WAVPlaybackState::Kind::playing;
    default: break;
    }
    const auto* state = connectionStateOf(source.get());
    return state && state->get().kind() == TesmerConnectionState::Kind::streaming;
}

void AppState::resumeRun() {
    if (sourceDelivers()) isRunning = true;
}

void AppState::sourceStopped(SourceType kind) {
    const SourceType selected = source.get();
    const auto* state = connectionStateOf(kind);
    // Kinds may share one connection state, so a stop reported for another kind still counts when
    // both point at the same object. A stop of an unrelated source leaves the run state alone.
    if (kind != selected && !(state && state == connectionStateOf(selected))) return;
    // A source that stopped by itself (its end, a loss) leaves no hold behind, as STOP does.
    isRunning = false;
    isPaused = false;
}

// ---- RF gain and source capability ----------------------------------------------------------

namespace {
// An attenuator index outside its table reads its nearest end.
int attenuatorDb(std::span<const int> table, std::int64_t index) {
    const auto last = static_cast<std::int64_t>(table.size()) - 1;
    return table[static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, last))];
}
}  // namespace

bool AppState::hasRFGain() const {
    switch (source.get()) {
    case SourceType::testSignal:
    case SourceType::wavFile:
    case SourceType::hollowquest:
    case SourceType::krelby:
    case SourceType::vrtReceiver: return false;
    default: return true;
    }
}

bool AppState::rfIsGain() const {
    switch (source.get()) {
    case SourceType::plutoSDR:
    case SourceType::b210:
    case SourceType::rtlSDR:
    case SourceType::icR8600: return true;
    default: return false;
    }
}

AppState::Int AppState::rfGainDB() const {
    switch (source.get()) {
    case SourceType::tesmer:
    case SourceType::tesmer4CH:
    case SourceType::tesmer4CHInterleaved: return attenuatorDb(attenuator7Step, tesmerGainIndex.get());
    case SourceType::pavlix: return attenuatorDb(attenuator4Step, pavlixGainIndex.get());
    case SourceType::pavlix2CH: return attenuatorDb(attenuator4Step, pavlix2CHGainIndex.get());
    case SourceType::wenhart:
    case SourceType::trummock: return attenuatorDb(attenuator4Step, wenhartGainIndex.get());
    case SourceType::plutoSDR: return plutoGain.get();
    case SourceType::b210: {
        // Truncated toward zero; a value no Int can hold reads as the nearest end of the range.
        const double g = b210Gain.get();
        if (!std::isfinite(g)) return 0;
        return static_cast<Int>(std::clamp(std::trunc(g), B210Config::gainMin, B210Config::gainMax));
    }
    case SourceType::rtlSDR: return static_cast<Int>(std::lround(static_cast<double>(rtlsdrGainTenths.get()) / 10.0));
    case SourceType::icR8600: return r8600RFGain.get();
    default: return 0;
    }
}

std::string AppState::rfGainValueString() const {
    if (source.get() == SourceType::icR8600) return std::to_string(r8600RFGain.get());
    return std::to_string(rfGainDB()) + " dB";
}

// Gain up lowers an attenuator index but raises a gain value. The last step may be shorter than
// the others: Pluto at 70 goes to 73, the IC-R8600 at 250 to 255.
void AppState::rfGainUp() {
    switch (source.get()) {
    case SourceType::tesmer:
    case SourceType::tesmer4CH:
    case SourceType::tesmer4CHInterleaved:
        if (tesmerGainIndex.get() >= 1) tesmerGainIndex = tesmerGainIndex.get() - 1;
        break;
    case SourceType::pavlix:
        if (pavlixGainIndex.get() >= 1) pavlixGainIndex = pavlixGainIndex.get() - 1;
        break;
    case SourceType::pavlix2CH:
        if (pavlix2CHGainIndex.get() >= 1) pavlix2CHGainIndex = pavlix2CHGainIndex.get() - 1;
        break;
    case SourceType::wenhart:
    case SourceType::trummock:
        if (wenhartGainIndex.get() >= 1) wenhartGainIndex = wenhartGainIndex.get() - 1;
        break;
    case SourceType::plutoSDR:
        if (plutoGain.get() <= 72) plutoGain = std::min<Int>(plutoGain.get() + 5, 73);
        break;
    case SourceType::b210:
        if (b210Gain.get() < 76) b210Gain = std::min(b210Gain.get() + 5, 76.0);
        break;
    case SourceType::rtlSDR: rtlsdrGainTenths = rtlsdrSteppedGain(true); break;
    case SourceType::icR8600: r8600RFGain = std::min<Int>(r8600RFGain.get() + 8, 255); break;
    default: break;
    }
}

// Mirror of rfGainUp. The guards let the index reach 6 for the tesmer sources and 3 for the other
// attenuators, so they have to match the table lengths. Pluto ends at -1, so from 3 it goes to -1
// and not -2.
void AppState::rfGainDown() {
    switch (source.get()) {
    case SourceType::tesmer:
    case SourceType::tesmer4CH:
    case SourceType::tesmer4CHInterleaved:
        if (tesmerGainIndex.get() <= 5) tesmerGainIndex = tesmerGainIndex.get() + 1;
        break;
    case SourceType::pavlix:
        if (pavlixGainIndex.get() <= 2) pavlixGainIndex = pavlixGainIndex.get() + 1;
        break;
    case SourceType::pavlix2CH:
        if (pavlix2CHGainIndex.get() <= 2) pavlix2CHGainIndex = pavlix2CHGainIndex.get() + 1;
        break;
    case SourceType::wenhart:
    case SourceType::trummock:
        if (wenhartGainIndex.get() <= 2) wenhartGainIndex = wenhartGainIndex.get() + 1;
        break;
    case SourceType::plutoSDR:
        if (plutoGain.get() >= 0) plutoGain = std::max<Int>(plutoGain.get() - 5, -1);
        break;
    case SourceType::b210:
        if (b210Gain.get() > 0) b210Gain = std::max(b210Gain.get() - 5, 0.0);
        break;
    case SourceType::rtlSDR: rtlsdrGainTenths = rtlsdrSteppedGain(false); break;
    case SourceType::icR8600: r8600RFGain = std::max<Int>(r8600RFGain.get() - 8, 0); break;
    default: break;
    }
}

// Scans the whole list, so its order does not matter. The strict comparison gives a tie to the
// earlier entry: for 5 and the steps 0 and 10 the index is 0.
std::optional<std::size_t> AppState::nearestGainStep(const IntArray& steps, Int tenths) {
    if (steps.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t k = 1; k < steps.size(); ++k)
        if (std::llabs(steps[k] - tenths) < std::llabs(steps[best] - tenths)) best = k;
    return best;
}

bool AppState::takeRTLSDRGainStep() {
    const auto& steps = rtlsdrGainStepsTenths.get();
    const Int g = rtlsdrGainTenths.get();
    const auto k = nearestGainStep(steps, g);
    if (!k || steps[*k] == g) return false;
    rtlsdrGainTenths = steps[*k];
    logf("AppState: RTL-SDR gain {:.1f} dB lies between the tuner's steps; it sets {:.1f} dB", static_cast<double>(g) / 10,
         static_cast<double>(steps[*k]) / 10);
    return true;
}

// Steps from the entry nearest to the stored gain: with 0, 9, 14 and 27, a gain of 12 counts as
// 14, so up gives 27 and down 9. This relies on ascending steps. With an empty list it moves by 10
// tenths, which is 1 dB, within 0 to 500.
AppState::Int AppState::rtlsdrSteppedGain(bool up) const {
    const auto& steps = rtlsdrGainStepsTenths.get();
    const Int g = rtlsdrGainTenths.get();
    const auto best = nearestGainStep(steps, g);
    if (!best) return std::clamp<Int>(up ? g + 10 : g - 10, 0, 500);
    const auto last = static_cast<std::int64_t>(steps.size()) - 1;
    const auto next = std::clamp<std::int64_t>(static_cast<std::int64_t>(*best) + (up ? 1 : -1), 0, last);
    return steps[static_cast<std::size_t>(next)];
}

bool AppState::demodAvailable() const {
    constexpr double kMaxDemodRate = 1000000000;
    switch (source.get()) {
    case SourceType::testSignal: return false;
    case SourceType::hollowquest: return hollowquestConnectionState.get() == TesmerConnectionState::streaming();
    case SourceType::wavFile:
        return wavPlaybackState.get() == WAVPlaybackState::playing() && sampleRate.get() <= kMaxDemodRate;
    default: return sampleRate.get() <= kMaxDemodRate;
    }
}

bool AppState::keepCenterAllowed() {
    const double m = minCenterFrequency();
    if (!(centerFrequency.get() < m)) return false;
    moveCentreForRule(m);
    return true;
}

void AppState::moveCentreForRule(double f) {
    centerFrequency = f;
    // In centre mode the demodulator has to sit on the centre itself; the centre's handler would
    // leave it where it was if the new band still held it.
    if (tuningMode.get() == TuningMode::center) demodFrequency = f;
}

// Half the span keeps the lower band edge at or above 0 Hz: a 10 MHz span needs a centre of at
// least 5 MHz. Pluto takes the higher of that and its own minimum.
double AppState::minCenterFrequency() const {
    switch (source.get()) {
    case SourceType::testSignal:
    case SourceType::wavFile:
    case SourceType::hollowquest:
    case SourceType::b210:
    case SourceType::vrtReceiver: return 0;
    case SourceType::plutoSDR: return std::max(span.get() / 2, PlutoSDRConfig::freqMin);
    default: return span.get() / 2;
    }
}

}  // namespace bm
