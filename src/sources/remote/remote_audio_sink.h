#pragma once
// Where the remote receiver's audio goes: a 48 kHz single-producer ring that a device drains.

#include <cstdint>

namespace bm {

class RemoteAudioSink {
public:
    virtual ~RemoteAudioSink() = default;
    virtual std::int64_t capacity() const = 0;
    virtual std::int64_t available() const = 0;  // samples not yet played
    virtual void write(const float* samples, std::int64_t count) = 0;
    // Fractional correction of the producer's resampling ratio that holds the ring at its
    // target fill against the drift between the server's clock and the device's (positive:
    // the ring runs full, make fewer samples). Read on the writing thread.
    virtual double rateCorrection() const { return 0.0; }
};

}  // namespace bm
