#pragma once
// Rings of mono Float audio between the demodulation thread (the one producer) and a consumer:
// AudioRingBuffer feeds the audio device's render callback (silent until it holds its target
// fill, half the ring, and half a device buffer more, so playback starts at the latency the rate
// lock keeps; fade-in after a
// start or an overflow; shortfalls zero-filled and counted, overflows counted); WebAudioRingBuffer
// feeds the web server's audio stream at the demodulator's rate. Neither takes a lock.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

namespace bm {

class AudioRingBuffer {
public:
    explicit AudioRingBuffer(int capacity = 9600);

    // Producer. A write longer than the ring keeps only its newest `capacity` samples. Samples
    // it drops after playback started are counted as an overflow.
    void write(const float* from, int count);
    // Consumer (render callback): fills exactly `count` samples; returns how many were audio.
    // Never blocks or allocates. The first read that finds the target fill and half its own
    // count starts playback; a consumer that started late finds more, and the oldest are
    // skipped down to that.
    int read(float* into, int count);
    int available() const;
    // Empties the ring and re-arms the prefill; counters keep their values. Safe while the
    // producer writes; not while the consumer reads.
    void reset();

    int capacity() const { return capacity_; }
    // The fill the rate lock holds and playback starts at: half the ring.
    int targetFill() const { return capacity_ / 2; }
    int64_t underrunEvents() const { return underrunEvents_.load(std::memory_order_relaxed); }
    int64_t fullStarveEvents() const { return fullStarveEvents_.load(std::memory_order_relaxed); }
    int64_t starvedSamples() const { return starvedSamples_.load(std::memory_order_relaxed); }
    // Writes that found no room for all their samples, and the unplayed samples they dropped.
    int64_t overflowEvents() const { return overflowEvents_.load(std::memory_order_relaxed); }
    int64_t droppedSamples() const { return droppedSamples_.load(std::memory_order_relaxed); }
    int64_t minAvailable() const { return minAvailable_.load(std::memory_order_relaxed); }
    void resetMinAvailable() { minAvailable_.store(std::numeric_limits<int64_t>::max(), std::memory_order_relaxed); }
    bool startupSilence() const { return startupSilence_.load(std::memory_order_relaxed); }
    // The size of the read that started playback: the device's buffer, 0 before the start.
    int startReadSize() const { return startReadSize_.load(std::memory_order_relaxed); }
    int64_t writePosition() const { return writePos_.load(std::memory_order_acquire); }
    int64_t readPosition() const { return readPos_.load(std::memory_order_acquire); }

private:
    const int capacity_;
    // Relaxed atomics: on an overflow the producer may overwrite samples the render callback
    // is copying; that costs a glitch the fade-in covers, never undefined behaviour.
    std::unique_ptr<std::atomic<float>[]> storage_;
    std::atomic<int64_t> writePos_{0};
    std::atomic<int64_t> readPos_{0};
    std::atomic<int64_t> underrunEvents_{0};
    std::atomic<int64_t> fullStarveEvents_{0};
    std::atomic<int64_t> starvedSamples_{0};
    std::atomic<int64_t> overflowEvents_{0};
    std::atomic<int64_t> droppedSamples_{0};
    std::atomic<int64_t> minAvailable_{std::numeric_limits<int64_t>::max()};
    std::atomic<bool> startupSilence_{true};
    std::atomic<bool> fadeInPending_{false};
    std::atomic<int> startReadSize_{0};
};

class WebAudioRingBuffer {
public:
    explicit WebAudioRingBuffer(int capacity = 96000);

    // Producer: never moves the read position (a slow reader finds overwritten samples).
    // A write longer than the ring keeps its newest `capacity` samples.
    void write(const float* from, int count);
    int read(float* into, int count);
    int64_t available() const;
    // Empties the ring (the reader's side); safe while the producer writes.
    void reset();

    int capacity() const { return capacity_; }
    double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
    void setSampleRate(double rate) { sampleRate_.store(rate, std::memory_order_relaxed); }

private:
    const int capacity_;
    std::unique_ptr<std::atomic<float>[]> storage_;  // reader may overlap an overwrite
    std::atomic<int64_t> writePos_{0};
    std::atomic<int64_t> readPos_{0};
    std::atomic<double> sampleRate_{8000.0};
};

}  // namespace bm
