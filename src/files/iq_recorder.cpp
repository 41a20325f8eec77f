#include "files/iq_recorder.h"

#include "dsp/iq_ring_buffer.h"
#include "files/iq_doppler_corrector.h"
#include "files/recording_name.h"
#include "files/recording_space.h"
#include "platform/log.h"
#include "platform/thread.h"


#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

namespace bm {

namespace fs = std::filesystem;

IQRecorder::IQRecorder(const char* name, const char* extension, int64_t maxFileSize)
    : fileSizeLimit(maxFileSize), name_(name), extension_(extension) {}

IQRecorder::~IQRecorder() {
    // Derived classes have already called shutdown(); this only guards against a thread left over.
    if (thread_.joinable()) {
        running_.store(false);
        thread_.join();
    }
}

void IQRecorder::shutdown() { stop(); }

fs::path IQRecorder::currentFilePath() const {
    return recordingFilePath(directory_, baseName_, segmentNumber(), extension_);
}

void IQRecorder::logAlreadyRecording() const { logf("{}: Already recording", name_); }

std::string IQRecorder::startedTarget(const fs::path& firstFile) const { return firstFile.filename().string(); }

void IQRecorder::logTotalLimit(int64_t) const { logf("{}: Total size limit reached", name_); }

void IQRecorder::logFileLimit() const { logf("{}: File size limit reached", name_); }

void IQRecorder::logSegment(int segment, const fs::path& file) const {
    logf("{}: Segment {} → {}", name_, segment, file.filename().string());
}

void IQRecorder::logSegmentFailed(int segment) const { logf("{}: Failed to open segment {}", name_, segment); }

bool IQRecorder::writeBlock(const int16_t* samples, int64_t n) {
    // Int16 in memory is little-endian on every machine this builds for.
    return file_.append(samples, static_cast<size_t>(n) * 4);
}

fs::path IQRecorder::startRecording(const std::shared_ptr<IQRingBuffer>& ring, double sampleRate,
                                    double centerFrequency, const fs::path& directory, const std::string& prefix) {
    if (running_.load()) {
        logAlreadyRecording();
        return {};
    }
    // A writer that ended by itself is reaped before a new one starts.
    if (thread_.joinable()) thread_.join();
    failureReason_.clear();
    if (!ring) {
        logf("{}: No ring buffer to record", name_);
        return {};
    }
    if (directory.empty()) {
        // Never fall back to a fixed name in a shared folder.
        logf("{}: No recording folder", name_);
        failureReason_ = "No recording folder";
        return {};
    }
    // Refused before anything is made: a recording that could not hold its header and a first
    // second would leave only a stub nobody can play.
    const uint64_t needed = kRecordingHeadroomBytes + static_cast<uint64_t>(storedBytes(static_cast<int64_t>(std::ceil(sampleRate))));
    const auto made = prepareRecordingFolder(name_, directory, needed, failureReason_);
    if (!made) return {};
    sampleRateHz_ = sampleRate;
    centerFrequency_ = centerFrequency;
    ring_ = ring;
    directory_ = directory;
    startTime_ = std::chrono::system_clock::now();
    const std::time_t startSeconds = std::chrono::system_clock::to_time_t(startTime_);
    std::tm local{};
    if (fileNamesInUTC_) gmtime_r(&startSeconds, &local);
    else localtime_r(&startSeconds, &local);
    baseName_ = recordingBaseName(prefix, local, centerFrequency, sampleRate);
    bytesWritten_ = 0;
    samplesWritten_ = 0;
    totalBytesWritten_ = 0;
    totalSamplesWritten_ = 0;
    segmentNumber_ = continuous ? 1 : 0;
    endedByItself_ = false;
    lostSamples_ = 0;

    const fs::path first = currentFilePath();
    if (!openFile(first)) {
        removeMadeFolders(*made);
        failureReason_ = startFailureReason(file_);
        return {};
    }
    if (dopplerCorrector) dopplerCorrector->resetPhase();

    ring->enableRecordReader();
    lastGapCount_ = ring->recordGapCount();
    running_.store(true, std::memory_order_release);
    std::optional<std::thread> writer = tryStartThread([this] { writerLoop(); });
    if (!writer) {
        // No thread to be had (the address space is full): a failed start, nothing left behind.
        running_.store(false, std::memory_order_release);
        ring->disableRecordReader();
        abandonFile();
        removeMadeFolders(*made);
        failureReason_ = "no thread could be made for the writer";
        logf("{}: ⚠️ not started — {}", name_, failureReason_);
        return {};
    }
    thread_ = std::move(*writer);
    logf("{}: Started recording to {}{}", name_, startedTarget(first), continuous ? " (continuous)" : "");
    return first;
}

void IQRecorder::endFromWriter() {
    totalBytesWritten_ += bytesWritten_.load();
    totalSamplesWritten_ += samplesWritten_.load();
    finishFile();
}

bool IQRecorder::rollSegment() {
    endFromWriter();
    segmentNumber_ = segmentNumber_.load() + 1;
    bytesWritten_ = 0;
    samplesWritten_ = 0;
    return openFile(currentFilePath());
}

std::chrono::system_clock::time_point IQRecorder::streamTime() const {
    // Written and lost samples both moved the stream on; the clock is the samples', not the
    // moment a block happened to reach the disk.
    const int64_t samples = totalSamplesWritten_.load() + samplesWritten_.load() + lostSamples_;
    const double seconds = sampleRateHz_ > 0 ? static_cast<double>(samples) / sampleRateHz_ : 0.0;
    return startTime_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(seconds));
}

void IQRecorder::abandonFile() { file_.discard(); }

void IQRecorder::noteLoss(IQRingBuffer& ring) {
    const int64_t lost = ring.recordLostSamples() - lostSamples_;
    if (lost <= 0) return;
    lostSamples_ += lost;
    logf("{}: {} samples lost behind the recorder ({:.3f} s); later times count them", name_, lost,
         sampleRateHz_ > 0 ? static_cast<double>(lost) / sampleRateHz_ : 0.0);
}

bool IQRecorder::consume(int16_t* block, int64_t n) {
    if (dopplerCorrector) dopplerCorrector->process(block, n);
    if (!writeBlock(block, n)) {
        const std::string reason = writeFailureReason(file_.lastErrno(), file_.lastError());
        const std::string text = file_.lastError();
        if (samplesWritten_.load() == 0) {
            // A file that never got a sample is no recording: nothing of it stays behind.
            const fs::path path = file_.path();
            abandonFile();
            logf("{}: Removed {}: no samples reached it", name_, path.filename().string());
        } else {
            // Keep the file playable: drop a partly written block, finalise with what was
            // counted, close, and only then report why the recording ended.
            file_.truncate(headerBytes() + static_cast<uint64_t>(bytesWritten_.load()));
            endFromWriter();
        }
        logf("{}: Write error: {}", name_, text);
        failureReason_ = reason;
        return false;
    }
    bytesWritten_ += storedBytes(n);
    samplesWritten_ += n;
    const int64_t current = bytesWritten_.load();
    if (continuous) {
        const int64_t total = totalBytesWritten_.load() + current;
        if (total >= totalSizeLimit) {
            logTotalLimit(total);
            endFromWriter();
            return false;
        }
        if (current >= fileSizeLimit) {
            if (!rollSegment()) {
                logSegmentFailed(segmentNumber());
                failureReason_ = file_.lastErrno() ? writeFailureReason(file_.lastErrno(), file_.lastError())
                                                   : fmt::format("Could not open segment {}", segmentNumber());
                return false;
            }
            logSegment(segmentNumber(), currentFilePath());
        }
        return true;
    }
    if (current >= fileSizeLimit) {
        logFileLimit();
        endFromWriter();
        return false;
    }
    return true;
}

void IQRecorder::writerLoop() {
    setCurrentThreadName(name_);
    std::shared_ptr<IQRingBuffer> ring = ring_.lock();
    if (!ring) {
        endFromWriter();
        endedByItself_ = true;
        running_.store(false, std::memory_order_release);
        return;
    }
    std::vector<int16_t> block(static_cast<size_t>(chunkComplexSamples) * 2);
    bool endSelf = false;
    auto lastRefresh = std::chrono::steady_clock::now();
    int64_t refreshedSamples = 0;  // of the current file, as its header last said
    int segment = segmentNumber();
    // Looked at before each read, so samples after a loss never join those before it.
    auto gapCheck = [&] {
        const int64_t gaps = ring->recordGapCount();
        if (gaps == lastGapCount_) return true;
        lastGapCount_ = gaps;
        noteLoss(*ring);
        return onRecordGap();
    };
    while (running_.load(std::memory_order_acquire) && !endSelf) {
        // Checked whether or not samples are pending, so a stalled source still leaves a
        // header that describes everything written.
        if (const auto now = std::chrono::steady_clock::now(); now - lastRefresh >= headerRefreshInterval) {
            lastRefresh = now;
            if (segmentNumber() != segment) {
                segment = segmentNumber();
                refreshedSamples = 0;
            }
            if (samplesWritten_.load() != refreshedSamples) {
                refreshHeader();
                refreshedSamples = samplesWritten_.load();
            }
        }
        if (!gapCheck()) {
            endSelf = true;
            break;
        }
        const int64_t n = ring->readRecord(chunkComplexSamples, block.data());
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        endSelf = !consume(block.data(), n);
    }
    if (!endSelf) {
        // Stopped: what the source handed over before the stop still goes into the file, the
        // last piece shorter than a chunk included.
        for (int64_t pending = ring->recordBacklogComplexSamples(); pending > 0 && !endSelf;) {
            if (!gapCheck()) {
                endSelf = true;
                break;
            }
            const int64_t n = ring->readRecord(std::min(pending, chunkComplexSamples), block.data());
            if (n == 0) break;
            pending -= n;
            endSelf = !consume(block.data(), n);
        }
    }
    ring->disableRecordReader();
    if (endSelf) {
        endedByItself_ = true;
        running_.store(false, std::memory_order_release);
    }
}

void IQRecorder::stop() {
    const bool wasRunning = running_.exchange(false);
    if (thread_.joinable()) thread_.join();
    if (!wasRunning || endedByItself_) return;
    if (auto ring = ring_.lock()) ring->disableRecordReader();
    totalBytesWritten_ += bytesWritten_.load();
    totalSamplesWritten_ += samplesWritten_.load();
    finishFile();
    std::string line = fmt::format("{}: Stopped. {:.1f} MB written", name_, totalBytesWritten_.load() / 1'000'000.0);
    if (segmentNumber() >= 1) line += fmt::format(" ({} segments)", segmentNumber());
    logLine(line + stopDetail());
}

}  // namespace bm
