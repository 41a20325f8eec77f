#pragma once
// The R&S .wv waveform file: an ASCII header of {TAG: value} items whose last one, WAVEFORM,
// holds the binary 16-bit I/Q samples after ": #". Building the header our recorder writes (with
// fixed-width placeholders patched at close) and reading the header of any .wv file.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

// Widths of the values patched in place when a file is closed.
constexpr int kWVLevelOffsWidth = 26;
constexpr int kWVCountWidth = 15;

struct WVHeaderLayout {
    std::string text;                   // pure ASCII, written at the start of the file
    uint64_t levelOffsValueOffset = 0;  // the 26 characters after "{LEVEL OFFS: "
    uint64_t samplesValueOffset = 0;    // the 15 characters after "{SAMPLES: "
    uint64_t waveformTagOffset = 0;     // the 15 characters after "{WAVEFORM-"
    uint64_t binaryStartOffset = 0;     // first sample byte, just after the "#"
};

// The header as written when a file is opened. `localTime`: when the file was opened.
WVHeaderLayout makeWVHeader(double centerFrequency, double refLevel, double sampleRate, const std::tm& localTime);

// "%12.3f, %12.3f" of the RMS and peak offsets (dB below full scale), padded or cut to 26.
std::string wvLevelOffsValue(double rmsOffsetDb, double peakOffsetDb);
// A count in decimal, padded with spaces at the end (or cut) to 15 characters.
std::string wvCountValue(int64_t value);

// What the player needs of a .wv file.
struct WVFileFields {
    double sampleRate = 0;        // CLOCK
    double centerFrequency = 0;   // from the COMMENT text; 0 when none
    int64_t totalComplexSamples = 0;
    uint64_t dataStartOffset = 0;
    // Set when SAMPLES counted fewer samples than follow it up to the end of the file and the
    // waveform is the file's last item (a recording cut short between header updates): the
    // count the header gave; totalComplexSamples then counts every whole sample present.
    std::optional<int64_t> declaredSamples;
    uint64_t bytesAfterDataStart = 0;
};
struct WVParseResult {
    std::optional<WVFileFields> fields;
    std::string error;  // why not, worded for a "WAVFilePlayer: " line
};

// Reads the header of the .wv file open on `fd` (any position; pread only). Every length is
// checked against the file's size, a control-list block is skipped without being read, and the
// header kept in memory is bounded, so a hostile file costs at most about a megabyte.
WVParseResult parseWVFile(int fd);

// The value of "{TAG: value}" (or "{TAG:value}") in the header text, untrimmed.
std::optional<std::string> extractWVTag(std::string_view header, std::string_view tag);
// The first "<number> <unit>" with unit GHz, MHz, kHz or Hz (any case) in a comment, in hertz;
// 0 when there is none or its number does not read as one.
double parseFrequencyFromComment(std::string_view comment);

}  // namespace bm
