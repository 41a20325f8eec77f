#pragma once
// RTL2832U dongles through librtlsdr: enumeration, open, configuration, and a receive thread
// that converts the 8-bit IQ to 16-bit values and writes them into the source's ring.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dsp/iq_ring_buffer.h"
#include "sources/devices/rtl_sdr_config.h"
#include "sources/devices/rtl_sdr_library.h"

namespace bm {

struct RTLSDRDiscoveredDevice {
    std::string id;  // new for every enumeration
    int index = 0;
    std::string name;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

class RTLSDRConnection {
public:
    static std::vector<RTLSDRDiscoveredDevice> findDevices(RTLSDRLibrary& rtl = RTLSDRLibrary::shared());

    explicit RTLSDRConnection(std::int64_t bufferCapacity, RTLSDRLibrary& rtl = RTLSDRLibrary::shared());
    ~RTLSDRConnection();
    RTLSDRConnection(const RTLSDRConnection&) = delete;
    RTLSDRConnection& operator=(const RTLSDRConnection&) = delete;

    bool connect(int deviceIndex);
    void configure(double sampleRateHz, double frequencyHz, int gainTenths, bool manualGain, bool agcOn, bool biasTee);
    // False when the device refuses; throws ThreadsRefused, the stream undone, when no thread
    // could be made for it.
    bool startStreaming();
    void stopStreaming();
    void disconnect();

    // Stored as pending; the receive thread applies them between reads.
    void setFrequency(double hz);
    void setGainTenths(int tenths);
    void setManualGainMode(bool on);
    void setAGC(bool on);
    void setBiasTee(bool on);

    int snapGainTenths(int tenths) const;

    bool isConnected() const { return dev_ != nullptr; }
    // True once the receive thread has ended by itself (read error) while streaming was wanted;
    // the handler, if set, runs once on that thread then.
    bool streamEnded() const { return streamEnded_.load(); }
    void setStreamEndedHandler(std::function<void()> handler) { streamEndedHandler_ = std::move(handler); }

    // The ring is shared: a recorder or decoder on another thread may hold it past a disconnect.
    IQRingBuffer& ringBuffer() { return *ringBuffer_; }
    const std::vector<int>& gainStepsTenths() const { return gainStepsTenths_; }
    double actualSampleRate() const { return actualSampleRate_.load(); }
    double actualFrequency() const { return actualFrequency_.load(); }
    int actualGainTenths() const { return actualGainTenths_.load(); }
    double actualGainDB() const { return actualGainTenths_.load() / 10.0; }
    const std::string& deviceName() const { return deviceName_; }
    const std::string& deviceSerial() const { return deviceSerial_; }
    std::int64_t samplesReceived() const { return samplesReceived_.load(); }
    std::int64_t overflowCount() const { return overflowCount_.load(); }
    std::int16_t adcPeakRaw() const { return adcPeakRaw_.load(); }
    bool isRunning() const { return running_.load(); }

    // 8-bit offset-binary to 16-bit: truncation toward zero of (byte − 127.4) × 256. Returns
    // the largest magnitude, at most 32767.
    static std::int16_t convert(const std::uint8_t* bytes, std::size_t n, std::int16_t* out);

private:
    void receiveLoop();
    void applyFrequency(double hz);

    RTLSDRLibrary& rtl_;
    RTLSDRLibrary::Dev* dev_ = nullptr;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> streamEnded_{false};
    std::function<void()> streamEndedHandler_;
    const std::shared_ptr<IQRingBuffer> ringBuffer_;
    std::vector<std::uint8_t> readBuffer_;
    std::vector<std::int16_t> stagingI16_;
    int readBlockBytes_ = RTLSDRConfig::readBlockBytes;
    std::vector<int> gainStepsTenths_;
    std::atomic<double> actualSampleRate_{0};
    std::atomic<double> actualFrequency_{0};
    std::atomic<int> actualGainTenths_{0};
    std::string deviceName_;
    std::string deviceSerial_;
    std::atomic<std::int64_t> samplesReceived_{0};
    std::atomic<std::int64_t> overflowCount_{0};
    std::atomic<std::int16_t> adcPeakRaw_{0};

    std::mutex ctrlLock_;
    std::optional<double> pendingFreqHz_;
    std::optional<int> pendingGainTenths_;
    std::optional<bool> pendingManualGainMode_;
    std::optional<bool> pendingAgc_;
    std::optional<bool> pendingBiasTee_;
};

}  // namespace bm
