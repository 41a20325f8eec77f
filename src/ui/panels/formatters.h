#pragma once
// Status and label formatters shared by the status strip, the status bar and the settings panels,
// and the toolkit's standard colours the status views use. Pure functions; main thread or any.
// A value that is not finite (or an integer conversion out of range) gives "--" ("--:--" for a
// time) instead of a number that would mislead.

#include "engine/theme.h"
#include "state/settings_enums.h"
#include "state/spectrum_marker.h"

#include <string>

namespace bm {

class AppState;

// The toolkit's standard colours (dark appearance).
namespace StandardColor {
inline constexpr ThemeColor green{0.188, 0.820, 0.345};
inline constexpr ThemeColor red{1.0, 0.271, 0.227};
inline constexpr ThemeColor orange{1.0, 0.624, 0.039};
inline constexpr ThemeColor gray{0.557, 0.557, 0.576};
inline constexpr ThemeColor cyan{0.392, 0.824, 1.0};
inline constexpr ThemeColor yellow{1.0, 0.839, 0.039};
inline constexpr ThemeColor white{1, 1, 1};
inline constexpr ThemeColor black{0, 0, 0};
}  // namespace StandardColor

inline constexpr ThemeColor withOpacity(ThemeColor c, double opacity) {
    c.opacity = opacity;
    return c;
}

namespace Format {
inline constexpr const char* kNoValue = "--";
inline constexpr const char* kNoTime = "--:--";

// "14.074 MHz", "7.0 kHz", "999 Hz" (also the source panel's file frequency).
std::string freq(double hz);
// "2.0 kHz", "488.3 Hz" (status strip and bandwidth panel).
std::string rbw(double hz);
// "1953 Hz" (status bar).
std::string barRBW(double hz);
// "512", "1K", "64K", "1M" (truncating).
std::string fftSize(long long n);
// "+2.7 kHz", "−0.30 kHz" (U+2212), "+0.00 kHz".
std::string passband(double hz);
// "2M", "2.05M", "62.5k", "48k", "500".
std::string rate(double samplesPerSecond);
// "2 MS/s", "2.500 MS/s", "48 kS/s", "999 S/s".
std::string wavSampleRate(double samplesPerSecond);
// "62:05" (whole minutes, two-digit seconds).
std::string wavTime(double seconds);
// The marker readout's absolute frequency ("%.6f GHz" … "%.0f Hz").
std::string markerFreq(double hz);
// The marker readout's signed frequency difference ("+0 Hz", "-2.500 kHz", "+1.000000 MHz").
std::string markerDeltaFreq(double hz);
// A marker's level ("-42.5 dB"), "—" for one that has read none yet.
std::string markerLevel(const SpectrumMarker& m);
// A delta marker's level over the reference ("+3.0 dB", without `plus` "3.0 dB"), "—" unless
// both have read one.
std::string markerDeltaLevel(const SpectrumMarker& m, const SpectrumMarker& ref, bool plus = true);
// printf-style fixed number, "--" when not finite.
std::string fixed(double value, int decimals);
// printf "%+.Nf", "--" when not finite.
std::string signedFixed(double value, int decimals);
// A level truncated toward zero to a whole number ("%lld"), "--" when not finite or out of range.
std::string truncatedInteger(double value);
}  // namespace Format

// "TEST ", "RTL-SDR " …: the status strip's source tag.
std::string_view sourceTag(SourceType s);
// The strip's label: tag + rate of AppState.sampleRate.
std::string stripSourceLabel(const AppState& a);
// The status bar's label: the tag and rate when live, else the offline text.
std::string barSourceLabel(const AppState& a);
// Green while the current source streams (file: plays), orange for the test signal, else gray.
ThemeColor sourceColor(const AppState& a);
// True when the current source's own connection state is streaming (file: playing; test: always).
bool sourceIsLive(const AppState& a);

}  // namespace bm
