#pragma once
// The one-time copy of the earlier application's settings into our store, run at start-up
// before AppState exists.

#include <array>
#include <string>
#include <string_view>

namespace bm {

class DefaultsStore;

inline constexpr std::string_view kSettingsMigratedKey = "settingsMigratedFromMetalMarrowlite";

// The keys that are copied, in this order.
inline constexpr std::array<std::string_view, 33> kMigratedKeys{
    "centerFrequency", "span",           "sampleRate",       "spectrumRefLevel",  "spectrumScalePerDiv",
    "fftSize",         "windowType",     "colormap",         "persistenceLevel",  "waterfallSpeed",
    "demodMode",       "demodFrequency", "demodLoCut",       "demodHiCut",        "demodVolume",
    "demodMuted",      "demodNBMode",    "demodNBThreshold", "demodNROn",         "demodNRLevel",
    "demodSquelchOn",  "demodSquelchLevel", "tesmerIP",      "tesmerPort",        "tesmerSampleRateIndex",
    "pavlixIP",        "pavlixPort",     "pavlixSampleRateIndex", "traceEnabled", "peakEnabled",
    "minEnabled",      "avgEnabled",     "source"};

// Unless `standard` already holds the migration flag: copies each key that the store at
// `oldStorePath` holds and `standard` does not, logs the count when it is at least 1, sets
// the flag and writes `standard`. Values are copied as stored; the settings load checks them.
// Returns the number of keys copied.
int migrateSettings(DefaultsStore& standard, const std::string& oldStorePath);

}  // namespace bm
