/*
 * Writes an RF64 header at the start of each file and patches it in place as the file grows.
 * refreshHeader, while recording, and finalizeRF64Header, at the end, both pass the current byte
 * and sample counts and the stream time to finalizeRF64File. Those patches use fixed offsets, so
 * they must match the layout makeRF64Header produces.
 */
#include "files/rf64_recorder.h"

#include "platform/number_format.h"
#include "files/wav_header.h"
#include "files/wav_recorder.h"
#include "platform/log.h"

namespace bm {

namespace fs = std::filesystem;

fs::path RF64Recorder::start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                             double centerFrequency, const fs::path& directory, const std::string& filenamePrefix) {
    if (!isRunning() && !fitsWAVRateFields(sampleRate)) {
        logf("RF64Recorder: Sample rate {} does not fit an RF64 header", formatDescription(sampleRate));
        return {};
    }
    // Set before startRecording, because openFile puts it into the header.
    if (!isRunning()) sampleRate_ = static_cast<uint32_t>(sampleRate);
    return startRecording(ringBuffer, sampleRate, centerFrequency, directory, filenamePrefix);
}

bool RF64Recorder::openFile(const fs::path& path) {
    if (!file_.createExclusive(path)) return false;
    // Stream time rather than the wall clock, so a later segment's start time follows from the
    // samples before it.
    const auto header = makeRF64Header(sampleRate_, centerFrequency_, timeRecordAt(streamTime()));
    if (!file_.append(header.data(), header.size())) {
        logf("RF64Recorder: Failed to write header: {}", file_.lastError());
        file_.discard();
        return false;
    }
    refreshFailureLogged_ = false;
    return true;
}

bool finalizeRF64File(RecordingFile& file, int64_t dataBytes, int64_t complexSamples, const TimeRecord& stopTime) {
    const auto sizes = rf64Sizes(dataBytes, complexSamples);
    // If the sizes fail, the stop time is not tried and lastError() keeps the first reason.
    return file.writeAt(kRF64SizesOffset, sizes.data(), sizes.size()) &&
           file.writeAt(kRF64StopTimeOffset, stopTime.data(), stopTime.size());
}

void RF64Recorder::finalizeRF64Header() {
    if (!file_.isOpen()) return;
    if (!finalizeRF64File(file_, bytesWritten(), samplesWritten(), timeRecordAt(streamTime())))
        logf("RF64Recorder: Failed to finalize header: {}", file_.lastError());
}

void RF64Recorder::refreshHeader() {
    if (!file_.isOpen()) return;
    // The patch is tried on each call; the flag only silences repeated log lines until openFile
    // resets it.
    if (!finalizeRF64File(file_, bytesWritten(), samplesWritten(), timeRecordAt(streamTime())) && !refreshFailureLogged_) {
        refreshFailureLogged_ = true;
        logf("RF64Recorder: Failed to update header: {}", file_.lastError());
    }
}

void RF64Recorder::finishFile() {
    // Must come before close(), as finalizing skips a file that is not open.
    finalizeRF64Header();
    file_.close();
}

void RF64Recorder::logSegment(int segment, const fs::path&) const { logf("RF64Recorder: Segment {}", segment); }

}  // namespace bm
