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
};

}  // namespace bm
