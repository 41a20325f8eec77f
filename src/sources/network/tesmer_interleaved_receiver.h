#pragma once
// The 4-channel interleaved VITA-49 stream: one port, one real-time thread, each packet split
// into four channel rings (the thread is the single writer of all four).

#include "dsp/iq_ring_buffer.h"
#include "sources/network/udp_receive_socket.h"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace bm {

struct InterleavedStats {
    int64_t packetsReceived = 0;
    int64_t packetsDropped = 0;
    int64_t samplesPerChannel = 0;
    int64_t overflowCount = 0;
    std::vector<int16_t> adcPeakRaw = {0, 0, 0, 0};
    bool isReceiving = false;
    uint64_t lastTimestamp = 0;
};

class TesmerInterleavedReceiver {
public:
    static constexpr uint32_t interleavedStreamID = 0x04000000;
    // The receive buffer holds any UDP datagram (IPv4 carries at most 65,507 bytes), so the
    // staging holds every vector of the longest packet: a 2-word header and 16-byte vectors.
    static constexpr std::size_t maxDatagramBytes = kUdpReceiveBufferBytes;
    static constexpr int maxVectorsPerPacket = static_cast<int>((maxDatagramBytes - 8) / 16);
    static constexpr int stagingCapacity = 2 * maxVectorsPerPacket;

    // The splitting handles exactly four channels.
    explicit TesmerInterleavedReceiver(int channelCount = 4, int64_t bufferCapacity = 16'000'000);
    ~TesmerInterleavedReceiver();
    TesmerInterleavedReceiver(const TesmerInterleavedReceiver&) = delete;
    TesmerInterleavedReceiver& operator=(const TesmerInterleavedReceiver&) = delete;

    uint16_t listenPort = 50000;
    // The connected device: datagrams from other addresses are counted as foreign and dropped.
    std::optional<in_addr> deviceAddress;

    bool start();
    void stop();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // The last start() failed for want of a thread (else its socket could not be bound).
    bool threadRefused() const { return threadRefused_.load(); }
    uint16_t boundPort() const { return boundPort_.load(); }

    int channelCount() const { return channelCount_; }
    IQRingBuffer& channelBuffer(int channel) { return *channelBuffers_[static_cast<std::size_t>(channel)]; }

    InterleavedStats getStats();
    void resetDropCounter();

    std::atomic<int64_t> packetsReceived{0};
    std::atomic<int64_t> packetsDropped{0};
    int64_t duplicatePacketCount() const { return duplicatePacketCount_.load(std::memory_order_relaxed); }
    int64_t unknownFormatCount() const { return unknownFormatCount_.load(std::memory_order_relaxed); }
    int64_t sizeMismatchCount() const { return sizeMismatchCount_.load(std::memory_order_relaxed); }
    int64_t foreignPacketCount() const { return foreignPacketCount_.load(std::memory_order_relaxed); }
    int64_t vrtTimestampErrors() const { return vrtTimestampErrors_.load(std::memory_order_relaxed); }
    int headerBytes() const { return headerBytes_; }

    // Datagrams larger than the receive buffer (maxDatagramBytes): cut short by the read, so
    // counted and dropped.
    int64_t oversizeDatagramCount() const { return oversizeDatagramCount_.load(std::memory_order_relaxed); }

    // One datagram as the receive thread handles it (tests; only while stopped). `from` null
    // skips the sender check. `datagramBytes`, when larger than `n`, is the datagram's real size
    // and marks it as cut short by the read.
    void processDatagram(const uint8_t* data, std::size_t n, const sockaddr_in* from, std::size_t datagramBytes = 0);
    void resetForStart();

private:
    void receiveLoop();

    int channelCount_;
    std::vector<std::unique_ptr<IQRingBuffer>> channelBuffers_;
    std::array<std::vector<int16_t>, 4> staging_;
    int socketFD_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> threadRefused_{false};
    std::atomic<uint16_t> boundPort_{0};

    uint8_t lastVRTCount_ = 0;
    bool firstVRTPacket_ = true;
    std::atomic<uint64_t> lastVRTTimestamp_{0};
    bool vrtTimestampCheckEnabled_ = false;
    uint64_t expectedTimestampDelta_ = 0;
    std::array<std::atomic<int16_t>, 4> adcPeak_{};
    int64_t lastStatsPacketCount_ = 0;
    int headerBytes_ = 0;
    int64_t formatLogCount_ = 0;
    std::atomic<int64_t> vrtTimestampErrors_{0};
    std::atomic<int64_t> totalBytesReceived_{0};
    std::atomic<int64_t> unknownFormatCount_{0};
    std::atomic<int64_t> sizeMismatchCount_{0};
    std::atomic<int64_t> duplicatePacketCount_{0};
    std::atomic<int64_t> foreignPacketCount_{0};
    std::atomic<int64_t> oversizeDatagramCount_{0};
};

}  // namespace bm
