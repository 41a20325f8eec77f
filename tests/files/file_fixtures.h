#pragma once
// Small helpers shared by the file tests: byte files, running a peer tool by its full path,
// hand-built WAVE files, and feeding a recorder or playing a file to its end.

#include "dsp/iq_ring_buffer.h"
#include "files/iq_recorder.h"
#include "files/wav_file_player.h"
#include "files/wav_header.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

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

// The 16-bit values of `bytes` from `offset` on (whole values only).
inline std::vector<int16_t> asSamples(const std::vector<uint8_t>& bytes, size_t offset = 0) {
    std::vector<int16_t> v((bytes.size() - std::min(offset, bytes.size())) / 2);
    if (!v.empty()) std::memcpy(v.data(), bytes.data() + offset, v.size() * 2);
    return v;
}

// A plain RIFF/WAVE file: "fmt " (16-bit stereo PCM) and "data" only.
inline std::vector<uint8_t> plainWav(uint32_t rate, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> chunks;
    appendChunk(chunks, "fmt ", fmtBody(1, 2, rate, 16));
    appendChunk(chunks, "data", asBytes(samples));
    return riffWave(chunks);
}

// A WAV file as the recorder writes it: its header with the "auxi" chunk, then `samples`.
inline std::vector<uint8_t> auxiWav(uint32_t rate, double cf, const std::vector<int16_t>& samples) {
    const auto h = bm::makeWAVHeader(rate, cf, bm::currentTimeRecord());
    std::vector<uint8_t> out(h.begin(), h.end());
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = uint8_t((data + 116) >> (8 * i));
        out[120 + i] = uint8_t(data >> (8 * i));
    }
    const auto bytes = asBytes(samples);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Complex samples `fromSample` .. `fromSample + samples` of interleaved I/Q values.
inline std::vector<int16_t> slice(const std::vector<int16_t>& v, int64_t fromSample, int64_t samples) {
    return std::vector<int16_t>(v.begin() + 2 * fromSample, v.begin() + 2 * (fromSample + samples));
}
inline std::vector<int16_t> head(const std::vector<int16_t>& v, int64_t samples) { return slice(v, 0, samples); }

// Everything the ring holds from its main cursor on, as 16-bit values.
inline std::vector<int16_t> drainRing(bm::IQRingBuffer& ring) {
    const int64_t n = ring.availableSamples();
    std::vector<float> f(static_cast<size_t>(2 * n));
    if (n > 0) {
        EXPECT_EQ(ring.readSequential(n, f.data()), n);
    }
    std::vector<int16_t> out(f.size());
    for (size_t i = 0; i < f.size(); ++i) out[i] = static_cast<int16_t>(std::lround(f[i] * 32768.0f));
    return out;
}

// Plays an opened file to its end and returns what reached the ring.
inline std::vector<int16_t> playToEnd(bm::WAVFilePlayer& player) {
    player.start();
    EXPECT_TRUE(waitFor([&] { return !player.isRunning(); }));
    return drainRing(*player.ringBuffer);
}

inline int64_t recorded(const bm::IQRecorder& r) { return r.totalSamplesWritten() + r.samplesWritten(); }

// Writes samples into the ring in source-sized pieces and waits until the recorder has taken
// `chunks` more chunks (or has ended by itself).
inline void feed(bm::IQRingBuffer& ring, const bm::IQRecorder& rec, const std::vector<int16_t>& samples, int64_t chunks) {
    const int64_t before = recorded(rec);
    for (size_t at = 0; at < samples.size(); at += 2 * 5000) {
        const size_t n = std::min<size_t>(2 * 5000, samples.size() - at);
        ring.writeIQ(samples.data() + at, static_cast<int64_t>(n));
    }
    ASSERT_TRUE(waitFor([&] {
        return recorded(rec) - before >= chunks * bm::IQRecorder::chunkComplexSamples || !rec.isRunning();
    }));
}

struct PeerResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};
// Runs a program by its full path without a shell.
PeerResult runPeer(const std::vector<std::string>& argv);

// The samples sox decodes from `input` (its arguments before the output), as raw 16-bit
// little-endian values written to `out`.
inline std::vector<int16_t> soxSamples(const std::vector<std::string>& input, const std::filesystem::path& out) {
    std::vector<std::string> args{"/usr/bin/sox"};
    args.insert(args.end(), input.begin(), input.end());
    for (std::string a : {"-t", "raw", "-e", "signed-integer", "-b", "16", "-L"}) args.push_back(a);
    args.push_back(out.string());
    const auto r = runPeer(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return asSamples(readBytes(out));
}

}  // namespace bmtest
