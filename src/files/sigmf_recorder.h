#pragma once
// Records the current source as SigMF pairs: a headerless ci16_le data file and its JSON
// metadata file, written when the pair opens (so a recording cut short still opens) and again
// when the data file closes.

#include "files/iq_recorder.h"
#include "files/sigmf_metadata.h"

#include <optional>

namespace bm {

class SigMFRecorder final : public IQRecorder {
public:
    static constexpr int64_t maxFileSize = 64'000'000'000;

    SigMFRecorder() : IQRecorder("SigMFRecorder", "sigmf-data", maxFileSize) {}
    ~SigMFRecorder() override { shutdown(); }

    // `position`: the observer's position when the user has set one; none writes no geolocation.
    // Returns the first data file's path, or empty when the recording did not start.
    std::filesystem::path start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                                double centerFrequency, const std::filesystem::path& directory, int gain,
                                const std::string& hardware, const std::string& author,
                                const std::string& description, std::optional<GeoPosition> position,
                                const std::string& filenamePrefix = "IQ");

    int gain() const { return gain_; }

private:
    bool openFile(const std::filesystem::path& path) override;
    void finishFile() override;
    void abandonFile() override;
    bool onRecordGap() override;
    std::string startedTarget(const std::filesystem::path& firstFile) const override;
    // Writes the metadata beside a temporary name and renames it over the old one, so a full
    // disk never leaves an empty or partial file in place of a good one. False on failure.
    bool writeMetaFile();

    int gain_ = 0;  // kept with the recording; SigMF core has no member for it
    std::string hardware_, author_, description_;
    std::optional<GeoPosition> position_;
    std::chrono::system_clock::time_point segmentStartTime_{};
    std::filesystem::path metaPath_;
    std::vector<SigMFRecordingInfo::Resumption> resumptions_;  // of the current file
    int64_t lostAtFileStart_ = 0;
    bool firstFileOpened_ = false;
};

}  // namespace bm
