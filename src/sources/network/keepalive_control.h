#pragma once
// What the two keep-alive control clients (compact model, single/2-channel model) share: the
// set commands with read-back, start/stop of streaming, and a keep-alive request once a second
// on the client's own serial queue. Three misses in a row close the connection and set
// error("Connection lost"), which reaches the state observer, so the source's state cannot
// stay "streaming" on a dead link. A NAK fails the command that drew it.

#include "sources/network/control_channel.h"

#include "platform/dispatch.h"

#include <atomic>
#include <mutex>

namespace bm {

class KeepaliveControl {
public:
    KeepaliveControl(ControlStyle style, const Clock& clock, ControlTimeouts timeouts);
    ~KeepaliveControl();
    KeepaliveControl(const KeepaliveControl&) = delete;
    KeepaliveControl& operator=(const KeepaliveControl&) = delete;

    // True when the keep-alive's queue has its thread (a connect asks this first).
    bool threadsReady() { return keepaliveQueue_.ready(); }

    // Closes an open connection first (and ends its keep-alive), then connects.
    bool connect(const std::string& ip, std::uint16_t port);
    // Ends the keep-alive, then closes the connection.
    void disconnect();

    std::uint64_t setFrequency(std::uint64_t hz, std::uint8_t channelId);
    std::uint32_t setSampleRate(std::uint32_t hz);
    // Sends db clamped to -128...127; true when the device accepted it.
    bool setGain(int db, std::uint8_t channelId);
    bool setAntennaPort(int port);
    bool setPacketSize(bool large);
    bool startStreaming();
    bool stopStreaming();

    void startKeepalive();
    void stopKeepalive();
    bool keepaliveRunning() const;

    // The locked exchange: the reply's parameters, or nothing (no reply, NAK, failure).
    std::optional<Bytes> sendAndReceive(std::uint16_t ci, const Bytes& params, std::uint8_t msgType);

    std::uint8_t lastStatusByte() const { return lastStatusByte_.load(); }
    int keepaliveMissCount() const { return keepaliveMissCount_.load(); }
    // Keep-alive ticks that have run to the end (diagnostics and tests).
    std::uint64_t keepaliveTicks() const { return keepaliveTicks_.load(); }

    ControlChannel channel;

    static constexpr std::uint16_t keepaliveItem = 0x0005;
    static constexpr std::uint16_t antennaPortItem = 0x0030;

private:
    void tick();
    void runTick();
    void cancelTimer();

    SerialQueue keepaliveQueue_;
    mutable std::mutex timerMutex_;  // guards the timer object, never held while it is cancelled
    RepeatingTimer keepaliveTimer_;
    std::atomic<std::uint8_t> lastStatusByte_{0};
    std::atomic<int> keepaliveMissCount_{0};
    std::atomic<std::uint64_t> keepaliveTicks_{0};
};

}  // namespace bm
