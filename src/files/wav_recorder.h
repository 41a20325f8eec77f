#pragma once
// Records the current source as RIFF/WAVE files: 16-bit stereo (I, Q) with an "auxi" chunk that
// carries start and stop time, centre frequency and rate; sizes and stop time patched at the end.

#include "files/iq_recorder.h"
#include "files/wav_header.h"

namespace bm {

class WAVRecorder final : public IQRecorder {
public:
    static constexpr int64_t maxFileSize = 2'000'000'000;
    static constexpr uint32_t headerSize = 124;

    WAVRecorder() : IQRecorder("WAVRecorder", "wav", maxFileSize) {}
    ~WAVRecorder() override { shutdown(); }

    // Returns the first file's path, or empty when the recording did not start.
    std::filesystem::path start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                                double centerFrequency, const std::filesystem::path& directory,
                                const std::string& filenamePrefix = "IQ");

    uint32_t sampleRate() const { return sampleRate_; }

private:
    bool openFile(const std::filesystem::path& path) override;
    uint64_t headerBytes() const override { return headerSize; }
    void finishFile() override;
    void refreshHeader() override;
    void logTotalLimit(int64_t totalBytes) const override;
    void logFileLimit() const override;
    void finalizeWAVHeader();

    uint32_t sampleRate_ = 0;
    bool refreshFailureLogged_ = false;  // one line per file, not one a second
};

// Patches the sizes and stop time of a WAV file written with makeWAVHeader.
bool finalizeWAVFile(RecordingFile& file, int64_t dataBytes, const TimeRecord& stopTime);

// The 32-bit fields of WAV and RF64 hold the rate and 4 × rate: 1 ... 1,073,741,823 S/s.
bool fitsWAVRateFields(double sampleRate);

}  // namespace bm
