#pragma once
// One statistics refresh of a receiver source, as the engine's poller reads it from the
// source's client or ring. Plain values only, so the state needs no receiver code.

#include <array>
#include <cstdint>

namespace bm {

struct SourceStatsSnapshot {
    std::int64_t packetsReceived = 0;
    std::int64_t packetsDropped = 0;
    std::int64_t samplesReceived = 0;
    // Ring overflows; for the RTL-SDR the connection's short reads, which it counts here.
    std::int64_t overflowCount = 0;
    std::int64_t gapsSkipped = 0;
    // Peak absolute 16-bit sample value since the previous refresh (0 … 32767).
    std::int64_t adcPeakRaw = 0;
    // 4-channel coherent mode, one entry per channel.
    std::array<std::int64_t, 4> channelPacketsReceived{};
    std::array<std::int64_t, 4> channelPacketsDropped{};
    // HF receiver.
    std::int64_t usbErrors = 0;
    double inputRateMSps = 0;
    std::int64_t maxBacklog = 0;
    // Remote receiver.
    std::int64_t audioPackets = 0;
    std::int64_t spectrumPackets = 0;
};

}  // namespace bm
