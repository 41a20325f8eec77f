#include "files/sigmf_recorder.h"

#include "platform/log.h"



namespace bm {

namespace fs = std::filesystem;

fs::path SigMFRecorder::start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                              double centerFrequency, const fs::path& directory, int gain,
                              const std::string& hardware, const std::string& author, const std::string& description,
                              std::optional<GeoPosition> position, const std::string& filenamePrefix) {
    if (!isRunning()) {
        gain_ = gain;
        hardware_ = hardware;
        author_ = author;
        description_ = description;
        position_ = position;
        firstFileOpened_ = false;
    }
    return startRecording(ringBuffer, sampleRate, centerFrequency, directory, filenamePrefix);
}

std::string SigMFRecorder::startedTarget(const fs::path&) const { return baseName_ + ".sigmf-{data,meta}"; }

bool SigMFRecorder::openFile(const fs::path& path) {
    // The first pair carries the recording's start instant, later pairs the time of the change.
    segmentStartTime_ = firstFileOpened_ ? std::chrono::system_clock::now() : startTime_;
    metaPath_.clear();
    if (!file_.createExclusive(path)) {
        logLine("SigMFRecorder: Failed to create data file");
        return false;
    }
    firstFileOpened_ = true;
    metaPath_ = path;
    metaPath_.replace_extension("sigmf-meta");
    return true;
}

void SigMFRecorder::finishFile() {
    if (!file_.isOpen()) return;
    file_.close();
    writeMetaFile();
}

void SigMFRecorder::writeMetaFile() {
    if (metaPath_.empty()) return;
    SigMFRecordingInfo info;
    info.sampleRate = sampleRateHz_;
    info.centerFrequency = centerFrequency_;
    info.hardware = hardware_;
    info.author = author_;
    info.description = description_;
    info.position = position_;
    info.captureStart = segmentStartTime_;
    const std::string text = makeSigMFMetadata(info);
    RecordingFile meta;
    if (!meta.createExclusive(metaPath_) || !meta.append(text.data(), text.size()) || !meta.close()) {
        logf("SigMFRecorder: Failed to write metadata: {}", meta.lastError());
        return;
    }
}

}  // namespace bm
