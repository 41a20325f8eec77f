#pragma once
// PlutoSDR receiver back-end. Talks to the device's IIO daemon in its plain-text protocol over
// TCP (no libiio): a control connection for attributes (rate, FIR, LO, gain) and a stream
// connection on which a thread requests sample buffers and copies them into the ring.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dsp/iq_ring_buffer.h"
#include "platform/dispatch.h"
#include "sources/devices/pluto_sdr_config.h"

namespace bm {

class PlutoSDRClient {
public:
    // Bounds on what the device may announce; anything larger fails the operation.
    static constexpr std::int64_t maxContextBytes = 4 * 1024 * 1024;
    static constexpr std::int64_t maxAttributeBytes = 1024 * 1024;
    static constexpr int readBufSamplesDefault = 16384;
    static constexpr int readBufBytesDefault = 65536;

    explicit PlutoSDRClient(std::int64_t bufferCapacity);
    ~PlutoSDRClient();
    // True when the control queue has its thread (a connect asks this first).
    bool threadsReady() { return controlQueue_.ready(); }
    PlutoSDRClient(const PlutoSDRClient&) = delete;
    PlutoSDRClient& operator=(const PlutoSDRClient&) = delete;

    bool isConnected() const { return controlFD_.load() >= 0; }
    bool connect(const std::string& ip, std::uint16_t port = PlutoSDRConfig::defaultPort);
    void disconnect();

    // Radio settings; each blocks for the device's answer (up to 2 s per exchange).
    bool setFrequency(std::uint64_t hz);
    bool setRFBandwidth(std::uint32_t hz);
    bool setGain(int db);
    bool setGainMode(const std::string& mode);
    bool setRFPort(const std::string& port = "A_BALANCED");
    bool powerDownTX();
    std::optional<std::uint64_t> queryFrequency();

    // Gain changes from the user interface: done on the client's own control queue so the
    // caller never waits for the device. The latest request wins; `done` runs on that queue.
    void setGainAsync(int db, std::function<void(bool)> done = {});
    void setGainModeAsync(std::string mode, std::function<void(bool)> done = {});
    // Waits until the queued control requests have run (tests, shutdown).
    void syncControlQueue() { controlQueue_.sync(); }

    bool setSampleRate(std::uint32_t hz);
    std::optional<std::uint32_t> querySampleRate();
    void setFIREnabled(bool on);

    // False when the device refuses; throws ThreadsRefused, the stream undone, when no thread
    // could be made for it.
    bool startStreaming(std::uint32_t sampleRate);
    void stopStreaming();
    // True once the stream thread has ended by itself (device gone, reopen failed) while
    // streaming was still wanted. The handler, if set, runs once on the stream thread then.
    bool streamEnded() const { return streamEnded_.load(); }
    void setStreamEndedHandler(std::function<void()> handler);

    // The ring is shared: a recorder or decoder on another thread may hold it past a disconnect.
    IQRingBuffer& ringBuffer() { return *ringBuffer_; }
    std::uint64_t actualFrequency() const { return actualFrequency_.load(); }
    std::uint32_t actualSampleRate() const { return actualSampleRate_.load(); }
    std::string phyDevice() const;
    std::string cfDevice() const;
    std::string deviceName() const;
    std::int64_t chunksReceived() const { return chunksReceived_.load(); }
    std::int64_t readErrors() const { return readErrors_.load(); }
    bool isStreaming() const { return streamRunning_.load(); }

    // Protocol primitives.
    std::optional<int> tcpConnect(const std::string& ip, std::uint16_t port, const std::string& label);
    // Reads take one deadline per exchange; the one-argument forms give a reply 2 s.
    static std::optional<std::string> recvLine(int fd);
    static std::optional<std::string> recvLine(int fd, std::chrono::steady_clock::time_point deadline);
    static std::optional<std::int64_t> recvInteger(int fd);
    bool verifyVersion(int fd);
    bool parseDeviceContext();
    std::optional<std::string> readChannelAttr(const std::string& channel, bool isOutput, const std::string& attribute);
    bool writeChannelAttr(const std::string& channel, bool isOutput, const std::string& attribute,
                          const std::string& value);
    std::optional<std::string> readDeviceAttr(const std::string& device, const std::string& attribute);
    bool writeDeviceAttr(const std::string& device, const std::string& attribute, const std::string& value);
    bool writeDeviceAttrRaw(const std::string& device, const std::string& attribute, std::span<const std::byte> data);

private:
    std::optional<std::string> readAttr(const std::string& command, const std::string& attribute, bool channelForm);
    bool writeAttr(const std::string& command, const std::string& logCommand, const std::string& failPrefix,
                   const std::string& attribute, const std::string& value);
    std::optional<std::string> contextDeviceName(bool phy) const;
    bool openStream(int fd, const char* prefix);
    void closeControlFd(bool sayExit);
    void streamLoop();
    bool reopenStream(int& consecutiveErrors, bool& showFirst);

    std::atomic<int> controlFD_{-1};
    std::atomic<int> streamFD_{-1};
    std::thread streamThread_;
    std::atomic<bool> streamRunning_{false};
    std::atomic<bool> streamEnded_{false};
    std::string connectedIP_;
    std::uint16_t connectedPort_ = 0;
    std::mutex controlLock_;
    std::mutex controlFdLock_;  // never held across I/O: guards the descriptor's close against a shutdown
    std::mutex streamFdLock_;  // between a reopen on the stream thread and stopStreaming
    mutable std::mutex namesLock_;
    std::string deviceName_;
    std::string phyDevice_;
    std::string cfDevice_;
    std::atomic<std::uint64_t> actualFrequency_{0};
    std::atomic<std::uint32_t> actualSampleRate_{0};
    const std::shared_ptr<IQRingBuffer> ringBuffer_;
    std::atomic<std::int64_t> chunksReceived_{0};
    std::atomic<std::int64_t> readErrors_{0};
    int readBufSamples_ = readBufSamplesDefault;
    int readBufBytes_ = readBufBytesDefault;
    std::vector<std::byte> recvBuffer_;
    std::function<void()> streamEndedHandler_;

    std::mutex pendingLock_;
    std::optional<int> pendingGain_;
    std::optional<std::string> pendingGainMode_;
    SerialQueue controlQueue_{"PlutoSDR control"};
};

}  // namespace bm
