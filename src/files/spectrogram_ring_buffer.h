#pragma once
// Rows of power spectra from the spectrogram FFT thread (the only writer) to one spectrogram
// recorder (the only reader). The writer never waits: a reader that falls more than the ring
// behind loses the oldest rows and resumes half a ring behind the writer.

#include "platform/zero_pages.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace bm {

class SpectrogramRingBuffer {
public:
    struct RowMeta {
        double timestamp = 0;   // seconds since 2001-01-01 00:00:00 UTC at the end of the row's samples
        double centerFreq = 0;  // Hz
    };

    // capacity ≥ 2 rows of nchan ≥ 1 floats.
    SpectrogramRingBuffer(int capacity, int nchan);
    SpectrogramRingBuffer(const SpectrogramRingBuffer&) = delete;
    SpectrogramRingBuffer& operator=(const SpectrogramRingBuffer&) = delete;

    const int capacity;
    const int nchan;

    // Writer: appends one row; a row of any other length than nchan is dropped.
    void write(std::span<const float> spectrum, double timestamp, double centerFreq);

    // Reader: copies the oldest unread row (nchan floats) and its metadata out; false, with the
    // outputs untouched, when no row is waiting. A row the writer started to overwrite during the
    // copy is never handed out: it is dropped and the read goes on from half a ring behind.
    bool read(float* into, RowMeta& meta);
    // Reader: drops every unread row.
    void flush();

    int64_t writePos() const { return writePos_.load(std::memory_order_acquire); }
    int64_t readPos() const { return readPos_.load(std::memory_order_relaxed); }

    // Tests only: runs between a read's copy and its lap check, so a test can play the writer
    // overtaking the reader. Set it before the reader runs.
    void setAfterCopyHookForTesting(std::function<void()> hook) { afterCopyHook_ = std::move(hook); }
    // Tests only: the rows' storage, to see which of its pages were touched.
    std::span<const float> storageForTesting() const {
        return {storage_.get(), static_cast<std::size_t>(capacity) * static_cast<std::size_t>(nchan)};
    }

private:
    // Elements (through atomic_ref) and metadata are atomics (relaxed) so that a copy racing the
    // writer is a defined read of mixed rows that the lap check then discards, not a data race.
    ZeroPages<float> storage_;
    std::unique_ptr<std::atomic<double>[]> timestamps_;
    std::unique_ptr<std::atomic<double>[]> centerFreqs_;
    std::function<void()> afterCopyHook_;

    // writeStarted_ is row + 1 of the row being written, announced before its data; writePos_ is
    // published after it.
    alignas(64) std::atomic<int64_t> writeStarted_{0};
    std::atomic<int64_t> writePos_{0};
    alignas(64) std::atomic<int64_t> readPos_{0};
};

}  // namespace bm
