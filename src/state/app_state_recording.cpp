// AppState members of the recording panel's entries and of the chirp sounder's hand-over.

#include "platform/log.h"
#include "platform/text.h"
#include "state/app_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace bm {
namespace {

// Lowercases and trims typed text so the suffix and keyword tests below need only one spelling.
// The cast to unsigned char matters because std::tolower is undefined for negative char values.
std::string lowerTrimmed(std::string_view text) {
    std::string t;
    for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::string(trim(t, " \t"));
}

// Accepts a number only when it fills the whole text: "1.5x" stops early and is refused.
// from_chars also parses "inf" and "nan", hence the finite test.
std::optional<double> number(std::string_view t) {
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Also strips the blanks before the suffix, since number() refuses trailing ones: "5 gb" becomes
// "5". Without the suffix the text stays as it is.
bool dropSuffix(std::string& t, std::string_view suffix) {
    if (!t.ends_with(suffix)) return false;
    t.erase(t.size() - suffix.size());
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return true;
}

// The steps must stay ascending, because stepRecordingMaxGB takes the first match from either end
// as the nearest neighbour.
std::vector<double> maxGBSteps(double hardMax) {
    std::vector<double> steps{0.1, 0.2, 0.5};
    for (int gb = 1; gb <= 100; ++gb) steps.push_back(gb);
    std::erase_if(steps, [&](double v) { return v > hardMax; });
    return steps;
}

}  // namespace

void AppState::chooseRecordingFormat(RecordingFormat format) {
    if (isRecording.get()) return;
    recordingFormat = format;
    // A limit that suited the previous format may exceed what the new one allows, so it is
    // lowered; it is never raised here.
    if (recordingMaxGB.get() > hardMaxGB(format)) recordingMaxGB = hardMaxGB(format);
}

void AppState::stepRecordingMaxGB(bool up) {
    if (isRecording.get()) return;
    const double cur = recordingMaxGB.get();
    const auto steps = maxGBSteps(hardMaxGB(recordingFormat.get()));
    if (up) {
        // The comparison is strict, so a typed value between steps moves to its neighbour: 3.7
        // goes up to 4 and down to 3. At the end of the list nothing changes.
        const auto it = std::find_if(steps.begin(), steps.end(), [&](double v) { return v > cur; });
        if (it != steps.end()) recordingMaxGB = *it;
    } else {
        const auto it = std::find_if(steps.rbegin(), steps.rend(), [&](double v) { return v < cur; });
        if (it != steps.rend()) recordingMaxGB = *it;
    }
}

void AppState::enterRecordingMaxGB(std::string_view text) {
    if (isRecording.get()) return;
    std::string t = lowerTrimmed(text);
    double scale = 1;
    // "500 MB" becomes "500" with scale 0.001, so 0.5 GB. A bare number counts as GB, which is why
    // the result of the last dropSuffix is ignored.
    if (dropSuffix(t, "mb") || dropSuffix(t, "m"))
        scale = 0.001;
    else if (!dropSuffix(t, "gb"))
        dropSuffix(t, "g");
    const auto v = number(t);
    if (!v || !(*v * scale > 0)) return;
    // The hard limit is applied last and so wins over the 0.1 floor. "50 MB" gives 0.05 and is
    // raised to 0.1.
    recordingMaxGB = std::min(std::max(*v * scale, 0.1), hardMaxGB(recordingFormat.get()));
}

// 0 stands for no limit and sits above 100: up from 100 gives 0, down from 0 gives 100. Fractions
// go to the next whole number, so 2.5 steps up to 3 or down to 2; at 1 or below, down does
// nothing.
void AppState::stepRecordingMaxTotalGB(bool up) {
    if (isRecording.get()) return;
    const double cur = recordingMaxTotalGB.get();
    if (up) {
        if (cur <= 0) return;  // no limit is the top of the scale
        if (cur >= 100) recordingMaxTotalGB = 0.0;
        else recordingMaxTotalGB = std::floor(cur) + 1;
    } else {
        if (cur <= 0) recordingMaxTotalGB = 100.0;
        else if (cur > 1) recordingMaxTotalGB = std::ceil(cur) - 1;
    }
}

void AppState::enterRecordingMaxTotalGB(std::string_view text) {
    if (isRecording.get()) return;
    std::string t = lowerTrimmed(text);
    // Words such as "none", "off" or "unlimited" are recognised by their first letter alone.
    if (t.empty() || t == "0" || t[0] == 'n' || t[0] == 'o' || t[0] == 'u') {
        recordingMaxTotalGB = 0.0;
        return;
    }
    dropSuffix(t, "gb");
    const auto v = number(t);
    if (!v || !(*v > 0)) return;
    // Rounding comes before the clamp, so 0.3 rounds to 0 and is lifted to 1 instead of turning
    // into "no limit".
    recordingMaxTotalGB = std::clamp(std::round(*v), 1.0, 100.0);
}

void AppState::cycleBIQMantissaBits() {
    if (isRecording.get()) return;
    const Int b = biqMantissaBits.get();
    // Runs 4, 6, 8 and back to 4; an unexpected value also lands on 4.
    biqMantissaBits = b == 4 ? 6 : b == 6 ? 8 : 4;
}

// Steps through the powers of two from 256 to 65536. A size between them moves to its neighbour:
// 1000 goes up to 1024 or down to 512.
void AppState::stepSpectrogramFFTSize(bool up) {
    if (isRecording.get()) return;
    const Int cur = spectrogramFFTSize.get();
    Int next = cur;
    if (up) {
        for (Int p = 256; p <= 65536; p *= 2)
            if (p > cur) {
                next = p;
                break;
            }
    } else {
        for (Int p = 65536; p >= 256; p /= 2)
            if (p < cur) {
                next = p;
                break;
            }
    }
    if (next != cur) spectrogramFFTSize = next;
}

void AppState::stepSpectrogramFileDuration(bool up) {
    if (isRecording.get()) return;
    static constexpr std::array<double, 5> kSteps{10, 30, 60, 300, 600};
    const double cur = spectrogramFileDuration.get();
    if (up) {
        // The margin of 0.001 treats a value with a small rounding error as the step itself:
        // 30.0004 goes up to 60, and 29.9996 does not stop at 30.
        for (double v : kSteps)
            if (v > cur + 0.001) {
                spectrogramFileDuration = v;
                return;
            }
    } else {
        for (auto it = kSteps.rbegin(); it != kSteps.rend(); ++it)
            if (*it < cur - 0.001) {
                spectrogramFileDuration = *it;
                return;
            }
    }
}

// ---- Chirp sounder --------------------------------------------------------------------------

double AppState::chirpHalfBandwidthHz(double chirpBWkHz) {
    // Half the sweep width, rounded up to a whole kilohertz: 25 kHz gives 12.5, then 13000 Hz. The
    // sign is dropped because a falling sweep has a negative width.
    return std::ceil(std::fabs(chirpBWkHz) * 1000 * 0.5 / 1000) * 1000;
}

bool AppState::beginChirp(bool haveDemodProcessor) {
    if (!haveDemodProcessor) {
        logLine("DisplayEngine: No demod processor for chirp");
        chirpActive = false;  // the sounder cannot run: do not show it as running
        return false;
    }
    // The listener's settings have to be read before the assignments below replace them; endChirp
    // puts them back.
    chirpSavedDemodMode = demodMode.get();
    chirpSavedLoCut = demodLoCut.get();
    chirpSavedHiCut = demodHiCut.get();
    chirpSavedTuningMode = tuningMode.get();
    chirpTookOverDemod_ = true;
    const double h = chirpHalfBandwidthHz(chirpBW.get());
    demodMode = DemodMode::am;
    // The extra 1000 Hz on each side keeps the sweep's ends inside the filter: a 25 kHz sweep gets
    // -14000 to 14000 Hz.
    demodLoCut = -(h + 1000);
    demodHiCut = h + 1000;
    tuningMode = TuningMode::center;
    return true;
}

// Returns a sample count covering three chirp periods, or nothing when the start is aborted. An
// abort clears chirpActive but leaves the borrowed demodulator settings in place until endChirp.
std::optional<AppState::Int> AppState::finishChirpStart(double decimatedRate) {
    const double prf = chirpPRF.get();
    // Written as a negated comparison so that NaN is refused too.
    if (!(decimatedRate > 0) || !std::isfinite(decimatedRate)) {
        logLine("DisplayEngine: Chirp — demod rate is 0, aborting start");
        chirpActive = false;
        return std::nullopt;
    }
    if (!(prf > 0) || !std::isfinite(prf)) {
        logf("DisplayEngine: ⚠️ Chirp — PRF {} Hz is not above 0, aborting start", prf);
        chirpActive = false;
        return std::nullopt;
    }
    chirpDemodRate = decimatedRate;
    chirpRangeStartMs = 0.0;
    chirpRangeStopMs = 1000 / std::max(prf, 0.1);
    // At 192000 samples/s and a PRF of 2 a period is 96000 samples, so the result is 288000; at a
    // PRF of 50 the 2880 samples are raised to 65536. The 1e12 cap bounds the value before the
    // integer conversion.
    const double perPeriod = std::floor(decimatedRate / prf);
    return std::max<Int>(static_cast<Int>(std::min(3 * perPeriod, 1e12)), 65536);
}

void AppState::endChirp() {
    // Only a beginChirp that got past its processor check has something to restore. Clearing the
    // flag keeps a second call from putting old values over newer choices.
    if (chirpTookOverDemod_) {
        clearSavedFilter(DemodMode::am);
        demodMode = chirpSavedDemodMode;
        demodLoCut = chirpSavedLoCut;
        demodHiCut = chirpSavedHiCut;
        tuningMode = chirpSavedTuningMode;
        chirpTookOverDemod_ = false;
    }
    chirpActive = false;
}

void AppState::useMeasuredChirpSlope() {
    const double prf = chirpPRF.get();
    if (!(prf > 0) || !std::isfinite(prf)) return;
    // Sweep rate divided by repetitions per second gives the width of one sweep in kHz: 100 kHz/s
    // at a PRF of 50 gives 2 kHz. The sign is kept; a zero or non-finite width leaves chirpBW
    // alone.
    const double bw = chirpMeasuredSlope.get() / prf;
    if (std::isfinite(bw) && bw != 0) chirpBW = bw;
}

}  // namespace bm
