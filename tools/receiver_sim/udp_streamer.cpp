#include "receiver_sim/udp_streamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

namespace bm::sim {

namespace {

void putBE32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
void putLE16(std::vector<uint8_t>& b, std::size_t at, int16_t v) {
    b[at] = uint8_t(uint16_t(v));
    b[at + 1] = uint8_t(uint16_t(v) >> 8);
}

}  // namespace

bool parseSignalModulation(const std::string& text, SignalModulation& out) {
    for (SignalModulation m : {SignalModulation::cw, SignalModulation::am, SignalModulation::nfm, SignalModulation::wfm}) {
        if (text == signalModulationName(m)) {
            out = m;
            return true;
        }
    }
    return false;
}

const char* signalModulationName(SignalModulation m) {
    switch (m) {
        case SignalModulation::cw: return "cw";
        case SignalModulation::am: return "am";
        case SignalModulation::nfm: return "nfm";
        case SignalModulation::wfm: return "wfm";
    }
    return "am";
}

SignalGenerator::SignalGenerator(const SignalConfig& config, double sampleRate)
    : config_(config), rate_(sampleRate > 0 ? sampleRate : 1e6) {
    amplitude_ = 32767.0 * std::pow(10.0, config_.levelDbfs / 20.0);
    noiseSigma_ = 32767.0 * std::pow(10.0, config_.noiseDbfs / 20.0) / std::numbers::sqrt2;
}

double SignalGenerator::next() {
    // Sum of four uniforms: near enough to Gaussian for a noise floor, and cheap.
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        sum += static_cast<double>(rng_ >> 11) * 0x1.0p-53 - 0.5;
    }
    return sum * std::sqrt(3.0);  // unit variance
}

void SignalGenerator::fill(int16_t* iq, int samples) {
    constexpr double twoPi = 2.0 * std::numbers::pi;
    const double toneStep = twoPi * config_.toneHz / rate_;
    double deviation = 0;
    if (config_.modulation == SignalModulation::nfm) deviation = 2500.0;
    if (config_.modulation == SignalModulation::wfm) deviation = 75000.0;
    for (int k = 0; k < samples; ++k) {
        const double tone = std::sin(tonePhase_);
        double envelope = 1.0;
        if (config_.modulation == SignalModulation::am) envelope = 0.5 * (1.0 + 0.8 * tone);
        const double freq = config_.offsetHz + deviation * tone;
        const double a = amplitude_ * envelope;
        const double i = a * std::cos(carrierPhase_) + noiseSigma_ * next();
        const double q = a * std::sin(carrierPhase_) + noiseSigma_ * next();
        iq[2 * k] = static_cast<int16_t>(std::clamp(std::lround(i), -32768L, 32767L));
        iq[2 * k + 1] = static_cast<int16_t>(std::clamp(std::lround(q), -32768L, 32767L));
        carrierPhase_ = std::fmod(carrierPhase_ + twoPi * freq / rate_, twoPi);
        tonePhase_ = std::fmod(tonePhase_ + toneStep, twoPi);
    }
}

int samplesPerPacket(const StreamConfig& c) {
    switch (c.format) {
        case StreamFormat::native16Small: return 128;
        case StreamFormat::native16Large: return 256;
        case StreamFormat::native16Jumbo: return 2048;
        default: return c.vrtSamples;
    }
}

std::vector<uint8_t> makePacket(const StreamConfig& c, int64_t index, const int16_t* iq) {
    const int spp = samplesPerPacket(c);
    const int64_t k0 = index * spp;
    std::vector<uint8_t> b;
    if (c.format == StreamFormat::native16Small || c.format == StreamFormat::native16Large ||
        c.format == StreamFormat::native16Jumbo) {
        const uint16_t key = c.format == StreamFormat::native16Small ? 0x8204
                             : c.format == StreamFormat::native16Large ? 0x8404 : 0x8000;
        b.assign(4 + std::size_t(spp) * 4, 0);
        b[0] = uint8_t(key);
        b[1] = uint8_t(key >> 8);
        b[2] = uint8_t(index);
        b[3] = uint8_t(index >> 8);
        for (int i = 0; i < spp; ++i) {
            putLE16(b, 4 + 4 * std::size_t(i), iq ? iq[2 * i] : patternI(0, k0 + i));
            putLE16(b, 6 + 4 * std::size_t(i), iq ? iq[2 * i + 1] : patternQ(0, k0 + i));
        }
        return b;
    }
    const uint64_t ts = c.firstTimestamp + uint64_t(k0);
    const unsigned count = unsigned(index) & 0xF;
    if (c.format == StreamFormat::vrt) {
        const int h = c.tsi != 0 ? 6 : 4;
        const uint32_t words = uint32_t(h + spp);
        b.assign(std::size_t(words) * 4, 0);
        putBE32(b, 0, (1u << 28) | (c.tsi << 24) | (c.tsf << 22) | (count << 16) | words);
        putBE32(b, 4, c.streamId);
        if (c.tsf != 0) {
            const std::size_t at = c.tsi != 0 ? 12 : 8;
            putBE32(b, at, uint32_t(ts >> 32));
            putBE32(b, at + 4, uint32_t(ts));
        }
        for (int i = 0; i < spp; ++i) {
            putLE16(b, 4 * std::size_t(h + i), iq ? iq[2 * i] : patternI(c.channel, k0 + i));
            putLE16(b, 4 * std::size_t(h + i) + 2, iq ? iq[2 * i + 1] : patternQ(c.channel, k0 + i));
        }
        return b;
    }
    const int h = 2 + (c.classId ? 2 : 0) + (c.tsi != 0 ? 1 : 0) + (c.tsf != 0 ? 2 : 0);
    const uint32_t words = uint32_t(h + 4 * spp);
    b.assign(std::size_t(words) * 4, 0);
    putBE32(b, 0, (1u << 28) | (uint32_t(c.classId) << 27) | (c.tsi << 24) | (c.tsf << 22) | (count << 16) | words);
    putBE32(b, 4, c.streamId);
    if (c.tsf != 0) {
        const std::size_t at = 8 + (c.classId ? 8 : 0) + (c.tsi != 0 ? 4 : 0);
        putBE32(b, at, uint32_t(ts >> 32));
        putBE32(b, at + 4, uint32_t(ts));
    }
    for (int i = 0; i < spp; ++i)
        for (int ch = 0; ch < 4; ++ch) {
            const std::size_t at = 4 * std::size_t(h) + 16 * std::size_t(i) + 4 * std::size_t(ch);
            putLE16(b, at, iq ? iq[8 * i + 2 * ch] : patternI(ch, k0 + i));
            putLE16(b, at + 2, iq ? iq[8 * i + 2 * ch + 1] : patternQ(ch, k0 + i));
        }
    return b;
}

bool UdpStreamer::start(uint16_t port, int64_t packets, std::vector<int64_t> order, const std::string& sourceAddress,
                        const std::string& destination) {
    stop();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int sndbuf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, destination.c_str(), &to.sin_addr) != 1 ||
        ::inet_pton(AF_INET, sourceAddress.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    stop_ = false;
    sent_ = 0;
    if (order.empty() && packets >= 0)
        for (int64_t i = 0; i < packets; ++i) order.push_back(i);
    thread_ = std::thread([this, to, order = std::move(order)] {
        const bool single = config_.format != StreamFormat::interleaved4;
        const int spp = samplesPerPacket(config_);
        // Channels of the packet that carry a known signal, and how many samples each adds.
        const int channels = single ? std::max(config_.nativeChannels, 1) : 4;
        const int perChannel = single ? spp / channels : spp;
        const double channelRate = single ? config_.sampleRate / channels : config_.sampleRate;
        std::vector<SignalGenerator> generators;
        if (single && channels == 1 && config_.signal) generators.emplace_back(*config_.signal, channelRate);
        if (channels > 1 && static_cast<int>(config_.channelSignals.size()) >= channels)
            for (int ch = 0; ch < channels; ++ch) generators.emplace_back(config_.channelSignals[std::size_t(ch)], channelRate);
        const bool generated = !generators.empty();
        std::vector<int16_t> iq(generated ? 2 * std::size_t(spp) * (single ? 1 : 4) : 0);
        std::vector<int16_t> one(generated ? 2 * std::size_t(perChannel) : 0);
        auto fill = [&] {
            if (generators.size() == 1) return generators[0].fill(iq.data(), spp);
            for (int ch = 0; ch < channels; ++ch) {
                generators[std::size_t(ch)].fill(one.data(), perChannel);
                for (int i = 0; i < perChannel; ++i) {
                    iq[2 * std::size_t(i * channels + ch)] = one[2 * std::size_t(i)];
                    iq[2 * std::size_t(i * channels + ch) + 1] = one[2 * std::size_t(i) + 1];
                }
            }
        };
        const double packetSeconds = config_.sampleRate > 0 ? spp / config_.sampleRate : 0.0;
        const auto t0 = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(config_.startDelaySeconds));
        while (!stop_.load() && std::chrono::steady_clock::now() < t0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (int64_t n = 0; !stop_.load(); ++n) {
            if (!order.empty() && n >= int64_t(order.size())) break;
            const int64_t index = order.empty() ? n : order[std::size_t(n)];
            if (generated) fill();
            const std::vector<uint8_t> pkt = makePacket(config_, index, generated ? iq.data() : nullptr);
            if (packetSeconds > 0) {
                const auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(double(n) * packetSeconds));
                if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
            }
            ::sendto(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            sent_.fetch_add(1);
        }
    });
    return true;
}

void UdpStreamer::wait() {
    if (thread_.joinable()) thread_.join();
}

void UdpStreamer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace bm::sim
