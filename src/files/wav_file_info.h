#pragma once
// What every opener of the file player learns about an opened IQ recording.

#include <cstdint>

namespace bm {

struct WAVFileInfo {
    double sampleRate = 0;          // complex samples per second, > 0 for an opened file
    double centerFrequency = 0;     // Hz; 0 when the file carries none
    int64_t totalComplexSamples = 0;
    double duration = 0;            // seconds, totalComplexSamples / sampleRate
    uint64_t dataStartOffset = 0;   // byte offset of the first sample
    uint64_t dataSize = 0;          // bytes of sample data from dataStartOffset
    bool hasAuxi = false;           // the file carried its own metadata
};

}  // namespace bm
