#include "files/spectrogram_ring_buffer.h"

#include <algorithm>

namespace bm {

SpectrogramRingBuffer::SpectrogramRingBuffer(int capacity_, int nchan_)
    : capacity(std::max(capacity_, 2)), nchan(std::max(nchan_, 1)) {
    // Rows are read only once written: no page of them is touched here (a 65536-point FFT makes
    // them half a gigabyte, and the recording is started on the main thread).
    storage_ = makeZeroPages<float>(static_cast<size_t>(capacity) * static_cast<size_t>(nchan));
    timestamps_.reset(new std::atomic<double>[static_cast<size_t>(capacity)]);
    centerFreqs_.reset(new std::atomic<double>[static_cast<size_t>(capacity)]);
    for (int i = 0; i < capacity; ++i) {
        timestamps_[static_cast<size_t>(i)].store(0, std::memory_order_relaxed);
        centerFreqs_[static_cast<size_t>(i)].store(0, std::memory_order_relaxed);
    }
}

void SpectrogramRingBuffer::write(std::span<const float> spectrum, double timestamp, double centerFreq) {
    if (spectrum.size() != static_cast<size_t>(nchan)) return;
    const int64_t row = writePos_.load(std::memory_order_relaxed);
    const size_t slot = static_cast<size_t>(row % capacity);
    // Announce the overwrite before touching the slot, so a reader copying the row this slot
    // held a ring ago sees it after its copy. An RMW: its acquire half keeps the stores below
    // from moving ahead of it.
    writeStarted_.exchange(row + 1, std::memory_order_acq_rel);
    float* dst = storage_.get() + slot * static_cast<size_t>(nchan);
    for (int i = 0; i < nchan; ++i)
        std::atomic_ref<float>(dst[i]).store(spectrum[static_cast<size_t>(i)], std::memory_order_relaxed);
    timestamps_[slot].store(timestamp, std::memory_order_relaxed);
    centerFreqs_[slot].store(centerFreq, std::memory_order_relaxed);
    writePos_.store(row + 1, std::memory_order_release);
}

bool SpectrogramRingBuffer::read(float* into, RowMeta& meta) {
    for (;;) {
        const int64_t w = writePos_.load(std::memory_order_acquire);
        int64_t r = readPos_.load(std::memory_order_relaxed);
        if (r >= w) return false;
        if (w - r > capacity) r = w - capacity / 2;
        const size_t slot = static_cast<size_t>(r % capacity);
        float* src = storage_.get() + slot * static_cast<size_t>(nchan);
        // After a lap the next pass always finds a row again, so a false return never leaves a
        // torn copy in the caller's buffer.
        for (int i = 0; i < nchan; ++i) into[i] = std::atomic_ref<float>(src[i]).load(std::memory_order_relaxed);
        const RowMeta copied{timestamps_[slot].load(std::memory_order_relaxed),
                             centerFreqs_[slot].load(std::memory_order_relaxed)};
        if (afterCopyHook_) afterCopyHook_();
        // Row r's slot is rewritten by row r + capacity; once that write has begun, the copy
        // may mix two rows. An RMW, not a plain load: its release half keeps the copy ahead of it.
        if (writeStarted_.fetch_add(0, std::memory_order_acq_rel) > r + capacity) {
            const int64_t w2 = writePos_.load(std::memory_order_acquire);
            readPos_.store(std::max(r + 1, w2 - capacity / 2), std::memory_order_relaxed);
            continue;
        }
        meta = copied;
        readPos_.store(r + 1, std::memory_order_relaxed);
        return true;
    }
}

void SpectrogramRingBuffer::flush() {
    readPos_.store(writePos_.load(std::memory_order_acquire), std::memory_order_relaxed);
}

}  // namespace bm
