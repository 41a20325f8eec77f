#pragma once
// Byte layouts of the RIFF/WAVE (with "auxi" chunk) and RF64 IQ recording headers, and the
// chunk walk that reads a WAVE header back. Pure functions: no files, no clocks.

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

namespace bm {

// Eight little-endian UInt16 of local calendar time: year, month, weekday (0 = Sunday), day,
// hour, minute, second, milliseconds (always 0).
using TimeRecord = std::array<uint8_t, 16>;
TimeRecord makeTimeRecord(const std::tm& localTime);
TimeRecord currentTimeRecord();
// Local calendar time of an instant (a sample's time on the recording's clock).
TimeRecord timeRecordAt(std::chrono::system_clock::time_point t);

// Centre frequency as the header's UInt32 field: truncated, limited to 0 ... 4,294,967,295.
uint32_t frequencyField(double hz);

constexpr size_t kWAVHeaderSize = 124;
constexpr size_t kRF64HeaderSize = 160;
constexpr uint64_t kWAVRiffSizeOffset = 4;
constexpr uint64_t kWAVStopTimeOffset = 60;
constexpr uint64_t kWAVDataSizeOffset = 120;
constexpr uint64_t kRF64SizesOffset = 20;
constexpr uint64_t kRF64StopTimeOffset = 96;

// The header of a freshly opened file: sizes of an empty file, stop time all zero.
std::array<uint8_t, kWAVHeaderSize> makeWAVHeader(uint32_t sampleRate, double centerFrequency,
                                                  const TimeRecord& startTime);
std::array<uint8_t, kRF64HeaderSize> makeRF64Header(uint32_t sampleRate, double centerFrequency,
                                                    const TimeRecord& startTime);

// Finalised size fields of a WAV file: RIFF size at offset 4, data size at offset 120.
struct WAVSizes {
    uint32_t riffSize;
    uint32_t dataSize;
};
WAVSizes wavSizes(int64_t dataBytes);
// The three UInt64 written at offset 20 of an RF64 file: RIFF size, data size, sample count.
std::array<uint8_t, 24> rf64Sizes(int64_t dataBytes, int64_t complexSamples);

// What the chunk walk found within the first bytes of a file.
struct WAVHeaderFields {
    bool isRiffWave = false;
    bool isRF64 = false;  // "RF64" … "WAVE": the sizes come from its "ds64" chunk
    uint16_t format = 0;          // 0 when no "fmt " body lies within the bytes
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    bool hasAuxi = false;
    uint32_t auxiCenterFrequency = 0;  // 0 when absent or not within the bytes
    std::optional<uint64_t> dataOffset;  // body offset of the last "data" chunk seen
    uint64_t dataSize = 0;               // an RF64 file's from "ds64" (0 there when absent)
};
WAVHeaderFields parseWAVHeader(std::span<const uint8_t> head);

}  // namespace bm
