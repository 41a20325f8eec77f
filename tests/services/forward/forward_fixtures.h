#pragma once
// What the forwarding tests share: the sample pattern written into the ring, the dumps the
// peers write and a wait helper.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bmtest {

// 16-bit value number `j` of the stream (I and Q interleaved); every value differs from its
// neighbours and the pattern covers full scale, including 16384 (0.5).
inline std::int16_t patternValue(std::int64_t j) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((j * 4097 + 16384) & 0xFFFF));
}
inline std::vector<std::int16_t> pattern(std::int64_t firstValue, std::int64_t count) {
    std::vector<std::int16_t> v(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = patternValue(firstValue + i);
    return v;
}

using Bytes = std::vector<std::uint8_t>;

// Length-prefixed records (little-endian 32-bit lengths) as the UDP peer writes them.
inline std::vector<Bytes> readDatagrams(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<Bytes> out;
    std::uint32_t n = 0;
    while (in.read(reinterpret_cast<char*>(&n), 4)) {
        Bytes b(n);
        in.read(reinterpret_cast<char*>(b.data()), n);
        out.push_back(std::move(b));
    }
    return out;
}

// Messages as the ZMQ peer writes them: a frame count, then each frame length-prefixed.
inline std::vector<std::vector<Bytes>> readMessages(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::vector<Bytes>> out;
    std::uint32_t frames = 0;
    while (in.read(reinterpret_cast<char*>(&frames), 4)) {
        std::vector<Bytes> m;
        for (std::uint32_t f = 0; f < frames; ++f) {
            std::uint32_t n = 0;
            in.read(reinterpret_cast<char*>(&n), 4);
            Bytes b(n);
            in.read(reinterpret_cast<char*>(b.data()), n);
            m.push_back(std::move(b));
        }
        out.push_back(std::move(m));
    }
    return out;
}

inline std::uint64_t be(const Bytes& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

// A bound for a loaded machine, not a timing: every caller expects `done` to come true.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace bmtest
