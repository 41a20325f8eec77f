#pragma once
// Small helpers shared by the file tests: byte files, running a peer tool by its
// full path, and hand-built WAVE files.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bmtest {

inline void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}
inline std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline std::string readText(const std::filesystem::path& p) {
    auto b = readBytes(p);
    return std::string(b.begin(), b.end());
}

inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint64_t>(le32(b, at)) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}

// Appends a chunk (ID, UInt32 size, body, pad byte when odd).
inline void appendChunk(std::vector<uint8_t>& out, const char* id, const std::vector<uint8_t>& body,
                        int64_t claimedSize = -1) {
    out.insert(out.end(), id, id + 4);
    const uint32_t size = claimedSize >= 0 ? static_cast<uint32_t>(claimedSize) : static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2) out.push_back(0);
}
inline std::vector<uint8_t> fmtBody(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::vector<uint8_t> b(16, 0);
    auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); };
    put16(0, format);
    put16(2, channels);
    put32(4, rate);
    put32(8, rate * channels * (bits / 8));
    put16(12, static_cast<uint16_t>(channels * (bits / 8)));
    put16(14, bits);
    return b;
}
inline std::vector<uint8_t> riffWave(const std::vector<uint8_t>& chunks) {
    std::vector<uint8_t> out{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    out.insert(out.end(), chunks.begin(), chunks.end());
    const uint32_t size = static_cast<uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(size >> (8 * i));
    return out;
}

// A deterministic 16-bit I/Q pattern with no two neighbouring samples alike.
inline std::vector<int16_t> iqPattern(size_t complexSamples, int seed = 1) {
    std::vector<int16_t> v(complexSamples * 2);
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    for (auto& s : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = static_cast<int16_t>(x);
    }
    return v;
}
inline std::vector<uint8_t> asBytes(const std::vector<int16_t>& v) {
    std::vector<uint8_t> b(v.size() * 2);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

struct PeerResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};
// Runs a program by its full path without a shell.
PeerResult runPeer(const std::vector<std::string>& argv);

}  // namespace bmtest
