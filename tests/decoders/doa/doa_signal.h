#pragma once
// Test signals for direction finding: a plane wave on the four-element circular array, written
// into four channel rings block by block as a coherent four-channel receiver would.

#include "decoders/doa/array_model.h"
#include "dsp/iq_ring_buffer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace bmtest {

struct PlaneWave {
    double azimuthDeg = 120;
    double radiusWavelengths = 0.33;
    bm::DOAScanMode mode = bm::DOAScanMode::azimuthOnly;
    double toneHz = 5000;       // relative to the centre frequency
    double sampleRate = 2e6;
    double amplitude = 8000;    // of 32767
    double noise = 50;          // uniform ± this, per I and Q

    // Block `index` (4096 samples) of channel k, as int16 I/Q.
    std::vector<int16_t> block(int k, int64_t index, int blockSize = 4096) const {
        std::minstd_rand rng(static_cast<unsigned>(1 + k * 100003 + index));
        std::uniform_real_distribution<double> u(-noise, noise);
        const double phase = bm::doa::elementPhase(k, azimuthDeg * std::numbers::pi / 180, radiusWavelengths, mode);
        std::vector<int16_t> out(2 * static_cast<size_t>(blockSize));
        for (int n = 0; n < blockSize; ++n) {
            const double t = static_cast<double>(index * blockSize + n) / sampleRate;
            const double a = 2 * std::numbers::pi * toneHz * t + phase;
            out[2 * n] = static_cast<int16_t>(std::lround(amplitude * std::cos(a) + u(rng)));
            out[2 * n + 1] = static_cast<int16_t>(std::lround(amplitude * std::sin(a) + u(rng)));
        }
        return out;
    }
};

inline std::vector<std::shared_ptr<bm::IQRingBuffer>> makeRings(int64_t capacity = 1 << 18) {
    std::vector<std::shared_ptr<bm::IQRingBuffer>> rings;
    for (int k = 0; k < 4; ++k) rings.push_back(std::make_shared<bm::IQRingBuffer>(capacity));
    return rings;
}

inline void writeBlock(bm::IQRingBuffer& ring, const std::vector<int16_t>& block) {
    ring.writeIQ(block.data(), static_cast<int64_t>(block.size()));
}

// Writes the same block (a whole number of tone cycles, so every block continues the last) to
// the four rings in step until stopped.
class PlaneWaveFeeder {
public:
    PlaneWaveFeeder(std::vector<std::shared_ptr<bm::IQRingBuffer>> rings, const PlaneWave& wave) : rings_(rings) {
        for (int k = 0; k < 4; ++k) blocks_.push_back(wave.block(k, 0));
        thread_ = std::thread([this] {
            while (!stop_) {
                for (int k = 0; k < 4; ++k) writeBlock(*rings_[k], blocks_[k]);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~PlaneWaveFeeder() {
        stop_ = true;
        thread_.join();
    }
    PlaneWaveFeeder(const PlaneWaveFeeder&) = delete;
    PlaneWaveFeeder& operator=(const PlaneWaveFeeder&) = delete;

private:
    std::vector<std::shared_ptr<bm::IQRingBuffer>> rings_;
    std::vector<std::vector<int16_t>> blocks_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bmtest
