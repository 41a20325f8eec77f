#pragma once
// The JSON metadata file of a SigMF recording (ci16_le data): writing it for a recorded file and
// reading the members the player needs. Pure text in and out.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

// An observer position the user has set; recordings carry none otherwise.
struct GeoPosition {
    double latitude = 0;   // degrees, −90 ... 90
    double longitude = 0;  // degrees, −180 ... 180
    double altitude = 0;   // metres; left out of the coordinates when 0
};

struct SigMFRecordingInfo {
    double sampleRate = 0;
    double centerFrequency = 0;
    std::string hardware;     // "Unknown" when empty
    std::string author;       // left out when empty
    std::string description;  // left out when empty
    std::optional<GeoPosition> position;
    std::chrono::system_clock::time_point captureStart;
    // Where samples were lost within the file, a further capture: the file's sample where the
    // stream resumed, its index in the stream (the lost samples counted) and its time.
    struct Resumption {
        int64_t sampleStart = 0;
        int64_t globalIndex = 0;
        std::chrono::system_clock::time_point time;
    };
    std::vector<Resumption> resumptions;
};

// Pretty-printed JSON with every object's members sorted by key.
std::string makeSigMFMetadata(const SigMFRecordingInfo& info);

// "2024-03-15T14:25:01.123Z"
std::string sigmfDateTime(std::chrono::system_clock::time_point t);

// Rates a recording may plausibly have; anything else (0, negative, infinite, 1e308) is refused
// before it reaches the player's chunk and pacing arithmetic.
constexpr double kMinPlausibleSampleRate = 1.0;
constexpr double kMaxPlausibleSampleRate = 1e10;
bool isPlausibleSampleRate(double samplesPerSecond);

struct SigMFMetadataFields {
    double sampleRate = 0;
    double centerFrequency = 0;  // 0 when the first capture gives none
};
// On failure `error` holds the log text after "WAVFilePlayer: ".
struct SigMFParseResult {
    std::optional<SigMFMetadataFields> fields;
    std::string error;
};
SigMFParseResult parseSigMFMetadata(std::string_view text);

}  // namespace bm
