/*
 * Supplies the WAV-specific steps of an IQRecorder: checking the rate, writing the header when a
 * file opens, and patching sizes and stop time while it grows and when it finishes. start() fixes
 * sampleRate_, which openFile() puts into the header; refreshHeader() and finishFile() both go
 * through finalizeWAVFile(), so a file's header is updated in the same way in either case.
 */
#include "files/wav_recorder.h"

#include "platform/number_format.h"
#include "files/wav_header.h"
#include "platform/log.h"

namespace bm {

namespace fs = std::filesystem;

// NaN fails both comparisons and is refused. Below 1.0 the rate would truncate to 0, and
// 1,073,741,824 × 4 is exactly 2^32, one more than the byte-rate field holds.
bool fitsWAVRateFields(double sampleRate) { return sampleRate >= 1.0 && sampleRate < 1073741824.0; }

fs::path WAVRecorder::start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                            double centerFrequency, const fs::path& directory, const std::string& filenamePrefix) {
    if (!isRunning() && !fitsWAVRateFields(sampleRate)) {
        logf("WAVRecorder: Sample rate {} does not fit a WAV header", formatDescription(sampleRate));
        return {};
    }
    // Set before startRecording because openFile() reads it, and left alone during a running
    // recording so that a second start() cannot change the rate written to its headers.
    if (!isRunning()) sampleRate_ = static_cast<uint32_t>(sampleRate);
    return startRecording(ringBuffer, sampleRate, centerFrequency, directory, filenamePrefix);
}

bool WAVRecorder::openFile(const fs::path& path) {
    if (!file_.createExclusive(path)) {
        logf("WAVRecorder: Failed to create file at {}", path.string());
        return false;
    }
    const auto header = makeWAVHeader(sampleRate_, centerFrequency_, timeRecordAt(streamTime()));
    if (!file_.append(header.data(), header.size())) {
        // Samples must never land where the header belongs: no header, no recording.
        logf("WAVRecorder: Failed to write header: {}", file_.lastError());
        file_.discard();
        return false;
    }
    refreshFailureLogged_ = false;
    return true;
}

bool finalizeWAVFile(RecordingFile& file, int64_t dataBytes, const TimeRecord& stopTime) {
    uint8_t riff[4], data[4];
    const WAVSizes sizes = wavSizes(dataBytes);
    for (int i = 0; i < 4; ++i) {
        riff[i] = static_cast<uint8_t>(sizes.riffSize >> (8 * i));
        data[i] = static_cast<uint8_t>(sizes.dataSize >> (8 * i));
    }
    // The first failed write skips the rest, so false can mean that some fields are already
    // updated.
    return file.writeAt(kWAVRiffSizeOffset, riff, 4) && file.writeAt(kWAVStopTimeOffset, stopTime.data(), stopTime.size()) &&
           file.writeAt(kWAVDataSizeOffset, data, 4);
}

void WAVRecorder::finalizeWAVHeader() {
    if (!file_.isOpen()) return;
    if (!finalizeWAVFile(file_, bytesWritten(), timeRecordAt(streamTime())))
        logf("WAVRecorder: Failed to finalize header: {}", file_.lastError());
}

void WAVRecorder::refreshHeader() {
    if (!file_.isOpen()) return;
    if (!finalizeWAVFile(file_, bytesWritten(), timeRecordAt(streamTime())) && !refreshFailureLogged_) {
        refreshFailureLogged_ = true;
        logf("WAVRecorder: Failed to update header: {}", file_.lastError());
    }
}

void WAVRecorder::finishFile() {
    // Must come before close(), as finalizeWAVHeader() does nothing on a closed file.
    finalizeWAVHeader();
    file_.close();
}

void WAVRecorder::logTotalLimit(int64_t totalBytes) const {
    // Decimal units with integer division: 9,900,000,000 bytes are logged as 9 GB.
    logf("WAVRecorder: Total size limit reached ({} GB)", totalBytes / 1'000'000'000);
}

void WAVRecorder::logFileLimit() const {
    logf("WAVRecorder: File size limit reached ({} MB)", fileSizeLimit / 1'000'000);
}

}  // namespace bm
