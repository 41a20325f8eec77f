#include "receiver_sim/udp_streamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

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

int samplesPerPacket(const StreamConfig& c) {
    switch (c.format) {
        case StreamFormat::native16Small: return 128;
        case StreamFormat::native16Large: return 256;
        case StreamFormat::native16Jumbo: return 2048;
        default: return c.vrtSamples;
    }
}

std::vector<uint8_t> makePacket(const StreamConfig& c, int64_t index) {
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
            putLE16(b, 4 + 4 * std::size_t(i), patternI(0, k0 + i));
            putLE16(b, 6 + 4 * std::size_t(i), patternQ(0, k0 + i));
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
            putLE16(b, 4 * std::size_t(h + i), patternI(0, k0 + i));
            putLE16(b, 4 * std::size_t(h + i) + 2, patternQ(0, k0 + i));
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
            putLE16(b, at, patternI(ch, k0 + i));
            putLE16(b, at + 2, patternQ(ch, k0 + i));
        }
    return b;
}

bool UdpStreamer::start(uint16_t port, int64_t packets, std::vector<int64_t> order, const std::string& sourceAddress) {
    stop();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int sndbuf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, sourceAddress.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    stop_ = false;
    sent_ = 0;
    if (order.empty() && packets >= 0)
        for (int64_t i = 0; i < packets; ++i) order.push_back(i);
    thread_ = std::thread([this, port, order = std::move(order)] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const double packetSeconds = config_.sampleRate > 0 ? samplesPerPacket(config_) / config_.sampleRate : 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int64_t n = 0; !stop_.load(); ++n) {
            if (!order.empty() && n >= int64_t(order.size())) break;
            const int64_t index = order.empty() ? n : order[std::size_t(n)];
            const std::vector<uint8_t> pkt = makePacket(config_, index);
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
