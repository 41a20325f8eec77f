#pragma once
// Records the current source as R&S .wv waveform files: an ASCII tag header, then the raw 16-bit
// I/Q samples inside the WAVEFORM tag. Sample count, waveform length and level offsets are
// known only at the end, so fixed-width placeholders are written first and patched at close.

#include "files/iq_recorder.h"

namespace bm {

class WVRecorder final : public IQRecorder {
public:
    static constexpr int64_t maxFileSize = 8'000'000'000;

    WVRecorder() : IQRecorder("WVRecorder", "wv", maxFileSize) {}
    ~WVRecorder() override { shutdown(); }

    // `refLevel`: dB, written to the REFLEVEL tag. Returns the first file's path, or empty when
    // the recording did not start. Never Doppler-corrected: the engine sets no corrector.
    std::filesystem::path start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                                double centerFrequency, double refLevel, const std::filesystem::path& directory,
                                const std::string& filenamePrefix = "IQ");

    double refLevel() const { return refLevel_; }

private:
    bool openFile(const std::filesystem::path& path) override;
    uint64_t headerBytes() const override { return binaryStartOffset_; }
    bool writeBlock(const int16_t* samples, int64_t n) override;
    void finishFile() override;
    void refreshHeader() override;
    void logSegment(int segment, const std::filesystem::path& file) const override;
    void logSegmentFailed(int) const override {}  // openFile has said why
    // Writes the levels, counts and closing brace for the samples so far; `closing` also logs
    // the levels and any failure (a refresh logs its first failure only).
    void writeCurrentHeader(bool closing);

    double refLevel_ = 0;
    // Level statistics of the current file (writer thread while running).
    double peakEnvelopeSq_ = 0;      // largest I² + Q²
    double sumSquaredEnvelope_ = 0;  // sum of I² + Q²
    int64_t envelopeSampleCount_ = 0;
    // Where the placeholders of the current file sit.
    uint64_t levelOffsValueOffset_ = 0;
    uint64_t samplesValueOffset_ = 0;
    uint64_t waveformTagOffset_ = 0;
    uint64_t binaryStartOffset_ = 0;
    bool refreshFailureLogged_ = false;
};

}  // namespace bm
