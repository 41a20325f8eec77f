#pragma once
// File names of IQ recordings: prefix, start time, centre frequency and rate, then the segment
// suffix of a continuous recording and the format's extension.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace bm {

// "IQ_20240315_142501_14200000Hz_2000000sps"; the time as given (local or UTC, the caller's choice).
std::string recordingBaseName(const std::string& prefix, const std::tm& time, double centerFrequency,
                              double sampleRate);
// The centre frequency and rate a recording's name carries: the name without its extension,
// recordingBaseName's "…_<Hz>Hz_<rate>sps" with or without a segment suffix; none when it
// carries neither.
struct RecordingNameFields {
    double centerFrequency = 0;
    double sampleRate = 0;
};
std::optional<RecordingNameFields> parseRecordingFileName(const std::string& stem);

// Local time now.
std::tm localTimeNow();
std::tm localTimeAt(std::chrono::system_clock::time_point t);

// directory / (baseName + "_%03d" when segmentNumber ≥ 1 + "." + extension)
std::filesystem::path recordingFilePath(const std::filesystem::path& directory, const std::string& baseName,
                                        int segmentNumber, const std::string& extension);

}  // namespace bm
