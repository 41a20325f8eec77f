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
    const std::size_t n = std::min(i.size(), q.size());
    if (n == 0) return;
    if (staging_.size() < 2 * n) staging_.assign(2 * n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        staging_[2 * k] = static_cast<std::int16_t>(std::lround(std::clamp(i[k], -32767.f, 32767.f)));
        staging_[2 * k + 1] = static_cast<std::int16_t>(std::lround(std::clamp(q[k], -32767.f, 32767.f)));
    }
    // One ring write holds at most the ring's capacity.
    std::size_t done = 0;
    const auto cap = static_cast<std::size_t>(ringBuffer.capacity);
    while (done < 2 * n) {
        const std::size_t part = std::min(2 * n - done, cap);
        ringBuffer.writeIQ(staging_.data() + done, static_cast<std::int64_t>(part));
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
