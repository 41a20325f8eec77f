#pragma once
// Control client of the 1- and 4-channel receiver family: rate, frequency (40-bit and the
// 500 MHz NCO's 64-bit phase form), gain steps, packet mode and start/stop of the UDP stream.
// Exchanges are serialised per instance, so the engine's worker, the poller and the stop path
// may call it from different threads.

#include "sources/network/control_channel.h"

namespace bm {

class TesmerConnection {
public:
    explicit TesmerConnection(ControlTimeouts timeouts = {});

    bool connect(const std::string& ip, std::uint16_t port) { return channel_.connect(ip, port); }
    void disconnect() { channel_.disconnect(); }
    // Wakes an exchange blocked on the device; the next disconnect() closes the socket.
    void interrupt() { channel_.interrupt(); }
    bool isConnected() const { return channel_.isConnected(); }
    // The device closed the control connection (seen without an exchange).
    bool peerClosed() const { return channel_.peerClosed(); }
    void flushReceiveBuffer() { channel_.flushReceiveBuffer(); }
    void drainUnsolicited() { channel_.drainUnsolicited(); }
    void queryDeviceInfo() { channel_.queryDeviceInfo(); }
    std::uint64_t queryFrequency() { return channel_.queryFrequency(); }
    std::uint32_t querySampleRate() { return channel_.querySampleRate(); }

    // The frequency now in force (confirmed, or as sent when the reply does not carry it), 0
    // on failure or NAK.
    std::uint64_t setFrequency(std::uint64_t hz);
    // Tunes through the NCO phase increment; falls back to setFrequency when the device gives
    // no reply or refuses the item. Returns the frequency in force, 0 on failure.
    double setFrequency64(double hz);
    std::uint32_t setSampleRate(std::uint32_t hz);
    // Sends the gain snapped to 0/-10/-20/-30 dB; true when the device accepted it.
    bool setGain(int db);
    bool startStreaming(TesmerPacketMode packetMode, bool basicMode);
    // True when the device acknowledged the stop (a NAK is a failure).
    bool stopStreaming();
    // One prebuilt message and its reply: a reply (with its parameters), a NAK, or none.
    ControlReply sendRawCommand(const Bytes& message);

    // Nothing at all came back to the last request (the device is silent, not refusing).
    bool lastExchangeUnanswered() const { return channel_.lastExchangeUnanswered(); }
    TesmerConnectionState state() const { return channel_.state(); }
    void setStateObserver(ControlChannel::StateObserver o) { channel_.setStateObserver(std::move(o)); }
    std::string deviceName() const { return channel_.deviceName(); }
    std::string serialNumber() const { return channel_.serialNumber(); }
    std::uint64_t actualFrequency() const { return channel_.actualFrequency.load(); }
    std::uint32_t actualSampleRate() const { return channel_.actualSampleRate.load(); }
    int actualGain() const { return channel_.actualGain.load(); }

private:
    ControlReply send(const Bytes& message);
    static std::string lengthText(const ControlReply& r);

    ControlChannel channel_;
};

}  // namespace bm
