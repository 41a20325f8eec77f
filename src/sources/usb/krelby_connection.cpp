#include "sources/usb/krelby_connection.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/log.h"
#include "sources/usb/ddc_chain.h"

namespace bm {

KrelbyConnection::KrelbyConnection(std::shared_ptr<UsbTransport> usb, double sampleRate, double centerFrequency,
                                   FX3Radio::Config config, std::int64_t ringCapacity)
    : sharedRing(std::make_shared<IQRingBuffer>(ringCapacity)),
      ringBuffer(*sharedRing),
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
// W I and W Q values at a time, in GCC's vector types, so the loop is vector code: spelt as
// scalar code, the clip's constant ends fold into branches of their own and the loop does not
// vectorise. Built for SSE2 (4 floats) and AVX2 (8).
template <int W>
struct Vec {
    typedef float F __attribute__((vector_size(4 * W)));
    typedef std::int32_t I __attribute__((vector_size(4 * W)));
};
#define BM_ROUND_INLINE __attribute__((always_inline)) inline

// Clip to ±32767, then c ± 0.5f (by the sign of c) truncated: half away from zero. The sum is
// rounded as a float, so the float just below a half gives 1 (0.49999997f + 0.5f is 1.f); the
// ring has always held these values. NaN, which has no integer, gives 0.
template <int W>
BM_ROUND_INLINE void roundW(const typename Vec<W>::F& v, typename Vec<W>::I& out) {
    using F = typename Vec<W>::F;
    const F lo = F{} - 32767.f, hi = F{} + 32767.f, half = F{} + 0.5f;
    F c = v == v ? v : F{};
    c = lo > c ? lo : c;
    c = hi < c ? hi : c;
    c += c >= 0 ? half : -half;
    out = __builtin_convertvector(c, typename Vec<W>::I);
}

// I[0..W) and Q[0..W) as 2W interleaved 16-bit values: each I and Q pair in one 32-bit lane.
template <int W>
BM_ROUND_INLINE void roundPairs(const float* i, const float* q, std::int16_t* out) {
    typename Vec<W>::F vi, vq;
    std::memcpy(&vi, i, sizeof vi);
    std::memcpy(&vq, q, sizeof vq);
    typename Vec<W>::I ri, rq;
    roundW<W>(vi, ri);
    roundW<W>(vq, rq);
    constexpr bool firstLow = std::endian::native == std::endian::little;
    const typename Vec<W>::I both = firstLow ? (ri & 0xFFFF) | (rq << 16) : (rq & 0xFFFF) | (ri << 16);
    std::memcpy(out, &both, sizeof both);
}

template <int W>
BM_ROUND_INLINE void roundAll(const float* i, const float* q, std::size_t n, std::int16_t* out) {
    std::size_t k = 0;
    for (; k + W <= n; k += W) roundPairs<W>(i + k, q + k, out + 2 * k);
    if (k < n) {
        // The last few through the same code, padded.
        float pi[W] = {}, pq[W] = {};
        std::int16_t last[2 * W];
        std::memcpy(pi, i + k, (n - k) * sizeof(float));
        std::memcpy(pq, q + k, (n - k) * sizeof(float));
        roundPairs<W>(pi, pq, last);
        std::memcpy(out + 2 * k, last, 2 * (n - k) * sizeof(std::int16_t));
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void roundAll8(const float* i, const float* q, std::size_t n, std::int16_t* out) {
    roundAll<8>(i, q, n, out);
}
#endif
void roundAll4(const float* i, const float* q, std::size_t n, std::int16_t* out) { roundAll<4>(i, q, n, out); }
}  // namespace

void writeRoundedIQ(IQRingBuffer& ring, std::vector<std::int16_t>& staging, std::span<const float> i,
                    std::span<const float> q) {
    const std::size_t n = std::min(i.size(), q.size());
    if (n == 0) return;
    if (staging.size() < 2 * n) staging.assign(2 * n, 0);
#if defined(__x86_64__)
    // 8 floats wide wherever the down-converter runs 256-bit vectors or wider (which it does only
    // where the processor has AVX2); tests narrow both to run the SSE2 loop.
    (ddcVectorWidth() >= 8 ? roundAll8 : roundAll4)(i.data(), q.data(), n, staging.data());
#else
    roundAll4(i.data(), q.data(), n, staging.data());
#endif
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
