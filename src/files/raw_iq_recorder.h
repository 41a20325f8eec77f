#pragma once
// Records the current source as headerless .cs16 files: interleaved 16-bit little-endian I, Q,
// exactly as the ring holds them. Other tools learn rate and frequency from the file name.

#include "files/iq_recorder.h"

namespace bm {

class RawIQRecorder final : public IQRecorder {
public:
    static constexpr int64_t maxFileSize = 64'000'000'000;

    RawIQRecorder() : IQRecorder("RawIQRecorder", "cs16", maxFileSize) {}
    ~RawIQRecorder() override { shutdown(); }

    std::filesystem::path start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                                double centerFrequency, const std::filesystem::path& directory,
                                const std::string& filenamePrefix = "IQ") {
        return startRecording(ringBuffer, sampleRate, centerFrequency, directory, filenamePrefix);
    }

private:
    bool openFile(const std::filesystem::path& path) override;
    void finishFile() override { file_.close(); }
    void logSegment(int segment, const std::filesystem::path& file) const override;
    void logSegmentFailed(int) const override {}  // openFile has said why
};

}  // namespace bm
