#include "files/spectrogram_recorder.h"

#include "platform/thread.h"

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

void SpectrogramRecorder::launch() {
    if (sgBuffer_) sgBuffer_->flush();
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { writerLoop(); });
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
    while (running_.load(std::memory_order_acquire)) {
        if (!ring->read(row.data(), meta)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (accumCount_ == 0) firstRowTime = meta.timestamp;
        for (size_t i = 0; i < n; ++i) accumBuffer_[i] += std::pow(10.0f, row[i] / 10.0f);
        if (++accumCount_ < integrationCount_) continue;
        const float scale = 1.0f / static_cast<float>(accumCount_);
        for (size_t i = 0; i < n; ++i) {
            average[i] = accumBuffer_[i] * scale;
            accumBuffer_[i] = 0.0f;
        }
        accumCount_ = 0;
        if (!writeSpectrum(average.data(), firstRowTime, meta.timestamp)) {
            running_.store(false, std::memory_order_release);
            return;
        }
    }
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
