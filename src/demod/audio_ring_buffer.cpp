#include "demod/audio_ring_buffer.h"

#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm {

namespace {

// Copies `count` samples starting at ring index `start`, wrapping once at the end.
void copyOut(const std::atomic<float>* storage, int capacity, int start, float* into, int count) {
    const int first = std::min(count, capacity - start);
    for (int i = 0; i < first; ++i) into[i] = storage[start + i].load(std::memory_order_relaxed);
    for (int i = first; i < count; ++i) into[i] = storage[i - first].load(std::memory_order_relaxed);
}

void copyIn(std::atomic<float>* storage, int capacity, int start, const float* from, int count) {
    const int first = std::min(count, capacity - start);
    for (int i = 0; i < first; ++i) storage[start + i].store(from[i], std::memory_order_relaxed);
    for (int i = first; i < count; ++i) storage[i - first].store(from[i], std::memory_order_relaxed);
}

std::unique_ptr<std::atomic<float>[]> zeroedStorage(int capacity) {
    auto s = std::make_unique<std::atomic<float>[]>(static_cast<std::size_t>(capacity));
    for (int i = 0; i < capacity; ++i) s[static_cast<std::size_t>(i)].store(0.0f, std::memory_order_relaxed);
    return s;
}

}  // namespace

AudioRingBuffer::AudioRingBuffer(int capacity) : capacity_(std::max(capacity, 1)), storage_(zeroedStorage(capacity_)) {}

void AudioRingBuffer::write(const float* from, int count) {
    if (count <= 0) return;
    // Taken before any drop: the consumer clears it only after skipping the prefill's excess,
    // so what a write drops while it is set is start-up latency, never audio that plays.
    const bool starting = startupSilence_.load(std::memory_order_acquire);
    int64_t lost = 0;
    if (count > capacity_) {  // only the newest samples fit
        lost = count - capacity_;
        from += count - capacity_;
        count = capacity_;
    }
    const int64_t w = writePos_.load(std::memory_order_relaxed);
    const int64_t r = readPos_.load(std::memory_order_acquire);
    if (w - r + count > capacity_) {
        // Overflow: drop the oldest unread samples. The consumer may advance readPos_ at the
        // same time; a compare-exchange keeps whichever position is further on, and only what
        // this write really moved over counts as dropped.
        int64_t expected = r;
        const int64_t target = w + count - capacity_;
        while (expected < target) {
            if (readPos_.compare_exchange_weak(expected, target, std::memory_order_acq_rel)) {
                lost += target - expected;
                break;
            }
        }
        fadeInPending_.store(true, std::memory_order_relaxed);
    }
    // Before playback starts nothing has been heard: what the prefill sheds is start-up latency.
    if (lost > 0 && !starting) {
        overflowEvents_.fetch_add(1, std::memory_order_relaxed);
        droppedSamples_.fetch_add(lost, std::memory_order_relaxed);
    }
    copyIn(storage_.get(), capacity_, static_cast<int>(w % capacity_), from, count);
    writePos_.store(w + count, std::memory_order_release);
}

int AudioRingBuffer::read(float* into, int count) {
    if (count <= 0) return 0;
    const int64_t w = writePos_.load(std::memory_order_acquire);
    int64_t r = readPos_.load(std::memory_order_acquire);
    // Two overflows between the loads above can put r past w; that is simply nothing to read.
    int64_t avail = std::max<int64_t>(w - r, 0);
    if (startupSilence_.load(std::memory_order_relaxed)) {
        // Playback starts half a device buffer above the target fill: the device takes a buffer
        // at a time, so the fill then swings evenly about the target. The latency is the rate
        // lock's from the first sample and the lock has nothing to pull back (which it could
        // only do by shifting the pitch for minutes).
        const int64_t start = std::min<int64_t>(targetFill() + count / 2, capacity_);
        if (avail < start) {
            std::fill(into, into + count, 0.0f);
            return 0;
        }
        const int64_t found = avail;
        if (avail > start) {
            // A consumer that started late: nothing was played yet, so the excess is latency.
            // The producer, overflowing the full ring, moves the read position too: retry
            // until one of us has put it at least at the start fill (giving up would leave
            // the ring full, the lock minutes of pitch shift to undo and no room for a burst).
            for (;;) {
                const int64_t to = writePos_.load(std::memory_order_acquire) - start;
                if (r >= to) break;
                if (readPos_.compare_exchange_weak(r, to, std::memory_order_acq_rel)) {
                    r = to;
                    break;
                }
            }
            avail = std::max<int64_t>(writePos_.load(std::memory_order_acquire) - r, 0);
        }
        // Only now: a write that overflowed the full ring before the skip dropped latency, and
        // reporting it as lost audio would be false.
        startReadSize_.store(count, std::memory_order_relaxed);
        startupSilence_.store(false, std::memory_order_release);
        fadeInPending_.store(true, std::memory_order_relaxed);
        logf("AudioOutput: Buffer prefilled ({}/{} samples), playback starting", found, capacity_);
    }
    if (avail < minAvailable_.load(std::memory_order_relaxed)) minAvailable_.store(avail, std::memory_order_relaxed);

    const int n = static_cast<int>(std::min<int64_t>(avail, count));
    if (n >= 1) {
        copyOut(storage_.get(), capacity_, static_cast<int>(r % capacity_), into, n);
        // Only advance if the producer has not moved the position on an overflow meanwhile.
        readPos_.compare_exchange_strong(r, r + n, std::memory_order_acq_rel);
        if (fadeInPending_.exchange(false, std::memory_order_relaxed)) {
            const int m = std::min(n, 32);
            for (int i = 0; i < m; ++i)
                into[i] *= static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / m));
        }
    }
    if (avail >= count) return count;
    std::fill(into + n, into + count, 0.0f);
    underrunEvents_.fetch_add(1, std::memory_order_relaxed);
    starvedSamples_.fetch_add(count - n, std::memory_order_relaxed);
    if (n == 0) fullStarveEvents_.fetch_add(1, std::memory_order_relaxed);
    return n;
}

int AudioRingBuffer::available() const {
    return static_cast<int>(std::max<int64_t>(writePos_.load(std::memory_order_acquire) - readPos_.load(std::memory_order_acquire), 0));
}

void AudioRingBuffer::reset() {
    // Empty by moving the read position up to the write position rather than zeroing both: the
    // producer (e.g. the remote client's receive thread) may be writing while the control
    // thread stops the output, and must never see its own position move under it.
    readPos_.store(writePos_.load(std::memory_order_acquire), std::memory_order_release);
    startReadSize_.store(0, std::memory_order_relaxed);
    startupSilence_.store(true, std::memory_order_relaxed);
    fadeInPending_.store(false, std::memory_order_relaxed);
}

WebAudioRingBuffer::WebAudioRingBuffer(int capacity) : capacity_(std::max(capacity, 1)), storage_(zeroedStorage(capacity_)) {}

void WebAudioRingBuffer::write(const float* from, int count) {
    if (count <= 0) return;
    int64_t w = writePos_.load(std::memory_order_relaxed);
    if (count > capacity_) {
        w += count - capacity_;
        from += count - capacity_;
        count = capacity_;
    }
    copyIn(storage_.get(), capacity_, static_cast<int>(w % capacity_), from, count);
    writePos_.store(w + count, std::memory_order_release);
}

int WebAudioRingBuffer::read(float* into, int count) {
    const int64_t w = writePos_.load(std::memory_order_acquire);
    const int64_t r = readPos_.load(std::memory_order_relaxed);
    const int n = static_cast<int>(std::min<int64_t>(std::max<int64_t>(w - r, 0), std::max(count, 0)));
    if (n >= 1) copyOut(storage_.get(), capacity_, static_cast<int>(r % capacity_), into, n);
    readPos_.store(r + n, std::memory_order_release);
    return n;
}

int64_t WebAudioRingBuffer::available() const {
    return writePos_.load(std::memory_order_acquire) - readPos_.load(std::memory_order_acquire);
}

void WebAudioRingBuffer::reset() {
    // The web server's thread resets it on a client's connect while the demodulation thread
    // writes: only the reader's position moves.
    readPos_.store(writePos_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace bm
