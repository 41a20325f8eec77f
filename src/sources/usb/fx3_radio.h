#pragma once
// Driver of the FX3 direct-sampling HF receiver: boots the controller when it sits in its boot
// loader, streams 80 MS/s real ADC samples with a ring of asynchronous bulk reads, and
// down-converts them on a serial DSP queue to complex I/Q at 80 MS/s / 2^k.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "sources/usb/ddc_chain.h"
#include "sources/usb/fx3_boot.h"

namespace bm {

struct FX3RadioConfig {
    double inputRate = 80000000;
    std::optional<std::filesystem::path> firmwarePath;  // none: installedFirmwareDirectory()
    int numBuffers = 16;
    int bufferBytes = 0x80000;
    // Blocks allowed to wait for the down-converter (about 105 ms at 80 MS/s); beyond that
    // new blocks are dropped and reported as a gap rather than queued without bound.
    int maxBacklogBlocks = 32;
};

class FX3Radio {
public:
    using Config = FX3RadioConfig;

    struct Stats {
        std::int64_t totalInputBytes = 0;
        double inputRateMSps = 0;
        int maxDSPBacklog = 0;
        int usbErrors = 0;
        std::int64_t droppedBlocks = 0;
        int dspBacklog = 0;  // blocks waiting now
        bool deviceLost = false;
    };

    using IQHandler = std::function<void(std::span<const float> i, std::span<const float> q)>;
    // Called on the DSP queue before the next delivered block when blocks were dropped: the
    // number of output samples lost.
    using GapHandler = std::function<void(std::int64_t outputSamples)>;
    using LogHandler = std::function<void(const std::string&)>;

    static constexpr double frequencyMin = 0;
    static constexpr double frequencyMax = 40000000;
    static std::vector<double> supportedOutputRates(double inputRate = 80000000);
    static std::filesystem::path defaultFirmwarePath();

    explicit FX3Radio(std::shared_ptr<UsbTransport> usb, Config config = {});
    ~FX3Radio();
    FX3Radio(const FX3Radio&) = delete;
    FX3Radio& operator=(const FX3Radio&) = delete;

    // True when the DSP queue has its thread (a connect asks this first).
    bool threadsReady() { return dsp_.ready(); }

    // These throw FX3Error; ThreadsRefused or UsbUnavailable when the USB bus cannot be reached.
    void prepare();
    void start(double centerFrequency, double outputRate);
    void stop();
    void setCenterFrequency(double hz);
    Stats stats();
    void reloadFirmware();

    double centerFrequency() const { return centerFrequency_.load(); }
    double outputRate() const { return outputRate_.load(); }
    bool isStreaming() const { return isStreaming_.load(); }
    std::uint32_t deviceInfo() const { return deviceInfo_.load(); }

    IQHandler iqHandler;
    GapHandler gapHandler;
    LogHandler logHandler;

private:
    struct Transfer {
        std::vector<std::uint8_t> data;
    };
    void say(const std::string& s) const {
        if (logHandler) logHandler(s);
    }
    std::filesystem::path firmwareImagePath() const;
    void enqueueLocked(Transfer* t);
    void onComplete(Transfer* t, UsbStatus status, std::size_t bytes);
    void retireLocked();
    void processChunk(std::shared_ptr<std::vector<std::int16_t>> chunk, std::int64_t gapBefore);

    std::shared_ptr<UsbTransport> usb_;
    const Config config_;
    std::atomic<double> centerFrequency_{750000};
    std::atomic<double> outputRate_{2500000};
    std::atomic<bool> isStreaming_{false};
    std::atomic<std::uint32_t> deviceInfo_{0};

    std::unique_ptr<UsbDevice> device_;
    std::vector<std::unique_ptr<Transfer>> transfers_;

    // "USB side" state, touched by completions (event thread) and by the caller under the lock.
    std::mutex mutex_;
    std::condition_variable retiredCv_;
    bool running_ = false;
    int active_ = 0;  // reads in flight
    std::int64_t totalBytes_ = 0;
    int backlog_ = 0;
    int maxBacklog_ = 0;
    int usbErrors_ = 0;
    std::int64_t droppedBlocks_ = 0;
    bool deviceLost_ = false;
    Clock::TimePoint streamStart_{};
    std::vector<std::shared_ptr<std::vector<std::int16_t>>> chunkPool_;
    std::int64_t pendingDropInput_ = 0;  // input samples dropped since the last block handed on

    // DSP side.
    std::unique_ptr<DDCChain> chain_;
    int decim_ = 32;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    SerialQueue dsp_{"fx3-dsp"};
};

}  // namespace bm
