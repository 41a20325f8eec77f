/*
 * Turns numbers and the app's state into the short texts and colours the status views show,
 * keeping no state of its own. The functions taking a double first turn away what cannot be
 * printed, then pick a unit by comparing the unrounded value with fixed limits, and leave the
 * digits to formatFixed or formatSignedFixed. The source labels join a tag to a rate text, and
 * sourceIsLive tells running sources from idle ones for both label and colour.
 */
#include "ui/panels/formatters.h"
#include "platform/number_format.h"

#include "state/app_state.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace bm {
namespace Format {

namespace {
// Doubles at or beyond 2^63 do not fit a 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;
// Must pass before a double is cast to long long, since an out-of-range cast is undefined
// behaviour. Both ends are excluded, and NaN and infinities fail too.
bool fitsInt64(double v) { return std::isfinite(v) && v > -kInt64Limit && v < kInt64Limit; }
}  // namespace

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return kNoValue;
    return formatFixed(value, decimals);
}

std::string signedFixed(double value, int decimals) {
    if (!std::isfinite(value)) return kNoValue;
    return formatSignedFixed(value, decimals);
}

std::string truncatedInteger(double value) {
    // -3.9 gives "-3", and -0.5 gives "0" without a sign, because the integer cast drops the
    // negative zero.
    if (!fitsInt64(value)) return kNoValue;
    return fmt::format("{}", static_cast<long long>(std::trunc(value)));
}

std::string freq(double hz) {
    if (!std::isfinite(hz)) return kNoValue;
    // The unit is chosen before rounding: 999 999 Hz is still below the MHz limit and reads
    // "1000.0 kHz".
    if (hz >= 1'000'000) return fmt::format("{} MHz", formatFixed(hz / 1'000'000, 3));
    if (hz >= 1000) return fmt::format("{} kHz", formatFixed(hz / 1000, 1));
    return fmt::format("{} Hz", formatFixed(hz, 0));
}

std::string rbw(double hz) {
    if (!std::isfinite(hz)) return kNoValue;
    if (hz >= 1000) return fmt::format("{} kHz", formatFixed(hz / 1000, 1));
    return fmt::format("{} Hz", formatFixed(hz, 1));
}

std::string barRBW(double hz) {
    if (!std::isfinite(hz)) return kNoValue;
    return fmt::format("{} Hz", formatFixed(hz, 0));
}

std::string fftSize(long long n) {
    if (n < 1024) return fmt::format("{}", n);
    // Integer division drops the remainder, so 1536 gives "1K" and 1 048 575 gives "1023K".
    if (n < 1'048'576) return fmt::format("{}K", n / 1024);
    return fmt::format("{}M", n / 1'048'576);
}

std::string passband(double hz) {
    if (!std::isfinite(hz)) return kNoValue;
    const double k = hz / 1000;
    // The sign is the printed value's: what rounds to zero is "+0.00".
    std::string t = formatSignedFixed(k, std::fabs(k) < 1 ? 2 : 1);
    // formatSignedFixed writes an ASCII hyphen; only that first character is exchanged for the
    // wider minus sign. -300 Hz becomes k = -0.3, then "-0.30", then "−0.30 kHz".
    if (t.front() == '-') t.replace(0, 1, "\u2212");
    return t + " kHz";
}

std::string rate(double r) {
    if (!std::isfinite(r)) return kNoValue;
    if (r >= 1'000'000) {
        const double x = r / 1'000'000;
        // Decimals appear only when the scaled rate is not exactly whole: 2 000 000 gives "2M", 2
        // 050 000 gives "2.05M".
        return x == std::round(x) ? fmt::format("{}M", formatFixed(x, 0)) : fmt::format("{}M", formatFixed(x, 2));
    }
    if (r >= 1000) {
        const double x = r / 1000;
        return x == std::round(x) ? fmt::format("{}k", formatFixed(x, 0)) : fmt::format("{}k", formatFixed(x, 1));
    }
    return formatFixed(r, 0);
}

std::string wavSampleRate(double r) {
    if (!std::isfinite(r)) return kNoValue;
    if (r >= 1'000'000) {
        const double x = r / 1'000'000;
        if (x == std::trunc(x)) {
            // A finite rate can still be too large for the cast below, so the whole number of MS/s
            // is checked again.
            if (!fitsInt64(x)) return kNoValue;
            return fmt::format("{} MS/s", static_cast<long long>(x));
        }
        return fmt::format("{} MS/s", formatFixed(x, 3));
    }
    if (r >= 1000) return fmt::format("{} kS/s", formatFixed(r / 1000, 0));
    return fmt::format("{} S/s", formatFixed(r, 0));
}

std::string wavTime(double seconds) {
    if (!fitsInt64(seconds)) return kNoTime;
    const long long s = static_cast<long long>(std::trunc(seconds));
    // Minutes are not split into hours: 3725.9 s is cut to 3725, giving m = 62 and 3725 - 3720 =
    // 5, so "62:05".
    const long long m = s / 60;
    return fmt::format("{}:{:02d}", m, s - 60 * m);
}

std::string markerFreq(double f) {
    if (!std::isfinite(f)) return kNoValue;
    if (f >= 1e9) return fmt::format("{} GHz", formatFixed(f / 1e9, 6));
    if (f >= 1e6) return fmt::format("{} MHz", formatFixed(f / 1e6, 6));
    if (f >= 1000) return fmt::format("{} kHz", formatFixed(f / 1000, 3));
    return fmt::format("{} Hz", formatFixed(f, 0));
}

std::string markerDeltaFreq(double d) {
    if (!std::isfinite(d)) return kNoValue;
    // The magnitude picks the unit while the signed value is printed, so -2500 Hz reads "-2.500
    // kHz" rather than falling through to Hz.
    const double mag = std::fabs(d);
    if (mag >= 1e6) return formatSignedFixed(d / 1e6, 6) + " MHz";
    if (mag < 1000) return formatSignedFixed(d, 0) + " Hz";
    return formatSignedFixed(d / 1000, 3) + " kHz";
}

std::string markerLevel(const SpectrumMarker& m) {
    if (!m.hasLevel()) return "\u2014";
    return fixed(m.dbValue, 1) + " dB";
}

std::string markerDeltaLevel(const SpectrumMarker& m, const SpectrumMarker& ref, bool plus) {
    if (!m.hasLevel() || !ref.hasLevel()) return "\u2014";
    const double d = static_cast<double>(m.dbValue) - static_cast<double>(ref.dbValue);
    // Without `plus` only the plus sign goes; a negative difference keeps its minus.
    return (plus ? signedFixed(d, 1) : fixed(d, 1)) + " dB";
}

}  // namespace Format

// Each tag ends in a blank so that a rate can be appended directly; barSourceLabel relies on that
// blank when it removes it. The views point at string literals and stay valid for the whole run.
std::string_view sourceTag(SourceType s) {
    switch (s) {
        case SourceType::testSignal: return "TEST ";
        case SourceType::tesmer: return "TESMER ";
        case SourceType::tesmer4CH: return "TESMER 4CH ";
        case SourceType::tesmer4CHInterleaved: return "TESMER 4CHI ";
        case SourceType::pavlix: return "PAVLIX ";
        case SourceType::pavlix2CH: return "PAVLIX 2CH ";
        case SourceType::wenhart: return "WENHART ";
        case SourceType::trummock: return "TRUMMOCK ";
        case SourceType::wavFile: return "FILE ";
        case SourceType::hollowquest: return "HLWQ ";
        case SourceType::plutoSDR: return "PLUTO ";
        case SourceType::b210: return "B210 ";
        case SourceType::rtlSDR: return "RTL-SDR ";
        case SourceType::icR8600: return "IC-R8600 ";
        case SourceType::krelby: return "KRELBY ";
        case SourceType::vrtReceiver: return "VRT ";
    }
    return "";
}

std::string stripSourceLabel(const AppState& a) {
    return std::string(sourceTag(a.source.get())) + Format::rate(a.sampleRate.get());
}

bool sourceIsLive(const AppState& a) {
    const SourceType s = a.source.get();
    if (s == SourceType::testSignal) return true;
    if (s == SourceType::wavFile) return a.wavPlaybackState.get().kind() == WAVPlaybackState::Kind::playing;
    const auto* state = a.connectionStateOf(s);
    // A source without a connection state of its own gives null here and counts as not live.
    return state && state->get().kind() == TesmerConnectionState::Kind::streaming;
}

std::string barSourceLabel(const AppState& a) {
    const SourceType s = a.source.get();
    const std::string rateText = Format::rate(a.sampleRate.get());
    if (s == SourceType::wavFile) {
        switch (a.wavPlaybackState.get().kind()) {
            case WAVPlaybackState::Kind::playing: return "FILE \u25B6 " + rateText;
            case WAVPlaybackState::Kind::stopped: return "FILE \u25A0 " + rateText;
            default: return "WAV";
        }
    }
    std::string tag(sourceTag(s));
    if (sourceIsLive(a)) return tag + rateText;
    // Needs a non-empty tag, so a new source must get one in sourceTag. "PLUTO " becomes "PLUTO
    // (offline)".
    tag.pop_back();  // the tag's trailing blank
    return tag + (s == SourceType::vrtReceiver ? " (idle)" : " (offline)");
}

ThemeColor sourceColor(const AppState& a) {
    // Tested first because sourceIsLive is true for the test signal, which would otherwise turn
    // green.
    if (a.source.get() == SourceType::testSignal) return StandardColor::orange;
    return sourceIsLive(a) ? StandardColor::green : StandardColor::gray;
}

}  // namespace bm
