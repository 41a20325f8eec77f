#pragma once
// IQ forwarding over UDP: the current source's samples, as they arrive, go to one destination as
// VITA-49 signal data packets, with a small context packet (centre frequency, sample rate, gain)
// before the first one, after every change and once a second. One socket and one thread per
// start; the ring is read through its forward cursor, so nothing else that reads it is disturbed.

#include "engine/service_control.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bm {

class IQRingBuffer;

// One packet format of iqForwardModes (state/forward_modes.h).
struct IQForwardMode {
    std::string_view name;
    int iqPairs;
    bool isFloat;
    int payloadBytes;
    int packetBytes;
};

inline constexpr std::array<IQForwardMode, 4> iqForwardModeTable{{
    {"VRT360-CS16LE", 360, false, 1440, 1456},
    {"VRT2048-CS16LE", 2048, false, 8192, 8208},
    {"VRT180-CF32LE", 180, true, 1440, 1456},
    {"VRT1024-CF32LE", 1024, true, 8192, 8208},
}};

// The row named `name`; any other name gives the first row.
const IQForwardMode& iqForwardMode(std::string_view name);

class IQForwarder final : public IQForwarderService {
public:
    static constexpr int contextPacketBytes = 32;
    static constexpr int dataHeaderBytes = 16;

    IQForwarder() = default;
    ~IQForwarder() override;
    IQForwarder(const IQForwarder&) = delete;
    IQForwarder& operator=(const IQForwarder&) = delete;

    // False, with a log line, when the destination is not a dotted IPv4 address with a port
    // 1 … 65535, when the socket cannot be made, or when the context values cannot be carried
    // (not finite, or frequency and rate not below 2^43); throws ThreadsRefused, nothing left
    // open, when its thread cannot be made. True (and nothing changed) while already running.
    bool start(IQRingBuffer& ring, const std::string& address, std::uint16_t port, const std::string& mode,
               double centerFrequency, double sampleRate, double gain);
    bool start(IQRingBuffer& ring, const std::string& address, std::uint16_t port, const std::string& mode,
               double centerFrequency, double sampleRate) override {
        return start(ring, address, port, mode, centerFrequency, sampleRate, 0.0);
    }
    void stop() override;
    // Main thread. Values given that differ from the stored ones replace them and make the next
    // context packet go out before the next data packet, with the change flag. Non-finite or
    // out-of-range values are ignored.
    void updateContext(std::optional<double> centerFrequency, std::optional<double> sampleRate,
                       std::optional<double> gain) override;

    bool running() const { return thread_.running(); }
    const IQForwardMode& mode() const { return *mode_; }
    // Data packets and their bytes the socket accepted since start; failed sends apart.
    std::int64_t packetsSent() const { return packetsSent_.load(std::memory_order_relaxed); }
    std::int64_t bytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }
    std::int64_t sendErrors() const { return sendErrors_.load(std::memory_order_relaxed); }
    std::int64_t packetCount() const override { return packetsSent(); }
    std::int64_t byteCount() const override { return bytesSent(); }

    // Packet builders (also used by the tests' expectations). `out` holds contextPacketBytes.
    static void buildContextPacket(std::span<std::uint8_t> out, std::uint8_t count, bool changed, double centerFreqHz,
                                   double sampleRateHz, double gainDb);
    static void buildDataHeader(std::span<std::uint8_t> out, std::uint8_t count, int payloadBytes,
                                std::uint64_t sampleCounter);

private:
    void forwardLoop(std::stop_token stop);
    bool sendPacket(std::span<const std::uint8_t> packet);

    const IQForwardMode* mode_ = &iqForwardModeTable[0];
    std::weak_ptr<IQRingBuffer> ringOwned_;
    IQRingBuffer* ring_ = nullptr;  // borrowed when the owner does not share it
    bool ringShared_ = false;
    sockaddr_in dest_{};
    std::string destText_;
    Fd socket_;
    NamedThread thread_;

    std::atomic<double> centerFreqHz_{0}, sampleRateHz_{0}, gainDb_{0};
    std::atomic<bool> contextNeeded_{true};
    std::atomic<std::int64_t> packetsSent_{0}, bytesSent_{0}, sendErrors_{0};
    std::uint8_t dataPacketCount_ = 0;  // forwarding thread only
    std::uint8_t ctxPacketCount_ = 0;
    std::uint64_t sampleCounter_ = 0;
};

}  // namespace bm
