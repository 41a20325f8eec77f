/*
 * Builds recording names and reads the numbers back out of them. recordingBaseName writes
 * frequency and rate as whole numbers, recordingFilePath adds the segment suffix and extension,
 * and parseRecordingFileName matches the end of a stem, so its pattern and both formats must
 * change together.
 */
#include "files/recording_name.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <regex>
#include <string>

namespace bm {
namespace {
// Truncated toward zero into 64 bits; values outside that range (or NaN) saturate instead of
// being undefined.
int64_t truncated(double v) {
    if (std::isnan(v)) return 0;
    // The bound lies just under INT64_MAX (about 9.223e18), so the cast below stays in range.
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}
}  // namespace

std::string recordingBaseName(const std::string& prefix, const std::tm& t, double centerFrequency,
                              double sampleRate) {
    return fmt::format("{}_{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_{}Hz_{}sps", prefix, t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, truncated(centerFrequency), truncated(sampleRate));
}

std::optional<RecordingNameFields> parseRecordingFileName(const std::string& stem) {
    // At most 18 digits keeps stoll from overflowing.
    // "IQ_20240315_142501_14200000Hz_2000000sps_002" yields 14200000 and 2000000.
    static const std::regex pattern(R"(_(-?[0-9]{1,18})Hz_([0-9]{1,18})sps(_[0-9]{3,})?$)");
    std::smatch m;
    if (!std::regex_search(stem, m, pattern)) return std::nullopt;
    RecordingNameFields f;
    f.centerFrequency = static_cast<double>(std::stoll(m[1].str()));
    f.sampleRate = static_cast<double>(std::stoll(m[2].str()));
    return f;
}

std::tm localTimeNow() { return localTimeAt(std::chrono::system_clock::now()); }

std::tm localTimeAt(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::filesystem::path recordingFilePath(const std::filesystem::path& directory, const std::string& baseName,
                                        int segmentNumber, const std::string& extension) {
    std::string name = baseName;
    // Segment 0 gets no suffix, 2 gives "_002" and 1000 gives "_1000", hence the parser's three or
    // more digits.
    if (segmentNumber >= 1) name += fmt::format("_{:03d}", segmentNumber);
    return directory / (name + "." + extension);
}

}  // namespace bm
