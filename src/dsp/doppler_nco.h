#pragma once
// Removes a frequency offset that may change linearly with time (a satellite's Doppler shift)
// from blocks of complex samples, keeping its phase from block to block.

#include <atomic>
#include <cstdint>

namespace bm {

class DopplerNCO {
public:
    DopplerNCO() = default;

    // Rotates `complexSamples` interleaved I/Q pairs in place by e^(-jφ): a component at
    // +frequencyHz moves to 0 Hz; the frequency ramps by rateHzPerSec [Hz/s] within the block.
    // Nothing happens when both are 0 or sampleRate [samples/s] is not above 0.
    void apply(float* buffer, int64_t complexSamples, double sampleRate, double frequencyHz,
               double rateHzPerSec);

    // Owning thread.
    double savePhase() const { return phase; }
    void restorePhase(double p) { phase = p; }
    void resetPhase() { phase = 0.0; }
    // Any thread: the phase restarts from 0 at the start of the next apply().
    void requestResetPhase() { resetRequested_.store(true, std::memory_order_release); }

private:
    double phase = 0.0;  // [rad]
    std::atomic<bool> resetRequested_{false};
};

}  // namespace bm
