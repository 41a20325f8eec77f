#pragma once
// UDP sample intake of the network receivers and of external VITA-49 streams: one bound port,
// one real-time receive thread, packet checks, and the owned IQRingBuffer as its single writer.

#include "dsp/iq_ring_buffer.h"
#include "sources/network/udp_receive_socket.h"

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace bm {

struct ASCPPacketFormat;

class TesmerReceiver {
public:
    using ContextCallback =
        std::function<void(std::optional<double> frequency, std::optional<double> sampleRate, std::optional<double> gain)>;

    explicit TesmerReceiver(int64_t bufferCapacity = 128'000'000);
    ~TesmerReceiver();
    TesmerReceiver(const TesmerReceiver&) = delete;
    TesmerReceiver& operator=(const TesmerReceiver&) = delete;

    // Settable before start().
    uint16_t listenPort = 50000;
    bool expectVRT = false;
    bool genericVRTMode = false;
    // Receive buffer in bytes. The default takes any datagram, so a VITA-49 packet of any length
    // its header allows arrives whole; a smaller value drops longer datagrams as oversize.
    int maxPacketSize = kUdpReceiveBufferBytes;
    ContextCallback onVRTContext;
    // The connected device's address: once set, datagrams from any other address are counted
    // as foreign and dropped. The generic listener instead locks onto its first sender.
    std::optional<in_addr> deviceAddress;
    // Local address to bind (host order; 0 = every interface). The generic listener binds
    // its port alone (no SO_REUSEADDR), so no other program can share its packets.
    uint32_t listenAddress = 0;

    bool start();
    void stop();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // The last start() failed for want of a thread (else its socket could not be bound).
    bool threadRefused() const { return threadRefused_.load(); }
    // The port actually bound (listenPort, or the kernel's pick for port 0).
    uint16_t boundPort() const { return boundPort_.load(); }

    IQRingBuffer& ringBuffer() { return *ring_; }
    // The same ring for readers that must keep it alive while they run (recorders).
    std::shared_ptr<IQRingBuffer> sharedRingBuffer() const { return ring_; }

    int64_t duplicatePacketCount() const { return duplicatePacketCount_.load(std::memory_order_relaxed); }
    int64_t unknownFormatCount() const { return unknownFormatCount_.load(std::memory_order_relaxed); }
    int64_t sizeMismatchCount() const { return sizeMismatchCount_.load(std::memory_order_relaxed); }
    int64_t foreignPacketCount() const { return foreignPacketCount_.load(std::memory_order_relaxed); }
    int64_t totalBytesReceived() const { return totalBytesReceived_.load(std::memory_order_relaxed); }
    int64_t vrtTimestampErrors() const { return vrtTimestampErrors_.load(std::memory_order_relaxed); }
    bool vrtTimestampCheckEnabled() const { return vrtTimestampCheckEnabled_; }
    uint64_t expectedTimestampDelta() const { return expectedTimestampDelta_; }
    int receiveBufferBytes() const { return receiveBufferBytes_; }

    // Datagrams larger than maxPacketSize: cut short by the read, so counted and dropped.
    int64_t oversizeDatagramCount() const { return oversizeDatagramCount_.load(std::memory_order_relaxed); }

    // One datagram as the receive thread handles it; `from` null means "sender not known" and
    // skips the sender check. `datagramBytes`, when larger than `n`, is the datagram's real size
    // and marks it as cut short by the read. Public so tests can drive the checks without a
    // socket. Call only while the receiver is stopped (the thread is the single writer otherwise).
    void processDatagram(const uint8_t* data, std::size_t n, const sockaddr_in* from, std::size_t datagramBytes = 0);
    // Start-time resets without a socket (tests drive processDatagram after it).
    void resetForStart();
    // Any thread: the first packet to arrive after this call starts the packet count afresh, as
    // after start(). For a device that restarts its stream (and its count) while the receiver
    // runs, so the restart is not counted as lost packets. Call it while the device is not
    // sending: what the socket still holds of the old stream is discarded here, so no late
    // packet of it can take the restart in place of the new stream's first.
    void restartSequence();

private:
    void receiveLoop();
    void handleDatagram(const uint8_t* data, std::size_t n, const sockaddr_in* from, std::size_t datagramBytes);
    void applyRestart(uint64_t requests);
    bool senderAccepted(const sockaddr_in* from);
    void processNative(const uint8_t* data, std::size_t n);
    void processVRTData(const uint8_t* data, std::size_t n);
    void processContext(const uint8_t* data, std::size_t n);
    void checkTimestamp(uint64_t t, int samples);
    void writeSamples(const uint8_t* bytes, int64_t int16Count);
    void logStatsIfDue();

    std::shared_ptr<IQRingBuffer> ring_;
    int socketFD_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> threadRefused_{false};
    // Guards the descriptor between stop() and a drain on the thread that asks for a restart.
    std::mutex socketMutex_;
    std::atomic<uint64_t> restartRequests_{0};
    uint64_t restartsApplied_ = 0;  // receive thread
    std::atomic<uint16_t> boundPort_{0};
    int receiveBufferBytes_ = 0;

    uint16_t lastSequence_ = 0;
    bool firstPacket_ = true;
    uint8_t lastVRTCount_ = 0;
    bool firstVRTPacket_ = true;
    uint64_t lastVRTTimestamp_ = 0;
    bool vrtTimestampCheckEnabled_ = false;
    uint64_t expectedTimestampDelta_ = 0;
    uint64_t tsDeltaLearnCandidate_ = 0;
    int tsDeltaLearnCount_ = 0;
    bool diagnosticPrinted_ = false;
    int64_t lastStatsPacketCount_ = 0;
    const ASCPPacketFormat* cachedFormat_ = nullptr;
    uint16_t cachedFormatKey_ = 0;
    // Generic listener lock: the first sender and its data stream.
    std::optional<sockaddr_in> lockedSender_;
    std::optional<uint32_t> lockedStreamId_;

    std::atomic<int64_t> vrtTimestampErrors_{0};
    std::atomic<int64_t> unknownFormatCount_{0};
    std::atomic<int64_t> sizeMismatchCount_{0};
    std::atomic<int64_t> totalBytesReceived_{0};
    std::atomic<int64_t> duplicatePacketCount_{0};
    std::atomic<int64_t> foreignPacketCount_{0};
    std::atomic<int64_t> oversizeDatagramCount_{0};
    int64_t tsErrorsLogged_ = 0;
    std::vector<int16_t> alignScratch_;
};

}  // namespace bm
