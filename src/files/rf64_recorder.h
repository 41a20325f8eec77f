#pragma once
// Records the current source as RF64 files (EBU Tech 3306): the WAV layout with a "ds64" chunk
// whose 64-bit sizes let one file pass 4 GiB.

#include "files/iq_recorder.h"
#include "files/wav_header.h"

namespace bm {

class RF64Recorder final : public IQRecorder {
public:
    static constexpr int64_t maxFileSize = 64'000'000'000;
    static constexpr uint32_t headerSize = 160;

    RF64Recorder() : IQRecorder("RF64Recorder", "rf64", maxFileSize) {}
    ~RF64Recorder() override { shutdown(); }

    std::filesystem::path start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                                double centerFrequency, const std::filesystem::path& directory,
                                const std::string& filenamePrefix = "IQ");

    uint32_t sampleRate() const { return sampleRate_; }

private:
    bool openFile(const std::filesystem::path& path) override;
    uint64_t headerBytes() const override { return headerSize; }
    void finishFile() override;
    void refreshHeader() override;
    void logAlreadyRecording() const override {}
    void logSegment(int segment, const std::filesystem::path& file) const override;
    void logSegmentFailed(int) const override {}
    void finalizeRF64Header();

    uint32_t sampleRate_ = 0;
    bool refreshFailureLogged_ = false;  // one line per file, not one a second
};

// Patches the 64-bit sizes and the stop time of an RF64 file written with makeRF64Header.
bool finalizeRF64File(RecordingFile& file, int64_t dataBytes, int64_t complexSamples, const TimeRecord& stopTime);

}  // namespace bm
