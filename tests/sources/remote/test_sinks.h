#pragma once
// Audio sinks for the client tests.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "sources/remote/remote_audio_sink.h"

namespace bmtest {

// A ring that nobody drains: fills up and then has no room. Fails the test if a write would
// overrun it. Written by the client's receive thread: the test reads the fill through fill().
class FullingRing : public bm::RemoteAudioSink {
public:
    explicit FullingRing(std::int64_t capacity) : capacity_(capacity) {}
    std::int64_t capacity() const override { return capacity_; }
    std::int64_t available() const override { return fill_.load(); }
    void write(const float*, std::int64_t count) override {
        EXPECT_LE(fill_.load() + count, capacity_) << "write past the ring";
        EXPECT_GT(count, 0);
        fill_ += count;
    }
    std::int64_t fill() const { return fill_.load(); }
    void empty() { fill_ = 0; }

private:
    std::atomic<std::int64_t> fill_{0};
    std::int64_t capacity_;
};

// A device that plays everything at once: keeps the samples, always has room.
class CollectingSink : public bm::RemoteAudioSink {
public:
    std::int64_t capacity() const override { return 9600; }
    std::int64_t available() const override { return 0; }
    void write(const float* samples, std::int64_t count) override {
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), samples, samples + count);
        total_ += count;
    }
    std::int64_t total() const { return total_.load(); }
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::atomic<std::int64_t> total_{0};
};

}  // namespace bmtest
