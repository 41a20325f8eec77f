/*
 * Fills in the recording hooks of IQRecorder so that a recording becomes pairs of data and
 * metadata files. openFile stamps a pair and writes its first metadata, onRecordGap notes where
 * samples were lost, and finishFile writes the metadata again with those gaps in it, while
 * abandonFile removes the pair. metaPath_ links the hooks: while it is empty there is no metadata
 * file to write or remove.
 */
#include "files/sigmf_recorder.h"

#include "platform/log.h"


namespace bm {

namespace fs = std::filesystem;

fs::path SigMFRecorder::start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                              double centerFrequency, const fs::path& directory, int gain,
                              const std::string& hardware, const std::string& author, const std::string& description,
                              std::optional<GeoPosition> position, const std::string& filenamePrefix) {
    // While a recording runs these values stay as they are, because finishFile still writes them
    // into the open pair's metadata.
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
    // Each pair carries the time of its first sample on the recording's sample clock.
    segmentStartTime_ = streamTime();
    resumptions_.clear();
    // Baseline of the loss count, so that indices in onRecordGap include only losses within this
    // file.
    lostAtFileStart_ = lostSamples();
    metaPath_.clear();
    if (!file_.createExclusive(path)) {
        logLine("SigMFRecorder: Failed to create data file");
        return false;
    }
    firstFileOpened_ = true;
    metaPath_ = path;
    metaPath_.replace_extension("sigmf-meta");
    if (!writeMetaFile()) {
        // A data file nobody can open is no recording.
        file_.discard();
        metaPath_.clear();
        return false;
    }
    return true;
}

bool SigMFRecorder::onRecordGap() {
    // The samples after a loss are a new capture of the same file, at their own time.
    if (samplesWritten() == 0) {
        // With nothing in the file yet, the loss moves the file's start instead of adding a
        // capture at sample 0.
        segmentStartTime_ = streamTime();
        lostAtFileStart_ = lostSamples();
        return true;
    }
    // With 5000 samples written, a baseline of 100 and 350 lost by now, the entry is sample 5000
    // of the file and index 5250 of the stream.
    resumptions_.push_back({samplesWritten(), samplesWritten() + lostSamples() - lostAtFileStart_, streamTime()});
    return true;
}

void SigMFRecorder::abandonFile() {
    file_.discard();
    if (metaPath_.empty()) return;
    std::error_code ec;
    fs::remove(metaPath_, ec);
    metaPath_.clear();
}

void SigMFRecorder::finishFile() {
    if (!file_.isOpen()) return;
    file_.close();
    // The result is not needed: if this write fails, the metadata from openFile stays in place,
    // without the resumptions.
    writeMetaFile();
}

bool SigMFRecorder::writeMetaFile() {
    if (metaPath_.empty()) return false;
    SigMFRecordingInfo info;
    info.sampleRate = sampleRateHz_;
    info.centerFrequency = centerFrequency_;
    info.hardware = hardware_;
    info.author = author_;
    info.description = description_;
    info.position = position_;
    info.captureStart = segmentStartTime_;
    info.resumptions = resumptions_;
    const std::string text = makeSigMFMetadata(info);
    fs::path temporary = metaPath_;
    temporary += ".part";
    // Only this recorder writes that name; a leftover of an earlier crash goes (a link is
    // removed, never followed).
    std::error_code ec;
    fs::remove(temporary, ec);
    RecordingFile meta;
    // close belongs to the test, so an error it reports also keeps the new text from replacing the
    // old file.
    if (!meta.createExclusive(temporary) || !meta.append(text.data(), text.size()) || !meta.close()) {
        logf("SigMFRecorder: Failed to write metadata: {}", meta.lastError());
        meta.close();
        fs::remove(temporary, ec);
        return false;
    }
    fs::rename(temporary, metaPath_, ec);
    if (ec) {
        logf("SigMFRecorder: Failed to write metadata: {}", ec.message());
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace bm
