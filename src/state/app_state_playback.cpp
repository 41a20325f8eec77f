// AppState members of file playback and the direction-finding entries.

#include "state/app_state.h"

#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/tune_frequency.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <filesystem>

namespace bm {

// Carries a played file through opening, position updates, stopping and closing, and checks the
// typed direction-finding values. Opening fills the file properties and sets the receiver's
// centre, rate and span from the file. Stopping keeps the file details, while closing clears the
// path and frame counts.
void AppState::wavFileOpened(const std::string& path, double fileSampleRate, double duration, Int64 totalFrames,
                             double fileCenterFrequency) {
    wavFilePath = std::filesystem::path(path).filename().string();
    wavFileURL = path;
    wavSampleRate = fileSampleRate;
    wavDuration = duration;
    wavTotalFrames = totalFrames;
    wavCurrentFrame = 0;
    // A centre of 0 means none given and is not logged.
    wavPlaybackState = WAVPlaybackState::stopped();
    // A centre the file gives that no receiver tunes to counts as none given.
    if (fileCenterFrequency != 0 && !checkTuneFrequency(fileCenterFrequency))
        logf("AppState: ⚠️ the file's centre frequency {} Hz is not a frequency of {} … {} Hz; keeping {} Hz",
             fileCenterFrequency, minTuneFrequencyHz, maxTuneFrequencyHz, centerFrequency.get());
    // A usable centre retunes the display; otherwise the file takes the current centre.
    if (checkTuneFrequency(fileCenterFrequency)) {
        wavCenterFrequency = fileCenterFrequency;
        centerFrequency = fileCenterFrequency;
    } else {
        wavCenterFrequency = centerFrequency.get();
    }
    sampleRate = fileSampleRate;
    // The whole recorded bandwidth is shown.
    span = fileSampleRate;
}

void AppState::wavFileOpenFailed(IQFileKind kind) {
    wavPlaybackState = WAVPlaybackState::error(fmt::format("Failed to open {} file", iqFileKindName(kind)));
}

void AppState::wavFileClosed() {
    sourceStopped(SourceType::wavFile);
    wavPlaybackState = WAVPlaybackState::idle();
    wavFilePath = std::string();
    wavFileURL = std::nullopt;
    wavCurrentFrame = 0;
    wavTotalFrames = 0;
}

void AppState::wavPositionUpdate(Int64 frame) { wavCurrentFrame = frame; }

void AppState::wavPlaybackStopped() {
    wavPlaybackState = WAVPlaybackState::stopped();
    sourceStopped(SourceType::wavFile);
}

bool AppState::enterDFArrayRadius(std::string_view text) {
    const auto r = parseDouble(text);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. 0 and
    // 100 are excluded.
    if (!r || !(*r > 0 && *r < 100)) return false;
    dfArrayRadiusM = *r;
    return true;
}

bool AppState::enterDFNorthOffset(std::string_view text) {
    const auto v = parseDouble(text);
    if (!v) return false;
    // fmod keeps the sign: 725 becomes 5 and -370 becomes -10.
    dfNorthOffsetDeg = std::fmod(*v, 360.0);
    return true;
}

// No peak gives "---"; otherwise the pair is azimuth, then level, without decimals.
std::string AppState::dfPeakText(std::optional<std::pair<float, float>> strongest) {
    if (!strongest) return "---";
    return fmt::format("{}° az, {} dB", formatFixed(strongest->first, 0), formatFixed(strongest->second, 0));
}

}  // namespace bm
