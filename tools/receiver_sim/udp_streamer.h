#pragma once
// The simulator's data side: UDP sample streams in every framing of the receiver family, at a
// chosen rate, with a known sample pattern so a receiver's ring can be checked bit for bit.
// Packets are built by makePacket(); a send order lets tests drop, repeat and reorder them.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bm::sim {

enum class StreamFormat {
    native16Small,  // 0x8204, 128 samples
    native16Large,  // 0x8404, 256 samples
    native16Jumbo,  // 0x8000, 2048 samples
    vrt,            // VITA-49 data, vrtSamples per packet, TSI/TSF as configured
    interleaved4,   // 4-channel interleaved VITA-49, vrtSamples vectors per packet
};

struct StreamConfig {
    StreamFormat format = StreamFormat::native16Large;
    int vrtSamples = 512;  // samples (vectors) per VITA-49 packet
    unsigned tsi = 0;      // 0..3
    unsigned tsf = 1;      // 0..3; timestamps count samples from `firstTimestamp`
    bool classId = false;  // interleaved only
    uint64_t firstTimestamp = 1000;
    uint32_t streamId = 0x04000000;
    double sampleRate = 1e6;   // complex samples per second (per channel); 0 = as fast as possible
};

// Sample k of channel c (the known pattern).
inline int16_t patternI(int channel, int64_t k) { return static_cast<int16_t>(k * 7 + channel * 1000); }
inline int16_t patternQ(int channel, int64_t k) { return static_cast<int16_t>(~(k * 13) - channel * 333); }

int samplesPerPacket(const StreamConfig& config);
// Packet `index` (0-based) of the stream: samples index*spp … , sequence/count from index.
std::vector<uint8_t> makePacket(const StreamConfig& config, int64_t index);

class UdpStreamer {
public:
    explicit UdpStreamer(StreamConfig config) : config_(config) {}
    ~UdpStreamer() { stop(); }
    UdpStreamer(const UdpStreamer&) = delete;
    UdpStreamer& operator=(const UdpStreamer&) = delete;

    // Sends packets 0, 1, 2 … (or `order` when not empty) to 127.0.0.1:port, paced to the
    // sample rate; `packets` < 0 streams until stop(). `sourceAddress` picks the sending address
    // (a second loopback address plays another host). False when the socket cannot be made.
    bool start(uint16_t port, int64_t packets, std::vector<int64_t> order = {},
               const std::string& sourceAddress = "127.0.0.1");
    void stop();
    // Blocks until every packet is sent.
    void wait();
    int64_t packetsSent() const { return sent_.load(); }

private:
    StreamConfig config_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> sent_{0};
    int fd_ = -1;
};

}  // namespace bm::sim
