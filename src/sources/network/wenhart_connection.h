#pragma once
// Control client of the compact network receiver (also drives the Trummock model): rate,
// frequency, gain, antenna port, packet size, streaming and the 1 Hz keep-alive.

#include "sources/network/keepalive_control.h"

namespace bm {

class WenhartConnection {
public:
    explicit WenhartConnection(const Clock& clock = Clock::real(), ControlTimeouts timeouts = {})
        : core_(ControlStyle::wenhart, clock, timeouts) {}

    bool connect(const std::string& ip, std::uint16_t port) { return core_.connect(ip, port); }
    // True when the thread its commands run on could be had (a connect asks this first).
    bool threadsReady() { return core_.threadsReady(); }
    // Which of the two models this client drives now: its log lines carry that model's name.
    void setTrummock(bool trummock) { core_.channel.setPrefix(trummock ? "Trummock: " : "Wenhart: "); }
    void disconnect() { core_.disconnect(); }
    // Wakes an exchange blocked on the device; the next disconnect() closes the socket.
    void interrupt() { core_.channel.interrupt(); }
    bool isConnected() const { return core_.channel.isConnected(); }
    // The device closed the control connection (seen without an exchange).
    bool peerClosed() const { return core_.channel.peerClosed(); }
    void flushReceiveBuffer() { core_.channel.flushReceiveBuffer(); }
    void drainUnsolicited() { core_.channel.drainUnsolicited(); }
    void queryDeviceInfo() { core_.channel.queryDeviceInfo(); }
    std::uint64_t queryFrequency() { return core_.channel.queryFrequency(); }
    std::uint32_t querySampleRate() { return core_.channel.querySampleRate(); }

    std::uint64_t setFrequency(std::uint64_t hz) { return core_.setFrequency(hz, 0); }
    std::uint32_t setSampleRate(std::uint32_t hz) { return core_.setSampleRate(hz); }
    bool setGain(int db) { return core_.setGain(db, 0); }
    bool setAntennaPort(int port) { return core_.setAntennaPort(port); }
    bool setPacketSize(bool large) { return core_.setPacketSize(large); }
    bool startStreaming() { return core_.startStreaming(); }
    bool stopStreaming() { return core_.stopStreaming(); }
    void startKeepalive() { core_.startKeepalive(); }
    void stopKeepalive() { core_.stopKeepalive(); }
    bool keepaliveRunning() const { return core_.keepaliveRunning(); }

    // Nothing at all came back to the last request (the device is silent, not refusing).
    bool lastExchangeUnanswered() const { return core_.channel.lastExchangeUnanswered(); }
    TesmerConnectionState state() const { return core_.channel.state(); }
    void setStateObserver(ControlChannel::StateObserver o) { core_.channel.setStateObserver(std::move(o)); }
    std::string deviceName() const { return core_.channel.deviceName(); }
    std::string serialNumber() const { return core_.channel.serialNumber(); }
    std::uint64_t actualFrequency() const { return core_.channel.actualFrequency.load(); }
    std::uint32_t actualSampleRate() const { return core_.channel.actualSampleRate.load(); }
    int actualGain() const { return core_.channel.actualGain.load(); }
    std::uint8_t lastStatusByte() const { return core_.lastStatusByte(); }
    int keepaliveMissCount() const { return core_.keepaliveMissCount(); }
    std::uint64_t keepaliveTicks() const { return core_.keepaliveTicks(); }

private:
    KeepaliveControl core_;
};

}  // namespace bm
