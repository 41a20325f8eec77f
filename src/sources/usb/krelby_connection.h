#pragma once
// The FX3 HF receiver as a sample source: down-converted I/Q from the radio becomes interleaved
// 16-bit samples in the source's ring (the DSP queue is the ring's only writer).

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/iq_ring_buffer.h"
#include "sources/devices/krelby_config.h"
#include "sources/usb/fx3_radio.h"

namespace bm {

// The DSP thread's last step: the down-converted I/Q clipped to ±32767, rounded half away from
// zero (NaN as 0) and written interleaved into the ring (staging is the caller's reusable buffer).
void writeRoundedIQ(IQRingBuffer& ring, std::vector<std::int16_t>& staging, std::span<const float> i,
                    std::span<const float> q);

class KrelbyConnection {
public:
    static constexpr std::int64_t ringCapacityComplexSamples = 20000000;

    KrelbyConnection(std::shared_ptr<UsbTransport> usb, double sampleRate, double centerFrequency,
                     FX3RadioConfig config = {}, std::int64_t ringCapacity = ringCapacityComplexSamples);
    KrelbyConnection(const KrelbyConnection&) = delete;
    KrelbyConnection& operator=(const KrelbyConnection&) = delete;

    // True when the DSP thread could be had (a connect asks this first).
    bool threadsReady() { return radio_.threadsReady(); }

    // False with lastError() when the radio failed; a start or reload throws ThreadsRefused or
    // UsbUnavailable when the USB bus cannot be reached (the start's reason).
    bool startStreaming();
    void stopStreaming();
    void setCenterFrequency(double hz);
    bool setSampleRate(double rate);
    bool reloadFirmware();
    static bool devicePresent(UsbTransport& usb);

    FX3Radio::Stats stats() { return radio_.stats(); }
    std::uint32_t deviceInfo() const { return radio_.deviceInfo(); }
    bool isStreaming() const { return radio_.isStreaming(); }
    double sampleRate() const { return sampleRate_; }
    double centerFrequency() const { return centerFrequency_; }
    // Text of the last failed start or reload, for the source panel; empty after success.
    const std::string& lastError() const { return lastError_; }

    // Shared: a recorder or decoder on another thread may hold the ring past a disconnect.
    const std::shared_ptr<IQRingBuffer> sharedRing;
    IQRingBuffer& ringBuffer;  // *sharedRing

private:
    void writeBlock(std::span<const float> i, std::span<const float> q);

    FX3Radio radio_;
    std::vector<std::int16_t> staging_;
    double sampleRate_;
    double centerFrequency_;
    std::string lastError_;
};

}  // namespace bm
