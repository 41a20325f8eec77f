/*
 * Turns AppState and plain numbers into label texts, rectangles and next values, and writes
 * accepted values back to AppState. Steppers return an empty optional where nothing should be
 * written, so a caller can tell "no change" from a new value. RUN and STOP go in two stages: run()
 * or stop() sets the flags and returns a TransportCall, and dispatch() hands that call to the
 * engine. The refusal functions follow the same idea with text, where an empty string means there
 * is no objection. A typed entry goes through a parser first, and its hertz value is then meant
 * for setTunedFrequency() or setSpan().
 */
#include "ui/frontpanel/front_panel_model.h"

#include "engine/display_engine.h"
#include "engine/service_control.h"
#include "platform/number_format.h"
#include "platform/tune_frequency.h"
#include "sources/network/ascp_protocol.h"
#include "state/app_state.h"
#include "state/iq_ring_sources.h"
#include "ui/imgui/label_fit.h"
#include "ui/source/source_panel_model.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace bm::FrontPanelModel {
namespace {

// Inside this namespace the name stands in for the C function and returns the text instead of
// printing it. vsnprintf cuts the result to 127 characters plus the terminator, so it suits short
// labels only.
std::string printf(const char* format, ...) {
    char buf[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// The digit cell sizes as multiples of the font size.
constexpr double kDigitW = 0.65, kDigitH = 1.3, kSepW = 0.35, kGapW = 0.3;

}  // namespace

// ---- strip --------------------------------------------------------------------------------

double centreColumnIdealWidth() {
    // The 54-pt readout is the widest element; the column adds 12 pt on each side.
    return digitLayout(0, 0, AppTheme::freqLargeSize).width + 24;
}

// The strip loses the axis column on the left and the toolbar column on the right; what remains is
// shared by two side zones of 356 pt (340 + 16) and the centre column, with equal spacers between
// them. For the 355-pt strip, height is 347 and each side's content is 347 - 58 = 289 high,
// starting 46 pt below top.
StripLayout stripLayout(const UIRect& s) {
    StripLayout l;
    const double top = s.y + 4, height = s.h - 8;
    const double innerX = s.x + AppTheme::yAxisWidth, innerW = std::max(0.0, s.w - AppTheme::yAxisWidth - AppTheme::toolbarWidth);
    const double side = zoneWidth + 16, centre = centreColumnIdealWidth();
    // Clamped at zero: in a strip too narrow for all three, the zones keep their widths and run
    // past the right end instead of overlapping.
    const double spacer = std::max(0.0, (innerW - 2 * side - centre) / 2);
    l.left = {innerX + 8 + 8, top + 40 + 6, zoneWidth - 16, height - 58};
    l.centre = {innerX + side + spacer + 12, top + 4, centre - 24, height - 8};
    l.right = {innerX + side + spacer + centre + spacer + 8 + 8, top + 40 + 6, zoneWidth - 16, height - 58};
    return l;
}

// ---- display-settings zone ----------------------------------------------------------------

std::string scaleLabel(float v) { return formatFixed(v, v >= 1 ? 0 : 1) + " dB/"; }

// Cycles through the table: 10 goes to 15, and 20 wraps to 1. The comparison allows 0.01 of
// difference, so a float that is not bit-equal to its table entry is still found.
float nextScale(float v) {
    for (std::size_t i = 0; i < scaleSteps.size(); ++i)
        if (std::fabs(scaleSteps[i] - v) < 0.01f) return scaleSteps[(i + 1) % scaleSteps.size()];
    // A scale outside the table, such as 0.5, has no successor and goes to 10.
    return 10;
}

// The divisions drop any remainder, which loses nothing for the table's powers of two: 262144
// reads "256K FFT" and 2097152 reads "2M FFT".
std::string fftLabel(int n) {
    if (n >= 1048576) return printf("%dM FFT", n / 1048576);
    if (n >= 1024) return printf("%dK FFT", n / 1024);
    return printf("%d FFT", n);
}

// The match is exact and wraps from 2097152 to 256. Unlike nextScale(), a length outside the table
// gives no value at all.
std::optional<int> nextFFTSize(int n) {
    const auto it = std::find(fftLengths.begin(), fftLengths.end(), n);
    if (it == fftLengths.end()) return std::nullopt;
    return fftLengths[static_cast<std::size_t>(it - fftLengths.begin() + 1) % fftLengths.size()];
}

// Rounds the peak up to a whole division: a peak of -47 at 10 dB per division gives 10 *
// ceil(-4.7) = -40.
std::optional<float> autoLevel(std::optional<float> peak, float s, int divisions) {
    // The negated test also turns away a NaN scale, which "s <= 0" would let through.
    if (!peak || !std::isfinite(*peak) || !(s > 0)) return std::nullopt;
    const float candidate = s * std::ceil(*peak / s);
    // The reference that puts the bottom of the scale at -250 dB; with ten divisions of 10 dB that
    // is -150. The upper bound of 100 is applied after it and wins if the two conflict.
    const float lowest = s * static_cast<float>(divisions) - 250;
    return std::min(std::max(candidate, lowest), 100.0f);
}

// Returns the highest level first and the lowest second, the order in which autoScale() takes
// them.
std::optional<std::pair<float, float>> readSpectrum(const float* bins, std::size_t n) {
    if (!bins || n == 0) return std::nullopt;
    float maxDB = -300, minDB = 300;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = bins[i];
        // Written as a negation so that NaN, for which every comparison is false, is skipped as
        // well.
        if (!(v > -190)) continue;
        maxDB = std::max(maxDB, v);
        minDB = std::min(minDB, v);
    }
    // maxDB still holds its start value of -300 if no bin passed, which is how an empty result is
    // recognised.
    if (maxDB <= -190) return std::nullopt;
    return std::pair{maxDB, minDB};
}

// Picks the smallest step that spreads the range over the divisions, then sets the bottom on a
// multiple of that step. For -40 and -115 over ten divisions, d is 7.5, so the step is 8; the
// bottom is 8 * floor(-14.375) = -120 and the reference -120 + 80 = -40.
ScaleAndRef autoScale(float high, float low, int divisions) {
    const float n = static_cast<float>(std::max(1, divisions));
    const float d = (high - low) / n;
    // Starts at the widest step, which stays in use when the range needs more than the table
    // offers: 300 dB over ten divisions asks for 30 and gets 20.
    float s = scaleSteps.back();
    for (float step : scaleSteps)
        if (step >= d) {
            s = step;
            break;
        }
    const float t = s * std::floor(low / s) + s * n;
    // The same bounds as in autoLevel(): bottom no lower than -250 dB, reference no higher than
    // 100.
    return {s, std::min(std::max(t, s * n - 250), 100.0f)};
}

// Scans from the largest entry for the first one strictly below v. A value between entries
// therefore lands on its lower neighbour (5 gives 4), and 1 gives none.
std::optional<int> averagingDown(int v) {
    for (auto it = averagingTable.rbegin(); it != averagingTable.rend(); ++it)
        if (*it < v) return *it;
    return std::nullopt;
}

// The mirror of averagingDown(): 5 gives 8, and 1024 gives none.
std::optional<int> averagingUp(int v) {
    for (int e : averagingTable)
        if (e > v) return e;
    return std::nullopt;
}

float smoothingDown(float v) {
    for (auto it = smoothingTable.rbegin(); it != smoothingTable.rend(); ++it)
        if (*it < v - 0.001f) return *it;
    // With no entry to go down to, the result is 0 and not an empty optional, so a press at 0
    // yields 0 again; smoothingUp() has an empty result for its own end.
    return 0;
}

std::optional<float> smoothingUp(float v) {
    for (float e : smoothingTable)
        if (e > v + 0.001f) return e;
    return std::nullopt;
}

std::string averagingText(int v) { return v == 1 ? "OFF" : std::to_string(v); }

std::string formatSmooth(float v) {
    if (v == 0) return "0";
    if (v < 0.01f) return formatFixed(v, 3);
    if (v < 1.0f) return formatFixed(v, 2);
    return formatFixed(v, 0);
}

// ---- frequency digits ---------------------------------------------------------------------

Digits digitsOf(double f) {
    Digits d;
    // Limits the value to what eleven digits can show before it is cast, since casting a double
    // outside the integer's range is undefined. Negative values and NaN become 0.
    double v = f > 99'999'999'999.0 ? 99'999'999'999.0 : (f >= 0 ? f : 0);
    v = std::round(v);
    auto n = static_cast<std::int64_t>(v);
    // Fills from the right, as n % 10 yields the lowest digit first.
    for (int i = digitCount - 1; i >= 0; --i) {
        d.digit[static_cast<std::size_t>(i)] = static_cast<int>(n % 10);
        n /= 10;
    }
    // Marks the unbroken run of zeros at the front, within the GHz and MHz digits (0 to 4) only.
    // 7,100,000 Hz is 00007100000, so digits 0 to 3 are marked; at 0 Hz the marks stop after digit
    // 4 and the kHz and Hz zeros stay unmarked.
    for (int i = 0; i < digitCount && d.digit[static_cast<std::size_t>(i)] == 0; ++i)
        if (i < 5) d.leading[static_cast<std::size_t>(i)] = true;
    return d;
}

// Index 0 is the leftmost digit and weighs 10 GHz; index 10 weighs 1 Hz.
double digitWeight(int index) { return std::pow(10.0, digitCount - 1 - index); }

// A step also clears the digits to the right of the chosen one. At 14,250,300 Hz, digit 4 (1 MHz)
// goes up to 15,000,000 and down to 13,000,000, both counted from the base of 14,000,000.
std::optional<double> stepDigit(double value, int index, bool up, double clampMin, double clampMax) {
    if (index < 0 || index >= digitCount) return std::nullopt;
    const double w = digitWeight(index);
    const double f = std::round(value);
    const double base = w * std::floor(f / w);
    double r = up ? base + w : base - w;
    // Only the limit in the direction of the step is applied, and a step that would pass it lands
    // exactly on it.
    if (up && !(r < clampMax)) r = clampMax;
    if (!up && r < clampMin) r = clampMin;
    // Equality means the value already sits on the limit, so there is nothing to write.
    if (!std::isfinite(r) || r == value) return std::nullopt;
    return r;
}

// Places the cells left to right with cx as the running edge. The total is 11 digits of 0.65, two
// separators of 0.35 and one gap of 0.3, or 8.15 times the font size: 440.1 at 54 pt. The origin
// only shifts the cells, which lets centreColumnIdealWidth() ask for the width at 0, 0.
DigitLayout digitLayout(double x, double y, double fs) {
    DigitLayout l;
    const double dw = kDigitW * fs, h = kDigitH * fs, sw = kSepW * fs;
    double cx = x;
    auto digit = [&](int i) {
        l.digits.push_back({i, {cx, y, dw, h}});
        cx += dw;
    };
    digit(0);
    digit(1);
    // Only the comma's own rectangle is nudged left; cx is untouched, so the digits after it do
    // not move.
    l.comma = {cx - 0.06 * fs, y, sw, h};
    cx += sw;
    for (int i = 2; i <= 4; ++i) digit(i);
    l.point = {cx, y, sw, h};
    cx += sw;
    for (int i = 5; i <= 7; ++i) digit(i);
    // The kHz and Hz groups are parted by blank space, which gets no rectangle of its own.
    cx += kGapW * fs;
    for (int i = 8; i <= 10; ++i) digit(i);
    l.width = cx - x;
    l.height = h;
    return l;
}

bool clickStepsUp(const UIRect& cell, double y) { return y - cell.y < cell.h / 2; }

// Momentum events are dropped, so a flick does not go on tuning after the fingers have left. A
// wheel notch gives one step by its sign, whatever its size, and leaves the accumulated sum alone.
int ScrollAccumulator::feed(double dy, bool precise, bool momentum) {
    if (momentum || !std::isfinite(dy)) return 0;
    if (!precise) return dy > 0 ? 1 : (dy < 0 ? -1 : 0);
    sum_ += dy;
    int step = 0;
    if (sum_ >= 1.0) step = 1;
    if (sum_ <= -1.0) step = -1;
    // The whole sum is cleared, not reduced by 1: deltas of 0.4, 0.4 and 0.4 step once on the
    // third and leave nothing over, and a single delta of 5 is also one step.
    if (step != 0) sum_ = 0;
    return step;
}

// ---- readouts and span --------------------------------------------------------------------

Limits spanLimits(const AppState& a, std::optional<std::pair<std::uint32_t, std::uint32_t>> remote) {
    // A remote pair passed in while another source is selected is ignored.
    if (a.source.get() == SourceType::hollowquest && remote && remote->first >= 1 && remote->first <= remote->second)
        return {static_cast<double>(remote->first), static_cast<double>(remote->second)};
    return {minSpan, a.sampleRate.get()};
}

// In centre mode the whole tuning range is open; otherwise the steps stay within the displayed
// band. A centre of 100 MHz with a 2 MHz span gives 99 to 101 MHz.
Limits tunedStepLimits(const AppState& a) {
    if (a.tuningMode.get() == TuningMode::center) return {0, maxCenterFrequency};
    const double c = a.centerFrequency.get(), s = a.span.get();
    return {c - s / 2, c + s / 2};
}

double tunedFrequency(const AppState& a) {
    return a.tuningMode.get() == TuningMode::center ? a.centerFrequency.get() : a.demodFrequency.get();
}

void setTunedFrequency(AppState& a, double v) {
    if (!std::isfinite(v)) return;
    // The state holds the centre to what the source allows and the demodulator to the band.
    if (a.tuningMode.get() == TuningMode::center) {
        // While a file is the source, a write in centre mode leaves both the centre and the
        // demodulator where they are.
        if (a.source.get() == SourceType::wavFile) return;
        a.centerFrequency = std::min(v, maxCenterFrequency);
        // Reads the centre back instead of reusing v, so the demodulator follows the value the
        // state actually kept.
        a.demodFrequency = a.centerFrequency.get();
    } else {
        a.demodFrequency = v;
    }
}

void setSpan(AppState& a, double v, const Limits& l) {
    if (!std::isfinite(v)) return;
    // The lower limit is applied last and wins if the limits cross, as when the sample rate is
    // below minSpan. std::clamp would be undefined for such a pair.
    a.span = std::max(l.lo, std::min(v, l.hi));
    // The test signal's sample rate follows the span, taken from the state after the write.
    if (a.source.get() == SourceType::testSignal) a.sampleRate = a.span.get();
}

EntryResult parseMHz(std::string_view text, const Limits& l) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // Many users type a comma for the decimal point; one mark of either kind is the decimal mark.
    if (std::count(text.begin(), text.end(), '.') + std::count(text.begin(), text.end(), ',') > 1)
        return {std::nullopt, "more than one decimal mark"};
    // Needs its own copy because a string_view's characters cannot be changed when the comma is
    // replaced.
    std::string number(text);
    std::replace(number.begin(), number.end(), ',', '.');
    const auto mhz = parseDouble(number);
    if (!mhz) return {std::nullopt, "not a number"};
    // Rounds to whole hertz before the range check, so the value tested is the value returned:
    // "14,2" gives 14,200,000, and "14.2000004" gives the same.
    const double hz = std::round(*mhz * 1e6);
    if (hz < l.lo || hz > l.hi)
        return {std::nullopt, "outside " + formatFixed(l.lo / 1e6, 6) + " … " + formatFixed(l.hi / 1e6, 6) + " MHz"};
    return {hz, {}};
}

// The second check matters in centre mode, where tunedStepLimits() starts at 0: a typed "0" passes
// parseMHz() and is turned away here.
EntryResult parseTunedMHz(std::string_view text, const Limits& l) {
    EntryResult r = parseMHz(text, l);
    if (r.hz && !checkTuneFrequency(*r.hz))
        return {std::nullopt, printf("outside %.6f … %.6f MHz", minTuneFrequencyHz / 1e6, maxTuneFrequencyHz / 1e6)};
    return r;
}

// ---- transport ----------------------------------------------------------------------------


bool isSourceActive(const AppState& a) {
    const SourceType s = a.source.get();
    // The test signal has no delivery to ask about, so the run flag alone decides.
    if (s == SourceType::testSignal) return a.isRunning.get();
    return a.sourceDelivers();
}

// Pass the result to dispatch(); this function makes no engine call itself. Pausing is cleared
// first, so RUN also ends a pause on a source that is already streaming, where the result is none.
TransportCall run(AppState& a) {
    a.isPaused = false;
    TransportCall call = TransportCall::none;
    const SourceType s = a.source.get();
    if (s == SourceType::wavFile) {
        // A start that failed (no thread for the reader) is tried again.
        const auto k = a.wavPlaybackState.get().kind();
        if (k == WAVPlaybackState::Kind::stopped || k == WAVPlaybackState::Kind::error) call = TransportCall::startPlayback;
    } else if (const auto* state = a.connectionStateOf(s)) {
        const auto k = state->get().kind();
        // Kind::connected is not in this test, so a link that is up but not yet streaming is still
        // asked to connect.
        if (k != TesmerConnectionState::Kind::streaming && k != TesmerConnectionState::Kind::connecting)
            call = TransportCall::connect;
    }
    // A source still to be connected or played turns the flag on itself once samples flow.
    if (call == TransportCall::none) a.resumeRun();
    return call;
}

TransportCall stop(AppState& a) {
    a.isPaused = false;
    TransportCall call = TransportCall::none;
    const SourceType s = a.source.get();
    if (s == SourceType::wavFile) {
        if (a.wavPlaybackState.get().kind() == WAVPlaybackState::Kind::playing) call = TransportCall::stopPlayback;
    } else if (const auto* state = a.connectionStateOf(s)) {
        // A connection still being made is cancelled too, so it cannot come up after STOP.
        const auto k = state->get().kind();
        if (k == TesmerConnectionState::Kind::streaming || k == TesmerConnectionState::Kind::connecting ||
            k == TesmerConnectionState::Kind::connected)
            call = TransportCall::disconnect;
    }
    // Cleared whatever the source's state, before the caller has dispatched the disconnect. run()
    // differs: there the flag waits for samples if a call is pending.
    a.isRunning = false;
    return call;
}

// Toggles, so a second press resumes. On an inactive source it does nothing, and isRunning is
// untouched in either case.
void pause(AppState& a) {
    if (isSourceActive(a)) a.isPaused = !a.isPaused.get();
}

bool dispatch(DisplayEngine& engine, AppState& a, SourceType kind, TransportCall call) {
    // Nothing to do counts as success; false is kept for a kind the table does not support.
    if (call == TransportCall::none) return true;
    // The source panel's table of connect and disconnect calls per kind (the file: playback).
    FacadeSourceEngine calls(engine);
    if (!calls.available(kind)) return false;
    // The two start calls are treated alike, as are the two stop calls; kind selects between a
    // connection and file playback.
    if (call == TransportCall::connect || call == TransportCall::startPlayback)
        calls.start(kind, a);
    else
        calls.stop(kind, a);
    return true;
}

// The sources recorded and forwarded: those with one IQ ring.
bool inRecordSet(SourceType k) { return hasOneIQRing(k); }

std::string recordRefusal(const AppState& a) {
    // While recording, the button means stop, which is not refused, even if the source or run
    // state has changed since.
    if (a.isRecording.get()) return {};
    const SourceType k = a.source.get();
    // The source is judged before the run state, so a source that cannot be recorded is not
    // answered with advice to press RUN. Only IQRing::one goes on to the check below.
    switch (iqRingOf(k)) {
        case IQRing::none: return "The test signal is not recorded: start a receiver or play a recording";
        case IQRing::perChannel: return "Multi-channel sources are not recorded (" + std::string(displayName(k)) + ")";
        case IQRing::audioAndSpectrum:
            return std::string(displayName(k)) + " delivers audio and a spectrum, no IQ samples to record";
        case IQRing::one: break;
    }
    if (!a.isRunning.get()) return "Nothing to record while stopped: press RUN first";
    return {};
}

std::string startRecording(DisplayEngine& engine, AppState& a) {
    // The start has to come first: the refusal read afterwards is the reason this attempt left
    // behind.
    engine.startRecording(a);
    return engine.recordingRefusal();
}

std::string iqoutRefusal(const AppState& a) {
    // Forwarding already under way can be switched off, so there is nothing to refuse.
    if (a.forwardEnabled.get()) return {};
    // The sources forwarded are those recorded: the ones with a single IQ ring.
    if (!inRecordSet(a.source.get())) return ServiceControl::noRingReason(a.source.get());
    if (!a.isRunning.get()) return "Nothing to forward while stopped: press RUN first";
    return {};
}

std::string demodRefusal(const AppState& a, std::string_view startRefusal) {
    if (a.demodMode.get() == DemodMode::off) return {};
    // The sources with no single IQ ring to demodulate; the remote receiver demodulates itself.
    const SourceType k = a.source.get();
    switch (iqRingOf(k)) {
        case IQRing::none: return "The test signal is not demodulated: start a receiver or play a recording";
        case IQRing::perChannel: return "Multi-channel sources are not demodulated (" + std::string(displayName(k)) + ")";
        // Audio-and-spectrum sources share the result of the single-ring ones here, although
        // recordRefusal() turns them away: they need no IQ samples from this side to be heard.
        case IQRing::audioAndSpectrum:
        case IQRing::one: return std::string(startRefusal);
    }
    return {};
}

std::string runRefusal(const AppState& a) {
    const SourceType s = a.source.get();
    if (s == SourceType::wavFile) {
        const WAVPlaybackState& st = a.wavPlaybackState.get();
        if (st.kind() == WAVPlaybackState::Kind::idle) return "No IQ file open";
        return st.message();
    }
    const auto* state = a.connectionStateOf(s);
    // A source without a connection state, such as the test signal, has nothing to report.
    if (!state) return {};
    switch (state->get().kind()) {
        case TesmerConnectionState::Kind::error: return state->get().message();
        case TesmerConnectionState::Kind::disconnected: return std::string(displayName(s)) + " is not connected: press RUN";
        // Connecting, connected and streaming are not failures, so they give no text.
        default: return {};
    }
}

// ---- filter stepper -----------------------------------------------------------------------

std::optional<double> FilterStepper::adjust(double delta) const {
    // The caller supplies the signed amount; the step field is not read here. At 20 with a minimum
    // of 0, a delta of -50 gives 0, and repeating it from 0 gives none.
    const double n = value + delta;
    double c = minVal <= n ? n : minVal;
    c = c < maxVal ? c : maxVal;
    if (c == value || !std::isfinite(c)) return std::nullopt;
    return c;
}

std::string FilterStepper::text() const {
    // Integer format is the bare number, with no unit.
    if (integerFormat) return formatFixed(value, 0);
    // Sign and unit from the exact value, with a typographic minus: a passband edge just below
    // the carrier reads "−0 Hz", telling it from one on or above it.
    const double a = std::fabs(value);
    const std::string sign = value < 0 ? "\u2212" : "";
    // The unit switches at 1000 in either direction from zero: -2700 reads "−2.7 kHz" and 300
    // reads "300 Hz".
    if (a >= 1000) return sign + formatFixed(a / 1000, 1) + " kHz";
    return sign + formatFixed(a, 0) + " Hz";
}

// ---- demodulation zone --------------------------------------------------------------------

std::string agcSpeedName(int d) {
    if (d <= 50) return "FAST";
    if (d <= 200) return "MED";
    if (d <= 1000) return "SLOW";
    return "LONG";
}

// Uses the same bounds as agcSpeedName(), so each press moves to the next name: 50, 200, 1000,
// 3000 and back to 50. A decay between the presets counts as its band: 120 is MED and goes to
// 1000. Change the bounds in both functions together.
int nextAGCDecay(int d) {
    if (d <= 50) return 200;
    if (d <= 200) return 1000;
    if (d <= 1000) return 3000;
    return 50;
}

std::string nrLabel(bool on, int mode) {
    if (!on) return "NR";
    // Every mode other than 2 is shown as NR1.
    return mode == 2 ? "NR2" : "NR1";
}

// Maps -160 to 0 dB linearly onto 0 to 100: -100 dB sits at 60 / 160 * 100 = 37.5.
double agcSliderPosition(int t) { return (t + 160) / 160.0 * 100; }
int agcThresholdFromSlider(double p) { return static_cast<int>(std::trunc(p / 100 * 160)) - 160; }

// ---- S-meter ------------------------------------------------------------------------------

namespace {
// The bar runs from -130 to -33 dB, which is 40 dB over S9. S1 and S9 are 48 dB apart, eight steps
// of 6 dB.
constexpr float kBottom = -130, kRange = 97, kS1 = -121, kS9 = -73;
float fraction(float l) {
    // Tested first because std::clamp hands a NaN straight back.
    if (std::isnan(l)) return 0;  // no signal
    return std::clamp((l + 130) / kRange, 0.0f, 1.0f);
}
}  // namespace

// Uses the same 4-pt margins and scale as the bar in sMeter(), so a mark lines up with the fill.
// At width 208, -73 dB lies at 4 + 200 * 57 / 97, about 121.5.
double sMeterX(float l, double width) { return 4 + (width - 8) * static_cast<double>(std::clamp((l - kBottom) / kRange, 0.0f, 1.0f)); }

std::string sText(float l) {
    if (!std::isfinite(l) || l <= kS1) return "S0";
    // Whole decibels above S9: -53 reads "S9+20". The cap of 1e6 keeps the cast in range for
    // absurdly large levels.
    if (l >= kS9) return printf("S9+%lld", static_cast<long long>(std::trunc(std::min(l + 73, 1e6f))));
    // Counts 6-dB steps up from -121: -100 gives 21 / 6 = 3.5, cut to 3, plus 1, so "S4".
    return printf("S%d", std::clamp(static_cast<int>(std::trunc((l + 121) / 6)) + 1, 1, 9));
}

SMeter sMeter(float l, double width) {
    SMeter m{};
    const double b = width - 8;
    // Non-finite levels (no demodulator output yet, or a broken estimate) read as no signal.
    const float level = std::isfinite(l) ? l : -200.0f;
    m.fill = b * static_cast<double>(fraction(level));
    // Segments are 2 pt apart: a width of 208 has 100 of them, and -73 dB fills about 117.5 pt,
    // which draws 58.
    const int n = static_cast<int>(b / 2);
    m.segmentCount = n > 1 ? n : 1;
    if (m.fill > 1) {
        const int drawn = static_cast<int>(m.fill / 2);
        // A fill between 1 and 2 pt divides to 0 segments, so it is raised to 1 to keep a faint
        // signal visible.
        m.segmentsDrawn = drawn <= 1 ? 1 : drawn;
    } else {
        m.fill = 0;
    }
    // Tests l and not level, so the -200 put in for a missing level is never printed as a reading.
    m.reading = std::isfinite(l) ? formatFixed(l, 0) + " dB  " + sText(l) : "-- dB  S0";
    return m;
}

// ---- axes, legends, cursor ----------------------------------------------------------------

std::string formatDB(float v) {
    if (!std::isfinite(v)) return "";
    if (v == 0) return "0";
    // The magnitude test must come before the cast, which is undefined beyond the 64-bit range.
    // Values that survive the round trip are whole and print as integers.
    if (std::fabs(v) < 9e18f && v == static_cast<float>(static_cast<std::int64_t>(v)))
        return printf("%lld", static_cast<long long>(v));
    return formatFixed(v, 0);
}

// Precision follows the span, not the frequency, so all labels of one axis have the same number of
// decimals: 100 MHz reads "100.00" on a 20 MHz span and "100.0000" on a 500 kHz one.
std::string formatAxisFrequency(double hz, double span) {
    const double mhz = hz / 1e6;
    if (span >= 10e6) return formatFixed(mhz, 2);
    if (span >= 1e6) return formatFixed(mhz, 3);
    return formatFixed(mhz, 4);
}

std::vector<AxisLabel> yAxisLabels(float ref, float perDiv, int divisions, double h, double labelHeight) {
    std::vector<AxisLabel> out;
    if (divisions < 1 || !(h >= labelHeight)) return out;
    // Labels stay inside the pane; where they would crowd, every second (third …) is kept.
    const double edge = labelHeight / 2 + 2;
    // With a 10-pt label, edge is 7: in a 100-pt pane the first label moves from 0 to 7 and the
    // last from 100 to 93. Only positions shift; each text keeps its division's value.
    auto posOf = [&](int i) { return std::max(edge, std::min(static_cast<double>(i) / divisions * h, h - edge)); };
    std::vector<LabelFit::Extent> extents;
    for (int i = 0; i <= divisions; ++i) extents.push_back({posOf(i) - labelHeight / 2, posOf(i) + labelHeight / 2});
    const std::vector<int> kept = LabelFit::thin(extents, {0, h}, 2);
    if (kept.empty()) {
        // When no label survives the thinning, the reference level alone is shown, centred if the
        // pane is shorter than twice the edge.
        out.push_back({formatDB(ref), std::min(edge, h / 2), false});
        return out;
    }
    for (int i : kept) out.push_back({formatDB(ref - perDiv * static_cast<float>(i)), posOf(i), false});
    return out;
}

std::vector<AxisLabel> frequencyAxisLabels(double centre, double span, int divisions, double w, double charWidth) {
    std::vector<AxisLabel> out;
    if (divisions < 1) return out;
    const double start = centre - span * 0.5, step = span / divisions;
    auto textOf = [&](int i) { return formatAxisFrequency(start + step * i, span); };
    auto halfOf = [&](int i) { return static_cast<double>(textOf(i).size()) * charWidth / 2; };
    // Held at least 28 (and half the text) inside the ends, so the end labels are whole.
    auto posOf = [&](int i) {
        // At 6.1 pt a character, a 6-character text has a half width of 18.3 and the 28 applies; a
        // 10-character one needs 30.5.
        const double inset = std::max(28.0, halfOf(i));
        return std::max(inset, std::min(static_cast<double>(i) / divisions * w, w - inset));
    };
    // Neighbours keep a gap of two characters.
    std::vector<LabelFit::Extent> extents;
    // One more label than divisions, as both ends carry one.
    for (int i = 0; i <= divisions; ++i) extents.push_back({posOf(i) - halfOf(i), posOf(i) + halfOf(i)});
    const std::vector<int> kept = LabelFit::thin(extents, {0, w}, 2 * charWidth);
    if (kept.size() < 2) {
        // One label: the centre's.
        const std::string text = formatAxisFrequency(centre, span);
        // Even the single label is left out if it is wider than the axis, so the result can be
        // empty.
        if (w >= static_cast<double>(text.size()) * charWidth) out.push_back({text, w / 2, true});
        return out;
    }
    for (int i : kept) out.push_back({textOf(i), posOf(i), i == divisions / 2});
    return out;
}

std::array<std::string, 3> legendTexts(float top, float bottom) {
    // A non-finite end prints as blank, and it makes the mean non-finite too, so the middle text
    // goes blank with it.
    auto f = [](float v) { return std::isfinite(v) ? formatFixed(v, 0) : std::string(); };
    return {f(top), f((top + bottom) * 0.5f), f(bottom)};
}

// The decimals give steps of 1 kHz in the GHz range and 1 Hz below it.
std::string cursorFormatFreq(double hz) {
    if (hz >= 1e9) return formatFixed(hz / 1e9, 6) + " GHz";
    if (hz >= 1e6) return formatFixed(hz / 1e6, 6) + " MHz";
    if (hz >= 1e3) return formatFixed(hz / 1e3, 3) + " kHz";
    return formatFixed(hz, 0) + " Hz";
}

// A NaN level fails the comparison and gives an empty text too.
std::string cursorLevelText(float db) { return db > -199 ? formatFixed(db, 1) + " dB" : std::string(); }

std::optional<CursorLine> cursorLine(bool active, double freq, double centre, double span, double w, double h,
                                     double light) {
    if (!active || !(span > 0)) return std::nullopt;
    // The cursor's place as a fraction of the span, 0 at the left edge and 1 at the right. The
    // negated range test below hides a cursor outside the band and one whose fraction is NaN.
    const double f = (freq - (centre - span * 0.5)) / span;
    if (!(f >= 0 && f <= 1)) return std::nullopt;
    CursorLine l;
    l.x = f * w;
    l.whiteTo = std::isnan(light) ? 0 : std::clamp(light, 0.0, h);
    // The label sits right of the line but flips to the left within 150 pt of the right edge: at
    // width 800, a line at 600 has its label at 672, and one at 700 has it at 628.
    l.labelCentreX = l.x > w - 150 ? l.x - 72 : l.x + 72;
    l.labelCentreY = 22;
    return l;
}

RGBColor strokeColorOnWhite(const RGBColor& c) {
    // Perceived brightness, with green weighted most. For channels from 0 to 1, yellow scores
    // 0.886 and is darkened to 30 percent, while blue scores 0.114 and is kept.
    const double lum = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    return lum > 0.55 ? RGBColor{0.3 * c.r, 0.3 * c.g, 0.3 * c.b} : c;
}

// ---- screenshots --------------------------------------------------------------------------

std::string screenshotBaseName(const std::tm& t) {
    // The name resolves to one second, so two calls within the same second give the same text.
    char buf[64];
    std::strftime(buf, sizeof buf, "Brindlemoor_%Y-%m-%d_%H-%M-%S", &t);
    return buf;
}

std::string scaleField(float v) {
    // The scale button's rule, so 0.1 and 0.5 dB/div are not printed as 0.
    return formatFixed(v, v >= 1 ? 0 : 1) + " dB/div";
}

std::string metadataLine(const AppState& a, const std::tm& t) {
    // Units and decimals match cursorFormatFreq(), so a centre of 7,100,000 Hz reads "7.100000
    // MHz" in both places.
    const double f = a.centerFrequency.get();
    std::string freq;
    if (f >= 1e9)
        freq = formatFixed(f / 1e9, 6) + " GHz";
    else if (f >= 1e6)
        freq = formatFixed(f / 1e6, 6) + " MHz";
    else if (f >= 1000)
        freq = formatFixed(f / 1000, 3) + " kHz";
    else
        freq = formatFixed(f, 0) + " Hz";
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
    const std::string sep = "  |  ";
    return freq + sep + ASCPProtocol::formatSampleRate(a.sampleRate.get()) + sep + "FFT " +
           std::to_string(a.fftSize.get()) + " " + std::string(rawValue(a.windowType.get())) + sep +
           scaleField(a.spectrumScalePerDiv.get()) + sep + std::string(displayName(a.source.get())) + sep + when;
}

}  // namespace bm::FrontPanelModel
