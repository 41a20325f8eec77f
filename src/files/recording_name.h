#pragma once
// File names of IQ recordings: prefix, start time, centre frequency and rate, then the segment
// suffix of a continuous recording and the format's extension.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

namespace bm {

// "IQ_20240315_142501_14200000Hz_2000000sps"; the time as given (local or UTC, the caller's choice).
std::string recordingBaseName(const std::string& prefix, const std::tm& time, double centerFrequency,
                              double sampleRate);
// Local time now.
std::tm localTimeNow();
std::tm localTimeAt(std::chrono::system_clock::time_point t);

// directory / (baseName + "_%03d" when segmentNumber ≥ 1 + "." + extension)
std::filesystem::path recordingFilePath(const std::filesystem::path& directory, const std::string& baseName,
                                        int segmentNumber, const std::string& extension);

}  // namespace bm
