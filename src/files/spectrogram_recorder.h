#pragma once
// What the two spectrogram recorders (strf and SIGPROC filterbank) share: a writer thread that
// drains a SpectrogramRingBuffer, averages `integrationCount` rows in linear power and hands each
// averaged spectrum to the format; the counters the engine polls; a stop that always joins.

#include "files/spectrogram_ring_buffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bm {

class SpectrogramRecorder {
public:
    SpectrogramRecorder(const SpectrogramRecorder&) = delete;
    SpectrogramRecorder& operator=(const SpectrogramRecorder&) = delete;
    virtual ~SpectrogramRecorder();

    // Ends the recording: joins the writer (also one that ended by itself), closes the file and
    // logs a summary. Rows still waiting are written; rows summed into an incomplete spectrum
    // are written as a last spectrum of fewer rows. Stop the FFT thread first, so its last rows
    // are here. Nothing while idle.
    void stop();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // Why the recording ended by itself other than at a limit, or why start refused; empty
    // otherwise. Read on the main thread once isRunning() is false.
    const std::string& failureReason() const { return failureReason_; }

    // Polled by the engine while the writer runs.
    int64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
    int64_t totalSpectra() const { return totalSpectra_.load(std::memory_order_relaxed); }
    int64_t totalBytesWritten() const { return totalBytesWritten_.load(std::memory_order_relaxed); }
    int segmentNumber() const { return segmentNumber_.load(std::memory_order_relaxed); }

    int nchan() const { return nchan_; }
    int integrationCount() const { return integrationCount_; }
    double tsamp() const { return tsamp_; }

protected:
    explicit SpectrogramRecorder(const char* name) : name_(name) {}

    // Main thread, before the writer exists: stores the input and the averaging.
    void prepare(std::shared_ptr<SpectrogramRingBuffer> sgBuffer, int nchan, int averagingCount, double rawTsamp);
    // Flushes the ring so the first spectrum starts with the next row, then starts the writer;
    // false (with failureReason) when no thread could be made for it.
    bool launch();
    // Bytes a start must find free: headers and the spectra of a first second.
    uint64_t firstSecondBytes(uint64_t bytesPerSpectrum) const;
    // Derived destructors call this while their members still exist (the hooks are virtual).
    void shutdown() { stop(); }

    // Writer thread: one averaged spectrum of nchan linear powers, lowest frequency first, the
    // mean of `rows` rows (integrationCount, or fewer for the last one at stop), with the time
    // stamps of the first and last row summed into it. False ends the writer; the format has
    // then logged why and finalised its file.
    virtual bool writeSpectrum(const float* average, int rows, double firstRowTime, double lastRowTime) = 0;
    // Main thread, after the writer has been joined: finalise and close whatever is open.
    virtual void finishRecording() = 0;
    virtual void logStopped() const = 0;

    const char* const name_;
    int nchan_ = 0;
    int integrationCount_ = 1;
    double rawTsamp_ = 0;
    double tsamp_ = 0;

    std::atomic<int64_t> bytesWritten_{0}, totalSpectra_{0}, totalBytesWritten_{0};
    std::atomic<int> segmentNumber_{0};
    std::string failureReason_;  // written by start (main) or by the writer before it ends

private:
    void writerLoop();

    std::shared_ptr<SpectrogramRingBuffer> sgBuffer_;
    std::vector<float> accumBuffer_;
    int accumCount_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace bm
