#pragma once
// Records the current source as BIQ files: a 64-byte header, the recording's JSON metadata and
// block-floating-point blocks of 256 complex samples. Each file holds an unbroken run of
// samples: a continuous recording starts a new file where the ring lost samples.

#include "files/biq_codec.h"
#include "files/iq_recorder.h"

#include <atomic>
#include <vector>

namespace bm {

class BIQRecorder final : public IQRecorder {
public:
    static constexpr int64_t maxFileSize = 64'000'000'000;
    static constexpr uint16_t blockSize = biq::defaultBlockSize;
    static_assert(chunkComplexSamples % blockSize == 0, "every chunk is a whole number of blocks");

    BIQRecorder() : IQRecorder("BIQRecorder", "biq", maxFileSize) { fileNamesInUTC_ = true; }
    ~BIQRecorder() override { shutdown(); }

    // Set before start (the engine clamps the setting to 0 ... 255); 2 ... 16 are recordable.
    uint8_t mantissaBits = 6;
    // The application's version for the metadata's "core:recorder" (set by the engine: the
    // constant lives above this library).
    std::string appVersion;

    // Returns the first file's path, or empty when the recording did not start. A latitude and
    // longitude both 0 mean no position.
    std::filesystem::path start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                                double centerFrequency, const std::filesystem::path& directory,
                                const std::string& author, const std::string& description,
                                const std::string& hardware, double latitude, double longitude, double altitude,
                                const std::string& filenamePrefix = "IQ");

    // Block bytes per complex sample at the configured width.
    double bytesPerSample() const;
    // Files begun because of a sample gap (read after the recording ended).
    int gapSegments() const { return gapSegments_.load(std::memory_order_relaxed); }
    // The padded metadata text every file of the recording carries.
    const std::string& metadataJSON() const { return metadataJSON_; }

    // One JSON object, members sorted, no whitespace, padded with spaces to a multiple of 8.
    static std::string buildMetadata(std::chrono::system_clock::time_point now, const std::string& appVersion,
                                     double sampleRate, double centerFrequency, const std::string& author,
                                     const std::string& description, const std::string& hardware,
                                     double latitude, double longitude, double altitude);
    // "2024-03-15T14:25:01.123456Z"
    static std::string iso8601UTC(std::chrono::system_clock::time_point t);

private:
    bool openFile(const std::filesystem::path& path) override;
    uint64_t headerBytes() const override { return biq::headerBytes + uint64_t{header_.metaBytes}; }
    bool writeBlock(const int16_t* samples, int64_t n) override;
    void finishFile() override;
    int64_t storedBytes(int64_t n) const override { return (n + blockSize - 1) / blockSize * header_.blockStride; }
    bool onRecordGap() override;
    std::string startedTarget(const std::filesystem::path& firstFile) const override;
    void logSegment(int segment, const std::filesystem::path& file) const override;
    void logSegmentFailed(int) const override {}  // openFile has said why
    std::string stopDetail() const override;

    std::string metadataJSON_;
    BIQHeader header_;                 // of the current file; the writer's copy of the width
    std::vector<uint8_t> encoded_;     // one chunk's blocks
    bool warned_ = false;              // a loss was reported and nothing was written since
    std::atomic<int> gapSegments_{0};
};

}  // namespace bm
