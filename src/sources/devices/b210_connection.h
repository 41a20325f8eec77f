#pragma once
// USRP B210 through UHD's C interface: discovery, connect, clock and time source, rate with
// analog bandwidth and LO offset, tuning, gain, optional 1PPS alignment, and a receive thread
// that copies 16-bit I/Q into the source's ring. Control calls park the receive thread so they
// never wait behind back-to-back receives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dsp/iq_ring_buffer.h"
#include "sources/devices/b210_config.h"
#include "sources/devices/uhd_library.h"

namespace bm {

struct B210DiscoveredDevice {
    std::string id;
    std::string serial;
    std::string name;
    std::string type;
    std::string fullArgs;
};

class B210Connection {
public:
    static std::vector<B210DiscoveredDevice> findDevices(UHDLibrary& uhd = UHDLibrary::shared());
    // "serial=<serial>" for a plain alphanumeric serial; nothing for any other text, so a serial
    // can never add arguments of its own to the library's argument string.
    static std::optional<std::string> deviceArgsForSerial(std::string_view serial);
    static bool isPlainSerial(std::string_view serial);

    explicit B210Connection(std::int64_t bufferCapacity = 32000000, UHDLibrary& uhd = UHDLibrary::shared());
    ~B210Connection();
    B210Connection(const B210Connection&) = delete;
    B210Connection& operator=(const B210Connection&) = delete;

    bool connect(const std::string& deviceArgs, const std::string& clockSource);
    bool isConnected() const { return usrp_ != nullptr; }
    void setSampleRate(double rate);
    static double loOffset(double rate);
    void setFrequency(double hz);
    void setGain(double db);
    // False when the device refuses; throws ThreadsRefused, the stream undone, when no thread
    // could be made for it.
    bool startStreaming();
    void stopStreaming();
    void disconnect();

    bool startOnPPS = false;  // set before connect

    // True once the receive thread has ended by itself while streaming was wanted; the
    // handler, if set, runs once on that thread then.
    bool streamEnded() const { return streamEnded_.load(); }
    void setStreamEndedHandler(std::function<void()> handler) { streamEndedHandler_ = std::move(handler); }

    // The ring is shared: a recorder or decoder on another thread may hold it past a disconnect.
    IQRingBuffer& ringBuffer() { return *ringBuffer_; }
    const std::string& deviceName() const { return deviceName_; }
    const std::string& deviceSerial() const { return deviceSerial_; }
    double actualFrequency() const { return actualFrequency_.load(); }
    double actualSampleRate() const { return actualSampleRate_.load(); }
    double actualGain() const { return actualGain_.load(); }
    bool ppsAligned() const { return ppsAligned_.load(); }
    double ppsStartTimeUnix() const { return ppsStartTimeUnix_.load(); }
    const std::string& timeSourceActual() const { return timeSourceActual_; }
    std::int64_t overflowCount() const { return overflowCount_.load(); }
    std::int64_t samplesReceived() const { return samplesReceived_.load(); }
    std::int64_t timeoutCount() const { return timeoutCount_.load(); }
    std::int16_t adcPeakRaw() const { return adcPeakRaw_.load(); }
    bool isRunning() const { return running_.load(); }

    // The PPS alignment's waits (3 s for an edge, 1.1 s to verify); tests shorten them.
    double ppsTimeout = 3.0;
    double ppsVerifyWait = 1.1;

private:
    std::string setClockSource(const std::string& source);
    std::string setTimeSource(const std::string& source);
    void parkRecv();
    void unpark();
    void printLastError();
    bool alignToPPS(double timeout);
    void receiveLoop();
    void freeStreamer();

    UHDLibrary& uhd_;
    void* usrp_ = nullptr;
    void* streamer_ = nullptr;
    void* metadata_ = nullptr;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> streamEnded_{false};
    std::function<void()> streamEndedHandler_;
    const std::shared_ptr<IQRingBuffer> ringBuffer_;
    std::vector<std::int16_t> recvBuffer_;
    std::size_t maxSampsPerRecv_ = 0;
    std::atomic<double> actualFrequency_{0};
    std::atomic<double> actualSampleRate_{0};
    std::atomic<double> actualGain_{0};
    std::string deviceName_;
    std::string deviceSerial_;
    std::atomic<bool> ppsAligned_{false};
    std::atomic<double> ppsStartTimeUnix_{0};
    std::string timeSourceActual_ = "internal";
    std::atomic<std::int64_t> overflowCount_{0};
    std::atomic<std::int64_t> samplesReceived_{0};
    std::atomic<std::int64_t> timeoutCount_{0};
    std::atomic<std::int16_t> adcPeakRaw_{0};
    std::mutex uhdLock_;
    std::mutex ctlLock_;
    int pauseCount_ = 0;
    bool recvParked_ = false;
};

}  // namespace bm
