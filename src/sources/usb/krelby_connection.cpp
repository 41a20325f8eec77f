#include "sources/usb/krelby_connection.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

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

namespace {
// Four I and four Q values at a time, in GCC's vector types (SSE2 registers), so the loop is
// vector code: spelt as scalar code, the clip's constant ends fold into branches of their own and
// the loop does not vectorise.
typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));

// Clip to ±32767, then c ± 0.5f (by the sign of c) truncated: half away from zero. The sum is
// rounded as a float, so the float just below a half gives 1 (0.49999997f + 0.5f is 1.f); the
// ring has always held these values. NaN, which has no integer, gives 0.
inline I4 round4(const F4& v) {
    const F4 lo = F4{} - 32767.f, hi = F4{} + 32767.f, half = F4{} + 0.5f;
    F4 c = v < lo ? lo : v;
    c = c > hi ? hi : c;
    c = c == c ? c : F4{};
    c += c >= 0 ? half : -half;
    return __builtin_convertvector(c, I4);
}

// I[0..4) and Q[0..4) as 8 interleaved 16-bit values: each I and Q pair in one 32-bit lane.
inline void roundPairs4(const F4& i, const F4& q, std::int16_t* out) {
    const I4 ri = round4(i), rq = round4(q);
    constexpr bool firstLow = std::endian::native == std::endian::little;
    const I4 both = firstLow ? (ri & 0xFFFF) | (rq << 16) : (rq & 0xFFFF) | (ri << 16);
    std::memcpy(out, &both, sizeof both);
}
}  // namespace

void writeRoundedIQ(IQRingBuffer& ring, std::vector<std::int16_t>& staging, std::span<const float> i,
                    std::span<const float> q) {
    const std::size_t n = std::min(i.size(), q.size());
    if (n == 0) return;
    if (staging.size() < 2 * n) staging.assign(2 * n, 0);
    std::int16_t* out = staging.data();
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        F4 vi, vq;
        std::memcpy(&vi, i.data() + k, sizeof vi);
        std::memcpy(&vq, q.data() + k, sizeof vq);
        roundPairs4(vi, vq, out + 2 * k);
    }
    if (k < n) {
        // The last few through the same code, padded.
        F4 vi{}, vq{};
        std::memcpy(&vi, i.data() + k, (n - k) * sizeof(float));
        std::memcpy(&vq, q.data() + k, (n - k) * sizeof(float));
        std::int16_t last[8];
        roundPairs4(vi, vq, last);
        std::memcpy(out + 2 * k, last, 2 * (n - k) * sizeof(std::int16_t));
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
