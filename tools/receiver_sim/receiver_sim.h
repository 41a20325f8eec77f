#pragma once
// A stand-in for the maker's network receivers on the control side: it listens on TCP and
// answers the control protocol (device name, serial, frequency with read-back, rate, gain,
// packet mode and framing, start/stop streaming, keep-alive) like the real devices do. Tests
// run it in-process on port 0; `bm-receiver-sim` runs it for users without a receiver.
// Fault hooks let tests make it NAK, fall silent, close the connection or push unsolicited
// messages.

#include "receiver_sim/udp_streamer.h"
#include "sources/network/ascp_protocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bm {
class Fd;
class TcpListener;
}

namespace bm::sim {

enum class SimModel { tesmer, pavlix, wenhart, trummock };

// "tesmer", "pavlix", "wenhart", "trummock"; false for anything else.
bool parseSimModel(const std::string& text, SimModel& out);
const char* simModelName(SimModel model);

struct ReceiverSimConfig {
    SimModel model = SimModel::tesmer;
    std::string deviceName;  // empty: the model's own name
    std::string serialNumber = "SIM00001";
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the kernel picks one (tests)
    // Send UDP samples to the client that asked for streaming, on the control port's number,
    // carrying `signal` at the rate the client set.
    bool streamData = false;
    SignalConfig signal;
    // Multi-channel modes: channel c carries `signal` moved up by c * channelStepHz, so every
    // channel holds a signal of its own.
    double channelStepHz = 50e3;
    // 4-channel interleaved mode: vectors (one sample of each channel) per packet, 1 to
    // kMaxInterleavedVectors.
    int interleavedVectors = 512;
    // Tests: streams carry the known sample pattern of each channel instead of signals.
    bool knownPattern = false;
    // Tests: the 4-channel coherent streams start this many milliseconds apart (stream k k times
    // as late as stream 1), as on a host too busy to start them together.
    int channelStartStaggerMs = 0;
};

// The most vectors an interleaved packet of ours can carry: its 4-word header and the vectors
// within the largest IPv4 UDP datagram (65,507 bytes).
inline constexpr int kMaxInterleavedVectors = (65507 - 16) / 16;

// The signal channel `channel` of a multi-channel mode carries.
SignalConfig channelSignal(const ReceiverSimConfig& config, int channel);

// Item codes the simulator knows beyond the protocol table.
inline constexpr std::uint16_t kKeepaliveItem = 0x0005;
inline constexpr std::uint16_t kChannelModeItem = 0x0019;
inline constexpr std::uint16_t kAntennaPortItem = 0x0030;
inline constexpr std::uint16_t kRfFilterItem = 0x0044;
// What the simulator sends on its own (a status report of no interest to the clients).
inline constexpr std::uint16_t kUnsolicitedItem = 0x0009;

class ReceiverSim {
public:
    struct Snapshot {
        std::uint64_t frequencyHz = 0;
        std::uint32_t sampleRateHz = 0;
        int gainDb = 0;
        std::uint8_t gainChannel = 0;
        std::uint8_t frequencyChannel = 0;
        bool streaming = false;
        bool vrtFraming = false;
        std::uint8_t packetSizeCode = 0;
        int antennaPort = 0;
        // Channel mode the client set (item 0x0019): the 1/4-channel receiver's channel count
        // and flags (0x01 coherent, 0x02 interleaved); the other models' mode byte (6: 2-channel).
        std::uint8_t channelCount = 1;
        std::uint8_t channelFlags = 0;
        std::uint8_t channelMode = 0;
        int connectionsAccepted = 0;
        int openConnections = 0;
    };

    explicit ReceiverSim(ReceiverSimConfig config = {});
    ~ReceiverSim();
    ReceiverSim(const ReceiverSim&) = delete;
    ReceiverSim& operator=(const ReceiverSim&) = delete;

    // Binds and listens, then serves every connection on a thread of its own. False (logged)
    // when the address cannot be bound. A port the kernel picks (port 0) comes with the three
    // TCP ports above it held until stop(), so no other simulator on the host picks a port
    // whose data ports overlap these.
    bool start();
    // Closes every connection and joins every thread. Safe to call twice.
    void stop();
    std::uint16_t port() const { return port_; }
    const ReceiverSimConfig& config() const { return config_; }
    std::string deviceName() const;

    // Fault hooks; all safe from any thread while serving.
    void setNak(std::uint16_t item, bool on);        // answer the item with a header-only NAK
    void setSilent(std::uint16_t item, bool on);     // swallow the item, never answer it
    void setCloseOn(std::uint16_t item, bool on);    // close the connection when it arrives
    void setAnswering(bool on);                      // false: read everything, answer nothing
    void setBareAcks(bool on);                       // answer sets with the item code only
    void setReplyParamLimit(int bytes);              // cut answers' parameters (-1: whole)
    void setFrequencyErrorOnce(std::int64_t offsetHz);  // the next frequency set lands off
    void setUnsolicitedBeforeReply(int count);       // pushed before the next answer
    void setUnsolicitedOnConnect(int count);         // pushed right after each accept
    void setKeepaliveStatus(std::uint8_t status);
    void setTruncateNextReply(bool on);              // send only part of the next answer
    void setReplyDelay(std::uint16_t item, int ms);  // answer the item only after `ms`
    void dropConnections();                          // close every open connection now
    void stallStreams();                             // end every UDP stream, keep the connections
    void nakEverything();                            // every request gets a NAK

    // Requests that arrived while an earlier one on the same connection was still unanswered
    // (a client that does not wait for its replies).
    int overlappedRequests() const;
    // UDP packets sent to clients so far.
    std::int64_t packetsStreamed() const;

    Snapshot snapshot() const;
    // Every complete message received, in order, on every connection, and when each arrived.
    std::vector<Bytes> received() const;
    std::vector<std::chrono::steady_clock::time_point> receivedTimes() const;
    // How many messages with this item arrived.
    int count(std::uint16_t item) const;
    void clearReceived();

private:
    struct Connection;
    void acceptLoop();
    void serve(Connection& c);
    void startStream(Connection& c);
    void stopStream(Connection& c);
    // Returns the messages to send back for one request; empty when nothing is answered.
    std::vector<Bytes> handle(std::uint16_t item, std::uint8_t type, const Bytes& params, bool& close);
    Bytes reply(std::uint16_t item, const Bytes& params) const;
    Bytes limited(const Bytes& params) const;

    ReceiverSimConfig config_;
    std::uint16_t port_ = 0;
    std::unique_ptr<TcpListener> listener_;
    std::vector<Fd> reservedPorts_;  // TCP, the ports above a kernel-picked control port
    std::atomic<bool> running_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;  // guards everything below
    std::vector<std::unique_ptr<Connection>> connections_;
    Snapshot state_;
    std::set<std::uint16_t> nak_, silent_, closeOn_;
    bool answering_ = true;
    bool bareAcks_ = false;
    int replyParamLimit_ = -1;
    std::int64_t frequencyErrorOnce_ = 0;
    int unsolicitedBeforeReply_ = 0;
    int unsolicitedOnConnect_ = 0;
    std::uint8_t keepaliveStatus_ = 0x01;
    bool truncateNextReply_ = false;
    std::map<std::uint16_t, int> replyDelayMs_;
    int overlapped_ = 0;
    std::int64_t streamedBefore_ = 0;  // packets of streams already ended
    std::vector<Bytes> received_;
    std::vector<std::chrono::steady_clock::time_point> receivedAt_;
    std::map<std::uint16_t, int> counts_;
};

}  // namespace bm::sim
