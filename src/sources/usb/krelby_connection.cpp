#include "sources/usb/krelby_connection.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"

namespace bm {

KrelbyConnection::KrelbyConnection(std::shared_ptr<UsbTransport> usb, double sampleRate, double centerFrequency,
                                   FX3Radio::Config config, std::int64_t ringCapacity)
    : ringBuffer(ringCapacity),
      radio_(std::move(usb), std::move(config)),
      sampleRate_(sampleRate),
      centerFrequency_(centerFrequency) {
    radio_.iqHandler = [this](std::span<const float> i, std::span<const float> q) { writeBlock(i, q); };
    radio_.gapHandler = [this](std::int64_t lost) { ringBuffer.recordDrop(lost); };
    radio_.logHandler = [](const std::string& line) { logLine("Krelby: " + line); };
}

void KrelbyConnection::writeBlock(std::span<const float> i, std::span<const float> q) {
    writeRoundedIQ(ringBuffer, staging_, i, q);
}

void writeRoundedIQ(IQRingBuffer& ring, std::vector<std::int16_t>& staging, std::span<const float> i,
                    std::span<const float> q) {
    const std::size_t n = std::min(i.size(), q.size());
    if (n == 0) return;
    if (staging.size() < 2 * n) staging.assign(2 * n, 0);
    // Round half away from zero after the clip, written so the loop vectorises (no libm call).
    auto round16 = [](float v) {
        const float c = std::clamp(v, -32767.f, 32767.f);
        return static_cast<std::int16_t>(c + (c >= 0 ? 0.5f : -0.5f));
    };
    std::int16_t* out = staging.data();
    for (std::size_t k = 0; k < n; ++k) {
        out[2 * k] = round16(i[k]);
        out[2 * k + 1] = round16(q[k]);
    }
    // One ring write holds at most the ring's capacity.
    std::size_t done = 0;
    const auto cap = static_cast<std::size_t>(ring.capacity);
    while (done < 2 * n) {
        const std::size_t part = std::min(2 * n - done, cap);
        ring.writeIQ(staging.data() + done, static_cast<std::int64_t>(part));
        done += part;
    }
}

bool KrelbyConnection::startStreaming() {
    ringBuffer.reset();
    try {
        radio_.start(centerFrequency_, sampleRate_);
    } catch (const FX3Error& e) {
        lastError_ = e.what();
        logLine(std::string("Krelby: start failed: ") + e.what());
        return false;
    }
    lastError_.clear();
    return true;
}

void KrelbyConnection::stopStreaming() { radio_.stop(); }

void KrelbyConnection::setCenterFrequency(double hz) {
    const double f = !(hz > KrelbyConfig::freqMin) ? KrelbyConfig::freqMin : std::min(hz, KrelbyConfig::freqMax);
    centerFrequency_ = f;
    radio_.setCenterFrequency(f);
}

bool KrelbyConnection::setSampleRate(double rate) {
    if (std::find(KrelbyConfig::sampleRates.begin(), KrelbyConfig::sampleRates.end(), rate) ==
        KrelbyConfig::sampleRates.end())
        return false;
    if (!radio_.isStreaming()) {
        sampleRate_ = rate;
        return true;
    }
    radio_.stop();
    sampleRate_ = rate;
    return startStreaming();
}

bool KrelbyConnection::reloadFirmware() {
    try {
        radio_.reloadFirmware();
    } catch (const FX3Error& e) {
        lastError_ = e.what();
        logLine(std::string("Krelby: firmware reload failed: ") + e.what());
        return false;
    }
    lastError_.clear();
    return true;
}

bool KrelbyConnection::devicePresent(UsbTransport& usb) { return fx3DeviceState(usb) != FX3DeviceState::absent; }

}  // namespace bm
