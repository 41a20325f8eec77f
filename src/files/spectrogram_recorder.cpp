#include "files/spectrogram_recorder.h"

#include "files/recording_space.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace bm {

SpectrogramRecorder::~SpectrogramRecorder() {
    // Derived classes have already called shutdown(); this only guards against a leftover thread.
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

void SpectrogramRecorder::prepare(std::shared_ptr<SpectrogramRingBuffer> sgBuffer, int nchan, int averagingCount,
                                  double rawTsamp) {
    // A writer that ended by itself is reaped before a new run.
    if (thread_.joinable()) thread_.join();
    failureReason_.clear();
    sgBuffer_ = std::move(sgBuffer);
    nchan_ = nchan;
    integrationCount_ = averagingCount > 1 ? averagingCount : 1;
    rawTsamp_ = rawTsamp;
    tsamp_ = rawTsamp * integrationCount_;
    bytesWritten_ = 0;
    totalSpectra_ = 0;
    totalBytesWritten_ = 0;
    segmentNumber_ = 0;
    accumBuffer_.assign(static_cast<size_t>(nchan > 0 ? nchan : 0), 0.0f);
    accumCount_ = 0;
}

uint64_t SpectrogramRecorder::firstSecondBytes(uint64_t bytesPerSpectrum) const {
    const double perSecond = std::min(std::ceil(1.0 / std::max(tsamp_, 1e-9)), 1e6);
    return kRecordingHeadroomBytes + static_cast<uint64_t>(perSecond) * bytesPerSpectrum;
}

bool SpectrogramRecorder::launch() {
    if (sgBuffer_) sgBuffer_->flush();
    running_.store(true, std::memory_order_release);
    std::optional<std::thread> writer = tryStartThread([this] { writerLoop(); });
    if (!writer) {
        running_.store(false, std::memory_order_release);
        failureReason_ = "no thread could be made for the writer";
        logf("{}: ⚠️ not started — {}", name_, failureReason_);
        return false;
    }
    thread_ = std::move(*writer);
    return true;
}

void SpectrogramRecorder::writerLoop() {
    setCurrentThreadName(name_);
    const std::shared_ptr<SpectrogramRingBuffer> ring = sgBuffer_;
    if (!ring || accumBuffer_.empty() || ring->nchan != nchan_) {
        running_.store(false, std::memory_order_release);
        return;
    }
    const size_t n = accumBuffer_.size();
    std::vector<float> row(n), average(n);
    SpectrogramRingBuffer::RowMeta meta;
    double firstRowTime = 0;
    // The averaged rows so far as one spectrum; false when the format ended the recording.
    auto emit = [&] {
        const int rows = accumCount_;
        const float scale = 1.0f / static_cast<float>(rows);
        for (size_t i = 0; i < n; ++i) {
            average[i] = accumBuffer_[i] * scale;
            accumBuffer_[i] = 0.0f;
        }
        accumCount_ = 0;
        return writeSpectrum(average.data(), rows, firstRowTime, meta.timestamp);
    };
    auto add = [&] {
        if (accumCount_ == 0) firstRowTime = meta.timestamp;
        for (size_t i = 0; i < n; ++i) accumBuffer_[i] += std::pow(10.0f, row[i] / 10.0f);
        return ++accumCount_ < integrationCount_ || emit();
    };
    while (running_.load(std::memory_order_acquire)) {
        if (!ring->read(row.data(), meta)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!add()) {
            running_.store(false, std::memory_order_release);
            return;
        }
    }
    // Stopped (the FFT thread has already handed over its last rows): the rows still waiting
    // and a last spectrum of fewer rows than the averaging go into the file too.
    while (ring->read(row.data(), meta))
        if (!add()) return;
    if (accumCount_ > 0) emit();
}

void SpectrogramRecorder::stop() {
    const bool wasRunning = running_.exchange(false);
    const bool hadThread = thread_.joinable();
    if (hadThread) thread_.join();
    if (!wasRunning && !hadThread) return;
    finishRecording();
    accumBuffer_.clear();
    accumCount_ = 0;
    logStopped();
}

}  // namespace bm
